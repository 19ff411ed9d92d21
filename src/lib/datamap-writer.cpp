#include "lib/datamap-writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "lib/openssl-handles.h"

namespace qm::datamap {

namespace {

// Bytes 0..3 are not read; they name the format for a person with a hex viewer.
constexpr std::uint8_t magic[4] = {'Q', 'M', 'A', 'P'};

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The tree of reversed shorthands as it is built: nodes in one pool refer to
// their children by index, so that neither building, writing nor freeing it
// recurses; a shorthand is as deep as it is long.
struct DocumentTree {
  struct Node {
    std::vector<std::pair<char, std::size_t>> children;  // in order of insertion
    std::optional<std::string> output;
  };
  std::vector<Node> nodes = std::vector<Node>(1);  // the root first

  std::size_t child(std::size_t node, char key) {
    for (const auto& [k, id] : nodes[node].children) {
      if (k == key) return id;
    }
    nodes.emplace_back();
    nodes[node].children.emplace_back(key, nodes.size() - 1);
    return nodes.size() - 1;
  }
};

// The JSON object of the root and everything below it, depth first with a
// stack of the objects still open.
void append_members(std::string& out, const DocumentTree& tree) {
  struct Open {
    std::size_t node;
    std::size_t next_child = 0;
  };
  std::vector<Open> open;
  const auto enter = [&](std::size_t id) {
    out.push_back('{');
    if (tree.nodes[id].output) {
      out += "\"o>\":";
      append_json_string(out, *tree.nodes[id].output);
    }
    open.push_back({id});
  };
  enter(0);
  while (!open.empty()) {
    Open& top = open.back();
    const DocumentTree::Node& node = tree.nodes[top.node];
    if (top.next_child == node.children.size()) {
      out.push_back('}');
      open.pop_back();
      continue;
    }
    const auto& [key, child] = node.children[top.next_child];
    if (top.next_child > 0 || node.output) out.push_back(',');
    ++top.next_child;
    append_json_string(out, std::string_view(&key, 1));
    out.push_back(':');
    enter(child);
  }
}

// Typed text is matched byte by byte after ASCII capitals are made small, so
// a shorthand must be printable ASCII without capitals to ever match.
std::optional<std::string> input_fault(std::string_view input) {
  if (input.empty()) return "empty shorthand";
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') return "the shorthand has a capital letter, which typed text never matches";
    if (c < 0x20 || c > 0x7e) {
      return "the shorthand has a character outside printable ASCII, which typed text never matches";
    }
  }
  return std::nullopt;
}

// The loader reads no document that holds a shorthand longer than
// max_shorthand_bytes. `stored` is the shorthand's length as the file holds
// it, `added` the spaces the writer put around what the list gave.
std::optional<std::string> length_fault(std::size_t stored, std::size_t added) {
  if (stored <= max_shorthand_bytes) return std::nullopt;
  return fmt::format("the shorthand has {} characters; the program loads shorthands of at most {}{}",
                     stored - added, max_shorthand_bytes - added, added > 0 ? " as whole words" : "");
}

std::optional<std::string> output_fault(std::string_view output) {
  if (output.empty()) return "empty replacement";
  for (const char ch : output) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return "the replacement has a control character";
  }
  return std::nullopt;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Why the name cannot take the new file: only a regular file or a link (the
// link itself is replaced, never what it leads to) gives way; a folder, a
// named pipe, a device or a socket is left alone. Nothing there is opened, so
// a pipe without a reader never blocks the writer.
std::optional<std::string> target_fault(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fmt::format("cannot write {}: {}", path.string(), std::strerror(errno));
  }
  if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) return std::nullopt;
  const char* what = S_ISDIR(info.st_mode)                            ? "a folder"
                     : S_ISFIFO(info.st_mode)                         ? "a named pipe"
                     : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                     : S_ISSOCK(info.st_mode)                         ? "a socket"
                                                                      : "not a file";
  return fmt::format("cannot write {}: it is {}; only a regular file or a new one is written", path.string(),
                     what);
}

template <typename Each>
void for_each_line(std::string_view text, Each&& each) {
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!each(++number, line)) return;
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> gzip(std::string_view bytes, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(std::string("gzip: cannot start the compressor"));
  }
  std::vector<std::uint8_t> out(deflateBound(&stream, bytes.size()) + 64);
  std::size_t offered = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.avail_in == 0 && offered < bytes.size()) {
      const std::size_t count = std::min<std::size_t>(bytes.size() - offered, UINT_MAX);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offered));
      stream.avail_in = static_cast<uInt>(count);
      offered += count;
    }
    if (stream.total_out == out.size()) out.resize(out.size() * 2);
    const std::size_t room = std::min<std::size_t>(out.size() - stream.total_out, UINT_MAX);
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(room);
    status = deflate(&stream, offered == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_BUF_ERROR) status = Z_OK;
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::unexpected(std::string("gzip: compression failed"));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> seal(const DatamapAesKey& key,
                                                           std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> file(header_size + plaintext.size());
  std::copy(std::begin(magic), std::end(magic), file.begin());
  std::uint8_t* nonce = file.data() + nonce_offset;
  if (RAND_bytes(nonce, static_cast<int>(nonce_size)) != 1) {
    return std::unexpected(std::string("no random bytes for the nonce"));
  }
  const openssl::CipherContext cipher = openssl::new_cipher_context();
  const auto failed = [] { return std::unexpected(std::string("AES-256-GCM encryption failed")); };
  if (cipher.get() == nullptr ||
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
      EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return failed();
  }
  constexpr std::size_t piece = std::size_t{1} << 30;
  for (std::size_t at = 0; at < plaintext.size(); at += piece) {
    const int length = static_cast<int>(std::min(piece, plaintext.size() - at));
    int written = 0;
    if (EVP_EncryptUpdate(cipher.get(), file.data() + header_size + at, &written, plaintext.data() + at,
                          length) != 1 ||
        written != length) {
      return failed();
    }
  }
  unsigned char tail[16];
  int tail_length = 0;
  if (EVP_EncryptFinal_ex(cipher.get(), tail, &tail_length) != 1 || tail_length != 0 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                          file.data() + tag_offset) != 1) {
    return failed();
  }
  return file;
}

std::expected<std::vector<std::uint8_t>, std::string> pack_document(const DatamapAesKey& key,
                                                                    std::string_view document, int level) {
  auto compressed = gzip(document, level);
  if (!compressed) return std::unexpected(compressed.error());
  return seal(key, *compressed);
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes) {
  // A name of our own beside the target, created exclusively and never
  // through a link: whatever already lies at any name is left alone, and two
  // writers to one target never share a file. The last rename wins.
  if (auto fault = target_fault(path)) return std::unexpected(*fault);
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::uint8_t random[8];
    if (RAND_bytes(random, sizeof random) != 1) {
      return std::unexpected(
          fmt::format("cannot write {}: no random bytes for a temporary name", path.string()));
    }
    std::string name = "." + path.filename().string() + ".";
    for (const std::uint8_t b : random) name += fmt::format("{:02x}", b);
    temporary = folder / (name + ".partial");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("cannot write {}: {}", temporary.string(), std::strerror(errno)));
    }
  }
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: no free temporary name", path.string()));
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  // Looked at again, as something may have taken the name while the file was written.
  std::optional<std::string> fault = error == 0 ? target_fault(path) : std::nullopt;
  // rename replaces the name itself: a link at the target is replaced, its target left as it was.
  if (error == 0 && !fault && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0 || fault) {
    ::unlink(temporary.c_str());
    if (fault) return std::unexpected(*fault);
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(error)));
  }
  return {};
}

std::string tree_document(std::span<const Shorthand> shorthands) {
  DocumentTree tree;
  std::size_t longest = 0;
  for (const Shorthand& entry : shorthands) {
    std::size_t node = 0;
    for (auto c = entry.input.rbegin(); c != entry.input.rend(); ++c) node = tree.child(node, *c);
    tree.nodes[node].output = entry.output;
    longest = std::max(longest, entry.input.size());
  }
  std::string out = fmt::format("{{\"longest_input_io\":{},\"root\":", longest);
  append_members(out, tree);
  out.push_back('}');
  return out;
}

std::expected<std::vector<Shorthand>, std::string> parse_list(std::string_view text, bool whole_words) {
  std::vector<Shorthand> entries;
  std::unordered_map<std::string, std::size_t> seen;  // input -> line number
  std::string error;
  for_each_line(text, [&](std::size_t number, std::string_view line) {
    if (!is_utf8(line)) {
      error = fmt::format("line {}: not valid UTF-8", number);
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return true;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      error = fmt::format("line {}: no TAB between the shorthand and its replacement", number);
      return false;
    }
    if (line.find('\t', tab + 1) != std::string_view::npos) {
      error = fmt::format("line {}: more than one TAB (shorthand<TAB>replacement expected)", number);
      return false;
    }
    Shorthand entry{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))};
    const std::size_t added = whole_words ? 2 : 0;  // the spaces around a whole word
    std::optional<std::string> fault = input_fault(entry.input);
    if (!fault) fault = length_fault(entry.input.size() + added, added);
    if (!fault) fault = output_fault(entry.output);
    if (fault) {
      error = fmt::format("line {}: {}", number, *fault);
      return false;
    }
    if (whole_words) {
      entry.input = " " + entry.input + " ";
      entry.output = " " + entry.output + " ";
    }
    const auto [at, fresh] = seen.emplace(entry.input, number);
    if (!fresh) {
      error = fmt::format("line {}: the shorthand is already on line {}", number, at->second);
      return false;
    }
    entries.push_back(std::move(entry));
    return true;
  });
  if (!error.empty()) return std::unexpected(error);
  return entries;
}

std::expected<std::vector<Shorthand>, std::string> parse_codespell(std::string_view text) {
  std::vector<Shorthand> entries;
  std::unordered_map<std::string, bool> seen;
  std::string error;
  for_each_line(text, [&](std::size_t number, std::string_view line) {
    line = trim_spaces(line);
    const std::size_t arrow = line.find("->");
    if (arrow == std::string_view::npos || line.find(',') != std::string_view::npos || !is_utf8(line)) {
      return true;
    }
    std::string input(trim_spaces(line.substr(0, arrow)));
    const std::string_view output = trim_spaces(line.substr(arrow + 2));
    for (char& c : input) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (input_fault(input) || input.find(' ') != std::string::npos || output_fault(output)) return true;
    // A misspelling the file could not hold is no entry to pass over: the whole file would not load.
    if (auto fault = length_fault(input.size() + 2, 2)) {
      error = fmt::format("line {}: {}", number, *fault);
      return false;
    }
    if (!seen.emplace(input, true).second) return true;
    entries.push_back({" " + input + " ", " " + std::string(output) + " "});
    return true;
  });
  if (!error.empty()) return std::unexpected(error);
  return entries;
}

}  // namespace qm::datamap
