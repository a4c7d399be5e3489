#pragma once
// The program folder: every settings, state, certificate and log file, and a relative output folder, lies here.

#include <filesystem>

namespace app {

// The folder of the running executable, else the working folder, else ".".
std::filesystem::path program_dir();

// Copies the data files found in the working folder into the program folder where they are missing there.
void copy_data_files();

}  // namespace app
