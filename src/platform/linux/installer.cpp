/*
 * Checks a downloaded installer's signature and starts it from a sealed in-memory copy, so the
 * bytes that run are the bytes that were checked. verify_installer opens the file without
 * following a final link and copies it into a memfd. It seals the memfd against writes and size
 * changes, maps it and passes the mapping to signature::verify; on success a VerifiedInstaller
 * owns the sealed descriptor. start_installer consumes that object and spawns the copy through
 * /proc/self/fd in a new session, then reaps it on a detached thread. read_signature_file reads a
 * small signature file under the same opening rules.
 */
#include "platform/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "lib/code-signature.h"

// Passed to posix_spawn, so the installer gets this process's environment.
extern char** environ;

namespace qm::platform {

namespace {

// Where the sealed copy sits in the new process; it runs as /proc/self/fd/<this>, which
// also lets a script's interpreter open it.
constexpr int installer_fd_in_child = 3;

// Builds "what: <strerror text>"; the error number is passed in because errno may change between
// the failing call and this one.
std::string system_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Owns one descriptor and closes it on scope exit unless release hands it on; -1 means it holds
// none. Copying is deleted so no descriptor can be closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Loops because write may take fewer bytes than asked; EINTR retries, and a zero-byte write counts
// as failure so the loop cannot spin. On failure errno is left from the failing write for the
// caller's message.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads to end of file in 64 KiB pieces and checks the limit after each piece: exactly limit bytes
// succeed, one more fails. Example: with limit 4096, a 5000-byte file arrives in one read and is
// rejected.
std::expected<std::vector<std::uint8_t>, std::string> read_all(int fd, std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t piece[65536];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error("cannot read", errno));
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), piece, piece + n);
    if (bytes.size() > limit) return std::unexpected(std::string("the file is too large"));
  }
}

// MAP_FAILED marks "nothing mapped", which also covers an empty copy where mmap is skipped, so
// munmap runs only for a real mapping.
struct Mapping {
  void* address = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (address != MAP_FAILED) ::munmap(address, size);
  }
};

}  // namespace

// The moved-from object is left with -1, so only one destructor closes the memfd.
VerifiedInstaller::VerifiedInstaller(VerifiedInstaller&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

VerifiedInstaller& VerifiedInstaller::operator=(VerifiedInstaller&& other) noexcept {
  if (this != &other) {
    // Drops the descriptor held before taking over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

VerifiedInstaller::~VerifiedInstaller() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<VerifiedInstaller, std::string> verify_installer(const std::filesystem::path& installer,
                                                               std::span<const std::uint8_t> signature,
                                                               std::string_view public_key_pem) {
  // Refuses outright instead of handing an empty key to the verifier.
  if (public_key_pem.empty()) return std::unexpected(std::string("no signing key is configured"));
  // O_NOFOLLOW refuses a symbolic link as the last path component; O_NONBLOCK keeps open from
  // hanging on a FIFO, which the S_ISREG check below then rejects.
  Fd file(::open(installer.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(system_error("cannot open " + installer.string(), errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_error("cannot read " + installer.string(), errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(installer.string() + " is not a regular file");

  // MFD_ALLOW_SEALING is required for the F_ADD_SEALS call below; MFD_CLOEXEC keeps the copy out
  // of children except through the explicit dup2 in start_installer.
  Fd sealed(::memfd_create("quillmate-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (sealed.get() < 0) return std::unexpected(system_error("cannot make the installer's copy", errno));
  {
    std::uint8_t piece[65536];
    for (;;) {
      const ssize_t n = ::read(file.get(), piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(system_error("cannot read " + installer.string(), errno));
      if (n == 0) break;
      if (!write_all(sealed.get(), piece, static_cast<std::size_t>(n))) {
        return std::unexpected(system_error("cannot copy the installer", errno));
      }
    }
  }
  // Mode 0500 lets the copy be executed through /proc/self/fd. The seals forbid any further write,
  // growth or shrink, and F_SEAL_SEAL forbids changing the seals, so the content is fixed before
  // it is checked.
  if (::fchmod(sealed.get(), 0500) != 0 ||
      ::fcntl(sealed.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(system_error("cannot seal the installer's copy", errno));
  }

  // The signature is checked over the sealed bytes themselves: what runs is what was checked.
  struct stat copy {};
  // The size comes from the sealed copy, not the source, because the source may have changed while
  // it was being copied.
  if (::fstat(sealed.get(), &copy) != 0) return std::unexpected(system_error("cannot read the copy", errno));
  Mapping mapping;
  mapping.size = static_cast<std::size_t>(copy.st_size);
  std::span<const std::uint8_t> bytes;
  // mmap refuses a zero length, so an empty copy is verified as an empty span.
  if (mapping.size > 0) {
    mapping.address = ::mmap(nullptr, mapping.size, PROT_READ, MAP_PRIVATE, sealed.get(), 0);
    if (mapping.address == MAP_FAILED) return std::unexpected(system_error("cannot read the copy", errno));
    bytes = {static_cast<const std::uint8_t*>(mapping.address), mapping.size};
  }
  if (auto checked = signature::verify(public_key_pem, bytes, signature); !checked) {
    return std::unexpected(checked.error());
  }
  // Only reached after the signature check passed.
  if (::fchmod(file.get(), 0700) != 0) return std::unexpected(system_error("cannot make it executable", errno));
  // The sealed descriptor moves into the result; every earlier return lets both Fd destructors
  // close their descriptors.
  return VerifiedInstaller(sealed.release(), installer);
}

// Takes the installer by value, so the caller's object is moved in and its descriptor closes when
// this returns; the child keeps its own copy at descriptor 3.
std::expected<pid_t, std::string> start_installer(VerifiedInstaller installer) {
  // A moved-from VerifiedInstaller holds -1.
  if (installer.fd() < 0) return std::unexpected(std::string("no installer"));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // An empty mask and default dispositions for every catchable signal keep the child from
  // inheriting this process's blocked or ignored signals, such as the set end_process_on_signals
  // blocks. SIGKILL and SIGSTOP are removed because their dispositions cannot be set.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  // dup2 to another number leaves the child's copy open across exec (the flag is per descriptor).
  posix_spawn_file_actions_adddup2(&actions, installer.fd(), installer_fd_in_child);
  // Standard input reads from /dev/null, standard output writes there, and the dup2 below sends
  // standard error to the same place.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  // The path is resolved inside the child after the dup2, so it names the sealed copy.
  const std::string program = "/proc/self/fd/" + std::to_string(installer_fd_in_child);
  // argv[0] shows the original path; the string must outlive the posix_spawn call.
  std::string shown = installer.path().string();
  char* argv[] = {shown.data(), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number rather than setting errno.
  if (error != 0) return std::unexpected(system_error("cannot start the installer", error));
  // Nobody waits for the installer; this reaps it when it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

// Returns the file's raw bytes as a string, at most 4096 of them, under the same O_NOFOLLOW and
// regular-file rules as verify_installer.
std::expected<std::string, std::string> read_signature_file(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(system_error("cannot open " + path.string(), errno));
  struct stat info {};
  // A failing fstat is reported the same way as a file that is not regular.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(path.string() + " is not a regular file");
  }
  auto bytes = read_all(file.get(), 4096);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace qm::platform
