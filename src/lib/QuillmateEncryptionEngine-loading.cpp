#include "lib/QuillmateEncryptionEngine-loading.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lib/QuillmateEncryptionEngine.h"
#include "lib/ReverseTree.h"
#include "lib/process-flags.h"
#include "lib/utf8-text.h"

namespace qm {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t windows_epoch_offset = 11644473600;

std::uint64_t windows_file_time(std::int64_t seconds, std::uint32_t nanoseconds) {
  const std::int64_t since_1601 = seconds + windows_epoch_offset;
  if (since_1601 < 0) return 0;
  return static_cast<std::uint64_t>(since_1601) * 10'000'000u + nanoseconds / 100u;
}

std::string text_or_empty(const std::string& bytes) {
  return utf8::is_valid(bytes) ? bytes : std::string();
}

std::vector<std::string>& found_files() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

std::string debug_text(const directoryInformation& entry) {
  return fmt::format(
      "directoryInformation {{ path: {}, name: {}, extention: {}, creation_time: {}, last_access_time: {}, "
      "last_write_time: {}, file_size: {} }}",
      utf8::debug_quoted(entry.path), utf8::debug_quoted(entry.name), utf8::debug_quoted(entry.extention),
      entry.creation_time, entry.last_access_time, entry.last_write_time, entry.file_size);
}

std::optional<std::vector<directoryInformation>> scan_directory(std::string_view folder,
                                                                std::optional<std::string_view> extension) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path where{std::string(folder)};
  if (!fs::is_directory(where, error) || error) return std::nullopt;
  fs::directory_iterator listing(where, error);
  if (error) return std::nullopt;

  std::vector<directoryInformation> found;
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) break;
    const fs::path& path = listing->path();
    std::error_code kind_error;
    if (fs::is_directory(path, kind_error)) continue;  // follows links
    // path::extension() gives "" for ".map" and "." for "a.": no extension text in both.
    std::string suffix = path.filename().extension().native();
    if (!suffix.empty()) suffix.erase(0, 1);
    suffix = text_or_empty(suffix);
    if (extension && suffix != *extension) continue;

    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) continue;
    directoryInformation entry;
    entry.path = utf8::lossy(path.native());
    entry.name = text_or_empty(path.filename().native());
    entry.extention = std::move(suffix);
    if (info.stx_mask & STATX_BTIME) {
      entry.creation_time = windows_file_time(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
    }
    entry.last_access_time = windows_file_time(info.stx_atime.tv_sec, info.stx_atime.tv_nsec);
    entry.last_write_time = windows_file_time(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    entry.file_size = info.stx_size;
    entry.location = path;
    found.push_back(std::move(entry));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const directoryInformation& a, const directoryInformation& b) {
                     return a.last_write_time < b.last_write_time;
                   });
  return found;
}

std::vector<std::string> collect_datamap_names(const std::vector<directoryInformation>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const directoryInformation& entry : entries) {
    debug_print("Datamap Name: {}", entry.name);
    if (debug_on()) debug_print("Access Datamap: {}", debug_text(entry));
    names.push_back(entry.name);
  }
  return names;
}

std::vector<std::string>& datamap_files() {
  return found_files();
}

std::expected<void, std::string> load_datamaps_from(std::string_view folder, ReverseTree& tree,
                                                    const DatamapDocumentSeen& seen) {
  auto entries = scan_directory(folder, "map");
  if (!entries) return std::unexpected(std::string("Data map directory accessing error!"));
  if (entries->empty()) return std::unexpected(std::string("Datamap files access error!"));
  datamap_files() = collect_datamap_names(*entries);
  for (const directoryInformation& entry : *entries) {
    if (auto made = datamap_key_init(); !made) return std::unexpected(made.error());
    auto document = read_datamap_file(*datamap_key(), entry.location);
    if (!document) return std::unexpected(document.error());
    if (seen) seen(entry, document->root);
    reverse_tree_load(tree, document->root);
  }
  reverse_tree_compact(tree);
  return {};
}

std::expected<void, std::string> load_datamaps() {
  return load_datamaps_from("./map-data/", dictionary_tree());
}

}  // namespace qm
