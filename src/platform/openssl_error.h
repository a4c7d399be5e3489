#pragma once
// The errors OpenSSL queues on a thread, as the text a failure shows. For the OpenSSL users of platform only.

#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view UNKNOWN_OPENSSL_ERROR = "неизвестная ошибка OpenSSL";

// Every reason OpenSSL queued on this thread, each once, in order and joined with "; " (OpenSSL's own words; its
// whole error line where a reason has no text); `fallback` when the queue is empty. The queue is emptied.
std::string take_openssl_errors(std::string_view fallback = UNKNOWN_OPENSSL_ERROR);

}  // namespace platform
