// Lookup of an entry that must exist, failing the way std::unordered_map::at documents it.
#pragma once

#include <stdexcept>
#include <string>

namespace halvik {

template <typename Map>
auto& requiredEntry(Map& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range("unordered_map::at: key not found");
  return it->second;
}

}  // namespace halvik
