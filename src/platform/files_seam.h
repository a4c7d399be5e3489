#pragma once
// The whole-file writers of files.h with the one call that tests need to change: the opening of the unnamed
// temporary file (O_TMPFILE), so that the named fallback of file systems without it can be exercised. The program
// itself only calls the functions of files.h.

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace platform::seam {

// Opens an unnamed file in `folder` as open(2) would with O_TMPFILE: the descriptor, or -1 with errno set.
using OpenUnnamed = int (*)(const char* folder, int flags, unsigned mode);

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, OpenUnnamed open_unnamed);
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned new_mode,
                               OpenUnnamed open_unnamed);
Result<bool> create_file_once(const std::filesystem::path& path, std::string_view data, unsigned mode,
                              OpenUnnamed open_unnamed);

}  // namespace platform::seam
