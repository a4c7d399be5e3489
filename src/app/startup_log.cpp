#include "app/startup_log.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "platform/paths.h"
#include "store/program_dir.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/thread.h"

namespace app {

namespace chrono = std::chrono;

namespace {

// The panic hook's state: the handlers it hands on to and the place it was installed. Written once by
// install_panic_hook before any thread starts, read by whichever thread panics.
std::atomic<std::terminate_handler> previous_terminate{nullptr};
std::atomic<platform::PanicHandler> previous_worker_handler{nullptr};
std::source_location install_site;

// A terminate raised inside our own terminate handler goes straight on to the previous handler.
thread_local bool in_terminate = false;

std::once_flag first_frame_flag;

// Source paths from the repository root ("src/bank/download.cpp"), not from the build machine's disk.
std::string location_text(const std::source_location& where) {
  std::string_view file = where.file_name();
  for (std::string_view root : {"/src/", "/tests/"}) {
    if (const size_t at = file.rfind(root); at != std::string_view::npos) {
      file.remove_prefix(at + 1);
      break;
    }
  }
  return fmt::format("{}:{}:{}", file, where.line(), where.column());
}

void on_worker_panic(const std::source_location& where, const std::string& message) {
  panic_hook({fmt::format("{} (рабочий поток)", location_text(where)), message});
  if (platform::PanicHandler previous = previous_worker_handler.load()) {
    previous(where, message);
  } else {
    platform::print_panic(where, message);
  }
}

[[noreturn]] void on_terminate() {
  if (!in_terminate) {
    in_terminate = true;
    std::string message = "std::terminate без исключения";
    if (std::current_exception()) message = platform::current_exception_message();
    // The stack of a throw that nothing catches is gone by now, so the installing code stands in for the place.
    panic_hook({fmt::format("{} (std::terminate)", location_text(install_site)), message});
  }
  if (std::terminate_handler previous = previous_terminate.load()) previous();
  std::abort();
}

}  // namespace

std::filesystem::path startup_log_path() { return startup_log_path(program_dir()); }

std::filesystem::path startup_log_path(const std::filesystem::path& program_folder) {
  return program_folder / "logs" / "startup.log";
}

std::string log_time_stamp(chrono::system_clock::time_point when) {
  long long seconds = chrono::floor<chrono::seconds>(when.time_since_epoch()).count();
  if (seconds < 0) seconds = 0;
  const long long day = seconds / 86400;
  const long long second_of_day = seconds % 86400;
  const chrono::year_month_day date{chrono::sys_days{chrono::days{day}}};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), second_of_day / 3600,
                     second_of_day % 3600 / 60, second_of_day % 60);
}

void startup_log(std::string_view message) { startup_log(program_dir(), message); }

void startup_log(const std::filesystem::path& program_folder, std::string_view message) {
  try {
    platform::append_line(startup_log_path(program_folder),
                          fmt::format("[{}] {}", log_time_stamp(chrono::system_clock::now()), message));
  } catch (...) {
    // The log is a courtesy: a line that cannot be written is lost, and the caller carries on.
  }
}

void error_box(std::string_view caption, std::string_view body) { platform::show_error_box(caption, body); }

std::string panic_text(const PanicInfo& info) { return fmt::format("ПАНИКА: {}: {}", info.where, info.message); }

void panic_hook(const PanicInfo& info) {
  try {
    const std::string text = panic_text(info);
    startup_log(text);
    if (std::getenv("LEDGER_HAULER_NO_DIALOG") == nullptr) {
      error_box("ledger-hauler — паника",
                fmt::format("{}\n\nПодробности: {}", text, platform::path_text(startup_log_path())));
    }
  } catch (...) {
    // Nothing may escape a panic hook: it already runs because something went wrong.
  }
}

void install_panic_hook(std::source_location where) {
  install_site = where;
  // Installing twice must not make the hook its own predecessor.
  if (platform::PanicHandler previous = platform::set_panic_handler(on_worker_panic); previous != on_worker_panic) {
    previous_worker_handler.store(previous);
  }
  if (std::terminate_handler previous = std::set_terminate(on_terminate); previous != on_terminate) {
    previous_terminate.store(previous);
  }
}

void log_first_frame() { startup_log("GUI: окно создано, первый кадр отрисован"); }

void log_first_frame_once() { std::call_once(first_frame_flag, log_first_frame); }

}  // namespace app
