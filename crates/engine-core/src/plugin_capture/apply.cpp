// The finished reads become document edits: each instance's newest read is
// checked, its bytes stored as a "plugin-state" blob and the slot pointed at
// it with a "plugin.setStateRef" under the owner tag, in one writer message
// with the blobs.
#include <fmt/format.h>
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

constexpr std::uint32_t kRetryLimit = 4;

struct Member {
  Uuid slot;
  Read read;
  std::optional<BlobRef> before;
  BlobRef ref;
  std::uint8_t form = 0;
  std::string digest;
};

struct Ids final : qor_model::create::IdSource {
  Uuid mint() override { return control::mint(); }
};

/// The slot's stored state is now `ref`: the chain that read it, and every
/// chain still to load or being replaced, hold it, so that nothing sends
/// the host the state it gave.
void captured(live_chains::LiveChains& t, const Uuid& slot, const std::optional<BlobRef>& ref, Key key) {
  for (auto& en : t.entries) {
    if (en.key != key && en.phase == 2 && en.reps().empty()) continue;
    for (std::uint32_t i = 0; i < en.slots.size(); ++i) {
      if (en.slots[i] != slot || i >= en.states.size()) continue;
      en.states[i] = ref;
      std::erase_if(en.state_reads, [&](const auto& r) { return r.first == i; });
      if (ref && en.phase != 2) en.state_reads.emplace_back(i, ref->str());
      std::erase(en.state_due, i);
    }
  }
}

void settle_written(control::Engine& e, const Uuid& slot, const Read& r) {
  auto& c = e.capture;
  if (settle_marks(e, slot, {{Instance{r.key, r.slot}, true, r.seq}}) != 2) return;
  c.moved_slots.erase(slot);
  if (c.stale_slots.erase(slot) > 0) c.stale_dirty = true;
}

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
  if (e.live_process.notice_set.insert({slot, "pluginStateUnreadable"}).second && e.owner)
    e.owner->push_notice(
        Value(Object{{"kind", Value("pluginStateUnreadable")},
                     {"reason", Value("the plugin's state could not be read whole; the slot keeps its stored state")},
                     {"slotId", Value(slot.str())}}));
}

/// The document's external slot and whether its scene is a deck clone.
std::optional<std::pair<std::optional<BlobRef>, bool>> doc_slot(const control::Engine& e, const Uuid& id) {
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

void apply_reads(control::Engine& e, Cx* cx, bool writer_flag, bool throttle) {
  auto& c = e.capture;
  auto reads = std::exchange(c.pending_reads, {});
  // Each instance keeps its newest read (two of one generation read one state).
  std::sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.slot != b.slot) return a.slot < b.slot;
    return a.seq > b.seq;
  });
  reads.erase(std::unique(reads.begin(), reads.end(),
                          [](const Read& a, const Read& b) { return a.key == b.key && a.slot == b.slot; }),
              reads.end());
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
    if (!slot) continue;
    const auto found = doc_slot(e, *slot);
    if (!found) {
      c.moved_slots.erase(*slot);
      continue;
    }
    const auto& [stored, deck_clone] = *found;
    if (r.edited) c.touched_slots.insert(*slot);
    const bool owed = (c.swap && c.swap->owed.contains(at)) || c.watches.contains(at);
    if (owed) {
      const auto mark = c.move_marks.find(at);
      const bool covers = mark == c.move_marks.end() || mark->second <= r.seq;
      if (covers && c.swap && c.swap->owed.contains(at)) c.swap->answered_gen[at] = r.seq;
      if (const auto w = c.watches.find(at); w != c.watches.end() && covers) w->second.owed = false;
    }
    const bool decoded = r.bytes && qor_bridge::qorp::decode(*r.bytes).has_value();
    const std::uint8_t form = decoded ? form_of(*r.bytes) : 0;
    const auto wf = c.written_forms.find(*slot);
    if (!cheap_ok(e, r, *slot, incarnation) || !decoded || form == 0 ||
        (wf != c.written_forms.end() && form < wf->second)) {
      degraded_read(e, *slot, r);
      continue;
    }
    c.degraded_counts.erase(*slot);
    if (c.in_flight(r.key, r.slot, stored)) {
      ++c.skipped;
      remark(e, r.key, r.slot);
      continue;
    }
    if (const auto cs = c.captured_seq.find(at); cs != c.captured_seq.end() && cs->second >= r.seq) {
      ++c.skipped;
      settle_written(e, *slot, r);
      continue;
    }
    const std::string digest =
        !r.digest.empty() ? r.digest
                          : qor_package::hash::sha256(
                                std::string_view(reinterpret_cast<const char*>(r.bytes->data()), r.bytes->size()));
    const auto ref = BlobRef::parse(fmt::format("plugin-state/{}.bin", digest), "plugin-state");
    if (!ref) {
      degraded_read(e, *slot, r);
      continue;
    }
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
        ++c.skipped;
        remark(e, r.key, r.slot);
        const bool was = c.moved_since.has_value();
        if (!was) c.moved_since = now;
        const auto spaced = last->second + std::chrono::seconds(2) - std::chrono::seconds(2);
        c.moved_at = std::max({was ? c.moved_at : now, now, spaced});
        continue;
      }
    const std::string tag = deck_clone                        ? "core:deck"
                            : c.touched_slots.contains(*slot) ? "core:autosave"
                                                              : "core:autosave:self";
    groups[tag].push_back(Member{*slot, r, stored, *ref, form, digest});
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
      captured(e.composition_chains, m.slot, m.ref, m.read.key);
      captured(e.arrangement_chains, m.slot, m.ref, m.read.key);
      e.live_process.seed(m.ref, m.read.bytes);
    }
    Ids ids;
    auto command =
        members.size() == 1
            ? qor_model::create::create("plugin.setStateRef",
                                        Value(Object{{"slotId", Value(members[0].slot.str())},
                                                     {"stateRef", Value(members[0].ref.str())}}),
                                        ids)
            : qor_model::create::create("intent.batch", Value(Object{{"intents", Value(std::move(intents))}}), ids);
    std::expected<void, qor_wire::codes::RpcError> done =
        command ? control::submit_capture(e, cx, std::move(*command), tag, std::move(blobs), writer_flag)
                : std::unexpected(control::model_rpc(command.error()));
    if (!done) {
      qor_ffi::console::err("qor-core: a plugin-state capture was not written ({}): its slots stay moved",
                            done.error().message);
      for (const auto& m : members) {
        captured(e.composition_chains, m.slot, m.before, m.read.key);
        captured(e.arrangement_chains, m.slot, m.before, m.read.key);
        ++c.skipped;
        const std::uint32_t n = ++c.refusal_counts[m.slot];
        if (n <= kRetryLimit) {
          remark(e, m.read.key, m.read.slot);
          c.moved_slots.insert(m.slot);
          continue;
        }
        c.refusal_counts.erase(m.slot);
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
      const bool settled = settle_marks(e, m.slot, {{at, true, m.read.seq}}) == 2;
      c.refusal_counts.erase(m.slot);
      if (settled) c.moved_slots.erase(m.slot);
      c.touched_slots.erase(m.slot);
      c.last_capture[m.slot] = now;
      c.captured_seq[at] = m.read.seq;
      c.host_refs[at] = m.ref;
      c.written_forms[m.slot] = m.form;
      ++c.captured;
      if (settled && c.stale_slots.erase(m.slot) > 0) c.stale_dirty = true;
      if (const auto w = c.watches.find(at); w != c.watches.end() && w->second.due && !w->second.owed)
        forget_watched(e, at.first, at.second);
      e.imports.latest_puts.insert_or_assign(m.digest, ++e.imports.puts);
    }
  }
  sync_stale(e);
}

}  // namespace qor_engine_core::plugin_capture
