// The settings and the enabled-application list held in memory for the run.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace qm {

// Setting name -> flag. Filled once at start-up, before any reader runs.
std::unordered_map<std::string, bool>& settings_map();

// The name's flag; off for a name the map does not hold.
bool settings_lookup(std::string_view name);

}  // namespace qm
