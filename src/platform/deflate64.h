#pragma once
// A decoder for Deflate64 ("enhanced deflate", ZIP method 9), the one ZIP method libarchive does not read.
//
// Deflate64 is Deflate with a 64 KiB window, length code 285 carrying 16 extra bits (lengths 3 to 65538) and
// the distance codes 30 and 31 (distances up to 65536). Everything else is the same as in Deflate.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Decodes one raw Deflate64 stream (no header, no trailer). Bytes after the final block are ignored.
// Producing more than `limit` bytes is an error, so a hostile stream never grows past it.
Result<std::string> inflate64(std::string_view compressed, std::size_t limit);

}  // namespace platform
