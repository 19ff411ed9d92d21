// quillmate-sign: signs installers so the update check will start them.
//   quillmate-sign keygen PRIVATE.pem PUBLIC.pem   a new key pair (the private file mode 0600)
//   quillmate-sign sign PRIVATE.pem FILE [SIG]     writes the raw 64-byte signature (FILE.sig)
//   quillmate-sign verify PUBLIC.pem FILE [SIG]    checks it, as the program does
// The installation setting QUILLMATE_SIGNING_KEY holds PUBLIC.pem's text; publish FILE.sig
// beside FILE. The stock tool does the same:
//   openssl genpkey -algorithm ed25519 -out PRIVATE.pem
//   openssl pkey -in PRIVATE.pem -pubout -out PUBLIC.pem
//   openssl pkeyutl -sign -inkey PRIVATE.pem -rawin -in FILE -out FILE.sig
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/code-signature.h"

namespace {

int usage() {
  std::fputs(
      "usage: quillmate-sign keygen PRIVATE.pem PUBLIC.pem\n"
      "       quillmate-sign sign PRIVATE.pem FILE [SIGNATURE]\n"
      "       quillmate-sign verify PUBLIC.pem FILE [SIGNATURE]\n",
      stderr);
  return 2;
}

// Only a regular file (or a link to one) reads: a folder opens as a stream too and would
// read as empty content, and a pipe would block or give whatever its writer sends.
bool read_file(const std::string& path, std::string& out) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return !in.bad();
}

// Written anew with the given mode; an existing file is replaced, never written through a link.
bool write_file(const std::string& path, std::string_view bytes, mode_t mode) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "quillmate-sign: %s\n", text.c_str());
  return 1;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& command = args[0];
  if (command == "keygen" && args.size() == 3) {
    auto pair = qm::signature::generate_key_pair();
    if (!pair) return fail(pair.error());
    if (!write_file(args[1], pair->private_pem, 0600)) return fail("cannot write " + args[1] + ": " + std::strerror(errno));
    if (!write_file(args[2], pair->public_pem, 0644)) return fail("cannot write " + args[2] + ": " + std::strerror(errno));
    return 0;
  }
  if ((command == "sign" || command == "verify") && (args.size() == 3 || args.size() == 4)) {
    std::string key;
    std::string file;
    if (!read_file(args[1], key)) return fail("cannot read " + args[1]);
    if (!read_file(args[2], file)) return fail("cannot read " + args[2]);
    const std::string signature_path = args.size() == 4 ? args[3] : args[2] + ".sig";
    if (command == "sign") {
      auto signature = qm::signature::sign(key, bytes_of(file));
      if (!signature) return fail(signature.error());
      const std::string_view raw(reinterpret_cast<const char*>(signature->data()), signature->size());
      if (!write_file(signature_path, raw, 0644)) return fail("cannot write " + signature_path);
      return 0;
    }
    std::string signature;
    if (!read_file(signature_path, signature)) return fail("cannot read " + signature_path);
    if (auto checked = qm::signature::verify(key, bytes_of(file), bytes_of(signature)); !checked) {
      return fail(checked.error());
    }
    std::puts("signature good");
    return 0;
  }
  return usage();
}
