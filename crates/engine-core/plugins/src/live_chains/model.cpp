// The live-chain tables: keys, entries, replacement groups and the lookups
// over them.
#include <algorithm>
#include <numeric>

#include "qor_engine_core/plugins/live_chains.hpp"

namespace qor_engine_core::live_chains {

const char* set_name(SetId set) noexcept { return set == SetId::Arrangement ? "Arrangement" : "Composition"; }

// The top three bits of a key carry its set, as reconcile_runs builds it: counter | (set << 61).
// Key 0x2000000000000005 shifts down to 1 and is Arrangement; key 5 shifts to 0. A value other
// than 1 there reads as Composition.
SetId set_of(Key key) noexcept { return (key >> 61) == 1 ? SetId::Arrangement : SetId::Composition; }

std::vector<Key> Entry::reps() const {
  std::vector<Key> out;
  if (replaced_by) out.push_back(*replaced_by);
  out.insert(out.end(), also_replaced_by.begin(), also_replaced_by.end());
  return out;
}

std::optional<std::uint32_t> Entry::position_of(const Uuid& slot) const {
  const auto it = std::find(slots.begin(), slots.end(), slot);
  if (it == slots.end()) return std::nullopt;
  return static_cast<std::uint32_t>(it - slots.begin());
}

LiveChains LiveChains::composition() { return LiveChains{}; }

LiveChains LiveChains::arrangement() {
  LiveChains t;
  t.set = SetId::Arrangement;
  return t;
}

std::vector<std::pair<Key, std::uint32_t>> LiveChains::instances_of(const Uuid& slot, const Uuid&) const {
  std::vector<std::pair<Key, std::uint32_t>> out;
  for (const auto& e : entries) {
    if (!e.link || e.phase != 2) continue;
    if (const auto p = e.position_of(slot)) out.emplace_back(e.key, *p);
  }
  return out;
}

// During a replacement a slot can sit in both the old and the new entry. The first entry that is
// not replaced wins at once; a replaced one is only the fallback.
std::optional<std::pair<Key, std::uint32_t>> LiveChains::place_of(const Uuid& slot) const {
  std::optional<std::pair<Key, std::uint32_t>> first;
  for (const auto& e : entries) {
    const auto p = e.position_of(slot);
    if (!p) continue;
    if (!e.replaced_by) return std::pair{e.key, *p};
    if (!first) first = std::pair{e.key, *p};
  }
  return first;
}

std::vector<Uuid> LiveChains::loading(bool failing) const {
  std::vector<Uuid> out;
  for (const auto& e : entries)
    if (!e.replaced_by && !e.link && !e.slots.empty() && (failing || e.attempts <= 4)) out.push_back(e.slots.front());
  return out;
}

void LiveChains::retire(Key key) {
  const Entry* first = find(key);
  // The names are taken before the erase below, which would leave first dangling. A key not in the
  // table is still queued, with no names.
  editor_retires.emplace_back(key, first ? first->slot_names : std::vector<std::string>{});
  std::erase_if(entries, [&](const Entry& e) { return e.key == key; });
  std::erase_if(held, [&](const auto& h) { return h.first == key; });
  if (std::none_of(retired.begin(), retired.end(), [&](const auto& r) { return r.first == key; }))
    retired.emplace_back(key, std::nullopt);
}

void LiveChains::captured(const Uuid& slot, const std::optional<BlobRef>& ref, Key key) {
  for (auto& en : entries) {
    // Besides the chain named by key, the state goes to entries still short of phase 2 and to
    // replaced ones. Another current phase 2 entry keeps the state it has.
    if (en.key != key && en.phase == 2 && !en.replaced_by) continue;
    for (std::size_t i = 0; i < en.slots.size() && i < en.states.size(); ++i) {
      if (en.slots[i] != slot) continue;
      const auto at = static_cast<std::uint32_t>(i);
      en.states[i] = ref;
      // A state of its own again: the slot no longer lacks a lost one.
      en.stateless.erase(at);
      // An owed single state would send the host the state it gave.
      std::erase(en.state_due, at);
      if (en.phase == 2) continue;
      // A slot has at most one queued read, so the earlier one goes first. With no ref or no
      // resolved plugin, none is put back.
      std::erase_if(en.state_reads, [&](const auto& r) { return r.first == at; });
      if (!ref || i >= en.plugins.size() || !en.plugins[i]) continue;
      // Reads stay sorted by slot index: with reads for 0 and 2 queued, one for slot 1 lands
      // between them.
      const auto pos =
          std::find_if(en.state_reads.begin(), en.state_reads.end(), [&](const auto& r) { return r.first > at; });
      en.state_reads.emplace(pos, at, ref->str());
    }
  }
}

Entry* LiveChains::find(Key key) {
  for (auto& e : entries)
    if (e.key == key) return &e;
  return nullptr;
}

const Entry* LiveChains::find(Key key) const { return const_cast<LiveChains*>(this)->find(key); }

// Keeps seeds oldest first: seeding the same ref again moves it to the back, and eviction takes
// from the front until both limits hold. Seeds of 40 and then 30 MiB sum to 70, over the 64 MiB
// limit, so the first goes; a single 100 MiB seed stays, because the size limit applies only from
// two seeds on.
void LiveProcess::seed(const BlobRef& ref, SharedBytes bytes) {
  constexpr std::size_t kSeeds = 8;
  constexpr std::uint64_t kBytes = std::uint64_t{64} << 20;
  std::erase_if(seeds, [&](const auto& s) { return s.first == ref.str(); });
  seeds.emplace_back(ref.str(), std::move(bytes));
  const auto total = [&] {
    std::uint64_t n = 0;
    for (const auto& s : seeds) n += s.second ? s.second->size() : 0;
    return n;
  };
  while (seeds.size() > kSeeds || (seeds.size() >= 2 && total() > kBytes)) seeds.erase(seeds.begin());
}

// Joins entries connected by replacement with a union-find and returns one Group per set in which
// something is replaced. If A is replaced by B and B by C, old is {A, B}, roots is {A}, and
// replacer_keys is {B, C} when counts accepts both. The members in old and roots are indices into
// entries, so they hold only until that vector changes.
std::vector<Group> groups(const std::vector<Entry>& entries, const std::function<bool(Key)>& counts) {
  const std::size_t n = entries.size();
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  const auto root = [&](std::size_t i) {
    std::size_t r = i;
    while (parent[r] != r) r = parent[r];
    while (parent[i] != r) {
      const std::size_t next = parent[i];
      parent[i] = r;
      i = next;
    }
    return r;
  };
  std::map<Key, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) index.emplace(entries[i].key, i);
  for (std::size_t i = 0; i < n; ++i)
    for (const Key k : entries[i].reps())
      if (const auto it = index.find(k); it != index.end()) {
        const std::size_t a = root(i), b = root(it->second);
        // The smaller index becomes the parent, so a set is rooted at its earliest entry and the
        // ordered map below yields groups in table order.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
  std::map<std::size_t, std::vector<std::size_t>> sets;
  for (std::size_t i = 0; i < n; ++i) sets[root(i)].push_back(i);
  std::vector<Group> out;
  for (const auto& [rep, members] : sets) {
    Group g;
    std::set<Key> replacers;
    for (const std::size_t m : members)
      if (!entries[m].reps().empty()) {
        g.old.push_back(m);
        for (const Key k : entries[m].reps()) replacers.insert(k);
      }
    if (g.old.empty()) continue;
    for (const std::size_t m : g.old)
      if (!replacers.contains(entries[m].key)) g.roots.push_back(m);
    for (const std::size_t m : members) {
      const auto& e = entries[m];
      g.latency = std::max(g.latency, e.latency);
      // A replacer that counts rejects is not listed and does not keep the group pending, though
      // its latency still enters the maximum above.
      if (replacers.contains(e.key) && counts(e.key)) {
        g.replacer_keys.push_back(e.key);
        if (!e.link) g.pending = true;
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::optional<Hosting> hosting_in(const LiveChains& chains, const Uuid& slot) {
  std::vector<const Entry*> candidates;
  for (const auto& e : chains.entries)
    if (e.link && e.position_of(slot)) candidates.push_back(&e);
  if (candidates.empty()) return std::nullopt;
  // The roots of a pending group are the old chains that play on until the replacement has linked,
  // so they are chosen first. After them comes an entry that is not replaced, then the first
  // candidate.
  std::set<Key> sounding;
  for (const auto& g : groups(chains.entries, [](Key) { return true; }))
    if (g.pending)
      for (const std::size_t r : g.roots) sounding.insert(chains.entries[r].key);
  const Entry* chosen = nullptr;
  for (const Entry* c : candidates)
    if (sounding.contains(c->key)) {
      chosen = c;
      break;
    }
  if (chosen == nullptr)
    for (const Entry* c : candidates)
      if (!c->replaced_by) {
        chosen = c;
        break;
      }
  if (chosen == nullptr) chosen = candidates.front();
  const std::uint32_t p = *chosen->position_of(slot);
  Hosting h;
  h.key = chosen->key;
  h.position = p;
  if (p < chosen->slot_names.size()) h.slot_name = chosen->slot_names[p];
  if (p < chosen->ready_slots.size()) {
    h.loaded = chosen->ready_slots[p].loaded;
    h.quarantined = chosen->ready_slots[p].quarantined;
    h.has_editor = chosen->ready_slots[p].has_editor;
  }
  if (p < chosen->resolve_marks.size()) h.resolve_mark = chosen->resolve_marks[p];
  h.chain_loaded = chosen->phase == 2;
  return h;
}

// One matching entry is enough, and an unresolved entry counts for all its slots. A slot that no
// entry holds gives false, so false alone does not mean it is hosted.
bool not_hosted(const LiveChains& chains, const Uuid& slot) {
  return std::any_of(chains.entries.begin(), chains.entries.end(), [&](const Entry& e) {
    const auto p = e.position_of(slot);
    // A quarantined slot is loaded without its plugin.
    return p && (e.unresolved || (*p < e.ready_slots.size() && e.ready_slots[*p].quarantined));
  });
}

std::vector<Uuid> materialized(const qor_model::types::Chain& chain) {
  std::vector<Uuid> out;
  for (const auto& s : chain)
    if (std::holds_alternative<qor_model::types::External>(s->kind)) out.push_back(s->id);
  return out;
}

bool read_done(const ReadWait& wait, Clock::time_point now, bool capture_reading) {
  if (wait.answered && !capture_reading) return true;
  // duration_cast drops the fraction, so 4.9 s counts as 4 and the wait ends at 5 s. This limit
  // also ends a wait whose answer is set aside by capture_reading.
  return std::chrono::duration_cast<std::chrono::seconds>(now - wait.started).count() > 4;
}

}  // namespace qor_engine_core::live_chains
