// The strip builder: one scene's tracks and buses.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "order.hpp"
#include "cx.hpp"

namespace qor_compile {

namespace k = qor_graph::desc::kind;
namespace src = qor_graph::desc::source;
using qor_graph::desc::ClipPlace;
using qor_graph::desc::ClipPlan;
using qor_graph::desc::Kind;
using qor_model::types::AudioClip;
using qor_model::types::Bus;
using qor_model::types::Scene;
using qor_model::types::Slot;
using qor_model::types::SlotPtr;
using qor_model::types::Track;

std::uint32_t gain_bits_of_db(double db) { return std::bit_cast<std::uint32_t>(ClipPlace::gain_of_db(db)); }

namespace {

constexpr std::uint32_t kStreamChannelBudget = 128;

/// round(rate × frames ÷ clip rate) as a frame count; the caller has refused a clip rate of 0.
std::uint64_t rescale(double rate, std::uint64_t frames, std::uint32_t clip_rate) {
  const double f = std::round(rate * static_cast<double>(frames) / static_cast<double>(clip_rate));
  if (!(f > 0)) return 0;
  if (f >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

qor_graph::desc::StreamWords words_of(const samples::Key& key, double rate, std::uint64_t frames, std::uint8_t setting) {
  qor_graph::desc::StreamWords w;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < 8; ++b) word = word << 8 | key[i * 8 + b];
    w.carried[i] = word;
  }
  w.sample_rate = rate;
  w.frames = frames;
  w.setting = setting;
  return w;
}

const Bus* bus_in(const Scene& s, const std::optional<MUuid>& id) {
  if (!id) return nullptr;
  for (const auto& b : s.buses)
    if (b->id == *id) return b.get();
  return nullptr;
}

bool is_sampler(const Slot& s) { return std::holds_alternative<qor_model::types::Sampler>(s.kind); }
bool is_external(const Slot& s) { return std::holds_alternative<qor_model::types::External>(s.kind); }

const BridgeSlot* table_entry(const Bridges* b, const MUuid& id) {
  if (b == nullptr) return nullptr;
  const auto it = b->slots.find(id);
  return it == b->slots.end() ? nullptr : &it->second;
}

/// The slot a hosted chain is laid at and its entry: the slot's own, or,
/// for the first slot left of a chain whose first slots were removed, that
/// chain's first slot and its entry.
std::pair<MUuid, const BridgeSlot*> laid_entry(const Bridges* b, const MUuid& id) {
  const BridgeSlot* e = table_entry(b, id);
  if (e != nullptr && e->state == 1 && e->head)
    if (const BridgeSlot* h = table_entry(b, *e->head); h != nullptr && h->state == 0) return {*e->head, h};
  return {id, e};
}

float f32(double v) { return static_cast<float>(v); }

void feed_clips(GraphDesc& g, const std::vector<NodeId>& clips, NodeId to) {
  for (const auto& c : clips) g.connect(c.uuid, c.role, to.uuid, to.role);
}

/// A Sum over the clip nodes, or Silent when there are none.
void clip_sum_or_silent(GraphDesc& g, const std::vector<NodeId>& clips, NodeId id) {
  if (clips.empty()) {
    g.add(id.uuid, id.role, k::Silent{});
    return;
  }
  g.add(id.uuid, id.role, k::Sum{});
  feed_clips(g, clips, id);
}

double loop_quarters(const Scene& s) {
  if (s.meter.den == 0) return 0.0;
  return static_cast<double>(s.length_bars) * s.meter.num * 4.0 / s.meter.den;
}

/// An anchor in ticks as quarter notes, rounded to six decimals through its text.
double six_places(double qn) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.6f", qn);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return qn;
  char* end = nullptr;
  const double back = std::strtod(buf, &end);
  return end == buf + n ? back : qn;
}

}  // namespace

std::vector<std::size_t> Cx::handover_span(std::span<const SlotPtr> slots) const {
  std::vector<std::size_t> out;
  if (bridges == nullptr || !bridges->old) return out;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (bridges->old->slots.contains(slots[i]->id)) out.push_back(i);
  return out;
}

namespace {

/// Whether a hosted slot gets a Mix of its dry and wet sides.
bool mixed(const Bridges* bridges, const Slot& slot) {
  if (bridges == nullptr || !bridges->mix.contains(slot.id)) return false;
  const auto* ext = std::get_if<qor_model::types::External>(&slot.kind);
  const float d = ext ? ext->dry : 0.0f, w = ext ? ext->wet : 1.0f;
  return !(d == 0.0f && w == 1.0f) || bridges->plain_mix.contains(slot.id);
}

}  // namespace

std::expected<std::optional<NodeId>, CompileError> Cx::host_mix(const Slot& slot, NodeId hosted, NodeId dry) {
  if (!mixed(bridges, slot)) return std::nullopt;
  const auto* ext = std::get_if<qor_model::types::External>(&slot.kind);
  const float d = ext ? ext->dry : 0.0f, w = ext ? ext->wet : 1.0f;
  if (is_reserved(slot.id)) return std::unexpected(reserved(slot.id));
  const Role r = old_pass ? (chain_changed ? role::kOldMixChanged : role::kOldMix) : role::kMix;
  const NodeId mix{gid(slot.id), r};
  g.add(mix.uuid, mix.role, k::Mix{}, {static_cast<double>(d), static_cast<double>(w)});
  g.connect(hosted.uuid, hosted.role, mix.uuid, mix.role);
  g.connect(dry.uuid, dry.role, mix.uuid, mix.role);
  return mix;
}

Cx::Step Cx::lower_effects(std::span<const SlotPtr> slots, NodeId from, const MUuid& owner) {
  NodeId end = from;
  const Role native = old_pass ? (chain_changed ? role::kOldNativeChanged : role::kOldNative) : role::kNative;
  const Role hosted_role = old_pass ? (chain_changed ? role::kOldNativeChanged : role::kOldNative) : role::kInstrument;
  for (const auto& sp : slots) {
    const Slot& slot = *sp;
    // A switched-off built-in effect is left out of the path; a hosted
    // plugin is bypassed by its host, which keeps its latency.
    if (!slot.enabled && !is_external(slot)) continue;
    const auto lay = [&](Role r, Kind kind, std::vector<double> params) -> std::expected<NodeId, CompileError> {
      if (is_reserved(slot.id)) return std::unexpected(reserved(slot.id));
      const NodeId id{gid(slot.id), r};
      g.add(id.uuid, id.role, std::move(kind), std::move(params));
      g.connect(end.uuid, end.role, id.uuid, id.role);
      return id;
    };
    if (const auto* d = std::get_if<qor_model::types::Ducker>(&slot.kind)) {
      std::vector<double> onsets;
      for (auto t : d->onsets_ticks) onsets.push_back(static_cast<double>(t) / kTicksPerQuarter);
      // A grid the processor refuses (onsets out of order, a velocity count
      // that matches none) ducks nothing rather than failing the compile.
      auto made = qor_graph::ducker::DuckerDesc::make(static_cast<std::uint8_t>(d->preset), std::move(onsets),
                                                      d->onset_velocities);
      qor_graph::ducker::DuckerDesc desc = made ? std::move(*made) : qor_graph::ducker::DuckerDesc{};
      desc.amount = std::clamp(d->amount, 0.0, 1.0);
      desc.settings.push_back(static_cast<double>(d->preset));
      for (auto t : d->onsets_ticks) desc.settings.push_back(static_cast<double>(t) / kTicksPerQuarter);
      for (auto v : d->onset_velocities) desc.settings.push_back(v);
      std::vector<double> params{f32(std::clamp(d->amount, 0.0, 1.0)),
                                 f32(static_cast<double>(d->duck_length_ticks) / kTicksPerQuarter),
                                 f32(loop_quarters(*scene_))};
      auto id = lay(native, k::Ducker{std::make_shared<const qor_graph::ducker::DuckerDesc>(std::move(desc))},
                    std::move(params));
      if (!id) return id;
      end = *id;
    } else if (const auto* m = std::get_if<qor_model::types::Motion>(&slot.kind)) {
      qor_graph::motion::MotionDesc desc;
      desc.base = m->base_hz;
      const double beat = scene_->meter.den == 0 ? 0.0 : scene_->meter.num * 4.0 / scene_->meter.den;
      desc.spec = {beat, static_cast<double>(m->rate_ticks) / kTicksPerQuarter, m->phase, m->depth_oct, m->resonance,
                   m->sweep_from_hz, m->sweep_to_hz, static_cast<double>(m->sweep_curve),
                   static_cast<double>(m->mode), static_cast<double>(m->filter), static_cast<double>(m->target),
                   loop_quarters(*scene_)};
      for (auto t : m->pattern_ticks) desc.spec.push_back(six_places(static_cast<double>(t) / kTicksPerQuarter));
      qor_graph::motion::MotionSpec spec;
      for (auto t : m->pattern_ticks) spec.restarts.push_back(six_places(static_cast<double>(t) / kTicksPerQuarter));
      spec.lfo_period = static_cast<double>(m->rate_ticks) / kTicksPerQuarter;
      spec.beats_per_bar = beat;
      spec.phase = m->phase;
      spec.base_hz = m->base_hz;
      spec.depth = m->depth_oct;
      spec.sweep_from = m->sweep_from_hz;
      spec.sweep_to = m->sweep_to_hz;
      spec.loop_length = loop_quarters(*scene_);
      spec.shape = static_cast<std::uint8_t>(m->shape);
      spec.sweep = m->mode == qor_model::types::MotionMode::Sweep;
      spec.exponential = m->sweep_curve == qor_model::types::SweepCurve::Exp;
      auto spec_fields = std::move(desc.spec);
      const double base = desc.base;
      desc = qor_graph::motion::MotionDesc::make(spec, static_cast<std::uint8_t>(m->target),
                                                 static_cast<std::uint8_t>(m->filter), m->resonance);
      desc.base = base;
      desc.spec = std::move(spec_fields);
      desc.shape = static_cast<std::uint8_t>(m->shape);
      desc.sync = static_cast<std::uint8_t>(m->mode);
      auto id = lay(native, k::Motion{std::make_shared<const qor_graph::motion::MotionDesc>(std::move(desc))},
                    {f32(std::clamp(m->amount, 0.0, 1.0))});
      if (!id) return id;
      end = *id;
    } else if (const auto* t = std::get_if<qor_model::types::Tracktion>(&slot.kind)) {
      if (t->fx.kind() == qor_model::types::TracktionFx::Compressor) {
        auto defaults = t->fx.defaults();
        std::vector<double> params(defaults.begin(), defaults.end());
        for (std::size_t i = 0; i < params.size() && i < t->params.size(); ++i) params[i] = t->params[i];
        auto id = lay(native, k::Compressor{}, std::move(params));
        if (!id) return id;
        end = *id;
      } else {
        report.not_compiled.push_back(silent::TracktionFx{slot.id, owner, static_cast<std::uint8_t>(t->fx.kind())});
      }
    } else if (is_external(slot)) {
      const auto [at, e] = laid_entry(bridges, slot.id);
      if (e == nullptr || e->state > 2) {
        // A render hosts no chain for a switched-off plugin: the slot passes
        // its input on, as the host's bypass does in playback.
        if (!slot.enabled && !wired) continue;
        report.not_compiled.push_back(silent::External{slot.id, owner, false});
        continue;
      }
      if (e->state == 1) continue;
      const NodeId prev = end;
      // A chain still loading for the first time passes its input on, so
      // that the path keeps sounding until the chain takes over from it.
      const bool passes = e->state == 2 && !e->down && e->latency == 0 && !mixed(bridges, slot);
      std::expected<NodeId, CompileError> id = NodeId{gid(at), hosted_role};
      if (at != slot.id) {
        // Its own first slot back in the chain (a removal undone while the
        // old chain is handed over) lays that chain already: this slot is
        // one of the chain's, as it was before the removal.
        if (g.node(id->uuid, id->role) != nullptr) continue;
        // The chain of removed first slots plays on here under its own node.
        g.add(id->uuid, id->role, k::Bridge{e->link, nullptr, true});
        g.connect(end.uuid, end.role, id->uuid, id->role);
      } else {
        id = e->state == 0 ? lay(hosted_role, k::Bridge{e->link, nullptr, true}, {})
             : passes      ? lay(hosted_role, k::Sum{}, {})
                           : lay(hosted_role, k::Silent{e->latency}, {});
      }
      if (!id) return id;
      end = *id;
      auto mix = host_mix(slot, end, prev);
      if (!mix) return std::unexpected(mix.error());
      if (*mix) end = **mix;
    }
    // A sampler past the first position passes the chain through.
  }
  return end;
}

Cx::Step Cx::chain_effects(std::span<const SlotPtr> slots, std::size_t first, NodeId from,
                           std::optional<NodeId> handover_source, const MUuid& owner) {
  first = std::min(first, slots.size());
  if (bridges == nullptr || !bridges->handover()) return lower_effects(slots.subspan(first), from, owner);
  const auto span = handover_span(slots);
  if (span.empty() || (span.back() < first && !handover_source)) return lower_effects(slots.subspan(first), from, owner);
  const std::size_t lo = span.front(), hi = span.back();
  const std::size_t s = std::max(first, lo);
  const auto& old = *bridges->old;
  const auto ch = old.changed.find(slots[lo]->id);
  chain_changed = ch != old.changed.end() && ch->second;

  auto range = [&](std::size_t a, std::size_t b) { return a < b ? slots.subspan(a, b - a) : slots.subspan(0, 0); };
  auto e1 = lower_effects(range(first, s), from, owner);
  if (!e1) return e1;
  auto e2 = lower_effects(range(s, hi + 1), *e1, owner);
  if (!e2) return e2;

  // The old chain, laid beside the new one from the old tables; what it
  // leaves silent is not reported twice.
  const std::size_t kept_reports = report.not_compiled.size();
  const Bridges* saved = bridges;
  const Bridges old_tables = saved->old_tables();
  bridges = &old_tables;
  old_pass = true;
  auto e3 = lower_effects(range(s, hi + 1), handover_source.value_or(*e1), owner);
  bridges = saved;
  old_pass = false;
  report.not_compiled.resize(kept_reports);
  if (!e3) return e3;

  NodeId cur = *e2;
  if (handover_source || !(*e3 == *e1)) {
    const auto& at = *slots[hi];
    if (is_reserved(at.id)) return std::unexpected(reserved(at.id));
    const NodeId join{gid(at.id), chain_changed ? role::kHandoverChanged : role::kHandover};
    g.add(join.uuid, join.role, k::Handover{});
    g.connect(e2->uuid, e2->role, join.uuid, join.role);
    g.connect(e3->uuid, e3->role, join.uuid, join.role);
    cur = join;
  }
  chain_changed = false;
  return lower_effects(range(hi + 1, slots.size()), cur, owner);
}

Cx::Step Cx::external_head(const Track& t, const Slot& first, const std::vector<NodeId>& clip_nodes) {
  const bool has_clips = !clip_nodes.empty();
  const auto feed = [&](NodeId to) { feed_clips(g, clip_nodes, to); };
  // The clips' sum at `sum`, laid once.
  const auto clips_sum = [&](NodeId sum) {
    if (g.node(sum.uuid, sum.role) == nullptr) {
      g.add(sum.uuid, sum.role, k::Sum{});
      feed(sum);
    }
    return sum;
  };
  // The clips reach the head through the track's own sum, which stays when
  // the head comes and goes, so that its path plays on around it.
  const NodeId track_sum{gid(t.id), role::kSource};
  const auto through_track = [&](NodeId to) {
    clips_sum(track_sum);
    g.connect(track_sum.uuid, track_sum.role, to.uuid, to.role);
  };
  // The clips reach a head's Mix as its dry side through a sum of their
  // own, which the old chain of a hand-over shares with the new one.
  const auto mix_dry = [&](NodeId mix) {
    const NodeId sum = clips_sum(NodeId{gid(first.id), role::kSource});
    g.connect(sum.uuid, sum.role, mix.uuid, mix.role);
    return sum;
  };
  const auto sum_or_silent = [&](NodeId id) {
    if (!has_clips) {
      g.add(id.uuid, id.role, k::Silent{});
      return;
    }
    g.add(id.uuid, id.role, k::Sum{});
    through_track(id);
  };
  const Role r = old_pass ? (chain_changed ? role::kOldNativeChanged : role::kOldNative) : role::kInstrument;
  const auto [at, e] = laid_entry(bridges, first.id);
  const NodeId id{gid(at), r};
  NodeId end = id;
  if (e != nullptr && e->state == 0) {
    qor_graph::desc::NoteList midi;
    if (first.enabled) {
      const Scene& scene = *scene_;
      auto events = memo.events(first.id, t.clip, LoopShape{scene.length_bars, scene.meter.num, scene.meter.den}, bpm,
                                rate);
      auto raised = std::make_shared<std::vector<NoteEvent>>(*events);
      for (auto& ev : *raised) ev.velocity = ev.on ? std::max<std::uint8_t>(ev.velocity, 1) : 0;
      midi = std::move(raised);
    }
    // The clips connected into the head plugin are its input: an effect
    // first in the chain hears them instead of silence.
    g.add(id.uuid, id.role, k::Bridge{e->link, std::move(midi), has_clips});
    auto mix = host_mix(first, id, id);
    if (!mix) return std::unexpected(mix.error());
    if (*mix && has_clips) {
      g.edges.pop_back();
      const NodeId sum = mix_dry(**mix);
      if (first.enabled) g.connect(sum.uuid, sum.role, id.uuid, id.role);
    } else if (*mix) {
      g.edges.pop_back();
    } else if (has_clips) {
      through_track(id);
    }
    end = *mix ? **mix : id;
  } else if (e != nullptr && e->state == 2 && e->down) {
    // Its host is down: the chain plays silence with its latency until it
    // is hosted again.
    if (first.enabled) report.not_compiled.push_back(silent::External{first.id, t.id, true});
    g.add(id.uuid, id.role, k::Silent{e->latency});
  } else {
    if (first.enabled)
      report.not_compiled.push_back(silent::External{first.id, t.id, true});
    else if (!has_clips)
      report.not_compiled.push_back(silent::DisabledInstrument{first.id, t.id});
    if (has_clips && !old_pass && (e == nullptr || e->state == 1)) {
      // A head nothing hosts yet passes the clips on as the track's own
      // sum: a second such head taking its place (loaded again before the
      // first one's chain is) lays no node anew, so the clips are never
      // heard twice while a removed node of the first one fades out.
      return clips_sum(track_sum);
    }
    if (e != nullptr && e->state == 2 && has_clips && first.enabled && mixed(bridges, first)) {
      // A Mix's hosted side is the chain's own node, never the clips' sum:
      // the loading chain stands in silent with its latency, and the clips
      // reach the Mix as its dry side, as they will once it is hosted.
      g.add(id.uuid, id.role, k::Silent{e->latency});
      auto mix = host_mix(first, id, id);
      if (!mix) return std::unexpected(mix.error());
      g.edges.pop_back();
      (void)mix_dry(**mix);
      end = **mix;
    } else {
      sum_or_silent(id);
      // Clips passed on by a switched-off head's sum get no Mix.
      if (e != nullptr && e->state == 2 && !has_clips) {
        auto mix = host_mix(first, id, id);
        if (!mix) return std::unexpected(mix.error());
        if (*mix) {
          g.edges.pop_back();
          end = **mix;
        }
      }
    }
  }
  // A switched-off head plugin with clips is bypassed by its host, which
  // passes the clips on with the chain's latency; without clips it is a
  // silenced instrument.
  const auto* laid = g.node(id.uuid, id.role);
  if (!first.enabled && !(has_clips && e != nullptr && e->state == 0) && laid != nullptr &&
      (std::holds_alternative<k::Bridge>(laid->kind) || std::holds_alternative<k::Silent>(laid->kind))) {
    const NodeId off{gid(first.id), role::kSwitchedOff};
    g.add(off.uuid, off.role, k::Mute{}, {0.0});
    g.connect(end.uuid, end.role, off.uuid, off.role);
    end = off;
  }
  return end;
}

void Cx::lay_clip(const Track& t, const AudioClip& c, std::uint64_t start, bool live, std::vector<NodeId>& clip_nodes) {
  const auto answer = source.entry(c.source);
  if (!answer) {
    pending.insert(c.source);
    return;
  }
  if (std::holds_alternative<samples::entry::Unavailable>(*answer)) {
    unavailable.insert(c.source);
    return;
  }
  const std::uint64_t window_end = c.offset_frames + c.length_frames;
  ClipPlace place{start, rescale(rate, c.start_frames + c.length_frames, c.rate),
                  qor_graph::desc::ClipTime::Clock, gain_bits_of_db(c.gain_db)};
  const ClipPlan plan{c.offset_frames, window_end, !live};
  const auto check = [&](double file_rate, std::uint64_t file_frames) {
    if (file_rate != static_cast<double>(c.rate)) {
      report.not_compiled.push_back(silent::ClipHeaderMismatch{c.id, t.id, "rate", c.rate,
                                                               static_cast<std::uint64_t>(std::max(file_rate, 0.0))});
      return false;
    }
    if (window_end > file_frames) {
      report.not_compiled.push_back(silent::ClipHeaderMismatch{c.id, t.id, "frames", window_end, file_frames});
      return false;
    }
    return true;
  };
  const auto lay = [&](qor_graph::desc::ClipSource s) {
    g.add(gid(c.id), role::kSource, k::Clip{std::move(s), plan, place}, {0.0, 0.0});
    clip_nodes.push_back({gid(c.id), role::kSource});
  };
  if (const auto* r = std::get_if<samples::entry::Resident>(&*answer)) {
    if (!check(r->buffer->sample_rate, r->buffer->len())) return;
    if (wired && !r->buffer->is_wired()) {
      report.not_compiled.push_back(
          silent::ClipUnwired{c.id, t.id, r->buffer->len() * r->buffer->data->channels() * 4});
      return;
    }
    lay(src::Resident{r->buffer});
    return;
  }
  const auto& st = std::get<samples::entry::Streamed>(*answer).source;
  if (!check(st->header().fmt.sample_rate, st->header().frames)) return;
  const auto key = samples::blob_sha(c.source).value_or(samples::Key{});
  if (!live) {
    lay(src::StreamedHead{words_of(key, st->header().fmt.sample_rate, window_end, 0),
                          qor_graph::desc::SampleBuffer::make(0, {{}, {}}, st->header().fmt.sample_rate)});
    return;
  }
  const auto h = source.head(c.source, c.offset_frames, c.length_frames);
  if (std::holds_alternative<samples::head::Pending>(h)) {
    pending.insert(c.source);
    return;
  }
  if (std::holds_alternative<samples::head::Failed>(h)) {
    unavailable.insert(c.source);
    return;
  }
  if (const auto* over = std::get_if<samples::head::OverBudget>(&h)) {
    report.not_compiled.push_back(silent::ClipUnwired{c.id, t.id, over->bytes});
    return;
  }
  const auto& head = std::get<samples::head::Ready>(h).buffer;
  if (!head->is_wired()) {
    report.not_compiled.push_back(silent::ClipUnwired{c.id, t.id, head->len() * head->data->channels() * 4});
    return;
  }
  if (head->len() >= c.length_frames) {
    lay(src::Resident{head});
    return;
  }
  stream_channels += st->channels();
  if (stream_channels > kStreamChannelBudget) {
    report.not_compiled.push_back(silent::ClipUnwired{c.id, t.id, 0});
    return;
  }
  lay(src::StreamedHead{words_of(key, st->header().fmt.sample_rate, window_end, 0), head});
}

std::expected<std::vector<NodeId>, CompileError> Cx::clip_sources(const Track& t, bool live) {
  struct Placed {
    const AudioClip* clip;
    std::uint64_t start;
    std::size_t index;
  };
  std::vector<Placed> order;
  for (std::size_t ci = 0; ci < t.audio_clips.size(); ++ci) {
    const AudioClip& c = *t.audio_clips[ci];
    if (is_reserved(c.id)) return std::unexpected(reserved(c.id));
    if (c.rate == 0) {
      // No start frame can be computed; the clip plays silent.
      report.not_compiled.push_back(silent::ClipHeaderMismatch{c.id, t.id, "rate", 0, 0});
      continue;
    }
    order.push_back({&c, rescale(rate, c.start_frames, c.rate), ci});
  }
  stable_order(order, [](const Placed& a, const Placed& b) { return a.start < b.start; });
  std::vector<NodeId> clip_nodes;
  for (const auto& pl : order) lay_clip(t, *pl.clip, pl.start, live, clip_nodes);
  return clip_nodes;
}

std::shared_ptr<std::vector<qor_graph::desc::Sound>> Cx::sampler_sounds(const Slot& first, const Track& t) {
  auto sounds = std::make_shared<std::vector<qor_graph::desc::Sound>>();
  for (const auto& z : std::get<qor_model::types::Sampler>(first.kind).zones) {
    const auto answer = source.entry(z.sample);
    if (!answer) {
      pending.insert(z.sample);
      continue;
    }
    if (std::holds_alternative<samples::entry::Unavailable>(*answer)) {
      unavailable.insert(z.sample);
      continue;
    }
    if (std::holds_alternative<samples::entry::Streamed>(*answer)) {
      report.not_compiled.push_back(silent::Streamed{z.sample, first.id, t.id});
      continue;
    }
    const auto& buf = std::get<samples::entry::Resident>(*answer).buffer;
    if (wired && !buf->is_wired()) {
      report.not_compiled.push_back(
          silent::ZoneUnwired{z.sample, first.id, t.id, buf->len() * buf->data->channels() * 4});
      continue;
    }
    sounds->push_back(qor_graph::desc::Sound{buf, 0.0f, 0.0f, z.root_key, z.min_key, z.max_key, z.open_ended});
  }
  return sounds;
}

Cx::Step Cx::track_source(const Track& t, const std::vector<NodeId>& clip_nodes, std::optional<NodeId>& handover_source,
                          std::size_t& effects_from) {
  const Slot* first = t.chain.empty() ? nullptr : t.chain.front().get();
  const bool has_clips = !clip_nodes.empty();
  const auto feed = [&](NodeId to) { feed_clips(g, clip_nodes, to); };
  const auto sum_or_silent = [&](NodeId id) { clip_sum_or_silent(g, clip_nodes, id); };
  const GUuid tid = gid(t.id);
  NodeId source_end{};
  if (first == nullptr || !(is_sampler(*first) || is_external(*first))) {
    const NodeId id{tid, role::kSource};
    sum_or_silent(id);
    if (!has_clips) report.not_compiled.push_back(silent::NoInstrument{t.id});
    source_end = id;
  } else if (is_sampler(*first)) {
    if (is_reserved(first->id)) return std::unexpected(reserved(first->id));
    effects_from = 1;
    const NodeId id{gid(first->id), role::kSource};
    if (!first->enabled) {
      if (!has_clips) report.not_compiled.push_back(silent::DisabledInstrument{first->id, t.id});
      sum_or_silent(id);
    } else {
      auto sounds = sampler_sounds(*first, t);
      auto notes = memo.events(first->id, t.clip, LoopShape{scene_->length_bars, scene_->meter.num, scene_->meter.den},
                               bpm, rate);
      g.add(id.uuid, id.role, k::Sampler{std::move(sounds), std::move(notes)});
      feed(id);
    }
    source_end = id;
  } else {
    if (is_reserved(first->id)) return std::unexpected(reserved(first->id));
    effects_from = 1;
    auto head = external_head(t, *first, clip_nodes);
    if (!head) return std::unexpected(head.error());
    source_end = *head;
    // An instrument being handed over: its old chain is laid beside the
    // new one and joins it after the handed-over span. A switched-off
    // instrument is silent on both sides, so it has nothing to hand over.
    if (bridges != nullptr && bridges->handover() && bridges->old->slots.contains(first->id) && first->enabled) {
      const auto ch = bridges->old->changed.find(first->id);
      chain_changed = ch != bridges->old->changed.end() && ch->second;
      const std::size_t kept_reports = report.not_compiled.size();
      const Bridges* saved = bridges;
      const Bridges old_tables = saved->old_tables();
      bridges = &old_tables;
      old_pass = true;
      auto old_head = external_head(t, *first, clip_nodes);
      bridges = saved;
      old_pass = false;
      chain_changed = false;
      report.not_compiled.resize(kept_reports);
      if (!old_head) return std::unexpected(old_head.error());
      handover_source = *old_head;
    }
  }
  return source_end;
}

std::expected<void, CompileError> Cx::track_strip(const Track& t, std::size_t ti, GUuid deck, bool live, bool solo,
                                                  const MeterSlot* mslot) {
  const Scene& scene = *scene_;
  if (is_reserved(t.id)) return std::unexpected(reserved(t.id));
  const GUuid tid = gid(t.id);
  const NodeId scene_sum{gid(scene.id), role::kSum};
  // Audio clips, by start frame then list order.
  auto clip_nodes = clip_sources(t, live);
  if (!clip_nodes) return std::unexpected(clip_nodes.error());
  // The sound source, from the first slot.
  std::optional<NodeId> handover_source;
  std::size_t effects_from = 0;
  auto source_end = track_source(t, *clip_nodes, handover_source, effects_from);
  if (!source_end) return std::unexpected(source_end.error());

  auto end = chain_effects(std::span<const SlotPtr>(t.chain), effects_from, *source_end, handover_source, t.id);
  if (!end) return std::unexpected(end.error());

  // Fader, meter and route.
  auto lanes = memo.lanes(t.id, t.volume_automation, wired);
  g.add(tid, role::kFader, k::Fader{std::move(lanes), qor_graph::desc::PanLaw::Linear, true}, {t.level_db, t.pan});
  std::vector<double> meter;
  if (mslot) meter.push_back(65536.0 + sat16(std::uint64_t{mslot->track_offset} + ti));
  g.add(tid, role::kMeter, k::Meter{}, std::move(meter));
  g.connect(end->uuid, end->role, tid, role::kFader);
  g.connect(tid, role::kFader, tid, role::kMeter);

  if (t.bus_id && is_reserved(*t.bus_id) && bus_in(scene, t.bus_id)) return std::unexpected(reserved(*t.bus_id));
  const Bus* bus = bus_in(scene, t.bus_id);
  const NodeId dest = bus ? NodeId{gid(bus->id), role::kSum} : scene_sum;
  const bool routed = !live || (!t.muted && !(bus && bus->muted) && (!solo || t.soloed || (bus && bus->soloed)));
  if (routed) {
    NodeId from{tid, role::kMeter};
    if (gates != nullptr)
      if (const auto it = gates->gates.find(t.id); it != gates->gates.end()) {
        g.add(tid, role::kGate, k::RotorGate{it->second.second, it->second.first}, {0.0});
        g.connect(tid, role::kMeter, tid, role::kGate);
        from = {tid, role::kGate};
      }
    g.connect(from.uuid, from.role, dest.uuid, dest.role);
  }
  g.control(deck, role::kDeckFader, tid, role::kFader);
  return {};
}

std::expected<void, CompileError> Cx::bus_strip(const Bus& b, std::uint64_t pos, bool live, bool solo,
                                                const MeterSlot* mslot) {
  const Scene& scene = *scene_;
  const NodeId scene_sum{gid(scene.id), role::kSum};
  if (is_reserved(b.id)) return std::unexpected(reserved(b.id));
  const GUuid bid = gid(b.id);
  g.add(bid, role::kSum, k::Sum{});
  auto end = chain_effects(std::span<const SlotPtr>(b.chain), 0, NodeId{bid, role::kSum}, std::nullopt, b.id);
  if (!end) return std::unexpected(end.error());
  g.add(bid, role::kFader, k::Fader{nullptr, qor_graph::desc::PanLaw::Linear, false}, {b.level_db, 0.0});
  std::vector<double> meter;
  if (mslot) meter.push_back(2.0 * 65536.0 + sat16(std::uint64_t{mslot->bus_offset} + pos));
  g.add(bid, role::kMeter, k::Meter{}, std::move(meter));
  g.connect(end->uuid, end->role, bid, role::kFader);
  g.connect(bid, role::kFader, bid, role::kMeter);
  bool feeds = true;
  if (live) {
    bool any_solo_track = false;
    for (const auto& t : scene.tracks)
      if (t->bus_id == b.id && t->soloed) any_solo_track = true;
    feeds = !b.muted && !(solo && !b.soloed && !any_solo_track);
  }
  if (feeds) g.connect(bid, role::kMeter, scene_sum.uuid, scene_sum.role);
  return {};
}

std::expected<void, CompileError> Cx::strips(const Scene& scene, GUuid deck, bool live) {
  scene_ = &scene;
  const bool solo = alt::solo_holds(scene);
  const MeterSlot* mslot = meters ? meters->find(scene.id) : nullptr;

  // A scene render lays only the buses some track plays through.
  std::set<MUuid> named;
  for (const auto& t : scene.tracks)
    if (t->bus_id) named.insert(*t->bus_id);
  const auto bus_laid = [&](const Bus& b) { return live || named.contains(b.id); };

  for (std::size_t ti = 0; ti < scene.tracks.size(); ++ti)
    if (auto r = track_strip(*scene.tracks[ti], ti, deck, live, solo, mslot); !r) return r;
  for (std::size_t pos = 0; pos < scene.buses.size(); ++pos) {
    // The bus's position in the scene's list counts every bus, laid or not.
    const Bus& b = *scene.buses[pos];
    if (!bus_laid(b)) continue;
    if (auto r = bus_strip(b, pos, live, solo, mslot); !r) return r;
  }
  scene_ = nullptr;
  return {};
}

}  // namespace qor_compile
