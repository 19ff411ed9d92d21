#include "platform/instance-lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qm::platform {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, InstanceLockError> lock_instance_file(const std::string& path) {
  // O_CLOEXEC: programs we start (an installer, a browser) must not inherit the lock.
  int fd;
  do {
    fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(InstanceLockError::open_failed);
  // flock belongs to this open file, so no other descriptor of the same file
  // (opened and closed elsewhere in the process) can drop it, as fcntl locks would.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return std::unexpected(InstanceLockError::already_locked);
  }
  return InstanceLock(fd);
}

}  // namespace qm::platform
