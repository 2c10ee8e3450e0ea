// The engine control's side of the playback owner.
#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "arr_play/arr_play.hpp"
#include "control/play_glue.hpp"
#include "preview/preview.hpp"
#include "qor_engine_core/playback/levels.hpp"
#include "qor_engine_core/playback/scene_loops.hpp"
#include "qor_engine_core/plugins/described.hpp"
#include "qor_engine_core/plugins/monitor_serve.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_engine_core/surface/runtime.hpp"
#include "qor_ffi/console.hpp"
#include "qor_telemetry/block_publish.hpp"
#include "service/service.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::control {

namespace {

using qor_json::Object;

/// The store's wake message.
struct StoreWake {};

/// The deck verbs' and the transport's view of the owner.
class Verbs final : public Playback {
 public:
  explicit Verbs(play::Play& p) : p_(p) {}
  void deck_play(int deck) override { p_.deck_play(static_cast<std::uint32_t>(deck)); }
  void deck_stop(int deck) override { p_.deck_stop(static_cast<std::uint32_t>(deck)); }
  void deck_stop_and_reset(int deck) override { p_.deck_stop_and_reset(static_cast<std::uint32_t>(deck)); }
  void set_position(double seconds) override { p_.set_position(0, seconds); }
  bool clock_running(int clock) const override { return p_.clock_running(static_cast<std::uint32_t>(clock)); }
  void clock_run(int clock, bool run) override {
    if (run)
      p_.deck_play(static_cast<std::uint32_t>(clock));
    else
      p_.deck_stop(static_cast<std::uint32_t>(clock));
  }
  void drop_start(int clock) override { p_.handoff().drop_start(static_cast<std::uint32_t>(clock)); }
  void ensure_device() override {
    if (!p_.device_started()) p_.want_device();
  }
  double heard_seconds() const override {
    // A stop is told where the clock stands, after the block that applies it.
    if (!p_.clock_running(0)) (void)p_.settle_clock(0);
    return p_.position();
  }
  bool take_recompile() override { return false; }

 private:
  play::Play& p_;
};

}  // namespace

// Ready needs an open project, no project operation in flight and a graph
// compiled from the current document (not one still waiting for samples).
bool graph_ready(const Engine& e) {
  return e.playback.owner && e.proj && !e.busy && e.playback.play_doc == e.proj->document.project &&
         !e.playback.owner->samples_pending();
}

namespace {

constexpr std::size_t kPrepareWaiters = 32;

Value prepared(bool ready) { return Value(Object{{"graphReady", Value(ready)}, {"success", Value(ready)}}); }

// Nothing can make the graph ready while no playback owner runs, or while no
// project is open and none is on its way.
bool never_ready(const Engine& e) { return !e.playback.owner || (!e.proj && !e.busy); }

}  // namespace

void prepare_answer(Engine& e, Cx& cx, Reply reply, bool ready) {
  (void)e;
  if (ready)
    cx.publish("transportStateChanged", Value(Object{{"property", Value("graphReady")}, {"value", Value(true)}}));
  cx.answer(std::move(reply), prepared(ready));
}

Result transport_prepare(Engine& e, Cx& cx, Call& c) {
  if (e.playback.owner && e.proj) play_follow(e, cx);
  if (!c.reply) return prepared(false);
  if (graph_ready(e)) {
    prepare_answer(e, cx, std::move(*c.reply), true);
    c.reply.reset();
    return Value();
  }
  if (never_ready(e) || e.prepares.size() >= kPrepareWaiters) return prepared(false);
  // The graph is on its way (samples loading, a recompile due): the answer
  // waits for it, at most the prepare wait.
  e.prepares.emplace_back(std::move(*c.reply), e.now());
  c.reply.reset();
  return Value();
}

void settle_prepares(Engine& e, Cx& cx) {
  if (e.prepares.empty()) return;
  if (graph_ready(e) || never_ready(e)) {
    const bool ready = graph_ready(e);
    auto waiting = std::move(e.prepares);
    e.prepares.clear();
    for (auto& w : waiting) prepare_answer(e, cx, std::move(w.first), ready);
    return;
  }
  const auto wait = e.config.prepare_wait.value_or(std::chrono::seconds(2));
  const auto now = e.now();
  while (!e.prepares.empty() && now - e.prepares.front().second >= wait) {
    Reply r = std::move(e.prepares.front().first);
    e.prepares.pop_front();
    prepare_answer(e, cx, std::move(r), false);
  }
}

Result transport_is_graph_ready(Engine& e, Cx&, Call&) { return Value(Object{{"graphReady", Value(graph_ready(e))}}); }

// The rate the output plays at; 0.0 while no playback owner runs.
Result audio_get_engine_sample_rate(Engine& e, Cx&, Call&) {
  return Value(Object{{"sampleRate", Value(e.playback.owner ? e.playback.owner->rate_hz() : 0.0)}});
}

void start_playback(Engine& e, qor_telemetry::writer::AudioWriter audio) {
  play::AudioConfig ac;
  ac.device = e.config.device;
  ac.dummy_block_frames = e.config.dummy_frames;
  ac.dummy_rate_hz = e.config.dummy_rate;
#if QOR_LAB_HOOKS
  // Lab builds: QOR_LAB_DUMMY_SPEED (1 to 16) runs the dummy device's blocks
  // that many times faster than its rate, so that a soak covers minutes of
  // audio in less time.
  if (const char* v = std::getenv("QOR_LAB_DUMMY_SPEED")) {
    const long speed = std::strtol(v, nullptr, 10);
    if (speed > 1 && speed <= 16)
      ac.dummy_period = std::chrono::nanoseconds(
          static_cast<std::int64_t>(1e9 * e.config.dummy_frames / e.config.dummy_rate / static_cast<double>(speed)));
  }
#endif
#if QOR_LAB_HOOKS
  ac.store_hold_file = e.config.store_hold_file;
  // Lab builds: QOR_LAB_DUMMY_DEVICE_IO=1 gives the dummy device's thread an
  // output device's IO policy, for the hosted chains' soak.
  if (const char* v = std::getenv("QOR_LAB_DUMMY_DEVICE_IO"); v && std::string_view(v) == "1")
    play::Driver::device_io_policy_for_lab(true);
#endif
  auto waker = e.waker;
  auto owner = play::Play::start(std::move(ac), [waker] { (void)waker.wake(StoreWake{}); });
  if (!owner) {
    qor_ffi::console::err("qor-core: no playback: {}", owner.error());
    return;
  }
  e.playback.owner = std::move(*owner);
  e.playback.owner->attach_telemetry(std::make_unique<qor_telemetry::BlockPublisher>(std::move(audio)));
  e.playback.play = std::make_unique<Verbs>(*e.playback.owner);
}

namespace {

/// What the owner compiles: the open document with its session and settings;
/// without one, only the meter generation its empty layout was announced under.
play::Doc doc_of(Engine& e) {
  play::Doc d;
  d.meter_generation = e.playback.meter_generation;
  if (!e.proj) return d;
  d.project = e.proj->document.project;
  d.session = e.proj->session;
  d.package_root = e.proj->path;
  // The performance gain replaces the volume of deck B's scene of the document it was set for.
  const auto& gain = e.surface.performance_gain;
  if (gain && gain->first == d.project->id && d.session.decks[1].active_scene)
    d.perf_gain = std::pair(*d.session.decks[1].active_scene, gain->second);
  d.deck_a_loop = scene_loops::deck_a_scene_loop(e, e.playback);
  d.monitor = monitor::link(e.plugins.monitor);
  d.audio_inputs = [](const qor_model::types::External& x) -> std::optional<std::uint32_t> {
    const auto found = plugins::describe(x);
    if (!found) return std::nullopt;
    return found->audio_inputs;
  };
  return d;
}

void note_compiled(Engine& e) {
  e.playback.play_proj = e.proj.get();
  e.playback.play_doc = e.proj ? e.proj->document.project : nullptr;
  e.playback.play_session = e.proj ? e.proj->session : qor_model::session::Session{};
}

}  // namespace

void play_recompile(Engine& e) {
  // The live chains are reconciled first: the compile binds its bridge
  // nodes to what they host.
  auto bridges = live_chains::reconcile(e, e.plugins);
  if (!e.playback.owner) return;
  auto doc = doc_of(e);
  if (bridges) doc.bridges = std::make_shared<const qor_compile::Bridges>(std::move(*bridges));
  if (bridges) doc.arr_bridges = e.plugins.arrangement_chains.bridges;
  note_compiled(e);
  (void)e.playback.owner->recompile(doc);
  live_chains::after_publish(e.plugins);
  monitor::after_publish(e, e.plugins);
}

void play_cue(Engine& e, play::ArrCue cue) {
  auto bridges = live_chains::reconcile(e, e.plugins);
  if (!e.playback.owner) return;
  auto doc = doc_of(e);
  if (bridges) doc.bridges = std::make_shared<const qor_compile::Bridges>(std::move(*bridges));
  if (bridges) doc.arr_bridges = e.plugins.arrangement_chains.bridges;
  note_compiled(e);
  (void)e.playback.owner->cue_arrangement(std::move(cue), doc);
  live_chains::after_publish(e.plugins);
  monitor::after_publish(e, e.plugins);
}

void play_follow(Engine& e, Cx& cx) {
  if (!e.playback.owner) return;
  const Proj* p = e.proj.get();
  const auto doc = p ? p->document.project : nullptr;
  if (p != e.playback.play_proj) {
    // Another project (or none): playback starts over for it.
    e.playback.owner->document_replaced();
    // Every arrangement hold goes with the old document.
    e.playback.owner->release_arr_files_except({});
    ++e.playback.meter_generation;
    announce_layout(e, cx);
    disarm_advancing(e, 0);
    recompile(e);
    return;
  }
  if (doc != e.playback.play_doc || (p && !(p->session == e.playback.play_session))) recompile(e);
}

void publish_play(Engine& e, Cx& cx) {
  // Every request, wake-up and tick ends here: the graph-ready waiters are
  // looked at first.
  settle_prepares(e, cx);
  for (auto& [name, v] : std::exchange(e.plugins.composition_chains.events, {})) cx.publish(name, std::move(v));
  // The capture's notices come from its turn on the tick too, not only
  // while a request is served.
  for (auto& n : std::exchange(e.plugins.capture.notices, {})) cx.publish("projectNotice", std::move(n));
  if (!e.playback.owner) return;
  for (auto& n : e.playback.owner->take_notices()) cx.publish("projectNotice", std::move(n));
  for (auto& [name, v] : e.playback.owner->take_events()) cx.publish(name, std::move(v));
}

void play_tick(Engine& e, Cx& cx) {
  if (!e.playback.owner) return;
  play_follow(e, cx);
  if (e.playback.owner->tick()) recompile(e);
  if (e.playback.snap_pending) scene_loops::snap_into_window(e, e.playback, true);
  preview::pump(e, cx);
  poll_advancing(e, cx);
  levels::poll_streams(e, e.playback, cx, e.render.arr_render.running.has_value());
  publish_play(e, cx);
}

std::optional<Clock::time_point> play_deadline(Engine& e) {
  std::optional<Clock::time_point> d = e.playback.streams.deadline(Clock::now());
  // An open handoff is looked at again by its gate deadline; once that has
  // passed, the service tick keeps looking (no deadline that spins).
  if (e.playback.owner)
    if (auto g = e.playback.owner->gate_wait_deadline(); g && *g > Clock::now() && (!d || *g < *d)) d = g;
  // An armed watch looks at the heard position every 5 ms.
  const bool watching = std::any_of(e.playback.advancing.begin(), e.playback.advancing.end(),
                                    [](const auto& a) { return a.deadline.has_value(); });
  if (watching) {
    const auto at = poll_every(e, std::chrono::milliseconds(5));
    if (!d || at < *d) d = at;
  }
  return d;
}

bool play_wake(Engine& e, Cx& cx, std::any& value) {
  if (std::any_cast<StoreWake>(&value)) {
    if (!e.playback.owner) return true;
    e.playback.owner->take_store_wake();
    if (e.playback.owner->poll_store() != 0 && e.playback.owner->samples_pending()) recompile(e);
    preview::pump(e, cx);
    publish_play(e, cx);
    return true;
  }
  if (auto* r = std::any_cast<preview::Read>(&value)) {
    preview::read_done(e, cx, std::move(*r));
    publish_play(e, cx);
    return true;
  }
  return false;
}

void stop_playback(Engine& e) {
  preview::join_reads(e);
  if (e.playback.owner) e.playback.owner->release_job_files();
  e.playback.play.reset();
  e.playback.owner.reset();
}

// ------------------------------------------------------------ advancing

namespace {

/// The clock a watch follows: the transport's, or the arrangement's.
std::uint32_t watched_clock(std::size_t slot) { return slot == 0 ? 0 : arr_play::kClock; }

/// The frame a watch reads: the transport's heard frame, or the arrangement's
/// (its pending seek while stopped, capped at its length).
std::uint64_t watched_frame(const Engine& e, std::size_t slot) {
  if (slot == 0) return e.playback.owner->heard_frame(0);
  const auto heard = arr_play::heard_position(e.playback);
  return heard ? heard->first : e.playback.owner->heard_frame(arr_play::kClock);
}

void poll_one(Engine& e, Cx& cx, std::size_t slot) {
  auto& a = e.playback.advancing[slot];
  if (!a.deadline) return;
  if (!e.playback.owner) {
    a.deadline.reset();
    return;
  }
  auto& p = *e.playback.owner;
  const std::uint32_t clock = watched_clock(slot);
  if (!p.clock_running(clock)) {
    // The arrangement's clock starts when the handoff that gives it the chains ends.
    if (slot == 1 && p.handoff().open() && e.now() < *a.deadline) return;
    a.deadline.reset();
    return;
  }
  const std::uint64_t heard = watched_frame(e, slot);
  const auto w = p.graph().counters()->clocks[clock].wraps();
  const bool moved = (p.device_started() || p.start_pending()) && p.graph().clock_in_force(clock) &&
                     (heard > a.armed_frame || (w && w->total > a.armed_wraps));
  if (!moved && e.now() < *a.deadline) return;
  a.deadline.reset();
  cx.publish("transportAdvancing", Value(Object{{"owner", Value(slot == 0 ? "composition" : "arrangement")},
                                                {"positionSeconds", Value(static_cast<double>(heard) / p.rate_hz())},
                                                {"atSample", Value(heard)},
                                                {"blockFrames", Value(p.block_frames())},
                                                {"outputLatencySamples", Value(std::uint64_t{output_latency(e)})}}));
}

}  // namespace

std::uint32_t output_latency(const Engine& e) {
  constexpr std::uint64_t kU32Max = 0xffffffffu;
  const play::Play* p = e.playback.owner.get();
  std::uint64_t base = 0;
  std::uint64_t block = monitor::kNoOwnerFrames;
  if (p != nullptr) {
    block = std::min<std::uint64_t>(p->block_frames(), kU32Max);
    base = p->on_dummy() ? block : (p->hal() ? p->hal()->config().latency_frames : 0);
  }
  // The master monitor's chain runs on the device mix after the graph, so
  // the heard frame does not hold its latency; the song's chains are
  // compensated inside the graph and are in the heard frame already. While
  // the chain is down (its host died) it adds nothing.
  const auto term = monitor::output_term(e, e.plugins, static_cast<std::uint32_t>(block));
  return static_cast<std::uint32_t>(std::min(base + term.value_or(0), kU32Max));
}

void arm_advancing(Engine& e, std::size_t slot) {
  if (!e.playback.owner || slot > 1) return;
  auto& a = e.playback.advancing[slot];
  a.armed_frame = watched_frame(e, slot);
  const auto w = e.playback.owner->graph().counters()->clocks[watched_clock(slot)].wraps();
  a.armed_wraps = w ? w->total : 0;
  a.deadline = e.now() + std::chrono::seconds(2);
}

void disarm_advancing(Engine& e, std::size_t slot) { e.playback.advancing[slot].deadline.reset(); }

void poll_advancing(Engine& e, Cx& cx) {
  poll_one(e, cx, 0);
  poll_one(e, cx, 1);
}

// -------------------------------------------------------------- methods

Result preview_load(Engine& e, Cx& cx, Call& c) { return preview::load_file(e, cx, c); }
Result preview_state(Engine& e, Cx&, Call&) { return preview::get_state(e); }

Result preview_play(Engine& e, Cx& cx, Call& c) {
  if (auto handed = arr_play::begin_composition(e, cx, c.method, {}); !handed) return std::unexpected(handed.error());
  return preview::verb(e, preview::Verb::Play);
}

Result preview_stop(Engine& e, Cx&, Call&) { return preview::verb(e, preview::Verb::Stop); }
Result preview_stop_and_reset(Engine& e, Cx&, Call&) { return preview::verb(e, preview::Verb::StopAndReset); }
Result tone_method(Engine& e, Cx& cx, Call& c) { return preview::test_tone(e, cx, c.method, c.params); }

Result system_default_device(Engine& e, Cx&, Call& c) {
  if (!e.playback.owner || e.playback.owner->on_dummy())
    return early::no_device_switch(c.params, e.playback.owner ? early::Device::dummy() : early::Device::absent());
  auto v = e.playback.owner->use_system_default(false);
  if (const Value* code = v.find("errorCode")) {
    const Value* msg = v.find("error");
    const Value* details = v.find("details");
    return std::unexpected(RpcError::typed(*code->get_string(), std::string(*msg->get_string()),
                                           details ? std::optional<Value>(*details) : std::nullopt));
  }
  return v;
}

}  // namespace qor_engine_core::control
