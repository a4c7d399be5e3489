#pragma once
// Helpers for the tests of a settings file kept aside before a save: the copies beside a file, and a process whose
// files cannot grow past a size, so that writing a copy fails even for root (who writes into any folder, read-only
// or not).

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/settings_file.h"
#include "support/sandbox.h"

namespace test_support {

inline constexpr std::uintmax_t ONE_TIB = std::uintmax_t{1} << 40;

// Makes `path` a file of `bytes` that is one hole: it takes no room on the disk, but reading it whole would take all
// memory and more.
inline void write_sparse(const std::filesystem::path& path, std::uintmax_t bytes) {
  write_text(path, "");
  std::filesystem::resize_file(path, bytes);
}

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

// After two saves of `file`, the first of which found `original` there: exactly one copy beside it, the one the
// first save named, holding `original` byte for byte; the second save kept nothing aside.
inline void expect_kept_aside_once(const std::filesystem::path& file, const std::string& original,
                                   const Result<store::SaveOutcome>& first, const Result<store::SaveOutcome>& second) {
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->kept_aside, std::nullopt);
  const std::vector<std::filesystem::path> copies = kept_aside_copies(file);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(first->kept_aside, copies[0]);
  EXPECT_EQ(read_text(copies[0]), original);
}

// Runs `save` of `file` (which must hold more than 4 KiB, while the new text holds less) with no file allowed to grow
// past 4 KiB: the copy cannot be written, so the save must fail with
// "<error_prefix>не удалось записать копию <name>.unreadable-…: File too large" and leave the file as it was, with no
// copy beside it.
template <class Save>
void expect_a_failed_copy_to_stop_the_save(const std::filesystem::path& file, const std::string& error_prefix,
                                           Save save) {
  const std::string before = read_text(file);
  ASSERT_GT(before.size(), 4096u);
  Result<store::SaveOutcome> saved;
  {
    FileSizeLimit limit(4096);
    saved = save();
  }
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with(error_prefix + "не удалось записать копию " + file.filename().string() +
                                        std::string(store::KEPT_ASIDE_MARK)))
      << saved.error();
  EXPECT_TRUE(saved.error().ends_with(": File too large")) << saved.error();
  EXPECT_EQ(read_text(file), before);
  EXPECT_TRUE(kept_aside_copies(file).empty());
}

}  // namespace test_support
