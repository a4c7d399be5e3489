// The Deflate64 decoder on raw streams.
#include "fuzz_support.h"
#include "platform/deflate64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto out = platform::inflate64(fuzz::bytes(data, size), 8 << 20);
  if (out && out->size() > (8u << 20)) __builtin_trap();
  return 0;
}
