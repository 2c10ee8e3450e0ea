// The runs of external slots a render hosts, and the render worker's side of
// an opened render job: the load and the wait for its chains, the offline
// links, fresh prepares and the release.
#include "qor_engine_core/render/render_job.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "qor_graph/exchange.hpp"
#include "qor_package/blob.hpp"

namespace qor_engine_core::render_job {

namespace mt = qor_model::types;
using Clock = std::chrono::steady_clock;

// An absent owner or slot is written as a default-built Value, so both keys are present in the
// object either way.
qor_json::Value SlotNotice::json() const {
  const auto id = [](const std::optional<qor_model::uuid::Uuid>& u) {
    return u ? qor_json::Value(u->str()) : qor_json::Value();
  };
  return qor_json::Value(qor_json::Object{{"code", qor_json::Value(code)},
                                          {"ownerId", id(owner)},
                                          {"reason", qor_json::Value(reason)},
                                          {"slotId", id(slot)}});
}

// Splits a chain into runs of neighbouring external slots, each hosted as one render chain, and
// appends them to `plans`. With A and B external, then a built-in slot, then C external, all
// enabled and plainly mixed, the runs are {A, B} and {C}.
void runs(const qor_model::uuid::Uuid& owner, const mt::Chain& slots, bool is_track, std::vector<ChainPlan>& plans) {
  std::optional<ChainPlan> current;
  const auto close = [&] {
    if (current) plans.push_back(std::move(*current));
    // Moving out of an optional leaves it engaged, so without the reset the next slot would join
    // the moved-from plan.
    current.reset();
  };
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& s = slots[i];
    // A disabled slot neither joins a run nor ends one: A, a disabled built-in slot, B still gives
    // the single run {A, B}.
    if (!s->enabled) continue;
    const auto* ext = std::get_if<mt::External>(&s->kind);
    if (!ext) {
      close();
      continue;
    }
    // Only exactly dry 0 and wet 1 lets a slot share a run. With wet 0.5 the run before it is
    // closed here and its own is closed again below.
    const bool plain_mix = ext->dry == 0.0f && ext->wet == 1.0f;
    if (!plain_mix) close();
    // A full run is closed before the next slot is added, so no plan holds more than `kChainMax`
    // entries and the slot starts a new one.
    if (current && current->entries.size() >= kChainMax) close();
    // `i` counts the whole chain, disabled slots included, so only a run starting at the very
    // first slot of a track is marked as an instrument. If that slot is disabled, no run of the
    // track is.
    if (!current) current = ChainPlan{owner, {}, is_track && i == 0};
    current->entries.emplace_back(s->id, s);
    // A slot with its own host mix is a chain by itself.
    if (!plain_mix) close();
  }
  close();
}

// Tracks come first, then buses. The job keeps this order, and a chain's index in it is used from
// the open to the relinking.
std::vector<ChainPlan> plan(const mt::Scene& scene) {
  std::vector<ChainPlan> out;
  for (const auto& t : scene.tracks) runs(t->id, t->chain, true, out);
  for (const auto& b : scene.buses) runs(b->id, b->chain, false, out);
  return out;
}

std::string NotReady::message() const {
  switch (kind) {
    case Kind::Load: return "the render's plugins could not be loaded: " + text;
    case Kind::Failed: return text + " during the render; render again";
    // The cancelled case ignores `text` and falls out to the fixed sentence below.
    case Kind::Cancelled: break;
  }
  return "the render was cancelled";
}

// Codes without a sentence of their own are quoted as they are, so a notice the host adds later
// still reaches the user.
std::string child_notice_reason(const std::string& code) {
  if (code == "prepareNoticesUnknown")
    return "The plugin host did not report notices for this prepared render pass; current input acceptance could "
           "not be verified.";
  if (code == "inputsRefused")
    return "the instrument refused its audio inputs at prepare and was prepared with none: it plays, but does not "
           "hear the audio routed into it";
  return "the plugin host named a notice for this slot: " + code;
}

// Warm-up is on unless the value is exactly "0": unset, empty and "false" all leave it on.
bool warmup_from(const char* value) { return value == nullptr || std::string_view(value) != "0"; }

// The bytes come back shared and const, so they can be handed on without a copy. A failure is one
// line, the state's name followed by the cause.
std::expected<Bytes, std::string> read_state(const std::filesystem::path& package, const std::string& state_ref) {
  using Kind = qor_package::package::StateFault::Kind;
  // Read as the live chain reads it: a link is not followed, wherever it
  // points, and what is no plain file or is over the cap is not read at all.
  // A state that is not the bytes its name names is damage, and a render
  // from them is not the song.
  auto got = qor_package::package::read_state(package / state_ref, state_ref);
  if (got) return Bytes(std::make_shared<const std::vector<std::byte>>(std::move(*got)));
  const auto why = [&]() -> std::string {
    switch (got.error().kind) {
      case Kind::Link: return "a symbolic link, not the state (not followed)";
      case Kind::NotPlain: return "not a plain file";
      case Kind::OverCap: return "over the state cap";
      case Kind::Damaged: return "its bytes do not match its name";
      // This kind has no fixed text; the error number is turned into words after the switch.
      case Kind::Os: break;
    }
    return std::strerror(got.error().err);
  };
  return std::unexpected(fmt::format("{}: {}", state_ref, why()));
}

namespace {

// The key is shown in hex: 255 reads "render chain 0xff".
std::string label(std::uint64_t key) { return fmt::format("render chain 0x{:x}", key); }

namespace gb = qor_graph::bridge;

/// One graph plan's offline exchange with a render chain: each run the
/// Bridge op hands it is one block through the child, with the notes of the
/// run read as the live exchange reads them. The visit posts the block and
/// the walk collects it once the other chains it can reach have posted
/// theirs, so the child runs them side by side; nothing is posted ahead of
/// the block and no ring is woken.
class OfflineRt final : public gb::ChainRt {
 public:
  // The most events one run hands on; the render region carries fewer, and
  // a block over its count fails the render.
  static constexpr std::size_t kMaxEvents = 4096;

  // `midi_` gets its full size here, so `visit` writes events into it without growing it.
  OfflineRt(std::shared_ptr<qor_bridge::rt::ChainLink> link, std::shared_ptr<qor_bridge::render::RenderJob> job,
            std::shared_ptr<const std::vector<double>> params)
      : link_(std::move(link)), job_(std::move(job)), params_(std::move(params)), midi_(kMaxEvents) {}

  bool visit(const gb::ChainLink&, const gb::Piece& p, std::span<float> left, std::span<float> right,
             std::span<const qor_graph::desc::NoteEvent> notes, std::span<const double>,
             const qor_graph::chase::ChaseIndex*, gb::Tally&) noexcept override {
    qor_bridge::rt::BlockContext cx;
    // The piece is the whole block for the child, so both frame counts are the same, and likewise
    // both positions.
    cx.frames = cx.block_frames = p.frames;
    cx.timeline = cx.sample_pos = p.timeline;
    cx.loop_start = p.loop_start;
    cx.loop_end = p.loop_end;
    cx.rate = p.rate;
    cx.tempo = {p.tempo.bpm, p.tempo.numerator, p.tempo.denominator, p.tempo.bar_origin_ppq};
    cx.playing = p.playing;
    cx.jumped = p.jumped;
    // Notes past the events held are past the region's count too: the block
    // is refused as over that count, so the dropped ones need no tally.
    std::uint64_t dropped = 0;
    // Notes are read only while playing; a stopped piece goes out with no events.
    const std::size_t count = p.playing
                                  ? qor_bridge::rt::piece_events(p.timeline, p.frames, p.loop_start, p.loop_end, notes,
                                                                 std::span<qor_bridge::rt::MidiEvent>(midi_), dropped)
                                  : 0;
    // The chain's parameters are the job's own values, not the graph's.
    waiting_ = qor_bridge::render::render_post(*job_, *link_, cx, left, right, {midi_.data(), count}, *params_);
    // The spans are kept only when a block was posted. They are views of the caller's buffers,
    // which must stay valid until `collect` has run.
    if (waiting_) {
      left_ = left;
      right_ = right;
    }
    return false;
  }
  void suspend() noexcept override {}
  bool pending() const noexcept override { return waiting_; }
  void collect() noexcept override {
    if (!waiting_) return;
    // Cleared before the result is known, so a second call does nothing and a failed block is not
    // collected twice.
    waiting_ = false;
    // A failed block is written as silence, so the walk goes on with defined samples; this
    // function reports nothing itself, and job faults are asked for through `Ready::fault`.
    if (!job_->collect(*link_, left_, right_)) {
      std::fill(left_.begin(), left_.end(), 0.0f);
      std::fill(right_.begin(), right_.end(), 0.0f);
    }
  }

 private:
  std::shared_ptr<qor_bridge::rt::ChainLink> link_;
  std::shared_ptr<qor_bridge::render::RenderJob> job_;
  std::shared_ptr<const std::vector<double>> params_;
  std::vector<qor_bridge::rt::MidiEvent> midi_;
  bool waiting_ = false;
  std::span<float> left_, right_;
};

// Hands the graph its state for one chain. The states it makes share the same link, job and
// parameter values.
class OfflineExchange final : public gb::Exchange {
 public:
  OfflineExchange(std::shared_ptr<qor_bridge::rt::ChainLink> link, std::shared_ptr<qor_bridge::render::RenderJob> job,
                  std::shared_ptr<const std::vector<double>> params)
      : link_(std::move(link)), job_(std::move(job)), params_(std::move(params)) {}
  /// A pass's state: its first block sends the parameters again, as a fresh
  /// prepare between passes may have rebuilt the chain.
  std::unique_ptr<gb::ChainRt> state(std::uint32_t, std::uint8_t, std::uint32_t, std::uint32_t) const override {
    job_->resend_params();
    return std::make_unique<OfflineRt>(link_, job_, params_);
  }
  void wake(std::uint64_t, gb::Tally&) const noexcept override {}

 private:
  std::shared_ptr<qor_bridge::rt::ChainLink> link_;
  std::shared_ptr<qor_bridge::render::RenderJob> job_;
  std::shared_ptr<const std::vector<double>> params_;
};

// Builds the graph's view of one render chain. `relink_moved` later copies this link when the
// latency changes, so a field added here has to survive a plain copy.
std::shared_ptr<gb::ChainLink> graph_link(std::uint64_t key, std::uint32_t latency,
                                          std::shared_ptr<const gb::Exchange> exchange) {
  auto g = std::make_shared<gb::ChainLink>();
  g->instance = key;
  g->latency = latency;
  g->render_handle = true;
  g->exchange = std::move(exchange);
  return g;
}

/// The notices of a ready chain's loaded slots.
std::vector<SlotNotice> child_notices(const JobChain& chain, const std::vector<sv::ReadySlot>& slots) {
  std::vector<SlotNotice> out;
  // Stops at the shorter list, as the host's reply need not have as many slots as the chain. Slots
  // that did not load are left out; `wait_ready` has already required a notice for those.
  for (std::size_t i = 0; i < slots.size() && i < chain.slots.size(); ++i) {
    if (!slots[i].loaded) continue;
    for (const auto& code : slots[i].notices)
      out.push_back(SlotNotice{chain.slots[i], chain.owner, code, child_notice_reason(code)});
  }
  return out;
}

// No result means the key is not one of this job's, and the callers ignore such an event.
std::optional<std::size_t> index_of(const std::vector<std::uint64_t>& keys, std::uint64_t key) {
  const auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) return std::nullopt;
  return static_cast<std::size_t>(it - keys.begin());
}

}  // namespace

// The first fault in chain order wins, not the first in time.
std::optional<qor_bridge::render::RenderError> Ready::fault() const {
  for (const auto& j : jobs)
    if (auto f = j->fault()) return f;
  return std::nullopt;
}

// Only the first slot stands for the chain in `slotId`, and `latencyMoved` is there only when the
// latency changed.
qor_json::Value Reprepared::json() const {
  qor_json::Object o{{"ms", qor_json::Value(ms)},
                     {"slotId", slots.empty() ? qor_json::Value() : qor_json::Value(slots.front().str())}};
  if (latency_moved)
    o.insert_or_assign("latencyMoved",
                       qor_json::Value(qor_json::Object{{"from", qor_json::Value(latency_moved->first)},
                                                        {"to", qor_json::Value(latency_moved->second)}}));
  return qor_json::Value(std::move(o));
}

JobPlugins& JobPlugins::operator=(JobPlugins&& o) noexcept {
  if (this != &o) {
    // The job being replaced is released first, while `port` and `job` are still its own; after
    // the moves below its id would be lost.
    if (port) port->post(RenderRelease{job});
    // The move empties `o.port`, so `o`'s destructor posts no second release for the job taken
    // over here.
    port = std::move(o.port);
    job = o.job;
    keys = std::move(o.keys);
    chains = std::move(o.chains);
    blobs = std::move(o.blobs);
    notices = std::move(o.notices);
    package = std::move(o.package);
    config = o.config;
    warmup = o.warmup;
    failed = std::move(o.failed);
    host_gone = o.host_gone;
    downed = std::move(o.downed);
  }
  return *this;
}

// A job that was moved from, or never fully opened, has no port and posts nothing.
JobPlugins::~JobPlugins() {
  if (port) port->post(RenderRelease{job});
}

// Sends the load and waits until each chain is ready, then builds what the graph needs. `port`
// must be set. Do not call it on the control thread: it blocks, and the load is passed on by the
// pump that runs there.
std::expected<Ready, NotReady> JobPlugins::wait_ready(std::chrono::nanoseconds timeout,
                                                      const std::shared_ptr<std::atomic<bool>>& cancel) {
  using K = NotReady::Kind;
  // Set before the states are read, so slow disk reads use up part of the same timeout.
  const auto deadline = Clock::now() + timeout;
  RenderLoad load;
  load.job = job;
  load.keys = keys;
  for (const auto& ch : chains) {
    // A copy, so the job's own spec stays as opened and its states are filled afresh for this
    // load.
    sv::ChainSpec spec = ch.spec;
    spec.states.clear();
    // Without a package there is nowhere to read states from, and the slots are loaded without
    // any.
    if (package)
      for (const auto& [slot, ref] : ch.states) {
        // Bytes already in `blobs` come before the file, so the package is read only for a ref
        // that is not held there.
        const auto blob = std::find_if(blobs.begin(), blobs.end(), [&](const auto& b) { return b.first == ref; });
        Bytes bytes;
        if (blob != blobs.end()) {
          bytes = blob->second;
        } else {
          auto read = read_state(*package, ref);
          // A bad state ends the wait before the load is posted, so the host starts no chain for
          // it.
          if (!read) return std::unexpected(NotReady{K::Load, read.error()});
          bytes = std::move(*read);
        }
        spec.states.push_back(sv::StateBlob{std::move(bytes), 0, slot});
      }
    load.chains.push_back(std::move(spec));
  }
  port->post(std::move(load));

  std::vector<std::optional<sv::ev::ChainReady>> ready(chains.size());
  std::size_t waiting = chains.size();
  while (waiting > 0) {
    if (cancel->load(std::memory_order_acquire)) return std::unexpected(NotReady{K::Cancelled, {}});
    const auto now = Clock::now();
    if (now >= deadline)
      return std::unexpected(
          NotReady{K::Load, fmt::format("{} render chain(s) not ready within {} s", waiting,
                                        std::chrono::duration_cast<std::chrono::seconds>(timeout).count())});
    // Waits at most 100 ms at a time, so a cancel is noticed about that soon even when the host is
    // silent.
    const auto ev = port->recv_for(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(100)));
    if (!ev) {
      // No event means either a slice that ran out or a closed port; only the closed one is final.
      if (port->closed()) return std::unexpected(NotReady{K::Failed, "the plugin host stopped"});
      continue;
    }
    if (const auto* why = std::get_if<std::string>(&*ev)) return std::unexpected(NotReady{K::Failed, *why});
    const auto& e = std::get<sv::Event>(*ev);
    if (const auto* r = std::get_if<sv::ev::ChainReady>(&e)) {
      const auto at = index_of(keys, r->key);
      // A foreign key or a second ChainReady is ignored, so `waiting` drops once for each chain.
      if (!at || ready[*at]) continue;
      const auto& ch = chains[*at];
      for (std::size_t i = 0; i < ch.slots.size(); ++i) {
        // A slot missing from the host's reply counts as not loaded. That is accepted only for a
        // slot that already has a notice, such as one that was not in the scan record.
        const bool loaded = i < r->slots.size() && r->slots[i].loaded;
        const bool told = std::any_of(notices.begin(), notices.end(),
                                      [&](const SlotNotice& n) { return n.slot && *n.slot == ch.slots[i]; });
        if (!loaded && !told)
          return std::unexpected(NotReady{K::Load, fmt::format("{}: slot {} did not load", label(r->key), i)});
      }
      ready[*at] = *r;
      --waiting;
    } else if (const auto* d = std::get_if<sv::ev::ChainDown>(&e)) {
      // A chain that goes down fails the wait even if it had reported ready earlier.
      if (index_of(keys, d->key))
        return std::unexpected(NotReady{K::Load, fmt::format("{} went down ({})", label(d->key), d->reason.word())});
    } else if (const auto* q = std::get_if<sv::ev::SlotNotices>(&e)) {
      if (!index_of(keys, q->key)) continue;
      for (std::size_t i = 0; i < q->slots.size(); ++i)
        if (q->slots[i].quarantined)
          return std::unexpected(
              NotReady{K::Load,
                       fmt::format("{}: slot {} ({}) is quarantined", label(q->key), i,
                                   q->slots[i].notices.empty() ? std::string() : q->slots[i].notices.front())});
    }
  }

  Ready out;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    // The loop above ends only when `waiting` is 0, so each entry is set. Walking by chain index
    // makes the result independent of the order in which the chains became ready.
    const auto& r = *ready[c];
    const auto& ch = chains[c];
    auto values = std::make_shared<std::vector<double>>();
    for (const auto& [target, value] : ch.params) values->push_back(value);
    auto rj = qor_bridge::render::RenderJob::create(config, cancel, static_cast<std::uint32_t>(values->size()));
    // A reply without a link gives latency 0.
    const std::uint32_t latency = r.link ? r.link->latency : 0;
    auto glink = graph_link(keys[c], latency, std::make_shared<const OfflineExchange>(r.link, rj, std::move(values)));
    for (std::size_t i = 0; i < ch.slots.size(); ++i) {
      qor_compile::BridgeSlot b;
      b.latency = latency;
      // Only the head slot carries the link; the others are marked as followers and share the
      // latency. For slots A, B and C at 256 samples, A has state 0 and the link, B and C have
      // state 1, and all three say 256.
      if (i == 0) {
        b.state = 0;
        b.link = glink;
      } else {
        b.state = 1;
      }
      out.bridges.slots[ch.slots[i]] = std::move(b);
    }
    // A slot goes into `mix` only when it is its chain alone, the same rule `clips_unheard` is
    // given through its singles.
    if (ch.slots.size() == 1) out.bridges.mix.insert(ch.slots.front());
    // One push to each list per chain keeps them in step: index c names the same chain in all of
    // them, which `prepare_fresh_all` and `relink_moved` depend on.
    out.links.push_back(r.link);
    out.jobs.push_back(std::move(rj));
    out.graph_links.push_back(std::move(glink));
    out.latencies.push_back(latency);
    out.chain_slots.push_back(ch.slots);
    auto n = child_notices(ch, r.slots);
    out.notices.insert(out.notices.end(), n.begin(), n.end());
  }
  return out;
}

// Takes what has already arrived without waiting. It stops when the queue is empty or the host is
// gone, and does nothing without a port.
void JobPlugins::drain() {
  while (port && !host_gone) {
    auto ev = port->recv_for(std::chrono::nanoseconds(0));
    if (!ev) {
      if (port->closed()) {
        host_gone = true;
        // The first failure is kept, since later ones often follow from it.
        if (!failed) failed = "the plugin host stopped";
      }
      return;
    }
    if (auto* why = std::get_if<std::string>(&*ev)) {
      host_gone = true;
      if (!failed) failed = std::move(*why);
    } else if (const auto* d = std::get_if<sv::ev::ChainDown>(&std::get<sv::Event>(*ev))) {
      const auto at = index_of(keys, d->key);
      // Only chains of this job are marked as down.
      if (!at) continue;
      downed.insert(*at);
      if (!failed) failed = fmt::format("{} went down ({})", label(d->key), d->reason.word());
    }
  }
}

// The text stays once set, so later calls give the same first failure.
std::optional<std::string> JobPlugins::host_failure() {
  drain();
  return failed;
}

// Tells which chains went down since the last call. With three chains and chain 1 down it gives
// false, true, false; asked again, all false. A host that is gone gives all true each time.
std::vector<bool> JobPlugins::gone_chains() {
  drain();
  std::vector<bool> out(keys.size(), host_gone);
  for (const std::size_t i : downed)
    if (i < out.size()) out[i] = true;
  downed.clear();
  return out;
}

namespace {
/// How long the host has to confirm a fresh prepare.
constexpr auto kConfirm = std::chrono::milliseconds(10000);
}  // namespace

// `written` is a finished phrase, normally from `written_text`, so a caller can say what was kept
// before the failure.
std::string unconfirmed_text(std::string_view subject, std::string_view written) {
  return fmt::format("The plugin host did not confirm a fresh prepare of {} within {} ms; {} (retryable)", subject,
                     kConfirm.count(), written);
}

// Takes outputs as written from index 0 up: 2 of 3 gives "outputs 0 and 1 were written and kept,
// output 2 was not written".
std::string written_text(std::size_t written, std::size_t outputs) {
  if (written == 0) return "nothing was rendered";
  const auto list = [](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i)
      out += fmt::format("{}{}", i == from ? "" : i + 1 == to ? " and " : ", ", i);
    return fmt::format("{} {} {}", to - from == 1 ? "output" : "outputs", out, to - from == 1 ? "was" : "were");
  };
  // Ends here when no output is left over, so the second list below has at least one entry.
  if (written >= outputs) return list(0, written) + " written and kept";
  return fmt::format("{} written and kept, {} not written", list(0, written), list(written, outputs));
}

// Prepares the chains one after another, waiting for each answer before asking for the next. The
// result has one entry per chain, empty where `only` left it out; a null `only` means all chains.
// The first failure ends the pass.
std::expected<std::vector<std::optional<Reprepared>>, PrepareError> JobPlugins::prepare_fresh_all(
    const std::atomic<bool>& cancel, const Ready& ready, const std::vector<bool>* only) {
  std::vector<std::optional<Reprepared>> out(chains.size());
  for (std::size_t c = 0; c < chains.size(); ++c) {
    // A chain beyond the end of `only` counts as not chosen.
    if (only && (c >= only->size() || !(*only)[c])) continue;
    const std::uint64_t key = keys[c];
    const auto unconfirmed = [&](const std::string& detail) {
      std::string who = detail.empty() ? label(key) : fmt::format("{} ({})", label(key), detail);
      // Braced initialisers run left to right, so the text is built from `who` before `who` is
      // moved into the last field. That field lets a caller write the message again with its own
      // account of what was written.
      return std::unexpected(PrepareError{false, unconfirmed_text(who, written_text(0, 0)), std::move(who)});
    };
    port->post(RenderPrepareFresh{job, key});
    // The limit starts anew for each chain, so a pass over three chains may take up to three times
    // as long.
    const auto deadline = Clock::now() + kConfirm;
    for (;;) {
      if (cancel.load(std::memory_order_acquire)) return std::unexpected(PrepareError{true, {}, {}});
      const auto now = Clock::now();
      if (now >= deadline) return unconfirmed({});
      const auto ev =
          port->recv_for(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(100)));
      if (!ev) {
        if (port->closed()) return unconfirmed("the plugin host stopped");
        continue;
      }
      if (const auto* why = std::get_if<std::string>(&*ev)) return unconfirmed(*why);
      const auto& e = std::get<sv::Event>(*ev);
      if (const auto* d = std::get_if<sv::ev::ChainDown>(&e); d && d->key == key)
        return unconfirmed(fmt::format("down: {}", d->reason.word()));
      const auto* p = std::get_if<sv::ev::PreparedFresh>(&e);
      // Events of other kinds and answers for other chains are passed over, and the wait goes on
      // against the same deadline.
      if (p == nullptr || p->key != key) continue;
      if (!p->ok) return unconfirmed(p->error.value_or("refused"));
      Reprepared rp;
      rp.slots = chains[c].slots;
      rp.ms = p->ms;
      // Compared with the latency in `ready`; 256 before and 512 now is kept as the pair (256,
      // 512), which `relink_moved` applies.
      if (c < ready.latencies.size() && p->latency != ready.latencies[c])
        rp.latency_moved = std::make_pair(ready.latencies[c], p->latency);
      auto slots = p->slots;
      // A missing report is not the same as no notices, so each loaded slot gets a code saying
      // they are unknown.
      if (!p->notices_present)
        for (auto& s : slots)
          if (s.loaded) s.notices = {"prepareNoticesUnknown"};
      rp.notices = child_notices(chains[c], slots);
      out[c] = std::move(rp);
      break;
    }
  }
  return out;
}

// For the slots prepared again the new notices replace the old, so one that no longer holds
// disappears. Notices of other chains, and those without a slot, stay.
void apply_notices(Ready& ready, const std::vector<std::optional<Reprepared>>& reprepared) {
  for (const auto& r : reprepared) {
    if (!r) continue;
    std::erase_if(ready.notices, [&](const SlotNotice& n) {
      return n.slot && std::find(r->slots.begin(), r->slots.end(), *n.slot) != r->slots.end();
    });
    ready.notices.insert(ready.notices.end(), r->notices.begin(), r->notices.end());
  }
}

// Gives each chain whose latency moved a new graph link, and returns how many there were. `g` and
// `ready` must still share their links by pointer, since that is how the users of a link are
// found.
std::size_t relink_moved(Ready& ready, qor_graph::desc::GraphDesc& g,
                         const std::vector<std::optional<Reprepared>>& reprepared) {
  std::size_t moved = 0;
  for (std::size_t c = 0; c < reprepared.size() && c < ready.graph_links.size(); ++c) {
    if (!reprepared[c] || !reprepared[c]->latency_moved) continue;
    const auto old = ready.graph_links[c];
    // The changed latency goes into a copy, so whoever else holds the old link still sees the old
    // value. `old` keeps that link alive while the two loops compare against it.
    auto fresh = std::make_shared<qor_graph::bridge::ChainLink>(*old);
    fresh->latency = reprepared[c]->latency_moved->second;
    for (auto& nd : g.nodes)
      if (auto* b = std::get_if<qor_graph::desc::kind::Bridge>(&nd.kind); b && b->link == old) b->link = fresh;
    for (auto& [id, slot] : ready.bridges.slots)
      if (slot.link == old) slot.link = fresh;
    ready.graph_links[c] = std::move(fresh);
    // Kept up to date so that the next fresh prepare is compared with this latency and not with
    // the first one.
    ready.latencies[c] = reprepared[c]->latency_moved->second;
    ++moved;
  }
  return moved;
}

}  // namespace qor_engine_core::render_job
