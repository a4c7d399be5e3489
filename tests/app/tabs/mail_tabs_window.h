#pragma once
// The mail part of the window drawn headless: a MailTab with its program folder in a sandbox (the user's secret key
// too), one of its two tabs drawn in a scroll area of the central panel as the window draws it, and helpers to read
// what a frame drew.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/mail_tab.h"
#include "app/tabs/tabs.h"
#include "app/ui.h"
#include "support/sandbox.h"
#include "support/ui_harness.h"

namespace test_support {

class MailTabsWindow {
 public:
  MailTabsWindow()
      : window_([this](platform::Frame& frame) {
          ui::panels(
              frame, "tabs", [](ui::Ui&) {},
              [this](ui::Ui& central) {
                if (shown == app::Tab::Mail) {
                  central.scroll_area({.id = "tab_mail"}, [this](ui::Ui& area) { app::draw_mail_tab(area, mail); });
                } else {
                  central.scroll_area({.id = "tab_settings"}, [this](ui::Ui& area) { app::draw_settings_tab(area, mail); });
                }
              });
        }) {
    mail.program_folder = dir();
  }

  const std::filesystem::path& dir() const { return sandbox_.folder.path(); }
  test_support::UiHarness& window() { return window_; }

  // Draws the tab and gives what it drew.
  const ui::Recorder& show(app::Tab tab) {
    shown = tab;
    return window_.frame();
  }

  // Draws frames until the mail job has been applied.
  void until_idle() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    window_.frame();
    while (mail.busy && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      window_.frame();
    }
    ASSERT_FALSE(mail.busy) << "the mail job did not end";
  }

  app::MailTab mail;
  app::Tab shown = app::Tab::Mail;

 private:
  test_support::SecretsSandbox sandbox_;
  test_support::UiHarness window_;
};

// The texts of the widgets of one kind, in drawing order.
inline std::vector<std::string> texts_of(const ui::Recorder& drawn, ui::Kind kind) {
  std::vector<std::string> texts;
  for (const ui::Drawn& item : drawn.items) {
    if (item.kind == kind) texts.push_back(item.text);
  }
  return texts;
}

}  // namespace test_support
