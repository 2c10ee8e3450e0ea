// The owner's periodic step, the store's polling and
// the player holds, and the status read.
#include <fmt/core.h>

#include <cmath>

#include "qor_compile/ids.hpp"
#include "qor_compile/samples.hpp"
#include "qor_engine_core/playback/play.hpp"
#include "qor_graph/schedule.hpp"

namespace qor_engine_core::play {

using qor_json::Object;
using qor_json::Value;

namespace {

// Two lower-case hex digits a byte, leading zeros kept, so equal hashes give equal text. files()
// uses it as its map key.
std::string tick_hex(const Hash& h) {
  std::string s;
  for (auto b : h) s += fmt::format("{:02x}", b);
  return s;
}

// Packs the first eight bytes, most significant first: bytes 01 02 03 04 05 06 07 08 become
// 0x0102030405060708. reconcile_player_files compares the result with the ids of the files the
// players hold.
std::uint64_t id_of(const Hash& h) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | h[i];
  return v;
}

}  // namespace

// True for a switch the graph itself holds back and also for a boundary recorded in
// owed_boundary_. While it is true for clock 0, switch_tick takes the heard scene from
// scenes_in_force_ and keeps from_scene_ alive.
bool Play::clock_awaited(std::uint32_t clock) const {
  return graph_->awaits(clock) || owed_boundary_ == clock;
}

// Narrower than clock_awaited: an owed boundary alone gives nullopt. The result pairs the scene in
// force with the scene of the newer plan, in that order.
std::optional<Play::WaitingSwitch> Play::waiting_switch(std::uint32_t clock) const {
  if (clock >= plan_scenes_.size() || !graph_->awaits(clock)) return std::nullopt;
  return WaitingSwitch{scenes_in_force_[clock], plan_scenes_[clock]};
}

// One step of the owner. The return value asks the caller for a recompile; the steps raise the
// flag and none lowers it. The order matters: the graph ticks before the steps that read its plan,
// and the store is polled before the rewiring that its changes can make due.
bool Play::tick() {
  if (recompile_times_) (void)note_placement();
  graph_->tick();
  // Compares the graph's current plan with the one a start waits for, so it follows the graph's
  // tick and can release a run in the same step.
  run_owed_tick();
  bool ask = false;
  switch_tick(ask);
  perf_tick(ask);
  rotation_.readback(graph_->counters()->rotors, graph_->counters()->adopted_plan.get());
  deck_boundaries();
  telemetry_tick();
  // A real device that died or changed under us goes to the dummy device.
  if (device_started_ && hal()) {
    if (auto ok = std::get<std::unique_ptr<qor_graph::hal::HalDevice>>(io_)->check(); !ok) {
      // The device is stopped before the fallback, and a device is asked for again only if one of
      // the three clocks counts as running, which includes a run still owed to a plan.
      stop_device();
      fall_back("deviceLost", ok.error());
      if (clock_running(0) || clock_running(1) || clock_running(2)) want_device();
    }
  }
  // hal() is asked afresh because the fallback above may have replaced what io_ holds, and
  // std::get throws when the variant holds another type.
  if (hal()) {
    auto& dev = std::get<std::unique_ptr<qor_graph::hal::HalDevice>>(io_);
    if (auto id = dev->system_default_output(); id) {
      // The first id read only sets the baseline. Without this branch the first tick with a device
      // would report a change that never happened.
      if (!default_device_id_) {
        default_device_id_ = *id;
      } else if (*default_device_id_ != *id) {
        default_device_id_ = *id;
        events_.emplace_back("systemDefaultDeviceChanged",
                             Value(Object{{"deviceName", Value(dev->device_name(*id).value_or(""))},
                                          {"isCurrent", Value(*id == dev->config().device)}}));
      }
    }
  }
  // Must precede rewire_tick, since it may set rewire_due_. The returned progress is kept for the
  // recompile decision at the end of the step.
  const std::uint64_t progress = poll_store();
  rewire_tick();
  handoff_tick();
  // A fade ends when its output has gone quiet or after 100 ms, whichever comes first, so an
  // output that never reports the fade as done cannot hold up the stop.
  if (fade_ && (output_faded(fade_->first) ||
                std::chrono::steady_clock::now() - fade_->second >= std::chrono::milliseconds(100))) {
    fade_.reset();
    // play_device sets start_pending_ instead of starting while a fade runs. The wish is read
    // before the stop and honoured after it.
    const bool again = start_pending_;
    stop_device();
    if (again) want_device();
  }
  if (!fade_ && start_pending_) start_device();
  // Idle stop: five seconds of silence with every clock stopped and in
  // force. A preview that plays keeps the device running.
  if (device_started_ && !fade_ && !clock_running(0) && !clock_running(1) && !clock_running(2) &&
      graph_->clock_in_force(0) && graph_->clock_in_force(1) && graph_->clock_in_force(2) &&
      !preview_now().second && !(preview_.file && preview_.playing) &&
      static_cast<double>(graph_->counters()->silent_frames.get()) >= 5.0 * rate_hz_)
    stop_device();
  // Store progress alone is no reason to recompile; samples must also be waited for.
  if (progress != 0 && samples_pending_) ask = true;
  // A statement of its own, not joined to the test above with ||, because stream_tick also
  // collects readers and refills the ring pool and must run even when ask is already true.
  if (stream_tick()) ask = true;
  return ask;
}

// Records the pin in rotation_ and also sends it to the running graph as parameter 3 of each
// slot's rotor node, so it needs no recompile. The flush comes once, after the last slot.
void Play::alt_set_pinned(const qor_model::uuid::Uuid& scene, std::string_view group, bool pinned) {
  rotation_.set_pin(scene, group, pinned);
  const auto id = qor_compile::gid(scene);
  for (const std::uint8_t c : rotation_.slots_of(scene, group))
    (void)graph_->set_param({{{id.hi ^ c, id.lo}, qor_compile::role::kRotor}, 3}, pinned ? 1.0 : 0.0);
  graph_->flush();
}

// A rotor node's id is the scene's id with the slot number XORed into the high half. With a scene
// high half of 0x40, a node at 0x42 gives 2, which counts as a slot if it is below kRotors. Bit 0
// of the mode marks the rotor as held.
bool Play::rotor_held(const qor_model::uuid::Uuid& scene) const {
  const auto id = qor_compile::gid(scene);
  for (const auto& n : graph_->model().nodes)
    if (const auto* r = std::get_if<qor_graph::desc::kind::Rotor>(&n.kind))
      if (n.id.uuid.lo == id.lo && (n.id.uuid.hi ^ id.hi) < qor_graph::rotor::kRotors && (r->mode & 1) != 0)
        return true;
  return false;
}

// Runs the store's rewiring at most once per cause: a new plan here, or a change seen by
// poll_store. Without a store the due flag stays set and is served once a store exists.
void Play::rewire_tick() {
  // A new structure plays other buffers: the wired set follows it.
  const auto* structure = graph_->running_schedule();
  if (graph_->current_plan() != structure_seen_) {
    structure_seen_ = graph_->current_plan();
    rewire_due_ = true;
  }
  if (!store_ || !rewire_due_) return;
  rewire_due_ = false;
  // Never unwire what the plan in force or the pending one still plays.
  std::set<std::uint64_t> in_use;
  // Either schedule may be null. Only resident clips contribute ids; other sources, such as
  // streamed ones, are skipped.
  for (const auto* s : {structure, graph_->pending_schedule()})
    if (s)
      for (const auto& c : s->clips)
        if (const auto* r = std::get_if<qor_graph::desc::source::Resident>(&c.source); r && r->sample)
          in_use.insert(r->sample->id);
  store_->rewire(wanted_, wanted_zones_, in_use);
}

// Turns the wraps of deck A's loop since the last call into deckBoundary events, oldest first. If
// either counter read fails it leaves before last_wrap_events_ is touched, so those wraps are
// reported by a later tick.
void Play::deck_boundaries() {
  const auto& clock = graph_->counters()->clocks[0];
  const auto wraps = clock.wraps();
  const auto pos = clock.position_checked();
  if (!wraps || !pos) return;
  const std::uint64_t n = wraps->total;
  // The baseline moves even when the count has fallen, so after a restart of the counter the next
  // wraps are measured from the lower value and no event is sent for the drop.
  const std::uint64_t previous = std::exchange(last_wrap_events_, n);
  if (n <= previous) return;
  // A loop from 1000 to 5000 is 4000 frames long; an empty or inverted window falls back to
  // loop_end. The floor of 1 on the next line keeps the length from being zero.
  std::uint64_t length = pos->loop_start < pos->loop_end ? pos->loop_end - pos->loop_start : pos->loop_end;
  length = std::max<std::uint64_t>(length, 1);
  const double bars = boundary_bar_frames_ > 0 ? std::round(static_cast<double>(length) / boundary_bar_frames_) : 0;
  // At most 64 events a tick. Because j counts back from the newest wrap, a longer backlog loses
  // its oldest wraps.
  const std::uint64_t k = std::min<std::uint64_t>(n - previous, 64);
  const Value alts = rotation_.alts();
  for (std::uint64_t j = k; j-- > 0;) {
    // With three new wraps, loop_number 5, a length of 96000 and a rate of 48000, j runs 2, 1, 0
    // and w is 3, 4, 5, giving boundary times of 6, 8 and 10 seconds. The floor of 1 keeps
    // loopCount, which is w - 1, from wrapping below zero.
    const std::uint64_t w = std::max<std::uint64_t>(wraps->loop_number > j ? wraps->loop_number - j : 0, 1);
    const double at = static_cast<double>(w) * static_cast<double>(length) / rate_hz_;
    const std::uint64_t back = j * length;
    // Earlier wraps are placed by stepping back whole loops from the last one's frame. An all-ones
    // last_frame, or a step that would reach zero or below, gives 0 and not an underflowed number.
    const std::uint64_t frame = wraps->last_frame != ~0ull && wraps->last_frame > back ? wraps->last_frame - back : 0;
    events_.emplace_back("deckBoundary",
                         Value(Object{{"deckId", Value("loop-a")}, {"loopCount", Value(w - 1)},
                                      {"boundaryTime", Value(at)},
                                      {"nextBoundaryTime", Value(at + static_cast<double>(length) / rate_hz_)},
                                      {"loopBars", Value(bars)}, {"bpm", Value(boundary_bpm_)},
                                      {"boundaryAudioSamplePosition", Value(frame)},
                                      {"boundaryHostTimeNs", Value(static_cast<std::int64_t>(-1))},
                                      {"alts", alts}}));
  }
}

std::uint64_t Play::poll_store() {
  if (!store_) return 0;
  // While the hold file exists the store is not polled and its changes and notices are not taken.
  // The error_code overload does not throw; a failed check reads as "not there" and polling goes
  // on.
  if (store_hold_file_) {
    std::error_code ec;
    if (std::filesystem::exists(*store_hold_file_, ec)) return 0;
  }
  const std::uint64_t r = store_->poll();
  if (r != 0) table_stale_ = true;
  if (!store_->take_changed_hashes().empty()) {
    samples_pending_ = true;
    table_stale_ = true;
  }
  if (store_->take_changed()) rewire_due_ = true;
  for (const auto& n : store_->take_notices()) notices_.push_back(notice_json(n));
  return r;
}

// Each success adds one hold to the count for this hash, and reconcile_player_files gives back
// exactly that many. A refused acquire leaves the count alone.
bool Play::player_acquire(const Hash& h, const std::filesystem::path& path) {
  if (!store_) return false;
  if (!store_->acquire_urgent(h, path, qor_audio::store::SampleKind::Clip)) return false;
  ++player_files_[h];
  return true;
}

// Three answers: nullopt while there is no store or no table entry, an error text when the file
// cannot be had as a resident buffer, and otherwise the shared buffer.
std::optional<std::expected<qor_graph::desc::SampleRef, std::string>> Play::player_buffer(const Hash& h) {
  if (!store_) return std::nullopt;
  auto e = store_->table_entry(h);
  if (!e) return std::nullopt;
  if (auto* r = std::get_if<qor_audio::store::TableResident>(&*e)) return qor_compile::samples::shared_resident(r->buffer);
  if (std::holds_alternative<qor_audio::store::TableStreamed>(*e))
    return std::unexpected(std::string("over the resident limit"));
  return std::unexpected(std::string("the store could not load it"));
}

void Play::reconcile_player_files(const std::vector<Hash>& pending) {
  // The files the players use now: both of the performance deck's loops
  // (the one heard and the one queued behind it) and the preview's file.
  std::vector<std::uint64_t> in_use;
  for (const auto* loop : {&perf_.current, &perf_.outgoing})
    if (*loop && (*loop)->file) in_use.push_back((*loop)->file->id);
  if (preview_.file) in_use.push_back(preview_.file->id);
  for (auto it = player_files_.begin(); it != player_files_.end();) {
    const bool used = std::find(in_use.begin(), in_use.end(), id_of(it->first)) != in_use.end();
    // A file in pending is kept although no player refers to it yet; otherwise its holds would be
    // released between the acquire and its first use.
    if (used || std::find(pending.begin(), pending.end(), it->first) != pending.end()) {
      ++it;
      continue;
    }
    if (store_)
      for (std::uint64_t i = 0; i < it->second; ++i) store_->release(it->first);
    // erase returns the next element, so the loop stays valid without an increment. The entry goes
    // even when there is no store to release to.
    it = player_files_.erase(it);
  }
}

std::map<std::string, bool> Play::files() const {
  std::map<std::string, bool> out;
  // Several holds can share a hash and differ in the second half of the key. They fold into one
  // entry, true as soon as one of them is acquired.
  for (const auto& [key, h] : held) out[tick_hex(key.first)] |= h.acquired;
  return out;
}

// Joins what was last asked of the preview with what the realtime counters confirm. If command 7
// was sent and the counter still shows 6, the asked playing state is returned; once it shows 7,
// the realtime state is. A reset not yet confirmed reads as position 0.
std::pair<std::uint64_t, bool> Play::preview_now() const {
  const auto& c = *graph_->counters();
  const std::uint64_t cmd = c.oneshot_trigger.get(), rst = c.oneshot_reset.get();
  std::uint64_t pos = rst < preview_.reset ? 0 : c.oneshot_position.get();
  if (cmd < preview_.command) {
    // Until the pause is confirmed the counter may run past the pause point, so the position is
    // capped there.
    if (preview_.paused_at) pos = std::min(pos, *preview_.paused_at);
    return {pos, preview_.playing};
  }
  return {pos, c.oneshot_playing.get() != 0};
}

void Play::preview_send() {
  const qor_graph::desc::NodeId node = qor_compile::ids::kPreviewNode;
  graph_->set_param({node, 0}, preview_.playing ? 1.0 : 0.0);
  graph_->set_param({node, 1}, static_cast<double>(preview_.command));
  graph_->set_param({node, 2}, static_cast<double>(preview_.reset));
  // Shifted by one so that 0 can mean "not paused": a pause at frame 0 is sent as 1.
  graph_->set_param({node, 4}, preview_.paused_at ? static_cast<double>(*preview_.paused_at + 1) : 0.0);
  graph_->flush();
}

Value Play::status() const {
  const auto& c = *graph_->counters();
  Object o;
  const std::uint64_t running = graph_->current_plan();
  // "running" is the plan number in the realtime counters, while "adopted" is the control side's
  // current plan, null when that is 0. The two can differ for a moment.
  o.insert_or_assign("running", Value(c.adopted_plan.get()));
  o.insert_or_assign("adopted", running ? Value(running) : Value());
  // The pending plan's number while one waits for adoption, else the running one's.
  const auto pending = graph_->pending_plan();
  o.insert_or_assign("published", pending ? Value(*pending) : running ? Value(running) : Value());
  o.insert_or_assign("nodes", Value(static_cast<std::uint64_t>(graph_->model().nodes.size())));
  o.insert_or_assign("loopFrames", Value(graph_->model().clocks[0].loop_frames));
  qor_json::Array clocks;
  for (std::uint32_t k = 0; k < 2; ++k) {
    const auto& d = graph_->model().clocks[k];
    clocks.push_back(Value(Object{{"loopFrames", Value(d.loop_frames)},
                                  {"loopStart", Value(d.loop_start)},
                                  {"pos", Value(c.clocks[k].read_position().position)},
                                  {"running", Value(clock_running(k))}}));
  }
  o.insert_or_assign("clocks", Value(std::move(clocks)));
  // A start still waiting for a fade to end already counts as running here.
  o.insert_or_assign("deviceRunning", Value(device_started_ || start_pending_));
  if (const auto* h = hal()) {
    const auto& cfg = h->config();
    qor_json::Array layout;
    for (auto n : cfg.layout) layout.push_back(Value(static_cast<std::uint64_t>(n)));
    const auto& st = h->io().stats();
    o.insert_or_assign("device", Value(Object{{"kind", Value("hal")}, {"device", Value(device_label_)},
                                     {"id", Value(static_cast<std::uint64_t>(cfg.device))}, {"uid", Value(cfg.uid)},
                                     {"name", Value(cfg.name)}, {"sampleRate", Value(cfg.sample_rate)},
                                     {"blockFrames", Value(static_cast<std::uint64_t>(cfg.buffer_frames))},
                                     {"layout", Value(std::move(layout))}, {"shared", Value(cfg.shared)},
                                     {"muted", Value(mute_)},
                                     {"running", Value(h->running())}, {"calls", Value(st.calls.load())},
                                     {"frames", Value(st.frames.load())}, {"lateIoProc", Value(h->io().late_calls())},
                                     {"halOverloads", Value(overloads_total_ + h->hal_overloads())},
                                     {"primes", Value(st.primes.load())},
                                     {"renderedPeak", Value(static_cast<double>(st.rendered_peak.load()))},
                                     {"writtenPeak", Value(static_cast<double>(st.written_peak.load()))}}));
  } else {
    Object d{{"kind", Value("dummy")}, {"halOverloads", Value(overloads_total_)}};
    o.insert_or_assign("device", Value(std::move(d)));
  }
  o.insert_or_assign("samplesPending", Value(samples_pending_));
  o.insert_or_assign("playing", Value(clock_running(0)));
  o.insert_or_assign("frame", Value(c.cursor.get()));
  o.insert_or_assign("sampleRate", Value(rate_hz_));
  // Counts distinct hashes, so a sample held under several keys counts once.
  o.insert_or_assign("files", Value(static_cast<std::uint64_t>(files().size())));
  // The hosted chains' exchange counters as the realtime side adds them up.
  Object bridge;
  // The order must match the Tally's indices, since the loop below pairs name i with counter i.
  // Too many names do not compile, but too few would leave null pointers at the end.
  const std::array<const char*, qor_graph::bridge::Tally::kNamed> names{"bridgeLate",           "bridgeSilenced",
                                                                        "bridgeDryPassed",      "bridgeBreakerOpens",
                                                                        "bridgeDoorbellErrors", "bridgeMidiCarried",
                                                                        "bridgeMidiDropped",    "bridgeMidiAllNotesOff",
                                                                        "bridgeNonFinite",      "bridgeParamDeferred",
                                                                        "bridgeSlotBypassed"};
  for (std::size_t i = 0; i < names.size(); ++i) bridge.insert_or_assign(names[i], Value(c.bridge.get(i)));
  o.insert_or_assign("bridge", Value(std::move(bridge)));
  o.insert_or_assign("chaseSkipped", Value(c.late_chases.get()));
  o.insert_or_assign("switchJoin", Value(Object{{"rearmLate", Value(graph_->stats().late_boundary)},
                                                {"refusedEdited", Value(join_deferrals_)}}));
  qor_json::Array unheard;
  if (last_unheard_)
    for (auto& j : unheard_json(*last_unheard_)) unheard.push_back(std::move(j));
  o.insert_or_assign("clipsUnheard", Value(std::move(unheard)));
  // The realtime figures the soak reads: blocks run, misses, allocations inside the block.
  if (const auto* d = dummy()) {
    o.insert_or_assign("realtime", Value(Object{{"blocks", Value(d->blocks())}, {"missed", Value(cell_->missed())},
                                       {"allocations", Value(d->rt_allocations())},
                                       {"skippedPeriods", Value(d->skipped())},
                                       {"overloads", Value(c.overloads.get())}}));
  }
  return Value(std::move(o));
}

}  // namespace qor_engine_core::play
