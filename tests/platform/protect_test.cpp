/*
 * Tests how secrets are protected: protect turns a secret into an "enc:v1:" value, and unprotect
 * and try_unprotect turn it back, using a key file that the first non-empty protect creates. Most
 * tests use the Protect fixture's SecretsSandbox, whose key_file() the tests compare with
 * secret_key_path(). The key-path test sets XDG_DATA_HOME and HOME itself through ScopedEnv.
 * Together the tests cover round trips, fresh output per call, plain values passed through, key
 * creation and permissions, concurrent first use, damaged values and keys, and create_file_once.
 */
#include "platform/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::SecretsSandbox;

// Masks with 07777 to keep the permission, setuid, setgid and sticky bits and drop the file-type
// bits; a failed stat records a failure and returns 0 from the zeroed struct.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test gets its own SecretsSandbox member, and the tests locate the key file through it.
class Protect : public ::testing::Test {
 protected:
  SecretsSandbox sandbox;
};

TEST_F(Protect, RoundTripsAndHidesTheSecret) {
  // The cases are a one-byte secret, UTF-8 with a trailing space, an embedded NUL (kept by the
  // length-10 constructor), a 10000-byte value, and text that already looks like an older
  // protected value, which must still be protected rather than passed through.
  const std::string secrets[] = {"s", "hunter2-secret", "пароль с пробелами ", std::string("nul\0inside", 10),
                                 std::string(10000, 'x'), "enc:v0:not-ours"};
  for (const auto& secret : secrets) {
    auto stored = platform::protect(secret);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(stored->starts_with("enc:v1:")) << *stored;
    EXPECT_TRUE(platform::is_protected(*stored));
    // Only secrets of 8 bytes or more are searched for, since a short one such as "s" could turn
    // up in the encoded text by chance.
    if (secret.size() >= 8) {
      EXPECT_EQ(stored->find(secret), std::string::npos);
    }
    EXPECT_EQ(platform::unprotect(*stored), secret);
  }
}

// Equal secrets must give different stored values, so stored values cannot be compared to find
// equal secrets.
TEST_F(Protect, EachProtectionIsDifferent) {
  auto a = platform::protect("same");
  auto b = platform::protect("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "a fresh nonce every time";
}

// Empty input stays empty rather than becoming "enc:v1:…", and because nothing was encrypted no
// key file may appear.
TEST_F(Protect, EmptyStaysEmptyAndMakesNoKey) {
  EXPECT_EQ(platform::protect(""), std::string{});
  EXPECT_EQ(platform::unprotect(""), "");
  EXPECT_FALSE(fs::exists(sandbox.key_file()));
}

TEST_F(Protect, PlainValuesFromOlderFilesAreTakenAsTheyAre) {
  // Only the exact lowercase "enc:v1:" at the very start counts as protected; another version,
  // upper case or a leading space makes it a plain value that unprotect returns unchanged.
  for (const char* plain : {"old-plain-token", "enc:v2:abc", "ENC:V1:abc", " enc:v1:abc"}) {
    EXPECT_FALSE(platform::is_protected(plain)) << plain;
    EXPECT_EQ(platform::unprotect(plain), plain);
  }
}

TEST_F(Protect, KeyIsCreatedPrivateUnderXdgDataHome) {
  ASSERT_TRUE(platform::protect("x"));
  ASSERT_EQ(platform::secret_key_path(), sandbox.key_file());
  ASSERT_TRUE(fs::is_regular_file(sandbox.key_file()));
  // The key is 32 raw bytes, readable only by its owner (0600) inside a folder that only the owner
  // may open (0700).
  EXPECT_EQ(fs::file_size(sandbox.key_file()), 32u);
  EXPECT_EQ(mode_of(sandbox.key_file()), 0600u);
  EXPECT_EQ(mode_of(sandbox.key_file().parent_path()), 0700u);
  std::string before = test_support::read_text(sandbox.key_file());
  ASSERT_TRUE(platform::protect("y"));
  EXPECT_EQ(test_support::read_text(sandbox.key_file()), before) << "the key is made once and kept";
  // A single entry in the key's folder shows the key was written without leaving a temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.key_file().parent_path()), fs::directory_iterator{}), 1)
      << "no temporary file is left behind";
}

// XDG_DATA_HOME unset, empty or relative must each be ignored, putting the key under
// HOME/.local/share.
TEST(ProtectKeyPath, FallsBackToTheHomeFolder) {
  test_support::TempDir home;
  const fs::path expected = home.path() / ".local/share/ledger-hauler/secret.key";
  for (std::optional<std::string> xdg : {std::optional<std::string>{}, std::optional<std::string>{""},
                                         std::optional<std::string>{"relative/data"}}) {
    ScopedEnv no_xdg("XDG_DATA_HOME", xdg);
    ScopedEnv fake_home("HOME", home.path().string());
    EXPECT_EQ(platform::secret_key_path(), expected);
    auto stored = platform::protect("secret");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(fs::is_regular_file(expected));
    EXPECT_EQ(platform::unprotect(*stored), "secret");
  }
}

// Eight threads protect at once while no key exists; had they made different keys, some values
// would fail to unprotect, so each is checked against its own secret.
TEST_F(Protect, ThreadsThatMakeTheFirstKeyAtOnceAgreeOnIt) {
  constexpr int THREADS = 8;
  std::vector<std::string> stored(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&stored, i] {
      auto r = platform::protect("secret " + std::to_string(i));
      // A failed protect leaves the slot empty, and unprotect("") gives "", so that thread's check
      // below fails.
      if (r) stored[i] = *r;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < THREADS; ++i) EXPECT_EQ(platform::unprotect(stored[i]), "secret " + std::to_string(i));
}

TEST_F(Protect, DamagedValuesReadAsEmpty) {
  auto stored = platform::protect("the secret");
  ASSERT_TRUE(stored);
  std::string flipped = *stored;
  // Swaps the middle character for a different one ('A' becomes 'B', anything else becomes 'A'),
  // so the value always changes.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  // A flipped, truncated or extended value, an empty or too-short body, non-base64 text, and a
  // space or newline right after the 7-character prefix.
  const std::string damaged[] = {
      flipped,
      stored->substr(0, stored->size() - 4),
      *stored + "AAAA",
      "enc:v1:",
      "enc:v1:AAAA",
      "enc:v1:not base64!",
      "enc:v1: " + stored->substr(7),
      stored->substr(0, 7) + "\n" + stored->substr(7),
  };
  for (const auto& value : damaged) {
    EXPECT_EQ(platform::unprotect(value), "") << value;
    EXPECT_EQ(platform::try_unprotect(value), std::nullopt) << "a failure, told apart from an empty secret: " << value;
  }
  // Only failures give nullopt; empty, plain and intact values all come back as text.
  EXPECT_EQ(platform::try_unprotect(""), std::string{});
  EXPECT_EQ(platform::try_unprotect("plain"), "plain");
  EXPECT_EQ(platform::try_unprotect(*stored), "the secret");
}

// Moving XDG_DATA_HOME stands in for another user: first with no key there, then with a fresh key
// made by protecting "theirs"; both times the first value must fail to read.
TEST_F(Protect, AnotherUsersKeyReadsAsEmpty) {
  auto stored = platform::protect("mine");
  ASSERT_TRUE(stored);
  test_support::TempDir other;
  ScopedEnv other_user("XDG_DATA_HOME", other.path().string());
  EXPECT_EQ(platform::unprotect(*stored), "") << "no key at all";
  EXPECT_FALSE(fs::exists(other.path() / "ledger-hauler/secret.key")) << "reading never creates a key";
  EXPECT_EQ(platform::try_unprotect(*stored), std::nullopt);
  ASSERT_TRUE(platform::protect("theirs"));
  EXPECT_EQ(platform::unprotect(*stored), "") << "a different key";
  EXPECT_EQ(platform::try_unprotect(*stored), std::nullopt);
}

// A key file of the wrong size makes protect fail with an error naming the file, and the file
// keeps its content; unprotecting a well-formed value then gives empty.
TEST_F(Protect, ADamagedKeyFileIsNeverReplaced) {
  fs::create_directories(sandbox.key_file().parent_path());
  test_support::write_text(sandbox.key_file(), "short");
  auto stored = platform::protect("x");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "ключ защиты секретов " + sandbox.key_file().string() + " повреждён");
  EXPECT_EQ(test_support::read_text(sandbox.key_file()), "short");
  EXPECT_EQ(platform::unprotect("enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), "");
}

TEST_F(Protect, AKeyThatCannotBeWrittenIsAnError) {
  // The data folder is taken by a file, so the key's folder cannot be made (this holds even for root).
  const fs::path data_home = sandbox.folder.path() / "data-home";
  test_support::write_text(data_home, "not a folder");
  auto stored = platform::protect("x");
  ASSERT_FALSE(stored);
  // The error starts with the folder path and a colon, followed by a system message that is not
  // checked.
  EXPECT_TRUE(stored.error().starts_with("не удалось создать папку " + data_home.string() + ": ")) << stored.error();
}

// create_file_once yields true when it made the file and false when the file already existed,
// which keeps its first content and its 0600 mode.
TEST(ProtectFiles, CreateFileOnceNeverReplaces) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "once";
  auto first = platform::create_file_once(file, "first", 0600);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = platform::create_file_once(file, "second", 0600);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(test_support::read_text(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1)
      << "no temporary file is left behind";
}

}  // namespace
