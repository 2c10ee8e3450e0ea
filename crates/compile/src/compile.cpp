// The project compile: master section, scene parts, performance loop, one-shot.

#include "qor_compile/compile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "cx.hpp"

namespace qor_compile {

namespace k = qor_graph::desc::kind;
using qor_graph::desc::ClockId;
using qor_model::types::Scene;
using qor_model::types::ScenePtr;

namespace {

// Refuses zero, negative, infinite and NaN tempos. Callers divide by the tempo, so this check has
// to come before the division.
bool usable_tempo(double bpm) { return std::isfinite(bpm) && bpm > 0; }

// Rounds to the nearest frame and saturates. Written as !(f > 0), the first test also sends NaN to
// 0. The upper bound is the largest double below 2^64; a cast from 2^64 or more would be undefined
// behaviour.
std::uint64_t round_frames(double f) {
  if (!(f > 0)) return 0;
  if (f >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::round(f));
}

/// A clock's tempo record; a tempo or meter that gives no loop keeps the default.
qor_graph::Tempo tempo_of(double bpm, std::uint8_t num, std::uint8_t den) {
  qor_graph::Tempo t;
  if (usable_tempo(bpm)) t.bpm = bpm;
  // Numerator and denominator are replaced together or not at all, so a zero denominator never
  // leaves a new numerator beside the default denominator.
  if (den != 0) {
    t.numerator = num;
    t.denominator = den;
  }
  return t;
}

/// The fader taper's residual for a performance gain.
double residual_gain(double gain, double gain_db) {
  // For levels up to +6 dB the two formulas cancel out, so g is 10^(dB / 20) and the residual is
  // about 1. Above +6 dB p is capped at 1 and g stays near 1.995: a gain of 4 (12.04 dB) leaves a
  // residual of about 2.005.
  double p = gain_db > -99.99999618530273 ? std::exp((gain_db - 6.0) * 0.05) : 0.0;
  p = std::min(p, 1.0);
  const double g = p > 0 ? std::pow(10.0, (20.0 * std::log(p) + 6.0) * 0.05) : 0.0;
  // At the bottom of the taper g is 0, and dividing by it would give infinity or NaN, so the
  // residual is a neutral 1.
  return g == 0 ? 1.0 : gain / g;
}

// Any source other than Resident counts as streamed, including one that has a resident head.
bool is_streamed_clip(const qor_graph::desc::NodeDesc& n) {
  const auto* c = std::get_if<k::Clip>(&n.kind);
  return c != nullptr && !std::holds_alternative<qor_graph::desc::source::Resident>(c->source);
}

// The set has already removed duplicates and put the refs in ascending order, so the reported
// lists do not depend on the order in which scenes were walked.
std::vector<BlobRef> sorted(const std::set<BlobRef>& s) { return {s.begin(), s.end()}; }

}  // namespace

// Length of a number of bars in frames, or 0 when the rate, tempo or meter cannot give one. A bar
// holds num * 4 / den quarters: 7/8 is 3.5 quarters, so at 48000 Hz and 120 BPM one bar is 3.5 *
// 24000 = 84000 frames.
std::uint64_t loop_frames(double rate, double bpm, std::uint8_t num, std::uint8_t den, std::uint64_t bars) {
  if (den == 0 || !usable_tempo(bpm) || !std::isfinite(rate) || !(rate > 0)) return 0;
  const double per_quarter = rate * 60.0 / bpm;
  return round_frames(per_quarter * (num * 4.0 / den) * static_cast<double>(bars));
}

// Frame at which a zero-based bar starts. The position is rounded once from the start rather than
// summed from rounded bars, so errors do not pile up: at 44100 Hz, 130 BPM and 4/4, bar 3 is
// 244246, while three bars of 81415 would give 244245.
std::uint64_t bar_frames(double rate, double bpm, std::uint8_t num, std::uint8_t den, std::uint64_t bar) {
  if (den == 0 || !usable_tempo(bpm) || !std::isfinite(rate) || !(rate > 0)) return 0;
  const double per_quarter = rate * 60.0 / bpm;
  return round_frames(per_quarter * (num * 4.0 / den * static_cast<double>(bar)));
}

// Gives each scene the running totals reached before it, over both its deck and the earlier decks.
// If the first scene has 3 tracks and 1 bus, the second gets scene index 1, bus base 1 and track
// base 3. Decks and scenes that are not chosen count too, so the numbers do not shift when another
// scene is selected.
MeterSlots MeterSlots::of(const Project& p) {
  MeterSlots m;
  std::uint64_t scenes = 0, tracks = 0, buses = 0;
  for (const auto& d : p.decks) {
    if (!d) continue;
    for (const auto& s : d->scenes) {
      // The totals stay 64 bits wide while counting and are saturated only when stored, so a large
      // project stops at 65535 instead of wrapping to low slots.
      m.scenes.push_back({s->id, sat16(scenes), sat16(buses), sat16(tracks)});
      ++scenes;
      tracks += s->tracks.size();
      buses += s->buses.size();
    }
  }
  m.tracks = sat16(tracks);
  m.buses = sat16(buses);
  m.count = sat16(scenes);
  return m;
}

// Linear search by scene id. The pointer refers into this object's list, so it is valid only while
// the list is left unchanged; null means the scene has no slot.
const MeterSlot* MeterSlots::find(const MUuid& scene) const {
  for (const auto& s : scenes)
    if (s.scene == scene) return &s;
  return nullptr;
}

// Resolves the target to scenes, deck A before deck B. A scene target gives exactly one entry or
// an UnknownScene error. For other targets a deck with no selection, or with a selection that is
// not in that deck, is skipped, so the list can be empty without being an error.
std::expected<ChosenScenes, CompileError> scenes_of(const Project& p, const DeckState& decks, const Target& t) {
  ChosenScenes out;
  const auto find_in = [&](std::size_t d, const MUuid& id) -> ScenePtr {
    if (!p.decks[d]) return nullptr;
    for (const auto& s : p.decks[d]->scenes)
      if (s->id == id) return s;
    return nullptr;
  };
  const auto deck_id = [](std::size_t d) {
    return DeckId{d == 0 ? DeckId::LoopA : DeckId::LoopB};
  };
  if (const auto* sc = std::get_if<target::Scene>(&t)) {
    // The deck's current selection plays no part here: a scene target is found by id in either
    // deck, and deck A wins if both hold it.
    for (std::size_t d = 0; d < 2; ++d)
      if (auto s = find_in(d, sc->id)) {
        out.emplace_back(deck_id(d), std::move(s));
        return out;
      }
    return std::unexpected(CompileError{error::UnknownScene{sc->id}});
  }
  for (std::size_t d = 0; d < 2; ++d)
    if (decks.decks[d].scene)
      if (auto s = find_in(d, *decks.decks[d].scene)) out.emplace_back(deck_id(d), std::move(s));
  return out;
}

// Chooses deck A's playing window as a start and an end frame, not a start and a length. A range
// in frames comes first, then a window in seconds, then the whole loop. With a loop of 192000 at
// 48000 Hz, seconds 1 to 3 give {48000, 144000}.
std::pair<std::uint64_t, std::uint64_t> deck_a_window(std::uint64_t loop,
                                                      std::optional<std::pair<std::uint64_t, std::uint64_t>> range,
                                                      std::optional<std::pair<double, double>> window, double rate) {
  // A range that is empty, reversed or past the loop end is ignored as a whole, not clamped, and
  // the choice falls through to the window in seconds.
  if (range && range->first < range->second && range->second <= loop) return *range;
  if (loop == 0 || !window) return {0, loop};
  const std::uint64_t start = round_frames(rate * window->first);
  const std::uint64_t end = std::min(loop, round_frames(rate * window->second));
  // Only the end is clamped to the loop, so a window lying wholly beyond it has start >= end and
  // falls back to the full loop. Seconds 5 to 6 against 192000 frames at 48000 Hz give 240000 and
  // 192000, which is refused.
  if (start < end) return {start, end};
  return {0, loop};
}

// The graph finds the master chain by this key.
static_assert(node(ids::kMonitor, role::kInstrument) == qor_graph::desc::kMasterMonitor);

void add_monitor(GraphDesc& g, const ChainLinkRef& link) {
  // One zero for each parameter the link declares; a null link gives an empty list and instance 0
  // in the id below.
  std::vector<double> params(link ? link->param_count : 0, 0.0);
  // Each monitor chain is a node of its own: the one it takes over from is
  // removed beside it, and the two cross over.
  const GUuid id{link ? link->instance : 0, ids::kMonitor.lo};
  static_assert(qor_graph::desc::is_master_monitor(node(ids::kMonitor, role::kInstrument)));
  g.add_on(id, role::kInstrument, k::Bridge{link, nullptr, false}, std::move(params), ClockId{0});
}

std::vector<double> slot_params() { return {262147.0}; }

// Builds the tables for the chain being replaced: its slots come from the old record, and each
// slot id listed as changed goes into the mix set. Without an old record only plain_mix is carried
// over. The result is a separate copy, so the current tables are left as they were.
Bridges Bridges::old_tables() const {
  Bridges b;
  if (old) {
    b.slots = old->slots;
    for (const auto& [id, _] : old->changed) b.mix.insert(id);
  }
  b.plain_mix = plain_mix;
  return b;
}

// A slot counts as hosted only when the table has it with state 0. No tables, no entry or another
// state all give false.
bool head_hosted(const qor_model::types::Slot& slot, const Bridges* bridges) {
  if (bridges == nullptr) return false;
  const auto it = bridges->slots.find(slot.id);
  return it != bridges->slots.end() && it->second.state == 0;
}

// The dry signal counts as heard only for an external slot that is in the mix set and whose dry
// level is above the small threshold; at exactly the threshold it does not.
bool head_dry_heard(const qor_model::types::Slot& slot, const Bridges* bridges) {
  if (bridges == nullptr || !bridges->mix.contains(slot.id)) return false;
  const auto* e = std::get_if<qor_model::types::External>(&slot.kind);
  return e != nullptr && e->dry > 0.00004f;
}

// Lists the samples the chosen scenes refer to without building a graph. Only an enabled sampler
// in the first chain slot contributes zones, while audio clips contribute whatever the chain
// holds. A sample used several times appears once.
std::expected<std::vector<BlobRef>, CompileError> sample_refs(const Project& p, const DeckState& decks,
                                                              const Target& t) {
  auto chosen = scenes_of(p, decks, t);
  if (!chosen) return std::unexpected(chosen.error());
  std::set<BlobRef> out;
  for (const auto& [deck, scene] : *chosen)
    for (const auto& track : scene->tracks) {
      if (!track->chain.empty() && track->chain.front()->enabled)
        if (const auto* s = std::get_if<qor_model::types::Sampler>(&track->chain.front()->kind))
          for (const auto& z : s->zones) out.insert(z.sample);
      for (const auto& c : track->audio_clips) out.insert(c->source);
    }
  return sorted(out);
}

namespace {

// The state of one compile. It holds references to the caller's arguments, so it must not outlive
// them; compile_memo uses it as a temporary and keeps only the returned value.
struct Run {
  const Project& p;
  const DeckState& decks;
  const samples::SampleSource& source;
  const CompileOptions& opt;
  NoteMemo& memo;
  // Set by go() before the steps that read them.
  double rate = 0;
  double bpm = 0;
  bool live = false;
  // Deck A's full loop and the window within it, as start and end frames. set_live_clocks fills
  // both; lay_sound and drop_streamed_window read them afterwards. In a render they stay zero.
  std::uint64_t a_loop = 0;
  std::pair<std::uint64_t, std::uint64_t> window{0, 0};

  std::expected<Compiled, CompileError> go();
  [[nodiscard]] std::optional<CompileError> check_options() const;
  [[nodiscard]] std::expected<ChosenScenes, CompileError> choose() const;
  void reserve(GraphDesc& g, const ChosenScenes& chosen) const;
  std::uint64_t scene_loop(const Scene& s) const;
  void set_live_clocks(GraphDesc& g, const ChosenScenes& chosen);
  void set_render_clocks(GraphDesc& g, const Scene& s) const;
  void lay_master(GraphDesc& g, MeterSlots& meters) const;
  [[nodiscard]] std::optional<CompileError> lay_scene(Cx& cx, Compiled& out, DeckId deck, const Scene& scene,
                                                      const MeterSlots& meters) const;
  [[nodiscard]] std::optional<CompileError> lay_sound(Cx& cx, Compiled& out, std::size_t d, const Scene& scene) const;
  void lay_scene_out(GraphDesc& g, std::size_t d, const Scene& scene, const MeterSlots& meters) const;
  void set_part_clocks(GraphDesc& g, std::size_t d, std::size_t part_first) const;
  void add_perf_loop(GraphDesc& g) const;
  void add_one_shot(GraphDesc& g) const;
  [[nodiscard]] std::optional<CompileError> settle_samples(const Cx& cx, Report& report) const;
  void drop_streamed_window(GraphDesc& g, Report& report) const;
};

// Runs before any scene is looked up, so a bad option is reported ahead of an unknown scene. Later
// steps rely on the finite, positive rate checked here.
std::optional<CompileError> Run::check_options() const {
  if (!std::isfinite(rate) || !(rate > 0)) return CompileError{error::BadOptions{std::string(kRateReason)}};
  if (opt.output_pairs == 0) return CompileError{error::BadOptions{std::string(kPairsReason)}};
  if (std::holds_alternative<target::Arrangement>(opt.target)) return CompileError{error::ArrangementNotPlanned{}};
  if (!live && opt.bridges != nullptr && opt.bridges->handover()) return CompileError{error::HandoverInRender{}};
  return std::nullopt;
}

std::expected<ChosenScenes, CompileError> Run::choose() const {
  auto chosen = scenes_of(p, decks, opt.target);
  if (!chosen) return std::unexpected(chosen.error());
  // A performance loop takes over deck B's clock and its feed into the master, so deck B's scene
  // is left out while one is set.
  if (live && opt.perf_loop)
    std::erase_if(*chosen, [](const auto& c) { return c.first == DeckId{DeckId::LoopB}; });
  return chosen;
}

void Run::reserve(GraphDesc& g, const ChosenScenes& chosen) const {
  // Nodes are large: growing the list as it fills would cost more than laying them.
  std::uint64_t expected = 16;
  // Only an estimate for capacity; it does not limit what may be laid.
  for (const auto& c : chosen) expected += qor_model::types::scene_nodes(*c.second) + 2 * c.second->tracks.size() + 8;
  g.nodes.reserve(expected);
  g.edges.reserve(expected * 2);
}

std::uint64_t Run::scene_loop(const Scene& s) const {
  return loop_frames(rate, bpm, s.meter.num, s.meter.den, s.length_bars);
}

// Fills the deck clocks and must run before any scene is laid, because lay_sound reads the window.
// Entry 0 of the clock table is deck A, whose nodes carry ClockId 1, and entry 1 is deck B with
// ClockId 2; id 0 is the master's.
void Run::set_live_clocks(GraphDesc& g, const ChosenScenes& chosen) {
  const ScenePtr* deck_scene[2] = {nullptr, nullptr};
  for (const auto& c : chosen) deck_scene[c.first.value] = &c.second;
  const Scene* a = deck_scene[0] ? deck_scene[0]->get() : nullptr;
  a_loop = a ? scene_loop(*a) : 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  // The bar range applies only while the scene it names is the one on deck A; otherwise a range
  // made for one scene would cut the loop of another.
  if (a && opt.scene_loop && opt.scene_loop->scene == a->id) {
    const auto at = [&](std::uint16_t bar) { return bar_frames(rate, bpm, a->meter.num, a->meter.den, bar); };
    // The end bar is exclusive. At 48000 Hz, 120 BPM and 4/4, bars 1 to 3 give 96000 to 288000,
    // which is two bars long.
    range = std::pair{at(opt.scene_loop->start_bar), at(opt.scene_loop->end_bar)};
  }
  window = deck_a_window(a_loop, range, decks.window, rate);
  g.clocks[0].tempo = a ? tempo_of(bpm, a->meter.num, a->meter.den) : tempo_of(bpm, p.meter.num, p.meter.den);
  g.clocks[0].loop_start = window.first;
  // With a window, loop_frames holds the frame where the loop ends, not the distance from
  // loop_start: the range 96000 to 288000 stores 288000.
  g.clocks[0].loop_frames = window.second;
  if (opt.perf_loop) {
    g.clocks[1].tempo = tempo_of(bpm, opt.perf_loop->num, opt.perf_loop->den);
    g.clocks[1].loop_frames = opt.perf_loop->loop_frames;
  } else if (const Scene* b = deck_scene[1] ? deck_scene[1]->get() : nullptr) {
    g.clocks[1].tempo = tempo_of(bpm, b->meter.num, b->meter.den);
    g.clocks[1].loop_frames = scene_loop(*b);
  } else {
    // With neither a scene nor a performance loop, deck B takes the project's meter and its loop
    // length keeps its default.
    g.clocks[1].tempo = tempo_of(bpm, p.meter.num, p.meter.den);
  }
}

void Run::set_render_clocks(GraphDesc& g, const Scene& s) const {
  g.clocks[0].tempo = tempo_of(bpm, s.meter.num, s.meter.den);
  g.clocks[0].loop_frames = scene_loop(s);
  g.clocks[1].tempo = tempo_of(bpm, p.meter.num, p.meter.den);
}

// Lays the fixed nodes that the scene parts connect to. It runs before the scenes so that the
// meter slots are filled when strips are laid, and so that these nodes sit ahead of each part's
// first index and keep clock 0 when set_part_clocks restamps the part.
void Run::lay_master(GraphDesc& g, MeterSlots& meters) const {
  meters = MeterSlots::of(p);
  g.meter_shape = {opt.generation, meters.tracks, meters.buses, meters.count};
  g.add_on(ids::kMaster, role::kSum, k::Sum{}, {}, ClockId{0});
  g.add_on(ids::kMaster, role::kOutput, k::Output{0}, {}, ClockId{0});
  g.add_on(ids::kDeckA, role::kClock, k::Clock{ClockId{1}}, {}, ClockId{0});
  g.add_on(ids::kDeckB, role::kClock, k::Clock{ClockId{2}}, {}, ClockId{0});
  g.connect(ids::kMaster, role::kSum, ids::kMaster, role::kOutput);
  if (opt.monitor) add_monitor(g, opt.monitor);
}

std::optional<CompileError> Run::lay_scene(Cx& cx, Compiled& out, DeckId deck, const Scene& scene,
                                           const MeterSlots& meters) const {
  GraphDesc& g = out.desc;
  const std::size_t d = deck.value;
  const GUuid deck_node = d == 0 ? ids::kDeckA : ids::kDeckB;
  const GUuid sid = gid(scene.id);
  // Taken before the part's first node is added, so that set_part_clocks later covers the whole
  // part and nothing laid earlier.
  const std::size_t part_first = g.nodes.size();
  if (live) g.start_part();
  if (is_reserved(scene.id)) return reserved(scene.id);
  const double vca = p.decks[d] ? p.decks[d]->vca_db : 0.0;
  g.add(deck_node, role::kDeckFader, k::Vca{}, {vca});
  g.add(sid, role::kSum, k::Sum{});
  // lay_master does not run for a render, so the scene brings its own master output and feeds it
  // straight from the scene sum, with no scene fader, meter or deck lane between.
  if (!live) {
    g.add(ids::kMaster, role::kOutput, k::Output{0}, {});
    g.connect(sid, role::kSum, ids::kMaster, role::kOutput);
  }
  if (auto e = lay_sound(cx, out, d, scene)) return e;
  // The clocks are set last, since set_part_clocks walks to the end of the node list and must also
  // reach the nodes lay_scene_out adds.
  if (live) {
    lay_scene_out(g, d, scene, meters);
    set_part_clocks(g, d, part_first);
  }
  out.report.scenes.emplace_back(deck, scene.id);
  return std::nullopt;
}

/// The scene's strips, under deck A's gates when it has rotors, then the rotors.
std::optional<CompileError> Run::lay_sound(Cx& cx, Compiled& out, std::size_t d, const Scene& scene) const {
  GraphDesc& g = out.desc;
  const GUuid sid = gid(scene.id);
  const GUuid deck_node = d == 0 ? ids::kDeckA : ids::kDeckB;
  alt::Lowered lowered;
  if (live && d == 0 && opt.rotors) {
    // The rotors are held when deck A plays less than its whole loop, whether the window starts
    // late or ends early, or when the scene's solo state asks for it.
    const bool hold = window.first != 0 || window.second < a_loop || alt::solo_holds(scene);
    lowered = alt::lower(scene, *opt.rotors, hold);
    // The context points at a local, so the pointer is cleared after the strips; otherwise deck
    // B's scene, laid with the same context, would read gates that no longer exist.
    cx.gates = &lowered;
  }
  cx.stream_channels = 0;
  // A tempo or meter that gives no loop lays the scene silent, with a notice.
  const bool timed = usable_tempo(bpm) && scene.meter.den != 0;
  if (!timed) {
    // When both tempo and meter are unusable the notice names the tempo.
    out.report.not_compiled.push_back(silent::BadTiming{scene.id, usable_tempo(bpm) ? "meter" : "tempo"});
  } else if (auto laid = cx.strips(scene, deck_node, live); !laid) {
    return laid.error();
  }
  cx.gates = nullptr;
  for (const auto& r : lowered.rotors) {
    // Mixing the slot into the high half gives each rotor slot of the scene its own node id while
    // tying it to the scene.
    const GUuid rid{sid.hi ^ r.slot, sid.lo};
    g.add(rid, role::kRotor, k::Rotor{r.count, r.slot, static_cast<std::uint8_t>(r.hold ? 1 : 0)},
          {r.values.begin(), r.values.end()});
  }
  return std::nullopt;
}

/// Live: the scene's fader and meter, deck B's performance lane, and the feed into the master.
void Run::lay_scene_out(GraphDesc& g, std::size_t d, const Scene& scene, const MeterSlots& meters) const {
  const GUuid sid = gid(scene.id);
  double gain_db = scene.level_db;
  double residual = 1.0;
  const bool perf = d == 1 && opt.perf_gain && opt.perf_gain->first == scene.id;
  // The performance gain replaces the scene's level. The fader takes it in dB and deck B's lane
  // multiplies by the residual, which makes up what the fader taper cannot reach above +6 dB. A
  // gain of zero or less becomes -100 dB, since its logarithm has no finite value.
  if (perf) {
    const double gain = opt.perf_gain->second;
    gain_db = gain > 0 ? 20.0 * std::log10(gain) : -100.0;
    residual = residual_gain(gain, gain_db);
  }
  g.add(sid, role::kFader, k::Fader{nullptr, qor_graph::desc::PanLaw::Linear, false}, {gain_db, 0.0});
  std::vector<double> meter;
  // The scene index is at most 65535, so adding it cannot spill into the multiple of 65536: index
  // 2 gives 196610. A scene without a slot gets a meter with no parameters.
  if (const auto* ms = meters.find(scene.id)) meter.push_back(3.0 * 65536.0 + ms->scene_index);
  g.add(sid, role::kMeter, k::Meter{}, std::move(meter));
  g.connect(sid, role::kSum, sid, role::kFader);
  g.connect(sid, role::kFader, sid, role::kMeter);
  NodeId last{sid, role::kMeter};
  if (d == 1) {
    g.add(ids::kDeckB, role::kFader, k::LaneGain{memo.empty_lane()}, {residual});
    g.connect(sid, role::kMeter, ids::kDeckB, role::kFader);
    last = {ids::kDeckB, role::kFader};
  }
  // Muting leaves out only this edge. The scene's nodes are still laid, so switching mute changes
  // the edge list but not the node list.
  if (!scene.muted && !decks.decks[d].muted) g.connect(last.uuid, last.role, ids::kMaster, role::kSum);
}

/// Live: the part's nodes run on their deck's clock; deck A's sounding nodes chase held notes.
void Run::set_part_clocks(GraphDesc& g, std::size_t d, std::size_t part_first) const {
  for (std::size_t i = part_first; i < g.nodes.size(); ++i) {
    auto& n = g.nodes[i];
    n.clock = ClockId{static_cast<std::uint8_t>(d + 1)};
    // Deck B's nodes get a clock but no chase. On deck A a node without a chase in the memo keeps
    // what it had.
    if (d == 0 && (std::holds_alternative<k::Sampler>(n.kind) || std::holds_alternative<k::Bridge>(n.kind)))
      if (auto c = memo.chase(mid(n.id.uuid))) n.chase = std::move(c);
  }
}

// Needs opt.perf_loop to be set. The nodes carry ClockId 2 explicitly because they are added after
// the scene parts and no set_part_clocks call reaches them. A muted deck B keeps the player and
// its meter but loses the edge into the master.
void Run::add_perf_loop(GraphDesc& g) const {
  g.start_part();
  g.add_on(ids::kDeckB, role::kLoop, k::LoopPlayer{std::make_shared<const qor_graph::loop_player::LoopFile>(
                                        qor_graph::loop_player::LoopFile{opt.perf_loop->sample})},
           {static_cast<double>(opt.perf_loop->gain)}, ClockId{2});
  g.add_on(ids::kDeckB, role::kMeter, k::Meter{}, slot_params(), ClockId{2});
  g.connect(ids::kDeckB, role::kLoop, ids::kDeckB, role::kMeter);
  if (!decks.decks[1].muted) g.connect(ids::kDeckB, role::kMeter, ids::kMaster, role::kSum);
}

void Run::add_one_shot(GraphDesc& g) const {
  g.start_part();
  const auto& o = *opt.one_shot;
  // The parameters are positional, so their order matters. Only the file belongs to the node's
  // kind; a new flag, position or number shows up as a parameter change rather than a structural
  // one.
  g.add_on(ids::kPreviewNode.uuid, ids::kPreviewNode.role,
           k::OneShot{std::make_shared<const qor_graph::loop_player::LoopFile>(
               qor_graph::loop_player::LoopFile{o.sample})},
           {o.flag ? 1.0 : 0.0, static_cast<double>(o.first), static_cast<double>(o.second), 1.0, o.number},
           ClockId{0});
  g.connect(ids::kPreviewNode.uuid, ids::kPreviewNode.role, ids::kMaster, role::kSum);
}

// Called after all scenes are laid, so a SamplesPending error lists every missing sample at once
// instead of the first. Unavailable samples are only reported and do not fail the compile.
std::optional<CompileError> Run::settle_samples(const Cx& cx, Report& report) const {
  if (!cx.pending.empty() && !opt.allow_pending) return CompileError{error::SamplesPending{sorted(cx.pending)}};
  report.pending = sorted(cx.pending);
  report.unavailable = sorted(cx.unavailable);
  return std::nullopt;
}

/// Live: a window cannot start inside a streamed clip on deck A, so the whole loop plays.
void Run::drop_streamed_window(GraphDesc& g, Report& report) const {
  // A window that starts at 0 and merely ends early is kept; only a late start is dropped.
  if (g.clocks[0].loop_start == 0) return;
  const bool streamed = std::any_of(g.nodes.begin(), g.nodes.end(), [](const auto& n) {
    return (n.clock.v == 0 || n.clock.v == 1) && is_streamed_clip(n);
  });
  if (streamed) {
    // Start and end are restored together: {48000, 144000} in a loop of 192000 becomes {0,
    // 192000}, and the report says so.
    g.clocks[0].loop_start = 0;
    g.clocks[0].loop_frames = a_loop;
    report.window_dropped = true;
  }
}

// Sets the shared fields, checks the options, picks the scenes, then sets clocks before laying any
// nodes. Sample checks and the window check come last because they depend on everything that was
// laid. The first error ends the run and the partly built graph is discarded.
std::expected<Compiled, CompileError> Run::go() {
  rate = opt.sample_rate;
  bpm = p.tempo;
  live = std::holds_alternative<target::Live>(opt.target);
  if (auto e = check_options()) return std::unexpected(std::move(*e));
  auto chosen = choose();
  if (!chosen) return std::unexpected(chosen.error());

  Compiled out;
  GraphDesc& g = out.desc;
  reserve(g, *chosen);
  // A scene render has exactly one chosen scene, so front() exists here; a live compile may have
  // none and takes the other branch.
  if (live) set_live_clocks(g, *chosen);
  else set_render_clocks(g, *chosen->front().second);
  g.output_pairs = opt.output_pairs;

  MeterSlots meters;
  if (live) lay_master(g, meters);
  // The context keeps references to the graph, the report and the meter slots, so these locals
  // must stay in place until the last scene is laid.
  Cx cx{g, out.report, live ? &meters : nullptr, source, memo};
  cx.rate = rate;
  cx.bpm = bpm;
  cx.bridges = opt.bridges;
  cx.wired = live;
  for (const auto& [deck, scene_ptr] : *chosen)
    if (auto e = lay_scene(cx, out, deck, *scene_ptr, meters)) return std::unexpected(std::move(*e));
  if (live && opt.perf_loop) add_perf_loop(g);
  if (live && opt.one_shot) add_one_shot(g);
  if (auto e = settle_samples(cx, out.report)) return std::unexpected(std::move(*e));
  if (live) drop_streamed_window(g, out.report);
  return out;
}

}  // namespace

std::expected<Compiled, CompileError> compile_memo(const Project& p, const DeckState& decks,
                                                   const samples::SampleSource& source, const CompileOptions& opt,
                                                   NoteMemo& memo) {
  // The two memo calls bracket the run. Failure comes back as a value from go(), so prune is
  // reached after a failed compile as well.
  memo.next_generation();
  auto out = Run{p, decks, source, opt, memo}.go();
  memo.prune();
  return out;
}

std::expected<Compiled, CompileError> compile(const Project& p, const DeckState& decks,
                                              const samples::SampleSource& source, const CompileOptions& opt) {
  // A fresh memo for each call, so nothing is reused between compiles; callers that compile
  // repeatedly can keep one and use compile_memo.
  NoteMemo memo;
  return compile_memo(p, decks, source, opt, memo);
}

// Gives one line of text per notice. The visitor has no catch-all overload, so a new alternative
// in NotCompiled will not build until it gets its own text here.
std::string describe(const NotCompiled& n) {
  struct V {
    std::string operator()(const silent::External& e) const {
      return fmt::format("External {} of {} instrument {}", e.slot, e.owner, e.instrument);
    }
    std::string operator()(const silent::DisabledInstrument& e) const {
      return fmt::format("DisabledInstrument {} of {}", e.slot, e.track);
    }
    std::string operator()(const silent::NoInstrument& e) const { return fmt::format("NoInstrument {}", e.track); }
    std::string operator()(const silent::Streamed& e) const {
      return fmt::format("Streamed {} in {} of {}", e.sample.str(), e.slot, e.track);
    }
    std::string operator()(const silent::TracktionFx& e) const {
      return fmt::format("TracktionFx {} of {} builtin {}", e.slot, e.owner, e.builtin);
    }
    std::string operator()(const silent::StreamedClip& e) const {
      return fmt::format("StreamedClip {} of {}", e.clip, e.track);
    }
    std::string operator()(const silent::ClipUnwired& e) const {
      return fmt::format("ClipUnwired {} of {} bytes {}", e.clip, e.track, e.bytes);
    }
    std::string operator()(const silent::ZoneUnwired& e) const {
      return fmt::format("ZoneUnwired {} in {} of {} bytes {}", e.sample.str(), e.slot, e.track, e.bytes);
    }
    std::string operator()(const silent::ClipHeaderMismatch& e) const {
      return fmt::format("ClipHeaderMismatch {} of {} {} stored {} found {}", e.clip, e.track, e.field, e.stored,
                         e.found);
    }
    std::string operator()(const silent::BadTiming& e) const { return fmt::format("BadTiming {} {}", e.scene, e.what); }
  };
  return std::visit(V{}, n);
}

}  // namespace qor_compile
