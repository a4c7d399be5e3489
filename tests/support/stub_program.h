#pragma once
// A stand-in for a desktop program (zenity, xdg-open): a script of that name in a folder put first on PATH for the
// test's duration. Each call records its arguments in a file of its own, then prints the given answer on standard
// output and ends with the given exit code; nothing is shown or opened.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace test_support {

class StubProgram {
 public:
  explicit StubProgram(std::string_view name, std::string_view answer = "", int exit_code = 0);

  // The arguments (after the program name) of every call so far, one list per call, in no particular order.
  std::vector<std::vector<std::string>> calls() const;

  // The same after waiting until at least `count` calls have been recorded, for a program that was started and not
  // waited for; fails the test when they do not come within a minute.
  std::vector<std::vector<std::string>> wait_for_calls(std::size_t count) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace test_support
