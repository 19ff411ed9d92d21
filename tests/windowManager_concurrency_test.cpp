// The start-up worker and the GUI thread use the database at the same time:
// neither may see an error caused by the other, nor may default rows be added twice.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/settings-map.h"
#include "lib/windowManager.h"
#include "support/app-database.h"

namespace {

using qm::ListRow;
using qm::test::AppDatabaseTest;
using qm::test::list_rows;
using qm::test::RawDatabase;
using qm::test::ScopedEnv;

// Collects failures from any thread; gtest assertions are reported once the threads are joined.
class Failures {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    list_.push_back(std::move(what));
  }
  template <typename T>
  bool check(const std::expected<T, std::string>& result, const std::string& what) {
    if (!result) add(what + ": " + result.error());
    return result.has_value();
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
};

// A default row listed more than once, or a row list that is not whole.
std::string duplicate_defaults(const std::vector<ListRow>& rows) {
  std::map<std::string, int> seen;
  for (const auto& row : rows) ++seen[row.name];
  for (const auto& row : qm::default_softwares()) {
    if (seen[std::string(row.name)] > 1) return std::string(row.name);
  }
  return {};
}

// A journal kept by triggers on softwares_list: every insert and delete, in the order the
// writes were committed (one writer holds the file at a time), starting with the rows
// listed when it is made.
constexpr const char* kJournal =
    "CREATE TABLE journal (seq INTEGER PRIMARY KEY, op TEXT, name TEXT);"
    "INSERT INTO journal (op,name) SELECT 'insert', name FROM softwares_list ORDER BY rowid;"
    "CREATE TRIGGER journal_insert AFTER INSERT ON softwares_list "
    "BEGIN INSERT INTO journal (op,name) VALUES ('insert', new.name); END;"
    "CREATE TRIGGER journal_delete AFTER DELETE ON softwares_list "
    "BEGIN INSERT INTO journal (op,name) VALUES ('delete', old.name); END;";

// Replays the journal: an insert of a name that is listed at that moment is a duplicate.
std::vector<std::string> duplicate_inserts(RawDatabase& raw) {
  std::vector<std::string> found;
  std::map<std::string, int> listed;
  for (const auto& entry : raw.column("SELECT seq || ':' || op || ':' || name FROM journal ORDER BY seq")) {
    const auto first = entry.find(':'), second = entry.find(':', first + 1);
    const std::string op = entry.substr(first + 1, second - first - 1), name = entry.substr(second + 1);
    if (op == "insert" && listed[name]++ > 0) found.push_back("inserted while listed: " + entry);
    if (op == "delete" && listed[name]-- == 0) found.push_back("deleted while not listed: " + entry);
  }
  return found;
}

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::size_t count = 0;
  for (std::string next; std::getline(in, next);) count += next == line;
  return count;
}

// Both threads start on a missing file at the same moment: each sees the
// complete default tables, which hold their rows once.
TEST_F(AppDatabaseTest, TwoThreadsOnAFirstStartSeedOnce) {
  constexpr int kRounds = 25;
  Failures failures;
  for (int round = 0; round < kRounds; ++round) {
    const auto folder = root() / ("round" + std::to_string(round));
    ScopedEnv appdata("APPDATA", folder.string());
    std::barrier start(2);
    auto worker = [&](int thread) {
      start.arrive_and_wait();
      for (int step = 0; step < 2; ++step) {
        if ((thread + step) % 2 == 0) {
          auto rows = qm::load_settings();
          if (failures.check(rows, "load_settings") && list_rows(*rows).size() != 2) {
            failures.add("settings rows: " + std::to_string(rows->size()));
          }
        } else {
          auto rows = qm::load_softwares_list();
          if (failures.check(rows, "load_softwares_list") && list_rows(*rows).size() != 15) {
            failures.add("application rows: " + std::to_string(rows->size()));
          }
        }
      }
    };
    std::thread first(worker, 0), second(worker, 1);
    first.join();
    second.join();
    RawDatabase raw(folder / "Quillmate" / "db" / "application.v2.4.db");
    EXPECT_EQ(raw.column("SELECT count(*) FROM softwares_list"), std::vector<std::string>{"15"});
    EXPECT_EQ(raw.column("SELECT count(*) FROM settings"), std::vector<std::string>{"2"});
  }
  EXPECT_EQ(failures.list(), std::vector<std::string>{});
}

// Loads, adds, switches and deletes on two threads, with every application
// deleted now and then so that refills race with the other thread's loads,
// while a third thread reads the enabled-application list as the window sensor does.
//
// Each thread deletes by the ids of a list it loaded a moment before, and a new row gets
// one more than the largest id present, so ids come back: after thread 0 removed every
// row and a load refilled the table, they start again from the same numbers. A list that
// outlived such a change can name a row the other thread has just added; the delete
// removes that row, and the other thread's second add of its name then rightly succeeds.
// Whether a second add was a duplicate is therefore judged by the file's own record of
// inserts and deletes, not by what a thread saw.
TEST_F(AppDatabaseTest, LoadsAddsTogglesAndDeletesOnTwoThreadsNeverFailOrDuplicate) {
  constexpr int kIterations = 60;
  ASSERT_TRUE(qm::load_softwares_list());
  {
    RawDatabase raw(db_file());
    ASSERT_EQ(raw.exec(kJournal), "");
  }
  Failures failures;
  std::atomic<int> adds{0}, deletes{0}, readds{0};
  std::atomic<bool> writers_done{false};
  std::barrier start(3);

  auto writer = [&](int thread) {
    start.arrive_and_wait();
    for (int i = 0; i < kIterations; ++i) {
      const std::string name = "t" + std::to_string(thread) + "-" + std::to_string(i);
      auto rows = qm::load_softwares_list();
      if (failures.check(rows, "load_softwares_list")) {
        if (auto twice = duplicate_defaults(list_rows(*rows)); !twice.empty()) {
          failures.add("default row listed twice: " + twice);
        }
      }
      auto settings = qm::load_settings();
      if (failures.check(settings, "load_settings") && settings->size() != 2) {
        failures.add("settings rows: " + std::to_string(settings->size()));
      }
      if (failures.check(qm::add_software(name, name), "add_software")) ++adds;
      // Succeeds only when the first row was deleted meanwhile; the journal tells.
      auto duplicate = qm::add_software(name, name);
      if (duplicate) {
        ++readds;
      } else if (duplicate.error() != "App '" + name + "' already exists in the list.") {
        failures.add("second add of " + name + ": " + duplicate.error());
      }
      failures.check(qm::set_software_active(1 + static_cast<std::uint64_t>(i % 15), i % 2 == 0),
                     "set_software_active");
      rows = qm::load_softwares_list();
      if (failures.check(rows, "load_softwares_list")) {
        for (const auto& row : list_rows(*rows)) {
          if (row.name != name) continue;
          const std::string id = std::to_string(row.id);
          failures.check(qm::software_label_by_id(id), "software_label_by_id");
          failures.check(qm::set_software_active(row.id, false), "set_software_active");
          if (failures.check(qm::delete_software(id), "delete_software")) ++deletes;
        }
      }
      failures.check(qm::update_enabled_apps(), "update_enabled_apps");
      if (thread == 0 && i % 30 == 29) {
        // Every application removed, as a user could; the next load refills.
        if (auto all = qm::load_softwares_list(); failures.check(all, "load_softwares_list")) {
          for (const auto& row : list_rows(*all)) {
            if (failures.check(qm::delete_software(std::to_string(row.id)), "delete_software")) ++deletes;
          }
        }
      }
    }
  };
  auto reader = [&] {
    start.arrive_and_wait();
    while (!writers_done.load()) {
      const auto list = qm::working_window_list();
      std::size_t bytes = 0;
      for (const auto& name : *list) bytes += name.size();
      if (list->size() > 0 && bytes == 0) failures.add("empty names in the list");
      std::this_thread::yield();
    }
  };

  testing::internal::CaptureStdout();
  std::thread first(writer, 0), second(writer, 1), sensor(reader);
  first.join();
  second.join();
  writers_done.store(true);
  sensor.join();
  const std::string output = testing::internal::GetCapturedStdout();

  EXPECT_EQ(failures.list(), std::vector<std::string>{});
  EXPECT_EQ(adds.load(), 2 * kIterations);
  // Every success line is written whole, once per successful call.
  EXPECT_EQ(count_lines(output, "Added the app successfully"),
            static_cast<std::size_t>(adds.load() + readds.load()));
  EXPECT_EQ(count_lines(output, "Successfully deleted"), static_cast<std::size_t>(deletes.load()));

  auto rows = qm::load_softwares_list();
  ASSERT_TRUE(rows) << rows.error();
  const auto read = list_rows(*rows);
  EXPECT_EQ(duplicate_defaults(read), "");
  for (const auto& row : read) EXPECT_EQ(row.name.rfind("t", 0), std::string::npos) << row.name;
  RawDatabase raw(db_file());
  EXPECT_EQ(raw.column("SELECT count(*) FROM settings"), std::vector<std::string>{"2"});
  // No add, and no refill, ever inserted a name that was listed; each successful add is one insert.
  EXPECT_EQ(duplicate_inserts(raw), std::vector<std::string>{});
  EXPECT_EQ(raw.column("SELECT count(*) FROM journal WHERE op = 'insert' AND name GLOB 't[01]-*'"),
            std::vector<std::string>{std::to_string(adds.load() + readds.load())});
}

// Two adds of one name at the same moment: one adds the row, the other finds it.
TEST_F(AppDatabaseTest, TwoAddsOfOneNameAtOnceAddItOnce) {
  constexpr int kRounds = 200;
  ASSERT_TRUE(qm::load_softwares_list());
  Failures failures;
  testing::internal::CaptureStdout();
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "race-" + std::to_string(round);
    std::barrier start(2);
    std::expected<void, std::string> results[2];
    auto adder = [&](int which) {
      start.arrive_and_wait();
      results[which] = qm::add_software(name, name);
    };
    std::thread first(adder, 0), second(adder, 1);
    first.join();
    second.join();
    const int added = int{results[0].has_value()} + int{results[1].has_value()};
    if (added != 1) failures.add(name + " added " + std::to_string(added) + " times");
    for (const auto& result : results) {
      if (!result && result.error() != "App '" + name + "' already exists in the list.") {
        failures.add(name + ": " + result.error());
      }
    }
  }
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures.list(), std::vector<std::string>{});
  EXPECT_EQ(count_lines(output, "Added the app successfully"), static_cast<std::size_t>(kRounds));
  RawDatabase raw(db_file());
  EXPECT_EQ(raw.column("SELECT count(*) FROM softwares_list WHERE name LIKE 'race-%'"),
            std::vector<std::string>{std::to_string(kRounds)});
  // Rows keep the table's own shape: an added row is on, stored as the integer 1.
  EXPECT_EQ(raw.column("SELECT DISTINCT typeof(active) || ':' || active FROM softwares_list "
                       "WHERE name LIKE 'race-%'"),
            std::vector<std::string>{"integer:1"});
}

}  // namespace
