/*
 * Tests ZipArchive against archives built by the ZipWriter helper or the seven_zip helper, many of
 * them then patched at fixed offsets of the ZIP format. open checks the archive as a whole and
 * fails with a single message: the end record, the directory bounds, entries that share bytes, and
 * the declared total against a bound. After that, entry(i) and read(i) succeed or fail one entry
 * at a time, and each error starts with the entry's name. The expected messages show open's
 * optional second and third arguments acting as the per-entry and whole-archive bounds.
 */
#include "platform/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

#include "platform/files.h"
#include "support/seven_zip.h"
#include "support/statements.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace {

using platform::ZipArchive;
using test_support::SevenZipOptions;
using test_support::ZipWriter;

// Text that compresses well and is long enough for every method to use its real coding, not a stored fallback.
std::string sample_content() {
  return test_support::to_windows1251(test_support::sample_statement({.documents = 60}));
}

// Reads the compression method of the local header that opens the archive: two little-endian bytes
// at offset 8, so 08 00 gives 8. This only holds when the archive begins with a local header.
uint16_t first_method(const std::string& zip) {
  return static_cast<uint16_t>(static_cast<uint8_t>(zip[8]) | static_cast<uint8_t>(zip[9]) << 8);
}

// The buffer starts at ZSTD_compressBound, the worst case for this input, and is cut to the length
// that ZSTD_compress returns at level 3.
std::string zstd_compress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// Holds the method name handed to the seven_zip helper and the method number that the first local
// header must then carry.
struct MethodCase {
  const char* seven_zip_method;  // nullptr: written by our test writer with libzstd
  uint16_t zip_method;
};

class ZipMethods : public testing::TestWithParam<MethodCase> {};

TEST_P(ZipMethods, ReadsEntryOfEveryMethod) {
  test_support::TempDir tmp;
  const std::string content = sample_content();
  std::string zip;
  if (GetParam().seven_zip_method) {
    zip = test_support::seven_zip(tmp.path(), {{"выписка.txt", content}}, {.method = GetParam().seven_zip_method});
  } else {
    // With no seven_zip method, the entry is built by hand from libzstd output and declared as
    // method 93, so the Zstandard path is covered too.
    zip = ZipWriter().add({"выписка.txt", content, zstd_compress(content), 93, 1 << 11}).bytes();
  }
  ASSERT_FALSE(zip.empty());
  // Checks the fixture itself. If the helper fell back to another method, the test would pass
  // without reaching the decoder it names.
  ASSERT_EQ(first_method(zip), GetParam().zip_method) << "the fixture must really use the method";

  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->size(), 1u);
  auto entry = archive->entry(0);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->raw_name, "выписка.txt");
  EXPECT_FALSE(entry->is_dir);
  EXPECT_EQ(entry->size, content.size());
  auto data = archive->read(0);
  ASSERT_TRUE(data) << data.error();
  EXPECT_TRUE(*data == content);
}

INSTANTIATE_TEST_SUITE_P(AllMethods, ZipMethods,
                         testing::Values(MethodCase{"Copy", 0}, MethodCase{"Deflate", 8},
                                         MethodCase{"Deflate64", 9}, MethodCase{"BZip2", 12},
                                         MethodCase{"LZMA", 14}, MethodCase{"XZ", 95}, MethodCase{"PPMd", 98},
                                         MethodCase{nullptr, 93}),
                         [](const auto& info) {
                           // Each instance needs a printable name. The hand-built case has a null
                           // method, so it is named Zstd.
                           return std::string(info.param.seven_zip_method ? info.param.seven_zip_method : "Zstd");
                         });

// Deflate64 differs from Deflate in long matches and far distances: a text with repeats 40 KiB apart and long runs.
TEST(Zip, Deflate64WithFarDistancesAndLongMatches) {
  test_support::TempDir tmp;
  std::string block;
  uint32_t x = 12345;
  for (int i = 0; i < 40000; ++i) {
    // A 32-bit linear congruential step that wraps modulo 2^32. Bits 16 and up choose a letter, so
    // the block holds almost no repeats within itself.
    x = x * 1103515245 + 12345;
    block += static_cast<char>('a' + (x >> 16) % 26);
  }
  // 40000 letters, then 100000 z's, then the block again, then its first 20000 letters. The last
  // part starts at 180000 and repeats text from 140000, a distance of 40000, past Deflate's 32 KiB
  // window. The run of z's calls for matches longer than Deflate's 258 bytes.
  const std::string content = block + std::string(100000, 'z') + block + block.substr(0, 20000);
  std::string zip =
      test_support::seven_zip(tmp.path(), {{"big.txt", content}}, {.method = "Deflate64"});
  ASSERT_EQ(first_method(zip), 9);
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  auto data = archive->read(0);
  ASSERT_TRUE(data) << data.error();
  EXPECT_TRUE(*data == content);
}

TEST(Zip, EncryptedEntryCannotBeOpened) {
  test_support::TempDir tmp;
  // Opening still succeeds because only the entry is encrypted. Both schemes must then fail in
  // entry and read with the same message.
  for (const char* scheme : {"ZipCrypto", "AES256"}) {
    SCOPED_TRACE(scheme);
    std::string zip = test_support::seven_zip(tmp.path(), {{"a.txt", "secret"}},
                                              {.method = "Deflate", .password = "pw", .encryption = scheme});
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error();
    auto entry = archive->entry(0);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "a.txt: файл зашифрован");
    auto data = archive->read(0);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), "a.txt: файл зашифрован");
  }
}

TEST(Zip, NamesFoldersAndUnknownMethods) {
  // Builds two folder entries (one written with backslashes), a name in raw non-UTF-8 bytes, an
  // entry with method 6, and a UTF-8 name inside a folder.
  const std::string zip = ZipWriter()
                              .stored("папка/", "")
                              .stored("old\\dir\\", "")
                              .stored("r\x82sum\x82.txt", "cp437 name")
                              .add({"imploded.txt", "x", "x", 6, 0})
                              .deflated("папка/файл.txt", "utf-8 name")
                              .bytes();
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->size(), 5u);

  struct Expect {
    std::string raw_name;
    bool is_dir;
    std::string content_or_error;
  } expect[] = {
      {"папка/", true, ""},
      {"old\\dir\\", true, ""},
      {"r\x82sum\x82.txt", false, "cp437 name"},
      {"", false, "imploded.txt: неподдерживаемый метод сжатия 6"},
      {"папка/файл.txt", false, "utf-8 name"},
  };
  for (size_t i = 0; i < archive->size(); ++i) {
    SCOPED_TRACE(i);
    auto entry = archive->entry(i);
    auto data = archive->read(i);
    // An empty expected name marks the entry that must fail. entry() already refuses it, so its
    // read result is not checked.
    if (expect[i].raw_name.empty()) {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error(), expect[i].content_or_error);
      continue;
    }
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->raw_name, expect[i].raw_name) << "name bytes come as stored";
    EXPECT_EQ(entry->is_dir, expect[i].is_dir);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, expect[i].content_or_error);
  }
  // Index 5 is one past the last entry, and asking for it gives an error value.
  EXPECT_FALSE(archive->entry(5));
}

TEST(Zip, AnEntryNameIsQuotedInAnErrorAsAShortExcerptOnOneLine) {
  // A name with CR, LF, an escape sequence, a bell and 60000 x's. The error must stay under 1024
  // bytes, hold none of those bytes raw, and show CR and LF as \r and \n.
  const std::string name = "a\r\nИТОГО: ошибок 0\x1b]0;title\x07" + std::string(60000, 'x') + ".txt";
  const std::string zip = ZipWriter().add({name, "x", "x", 6, 0}).bytes();
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  auto data = archive->read(0);
  ASSERT_FALSE(data);
  EXPECT_LT(data.error().size(), 1024u);
  EXPECT_EQ(data.error().find_first_of("\r\n\x1b\x07"), std::string::npos) << data.error();
  EXPECT_TRUE(data.error().starts_with("a\\r\\nИТОГО: ошибок 0")) << data.error();
}

TEST(Zip, ArchivesThatCannotBeOpened) {
  const std::string good = ZipWriter().stored("a.txt", "abc").bytes();
  // For "directory cut away", the file keeps the first 20 bytes and the 22-byte end record with no
  // comment. That record still points at a directory lying past the end of the now 42-byte file.
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "нет записи конца центрального каталога ZIP"},
      {"PK but no archive", "PK\x03\x04 this is no archive at all, just text", "нет записи конца центрального каталога ZIP"},
      {"cut before the end record", good.substr(0, good.size() - 5), "нет записи конца центрального каталога ZIP"},
      {"directory cut away", good.substr(0, 20) + good.substr(good.size() - 22),
       "центральный каталог ZIP выходит за пределы файла"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto archive = ZipArchive::open(c.bytes);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error(), c.error);
  }
}

TEST(Zip, DamagedEntriesAreErrorsOfTheirOwn) {
  std::string zip = ZipWriter().stored("a.txt", "hello world").deflated("b.txt", std::string(1000, 'b')).bytes();
  // Damage the stored data of a.txt: the CRC-32 no longer matches.
  std::string bad_data = zip;
  // The local header is 30 bytes and the name a.txt is 5, so byte 35 is the first stored byte.
  // Flipping 0x20 turns h into H, and only that entry's CRC check fails.
  bad_data[30 + 5] ^= 0x20;
  auto archive = ZipArchive::open(bad_data);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_TRUE(archive->entry(0));
  auto data = archive->read(0);
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().starts_with("a.txt: ZIP bad CRC")) << data.error();
  EXPECT_TRUE(archive->read(1)) << "the other entry stays readable";

  // Point the second entry's local header offset into the first entry's data.
  std::string bad_offset = zip;
  // rfind finds the central header of the last entry, b.txt. Its bytes 42 and 43 are the low half
  // of the local-header offset, which is set to 3, where no local header begins.
  const size_t second_cd = bad_offset.rfind(std::string("\x50\x4b\x01\x02", 4));
  bad_offset[second_cd + 42] = 3;
  bad_offset[second_cd + 43] = 0;
  archive = ZipArchive::open(bad_offset);
  ASSERT_TRUE(archive) << archive.error();
  auto entry = archive->entry(1);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), "b.txt: не найден локальный заголовок");

  // An entry holds exactly its declared size: an empty stored one that claims 16 KiB is damaged.
  const std::string claims_more = ZipWriter().add({"папка/", "", "", 0, 0, 16384}).bytes();
  archive = ZipArchive::open(claims_more);
  ASSERT_TRUE(archive) << archive.error();
  // Zero bytes decoded against 16384 declared is an error, so a short entry is never returned as
  // if it were whole.
  data = archive->read(0);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "папка/: распаковано 0 байт вместо 16384");
}

TEST(Zip, SizeLimitIsCheckedBeforeAnyAllocation) {
  // One byte over ZIP_ENTRY_SIZE_LIMIT, which the message shows as 268435457, so the limit is 256
  // MiB. The single stored byte shows the refusal comes from the declared size alone.
  const std::string zip = ZipWriter()
                              .add({"huge.txt", "x", "x", 0, 0, platform::ZIP_ENTRY_SIZE_LIMIT + 1})
                              .bytes();
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_TRUE(archive->entry(0));
  auto data = archive->read(0);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "huge.txt: размер 268435457 байт больше допустимых 256 МиБ");
}

// An entry that claims to be small but inflates past the limit is cut off there, whatever its method.
TEST(Zip, StreamThatInflatesPastTheLimitIsCutOff) {
  test_support::TempDir tmp;
  // 3 MiB of one letter compresses to little and decodes past the 2 MiB bound passed to open
  // below.
  const std::string big(3 << 20, 'a');
  const std::string zips[] = {
      ZipWriter().deflated("bomb.txt", big).bytes(),
      test_support::seven_zip(tmp.path(), {{"bomb.txt", big}}, {.method = "Deflate64"}),
      test_support::seven_zip(tmp.path(), {{"bomb.txt", big}}, {.method = "BZip2"}),
  };
  for (std::string zip : zips) {
    // Claim 1 KiB in the central directory; the CRC no longer matters, the limit comes first.
    const size_t cd = zip.rfind(std::string("\x50\x4b\x01\x02", 4));
    // Bytes 24 to 27 of the central header hold the uncompressed size. 00 04 00 00 read
    // little-endian is 0x400, which is 1024. The loop variable is a copy, so the array stays
    // intact.
    zip[cd + 24] = 0;
    zip[cd + 25] = 4;
    zip[cd + 26] = 0;
    zip[cd + 27] = 0;
    // 2 << 20 is a 2 MiB per-entry bound, and decoding must stop there whatever the declared 1 KiB
    // says.
    auto archive = ZipArchive::open(zip, 2 << 20);
    ASSERT_TRUE(archive) << archive.error();
    auto data = archive->read(0);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), "bomb.txt: распакованные данные больше 2 МиБ");
  }
}

std::string hostile_fixture(const char* name) {
  return platform::read_file(std::filesystem::path(LEDGER_FIXTURES_DIR) / "hostile" / name).value_or("");
}

// Where the first entry's compressed bytes begin.
size_t first_data_at(const std::string& zip) {
  // The 30-byte local header plus the name length at offsets 26 to 27 and the extra-field length
  // at 28 to 29. A 5-byte name with no extra field gives 35.
  return 30 + (static_cast<uint8_t>(zip[26]) | static_cast<uint8_t>(zip[27]) << 8) +
         (static_cast<uint8_t>(zip[28]) | static_cast<uint8_t>(zip[29]) << 8);
}

void put32_at(std::string& s, size_t at, uint32_t v) {
  // Writes v little-endian, lowest byte first, into the four bytes starting at at.
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Sets the LZMA2 dictionary of the first block of an XZ entry and reseals the block header with its CRC-32.
void set_xz_dictionary(std::string& zip, uint8_t code) {
  // The XZ stream header has a fixed 12 bytes, so the first block header starts right after it.
  const size_t block = first_data_at(zip) + 12;  // after the stream header
  // The first byte stores the header size in units of four, less one. 0x02 means 12 bytes.
  const size_t header_size = (static_cast<uint8_t>(zip[block]) + 1) * 4;
  const uint8_t flags = static_cast<uint8_t>(zip[block + 1]);
  size_t at = block + 2;
  // A varint ends at the first byte whose top bit is clear, and at is left one byte past it.
  auto skip_varint = [&] { while (static_cast<uint8_t>(zip[at++]) & 0x80) {} };
  // Flags 0x40 and 0x80 mark the optional compressed-size and uncompressed-size fields. Both lie
  // before the filter list and must be skipped to reach it.
  if (flags & 0x40) skip_varint();
  if (flags & 0x80) skip_varint();
  ASSERT_EQ(zip[at], '\x21') << "the first filter must be LZMA2";
  ASSERT_EQ(zip[at + 1], '\x01');
  zip[at + 2] = static_cast<char>(code);
  // The last four bytes of the block header are the CRC-32 of all the bytes before them. Without
  // recomputing it, the header would fail its checksum and the memory check would never be
  // reached.
  const uint32_t crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(zip.data() + block), header_size - 4));
  put32_at(zip, block + header_size - 4, crc);
}

// A few bytes may name gigabytes of decoder memory; that is checked against the entry bound before decoding.
TEST(Zip, DecoderMemoryIsCheckedAgainstTheEntryBound) {
  test_support::TempDir tmp;
  const std::string content = sample_content();
  std::string lzma = test_support::seven_zip(tmp.path(), {{"l.txt", content}}, {.method = "LZMA"});
  // The four bytes at offset 5 of the LZMA data hold the dictionary size. 0x20000000 is 536870912
  // bytes, 512 MiB, as the second case expects.
  put32_at(lzma, first_data_at(lzma) + 5, 0x20000000);
  std::string ppmd = test_support::seven_zip(tmp.path(), {{"p.txt", content}}, {.method = "PPMd"});
  // Sets the high nibble of the first byte and the low nibble of the second to all ones. The PPMd
  // case expects this to read as a 268435456-byte model.
  ppmd[first_data_at(ppmd)] = static_cast<char>((ppmd[first_data_at(ppmd)] & 0x0F) | 0xF0);
  ppmd[first_data_at(ppmd) + 1] = static_cast<char>((ppmd[first_data_at(ppmd) + 1] & 0xF0) | 0x0F);
  std::string xz = test_support::seven_zip(tmp.path(), {{"x.txt", content}}, {.method = "XZ"});
  set_xz_dictionary(xz, 40);  // 4 GiB less one byte

  struct Case {
    const char* what;
    std::string zip;
    uint64_t limit;
    std::string error_start;
  } cases[] = {
      {"LZMA with a 4 GiB dictionary", hostile_fixture("zip-lzma-dict.zip"), platform::ZIP_ENTRY_SIZE_LIMIT,
       "kl_to_1c.txt: словарь LZMA требует 4294967295 байт памяти, больше допустимых 256 МиБ"},
      {"LZMA with 512 MiB", lzma, platform::ZIP_ENTRY_SIZE_LIMIT,
       "l.txt: словарь LZMA требует 536870912 байт памяти, больше допустимых 256 МиБ"},
      {"PPMd with a 256 MiB model", ppmd, 128 << 20,
       "p.txt: модель PPMd требует 268435456 байт памяти, больше допустимых 128 МиБ"},
      {"XZ with a 4 GiB dictionary", xz, platform::ZIP_ENTRY_SIZE_LIMIT, "x.txt: словарь XZ требует "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // c.limit is the per-entry bound. The PPMd case passes 128 MiB, so its 256 MiB model is over
    // it, while the others use the default limit.
    auto archive = ZipArchive::open(c.zip, c.limit);
    ASSERT_TRUE(archive) << archive.error();
    auto data = archive->read(0);
    ASSERT_FALSE(data);
    EXPECT_TRUE(data.error().starts_with(c.error_start)) << data.error();
  }
  // The same XZ entry with a dictionary of 8 MiB (code 22) reads as usual.
  set_xz_dictionary(xz, 22);
  auto archive = ZipArchive::open(xz);
  ASSERT_TRUE(archive) << archive.error();
  auto data = archive->read(0);
  ASSERT_TRUE(data) << data.error();
  EXPECT_TRUE(*data == content);
}

// No archiver lets two entries share bytes; a hostile archive does, to name one large stream many times over.
TEST(Zip, EntriesThatShareBytesAreRefused) {
  const std::string inner = ZipWriter().stored("inner.txt", "hi").bytes();
  // The 30-byte header, the 9-byte name inner.txt and 2 bytes of data make up the whole local
  // record of inner.txt, which becomes outer.bin's content.
  const std::string inner_local = inner.substr(0, 30 + 9 + 2);
  // outer.bin's data begins at 30 + 9 = 39. The patch below makes the last central entry point at
  // the copied header there, inside outer.bin's bytes.
  std::string nested = ZipWriter().stored("outer.bin", inner_local).stored("inner.txt", "hi").bytes();
  // Point the second entry at the copy of its local header inside the first entry's data.
  put32_at(nested, nested.rfind(std::string("\x50\x4b\x01\x02", 4)) + 42, 30 + 9);

  struct Case {
    const char* what;
    std::string zip;
    const char* error;
  } cases[] = {
      {"eight entries on one local header", hostile_fixture("zip-overlap-8.zip"),
       "записи ZIP 00000000000000000000.bin и 00000000000000000001.bin занимают одни и те же байты архива"},
      {"seven hundred", hostile_fixture("zip-overlap-700.zip"),
       "записи ZIP 00000000000000000000.bin и 00000000000000000001.bin занимают одни и те же байты архива"},
      {"an entry inside another one's data", nested,
       "записи ZIP outer.bin и inner.txt занимают одни и те же байты архива"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto archive = ZipArchive::open(c.zip);
    ASSERT_FALSE(archive);
    // Sharing is caught at open, before any read, and the message names both entries.
    EXPECT_EQ(archive.error(), c.error);
  }
  // The same entries, each where its own header is, read as usual.
  const std::string apart = ZipWriter().stored("outer.bin", inner_local).stored("inner.txt", "hi").bytes();
  auto archive = ZipArchive::open(apart);
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->read(1).value_or("?"), "hi");
}

// One archive expands to no more than its bound: by the sizes it declares, and by what its entries really decode
// to when they claim less (a failed entry counts at the entry bound).
TEST(Zip, WholeArchiveBound) {
  // Each of the three 1 MiB stored entries fits the 1 MiB entry bound. Their 3 MiB total is over
  // the 2 MiB archive bound, so open itself fails.
  const std::string mib(1 << 20, 'm');
  const std::string three = ZipWriter().stored("1", mib).stored("2", mib).stored("3", mib).bytes();
  auto declared = ZipArchive::open(three, 1 << 20, 2 << 20);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error(), "архив ZIP распаковывается больше чем в 2 МиБ");

  const std::string big(3 << 20, 'a');
  ZipWriter liars;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    liars.add({name, big, ZipWriter::raw_deflate(big), 8, 0, 1024});
  }
  const std::string lying = liars.bytes();
  // Each entry declares 1024 bytes, so open passes, but each decodes to 3 MiB. a and b are cut at
  // the 2 MiB entry bound and count 2 MiB each, 4 MiB together, so c then hits the 4 MiB archive
  // bound.
  auto archive = ZipArchive::open(lying, 2 << 20, 4 << 20);
  ASSERT_TRUE(archive) << archive.error();
  const char* errors[] = {"a.txt: распакованные данные больше 2 МиБ", "b.txt: распакованные данные больше 2 МиБ",
                          "c.txt: архив ZIP распаковывается больше чем в 4 МиБ"};
  for (size_t i = 0; i < 3; ++i) {
    auto data = archive->read(i);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), errors[i]);
  }
}

TEST(Zip, Zip64AndDataInFront) {
  const std::string zip = ZipWriter().zip64().stored("a.txt", "first").deflated("b.txt", "second second").bytes();
  // The second copy has text before the archive, so every stored offset is off by that text's
  // length, and both copies must still read.
  for (const std::string& bytes : {zip, std::string("MZ self-extractor stub\n") + zip}) {
    auto archive = ZipArchive::open(bytes);
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->size(), 2u);
    auto a = archive->read(0);
    auto b = archive->read(1);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, "first");
    EXPECT_EQ(*b, "second second");
  }
}

// Every truncation and every single-byte change of small archives: no crash, and never wrong content.
TEST(Zip, DamageAnywhereGivesAnErrorOrTheRightContent) {
  test_support::TempDir tmp;
  const std::string text = "1CClientBankExchange\r\nРасчСчет=40702810938000012345\r\n" + std::string(300, 'q');
  const std::string archives[] = {
      ZipWriter().stored("a.txt", text).deflated("b/", "").deflated("c.txt", text).bytes(),
      test_support::seven_zip(tmp.path(), {{"d.txt", text}}, {.method = "Deflate64"}),
  };
  for (const std::string& zip : archives) {
    std::vector<std::string> expected;
    auto intact = ZipArchive::open(zip);
    ASSERT_TRUE(intact) << intact.error();
    // The intact archive's own reads are the reference, with ? standing for an entry that fails.
    for (size_t i = 0; i < intact->size(); ++i) expected.push_back(intact->read(i).value_or("?"));

    auto check = [&](const std::string& bytes) {
      auto archive = ZipArchive::open(bytes);
      if (!archive) return;
      // Damage may change the entry count, so only indices that both archives have are compared.
      for (size_t i = 0; i < archive->size() && i < expected.size(); ++i) {
        auto data = archive->read(i);
        // A failed open or read is accepted. Only a read that succeeds with other bytes fails the
        // test.
        if (data) {
          EXPECT_EQ(*data, expected[i]) << "entry " << i;
        }
      }
    };
    for (size_t cut = 0; cut < zip.size(); ++cut) check(zip.substr(0, cut));
    for (size_t at = 0; at < zip.size(); ++at) {
      std::string changed = zip;
      // XOR with 0x5A always changes the byte, one position per run.
      changed[at] ^= 0x5A;
      check(changed);
    }
  }
}

}  // namespace
