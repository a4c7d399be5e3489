// The built program opens its real window on an X display of the test's own (Xvfb with Mesa's software OpenGL),
// draws, and ends when the window is closed, as a user would see it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/window.h"
#include "support/program_run.h"
#include "support/ui_display.h"
#include "support/ui_spots.h"

namespace {

using namespace std::chrono_literals;
using test_support::ProgramFolder;
using test_support::Spot;
using test_support::window_spot;
using ui::Kind;

// Polls until `done` holds or the time is up (no timing is asserted: a slow machine only waits longer).
template <class Done>
bool wait_for(Done done, std::chrono::seconds limit = 90s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The built program run on a display of the test's own, on a thread of its own.
class WindowRun {
 public:
  explicit WindowRun(const test_support::XvfbDisplay& display) : display_(display) {
    test_support::RunOptions options;
    // Mesa's software driver is unloaded when the display closes, leaving allocations whose code LeakSanitizer can
    // no longer name; the window's own code is checked for leaks in the headless tests.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {{"DISPLAY", display.name()},
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    options.timeout = 180s;
    runner_ = std::thread([this, options] {
      result_ = program.run({}, options);
      ended_ = true;
    });
  }
  ~WindowRun() { join(); }

  // The window once its first frame is logged; nothing when it does not come (the program is then let go, so the
  // join does not wait for its time-out).
  std::optional<unsigned long> window() {
    const bool drawn = wait_for([&] {
      return program.read("logs/startup.log").find("GUI: окно создано, первый кадр отрисован") != std::string::npos;
    });
    std::optional<unsigned long> found;
    if (drawn) wait_for([&] { return (found = display_.find_window("ledger-hauler")).has_value(); });
    if (drawn && found) return found;
    if (found) display_.close_window(*found);
    return std::nullopt;
  }

  bool ended() const { return ended_.load(); }
  // Waits for the program's end and gives how it ended.
  const test_support::ProcessResult& result() {
    join();
    return result_;
  }

  ProgramFolder program;

 private:
  void join() {
    if (runner_.joinable()) runner_.join();
  }

  const test_support::XvfbDisplay& display_;
  test_support::ProcessResult result_;
  std::atomic<bool> ended_ = false;
  std::thread runner_;
};

TEST(WindowProcess, OpensDrawsAndEndsWithZeroWhenClosed) {
  test_support::XvfbDisplay display;
  WindowRun run(display);
  const ProgramFolder& program = run.program;
  const std::optional<unsigned long> window = run.window();
  ASSERT_TRUE(window) << "no window; startup.log:\n" << program.read("logs/startup.log");
  EXPECT_EQ(display.window_size(*window), "760x560");

  // The tab bar, the heading and the fields draw in many shades; an empty screen has one colour. The first frame
  // is logged as it begins, so the picture may still be empty for a moment.
  const std::filesystem::path shot = program.dir() / "window.png";
  EXPECT_TRUE(wait_for([&] {
    display.screenshot(shot);
    return test_support::colour_count(shot) > 16;
  })) << "the screen stays blank";

  display.close_window(*window);
  const test_support::ProcessResult& result = run.result();
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> lines = test_support::split_lines(program.read("logs/startup.log"));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines[lines.size() - 3].ends_with("] GUI: создаю окно (OpenGL)…")) << lines[lines.size() - 3];
  EXPECT_TRUE(lines[lines.size() - 2].ends_with("] GUI: окно создано, первый кадр отрисован"));
  EXPECT_TRUE(std::regex_search(lines.back(), std::regex(R"(\] GUI: работа окна завершена через \d+ мс, )"
                                                         R"(главный поток окна закрыт$)")))
      << lines.back();
}

bool has_demo_file(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("выписка_") && name.ends_with(".txt")) return true;
  }
  return false;
}

// A window manager sends one close request when the user closes the window; the program must end on it, whatever
// input came before and whenever it comes. One round: open the window, click through every tab (with one click that
// leaves a file behind, so the clicks are seen to arrive), one close request, the end with exit code 0. The guard
// after the request is generous for a slow machine (it is no measure of speed), yet short of the window's 20-second
// idle frame, which would otherwise pick up a request the loop failed to see and hide the fault.
struct TabClicks {
  std::vector<Spot> tabs;
  Spot create_file;
};

TabClicks tab_clicks() {
  TabClicks spots;
  for (std::string_view label : app::TAB_LABELS) {
    spots.tabs.push_back(window_spot(app::Tab::Home, Kind::Selectable, label));
  }
  spots.create_file = window_spot(app::Tab::Statements, Kind::Button, "Скачать выписку");
  return spots;
}

void close_round(const test_support::XvfbDisplay& display, const TabClicks& clicks) {
  WindowRun run(display);
  const ProgramFolder& program = run.program;
  const std::optional<unsigned long> window = run.window();
  ASSERT_TRUE(window) << "no window; startup.log:\n" << program.read("logs/startup.log");

  const std::vector<Spot>& tabs = clicks.tabs;
  display.click(*window, tabs[1].x, tabs[1].y);
  display.click(*window, clicks.create_file.x, clicks.create_file.y);
  const bool clicked = wait_for([&] { return has_demo_file(program.dir()); }, 60s);
  for (const Spot& tab : {tabs[2], tabs[3], tabs[4], tabs[5], tabs[0]}) {
    display.click(*window, tab.x, tab.y);
  }

  display.close_window(*window);
  const bool closed = wait_for([&] { return run.ended(); }, 15s);
  if (!closed) display.close_window(*window);  // let it go, so the join does not wait for its time-out
  const test_support::ProcessResult& result = run.result();
  EXPECT_TRUE(clicked) << "the click on \"Скачать выписку\" left no file";
  ASSERT_TRUE(closed) << "one close request did not end the program";
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// Twenty rounds, each with clicks through the tabs before the request.
TEST(WindowProcess, EveryCloseRequestEndsTheProgramAfterClicksThroughTheTabs) {
  const TabClicks clicks = tab_clicks();
  test_support::XvfbDisplay display;
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    close_round(display, clicks);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
