// The reconciliation of the live-chain tables with the project's chains:
// the runs each table wants, the entries reused, made, replaced, parked and
// retired for them, the host commands that follow, and the bridge slots the
// compile binds its bridge nodes with.
#include <algorithm>
#include <bit>
#include <cmath>

#include "live_chains/internal.hpp"
#include "qor_engine_core/playback/arr_position.hpp"
#include "qor_engine_core/plugins/bridge_router/exchange.hpp"
#include "qor_engine_core/plugins/editor_requests.hpp"
#include "qor_engine_core/plugins/live_chains_arrangement.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_engine_core/plugins/plugin_capture_serve.hpp"
#include "qor_engine_core/plugins/scan_record/resolve.hpp"
#include "qor_ffi/console.hpp"
#include "qor_log/record.hpp"

namespace qor_engine_core::live_chains {

namespace mt = qor_model::types;
namespace sv = qor_bridge::supervisor;
namespace idx = scan_record::index;

namespace {

constexpr std::size_t kRunMax = 32;

bool default_mix(const mt::External& x) { return x.dry == 0.0f && x.wet == 1.0f; }

const mt::External* external_of(const mt::Slot& s) { return std::get_if<mt::External>(&s.kind); }

bool same_ref(const std::optional<BlobRef>& a, const std::optional<BlobRef>& b) {
  if (!a || !b) return !a && !b;
  return a->str() == b->str();
}

/// The slots of a chain given to the host whose stored state the document
/// no longer names: no state sent takes a plug-in back to its defaults, so
/// only a fresh instance holds what the document says.
std::set<Uuid> to_refresh(const Entry& en, const std::vector<std::optional<BlobRef>>& states) {
  std::set<Uuid> out;
  if (en.phase == 0) return out;
  for (std::size_t j = 0; j < std::min({en.states.size(), states.size(), en.slots.size()}); ++j)
    if (en.states[j] && !states[j]) out.insert(en.slots[j]);
  return out;
}

/// The sets confirmed over the slot's state `named` are gone once an
/// instance is given that state again.
void drop_sets_over(plugins::PluginDesk& d, const Uuid& slot, const std::optional<BlobRef>& named) {
  const std::optional<std::string> state = named ? std::optional(named->str()) : std::nullopt;
  if (const auto held = d.host_params.find(slot); held != d.host_params.end() && held->second.state == state)
    d.host_params.erase(held);
}

Signature signature_of(const Run& r, double rate) {
  Signature s;
  s.owner = r.owner;
  for (const auto& x : r.slots) s.slots.emplace_back(x.id, x.ext.format, x.ext.identifier);
  s.rate_bits = std::bit_cast<std::uint64_t>(rate);
  return s;
}

std::vector<LayoutSlot> layout_of(const mt::Chain& chain) {
  std::vector<LayoutSlot> out;
  for (const auto& s : chain) out.push_back({s->id, external_of(*s) != nullptr, s->enabled});
  return out;
}

/// The resolver's answer for one slot: the plugin reference and its byte, or why not.
struct SlotResolution {
  std::optional<qor_bridge::plugin::PluginRef> ref;
  std::uint8_t mark = 0;
  std::string code, reason;
};

/// One slot through the scan record; the install it settles on becomes the
/// machine's choice.
SlotResolution resolve_slot(plugin_scan::ScanState& scan, const std::optional<std::string>& home,
                            const mt::External& x) {
  namespace rs = scan_record::resolve;
  const auto& view = scan.view;
  const bool vst3 = x.format == mt::PluginFormat::Vst3;
  const auto& family = vst3 ? view.vst3 : view.au;
  const auto format = vst3 ? qor_bridge::codec::ScanFormat::Vst3 : qor_bridge::codec::ScanFormat::Au;
  auto got = rs::resolve(family, *view.choices, format, x.identifier, home);
  SlotResolution out;
  if (!got) {
    out.code = got.error().code;
    out.reason = got.error().message;
    return out;
  }
  if (!got->ref) {
    out.code = "notInScanRecord";
    out.reason = "the scan record holds no loadable class for it";
    return out;
  }
  if (got->new_choice) plugin_scan::remember_choice(scan, format, x.identifier, *got->new_choice);
  out.ref = std::move(got->ref);
  return out;
}

qor_compile::BridgeSlot linked_or_pending(const Entry& e, std::uint32_t latency) {
  qor_compile::BridgeSlot b;
  b.latency = latency;
  if (e.link) {
    b.state = 0;
    b.link = e.graph_link;
  } else {
    b.state = 2;
    b.down = e.down;
  }
  return b;
}

qor_compile::BridgeSlot covered(std::uint32_t latency) {
  qor_compile::BridgeSlot b;
  b.state = 1;
  b.latency = latency;
  return b;
}

/// The slots of an entry laid out from its first slot on.
void lay_entry(std::map<Uuid, qor_compile::BridgeSlot>& map, const Entry& e, std::uint32_t latency) {
  for (std::size_t i = 0; i < e.slots.size(); ++i)
    map[e.slots[i]] = i == 0 ? linked_or_pending(e, latency) : covered(latency);
}

}  // namespace

std::shared_ptr<const qor_graph::bridge::ChainLink> graph_link_of(const Entry& e) {
  return bridge_router::graph_link(e.link, e.key);
}

void runs_split(const Uuid& owner, const mt::Chain& chain, const std::set<Uuid>& isolated, std::vector<Run>& out) {
  std::optional<Run> open;
  const auto close = [&] {
    if (open) out.push_back(std::move(*open));
    open.reset();
  };
  for (const auto& s : chain) {
    const auto* x = external_of(*s);
    if (x == nullptr) {
      if (s->enabled) close();
      continue;
    }
    if (!default_mix(*x) || isolated.contains(s->id)) {
      close();
      out.push_back(Run{owner, {Run::Slot{s->id, *x, s->enabled}}});
      continue;
    }
    if (open && open->slots.size() >= kRunMax) close();
    if (!open) open = Run{owner, {}};
    open->slots.push_back(Run::Slot{s->id, *x, s->enabled});
  }
  close();
}

namespace composition {

ComposedRuns runs(control::Session& s, plugins::PluginDesk& d) {
  auto& t = d.composition_chains;
  ComposedRuns out;
  const auto now = Clock::now();
  // Anything sounding keeps isolated slots alone: a merge rebuilds a chain under the audio.
  const bool arrangement = (d.play->arr_play.cued && d.play->arr_play.cued->playing) ||
                           (arr_play::clock_runs(*d.play) && arr_play::owner_is_arrangement(*d.play));
  const bool playing = d.play->owner && (d.play->owner->clock_running(0) || d.play->owner->clock_running(1) ||
                                         arrangement || d.play->owner->preview().playing);
  if (!playing) {
    t.sticky.clear();
  } else {
    t.sticky.insert(t.isolated.begin(), t.isolated.end());
  }
  std::set<Uuid> kept_cold, candidates;
  std::vector<Uuid> reads_to_ask;
  if (s.proj && s.proj->document.project) {
    const mt::Project& p = *s.proj->document.project;
    if (playing)
      for (const auto& [deck, scene] : p.scenes()) {
        const auto mark = [&](const mt::Chain& c) {
          for (const auto& s : c)
            if (const auto* x = external_of(*s); x && !default_mix(*x)) t.sticky.insert(s->id);
        };
        for (const auto& tr : scene->tracks) mark(tr->chain);
        for (const auto& b : scene->buses) mark(b->chain);
      }
    // Holds end with their track, its dormancy, or 600 s.
    for (auto it = t.dormant_holds.begin(); it != t.dormant_holds.end();) {
      const auto tr = p.track(it->first);
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count();
      if (!tr || !tr->dormant || age >= 600) it = t.dormant_holds.erase(it);
      else ++it;
    }
    std::erase_if(t.materialized_tracks, [&](const Uuid& id) { return !t.dormant_holds.contains(id); });
    const auto held = [&](const mt::Track& tr) { return !tr.dormant || t.dormant_holds.contains(tr.id); };
    std::set<std::pair<mt::PluginFormat, std::string>> in_use;
    for (const auto& [deck, scene] : p.scenes()) {
      for (const auto& b : scene->buses)
        for (const auto& s : b->chain)
          if (const auto* x = external_of(*s)) in_use.emplace(x->format, x->identifier);
      for (const auto& tr : scene->tracks)
        for (const auto& s : tr->chain)
          if (const auto* x = external_of(*s); x && (held(*tr) || s->enabled)) in_use.emplace(x->format, x->identifier);
    }
    std::set<Uuid> current;
    for (const auto& dk : s.proj->session.decks)
      if (dk.active_scene) current.insert(*dk.active_scene);
    std::optional<Uuid> switching;
    if (d.play->owner && (d.play->owner->device_started() || d.play->owner->start_pending()) &&
        d.play->owner->clock_running(0))
      if (const auto ws = d.play->owner->waiting_switch(0); ws && ws->next) switching = ws->next;
    for (const auto& [deck, scene] : p.scenes()) {
      std::vector<Run> list;
      for (const auto& tr : scene->tracks) {
        if (held(*tr)) {
          runs_split(tr->id, tr->chain, t.sticky, list);
          continue;
        }
        mt::Chain kept;
        for (const auto& s : tr->chain) {
          const auto* x = external_of(*s);
          if (x == nullptr || s->enabled || in_use.contains({x->format, x->identifier})) {
            kept.push_back(s);
            continue;
          }
          candidates.insert(s->id);
          if (const auto w = t.read_waits.find(s->id); w != t.read_waits.end()) {
            if (read_done(w->second, now)) continue;
            kept.push_back(s);
            kept_cold.insert(s->id);
          } else if (t.place_of(s->id)) {
            kept.push_back(s);
            kept_cold.insert(s->id);
            reads_to_ask.push_back(s->id);
          }
        }
        runs_split(tr->id, kept, t.sticky, list);
      }
      for (const auto& b : scene->buses) runs_split(b->id, b->chain, t.sticky, list);
      for (const auto& tr : scene->tracks) out.runs.layouts[tr->id] = layout_of(tr->chain);
      for (const auto& b : scene->buses) out.runs.layouts[b->id] = layout_of(b->chain);
      for (auto& r : list)
        out.runs.wanted.push_back(Wanted{std::move(r), current.contains(scene->id), switching == scene->id});
    }
    if (s.proj->path) out.package = s.proj->path->string();
  }
  for (const auto& id : kept_cold)
    if (!t.cold_held.contains(id)) {
      ++t.cold_held_reported;
      QOR_LOG_EMIT(qor_log::Area::Bridge, qor_log::Level::Info, "bridge.dormantHeldStale",
                   {{"slot", qor_log::Value(id.str())}, {"reported", qor_log::Value(t.cold_held_reported)}});
    }
  t.cold_held = kept_cold;
  std::erase_if(t.read_waits, [&](const auto& w) { return !candidates.contains(w.first); });
  t.isolated.clear();
  for (const auto& w : out.runs.wanted)
    if (w.run.slots.size() == 1 && (!default_mix(w.run.slots[0].ext) || t.sticky.contains(w.run.slots[0].id)))
      t.isolated.insert(w.run.slots[0].id);
  t.isolated_count = static_cast<std::uint32_t>(t.isolated.size());
  for (const auto& id : reads_to_ask) {
    const Entry* host = nullptr;
    for (const auto& en : t.entries)
      if (en.position_of(id) && (host == nullptr || (host->replaced_by && !en.replaced_by))) {
        host = &en;
        if (!en.replaced_by) break;
      }
    if (host == nullptr) continue;
    out.reads.push_back(sv::cmd::GetState{host->key, *host->position_of(id)});
    t.read_waits[id] = ReadWait{now, false};
  }
  out.sticky = t.sticky;
  return out;
}

}  // namespace composition

Reconciled reconcile_runs(control::Session& s, plugins::PluginDesk& d, SetId set, const HostParams& hp, Runs runs,
                          std::vector<sv::Command> commands) {
  auto& t = table(d, set);
  Reconciled res;
  const auto* host = d.host_config != nullptr && *d.host_config ? &**d.host_config : nullptr;
  const std::optional<std::string> home = host != nullptr ? host->real_home : std::nullopt;

  std::vector<Signature> sigs;
  for (const auto& w : runs.wanted) sigs.push_back(signature_of(w.run, hp.rate));
  std::set<Key> replacers;
  for (const auto& en : t.entries)
    for (const Key k : en.reps()) replacers.insert(k);
  // The chains the playing graph still uses are not parked under it.
  std::set<Key> named;
  const bool plays = d.play->owner && (d.play->owner->device_started() || d.play->owner->start_pending());
  if (plays)
    for (const auto& en : t.entries)
      if (names_chain(d, en.key)) named.insert(en.key);
  // A chain let go plays on as before only until the output adopts a plan
  // after it (the one that lets it go, or a later one): a chain it fades
  // out cannot be taken back.
  const std::uint64_t adopted = d.play->owner ? d.play->owner->graph().counters()->adopted_plan.get() : 0;
  std::erase_if(t.parting,
                [&](const auto& p) { return !plays || adopted != p.second || !runs.layouts.contains(p.first.owner); });
  std::set<Key> live;
  std::vector<Key> audible;
  std::map<Key, std::vector<Key>> intermediates;
  std::vector<plugin_capture::Carry> carries, down_carries;
  /// The slots of each chain that its replacement loads afresh.
  std::map<Key, std::set<Uuid>> refresh;

  for (std::size_t wi = 0; wi < runs.wanted.size(); ++wi) {
    const Wanted& w = runs.wanted[wi];
    const Signature& sig = sigs[wi];
    std::vector<std::optional<BlobRef>> states;
    std::vector<bool> enabled;
    for (const auto& s : w.run.slots) {
      states.push_back(s.ext.state_ref);
      enabled.push_back(s.enabled);
    }
    Entry* e_ptr = nullptr;
    // A chain whose slot must start afresh is replaced by a new one, which
    // loads that slot with no state and carries nothing into it.
    const auto reusable = [&](Entry& en) {
      if (en.stale) return false;
      auto fresh = to_refresh(en, states);
      if (fresh.empty()) return true;
      en.stale = true;
      for (const auto& id : fresh) {
        refresh[en.key].insert(id);
        d.host_params.erase(id);
      }
      return false;
    };
    for (auto& en : t.entries)
      if (en.signature == sig && !en.replaced_by && reusable(en)) {
        e_ptr = &en;
        break;
      }
    if (e_ptr == nullptr)
      for (auto& en : t.entries)
        if (en.signature == sig && !live.contains(en.key) && reusable(en)) {
          e_ptr = &en;
          break;
        }
    if (e_ptr == nullptr) {
      const auto back = std::find_if(t.parting.begin(), t.parting.end(), [&](const auto& p) {
        return p.first.signature == sig && p.first.link && !p.first.stale && to_refresh(p.first, states).empty();
      });
      if (back != t.parting.end()) {
        const Key k = back->first.key;
        std::erase_if(t.retired, [&](const auto& r) { return r.first == k; });
        std::erase_if(t.editor_retires, [&](const auto& r) { return r.first == k; });
        t.entries.push_back(std::move(back->first));
        t.parting.erase(back);
        e_ptr = &t.entries.back();
      }
    }
    if (e_ptr != nullptr) {
      Entry& en = *e_ptr;
      en.replaced_by.reset();
      en.also_replaced_by.clear();
      for (std::size_t j = 0; j < std::min(en.states.size(), states.size()); ++j)
        if (!same_ref(en.states[j], states[j])) {
          en.states[j] = states[j];
          const auto at = static_cast<std::uint32_t>(j);
          // A load not sent yet takes the state the document names now.
          std::erase_if(en.state_reads, [&](const auto& r) { return r.first == at; });
          if (en.phase == 0 && states[j] && j < en.plugins.size() && en.plugins[j]) {
            const auto pos =
                std::find_if(en.state_reads.begin(), en.state_reads.end(), [&](const auto& r) { return r.first > at; });
            en.state_reads.emplace(pos, at, states[j]->str());
          }
          if (states[j]) en.state_due.push_back(at);
          if (j < en.slots.size()) drop_sets_over(d, en.slots[j], states[j]);
        }
      if (hp.host_up)
        for (std::size_t j = 0; j < std::min(en.enabled.size(), enabled.size()); ++j)
          if (en.enabled[j] != enabled[j]) {
            en.enabled[j] = enabled[j];
            commands.push_back(sv::cmd::SetSlotEnabled{en.key, static_cast<std::uint32_t>(j), enabled[j]});
          }
    } else {
      const Key counter = t.next_key + 1;
      if (counter >= kKeySpace) {
        qor_ffi::console::err("qor-core: the live chain keys of {} are spent: a run is not loaded", set_name(set));
        continue;
      }
      t.next_key = counter;
      const Key key = counter | (static_cast<Key>(set) << 61);
      std::set<Uuid> run_ids;
      for (const auto& s : w.run.slots) run_ids.insert(s.id);
      for (auto& x : t.entries) {
        if (x.owner != w.run.owner) continue;
        if (std::none_of(x.slots.begin(), x.slots.end(), [&](const Uuid& id) { return run_ids.contains(id); }))
          continue;
        if (!x.stale && std::find(sigs.begin(), sigs.end(), x.signature) != sigs.end()) continue;
        const bool already = x.replaced_by == key;
        if (x.replaced_by) {
          if (*x.replaced_by != key &&
              std::find(x.also_replaced_by.begin(), x.also_replaced_by.end(), key) == x.also_replaced_by.end())
            x.also_replaced_by.push_back(key);
        } else if (!x.link && replacers.contains(x.key)) {
          auto& ns = intermediates[x.key];
          if (std::find(ns.begin(), ns.end(), key) == ns.end()) ns.push_back(key);
        } else {
          x.replaced_by = key;
          res.superseded.push_back(x.key);
        }
        // A loaded chain's unchanged slots carry their live state into the
        // new chain: it is read once more before the new chain loads. One
        // down with its host cannot be read, but the sets its slots held
        // when the host died are carried all the same, as its own reload
        // would set them again. A slot whose stored state the document
        // changed since (an undo or a redo putting a state back, a state
        // given) loads that state instead.
        if (!already && (x.link || x.down))
          for (std::uint32_t m = 0; m < x.signature.slots.size(); ++m) {
            const Uuid& id = std::get<0>(x.signature.slots[m]);
            const auto at = std::find(sig.slots.begin(), sig.slots.end(), x.signature.slots[m]);
            if (at == sig.slots.end() || (refresh.contains(x.key) && refresh[x.key].contains(id))) continue;
            const auto& named = states[static_cast<std::size_t>(at - sig.slots.begin())];
            if (m < x.states.size() && !same_ref(x.states[m], named)) {
              drop_sets_over(d, id, named);
              continue;
            }
            (x.link ? carries : down_carries).push_back(plugin_capture::Carry{key, x.key, m, id});
          }
      }
      Entry n;
      n.key = key;
      n.owner = w.run.owner;
      n.signature = sig;
      n.states = states;
      n.enabled = enabled;
      n.created_enabled = enabled;
      n.geometry.maxFrames = hp.frames;
      n.geometry.chIn = 2;
      n.geometry.chOut = 2;
      n.geometry.maxMidi = 1024;
      n.geometry.maxParams = 64;
      n.geometry.tapSlot = qor_bridge::layout::kNoTap;
      for (std::size_t j = 0; j < w.run.slots.size(); ++j) {
        const auto& s = w.run.slots[j];
        n.slots.push_back(s.id);
        auto r = resolve_slot(d.scan, home, s.ext);
        if (r.ref) {
          if (s.ext.state_ref) n.state_reads.emplace_back(static_cast<std::uint32_t>(j), s.ext.state_ref->str());
        } else {
          n.unresolved = true;
          res.slot_notices.push_back({r.code, r.reason, s.id, w.run.owner});
        }
        n.plugins.push_back(std::move(r.ref));
        n.resolve_marks.push_back(r.mark);
      }
      // The slots it takes over from the chains it replaces carry their
      // confirmed parameter sets that no read has taken yet.
      for (const auto* list : {&carries, &down_carries})
        for (const auto& k : *list)
          if (k.new_key == key)
            if (const auto j = std::find(n.slots.begin(), n.slots.end(), k.slot_id); j != n.slots.end())
              n.carried.push_back(
                  sv::ChainSpec::Carried{static_cast<std::uint32_t>(j - n.slots.begin()), k.old_key, k.slot});
      std::optional<std::uint32_t> inherited;
      for (const auto& x : t.entries) {
        const auto reps = x.reps();
        if (std::find(reps.begin(), reps.end(), key) != reps.end())
          inherited = std::max(inherited.value_or(0), x.latency);
      }
      n.latency = inherited.value_or(set == SetId::Arrangement ? hp.frames : 0);
      if (d.chain_load_hold.count() > 0) n.due = Clock::now() + d.chain_load_hold;
      t.entries.push_back(std::move(n));
      e_ptr = &t.entries.back();
    }
    Entry& en = *e_ptr;
    // Nothing hosts a chain while the host is given up, one made since
    // included: it plays silence, never its dry input, until it is hosted.
    if (hp.given_up && !en.link) en.down = true;
    const bool want_parked = !w.warm && !w.active;
    if (en.parked != want_parked && en.phase == 2) {
      if (want_parked && named.contains(en.key)) {
        if (std::none_of(t.held.begin(), t.held.end(), [&](const auto& h) { return h.first == en.key; }))
          t.held.emplace_back(en.key, std::nullopt);
      } else if (want_parked) {
        en.parked = true;
        commands.push_back(sv::cmd::ParkChain{en.key});
      } else {
        en.parked = false;
        commands.push_back(sv::cmd::UnparkChain{en.key, 0});
      }
    }
    if (!want_parked || en.parked) std::erase_if(t.held, [&](const auto& h) { return h.first == en.key; });
    live.insert(en.key);
    if (!want_parked) audible.push_back(en.key);
  }

  // A replacement that never loaded is skipped: its predecessor points at the newest chain.
  for (const auto& [k, ns] : intermediates)
    for (auto& en : t.entries) {
      const auto reps = en.reps();
      if (std::find(reps.begin(), reps.end(), k) == reps.end()) continue;
      std::erase(en.also_replaced_by, k);
      if (en.replaced_by == k) en.replaced_by = ns.front();
      for (const Key n : ns)
        if (en.replaced_by != n &&
            std::find(en.also_replaced_by.begin(), en.also_replaced_by.end(), n) == en.also_replaced_by.end())
          en.also_replaced_by.push_back(n);
    }

  auto gs = groups(t.entries, [&](Key k) { return live.contains(k); });
  std::set<std::size_t> crossing;
  for (std::size_t gi = 0; gi < gs.size(); ++gi)
    if (!gs[gi].pending && t.crosses(gs[gi])) crossing.insert(gi);
  const auto keeps_old = [&](std::size_t gi) { return gs[gi].pending || crossing.contains(gi); };

  std::set<std::size_t> laid_out;
  std::map<std::size_t, std::vector<Uuid>> between;
  for (const Key k : audible) {
    const Entry* en = t.find(k);
    if (en == nullptr) continue;
    std::optional<std::size_t> g;
    for (std::size_t gi = 0; gi < gs.size() && !g; ++gi)
      if (std::find(gs[gi].replacer_keys.begin(), gs[gi].replacer_keys.end(), k) != gs[gi].replacer_keys.end()) g = gi;
    if (g && keeps_old(*g)) {
      if (laid_out.insert(*g).second)
        for (const std::size_t r : gs[*g].roots) {
          const Entry& root = t.entries[r];
          lay_entry(res.slots, root, gs[*g].latency);
          const auto lay = runs.layouts.find(root.owner);
          if (lay == runs.layouts.end()) continue;
          const auto& l = lay->second;
          const auto in_chain = [&](const Uuid& id) {
            return std::any_of(l.begin(), l.end(), [&](const LayoutSlot& s) { return s.id == id; });
          };
          // A root whose first slots were removed plays on at the first
          // slot it still has, under its own first slot's node.
          if (!in_chain(root.slots.front()))
            if (const auto left = std::find_if(root.slots.begin(), root.slots.end(), in_chain);
                left != root.slots.end())
              res.slots[*left].head = root.slots.front();
          if (root.slots.size() < 2) continue;
          const auto first =
              std::find_if(l.begin(), l.end(), [&](const LayoutSlot& s) { return s.id == root.slots.front(); });
          const auto last =
              std::find_if(l.begin(), l.end(), [&](const LayoutSlot& s) { return s.id == root.slots.back(); });
          if (first == l.end() || last == l.end() || first >= last) continue;
          for (auto it = first + 1; it != last; ++it)
            if (!it->external && it->enabled) {
              qor_compile::BridgeSlot b;
              b.state = 1;
              res.slots[it->id] = b;
              between[*g].push_back(it->id);
            }
        }
      continue;
    }
    const std::uint32_t latency = g ? std::max(en->latency, gs[*g].latency) : en->latency;
    lay_entry(res.slots, *en, latency);
    if (en->slots.size() == 1) res.single.insert(en->slots.front());
  }

  for (std::size_t gi = 0; gi < gs.size(); ++gi)
    if (!keeps_old(gi)) {
      std::vector<Key> keys;
      for (const std::size_t m : gs[gi].old) keys.push_back(t.entries[m].key);
      t.start_handover(keys);
    }
  std::vector<std::pair<std::vector<Key>, qor_compile::OldLayout>> held_layouts;
  std::set<Key> kept;
  for (std::size_t gi = 0; gi < gs.size(); ++gi) {
    if (!keeps_old(gi)) continue;
    std::vector<Key> keys;
    for (const std::size_t m : gs[gi].old) {
      keys.push_back(t.entries[m].key);
      kept.insert(t.entries[m].key);
    }
    qor_compile::OldLayout old;
    const auto take = [&](const Uuid& id) {
      if (const auto it = res.slots.find(id); it != res.slots.end()) old.slots[id] = it->second;
    };
    for (const std::size_t r : gs[gi].roots)
      for (const auto& id : t.entries[r].slots) take(id);
    // A replacer's slots that nothing plays yet belong to the hand-over
    // too: its old side lays nothing there, so the old chains are laid
    // from where the new chain starts.
    for (const Key rk : gs[gi].replacer_keys)
      if (const Entry* re = t.find(rk))
        for (const auto& id : re->slots) {
          take(id);
          if (!old.slots.contains(id)) old.slots[id] = covered(0);
        }
    for (const auto& id : between[gi]) take(id);
    held_layouts.emplace_back(std::move(keys), std::move(old));
  }
  t.held_layouts = std::move(held_layouts);
  std::vector<Key> gone;
  for (const auto& en : t.entries)
    if (!live.contains(en.key) && !kept.contains(en.key)) gone.push_back(en.key);
  for (const Key k : gone) {
    if (const Entry* en = t.find(k); set == SetId::Composition && plays && en != nullptr && en->link && !en->down &&
                                     en->reps().empty() && named.contains(k) && runs.layouts.contains(en->owner))
      t.parting.emplace_back(*en, adopted);
    t.retire(k);
  }

  // A slot whose plugin did not resolve is told once per cause.
  for (const auto& n : res.slot_notices) {
    const bool fresh = d.live_process.notice_set.emplace(n.slot, n.code).second;
    if (fresh && d.play->owner)
      d.play->owner->push_notice(qor_json::Value(qor_json::Object{{"code", qor_json::Value(n.code)},
                                                                  {"kind", qor_json::Value("pluginNotResolved")},
                                                                  {"ownerId", qor_json::Value(n.owner.str())},
                                                                  {"reason", qor_json::Value(n.reason)},
                                                                  {"slotId", qor_json::Value(n.slot.str())}}));
  }
  if (set == SetId::Composition) settle_notices(d, runs, live, res.slot_notices);
  if (!carries.empty()) {
    const auto waits = plugin_capture::start_swap(s, d, carries);
    for (auto& en : t.entries)
      if (waits.contains(en.key)) en.swap_started = true;
  }
  res.commands = std::move(commands);
  return res;
}

std::optional<qor_compile::Bridges> reconcile(control::Session& s, plugins::PluginDesk& d) {
  if (!d.live_host.bridge) return std::nullopt;
  auto& pb = *d.live_host.bridge;
  HostParams hp;
  hp.rate = d.play->owner ? d.play->owner->rate_hz() : 48000.0;
  hp.frames = d.play->owner ? static_cast<std::uint32_t>(d.play->owner->block_frames()) : 512;
  hp.host_up = pb.bridge && pb.bridge->counters().child_protocol.load(std::memory_order_relaxed) != 0;
  hp.given_up = d.live_host.exhausted;

  auto composed = composition::runs(s, d);
  std::vector<sv::Command> commands = std::move(composed.reads);
  auto& proc = d.live_process;
  if (!proc.rate || std::bit_cast<std::uint64_t>(*proc.rate) != std::bit_cast<std::uint64_t>(hp.rate)) {
    proc.rate = hp.rate;
    commands.push_back(sv::cmd::SetRate{hp.rate});
  }
  auto comp = reconcile_runs(s, d, SetId::Composition, hp, std::move(composed.runs), std::move(commands));
  auto wanted =
      arrangement::admit(d.arrangement_chains, arrangement::runs(s, d), hp.rate, s.now(), arrangement::ask_of(d));
  auto arr = reconcile_runs(s, d, SetId::Arrangement, hp, std::move(wanted), std::move(comp.commands));
  // The arrangement table hands nothing over: a slot another chain takes
  // over plays under another of its nodes, so the graph crosses from the
  // old chain, which plays on until then, to the new one. That node is one
  // no plan the graph holds still lays a chain under: a chain laid where
  // one taken over a moment before still fades out would start from that
  // node's fading state, silent, and so would a removal's undo laid where
  // the removed chain fades out.
  auto& phases = d.arrangement_chains.node_phases;
  for (auto it = phases.begin(); it != phases.end();) {
    auto& laid = it->second.laid;
    std::erase_if(laid, [&](const auto& l) { return !names_chain(d, l.second); });
    if (laid.empty() && !arr.slots.contains(it->first)) it = phases.erase(it);
    else ++it;
  }
  for (auto& [id, b] : arr.slots) {
    if (b.state != 0 || !b.link) continue;
    const Key chain = b.link->instance;
    const auto [it, fresh] = phases.try_emplace(id);
    auto& p = it->second;
    if (fresh || p.chain != chain) {
      std::uint8_t next = 0;
      while (next < 255 && ((!fresh && next == p.phase) || p.laid.contains(next))) ++next;
      p.chain = chain;
      p.phase = next;
      auto& to = d.arrangement_chains.take_overs;
      if (std::none_of(to.begin(), to.end(), [&](const TakeOver& o) { return o.key == chain; }))
        to.push_back(TakeOver{chain, std::nullopt, std::nullopt, 0, Clock::now()});
    }
    p.laid[p.phase] = chain;
    b.phase = p.phase;
  }
  d.arrangement_chains.bridges = std::make_shared<const std::map<Uuid, qor_compile::BridgeSlot>>(std::move(arr.slots));
  queue_due(s, d, composed.package);
  d.live_host.host_chains =
      static_cast<std::uint32_t>(d.arrangement_chains.entries.size() + d.composition_chains.entries.size());
  if (pb.bridge)
    for (auto& c : arr.commands) (void)pb.bridge->send(std::move(c));
  std::vector<Key> superseded = std::move(comp.superseded);
  superseded.insert(superseded.end(), arr.superseded.begin(), arr.superseded.end());
  if (!superseded.empty()) editors::close_superseded(s, d, superseded);
  retire_editors(d);

  qor_compile::Bridges b;
  b.slots = std::move(comp.slots);
  b.mix = std::move(comp.single);
  b.plain_mix = std::move(composed.sticky);
  if (!d.composition_chains.handovers.empty()) {
    qor_compile::OldLayout old;
    for (const auto& h : d.composition_chains.handovers) {
      for (const auto& [id, s] : h.old_layout.slots) old.slots[id] = s;
      for (const auto& [id, c] : h.old_layout.changed) old.changed[id] = c;
    }
    b.old = std::move(old);
  }
  return b;
}

}  // namespace qor_engine_core::live_chains
