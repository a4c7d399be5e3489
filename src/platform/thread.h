#pragma once
// Detached worker threads. An exception that escapes a worker ends that thread only: it is handed to the panic
// handler the program installed (with where the thread was started), never to std::terminate.

#include <chrono>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <thread>
#include <utility>

#include "platform/channel.h"

namespace platform {

// Called with the place the failing thread was started and the exception's message.
using PanicHandler = void (*)(const std::source_location& where, const std::string& message);

// Installs the handler and gives back the one installed before (nullptr: the default report below).
PanicHandler set_panic_handler(PanicHandler handler);
void report_panic(const std::source_location& where, const std::string& message);

// What happens to a worker's panic when no handler is installed: one line on standard error.
void print_panic(const std::source_location& where, const std::string& message);

// The message of the exception being handled, for use inside a catch block.
std::string current_exception_message();

template <class F>
void spawn_detached(F&& body, std::source_location where = std::source_location::current()) {
  std::thread([body = std::forward<F>(body), where]() mutable {
    try {
      body();
    } catch (...) {
      report_panic(where, current_exception_message());
    }
  }).detach();
}

// Makes a channel of T, starts `body` on a detached thread with the sending end and gives the receiving end back
// at once. The channel closes when the body returns and drops its sender.
template <class T, class F>
Receiver<T> start_job(F&& body, std::source_location where = std::source_location::current()) {
  auto [tx, rx] = channel<T>();
  spawn_detached(
      [body = std::forward<F>(body), tx = std::move(tx)]() mutable { std::move(body)(std::move(tx)); }, where);
  return std::move(rx);
}

// The pauses of polling loops (2 s between bank polls, 250 ms while waiting for a redirect). They go through one
// hook so that tests can run those loops without waiting; the program never installs it.
using PauseHook = void (*)(std::chrono::milliseconds);
void sleep_for(std::chrono::milliseconds pause);
void set_pause_hook_for_tests(PauseHook hook);

// A monotonic clock that tests may move forward together with the pause hook.
std::chrono::steady_clock::time_point now();
void advance_clock_for_tests(std::chrono::milliseconds by);

}  // namespace platform
