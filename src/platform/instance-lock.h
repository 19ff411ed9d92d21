// One copy of the program per data folder: an exclusive lock on a file, taken
// without waiting and released by the system when the process ends, however it ends.
#pragma once

#include <expected>
#include <string>

namespace qm::platform {

enum class InstanceLockError {
  open_failed,     // the file cannot be created or opened for writing, or is no plain file (a link)
  already_locked,  // another process holds the lock (or the lock call failed)
};

class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates the file at `path` (never through a symbolic link) and locks it; once locked it is
// emptied. The file stays empty.
std::expected<InstanceLock, InstanceLockError> lock_instance_file(const std::string& path);

}  // namespace qm::platform
