/*
 * Sorts names by a key computed once for each, then drops the keys.
 */
#include "app/natural_sort.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace twk::app::natural_sort {

std::vector<std::string> natsorted(std::vector<std::string> names) {
  std::vector<std::pair<text::NaturalKey, std::string>> keyed;
  keyed.reserve(names.size());
  for (std::string& name : names) {
    // The key is built in its own statement because the next one moves the name away.
    text::NaturalKey key = text::natural_sort_key(name);
    keyed.emplace_back(std::move(key), std::move(name));
  }
  // Comparing only the keys lets the stable sort keep tied names in input order; comparing whole
  // pairs would order them by text.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  sorted.reserve(keyed.size());
  for (auto& entry : keyed) sorted.push_back(std::move(entry.second));
  return sorted;
}

}  // namespace twk::app::natural_sort
