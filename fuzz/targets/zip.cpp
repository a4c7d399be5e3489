// The ZIP reader alone: the central directory, then every entry opened and read. The bounds are smaller than the
// program's so that a run spends its time on structure, not on decompressing the same megabytes.
#include <zlib.h>

#include "fuzz_support.h"
#include "platform/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto archive = platform::ZipArchive::open(fuzz::bytes(data, size), 4 << 20, 16 << 20);
  if (!archive) return 0;
  for (size_t i = 0; i < archive->size(); ++i) {
    auto entry = archive->entry(i);
    auto content = archive->read(i);
    // What reads must be what the directory declares.
    if (content && (!entry || content->size() != entry->size)) __builtin_trap();
  }
  return 0;
}
