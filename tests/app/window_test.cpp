// The window's frame in the headless window: the tab bar, the two demo tabs, the repaint request and the automatic
// mail collection timer, on the harness's fixed clock.

#include "app/window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/ui.h"
#include "support/sandbox.h"
#include "support/ui_harness.h"
#include "support/bank_setup.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::UiHarness;
using ui::Kind;

// The window on an application record made from an empty program folder of the test's own.
class Window : public ::testing::Test {
 protected:
  // Clears the bank variables through cleared_ before App::create runs, so the record is built
  // without them; the sandbox folder is the empty program folder.
  Window() {
    test_support::unset_bank_variables(cleared_);
    app = std::make_unique<app::App>(app::App::create(sandbox.folder.path()));
  }

  const fs::path& folder() const { return sandbox.folder.path(); }

  // Automatic collection on, with a mailbox that refuses at once (nothing listens on port 1 of the loopback).
  void set_up_auto_collection(std::uint32_t minutes) {
    // Writes straight into the live settings of the record, so the next frame's update sees them
    // without going through the mail tab.
    mail::Settings& config = app->mail.config;
    config.host = "127.0.0.1";
    config.port = 1;
    config.user = "buh@example.org";
    config.password = "secret";
    config.auto_enabled = true;
    config.auto_minutes = minutes;
  }

  // Counts only the lines that open with the automatic collection's marker; starts_with lets the
  // interval at the end vary, and each match adds the bool as 1.
  std::size_t auto_collections() const {
    std::size_t count = 0;
    for (const std::string& line : app->mail.log) count += line.starts_with("⏰ Автосбор: проверяю почту");
    return count;
  }

  test_support::SecretsSandbox sandbox;
  test_support::ScopedEnv cleared_;
  std::unique_ptr<app::App> app;
  // Declared last, so it is destroyed before app; the callback reads app on every frame, so
  // replacing app (as the slow-first-frame test does) sends later frames to the new record.
  UiHarness window{[this](platform::Frame& frame) { app->update(frame); }};
};

TEST_F(Window, TabBarSelectsEachTabOnTheSameFrame) {
  const std::vector<std::pair<app::Tab, std::string>> headings = {
      {app::Tab::Statements, "Выписки"},
      {app::Tab::Accounts, "Аккаунты Sber API"},
      {app::Tab::SberApi, "Выписки 1C из Sber API"},
      {app::Tab::Mail, "Сбор выписки 1C из почты (IMAP, только чтение)"},
      {app::Tab::Settings, "Настройки"},
      {app::Tab::Home, "Hello from ledger-hauler!"},
  };
  const ui::Recorder& first = window.frame();
  // ASSERT rather than EXPECT, because later lines dereference the result of find for these
  // labels.
  for (std::string_view label : app::TAB_LABELS) ASSERT_NE(first.find(Kind::Selectable, label), nullptr) << label;
  EXPECT_EQ(first.find(Kind::Selectable, "🏠 Главная")->value, "true");

  for (const auto& [tab, heading] : headings) {
    // TAB_LABELS is indexed by the enum's value, so the order of app::Tab and of the labels must
    // agree.
    const std::string_view label = app::TAB_LABELS[static_cast<size_t>(tab)];
    // click returns the frame drawn while handling the click, so the new tab's heading must
    // already be on it.
    const ui::Recorder& drawn = window.click(Kind::Selectable, label);
    EXPECT_EQ(app->tab, tab) << label;
    EXPECT_NE(drawn.find(Kind::Heading, heading), nullptr) << label;
    // From the next frame on the label itself shows selected.
    EXPECT_EQ(window.frame().find(Kind::Selectable, label)->value, "true") << label;
  }
  // The six labels stand in one row.
  for (std::string_view label : app::TAB_LABELS) {
    // Every label shares the y of the frame's first drawn item, which keeps the bar as a single
    // row at the top.
    EXPECT_EQ(window.drawn().find(Kind::Selectable, label)->rect.y, window.drawn().items.front().rect.y) << label;
  }
}

TEST_F(Window, HomeTabGreetsTheTypedNameAndCountsClicks) {
  window.frame();
  EXPECT_TRUE(window.drawn().shows("Привет, мир! (нажатий: 0)"));
  // The field is found by its empty label; the typed text is appended to the name already in it,
  // so "мир" becomes "мирок".
  window.type_into(window.get(Kind::TextField, ""), "ок");
  window.click(Kind::Button, "Поздороваться");
  window.click(Kind::Button, "Поздороваться");
  EXPECT_EQ(app->home_name, "мирок");
  // A fresh frame is needed for the label to show the name and the two clicks.
  EXPECT_NE(window.frame().find(Kind::Label, "Привет, мирок! (нажатий: 2)"), nullptr);
  EXPECT_NE(window.drawn().find(Kind::Label, "Твоё имя:"), nullptr);
}

TEST_F(Window, TwoDemoFilesInOneSecondCountTwiceAndLeaveOneFile) {
  window.frame();
  window.click(Kind::Selectable, "📄 Выписки");
  EXPECT_TRUE(window.drawn().find(Kind::Label, "Файл ещё не создан"));
  // Both clicks must fall into the same second of the wall clock; a pair that straddles one is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Removes the files a previous attempt left, so the count at the end sees only this attempt's
    // file.
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path().filename().string().starts_with("выписка_")) fs::remove(entry.path());
    }
    // Resetting the demo state restarts the created count at zero and clears last_file.
    app->statements_demo = {};
    window.click(Kind::Button, "Скачать выписку");
    const std::optional<fs::path> first = app->statements_demo.last_file;
    window.click(Kind::Button, "Скачать выписку");
    // Equal paths mean both clicks fell in the same second; after five attempts the checks below
    // run on whatever the last attempt left.
    if (first == app->statements_demo.last_file) break;
  }
  const ui::Recorder& drawn = window.frame();
  ASSERT_TRUE(app->statements_demo.last_file);
  // Two creations but one file: the second click in the same second names the same path again.
  EXPECT_NE(drawn.find(Kind::Label, "Создано файлов: 2"), nullptr);
  EXPECT_NE(drawn.find(Kind::Label, "Последний: " + app->statements_demo.last_file->string()), nullptr);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder())) {
    if (entry.path().filename().string().starts_with("выписка_")) files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], *app->statements_demo.last_file);
  EXPECT_EQ(fs::file_size(files[0]), 0u);
}

TEST_F(Window, DemoFileThatCannotBeCreatedShowsItsErrorInLightRed) {
  // Root may write into any folder whatever its mode, so as root the program folder is made unusable otherwise:
  // it lies under a regular file.
  fs::path program_folder = folder() / "read-only";
  fs::create_directory(program_folder);
  ::chmod(program_folder.c_str(), 0555);
  // As root the chmod above does not stop writing, so the path under a regular file is used
  // instead.
  if (::geteuid() == 0) {
    test_support::write_text(folder() / "a-file", "");
    program_folder = folder() / "a-file" / "folder";
  }
  // The statements demo writes into the mail settings' program folder, so pointing it here makes
  // creation fail.
  app->mail.program_folder = program_folder;
  app->tab = app::Tab::Statements;
  window.frame();
  window.click(Kind::Button, "Скачать выписку");
  const ui::Recorder& drawn = window.frame();
  ASSERT_TRUE(app->statements_demo.error);
  EXPECT_TRUE(app->statements_demo.error->starts_with("не удалось создать файл: ")) << *app->statements_demo.error;
  const ui::Drawn* error = drawn.find(Kind::Label, *app->statements_demo.error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->colour, ui::LIGHT_RED);
  // A failed creation counts nothing and leaves the "not created" label in place.
  EXPECT_EQ(app->statements_demo.created, 0u);
  EXPECT_NE(drawn.find(Kind::Label, "Файл ещё не создан"), nullptr);
  ::chmod((folder() / "read-only").c_str(), 0755);
}

TEST_F(Window, EveryFrameAsksForARepaintWithinTwentySeconds) {
  window.frame();
  EXPECT_EQ(window.repaint_after(), std::chrono::steady_clock::duration(20s));
}

TEST_F(Window, FirstAutomaticCollectionStartsOnTheSecondFrame) {
  set_up_auto_collection(60);
  window.frame();
  // The first frame only schedules: next_auto becomes the current time, so the collection is due
  // at once but not started.
  EXPECT_EQ(app->mail.next_auto, window.now());
  EXPECT_EQ(auto_collections(), 0u);
  EXPECT_FALSE(app->mail.busy);

  window.frame();
  EXPECT_EQ(auto_collections(), 1u);
  EXPECT_EQ(app->mail.log.back(), "⏰ Автосбор: проверяю почту (интервал 60 мин).");
  // busy stays set because the job started on this frame has not yet been applied.
  EXPECT_TRUE(app->mail.busy);
  EXPECT_EQ(app->mail.next_auto, window.now() + 60min);
}

// However long the first frame took to draw (software rendering, well past the settling after input), the window
// draws the next one at once by itself, and the first collection starts on it.
TEST_F(Window, FirstAutomaticCollectionStartsOnTheFrameAfterASlowFirstFrame) {
  // Each drawing time gets a fresh record; all three stay below the twenty-second idle repaint,
  // which the check at 186 must not wait for.
  for (const std::chrono::milliseconds drawing : {500ms, 5000ms, 18000ms}) {
    SCOPED_TRACE(drawing.count());
    app = std::make_unique<app::App>(app::App::create(folder()));
    set_up_auto_collection(60);
    window.frame();
    window.advance(drawing);
    const auto first_frame_drawn = window.now();

    window.idle_frame();
    EXPECT_LE(window.now() - first_frame_drawn, 1s) << "the next frame waited for the idle repaint";
    EXPECT_EQ(auto_collections(), 1u);
    EXPECT_TRUE(app->mail.busy);
  }
}

TEST_F(Window, ZeroMinutesCollectEveryMinuteAndTheLineSaysZero) {
  set_up_auto_collection(0);
  window.frames(2);
  EXPECT_EQ(app->mail.log.back(), "⏰ Автосбор: проверяю почту (интервал 0 мин).");
  // An interval of 0 is logged as 0 but schedules the next collection one minute on.
  EXPECT_EQ(app->mail.next_auto, window.now() + 1min);
}

TEST_F(Window, ABusyMailJobDelaysTheDueCollectionToTheFirstFrameAfterIt) {
  set_up_auto_collection(5);
  window.frame();
  app->mail.busy = true;  // a job started from the mail tab
  window.frame();
  EXPECT_EQ(auto_collections(), 0u);
  const auto due = app->mail.next_auto;
  window.advance(3min);
  window.frame();
  EXPECT_EQ(auto_collections(), 0u);
  // While busy, the due time is neither moved nor started, even three minutes past it.
  EXPECT_EQ(app->mail.next_auto, due);

  app->mail.busy = false;
  window.frame();
  EXPECT_EQ(auto_collections(), 1u);
  // The overdue collection starts on the first frame after the job, and the next one counts from
  // now, not from the old due time.
  EXPECT_EQ(app->mail.next_auto, window.now() + 5min);
}

TEST_F(Window, NextCollectionComesAfterTheIntervalOnly) {
  set_up_auto_collection(5);
  window.frames(2);
  app->mail.busy = false;  // the first collection has been applied
  // One second short of the interval: no second collection yet.
  window.advance(5min - 1s);
  window.frame();
  EXPECT_EQ(auto_collections(), 1u);
  window.advance(1s);
  window.frame();
  EXPECT_EQ(auto_collections(), 2u);
}

TEST_F(Window, TurningAutomaticCollectionOffOrEmptyingTheLoginResetsTheTimer) {
  struct Case {
    const char* name;
    // A plain function pointer; the captureless lambdas below convert to it.
    void (*turn_off)(mail::Settings&);
  };
  const Case cases[] = {
      {"auto off", [](mail::Settings& c) { c.auto_enabled = false; }},
      {"no login", [](mail::Settings& c) { c.user.clear(); }},
      {"no password", [](mail::Settings& c) { c.password.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_up_auto_collection(5);
    // Clearing the log makes the counts below belong to this case only.
    app->mail.log.clear();
    window.frame();
    ASSERT_TRUE(app->mail.next_auto);
    c.turn_off(app->mail.config);
    window.frame();
    EXPECT_EQ(app->mail.next_auto, std::nullopt);
    // Ten minutes is twice the interval, so a live timer would have fired.
    window.advance(10min);
    window.frame();
    EXPECT_EQ(auto_collections(), 0u);

    set_up_auto_collection(5);
    window.frame();
    // Turning collection back on behaves like a fresh start: due at once, started on the next
    // frame.
    EXPECT_EQ(app->mail.next_auto, window.now());
    EXPECT_EQ(auto_collections(), 0u);
    window.frame();
    EXPECT_EQ(auto_collections(), 1u);
    // Clears busy so the next case's collection is not held back.
    app->mail.busy = false;
  }
}

}  // namespace
