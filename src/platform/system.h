#pragma once
// What the start-up banner says about the machine: the operating system, the processor and the running executable.

#include <string>

namespace platform {

// The kernel's name and release, e.g. "Linux 6.1.0-18-amd64"; "unknown" when the system does not say.
std::string os_description();

// The machine architecture, with the processor model when the system names it, e.g. "x86_64 (AMD EPYC 7B13)".
std::string processor_description();

// The path of the running executable; empty when it cannot be read.
std::string executable_path();

}  // namespace platform
