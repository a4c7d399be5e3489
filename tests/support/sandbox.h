#pragma once
// Test helpers for things a test must not share with tests running in parallel processes: environment variables
// set for the test's duration only, and a folder of its own that also holds the user's secret key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/program_run.h"
#include "support/scoped_env.h"

namespace test_support {

using test_support::ScopedEnv;

// A folder of the test's own, with the user's secret key kept inside it (XDG_DATA_HOME pointed there), so that
// a test never reads or writes the key of the real home.
struct SecretsSandbox {
  TempDir folder;
  ScopedEnv data_home{"XDG_DATA_HOME", (folder.path() / "data-home").string()};

  std::filesystem::path key_file() const { return folder.path() / "data-home/ledger-hauler/secret.key"; }
};

// Writes a whole file for a test fixture (binary, replacing it); fails the test when it cannot.
void write_text(const std::filesystem::path& path, std::string_view text);

// Reads a whole file; fails the test when it cannot.
std::string read_text(const std::filesystem::path& path);

}  // namespace test_support
