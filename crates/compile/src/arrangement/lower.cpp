// The lowering of a planned arrangement into one part of a description.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "order.hpp"
#include "qor_compile/arrangement/arrangement.hpp"

namespace qor_compile::arrangement {

namespace k = qor_graph::desc::kind;
using qor_graph::desc::GraphDesc;

// Writes the shortest text that reads back as the same double, with .0 added to a whole number:
// 48000 becomes 48000.0. Text with an exponent is left alone, since a suffix would spoil it.
std::string debug_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The visitor needs an overload for each kind of error, so a new kind without one does not
// compile.
std::string LowerError::debug() const {
  struct V {
    std::string operator()(const lower_error::RateMismatch& e) const {
      return fmt::format("RateMismatch {{ plan: {}, device: {} }}", e.plan, debug_f64(e.device));
    }
    std::string operator()(const lower_error::StemRate& e) const {
      return fmt::format("StemRate {{ track: {}, rate: {} }}", e.track, debug_f64(e.rate));
    }
    std::string operator()(const lower_error::BadLanePoints& e) const {
      return fmt::format("BadLanePoints {{ track: {} }}", e.track);
    }
    std::string operator()(const lower_error::ReservedUuid& e) const { return fmt::format("ReservedUuid({})", e.id); }
    std::string operator()(const lower_error::BadTempo&) const { return "BadTempo"; }
  };
  return std::visit(V{}, v);
}

// Works on a copy and leaves this bus as it was. Only external plugins with a slot are looked up;
// when the lookup has no answer the plugin stays a plain one, for which the lowering adds no node.
ArrBus ArrBus::host_places(const std::function<PlaceAnswer(const MUuid&)>& lookup) const {
  ArrBus out = *this;
  for (auto& e : out.fx) {
    const auto* p = std::get_if<fx::Plugin>(&e);
    if (p == nullptr || p->kind != "external" || !p->slot) continue;
    const auto a = lookup(*p->slot);
    // The new value is built from the plugin before the assignment destroys it, so p must not be
    // used after this.
    if (const auto* l = std::get_if<place::Live>(&a)) e = fx::Hosted{*p, *l};
    else if (const auto* c = std::get_if<place::Covered>(&a)) e = fx::Hosted{*p, *c};
    else if (const auto* s = std::get_if<place::Silent>(&a)) e = fx::Hosted{*p, *s};
  }
  return out;
}

// Adapts a simpler lookup to host_places: no answer leaves the plugin as it is, a link becomes
// live at phase 0 under its own slot, and the remaining case is covered.
ArrBus ArrBus::host(
    const std::function<std::optional<std::variant<ChainLinkRef, place::Covered>>(const MUuid&)>& lookup) const {
  return host_places([&](const MUuid& id) -> PlaceAnswer {
    const auto a = lookup(id);
    if (!a) return std::monostate{};
    if (const auto* l = std::get_if<ChainLinkRef>(&*a)) return place::Live{*l, 0, std::nullopt};
    return place::Covered{};
  });
}

bool ArrBus::has_ducker() const {
  return std::any_of(fx.begin(), fx.end(), [](const ArrFx& e) { return std::holds_alternative<fx::Ducker>(e); });
}
bool ArrBus::has_motion() const {
  return std::any_of(fx.begin(), fx.end(), [](const ArrFx& e) { return std::holds_alternative<fx::Motion>(e); });
}
// Keeps the chain's order and leaves out the duckers and motions.
std::vector<ArrFx> ArrBus::user_fx() const {
  std::vector<ArrFx> out;
  for (const auto& e : fx)
    if (std::holds_alternative<fx::Plugin>(e) || std::holds_alternative<fx::Hosted>(e)) out.push_back(e);
  return out;
}

// The index must lie within the clips. Edges that meet another clip get no default fade, the
// others get the declick length: a lone clip of 1000 with a declick of 64 gets 64 and 64, and with
// a neighbour starting at its end 64 and 0.
std::pair<std::uint64_t, std::uint64_t> resolve_clip_fades(std::span<const PlanClip> clips, std::size_t index,
                                                           std::uint64_t declick) {
  const PlanClip& c = clips[index];
  // Capping each fade at half the clip keeps the two from overlapping, explicit ones included.
  const std::uint64_t half = c.length / 2;
  // A tail counts as joined at its start whatever lies before it.
  bool joined_in = c.role == static_cast<std::uint8_t>(ClipRole::Tail);
  bool joined_out = false;
  for (std::size_t m = 0; m < clips.size(); ++m) {
    if (m == index) continue;
    const auto& o = clips[m];
    // A tail that ends where this clip starts does not join it, so the clip still gets its
    // fade-in.
    if (o.role != static_cast<std::uint8_t>(ClipRole::Tail) && o.start + o.length == c.start) joined_in = true;
    if (o.start == c.start + c.length) joined_out = true;
  }
  // A fade given on the clip wins over the default, even where the edge is joined.
  const std::uint64_t in = c.fade_in.value_or(joined_in ? 0 : declick);
  const std::uint64_t out = c.fade_out.value_or(joined_out ? 0 : declick);
  return {std::min(half, in), std::min(half, out)};
}

namespace {


/// Placements a table of three voices cannot hold: the clips that would make
/// a fourth overlapping one.
std::uint32_t dropped_placements(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans) {
  std::vector<std::uint64_t> ends;
  std::uint32_t dropped = 0;
  auto order = spans;
  stable_order(order, [](const auto& a, const auto& b) { return a < b; });
  for (const auto& [start, end] : order) {
    // A clip ending exactly where the next starts frees its voice first, so clips laid end to end
    // never count as overlapping.
    std::erase_if(ends, [&](std::uint64_t e) { return e <= start; });
    // A dropped clip takes no voice and cannot push out later ones. With three voices, spans
    // starting at 0, 1, 2 and 3 and all ending at 10 lose one.
    if (ends.size() >= kPlacedVoices) {
      ++dropped;
      continue;
    }
    ends.push_back(end);
  }
  return dropped;
}

// NaN is handled first because clamp would let it through; it becomes the centre.
double clamp_pan(double p) { return std::isnan(p) ? 0.0 : std::clamp(p, -1.0, 1.0); }

/// Where each strip's last node goes once its target exists.
struct Routes {
  // Tracks are lowered first, then buses, then scenes. Each stage files its last node here, and
  // the stage that creates the target makes the connection.
  std::vector<std::pair<BusKey, NodeId>> to_bus;
  std::vector<std::pair<MUuid, NodeId>> to_scene_tracks, to_scene_buses;
  std::vector<NodeId> to_master_tracks, to_master_buses;
};

/// One track's clips as the placed table reads them.
struct TrackClips {
  // Each found stem is held once, in order of first use, and the words and placements refer to it
  // by its index in this list.
  std::vector<std::pair<Hash, qor_graph::desc::SampleRef>> buffers;
  std::vector<std::uint64_t> words;
  std::vector<qor_graph::arrangement::Placement> placements;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
};

// Index 0 belongs to the master. A strip whose index is past the last code still gets its meter
// node, but without a code.
std::vector<double> meter_code(const LowerOptions& opt, std::size_t n) {
  if (!opt.meters || n > kArrMeterLast) return {};
  return {static_cast<double>(kArrMeterBase + n)};
}

std::optional<LowerError> check_plan(const ArrPlan& plan, const LowerOptions& opt) {
  // The rates must match exactly, as frames in the plan are not converted.
  if (static_cast<double>(plan.rate) != opt.rate) return LowerError{lower_error::RateMismatch{plan.rate, opt.rate}};
  if (!std::isfinite(plan.bpm) || !(plan.bpm > 0)) return LowerError{lower_error::BadTempo{}};
  for (std::size_t i = 0; i < plan.meters.size(); ++i) {
    const auto& m = plan.meters[i];
    // Bars count from 1, and neither frame nor bar may fall from one change to the next. Nonzero
    // denominators matter to set_clock, which divides by them, and the finite test turns away a
    // NaN bar.
    const bool ok = m.num != 0 && m.den != 0 && std::isfinite(m.bar) && m.bar >= 1.0 &&
                    (i == 0 || (m.frame >= plan.meters[i - 1].frame && m.bar >= plan.meters[i - 1].bar));
    if (!ok) return LowerError{lower_error::BadTempo{}};
  }
  return std::nullopt;
}

// Must run after check_plan. It sets the clock's tempo, takes the first meter as its signature,
// and replaces the clock's whole meter map; with no meters the signature stays as it was and the
// map is empty.
void set_clock(const ArrPlan& plan, const LowerOptions& opt, GraphDesc& g) {
  const std::uint32_t ci = qor_graph::desc::clock_index(opt.clock);
  auto& clock = g.clocks[ci];
  clock.tempo.bpm = plan.bpm;
  if (!plan.meters.empty()) {
    clock.tempo.numerator = plan.meters[0].num;
    clock.tempo.denominator = plan.meters[0].den;
  }
  auto map = std::make_shared<std::vector<qor_graph::desc::MeterChange>>();
  double q = 0.0;
  for (std::size_t i = 0; i < plan.meters.size(); ++i) {
    const auto& m = plan.meters[i];
    if (i > 0) {
      const auto& p = plan.meters[i - 1];
      // The bars since the last change were played in the previous meter, so that one sets their
      // length. 4/4 from bar 1 and 3/4 from bar 5 put the second change at 4 * 4 * 4 / 4 = 16
      // quarter notes; another change at bar 9 adds 12, giving 28.
      q += (m.bar - p.bar) * p.num * 4.0 / p.den;
    }
    map->push_back(qor_graph::desc::MeterChange{m.frame, m.num, m.den, q});
  }
  g.meter_maps[ci] = std::move(map);
}

/// Missing stems are noted in `out` and their clips left out.
std::optional<LowerError> gather_clips(const ArrTrack& t, const StemSource& stems, const LowerOptions& opt,
                                       Lowered& out, TrackClips& tc) {
  for (std::size_t c = 0; c < t.clips.size(); ++c) {
    const auto& clip = t.clips[c];
    auto it =
        std::find_if(tc.buffers.begin(), tc.buffers.end(), [&](const auto& b) { return b.first == clip.stem; });
    if (it == tc.buffers.end()) {
      auto buf = stems.stem(clip.stem);
      if (!buf) {
        // The list is shared by the whole lowering, so a stem missing from several tracks is noted
        // once.
        if (std::find(out.missing.begin(), out.missing.end(), clip.stem) == out.missing.end())
          out.missing.push_back(clip.stem);
        continue;
      }
      // Stems are not resampled here; one at another rate ends the lowering with an error.
      if (buf->sample_rate != opt.rate) return LowerError{lower_error::StemRate{t.track, buf->sample_rate}};
      tc.buffers.emplace_back(clip.stem, std::move(buf));
      // Growing the vector can move its elements, so the iterator is taken afresh.
      it = tc.buffers.end() - 1;
    }
    // One placement: start, length, offset, fades, buffer, clip index, looping.
    tc.words.insert(tc.words.end(), {clip.start, clip.length, clip.offset, clip.fade_in, clip.fade_out,
                                     static_cast<std::uint64_t>(it - tc.buffers.begin()), c,
                                     clip.role == static_cast<std::uint8_t>(ClipRole::Loop) ? 1u : 0u});
    // Carries the same fields as the words above, and the two must stay in step. The clip index
    // counts the track's own clips, so a missing stem leaves a gap in it, while the buffer index
    // counts only stems that were found.
    tc.placements.push_back({clip.start, clip.length, clip.offset, clip.fade_in, clip.fade_out,
                             static_cast<std::uint32_t>(it - tc.buffers.begin()), static_cast<std::uint32_t>(c),
                             clip.role == static_cast<std::uint8_t>(ClipRole::Loop)});
    tc.spans.emplace_back(clip.start, clip.start + clip.length);
  }
  return std::nullopt;
}

// Consumes the gathered clips: the placements and words are moved into the table, so tc is spent
// afterwards.
void add_placed(const ArrTrack& t, TrackClips&& tc, const LowerOptions& opt, Lowered& out, GraphDesc& g,
                NodeId at) {
  // Overflow is only reported; the table is still built from all placements.
  if (const auto dropped = dropped_placements(tc.spans))
    out.overflow.push_back(PlacedOverflow{t.scene, t.track, t.treatments, dropped});
  // The clip gain goes in as its raw bits after the last placement, so the words change whenever
  // the gain does.
  tc.words.push_back(std::bit_cast<std::uint64_t>(t.clip_gain_db));
  std::vector<qor_graph::desc::SampleRef> refs;
  for (const auto& b : tc.buffers) refs.push_back(b.second);
  auto table = std::make_shared<qor_graph::arrangement::PlacedTable>(
      qor_graph::arrangement::PlacedTable::build(std::move(tc.placements), std::move(refs), t.clip_gain_db));
  table->clips = std::move(tc.words);
  g.add_on(at.uuid, at.role, k::Placed{std::move(table)}, {}, opt.clock);
}

/// The track's gain lane after its placed node, if it has one; answers the node the chain ends on.
std::expected<NodeId, LowerError> add_track_lane(const ArrTrack& t, const LowerOptions& opt, GraphDesc& g,
                                                 GUuid tid, std::uint16_t base) {
  // Without points no lane node is added and the fader hangs directly on the placed node.
  const NodeId last{tid, Role{base}};
  if (!t.points) return last;
  // The points are checked on construction, and a refusal is reported under the track's id.
  auto made = qor_graph::arrangement::LanePoints::make(*t.points);
  if (!made) return std::unexpected(LowerError{lower_error::BadLanePoints{t.track}});
  auto lane = std::make_shared<qor_graph::arrangement::LanePoints>(std::move(*made));
  g.add_on(tid, Role{static_cast<std::uint16_t>(base + 1)}, k::LaneGain{std::move(lane)}, {t.lane_gain}, opt.clock);
  g.connect(last.uuid, last.role, tid, Role{static_cast<std::uint16_t>(base + 1)});
  return NodeId{tid, Role{static_cast<std::uint16_t>(base + 1)}};
}

/// Fader, meter and mute after `last`; answers the mute.
NodeId add_track_strip(const ArrTrack& t, const LowerOptions& opt, GraphDesc& g, GUuid tid, std::uint16_t base,
                       NodeId last, std::size_t index) {
  // Roles run upward from the base: placed node, lane at +1, fader at +2, meter at +3 and mute at
  // +4.
  const auto clk = opt.clock;
  const Role fader{static_cast<std::uint16_t>(base + 2)}, meter{static_cast<std::uint16_t>(base + 3)},
      mute{static_cast<std::uint16_t>(base + 4)};
  g.add_on(tid, fader, k::Fader{nullptr, qor_graph::desc::PanLaw::Linear, true}, {t.gain_db, clamp_pan(t.pan)}, clk);
  g.add_on(tid, meter, k::Meter{}, meter_code(opt, index + 1), clk);
  g.add_on(tid, mute, k::Mute{}, {t.muted ? 0.0 : 1.0}, clk);
  g.connect(last.uuid, last.role, tid, fader);
  g.connect(tid, fader, tid, meter);
  // The meter comes before the mute, so muting a track does not change what reaches its meter.
  g.connect(tid, meter, tid, mute);
  return NodeId{tid, mute};
}

std::optional<LowerError> lower_track(const ArrTrack& t, std::size_t index, const StemSource& stems,
                                      const LowerOptions& opt, Lowered& out, Routes& routes, GraphDesc& g) {
  // An id set aside for the arrangement itself would collide with its nodes, so it is refused
  // before anything is added for the track.
  if (is_reserved(t.track)) return LowerError{lower_error::ReservedUuid{t.track}};
  // Two role ranges, 32 to 36 and 40 to 44, let a track's treated and untreated strips stand under
  // the same id without clashing.
  const std::uint16_t base = t.treatments ? 40 : 32;
  const GUuid tid = gid(t.track);
  TrackClips tc;
  if (auto e = gather_clips(t, stems, opt, out, tc)) return e;
  add_placed(t, std::move(tc), opt, out, g, NodeId{tid, Role{base}});
  const auto last = add_track_lane(t, opt, g, tid, base);
  if (!last) return last.error();
  const NodeId m = add_track_strip(t, opt, g, tid, base, *last, index);
  // A bus route takes precedence over a scene route; a track with neither goes to the master.
  if (t.bus_route) routes.to_bus.emplace_back(*t.bus_route, m);
  else if (t.scene_route) routes.to_scene_tracks.emplace_back(*t.scene_route, m);
  else routes.to_master_tracks.push_back(m);
  return std::nullopt;
}

NodeId add_ducker(const fx::Ducker& d, GUuid bid, qor_graph::desc::ClockId clk, GraphDesc& g) {
  // A grid the processor refuses ducks nothing rather than failing the lowering.
  auto grid = qor_graph::ducker::DuckerDesc::make(d.mode, d.onsets, d.velocities);
  qor_graph::ducker::DuckerDesc desc = grid ? std::move(*grid) : qor_graph::ducker::DuckerDesc{};
  // Set after the grid is made, so the amount holds for the empty fallback as well.
  desc.amount = d.values[0];
  // The settings list keeps the mode, onsets and velocities as they were given, even when the grid
  // was refused.
  desc.settings.push_back(d.mode);
  desc.settings.insert(desc.settings.end(), d.onsets.begin(), d.onsets.end());
  desc.settings.insert(desc.settings.end(), d.velocities.begin(), d.velocities.end());
  g.add_on(bid, Role{48}, k::Ducker{std::make_shared<const qor_graph::ducker::DuckerDesc>(std::move(desc))},
           {d.values.begin(), d.values.end()}, clk);
  return NodeId{bid, Role{48}};
}

// The configuration is used twice: once as the spec from which the description is made, and once
// flattened into a list of plain numbers kept on it.
NodeId add_motion(const fx::Motion& mo, GUuid bid, qor_graph::desc::ClockId clk, GraphDesc& g) {
  const auto& c = mo.config;
  qor_graph::motion::MotionSpec spec;
  spec.periods = c.pattern;
  spec.restarts = c.anchors;
  spec.lfo_period = c.rate;
  spec.beats_per_bar = c.bar;
  spec.phase = c.phase;
  spec.base_hz = c.base_hz;
  spec.depth = c.depth_oct;
  spec.sweep_from = c.sweep_from_hz;
  spec.sweep_to = c.sweep_to_hz;
  spec.loop_length = c.loop_length;
  spec.shape = c.shape;
  spec.sweep = c.sweep;
  spec.exponential = c.exponential;
  qor_graph::motion::MotionDesc desc = qor_graph::motion::MotionDesc::make(spec, mo.target, mo.filter, mo.resonance);
  desc.base = c.base_hz;
  // Thirteen fixed numbers come first, then the pattern, then the anchors. The thirteenth is the
  // pattern's length, which marks where the anchors begin; a new field must keep this layout
  // unambiguous.
  desc.spec = {c.rate, c.bar, c.phase, c.depth_oct, c.sweep_from_hz, c.sweep_to_hz, c.loop_length,
               static_cast<double>(c.sweep), static_cast<double>(c.exponential), static_cast<double>(mo.target),
               static_cast<double>(mo.filter), mo.resonance, static_cast<double>(c.pattern.size())};
  desc.spec.insert(desc.spec.end(), c.pattern.begin(), c.pattern.end());
  desc.spec.insert(desc.spec.end(), c.anchors.begin(), c.anchors.end());
  desc.shape = c.shape;
  desc.sync = c.sweep ? 1 : 0;
  g.add_on(bid, Role{49}, k::Motion{std::make_shared<const qor_graph::motion::MotionDesc>(std::move(desc))},
           {mo.amount}, clk);
  return NodeId{bid, Role{49}};
}

/// Nothing for a hosted plugin without a slot or one covered elsewhere.
std::optional<NodeId> add_hosted(const fx::Hosted& h, qor_graph::desc::ClockId clk, GraphDesc& g) {
  if (!h.plugin.slot) return std::nullopt;
  const GUuid sid = gid(*h.plugin.slot);
  if (const auto* l = std::get_if<place::Live>(&h.place)) {
    // The phase is part of the role, so links at different phases get separate nodes even under
    // one id.
    const Role r{static_cast<std::uint16_t>(50 + l->phase)};
    // The node normally stands under the plugin's slot; a given place moves it to that id, and the
    // answer must name the same one for the bus chain to connect.
    if (l->at) {
      const GUuid at = gid(*l->at);
      g.add_on(at, r, k::Bridge{l->link, nullptr, true}, {}, clk);
      return NodeId{at, r};
    }
    g.add_on(sid, r, k::Bridge{l->link, nullptr, true}, {}, clk);
    return NodeId{sid, r};
  }
  if (const auto* s = std::get_if<place::Silent>(&h.place)) {
    // The bus passing on while its chain loads does so under a node of its
    // own, which the chain's node crosses over from on its fade-in; as the
    // bus played before the chain, not delayed by the latency it stands in
    // for, so that it moves in time once only, in that crossfade.
    if (s->passes) {
      g.add_on(sid, Role{49}, k::Sum{}, {}, clk);
      return NodeId{sid, Role{49}};
    }
    // Takes the role a live link has at phase 0, unlike the passing node above with its 49.
    g.add_on(sid, Role{50}, k::Silent{s->code}, {}, clk);
    return NodeId{sid, Role{50}};
  }
  // Reached for a place covered elsewhere: no node, and the bus chain runs on past it.
  return std::nullopt;
}

/// The node one effect adds, if it adds one.
std::optional<NodeId> add_bus_fx(const ArrFx& e, GUuid bid, qor_graph::desc::ClockId clk, GraphDesc& g) {
  if (const auto* d = std::get_if<fx::Ducker>(&e)) return add_ducker(*d, bid, clk, g);
  if (const auto* mo = std::get_if<fx::Motion>(&e)) return add_motion(*mo, bid, clk, g);
  if (const auto* h = std::get_if<fx::Hosted>(&e)) return add_hosted(*h, clk, g);
  // A plugin that was never hosted ends here and is passed over.
  return std::nullopt;
}

// Builds sum, effects, lane, fader and meter in a row. The tracks must all be lowered by now,
// because their routes are read here to feed the sum.
std::optional<LowerError> lower_bus(const ArrBus& b, std::size_t meter_index, const LowerOptions& opt,
                                    Routes& routes, GraphDesc& g) {
  if (is_reserved(b.key.bus)) return LowerError{lower_error::ReservedUuid{b.key.bus}};
  const auto clk = opt.clock;
  const GUuid bid = gid(b.key.bus);
  g.add_on(bid, Role{37}, k::Sum{}, {}, clk);
  // Tracks the end of the chain; an effect that adds no node leaves it in place, so the chain
  // stays unbroken.
  NodeId last{bid, Role{37}};
  for (const auto& e : b.fx) {
    if (const auto made = add_bus_fx(e, bid, clk, g)) {
      g.connect(last.uuid, last.role, made->uuid, made->role);
      last = *made;
    }
  }
  // A bus always gets a lane node, here with an empty point list, whereas a track gets one only
  // when it has points.
  g.add_on(bid, Role{33}, k::LaneGain{std::make_shared<const qor_graph::arrangement::LanePoints>()}, {b.lane_gain},
           clk);
  g.add_on(bid, Role{34}, k::Fader{nullptr, qor_graph::desc::PanLaw::Linear, false}, {b.gain_db, 0.0}, clk);
  g.add_on(bid, Role{35}, k::Meter{}, meter_code(opt, meter_index), clk);
  g.connect(last.uuid, last.role, bid, Role{33});
  g.connect(bid, Role{33}, bid, Role{34});
  g.connect(bid, Role{34}, bid, Role{35});
  // Tracks join by equal key, so a track's route has to name a bus of this plan for its sound to
  // go anywhere.
  for (const auto& [key, m] : routes.to_bus)
    if (key == b.key) g.connect(m.uuid, m.role, bid, Role{37});
  const NodeId meter{bid, Role{35}};
  if (b.scene_route) routes.to_scene_buses.emplace_back(*b.scene_route, meter);
  else routes.to_master_buses.push_back(meter);
  return std::nullopt;
}

// Runs after all buses, whose scene routes it reads, and after the master's sum exists, since it
// connects to that directly.
std::optional<LowerError> lower_scene(const ArrScene& sc, std::size_t meter_index, const LowerOptions& opt,
                                      const Routes& routes, GraphDesc& g) {
  if (is_reserved(sc.scene)) return LowerError{lower_error::ReservedUuid{sc.scene}};
  const auto clk = opt.clock;
  const GUuid sid = gid(sc.scene);
  // NaN counts as 0 dB; other values are held between -60 and 6 dB.
  const double gain = std::isnan(sc.gain_db) ? 0.0 : std::clamp(sc.gain_db, -60.0, 6.0);
  g.add_on(sid, Role{37}, k::Sum{}, {}, clk);
  g.add_on(sid, Role{34}, k::Fader{nullptr, qor_graph::desc::PanLaw::Linear, false}, {gain, 0.0}, clk);
  g.add_on(sid, Role{35}, k::Meter{}, meter_code(opt, meter_index), clk);
  for (const auto& [scene, m] : routes.to_scene_buses)
    if (scene == sc.scene) g.connect(m.uuid, m.role, sid, Role{37});
  for (const auto& [scene, m] : routes.to_scene_tracks)
    if (scene == sc.scene) g.connect(m.uuid, m.role, sid, Role{37});
  g.connect(sid, Role{37}, sid, Role{34});
  g.connect(sid, Role{34}, sid, Role{35});
  g.connect(sid, Role{35}, ids::kArrangement, Role{37});
  return std::nullopt;
}

/// The master's mute, after its meter when meters are asked for; answers the mute.
NodeId add_master_out(const LowerOptions& opt, GraphDesc& g) {
  // The meter sits between sum and mute, so the master value in the mute does not affect the
  // reading. Without meters the sum feeds the mute directly.
  const auto clk = opt.clock;
  g.add_on(ids::kArrangement, Role{38}, k::Mute{}, {opt.master}, clk);
  if (opt.meters) {
    g.add_on(ids::kArrangement, Role{35}, k::Meter{}, {static_cast<double>(kArrMeterBase)}, clk);
    g.connect(ids::kArrangement, Role{37}, ids::kArrangement, Role{35});
    g.connect(ids::kArrangement, Role{35}, ids::kArrangement, Role{38});
  } else {
    g.connect(ids::kArrangement, Role{37}, ids::kArrangement, Role{38});
  }
  return NodeId{ids::kArrangement, Role{38}};
}

}  // namespace

std::expected<Lowered, LowerError> lower(const ArrPlan& plan, const StemSource& stems, const LowerOptions& opt,
                                         GraphDesc& g) {
  // The check comes before the first change to the graph, so a plan refused here leaves it
  // untouched. A later error returns with the clock set and some nodes already added.
  if (auto e = check_plan(plan, opt)) return std::unexpected(std::move(*e));
  set_clock(plan, opt, g);
  g.start_part();
  const std::size_t T = plan.tracks.size(), B = plan.buses.size();
  Lowered out;
  Routes routes;
  // Meter indices follow one sequence: tracks from 1, then buses, then scenes. With 3 tracks and 2
  // buses, the tracks have 1 to 3, the buses 4 and 5, and the scenes start at 6; lower_track adds
  // the 1 itself.
  for (std::size_t i = 0; i < T; ++i)
    if (auto e = lower_track(plan.tracks[i], i, stems, opt, out, routes, g)) return std::unexpected(std::move(*e));
  for (std::size_t j = 0; j < B; ++j)
    if (auto e = lower_bus(plan.buses[j], T + 1 + j, opt, routes, g)) return std::unexpected(std::move(*e));
  // Has to exist before the scenes are lowered, since each connects to it at once. Buses and
  // tracks bound for the master were only noted and are joined after.
  g.add_on(ids::kArrangement, Role{37}, k::Sum{}, {}, opt.clock);
  for (std::size_t s = 0; s < plan.scenes.size(); ++s)
    if (auto e = lower_scene(plan.scenes[s], T + B + 1 + s, opt, routes, g)) return std::unexpected(std::move(*e));
  for (const auto& m : routes.to_master_buses) g.connect(m.uuid, m.role, ids::kArrangement, Role{37});
  for (const auto& m : routes.to_master_tracks) g.connect(m.uuid, m.role, ids::kArrangement, Role{37});
  out.output = add_master_out(opt, g);
  return out;
}

}  // namespace qor_compile::arrangement
