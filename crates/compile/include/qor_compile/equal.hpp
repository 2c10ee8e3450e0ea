#pragma once
// The comparison of two compiled descriptions that decides how the playing
// graph is brought up to date: not at all, by parameter commands alone, or by
// a new plan. Shared payloads are compared by identity first, so two compiles
// of an unchanged project compare in time proportional to their nodes and
// edges, without touching audio. Pure; control thread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor_graph/desc.hpp"

namespace qor_compile::equal {

using qor_graph::desc::GraphDesc;

struct ParamChange {
  qor_graph::desc::NodeId node;
  std::uint16_t index = 0;
  double value = 0;
};

namespace change {
struct Unchanged {};
struct Params { std::vector<ParamChange> list; };
struct Structure { std::string label; };
}  // namespace change
using Change = std::variant<change::Unchanged, change::Params, change::Structure>;

Change change_of(const GraphDesc& old_desc, const GraphDesc& new_desc);
/// The first structural difference, labelled; none when the two have the same structure.
std::optional<std::string> structure_diff(const GraphDesc& a, const GraphDesc& b, bool deep);
bool same_sample(const qor_graph::desc::SampleRef& a, const qor_graph::desc::SampleRef& b, bool deep);
std::optional<std::string> notes_diff(const std::vector<qor_graph::desc::NoteEvent>& a,
                                      const std::vector<qor_graph::desc::NoteEvent>& b);

}  // namespace qor_compile::equal
