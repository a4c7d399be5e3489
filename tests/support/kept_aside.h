#pragma once
// Helpers for the tests of a settings file kept aside before a save: the copies beside a file, and a process whose
// files cannot grow past a size, so that writing a copy fails even for root (who writes into any folder).

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "store/settings_file.h"

namespace test_support {

// The copies of `file` kept aside in its folder, by name.
inline std::vector<std::filesystem::path> kept_aside_copies(const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + std::string(store::KEPT_ASIDE_MARK);
  std::vector<std::filesystem::path> copies;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(prefix)) copies.push_back(entry.path());
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

// While it lives, no file of this process grows past `bytes`: a write beyond fails with EFBIG ("File too large")
// instead of raising SIGXFSZ. Root is bound by it as well.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    previous_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, previous_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  sighandler_t previous_signal_{};
};

}  // namespace test_support
