// The window: the time of one headless frame of each tab with a large state, and the processor time an idle window
// uses under Xvfb.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/window.h"
#include "support/program_run.h"
#include "support/sandbox.h"
#include "support/ui_display.h"
#include "support/ui_harness.h"

namespace {

using namespace std::chrono_literals;

// 5 profiles of 20 accounts each (all ticked, all logged in), the 20 accounts of the active one listed, a period of
// 400 days, 300 lines of mail log and the files of a large collection and batch.
void fill_large_state(app::App& app) {
  app.sber.settings.profiles.clear();
  for (int p = 0; p < 5; ++p) {
    sber::Profile profile = sber::Profile::defaults();
    profile.title = "Организация " + std::to_string(p + 1);
    profile.access_token = "token";
    for (int a = 0; a < 20; ++a) {
      const std::string number = "407028100000000" + std::to_string(10000 + p * 100 + a);
      profile.accounts.push_back(number);
      profile.last_downloaded[number] = "2024-01-01";
      if (p == 0) app.sber.accounts.push_back({number, "Расчётный счёт " + std::to_string(a + 1), "2020-01-01", {}});
    }
    app.sber.settings.profiles.push_back(profile);
  }
  app.sber.settings.active_profile = 0;
  app.sber.mode = app::DownloadMode::Period;
  app.sber.from_date = "2024-01-01";
  app.sber.to_date = "2025-02-03";  // 400 days
  for (int i = 0; i < 300; ++i) {
    app.mail.push_log("Письмо UID " + std::to_string(1000 + i) + ": выписка сохранена в 2024-05-01/Сбербанк_40702810.txt");
    app.mail.files.push_back("/var/lib/выписки/2024-05-01/Сбербанк_4070281000000001" + std::to_string(i) + ".txt");
  }
  for (int i = 0; i < 100; ++i) {
    app.sber.files.push_back("/var/lib/выписки/2024-05-01/Сбербанк_" + std::to_string(i) + ".txt");
    app.sber.errors.emplace_back("40702810000000010" + std::to_string(i), "HTTP 500");
  }
}

void BM_HeadlessFrame(benchmark::State& state) {
  test_support::SecretsSandbox sandbox;
  app::App app = app::App::create(sandbox.folder.path());
  fill_large_state(app);
  app.tab = static_cast<app::Tab>(state.range(0));
  test_support::UiHarness window([&](platform::Frame& frame) { app.update(frame); });
  window.frames(3);
  for (auto _ : state) window.frame();
  state.SetLabel(std::string(app::TAB_LABELS[state.range(0)]));
}
BENCHMARK(BM_HeadlessFrame)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

// Processor time (user and system) of a process so far.
std::chrono::duration<double> cpu_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::duration<double>(static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// The share of one core an idle window uses over 30 seconds, once it has drawn its first frames.
void BM_IdleWindowCpu(benchmark::State& state) {
  test_support::XvfbDisplay display;
  test_support::ProgramFolder program;
  test_support::RunOptions options;
  options.env = {{"DISPLAY", display.name()}};
  options.timeout = 120s;
  std::optional<unsigned long> window;
  std::thread runner([&] { program.run({}, options); });
  for (int i = 0; i < 600 && !(window = display.find_window("ledger-hauler")); ++i) std::this_thread::sleep_for(50ms);
  if (!window) {
    state.SkipWithError("no window");
    runner.join();
    return;
  }
  std::this_thread::sleep_for(2s);  // the frames that follow the window's opening
  const std::string pid_text = test_support::split_lines(
      test_support::run_process("/usr/bin/xdotool", {"getwindowpid", std::to_string(*window)},
                                {.cwd = program.dir(), .env = {{"DISPLAY", display.name()}}})
          .out)
                                   .front();
  const pid_t pid = std::stoi(pid_text);
  for (auto _ : state) {
    const auto before = cpu_time(pid);
    std::this_thread::sleep_for(30s);
    const auto used = cpu_time(pid) - before;
    state.counters["cpu_percent_of_one_core"] = used.count() / 30.0 * 100.0;
  }
  display.close_window(*window);
  runner.join();
}
BENCHMARK(BM_IdleWindowCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
