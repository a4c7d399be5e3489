#pragma once
// An operation that can fail gives its value or one ready-to-show text, composed where the failure is seen.

#include <expected>
#include <string>

namespace platform {

template <class T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

inline Error fail(std::string text) { return Error(std::move(text)); }

}  // namespace platform

using platform::fail;
using platform::Result;
