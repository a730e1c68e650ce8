// Visiting every split of positions into groups of given sizes, in the
// order exact enumeration tallies them.
#ifndef QUIBREL_ENGINE_ENUMERATION_H
#define QUIBREL_ENGINE_ENUMERATION_H

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

namespace quibrel::engine::detail {

// Steps chosen, ascending, to the next combination in lexicographic order,
// entry i holding at most top + i (top: the pool's size less the entries
// still to choose); entries before `first` stay. False when there is none.
template <typename Int>
bool NextCombination(std::span<Int> chosen, int64_t top, int64_t first = 0) {
  auto i = static_cast<int64_t>(chosen.size()) - 1;
  while (i >= first && chosen[i] == top + i) --i;
  if (i < first) return false;
  ++chosen[i];
  for (auto j = static_cast<std::size_t>(i) + 1; j < chosen.size(); ++j) chosen[j] = chosen[j - 1] + 1;
  return true;
}

// Writes left[chosen[...]] to out and what left holds besides into rest.
inline void Take(const std::vector<int32_t> &left, std::span<const int32_t> chosen, int32_t *out,
                 std::vector<int32_t> &rest, std::vector<char> &inGroup) {
  inGroup.assign(left.size(), 0);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    out[i] = left[chosen[i]];
    inGroup[chosen[i]] = 1;
  }
  rest.clear();
  for (std::size_t i = 0; i < left.size(); ++i)
    if (!inGroup[i]) rest.push_back(left[i]);
}

// Visits every assignment of the positions to groups of the given sizes:
// group j takes a combination of the positions the earlier groups left, in
// lexicographic order; the last group takes the rest.
template <typename Visit>
void ForEachAssignment(std::span<const int64_t> sizes, std::vector<int32_t> &order, std::size_t group,
                       const std::vector<int32_t> &left, int64_t offset, Visit &visit) {
  if (group + 1 == sizes.size()) {
    std::copy(left.begin(), left.end(), order.begin() + offset);
    visit();
    return;
  }
  const auto taken = static_cast<int32_t>(sizes[group]);
  const auto pool = static_cast<int64_t>(left.size());
  std::vector<int32_t> chosen(taken), rest;
  std::iota(chosen.begin(), chosen.end(), 0);
  std::vector<char> inGroup;
  do {
    Take(left, chosen, order.data() + offset, rest, inGroup);
    ForEachAssignment(sizes, order, group + 1, rest, offset + taken, visit);
  } while (NextCombination(std::span<int32_t>(chosen), pool - taken));
}

}  // namespace quibrel::engine::detail

#endif
