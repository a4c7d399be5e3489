// The built program opens its real window on an X display of the test's own (Xvfb with Mesa's software OpenGL),
// draws, and ends when the window is closed, as a user would see it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.h"
#include "support/ui_display.h"

namespace {

using namespace std::chrono_literals;
using test_support::ProgramFolder;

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

TEST(WindowProcess, OpensDrawsAndEndsWithZeroWhenClosed) {
  test_support::XvfbDisplay display;
  ProgramFolder program;
  test_support::RunOptions options;
  // Mesa's software driver is unloaded when the display closes, leaving allocations whose code LeakSanitizer can
  // no longer name; the window's own code is checked for leaks in the headless tests.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env = {{"DISPLAY", display.name()},
                 {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
  options.timeout = 180s;
  test_support::ProcessResult result;
  std::thread runner([&] { result = program.run({}, options); });
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{runner};

  const bool drawn = wait_for([&] {
    return program.read("logs/startup.log").find("GUI: окно создано, первый кадр отрисован") != std::string::npos;
  });
  std::optional<unsigned long> window;
  if (drawn) wait_for([&] { return (window = display.find_window("ledger-hauler")).has_value(); });
  if (!drawn || !window) {
    // Let the program go before failing, so the join does not wait for its time-out.
    if (window) display.close_window(*window);
    FAIL() << "no window; startup.log:\n" << program.read("logs/startup.log");
  }
  EXPECT_EQ(display.window_size(*window), "760x560");

  // The tab bar, the heading and the fields draw in many shades; an empty screen has one colour. The first frame
  // is logged as it begins, so the picture may still be empty for a moment.
  const std::filesystem::path shot = program.dir() / "window.png";
  EXPECT_TRUE(wait_for([&] {
    display.screenshot(shot);
    return test_support::colour_count(shot) > 16;
  })) << "the screen stays blank";

  display.close_window(*window);
  runner.join();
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

}  // namespace
