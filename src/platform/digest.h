#pragma once
// Message digests on OpenSSL.

#include <string>
#include <string_view>

namespace platform {

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace platform
