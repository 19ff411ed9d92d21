// The settings and the enabled-application list held in memory for the run.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm {

// Setting name -> flag. Filled at start-up; afterwards changed only through
// apply_setting, which readers on other threads may run beside.
std::unordered_map<std::string, bool>& settings_map();

// The name's flag; off for a name the map does not hold.
bool settings_lookup(std::string_view name);

// Mirrors of the settings "auto_start_up" and "user_space_rejoin_action"; on
// until a load supplies them.
extern std::atomic<bool> setting_auto_start_up;
extern std::atomic<bool> setting_space_rejoin;

// The executable names of the enabled applications, in the table's order. The
// snapshot stays whole and unchanged while it is held: a rebuild replaces it.
std::shared_ptr<const std::vector<std::string>> working_window_list();

// Fills settings_map and the two mirrors from the settings table. On failure
// the load's error text, and nothing changes.
std::expected<void, std::string> update_software_settings();

// Takes one setting's new flag at once: into settings_map and, for "auto_start_up" and
// "user_space_rejoin_action", into its mirror.
void apply_setting(std::string_view name, bool active);

// Rebuilds working_window_list from the application table. On failure the
// load's error text, and the previous list stays.
std::expected<void, std::string> update_enabled_apps();

}  // namespace qm
