#pragma once
// Whole-file reading and writing. Every file the program writes whole goes through write_file_atomic, so that a
// crash or a full disk never leaves half a statement or half a settings file behind.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// The operating system's text for an errno value (no path, no prefix).
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Reads a whole file; the error is the operating system's text alone.
Result<std::string> read_file(const std::filesystem::path& path);

// The same for a file that may hold at most `max_bytes`: a larger one is not read (nor its bytes kept), and the
// error names the bound ("файл больше 16 МиБ", or the bytes when the bound is no whole number of MiB).
Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes);

// The longest file name (in bytes) that write_file_atomic and create_file_once can write: one name component holds
// at most 255 bytes (NAME_MAX), and the temporary name adds ".tmp-" and ten characters to it.
inline constexpr size_t MAX_WRITTEN_NAME_BYTES = 255 - 15;

// Replaces or creates a file whole: a reader sees the old file or the new one, never a part. The data is written
// and flushed to an unnamed file (O_TMPFILE) in the same folder, which is then linked to "<file name>.tmp-" and ten
// random letters or digits and at once renamed over the target; where the file system has no unnamed files, a file
// of that temporary name is written instead. A crash leaves at most such a temporary name, and every write of the
// same target first removes those left by earlier ones. The error is the operating system's text alone; the
// target is then left as it was.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data);

// The same for a file whose permission bits matter: the new file gets those of the file it replaces, or `new_mode`
// when there is none. `path` is no symbolic link (see link_target): the bits are read through one, while the rename
// would replace the link itself.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned new_mode);

// The file that `path` names: `path` itself when it is no symbolic link (or nothing is there yet), else the file at
// the end of its links, as an absolute path with every link in it resolved. The error, for a link to nowhere or a
// loop of links, is the operating system's text alone.
Result<std::filesystem::path> link_target(const std::filesystem::path& path);

// Creates a file that must not exist yet, whole or not at all, with the given permission bits: the data goes to an
// unnamed file in the same folder (a named temporary file where there are none, cleared up as above), is flushed,
// and is then linked to the target name, which fails rather than replace a file that another process created
// meanwhile. Gives true when this call created the file, false when
// one already existed (it is left as it is); the error is the operating system's text alone.
Result<bool> create_file_once(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Gives the file `existing` (a symbolic link followed) a second name, `link`, which must not exist yet: no byte is
// copied. Gives true when this call made the name, false when it was taken (nothing changes); the error is the
// operating system's text alone.
Result<bool> link_file_once(const std::filesystem::path& existing, const std::filesystem::path& link);

// Appends one line to a log file, creating its folder; errors are ignored. The line is written as one line
// (one_line of platform/text.h): nothing in it can start another line of the log.
void append_line(const std::filesystem::path& path, std::string_view line);

}  // namespace platform
