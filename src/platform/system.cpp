/*
 * Answers questions about the machine and the running process from uname, /proc/cpuinfo,
 * /proc/self/exe and the environment, and writes lines to standard output and error. Each printer
 * goes through write_lines, which makes every line one line with the helpers of platform/text.h
 * before writing.
 */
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
    // Any of three keys counts, since architectures name the model differently; the first matching
    // line wins, and an unreadable file gives an empty model.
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
  // A failing uname gives "unknown" as the architecture, but a model found in /proc/cpuinfo is
  // still appended.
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
  // A variable that is set but empty counts as unset, like a missing one.
  if (!value || !*value) return std::nullopt;
  if (bytes == EnvBytes::Utf8 && !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

namespace {

// Lines made one line each go out in a single write, so that lines of other threads never come between them.
void write_lines(std::FILE* stream, std::string_view text, bool several) {
  std::string out;
  const auto add = [&out](std::string line) {
    out += line;
    out += '\n';
  };
  // With several, the text splits at '\n' and a final '\n' adds no line; otherwise its line ends
  // are escaped, so it stays one line.
  if (several) for_each_one_line(text, add);
  else add(one_line(text));
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

}  // namespace

void print_line(std::string_view line) { write_lines(stdout, line, false); }

void print_lines(std::string_view text) { write_lines(stdout, text, true); }

void print_error_line(std::string_view line) { write_lines(stderr, line, false); }

void print_error_lines(std::string_view text) { write_lines(stderr, text, true); }

}  // namespace platform
