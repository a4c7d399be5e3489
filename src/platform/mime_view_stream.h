#pragma once
// A read-only GMime stream over bytes that stay where they are. GMime's own memory stream copies what it is given,
// which for a fetched message means a second copy of the whole message while it is parsed; this one reads the
// caller's bytes, and the substreams it hands the parser for the parts are windows into the same bytes.

#include <gmime/gmime.h>

#include <cstddef>

namespace platform::mime {

// A new stream (one reference, released with g_object_unref) over [data, data + size). The bytes must outlive the
// stream and every substream made from it.
GMimeStream* new_view_stream(const char* data, size_t size);

}  // namespace platform::mime
