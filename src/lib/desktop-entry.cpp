#include "lib/desktop-entry.h"

#include <optional>

#include "lib/utf8-text.h"

namespace qm {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The escapes of a string value: \s \n \t \r \\; any other backslash stays as it is.
std::string unescape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[i + 1]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default: out.append(value.substr(i, 2));
    }
    ++i;
  }
  return out;
}

struct EntryKeys {
  std::optional<std::string> type, exec, name;
};

// The untranslated keys of the group "Desktop Entry"; the first value of a key counts.
std::expected<EntryKeys, std::string> entry_keys(std::string_view text) {
  EntryKeys keys;
  bool in_entry = false, seen_entry = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) return std::unexpected("a group header without its ]");
      const std::string_view group = line.substr(1, close - 1);
      // A second "Desktop Entry" group is not the entry any more.
      in_entry = group == "Desktop Entry" && !seen_entry;
      seen_entry = seen_entry || in_entry;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::unexpected("a line that is neither a key nor a group");
    if (!in_entry) continue;
    const std::string_view key = trim_blanks(line.substr(0, equals));
    const std::string_view value = trim_blanks(line.substr(equals + 1));
    std::optional<std::string>* slot = key == "Type" ? &keys.type
                                       : key == "Exec" ? &keys.exec
                                       : key == "Name" ? &keys.name
                                                       : nullptr;
    if (slot != nullptr && !*slot) *slot = unescape_value(value);
  }
  if (!seen_entry) return std::unexpected("no [Desktop Entry] group");
  return keys;
}

// "NAME=value" as env takes it: a name of letters, digits and '_' that does not start with a digit.
bool is_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  if (word.front() >= '0' && word.front() <= '9') return false;
  for (char c : word.substr(0, equals)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_env(std::string_view program) {
  return program == "env" || program == "/usr/bin/env" || program == "/bin/env";
}

}  // namespace

std::expected<std::vector<std::string>, std::string> split_exec_line(std::string_view exec) {
  std::vector<std::string> args;
  std::string word;
  bool in_word = false, quoted = false, in_quotes = false;
  const auto finish = [&] {
    // A word that was only field codes is dropped; a quoted empty word stays.
    if (in_word && (!word.empty() || quoted)) args.push_back(word);
    word.clear();
    in_word = quoted = false;
  };
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (in_quotes) {
      if (c == '"') {
        in_quotes = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' || exec[i + 1] == '\\')) {
        word.push_back(exec[++i]);
      } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
        // Quoting is undone first, then "%%" is a literal '%', inside the quotes too.
        word.push_back('%');
        ++i;
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (is_blank(c) || c == '\n' || c == '\r') {
      finish();
      continue;
    }
    in_word = true;
    if (c == '"') {
      in_quotes = quoted = true;
    } else if (c == '%') {
      if (i + 1 == exec.size()) return std::unexpected("a % at the end of Exec");
      if (exec[i + 1] == '%') {
        word.push_back('%');
        ++i;
      } else {
        // A field code stands for values only the launcher knows: dropped, its whole
        // character with it, so no part of a character is left behind.
        bool valid = false;
        i += utf8::unit_length(exec, i + 1, valid);
      }
    } else {
      word.push_back(c);
    }
  }
  if (in_quotes) return std::unexpected("an unterminated quote in Exec");
  finish();
  return args;
}

std::expected<DesktopLauncher, std::string> read_desktop_launcher(std::string_view text) {
  if (!utf8::is_valid(text)) return std::unexpected("not UTF-8 text");
  auto keys = entry_keys(text);
  if (!keys) return std::unexpected(keys.error());
  if (keys->type && *keys->type != "Application") return std::unexpected("not an application launcher");
  if (!keys->exec || keys->exec->empty()) return std::unexpected("no Exec line");
  auto args = split_exec_line(*keys->exec);
  if (!args) return std::unexpected(args.error());
  std::size_t first = 0;
  if (first < args->size() && is_env((*args)[first])) {
    ++first;
    while (first < args->size() && is_assignment((*args)[first])) ++first;
    if (first < args->size() && (*args)[first].starts_with('-')) {
      return std::unexpected("env with options in Exec");
    }
  }
  if (first == args->size() || (*args)[first].empty()) return std::unexpected("no program in Exec");
  DesktopLauncher launcher;
  launcher.program = (*args)[first];
  launcher.name = keys->name.value_or("");
  return launcher;
}

}  // namespace qm
