/*
 * Finds the program folder, moves the mail and bank data files into it from the working folder,
 * and resolves the statements folder from the saved setting. program_dir prefers the executable's
 * folder, then the current directory, then ".". copy_data_files copies each data file that the
 * program folder lacks and never overwrites one. default_output_dir reads output_dir through
 * saved_output_dir, and resolve_output_dir places a relative or empty value under the program
 * folder.
 */
#include "store/program_dir.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "platform/paths.h"
#include "store/mail_settings.h"
#include "platform/system.h"
#include "platform/text.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// In the order they are copied at start. sber_tokens.json is an older file that is only carried along.
constexpr const char* DATA_FILES[] = {"sber_config.json", "sber_tokens.json", "mail_config.json",
                                      "mail_state.json"};

// The bytes are taken as UTF-8 through u8string, so a Cyrillic name such as "выписки" converts the
// same under any locale.
fs::path path_from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

}  // namespace

fs::path program_dir() {
  if (const std::optional<fs::path> exe = platform::executable_file(); exe && exe->has_parent_path()) {
    return exe->parent_path();
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) return cwd;
  return ".";
}

void copy_data_files() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // When the current directory cannot be found, nothing is copied.
  if (ec) return;
  copy_data_files(cwd, program_dir());
}

void copy_data_files(const fs::path& cwd, const fs::path& dir) {
  std::error_code ec;
  // Component by component, so that a trailing separator does not make the same folder look different.
  if ((cwd / "").lexically_normal() == (dir / "").lexically_normal()) return;

  for (const char* name : DATA_FILES) {
    const fs::path source = cwd / name;
    const fs::path target = dir / name;
    // A source that is a symbolic link still counts as present. A target that exists in any form,
    // even a dangling link, is never replaced, so a second start copies nothing new.
    if (!fs::exists(fs::symlink_status(source, ec))) continue;
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    // A failed copy is skipped without a message, and the remaining files are still tried. Only
    // copies that succeeded are printed.
    if (!fs::copy_file(source, target, ec) || ec) continue;
    platform::print_error_line(
        fmt::format("перенесён {}: {} -> {}", name, platform::path_text(source), platform::path_text(target)));
  }
}

// Blanks around the setting are trimmed. An empty value gives <program folder>/выписки, an
// absolute path is used as it is, and a relative one such as " out " becomes <program folder>/out.
fs::path resolve_output_dir(std::string_view output_dir, const fs::path& program_folder) {
  const std::string_view trimmed = platform::trim(output_dir);
  if (trimmed.empty()) return program_folder / path_from_utf8("выписки");
  fs::path folder = path_from_utf8(trimmed);
  if (folder.is_absolute()) return folder;
  return program_folder / folder;
}

fs::path default_output_dir(const fs::path& program_folder) {
  return resolve_output_dir(mail::saved_output_dir(program_folder), program_folder);
}

fs::path default_output_dir() { return default_output_dir(program_dir()); }

}  // namespace app
