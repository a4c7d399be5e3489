// The whole window headless against a real Dovecot: saving the mail settings restarts the automatic collection,
// which starts a collection on the second frame after the click.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "app/app.h"
#include "support/dovecot.h"
#include "support/sandbox.h"
#include "support/ui_harness.h"

namespace {

using namespace std::chrono_literals;

const std::string AUTO_LINE = "⏰ Автосбор: проверяю почту (интервал 60 мин).";

TEST(SettingsTabWindow, SavingStartsAnAutomaticCollectionOnTheSecondFrameAfterTheClick) {
  test_support::Dovecot dovecot;
  test_support::SecretsSandbox sandbox;
  app::App app = app::App::create(sandbox.folder.path());
  dovecot.point(app.mail.config);
  app.mail.config.auto_enabled = true;
  app.mail.config.auto_minutes = 60;
  app.tab = app::Tab::Settings;
  test_support::UiHarness window([&](platform::Frame& frame) { app.update(frame); });
  const auto started = [&] { return std::ranges::count(app.mail.log, AUTO_LINE); };

  // The schedule starts with the window: the first collection comes on its second frame. Let it end.
  window.frame();
  EXPECT_EQ(started(), 0);
  window.frame();
  EXPECT_EQ(started(), 1);
  const auto give_up = std::chrono::steady_clock::now() + 2min;
  while (app.mail.busy && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    window.frame();
  }
  ASSERT_FALSE(app.mail.busy);
  ASSERT_EQ(app.mail.next_auto, window.now() + 60min);

  window.click(ui::Kind::Button, "💾 Сохранить настройки");
  EXPECT_EQ(app.mail.status, "Настройки сохранены.");
  EXPECT_EQ(app.mail.next_auto, std::nullopt);
  window.frame();
  EXPECT_EQ(app.mail.next_auto, window.now());
  EXPECT_EQ(started(), 1) << "no collection on the first frame after the click";
  window.frame();
  EXPECT_EQ(started(), 2) << "a collection on the second frame";
  EXPECT_EQ(app.mail.next_auto, window.now() + 60min);
}

}  // namespace
