/*
 * Drains OpenSSL's per-thread error queue into one line, using each code's reason string or else
 * its whole formatted error line, and skipping any part whose text already appears anywhere in the
 * line.
 */
#include "platform/openssl_error.h"

#include <openssl/err.h>

namespace platform {

std::string take_openssl_errors(std::string_view fallback) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::string part;
    if (const char* reason = ERR_reason_error_string(code)) {
      part = reason;
    } else {
      char line[256];
      ERR_error_string_n(code, line, sizeof line);
      part = line;
    }
    if (text.find(part) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += part;
  }
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace platform
