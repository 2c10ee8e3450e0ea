// Plugin state reads: from the live host when it hosts the slot (one second
// at most), else from the package (ten seconds), else no state; each answer
// is converted to the older form on the worker. Control thread only.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/plugins/ext_plugins.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::ext_plugins {

namespace {

using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;
namespace sv = qor_bridge::supervisor;

// Each waiting read is one entry in a shared pending list and moves through stages: Host waits for
// the live bridge, Stored for the package writer, Export for the worker's conversion. read_state
// picks the first stage or answers at once; on_event only marks Host entries, while tick,
// states_read and wake take an entry out and either answer it or queue its successor. The reply
// travels inside the entry and is handed on only once the next step has accepted the work, so a
// step that fails can still answer with an error.
constexpr auto kHostTime = std::chrono::seconds(1);
// Applies to the Stored and Export stages separately, so a read that goes through all three stages
// may be given 1 + 10 + 10 seconds in total.
constexpr auto kReadTime = std::chrono::seconds(10);

Pending& pending(PluginDesk& d) { return d.slot_reads.pending; }

// Answers a Stored or Export entry whose deadline passed; a Host entry that times out falls back
// to the package instead.
RpcError unfinished() {
  return RpcError::typed("ENGINE_BUSY", "The plugin state read did not finish; retry",
                         Value(Object{{"retryable", Value(true)}}));
}

SlotFormat format_of(const qor_model::types::External& x) {
  // Every format other than Au is treated as Vst3.
  return x.format == qor_model::types::PluginFormat::Au ? SlotFormat::Au : SlotFormat::Vst3;
}

// bus_fx_answer reads "dry" and "wet" back out of this object for its digest, so renaming those
// keys would turn both levels into 0 there.
Value host_json(const qor_model::types::External& x) {
  return Value(Object{{"automated", Value(Object{{"dry", Value(false)}, {"wet", Value(false)}})},
                      {"dry", Value(static_cast<double>(x.dry))},
                      {"wet", Value(static_cast<double>(x.wet))}});
}

/// The reply of the call, kept for a later answer.
std::unique_ptr<qor_wire::service::Reply> take(std::optional<qor_wire::service::Reply>& reply) {
  if (!reply) return nullptr;
  auto out = std::make_unique<qor_wire::service::Reply>(std::move(*reply));
  // A moved-from optional still holds a value, so it is reset to show the caller that the reply is
  // gone.
  reply.reset();
  return out;
}

// With no reply the result is dropped, so callers need not check whether one was ever taken.
void finish(Cx& cx, std::unique_ptr<qor_wire::service::Reply> reply, control::Result r) {
  if (reply) cx.answer(std::move(*reply), std::move(r));
}

/// Reads the stored state through the package writer.
std::expected<void, RpcError> stored(Session& s, PluginDesk& d, std::unique_ptr<qor_wire::service::Reply>& reply,
                                     const std::string& state_ref, Form& form) {
  // The writer gets this number as its ticket, and states_read finds the entry by it.
  const std::uint64_t seq = next_seq(d);
  if (auto sent = control::send(s, writer::msg::PluginStates{{state_ref}, true, seq}); !sent)
    return std::unexpected(sent.error());
  // Reached only after the send was accepted: on the error path above, reply and form still belong
  // to the caller, which has to answer.
  pending(d).reads.push_back(
      StateRead{StateRead::Stored{}, std::move(form), std::move(reply), s.now() + kReadTime, seq});
  return {};
}

/// Queues the conversion of `input` for the answer.
std::expected<void, RpcError> answer_with(Session& s, PluginDesk& d, Cx& cx,
                                          std::unique_ptr<qor_wire::service::Reply>& reply, Form& form, Input input) {
  const std::uint64_t seq = next_seq(d);
  RawWorker* w = raw_worker(s, d);
  if (w == nullptr) return std::unexpected(busy());
  // The job gets a copy of the form, because the original must stay whole if the offer is refused.
  Job job = ExportJob{std::move(input), form, seq};
  switch (w->offer(job)) {
    case Channel<Job>::Offer::Sent: break;
    case Channel<Job>::Offer::Full: return std::unexpected(busy());
    case Channel<Job>::Offer::Closed: worker_lost(d, cx); return std::unexpected(busy());
  }
  // The entry is recorded under the job's number, which wake matches against the finished export.
  // As in stored, the reply is moved only here, so a refused offer leaves it with the caller.
  pending(d).reads.push_back(
      StateRead{StateRead::Export{}, std::move(form), std::move(reply), s.now() + kReadTime, seq});
  return {};
}

/// The shared read: the live host first, then the package, then no state.
control::Result read_state(Session& s, PluginDesk& d, Cx& cx, Call& c, const qor_model::types::Slot& slot, Form form,
                           std::optional<Location> given = std::nullopt) {
  const auto* x = std::get_if<qor_model::types::External>(&slot.kind);
  if (x == nullptr) return none(form);
  // Checked only on entry; later stages replace an entry with one successor and do not test the
  // limit again.
  if (reads_waiting(d) >= kMaxWaiting) return std::unexpected(busy());
  std::optional<std::string> state_ref;
  if (x->state_ref) state_ref = x->state_ref->str();
  auto& live = d.live_host.bridge;
  // A given location is used as it is, without the loaded checks of hosted_at. If a capture of
  // this place is in flight, the host is not asked and the read goes to the package.
  if (const auto at = given ? given : hosted_at(d, slot.id);
      at && live && live->running() && !capture_reading(d, *at, state_ref)) {
    if (!live->bridge->send(sv::cmd::GetState{at->key, at->slot})) {
      auto reply = take(c.reply);
      // The null bytes mean that the host has not replied yet. The state reference is kept in the
      // entry so that tick can fall back to the package without looking the slot up again.
      pending(d).reads.push_back(StateRead{StateRead::Host{state_ref, at->key, at->slot, nullptr}, std::move(form),
                                           std::move(reply), s.now() + kHostTime, next_seq(d)});
      // The reply has already been taken, so this empty value is not the state; the real answer
      // goes out through finish.
      return Value();
    }
  }
  if (!state_ref) return none(form);
  auto reply = take(c.reply);
  if (auto r = stored(s, d, reply, *state_ref, form); !r) {
    // The call no longer holds its reply at this point, so the error has to go through finish
    // rather than the return value.
    finish(cx, std::move(reply), std::unexpected(r.error()));
  }
  return Value();
}

}  // namespace

RpcError busy() {
  return RpcError::typed("ENGINE_BUSY", "Too many plugin state reads are waiting; retry",
                         Value(Object{{"retryable", Value(true)}}));
}

std::size_t reads_waiting(const PluginDesk& d) {
  // Digests and state reads share one limit, while waiting raw sets are not counted.
  return d.slot_reads.digests.size() + d.slot_reads.pending.reads.size();
}

// Host, Stored and Export entries draw from the same counter, so a read gets a new number at each
// stage and a late message for an earlier stage finds no match.
std::uint64_t next_seq(PluginDesk& d) { return d.slot_reads.next_ticket++; }

control::Result get_raw_state(Session& s, PluginDesk& d, Cx& cx, Call& c, const qor_model::types::Slot& slot) {
  // The slot must already be known to be External, since std::get throws on any other kind;
  // read_bus_fx_state tests for this instead.
  const auto& x = std::get<qor_model::types::External>(slot.kind);
  Form form;
  form.kind = Form::Kind::Raw;
  form.format = format_of(x);
  form.host = host_json(x);
  return read_state(s, d, cx, c, slot, std::move(form));
}

control::Result get_value_tree_state(Session& s, PluginDesk& d, Cx& cx, Call& c, const qor_model::types::Slot& slot) {
  const auto& x = std::get<qor_model::types::External>(slot.kind);
  Form form;
  form.kind = Form::Kind::ValueTree;
  form.format = format_of(x);
  form.node = slots::value_tree_node(slot, x);
  return read_state(s, d, cx, c, slot, std::move(form));
}

control::Result read_bus_fx_state(Session& s, PluginDesk& d, Cx& cx, Call& c, const qor_model::types::Slot& slot,
                                  Location at) {
  const auto* x = std::get_if<qor_model::types::External>(&slot.kind);
  if (x == nullptr) return bus_fx_answer(std::nullopt, Value());
  Form form;
  form.kind = Form::Kind::BusFx;
  form.format = format_of(*x);
  form.host = host_json(*x);
  return read_state(s, d, cx, c, slot, std::move(form), at);
}

void states_read(Session& s, PluginDesk& d, Cx& cx, StatesRead r) {
  auto& reads = pending(d).reads;
  const auto it = std::find_if(reads.begin(), reads.end(), [&](const StateRead& x) { return x.seq == r.ticket; });
  // A late answer for a read already answered is dropped.
  if (it == reads.end()) return;
  StateRead read = std::move(*it);
  *it = std::move(reads.back());
  reads.pop_back();
  // One reference was requested, so only the first item is looked at. A missing item, an error or
  // an empty text ends in the answer without a state.
  auto* item = r.items.empty() ? nullptr : &r.items.front();
  if (const auto* error = item ? std::get_if<std::string>(item) : nullptr) {
    qor_ffi::console::err("qor-core: plugin.getRawState: the stored state is unreadable: {}", *error);
  } else if (auto* state = item ? std::get_if<StateItem>(item) : nullptr) {
    if (auto* text = std::get_if<StateItem::Read>(&state->v); text && !text->base64.empty()) {
      if (auto q = answer_with(s, d, cx, read.reply, read.form, std::move(text->base64)); !q)
        finish(cx, std::move(read.reply), std::unexpected(q.error()));
      return;
    }
  }
  finish(cx, std::move(read.reply), none(read.form));
}

// Returns true when the value was one of this module's types, even if nothing waits for it any
// more, and false when it belongs to someone else.
bool wake(Session& s, PluginDesk& d, Cx& cx, std::any& value) {
  if (auto* dec = std::any_cast<RawDecoded>(&value)) {
    auto& sets = pending(d).raw_sets;
    const auto it = std::find_if(sets.begin(), sets.end(), [&](const RawSet& w) { return w.seq == dec->seq; });
    if (it == sets.end()) return true;
    RawSet set = std::move(*it);
    sets.erase(it);
    set.result = std::move(dec->result);
    pending(d).decoded.push_back(std::move(set));
    raw_ready(s, d, cx);
    return true;
  }
  if (auto* x = std::any_cast<Exported>(&value)) {
    auto& reads = pending(d).reads;
    const auto it = std::find_if(reads.begin(), reads.end(), [&](const StateRead& r) { return r.seq == x->seq; });
    // tick may already have answered this read as unfinished, in which case the late export is
    // dropped.
    if (it == reads.end()) return true;
    auto reply = std::move(it->reply);
    *it = std::move(reads.back());
    reads.pop_back();
    finish(cx, std::move(reply), std::move(x->answer));
    return true;
  }
  return false;
}

void tick(Session& s, PluginDesk& d, Cx& cx) {
  raw_ready(s, d, cx);
  auto& reads = pending(d).reads;
  if (reads.empty()) return;
  const auto now = s.now();
  for (std::size_t i = 0; i < reads.size();) {
    auto* host = std::get_if<StateRead::Host>(&reads[i].what);
    // An entry stays while its deadline is ahead, unless it is a Host entry whose bytes have
    // arrived. A deadline equal to now counts as passed, which is what on_event relies on to force
    // the fallback.
    if (reads[i].deadline > now && (host == nullptr || !host->bytes)) {
      ++i;
      continue;
    }
    StateRead read = std::move(reads[i]);
    // The index is not advanced, because the former last entry now sits here and needs its own
    // check. Successors appended during the loop are visited too, but their deadline is ten
    // seconds ahead, so they are stepped over.
    reads[i] = std::move(reads.back());
    reads.pop_back();
    std::expected<void, RpcError> r;
    // After the move above the pointer is good only for this null test; the host data is taken
    // from the local copy instead.
    if (host == nullptr) {
      finish(cx, std::move(read.reply), std::unexpected(unfinished()));
      continue;
    }
    auto& h = std::get<StateRead::Host>(read.what);
    // Bytes win over an expired deadline: a host reply that came in just in time is still used.
    // Only without them does the package, and then the empty answer, get its turn.
    if (h.bytes) r = answer_with(s, d, cx, read.reply, read.form, std::move(h.bytes));
    else if (h.state_ref) r = stored(s, d, read.reply, *h.state_ref, read.form);
    else finish(cx, std::move(read.reply), none(read.form));
    if (!r) finish(cx, std::move(read.reply), std::unexpected(r.error()));
  }
}

// Only marks entries, since it has no context to answer with; the next tick acts on the marks.
void on_event(Session& s, PluginDesk& d, const sv::Event& event) {
  auto& reads = pending(d).reads;
  if (reads.empty()) return;
  const auto now = s.now();
  // Without a slot every read of the chain matches. Several reads waiting on the same place are
  // all served by a single event.
  const auto each = [&](std::uint64_t key, std::optional<std::uint32_t> slot, auto&& act) {
    for (auto& r : reads)
      if (auto* h = std::get_if<StateRead::Host>(&r.what); h && h->key == key && (!slot || h->slot == *slot))
        act(r, *h);
  };
  // Setting the deadline to now makes the next tick treat the read as timed out.
  const auto fall_back = [&](StateRead& r, StateRead::Host&) { r.deadline = now; };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sv::ev::ChainDown>) {
          each(x.key, std::nullopt, fall_back);
        } else if constexpr (std::is_same_v<T, sv::ev::StateRead>) {
          // A read without bytes (the host could not read the state whole)
          // is answered from the package at once.
          each(x.key, x.slot, [&](StateRead& r, StateRead::Host& h) {
            if (!x.bytes) fall_back(r, h);
            else if (!h.bytes) h.bytes = x.bytes;
          });
        } else if constexpr (std::is_same_v<T, sv::ev::StateRefused> || std::is_same_v<T, sv::ev::StateTooLarge>) {
          // A state the host could not send (refused, or over the 64 MiB a
          // frame carries) is answered from the package at once.
          each(x.key, x.slot, fall_back);
        }
      },
      event);
}

}  // namespace qor_engine_core::ext_plugins
