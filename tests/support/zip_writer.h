#pragma once
// A small ZIP writer for tests and benchmarks: entries with any name bytes, flags and method, whose compressed
// bytes the caller may give as they are. 7-Zip makes the archives of the other methods (see seven_zip.h).

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct ZipWriterEntry {
  std::string raw_name;
  std::string content;     // uncompressed: sets the CRC-32 and the size
  std::string compressed;  // the bytes stored in the archive
  uint16_t method = 0;
  uint16_t flags = 0;
  std::optional<uint64_t> declared_size;  // a size to claim instead of the real one
};

class ZipWriter {
 public:
  // A stored entry.
  ZipWriter& stored(std::string raw_name, std::string content, uint16_t flags = 0) {
    std::string compressed = content;
    return add({std::move(raw_name), std::move(content), std::move(compressed), 0, flags});
  }

  // A Deflate entry, compressed with zlib.
  ZipWriter& deflated(std::string raw_name, std::string content) {
    std::string compressed = raw_deflate(content);
    return add({std::move(raw_name), std::move(content), std::move(compressed), 8, 0});
  }

  ZipWriter& add(ZipWriterEntry e) {
    entries_.push_back(std::move(e));
    return *this;
  }

  // Writes sizes and offsets in ZIP64 form (extra fields and the ZIP64 end records), as large archives need.
  ZipWriter& zip64() {
    zip64_ = true;
    return *this;
  }

  std::string bytes() const {
    std::string out, cd;
    for (const ZipWriterEntry& e : entries_) {
      const uint64_t offset = out.size();
      const uint64_t size = e.declared_size.value_or(e.content.size());
      const uint32_t crc = static_cast<uint32_t>(
          crc32_z(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size()));
      const bool utf8 = (e.flags & (1 << 11)) != 0;
      auto common = [&](std::string& h, bool central) {
        put16(h, zip64_ ? 45 : 20);
        put16(h, e.flags);
        put16(h, e.method);
        put32(h, 0x58210000);  // 2024-01-01 00:00
        put32(h, crc);
        put32(h, zip64_ ? 0xFFFFFFFF : static_cast<uint32_t>(e.compressed.size()));
        put32(h, zip64_ ? 0xFFFFFFFF : static_cast<uint32_t>(size));
        put16(h, static_cast<uint16_t>(e.raw_name.size()));
        put16(h, zip64_ ? (central ? 28 : 20) : 0);
      };
      auto zip64_extra = [&](std::string& h, bool central) {
        if (!zip64_) return;
        put16(h, 1);
        put16(h, central ? 24 : 16);
        put64(h, size);
        put64(h, e.compressed.size());
        if (central) put64(h, offset);
      };
      put32(out, 0x04034b50);
      common(out, false);
      out += e.raw_name;
      zip64_extra(out, false);
      out += e.compressed;

      put32(cd, 0x02014b50);
      put16(cd, utf8 ? 0x031e : 0x001e);
      common(cd, true);
      put16(cd, 0);  // comment
      put16(cd, 0);  // disk
      put16(cd, 0);  // internal attributes
      put32(cd, 0);  // external attributes
      put32(cd, zip64_ ? 0xFFFFFFFF : static_cast<uint32_t>(offset));
      cd += e.raw_name;
      zip64_extra(cd, true);
    }
    const uint64_t cd_offset = out.size();
    out += cd;
    if (zip64_) {
      const uint64_t end64 = out.size();
      put32(out, 0x06064b50);
      put64(out, 44);
      put16(out, 45);
      put16(out, 45);
      put32(out, 0);
      put32(out, 0);
      put64(out, entries_.size());
      put64(out, entries_.size());
      put64(out, cd.size());
      put64(out, cd_offset);
      put32(out, 0x07064b50);
      put32(out, 0);
      put64(out, end64);
      put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64_ ? 0xFFFF : static_cast<uint16_t>(entries_.size()));
    put16(out, zip64_ ? 0xFFFF : static_cast<uint16_t>(entries_.size()));
    put32(out, zip64_ ? 0xFFFFFFFF : static_cast<uint32_t>(cd.size()));
    put32(out, zip64_ ? 0xFFFFFFFF : static_cast<uint32_t>(cd_offset));
    put16(out, 0);
    return out;
  }

  static std::string raw_deflate(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

 private:
  static void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  static void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xFFFF));
    put16(s, static_cast<uint16_t>(v >> 16));
  }
  static void put64(std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v & 0xFFFFFFFF));
    put32(s, static_cast<uint32_t>(v >> 32));
  }

  std::vector<ZipWriterEntry> entries_;
  bool zip64_ = false;
};

}  // namespace test_support
