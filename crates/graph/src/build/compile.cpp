// The full compile, and the compiler's shared operations.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <queue>
#include <unordered_set>

#include "build/shared.hpp"
#include "qor_graph/compile.hpp"

namespace qor_graph::compile {

namespace {
using desc::Edge;
using desc::KindTag;
namespace kind = desc::kind;
}  // namespace

// ---- texts, signatures, options ------------------------------------------------

std::string CompileError::message() const {
  using desc::to_text;
  // There is one overload per error and no catch-all, so adding an alternative to the variant
  // fails to compile until it has a text here.
  struct V {
    std::string operator()(const err::DuplicateNode& e) const {
      return fmt::format("DuplicateNode({})", to_text(e.id));
    }
    std::string operator()(const err::UnknownNode& e) const { return fmt::format("UnknownNode({})", to_text(e.id)); }
    std::string operator()(const err::Cycle&) const { return "Cycle"; }
    std::string operator()(const err::BadControlEdge& e) const {
      return fmt::format("BadControlEdge({})", to_text(e.edge));
    }
    std::string operator()(const err::PoolFull&) const { return "PoolFull"; }
    std::string operator()(const err::Panicked&) const { return "Panicked"; }
    std::string operator()(const err::BadMix& e) const { return fmt::format("BadMix({})", to_text(e.id)); }
    std::string operator()(const err::BadHandover& e) const { return fmt::format("BadHandover({})", to_text(e.id)); }
    std::string operator()(const err::RangedLoopNode& e) const {
      return fmt::format("RangedLoopNode({})", to_text(e.id));
    }
    std::string operator()(const err::ClockInTwoLanes& e) const {
      return fmt::format("ClockInTwoLanes({}, {})", to_text(e.id), to_text(e.clock));
    }
    std::string operator()(const err::UnalignedFeedsAlign& e) const {
      return fmt::format("UnalignedFeedsAlign({})", to_text(e.id));
    }
    std::string operator()(const err::HoldFeedsSum& e) const {
      return fmt::format("HoldFeedsSum({})", to_text(e.edge));
    }
  };
  return std::visit(V{}, v);
}

// Prints only the fields that matter for the kind, while the to_text of a Sig prints all of them.
std::string Sig::text() const {
  static constexpr std::string_view names[] = {"Sampler", "Fader",    "Meter",      "Plain",    "Delay",    "Bridge",
                                               "Clip",    "LaneGain", "Mute",       "OneShot",  "Placed",   "Hold",
                                               "Ducker",  "Motion",   "Compressor", "Handover", "RotorGate"};
  // The index is not checked, so kind must be a valid SigKind, and the names must stay in its
  // order.
  const std::string_view n = names[static_cast<std::size_t>(kind)];
  switch (kind) {
    case SigKind::Delay: return fmt::format("{} {{ cap: {} }}", n, cap);
    case SigKind::Bridge: return fmt::format("{} {{ instance: {}, params: {} }}", n, instance, params);
    case SigKind::Clip:
      return fmt::format("{} {{ audio: {}, streamed: {}, scratch: {}, start: {}, plan_start: {} }}", n, audio, streamed,
                         scratch, start, plan_start);
    default: return std::string(n);
  }
}

// The smallest power of two strictly above c: 100 gives 128, and 128 gives 256. Rounding an
// already rounded length doubles it, so it must be applied once. c must stay below 2^63, where the
// shift would wrap to 0 and the loop would not end.
FrameCount delay_line_frames(FrameCount c) {
  if (c == 0) return 2;
  FrameCount l = 1;
  while (l <= c) l <<= 1;
  return l;
}

// Rounds the cap so that needs sharing a line length compare equal, for example caps of 100 and
// 120, which both become 128. The need must have a signature, as the pointer is not tested.
Sig sig_of(const Need& n) {
  Sig s = *n.sig;
  if (s.kind == SigKind::Delay) s.cap = delay_line_frames(s.cap);
  return s;
}

CompileOptions CompileOptions::for_render(SampleRate rate, BlockFrames block) {
  CompileOptions o;
  o.sample_rate = rate;
  o.block_frames = block;
  o.rt_memory = 0;
  // Finiteness and the rounded value are tested before the division below, which would otherwise
  // convert a meaningless number or divide by zero.
  if (rate >= 1 && std::isfinite(rate) && std::llround(rate) != 0) {
    // This is 5% of the block's duration in nanoseconds. At 48000 a block of 512 gives 533333 and
    // so 1 MiB, 128 gives 133333 and 512 KiB, and 32 gives 33333 and 64 KiB; shorter blocks get 0.
    // The product is taken before the division to keep the precision.
    const std::uint64_t p =
        static_cast<std::uint64_t>(block) * 50'000'000ull / static_cast<std::uint64_t>(std::llround(rate));
    o.rt_memory = p >= 266'666   ? 1u << 20
                  : p >= 133'333 ? 512u << 10
                  : p >= 66'666  ? 256u << 10
                  : p >= 33'333  ? 64u << 10
                                 : 0;
  }
  // A fade of 3 ms, which is 144 frames at 48000.
  o.fade_frames = std::isfinite(rate) && rate > 0 ? static_cast<BlockFrames>(std::llround(rate * 0.003)) : 0;
  return o;
}

// Returns the nanoseconds since the last mark and moves the mark to now, so successive calls
// measure adjacent stretches. A timer that is off returns 0 and keeps its mark.
std::uint64_t lap(Timer& t) {
  if (!t.on) return 0;
  const auto now = std::chrono::steady_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t.mark).count();
  t.mark = now;
  return static_cast<std::uint64_t>(ns);
}

// ---- parts -----------------------------------------------------------------------

std::optional<PartRanges> desc_parts(const GraphDesc& g) {
  // nullopt stands for "build it as one part" and is not an error; partition passes it on in that
  // sense.
  if (g.parts.empty()) return std::nullopt;
  const auto nn = static_cast<std::uint32_t>(g.nodes.size());
  const auto ne = static_cast<std::uint32_t>(g.edges.size());
  PartRanges r;
  desc::PartStart prev{0, 0};
  // Each start closes the range that began at the previous one. Starts {2,1} and {3,2} with 5
  // nodes and 4 edges give node ranges [0,2), [2,3), [3,5) and edge ranges [0,1), [1,2), [2,4). A
  // start that goes backwards or past the lists is refused.
  auto step = [&](desc::PartStart s) {
    if (s.node < prev.node || s.edge < prev.edge || s.node > nn || s.edge > ne) return false;
    r.nodes.push_back({prev.node, s.node});
    r.edges.push_back({prev.edge, s.edge});
    prev = s;
    return true;
  };
  for (const auto& s : g.parts)
    if (!step(s)) return std::nullopt;
  // Closes the last range at the end of both lists, so the ranges cover every node and edge
  // exactly once.
  if (!step({nn, ne})) return std::nullopt;
  return r;
}

// Orders the parts so that the first of each pair comes before the second. Among the parts that
// are ready the lowest number goes first, so the result does not depend on the order of the pairs:
// 3 parts with the pair (2,0) give 1, 2, 0.
std::optional<std::vector<std::uint32_t>> part_order(
    std::uint32_t parts, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  std::vector<std::uint32_t> indeg(parts, 0);
  std::vector<std::vector<std::uint32_t>> succ(parts);
  std::unordered_set<std::uint64_t> seen;
  for (const auto& [a, b] : pairs) {
    // A pair within one part says nothing about order, and counting it would keep that part from
    // ever becoming ready.
    if (a == b || a >= parts || b >= parts) continue;
    // Many edges can cross between the same two parts; one entry for them is enough.
    if (!seen.insert((static_cast<std::uint64_t>(a) << 32) | b).second) continue;
    succ[a].push_back(b);
    ++indeg[b];
  }
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> ready;
  for (std::uint32_t p = 0; p < parts; ++p)
    if (indeg[p] == 0) ready.push(p);
  std::vector<std::uint32_t> order;
  order.reserve(parts);
  while (!ready.empty()) {
    const std::uint32_t p = ready.top();
    ready.pop();
    order.push_back(p);
    for (std::uint32_t s : succ[p])
      if (--indeg[s] == 0) ready.push(s);
  }
  // Parts on a cycle never reach zero incoming pairs and are missing from the order, which shows
  // as a short list.
  if (order.size() != parts) return std::nullopt;
  return order;
}

// ---- kind shape, clip entries, chase ---------------------------------------------------

namespace {

// Rates are compared by their bits, so a NaN equals the same NaN, and 0.0 differs from -0.0.
bool same_words(const desc::StreamWords& a, const desc::StreamWords& b) {
  return a.carried == b.carried && a.audio == b.audio &&
         std::bit_cast<std::uint64_t>(a.sample_rate) == std::bit_cast<std::uint64_t>(b.sample_rate) &&
         a.frames == b.frames && a.setting == b.setting;
}

// The alternatives are matched first, which makes each later std::get on b valid.
bool same_clip(const kind::Clip& a, const kind::Clip& b) {
  if (a.source.index() != b.source.index()) return false;
  if (const auto* r = std::get_if<desc::source::Resident>(&a.source)) {
    if (r->sample != std::get<desc::source::Resident>(b.source).sample) return false;
  } else if (const auto* s = std::get_if<desc::source::Streamed>(&a.source)) {
    if (!same_words(s->words, std::get<desc::source::Streamed>(b.source).words)) return false;
  } else {
    const auto& x = std::get<desc::source::StreamedHead>(a.source);
    const auto& y = std::get<desc::source::StreamedHead>(b.source);
    if (!same_words(x.words, y.words) || x.head != y.head) return false;
  }
  // Whatever the source, the plan and the optional placement must agree as well; two clips that
  // both lack a placement are equal at this point.
  if (a.plan.start != b.plan.start || a.plan.end != b.plan.end || a.plan.looping != b.plan.looping) return false;
  if (a.place.has_value() != b.place.has_value()) return false;
  if (!a.place) return true;
  return a.place->start == b.place->start && a.place->end == b.place->end && a.place->gain_bits == b.place->gain_bits &&
         a.place->time == b.place->time;
}

// Equal pointers, two nulls included, settle it without a scan. Otherwise the lists must agree
// element by element in the same order, with samples compared by reference and gain and pan by
// their bits.
bool same_sounds(const desc::SoundList& a, const desc::SoundList& b) {
  if (a == b) return true;
  if (!a || !b || a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const auto& x = (*a)[i];
    const auto& y = (*b)[i];
    if (x.sample != y.sample || x.root_key != y.root_key || x.min_key != y.min_key || x.max_key != y.max_key ||
        x.open_ended != y.open_ended ||
        std::bit_cast<std::uint32_t>(x.gain_db) != std::bit_cast<std::uint32_t>(y.gain_db) ||
        std::bit_cast<std::uint32_t>(x.pan) != std::bit_cast<std::uint32_t>(y.pan))
      return false;
  }
  return true;
}

// True for the same object, for two nulls, or for two objects with equal contents; one null
// against an object is false.
template <class P>
bool same_or_equal(const std::shared_ptr<const P>& a, const std::shared_ptr<const P>& b) {
  return a == b || (a && b && *a == *b);
}

}  // namespace

// Compares the settings carried by two kinds, not their node ids.
bool same_kind(const desc::Kind& a, const desc::Kind& b) {
  if (a.index() != b.index()) return false;
  switch (desc::tag_of(a)) {
    case KindTag::Sampler: {
      const auto& x = std::get<kind::Sampler>(a);
      const auto& y = std::get<kind::Sampler>(b);
      return x.notes == y.notes && same_sounds(x.sounds, y.sounds);
    }
    case KindTag::Fader: {
      const auto& x = std::get<kind::Fader>(a);
      const auto& y = std::get<kind::Fader>(b);
      return x.law == y.law && x.controlled == y.controlled &&
             (x.lanes == y.lanes || (x.lanes && y.lanes && x.lanes->same_as(*y.lanes)));
    }
    case KindTag::Output: return std::get<kind::Output>(a).pair == std::get<kind::Output>(b).pair;
    case KindTag::Latency: return std::get<kind::Latency>(a).frames == std::get<kind::Latency>(b).frames;
    case KindTag::Silent: return std::get<kind::Silent>(a).frames == std::get<kind::Silent>(b).frames;
    case KindTag::Bridge: {
      const auto& x = std::get<kind::Bridge>(a);
      const auto& y = std::get<kind::Bridge>(b);
      return x.link == y.link && x.notes == y.notes && x.fx == y.fx;
    }
    case KindTag::Clip: return same_clip(std::get<kind::Clip>(a), std::get<kind::Clip>(b));
    case KindTag::Clock: return std::get<kind::Clock>(a).clock == std::get<kind::Clock>(b).clock;
    case KindTag::Placed: return std::get<kind::Placed>(a).table == std::get<kind::Placed>(b).table;
    case KindTag::LoopPlayer: return std::get<kind::LoopPlayer>(a).file == std::get<kind::LoopPlayer>(b).file;
    case KindTag::OneShot: return std::get<kind::OneShot>(a).file == std::get<kind::OneShot>(b).file;
    case KindTag::LaneGain: return std::get<kind::LaneGain>(a).points == std::get<kind::LaneGain>(b).points;
    case KindTag::Ducker: return same_or_equal(std::get<kind::Ducker>(a).desc, std::get<kind::Ducker>(b).desc);
    case KindTag::Motion: return same_or_equal(std::get<kind::Motion>(a).desc, std::get<kind::Motion>(b).desc);
    case KindTag::Rotor: {
      const auto& x = std::get<kind::Rotor>(a);
      const auto& y = std::get<kind::Rotor>(b);
      return x.count == y.count && x.slot == y.slot && x.mode == y.mode;
    }
    // The kinds without a case are equal as soon as their tags match. A kind that gains a field
    // must get a case here, or a change of that field goes unnoticed.
    default: return true;
  }
}

// Turns a clip description into the entry the schedule stores: its rate ratio, its bounds cut to
// the audio that exists, and the scratch length for streamed sources.
schedule::ClipEntry clip_entry(const kind::Clip& c, const CompileOptions& opt) {
  schedule::ClipEntry e;
  e.source = c.source;
  double r = 0;
  FrameCount frames = 0;
  if (const auto* res = std::get_if<desc::source::Resident>(&c.source)) {
    // A missing sample counts as rate 0 and length 0, which gives an entry with an empty range
    // instead of a failure.
    r = res->sample ? res->sample->sample_rate : 0;
    frames = res->sample ? res->sample->len() : 0;
    e.audio = res->sample ? res->sample->id : 0;
  } else {
    const auto& w = std::holds_alternative<desc::source::Streamed>(c.source)
                        ? std::get<desc::source::Streamed>(c.source).words
                        : std::get<desc::source::StreamedHead>(c.source).words;
    r = w.sample_rate;
    frames = w.frames;
    e.audio = w.audio;
    e.streamed = true;
  }
  e.ratio = r / opt.sample_rate;
  // The entry keeps the raw ratio, while the sizes below use 1.0 in place of a zero, negative or
  // non-finite one, so they stay finite.
  const double ratio = std::isfinite(e.ratio) && e.ratio > 0 ? e.ratio : 1.0;
  // The end is cut to the audio first and the start to that end, which keeps start <= end <=
  // frames. A plan of 1200 to 1500 on 1000 frames becomes the empty range at 1000.
  e.end = std::min(frames, c.plan.end);
  e.start = std::min(e.end, c.plan.start);
  e.looping = c.plan.looping;
  e.place = c.place;
  e.fixed = 7;
  // About two source frames expressed in output frames: ratio 1 gives 2 and ratio 0.5 gives 4.
  const double lead = std::round(2.0 / ratio);
  if (std::holds_alternative<desc::source::Streamed>(c.source)) {
    // Source frames needed for one block plus the lead, with 2 to spare. Audio at 44100 played at
    // 48000 has ratio 0.91875, so a block of 512 needs ceil(472.24) + 2 = 475.
    e.scratch = static_cast<BlockFrames>(std::ceil(ratio * (static_cast<double>(opt.block_frames) + lead)) + 2);
  } else if (std::holds_alternative<desc::source::StreamedHead>(c.source)) {
    // With a head, the longer of the block and the fade is covered: block 64, fade 144 and ratio 1
    // give 146 + 2 = 148.
    const double m = std::max<double>(opt.block_frames, opt.fade_frames);
    e.scratch = static_cast<BlockFrames>(std::ceil(ratio * (lead + m)) + 2);
  }
  if (c.place) {
    e.anchor_start = c.place->start;
    // Uses the start after it was cut to the audio, so this must stay below the clamping.
    e.anchor_plan_start = e.start;
  }
  return e;
}

// Always hands over the index, and adds the events around the loop only when the clock loops over
// a range that begins after 0 and before its end.
schedule::NodeChase node_chase(const GraphDesc& g, const std::shared_ptr<const chase::ChaseIndex>& index,
                               desc::ClockId clock, bool with_releases, SampleRate rate) {
  schedule::NodeChase c;
  c.index = index;
  if (!index) return c;
  const auto& ck = desc::clock_of(g, clock);
  if (ck.loop_start != 0 && ck.loop_start < ck.loop_frames) {
    // A window of 0.1 ms rounded down, 4 frames at 48000; the same 4 is used when the rate is
    // unusable.
    const FrameCount window = std::isfinite(rate) && rate > 0 ? static_cast<FrameCount>(std::floor(rate * 0.0001)) : 4;
    c.at_start = index->collect(ck.loop_start, window);
    // Samplers ask for the releases at the loop end, while bridges pass false and leave them out.
    if (with_releases) c.releases = index->loop_end_release(ck.loop_frames);
  }
  return c;
}

// ---- build -------------------------------------------------------------------------

namespace {

// from and to are positions in NodeIndex::nodes, so an edge is meaningful only together with the
// index it was resolved against.
struct ResolvedEdge {
  std::uint32_t from = 0, to = 0;
  bool control = false;
  std::int64_t pos = -1;  // position in the description's edge list, -1 for a retiring edge
};

// The first edge that breaks a rule: control edges are checked first.
std::optional<CompileError> broken_edge_rule(const std::vector<const NodeDesc*>& nodes,
                                             const std::vector<ResolvedEdge>& edges) {
  // Errors carry node ids and not indices, because the index does not outlive the build.
  auto edge_of = [&](const ResolvedEdge& e) { return desc::Edge{nodes[e.from]->id, nodes[e.to]->id, e.control}; };
  // A control edge may only run from a Vca to a Fader.
  for (const auto& e : edges)
    if (e.control && (!std::holds_alternative<kind::Vca>(nodes[e.from]->kind) ||
                      !std::holds_alternative<kind::Fader>(nodes[e.to]->kind)))
      return CompileError{err::BadControlEdge{edge_of(e)}};
  for (const auto& e : edges)
    if (auto bad = hold_feeds_sum(*nodes[e.from], *nodes[e.to], edge_of(e)))
      return CompileError{err::HoldFeedsSum{*bad}};
  return std::nullopt;
}

// Each node's incoming and outgoing edges as offset lists.
struct Adjacency {
  // The offset lists have one entry more than there are nodes. The incoming edges of node v are
  // in_list[in_off[v]] up to, but not including, in_list[in_off[v + 1]]. The lists hold edge
  // numbers, not node numbers.
  std::vector<std::uint32_t> in_off, out_off, in_list, out_list;
};

// Counting sort of the edges by destination and by source, list order kept.
Adjacency adjacency(const std::vector<ResolvedEdge>& edges, std::uint32_t n) {
  std::vector<std::uint32_t> in_off(n + 1, 0), out_off(n + 1, 0);
  for (const auto& e : edges) {
    // Counting one place higher lets the running sum below turn counts into starts. With 3 nodes
    // and edges to 2, 0 and 2, the counts 0,1,0,2 become the offsets 0,1,1,3, and in_list becomes
    // 1, 0, 2.
    ++in_off[e.to + 1];
    ++out_off[e.from + 1];
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    in_off[i + 1] += in_off[i];
    out_off[i + 1] += out_off[i];
  }
  std::vector<std::uint32_t> in_list(edges.size()), out_list(edges.size());
  {
    // Cursors that move as the lists fill; they are copies because the offsets themselves must
    // survive.
    std::vector<std::uint32_t> fi(in_off.begin(), in_off.end() - 1), fo(out_off.begin(), out_off.end() - 1);
    for (std::uint32_t k = 0; k < edges.size(); ++k) {
      in_list[fi[edges[k].to]++] = k;
      out_list[fo[edges[k].from]++] = k;
    }
  }
  return {std::move(in_off), std::move(out_off), std::move(in_list), std::move(out_list)};
}

// Part p's input in the full build: its members in order, their inputs, the
// imports read from parts built before it, and which of them feed other parts.
PartIn gather_members_input(std::uint32_t p, const std::vector<std::uint32_t>& mem,
                            const std::vector<const NodeDesc*>& nodes, const std::vector<std::uint8_t>& retiring_flag,
                            const Adjacency& adj, const std::vector<ResolvedEdge>& edges,
                            const std::vector<std::uint32_t>& part_of, const std::vector<std::uint32_t>& local,
                            const fxhash::NodeMap<ExtInfo>& exports_info) {
  PartIn pin;
  pin.nodes.reserve(mem.size());
  pin.in_off.reserve(mem.size() + 1);
  pin.in_off.push_back(0);
  // Gives each outside source one import number, however many edges of this part read it.
  fxhash::NodeMap<std::uint32_t> import_no;
  for (std::uint32_t v : mem) {
    pin.nodes.push_back(nodes[v]);
    pin.fade.push_back(retiring_flag[v]);
    for (std::uint32_t k = adj.in_off[v]; k < adj.in_off[v + 1]; ++k) {
      const auto& e = edges[adj.in_list[k]];
      // An entry starts with 0 for a member of this part, followed by its local position, or with
      // 1 for an import, followed by its import number.
      if (part_of[e.from] == p) {
        pin.entries.push_back({0, local[e.from], e.control});
      } else {
        auto [it, fresh] = import_no.emplace(nodes[e.from]->id, static_cast<std::uint32_t>(pin.import_ids.size()));
        if (fresh) {
          pin.import_ids.push_back(nodes[e.from]->id);
          // at() throws for a source whose info is not there yet, so parts must be built in the
          // order part_order gave.
          pin.imports.push_back(exports_info.at(nodes[e.from]->id));
        }
        pin.entries.push_back({1, it->second, e.control});
      }
    }
    // Pushed for a member without inputs as well, so that the offsets stay one longer than the
    // node list.
    pin.in_off.push_back(static_cast<std::uint32_t>(pin.entries.size()));
    // One edge into another part is enough to mark the member as exported, so the scan stops at
    // the first.
    bool exported = false;
    for (std::uint32_t k = adj.out_off[v]; k < adj.out_off[v + 1] && !exported; ++k)
      exported = part_of[edges[adj.out_list[k]].to] != p;
    pin.exported.push_back(exported ? 1 : 0);
  }
  return pin;
}

// The assembled schedule, parameters and needs become the structure's.
void take_assembly(Structure& st, Assembled a, std::uint32_t parts) {
  st.schedule = std::move(a.schedule);
  st.params = std::make_shared<ParamLayout>(std::move(a.params));
  st.needs = std::move(a.needs);
  st.part_count = parts;
}

// Builds the whole graph as one part, for a description without usable parts.
std::expected<Structure, CompileError> build_single_part(Structure st, const std::vector<const NodeDesc*>& nodes,
                                                         const std::vector<std::uint8_t>& retiring_flag,
                                                         const Adjacency& adj, const std::vector<ResolvedEdge>& edges,
                                                         const DelayKeys& delays,
                                                         const std::vector<desc::SampleRef>& keep, const GraphDesc& g,
                                                         const CompileOptions& opt) {
  // With a single part the local positions equal the global ones, so the adjacency offsets and
  // edge sources are used unchanged, and there are no imports or exports.
  const auto n = static_cast<std::uint32_t>(nodes.size());
  PartIn pin;
  pin.nodes = nodes;
  pin.fade = retiring_flag;
  pin.in_off = adj.in_off;
  pin.entries.reserve(edges.size());
  for (std::uint32_t v = 0; v < n; ++v)
    for (std::uint32_t k = adj.in_off[v]; k < adj.in_off[v + 1]; ++k) {
      const auto& e = edges[adj.in_list[k]];
      pin.entries.push_back({0, e.from, e.control});
    }
  pin.exported.assign(n, 0);
  auto pb = std::make_shared<PartBuild>();
  if (auto r = part_build(*pb, pin, delays, opt); !r) return std::unexpected(r.error());
  // Copies the descriptions so that the piece owns them. The order must match pin.nodes, because
  // assemble uses the op_node numbers of the build as positions in this list.
  auto list = std::make_shared<std::vector<NodeDesc>>();
  list->reserve(n);
  for (const auto* nd : nodes) list->push_back(*nd);
  // The part list of the structure stays empty on this path; only part_count is set.
  take_assembly(st, assemble({Piece{list, pb, 0}}, keep, g, opt), 1);
  return st;
}

// A loop starting at 0 is accepted for any node. Otherwise the start must lie before the loop's
// end, loop players are refused, and a clip passes only if its source is resident.
bool ranged_loop_refused(const GraphDesc& g, const NodeDesc& n) {
  const auto& ck = desc::clock_of(g, n.clock);
  if (ck.loop_start == 0) return false;
  if (ck.loop_start >= ck.loop_frames) return true;
  if (std::holds_alternative<kind::LoopPlayer>(n.kind)) return true;
  if (const auto* c = std::get_if<kind::Clip>(&n.kind))
    return !std::holds_alternative<desc::source::Resident>(c->source);
  return false;
}

bool is_sum(const NodeDesc& n) {
  return std::holds_alternative<kind::Sum>(n.kind) || std::holds_alternative<kind::SumUnaligned>(n.kind);
}

}  // namespace

std::optional<NodeId> first_ranged_loop_node(const GraphDesc& g) {
  // In a graph where no clock starts its loop later than 0 no node can be refused, so the scan of
  // the nodes is skipped.
  bool any = false;
  for (const auto& c : g.clocks) any = any || c.loop_start != 0;
  if (!any) return std::nullopt;
  for (const auto& n : g.nodes)
    if (ranged_loop_refused(g, n)) return n.id;
  return std::nullopt;
}

// Returns the edge itself when an audio edge leads from a Hold to a sum of either kind; control
// edges are not its concern.
std::optional<desc::Edge> hold_feeds_sum(const NodeDesc& from, const NodeDesc& to, const desc::Edge& e) {
  if (!e.control && std::holds_alternative<kind::Hold>(from.kind) && is_sum(to)) return e;
  return std::nullopt;
}

namespace {

/// The nodes a build works on: the description's, then the retiring nodes it
/// no longer holds, each found by id.
struct NodeIndex {
  // Points into the description and the retiring entries, so both must stay alive and unchanged
  // while the index is in use.
  std::vector<const NodeDesc*> nodes;
  std::vector<std::uint8_t> retiring_flag;
  fxhash::NodeMap<std::uint32_t> index;
  /// Nodes below this index are the description's.
  std::uint32_t described = 0;
  // Holds the id of each retiring entry, including those the description holds again.
  fxhash::NodeSet retiring_ids;
  /// Per retiring entry, the index of its node; kNone when the description holds it again.
  std::vector<std::uint32_t> retiree_of_entry;

  std::uint32_t size() const { return static_cast<std::uint32_t>(nodes.size()); }
  /// The part of the node at the end of `id`; the node must be indexed.
  std::uint32_t part_at(const std::vector<std::uint32_t>& part_of, const NodeId& id) const {
    // Dereferences the result of find without a test, which is why an id that may be missing must
    // be looked up by the caller instead.
    return part_of[index.find(id)->second];
  }
};

std::expected<NodeIndex, CompileError> index_nodes(const GraphDesc& g, const std::vector<RetireEntry>& retiring) {
  NodeIndex ni;
  ni.nodes.reserve(g.nodes.size() + retiring.size());
  ni.index = fxhash::map_with_capacity<std::uint32_t>(g.nodes.size() + retiring.size());
  for (const auto& n : g.nodes) {
    // Only a repeat within the description is an error; a retiring node that repeats an id is
    // handled below.
    if (!ni.index.emplace(n.id, ni.size()).second) return std::unexpected(CompileError{err::DuplicateNode{n.id}});
    ni.nodes.push_back(&n);
    ni.retiring_flag.push_back(0);
  }
  // Must be read before retiring nodes are appended, as code further down tells the two groups
  // apart by comparing with it.
  ni.described = ni.size();
  ni.retiring_ids.reserve(retiring.size());
  ni.retiree_of_entry.assign(retiring.size(), kNone);
  for (std::size_t r = 0; r < retiring.size(); ++r) {
    ni.retiring_ids.insert(retiring[r].node.id);
    // When the id is already indexed, the existing node stands for it and the entry keeps kNone.
    // In that case the description's version of the node wins.
    if (ni.index.emplace(retiring[r].node.id, ni.size()).second) {
      ni.retiree_of_entry[r] = ni.size();
      ni.nodes.push_back(&retiring[r].node);
      ni.retiring_flag.push_back(1);
    }
  }
  return ni;
}

/// The description's edges, then the retiring ones, between indexed nodes and
/// without repeats. An edge touching a retiring node that is gone is dropped.
std::expected<std::vector<ResolvedEdge>, CompileError> resolve_edges(const GraphDesc& g,
                                                                     const std::vector<RetireEntry>& retiring,
                                                                     const NodeIndex& ni) {
  std::vector<ResolvedEdge> edges;
  edges.reserve(g.edges.size());
  std::unordered_set<std::uint64_t> kept;
  kept.reserve(g.edges.size() * 2);
  auto take = [&](const desc::Edge& e, std::int64_t pos) -> std::optional<CompileError> {
    auto f = ni.index.find(e.from);
    auto t = ni.index.find(e.to);
    if (f == ni.index.end() || t == ni.index.end()) {
      // A missing end is forgiven if either end is a retiring id, and the edge is left out without
      // an error. Otherwise the error names the source if that is missing, and else the
      // destination.
      if (ni.retiring_ids.contains(e.from) || ni.retiring_ids.contains(e.to)) return std::nullopt;
      return CompileError{err::UnknownNode{f == ni.index.end() ? e.from : e.to}};
    }
    // Source, destination and the control bit packed in one number: 2 to 5 as a control edge is (2
    // << 33) | 11. The control bit keeps an audio edge and a control edge between the same nodes
    // apart.
    const std::uint64_t key = (static_cast<std::uint64_t>(f->second) << 33) |
                              (static_cast<std::uint64_t>(t->second) << 1) | (e.control ? 1u : 0u);
    // The first of two equal edges stays. As the description goes first, a retiring repeat does
    // not replace its position.
    if (kept.insert(key).second) edges.push_back({f->second, t->second, e.control, pos});
    return std::nullopt;
  };
  for (std::size_t i = 0; i < g.edges.size(); ++i)
    if (auto e = take(g.edges[i], static_cast<std::int64_t>(i))) return std::unexpected(*e);
  for (const auto& r : retiring)
    for (const auto& e : r.edges)
      if (auto x = take(e, -1)) return std::unexpected(*x);
  return edges;
}

// Only keys of the Pdc form matter to the part builds, so the other running state is left out.
DelayKeys delay_keys_of(const StateKeys& running) {
  DelayKeys delays;
  for (const auto& k : running)
    if (k.form == schedule::KeyForm::Pdc) delays.insert(k);
  return delays;
}

/// The description's parts as the build uses them: each node's part and the
/// order the parts are built in.
struct Partition {
  PartRanges ranges;
  std::vector<std::uint32_t> part_of;
  // Part numbers in build order; part_of and ranges are indexed by node and by part number
  // instead.
  std::vector<std::uint32_t> order;

  std::uint32_t parts() const { return static_cast<std::uint32_t>(ranges.nodes.size()); }
};

/// Each node's part: a described node's by its range, a retiring node's where
/// its edges place it (part 0 when they place it nowhere).
std::vector<std::uint32_t> place_nodes(const PartRanges& ranges, const std::vector<RetireEntry>& retiring,
                                       const NodeIndex& ni) {
  const auto parts = static_cast<std::uint32_t>(ranges.nodes.size());
  std::vector<std::uint32_t> part_of(ni.size(), 0);
  // The ranges cover the described nodes and no others; retiring nodes stay at 0 until they are
  // placed below.
  for (std::uint32_t p = 0; p < parts; ++p)
    for (std::uint32_t v = ranges.nodes[p].begin; v < ranges.nodes[p].end; ++v) part_of[v] = p;
  auto lookup = [&](const NodeId& id) -> std::optional<std::uint32_t> {
    auto it = ni.index.find(id);
    // Answers only for described nodes, since the entries of retiring nodes are still the initial
    // 0 and would pass for a real part.
    if (it == ni.index.end() || it->second >= ni.described) return std::nullopt;
    return part_of[it->second];
  };
  const auto where = assign_retire(retiring, lookup, parts);
  // Entries whose node the description holds again are skipped, so that node keeps the part of its
  // range.
  for (std::size_t r = 0; r < retiring.size(); ++r)
    if (ni.retiree_of_entry[r] != kNone) part_of[ni.retiree_of_entry[r]] = where[r].value_or(0);
  return part_of;
}

/// The part pairs the audio edges cross; none when an edge is listed in
/// another part than its source's or a control edge crosses parts.
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> crossing_pairs(
    const PartRanges& ranges, const std::vector<std::uint32_t>& part_of, const std::vector<ResolvedEdge>& edges,
    std::size_t desc_edges) {
  const auto parts = static_cast<std::uint32_t>(ranges.nodes.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  // Notes which part lists each description edge, to compare with the part of the edge's source.
  std::vector<std::uint32_t> edge_part(desc_edges, 0);
  for (std::uint32_t p = 0; p < parts; ++p)
    for (std::uint32_t k = ranges.edges[p].begin; k < ranges.edges[p].end; ++k) edge_part[k] = p;
  for (const auto& e : edges) {
    // Retiring edges have position -1 and belong to no listed range, so only description edges are
    // tested.
    if (e.pos >= 0 && edge_part[static_cast<std::size_t>(e.pos)] != part_of[e.from]) return std::nullopt;
    if (part_of[e.from] != part_of[e.to]) {
      // Only audio can be imported from another part here, so a crossing control edge rules out
      // building apart. nullopt differs from an empty list, which means the parts do not depend on
      // each other.
      if (e.control) return std::nullopt;
      pairs.emplace_back(part_of[e.from], part_of[e.to]);
    }
  }
  return pairs;
}

/// The partition, when the description has parts that can be built apart.
std::optional<Partition> partition(const GraphDesc& g, const std::vector<RetireEntry>& retiring, const NodeIndex& ni,
                                   const std::vector<ResolvedEdge>& edges) {
  // Each refusal in this function only sends build to the single-part path; no error reaches the
  // caller from here.
  std::optional<PartRanges> ranges = desc_parts(g);
  if (!ranges) return std::nullopt;
  Partition pt{std::move(*ranges), {}, {}};
  pt.part_of = place_nodes(pt.ranges, retiring, ni);
  const auto pairs = crossing_pairs(pt.ranges, pt.part_of, edges, g.edges.size());
  if (!pairs) return std::nullopt;
  // Parts can feed each other without a cycle among the nodes. If part 0 feeds part 1 and another
  // node of part 0 reads the result, the pairs (0,1) and (1,0) leave no order.
  auto order = part_order(pt.parts(), *pairs);
  if (!order) return std::nullopt;
  pt.order = std::move(*order);
  return pt;
}

/// The built parts, by part number: each one's build and node list, and its index map.
struct BuiltParts {
  std::vector<Piece> pieces;
  std::vector<IndexMap> maps;
};

/// Builds the parts in order, each reading the exports of those built before it.
std::expected<BuiltParts, CompileError> build_parts(const Partition& pt, const NodeIndex& ni, const Adjacency& adj,
                                                    const std::vector<ResolvedEdge>& edges, const DelayKeys& delays,
                                                    const CompileOptions& opt) {
  const std::uint32_t parts = pt.parts();
  std::vector<std::vector<std::uint32_t>> members(parts);
  // Going through the nodes in index order puts a part's described nodes before its retiring ones,
  // so the first PartInfo::own entries of its node list are the described ones.
  for (std::uint32_t v = 0; v < ni.size(); ++v) members[pt.part_of[v]].push_back(v);
  std::vector<std::uint32_t> local(ni.size(), 0);
  // Positions within a part must be known for all nodes before the first part is gathered, as its
  // entries refer to them.
  for (auto& m : members)
    for (std::uint32_t i = 0; i < m.size(); ++i) local[m[i]] = i;
  fxhash::NodeMap<ExtInfo> exports_info = fxhash::map_with_capacity<ExtInfo>(16);
  BuiltParts built{std::vector<Piece>(parts), std::vector<IndexMap>(parts)};
  for (std::uint32_t p : pt.order) {
    const auto& mem = members[p];
    const PartIn pin =
        gather_members_input(p, mem, ni.nodes, ni.retiring_flag, adj, edges, pt.part_of, local, exports_info);
    auto pb = std::make_shared<PartBuild>();
    if (auto r = part_build(*pb, pin, delays, opt); !r) return std::unexpected(r.error());
    // Published before the next part is gathered, because later parts read their imports from this
    // map.
    for (const auto& x : pb->exports) exports_info[x.id] = x.info;
    auto list = std::make_shared<std::vector<NodeDesc>>();
    list->reserve(mem.size());
    auto map = std::make_shared<fxhash::NodeMap<std::uint32_t>>();
    map->reserve(mem.size());
    for (std::uint32_t v : mem) {
      // The list size before the push is the position the node is about to take, so the map and
      // the list agree.
      map->emplace(ni.nodes[v]->id, static_cast<std::uint32_t>(list->size()));
      list->push_back(*ni.nodes[v]);
    }
    // Stored under the part number, not the build position; build_partitioned puts the pieces in
    // build order for assemble.
    built.pieces[p] = Piece{list, pb, p};
    built.maps[p] = map;
  }
  return built;
}

/// Per part, its description edges whose destination lies in another part.
std::vector<std::shared_ptr<std::vector<desc::Edge>>> leaving_edges(const GraphDesc& g, const Partition& pt,
                                                                    const NodeIndex& ni) {
  std::vector<std::shared_ptr<std::vector<desc::Edge>>> leaving(pt.parts());
  for (std::uint32_t p = 0; p < pt.parts(); ++p) {
    leaving[p] = std::make_shared<std::vector<desc::Edge>>();
    for (std::uint32_t k = pt.ranges.edges[p].begin; k < pt.ranges.edges[p].end; ++k) {
      const auto& e = g.edges[k];
      auto t = ni.index.find(e.to);
      // A destination that is not indexed is skipped: resolve_edges has let such an edge pass when
      // it touched a retiring node.
      if (t != ni.index.end() && pt.part_of[t->second] != p) leaving[p]->push_back(e);
    }
  }
  return leaving;
}

/// Per part, whether it holds retiring state, and whether it holds a kept delay state.
struct StateFlags {
  std::vector<std::uint8_t> retire, delay;
};

StateFlags state_flags(const std::vector<RetireEntry>& retiring, const DelayKeys& delays, const Partition& pt,
                       const NodeIndex& ni) {
  StateFlags f{std::vector<std::uint8_t>(pt.parts(), 0), std::vector<std::uint8_t>(pt.parts(), 0)};
  // Nodes from described upwards are the retiring ones, so each part that received one is flagged.
  for (std::uint32_t v = ni.described; v < ni.size(); ++v) f.retire[pt.part_of[v]] = 1;
  for (const auto& r : retiring)
    for (const auto& e : r.edges)
      for (const NodeId& end : {e.from, e.to}) {
        auto it = ni.index.find(end);
        if (it != ni.index.end()) f.retire[pt.part_of[it->second]] = 1;
      }
  // Keys whose node is no longer in the build flag nothing.
  for (const auto& k : delays) {
    auto it = ni.index.find(k.node);
    if (it != ni.index.end()) f.delay[pt.part_of[it->second]] = 1;
  }
  return f;
}

/// The structure's part records, in build order.
void record_parts(Structure& st, const GraphDesc& g, const Partition& pt, const NodeIndex& ni, const BuiltParts& built,
                  const Assembled& a, const std::vector<RetireEntry>& retiring, const DelayKeys& delays) {
  const std::uint32_t parts = pt.parts();
  const auto leaving = leaving_edges(g, pt, ni);
  const StateFlags flags = state_flags(retiring, delays, pt, ni);
  st.parts.resize(parts);
  for (std::uint32_t i = 0; i < parts; ++i) {
    // i is the position in build order and p the part number. op_ranges follows i, while ranges,
    // flags, pieces and maps follow p.
    const std::uint32_t p = pt.order[i];
    PartInfo& info = st.parts[i];
    info.part = p;
    info.build = built.pieces[p].build;
    info.nodes = built.pieces[p].nodes;
    // Counts described nodes only, so the node list can be longer by the retiring nodes placed in
    // the part.
    info.own = pt.ranges.nodes[p].end - pt.ranges.nodes[p].begin;
    info.map = built.maps[p];
    // Collects the edges that other parts send here, by part number and then in list order. It
    // reads the leaving lists of all parts, so those must be complete before this loop.
    for (std::uint32_t q = 0; q < parts; ++q) {
      if (q == p) continue;
      for (const auto& e : *leaving[q])
        if (!e.control && ni.part_at(pt.part_of, e.to) == p) info.incoming.push_back(e);
    }
    info.leaving = leaving[p];
    // A copy of the part's edges, so the record does not depend on the description staying alive.
    info.edges = std::make_shared<const std::vector<desc::Edge>>(g.edges.begin() + pt.ranges.edges[p].begin,
                                                                 g.edges.begin() + pt.ranges.edges[p].end);
    info.op_start = a.op_ranges[i].first;
    info.op_end = a.op_ranges[i].second;
    info.retire_flag = flags.retire[p] != 0;
    info.delay_flag = flags.delay[p] != 0;
  }
}

/// Builds the parts in order, assembles them and records each part.
std::expected<Structure, CompileError> build_partitioned(Structure st, const Partition& pt, const NodeIndex& ni,
                                                         const Adjacency& adj, const std::vector<ResolvedEdge>& edges,
                                                         const DelayKeys& delays,
                                                         const std::vector<RetireEntry>& retiring,
                                                         const std::vector<desc::SampleRef>& keep, const GraphDesc& g,
                                                         const CompileOptions& opt) {
  auto built = build_parts(pt, ni, adj, edges, delays, opt);
  if (!built) return std::unexpected(built.error());
  std::vector<Piece> ordered;
  ordered.reserve(pt.parts());
  // assemble resolves imports as it goes and so needs the pieces in build order.
  for (std::uint32_t p : pt.order) ordered.push_back(built->pieces[p]);
  Assembled a = assemble(ordered, keep, g, opt);
  // Must come before take_assembly, which moves from a while this still reads its op ranges.
  record_parts(st, g, pt, ni, *built, a, retiring, delays);
  take_assembly(st, std::move(a), pt.parts());
  return st;
}

}  // namespace

// Compiles a description, plus the nodes still retiring, into a structure, or returns the first
// error found. The steps run from cheap checks to real work, and each uses the results of the one
// before, so their order also decides which error is reported when several apply.
std::expected<Structure, CompileError> build(const GraphDesc& g, const std::vector<RetireEntry>& retiring,
                                             const std::vector<desc::SampleRef>& keep, const StateKeys& running,
                                             const CompileOptions& opt) {
  // Looks at the description only; retiring nodes are not held to the loop rule.
  if (auto bad = first_ranged_loop_node(g)) return std::unexpected(CompileError{err::RangedLoopNode{*bad}});
  auto ni = index_nodes(g, retiring);
  if (!ni) return std::unexpected(ni.error());
  auto edges = resolve_edges(g, retiring, *ni);
  if (!edges) return std::unexpected(edges.error());
  // Runs on resolved edges, so retiring edges must obey the same rules as those of the
  // description.
  if (auto bad = broken_edge_rule(ni->nodes, *edges)) return std::unexpected(*bad);
  const Adjacency adj = adjacency(*edges, ni->size());
  const DelayKeys delays = delay_keys_of(running);

  Structure st;
  st.options = opt;
  st.retired = retiring;
  // Building in parts is preferred; the line after it is the fallback for graphs without usable
  // parts.
  if (auto pt = partition(g, retiring, *ni, *edges))
    return build_partitioned(std::move(st), *pt, *ni, adj, *edges, delays, retiring, keep, g, opt);
  return build_single_part(std::move(st), ni->nodes, ni->retiring_flag, adj, *edges, delays, keep, g, opt);
}

std::expected<std::vector<std::pair<NodeId, std::uint32_t>>, CompileError> clock_lags(const GraphDesc& g,
                                                                                      const CompileOptions& opt) {
  // A complete build with nothing retiring, kept or running, made only to read the lags out of its
  // ops; any build error is passed on.
  auto st = build(g, {}, {}, {}, opt);
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<NodeId, std::uint32_t>> out;
  for (const auto& op : st->schedule->ops) {
    // The lag sits in a different argument for each kind of op. None of these fields is shifted by
    // bind_op_tables, so they still hold what the part build wrote. The result follows schedule
    // order, and ops with other tags are left out.
    switch (op.tag) {
      case schedule::tag::kFader: out.emplace_back(op.node, op.arg_f); break;
      case schedule::tag::kLaneGain:
      case schedule::tag::kDucker:
      case schedule::tag::kMotion: out.emplace_back(op.node, op.arg_c); break;
      case schedule::tag::kRotorGate: out.emplace_back(op.node, op.arg_a); break;
      default: break;
    }
  }
  return out;
}

}  // namespace qor_graph::compile
