// The application list and the settings, kept in one SQLite database file in
// the per-user data folder. Every operation opens its own connection and
// closes it before it returns; nothing is cached between calls. Operations on
// different threads of the process take turns, one connection at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace qm {

// The value of one result column: Integer, Float, Text or Blob.
using ColumnValue = std::variant<std::int64_t, double, std::string, std::vector<unsigned char>>;

// One result row: column name -> value. A NULL column has no entry.
using RowMap = std::map<std::string, ColumnValue, std::less<>>;

// A value bound to a statement parameter (?1, ?2, ...).
using SqlValue = std::variant<std::int64_t, std::string_view>;

// One row of softwares_list or settings.
struct ListRow {
  std::uint64_t id = 0;
  std::string name;
  std::string label;
  bool active = false;

  bool operator==(const ListRow&) const = default;
};

// One constant default row.
struct DefaultRow {
  std::string_view name;
  std::string_view label;
  bool active;
};

std::span<const DefaultRow> default_softwares();
std::span<const DefaultRow> default_settings();

// An open connection; closed when dropped.
class Database {
 public:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  sqlite3* get() const { return handle_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* handle) const;
  };
  std::unique_ptr<sqlite3, Closer> handle_;
};

// The data folder "Quillmate" under the per-user data root, created when missing.
std::expected<std::filesystem::path, std::string> app_data_dir();

// The database file: in the data folder's "db" folder (created when missing) in
// production mode, "./db/./application.v2.4.db" in development mode.
std::expected<std::filesystem::path, std::string> database_path();

// Opens (and creates when missing) the database file; every connection waits
// a while for another connection's lock instead of failing at once.
std::expected<Database, std::string> open_database(const std::string& path);

// Runs one statement that yields no rows.
std::expected<void, std::string> execute_sql(Database& db, std::string_view sql,
                                             std::span<const SqlValue> params = {});

// Runs one query; its rows in the order SQLite returns them. A step that
// fails is the query's error: no part of the rows is returned.
std::expected<std::vector<RowMap>, std::string> select_rows(Database& db, std::string_view sql,
                                                            std::span<const SqlValue> params = {});

// Converts one row; none when a column is missing or of a kind that does not convert.
std::optional<ListRow> read_list_row(const RowMap& row);

// Create the table when it is missing and fill it with its default rows when it
// is empty; the rows of the whole table.
std::expected<std::vector<RowMap>, std::string> seed_softwares_list(Database& db);
std::expected<std::vector<RowMap>, std::string> seed_settings(Database& db);

// The whole table; a missing or empty table is seeded first.
std::expected<std::vector<RowMap>, std::string> load_softwares_list();
std::expected<std::vector<RowMap>, std::string> load_settings();

// id: the row's id as decimal text.
std::expected<void, std::string> delete_software(std::string_view id);
std::expected<std::optional<std::string>, std::string> software_label_by_id(std::string_view id);

// Adds an enabled row; fails when the name (exact letter case) is listed already.
std::expected<void, std::string> add_software(std::string_view name, std::string_view label);

std::expected<void, std::string> set_software_active(std::uint64_t id, bool active);

// Switches the settings row with this rowid on or off (active stored as the integer 1
// or 0); an id that matches no row changes nothing.
std::expected<void, std::string> set_setting_active(std::uint64_t id, bool active);

}  // namespace qm
