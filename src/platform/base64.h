#pragma once
// Base64 decoding.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Strict standard Base64 (RFC 4648: A–Z, a–z, 0–9, "+", "/"): the length is a multiple of four, "=" padding stands
// only at the end and is complete, and the unused bits of the last character are zero. Nothing otherwise; the
// empty text decodes to nothing at all.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace platform
