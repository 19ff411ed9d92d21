#include "lib/settings-map.h"

namespace qm {

std::unordered_map<std::string, bool>& settings_map() {
  static std::unordered_map<std::string, bool> map;
  return map;
}

bool settings_lookup(std::string_view name) {
  const auto& map = settings_map();
  const auto found = map.find(std::string(name));
  return found != map.end() && found->second;
}

}  // namespace qm
