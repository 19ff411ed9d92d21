// Fetches one file by URL into a folder over HTTPS, reporting whole-number percentages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qm {

// Called with each whole percentage once, rising, never with 0.
using DownloadProgress = std::function<void(std::int32_t)>;

// Each piece of the body is at most this long and is written before the next arrives.
inline constexpr std::size_t download_buffer_size = 81'920;

// Downloads `url` into `folder` (which must exist) under the last segment of the URL's
// path, as written there. Gives the stored file's path, or an error text:
//   "Url Parsing Error: …", "File name error", "Error: …" (no connection, TLS, a status
//   outside 200–299, the file), "Error: File access error." (no declared length),
//   "Fail downloading full package." (the body ended early; the part stays in the file).
// A file of the declared length already there is given back without reading the body.
// An answer outside 200–299 creates and empties no file. Blocks the calling thread for
// the whole transfer; there is no overall time limit (a transfer that stalls for two
// minutes ends with an error).
std::expected<std::filesystem::path, std::string> download_file(std::filesystem::path folder, std::string url,
                                                                DownloadProgress progress);

// The file name `download_file` stores `url` under: the last segment of its path exactly as
// written (escapes kept; no query or fragment). "Url Parsing Error: …" when the URL does not
// parse; "File name error" when the segment is empty, "." or "..", or holds a separator
// ("/" or "\") or a NUL, so the name always stays inside the destination folder.
std::expected<std::string, std::string> download_file_name(std::string_view url);

}  // namespace qm
