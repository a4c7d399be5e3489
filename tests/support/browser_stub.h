#pragma once
// A stand-in for the desktop's xdg-open: a script of that name in a folder put first on PATH for the test's
// duration. Each call records its arguments in a file of its own, so a test sees exactly what the program asked
// the desktop to open, and nothing is opened.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace testing_support {

class BrowserStub {
 public:
  BrowserStub();

  // The arguments of every call so far, one list per call (in no particular order), after waiting until at
  // least `calls` calls have been recorded; fails the test when they do not come within a minute.
  std::vector<std::vector<std::string>> wait_for_calls(std::size_t calls) const;

 private:
  std::vector<std::vector<std::string>> recorded() const;

  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace testing_support
