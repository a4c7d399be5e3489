// The window: the time of one headless frame of each tab with a large state, and the processor time the window uses
// under Xvfb, idle and with a mail check that waits on a server that never answers.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/window.h"
#include "store/mail_settings.h"
#include "support/program_run.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/ui_display.h"
#include "support/ui_harness.h"
#include "support/ui_spots.h"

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

// A loopback port that takes connections and never says a word, as a mail server that has hung.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this, listener = listener_] {
      while (true) {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        peers_.push_back(peer);  // held open, never written to
      }
    });
  }
  ~SilentServer() { hang_up(); }
  std::uint16_t port() const { return port_; }

  // Stops listening and closes every connection taken.
  void hang_up() {
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    listener_ = -1;
    for (int peer : peers_) ::close(peer);
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> peers_;
  std::thread acceptor_;
};

// The window of the built program on an Xvfb display of its own, with its process id.
struct XvfbWindow {
  test_support::XvfbDisplay display;
  test_support::ProgramFolder program;
  std::optional<unsigned long> window;
  pid_t pid = 0;
  std::thread runner;

  // Starts the program and waits for its window and the frames that follow its opening; false when none came.
  bool open() {
    test_support::RunOptions options;
    options.env = {{"DISPLAY", display.name()}};
    options.timeout = 180s;
    runner = std::thread([this, options] { program.run({}, options); });
    for (int i = 0; i < 600 && !(window = display.find_window("ledger-hauler")); ++i) std::this_thread::sleep_for(50ms);
    if (!window) return false;
    std::this_thread::sleep_for(2s);
    const std::string pid_text = test_support::split_lines(
        test_support::run_process("/usr/bin/xdotool", {"getwindowpid", std::to_string(*window)},
                                  {.cwd = program.dir(), .env = {{"DISPLAY", display.name()}}})
            .out)
                                     .front();
    pid = std::stoi(pid_text);
    return true;
  }

  ~XvfbWindow() {
    if (window) display.close_window(*window);
    if (runner.joinable()) runner.join();
  }
};

// The share of one core the process uses over `wall` seconds.
double cpu_percent_over(pid_t pid, std::chrono::seconds wall) {
  const auto before = cpu_time(pid);
  std::this_thread::sleep_for(wall);
  return (cpu_time(pid) - before).count() / std::chrono::duration<double>(wall).count() * 100.0;
}

// The share of one core an idle window uses over 30 seconds, once it has drawn its first frames.
void BM_IdleWindowCpu(benchmark::State& state) {
  XvfbWindow run;
  if (!run.open()) {
    state.SkipWithError("no window");
    return;
  }
  for (auto _ : state) state.counters["cpu_percent_of_one_core"] = cpu_percent_over(run.pid, 30s);
}
BENCHMARK(BM_IdleWindowCpu)->Iterations(1)->Unit(benchmark::kSecond);

// The share of one core the window uses over 30 seconds while the mail tab shows an access check that waits on a
// server that never answers (the check gives up after a minute): the job sends nothing, so the window should cost
// about what an idle one does.
void BM_BusyMailTabCpu(benchmark::State& state) {
  SilentServer server;
  XvfbWindow run;
  {
    // The settings file as the program will read it: its secret key lives in its program folder's data home.
    test_support::ScopedEnv data_home("XDG_DATA_HOME", (run.program.dir() / "xdg-data").string());
    mail::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = server.port();
    settings.user = "buh@example.org";
    settings.password = "secret";
    settings.auto_enabled = false;
    if (!settings.save(run.program.dir())) {
      state.SkipWithError("mail_config.json not written");
      return;
    }
  }
  const test_support::Spot tab = test_support::window_spot(app::Tab::Home, ui::Kind::Selectable, "📬 Сбор с почты");
  const test_support::Spot check =
      test_support::window_spot(app::Tab::Mail, ui::Kind::Button, "🔌 Проверить IMAP-доступ");
  if (!run.open()) {
    state.SkipWithError("no window");
    return;
  }
  run.display.click(*run.window, tab.x, tab.y);
  run.display.click(*run.window, check.x, check.y);
  std::this_thread::sleep_for(2s);  // the frames that follow the clicks
  for (auto _ : state) state.counters["cpu_percent_of_one_core"] = cpu_percent_over(run.pid, 30s);
  // With LEDGER_BENCH_SCREENSHOT=<folder>: the busy tab, then, a second after the server has hung up, the tab with
  // the check's error, which only the job's last message (no input) can have brought to the screen.
  if (const char* folder = std::getenv("LEDGER_BENCH_SCREENSHOT")) {
    run.display.screenshot(std::filesystem::path(folder) / "busy_mail_tab.png");
    server.hang_up();
    std::this_thread::sleep_for(1s);
    run.display.screenshot(std::filesystem::path(folder) / "mail_tab_after_hang_up.png");
  }
}
BENCHMARK(BM_BusyMailTabCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
