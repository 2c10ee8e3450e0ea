#pragma once
// The process-seeded hash of every compiler map keyed by a node id or a state
// key: one 128-bit multiply-fold per key word. The seed comes from the
// system's entropy source once per process, so two processes hash (and
// iterate their maps) differently and nothing may persist or order by it.
//
// Any thread. The seed is made under a once-only guard.

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "qor_graph/desc.hpp"

namespace qor_graph::schedule {
struct StateKey;
}

namespace qor_graph::fxhash {

struct Seed {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

/// The process seed (16 bytes of entropy; two keyed digests of fixed
/// constants when the entropy call fails).
Seed process_seed();

/// The seeded hasher: usable as the hash of an unordered container.
struct FxBuild {
  Seed seed = process_seed();
  std::uint64_t hash_one(const desc::NodeId& id) const noexcept;
  std::uint64_t hash_one(const schedule::StateKey& key) const noexcept;
  std::size_t operator()(const desc::NodeId& id) const noexcept { return hash_one(id); }
  std::size_t operator()(const schedule::StateKey& key) const noexcept { return hash_one(key); }
};

template <class V>
using NodeMap = std::unordered_map<desc::NodeId, V, FxBuild>;
using NodeSet = std::unordered_set<desc::NodeId, FxBuild>;

/// An empty map keyed by `NodeId` with room for `n` entries.
template <class V>
NodeMap<V> map_with_capacity(std::size_t n) {
  NodeMap<V> m;
  m.reserve(n);
  return m;
}

}  // namespace qor_graph::fxhash
