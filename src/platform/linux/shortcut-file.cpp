// Shortcut files through liblnk over a libbfio file handle.
#include <libbfio.h>
#include <liblnk.h>

#include <memory>
#include <vector>

#include "platform/shortcut-file.h"

namespace qm::platform {

namespace {

// Returns what, with liblnk's message appended when there is one, and frees the error so the same
// variable can be passed to the next call.
std::string lnk_error_text(liblnk_error_t*& error, const char* what) {
  std::string text = what;
  if (error != nullptr) {
    char buffer[512] = {};
    if (liblnk_error_sprint(error, buffer, sizeof buffer) > 0) text += std::string(": ") + buffer;
    liblnk_error_free(&error);
  }
  return text;
}

// Frees the libbfio handle on scope exit, including every early error return.
struct BfioHandle {
  libbfio_handle_t* handle = nullptr;
  ~BfioHandle() {
    if (handle != nullptr) libbfio_handle_free(&handle, nullptr);
  }
};

// Closes the file only after a successful open, and frees it after closing, in that order.
struct LnkFile {
  liblnk_file_t* file = nullptr;
  bool open = false;
  ~LnkFile() {
    if (open) liblnk_file_close(file, nullptr);
    if (file != nullptr) liblnk_file_free(&file, nullptr);
  }
};

}  // namespace

// Reads the local base path stored in a shortcut file: nullopt when the shortcut has none or it is
// empty, an error text when the file cannot be read as a shortcut. liblnk reads the file through
// the libbfio handle, which knows only its name.
std::expected<std::optional<std::string>, std::string> shortcut_local_base_path(
    const std::filesystem::path& file) {
  const std::string name = file.string();
  BfioHandle io;
  libbfio_error_t* bfio_error = nullptr;
  if (libbfio_file_initialize(&io.handle, &bfio_error) != 1 ||
      libbfio_file_set_name(io.handle, name.c_str(), name.size(), &bfio_error) != 1) {
    // The libbfio error is only freed; the caller gets a fixed message.
    libbfio_error_free(&bfio_error);
    return std::unexpected("cannot open the shortcut file");
  }
  LnkFile lnk;
  liblnk_error_t* error = nullptr;
  if (liblnk_file_initialize(&lnk.file, &error) != 1) return std::unexpected(lnk_error_text(error, "liblnk"));
  if (liblnk_file_open_file_io_handle(lnk.file, io.handle, LIBLNK_OPEN_READ, &error) != 1) {
    return std::unexpected(lnk_error_text(error, "not a readable shortcut"));
  }
  lnk.open = true;
  std::size_t size = 0;
  // A negative result is an error and zero means no local path is stored; either that or a size of
  // 0 yields nullopt.
  const int has = liblnk_file_get_utf8_local_path_size(lnk.file, &size, &error);
  if (has < 0) return std::unexpected(lnk_error_text(error, "unreadable local path"));
  if (has == 0 || size == 0) return std::nullopt;
  std::vector<std::uint8_t> text(size);
  if (liblnk_file_get_utf8_local_path(lnk.file, text.data(), text.size(), &error) != 1) {
    return std::unexpected(lnk_error_text(error, "unreadable local path"));
  }
  // The size counts the end-of-string character; anything after an early NUL is not the path.
  std::string path(reinterpret_cast<const char*>(text.data()), text.size());
  // Cuts at the first NUL. Example: a size of 6 for "C:\ab" plus its terminator leaves the 5
  // characters.
  path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace qm::platform
