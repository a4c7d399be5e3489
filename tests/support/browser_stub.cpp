#include "support/browser_stub.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/certs.h"

namespace testing_support {

namespace fs = std::filesystem;

BrowserStub::BrowserStub() {
  // One file per call, written under a temporary name and renamed, so that a reader never sees half of it. Each
  // argument is followed by a NUL byte, which no argument can hold.
  const fs::path calls = dir_ / "calls";
  fs::create_directories(calls);
  const fs::path script = dir_ / "bin/xdg-open";
  write_file(script, "#!/bin/sh\nf='" + calls.string() +
                         "'/call.$$\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f.tmp\" && "
                         "mv \"$f.tmp\" \"$f\"\n");
  ::chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  env_.set("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
}

std::vector<std::vector<std::string>> BrowserStub::recorded() const {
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

std::vector<std::vector<std::string>> BrowserStub::wait_for_calls(std::size_t calls) const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  auto seen = recorded();
  while (seen.size() < calls && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = recorded();
  }
  EXPECT_GE(seen.size(), calls) << "xdg-open was not started";
  return seen;
}

}  // namespace testing_support
