// Test support for the application database: an isolated data root for each
// test, and direct access to the file the program uses.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/process-flags.h"
#include "lib/settings-map.h"
#include "lib/windowManager.h"
#include "support/x-session.h"

namespace qm::test {

// Sets (or, with nullopt, removes) one environment variable; the old value is back on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A connection of the test's own, beside the program's, to prepare and inspect the file.
class RawDatabase {
 public:
  explicit RawDatabase(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  // Runs statements; the error message, or empty on success.
  std::string exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string text = message ? message : "error";
    sqlite3_free(message);
    return text;
  }

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Every test gets its own data root (APPDATA) and runs in production mode.
class AppDatabaseTest : public ::testing::Test {
 protected:
  AppDatabaseTest() : appdata_("APPDATA", dir_.path()) { qm::production_mode.store(true); }
  ~AppDatabaseTest() override { qm::production_mode.store(true); }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path db_file() const { return root() / "Quillmate" / "db" / "application.v2.4.db"; }

 private:
  TempDir dir_;
  ScopedEnv appdata_;
};

// The rows as ListRow values; rows that do not convert are dropped.
inline std::vector<ListRow> list_rows(const std::vector<RowMap>& rows) {
  std::vector<ListRow> out;
  for (const auto& row : rows) {
    if (auto converted = read_list_row(row)) out.push_back(*converted);
  }
  return out;
}

// The enabled-application list of the data root `appdata` as the settings window's Add
// Application leaves it: the default rows and these names (each its own label).
inline void enable_applications(const std::string& appdata, const std::vector<std::string>& names) {
  ScopedEnv env("APPDATA", appdata);
  production_mode = true;
  ASSERT_TRUE(update_enabled_apps());
  for (const auto& name : names) {
    const auto added = add_software(name, name);
    ASSERT_TRUE(added) << added.error();
  }
}

}  // namespace qm::test
