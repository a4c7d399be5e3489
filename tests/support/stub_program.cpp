#include "support/stub_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/certs.h"

namespace test_support {

namespace fs = std::filesystem;

StubProgram::StubProgram(std::string_view name, std::string_view answer, int exit_code) {
  // One file per call, written under a temporary name and renamed, so that a reader never sees half of it. Each
  // argument is followed by a NUL byte, which no argument can hold. The answer is a file of its own, so that no
  // byte of it is read by the shell.
  const fs::path calls = dir_ / "calls";
  fs::create_directories(calls);
  write_file(dir_ / "answer", std::string(answer));
  const fs::path script = dir_ / "bin" / name;
  write_file(script, "#!/bin/sh\nf='" + calls.string() +
                         "'/call.$$\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f.tmp\" && "
                         "mv \"$f.tmp\" \"$f\"\ncat '" +
                         (dir_ / "answer").string() + "'\nexit " + std::to_string(exit_code) + "\n");
  ::chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  env_.set("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
}

std::vector<std::vector<std::string>> StubProgram::calls() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& entry : fs::directory_iterator(dir_ / "calls")) {
    if (entry.path().extension() == ".tmp") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    out.push_back(std::move(args));
  }
  return out;
}

std::vector<std::vector<std::string>> StubProgram::wait_for_calls(std::size_t count) const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  auto seen = calls();
  while (seen.size() < count && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = calls();
  }
  EXPECT_GE(seen.size(), count) << "the program was not started";
  return seen;
}

}  // namespace test_support
