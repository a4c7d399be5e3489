#pragma once
// What a program without a console leaves behind for its user: the start-up log <program folder>/logs/startup.log,
// the panic hook that logs and shows every unhandled failure, the error box, and the first-frame line.

#include <chrono>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace app {

// <program folder>/logs/startup.log; the second form for a given program folder.
std::filesystem::path startup_log_path();
std::filesystem::path startup_log_path(const std::filesystem::path& program_folder);

// "YYYY-MM-DD HH:MM:SS" in UTC; a moment before 1970 is stamped 1970-01-01 00:00:00.
std::string log_time_stamp(std::chrono::system_clock::time_point when);

// Appends "[<stamp>] <message>" to the start-up log, creating its folder. Any thread; failures are ignored. The
// second form writes the start-up log of a given program folder.
void startup_log(std::string_view message);
void startup_log(const std::filesystem::path& program_folder, std::string_view message);

// A modal error box (standard error where no display can be opened). Blocks the calling thread until it is closed.
void error_box(std::string_view caption, std::string_view body);

// One unhandled failure: where it happened and its message.
struct PanicInfo {
  std::string where;
  std::string message;
};

// "ПАНИКА: <where>: <message>".
std::string panic_text(const PanicInfo& info);

// Logs the panic to the start-up log and shows it in an error box unless LEDGER_HAULER_NO_DIALOG is set (with any
// value). Runs on the panicking thread; never throws. The installed handlers hand the panic on afterwards.
void panic_hook(const PanicInfo& info);

// Routes every panic to panic_hook: std::terminate (an exception nothing caught, on any thread) and the worker
// threads of platform::spawn_detached. Each route then hands the panic on to the handler installed before it: the
// default terminate handler ends the process; a worker's panic ends only that worker's thread.
// `where` names the installing code, reported for a terminate, whose throw site is no longer known.
void install_panic_hook(std::source_location where = std::source_location::current());

// Writes "GUI: окно создано, первый кадр отрисован".
void log_first_frame();

// Runs log_first_frame through the process-wide run-once flag: only the first call of the process writes.
void log_first_frame_once();

}  // namespace app
