#include "platform/deflate64.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform {

namespace {

constexpr int MAX_BITS = 15;
constexpr int MAX_LITLEN_CODES = 288;
constexpr int MAX_DIST_CODES = 32;

// Length codes 257..285. Code 285 is where Deflate64 differs: base 3 with 16 extra bits instead of 258.
constexpr std::array<uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance codes 0..31; Deflate stops at 29, Deflate64 adds 30 and 31 for its 64 KiB window.
constexpr std::array<uint32_t, 32> DIST_BASE = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> DIST_EXTRA = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

class BitReader {
 public:
  explicit BitReader(std::string_view in) : in_(reinterpret_cast<const uint8_t*>(in.data())), size_(in.size()) {}

  // Takes `count` bits (at most 32), least significant first. Past the end it gives zeros and marks the overrun,
  // which the decoder checks once per symbol.
  uint32_t bits(int count) {
    while (have_ < count) {
      uint64_t byte = 0;
      if (pos_ < size_) byte = in_[pos_++];
      else overrun_ = true;
      buffer_ |= byte << have_;
      have_ += 8;
    }
    uint32_t value = static_cast<uint32_t>(buffer_ & ((uint64_t{1} << count) - 1));
    buffer_ >>= count;
    have_ -= count;
    return value;
  }

  // Drops the bits up to the next byte boundary (before a stored block).
  void align() {
    buffer_ >>= have_ % 8;
    have_ -= have_ % 8;
  }

  bool overrun() const { return overrun_; }

 private:
  const uint8_t* in_;
  size_t size_;
  size_t pos_ = 0;
  uint64_t buffer_ = 0;
  int have_ = 0;
  bool overrun_ = false;
};

// A canonical Huffman code: how many codes have each length, and the symbols in code order.
struct Huffman {
  std::array<uint16_t, MAX_BITS + 1> count{};
  std::array<uint16_t, MAX_LITLEN_CODES> symbol{};
};

// Builds the code from the code lengths. An over-subscribed set of lengths is no code; an incomplete one is
// allowed (a stream that then uses a missing code fails when it does).
bool build(Huffman& h, const uint8_t* lengths, int n) {
  h.count.fill(0);
  for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
  if (h.count[0] == n) return true;  // no codes at all: only an error if a symbol is ever decoded
  int left = 1;
  for (int len = 1; len <= MAX_BITS; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;
  }
  std::array<uint16_t, MAX_BITS + 1> offs{};
  for (int len = 1; len < MAX_BITS; ++len) offs[len + 1] = offs[len] + h.count[len];
  for (int s = 0; s < n; ++s)
    if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<uint16_t>(s);
  return true;
}

// Decodes one symbol, bit by bit; -1 when the bits form no code of `h`.
int decode(BitReader& in, const Huffman& h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= MAX_BITS; ++len) {
    code |= static_cast<int>(in.bits(1));
    int count = h.count[len];
    if (code - first < count) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

class Inflater {
 public:
  Inflater(std::string_view in, size_t limit) : in_(in), limit_(limit) {}

  Result<std::string> run() {
    for (;;) {
      const bool last = in_.bits(1) == 1;
      const uint32_t type = in_.bits(2);
      Result<void> r = type == 0   ? stored()
                       : type == 1 ? fixed()
                       : type == 2 ? dynamic()
                                   : corrupt("неверный тип блока");
      if (!r) return fail(r.error());
      if (in_.overrun()) return corrupt("данные обрываются");
      if (last) return std::move(out_);
    }
  }

 private:
  Error corrupt(std::string_view detail) const { return fail("данные Deflate64 повреждены: " + std::string(detail)); }

  Result<void> stored() {
    in_.align();
    const uint32_t len = in_.bits(16);
    const uint32_t nlen = in_.bits(16);
    if (in_.overrun()) return corrupt("данные обрываются");
    if (len != (~nlen & 0xFFFF)) return corrupt("неверная длина несжатого блока");
    if (out_.size() + len > limit_) return fail_limit();
    for (uint32_t i = 0; i < len; ++i) out_.push_back(static_cast<char>(in_.bits(8)));
    if (in_.overrun()) return corrupt("данные обрываются");
    return {};
  }

  Result<void> fixed() {
    std::array<uint8_t, MAX_LITLEN_CODES> lit{};
    int s = 0;
    for (; s < 144; ++s) lit[s] = 8;
    for (; s < 256; ++s) lit[s] = 9;
    for (; s < 280; ++s) lit[s] = 7;
    for (; s < MAX_LITLEN_CODES; ++s) lit[s] = 8;
    std::array<uint8_t, MAX_DIST_CODES> dist{};
    dist.fill(5);
    build(litlen_, lit.data(), MAX_LITLEN_CODES);
    build(distance_, dist.data(), MAX_DIST_CODES);
    return codes();
  }

  Result<void> dynamic() {
    const int nlen = static_cast<int>(in_.bits(5)) + 257;
    const int ndist = static_cast<int>(in_.bits(5)) + 1;
    const int ncode = static_cast<int>(in_.bits(4)) + 4;
    if (nlen > 286) return corrupt("слишком много кодов длины");
    static constexpr std::array<uint8_t, 19> ORDER = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::array<uint8_t, 19> clen{};
    for (int i = 0; i < ncode; ++i) clen[ORDER[i]] = static_cast<uint8_t>(in_.bits(3));
    Huffman lencode;
    if (!build(lencode, clen.data(), 19)) return corrupt("неверный код длин");

    std::array<uint8_t, MAX_LITLEN_CODES + MAX_DIST_CODES> lengths{};
    int index = 0;
    while (index < nlen + ndist) {
      if (in_.overrun()) return corrupt("данные обрываются");
      int sym = decode(in_, lencode);
      if (sym < 0) return corrupt("неверный код длин");
      if (sym < 16) {
        lengths[index++] = static_cast<uint8_t>(sym);
        continue;
      }
      uint8_t repeat_value = 0;
      int repeat = 0;
      if (sym == 16) {
        if (index == 0) return corrupt("повтор длины без предыдущей");
        repeat_value = lengths[index - 1];
        repeat = 3 + static_cast<int>(in_.bits(2));
      } else if (sym == 17) {
        repeat = 3 + static_cast<int>(in_.bits(3));
      } else {
        repeat = 11 + static_cast<int>(in_.bits(7));
      }
      if (index + repeat > nlen + ndist) return corrupt("слишком много длин");
      while (repeat--) lengths[index++] = repeat_value;
    }
    if (lengths[256] == 0) return corrupt("нет кода конца блока");
    if (!build(litlen_, lengths.data(), nlen)) return corrupt("неверный код литералов");
    if (!build(distance_, lengths.data() + nlen, ndist)) return corrupt("неверный код расстояний");
    return codes();
  }

  Result<void> codes() {
    for (;;) {
      int sym = decode(in_, litlen_);
      if (in_.overrun()) return corrupt("данные обрываются");
      if (sym < 0) return corrupt("неверный код литерала");
      if (sym < 256) {
        if (out_.size() >= limit_) return fail_limit();
        out_.push_back(static_cast<char>(sym));
        continue;
      }
      if (sym == 256) return {};
      sym -= 257;
      if (sym >= static_cast<int>(LENGTH_BASE.size())) return corrupt("неверный код длины");
      const size_t len = LENGTH_BASE[sym] + in_.bits(LENGTH_EXTRA[sym]);
      int dsym = decode(in_, distance_);
      if (dsym < 0 || dsym >= MAX_DIST_CODES) return corrupt("неверный код расстояния");
      const size_t dist = DIST_BASE[dsym] + in_.bits(DIST_EXTRA[dsym]);
      if (in_.overrun()) return corrupt("данные обрываются");
      if (dist > out_.size()) return corrupt("расстояние указывает до начала данных");
      if (out_.size() + len > limit_) return fail_limit();
      // The copy may overlap what it writes (a run): the bytes from `from` on repeat with the period `dist`, so
      // each step copies all that lies between `from` and the end, doubling the block until `len` is done.
      const size_t from = out_.size() - dist;
      for (size_t left = len; left > 0;) {
        const size_t step = std::min(left, out_.size() - from);
        out_.append(out_, from, step);
        left -= step;
      }
    }
  }

  // Worded as the ZIP reader words its own limit.
  Error fail_limit() const {
    constexpr size_t MiB = size_t{1} << 20;
    return fail(limit_ % MiB == 0 ? fmt::format("распакованные данные больше {} МиБ", limit_ / MiB)
                                 : fmt::format("распакованные данные больше {} байт", limit_));
  }

  BitReader in_;
  size_t limit_;
  std::string out_;
  Huffman litlen_;
  Huffman distance_;
};

}  // namespace

Result<std::string> inflate64(std::string_view compressed, size_t limit) {
  return Inflater(compressed, limit).run();
}

}  // namespace platform
