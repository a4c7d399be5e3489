#include "platform/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/deflate64.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr uint32_t LOCAL_HEADER_SIG = 0x04034b50;
constexpr uint32_t CENTRAL_HEADER_SIG = 0x02014b50;
constexpr uint32_t END_SIG = 0x06054b50;
constexpr uint32_t END64_SIG = 0x06064b50;
constexpr uint32_t END64_LOCATOR_SIG = 0x07064b50;

constexpr size_t LOCAL_HEADER_SIZE = 30;
constexpr size_t CENTRAL_HEADER_SIZE = 46;
constexpr size_t END_SIZE = 22;
constexpr size_t END64_SIZE = 56;
constexpr size_t END64_LOCATOR_SIZE = 20;
constexpr size_t MAX_COMMENT = 0xFFFF;

constexpr uint16_t FLAG_ENCRYPTED = 1 << 0;
constexpr uint16_t FLAG_METHOD_OPTIONS = (1 << 1) | (1 << 2);  // Deflate level; the LZMA end-of-stream marker
constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;

enum Method : uint16_t {
  Stored = 0,
  Deflate = 8,
  Deflate64 = 9,
  BZip2 = 12,
  Lzma = 14,
  Zstandard = 93,
  Xz = 95,
  Ppmd = 98,
};

bool is_known_method(uint16_t m) {
  switch (m) {
    case Stored: case Deflate: case Deflate64: case BZip2: case Lzma: case Zstandard: case Xz: case Ppmd:
      return true;
    default:
      return false;
  }
}

// Little-endian fields of the archive structures; callers check the bounds first.
uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16; }
uint64_t le64(std::string_view b, size_t at) { return le32(b, at) | static_cast<uint64_t>(le32(b, at + 4)) << 32; }

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v & 0xFFFFFFFF));
  put32(out, static_cast<uint32_t>(v >> 32));
}

bool fits(std::string_view b, uint64_t at, uint64_t len) { return at <= b.size() && len <= b.size() - at; }

// An entry's name as our error texts quote it: the archive's own bytes, so at most a short excerpt on one line.
std::string display_name(const std::string& raw) {
  return peer_excerpt(is_valid_utf8(raw) ? std::string_view(raw) : std::string_view(decode_cp437(raw)));
}

// Where the central directory lies, as the end records declare it.
struct Directory {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t end_offset = 0;  // where the first end record (ZIP64 or classic) begins: the directory ends there
};

Result<Directory> find_directory(std::string_view b) {
  if (b.size() < END_SIZE) return fail("нет записи конца центрального каталога ZIP");
  // The end record is the last thing in the file but for a comment of up to 64 KiB.
  size_t lowest = b.size() - END_SIZE - std::min(b.size() - END_SIZE, MAX_COMMENT);
  size_t at = b.size() - END_SIZE + 1;
  bool found = false;
  while (at-- > lowest) {
    if (le32(b, at) == END_SIG && at + END_SIZE + le16(b, at + 20) <= b.size()) {
      found = true;
      break;
    }
  }
  if (!found) return fail("нет записи конца центрального каталога ZIP");

  if (le16(b, at + 4) != 0 || le16(b, at + 6) != 0 || le16(b, at + 8) != le16(b, at + 10))
    return fail("архив из нескольких томов не поддерживается");
  Directory d{le16(b, at + 10), le32(b, at + 12), le32(b, at + 16), at};

  // A ZIP64 end record, when present, is found through the locator right before the classic one.
  if (at >= END64_LOCATOR_SIZE && le32(b, at - END64_LOCATOR_SIZE) == END64_LOCATOR_SIG) {
    const size_t loc = at - END64_LOCATOR_SIZE;
    uint64_t end64 = le64(b, loc + 8);
    // An archive with data in front of it (a self-extractor) shifts every offset; the end record lies just
    // before the locator either way.
    if (!fits(b, end64, END64_SIZE) || le32(b, end64) != END64_SIG) {
      if (loc < END64_SIZE || le32(b, loc - END64_SIZE) != END64_SIG)
        return fail("повреждена запись ZIP64 конца центрального каталога");
      end64 = loc - END64_SIZE;
    }
    if (le32(b, end64 + 16) != 0 || le32(b, end64 + 20) != 0 || le64(b, end64 + 24) != le64(b, end64 + 32))
      return fail("архив из нескольких томов не поддерживается");
    d = Directory{le64(b, end64 + 32), le64(b, end64 + 40), le64(b, end64 + 48), end64};
  }
  return d;
}

// Sizes and offset that do not fit in 32 bits are kept in the ZIP64 extra field, in this order.
bool apply_zip64_extra(std::string_view extra, uint64_t& size, uint64_t& compressed, uint64_t& offset) {
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    const uint16_t id = le16(extra, at);
    const uint16_t len = le16(extra, at + 2);
    if (at + 4 + len > extra.size()) break;
    if (id == ZIP64_EXTRA_ID) {
      std::string_view field = extra.substr(at + 4, len);
      size_t pos = 0;
      for (uint64_t* value : {&size, &compressed, &offset}) {
        if (*value != 0xFFFFFFFF) continue;
        if (pos + 8 > field.size()) return false;
        *value = le64(field, pos);
        pos += 8;
      }
      return true;
    }
    at += 4 + len;
  }
  return size != 0xFFFFFFFF && compressed != 0xFFFFFFFF && offset != 0xFFFFFFFF;
}

// Feeds libarchive one entry as a small ZIP stream: a local header made from the central directory (with the
// sizes, so that no data descriptor is needed), then the entry's compressed bytes straight from the archive.
struct EntryStream {
  std::string header;
  std::string_view data;
  int part = 0;
};

la_ssize_t read_entry_stream(archive*, void* client, const void** buffer) {
  auto* s = static_cast<EntryStream*>(client);
  std::string_view chunk;
  if (s->part == 0) chunk = s->header;
  else if (s->part == 1) chunk = s->data;
  ++s->part;
  *buffer = chunk.data();
  return static_cast<la_ssize_t>(chunk.size());
}

std::string entry_header(uint16_t flags, uint16_t method, uint32_t crc, uint64_t compressed, uint64_t size) {
  const bool zip64 = compressed >= 0xFFFFFFFF || size >= 0xFFFFFFFF;
  std::string h;
  put32(h, LOCAL_HEADER_SIG);
  // "Version needed" 6.3 lets libarchive take every method it knows; 4.5 is what ZIP64 sizes call for.
  put16(h, zip64 ? 45 : 63);
  put16(h, flags & FLAG_METHOD_OPTIONS);
  put16(h, method);
  put32(h, 0);  // time and date
  put32(h, crc);
  put32(h, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(compressed));
  put32(h, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(size));
  // A one-byte placeholder name: libarchive needs some name, and the real one (any bytes) was read from the
  // central directory already.
  put16(h, 1);
  put16(h, zip64 ? 20 : 0);
  h += 'x';
  if (zip64) {
    put16(h, ZIP64_EXTRA_ID);
    put16(h, 16);
    put64(h, size);
    put64(h, compressed);
  }
  return h;
}

std::string limit_text(uint64_t limit) { return fmt::format("распакованные данные больше {} МиБ", limit >> 20); }

Result<std::string> decompress_with_libarchive(uint16_t flags, uint16_t method, uint32_t crc,
                                               std::string_view compressed, uint64_t size, uint64_t limit) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return fail("libarchive: нет памяти");
  auto error = [&] {
    const char* text = archive_error_string(a.get());
    return fail(text ? std::string(trim(text)) : "ошибка libarchive без описания");
  };
  EntryStream stream{entry_header(flags, method, crc, compressed.size(), size), compressed};
  if (archive_read_support_format_zip_streamable(a.get()) != ARCHIVE_OK) return error();
  if (archive_read_open(a.get(), &stream, nullptr, read_entry_stream, nullptr) != ARCHIVE_OK) return error();
  archive_entry* e = nullptr;
  if (archive_read_next_header(a.get(), &e) < ARCHIVE_WARN) return error();

  std::string out;
  // The declared size is only a hint: a damaged or hostile entry may claim more than it holds.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(size, 16u << 20)));
  for (;;) {
    const void* block = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a.get(), &block, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    // A CRC-32 or size that does not match comes as a warning with the last block: for us it is an error.
    if (r != ARCHIVE_OK) return error();
    if (out.size() + len > limit) return fail(limit_text(limit));
    out.append(static_cast<const char*>(block), len);
  }
  return out;
}


// The memory a decoder reserves is named in the entry's first bytes: LZMA's dictionary, PPMd's model size. A
// hostile entry may name gigabytes for a few bytes of data, so the amount is held to the entry bound before the
// decoder is started. XZ names its dictionaries block by block; liblzma enforces the same bound there.
Result<void> check_decoder_memory(uint16_t method, std::string_view data, uint64_t limit) {
  auto too_much = [&](std::string_view what, uint64_t bytes) {
    return fail(fmt::format("{} требует {} байт памяти, больше допустимых {} МиБ", what, bytes, limit >> 20));
  };
  if (method == Lzma) {
    // Version (2 bytes), size of the properties (2 bytes), then lc/lp/pb (1 byte) and the dictionary size.
    if (data.size() < 9 || le16(data, 2) < 5) return fail("повреждён заголовок LZMA");
    const uint64_t dictionary = le32(data, 5);
    if (dictionary > limit) return too_much("словарь LZMA", dictionary);
  } else if (method == Ppmd) {
    // Order (4 bits), model size in MiB less one (8 bits), restoration method (4 bits).
    if (data.size() < 2) return fail("повреждён заголовок PPMd");
    const uint64_t model = (uint64_t{(le16(data, 0) >> 4) & 0xFFu} + 1) << 20;
    if (model > limit) return too_much("модель PPMd", model);
  }
  return {};
}

// XZ goes straight to liblzma, whose stream decoder refuses a block whose dictionary would pass the memory bound
// before reserving it (libarchive starts it without a bound).
Result<std::string> decompress_xz(std::string_view compressed, uint64_t limit) {
  lzma_stream s = LZMA_STREAM_INIT;
  const uint64_t memory_limit = limit + (uint64_t{1} << 20);  // the dictionary plus the decoder's own tables
  if (lzma_stream_decoder(&s, memory_limit, 0) != LZMA_OK) return fail("liblzma: нет памяти");
  std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&s, lzma_end);
  s.next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  s.avail_in = compressed.size();
  std::string out;
  std::array<uint8_t, 64 * 1024> chunk;
  for (;;) {
    s.next_out = chunk.data();
    s.avail_out = chunk.size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    const size_t produced = chunk.size() - s.avail_out;
    if (out.size() + produced > limit) return fail(limit_text(limit));
    out.append(reinterpret_cast<const char*>(chunk.data()), produced);
    switch (r) {
      case LZMA_OK: continue;
      case LZMA_STREAM_END: return out;
      case LZMA_MEMLIMIT_ERROR:
        return fail(fmt::format("словарь XZ требует {} байт памяти, больше допустимых {} МиБ", lzma_memusage(&s),
                                limit >> 20));
      case LZMA_MEM_ERROR: return fail("liblzma: нет памяти");
      case LZMA_BUF_ERROR: return fail("данные XZ обрываются");
      default: return fail("данные XZ повреждены");
    }
  }
}

}  // namespace

namespace {

// The bytes an entry takes in the file, from its local header to the end of its data; nullopt when its local
// header cannot be read (reading the entry then fails on its own).
struct Span {
  uint64_t begin = 0;
  uint64_t end = 0;
  size_t index = 0;
};

std::optional<Span> span_of(std::string_view b, uint64_t at, uint64_t compressed_size, size_t index) {
  if (!fits(b, at, LOCAL_HEADER_SIZE) || le32(b, at) != LOCAL_HEADER_SIG) return std::nullopt;
  const uint64_t data_at = at + LOCAL_HEADER_SIZE + le16(b, at + 26) + le16(b, at + 28);
  return Span{at, data_at + std::min<uint64_t>(compressed_size, b.size()), index};
}

}  // namespace

Result<ZipArchive> ZipArchive::open(std::string_view b, uint64_t size_limit, uint64_t archive_limit) {
  Result<Directory> dir = find_directory(b);
  if (!dir) return fail(dir.error());
  if (dir->offset > dir->end_offset || dir->size > dir->end_offset - dir->offset)
    return fail("центральный каталог ZIP выходит за пределы файла");
  // Data in front of the archive (a self-extractor) shifts everything by the gap between where the directory
  // should end and where the end record really is.
  const uint64_t shift = dir->end_offset - (dir->offset + dir->size);
  std::string_view cd = b.substr(dir->offset + shift, dir->size);

  // Each entry takes at least 46 bytes, so a count larger than the directory can hold is damage, not a reason
  // to reserve memory.
  if (dir->entries > cd.size() / CENTRAL_HEADER_SIZE) return fail("центральный каталог ZIP повреждён");
  std::vector<Record> entries;
  entries.reserve(static_cast<size_t>(dir->entries));
  size_t at = 0;
  for (uint64_t i = 0; i < dir->entries; ++i) {
    if (!fits(cd, at, CENTRAL_HEADER_SIZE) || le32(cd, at) != CENTRAL_HEADER_SIG)
      return fail("центральный каталог ZIP повреждён");
    const size_t name_len = le16(cd, at + 28), extra_len = le16(cd, at + 30), comment_len = le16(cd, at + 32);
    if (!fits(cd, at + CENTRAL_HEADER_SIZE, name_len + extra_len + comment_len))
      return fail("центральный каталог ZIP повреждён");
    Record r;
    r.flags = le16(cd, at + 8);
    r.method = le16(cd, at + 10);
    r.crc = le32(cd, at + 16);
    r.compressed_size = le32(cd, at + 20);
    r.size = le32(cd, at + 24);
    r.local_header_offset = le32(cd, at + 42);
    r.raw_name = std::string(cd.substr(at + CENTRAL_HEADER_SIZE, name_len));
    if (!apply_zip64_extra(cd.substr(at + CENTRAL_HEADER_SIZE + name_len, extra_len), r.size,
                           r.compressed_size, r.local_header_offset))
      return fail("центральный каталог ZIP повреждён");
    r.local_header_offset += shift;
    entries.push_back(std::move(r));
    at += CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len;
  }

  // Entries that share bytes of the file let a small archive name one large stream over and over: refused, as
  // no archiver writes them.
  std::vector<Span> spans;
  uint64_t declared = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto span = span_of(b, entries[i].local_header_offset, entries[i].compressed_size, i)) spans.push_back(*span);
    declared += std::min(entries[i].size, archive_limit + 1);
  }
  std::stable_sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.begin < y.begin; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) {
      const size_t first = std::min(spans[i - 1].index, spans[i].index), second = std::max(spans[i - 1].index, spans[i].index);
      return fail(fmt::format("записи ZIP {} и {} занимают одни и те же байты архива",
                              display_name(entries[first].raw_name), display_name(entries[second].raw_name)));
    }
  }
  if (declared > archive_limit)
    return fail(fmt::format("архив ZIP распаковывается больше чем в {} МиБ", archive_limit >> 20));
  return ZipArchive(b, std::move(entries), size_limit, archive_limit);
}

Result<std::string_view> ZipArchive::locate(const Record& r) const {
  auto fail_entry = [&](std::string_view detail) { return fail(fmt::format("{}: {}", display_name(r.raw_name), detail)); };
  const uint64_t at = r.local_header_offset;
  if (!fits(bytes_, at, LOCAL_HEADER_SIZE) || le32(bytes_, at) != LOCAL_HEADER_SIG)
    return fail_entry("не найден локальный заголовок");
  if ((r.flags & FLAG_ENCRYPTED) || (le16(bytes_, at + 6) & FLAG_ENCRYPTED)) return fail_entry("файл зашифрован");
  if (!is_known_method(r.method)) return fail_entry(fmt::format("неподдерживаемый метод сжатия {}", r.method));
  const uint64_t data_at = at + LOCAL_HEADER_SIZE + le16(bytes_, at + 26) + le16(bytes_, at + 28);
  if (!fits(bytes_, data_at, r.compressed_size)) return fail_entry("данные выходят за конец архива");
  return bytes_.substr(data_at, r.compressed_size);
}

Result<ZipEntry> ZipArchive::entry(size_t index) const {
  if (index >= entries_.size()) return fail(fmt::format("в архиве нет записи номер {}", index));
  const Record& r = entries_[index];
  Result<std::string_view> data = locate(r);
  if (!data) return fail(data.error());
  const bool is_dir = !r.raw_name.empty() && (r.raw_name.back() == '/' || r.raw_name.back() == '\\');
  return ZipEntry{r.raw_name, is_dir, r.size};
}

Result<std::string> ZipArchive::read(size_t index) {
  if (index >= entries_.size()) return fail(fmt::format("в архиве нет записи номер {}", index));
  const Record& r = entries_[index];
  Result<std::string_view> data = locate(r);
  if (!data) return fail(data.error());
  const std::string name = display_name(r.raw_name);
  if (r.size > size_limit_)
    return fail(fmt::format("{}: размер {} байт больше допустимых {} МиБ", name, r.size, size_limit_ >> 20));

  // What the archive may still expand to. An entry that fails is counted at its full bound, as its decoder may
  // have got that far, so that entries which lie about their size cannot add up past the archive's bound either.
  if (expanded_ >= archive_limit_ || r.size > archive_limit_ - expanded_)
    return fail(fmt::format("{}: архив ZIP распаковывается больше чем в {} МиБ", name, archive_limit_ >> 20));
  if (Result<void> memory = check_decoder_memory(r.method, *data, size_limit_); !memory)
    return fail(fmt::format("{}: {}", name, memory.error()));

  Result<std::string> content = r.method == Deflate64 ? inflate64(*data, size_limit_)
                                : r.method == Xz      ? decompress_xz(*data, size_limit_)
                                : decompress_with_libarchive(r.flags, r.method, r.crc, *data, r.size, size_limit_);
  expanded_ += content ? content->size() : size_limit_;
  if (!content) return fail(fmt::format("{}: {}", name, content.error()));
  // libarchive checks the CRC-32 itself, but takes a stored entry's size from its compressed size; our Deflate64
  // and XZ paths leave both to us.
  if (content->size() != r.size)
    return fail(fmt::format("{}: распаковано {} байт вместо {}", name, content->size(), r.size));
  if (r.method == Deflate64 || r.method == Xz) {
    uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(content->data()), content->size());
    if (crc != r.crc) return fail(fmt::format("{}: контрольная сумма CRC-32 не совпадает", name));
  }
  return content;
}

}  // namespace platform
