/*
 * Holds the settings map and the enabled-application list in memory. update_software_settings and
 * update_enabled_apps fill them from the database loads, apply_setting changes one setting
 * afterwards, and settings_lookup and working_window_list read them from other threads. One mutex
 * guards the settings map, and two atomics mirror two named settings for lock-free reads. The
 * window list is published as an immutable shared vector whose pointer is swapped under its own
 * mutex, so a reader keeps its whole snapshot while a rebuild replaces it.
 */
#include "lib/settings-map.h"

#include <mutex>
#include <utility>

#include "lib/windowManager.h"

namespace qm {

std::atomic<bool> setting_auto_start_up{true};
std::atomic<bool> setting_space_rejoin{true};

namespace {

// The mutex guards only the swap and the copy of the pointer, never a rebuild.
struct WindowList {
  std::mutex mutex;
  // Starts as an empty list, so working_window_list never returns null, even before the first
  // rebuild.
  std::shared_ptr<const std::vector<std::string>> names = std::make_shared<const std::vector<std::string>>();
};

WindowList& window_list() {
  // Function-local statics are built on first use, with thread-safe initialisation, and do not
  // depend on the order in which other files are initialised.
  static WindowList list;
  return list;
}

// Guards settings_map between the start-up load, the settings window's changes and
// the lookups of the key threads.
std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Runs under settings_mutex, so the map and its mirror change together; any other name changes
// neither atomic.
void update_mirror(std::string_view name, bool active) {
  if (name == "auto_start_up") setting_auto_start_up.store(active);
  if (name == "user_space_rejoin_action") setting_space_rejoin.store(active);
}

}  // namespace

std::unordered_map<std::string, bool>& settings_map() {
  // Returned without any lock; settings_lookup, update_software_settings and apply_setting take
  // settings_mutex around their use of it.
  static std::unordered_map<std::string, bool> map;
  return map;
}

bool settings_lookup(std::string_view name) {
  std::lock_guard lock(settings_mutex());
  const auto& map = settings_map();
  const auto found = map.find(std::string(name));
  // A missing name reads as off, just like a stored false.
  return found != map.end() && found->second;
}

std::shared_ptr<const std::vector<std::string>> working_window_list() {
  WindowList& list = window_list();
  std::lock_guard lock(list.mutex);
  return list.names;
}

std::expected<void, std::string> update_software_settings() {
  // The database is loaded before the lock is taken, so lookups are not held up by the query.
  auto rows = load_settings();
  if (!rows) return std::unexpected(rows.error());
  std::lock_guard lock(settings_mutex());
  auto& map = settings_map();
  for (const RowMap& row : *rows) {
    // Rows that read_list_row rejects are skipped, and a repeated name keeps the later row's flag;
    // names already in the map but absent from the rows keep their old value.
    if (auto converted = read_list_row(row))
      map.insert_or_assign(std::move(converted->name), converted->active);
  }
  // A mirror is set only when the table holds its name; otherwise it keeps its previous value.
  if (const auto found = map.find("auto_start_up"); found != map.end()) {
    setting_auto_start_up.store(found->second);
  }
  if (const auto found = map.find("user_space_rejoin_action"); found != map.end()) {
    setting_space_rejoin.store(found->second);
  }
  return {};
}

void apply_setting(std::string_view name, bool active) {
  std::lock_guard lock(settings_mutex());
  settings_map().insert_or_assign(std::string(name), active);
  update_mirror(name, active);
}

std::expected<void, std::string> update_enabled_apps() {
  auto rows = load_softwares_list();
  if (!rows) return std::unexpected(rows.error());
  // Built unshared and then frozen as const before it is published, so no reader ever sees a
  // half-filled list.
  auto names = std::make_shared<std::vector<std::string>>();
  for (const RowMap& row : *rows) {
    auto converted = read_list_row(row);
    if (converted && converted->active) names->push_back(std::move(converted->name));
  }
  std::shared_ptr<const std::vector<std::string>> rebuilt = std::move(names);
  WindowList& list = window_list();
  {
    std::lock_guard lock(list.mutex);
    // Only the pointer exchange happens under the lock, so a reader copying the pointer waits for
    // nothing else.
    list.names.swap(rebuilt);
  }
  // The old list, if no reader holds it any more, is freed here, outside the lock.
  return {};
}

}  // namespace qm
