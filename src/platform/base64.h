#pragma once
// Base64 (RFC 4648, the standard alphabet with "=" padding).

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Standard Base64 with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// Strict standard Base64 (RFC 4648: A–Z, a–z, 0–9, "+", "/"): the length is a multiple of four, "=" padding stands
// only at the end and is complete, and the unused bits of the last character are zero. Nothing otherwise; the
// empty text decodes to nothing at all.
std::optional<std::string> base64_decode(std::string_view text);

// The same strict decoding of only the characters of `text` that belong to the Base64 alphabet or are "=", every
// other byte (line ends, blanks, stray marks) passed over: base64_decode of the filtered text, without making the
// filtered copy. The output buffer is sized once from the length of `text`.
std::optional<std::string> base64_decode_alphabet_only(std::string_view text);

}  // namespace platform
