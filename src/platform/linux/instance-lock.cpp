#include "platform/instance-lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
  // O_NOFOLLOW and no O_TRUNC: a link planted at the path must not make us empty the file it
  // points to, and a running copy's file is left as it is until the lock is ours.
  int fd;
  do {
    fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(InstanceLockError::open_failed);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(InstanceLockError::open_failed);
  }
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
  // The file is ours now; it stays empty.
  if (info.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return std::unexpected(InstanceLockError::open_failed);
  }
  return InstanceLock(fd);
}

}  // namespace qm::platform
