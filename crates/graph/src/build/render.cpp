// Render pre-roll of duckers, and the bridge ring plan.
#include "qor_graph/render.hpp"

#include <algorithm>
#include <tuple>

namespace qor_graph::render {

// Works on a copy: each ducker that has a desc gets a new one built from its params, its clock's
// tempo and its lag, while g stays as it was.
desc::GraphDesc with_render_preroll(const desc::GraphDesc& g, const RenderOptions& opt) {
  const BlockFrames block = std::max<BlockFrames>(opt.block_frames, 1);
  desc::GraphDesc out = g;
  bool any = false;
  for (const auto& n : g.nodes) any = any || std::holds_alternative<desc::kind::Ducker>(n.kind);
  // Without a ducker the lag compile is skipped and the copy goes back unchanged.
  if (!any) return out;
  const auto copt = compile::CompileOptions::for_render(opt.sample_rate, block);
  auto lags = fxhash::map_with_capacity<std::uint32_t>(g.nodes.size());
  // A failed lag compile is not reported: the map stays empty and the duckers below are built with
  // lag 0.
  if (auto l = compile::clock_lags(g, copt))
    for (const auto& [id, lag] : *l) lags.emplace(id, lag);
  for (auto& n : out.nodes) {
    auto* d = std::get_if<desc::kind::Ducker>(&n.kind);
    if (!d || !d->desc) continue;
    auto it = lags.find(n.id);
    const BlockFrames lag = it == lags.end() ? 0 : it->second;
    d->desc = ducker::DuckerDesc::with_render_preroll(*d->desc, n.params, desc::clock_of(g, n.clock).tempo, block, lag,
                                                      opt.sample_rate);
  }
  return out;
}

}  // namespace qor_graph::render

namespace qor_graph::bridge {

// Marks with the same page and depth share one ring, whose index is then written into arg_e of
// their bridge ops. Each m.op must index ops and each m.bridge must index links.
std::vector<schedule::RingEntry> ring_plan(std::vector<schedule::Node>& ops,
                                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& groups,
                                           const std::vector<compile::BridgeMark>& marks,
                                           const std::vector<std::shared_ptr<const ChainLink>>& links) {
  std::vector<schedule::RingEntry> rings;
  auto depth_of = [&](const compile::BridgeMark& m) -> std::uint8_t {
    const auto& l = links[m.bridge];
    // Depths above 3 share a ring key with depth 3; a null link counts as depth 0 and has no page.
    return static_cast<std::uint8_t>(std::min<unsigned>(l ? l->block_depth : 0, 3));
  };
  auto page_of = [&](const compile::BridgeMark& m) { return links[m.bridge] ? links[m.bridge]->page : nullptr; };
  for (const auto& m : marks) {
    const auto pos = static_cast<std::uint32_t>(m.op);
    // Groups are op ranges in op order: the one holding `pos` starts at or before it.
    std::uint32_t until = pos + 1;
    auto g = std::upper_bound(groups.begin(), groups.end(), pos, [](std::uint32_t v, const auto& r) { return v < r.first; });
    // With groups {2, 6} and {8, 10}, an op at 4 gets until 6, while an op at 7 lies in no group
    // and gets 8, just past itself.
    if (g != groups.begin() && std::prev(g)->first <= pos && pos < std::prev(g)->second) until = std::prev(g)->second;
    const auto page = page_of(m);
    const std::uint8_t d = depth_of(m);
    auto it = std::find_if(rings.rbegin(), rings.rend(), [&](const auto& r) { return r.page == page && r.depth == d; });
    if (it != rings.rend()) {
      it->until = std::max(it->until, until);
    } else {
      // The exchange comes from the first mark with this page and depth; later ones can only
      // extend until.
      rings.push_back({page, links[m.bridge] ? links[m.bridge]->exchange : nullptr, until, d});
    }
  }
  {
    // Stable by (until, depth): ties keep the order the rings were first seen in.
    std::vector<std::tuple<std::uint32_t, std::uint8_t, std::size_t>> order;
    order.reserve(rings.size());
    for (std::size_t i = 0; i < rings.size(); ++i) order.emplace_back(rings[i].until, rings[i].depth, i);
    // Rings with (until, depth) of (9, 1), (5, 2) and (5, 0) come out third, second, first. The
    // index as last key leaves no equal tuples, so std::sort cannot shuffle ties.
    std::sort(order.begin(), order.end());
    std::vector<schedule::RingEntry> sorted;
    sorted.reserve(rings.size());
    for (const auto& t : order) sorted.push_back(std::move(rings[std::get<2>(t)]));
    rings = std::move(sorted);
  }
  // Coming after the sort, the cut drops the rings with the largest until.
  if (rings.size() > kMaxRings) rings.resize(kMaxRings);
  // Needs its own pass, since a ring's index is final only after the sort and the cut.
  for (const auto& m : marks) {
    auto& op = ops[m.op];
    if (op.tag != schedule::tag::kBridge) continue;
    const auto page = page_of(m);
    const std::uint8_t d = depth_of(m);
    // Stays kNone when the op's ring was cut off.
    op.arg_e = kNone;
    for (std::size_t i = 0; i < rings.size(); ++i)
      if (rings[i].page == page && rings[i].depth == d) {
        op.arg_e = static_cast<std::uint32_t>(i);
        break;
      }
  }
  return rings;
}

}  // namespace qor_graph::bridge
