/*
 * Opens the lock file and takes its flock lock without waiting; the open descriptor then moves
 * into the FileLock, which holds the lock for as long as it lives.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/files.h"

namespace platform {

Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(os_error_text(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>{};
    // A signal that interrupts flock (EINTR) just tries again.
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace platform
