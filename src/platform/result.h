#pragma once
// An operation that can fail gives its value or one ready-to-show text, composed where the failure is seen.

#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

template <class T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

inline Error fail(std::string text) { return Error(std::move(text)); }

// The text of a request or task that ran out of memory.
inline constexpr std::string_view OUT_OF_MEMORY = "не хватает памяти";

// Runs `call`, a fallible call; when it runs out of memory (std::bad_alloc, or std::length_error for a size beyond
// what a container holds), it fails with OUT_OF_MEMORY instead, so that one request or task ends, not the process.
template <class F>
auto guard_memory(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail(std::string(OUT_OF_MEMORY));
}

}  // namespace platform

using platform::fail;
using platform::Result;
