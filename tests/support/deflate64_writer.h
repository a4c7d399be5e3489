#pragma once
// Deflate64 streams written bit by bit, for tests and benchmarks: no tool at hand writes Deflate64 on demand, and
// a stream of a few kilobytes can stand for hundreds of megabytes of one repeated byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/statements.h"
#include "support/zip_writer.h"

namespace test_support {

// Writes a Deflate bit stream: plain fields least significant bit first, Huffman codes most significant bit first.
class BitWriter {
 public:
  BitWriter& bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
    return *this;
  }
  BitWriter& code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1);
    return *this;
  }
  // Symbols of the fixed code.
  BitWriter& literal(unsigned char c) { return c < 144 ? code(0x30 + c, 8) : code(0x190 + c - 144, 9); }
  BitWriter& length_symbol(int sym) { return sym < 280 ? code(sym - 256, 7) : code(0xC0 + sym - 280, 8); }
  BitWriter& distance_symbol(int sym) { return code(sym, 5); }
  BitWriter& end_of_block() { return length_symbol(256); }
  BitWriter& fixed_block(bool last) { return bits(last ? 1 : 0, 1).bits(1, 2); }

  BitWriter& stored_block(bool last, std::string_view data) {
    bits(last ? 1 : 0, 1).bits(0, 2);
    while (count_ % 8) put(0);
    bits(static_cast<uint32_t>(data.size()), 16).bits(~static_cast<uint32_t>(data.size()) & 0xFFFF, 16);
    for (unsigned char c : data) bits(c, 8);
    return *this;
  }

  std::string bytes() const { return out_; }

 private:
  void put(uint32_t bit) {
    if (count_ % 8 == 0) out_ += '\0';
    out_.back() = static_cast<char>(out_.back() | (bit << (count_ % 8)));
    ++count_;
  }
  std::string out_;
  size_t count_ = 0;
};

// A Deflate64 stream of `before`, `count` times the byte `repeated` and `after` (each of `before` and `after` at
// most 65535 bytes): the run is one literal and matches of up to 65538 bytes at distance 1, eight bytes per
// megabyte or so.
inline std::string deflate64_run(std::string_view before, unsigned char repeated, size_t count,
                                 std::string_view after) {
  BitWriter w;
  w.stored_block(false, before);
  if (count > 0) {
    w.fixed_block(false).literal(repeated);
    for (size_t left = count - 1; left > 0;) {
      if (left < 3) {
        w.literal(repeated);
        --left;
        continue;
      }
      // Length code 285 carries 16 extra bits in Deflate64: 3 to 65538 bytes. A last piece of 3 or 4 bytes
      // before a remainder of one or two would leave less than a match: take three less then.
      size_t len = left > 65538 ? 65538 : left;
      if (left > 65538 && left - 65538 < 3) len = left - 3;
      w.length_symbol(285).bits(static_cast<uint32_t>(len - 3), 16).distance_symbol(0);
      left -= len;
    }
    w.end_of_block();
  }
  w.stored_block(true, after);
  return w.bytes();
}

// A ZIP of a few kilobytes with one Deflate64 entry "выписка.txt": the UTF-8 statement `text` in windows-1251, with
// "№" (one byte there) `count` times in place of its first "@", as a forged statement with a huge field would be.
inline std::string zip_with_huge_field(std::string_view text, size_t count) {
  const std::string cp1251 = to_windows1251(text);
  const size_t at = cp1251.find('@');
  const std::string before = cp1251.substr(0, at), after = cp1251.substr(at + 1);
  ZipWriterEntry entry{"выписка.txt", before + std::string(count, '\xB9') + after,
                       deflate64_run(before, 0xB9, count, after), 9, 0};
  return ZipWriter().add(std::move(entry)).bytes();
}

}  // namespace test_support
