// The finished reads become document edits: each instance's newest read is
// checked, its bytes stored as a "plugin-state" blob and the slot pointed at
// it with a "plugin.setStateRef" under the owner tag, in one writer message
// with the blobs. Also the checks a read passes and the outcome of a state
// lost at a chain swap.
#include "plugin_capture/apply.hpp"

#include <fmt/format.h>

#include <algorithm>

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

/// One state to write.
struct Member {
  Uuid slot;
  Read read;
  std::optional<BlobRef> before;
  BlobRef ref;
  std::uint64_t swap_id = 0;
  std::optional<Won> won;
  std::uint8_t form = 0;
  std::uint8_t level = 0;
};

/// A read put aside until the other reads of its slot were handled.
struct Deferred {
  Uuid slot;
  Read read;
  bool watched = false;
  std::uint8_t level = 0;
};

/// A read whose state was not written: (slot, instance, generation).
using FailedRead = std::tuple<Uuid, Instance, std::uint64_t>;

struct Ids final : qor_model::create::IdSource {
  Uuid mint() override { return control::mint(); }
};

bool in_arrangement(Key key) { return live_chains::set_of(key) == live_chains::SetId::Arrangement; }

void settle_written(plugins::PluginDesk& d, const Uuid& slot, const Read& r) {
  auto& c = d.capture;
  if (settle_marks(d, slot, {{Instance{r.key, r.slot}, true, r.seq}}) != 2) return;
  c.moved_slots.erase(slot);
  if (c.stale_slots.erase(slot) > 0) c.stale_dirty = true;
}

void degraded_read(control::Session& s, plugins::PluginDesk& d, const Uuid& slot, const Read& r) {
  auto& c = d.capture;
  ++c.skipped;
  const std::uint32_t n = ++c.degraded_counts[slot];
  if (n <= kRetryLimit) {
    remark(s, d, r.key, r.slot);
    return;
  }
  c.degraded_counts.erase(slot);
  if (settle_marks(d, slot, {{Instance{r.key, r.slot}, true, r.seq}}) == 2) c.moved_slots.erase(slot);
  if (c.stale_slots.insert(slot).second) c.stale_dirty = true;
  if (d.live_process.notice_set.insert({slot, "pluginStateUnreadable"}).second && d.play->owner)
    d.play->owner->push_notice(
        Value(Object{{"kind", Value("pluginStateUnreadable")},
                     {"reason", Value("the plugin's state could not be read whole; the slot keeps its stored state")},
                     {"slotId", Value(slot.str())}}));
}

/// The package takes no new state: the read's slot is given up, its live
/// state stale and named lost with the cause once; the rest of the song
/// saves.
void store_closed(plugins::PluginDesk& d, const Uuid& slot, const Read& r, std::string_view why) {
  auto& c = d.capture;
  ++c.skipped;
  if (settle_marks(d, slot, {{Instance{r.key, r.slot}, true, r.seq}}) == 2) c.moved_slots.erase(slot);
  if (!c.stale_slots.insert(slot).second) return;
  c.stale_dirty = true;
  const std::string reason =
      fmt::format("{}: the plugin's state could not be stored; the slot keeps its stored state", why);
  qor_ffi::console::err("qor-core: plugin slot {}: {}", slot.str(), reason);
  tell_sets_lost(d, slot, reason);
}

/// An arrangement instance's state will not reach the composition: the
/// hand-back stops waiting for the slot's write-back.
void drop_writeback(plugins::PluginDesk& d, const Uuid& slot) {
  if (!d.play->owner) return;
  if (const auto place = d.composition_chains.place_of(slot)) d.play->owner->drop_owed(place->first, place->second);
}

/// The document's external slot and whether its scene is a deck clone.
std::optional<std::pair<std::optional<BlobRef>, bool>> doc_slot(const control::Session& s, const Uuid& id) {
  const auto& p = s.proj->document.project;
  if (!p) return std::nullopt;
  for (const auto& [deck, scene] : p->scenes()) {
    auto in_chain = [&](const mt::Chain& chain) -> std::optional<std::pair<std::optional<BlobRef>, bool>> {
      for (const auto& slot : chain)
        if (slot->id == id) {
          const auto* x = std::get_if<mt::External>(&slot->kind);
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

/// The chain at `now_at` took its slot over from `from` with the sets
/// confirmed there.
bool carries_from(const plugins::PluginDesk& d, const Instance& now_at, const Instance& from) {
  const auto* en = entry_of(d, now_at.first);
  return en != nullptr && std::any_of(en->carried.begin(), en->carried.end(), [&](const auto& k) {
           return k.slot == now_at.second && k.from_key == from.first && k.from_slot == from.second;
         });
}

bool same_stored(const std::optional<BlobRef>& a, const std::optional<BlobRef>& b) {
  if (!a || !b) return !a && !b;
  return a->str() == b->str();
}

/// The reads of one `apply_reads` call and what the call learnt so far.
struct ReadBatch {
  control::Session& s;
  plugins::PluginDesk& d;
  bool throttle = false;
  std::uint64_t incarnation = 0;
  Clock::time_point now;
  /// Per slot: the best read's (set, level) among the current ones.
  std::map<Uuid, Won> batch_winners;
  std::set<Uuid> level0_passed;
  std::map<std::string, std::vector<Member>> groups;
  std::set<Uuid> with_member;
  std::vector<Deferred> deferred;
  std::set<Instance> noted;

  Capture& c() { return d.capture; }

  /// 0 taken already, 2 an edit, 1 a move, else 0.
  std::uint8_t level(const Read& r) {
    const Instance at{r.key, r.slot};
    const auto cs = c().captured_seq.find(at);
    const bool has_cs = cs != c().captured_seq.end();
    if (has_cs && cs->second >= r.seq) return 0;
    if (c().host_edits.contains(at) || r.edited) return 2;
    if (has_cs || c().move_marks.contains(at)) return 1;
    return 0;
  }

  /// The instance moved since its state was last taken.
  bool moved(const Read& r) {
    const Instance at{r.key, r.slot};
    if (!c().move_marks.contains(at)) return false;
    const auto cs = c().captured_seq.find(at);
    return cs == c().captured_seq.end() || cs->second < r.seq;
  }

  /// Edits of one slot in both chain sets: only the kept set's reads stay.
  std::vector<Read> settle_both_sets(std::vector<Read> reads) {
    std::map<Uuid, std::uint8_t> moved_sets, edited_sets;
    for (const auto& r : reads) {
      const auto* en = entry_of(std::as_const(d), r.key);
      if (en == nullptr || r.slot >= en->slots.size()) continue;
      const Uuid& slot = en->slots[r.slot];
      if (!moved(r) || !cheap_ok(d, r, slot, incarnation)) continue;
      const std::uint8_t bit = in_arrangement(r.key) ? 2 : 1;
      moved_sets[slot] |= bit;
      if (c().host_edits.contains({r.key, r.slot}) || r.edited) edited_sets[slot] |= bit;
    }
    if (std::none_of(moved_sets.begin(), moved_sets.end(), [](const auto& kv) { return kv.second == 3; })) return reads;
    // The set playback belongs to (or is being handed to) breaks a tie; the
    // decks' without a playback owner.
    constexpr std::uint8_t kArrangementOwns = 1;
    const bool owner_arrangement = d.play->owner && d.play->owner->handoff().owner() == kArrangementOwns;
    std::vector<Read> kept;
    for (auto& r : reads) {
      const auto slot = slot_of(d, Instance{r.key, r.slot});
      const auto both = slot ? moved_sets.find(*slot) : moved_sets.end();
      if (both == moved_sets.end() || both->second != 3) {
        kept.push_back(std::move(r));
        continue;
      }
      // The one set that was edited is kept; else the owner's.
      const std::uint8_t edited = edited_sets.contains(*slot) ? edited_sets[*slot] : 0;
      const bool keep_arrangement = edited == 2 || (edited != 1 && owner_arrangement);
      if (in_arrangement(r.key) == keep_arrangement || !moved(r)) {
        kept.push_back(std::move(r));
        continue;
      }
      (void)settle_marks(d, *slot, {{Instance{r.key, r.slot}, true, r.seq}});
      ++c().dropped;
      queue_dropped(d, *slot, keep_arrangement);
      if (in_arrangement(r.key)) drop_writeback(d, *slot);
    }
    return kept;
  }

  /// Handles one read; `carried` is the watched flag of a deferred read.
  void handle(Read r, std::optional<bool> carried);
};

}  // namespace

void drop_lesser(plugins::PluginDesk& d, const Uuid& slot, Key key, std::uint32_t index, std::uint64_t seq,
                 std::uint8_t kind) {
  auto& c = d.capture;
  ++c.skipped;
  if (kind != 2) {
    ++c.dropped;
    queue_dropped(d, slot, kind == 1);
  }
  if (in_arrangement(key)) drop_writeback(d, slot);
  (void)settle_marks(d, slot, {{Instance{key, index}, true, seq}});
}

void owe_again(control::Session& s, plugins::PluginDesk& d, const Uuid& slot, Key key, std::uint32_t index) {
  auto& c = d.capture;
  const Instance at{key, index};
  const bool in_swap = c.swap && c.swap->owed.contains(at);
  const auto w = c.watches.find(at);
  if (!in_swap && w == c.watches.end()) {
    if (const auto place = live_chains::table(d, live_chains::set_of(key)).place_of(slot))
      remark(s, d, place->first, place->second);
    return;
  }
  if (in_swap) c.swap->answered_gen.erase(at);
  if (w == c.watches.end()) {
    c.moved_slots.insert(slot);
    remark(s, d, key, index);
    return;
  }
  if (w->second.due) {
    forget_watched(d, key, index);
    state_lost(d, slot, "the replaced instance's state could not be written");
    return;
  }
  w->second.owed = true;
  c.moved_slots.insert(slot);
  remark(s, d, key, index);
}

namespace {

void ReadBatch::handle(Read r, std::optional<bool> carried) {
  const Instance at{r.key, r.slot};
  const auto slot = slot_of(d, at);
  if (!slot) return;
  const auto found = doc_slot(s, *slot);
  if (!found) {
    c().moved_slots.erase(*slot);
    return;
  }
  const auto& [stored, deck_clone] = *found;
  if (r.edited) c().touched_slots.insert(*slot);
  const bool in_swap = c().swap && c().swap->owed.contains(at);
  const auto watch = c().watches.find(at);
  const bool owed = in_swap || watch != c().watches.end();
  const bool watched = carried ? *carried : watch != c().watches.end();
  if (owed) {
    const auto mark = c().move_marks.find(at);
    const bool covers = mark == c().move_marks.end() || mark->second <= r.seq;
    if (covers && in_swap) c().swap->answered_gen[at] = r.seq;
    if (watch != c().watches.end()) {
      if (covers) watch->second.owed = false;
      if (watch->second.due) noted.insert(at);
    }
  }
  const std::uint8_t lv = level(r);
  std::optional<Won> won;
  std::uint64_t swap_id = 0;
  if (owed) {
    // Several instances host the slot: the best read within the swap wins.
    swap_id = in_swap ? c().swap->id : watch->second.id;
    const auto stored_win = c().winners.find({*slot, swap_id});
    const auto batch_win = batch_winners.find(*slot);
    std::optional<Won> winner;
    if (stored_win != c().winners.end()) winner = stored_win->second;
    if (batch_win != batch_winners.end() && (!winner || batch_win->second.level > winner->level))
      winner = batch_win->second;
    if (winner && lv < winner->level) {
      if (lv == 0) {
        drop_lesser(d, *slot, r.key, r.slot, r.seq, 2);
      } else if (stored_win != c().winners.end() && lv < stored_win->second.level) {
        drop_lesser(d, *slot, r.key, r.slot, r.seq, winner->arrangement ? 1 : 0);
      } else {
        deferred.push_back(Deferred{*slot, std::move(r), watched, lv});
      }
      return;
    }
    if (lv == 0) {
      if (others_moved(d, *slot, {at}) || level0_passed.contains(*slot)) {
        drop_lesser(d, *slot, r.key, r.slot, r.seq, 2);
        return;
      }
      level0_passed.insert(*slot);
    } else {
      won = Won{in_arrangement(r.key), lv};
    }
  }
  if (watched) {
    // A replaced instance's late read must not undo edits of the instance
    // that now hosts the slot.
    const auto place = live_chains::table(d, live_chains::set_of(r.key)).place_of(*slot);
    if (place && place->first != r.key) {
      const Instance now_at = *place;
      bool untouched = !c().move_marks.contains(now_at) && !c().host_edits.contains(now_at);
      bool any_sent = false;
      for (auto it = c().sent_states.lower_bound({now_at.first, now_at.second, 0});
           it != c().sent_states.end() && std::get<0>(it->first) == now_at.first &&
           std::get<1>(it->first) == now_at.second;
           ++it) {
        any_sent = true;
        if (!same_stored(it->second.ref, stored)) untouched = false;
      }
      if (!any_sent)
        if (const auto h = c().host_refs.find(now_at);
            h != c().host_refs.end() && h->second && !same_stored(h->second, stored))
          untouched = false;
      if (!untouched) {
        // Moved by parameter sets alone, which the new instance carries on
        // from it, the replaced instance holds nothing the new one lacks.
        if (r.edited || unread_beyond_sets(c(), at) || !carries_from(d, now_at, at))
          state_lost(d, *slot, "the replaced instance answered after the new one was edited; the new edits are kept");
        return;
      }
    }
  }
  // 0: no container, or one without a part.
  const std::uint8_t parts = r.bytes ? state_parts(*r.bytes).value_or(0) : 0;
  const auto wf = c().written_forms.find(*slot);
  if (!cheap_ok(d, r, *slot, incarnation) || parts == 0 || (wf != c().written_forms.end() && parts < wf->second)) {
    degraded_read(s, d, *slot, r);
    return;
  }
  c().degraded_counts.erase(*slot);
  if (c().in_flight(r.key, r.slot, stored)) {
    ++c().skipped;
    remark(s, d, r.key, r.slot);
    return;
  }
  if (const auto cs = c().captured_seq.find(at); cs != c().captured_seq.end() && cs->second >= r.seq) {
    ++c().skipped;
    settle_written(d, *slot, r);
    return;
  }
  const auto ref = state_ref_of(r);
  if (!ref) {
    degraded_read(s, d, *slot, r);
    return;
  }
  if (stored && stored->str() == ref->str()) {
    ++c().skipped;
    c().captured_seq[at] = r.seq;
    settle_written(d, *slot, r);
    return;
  }
  // One slot's captures are spaced two seconds apart while nothing waits
  // for them; an owed read is never held back.
  if (throttle && !owed)
    if (const auto last = c().last_capture.find(*slot);
        last != c().last_capture.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - last->second).count() <= 1) {
      ++c().skipped;
      remark(s, d, r.key, r.slot);
      const bool was = c().moved_since.has_value();
      if (!was) c().moved_since = now;
      const auto spaced = last->second + std::chrono::seconds(2) - std::chrono::seconds(2);
      c().moved_at = std::max({was ? c().moved_at : now, now, spaced});
      return;
    }
  if (s.proj->states_closed) {
    store_closed(d, *slot, r, *s.proj->states_closed);
    return;
  }
  with_member.insert(*slot);
  groups[std::string(owner_tag(deck_clone, c().touched_slots.contains(*slot)))].push_back(
      Member{*slot, std::move(r), stored, *ref, swap_id, won, parts, lv});
}

/// The refused captures: asked for again up to the retry limit, then given up.
void refused_captures(control::Session& s, plugins::PluginDesk& d, const std::vector<FailedRead>& failed) {
  auto& c = d.capture;
  std::set<Uuid> slots;
  for (const auto& f : failed)
    if (slots.insert(std::get<0>(f)).second) ++c.refusal_counts[std::get<0>(f)];
  for (const auto& slot : slots) {
    const std::uint32_t n = c.refusal_counts[slot];
    const auto entries = refused_again(failed, slot);
    if (n <= kRetryLimit) {
      for (const auto& [at, seq] : entries) owe_again(s, d, slot, at.first, at.second);
      continue;
    }
    c.refusal_counts.erase(slot);
    std::vector<std::tuple<Instance, bool, std::uint64_t>> settle;
    for (const auto& [at, seq] : entries) {
      settle.emplace_back(at, true, seq);
      if (const auto m = c.move_marks.find(at); m != c.move_marks.end() && m->second > seq) continue;
      if (c.swap && c.swap->owed.contains(at)) c.swap->answered_gen[at] = seq;
      forget_watched(d, at.first, at.second);
    }
    if (settle_marks(d, slot, settle) == 2) c.moved_slots.erase(slot);
    if (c.stale_slots.insert(slot).second) c.stale_dirty = true;
    qor_ffi::console::err(
        "qor-core: plugin slot {}: its state capture was refused {} times in a row: the edit since its last capture "
        "is lost",
        slot.str(), n);
    if (d.play->owner)
      d.play->owner->push_notice(
          Value(Object{{"kind", Value("pluginStateLost")},
                       {"reason", Value("the plugin's state could not be written; the slot keeps its stored state")},
                       {"slotId", Value(slot.str())}}));
  }
}

}  // namespace

std::vector<std::pair<Instance, std::uint64_t>> refused_again(
    const std::vector<std::tuple<Uuid, Instance, std::uint64_t>>& failed, const Uuid& slot) {
  std::vector<std::pair<Instance, std::uint64_t>> out;
  for (const auto& [s, at, seq] : failed)
    if (s == slot) out.emplace_back(at, seq);
  return out;
}

void apply_reads(control::Session& s, plugins::PluginDesk& d, Cx* cx, bool writer_flag, bool throttle) {
  auto& c = d.capture;
  auto reads = newest_reads(std::exchange(c.pending_reads, {}));
  for (const auto& r : reads)
    if (r.edited)
      if (const auto slot = slot_of(d, Instance{r.key, r.slot})) c.touched_slots.insert(*slot);
  if (!takes_states(s, d)) {
    // A song on its way into its first package takes these reads later.
    if (s.busy && s.busy->kept)
      for (const auto& r : reads) remark(s, d, r.key, r.slot);
    return;
  }
  // While the engine or the writer is busy the reads are asked for again
  // rather than refused and counted against the slots.
  if (s.busy || s.edit.arr_job_waiting() || d.host_hooks.render_locked()) {
    for (const auto& r : reads) remark(s, d, r.key, r.slot);
    return;
  }
  ReadBatch b{s, d};
  b.throttle = throttle;
  b.incarnation = d.live_host.bridge ? d.live_host.incarnation : 0;
  b.now = s.now();
  for (const auto& r : reads) {
    const auto slot = slot_of(d, Instance{r.key, r.slot});
    if (!slot || !cheap_ok(d, r, *slot, b.incarnation)) continue;
    const std::uint8_t lv = b.level(r);
    const auto it = b.batch_winners.find(*slot);
    if (it == b.batch_winners.end() || lv > it->second.level)
      b.batch_winners.insert_or_assign(*slot, Won{in_arrangement(r.key), lv});
  }
  prune_winners(c);
  reads = b.settle_both_sets(std::move(reads));
  for (auto& r : reads) b.handle(std::move(r), std::nullopt);
  // The reads put aside for slots that got no state in the first pass have
  // their turn; those for slots that did wait for the submissions.
  std::vector<Deferred> waiting;
  for (auto& aside : std::exchange(b.deferred, {})) {
    if (b.with_member.contains(aside.slot)) waiting.push_back(std::move(aside));
    else b.handle(std::move(aside.read), aside.watched);
  }
  for (auto& aside : std::exchange(b.deferred, {})) waiting.push_back(std::move(aside));

  std::vector<FailedRead> failed;
  // Per written slot: the highest level written and the set of its last member.
  std::map<Uuid, Won> written;
  for (auto& [tag, members] : b.groups) {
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
      d.composition_chains.captured(m.slot, m.ref, m.read.key);
      d.arrangement_chains.captured(m.slot, m.ref, m.read.key);
      d.live_process.seed(m.ref, m.read.bytes);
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
        command ? d.host_hooks.submit_capture(cx, std::move(*command), tag, std::move(blobs), writer_flag)
                : std::unexpected(control::model_rpc(command.error()));
    if (!done) {
      qor_ffi::console::err("qor-core: a plugin-state capture was not written ({}): its slots stay moved",
                            done.error().message);
      for (const auto& m : members) {
        d.composition_chains.captured(m.slot, m.before, m.read.key);
        d.arrangement_chains.captured(m.slot, m.before, m.read.key);
        ++c.skipped;
        failed.push_back(FailedRead{m.slot, Instance{m.read.key, m.read.slot}, m.read.seq});
      }
      continue;
    }
    for (const auto& m : members) {
      const Instance at{m.read.key, m.read.slot};
      if (m.won) {
        const auto w = c.winners.find({m.slot, m.swap_id});
        if (w == c.winners.end() || w->second.level < m.won->level)
          c.winners.insert_or_assign({m.slot, m.swap_id}, *m.won);
      }
      auto& best = written[m.slot];
      best.level = std::max(best.level, m.level);
      best.arrangement = in_arrangement(m.read.key);
      const bool settled = settle_marks(d, m.slot, {{at, true, m.read.seq}}) == 2;
      c.refusal_counts.erase(m.slot);
      if (settled) c.moved_slots.erase(m.slot);
      c.touched_slots.erase(m.slot);
      c.last_capture[m.slot] = b.now;
      c.captured_seq[at] = m.read.seq;
      c.host_refs[at] = m.ref;
      c.written_forms[m.slot] = m.form;
      ++c.captured;
      if (settled && c.stale_slots.erase(m.slot) > 0) c.stale_dirty = true;
      // The blob's name is "plugin-state/<digest>.bin".
      const std::string_view name = m.ref.str();
      d.host_hooks.put(std::string(name.substr(name.find('/') + 1, 64)));
    }
  }
  for (const auto& later : waiting) {
    const auto w = written.find(later.slot);
    if (w != written.end() && w->second.level >= later.level) {
      drop_lesser(d, later.slot, later.read.key, later.read.slot, later.read.seq, w->second.arrangement ? 1 : 0);
    } else if (w != written.end()) {
      ++c.skipped;
      owe_again(s, d, later.slot, later.read.key, later.read.slot);
    } else {
      ++c.skipped;
      failed.push_back(FailedRead{later.slot, Instance{later.read.key, later.read.slot}, later.read.seq});
    }
  }
  if (!failed.empty()) refused_captures(s, d, failed);
  for (const auto& at : b.noted)
    if (const auto w = c.watches.find(at); w != c.watches.end() && !w->second.owed)
      forget_watched(d, at.first, at.second);
  sync_stale(s, d);
}

std::vector<Read> newest_reads(std::vector<Read> reads) {
  // Ties keep their arrival order: the index is the last key.
  std::vector<std::size_t> order(reads.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const Read &a = reads[x], &b = reads[y];
    if (a.key != b.key) return a.key < b.key;
    if (a.slot != b.slot) return a.slot < b.slot;
    if (a.seq != b.seq) return a.seq > b.seq;
    return x < y;
  });
  std::vector<Read> out;
  for (const std::size_t i : order)
    if (out.empty() || out.back().key != reads[i].key || out.back().slot != reads[i].slot)
      out.push_back(std::move(reads[i]));
  return out;
}

std::optional<BlobRef> state_ref_of(const Read& read) {
  std::string digest = read.digest;
  if (digest.empty())
    digest = qor_package::hash::sha256(
        read.bytes ? std::string_view(reinterpret_cast<const char*>(read.bytes->data()), read.bytes->size())
                   : std::string_view());
  return BlobRef::parse("plugin-state/" + digest + ".bin", "plugin-state");
}

std::string_view owner_tag(bool deck_clone, bool touched) {
  if (deck_clone) return "core:deck";
  return touched ? "core:autosave" : "core:autosave:self";
}

void state_lost(plugins::PluginDesk& d, const Uuid& slot, std::string_view reason) {
  qor_ffi::console::err("qor-core: plugin slot {}: the edit since its last capture is lost at a chain swap: {}",
                        slot.str(), reason);
  if (!d.play->owner) return;
  d.play->owner->push_notice(
      Value(Object{{"kind", Value("pluginStateLost")}, {"reason", Value(reason)}, {"slotId", Value(slot.str())}}));
}

}  // namespace qor_engine_core::plugin_capture
