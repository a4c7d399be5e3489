#pragma once
// What the program asks of the running process and its machine: the operating system, the processor, the running
// executable, environment values, and the lines it writes to standard output and standard error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The kernel's name and release, e.g. "Linux 6.1.0-18-amd64"; "unknown" when the system does not say.
std::string os_description();

// The machine architecture, with the processor model when the system names it, e.g. "x86_64 (AMD EPYC 7B13)".
std::string processor_description();

// The running executable; none when it cannot be read.
std::optional<std::filesystem::path> executable_file();
// The same as a text; empty when it cannot be read.
std::string executable_path();

// Which bytes an environment value may hold to count.
enum class EnvBytes { Any, Utf8 };

// The value of an environment variable that is set and not empty, as it is (untrimmed). With EnvBytes::Utf8 a
// value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_value(const char* name, EnvBytes bytes = EnvBytes::Any);

// Writes the line to standard output as one line (one_line of platform/text.h: nothing in it can start another
// line or reach the terminal as a control character), then a line end, and flushes it.
void print_line(std::string_view line);
// The same for a text the program composed of several lines ('\n' between them, as for_each_one_line splits it):
// each of its lines is written as by print_line.
void print_lines(std::string_view text);

// print_line and print_lines for standard error.
void print_error_line(std::string_view line);
void print_error_lines(std::string_view text);

}  // namespace platform
