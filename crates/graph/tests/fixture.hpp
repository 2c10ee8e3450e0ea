#pragma once
// Small builders shared by the graph suites: ids by number, a compile with
// default options, and the slot bookkeeping of a graph control.

#include <gtest/gtest.h>

#include "qor_graph/compile.hpp"
#include "qor_graph/desc.hpp"
#include "qor_graph/diff.hpp"

namespace qor_graph::test {

using namespace qor_graph::desc;
using compile::CompileOptions;
using compile::Structure;

inline Uuid U(std::uint64_t n) { return Uuid{0, n}; }
inline Role R(std::uint16_t r = 0) { return Role{r}; }
inline NodeId N(std::uint64_t n, std::uint16_t r = 0) { return NodeId{U(n), Role{r}}; }

inline CompileOptions opts() { return CompileOptions{48000, 512, 1 << 20, 144}; }

inline std::expected<Structure, compile::CompileError> compile_full(const GraphDesc& g,
                                                                    const compile::StateKeys& keys = {},
                                                                    const std::vector<compile::RetireEntry>& retiring = {},
                                                                    const CompileOptions& o = opts()) {
  return compile::build(g, retiring, {}, keys, o);
}

inline Structure must(std::expected<Structure, compile::CompileError> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? std::move(*r) : Structure{};
}

/// The ops of a schedule whose node is `id` (delay steps included).
inline std::vector<schedule::Node> ops_of(const schedule::Schedule& s, const NodeId& id) {
  std::vector<schedule::Node> out;
  for (const auto& op : s.ops)
    if (op.node == id) out.push_back(op);
  return out;
}

inline const schedule::Node& op_of(const schedule::Schedule& s, const NodeId& id) {
  for (const auto& op : s.ops)
    if (op.node == id && op.state_key.form == schedule::KeyForm::Node) return op;
  ADD_FAILURE() << "no op for " << to_text(id);
  static schedule::Node none;
  return none;
}

/// The graph control's slot bookkeeping: pool, slot map, and the adoption of plans.
struct Running {
  compile::StatePool pool{64};
  compile::SlotMap map;
  std::optional<Structure> st;
  std::shared_ptr<const schedule::Schedule> sched;
  std::uint64_t generation = 0;

  compile::StateKeys keys() const {
    compile::StateKeys k;
    for (const auto& [key, e] : map) k.insert(key);
    return k;
  }
  /// Adopts a plan as the realtime side would: the map follows, freed slots return.
  void adopt(Structure next, compile::Plan plan) {
    map = compile::MapChange::materialize(plan.map_change, map);
    pool.release(plan.free_slots);
    st = std::move(next);
    sched = plan.schedule;
    ++generation;
  }
  std::vector<std::uint32_t> bound() const {
    std::vector<std::uint32_t> s;
    for (const auto& [k, e] : map) s.push_back(e.slot);
    return s;
  }
};

}  // namespace qor_graph::test
