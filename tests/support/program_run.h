#pragma once
// Runs a program as a process of its own, the way a user or a scheduler would: its own program folder (a temporary
// folder holding a link to or a copy of the executable), a chosen working folder and environment, standard output
// and standard error captured, the exit code or the signal that ended it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

struct ProcessResult {
  int exit_code = -1;  // -1 when a signal ended the process
  int signal = 0;      // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::filesystem::path cwd;  // empty: the program folder
  // Changes to the inherited environment: a value sets the variable, nothing removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::string> argv0;  // the program name the process sees; default: the executable's path
  std::chrono::seconds timeout{120};
};

// Starts `exe` with `args` (after the program name), waits for it and gathers its output. A process that outlives the
// time-out is killed and reported as timed out.
ProcessResult run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const RunOptions& options);

// A program folder of its own: `exe` is hard-linked (or copied) into a temporary folder, so the program resolves its
// program folder, settings, logs and statements there. A symbolic link would not do: the running program sees the
// path of its target.
class ProgramFolder {
 public:
  explicit ProgramFolder(const std::filesystem::path& exe);
  ProgramFolder();  // the built ledger-hauler

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path exe() const { return dir() / exe_name_; }

  // Runs the program; the working folder defaults to the program folder. The environment is the test's own with
  // LEDGER_HAULER_NO_DIALOG set, the per-user data folder moved into the program folder, no SBER_* variable, no
  // proxy and no display, then `options.env` on top.
  ProcessResult run(const std::vector<std::string>& args, RunOptions options = {}) const;

  // The text of a file under the program folder; empty when it is missing.
  std::string read(const std::filesystem::path& relative) const;
  void write(const std::filesystem::path& relative, const std::string& text) const;

 private:
  TempDir dir_;
  std::filesystem::path exe_name_;
};

// Lines of a text, without their line ends.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace test_support
