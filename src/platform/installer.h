// Checking a downloaded installer's signature and starting it, with no gap between the
// two: the bytes are copied into a sealed in-memory file, the signature is checked over
// that copy, and that same copy is what runs. Nothing can change it in between, not even
// a process of the same user writing to the downloaded file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qm::platform {

// A sealed copy of an installer whose signature has been checked. Move-only.
class VerifiedInstaller {
 public:
  VerifiedInstaller() = default;
  VerifiedInstaller(int sealed_fd, std::filesystem::path path) : fd_(sealed_fd), path_(std::move(path)) {}
  VerifiedInstaller(VerifiedInstaller&& other) noexcept;
  VerifiedInstaller& operator=(VerifiedInstaller&& other) noexcept;
  VerifiedInstaller(const VerifiedInstaller&) = delete;
  VerifiedInstaller& operator=(const VerifiedInstaller&) = delete;
  ~VerifiedInstaller();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Reads the regular file at `installer` (a link is refused), seals a copy of its bytes
// and checks `signature` (the raw 64 bytes) over the copy with the Ed25519 public key in
// `public_key_pem`. On success the downloaded file is made executable for its owner only
// (mode 0700). An error text for a file that does not read, an empty key, or a signature
// that is missing, malformed or does not match.
std::expected<VerifiedInstaller, std::string> verify_installer(const std::filesystem::path& installer,
                                                               std::span<const std::uint8_t> signature,
                                                               std::string_view public_key_pem);

// Starts the checked copy as a new process: no arguments (argument 0 is the downloaded
// file's path), standard input, output and error on /dev/null, the working folder
// inherited, a session of its own, no shell. Does not wait; the process is reaped when
// it ends, so no zombie stays behind. Gives its process id or an error text.
std::expected<pid_t, std::string> start_installer(VerifiedInstaller installer);

// The raw bytes of a signature file: a regular file (a link is refused) of at most a few
// hundred bytes; the caller checks the length.
std::expected<std::string, std::string> read_signature_file(const std::filesystem::path& path);

}  // namespace qm::platform
