#pragma once
// The program folder: every settings, state, certificate and log file, and a relative output folder, lies here.

#include <filesystem>
#include <string_view>

namespace app {

// The folder of the running executable, else the working folder, else ".".
std::filesystem::path program_dir();

// Copies the data files found in the working folder into the program folder where they are missing there,
// printing one line to standard error per copied file.
void copy_data_files();

// The same between two given folders: `working_dir` as the working folder, `target_dir` as the program folder.
void copy_data_files(const std::filesystem::path& working_dir, const std::filesystem::path& target_dir);

// The statements folder when a caller has none of its own: the mail settings' output_dir of the program folder
// (read from mail_config.json every time, so unsaved changes in the window are not seen), resolved as
// resolve_output_dir does.
std::filesystem::path default_output_dir();
std::filesystem::path default_output_dir(const std::filesystem::path& program_folder);

// An output_dir setting as a folder: trimmed of white space; empty means <program folder>/выписки, an absolute path
// is taken as it is, a relative one lies under the program folder.
std::filesystem::path resolve_output_dir(std::string_view output_dir, const std::filesystem::path& program_folder);

}  // namespace app
