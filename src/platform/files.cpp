#include "platform/files.h"
#include "platform/files_seam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "platform/text.h"
#include "platform/unique_fd.h"

namespace platform {

std::string os_error_text(int err) { return std::generic_category().message(err); }

std::string os_error_text(const std::error_code& ec) { return ec.message(); }

namespace {

// "16 МиБ", or the bytes when the bound is no whole number of MiB.
std::string bound_text(size_t bytes) {
  constexpr size_t MIB = size_t{1} << 20;
  if (bytes % MIB == 0) return fmt::format("файл больше {} МиБ", bytes / MIB);
  return fmt::format("файл больше {} байт", bytes);
}

Result<std::string> read_bounded(const std::filesystem::path& path, std::optional<size_t> max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  const auto size = static_cast<size_t>(st.st_size);
  if (S_ISREG(st.st_mode) && max_bytes && size > *max_bytes) return fail(bound_text(*max_bytes));
  if (S_ISREG(st.st_mode)) data.reserve(size);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read, or one that is no regular file, is held to the bound as it comes.
    if (max_bytes && data.size() + static_cast<size_t>(n) > *max_bytes) return fail(bound_text(*max_bytes));
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) { return read_bounded(path, std::nullopt); }

Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes) {
  return read_bounded(path, max_bytes);
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TEMP_MARK = ".tmp-";
constexpr size_t TEMP_RANDOM_CHARS = 10;
static_assert(MAX_WRITTEN_NAME_BYTES + TEMP_MARK.size() + TEMP_RANDOM_CHARS == 255);

// "<file name>.tmp-" and ten random letters or digits: the name under which a new file waits for its rename.
fs::path temp_name(const fs::path& path) {
  static constexpr char chars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string suffix(TEMP_MARK);
  for (size_t i = 0; i < TEMP_RANDOM_CHARS; ++i) suffix += chars[rng() % 36];
  fs::path tmp = path;
  tmp += suffix;
  return tmp;
}

bool is_temp_name_of(std::string_view name, std::string_view target) {
  if (name.size() != target.size() + TEMP_MARK.size() + TEMP_RANDOM_CHARS) return false;
  if (!name.starts_with(target) || name.substr(target.size(), TEMP_MARK.size()) != TEMP_MARK) return false;
  return std::ranges::all_of(name.substr(name.size() - TEMP_RANDOM_CHARS),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// Removes the temporary names of this target that a process killed before its rename left behind. Errors are
// ignored: what cannot be removed now is removed by a later write.
void remove_stale_temps(const fs::path& path) {
  const std::string target = path.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(path), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_temp_name_of(it->path().filename().string(), target)) ::unlink(it->path().c_str());
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sets the exact permission bits when asked (open() applies the umask), writes the data and flushes it to disk.
// Gives 0 or the errno of the failure.
int fill(int fd, std::string_view data, std::optional<unsigned> mode) {
  if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) return errno;
  if (!write_all(fd, data) || ::fsync(fd) != 0) return errno;
  return 0;
}

// Gives an unnamed file (O_TMPFILE) a name; fails with EEXIST rather than replace a file. Gives 0 or the errno.
int link_unnamed(int fd, const fs::path& name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return errno;
  // Without /proc, AT_EMPTY_PATH does the same where the process is allowed to use it.
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

enum class Mode { Replace, CreateOnly };

// The unnamed route was not available (no O_TMPFILE on this file system, no way to link it): take the named one.
constexpr int NO_UNNAMED = -1;

// The data is written and flushed in an unnamed file in the target's folder, which only then gets a name: the
// target's own when creating, else a temporary name that is at once renamed over the target. A crash while the
// data is written leaves nothing; one in the instant between link and rename leaves a temporary name, which the
// next write of the target removes. Gives 0, an errno (EEXIST: the file to create exists) or NO_UNNAMED.
int write_unnamed(const fs::path& path, std::string_view data, std::optional<unsigned> mode, Mode how,
                  seam::OpenUnnamed open_unnamed) {
  UniqueFd fd(open_unnamed(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode.value_or(0644)));
  if (!fd) return NO_UNNAMED;
  int err = fill(fd.get(), data, mode);
  if (err == 0 && how == Mode::CreateOnly) {
    err = link_unnamed(fd.get(), path);
    if (err != 0 && err != EEXIST) err = NO_UNNAMED;
  } else if (err == 0) {
    const fs::path tmp = temp_name(path);
    err = link_unnamed(fd.get(), tmp);
    if (err != 0) {
      err = NO_UNNAMED;
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
      err = errno;
      ::unlink(tmp.c_str());
    }
  }
  // A write error that only the close reports still fails the write.
  if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
  return err;
}

// The same with a named temporary file, where unnamed files are not to be had. Gives 0 or an errno (EEXIST: the
// file to create exists).
int write_named(const fs::path& path, std::string_view data, std::optional<unsigned> mode, Mode how) {
  const fs::path tmp = temp_name(path);
  const auto bits = static_cast<mode_t>(mode.value_or(0644));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits));
  if (!fd) return errno;
  int err = fill(fd.get(), data, mode);
  if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
  if (err == 0) {
    if (how == Mode::CreateOnly) err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    else err = ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  }
  ::unlink(tmp.c_str());  // after a rename the name is gone already
  return err;
}

int write_whole(const fs::path& path, std::string_view data, std::optional<unsigned> mode, Mode how,
                seam::OpenUnnamed open_unnamed) {
  remove_stale_temps(path);
  int err = 0;
  // A temporary name that vanished before its rename was taken by another write of the same target clearing up
  // after a crash: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    err = write_unnamed(path, data, mode, how, open_unnamed);
    if (err == NO_UNNAMED) err = write_named(path, data, mode, how);
    std::error_code ec;
    if (err != ENOENT || !fs::is_directory(folder_of(path), ec)) break;
  }
  return err;
}

int open_unnamed(const char* folder, int flags, unsigned mode) {
  return ::open(folder, flags, static_cast<mode_t>(mode));
}

// Replaces the file whole; with `new_mode`, the new file takes the permission bits of the one it replaces, or these.
Result<void> replace_whole(const fs::path& path, std::string_view data, std::optional<unsigned> new_mode,
                           seam::OpenUnnamed open_unnamed) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // A target that exists and is not a regular file (a folder) cannot be replaced; say so as the OS would.
  if (exists && S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  std::optional<unsigned> mode;
  if (new_mode) mode = exists ? static_cast<unsigned>(st.st_mode & 07777) : *new_mode;
  if (int err = write_whole(path, data, mode, Mode::Replace, open_unnamed); err != 0) return fail(os_error_text(err));
  return {};
}

}  // namespace

namespace seam {

Result<void> write_file_atomic(const fs::path& path, std::string_view data, OpenUnnamed open_unnamed) {
  return replace_whole(path, data, std::nullopt, open_unnamed);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view data, unsigned new_mode,
                               OpenUnnamed open_unnamed) {
  return replace_whole(path, data, new_mode, open_unnamed);
}

Result<bool> create_file_once(const fs::path& path, std::string_view data, unsigned mode, OpenUnnamed open_unnamed) {
  const int err = write_whole(path, data, mode, Mode::CreateOnly, open_unnamed);
  if (err == EEXIST) return false;
  if (err != 0) return fail(os_error_text(err));
  return true;
}

}  // namespace seam

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data) {
  return seam::write_file_atomic(path, data, &open_unnamed);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned new_mode) {
  return seam::write_file_atomic(path, data, new_mode, &open_unnamed);
}

Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return fail(os_error_text(ec));
  return target;
}

Result<bool> create_file_once(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  return seam::create_file_once(path, data, mode, &open_unnamed);
}

Result<bool> link_file_once(const std::filesystem::path& existing, const std::filesystem::path& link) {
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(os_error_text(errno));
}

void append_line(const std::filesystem::path& path, std::string_view line) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) return;
  out << one_line(line) << '\n';
}

}  // namespace platform
