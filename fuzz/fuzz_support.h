#pragma once
// What the fuzz targets share: a scratch folder for the parsers that write files, emptied before every input so
// that each run starts from the same state, and an input split into a few text fields.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace fuzz
