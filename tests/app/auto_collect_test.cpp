// The automatic mail collection of a window left alone for hours, on the harness's fixed clock: whichever tab is
// shown, each collection's end is seen and the next one starts after the interval. Against a mailbox that refuses at
// once on every tab, and against a real Dovecot that receives a statement while the window waits.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app.h"
#include "support/bank_mail.h"
#include "support/bank_setup.h"
#include "support/dovecot.h"
#include "support/sandbox.h"
#include "support/ui_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kInterval = 5min;
const std::string kAccount = "40702810938000012345";

class AutoCollect : public ::testing::Test {
 protected:
  AutoCollect() {
    test_support::unset_bank_variables(cleared_);
    app = std::make_unique<app::App>(app::App::create(sandbox.folder.path()));
    mail::Settings& config = app->mail.config;
    config.user = "buh@example.org";
    config.password = "secret";
    config.auto_enabled = true;
    config.auto_minutes = 5;
  }

  std::size_t collections() const {
    std::size_t count = 0;
    for (const std::string& line : app->mail.log) count += line == "⏰ Автосбор: проверяю почту (интервал 5 мин).";
    return count;
  }

  // Frames as the window draws them while the job runs (each message wakes it), until the job has ended.
  void frames_until_idle() {
    const auto give_up = std::chrono::steady_clock::now() + 2min;
    window.frame();
    while (app->mail.busy && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
      window.frame();
    }
    ASSERT_FALSE(app->mail.busy) << "the collection did not end";
  }

  // The window left on `tab` for `intervals` intervals: one collection when it opens, then one per interval.
  void leave_window_for(app::Tab tab, int intervals) {
    app->tab = tab;
    window.frames(2);
    for (int i = 0; i < intervals; ++i) {
      frames_until_idle();
      window.advance(kInterval);
      window.frame();
    }
    frames_until_idle();
  }

  test_support::SecretsSandbox sandbox;
  test_support::ScopedEnv cleared_;
  std::unique_ptr<app::App> app;
  test_support::UiHarness window{[this](platform::Frame& frame) { app->update(frame); }};
};

TEST_F(AutoCollect, AWindowLeftOnAnyTabCollectsEveryIntervalForHours) {
  // Nothing listens on port 1 of the loopback: every collection ends at once with its error.
  app->mail.config.host = "127.0.0.1";
  app->mail.config.port = 1;
  for (app::Tab tab : {app::Tab::Home, app::Tab::Statements, app::Tab::Accounts, app::Tab::SberApi, app::Tab::Mail,
                       app::Tab::Settings}) {
    SCOPED_TRACE(static_cast<int>(tab));
    app->mail.log.clear();
    app->mail.next_auto.reset();
    const int intervals = 3 * 60 / 5;  // three hours
    leave_window_for(tab, intervals);
    EXPECT_EQ(collections(), static_cast<std::size_t>(intervals + 1));
    ASSERT_TRUE(app->mail.error.has_value()) << "each ended with the mailbox's refusal";
    EXPECT_EQ(app->mail.next_auto, window.now() + kInterval);
  }
}

TEST_F(AutoCollect, AWindowLeftOnTheHomeTabCollectsFromARealMailboxEveryInterval) {
  test_support::Dovecot dovecot;
  dovecot.point(app->mail.config);
  app->tab = app::Tab::Home;
  window.frames(2);
  for (int i = 0; i < 12; ++i) {  // an hour
    frames_until_idle();
    ASSERT_EQ(app->mail.error, std::nullopt) << dovecot.log();
    if (i == 5) dovecot.add_message(test_support::statement_mail(kAccount));
    window.advance(kInterval);
    window.frame();
  }
  frames_until_idle();
  EXPECT_EQ(collections(), 13u);
  EXPECT_EQ(app->mail.collected, 1u) << "the statement that came in was collected once";
  EXPECT_EQ(app->mail.status, "Новых выписок нет.");
  EXPECT_TRUE(fs::exists(sandbox.folder.path() / "выписки" / "2024-02-01" / ("Сбербанк_" + kAccount + ".txt")));
  EXPECT_EQ(app->mail.next_auto, window.now() + kInterval);
}

}  // namespace
