// The engine control's side of the playback owner.
#include "qor_engine_core/playback/play_glue.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "qor_compile/memo.hpp"
#include "qor_engine_core/playback/arr_position.hpp"
#include "qor_engine_core/playback/levels.hpp"
#include "qor_engine_core/playback/scene_loops.hpp"
#include "qor_ffi/console.hpp"
#include "qor_telemetry/block_publish.hpp"

namespace qor_engine_core::control {

namespace {

using playback::PlayDesk;
using qor_json::Object;

/// The store's wake message.
struct StoreWake {};

/// The deck verbs' and the transport's view of the owner.
class Verbs final : public playback::Playback {
 public:
  explicit Verbs(play::Play& p) : p_(p) {}
  void deck_play(int deck) override { p_.deck_play(static_cast<std::uint32_t>(deck)); }
  void deck_stop(int deck) override { p_.deck_stop(static_cast<std::uint32_t>(deck)); }
  void deck_stop_and_reset(int deck) override { p_.deck_stop_and_reset(static_cast<std::uint32_t>(deck)); }
  void set_position(double seconds) override { p_.set_position(0, seconds); }
  bool clock_running(int clock) const override { return p_.clock_running(static_cast<std::uint32_t>(clock)); }
  void clock_run(int clock, bool run) override {
    if (run) p_.deck_play(static_cast<std::uint32_t>(clock));
    else p_.deck_stop(static_cast<std::uint32_t>(clock));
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
bool graph_ready(const Session& s, const playback::PlayDesk& d) {
  return d.owner && s.proj && !s.busy && d.play_doc == s.proj->document.project && !d.owner->samples_pending();
}

namespace {

constexpr std::size_t kPrepareWaiters = 32;

Value prepared(bool ready) { return Value(Object{{"graphReady", Value(ready)}, {"success", Value(ready)}}); }

// Nothing can make the graph ready while no playback owner runs, or while no
// project is open and none is on its way.
bool never_ready(const Session& s, const PlayDesk& d) { return !d.owner || (!s.proj && !s.busy); }

}  // namespace

void prepare_answer(Cx& cx, Reply reply, bool ready) {
  if (ready)
    cx.publish("transportStateChanged", Value(Object{{"property", Value("graphReady")}, {"value", Value(true)}}));
  cx.answer(std::move(reply), prepared(ready));
}

Result transport_prepare(Session& s, PlayDesk& d, Cx& cx, Call& c) {
  if (d.owner && s.proj) play_follow(s, d, cx);
  if (!c.reply) return prepared(false);
  if (graph_ready(s, d)) {
    prepare_answer(cx, std::move(*c.reply), true);
    c.reply.reset();
    return Value();
  }
  if (never_ready(s, d) || d.prepares.size() >= kPrepareWaiters) return prepared(false);
  // The graph is on its way (samples loading, a recompile due): the answer
  // waits for it, at most the prepare wait.
  d.prepares.emplace_back(std::move(*c.reply), s.now());
  c.reply.reset();
  return Value();
}

void settle_prepares(Session& s, PlayDesk& d, Cx& cx) {
  if (d.prepares.empty()) return;
  if (graph_ready(s, d) || never_ready(s, d)) {
    const bool ready = graph_ready(s, d);
    auto waiting = std::move(d.prepares);
    d.prepares.clear();
    for (auto& w : waiting) prepare_answer(cx, std::move(w.first), ready);
    return;
  }
  const auto wait = d.prepare_wait.value_or(std::chrono::seconds(2));
  const auto now = s.now();
  while (!d.prepares.empty() && now - d.prepares.front().second >= wait) {
    Reply r = std::move(d.prepares.front().first);
    d.prepares.pop_front();
    prepare_answer(cx, std::move(r), false);
  }
}

Result transport_is_graph_ready(Session& s, PlayDesk& d, Cx&, Call&) {
  return Value(Object{{"graphReady", Value(graph_ready(s, d))}});
}

// The rate the output plays at; 0.0 while no playback owner runs.
Result audio_get_engine_sample_rate(Session&, PlayDesk& d, Cx&, Call&) {
  return Value(Object{{"sampleRate", Value(d.owner ? d.owner->rate_hz() : 0.0)}});
}

void start_playback(Session& s, PlayDesk& d, qor_telemetry::writer::AudioWriter audio) {
  play::AudioConfig ac;
  ac.device = d.audio.device;
  ac.dummy_block_frames = d.audio.dummy_block_frames;
  ac.dummy_rate_hz = d.audio.dummy_rate_hz;
#if QOR_LAB_HOOKS
  // Lab builds: QOR_LAB_DUMMY_SPEED (1 to 16) runs the dummy device's blocks
  // that many times faster than its rate, so that a soak covers minutes of
  // audio in less time.
  if (const char* v = std::getenv("QOR_LAB_DUMMY_SPEED")) {
    const long speed = std::strtol(v, nullptr, 10);
    if (speed > 1 && speed <= 16)
      ac.dummy_period = std::chrono::nanoseconds(static_cast<std::int64_t>(
          1e9 * static_cast<double>(ac.dummy_block_frames) / ac.dummy_rate_hz / static_cast<double>(speed)));
  }
#endif
#if QOR_LAB_HOOKS
  ac.store_hold_file = d.audio.store_hold_file;
  ac.publish_fault_file = d.audio.publish_fault_file;
  ac.refuse_handover_plans = d.audio.refuse_handover_plans;
  // Lab builds: QOR_LAB_DUMMY_DEVICE_IO=1 gives the dummy device's thread an
  // output device's IO policy, for the hosted chains' soak.
  if (const char* v = std::getenv("QOR_LAB_DUMMY_DEVICE_IO"); v && std::string_view(v) == "1")
    play::Driver::device_io_policy_for_lab(true);
#endif
  auto waker = s.waker;
  auto owner = play::Play::start(std::move(ac), [waker] { (void)waker.wake(StoreWake{}); });
  if (!owner) {
    qor_ffi::console::err("qor-core: no playback: {}", owner.error());
    return;
  }
  d.owner = std::move(*owner);
  d.owner->attach_telemetry(std::make_unique<qor_telemetry::BlockPublisher>(std::move(audio)));
  d.play = std::make_unique<Verbs>(*d.owner);
}

namespace {

/// What the owner compiles: the open document with its session and settings;
/// without one, only the meter generation its empty layout was announced under.
play::Doc doc_of(Session& s, PlayDesk& d) {
  play::Doc doc;
  doc.meter_generation = d.meter_generation;
  if (!s.proj) return doc;
  doc.project = s.proj->document.project;
  doc.session = s.proj->session;
  doc.package_root = s.proj->path;
  doc.deck_a_loop = scene_loops::deck_a_scene_loop(s, d);
  // Without a scene on deck B a memo would go at the next recompile: none is
  // made, and the owner compiles with its own.
  if (const auto& b = s.proj->session.decks[1].active_scene) {
    auto& memo = s.proj->compile_memo;
    if (!memo) memo = CompileMemo{std::make_shared<qor_compile::NoteMemo>(), *b};
    doc.memo = memo->notes;
  }
  d.hooks.dress(doc);
  return doc;
}

/// An untitled song's first save holds the song's record while its package
/// is made: the song plays on as it is, its chains as they play, until the
/// record comes back.
bool saving_first(const Session& s) {
  return !s.proj && s.busy && s.busy->kind == Busy::Kind::Creating && s.busy->kept;
}

void note_compiled(Session& s, PlayDesk& d) {
  d.play_proj = s.proj.get();
  d.play_doc = s.proj ? s.proj->document.project : nullptr;
  d.play_session = s.proj ? s.proj->session : qor_model::session::Session{};
}

/// The document to compile with the live chains' bridges, noted as compiled;
/// none without a playback owner (the chains are reconciled all the same).
std::optional<play::Doc> compile_input(Session& s, PlayDesk& d) {
  if (saving_first(s)) return std::nullopt;
  // The compile memo was made for the scene deck B played then.
  if (s.proj) {
    auto& memo = s.proj->compile_memo;
    const auto& b = s.proj->session.decks[1].active_scene;
    if (memo && (!b || *b != memo->deck_b)) memo.reset();
  }
  // The live chains are reconciled first: the compile binds its bridge
  // nodes to what they host.
  auto chains = d.hooks.reconcile();
  if (!d.owner) return std::nullopt;
  auto doc = doc_of(s, d);
  if (chains) {
    doc.bridges = std::move(chains->bridges);
    doc.arr_bridges = std::move(chains->arr_bridges);
  }
  note_compiled(s, d);
  return doc;
}

}  // namespace

void play_recompile(Session& s, PlayDesk& d) {
  auto doc = compile_input(s, d);
  if (!doc) return;
  (void)d.owner->recompile(*doc);
  d.hooks.published();
  // A refused plan is not left standing while the plan in force plays on:
  // it is rebuilt from the document at once, without the handovers it
  // carried, and once only (a rebuild refused too stays refused until the
  // next change).
  if (!d.owner->refused()) return;
  qor_ffi::console::err("qor-core: a plan was refused ({}): rebuilt from the document", *d.owner->refused());
  d.hooks.let_go();
  doc = compile_input(s, d);
  if (!doc) return;
  (void)d.owner->recompile(*doc);
  d.hooks.published();
}

void play_cue(Session& s, PlayDesk& d, play::ArrCue cue) {
  auto doc = compile_input(s, d);
  if (!doc) return;
  (void)d.owner->cue_arrangement(std::move(cue), *doc);
  d.hooks.published();
}

void play_follow(Session& s, PlayDesk& d, Cx& cx) {
  if (!d.owner || saving_first(s)) return;
  const Proj* p = s.proj.get();
  const auto doc = p ? p->document.project : nullptr;
  if (p != d.play_proj) {
    // Another project (or none): playback starts over for it.
    d.owner->document_replaced();
    // Every arrangement hold goes with the old document.
    d.owner->release_arr_files_except({});
    ++d.meter_generation;
    d.hooks.announce_layout(cx);
    disarm_advancing(s, d, 0);
    s.edit.recompile();
    return;
  }
  if (doc != d.play_doc || (p && !(p->session == d.play_session))) s.edit.recompile();
}

void play_carried_on(Session& s, PlayDesk& d, const Proj* from) {
  if (d.play_proj == from) d.play_proj = s.proj.get();
}

void publish_play(Session& s, PlayDesk& d, Cx& cx) {
  // Every request, wake-up and tick ends here: the graph-ready waiters are
  // looked at first.
  settle_prepares(s, d, cx);
  d.hooks.publish(cx);
  if (!d.owner) return;
  for (auto& n : d.owner->take_notices()) cx.publish("projectNotice", std::move(n));
  for (auto& [name, v] : d.owner->take_events()) cx.publish(name, std::move(v));
}

void play_tick(Session& s, PlayDesk& d, Cx& cx) {
  if (!d.owner) return;
  play_follow(s, d, cx);
  if (d.owner->tick()) s.edit.recompile();
  if (d.snap_pending) scene_loops::snap_into_window(s, d, true);
  d.hooks.preview_pump(cx);
  poll_advancing(s, d, cx);
  levels::poll_streams(s, d, cx, d.hooks.arr_rendering());
  publish_play(s, d, cx);
}

std::optional<Clock::time_point> play_deadline(Session&, PlayDesk& d) {
  std::optional<Clock::time_point> at = d.streams.deadline(Clock::now());
  // An open handoff is looked at again by its gate deadline; once that has
  // passed, the service tick keeps looking (no deadline that spins).
  if (d.owner)
    if (auto g = d.owner->gate_wait_deadline(); g && *g > Clock::now() && (!at || *g < *at)) at = g;
  // An armed watch looks at the heard position every 5 ms.
  const bool watching =
      std::any_of(d.advancing.begin(), d.advancing.end(), [](const auto& a) { return a.deadline.has_value(); });
  if (watching) {
    const auto poll = d.hooks.poll_every(std::chrono::milliseconds(5));
    if (!at || poll < *at) at = poll;
  }
  return at;
}

bool play_wake(Session& s, PlayDesk& d, Cx& cx, std::any& value) {
  if (std::any_cast<StoreWake>(&value)) {
    if (!d.owner) return true;
    d.owner->take_store_wake();
    if (d.owner->poll_store() != 0 && d.owner->samples_pending()) s.edit.recompile();
    d.hooks.preview_pump(cx);
    publish_play(s, d, cx);
    return true;
  }
  if (d.hooks.wake(cx, value)) {
    publish_play(s, d, cx);
    return true;
  }
  return false;
}

void stop_transport(PlayDesk& d, Cx& cx) {
  if (!d.owner || !d.play || !d.owner->clock_running(0)) return;
  d.owner->stop();
  cx.publish("transportStateChanged", Value(Object{{"position", Value(d.play->heard_seconds())},
                                                   {"property", Value("playing")},
                                                   {"value", Value(false)}}));
}

void stop_playback(Session&, PlayDesk& d) {
  if (d.owner) d.owner->release_job_files();
  d.play.reset();
  d.owner.reset();
}

// ------------------------------------------------------------ advancing

namespace {

/// The clock a watch follows: the transport's, or the arrangement's.
std::uint32_t watched_clock(std::size_t slot) { return slot == 0 ? 0 : arr_play::kClock; }

/// The frame a watch reads: the transport's heard frame, or the arrangement's
/// (its pending seek while stopped, capped at its length).
std::uint64_t watched_frame(const PlayDesk& d, std::size_t slot) {
  if (slot == 0) return d.owner->heard_frame(0);
  const auto heard = arr_play::heard_position(d);
  return heard ? heard->first : d.owner->heard_frame(arr_play::kClock);
}

void poll_one(Session& s, PlayDesk& d, Cx& cx, std::size_t slot) {
  auto& a = d.advancing[slot];
  if (!a.deadline) return;
  if (!d.owner) {
    a.deadline.reset();
    return;
  }
  auto& p = *d.owner;
  const std::uint32_t clock = watched_clock(slot);
  if (!p.clock_running(clock)) {
    // The arrangement's clock starts when the handoff that gives it the chains ends.
    if (slot == 1 && p.handoff().open() && s.now() < *a.deadline) return;
    a.deadline.reset();
    return;
  }
  const std::uint64_t heard = watched_frame(d, slot);
  const auto w = p.graph().counters()->clocks[clock].wraps();
  const bool moved = (p.device_started() || p.start_pending()) && p.graph().clock_in_force(clock) &&
                     (heard > a.armed_frame || (w && w->total > a.armed_wraps));
  if (!moved && s.now() < *a.deadline) return;
  a.deadline.reset();
  cx.publish("transportAdvancing", Value(Object{{"owner", Value(slot == 0 ? "composition" : "arrangement")},
                                                {"positionSeconds", Value(static_cast<double>(heard) / p.rate_hz())},
                                                {"atSample", Value(heard)},
                                                {"blockFrames", Value(p.block_frames())},
                                                {"outputLatencySamples", Value(std::uint64_t{output_latency(s, d)})}}));
}

}  // namespace

std::uint32_t output_latency(const Session&, const PlayDesk& d) {
  constexpr std::uint64_t kU32Max = 0xffffffffu;
  const play::Play* p = d.owner.get();
  std::uint64_t base = 0;
  std::optional<std::uint32_t> block;
  if (p != nullptr) {
    block = static_cast<std::uint32_t>(std::min<std::uint64_t>(p->block_frames(), kU32Max));
    base = p->on_dummy() ? *block : (p->hal() ? p->hal()->config().latency_frames : 0);
  }
  // The master monitor's chain runs on the device mix after the graph, so
  // the heard frame does not hold its latency; the song's chains are
  // compensated inside the graph and are in the heard frame already. While
  // the chain is down (its host died) it adds nothing.
  const auto term = d.hooks.monitor_latency(block);
  return static_cast<std::uint32_t>(std::min(base + term.value_or(0), kU32Max));
}

void arm_advancing(Session& s, PlayDesk& d, std::size_t slot) {
  if (!d.owner || slot > 1) return;
  auto& a = d.advancing[slot];
  a.armed_frame = watched_frame(d, slot);
  const auto w = d.owner->graph().counters()->clocks[watched_clock(slot)].wraps();
  a.armed_wraps = w ? w->total : 0;
  a.deadline = s.now() + std::chrono::seconds(2);
}

void disarm_advancing(Session&, PlayDesk& d, std::size_t slot) { d.advancing[slot].deadline.reset(); }

void poll_advancing(Session& s, PlayDesk& d, Cx& cx) {
  poll_one(s, d, cx, 0);
  poll_one(s, d, cx, 1);
}

}  // namespace qor_engine_core::control
