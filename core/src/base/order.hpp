// The one descending order of lists ranked by a floating key (recall's
// result and candidate lists, trigger urgencies): larger keys first, equal
// keys in their input order, NaN keys after every number. Kept a strict weak
// order so that a stable sort has exactly one outcome whatever the keys.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace keldarium {

// Descending by key: a before b exactly when a > b, with every NaN placed
// after every number.
inline bool descending(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

// Sorts (key, place) pairs and then moves each element once: elements can be
// large, and a stable sort moves them many times over. A stable sort under a
// strict weak order has exactly one outcome, so this is the same order.
template <typename T, typename Key>
void stable_sort_desc(std::vector<T>& v, Key key) {
  if (v.size() < 2) return;
  std::vector<std::pair<double, size_t>> keyed(v.size());
  for (size_t i = 0; i < v.size(); ++i) keyed[i] = {key(v[i]), i};
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return descending(a.first, b.first); });
  bool in_order = true;
  for (size_t i = 0; i < keyed.size() && in_order; ++i) in_order = keyed[i].second == i;
  if (in_order) return;
  std::vector<T> sorted;
  sorted.reserve(v.size());
  for (const auto& k : keyed) sorted.push_back(std::move(v[k.second]));
  v = std::move(sorted);
}

}  // namespace keldarium
