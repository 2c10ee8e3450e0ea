// The recompile: the document's samples held in the audio store, the
// project compiled, and the result published to the running graph as
// nothing, parameter commands, or a new plan at once or at a deck's loop
// boundary. Failures become notices; the caller never sees them.
#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "qor_compile/equal.hpp"
#include "qor_compile/ids.hpp"
#include "qor_audio/stream/stream.hpp"
#include "qor_engine_core/playback/play.hpp"
#include "qor_ffi/crash_log.hpp"

namespace qor_engine_core::play {

namespace samples = qor_compile::samples;
namespace mt = qor_model::types;
using qor_audio::store::SampleKind;
using qor_json::Object;
using qor_json::Value;

namespace {

constexpr std::uint8_t kZone = 0, kClip = 2;

SampleKind store_kind(std::uint8_t k) { return k == kZone ? SampleKind::Zone : SampleKind::Clip; }

/// The scene's sample references: zone samples of its sampler slots, then
/// its audio clips' sources, sorted and without repeats.
std::vector<std::pair<mt::BlobRef, std::uint8_t>> refs_of(const mt::Scene& s) {
  std::vector<std::pair<mt::BlobRef, std::uint8_t>> out;
  for (const auto& t : s.tracks) {
    for (const auto& slot : t->chain)
      if (const auto* smp = std::get_if<mt::Sampler>(&slot->kind))
        for (const auto& z : smp->zones) out.emplace_back(z.sample, kZone);
    for (const auto& c : t->audio_clips) out.emplace_back(c->source, kClip);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.first.str() != b.first.str() ? a.first.str() < b.first.str() : a.second < b.second;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

/// What the compile may use of a blob: the store table's answer, else the
/// never entry for a file the owner holds but the store refused.
class Source final : public samples::SampleSource {
 public:
  Source(const samples::StoreTable& t, const std::map<std::pair<Hash, std::uint8_t>, Held>& held)
      : t_(t), held_(held) {}
  std::optional<samples::SampleEntry> entry(const mt::BlobRef& blob) const override {
    if (auto e = t_.entry(blob)) return e;
    auto h = samples::blob_sha(blob);
    if (!h || held_.empty()) return std::nullopt;
    bool never = false;
    if (auto z = held_.find({*h, kZone}); z != held_.end()) {
      if (z->second.acquired) return std::nullopt;
      never = true;
    }
    if (auto c = held_.find({*h, kClip}); c != held_.end()) never = !c->second.acquired;
    if (never) return samples::entry::Unavailable{};
    return std::nullopt;
  }
  samples::HeadEntry head(const mt::BlobRef& blob, std::uint64_t a, std::uint64_t b) const override {
    return t_.head_entry(blob, a, b);
  }

 private:
  const samples::StoreTable& t_;
  const std::map<std::pair<Hash, std::uint8_t>, Held>& held_;
};

using RingShape = std::pair<std::uint64_t, std::uint32_t>;

/// The rings the streamed clips of the two costliest scenes need: a scene
/// switch opens the streams of one scene while those of the other still play.
/// A clip of at most two seconds plays from its head and needs none.
std::map<RingShape, std::size_t> ring_need(const mt::Project& p, const qor_audio::store::AudioStore& store) {
  struct Need {
    std::map<RingShape, std::size_t> counts;
    std::uint64_t bytes = 0;
  };
  std::vector<Need> scenes;
  for (const auto& [d, s] : p.scenes()) {
    Need n;
    for (const auto& t : s->tracks)
      for (const auto& c : t->audio_clips) {
        const auto h = samples::blob_sha(c->source);
        if (!h || store.class_of(*h) != qor_audio::store::SampleClass::Streamed) continue;
        const auto header = store.known_header(*h);
        if (!header) continue;
        const double rate = static_cast<double>(header->fmt.sample_rate);
        if (!(static_cast<double>(c->length_frames) > std::ceil(2.0 * rate))) continue;
        const std::uint64_t frames = qor_audio::stream::ring_frames(header->fmt.frame_bytes(), rate);
        const auto planes = static_cast<std::uint32_t>(header->kept_channels(2).first);
        ++n.counts[{frames, planes}];
        n.bytes += std::uint64_t{planes} * frames * 4;
      }
    scenes.push_back(std::move(n));
  }
  std::stable_sort(scenes.begin(), scenes.end(), [](const Need& a, const Need& b) { return a.bytes > b.bytes; });
  std::map<RingShape, std::size_t> out;
  for (std::size_t i = 0; i < scenes.size() && i < 2; ++i)
    for (const auto& [shape, count] : scenes[i].counts) out[shape] += count;
  return out;
}

/// The wanted lists: the zone and clip samples of the scenes on the decks,
/// each once, in the order the scenes name them.
void wanted_of(const std::vector<std::pair<mt::ScenePtr, std::vector<std::pair<mt::BlobRef, std::uint8_t>>>>& scene_refs,
               const std::vector<qor_model::uuid::Uuid>& active, std::vector<Hash>& zones, std::vector<Hash>& clips) {
  for (const auto& id : active)
    for (const auto& [scene, refs] : scene_refs) {
      if (scene->id != id) continue;
      for (const auto& [ref, kind] : refs) {
        auto h = samples::blob_sha(ref);
        if (!h) continue;
        auto& list = kind == kZone ? zones : clips;
        if (std::find(list.begin(), list.end(), *h) == list.end()) list.push_back(*h);
      }
    }
}

/// The store table's samples of the given scenes, sorted and without
/// repeats, and the file heads of their audio clips.
void table_refs_of(const std::vector<std::pair<mt::ScenePtr, std::vector<std::pair<mt::BlobRef, std::uint8_t>>>>& scene_refs,
                   const std::vector<qor_model::uuid::Uuid>& table_scenes, std::vector<mt::BlobRef>& table_blobs,
                   std::vector<samples::HeadRequest>& heads) {
  for (const auto& id : table_scenes)
    for (const auto& [scene, refs] : scene_refs) {
      if (scene->id != id) continue;
      for (const auto& [ref, kind] : refs) table_blobs.push_back(ref);
      for (const auto& t : scene->tracks)
        for (const auto& c : t->audio_clips)
          if (auto h = samples::blob_sha(c->source)) heads.emplace_back(*h, c->offset_frames, c->length_frames);
    }
  std::sort(table_blobs.begin(), table_blobs.end());
  table_blobs.erase(std::unique(table_blobs.begin(), table_blobs.end()), table_blobs.end());
}

/// The held file heads and the ready rings follow every scene of the
/// project, so that a switch finds them; both wait until the store knows
/// the class of every clip's file.
void want_every_scenes_heads(const mt::Project& p, qor_audio::store::AudioStore& store) {
  std::vector<samples::HeadRequest> order;
  bool classified = true;
  for (const auto& [d, s] : p.scenes())
    for (const auto& t : s->tracks)
      for (const auto& c : t->audio_clips)
        if (auto h = samples::blob_sha(c->source)) {
          order.emplace_back(*h, c->offset_frames, c->length_frames);
          classified = classified && store.class_of(*h).has_value();
        }
  if (!classified) return;
  std::vector<qor_audio::store::HeadKey> keys;
  for (const auto& [h, off, len] : order)
    if (auto k = store.head_key(h, off); k && std::find(keys.begin(), keys.end(), *k) == keys.end())
      keys.push_back(*k);
  store.want_heads(keys);
  store.want_ring_pool(ring_need(p, store));
}

std::string rc_hex(const Hash& h) {
  std::string s;
  for (auto b : h) s += fmt::format("{:02x}", b);
  return s;
}

/// The compile's options: the rate, the meter generation, the rotor plan,
/// the performance deck's loop and the preview's one-shot.
qor_compile::CompileOptions compile_options(const Doc& doc, double rate_hz, const alt_rotation::PlanPtr& rotors,
                                            const LoadedLoop* perf_loop, const PerfDeck& perf, const PreviewPlayer& preview) {
  qor_compile::CompileOptions opt;
  opt.sample_rate = rate_hz;
  opt.generation = doc.meter_generation;
  opt.perf_gain = doc.perf_gain;
  opt.rotors = rotors;
  opt.scene_loop = doc.deck_a_loop;
  opt.bridges = doc.bridges.get();
  opt.monitor = doc.monitor;
  if (perf_loop && perf_loop->file) {
    const auto byte = [](std::int32_t v) { return static_cast<std::uint8_t>(v >= 256 ? 4 : v); };
    opt.perf_loop = qor_compile::PerfLoop{perf_loop->file, perf_loop_frames(*perf_loop), perf.gain,
                                          byte(perf_loop->num), byte(perf_loop->den)};
  }
  if (preview.file) {
    opt.one_shot = qor_compile::OneShot{preview.file, preview.playing, preview.command, preview.reset,
                                        preview.paused_at ? static_cast<double>(*preview.paused_at + 1) : 0.0};
  }
  return opt;
}

}  // namespace

qor_compile::DeckState deck_state_of(const qor_model::session::Session& session) {
  qor_compile::DeckState decks;
  for (std::size_t d = 0; d < 2; ++d) {
    decks.decks[d].scene = session.decks[d].active_scene;
    decks.decks[d].muted = session.decks[d].muted;
  }
  if (const auto& range = session.transport_loop) decks.window = std::pair{range->start_sec, range->end_sec};
  return decks;
}

/// The scenes the decks play, deck A's first.
std::vector<qor_model::uuid::Uuid> active_scenes(const qor_model::session::Session& session) {
  std::vector<qor_model::uuid::Uuid> active;
  for (const auto& d : session.decks)
    if (d.active_scene) active.push_back(*d.active_scene);
  return active;
}

std::string_view compile_code(const qor_compile::CompileError& e) {
  using namespace qor_compile::error;
  if (e.is<BadOptions>()) return "BAD_OPTIONS";
  if (e.is<UnknownScene>()) return "UNKNOWN_SCENE";
  if (e.is<ReservedUuid>()) return "RESERVED_UUID";
  if (e.is<SamplesPending>()) return "SAMPLES_PENDING";
  if (e.is<ArrangementNotPlanned>()) return "ARRANGEMENT_NOT_PLANNED";
  return "HANDOVER_IN_RENDER";
}

void Play::error(std::string_view kind, std::string_view code, std::string why) {
  std::string key = fmt::format("{}/{}/{}", kind, code, why);
  if (last_error_ == key) return;
  last_error_ = std::move(key);
  notices_.push_back(Value(Object{{"kind", Value(kind)}, {"errorCode", Value(code)}, {"why", Value(std::move(why))}}));
}

void Play::release_all() {
  for (const auto& [key, h] : held)
    if (h.acquired && store_) store_->release(key.first);
  held.clear();
  scene_refs_.clear();
}

void Play::sync_refs(const mt::Project& p, const std::vector<qor_model::uuid::Uuid>& active) {
  std::vector<mt::ScenePtr> order;
  for (const auto& [d, s] : p.scenes())
    if (std::find(active.begin(), active.end(), s->id) != active.end()) order.push_back(s);
  for (const auto& [d, s] : p.scenes())
    if (std::find(active.begin(), active.end(), s->id) == active.end()) order.push_back(s);
  auto previous = std::move(scene_refs_);
  scene_refs_.clear();
  std::vector<bool> taken(previous.size(), false);
  for (const auto& s : order) {
    auto it = std::find_if(previous.begin(), previous.end(), [&](const auto& e) { return e.first == s; });
    if (it != previous.end() && !taken[it - previous.begin()]) {
      taken[it - previous.begin()] = true;
      scene_refs_.push_back(*it);
      continue;
    }
    auto refs = refs_of(*s);
    for (const auto& [ref, kind] : refs) {
      auto h = samples::blob_sha(ref);
      if (!h) continue;
      auto [at, fresh] = held.try_emplace({*h, kind});
      if (!fresh) {
        ++at->second.count;
        continue;
      }
      at->second.count = 1;
      if (store_ && package_root_) {
        auto ok = store_->acquire_on(*h, *package_root_ / ref.str(), store_kind(kind), false);
        if (ok) {
          at->second.acquired = true;
        } else {
          notices_.push_back(Value(Object{{"kind", Value("zoneTooLarge")}, {"sha", Value(rc_hex(*h))},
                                          {"path", Value(ref.str())}, {"bytes", Value(ok.error().bytes)},
                                          {"limit", Value(ok.error().limit)}}));
        }
      }
    }
    scene_refs_.emplace_back(s, std::move(refs));
  }
  // New holds first, then the releases: a sample that stays referenced is
  // neither released nor acquired again.
  for (std::size_t i = 0; i < previous.size(); ++i) {
    if (taken[i]) continue;
    for (const auto& [ref, kind] : previous[i].second) {
      auto h = samples::blob_sha(ref);
      if (!h) continue;
      auto it = held.find({*h, kind});
      if (it == held.end()) continue;
      if (--it->second.count == 0) {
        if (it->second.acquired && store_) store_->release(*h);
        held.erase(it);
      }
    }
  }
}

std::uint64_t Play::since(std::chrono::steady_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::optional<unsigned> Play::note_placement() {
  // One raise per record; a refused raise is not tried again.
  if (!recompile_times_->qos_raised.exchange(true)) (void)qor_ffi::os::set_thread_qos_user_interactive();
  return recompile_times_->placement.note();
}

Outcome Play::recompile(const std::optional<Doc>& doc) {
  std::optional<unsigned> before;
  if (recompile_times_) before = note_placement();
  const auto start = std::chrono::steady_clock::now();
  timing_.fill(0);
  refused_.reset();
  Outcome o = Outcome::Failed;
  try {
    o = recompile_inner(doc);
  } catch (...) {
    qor_ffi::crash_log::caught("play.recompile");
    error("compileFailed", "INTERNAL", "a panic in the recompile");
  }
  if (recompile_times_) {
    const auto total = std::chrono::steady_clock::now() - start;
    timing_[0] = static_cast<std::uint8_t>(o);
    timing_[1] = total.count() < 0 ? 0 : static_cast<std::uint64_t>(total.count());
    const auto after = note_placement();
    const auto word = [](std::optional<unsigned> cpu) -> std::uint64_t { return cpu ? *cpu + 1u : 0u; };
    timing_[6] = word(after) << 32 | word(before);
    auto& ring = recompile_times_->ring;
    if (!ring.empty()) {
      auto& slot = ring[recompile_times_->writes.fetch_add(1, std::memory_order_relaxed) % ring.size()];
      for (std::size_t i = 0; i < RecompileTimes::kWords; ++i) slot[i].store(timing_[i], std::memory_order_relaxed);
    }
  }
  return o;
}

Outcome Play::recompile_inner(const std::optional<Doc>& doc) {
  const auto t0 = std::chrono::steady_clock::now();
  poll_store();
  if (doc) arr_bridges_ = doc->arr_bridges;
  if (!doc || !doc->project) return recompile_without_project(doc ? doc->meter_generation : 0);
  const std::vector<qor_model::uuid::Uuid> active = active_scenes(doc->session);
  hold_samples(*doc, active);
  const LoadedLoop* perf_loop = perf_in_use(doc->session);
  const DeckChange change = note_decks(*doc, perf_loop);
  refresh_table(*doc->project, active);
  timing_[2] = since(t0);
  const auto t1 = std::chrono::steady_clock::now();
  note_boundary_bar(*doc);
  return compile_and_publish(*doc, perf_loop, change, t1);
}

Outcome Play::recompile_without_project(std::uint64_t meter_generation) {
  release_all();
  package_root_.reset();
  samples_pending_ = false;
  table_ = samples::StoreTable{};
  table_refs_.clear();
  note_memo_.clear();
  layouts_.clear();
  last_decks_ = {};
  from_scene_.reset();
  last_inputs_.reset();
  previous_project_.reset();
  placing_.clear();
  const auto tp = std::chrono::steady_clock::now();
  // No meter, but the empty layout the engine announced: readers match its stamp.
  qor_graph::desc::GraphDesc empty;
  empty.meter_shape.generation = meter_generation;
  const Outcome o = publish_on(std::move(empty), false, 0);
  timing_[5] = since(tp);
  if (o >= Outcome::Deferred) return o;
  not_compiled_.clear();
  last_unheard_.reset();
  unheard_basis_ = {};
  if (const auto id = plan_pending_or_in_force()) rotation_.published(*id, nullptr);
  return o;
}

void Play::hold_samples(const Doc& doc, const std::vector<qor_model::uuid::Uuid>& active) {
  if (doc.package_root != package_root_) {
    release_all();
    package_root_ = doc.package_root;
    if (store_) store_->set_package_root(package_root_);
  }
  sync_refs(*doc.project, active);

  // The wanted lists: the samples of the scenes on the decks.
  std::vector<Hash> zones, clips;
  wanted_of(scene_refs_, active, zones, clips);
  if (zones != wanted_zones_ || clips != wanted_) {
    wanted_zones_ = std::move(zones);
    wanted_ = std::move(clips);
    rewire_due_ = true;
  }
  if (store_) store_->mark_wanted(wanted_);
}

Play::DeckChange Play::note_decks(const Doc& doc, const LoadedLoop* perf_loop) {
  // The performance deck's loop stands in for deck B's scene: a new loop is
  // a deck-B change of its own.
  std::array<std::optional<qor_model::uuid::Uuid>, 2> deck_scenes{doc.session.decks[0].active_scene,
                                                                  doc.session.decks[1].active_scene};
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> perf_identity;
  if (perf_loop) {
    constexpr std::uint64_t kMarker = 0x4E2A91B000000000ull;
    deck_scenes[1] = qor_model::uuid::Uuid(kMarker, perf_loop->id);
    perf_identity = std::tuple(perf_loop->id, kMarker, std::bit_cast<std::uint32_t>(perf_.gain));
  }
  const bool had_inputs = last_inputs_.has_value();
  const auto played_loop = last_inputs_ ? last_inputs_->deck_a_loop : std::nullopt;
  CompileInputs inputs{doc.session,
                       doc.perf_gain,
                       doc.deck_a_loop,
                       perf_identity,
                       std::tuple(preview_.file ? std::optional<std::uint64_t>(preview_.file->id) : std::nullopt,
                                  preview_.playing, preview_.command, preview_.reset, preview_.paused_at),
                       doc.project.get(),
                       doc.meter_generation,
                       cue_.has_value()};
  DeckChange change;
  change.inputs_changed = !last_inputs_ || !(*last_inputs_ == inputs);
  last_inputs_ = std::move(inputs);

  const auto previous_decks = last_decks_;
  choose_boundary(deck_scenes, change);
  if (change.at_boundary) begin_switch(change.deck, previous_decks[change.deck], had_inputs, played_loop);
  previous_project_ = doc.project;
  return change;
}

void Play::choose_boundary(const std::array<std::optional<qor_model::uuid::Uuid>, 2>& deck_scenes, DeckChange& change) {
  // Which deck changed its scene: a single change waits for that deck's boundary.
  std::vector<std::uint32_t> changed;
  for (std::uint32_t d = 0; d < 2; ++d)
    if (deck_scenes[d] != last_decks_[d]) changed.push_back(d);
  for (std::uint32_t d = 0; d < 2; ++d) last_decks_[d] = deck_scenes[d];
  const auto owed = std::exchange(owed_boundary_, std::nullopt);
  const bool load_now = std::exchange(perf_load_now_, false);
  if (changed.size() == 1 && !(changed.front() == 1 && load_now)) {
    change.at_boundary = true;
    change.deck = changed.front();
  } else if (owed) {
    change.at_boundary = true;
    change.deck = *owed;
  }
}

void Play::begin_switch(std::uint32_t deck, const std::optional<qor_model::uuid::Uuid>& previous_scene, bool had_inputs,
                        const std::optional<qor_compile::SceneLoop>& played_loop) {
  if (graph_->awaits(deck)) {
    plan_scenes_[deck] = last_decks_[deck];
    return;
  }
  scenes_in_force_[deck] = previous_scene;
  plan_scenes_[deck] = last_decks_[deck];
  // The switch keeps what plays now, so that a recompile before its
  // boundary can rebuild it; a deck that does not play switches at once.
  if (deck != 0) return;
  if (had_inputs && graph_->clock_record(0).running && (device_started_ || start_pending_)) {
    from_scene_ = capture_from(previous_project_);
    from_scene_->deck_a_loop = played_loop;
  } else {
    from_scene_.reset();
  }
}

void Play::refresh_table(const mt::Project& p, const std::vector<qor_model::uuid::Uuid>& active) {
  // The store table: the scenes on the decks, and the one a waiting switch still plays.
  std::vector<qor_model::uuid::Uuid> table_scenes = active;
  if (from_scene_ && scenes_in_force_[0] &&
      std::find(table_scenes.begin(), table_scenes.end(), *scenes_in_force_[0]) == table_scenes.end())
    table_scenes.push_back(*scenes_in_force_[0]);
  std::vector<mt::BlobRef> table_blobs;
  std::vector<samples::HeadRequest> heads;
  table_refs_of(scene_refs_, table_scenes, table_blobs, heads);
  if (!store_) return;
  want_every_scenes_heads(p, *store_);
  table_.refresh_heads(*store_, heads);
  std::vector<std::string> texts;
  for (const auto& b : table_blobs) texts.push_back(b.str());
  if (table_stale_ || texts != table_refs_) {
    table_.refresh(*store_, std::span<const mt::BlobRef>(table_blobs));
    table_refs_ = std::move(texts);
    table_stale_ = false;
  }
}

void Play::note_boundary_bar(const Doc& doc) {
  const mt::Project& p = *doc.project;
  if (const auto& a = doc.session.decks[0].active_scene)
    if (auto s = p.scene(*a)) {
      const double d = s->meter.den < 2 ? 1.0 : s->meter.den;
      boundary_bpm_ = p.tempo;
      boundary_bar_frames_ = s->meter.num * 4.0 / d * 60.0 / p.tempo * rate_hz_;
    }
}

Outcome Play::compile_and_publish(const Doc& doc, const LoadedLoop* perf_loop, const DeckChange& change,
                                  std::chrono::steady_clock::time_point t1) {
  const mt::Project& p = *doc.project;
  const alt_rotation::PlanPtr rotors = rotation_.plan(p, doc.session.decks[0].active_scene);
  qor_compile::DeckState decks = deck_state_of(doc.session);
  qor_compile::CompileOptions opt = compile_options(doc, rate_hz_, rotors, perf_loop, perf_, preview_);
  Source source(table_, held);
  auto compiled = qor_compile::compile_memo(p, decks, source, opt, doc.memo ? *doc.memo : note_memo_);
  timing_[3] = since(t1);
  if (!compiled) return compile_failed(compiled.error(), change);
  samples_pending_ = false;
  const std::uint64_t layout = compiled->desc.meter_shape.generation;
  placing_.clear();
  for (const auto& [d, id] : compiled->report.scenes) placing_.insert(id);
  D9Basis basis = D9Basis::of(p, compiled->report, doc.bridges.get());
  auto unheard = unheard_set(basis, doc);
  preset_rotor_gates(compiled->desc);
  auto composed = compose(std::move(compiled->desc));
  auto compose_error = compose_failed_ ? last_error_ : std::nullopt;
  const auto tp = std::chrono::steady_clock::now();
  // A cued arrangement takes no part in a deck-A switch's join.
  bool rotation_told = false;
  const Outcome o =
      !change.at_boundary && !change.inputs_changed && from_scene_ && !cue_
          ? publish_switching(std::move(composed), compiled->report, doc, source, opt, change.deck, rotation_told)
          : publish_on(std::move(composed), change.at_boundary, change.deck);
  timing_[5] = since(tp);
  // The project's own graph going out does not settle a failed composition:
  // the same failure stays told once, however many recompiles repeat it.
  if (compose_failed_ && o < Outcome::Deferred) last_error_ = std::move(compose_error);
  if (o < Outcome::Deferred) {
    accept_compile(compiled->report, std::move(basis), std::move(unheard));
    keep_layout(layout, doc.project);
    // Without a plan to carry it the rotor plan is let go.
    if (!rotation_told)
      if (const auto id = plan_pending_or_in_force()) rotation_.published(*id, rotors);
  }
  return o;
}

Outcome Play::compile_failed(const qor_compile::CompileError& e, const DeckChange& change) {
  // The boundary a failed compile waited for is owed to the next one.
  owed_boundary_ = change.at_boundary ? std::optional<std::uint32_t>(change.deck) : std::nullopt;
  if (e.is<qor_compile::error::SamplesPending>()) {
    samples_pending_ = true;
    return Outcome::Deferred;
  }
  samples_pending_ = false;
  error("compileFailed", compile_code(e), e.message());
  return Outcome::Failed;
}

void Play::keep_layout(std::uint64_t layout, const qor_model::types::ProjectPtr& project) {
  auto it = std::find_if(layouts_.begin(), layouts_.end(), [&](const auto& e) { return e.first == layout; });
  if (it != layouts_.end()) it->second = project;
  else layouts_.emplace_back(layout, project);
  prune_layouts();
}

std::optional<std::uint64_t> Play::plan_pending_or_in_force() const {
  if (const auto p = graph_->pending_plan()) return p;
  bool waits = graph_->deferred() || graph_->staged();
  for (std::uint32_t c = 0; c < 3 && !waits; ++c) waits = graph_->awaits(c) && graph_->rearm_model(c) == nullptr;
  // A deferred plan gets the number after the last one issued when it goes out.
  if (waits) return graph_->counters()->compile_count.get() + 1;
  if (const std::uint64_t current = graph_->current_plan(); current != 0) return current;
  return std::nullopt;
}

void Play::preset_rotor_gates(qor_graph::desc::GraphDesc& g) const {
  const auto& model = graph_->model();
  for (auto& n : g.nodes)
    if (qor_graph::desc::tag_of(n.kind) == qor_graph::desc::KindTag::RotorGate)
      n.params = {model.node(n.id.uuid, qor_compile::role::kMeter) != nullptr ? 1.0 : 0.0};
}

void Play::prune_layouts() {
  // The layouts still in use: the pending plan's, the one in force, the one
  // the peak hold belongs to, and the newest.
  std::uint64_t newest = 0;
  for (const auto& [id, p] : layouts_) newest = std::max(newest, id);
  const auto pending = graph_->pending_layout();
  const auto running = graph_->running_layout();
  const std::optional<std::uint64_t> held =
      telemetry_ ? std::optional<std::uint64_t>(telemetry_->reader.layout_id) : std::nullopt;
  std::erase_if(layouts_, [&](const auto& e) {
    return e.first != newest && e.first != pending && e.first != running && e.first != held;
  });
}

Outcome Play::publish_on(qor_graph::desc::GraphDesc g, bool at_boundary, std::uint32_t clock) {
  bind_streams(g);
  const auto change = qor_compile::equal::change_of(graph_->model(), g);
  if (std::holds_alternative<qor_compile::equal::change::Unchanged>(change)) {
    last_error_.reset();
    return Outcome::Unchanged;
  }
  if (const auto* params = std::get_if<qor_compile::equal::change::Params>(&change)) {
    for (const auto& c : params->list) graph_->set_param({c.node, c.index}, c.value);
    graph_->flush();
    last_error_.reset();
    return Outcome::Params;
  }
  // A plan already waiting on a clock's boundary keeps the new one there.
  std::optional<std::uint32_t> boundary = graph_->boundary_armed();
  for (std::uint32_t c = 0; !boundary && c < 3; ++c)
    if (graph_->awaits(c)) boundary = c;
  if (!boundary && at_boundary) boundary = clock;
  if (refuse_handover_plans_ > 0 && std::any_of(g.nodes.begin(), g.nodes.end(), [](const qor_graph::desc::NodeDesc& n) {
        return qor_graph::desc::tag_of(n.kind) == qor_graph::desc::KindTag::Handover;
      })) {
    --refuse_handover_plans_;
    refused_ = "a lab hook refused the plan";
    error("publishFailed", "PUBLISH_FAILED", *refused_);
    return Outcome::Failed;
  }
  auto r = boundary ? graph_->replace_model_at_boundary(std::move(g), *boundary)
                    : graph_->replace_model(std::move(g), qor_graph::control::kAtOnce);
  if (!r) {
    refused_ = r.error().message();
    error("publishFailed", "PUBLISH_FAILED", *refused_);
    return Outcome::Failed;
  }
  // Plans are numbered one up per publication: one that waits for its
  // boundary gets the number after the last one issued.
  const std::uint64_t plan = r->kind == qor_graph::control::Published::Kind::Published
                                 ? r->plan
                                 : graph_->counters()->compile_count.get() + 1;
  note_placed(plan, placing_);
  // A new plan clears a realtime poison of the old one.
  (void)qor_ffi::crash_log::clear_realtime_poison();
  last_error_.reset();
  return Outcome::Published;
}

bool Play::laid(const qor_model::uuid::Uuid& scene) const {
  const std::uint64_t running = graph_->counters()->adopted_plan.get();
  const std::set<qor_model::uuid::Uuid>* in_force = nullptr;
  for (const auto& [plan, scenes] : placed_)
    if (plan <= running) in_force = &scenes;
  return in_force && in_force->contains(scene);
}

qor_model::types::ProjectPtr Play::layout_project() const {
  if (!telemetry_) return nullptr;
  for (const auto& [id, p] : layouts_)
    if (id == telemetry_->reader.layout_id) return p;
  return nullptr;
}

}  // namespace qor_engine_core::play
