/*
 * Works out display positions for plugin parameters and cuts text by characters. Both ordering
 * functions first group parameters in order of appearance, then number them group by group, and
 * return one position per input parameter.
 */
#include "qor_bridge/params.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace qor_bridge::params {

namespace {

struct Entry {
  bool is_unit;
  std::int32_t unit;   // when is_unit
  std::size_t param;   // otherwise
};

}  // namespace

// Each units pair is a unit and its parent. With 1 under 0, 2 under 1 and param_units {2, 0, 2},
// the result is {0, 2, 1}: unit 1 enters the root list first and brings both parameters of unit 2
// with it.
std::vector<std::uint32_t> vst3_unit_order(const std::vector<std::pair<std::int32_t, std::int32_t>>& units,
                                           const std::vector<std::int32_t>& param_units) {
  std::map<std::int32_t, std::int32_t> parent;
  for (const auto& [id, up] : units) parent[id] = up;
  std::map<std::int32_t, std::vector<Entry>> lists;
  lists[0];
  for (std::size_t p = 0; p < param_units.size(); ++p) {
    const std::int32_t u = param_units[p];
    if (lists.contains(u)) {
      lists[u].push_back({false, 0, p});
      continue;
    }
    if (!parent.contains(u)) {
      lists[0].push_back({false, 0, p});
      continue;
    }
    // Climb until a unit that already has a list, or an unknown parent.
    std::vector<std::int32_t> path;
    std::int32_t at = u;
    std::int32_t attach = 0;
    for (;;) {
      // Creating the list while climbing also ends a parent cycle, because the climb stops at a
      // unit that has one. Units in such a cycle are not reached from the root, so their
      // parameters keep kNoPosition.
      lists[at];
      path.push_back(at);
      const std::int32_t up = parent.at(at);
      if (lists.contains(up)) {
        attach = up;
        break;
      }
      if (!parent.contains(up)) {
        attach = 0;
        break;
      }
      at = up;
    }
    std::int32_t above = attach;
    // path runs from the unit upwards, so it is walked backwards to enter each unit in the list of
    // the one above.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      lists[above].push_back({true, *it, 0});
      above = *it;
    }
    lists[u].push_back({false, 0, p});
  }

  std::vector<std::uint32_t> pos(param_units.size(), kNoPosition);
  std::uint32_t next = 0;
  std::set<std::int32_t> visited{0};
  std::vector<std::pair<std::int32_t, std::size_t>> stack{{0, 0}};  // unit, next entry index
  while (!stack.empty()) {
    auto& [unit, index] = stack.back();
    const auto& list = lists[unit];
    if (index >= list.size()) {
      stack.pop_back();
      continue;
    }
    // The index must advance before push_back, which may reallocate the stack and leave unit and
    // index dangling.
    const Entry e = list[index++];
    if (e.is_unit) {
      if (visited.insert(e.unit).second) stack.push_back({e.unit, 0});
    } else if (pos[e.param] == kNoPosition) {
      pos[e.param] = next++;
    }
  }
  return pos;
}

// A clump stands where its first member appears and pulls later members to it: {none, 7, none, 7}
// gives {0, 1, 3, 2}.
std::vector<std::uint32_t> au_clump_order(const std::vector<std::optional<std::uint32_t>>& clumps) {
  struct Item {
    bool is_clump;
    std::uint32_t value;  // clump id or parameter index
  };
  std::vector<Item> seq;
  std::map<std::uint32_t, std::vector<std::uint32_t>> members;
  for (std::size_t i = 0; i < clumps.size(); ++i) {
    const auto idx = static_cast<std::uint32_t>(i);
    if (!clumps[i]) {
      seq.push_back({false, idx});
      continue;
    }
    auto [it, fresh] = members.try_emplace(*clumps[i]);
    if (fresh) seq.push_back({true, *clumps[i]});
    it->second.push_back(idx);
  }
  std::vector<std::uint32_t> pos(clumps.size(), kNoPosition);
  std::uint32_t next = 0;
  for (const auto& item : seq) {
    if (!item.is_clump) {
      pos[item.value] = next++;
      continue;
    }
    for (auto m : members[item.value]) pos[m] = next++;
  }
  return pos;
}

std::string cut_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the character's length. The min below covers a last character that is
    // cut short.
    at += lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  }
  return std::string(text.substr(0, std::min(at, text.size())));
}

}  // namespace qor_bridge::params
