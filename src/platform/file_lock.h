#pragma once
// An exclusive lock on a lock file, for work that must not run twice at once on the same files. It is a flock(2)
// lock, which belongs to one open file description: two holders exclude each other whether they are two processes
// or two threads of one (a process-wide record lock would let a second thread in). The lock file is opened with
// O_CLOEXEC, so that a program started while the lock is held never inherits it, and it is never deleted: a holder
// that removed it could let a third one lock a new file of that name while a second still holds the old one.

#include <filesystem>
#include <optional>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

// A held lock. It is released when the object goes, or when the process ends, however it ends (killed too).
class FileLock {
 public:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// Opens the lock file `path`, creating it (readable and writable by its owner) when it is missing, and takes its lock
// without waiting. Gives the lock, or nothing when another holder has it; the error, when the file cannot be opened,
// created or locked, is the operating system's text alone.
Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);

}  // namespace platform
