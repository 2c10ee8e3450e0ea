/*
 * Compares two graph descriptions and sorts the step from one to the other into no change, a list
 * of new parameter values, or a structural difference described in words. change_of asks
 * structure_diff first and looks at parameter values only when that finds nothing. structure_diff
 * walks the nodes in list order, hands pairs of the same kind to kind_diff, then goes on to edges,
 * clocks, meter maps and output shape, stopping at the first difference. List order matters
 * throughout. The deep flag travels down to same_sample and decides whether equal audio in
 * separate buffers counts as equal.
 */
#include "qor_compile/equal.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace qor_compile::equal {

namespace k = qor_graph::desc::kind;
namespace src = qor_graph::desc::source;
using qor_graph::desc::Kind;
using qor_graph::desc::NodeDesc;
using qor_graph::desc::NoteEvent;
using qor_graph::desc::SampleRef;

namespace {

std::string id_text(const qor_graph::desc::NodeId& id) { return qor_graph::desc::to_text(id); }

std::string event_text(const NoteEvent& e) {
  return fmt::format("{{frame: {}, note: {}, velocity: {}, on: {}}}", e.frame, e.note, e.velocity, e.on);
}

std::string tempo_text(const qor_graph::Tempo& t) { return fmt::format("{} {}/{}", t.bpm, t.numerator, t.denominator); }

// A null list equals an empty one. Lists sharing one object are equal at once; otherwise events
// are compared in order.
bool same_list(const qor_graph::desc::NoteList& a, const qor_graph::desc::NoteList& b) {
  if (a == b) return true;
  const std::size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (std::size_t i = 0; i < na; ++i) {
    const auto &x = (*a)[i], &y = (*b)[i];
    if (x.frame != y.frame || x.note != y.note || x.velocity != y.velocity || x.on != y.on) return false;
  }
  return true;
}

bool same_words(const qor_graph::desc::StreamWords& a, const qor_graph::desc::StreamWords& b) {
  // The rate is compared by its bits, as floating values are elsewhere here: a NaN equals an
  // identical NaN, and 0.0 differs from -0.0.
  return a.carried == b.carried && a.audio == b.audio &&
         std::bit_cast<std::uint64_t>(a.sample_rate) == std::bit_cast<std::uint64_t>(b.sample_rate) &&
         a.frames == b.frames && a.setting == b.setting;
}

bool same_source(const qor_graph::desc::ClipSource& a, const qor_graph::desc::ClipSource& b, bool deep) {
  // Once the indexes match, the std::get calls on b below cannot throw.
  if (a.index() != b.index()) return false;
  if (const auto* r = std::get_if<src::Resident>(&a)) return same_sample(r->sample, std::get<src::Resident>(b).sample, deep);
  if (const auto* s = std::get_if<src::Streamed>(&a)) return same_words(s->words, std::get<src::Streamed>(b).words);
  const auto& x = std::get<src::StreamedHead>(a);
  const auto& y = std::get<src::StreamedHead>(b);
  return same_words(x.words, y.words) && same_sample(x.head, y.head, deep);
}

std::string plan_text(const qor_graph::desc::ClipPlan& p) {
  return fmt::format("{{start: {}, end: {}, looping: {}}}", p.start, p.end, p.looping);
}

std::string place_text(const std::optional<qor_graph::desc::ClipPlace>& p) {
  if (!p) return "none";
  // The gain is printed as hexadecimal bits because the bits are what is compared; two gains that
  // would round to the same decimal text still read differently.
  return fmt::format("{{start: {}, end: {}, time: {}, gain: {:#x}}}", p->start, p->end, static_cast<int>(p->time),
                     p->gain_bits);
}

// The compile makes a new LoopFile each time, so different pointers are normal; the sample inside
// decides.
bool same_file(const std::shared_ptr<const qor_graph::loop_player::LoopFile>& a,
               const std::shared_ptr<const qor_graph::loop_player::LoopFile>& b, bool deep) {
  if (a == b) return true;
  if (!a || !b) return false;
  return same_sample(a->sample, b->sample, deep);
}

/// The per-kind comparison; the kinds are equal in variant.
std::optional<std::string> kind_diff(const Kind& ka, const Kind& kb, bool deep) {
  using R = std::optional<std::string>;
  // Both kinds must hold the same alternative, as std::get on kb throws otherwise; structure_diff
  // checks this first. An empty result means no difference, and parameters are not looked at here.
  if (const auto* a = std::get_if<k::Sampler>(&ka)) {
    const auto& b = std::get<k::Sampler>(kb);
    const std::size_t na = a->sounds ? a->sounds->size() : 0, nb = b.sounds ? b.sounds->size() : 0;
    if (na != nb) return fmt::format("{} sounds against {}", na, nb);
    // The pointer test in the loop condition skips the walk when both samplers share one sound
    // list. If both are null the count is 0 and nothing is dereferenced.
    for (std::size_t j = 0; j < na && a->sounds != b.sounds; ++j) {
      const auto &x = (*a->sounds)[j], &y = (*b.sounds)[j];
      if (!same_sample(x.sample, y.sample, deep)) return fmt::format("sound {}: {}", j, "sample");
      if (x.root_key != y.root_key || x.min_key != y.min_key || x.max_key != y.max_key ||
          x.open_ended != y.open_ended)
        return fmt::format("sound {}: {}", j, "keys");
      if (std::bit_cast<std::uint32_t>(x.gain_db) != std::bit_cast<std::uint32_t>(y.gain_db) ||
          std::bit_cast<std::uint32_t>(x.pan) != std::bit_cast<std::uint32_t>(y.pan))
        return fmt::format("sound {}: {}", j, "gain or pan");
    }
    if (a->notes != b.notes) {
      // Stands in for a null note list, so null and empty compare as equal and notes_diff can take
      // plain references.
      static const std::vector<NoteEvent> kNone;
      return notes_diff(a->notes ? *a->notes : kNone, b.notes ? *b.notes : kNone);
    }
    return R{};
  }
  if (const auto* a = std::get_if<k::Fader>(&ka)) {
    const auto& b = std::get<k::Fader>(kb);
    if (a->law != b.law || a->controlled != b.controlled)
      return fmt::format("fader {}/{} against {}/{}", static_cast<int>(a->law), a->controlled ? 1 : 0,
                         static_cast<int>(b.law), b.controlled ? 1 : 0);
    // Lanes match when both are absent, or when both are present and either share one object or
    // have the same content. Lanes on one side only are a difference.
    const bool same = (!a->lanes && !b.lanes) || (a->lanes && b.lanes && (a->lanes == b.lanes || a->lanes->same_as(*b.lanes)));
    if (!same) return fmt::format("fader lanes {} against {}", a->lanes ? "some" : "none", b.lanes ? "some" : "none");
    return R{};
  }
  if (const auto* a = std::get_if<k::Output>(&ka)) {
    const auto& b = std::get<k::Output>(kb);
    if (a->pair != b.pair) return fmt::format("output pair {} against {}", a->pair, b.pair);
    return R{};
  }
  if (const auto* a = std::get_if<k::Latency>(&ka)) {
    const auto& b = std::get<k::Latency>(kb);
    if (a->frames != b.frames) return fmt::format("latency {} against {}", a->frames, b.frames);
    return R{};
  }
  if (const auto* a = std::get_if<k::Bridge>(&ka)) {
    const auto& b = std::get<k::Bridge>(kb);
    // The notes are compared by content, so a rebuilt but identical list does not count as a
    // change; link and fx use their own comparison.
    if (a->link != b.link || a->fx != b.fx || !same_list(a->notes, b.notes)) return std::string("bridge link, events or fx");
    return R{};
  }
  if (const auto* a = std::get_if<k::Silent>(&ka)) {
    const auto& b = std::get<k::Silent>(kb);
    if (a->frames != b.frames) return fmt::format("silent latency {} against {}", a->frames, b.frames);
    return R{};
  }
  if (const auto* a = std::get_if<k::Clip>(&ka)) {
    const auto& b = std::get<k::Clip>(kb);
    if (!same_source(a->source, b.source, deep)) return std::string("clip audio");
    if (a->plan.start != b.plan.start || a->plan.end != b.plan.end || a->plan.looping != b.plan.looping)
      return fmt::format("clip plan {} against {}", plan_text(a->plan), plan_text(b.plan));
    // The place is optional: both absent is equal, and one absent is a difference that prints as
    // "none" on that side.
    const bool same_place = (!a->place && !b.place) ||
                            (a->place && b.place && a->place->start == b.place->start && a->place->end == b.place->end &&
                             a->place->time == b.place->time && a->place->gain_bits == b.place->gain_bits);
    if (!same_place) return fmt::format("clip place {} against {}", place_text(a->place), place_text(b.place));
    return R{};
  }
  if (const auto* a = std::get_if<k::Clock>(&ka)) {
    const auto& b = std::get<k::Clock>(kb);
    if (a->clock != b.clock) return fmt::format("clock {} against {}", a->clock.v, b.clock.v);
    return R{};
  }
  if (const auto* a = std::get_if<k::Placed>(&ka)) {
    const auto& b = std::get<k::Placed>(kb);
    // The shared pointer is tried first and the clips only when both tables exist. Unlike note
    // lists, a null table and an empty one differ. The lane, ducker and motion branches below
    // follow the same pattern.
    if (a->table != b.table && !(a->table && b.table && a->table->clips == b.table->clips))
      return std::string("placed table");
    return R{};
  }
  if (const auto* a = std::get_if<k::LoopPlayer>(&ka)) {
    // Only the file is checked; the player's gain is a node parameter, so changing it stays a
    // parameter change.
    if (!same_file(a->file, std::get<k::LoopPlayer>(kb).file, deep)) return std::string("loop file");
    return R{};
  }
  if (const auto* a = std::get_if<k::OneShot>(&ka)) {
    if (!same_file(a->file, std::get<k::OneShot>(kb).file, deep)) return std::string("one-shot file");
    return R{};
  }
  if (const auto* a = std::get_if<k::LaneGain>(&ka)) {
    const auto& b = std::get<k::LaneGain>(kb);
    if (a->points != b.points && !(a->points && b.points && a->points->points == b.points->points))
      return std::string("lane points");
    return R{};
  }
  if (const auto* a = std::get_if<k::Ducker>(&ka)) {
    const auto& b = std::get<k::Ducker>(kb);
    if (a->desc != b.desc && !(a->desc && b.desc && *a->desc == *b.desc)) return std::string("ducker onsets or preset");
    return R{};
  }
  if (const auto* a = std::get_if<k::Motion>(&ka)) {
    const auto& b = std::get<k::Motion>(kb);
    if (a->desc != b.desc && !(a->desc && b.desc && *a->desc == *b.desc)) return std::string("motion configuration");
    return R{};
  }
  if (const auto* a = std::get_if<k::Rotor>(&ka)) {
    const auto& b = std::get<k::Rotor>(kb);
    // The rotor's values are laid as node parameters, so new values alone do not show up here,
    // while a new count, slot or mode does.
    if (a->count != b.count || a->slot != b.slot || a->mode != b.mode) return std::string("rotor");
    return R{};
  }
  if (const auto* a = std::get_if<k::RotorGate>(&ka)) {
    const auto& b = std::get<k::RotorGate>(kb);
    if (a->member != b.member || a->slot != b.slot) return std::string("rotor gate");
    return R{};
  }
  // Kinds without a branch above, such as Sum, Vca and Meter, count as equal once their variant
  // matches. A new kind with fields needs its own branch, or its changes pass unnoticed.
  return R{};
}

std::string edge_text(const std::vector<qor_graph::desc::Edge>& list, std::size_t i) {
  // An index past the end gives "none", which lets the caller print both sides when one list is
  // shorter.
  return i < list.size() ? qor_graph::desc::to_text(list[i]) : std::string("none");
}

std::string map_text(const std::vector<qor_graph::desc::MeterChange>& m) {
  std::string out = "[";
  for (std::size_t i = 0; i < m.size(); ++i)
    out += fmt::format("{}{}@{} {}/{}", i ? ", " : "", m[i].frame, m[i].origin_ppq, m[i].numerator, m[i].denominator);
  return out + "]";
}

// A null map equals an empty one, in line with the "[]" that structure_diff prints for null.
bool same_map(const std::shared_ptr<const std::vector<qor_graph::desc::MeterChange>>& a,
              const std::shared_ptr<const std::vector<qor_graph::desc::MeterChange>>& b) {
  if (a == b) return true;
  const std::size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (std::size_t i = 0; i < na; ++i) {
    const auto &x = (*a)[i], &y = (*b)[i];
    if (x.frame != y.frame || std::bit_cast<std::uint64_t>(x.origin_ppq) != std::bit_cast<std::uint64_t>(y.origin_ppq) ||
        x.numerator != y.numerator || x.denominator != y.denominator)
      return false;
  }
  return true;
}

}  // namespace

// Decides whether two sample refs stand for the same audio. Two nulls are equal, and one null is a
// difference. Id, channel count and length must match in both modes; after that the shallow mode
// wants the very same data object, while the deep mode compares every value by its bits.
bool same_sample(const SampleRef& a, const SampleRef& b, bool deep) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->id != b->id || a->data->channels() != b->data->channels()) return false;
  if (a->len() != b->len()) return false;
  if (!deep) return a->data == b->data;
  for (qor_graph::ChannelCount c = 0; c < a->data->channels(); ++c) {
    const auto x = a->data->channel(c), y = b->data->channel(c);
    // Checked for each channel so that the index below stays inside both.
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (std::bit_cast<std::uint32_t>(x[i]) != std::bit_cast<std::uint32_t>(y[i])) return false;
  }
  return true;
}

// Returns the first difference in words, or nothing when the lists match. Order counts: the same
// events in another order are a difference. A count mismatch is reported alone, without naming an
// event.
std::optional<std::string> notes_diff(const std::vector<NoteEvent>& a, const std::vector<NoteEvent>& b) {
  if (a.size() != b.size()) return fmt::format("{} note events against {}", a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].frame != b[i].frame || a[i].note != b[i].note || a[i].velocity != b[i].velocity || a[i].on != b[i].on)
      return fmt::format("note event {}: {} against {}", i, event_text(a[i]), event_text(b[i]));
  return std::nullopt;
}

// Returns text for the first difference found, or nothing when the graphs agree in everything but
// parameter values. Parameter counts are compared here, their values are not.
std::optional<std::string> structure_diff(const GraphDesc& a, const GraphDesc& b, bool deep) {
  if (a.nodes.size() != b.nodes.size()) return fmt::format("{} nodes against {}", a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const NodeDesc &x = a.nodes[i], &y = b.nodes[i];
    if (x.id != y.id) return fmt::format("node {}: {} against {}", i, id_text(x.id), id_text(y.id));
    // Clock nodes may differ in parameter count, and change_of skips their parameters too. For all
    // other nodes, passing this check means both sides have the same number of parameters.
    const bool clock = std::holds_alternative<k::Clock>(x.kind);
    if (x.params.size() != y.params.size() && !clock) return fmt::format("node {} {}: parameter count", i, id_text(x.id));
    // Must come before kind_diff, which assumes both sides hold the same alternative.
    if (x.kind.index() != y.kind.index())
      return fmt::format("node {} {}: kind {} against {}", i, id_text(x.id),
                         qor_graph::desc::kind_name(qor_graph::desc::tag_of(x.kind)),
                         qor_graph::desc::kind_name(qor_graph::desc::tag_of(y.kind)));
    if (auto inner = kind_diff(x.kind, y.kind, deep)) return fmt::format("node {} {}: {}", i, id_text(x.id), *inner);
    if (x.clock != y.clock) return fmt::format("node {} {}: clock {} against {}", i, id_text(x.id), x.clock.v, y.clock.v);
  }
  // Runs to the longer list, so a missing edge is named and not just counted. With 5 edges against
  // 7 and the first five equal, the text says they differ at 5 and shows "none" for the first
  // graph.
  const std::size_t ne = std::max(a.edges.size(), b.edges.size());
  for (std::size_t i = 0; i < ne; ++i)
    if (i >= a.edges.size() || i >= b.edges.size() || !(a.edges[i] == b.edges[i]))
      return fmt::format("edges differ at {} ({} against {}): {} against {}", i, a.edges.size(), b.edges.size(),
                         edge_text(a.edges, i), edge_text(b.edges, i));
  for (std::size_t c = 0; c < 3; ++c) {
    const auto &x = a.clocks[c], &y = b.clocks[c];
    if (x.loop_frames != y.loop_frames)
      return fmt::format("clock {}: loop {} frames against {}", c, x.loop_frames, y.loop_frames);
    if (x.loop_start != y.loop_start) return fmt::format("clock {}: loop start {} against {}", c, x.loop_start, y.loop_start);
    // The tempo is compared by bits, so even a change in the last binary digit counts as
    // structural.
    if (std::bit_cast<std::uint64_t>(x.tempo.bpm) != std::bit_cast<std::uint64_t>(y.tempo.bpm) ||
        x.tempo.numerator != y.tempo.numerator || x.tempo.denominator != y.tempo.denominator)
      return fmt::format("clock {}: tempo {} against {}", c, tempo_text(x.tempo), tempo_text(y.tempo));
  }
  // A second pass over the clocks, so a loop or tempo difference on any clock is reported ahead of
  // a meter map difference.
  for (std::size_t c = 0; c < 3; ++c)
    if (!same_map(a.meter_maps[c], b.meter_maps[c]))
      return fmt::format("clock {}: meter map {} against {}", c, a.meter_maps[c] ? map_text(*a.meter_maps[c]) : "[]",
                         b.meter_maps[c] ? map_text(*b.meter_maps[c]) : "[]");
  if (a.output_pairs != b.output_pairs) return std::string("output pairs");
  const auto &sa = a.meter_shape, &sb = b.meter_shape;
  // The generation is part of the shape, so two otherwise equal graphs compiled with different
  // generations differ in structure.
  if (sa.generation != sb.generation || sa.tracks != sb.tracks || sa.buses != sb.buses || sa.scenes != sb.scenes)
    return fmt::format("meter shape ({}, {}, {}, {}) against ({}, {}, {}, {})", sa.generation, sa.tracks, sa.buses,
                       sa.scenes, sb.generation, sb.tracks, sb.buses, sb.scenes);
  return std::nullopt;
}

// Uses the shallow sample comparison, which avoids walking audio data. The cost is that equal
// audio held in two separate data objects is reported as a structural change.
Change change_of(const GraphDesc& a, const GraphDesc& b) {
  if (auto label = structure_diff(a, b, false)) return change::Structure{std::move(*label)};
  change::Params p;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const auto &x = a.nodes[i], &y = b.nodes[i];
    if (std::holds_alternative<k::Clock>(x.kind)) continue;
    const std::size_t n = std::min(x.params.size(), y.params.size());
    // An entry carries the node, the parameter's index and the new value from b. Going from {-6,
    // 0} to {-3, 0} gives one entry, index 0 with value -3. Comparing bits keeps an unchanged NaN
    // out of the list.
    for (std::size_t j = 0; j < n; ++j)
      if (std::bit_cast<std::uint64_t>(x.params[j]) != std::bit_cast<std::uint64_t>(y.params[j]))
        p.list.push_back({y.id, static_cast<std::uint16_t>(j), y.params[j]});
  }
  // An empty parameter list is never returned; it becomes Unchanged, so callers can take Params to
  // mean at least one new value.
  if (p.list.empty()) return change::Unchanged{};
  return p;
}

}  // namespace qor_compile::equal
