#include "lib/windowManager.h"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "lib/process-flags.h"
#include "platform/data-folder.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

// Long enough for the other thread's few short statements, short enough that
// a database held by a stuck process still gives an error the user sees.
constexpr int kBusyTimeoutMs = 5000;

constexpr std::array<DefaultRow, 15> kDefaultSoftwares{{
    {"WINWORD.EXE", "Word", true},
    {"EXCEL.EXE", "Excel", false},
    {"POWERPNT.EXE", "PowerPoint", true},
    {"ONENOTE.EXE", "OneNote", true},
    {"olk.exe", "Outlook", true},
    {"OUTLOOK.EXE", "Outlook 365", true},
    {"WebViewHost.exe", "Microsoft 365", true},
    {"notepad++.exe", "Notepad++", true},
    {"Notepad.exe", "Notepad", true},
    {"Wordpad.exe", "Wordpad", true},
    {"msedge.exe", "Microsoft Edge", false},
    {"chrome.exe", "Google Chrome", false},
    {"ApplicationFrameHost.exe", "WhatsApp", false},
    {"Messenger.exe", "Messenger", false},
    {"ms-teams.exe", "Microsoft Teams", true},
}};

constexpr std::array<DefaultRow, 2> kDefaultSettings{{
    {"auto_start_up", "Quillmate Auto Start-Up", true},
    {"user_space_rejoin_action", "User Inserted Space Auto Rejoin", true},
}};

// One table with the statements that create, fill and read it.
struct TableSpec {
  std::string_view name;
  std::string_view create;
  std::string_view insert;
  std::string_view count;
  std::string_view seeded_query;
  std::span<const DefaultRow> defaults;
};

constexpr TableSpec kSoftwaresTable{
    "softwares_list",
    "CREATE TABLE softwares_list (name TEXT,label TEXT,active BOOLEAN)",
    "INSERT INTO softwares_list (name,label,active) VALUES (?1,?2,?3)",
    "SELECT count(*) FROM softwares_list",
    "SELECT rowid AS id, name,label,active FROM softwares_list",
    kDefaultSoftwares,
};

constexpr TableSpec kSettingsTable{
    "settings",
    "CREATE TABLE settings (name TEXT,label TEXT,active BOOLEAN)",
    "INSERT INTO settings (name,label,active) VALUES (?1,?2,?3)",
    "SELECT count(*) FROM settings",
    "SELECT rowid AS id, name,label,active FROM settings",
    kDefaultSettings,
};

constexpr std::string_view kLoadSoftwaresQuery = "SELECT rowid AS id, name,label,active FROM softwares_list";
constexpr std::string_view kLoadSettingsQuery = "SELECT rowid AS id,name,label,active FROM settings";
constexpr std::string_view kTableExistsQuery =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";

// The connection's own error when it has one, else the failing result code alone.
std::string sqlite_error(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
    return fmt::format("{} (code {})", sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  }
  return fmt::format("{} (code {})", sqlite3_errstr(rc), rc);
}

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Compiles the whole text and binds the values; the SQLite error on failure.
std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql,
                                              std::span<const SqlValue> params) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  if (!statement) return std::unexpected(fmt::format("empty statement (code {})", SQLITE_MISUSE));
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const int bound = std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(statement.get(), index, value);
          } else {
            // A null data pointer would bind NULL; an empty text stays an empty text.
            const char* data = value.data() != nullptr ? value.data() : "";
            return sqlite3_bind_text64(statement.get(), index, data, value.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          }
        },
        params[i]);
    if (bound != SQLITE_OK) return std::unexpected(sqlite_error(db, bound));
  }
  return statement;
}

// Appends `text` with every ill-formed UTF-8 sequence replaced by U+FFFD,
// one replacement per maximal ill-formed subpart.
std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < length && i + good < text.size()) {
      const unsigned char next = byte(i + good);
      const bool ok = good == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == length) {
      out.append(text.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    i += good;
  }
  return out;
}

// A single whole number from a query.
std::expected<std::int64_t, std::string> query_count(Database& db, std::string_view sql,
                                                     std::span<const SqlValue> params = {}) {
  auto statement = prepare(db.get(), sql, params);
  if (!statement) return std::unexpected("Select row error: " + statement.error());
  const int rc = sqlite3_step(statement->get());
  if (rc != SQLITE_ROW) return std::unexpected("Select row error: " + sqlite_error(db.get(), rc));
  return sqlite3_column_int64(statement->get(), 0);
}

std::expected<bool, std::string> table_exists(Database& db, std::string_view table) {
  const std::array<SqlValue, 1> params{table};
  auto count = query_count(db, kTableExistsQuery, params);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

// Rolls an open transaction back unless it was committed.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!done_) (void)execute_sql(db_, "ROLLBACK");
  }
  std::expected<void, std::string> commit() {
    auto result = execute_sql(db_, "COMMIT");
    if (result) done_ = true;
    return result;
  }

 private:
  Database& db_;
  bool done_ = false;
};

// Creates the table when it is missing and inserts the default rows when it is
// really empty. The check and the filling form one write transaction, so two
// connections that both saw an empty table add the defaults once, and a failed
// seeding leaves no partial rows behind.
std::expected<std::vector<RowMap>, std::string> seed_table(Database& db, const TableSpec& table) {
  if (auto begun = execute_sql(db, "BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  Transaction transaction(db);

  auto exists = table_exists(db, table.name);
  if (!exists) return std::unexpected(exists.error());
  bool empty = true;
  if (!*exists) {
    if (auto created = execute_sql(db, table.create); !created) return std::unexpected(created.error());
  } else {
    auto count = query_count(db, table.count);
    if (!count) return std::unexpected(count.error());
    empty = *count == 0;
  }
  if (empty) {
    for (const DefaultRow& row : table.defaults) {
      const std::array<SqlValue, 3> params{row.name, row.label,
                                           std::string_view(row.active ? "true" : "false")};
      if (auto inserted = execute_sql(db, table.insert, params); !inserted) {
        return std::unexpected(inserted.error());
      }
    }
  }
  auto rows = select_rows(db, table.seeded_query);
  if (!rows) return rows;
  if (auto committed = transaction.commit(); !committed) return std::unexpected(committed.error());
  return rows;
}

// The program's threads use the file one operation at a time. SQLite's busy wait polls,
// and a thread that writes again at once can hold the file at every poll, so another
// thread's short statement could fail with "database is locked" after the whole busy
// time-out; waiting here for the other thread's operation to end cannot. The busy
// time-out still covers other processes.
std::mutex& database_turn() {
  static std::mutex turn;
  return turn;
}

// The file's connection for one operation, held with the process's turn at the file.
// The connection is closed before the turn passes on.
class Connection {
 public:
  explicit Connection(std::unique_lock<std::mutex> turn, Database db)
      : turn_(std::move(turn)), db_(std::move(db)) {}
  Database& db() { return db_; }

 private:
  std::unique_lock<std::mutex> turn_;
  Database db_;
};

std::expected<Connection, std::string> open_default_database() {
  std::unique_lock turn(database_turn());
  auto path = database_path();
  if (!path) return std::unexpected(path.error());
  auto db = open_database(path->string());
  if (!db) return std::unexpected(db.error());
  return Connection(std::move(turn), std::move(*db));
}

// Seeds only when the table is missing or empty: a query that failed on a
// table that exists (a lock held too long, a damaged file) reports its error
// and adds nothing.
std::expected<std::vector<RowMap>, std::string> load_table(std::string_view query, const TableSpec& table) {
  auto opened = open_default_database();
  if (!opened) return std::unexpected(opened.error());
  Database& db = opened->db();

  auto exists = table_exists(db, table.name);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto rows = select_rows(db, query);
    if (!rows || !rows->empty()) return rows;
  }
  return seed_table(db, table);
}

// Creates the folder with its parents unless the file system knows the path.
std::expected<void, std::string> ensure_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (!ec && fs::exists(status)) return {};
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Fail to create directories: " + ec.message());
  return {};
}

}  // namespace

std::span<const DefaultRow> default_softwares() {
  return kDefaultSoftwares;
}
std::span<const DefaultRow> default_settings() {
  return kDefaultSettings;
}

void Database::Closer::operator()(sqlite3* handle) const {
  sqlite3_close(handle);
}

std::expected<fs::path, std::string> app_data_dir() {
  auto root = platform::user_data_root();
  if (!root) return std::unexpected(root.error());
  fs::path folder = *root / "Quillmate";
  if (auto made = ensure_folder(folder); !made) return std::unexpected(made.error());
  return folder;
}

std::expected<fs::path, std::string> database_path() {
  if (!production_mode.load()) return fs::path("./db") / "./application.v2.4.db";
  auto data = app_data_dir();
  if (!data) return std::unexpected(data.error());
  fs::path folder = *data / "db";
  if (auto made = ensure_folder(folder); !made) return std::unexpected(made.error());
  return folder / "./application.v2.4.db";
}

std::expected<Database, std::string> open_database(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return std::unexpected("Database opening error: " + sqlite_error(raw, rc));
  // Two threads use the database at once; a short wait for the other's lock
  // keeps a transient lock from failing a load.
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

std::expected<void, std::string> execute_sql(Database& db, std::string_view sql,
                                             std::span<const SqlValue> params) {
  auto statement = prepare(db.get(), sql, params);
  if (!statement) return std::unexpected("Process sql error: " + statement.error());
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(statement->get());
  if (rc != SQLITE_DONE) return std::unexpected("Process sql error: " + sqlite_error(db.get(), rc));
  return {};
}

std::expected<std::vector<RowMap>, std::string> select_rows(Database& db, std::string_view sql,
                                                            std::span<const SqlValue> params) {
  auto statement = prepare(db.get(), sql, params);
  if (!statement) return std::unexpected("Select row error: " + statement.error());
  sqlite3_stmt* stmt = statement->get();
  std::vector<RowMap> rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    RowMap row;
    const int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      if (name == nullptr) continue;
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: row.insert_or_assign(name, sqlite3_column_int64(stmt, i)); break;
        case SQLITE_FLOAT: row.insert_or_assign(name, sqlite3_column_double(stmt, i)); break;
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          if (text == nullptr) break;  // out of memory: the column cannot be read
          row.insert_or_assign(name, utf8_lossy(std::string_view(text, std::strlen(text))));
          break;
        }
        case SQLITE_BLOB: {
          const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
          const int size = sqlite3_column_bytes(stmt, i);
          if (data == nullptr && size > 0) break;
          row.insert_or_assign(name, std::vector<unsigned char>(data, data + size));
          break;
        }
        default: break;  // NULL has no entry
      }
    }
    rows.push_back(std::move(row));
  }
  // A step that fails (a damaged page, a lock held too long) fails the whole
  // query: the rows before it are only part of the table.
  if (rc != SQLITE_DONE) return std::unexpected("Select row error: " + sqlite_error(db.get(), rc));
  return rows;
}

std::optional<ListRow> read_list_row(const RowMap& row) {
  if (row.empty()) return std::nullopt;
  ListRow out;

  const auto id = row.find("id");
  if (id == row.end()) return std::nullopt;
  if (const auto* integer = std::get_if<std::int64_t>(&id->second)) {
    out.id = static_cast<std::uint64_t>(*integer);
  } else if (const auto* real = std::get_if<double>(&id->second)) {
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    if (std::isnan(*real) || *real <= 0.0) {
      out.id = 0;
    } else if (*real >= kLimit) {
      out.id = std::numeric_limits<std::uint64_t>::max();
    } else {
      out.id = static_cast<std::uint64_t>(*real);
    }
  } else if (const auto* text = std::get_if<std::string>(&id->second)) {
    std::uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), parsed);
    out.id = error == std::errc{} && end == text->data() + text->size() ? parsed : 0;
  } else {
    return std::nullopt;
  }

  for (auto [column, field] : {std::pair{"name", &out.name}, std::pair{"label", &out.label}}) {
    const auto found = row.find(column);
    if (found == row.end()) return std::nullopt;
    const auto* text = std::get_if<std::string>(&found->second);
    if (text == nullptr) return std::nullopt;
    *field = *text;
  }

  const auto active = row.find("active");
  if (active == row.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&active->second)) {
    out.active = *text == "true";
  } else if (const auto* integer = std::get_if<std::int64_t>(&active->second)) {
    out.active = *integer == 1;
  } else {
    out.active = false;
  }
  return out;
}

std::expected<std::vector<RowMap>, std::string> seed_softwares_list(Database& db) {
  return seed_table(db, kSoftwaresTable);
}

std::expected<std::vector<RowMap>, std::string> seed_settings(Database& db) {
  return seed_table(db, kSettingsTable);
}

std::expected<std::vector<RowMap>, std::string> load_softwares_list() {
  return load_table(kLoadSoftwaresQuery, kSoftwaresTable);
}

std::expected<std::vector<RowMap>, std::string> load_settings() {
  return load_table(kLoadSettingsQuery, kSettingsTable);
}

std::expected<void, std::string> delete_software(std::string_view id) {
  auto opened = open_default_database();
  if (!opened) return std::unexpected(opened.error());
  Database& db = opened->db();
  const std::array<SqlValue, 1> params{id};
  auto deleted = execute_sql(db, "DELETE FROM softwares_list WHERE rowid = ?1", params);
  if (!deleted) return std::unexpected("Failed to delete rows: " + deleted.error());
  always_print("Successfully deleted");
  return {};
}

std::expected<std::optional<std::string>, std::string> software_label_by_id(std::string_view id) {
  auto opened = open_default_database();
  if (!opened) return std::unexpected(opened.error());
  Database& db = opened->db();
  const std::array<SqlValue, 1> params{id};
  auto rows = select_rows(db, "SELECT label FROM softwares_list WHERE rowid = ?1", params);
  if (!rows) return std::unexpected("Failed to retrieve software label by id: " + rows.error());
  if (rows->empty()) return std::nullopt;
  const auto label = rows->front().find("label");
  if (label == rows->front().end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&label->second);
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::expected<void, std::string> add_software(std::string_view name, std::string_view label) {
  auto opened = open_default_database();
  if (!opened) return std::unexpected(opened.error());
  Database& db = opened->db();
  // The check and the insert are one write transaction: another connection
  // adding the same name waits until this one has committed, then finds the row.
  if (auto begun = execute_sql(db, "BEGIN IMMEDIATE"); !begun) {
    return std::unexpected("Failed to check for duplicates: " + begun.error());
  }
  Transaction transaction(db);
  const std::array<SqlValue, 1> lookup{name};
  auto listed = select_rows(db, "SELECT rowid FROM softwares_list WHERE name = ?1", lookup);
  if (!listed) return std::unexpected("Failed to check for duplicates: " + listed.error());
  if (!listed->empty()) return std::unexpected(fmt::format("App '{}' already exists in the list.", name));
  const std::array<SqlValue, 3> values{name, label, std::int64_t{1}};
  auto inserted = execute_sql(db, "INSERT INTO softwares_list (name,label,active) VALUES (?1,?2,?3)", values);
  if (!inserted) return std::unexpected("Failed to add the app: " + inserted.error());
  if (auto committed = transaction.commit(); !committed) {
    return std::unexpected("Failed to add the app: " + committed.error());
  }
  always_print("Added the app successfully");
  return {};
}

std::expected<void, std::string> set_software_active(std::uint64_t id, bool active) {
  auto opened = open_default_database();
  if (!opened) return std::unexpected(opened.error());
  Database& db = opened->db();
  const std::array<SqlValue, 2> params{std::int64_t{active ? 1 : 0}, static_cast<std::int64_t>(id)};
  return execute_sql(db, "UPDATE softwares_list SET active = ?1 WHERE rowid = ?2", params);
}

std::expected<void, std::string> set_setting_active(std::uint64_t id, bool active) {
  auto opened = open_default_database();
  if (!opened) return std::unexpected(opened.error());
  Database& db = opened->db();
  const std::array<SqlValue, 2> params{std::int64_t{active ? 1 : 0}, static_cast<std::int64_t>(id)};
  return execute_sql(db, "UPDATE settings SET active = ?1 WHERE rowid = ?2", params);
}

}  // namespace qm
