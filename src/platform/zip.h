#pragma once
// Reading a ZIP archive held in memory, entry by entry in central-directory order.
//
// The central directory is read here, so that indexes, names and sizes are exactly those the archive declares;
// libarchive decompresses each entry (stored, Deflate, BZip2, LZMA, XZ, PPMd, Zstandard), and our own decoder
// handles Deflate64, which libarchive lacks. No password is ever given: an encrypted entry is an error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

// The most one entry may hold uncompressed. A larger entry is an error before anything is allocated for it, and
// a stream that decompresses past it is cut off with an error.
inline constexpr uint64_t ZIP_ENTRY_SIZE_LIMIT = uint64_t{256} << 20;

// The most all entries of one archive may hold together, declared and decoded.
inline constexpr uint64_t ZIP_ARCHIVE_SIZE_LIMIT = uint64_t{1} << 30;

struct ZipEntry {
  std::string raw_name;  // the name bytes as stored: UTF-8 or a code page, the caller decides
  bool is_dir = false;   // the name ends in '/' or '\'
  uint64_t size = 0;     // uncompressed size as the central directory declares it
};

class ZipArchive {
 public:
  // Reads the central directory. The archive keeps a view of `bytes`: they must outlive it. No entry is read
  // past `size_limit` bytes, and the entries together not past `archive_limit` (whole numbers of MiB). Entries
  // that share bytes of the file are refused here.
  static Result<ZipArchive> open(std::string_view bytes, uint64_t size_limit = ZIP_ENTRY_SIZE_LIMIT,
                                 uint64_t archive_limit = ZIP_ARCHIVE_SIZE_LIMIT);

  // Number of entries in the central directory.
  std::size_t size() const { return entries_.size(); }

  // Opens entry `index`: finds its local header and checks that it can be read (not encrypted, a known method).
  Result<ZipEntry> entry(std::size_t index) const;

  // The whole uncompressed content of entry `index`, checked against its CRC-32. Each read counts against the
  // archive's bound.
  Result<std::string> read(std::size_t index);

 private:
  struct Record {
    std::string raw_name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    uint64_t local_header_offset = 0;
  };

  ZipArchive(std::string_view bytes, std::vector<Record> entries, uint64_t size_limit, uint64_t archive_limit)
      : bytes_(bytes), entries_(std::move(entries)), size_limit_(size_limit), archive_limit_(archive_limit) {}

  // The compressed bytes of a readable entry, or why it cannot be read.
  Result<std::string_view> locate(const Record& r) const;

  std::string_view bytes_;
  std::vector<Record> entries_;
  uint64_t size_limit_;
  uint64_t archive_limit_;
  uint64_t expanded_ = 0;  // what reads have decoded so far (a failed read counts at its bound)
};

}  // namespace platform
