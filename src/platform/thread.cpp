/*
 * Process-wide atomic hooks that reroute worker panics, polling pauses and the monotonic clock;
 * each falls back to the real behaviour while unset, so tests can swap them from any thread.
 */
#include "platform/thread.h"

#include <fmt/format.h>

#include <atomic>

#include "platform/system.h"

namespace platform {

namespace {

// nullptr means report_panic falls back to print_panic.
std::atomic<PanicHandler> panic_handler{nullptr};
std::atomic<PauseHook> pause_hook{nullptr};
std::atomic<int64_t> clock_offset_ms{0};

}  // namespace

PanicHandler set_panic_handler(PanicHandler handler) { return panic_handler.exchange(handler); }

void report_panic(const std::source_location& where, const std::string& message) {
  if (PanicHandler handler = panic_handler.load()) {
    handler(where, message);
    return;
  }
  print_panic(where, message);
}

void print_panic(const std::source_location& where, const std::string& message) {
  print_error_line(fmt::format("{}:{}: {}", where.file_name(), where.line(), message));
}

std::string current_exception_message() {
  try {
    // Rethrows the exception in flight so each catch clause can match its type; with none active,
    // std::terminate is called.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "неизвестное исключение";
  }
}

void sleep_for(std::chrono::milliseconds pause) {
  if (PauseHook hook = pause_hook.load()) {
    hook(pause);
    return;
  }
  std::this_thread::sleep_for(pause);
}

void set_pause_hook_for_tests(PauseHook hook) { pause_hook.store(hook); }

std::chrono::steady_clock::time_point now() {
  // The offset only grows through advance_clock_for_tests: after two calls with 2000 ms, now()
  // runs 4 s ahead of steady_clock.
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(clock_offset_ms.load());
}

void advance_clock_for_tests(std::chrono::milliseconds by) { clock_offset_ms.fetch_add(by.count()); }

}  // namespace platform
