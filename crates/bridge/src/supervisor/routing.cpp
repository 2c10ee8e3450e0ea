// Requests to the child (numbering, the in-flight limit, writes), replies
// back to their handlers, the child's editor and latency events, and emit.

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>

#include "qor_bridge/params.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/uds.hpp"
#include "qor_log/drainer.hpp"
#include "qor_log/record.hpp"
#include "supervisor/supervisor.hpp"

namespace qor_bridge::supervisor {

namespace {
// flush() stops writing at 64 unanswered requests and leaves the rest queued in `out`. Each reply
// frees a place and calls flush() again.
constexpr std::size_t kInFlight = 64;
constexpr std::uint32_t kMaxTotal = 16384;
// Caps the rows asked for in one param.list, while kMaxTotal caps the total reported to the
// engine.
constexpr std::uint32_t kMaxRows = 256;
constexpr std::size_t kReadsSeen = 16;  ///< reads of a slot remembered for a chain taking it over

// Copies the frame's blob once into an immutable buffer, which the slot's stored state and the
// emitted event can then share.
std::shared_ptr<const std::vector<std::byte>> share(const std::vector<std::byte>& b) {
  return std::make_shared<const std::vector<std::byte>>(b);
}
}  // namespace

// True only for a child that is up, not doomed and past its hello. Callers that must answer the
// engine check this first, because request() drops what it cannot send without a word.
bool Supervisor::usable() const { return child_ && !child_->doomed && child_->verified; }

SlotRec* Supervisor::slot_of(std::uint64_t key, std::uint32_t slot) {
  auto it = chains_.find(key);
  // Null for an unknown chain or an index past the end: a chain of two slots has slots 0 and 1,
  // and 2 gives null. The pointer refers into chains_, so it must not be kept once that chain or
  // its slots may have changed.
  if (it == chains_.end() || slot >= it->second.slots.size()) return nullptr;
  return &it->second.slots[slot];
}

// ---- requests ----

void Supervisor::request(std::uint16_t kind, std::string meta, Pending pending, qor_ffi::Fd fd,
                         std::vector<std::byte> blob) {
  const bool hello = pending.kind == Pending::Kind::Hello;
  // Only the hello may go to an unverified child. Anything else is dropped here before it takes an
  // id, and no answer or event follows.
  if (!child_ || child_->doomed || (!hello && !child_->verified)) return;
  const std::uint64_t id = next_id_++;
  // The correlation id goes into the meta before encode() runs, since the frame bytes are final
  // after that. The hello is never stamped, as the child is not verified when it goes out.
  if (corr_ && child_->verified) {
    if (codec::with_corr(meta, *corr_) == codec::CorrOutcome::Inserted)
      ctr_.corr_stamped.fetch_add(1, std::memory_order_relaxed);
    else ctr_.corr_unstamped.fetch_add(1, std::memory_order_relaxed);
  }
  // The flag is read from fd before fd is moved into the Outgoing below.
  const std::uint16_t flags = fd ? codec::kFlagFds : 0;
  Outgoing out{pending, codec::encode(kind, flags, id, meta, blob), std::move(fd)};
  // Requests always pass through the queue, even when they could be written at once, so they reach
  // the child in the order of their ids.
  child_->out.push_back(std::move(out));
  flush();
}

namespace {
/// Writes all of `bytes`; the error number of a failed write.
int write_all(int sock, std::span<const std::byte> bytes, std::size_t& written) {
  // A short send is continued from where it stopped: if 60 of 100 bytes go out, the next pass
  // sends the other 40. `written` is added to, not set, because the caller may already have sent
  // the first part along with a descriptor.
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}
}  // namespace

void Supervisor::flush() {
  // The condition is evaluated anew for each frame, so a child that is gone, doomed or torn gets
  // nothing more, and a full in-flight map leaves the rest queued.
  while (child_ && !child_->doomed && !child_->torn && child_->inflight.size() < kInFlight && !child_->out.empty()) {
    auto& c = *child_;
    Outgoing o = std::move(c.out.front());
    c.out.pop_front();
    std::span<const std::byte> rest(o.bytes);
    int err = 0;
    std::size_t written = 0;
    // The descriptor travels with the first bytes of the frame. That call may send only part of
    // them, so `rest` and `written` move on by what it took and write_all sends the remainder.
    if (o.fd) {
      auto sent = qor_ffi::uds::send_with_fd(c.sock.get(), rest, o.fd.get());
      if (!sent) {
        // A failure without an OS error number is mapped to EIO, so that err is nonzero and the
        // frame is treated as failed below.
        err = sent.error().kind == qor_ffi::os::ErrorKind::Os ? sent.error().code : EIO;
      } else {
        rest = rest.subspan(*sent);
        written = *sent;
      }
      o.fd.reset();
    }
    if (err == 0) err = write_all(c.sock.get(), rest, written);
    std::uint64_t id = 0;
    // The id is read back from bytes 8 to 15 of the encoded frame, lowest byte first: 0x2C, 0x01
    // and six zeros give 300. The key in `inflight` is thus the very id the child will answer
    // with.
    for (int i = 0; i < 8; ++i) id |= static_cast<std::uint64_t>(o.bytes[8 + i]) << (8 * i);
    // A frame written in part or not at all is in flight like the others:
    // whatever the death does with those, it does with this one.
    o.pending.sent = now();
    c.inflight.emplace(id, o.pending);
    // These errors mean the socket took no more data in time, so the child is not reading. It is
    // killed at once instead of waiting for the tick, and a reason recorded earlier is kept.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
      if (!c.reason) c.reason = DeathReason::of(DeathReason::BlockedWrite);
      c.proc->kill();
      death_as(DeathReason::of(DeathReason::BlockedWrite), false, false);
      return;
    }
    if (err != 0) {
      // Past a torn frame the child can read nothing right: no frame may
      // follow it. The stream's end usually explains the failure (the
      // reader queues it before it shuts the socket); the tick makes it a
      // protocol fault when nothing does.
      const std::uint16_t kind =
          static_cast<std::uint16_t>(static_cast<unsigned>(o.bytes[4]) | (static_cast<unsigned>(o.bytes[5]) << 8));
      c.torn = fmt::format("a {} request (id {}) could not be written ({} of {} bytes sent): {}",
                           codec::kind_name(kind).value_or("?"), id, written, o.bytes.size(),
                           qor_ffi::os::Error::os(err).text());
      // The tick waits one tick length from this moment before it makes the failure a protocol
      // fault.
      c.torn_at = std::chrono::steady_clock::now();
      return;
    }
  }
}

// Returns whether the state passed the check, not whether it was sent: a good state with no usable
// child still gives true. A refused one is reported with `false` as the last field, where a
// refused state read from the child carries `true`.
bool Supervisor::send_state(std::uint64_t key, const StateBlob& state) {
  // A state without a buffer is checked as an empty vector. Both branches yield a temporary, so
  // this is a copy, and the reference keeps it alive to the end of the function.
  const auto& bytes = state.bytes ? *state.bytes : std::vector<std::byte>{};
  auto checked = qorp::check(bytes);
  if (!checked) {
    ctr_.states_refused.fetch_add(1, std::memory_order_relaxed);
    emit(ev::StateRefused{checked.error(), key, state.generation, state.slot, false});
    return false;
  }
  if (checked->empty) ctr_.states_empty.fetch_add(1, std::memory_order_relaxed);
  if (usable())
    request(codec::kind::kStateSet, codec::write_meta(codec::StateSet{key, state.slot, state.generation}),
            Pending{.kind = Pending::Kind::Plain}, {}, bytes);
  return true;
}

void Supervisor::send_log_set(std::uint64_t levels, std::optional<std::uint64_t> expires_ms) {
  // Besides a usable child this needs child_args() to hold; otherwise nothing is sent and neither
  // counter moves. The levels are kept in the Pending so that on_log_set can compare them with the
  // reply.
  if (!usable() || !qor_log::drainer::child_args()) return;
  ctr_.log_set_sent.fetch_add(1, std::memory_order_relaxed);
  qor_log::drainer::g_child_log_set.sent.fetch_add(1, std::memory_order_relaxed);
  request(codec::kind::kLogSet, codec::write_meta(codec::LogSet{levels, expires_ms}),
          Pending{.kind = Pending::Kind::LogSet, .levels = levels});
}

// ---- commands ----

void Supervisor::handle_command(Command& c) {
  // chain_command gets the first look, and a command it takes goes no further. Those left over
  // fall through to the empty last branch.
  if (chain_command(c)) return;
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cmd::SetRate>) {
          // A rate that is NaN, infinite, zero or negative is ignored and the earlier one stays.
          if (std::isfinite(x.rate) && x.rate > 0) cfg_.rate = x.rate;
        } else if constexpr (std::is_same_v<T, cmd::GetState>) {
          request(codec::kind::kStateGet, codec::write_meta(codec::StateGet{x.key, x.slot, false}),
                  Pending{.kind = Pending::Kind::Read, .key = x.key, .slot = x.slot});
        } else if constexpr (std::is_same_v<T, cmd::ListParams>) {
          // Asking for 1000 rows sends 256. The clamped count is also kept in the Pending, where
          // it limits the rows accepted from the reply.
          const std::uint32_t count = std::min(x.count, kMaxRows);
          request(codec::kind::kParamList, codec::write_meta(codec::ParamList{x.key, x.slot, x.first, count}),
                  Pending{.kind = Pending::Kind::ParamList,
                          .key = x.key,
                          .slot = x.slot,
                          .first = x.first,
                          .count = count});
        } else if constexpr (std::is_same_v<T, cmd::SetParam>) {
          // request() would drop the set silently if no child is usable, so the engine is told
          // here that it failed. A value that is not finite gets the same answer.
          if (!usable() || !std::isfinite(x.value)) {
            emit(ev::ParamSet{x.key, x.slot, x.id, 0, false});
            return;
          }
          request(codec::kind::kParamSet, codec::write_meta(codec::ParamSet{x.key, x.slot, x.id, unit_clamp(x.value)}),
                  Pending{.kind = Pending::Kind::ParamSet, .key = x.key, .slot = x.slot, .id = x.id});
        } else if constexpr (std::is_same_v<T, cmd::OpenEditor>) {
          auto it = chains_.find(x.key);
          // Render chains get no editor, and neither does an unknown chain or slot. The refusal is
          // answered with an event and never reaches the child.
          if (it == chains_.end() || it->second.spec.role == codec::Role::Render || x.slot >= it->second.slots.size()) {
            ctr_.editors_refused.fetch_add(1, std::memory_order_relaxed);
            emit(ev::EditorUnavailable{x.key, x.slot});
            return;
          }
          auto& s = it->second.slots[x.slot];
          // editor_touched outlasts editor_open, so a read that arrives after the editor closed
          // can still report that the user may have changed something.
          s.editor_open = s.editor_touched = true;
          // Puts the first generations poll one full interval after the opening instead of in the
          // next tick.
          next_generations_ = now() + cfg_.generations_every;
          request(codec::kind::kEditorOpen, codec::write_meta(codec::EditorRef{x.key, x.slot, x.guard_reset}),
                  Pending{.kind = Pending::Kind::Plain});
        } else if constexpr (std::is_same_v<T, cmd::CloseEditor>) {
          if (auto it = chains_.find(x.key); it != chains_.end()) {
            // A close without a slot clears the flag on every slot of the chain.
            for (std::uint32_t i = 0; i < it->second.slots.size(); ++i)
              if (!x.slot || *x.slot == i) it->second.slots[i].editor_open = false;
          }
          // Polling goes on for a while after the close, so a change the plugin makes late is
          // still noticed.
          generations_until_ = now() + cfg_.generations_linger;
          request(codec::kind::kEditorClose, codec::write_meta(codec::EditorRef{x.key, x.slot, false}),
                  Pending{.kind = Pending::Kind::Plain});
        } else if constexpr (std::is_same_v<T, cmd::StartBurst>) {
          start_burst(x);
        } else if constexpr (std::is_same_v<T, cmd::Revive>) {
          revive();
        } else {
          // Chain loading, state sets and parking are handled with the chains.
        }
      },
      c);
}

// ---- replies ----

void Supervisor::on_reply(const codec::Frame& f) {
  auto& c = *child_;
  auto it = c.inflight.find(f.id);
  // Each id is erased on its first reply, so a second reply to the same request lands here too and
  // is a protocol fault.
  if (it == c.inflight.end()) {
    return protocol_fault(fmt::format("a {} reply to nothing (id {})", codec::kind_name(f.kind).value_or("?"), f.id));
  }
  // Copied, because the erase on the next line destroys the stored entry that the handlers still
  // need.
  const Pending p = it->second;
  c.inflight.erase(it);
  // The freed place is filled before the reply is handled, so the child has its next request
  // early. A failed write in there can doom the child, hence the check that follows.
  flush();
  if (!child_ || child_->doomed) return;
  switch (p.kind) {
    case Pending::Kind::Hello: on_hello(f); break;
    case Pending::Kind::Read: on_state_get(f, p); break;
    case Pending::Kind::ParamList: on_param_list(f, p); break;
    case Pending::Kind::ParamSet: on_param_set(f, p); break;
    case Pending::Kind::SlotEnabled: on_slot_enabled(f); break;
    case Pending::Kind::LogSet: on_log_set(f, p); break;
    case Pending::Kind::ReloadRead: on_reload_read(f, p); break;
    case Pending::Kind::Generations: on_generations(f, p); break;
    default: break;  // plain, shutdown
  }
}

void Supervisor::on_state_get(const codec::Frame& f, const Pending& p) {
  std::optional<codec::StateGetReply> r;
  // r stays empty for an error frame and for a reply that does not parse, so the two branches that
  // use it see only well-formed replies.
  if ((f.flags & codec::kFlagError) == 0)
    if (auto parsed = codec::parse_meta<codec::StateGetReply>(f.meta)) r = std::move(*parsed);
  if (r && !r->ok && r->reason == "tooLarge") {
    if (auto* s = slot_of(p.key, p.slot)) {
      // The marks move forward as if the state had been read, although no bytes came. With max an
      // older answer cannot lower them: at 7, a reply with 5 leaves 7.
      s->child_gen = std::max(s->child_gen, r->childGen);
      s->captured_gen = std::max(s->captured_gen, r->childGen);
      s->own_seen = std::max(s->own_seen, r->childGen);
      s->set_since_capture = s->capture_mark = false;
    }
    // Within a burst the oversized slot is listed in the burst result, and the separate event goes
    // out as well.
    if (burst_read(p))
      burst_->too_large.push_back(ev::Burst::TooLarge{p.key, p.slot, std::uint64_t{r->bytes.value_or(0)}});
    emit(ev::StateTooLarge{p.key, r->childGen, r->bytes.value_or(0), p.slot});
  } else if (r) {
    read_arrived(p.key, p.slot, r->childGen, share(f.blob), p.burst, p.token);
  } else if (const auto e = codec::parse_meta<codec::ErrorReply>(f.meta);
             (f.flags & codec::kFlagError) != 0 && e && e->code == codec::kCodeInternal) {
    // The child could not read the plug-in's state whole: a read without
    // bytes, which the engine asks again; the held sets stay.
    const auto* s = slot_of(p.key, p.slot);
    // A slot that is gone by now is reported with generation 0.
    const std::uint64_t gen = s ? s->child_gen : 0;
    if (burst_read(p) && now() <= burst_->deadline) burst_->reads.push_back({{}, nullptr, p.key, gen, p.slot, false});
    else emit(ev::StateRead{{}, nullptr, p.key, gen, child_ ? child_->incarnation : 0, p.slot, false});
  }
  // The slot counts as answered whichever branch ran, so a failed or oversized read does not hold
  // the burst open until its deadline. This must come after the branches, since pump_burst() may
  // go on to change the burst.
  if (burst_read(p)) {
    burst_->answered.emplace(p.key, p.slot);
    pump_burst();
  }
}

void Supervisor::read_arrived(std::uint64_t key, std::uint32_t slot, std::uint64_t generation,
                              std::shared_ptr<const std::vector<std::byte>> bytes, bool burst, std::uint64_t token) {
  const Time t = now();
  // The bytes are checked before they can replace the state kept for a reload. Refused bytes leave
  // that state as it was and only raise child_gen.
  auto checked = qorp::check(*bytes);
  auto* s = slot_of(key, slot);
  if (!checked) {
    ctr_.states_refused.fetch_add(1, std::memory_order_relaxed);
    if (s) {
      const bool rose = generation > s->child_gen;
      s->child_gen = std::max(s->child_gen, generation);
      // Moved is emitted only when the generation rose, and not during a burst. With child_gen 4,
      // a read at 6 announces 6, and another read at 6 announces nothing.
      if (!burst && rose) emit(ev::Moved{{{key, slot, generation}}});
    }
    emit(ev::StateRefused{checked.error(), key, generation, slot, true});
    return;
  }
  auto digest = state_sha(*bytes);
  bool touched = false;
  if (s) {
    // The child answers in order: every set it confirmed before is in it.
    s->reads_seen.emplace_back(digest, s->confirmations);
    if (s->reads_seen.size() > kReadsSeen) s->reads_seen.pop_front();
    s->read_at = t;
    s->set_since_capture = s->capture_mark = false;
    // Compared before child_gen is raised on the next line; afterwards the comparison would always
    // be false.
    const bool rose = generation > s->child_gen;
    s->child_gen = std::max(s->child_gen, generation);
    s->captured_gen = std::max(s->captured_gen, generation);
    s->own_seen = std::max(s->own_seen, generation);
    if (!burst && rose) emit(ev::Moved{{{key, slot, generation}}});
    touched = s->editor_touched || s->editor_open;
    // While the editor is open the mark stays on for the next read. Once it is closed, this read
    // reports the mark a last time and clears it.
    s->editor_touched = s->editor_open;
    // What the plugin holds now is what a reload after a death must give it
    // back. A read answered before the child applied the state the engine
    // last gave may be older than that state, so it does not replace it.
    if (!s->state || s->applied) {
      // The stored state keeps the engine's own generation, not the child's count. If the engine
      // last gave generation 3 and the child reports 9, the new bytes are stored under 3, or under
      // 0 when the engine never gave a state.
      const std::uint64_t gen = s->state ? s->state->generation : 0;
      s->state = StateBlob{bytes, gen, slot};
      s->applied = true;
      // The confirmed sets are already contained in these bytes, so holding them for a reload as
      // well is no longer needed.
      s->held.clear();
    }
  }
  // Only a read of the current burst that arrives in time joins it. One that is late, or that
  // carries the token of an earlier burst, goes out as a plain StateRead, so its bytes are not
  // lost.
  if (burst && burst_ && burst_->token == token && t <= burst_->deadline) {
    const std::uint64_t n = bytes->size();
    // The sum sticks at the maximum instead of wrapping round to a small number. `n` was taken
    // beforehand because the next line moves the buffer away.
    burst_->bytes = burst_->bytes > UINT64_MAX - n ? UINT64_MAX : burst_->bytes + n;
    burst_->reads.push_back({std::move(digest), std::move(bytes), key, generation, slot, touched});
    return;
  }
  emit(ev::StateRead{std::move(digest), bytes, key, generation, child_ ? child_->incarnation : 0, slot, touched});
}

void Supervisor::on_param_list(const codec::Frame& f, const Pending& p) {
  // The event starts out as a failure with no rows and goes out exactly once, so the engine gets
  // an answer for an error frame or an unreadable reply too.
  ev::ParamList e{{}, p.key, p.slot, p.first, 0, false};
  if ((f.flags & codec::kFlagError) == 0) {
    if (auto r = codec::parse_meta<codec::ParamListReply>(f.meta)) {
      bool finite = true;
      // A single value that is not finite rejects the whole list, so the engine never receives one
      // with gaps.
      for (const auto& row : r->params) finite = finite && std::isfinite(row.defaultValue) && std::isfinite(row.value);
      if (finite) {
        e.ok = true;
        // Rows beyond the number asked for are ignored: if 64 were asked for and 100 came, 64 are
        // kept.
        for (std::size_t i = 0; i < r->params.size() && i < p.count; ++i) e.rows.push_back(clamp_entry(r->params[i]));
        e.total = std::min(r->total, kMaxTotal);
      }
    }
  }
  emit(std::move(e));
}

void Supervisor::on_param_set(const codec::Frame& f, const Pending& p) {
  if ((f.flags & codec::kFlagError) != 0) {
    if (auto e = codec::parse_meta<codec::ErrorReply>(f.meta))
      qor_ffi::console::err("qor-bridge: param.set chain {} slot {} id {} refused: {}", p.key, p.slot, p.id,
                            e->message);
    emit(ev::ParamSet{p.key, p.slot, p.id, 0, false});
    return;
  }
  auto r = codec::parse_meta<codec::ParamSetReply>(f.meta);
  // A reply that cannot be used is reported like a refusal, with ok false and value 0, and neither
  // the slot nor the carries are touched.
  if (!r || !std::isfinite(r->value)) return emit(ev::ParamSet{p.key, p.slot, p.id, 0, false});
  // A reply without a generation counts as 0, which the max below turns into no change.
  const std::uint64_t gen = r->childGen.value_or(0);
  if (auto* s = slot_of(p.key, p.slot)) {
    s->confirm(p.id, unit_clamp(r->value));
    // Moved: the next burst reads it.
    s->child_gen = std::max(s->child_gen, gen);
  }
  carry_set(p.key, p.slot, p.id, unit_clamp(r->value));
  // The chain may have been removed while its set was under way. The value is carried first,
  // because forgetting may erase the links that carry_set follows. on_reply has already taken this
  // set out of `inflight`, so it no longer counts as awaited.
  if (!chains_.contains(p.key)) forget_carries(p.key);
  emit(ev::ParamSet{p.key, p.slot, p.id, unit_clamp(r->value), true, gen});
}

// Passes a confirmed value on to the slots that took this one over, and from those to their
// successors. With A carried to B and B to C, a set confirmed on A reaches B and then C.
void Supervisor::carry_set(std::uint64_t key, std::uint32_t slot, std::uint32_t id, float value, int depth) {
  const auto it = carried_to_.find({key, slot});
  // A chain replaced in its turn passes it on (the depth bounds the walk).
  if (it == carried_to_.end() || depth > 32) return;
  // Copied because request() below can fail a write and run the death handling, and the loop must
  // not depend on carried_to_ staying unchanged meanwhile.
  const auto targets = it->second;
  for (const auto& [to_key, to_slot] : targets) {
    const auto ch = chains_.find(to_key);
    // A target that is gone, out of range or quarantined is skipped together with whatever lies
    // behind it, as the recursion comes after this line.
    if (ch == chains_.end() || to_slot >= ch->second.slots.size() || quarantined(to_key, to_slot)) continue;
    auto& s = ch->second.slots[to_slot];
    s.confirm(id, value);
    // A chain whose load is not sent yet gets it with its load.
    if (ch->second.region && usable()) {
      // Sent as a Plain request, so its reply raises no event. The engine hears only about the set
      // it asked for itself.
      request(codec::kind::kParamSet, codec::write_meta(codec::ParamSet{to_key, to_slot, id, value}),
              Pending{.kind = Pending::Kind::Plain});
      s.capture_mark = true;
    }
    carry_set(to_key, to_slot, id, value, depth + 1);
  }
}

// Takes a removed chain out of the carry map by linking its sources straight to its successors.
// With A to [B, C] and B to [C, D], forgetting B leaves A to [C, D]; the second C is dropped as a
// duplicate.
void Supervisor::forget_carries(std::uint64_t key) {
  // A slot that carried into this chain carries on into the chains that took
  // this chain's slots over: a set confirmed there later still reaches them.
  for (auto& [from, to] : carried_to_) {
    // The chain's own entries are left alone in this loop, because they are what the other lists
    // are being joined to.
    if (from.first == key) continue;
    std::vector<SlotKey> next;
    const auto add = [&](const SlotKey& k) {
      if (k.first != key && std::find(next.begin(), next.end(), k) == next.end()) next.push_back(k);
    };
    for (const auto& k : to) {
      if (k.first != key) add(k);
      else if (const auto it = carried_to_.find(k); it != carried_to_.end())
        for (const auto& n : it->second) add(n);
    }
    to = std::move(next);
  }
  // A param.set to this chain that is still unanswered may yet be confirmed, and its value then
  // needs the chain's own links. They stay until on_param_set calls this again with nothing
  // outstanding.
  bool asked = false;
  const auto set_of_this = [&](const Pending& p) { return p.kind == Pending::Kind::ParamSet && p.key == key; };
  if (child_) {
    for (const auto& [id, p] : child_->inflight) asked = asked || set_of_this(p);
    // A set still waiting to be written awaits its answer too.
    for (const auto& o : child_->out) asked = asked || set_of_this(o.pending);
  }
  // Lists that ended up empty are removed for any chain; the chain's own lists go only when no set
  // is awaited.
  std::erase_if(carried_to_, [&](const auto& kv) { return kv.second.empty() || (!asked && kv.first.first == key); });
}

void Supervisor::on_slot_enabled(const codec::Frame& f) {
  auto r = codec::parse_meta<codec::SlotEnabledReply>(f.meta);
  // A refusal is only logged and no slot record is changed. A reply that does not parse is passed
  // over.
  if (r && !r->ok)
    qor_ffi::console::err("qor-bridge: slot.setEnabled chain {} slot {} answered ok: false (no such chain or slot)",
                          r->chainKey, r->slot);
}

void Supervisor::on_log_set(const codec::Frame& f, const Pending& p) {
  auto& g = qor_log::drainer::g_child_log_set;
  if ((f.flags & codec::kFlagError) != 0) {
    std::string reason;
    // The child's message is cut to 160 characters before it goes to the console and the log.
    if (auto e = codec::parse_meta<codec::ErrorReply>(f.meta)) reason = params::cut_chars(e->message, 160);
    ctr_.log_set_refused.fetch_add(1, std::memory_order_relaxed);
    g.refused.fetch_add(1, std::memory_order_relaxed);
    qor_ffi::console::err("qor-bridge: WARNING: the plugin-host child refused log.set {:#018x}: {}", p.levels, reason);
    QOR_LOG_EMIT(qor_log::Area::Bridge, qor_log::Level::Warn, "bridge.logSetRefused",
                 {{"levels", qor_log::describe(p.levels)}, {"reason", reason}});
    return;
  }
  auto r = codec::parse_meta<codec::LogSetReply>(f.meta);
  // An unreadable reply counts as neither applied nor mismatched, so `sent` can exceed the sum of
  // the other counters.
  if (!r) return;
  // The child reports the levels it now uses. Comparing them with the levels kept in the Pending
  // shows whether they took effect as sent.
  if (r->levels == p.levels) {
    ctr_.log_set_applied.fetch_add(1, std::memory_order_relaxed);
    g.applied.fetch_add(1, std::memory_order_relaxed);
  } else {
    ctr_.log_set_mismatch.fetch_add(1, std::memory_order_relaxed);
    g.mismatch.fetch_add(1, std::memory_order_relaxed);
    QOR_LOG_EMIT(qor_log::Area::Bridge, qor_log::Level::Warn, "bridge.logSetMismatch",
                 {{"sent", qor_log::describe(p.levels)}, {"applied", qor_log::describe(r->levels)}});
  }
}

// ---- events from the child ----

void Supervisor::on_event(const codec::Frame& f) {
  using namespace codec::kind;
  // Chain events are taken by chain_event. An event left for the switch below whose meta does not
  // parse is dropped without a protocol fault.
  if (chain_event(f)) return;
  switch (f.kind) {
    case kEditorClosed: {
      auto e = codec::parse_meta<codec::EditorClosed>(f.meta);
      if (!e) return;
      // The closing event carries the plugin's state, which is handled as a read outside any
      // burst. It has to run while editor_open is still set, so that this state is reported as
      // touched; the flag is cleared only afterwards.
      read_arrived(e->chainKey, e->slot, e->childGen, share(f.blob), false, 0);
      if (auto* s = slot_of(e->chainKey, e->slot)) {
        s->editor_open = false;
        emit(ev::EditorClosed{e->chainKey, e->slot});
      }
      return;
    }
    case kEditorAvailability: {
      auto e = codec::parse_meta<codec::EditorRef>(f.meta);
      if (!e || !e->slot) return;
      if (auto* s = slot_of(e->chainKey, *e->slot)) {
        // An editor reported as unavailable is also no longer open, so it stops keeping the
        // generations poll alive.
        s->editor_open = s->has_editor = false;
        emit(ev::EditorUnavailable{e->chainKey, *e->slot});
      }
      return;
    }
    case kLatencyChanged: {
      auto e = codec::parse_meta<codec::LatencyChanged>(f.meta);
      if (!e) return;
      auto it = chains_.find(e->chainKey);
      if (it == chains_.end()) return;
      // The reported latency is capped and stored first, so the chain keeps it even when there is
      // no link to send an event with.
      it->second.latency = std::min(e->latency, kMaxLatency);
      if (auto link = link_of(e->chainKey)) emit(ev::LatencyChanged{std::move(link), e->chainKey});
      return;
    }
    default: return;  // chain.unloaded, state.verified, log and scanned have no effect here
  }
}

// ---- emit ----

namespace {
using qor_log::Area;
using qor_log::Level;

// Writes at most one log record per event; a type without a branch here is logged nowhere. Reads
// and parameter events record only chain and slot, never the bytes or values, and a quarantined
// plugin is logged through Value::hashed.
void log_event(const Event& e) {
  std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ev::ChildUp>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Info, "bridge.childUp", {{"pid", x.pid}, {"incarnation", x.incarnation}});
        } else if constexpr (std::is_same_v<T, ev::ChainReady>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Debug, "bridge.chainReady",
                       {{"chain", x.key},
                        {"slots", static_cast<std::uint64_t>(x.slots.size())},
                        {"incarnation", x.incarnation}});
        } else if constexpr (std::is_same_v<T, ev::ChainDown>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Warn, "bridge.chainDown",
                       {{"chain", x.key}, {"reason", qor_log::Value::fixed(x.reason.word())}});
        } else if constexpr (std::is_same_v<T, ev::StateApplied>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Debug, "bridge.stateApplied",
                       {{"chain", x.key}, {"slot", x.slot}, {"generation", x.generation}, {"ok", x.ok}});
        } else if constexpr (std::is_same_v<T, ev::StateRead> || std::is_same_v<T, ev::ParamList> ||
                             std::is_same_v<T, ev::ParamSet>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Trace, "bridge.read", {{"chain", x.key}, {"slot", x.slot}});
        } else if constexpr (std::is_same_v<T, ev::StateTooLarge>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Info, "bridge.stateTooLarge",
                       {{"chain", x.key}, {"slot", x.slot}, {"bytes", x.bytes}});
        } else if constexpr (std::is_same_v<T, ev::PreparedFresh>) {
          QOR_LOG_EMIT(Area::Bridge, x.ok ? Level::Info : Level::Warn, "bridge.preparedFresh",
                       {{"chain", x.key}, {"ok", x.ok}, {"ms", x.ms}});
        } else if constexpr (std::is_same_v<T, ev::Moved>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Trace, "bridge.moved",
                       {{"slots", static_cast<std::uint64_t>(x.entries.size())}});
        } else if constexpr (std::is_same_v<T, ev::Burst>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Debug, "bridge.burst", {{"token", x.token}});
        } else if constexpr (std::is_same_v<T, ev::Quarantined>) {
          QOR_LOG_EMIT(
              Area::Bridge, Level::Warn, "bridge.quarantined",
              {{"chain", x.key}, {"slot", x.slot}, {"plugin", qor_log::Value::hashed(x.plugin)}, {"op", x.op}});
        } else if constexpr (std::is_same_v<T, ev::EditorClosed>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Debug, "bridge.editorClosed", {{"chain", x.key}, {"slot", x.slot}});
        } else if constexpr (std::is_same_v<T, ev::EditorGone>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Info, "bridge.editorGone", {{"chain", x.key}, {"slot", x.slot}});
        } else if constexpr (std::is_same_v<T, ev::EditorUnavailable>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Info, "bridge.editorUnavailable", {{"chain", x.key}, {"slot", x.slot}});
        } else if constexpr (std::is_same_v<T, ev::HostRestarted>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Warn, "bridge.hostRestarted",
                       {{"reason", qor_log::Value::fixed(x.reason.word())},
                        {"slots", static_cast<std::uint64_t>(x.slots.size())}});
        } else if constexpr (std::is_same_v<T, ev::Exhausted>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Error, "bridge.exhausted");
        } else if constexpr (std::is_same_v<T, ev::Parked>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Debug, "bridge.parked", {{"chain", x.key}});
        } else if constexpr (std::is_same_v<T, ev::Unparked>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Debug, "bridge.unparked",
                       {{"chain", x.key}, {"group", static_cast<std::uint64_t>(x.group)}});
        } else if constexpr (std::is_same_v<T, ev::DepthChange>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Debug, "bridge.depthChange", {{"chain", x.key}});
        } else if constexpr (std::is_same_v<T, ev::LatencyChanged>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Debug, "bridge.latencyChanged", {{"chain", x.key}});
        } else if constexpr (std::is_same_v<T, ev::StateRefused>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Warn, "bridge.stateRefused",
                       {{"chain", x.key}, {"slot", x.slot}, {"generation", x.generation}});
        } else if constexpr (std::is_same_v<T, ev::SlotReactivated>) {
          QOR_LOG_EMIT(Area::Bridge, Level::Info, "bridge.slotReactivated",
                       {{"chain", x.key}, {"slot", x.slot}, {"stall", x.stall}});
        } else if constexpr (std::is_same_v<T, ev::ChildExited>) {
          // The level depends on the exact text "Exited(0)" that exit_text puts in the status. If
          // that wording changes, clean exits would be logged as warnings.
          QOR_LOG_EMIT(Area::Bridge, x.status == "Exited(0)" ? Level::Info : Level::Warn, "bridge.childExited",
                       {{"pid", x.pid}, {"status", x.status}});
        }
      },
      e);
}
}  // namespace

// The event is logged first, because sending moves it away. Without a channel it is still logged,
// and the result of the send is ignored, so no caller learns whether it was delivered.
void Supervisor::emit(Event event) {
  log_event(event);
  if (events_) (void)events_->send(std::move(event));
}

}  // namespace qor_bridge::supervisor
