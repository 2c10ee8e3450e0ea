// Rebuilding only the changed parts of a running structure.
#include <algorithm>
#include <unordered_set>

#include "build/shared.hpp"
#include "qor_graph/compile.hpp"

namespace qor_graph::compile {

namespace {

using desc::Edge;
using Map = fxhash::NodeMap<std::uint32_t>;

// Compares position by position, so the same nodes or edges in another order count as a change.
// The per-part indices of an unchanged part therefore still hold.
bool same_part(const GraphDesc& a, const GraphDesc& b, const Range& an, const Range& ae, const Range& bn,
               const Range& be) {
  if (an.end - an.begin != bn.end - bn.begin || ae.end - ae.begin != be.end - be.begin) return false;
  for (std::uint32_t i = 0; i < an.end - an.begin; ++i) {
    const auto& x = a.nodes[an.begin + i];
    const auto& y = b.nodes[bn.begin + i];
    if (!(x.id == y.id) || !(x.clock == y.clock) || !same_kind(x.kind, y.kind)) return false;
  }
  for (std::uint32_t i = 0; i < ae.end - ae.begin; ++i)
    if (!(a.edges[ae.begin + i] == b.edges[be.begin + i])) return false;
  return true;
}

// A node's place: its part number, and its index within that part. Indices below the part's own
// node count are nodes of the new graph; the retiring ones follow.
struct Where {
  std::uint32_t part = 0;
  std::uint32_t index = 0;
};

}  // namespace

// The result is indexed by part number. There is no answer when either graph cannot be split into
// parts or when the part counts differ, since the parts could not be paired up.
std::optional<std::vector<bool>> changed_parts(const GraphDesc& running, const GraphDesc& next) {
  auto a = desc_parts(running);
  auto b = desc_parts(next);
  if (!a || !b || a->nodes.size() != b->nodes.size()) return std::nullopt;
  std::vector<bool> out(a->nodes.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = !same_part(running, next, a->nodes[i], a->edges[i], b->nodes[i], b->edges[i]);
  return out;
}

// For each part of `next`, in its order, gives the index of the same part number in `old` and
// whether both hold the very same build object. It compares the build pointers, so a part built
// again to equal content is not `same`. If no part is shared the result is empty.
std::optional<std::vector<ChainReuse>> chain_reuse(const Structure& old, const Structure& next) {
  if (old.parts.empty() || next.parts.empty()) return std::nullopt;
  std::vector<std::uint32_t> index_of(old.parts.size(), kNone);
  for (std::uint32_t i = 0; i < old.parts.size(); ++i) {
    const std::uint32_t p = old.parts[i].part;
    if (p >= index_of.size() || index_of[p] != kNone) return std::nullopt;
    // Turns the list of part numbers around: old parts numbered 2, 0, 1 give index_of = 1, 2, 0.
    index_of[p] = i;
  }
  std::vector<bool> used(old.parts.size(), false);
  std::vector<ChainReuse> out;
  bool any = false;
  for (const auto& info : next.parts) {
    if (info.part >= index_of.size() || used[info.part]) return std::nullopt;
    used[info.part] = true;
    // Never kNone: the first loop put as many distinct part numbers into index_of as it has slots.
    const std::uint32_t i = index_of[info.part];
    const bool same = info.build == old.parts[i].build;
    any = any || same;
    out.push_back({same, i});
  }
  if (!any) return std::nullopt;
  return out;
}

namespace {

using WhereMap = fxhash::NodeMap<Where>;

std::optional<Where> find_where(const WhereMap& where, const NodeId& id) {
  auto it = where.find(id);
  if (it == where.end()) return std::nullopt;
  return it->second;
}

// The new graph's layout once the retiring nodes have their places.
struct Layout {
  // Everything here is borrowed except the count, so the referenced objects must outlive the
  // Layout and must not be moved from while it is in use.
  const GraphDesc& next;
  const PartRanges& ranges;
  const std::vector<IndexMap>& maps;
  const WhereMap& where;
  const std::vector<RetireEntry>& retirees;
  const std::vector<std::vector<std::uint32_t>>& retirees_in;
  // Still being filled when the Layout is made. Because this is a reference, later writes show
  // through, but order_parts and gather_part_input need the list of every part and so must run
  // after the last one is set.
  const std::vector<EdgeList>& leaving;
  std::uint32_t parts = 0;
};

std::uint32_t own_count(const Layout& l, std::uint32_t p) { return l.ranges.nodes[p].end - l.ranges.nodes[p].begin; }

// A node by its place: an own node of the new graph, or a retiring one after them.
const NodeDesc& node_in(const Layout& l, Where w) {
  // With 3 own nodes, index 2 is the last node of the new graph and index 4 is the second retiree
  // placed in this part, retirees_in[part][1].
  if (w.index < own_count(l, w.part)) return l.next.nodes[l.ranges.nodes[w.part].begin + w.index];
  return l.retirees[l.retirees_in[w.part][w.index - own_count(l, w.part)]].node;
}

// A changed part's own edges, checked, and those of them that leave it.
std::optional<EdgeList> checked_leaving_edges(const Layout& l, std::uint32_t p) {
  auto out = std::make_shared<std::vector<Edge>>();
  for (std::uint32_t k = l.ranges.edges[p].begin; k < l.ranges.edges[p].end; ++k) {
    const Edge& e = l.next.edges[k];
    auto f = l.maps[p]->find(e.from);
    // The source must be one of the part's own nodes. The map also holds retirees by now, hence
    // the index test: an edge of the new graph may not start at a node that graph dropped.
    if (f == l.maps[p]->end() || f->second >= own_count(l, p)) return std::nullopt;
    auto t = find_where(l.where, e.to);
    if (!t) return std::nullopt;
    if (auto bad = hold_feeds_sum(node_in(l, {p, f->second}), node_in(l, *t), e)) return std::nullopt;
    // A control edge is accepted only from a Vca to a Fader.
    if (e.control && (!std::holds_alternative<desc::kind::Vca>(node_in(l, {p, f->second}).kind) ||
                      !std::holds_alternative<desc::kind::Fader>(node_in(l, *t).kind)))
      return std::nullopt;
    // Edges that stay inside the part are checked but not listed, since gather_part_input reads
    // them from the new graph's own edge range.
    if (t->part != p) {
      if (e.control) return std::nullopt;
      out->push_back(e);
    }
  }
  return out;
}

// Each part number's index in the running structure; a part number out of
// range or listed twice makes the rebuild give up.
std::optional<std::vector<std::uint32_t>> running_index_of_parts(const Structure& running) {
  const auto parts = static_cast<std::uint32_t>(running.parts.size());
  std::vector<std::uint32_t> run_of(parts, kNone);
  for (std::uint32_t i = 0; i < parts; ++i) {
    const std::uint32_t p = running.parts[i].part;
    // Distinct numbers below `parts`, one for each slot, leave no kNone behind, so later code can
    // index with run_of[p] unchecked.
    if (p >= parts || run_of[p] != kNone) return std::nullopt;
    run_of[p] = i;
  }
  return run_of;
}

// Where every node of the new graph lives; a node in two parts, or one that
// moved from the part it ran in, makes the rebuild give up.
std::optional<WhereMap> locate_new_nodes(const Structure& running, const GraphDesc& next,
                                         const std::vector<bool>& changed, const std::vector<std::uint32_t>& run_of,
                                         const PartRanges& ranges, const std::vector<IndexMap>& maps) {
  const auto parts = static_cast<std::uint32_t>(running.parts.size());
  auto where = fxhash::map_with_capacity<Where>(next.nodes.size() + 16);
  // emplace refuses an id that is already there, which is how a node listed in two parts is found.
  for (std::uint32_t p = 0; p < parts; ++p)
    for (const auto& [id, idx] : *maps[p])
      if (!where.emplace(id, Where{p, idx}).second) return std::nullopt;
  for (std::uint32_t p = 0; p < parts; ++p) {
    if (!changed[p]) continue;
    // Comparing changed parts with each other is enough: an unchanged part still holds its nodes,
    // so one that also turned up elsewhere has already failed as a duplicate above. The running
    // map also holds nodes that were retiring in q, so an id on its way out there that comes back
    // in another changed part gives up too.
    for (std::uint32_t v = ranges.nodes[p].begin; v < ranges.nodes[p].end; ++v)
      for (std::uint32_t q = 0; q < parts; ++q)
        if (q != p && changed[q] && running.parts[run_of[q]].map->contains(next.nodes[v].id)) return std::nullopt;
  }
  return where;
}

// Places the retiring nodes after each part's own nodes, in its map and in
// the locations, so their edges resolve like any other.
void add_retirees_to_maps(const std::vector<RetireEntry>& retirees,
                          const std::vector<std::vector<std::uint32_t>>& retirees_in, const PartRanges& ranges,
                          std::vector<IndexMap>& maps, WhereMap& where) {
  const auto parts = static_cast<std::uint32_t>(maps.size());
  for (std::uint32_t p = 0; p < parts; ++p) {
    if (retirees_in[p].empty()) continue;
    const std::uint32_t own = ranges.nodes[p].end - ranges.nodes[p].begin;
    // The map may be shared with the running structure or the caller, so the retirees go into a
    // copy; adding them in place would change what those see.
    auto m = std::make_shared<Map>(*maps[p]);
    // In a part with 5 own nodes the retirees get indices 5, 6 and so on, in the order of
    // retirees_in. node_in and gather_part_input count on this numbering.
    for (std::uint32_t k = 0; k < retirees_in[p].size(); ++k) {
      m->emplace(retirees[retirees_in[p][k]].node.id, own + k);
      where.emplace(retirees[retirees_in[p][k]].node.id, Where{p, own + k});
    }
    maps[p] = m;
  }
}

// Each part's node → index map: the running one where the part is unchanged,
// the caller's where it has one, else built from the new graph.
std::optional<std::vector<IndexMap>> part_node_maps(const Structure& running, const GraphDesc& next,
                                                    const std::vector<bool>& changed,
                                                    const std::vector<std::uint32_t>& run_of, const PartRanges& ranges,
                                                    const std::vector<IndexMap>* node_maps) {
  const auto parts = static_cast<std::uint32_t>(running.parts.size());
  std::vector<IndexMap> maps(parts);
  for (std::uint32_t p = 0; p < parts; ++p) {
    const Range nr = ranges.nodes[p];
    const std::uint32_t count = nr.end - nr.begin;
    const PartInfo& run = running.parts[run_of[p]];
    // The size test matters because a running map also holds the nodes that were retiring at the
    // last build. Such a map is larger than the part's node count and is not taken over; a new one
    // without them is built below.
    if (!changed[p] && run.map && run.map->size() == count) {
      maps[p] = run.map;
      continue;
    }
    // A caller's map must give each id its offset in the part's node range, as the loop below
    // does; only its size is compared here.
    if (changed[p] && node_maps && p < node_maps->size() && (*node_maps)[p] && (*node_maps)[p]->size() == count) {
      maps[p] = (*node_maps)[p];
      continue;
    }
    auto m = std::make_shared<Map>();
    m->reserve(count);
    // An id listed twice within one part ends the rebuild.
    for (std::uint32_t i = 0; i < count; ++i)
      if (!m->emplace(next.nodes[nr.begin + i].id, i).second) return std::nullopt;
    maps[p] = m;
  }
  return maps;
}

// The own nodes of changed running parts that the new graph dropped, each
// with the running edges that touch it.
std::vector<RetireEntry> collect_retirees(const Structure& running, const std::vector<bool>& changed,
                                          const std::vector<std::uint32_t>& run_of, const std::vector<IndexMap>& maps) {
  const auto parts = static_cast<std::uint32_t>(running.parts.size());
  std::vector<RetireEntry> retirees;
  for (std::uint32_t p = 0; p < parts; ++p) {
    if (!changed[p]) continue;
    const PartInfo& run = running.parts[run_of[p]];
    // run.nodes lists own nodes first and retiring ones after, so stopping at run.own keeps a node
    // that was already retiring from being retired a second time.
    for (std::uint32_t i = 0; i < run.own; ++i) {
      const NodeDesc& nd = (*run.nodes)[i];
      if (maps[p]->contains(nd.id)) continue;
      RetireEntry r{nd, {}};
      // The part's own edges cover those that start in it, whether they leave it or not; edges
      // arriving from elsewhere are found in the other parts' leaving lists below. An edge between
      // two retirees lands in both their lists, and gather_part_input later drops the repeat.
      for (const auto& e : *run.edges)
        if (e.from == nd.id || e.to == nd.id) r.edges.push_back(e);
      for (const auto& other : running.parts)
        if (other.part != p)
          for (const auto& e : *other.leaving)
            if (e.to == nd.id) r.edges.push_back(e);
      retirees.push_back(std::move(r));
    }
  }
  return retirees;
}

// Fills each part's incoming cross edges and orders the parts so that each
// runs after those feeding it; an edge that lost an end gives up.
std::optional<std::vector<std::uint32_t>> order_parts(const Layout& l, const std::vector<bool>& changed,
                                                      std::vector<std::vector<Edge>>& incoming) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t q = 0; q < l.parts; ++q)
    for (const auto& e : *l.leaving[q]) {
      auto f = find_where(l.where, e.from);
      auto t = find_where(l.where, e.to);
      if (!f || !t || f->part != q) return std::nullopt;
      // Edges of changed parts passed this test in checked_leaving_edges. An unchanged part's
      // edges are tested again because the node they lead to may sit in a changed part and be of
      // another kind now.
      if (!changed[q] && (hold_feeds_sum(node_in(l, *f), node_in(l, *t), e))) return std::nullopt;
      if (t->part == q) continue;
      incoming[t->part].push_back(e);
      pairs.emplace_back(q, t->part);
    }
  for (const auto& r : l.retirees)
    for (const auto& e : r.edges) {
      auto f = find_where(l.where, e.from);
      auto t = find_where(l.where, e.to);
      // Unlike above, a retiree's edge with a missing end is passed over. These edges shape the
      // order but do not enter `incoming`; the caller marks the parts they touch for rebuilding
      // instead.
      if (f && t && f->part != t->part) pairs.emplace_back(f->part, t->part);
    }
  return part_order(l.parts, pairs);
}

// Whether every import of a built part still arrives as it was built for.
bool imports_unchanged(const PartBuild& build, const fxhash::NodeMap<ExtInfo>& exports_info) {
  // Meaningful only once the parts feeding this one have put their exports into exports_info,
  // which the part order ensures. A part without imports passes.
  bool same = true;
  for (std::size_t k = 0; k < build.import_ids.size() && same; ++k) {
    auto it = exports_info.find(build.import_ids[k]);
    same = it != exports_info.end() && it->second == build.imports[k];
  }
  return same;
}

// Gathers part p's input: its nodes (own, then retiring), its inputs grouped
// by destination, what it exports and the imports it reads.
std::optional<PartIn> gather_part_input(const Layout& l, std::uint32_t p,
                                        const fxhash::NodeMap<ExtInfo>& exports_info) {
  // Turns ids into indices for part_build. Own nodes come first and retirees after, matching the
  // indices in the part's map, so pin.nodes[i], pin.fade[i] and pin.exported[i] all speak of the
  // node with index i.
  const std::uint32_t own = own_count(l, p);
  const std::uint32_t count = own + static_cast<std::uint32_t>(l.retirees_in[p].size());
  PartIn pin;
  pin.nodes.reserve(count);
  for (std::uint32_t v = l.ranges.nodes[p].begin; v < l.ranges.nodes[p].end; ++v) pin.nodes.push_back(&l.next.nodes[v]);
  for (std::uint32_t r : l.retirees_in[p]) pin.nodes.push_back(&l.retirees[r].node);
  pin.fade.assign(count, 0);
  // The retirees, and no others, are built as fading.
  std::fill(pin.fade.begin() + own, pin.fade.end(), 1);
  pin.exported.assign(count, 0);
  struct Pending {
    std::uint32_t to;
    InputEntry entry;
  };
  std::vector<Pending> pending;
  std::unordered_set<std::uint64_t> seen;
  auto import_no = fxhash::map_with_capacity<std::uint32_t>(8);
  bool ok = true;
  auto visit = [&](const Edge& e) {
    auto t = l.maps[p]->find(e.to);
    // An edge that ends in another part is simply not this part's input, whereas an edge that does
    // end here but has no known source makes the whole rebuild give up.
    if (t == l.maps[p]->end()) return;
    auto f = find_where(l.where, e.from);
    if (!f) {
      ok = false;
      return;
    }
    // place 0 means index is a node of this part; place 1 means it is a position in the import
    // list.
    InputEntry en{0, 0, e.control};
    std::uint64_t src = 0;
    if (f->part == p) {
      en.index = f->index;
      src = f->index;
    } else {
      // Imports are numbered in the order they are first met, and an id met again keeps its
      // number. The imports list at the end is filled in the same order, so import_ids[k] and
      // imports[k] belong together.
      auto [it, fresh] = import_no.emplace(e.from, static_cast<std::uint32_t>(pin.import_ids.size()));
      if (fresh) pin.import_ids.push_back(e.from);
      en.place = 1;
      en.index = it->second;
      // Bit 31 keeps import 3 apart from the part's own node 3 in the key below.
      src = (1ull << 31) | it->second;
    }
    // The key packs source, destination and the control bit. An audio edge from own node 2 to node
    // 5 gives 2 in the upper half and 10 in the lower; a control edge between the same two gives
    // 11, so both are kept while a true repeat is dropped.
    if (!seen.insert((src << 32) ^ (static_cast<std::uint64_t>(t->second) << 1) ^ (e.control ? 1u : 0u)).second) return;
    pending.push_back({t->second, en});
  };
  // The order of this walk decides the order of each node's inputs: parts by rising number, with
  // p's own edges taking p's turn, then the retirees' edges.
  for (std::uint32_t q = 0; q < l.parts && ok; ++q) {
    if (q == p) {
      for (std::uint32_t k = l.ranges.edges[p].begin; k < l.ranges.edges[p].end && ok; ++k) visit(l.next.edges[k]);
    } else {
      for (const auto& e : *l.leaving[q])
        if (ok) visit(e);
    }
  }
  for (const auto& r : l.retirees)
    for (const auto& e : r.edges)
      if (ok) visit(e);
  if (!ok) return std::nullopt;
  // A node is exported if an edge takes it to another part, be it an edge of the graph or, in the
  // next loop, one of a retiree.
  for (const auto& e : *l.leaving[p])
    if (auto it = l.maps[p]->find(e.from); it != l.maps[p]->end()) pin.exported[it->second] = 1;
  for (const auto& r : l.retirees)
    for (const auto& e : r.edges) {
      auto f = l.maps[p]->find(e.from);
      auto t = find_where(l.where, e.to);
      if (f != l.maps[p]->end() && t && t->part != p) pin.exported[f->second] = 1;
    }
  // Group by destination, keeping the visiting order.
  pin.in_off.assign(count + 1, 0);
  // Counts go one slot further on, so that the running sum turns them into starts. Destinations 0,
  // 2, 2 among 3 nodes give 0, 1, 0, 2 and then 0, 1, 1, 3: node 1 has no inputs and node 2 has
  // entries 1 and 2.
  for (const auto& x : pending) ++pin.in_off[x.to + 1];
  for (std::uint32_t i = 0; i < count; ++i) pin.in_off[i + 1] += pin.in_off[i];
  pin.entries.resize(pending.size());
  {
    // A copy of the starts serves as write cursors, leaving in_off itself as the finished index.
    std::vector<std::uint32_t> fill(pin.in_off.begin(), pin.in_off.end() - 1);
    for (const auto& x : pending) pin.entries[fill[x.to]++] = x.entry;
  }
  for (const auto& id : pin.import_ids) {
    auto it = exports_info.find(id);
    if (it == exports_info.end()) return std::nullopt;
    pin.imports.push_back(it->second);
  }
  return pin;
}

}  // namespace

// Builds the structure of `next` by taking over each part of `running` that nothing has touched
// and building the others anew. It locates all nodes, gives dropped ones a place to fade out,
// orders the parts by their cross edges, then reuses or builds them in that order and assembles
// the pieces. An empty result means this route cannot serve the change; `running` is left as it
// was in either case. `changed` is indexed by part number, as changed_parts returns it.
std::optional<Structure> build_incremental_timed(const Structure& running, const GraphDesc& next,
                                                 const std::vector<bool>& changed,
                                                 const std::vector<desc::SampleRef>& keep,
                                                 const StateKeys& running_keys, const CompileOptions& opt,
                                                 const std::vector<IndexMap>* node_maps, Timings* timings) {
  Timer timer{timings != nullptr, std::chrono::steady_clock::now()};
  auto phase = [&](std::size_t i) {
    const std::uint64_t ns = lap(timer);
    // Adds to the caller's totals, so one Timings can gather several calls.
    if (timings) timings->ns[i] += ns;
  };

  // Preconditions.
  const auto parts = static_cast<std::uint32_t>(running.parts.size());
  // The options must match because reused parts keep builds made under the running ones.
  if (parts == 0 || changed.size() != parts || !(opt == running.options)) return std::nullopt;
  auto found_run_of = running_index_of_parts(running);
  if (!found_run_of) return std::nullopt;
  const std::vector<std::uint32_t> run_of = std::move(*found_run_of);  // part number → index in running.parts
  if (first_ranged_loop_node(next)) return std::nullopt;
  auto ranges = desc_parts(next);
  if (!ranges || ranges->nodes.size() != parts) return std::nullopt;

  auto found_maps = part_node_maps(running, next, changed, run_of, *ranges, node_maps);
  if (!found_maps) return std::nullopt;
  std::vector<IndexMap> maps = std::move(*found_maps);
  auto own_count = [&](std::uint32_t p) { return ranges->nodes[p].end - ranges->nodes[p].begin; };
  auto found_where = locate_new_nodes(running, next, changed, run_of, *ranges, maps);
  if (!found_where) return std::nullopt;
  WhereMap where = std::move(*found_where);
  auto locate = [&](const NodeId& id) { return find_where(where, id); };

  // Retirement: own nodes of changed running parts that the new graph dropped.
  std::vector<RetireEntry> retirees = collect_retirees(running, changed, run_of, maps);
  // Needs `where` without the retirees, so that a retiree is placed by neighbours the new graph
  // still has. They are added to the maps only afterwards.
  auto place = assign_retire(
      retirees,
      [&](const NodeId& id) -> std::optional<std::uint32_t> {
        auto w = locate(id);
        if (w) return w->part;
        return std::nullopt;
      },
      parts);
  std::vector<std::vector<std::uint32_t>> retirees_in(parts);
  std::vector<std::uint8_t> retire_mark(parts, 0);
  for (std::uint32_t r = 0; r < retirees.size(); ++r) {
    // A retiree without a place goes to part 0, which is then rebuilt to play it out.
    const std::uint32_t p = place[r].value_or(0);
    retirees_in[p].push_back(r);
    retire_mark[p] = 1;
  }
  add_retirees_to_maps(retirees, retirees_in, *ranges, maps, where);
  std::vector<EdgeList> leaving(parts);
  const Layout layout{next, *ranges, maps, where, retirees, retirees_in, leaving, parts};
  // A retiree's edges are in no part's incoming list, so the reuse test could not notice them.
  // Marking the part at either end has both rebuilt with the edge in view.
  for (const auto& r : retirees)
    for (const auto& e : r.edges)
      for (const NodeId& end : {e.from, e.to})
        if (auto w = locate(end)) retire_mark[w->part] = 1;

  // Edges: each part's own edges start in it; cross edges carry audio only.
  for (std::uint32_t p = 0; p < parts; ++p) {
    if (!changed[p]) {
      leaving[p] = running.parts[run_of[p]].leaving;
      continue;
    }
    auto out = checked_leaving_edges(layout, p);
    if (!out) return std::nullopt;
    leaving[p] = std::move(*out);
  }
  std::vector<std::vector<Edge>> incoming(parts);
  auto order = order_parts(layout, changed, incoming);
  if (!order) return std::nullopt;

  // State scan: a part that now holds a summing node with a running delay state is rebuilt.
  DelayKeys delays;
  std::vector<std::uint8_t> delay_mark(parts, 0);
  for (const auto& k : running_keys)
    if (k.form == schedule::KeyForm::Pdc) {
      delays.insert(k);
      if (auto w = locate(k.node)) delay_mark[w->part] = 1;
    }
  phase(0);

  // Per part: reuse or gather and build.
  auto exports_info = fxhash::map_with_capacity<ExtInfo>(64);
  std::vector<Piece> pieces;
  pieces.reserve(parts);
  std::vector<std::optional<std::uint32_t>> from(parts);
  std::uint64_t build_ns = 0;
  // Feeders come first, so exports_info already holds what a part imports when its turn comes.
  for (std::uint32_t p : *order) {
    const PartInfo& run = running.parts[run_of[p]];
    // The flags of the running part count as well: one built with retirees must be built again to
    // lose them, even if the graph no longer changes there. The import test carries changes
    // onward: a rebuilt feeder forces this part to be rebuilt only if what it exports came out
    // different.
    const bool reuse = !changed[p] && !retire_mark[p] && !delay_mark[p] && !run.retire_flag && !run.delay_flag &&
                       incoming[p] == run.incoming && imports_unchanged(*run.build, exports_info);
    if (reuse) {
      // A reused part must publish its exports too, or the parts after it would find their imports
      // missing.
      for (const auto& x : run.build->exports) exports_info[x.id] = x.info;
      pieces.push_back({run.nodes, run.build, p});
      from[p] = run.part;
      continue;
    }
    auto gathered = gather_part_input(layout, p, exports_info);
    if (!gathered) return std::nullopt;
    PartIn& pin = *gathered;
    const auto count = static_cast<std::uint32_t>(pin.nodes.size());
    const auto t0 = std::chrono::steady_clock::now();
    auto pb = std::make_shared<PartBuild>();
    if (!part_build(*pb, pin, delays, opt)) return std::nullopt;
    build_ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    for (const auto& x : pb->exports) exports_info[x.id] = x.info;
    auto list = std::make_shared<std::vector<NodeDesc>>();
    list->reserve(count);
    // pin.nodes points into the caller's graph and the local retirees, so the structure keeps
    // copies of the nodes.
    for (const auto* nd : pin.nodes) list->push_back(*nd);
    pieces.push_back({list, pb, p});
  }
  if (timings) {
    const std::uint64_t total = lap(timer);
    timings->ns[2] += build_ns;
    // The lap spans the whole loop, builds included: 900 ns with 700 spent building adds 200 here.
    // The comparison keeps the unsigned difference from wrapping below zero.
    timings->ns[1] += total > build_ns ? total - build_ns : 0;
  }

  Assembled a = assemble(pieces, keep, next, opt);
  phase(3);

  Structure st;
  st.options = opt;
  st.part_count = parts;
  // `layout` still refers to this vector, so it must not be used from here on.
  st.retired = std::move(retirees);
  st.parts.resize(parts);
  for (std::uint32_t i = 0; i < parts; ++i) {
    // Parts are stored in running order, not by number, in step with `pieces` and a.op_ranges.
    // This is why the next rebuild starts by working out run_of.
    const std::uint32_t p = (*order)[i];
    PartInfo& info = st.parts[i];
    info.part = p;
    info.build = pieces[i].build;
    info.nodes = pieces[i].nodes;
    info.own = own_count(p);
    // Includes the retirees, so this map can be larger than info.own; part_node_maps tells by the
    // size that it cannot be taken over as it is.
    info.map = maps[p];
    info.incoming = std::move(incoming[p]);
    info.leaving = leaving[p];
    info.edges = changed[p] ? std::make_shared<const std::vector<Edge>>(next.edges.begin() + ranges->edges[p].begin,
                                                                        next.edges.begin() + ranges->edges[p].end)
                            : running.parts[run_of[p]].edges;
    info.op_start = a.op_ranges[i].first;
    info.op_end = a.op_ranges[i].second;
    info.from = from[p];
    // Both flags are kept for the next rebuild, where they stop this part from being reused.
    info.retire_flag = retire_mark[p] != 0;
    info.delay_flag = delay_mark[p] != 0;
  }
  st.schedule = std::move(a.schedule);
  st.params = std::make_shared<ParamLayout>(std::move(a.params));
  st.needs = std::move(a.needs);
  phase(4);
  return st;
}

}  // namespace qor_graph::compile
