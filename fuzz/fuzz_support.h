#pragma once
// What the fuzz targets share: a scratch folder for the parsers that write files, emptied before every input so
// that each run starts from the same state, and an input split into a few text fields.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/text.h"
#include "store/intake.h"

namespace fuzz {

inline std::string_view bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One folder per process under the system's temporary folder; the secret key of protected settings lives there
// too, so that a target never touches the user's own.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ledger-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The work folder, empty.
  std::filesystem::path fresh() {
    std::error_code ec;
    const std::filesystem::path work = root_ / "work";
    std::filesystem::remove_all(work, ec);
    std::filesystem::create_directories(work, ec);
    return work;
  }

 private:
  std::filesystem::path root_;
};

// The scratch folder of this process, made on first use.
inline Scratch& scratch() {
  static Scratch s;
  return s;
}

// What every file the intake stores must be: under the output folder, one date folder deep, with a name short
// enough to be written (with its temporary name) and free of control characters and of what Windows refuses.
inline void check_saved(const std::filesystem::path& out, const std::vector<std::filesystem::path>& paths) {
  for (const std::filesystem::path& path : paths) {
    const std::string name = path.filename().string();
    if (path.parent_path().parent_path() != out || name.size() > platform::MAX_WRITTEN_NAME_BYTES ||
        mail::replace_forbidden_chars(name) != name || !platform::is_valid_utf8(name)) {
      __builtin_trap();
    }
  }
}

// Different accounts get different names, and no statement the name of a file kept as no statement. Without a
// collision of the hash, the one pair that could meet is a long account and its own shortened form ("<start>~<16
// hexadecimal digits>", which would fit as it is). So a name that ends like a shortened one carries the hash of its
// own whole "<bank>_<account>", and the account its start shows gets another name.
inline void check_name_of_its_own(std::string_view bank, std::string_view account, std::string_view extension) {
  const std::string name = mail::statement_file_name(bank, account, extension);
  const std::string tail = "." + mail::replace_forbidden_chars(extension);
  // Nor is it ever the name under which a bank download keeps bytes that hold no statement.
  if (platform::to_lower(name).ends_with(platform::to_lower(std::string(mail::NOT_STATEMENT_MARK) + tail))) {
    __builtin_trap();
  }
  const std::string stem = mail::sanitize_file_name(bank) + "_" + mail::sanitize_file_name(account);
  constexpr size_t digits = 16;
  if (name.size() > tail.size() + digits) {
    const std::string_view mark = std::string_view(name).substr(name.size() - tail.size() - digits - 1, digits + 1);
    const bool hex =
        std::all_of(mark.begin() + 1, mark.end(), [](char c) { return platform::hex_digit_value(c).has_value(); });
    if (mark.front() == '~' && hex && mark.substr(1) != platform::sha256_hex(stem).substr(0, digits)) {
      __builtin_trap();
    }
  }
  const std::string prefix = mail::sanitize_file_name(bank) + "_";
  if (!name.starts_with(prefix) || name.size() < prefix.size() + tail.size()) return;  // the bank itself was cut
  const std::string other = name.substr(prefix.size(), name.size() - prefix.size() - tail.size());
  if (mail::sanitize_file_name(other) == mail::sanitize_file_name(account)) return;  // the same account
  if (mail::statement_file_name(bank, other, extension) == name) __builtin_trap();
}

// True when the text holds a character that no line may show as it is (platform::is_hidden_char): a control
// character, a line separator, a bidirectional control, a zero-width or a tag character.
inline bool holds_hidden_char(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (platform::is_hidden_char(platform::next_char(text, pos))) return true;
  }
  return false;
}

// What every progress line must be: one line of UTF-8 that shows no hidden character, with at most an excerpt of
// any text from outside.
inline void check_line(std::string_view line) {
  if (!platform::is_valid_utf8(line) || holds_hidden_char(line) || line.size() > 8192) __builtin_trap();
}

// An intake that fails to create a folder or to write a file in the scratch folder was given a name it could not
// use: every recognised statement must be storable there.
inline void check_storable(const std::string& error) {
  if (error.starts_with("не удалось сохранить") || error.starts_with("не удалось создать папку")) __builtin_trap();
}

}  // namespace fuzz
