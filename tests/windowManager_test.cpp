/*
 * Tests the database layer that keeps two tables, settings and softwares_list: first-start
 * seeding, adds, deletes, flag switches, label lookups, the conversion of stored rows into ListRow
 * values, the error texts of each layer, where the file lives in each mode, and how failing files,
 * locks and damaged pages are reported. Each test drives the qm functions, then often reads the
 * file through a RawDatabase connection of its own, so the checks see what was stored and not only
 * what was returned. Some tests change process-wide state (the production_mode flag, environment
 * variables, the working directory) and restore it before they end.
 */
#include "lib/windowManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "lib/process-flags.h"
#include "lib/settings-map.h"
#include "support/app-database.h"

namespace {

namespace fs = std::filesystem;
using qm::ColumnValue;
using qm::ListRow;
using qm::RowMap;
using qm::test::AppDatabaseTest;
using qm::test::list_rows;
using qm::test::RawDatabase;
using qm::test::ScopedEnv;
using qm::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the rows a freshly seeded table should read back as: the defaults in their order, with
// ids counting up from 1 because the seed inserts them one by one into an empty table. For the 15
// software defaults this gives ids 1 to 15, the last matching the id 15 checked at index 14.
std::vector<ListRow> expected_rows(std::span<const qm::DefaultRow> defaults) {
  std::vector<ListRow> out;
  std::uint64_t id = 1;
  for (const auto& row : defaults)
    out.push_back({id++, std::string(row.name), std::string(row.label), row.active});
  return out;
}

// The label of a row, failing the test when the lookup itself fails.
std::optional<std::string> label_of(const char* id) {
  // The result has two layers: the outer one fails when the lookup itself fails, the inner
  // optional is empty when no row has a usable label.
  auto label = qm::software_label_by_id(id);
  EXPECT_TRUE(label) << label.error();
  // On a failed lookup the test is already marked failed, and returning no label still lets the
  // caller's comparison run.
  return label ? *label : std::nullopt;
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The buffer is sized from the file's length, so the comparison covers every byte that is on
  // disk.
  std::string bytes(fs::file_size(file), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A first start creates the file, both tables with the exact statements and the
// default rows with ids from 1, their flags stored as the texts "true"/"false".
TEST_F(AppDatabaseTest, FirstStartCreatesBothTablesWithTheirDefaultRows) {
  // No file exists yet, so this first call must create the folders, the file and the table, and
  // seed the settings.
  auto settings = qm::load_settings();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(list_rows(*settings), expected_rows(qm::default_settings()));
  ASSERT_EQ(settings->size(), 2u);
  EXPECT_EQ(settings->at(0).at("active"), ColumnValue(std::string("true")));

  auto softwares = qm::load_softwares_list();
  ASSERT_TRUE(softwares) << softwares.error();
  EXPECT_EQ(list_rows(*softwares), expected_rows(qm::default_softwares()));
  ASSERT_EQ(softwares->size(), 15u);
  // The maps keep each column as stored: the name as text, the seeded flag as the text "false",
  // and the id as an integer.
  EXPECT_EQ(softwares->at(0).at("name"), ColumnValue(std::string("WINWORD.EXE")));
  EXPECT_EQ(softwares->at(1).at("active"), ColumnValue(std::string("false")));
  EXPECT_EQ(softwares->at(14).at("id"), ColumnValue(std::int64_t{15}));

  RawDatabase raw(db_file());
  // Only the two CREATE statements exist, with no id column and no index, so the ids that readers
  // return must come from the rowid.
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{"CREATE TABLE settings (name TEXT,label TEXT,active BOOLEAN)",
                                      "CREATE TABLE softwares_list (name TEXT,label TEXT,active BOOLEAN)"}));
  // Row 2 is seeded as off; its type shows that the seed writes flags as text, while add_software
  // writes the integer 1.
  EXPECT_EQ(raw.column("SELECT typeof(active) FROM softwares_list WHERE rowid = 2"),
            std::vector<std::string>{"text"});

  // A second load reads the rows and adds none.
  auto again = qm::load_softwares_list();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(list_rows(*again), expected_rows(qm::default_softwares()));
}

TEST_F(AppDatabaseTest, DefaultTablesHoldTheirRowsInOrder) {
  ASSERT_EQ(qm::default_softwares().size(), 15u);
  ASSERT_EQ(qm::default_settings().size(), 2u);
  // Index 12 pins the order of the defaults as well as their contents; its name and its label
  // differ.
  EXPECT_EQ(qm::default_softwares()[12].name, "ApplicationFrameHost.exe");
  EXPECT_EQ(qm::default_softwares()[12].label, "WhatsApp");
  EXPECT_FALSE(qm::default_softwares()[12].active);
  EXPECT_EQ(qm::default_settings()[1].label, "User Inserted Space Auto Rejoin");
}

TEST_F(AppDatabaseTest, AfterEveryAppWasDeletedTheNextLoadRefillsFromIdOne) {
  ASSERT_TRUE(qm::load_softwares_list());
  ASSERT_TRUE(qm::add_software("gedit", "gedit"));
  auto rows = qm::load_softwares_list();
  ASSERT_TRUE(rows);
  // Every row is deleted by the id it was read with, leaving the table empty but still present.
  for (const auto& row : list_rows(*rows)) ASSERT_TRUE(qm::delete_software(std::to_string(row.id)));
  EXPECT_EQ(RawDatabase(db_file()).column("SELECT count(*) FROM softwares_list"),
            std::vector<std::string>{"0"});

  // An empty table is seeded again, and the ids restart at 1 because SQLite gives the first row of
  // an empty table rowid 1.
  auto refilled = qm::load_softwares_list();
  ASSERT_TRUE(refilled) << refilled.error();
  EXPECT_EQ(list_rows(*refilled), expected_rows(qm::default_softwares()));
}

// A settings table that exists but holds no row is filled, not a permanent failure.
TEST_F(AppDatabaseTest, ExistingEmptySettingsTableIsSeeded) {
  {
    RawDatabase raw(db_file());
    // Only the CREATE runs, leaving the state a first start would leave if it stopped between
    // creating the table and seeding it.
    ASSERT_EQ(raw.exec("CREATE TABLE settings (name TEXT,label TEXT,active BOOLEAN)"), "");
  }
  auto rows = qm::load_settings();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(list_rows(*rows), expected_rows(qm::default_settings()));
  auto again = qm::load_settings();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->size(), 2u);
}

TEST_F(AppDatabaseTest, TablesWithRowsAreReadAsTheyAre) {
  {
    RawDatabase raw(db_file());
    // Each table already has one row, so neither is seeded; the text 'false' and the integer 1
    // each read as the matching flag.
    ASSERT_EQ(raw.exec("CREATE TABLE settings (name TEXT,label TEXT,active BOOLEAN);"
                       "INSERT INTO settings VALUES ('user_space_rejoin_action', 'Rejoin', 'false');"
                       "CREATE TABLE softwares_list (name TEXT,label TEXT,active BOOLEAN);"
                       "INSERT INTO softwares_list VALUES ('xterm', 'XTerm', 1);"),
              "");
  }
  auto settings = qm::load_settings();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(list_rows(*settings), (std::vector<ListRow>{{1, "user_space_rejoin_action", "Rejoin", false}}));
  auto softwares = qm::load_softwares_list();
  ASSERT_TRUE(softwares) << softwares.error();
  EXPECT_EQ(list_rows(*softwares), (std::vector<ListRow>{{1, "xterm", "XTerm", true}}));
}

TEST_F(AppDatabaseTest, AddSoftwareRejectsTheExactNameOnly) {
  ASSERT_TRUE(qm::load_softwares_list());
  // The success message must be printed exactly once, followed by a newline.
  testing::internal::CaptureStdout();
  auto added = qm::add_software("gedit", "gedit");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Added the app successfully\n");
  ASSERT_TRUE(added) << added.error();

  struct Case {
    const char* name;
    const char* error;  // empty: added
  };
  const Case cases[] = {
      {"gedit", "App 'gedit' already exists in the list."},
      {"WINWORD.EXE", "App 'WINWORD.EXE' already exists in the list."},
      {"GEdit", ""},
      {"winword.exe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = qm::add_software(c.name, "label");
    if (*c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
  }
  auto rows = qm::load_softwares_list();
  ASSERT_TRUE(rows);
  const auto read = list_rows(*rows);
  // The 15 defaults, plus gedit, plus the two names that differ in case, make 18; the two rejected
  // adds left no row.
  ASSERT_EQ(read.size(), 18u);
  EXPECT_EQ(read[15], (ListRow{16, "gedit", "gedit", true}));
  EXPECT_EQ(read[16].name, "GEdit");
  EXPECT_EQ(read[17].name, "winword.exe");
  // Row 16 is the gedit that was added; an added row is stored as the integer 1.
  EXPECT_EQ(
      RawDatabase(db_file()).column("SELECT typeof(active) || active FROM softwares_list WHERE rowid = 16"),
      std::vector<std::string>{"integer1"});
}

// Names and labels are values, never statement text.
TEST_F(AppDatabaseTest, QuotesAndStatementTextInNamesAreStoredLiterally) {
  ASSERT_TRUE(qm::load_softwares_list());
  // The name holds quotes and a whole statement; storing it unchanged and then finding it as a
  // duplicate shows that it travels as a bound value.
  const std::string name = "x'); DROP TABLE softwares_list; --";
  const std::string label = "it's \"quoted\" ?1";
  ASSERT_TRUE(qm::add_software(name, label));
  auto again = qm::add_software(name, label);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "App '" + name + "' already exists in the list.");
  auto rows = qm::load_softwares_list();
  ASSERT_TRUE(rows);
  EXPECT_EQ(list_rows(*rows).back(), (ListRow{16, name, label, true}));
  EXPECT_EQ(label_of("16"), std::optional<std::string>(label));
  // The whole text is compared as one id value, so no row matches: the call succeeds, and the
  // table keeps its 16 rows.
  ASSERT_TRUE(qm::delete_software("16 OR 1=1"));
  EXPECT_EQ(list_rows(*qm::load_softwares_list()).size(), 16u);
}

// An empty name is a value like any other: stored as empty text, found as a duplicate.
TEST_F(AppDatabaseTest, EmptyNameIsStoredAsTextAndFoundAgain) {
  ASSERT_TRUE(qm::load_softwares_list());
  // Default-built views have zero size; they must still be bound as empty text rather than NULL,
  // which the typeof check confirms.
  ASSERT_TRUE(qm::add_software(std::string_view{}, std::string_view{}));
  auto again = qm::add_software("", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "App '' already exists in the list.");
  EXPECT_EQ(RawDatabase(db_file()).column(
                "SELECT typeof(name) || typeof(label) FROM softwares_list WHERE rowid = 16"),
            std::vector<std::string>{"texttext"});
  EXPECT_EQ(list_rows(*qm::load_softwares_list()).back(), (ListRow{16, "", "", true}));
}

TEST_F(AppDatabaseTest, SetSoftwareActiveStoresIntegersAndTouchesOnlyTheApplicationTable) {
  ASSERT_TRUE(qm::load_settings());
  ASSERT_TRUE(qm::load_softwares_list());
  ASSERT_TRUE(qm::set_software_active(2, true));  // seeded "false"
  ASSERT_TRUE(qm::set_software_active(1, false));
  // Ids that match no row, including the largest 64-bit value, succeed and change nothing, as the
  // later count of 15 rows shows.
  ASSERT_TRUE(qm::set_software_active(999, true));
  ASSERT_TRUE(qm::set_software_active(std::numeric_limits<std::uint64_t>::max(), true));

  const auto rows = list_rows(*qm::load_softwares_list());
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_FALSE(rows[0].active);
  EXPECT_TRUE(rows[1].active);
  RawDatabase raw(db_file());
  // Row 1 was switched off and row 2 on, and both are now integers; row 3 was never switched and
  // keeps its seeded text.
  EXPECT_EQ(raw.column("SELECT typeof(active) || active FROM softwares_list WHERE rowid <= 3"),
            (std::vector<std::string>{"integer0", "integer1", "texttrue"}));
  // Id 2 of settings was not changed by the switch of softwares_list row 2.
  ASSERT_TRUE(qm::set_software_active(2, false));
  EXPECT_EQ(raw.column("SELECT active FROM settings"), (std::vector<std::string>{"true", "true"}));
}

TEST_F(AppDatabaseTest, UnknownIdsSucceedAndChangeNothing) {
  ASSERT_TRUE(qm::load_softwares_list());
  // The ids are zero, one past the last row, negative, not a number, and empty. Each delete still
  // prints its message and succeeds, and each lookup finds no label.
  for (const char* id : {"0", "16", "-1", "abc", ""}) {
    SCOPED_TRACE(id);
    testing::internal::CaptureStdout();
    auto deleted = qm::delete_software(id);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Successfully deleted\n");
    EXPECT_TRUE(deleted) << deleted.error();
    auto label = qm::software_label_by_id(id);
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(*label, std::nullopt);
  }
  EXPECT_EQ(list_rows(*qm::load_softwares_list()), expected_rows(qm::default_softwares()));
  // Row 3 is still present with its label, so none of the deletes above removed it.
  EXPECT_EQ(label_of("3"), std::optional<std::string>("PowerPoint"));
}

TEST_F(AppDatabaseTest, LabelThatIsNotTextGivesNone) {
  RawDatabase raw(db_file());
  // The three rows get ids 1 to 3 from their rowids: a NULL label, a blob label and a number.
  ASSERT_EQ(raw.exec("CREATE TABLE softwares_list (name TEXT,label TEXT,active BOOLEAN);"
                     "INSERT INTO softwares_list VALUES ('a', NULL, 1), ('b', X'00', 1), ('c', 7, 1);"),
            "");
  // Neither NULL nor a blob counts as a label, so the lookup succeeds with no value.
  for (const char* id : {"1", "2"}) {
    auto label = qm::software_label_by_id(id);
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(*label, std::nullopt) << id;
  }
  // TEXT affinity stores the number 7 as the text "7".
  EXPECT_EQ(label_of("3"), std::optional<std::string>("7"));
}

// The flag is on only for the text "true" and the integer 1, whatever else the column holds.
TEST_F(AppDatabaseTest, MixedStorageClassesOfActiveReadAsTheFlag) {
  // Each case is a literal inserted into the BOOLEAN column, the storage class SQLite gives it,
  // and whether it should read as on.
  struct Case {
    const char* literal;
    const char* stored;  // typeof() after NUMERIC affinity
    bool on;
  };
  // A BOOLEAN column has NUMERIC affinity: '1' and 1.0 are stored as the integer 1 and read as on,
  // 1.5 stays real, and text that does not look numeric stays text.
  const Case cases[] = {
      {"'true'", "text", true},  {"'false'", "text", false}, {"1", "integer", true},
      {"0", "integer", false},   {"2", "integer", false},    {"-1", "integer", false},
      {"'TRUE'", "text", false}, {"'True'", "text", false},  {"' true'", "text", false},
      {"'1'", "integer", true},  {"1.0", "integer", true},   {"1.5", "real", false},
      {"X'01'", "blob", false},  {"'yes'", "text", false},
  };
  RawDatabase raw(db_file());
  ASSERT_EQ(raw.exec("CREATE TABLE softwares_list (name TEXT,label TEXT,active BOOLEAN)"), "");
  for (const auto& c : cases) {
    ASSERT_EQ(raw.exec(std::string("INSERT INTO softwares_list VALUES ('app', 'l', ") + c.literal + ")"), "");
  }
  // A final row with a NULL flag has to come back from the load as a row map, even though it
  // cannot become a ListRow.
  ASSERT_EQ(raw.exec("INSERT INTO softwares_list VALUES ('null', 'l', NULL)"), "");

  auto rows = qm::load_softwares_list();
  ASSERT_TRUE(rows) << rows.error();
  // Every inserted row is returned, including the one with the NULL flag, so the load does not
  // drop rows it cannot convert.
  ASSERT_EQ(rows->size(), std::size(cases) + 1);
  EXPECT_EQ(raw.column("SELECT typeof(active) FROM softwares_list").at(0), "text");
  const auto types = raw.column("SELECT typeof(active) FROM softwares_list");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].literal);
    EXPECT_EQ(types[i], cases[i].stored);
    const auto row = qm::read_list_row(rows->at(i));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->active, cases[i].on);
  }
  // A row with a NULL flag does not convert at all; it is not read as off.
  EXPECT_EQ(qm::read_list_row(rows->back()), std::nullopt);  // NULL active
}

TEST(ReadListRow, ConvertsEachColumnAsItsKindAllows) {
  // Builds a row map holding only the columns that are given; a missing optional leaves its column
  // out, which is how select_rows represents NULL.
  const auto row = [](std::optional<ColumnValue> id, std::optional<ColumnValue> name,
                      std::optional<ColumnValue> label, std::optional<ColumnValue> active) {
    RowMap map;
    if (id) map.emplace("id", *id);
    if (name) map.emplace("name", *name);
    if (label) map.emplace("label", *label);
    if (active) map.emplace("active", *active);
    return map;
  };
  const ColumnValue text_name = std::string("n");
  const ColumnValue on = std::int64_t{1};
  const ColumnValue blob = std::vector<unsigned char>{1};
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    RowMap input;
    std::optional<std::uint64_t> id;  // nullopt: the row does not convert
  };
  // Ids convert by kind: an integer is cast, so -1 wraps to the largest value; a float is
  // truncated toward zero, with negatives and NaN giving 0 and values too large clamping to the
  // maximum; text is parsed, giving 0 when it is not a number or overflows. A blob or missing id,
  // a name that is not text, a missing or blob label, or a missing flag gives no row.
  const Case cases[] = {
      {"integer id", row(std::int64_t{7}, text_name, text_name, on), 7},
      {"negative integer id wraps", row(std::int64_t{-1}, text_name, text_name, on), kMax},
      {"float id truncates", row(3.9, text_name, text_name, on), 3},
      {"negative float id", row(-2.5, text_name, text_name, on), 0},
      {"huge float id clamps", row(1e30, text_name, text_name, on), kMax},
      {"nan id", row(std::nan(""), text_name, text_name, on), 0},
      {"text id", row(std::string("42"), text_name, text_name, on), 42},
      {"text id abc", row(std::string("abc"), text_name, text_name, on), 0},
      {"text id too large", row(std::string("18446744073709551616"), text_name, text_name, on), 0},
      {"blob id", row(blob, text_name, text_name, on), std::nullopt},
      {"no id", row(std::nullopt, text_name, text_name, on), std::nullopt},
      {"integer name", row(std::int64_t{1}, std::int64_t{5}, text_name, on), std::nullopt},
      {"no name", row(std::int64_t{1}, std::nullopt, text_name, on), std::nullopt},
      {"NULL label", row(std::int64_t{1}, text_name, std::nullopt, on), std::nullopt},
      {"blob label", row(std::int64_t{1}, text_name, blob, on), std::nullopt},
      {"NULL active", row(std::int64_t{1}, text_name, text_name, std::nullopt), std::nullopt},
      {"empty map", RowMap{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto converted = qm::read_list_row(c.input);
    ASSERT_EQ(converted.has_value(), c.id.has_value());
    if (converted) {
      EXPECT_EQ(converted->id, *c.id);
    }
  }

  struct ActiveCase {
    ColumnValue value;
    bool on;
  };
  // The flag is on only for the exact text "true" and the integer 1; the text "1", the real 1.0
  // and blobs are off. In a real table, affinity has already turned '1' into an integer.
  const ActiveCase actives[] = {
      {std::string("true"), true},
      {std::string("false"), false},
      {std::string("1"), false},
      {std::int64_t{1}, true},
      {std::int64_t{0}, false},
      {std::int64_t{2}, false},
      {1.0, false},
      {blob, false},
  };
  for (const auto& c : actives) {
    const auto converted = qm::read_list_row(row(std::int64_t{1}, text_name, text_name, c.value));
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->active, c.on);
  }
}

// NULL gives no entry; texts end at their first NUL byte and invalid UTF-8 is replaced.
TEST_F(AppDatabaseTest, SelectRowsMapsEveryStorageClass) {
  fs::create_directories(db_file().parent_path());
  auto db = qm::open_database(db_file().string());
  ASSERT_TRUE(db) << db.error();
  // The two parameters are bound by position to ?1 and ?2.
  const std::array<qm::SqlValue, 2> params{std::int64_t{-9}, std::string_view("bound")};
  auto rows = qm::select_rows(*db,
                              "SELECT 5 AS i, 2.5 AS f, 'abc' AS t, X'00FF' AS b, NULL AS n, "
                              "CAST(X'61006200' AS TEXT) AS nul, CAST(X'61FF62E282' AS TEXT) AS bad, "
                              "?1 AS p, ?2 AS q",
                              params);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  // NULL gives no entry at all; the two casts check that a text is cut at its first NUL byte and
  // that invalid UTF-8 comes back with replacement characters.
  const RowMap expected{
      {"i", std::int64_t{5}},
      {"f", 2.5},
      {"t", std::string("abc")},
      {"b", std::vector<unsigned char>{0x00, 0xFF}},
      {"nul", std::string("a")},
      {"bad", std::string("a\xEF\xBF\xBD"
                          "b\xEF\xBF\xBD")},
      {"p", std::int64_t{-9}},
      {"q", std::string("bound")},
  };
  EXPECT_EQ(rows->front(), expected);

  // A query that yields no rows succeeds with an empty list, not an error.
  auto none = qm::select_rows(*db, "SELECT 1 WHERE 0");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(AppDatabaseTest, StatementErrorsCarryTheirPrefixAndTheSqliteError) {
  fs::create_directories(db_file().parent_path());
  auto db = qm::open_database(db_file().string());
  ASSERT_TRUE(db) << db.error();
  auto select = qm::select_rows(*db, "SELECT * FROM missing_table");
  ASSERT_FALSE(select);
  // select_rows and execute_sql each put their own fixed prefix in front of the SQLite message.
  EXPECT_THAT(select.error(), StartsWith("Select row error: "));
  EXPECT_THAT(select.error(), HasSubstr("no such table: missing_table"));

  auto exec = qm::execute_sql(*db, "INSERT INTO missing_table VALUES (1)");
  ASSERT_FALSE(exec);
  EXPECT_THAT(exec.error(), StartsWith("Process sql error: "));
  EXPECT_THAT(exec.error(), HasSubstr("no such table: missing_table"));

  ASSERT_TRUE(qm::execute_sql(*db, "CREATE TABLE t (x)"));
  // The second CREATE fails; only the part of the SQLite message that says so is checked.
  auto constraint = qm::execute_sql(*db, "CREATE TABLE t (x)");
  ASSERT_FALSE(constraint);
  EXPECT_THAT(constraint.error(), HasSubstr("already exists"));
}

TEST_F(AppDatabaseTest, OperationsOnAMissingTableReportTheirPrefixes) {
  fs::create_directories(db_file().parent_path());
  // The folder exists but the file does not; opening creates an empty database with no tables.
  // Only the loads seed, so the other operations fail on the missing table, each with its own
  // prefix wrapped around the inner one.
  auto added = qm::add_software("a", "a");
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error(), StartsWith("Failed to check for duplicates: Select row error: "));
  auto deleted = qm::delete_software("1");
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error(), StartsWith("Failed to delete rows: Process sql error: "));
  auto label = qm::software_label_by_id("1");
  ASSERT_FALSE(label);
  EXPECT_THAT(label.error(), StartsWith("Failed to retrieve software label by id: Select row error: "));
  auto switched = qm::set_software_active(1, true);
  ASSERT_FALSE(switched);
  // Switching a flag passes on the inner error without adding a prefix of its own.
  EXPECT_THAT(switched.error(), StartsWith("Process sql error: "));
}

// Restores the working directory that a test changes.
class WorkingDirectory {
 public:
  // The destructor restores the previous directory even when an assertion leaves the test early.
  explicit WorkingDirectory(const fs::path& to) : previous_(fs::current_path()) { fs::current_path(to); }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(DevelopmentMode, UsesTheDbFolderOfTheWorkingDirectoryAndNeverCreatesIt) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", (fs::path(dir.path()) / "appdata").string());
  WorkingDirectory cwd(dir.path());
  // production_mode is process-wide; it is set back to true at the end, and every check in between
  // is non-fatal, so that line is reached.
  qm::production_mode.store(false);

  // In development mode the path is relative to the working directory and keeps its "./" segments.
  EXPECT_EQ(qm::database_path(), fs::path("./db/./application.v2.4.db"));
  const auto opening_error = [](const std::string& error) {
    EXPECT_THAT(error, StartsWith("Database opening error: "));
    EXPECT_THAT(error, HasSubstr("unable to open database file"));
  };
  // Each operation fails to open the file because the db folder is missing; none of them creates
  // it, and the APPDATA folder is not touched either.
  opening_error(qm::load_settings().error());
  opening_error(qm::load_softwares_list().error());
  opening_error(qm::delete_software("1").error());
  opening_error(qm::software_label_by_id("1").error());
  opening_error(qm::add_software("a", "a").error());
  opening_error(qm::set_software_active(1, true).error());
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "db"));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "appdata"));

  fs::create_directory(fs::path(dir.path()) / "db");
  // Once the folder exists, the first load creates the file inside it.
  auto rows = qm::load_softwares_list();
  EXPECT_TRUE(rows) << rows.error();
  EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "db" / "application.v2.4.db"));
  qm::production_mode.store(true);
}

TEST_F(AppDatabaseTest, ProductionModeCreatesTheDataAndDatabaseFolders) {
  // In production mode, computing the path creates the data folder and its db folder.
  auto path = qm::database_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, root() / "Quillmate" / "db" / "./application.v2.4.db");
  EXPECT_TRUE(fs::is_directory(root() / "Quillmate" / "db"));
  EXPECT_EQ(qm::app_data_dir(), root() / "Quillmate");
}

TEST_F(AppDatabaseTest, MissingParentFoldersAreCreated) {
  // APPDATA points at folders that do not exist yet; every level, down to the db folder, is
  // created by the load.
  ScopedEnv deeper("APPDATA", (root() / "a" / "b").string());
  auto rows = qm::load_settings();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(fs::exists(root() / "a" / "b" / "Quillmate" / "db" / "application.v2.4.db"));
}

TEST_F(AppDatabaseTest, FoldersThatCannotBeCreatedGiveTheDirectoryError) {
  std::ofstream(root() / "plain-file") << "x";
  // needs_permissions marks cases that rely on folder permissions; they are skipped when the test
  // runs as root.
  struct Case {
    fs::path appdata;
    bool needs_permissions;  // root ignores folder permissions
  };
  fs::create_directory(root() / "read-only");
  ::chmod((root() / "read-only").c_str(), 0555);
  // A data folder whose db folder cannot be made.
  fs::create_directories(root() / "data-only" / "Quillmate");
  ::chmod((root() / "data-only" / "Quillmate").c_str(), 0555);
  // Four ways to fail: APPDATA is a plain file, lies below a plain file, is a read-only folder, or
  // holds a read-only data folder in which the db folder cannot be made.
  const Case cases[] = {
      {root() / "plain-file", false},
      {root() / "plain-file" / "below", false},
      {root() / "read-only", true},
      {root() / "data-only", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appdata.string());
    if (c.needs_permissions && ::geteuid() == 0) continue;
    ScopedEnv appdata("APPDATA", c.appdata.string());
    auto rows = qm::load_softwares_list();
    ASSERT_FALSE(rows);
    EXPECT_THAT(rows.error(), StartsWith("Fail to create directories: "));
    // The error must go on past its prefix, carrying the reason it got.
    EXPECT_GT(rows.error().size(), std::string("Fail to create directories: ").size());
  }
  ::chmod((root() / "read-only").c_str(), 0755);
  ::chmod((root() / "data-only" / "Quillmate").c_str(), 0755);
}

TEST_F(AppDatabaseTest, WithoutAnyDataRootEveryOperationSaysSo) {
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  // With none of the three variables set, there is no data root, and each operation returns the
  // same message before touching any file.
  EXPECT_EQ(qm::app_data_dir().error(), "Fail to access APPDATA dir.");
  EXPECT_EQ(qm::load_settings().error(), "Fail to access APPDATA dir.");
  EXPECT_EQ(qm::add_software("a", "a").error(), "Fail to access APPDATA dir.");
}

// A file that is not a database is reported by every operation and left as it was.
TEST_F(AppDatabaseTest, RandomBytesFileGivesErrorsAndStaysUntouched) {
  fs::create_directories(db_file().parent_path());
  // The fixed seed gives the same 8192 bytes on every run.
  std::mt19937 random(1234);
  std::string bytes(8192, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  std::ofstream(db_file(), std::ios::binary) << bytes;

  const auto not_a_database = [](const std::string& error) {
    EXPECT_THAT(error, HasSubstr("not a database"));
  };
  auto settings = qm::load_settings();
  ASSERT_FALSE(settings);
  // The prefix shows that opening the file succeeded and the failure came at the first read.
  EXPECT_THAT(settings.error(), StartsWith("Select row error: "));
  not_a_database(settings.error());
  auto softwares = qm::load_softwares_list();
  ASSERT_FALSE(softwares);
  not_a_database(softwares.error());
  not_a_database(qm::add_software("a", "a").error());
  not_a_database(qm::delete_software("1").error());
  not_a_database(qm::software_label_by_id("1").error());
  not_a_database(qm::set_software_active(1, true).error());
  // No operation rewrote or seeded the file: its bytes are the ones written above.
  EXPECT_EQ(read_bytes(db_file()), bytes);
}

TEST_F(AppDatabaseTest, AFolderInPlaceOfTheFileCannotBeOpenedAndAnEmptyFileIsANewDatabase) {
  // A folder is made at the file's own path; opening it fails, and the folder is left in place.
  fs::create_directories(db_file());
  auto rows = qm::load_settings();
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error(), StartsWith("Database opening error: "));
  EXPECT_TRUE(fs::is_directory(db_file()));

  fs::remove(db_file());
  // An empty file counts as a new database, so the load seeds it like a missing one.
  std::ofstream(db_file(), std::ios::binary).flush();
  rows = qm::load_settings();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(list_rows(*rows), expected_rows(qm::default_settings()));
}

// Holds an exclusive lock on the file from a connection of its own, like another process would.
class HeldLock {
 public:
  // The lock is taken on a connection separate from the ones the qm functions open. A failure to
  // lock throws, so the test cannot go on to run without the lock held.
  explicit HeldLock(const fs::path& file) : raw_(file) {
    const std::string error = raw_.exec("BEGIN EXCLUSIVE");
    if (!error.empty()) throw std::runtime_error(error);
  }
  // Committing ends the exclusive transaction and lets the waiting connections in.
  void release() { raw_.exec("COMMIT"); }

 private:
  RawDatabase raw_;
};

TEST_F(AppDatabaseTest, ABrieflyLockedDatabaseIsWaitedFor) {
  ASSERT_TRUE(qm::load_softwares_list());
  HeldLock lock(db_file());
  // Another thread releases the lock after 300 ms; meanwhile the load and the add block on the
  // main thread, so their success shows that they wait at least that long.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock.release();
  });
  auto rows = qm::load_softwares_list();
  auto added = qm::add_software("gedit", "gedit");
  releaser.join();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(list_rows(*rows), expected_rows(qm::default_softwares()));
  EXPECT_TRUE(added) << added.error();
}

// A lock held past the wait is an error, and seeds nothing into the table that has rows.
TEST_F(AppDatabaseTest, ALockHeldTooLongFailsTheLoadWithoutAddingRows) {
  ASSERT_TRUE(qm::load_settings());
  {
    HeldLock lock(db_file());
    // Here the lock outlives the wait, so the load fails with SQLite's locked error.
    auto rows = qm::load_settings();
    ASSERT_FALSE(rows);
    EXPECT_THAT(rows.error(), HasSubstr("database is locked"));
    lock.release();
  }
  // The table still holds its two rows, so the failed load did not seed it again.
  EXPECT_EQ(RawDatabase(db_file()).column("SELECT count(*) FROM settings"), std::vector<std::string>{"2"});
}

// One page of a 3,000-row application table overwritten: SQLite finds the
// file malformed part way through the rows. Every reader of the table reports
// that as its error; none takes the rows before the damage for the whole table.
TEST_F(AppDatabaseTest, ADamagedPageIsTheErrorOfEveryReaderOfTheTable) {
  // Fills the enabled list from the undamaged table; it is kept so it can be compared after the
  // failures.
  ASSERT_TRUE(qm::update_enabled_apps());
  const std::vector<std::string> enabled = *qm::working_window_list();
  int page_size = 0;
  {
    RawDatabase raw(db_file());
    // Rows with ids 16 to 3000 (2985 of them) make the table span many pages, so one page in the
    // middle can be damaged.
    ASSERT_EQ(
        raw.exec("WITH RECURSIVE n(i) AS (SELECT 16 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                 "INSERT INTO softwares_list SELECT 'app-' || i || '.exe', 'Application ' || i, 1 FROM n"),
        "");
    page_size = std::stoi(raw.column("PRAGMA page_size").at(0));
  }
  // The table is the file's only one: every page after the schema's belongs to it.
  const auto pages = static_cast<std::size_t>(fs::file_size(db_file()) / static_cast<std::size_t>(page_size));
  ASSERT_GT(pages, 10u);
  {
    std::fstream file(db_file(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>((pages / 2) * static_cast<std::size_t>(page_size)));
    const std::string garbage(static_cast<std::size_t>(page_size), '\xFF');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // A separate connection confirms that SQLite now finds the file malformed before the qm readers
  // are tried.
  EXPECT_THAT(RawDatabase(db_file()).exec("SELECT name FROM softwares_list"), HasSubstr("malformed"));

  struct Case {
    const char* what;
    std::function<std::expected<void, std::string>()> run;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"load_softwares_list",
       [] {
         auto rows = qm::load_softwares_list();
         // Reduces the load's result to success or error so that all three cases share one
         // signature.
         if (!rows) return std::expected<void, std::string>(std::unexpected(rows.error()));
         return std::expected<void, std::string>();
       },
       "Select row error: "},
      {"update_enabled_apps", [] { return qm::update_enabled_apps(); }, "Select row error: "},
      {"add_software", [] { return qm::add_software("new.exe", "new"); },
       "Failed to check for duplicates: Select row error: "},
  };
  for (const Case& c : cases) {
    auto result = c.run();
    ASSERT_FALSE(result) << c.what << " took part of the table as the whole";
    EXPECT_THAT(result.error(), StartsWith(c.prefix)) << c.what;
    // Each reader must fail with SQLite's malformed message rather than return the rows it read
    // before reaching the damage.
    EXPECT_THAT(result.error(), HasSubstr("database disk image is malformed")) << c.what;
  }
  // The failed update left the earlier enabled list in place.
  EXPECT_EQ(*qm::working_window_list(), enabled);
}

}  // namespace
