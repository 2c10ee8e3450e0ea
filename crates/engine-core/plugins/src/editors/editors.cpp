// The editor tables and the child's editor events.
#include "qor_engine_core/plugins/editors.hpp"

#include <algorithm>

namespace qor_engine_core::editors {

namespace {

using qor_json::Object;

/// Removes every entry of the chain from `m`, giving the removed ones in slot order.
template <class V>
std::vector<std::pair<Pair, V>> take_key(std::map<Pair, V>& m, std::uint64_t key) {
  std::vector<std::pair<Pair, V>> out;
  // Pairs sort by chain key and then by slot, so {key, 0} is the lowest pair the chain can have
  // and its entries follow without a gap.
  auto it = m.lower_bound(Pair{key, 0});
  while (it != m.end() && it->first.first == key) {
    out.emplace_back(it->first, std::move(it->second));
    it = m.erase(it);
  }
  return out;
}

std::optional<Open> take(std::map<Pair, Open>& m, Pair p) {
  const auto it = m.find(p);
  if (it == m.end()) return std::nullopt;
  Open o = it->second;
  m.erase(it);
  return o;
}

/// One of the engine's own closes came back: true when one was owed.
bool consume(std::map<Pair, std::uint32_t>& closing, Pair p) {
  const auto it = closing.find(p);
  if (it == closing.end()) return false;
  // Closes are counted per editor, so with two owed the first event leaves one and the second
  // removes the entry.
  if (--it->second == 0) closing.erase(it);
  return true;
}

// A slot that is not hosted gives an empty name, for which queue substitutes the one from the
// document.
std::string name_of(const Env& env, const Uuid& slot) {
  const auto h = env.hosting(slot, false);
  return h ? h->name : std::string();
}

template <class Ev>
Pair pair_of(const Ev& x) {
  return Pair{x.key, x.slot};
}

/// The events of one table; `ed` queues nothing when `quiet`.
void follow(Env& env, Editors& ed, const sv::Event& ev, bool quiet) {
  const auto note = [&](const Open& o, std::optional<std::string_view> reason) {
    if (!quiet) queue(env, ed, o, name_of(env, o.slot_id), reason);
  };
  if (const auto* d = std::get_if<sv::ev::ChainDown>(&ev)) {
    (void)take_key(ed.closing, d->key);
    // A dead chain sends no more close events, so the closes it owed are dropped as well and its
    // open editors are reported as ended.
    for (const auto& [p, o] : take_key(ed.open, d->key)) note(o, "childDied");
  } else if (const auto* c = std::get_if<sv::ev::EditorClosed>(&ev)) {
    // Our own close was reported when it was asked for.
    if (consume(ed.closing, pair_of(*c))) return;
    if (auto o = take(ed.open, pair_of(*c))) note(*o, "user");
  } else if (const auto* g = std::get_if<sv::ev::EditorGone>(&ev)) {
    // The editor no longer exists, so all its owed closes are erased together instead of being
    // counted down one by one.
    ed.closing.erase(pair_of(*g));
    if (auto o = take(ed.open, pair_of(*g))) note(*o, "unload");
  } else if (const auto* u = std::get_if<sv::ev::EditorUnavailable>(&ev)) {
    // An open entry yields two notices, first the close with its reason and then the one without a
    // reason, which queue turns into pluginEditorUnavailable. Without an open entry, the event
    // uses up one owed close.
    if (auto o = take(ed.open, pair_of(*u))) {
      note(*o, "unavailable");
      note(*o, std::nullopt);
    } else {
      (void)consume(ed.closing, pair_of(*u));
    }
  }
}

}  // namespace

// The names are taken by slot position while the caller still has them, because the chain can no
// longer be asked when publish turns these entries into notices.
void Editors::retire_key(std::uint64_t key, const std::vector<std::string>& names) {
  for (auto& [p, o] : take_key(open, key))
    unload.emplace_back(o, p.second < names.size() ? names[p.second] : std::string());
  (void)take_key(closing, key);
}

void queue(Env& env, Editors& ed, const Open& o, std::string_view name, std::optional<std::string_view> reason) {
  // An editor whose slot has left the document gets no notice, as there is no track position to
  // report.
  const auto at = env.locate(o);
  if (!at) return;
  Object v{{"hosting", Value("sandbox")},
           {"name", Value(name.empty() ? std::string_view(at->second) : name)},
           {"pluginId", Value(o.slot_id.str())},
           {"pluginIndex", Value(at->first)},
           {"trackId", Value(o.owner.str())}};
  if (reason) v.insert_or_assign("reason", Value(*reason));
  ed.notices.emplace_back(reason ? "pluginEditorClosed" : "pluginEditorUnavailable", Value(std::move(v)));
}

bool show(Env& env, Tables& t, const Uuid& owner, const Uuid& slot, std::optional<bool> guard_reset) {
  const auto h = env.hosting(slot, false);
  if (!h || !h->can_show) return false;
  const bool guard = guard_reset.value_or(h->guard_reset);
  // The table is written only after the command was sent, so a failed send leaves no editor marked
  // open. Showing the same position again replaces its entry.
  if (!env.running() || !env.send(sv::cmd::OpenEditor{h->key, h->pos, guard})) return false;
  t.comp.open.insert_or_assign(Pair{h->key, h->pos}, Open{owner, slot});
  return true;
}

void hide(Env& env, Tables& t, const Uuid& slot) {
  const auto h = env.hosting(slot, false);
  if (!h || !env.running()) return;
  const Pair p{h->key, h->pos};
  if (!env.send(sv::cmd::CloseEditor{h->key, h->pos})) return;
  // The close is sent even if the table knows no open editor, but only a known one is counted as
  // owed and reported. That lets follow tell the returning event from a close by the user.
  if (auto o = take(t.comp.open, p)) {
    ++t.comp.closing[p];
    queue(env, t.comp, *o, h->name, "hide");
  }
}

bool show_arr(Env& env, Tables& t, const Uuid& owner, const Uuid& slot) {
  const auto h = env.hosting(slot, true);
  if (!h || !h->can_show) return false;
  // Arrangement editors are opened with the guard off, whatever the hosting says.
  if (!env.running() || !env.send(sv::cmd::OpenEditor{h->key, h->pos, false})) return false;
  t.arr.open.insert_or_assign(Pair{h->key, h->pos}, Open{owner, slot});
  return true;
}

bool hide_arr(Env& env, Tables& t, const Uuid& slot) {
  const auto h = env.hosting(slot, true);
  if (!h) return false;
  const Pair p{h->key, h->pos};
  // Unlike hide, this sends nothing unless the table has the editor open, and the result tells the
  // caller whether a close was sent.
  if (!t.arr.open.contains(p) || !env.running() || !env.send(sv::cmd::CloseEditor{h->key, h->pos})) return false;
  t.arr.open.erase(p);
  ++t.arr.closing[p];
  return true;
}

std::uint64_t close_all(Env& env, Tables& t) {
  std::vector<std::uint64_t> keys;
  for (const auto* ed : {&t.arr, &t.comp})
    for (const auto& kv : ed->open) keys.push_back(kv.first.first);
  // One command closes a whole chain, so each key is wanted once: open editors at (5,0), (5,2) and
  // (7,1) give the keys 5 and 7.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::uint64_t closed = 0;
  for (const auto key : keys) {
    // If the send fails, the chain's entries stay open and are not counted.
    if (!env.running() || !env.send(sv::cmd::CloseEditor{key, std::nullopt})) continue;
    for (const auto& [p, o] : take_key(t.arr.open, key)) ++t.arr.closing[p];
    for (const auto& [p, o] : take_key(t.comp.open, key)) {
      ++t.comp.closing[p];
      queue(env, t.comp, o, name_of(env, o.slot_id), "closeAll");
      // Only composition editors count towards the result; arrangement editors are closed without
      // a notice.
      ++closed;
    }
  }
  publish(env, t);
  return closed;
}

void publish(Env& env, Tables& t) {
  t.arr.unload.clear();
  // Both lists are moved out before they are walked, and the clear gives the moved-from vector a
  // known empty state. Unload entries join behind the notices already queued, so earlier events
  // are published first.
  auto gone = std::move(t.comp.unload);
  t.comp.unload.clear();
  for (const auto& [o, name] : gone) queue(env, t.comp, o, name, "unload");
  auto notices = std::move(t.comp.notices);
  t.comp.notices.clear();
  for (auto& [name, params] : notices) env.publish(name, std::move(params));
}

void on_event(Env& env, Tables& t, const sv::Event& ev) { follow(env, t.comp, ev, false); }

// The arrangement table is kept up to date in the same way, but quietly, so its editors produce no
// notices.
void on_arr_event(Env& env, Tables& t, const sv::Event& ev) { follow(env, t.arr, ev, true); }

void close_superseded(Env& env, Tables& t, const std::vector<std::uint64_t>& keys) {
  for (const bool arrangement : {false, true}) {
    Editors& ed = arrangement ? t.arr : t.comp;
    for (const auto key : keys) {
      const auto first = ed.open.lower_bound(Pair{key, 0});
      // A chain without an open editor in this table is skipped before anything is sent.
      if (first == ed.open.end() || first->first.first != key) continue;
      if (!env.running() || !env.send(sv::cmd::CloseEditor{key, std::nullopt})) continue;
      for (const auto& [p, o] : take_key(ed.open, key)) {
        ++ed.closing[p];
        if (!arrangement) queue(env, ed, o, name_of(env, o.slot_id), "unload");
      }
    }
  }
}

}  // namespace qor_engine_core::editors
