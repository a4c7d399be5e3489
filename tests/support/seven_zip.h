#pragma once
// ZIP archives made by 7-Zip at test time, for the methods our own test writer does not produce.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct SevenZipOptions {
  std::string method = "Deflate";          // 7-Zip's -mm value: Copy, Deflate, Deflate64, BZip2, LZMA, PPMd, XZ
  std::optional<std::string> password;     // encrypts every entry when set
  std::string encryption = "ZipCrypto";    // 7-Zip's -mem value: ZipCrypto, AES128, AES256
};

// Writes `files` (name, content) into a folder under `work_dir` and archives them with 7-Zip in that order.
// Gives the archive's bytes; a failure of 7-Zip fails the current test and gives an empty text.
std::string seven_zip(const std::filesystem::path& work_dir,
                      const std::vector<std::pair<std::string, std::string>>& files, const SevenZipOptions& options);

}  // namespace test_support
