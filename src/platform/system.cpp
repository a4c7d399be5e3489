#include "platform/system.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/text.h"

namespace platform {

namespace {

// The first "model name" of /proc/cpuinfo (x86); other architectures name the model differently or not at all.
std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = trim(std::string_view(line).substr(0, colon));
    if (key == "model name" || key == "Model" || key == "cpu model") {
      return std::string(trim(std::string_view(line).substr(colon + 1)));
    }
  }
  return {};
}

}  // namespace

std::string os_description() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return std::string(names.sysname) + " " + names.release;
}

std::string processor_description() {
  struct utsname names {};
  std::string arch = ::uname(&names) == 0 ? names.machine : "unknown";
  const std::string model = cpu_model();
  if (!model.empty()) arch += " (" + model + ")";
  return arch;
}

std::optional<std::filesystem::path> executable_file() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::string executable_path() {
  const std::optional<std::filesystem::path> exe = executable_file();
  return exe ? exe->string() : std::string();
}

std::optional<std::string> env_value(const char* name, EnvBytes bytes) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  if (bytes == EnvBytes::Utf8 && !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace platform
