// The finished reads become document edits: each instance's newest read is
// checked, its bytes stored as a "plugin-state" blob and the slot pointed at
// it with a "plugin.setStateRef" under the owner tag, in one writer message
// with the blobs. Also the checks a read passes and the outcome of a state
// lost at a chain swap.
#include "plugin_capture/apply.hpp"

#include <algorithm>

#include "control/state.hpp"
#include "plugin_capture/internal.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_ffi/console.hpp"
#include "qor_model/intent/create.hpp"
#include "qor_package/hash.hpp"

namespace qor_engine_core::plugin_capture {

namespace {

namespace mt = qor_model::types;
using qor_json::Object, qor_json::Value, qor_json::Array;

// A slot gets four tries in a row and the fifth failure gives up. Unreadable states and refused
// writes are counted apart, in degraded_counts and refusal_counts.
constexpr std::uint32_t kRetryLimit = 4;

// A read that passed the checks, kept until its owner tag's group is submitted.
struct Member {
  Uuid slot;
  Read read;
  // The document's reference as it was before this capture. The chain tables get it back when the
  // write is refused.
  std::optional<BlobRef> before;
  BlobRef ref;
  // How many parts the state holds, 1 or 2. Once written, it becomes the least that a later read
  // of the slot must have.
  std::uint8_t form = 0;
};

struct Ids final : qor_model::create::IdSource {
  Uuid mint() override { return control::mint(); }
};

// For a read whose state needs no write of its own. The slot leaves the moved and stale sets only
// when settle_marks answers 2; on another answer it stays moved and a later save point still sees
// it.
void settle_written(control::Engine& e, const Uuid& slot, const Read& r) {
  auto& c = e.capture;
  if (settle_marks(e, slot, {{Instance{r.key, r.slot}, true, r.seq}}) != 2) return;
  c.moved_slots.erase(slot);
  if (c.stale_slots.erase(slot) > 0) c.stale_dirty = true;
}

// Asks the instance again for the first four failures in a row. On the fifth it drops the count,
// so that a later failure starts from one again, settles the read as if it were written and marks
// the slot stale, because the document keeps an older state.
void degraded_read(control::Engine& e, const Uuid& slot, const Read& r) {
  auto& c = e.capture;
  ++c.skipped;
  const std::uint32_t n = ++c.degraded_counts[slot];
  if (n <= kRetryLimit) {
    remark(e, r.key, r.slot);
    return;
  }
  c.degraded_counts.erase(slot);
  if (settle_marks(e, slot, {{Instance{r.key, r.slot}, true, r.seq}}) == 2) c.moved_slots.erase(slot);
  if (c.stale_slots.insert(slot).second) c.stale_dirty = true;
  // The pair goes into notice_set first, so a slot that keeps failing does not repeat the notice
  // while its pair is there.
  if (e.live_process.notice_set.insert({slot, "pluginStateUnreadable"}).second && e.owner)
    e.owner->push_notice(
        Value(Object{{"kind", Value("pluginStateUnreadable")},
                     {"reason", Value("the plugin's state could not be read whole; the slot keeps its stored state")},
                     {"slotId", Value(slot.str())}}));
}

/// The document's external slot and whether its scene is a deck clone.
std::optional<std::pair<std::optional<BlobRef>, bool>> doc_slot(const control::Engine& e, const Uuid& id) {
  // The two optionals mean different things: an empty outer one says that the document has no such
  // external slot, an empty inner one that the slot is there but has no stored state yet.
  const auto& p = e.proj->document.project;
  if (!p) return std::nullopt;
  for (const auto& [deck, scene] : p->scenes()) {
    auto in_chain = [&](const mt::Chain& chain) -> std::optional<std::pair<std::optional<BlobRef>, bool>> {
      for (const auto& s : chain)
        if (s->id == id) {
          const auto* x = std::get_if<mt::External>(&s->kind);
          if (x == nullptr) return std::nullopt;
          return std::pair{x->state_ref, scene->is_deck_clone()};
        }
      return std::nullopt;
    };
    for (const auto& t : scene->tracks)
      if (auto got = in_chain(t->chain)) return got;
    for (const auto& b : scene->buses)
      if (auto got = in_chain(b->chain)) return got;
  }
  return std::nullopt;
}

bool writable(const control::Engine& e) { return e.proj && e.proj->path && !e.proj->read_only(); }

}  // namespace

// Works in two passes. The first drops each read, asks for it again or puts it in a group by owner
// tag; the second submits each group as one command and then updates the capture's books for
// success or refusal. `cx` may be null, as it is at the stop.
void apply_reads(control::Engine& e, Cx* cx, bool writer_flag, bool throttle) {
  auto& c = e.capture;
  // The queue is emptied before any check, so a read is never applied twice. What an early return
  // leaves behind must be asked for again with remark.
  const auto reads = newest_reads(std::exchange(c.pending_reads, {}));
  // Noted ahead of the early returns below: a read that is asked for again may come back without
  // its edited flag, and the slot would then be written under the wrong tag.
  for (const auto& r : reads)
    if (r.edited)
      if (const auto s = slot_of(e, Instance{r.key, r.slot})) c.touched_slots.insert(*s);
  if (!writable(e)) return;
  // While the engine or the writer is busy the reads are asked for again
  // rather than refused and counted against the slots.
  if (e.busy || e.proj->pending_arr || e.arr_render.holders() > 0) {
    for (const auto& r : reads) remark(e, r.key, r.slot);
    return;
  }
  const std::uint64_t incarnation = e.live_host.bridge ? e.live_host.incarnation : 0;
  const auto now = e.now();
  std::map<std::string, std::vector<Member>> groups;
  for (const auto& r : reads) {
    const Instance at{r.key, r.slot};
    const auto slot = slot_of(e, at);
    // Neither a chain table, the pending swap nor a watch names this instance, so there is no slot
    // to write to.
    if (!slot) continue;
    const auto found = doc_slot(e, *slot);
    if (!found) {
      // The slot has left the document. Its moved mark goes too, or each save point would go on
      // marking it stale.
      c.moved_slots.erase(*slot);
      continue;
    }
    const auto& [stored, deck_clone] = *found;
    if (r.edited) c.touched_slots.insert(*slot);
    // A swap or a watch is waiting for this instance's state, which also exempts the read from the
    // two-second spacing below.
    const bool owed = (c.swap && c.swap->owed.contains(at)) || c.watches.contains(at);
    if (owed) {
      const auto mark = c.move_marks.find(at);
      // A read answers a move only if it is not older than it. With a mark of 7, a read of
      // sequence 6 leaves the watch owed and one of sequence 7 settles it; without a mark any read
      // will do.
      const bool covers = mark == c.move_marks.end() || mark->second <= r.seq;
      if (covers && c.swap && c.swap->owed.contains(at)) c.swap->answered_gen[at] = r.seq;
      if (const auto w = c.watches.find(at); w != c.watches.end() && covers) w->second.owed = false;
    }
    // 0: no container, or one without a part.
    const std::uint8_t parts = r.bytes ? state_parts(*r.bytes).value_or(0) : 0;
    const auto wf = c.written_forms.find(*slot);
    // A state with fewer parts than the one last written is refused. After a VST3 state with
    // component and controller (2), a read with the component alone (1) counts as degraded and
    // does not replace the full one. The test for zero parts also guarantees that the bytes exist
    // for the code further down.
    if (!cheap_ok(e, r, *slot, incarnation) || parts == 0 || (wf != c.written_forms.end() && parts < wf->second)) {
      degraded_read(e, *slot, r);
      continue;
    }
    // One good read ends the run of failures.
    c.degraded_counts.erase(*slot);
    if (c.in_flight(r.key, r.slot, stored)) {
      ++c.skipped;
      remark(e, r.key, r.slot);
      continue;
    }
    // With 12 already captured, a read of 12 or 11 brings nothing new, so its marks are settled
    // without a write.
    if (const auto cs = c.captured_seq.find(at); cs != c.captured_seq.end() && cs->second >= r.seq) {
      ++c.skipped;
      settle_written(e, *slot, r);
      continue;
    }
    const auto ref = state_ref_of(r);
    if (!ref) {
      degraded_read(e, *slot, r);
      continue;
    }
    // The name is made from the digest of the bytes, so equal names mean an unchanged state and no
    // edit is needed. Noting the sequence lets a repeat of this read stop at the check above,
    // before its reference is built.
    if (stored && stored->str() == ref->str()) {
      ++c.skipped;
      c.captured_seq[at] = r.seq;
      settle_written(e, *slot, r);
      continue;
    }
    // One slot's captures are spaced two seconds apart while nothing waits
    // for them.
    if (throttle && !owed)
      if (const auto last = c.last_capture.find(*slot);
          last != c.last_capture.end() &&
          std::chrono::duration_cast<std::chrono::seconds>(now - last->second).count() <= 1) {
        // The elapsed time is cut to whole seconds, so a count of 1 covers everything below two:
        // 1.9 s is put off, 2.0 s is written. The read itself is dropped and the instance asked
        // again.
        ++c.skipped;
        remark(e, r.key, r.slot);
        const bool was = c.moved_since.has_value();
        if (!was) c.moved_since = now;
        const auto spaced = last->second + std::chrono::seconds(2) - std::chrono::seconds(2);
        c.moved_at = std::max({was ? c.moved_at : now, now, spaced});
        continue;
      }
    // A command carries a single tag, so slots with different owners cannot share one.
    groups[std::string(owner_tag(deck_clone, c.touched_slots.contains(*slot)))].push_back(
        Member{*slot, r, stored, *ref, parts});
  }
  for (auto& [tag, members] : groups) {
    Array intents;
    std::vector<writer::StateBlob> blobs;
    for (const auto& m : members) {
      intents.push_back(
          qor_model::create::member("plugin.setStateRef",
                                    Value(Object{{"slotId", Value(m.slot.str())}, {"stateRef", Value(m.ref.str())}})));
      blobs.push_back(
          writer::StateBlob{std::make_shared<const std::string>(reinterpret_cast<const char*>(m.read.bytes->data()),
                                                                m.read.bytes->size()),
                            m.ref.str()});
      // The chain tables learn the new reference before the command is submitted; the refusal
      // branch below must therefore put `before` back for each member.
      e.composition_chains.captured(m.slot, m.ref, m.read.key);
      e.arrangement_chains.captured(m.slot, m.ref, m.read.key);
      e.live_process.seed(m.ref, m.read.bytes);
    }
    Ids ids;
    // Several slots go into one batch, so the group is accepted or refused by a single answer.
    auto command =
        members.size() == 1
            ? qor_model::create::create("plugin.setStateRef",
                                        Value(Object{{"slotId", Value(members[0].slot.str())},
                                                     {"stateRef", Value(members[0].ref.str())}}),
                                        ids)
            : qor_model::create::create("intent.batch", Value(Object{{"intents", Value(std::move(intents))}}), ids);
    // A command that could not be built takes the same path as one that was refused.
    std::expected<void, qor_wire::codes::RpcError> done =
        command ? control::submit_capture(e, cx, std::move(*command), tag, std::move(blobs), writer_flag)
                : std::unexpected(control::model_rpc(command.error()));
    if (!done) {
      qor_ffi::console::err("qor-core: a plugin-state capture was not written ({}): its slots stay moved",
                            done.error().message);
      for (const auto& m : members) {
        e.composition_chains.captured(m.slot, m.before, m.read.key);
        e.arrangement_chains.captured(m.slot, m.before, m.read.key);
        ++c.skipped;
        const std::uint32_t n = ++c.refusal_counts[m.slot];
        if (n <= kRetryLimit) {
          remark(e, m.read.key, m.read.slot);
          // remark marks the slot moved only when the key's current table entry holds it; this
          // line also covers a replaced instance.
          c.moved_slots.insert(m.slot);
          continue;
        }
        c.refusal_counts.erase(m.slot);
        // The order matters: settle_written may take the slot out of the stale set, so the stale
        // mark is set after it.
        settle_written(e, m.slot, m.read);
        if (c.stale_slots.insert(m.slot).second) c.stale_dirty = true;
        qor_ffi::console::err(
            "qor-core: plugin slot {}: its state capture was refused {} times in a row: the edit since its last "
            "capture "
            "is lost",
            m.slot.str(), n);
        if (e.owner)
          e.owner->push_notice(Value(
              Object{{"kind", Value("pluginStateLost")},
                     {"reason", Value("the plugin's state could not be written; the slot keeps its stored state")},
                     {"slotId", Value(m.slot.str())}}));
      }
      continue;
    }
    for (const auto& m : members) {
      const Instance at{m.read.key, m.read.slot};
      // Anything but 2 leaves the slot moved and stale even though this state was written.
      const bool settled = settle_marks(e, m.slot, {{at, true, m.read.seq}}) == 2;
      c.refusal_counts.erase(m.slot);
      if (settled) c.moved_slots.erase(m.slot);
      // The touch is used up by this write. Unless the user touches the slot again, its next
      // capture goes out as "core:autosave:self".
      c.touched_slots.erase(m.slot);
      c.last_capture[m.slot] = now;
      c.captured_seq[at] = m.read.seq;
      c.host_refs[at] = m.ref;
      c.written_forms[m.slot] = m.form;
      ++c.captured;
      if (settled && c.stale_slots.erase(m.slot) > 0) c.stale_dirty = true;
      // A watch is dropped once it has a due time and its owed state has arrived; the write here
      // completes it.
      if (const auto w = c.watches.find(at); w != c.watches.end() && w->second.due && !w->second.owed)
        forget_watched(e, at.first, at.second);
      // The blob's name is "plugin-state/<digest>.bin".
      const std::string_view name = m.ref.str();
      // Takes the 64 hex digits of the SHA-256 digest after the slash. The rising counter records
      // which put of a digest was the latest.
      e.imports.latest_puts.insert_or_assign(std::string(name.substr(name.find('/') + 1, 64)), ++e.imports.puts);
    }
  }
  sync_stale(e);
}

std::vector<Read> newest_reads(std::vector<Read> reads) {
  // Ties keep their arrival order: the index is the last key.
  std::vector<std::size_t> order(reads.size());
  // Indexes are sorted in place of the reads, which hold more data and are moved once at the end.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const Read &a = reads[x], &b = reads[y];
    if (a.key != b.key) return a.key < b.key;
    if (a.slot != b.slot) return a.slot < b.slot;
    if (a.seq != b.seq) return a.seq > b.seq;
    return x < y;
  });
  std::vector<Read> out;
  // Within an instance the highest sequence sorts first, so the first of each run is kept.
  // Sequences 5, 9, 9 yield the 9 that arrived first.
  for (const std::size_t i : order)
    if (out.empty() || out.back().key != reads[i].key || out.back().slot != reads[i].slot)
      out.push_back(std::move(reads[i]));
  return out;
}

// None for bytes that do not decode and for a VST3 container with neither chunk. Other plugin
// formats count as one part, so the form check in apply_reads can compare them all as numbers.
std::optional<std::uint8_t> state_parts(std::span<const std::byte> bytes) {
  const auto state = qor_bridge::qorp::decode(bytes);
  if (!state) return std::nullopt;
  const auto* vst3 = std::get_if<qor_bridge::qorp::Vst3Chunks>(&*state);
  if (vst3 == nullptr) return 1;
  const auto n = static_cast<std::uint8_t>((vst3->component ? 1 : 0) + (vst3->controller ? 1 : 0));
  if (n == 0) return std::nullopt;
  return n;
}

// A digest that came with the read is taken as it is; the bytes are hashed only when there is
// none.
std::optional<BlobRef> state_ref_of(const Read& read) {
  std::string digest = read.digest;
  if (digest.empty())
    digest = qor_package::hash::sha256(
        read.bytes ? std::string_view(reinterpret_cast<const char*>(read.bytes->data()), read.bytes->size())
                   : std::string_view());
  return BlobRef::parse("plugin-state/" + digest + ".bin", "plugin-state");
}

// The deck test comes first, so a touched slot in a deck clone is still written as "core:deck".
std::string_view owner_tag(bool deck_clone, bool touched) {
  if (deck_clone) return "core:deck";
  return touched ? "core:autosave" : "core:autosave:self";
}

// Only reports: the line is logged in any case, the notice needs an owner. The capture's sets are
// left as they are.
void state_lost(control::Engine& e, const Uuid& slot, std::string_view reason) {
  qor_ffi::console::err("qor-core: plugin slot {}: the edit since its last capture is lost at a chain swap: {}",
                        slot.str(), reason);
  if (!e.owner) return;
  e.owner->push_notice(
      Value(Object{{"kind", Value("pluginStateLost")}, {"reason", Value(reason)}, {"slotId", Value(slot.str())}}));
}

}  // namespace qor_engine_core::plugin_capture
