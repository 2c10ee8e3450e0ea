// Editor windows: loading the library, opening, pumping and closing windows,
// and the editor-open reset guard.
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "qor_bridge/qorp.hpp"
#include "qor_host_child/editor.hpp"
#include "qor_host_child/runtime.hpp"
#include "qor_vst3_shim/shim.hpp"

namespace qor_host_child::host {

namespace codec = qor_bridge::codec;
namespace kind = qor_bridge::codec::kind;
using qor_bridge::layout::Operation;
using qor_hc_sys::editor::Window;

namespace {

// Null for a slot past the end, so callers can treat a stale slot number like an absent one.
chain::SlotEntry* slot_of(const ChainArc& c, std::uint32_t slot) {
  return slot < c->slot_count() ? &c->slot(slot) : nullptr;
}

/// A state worth guarding: not empty and not a VST3 container without chunks.
bool guardable(const std::vector<std::byte>& bytes) {
  if (bytes.empty()) return false;
  auto st = qor_bridge::qorp::decode(bytes);
  // Bytes that do not decode are still guarded, since they may be state in a form unknown here.
  if (!st) return true;
  const auto* v = std::get_if<qor_bridge::qorp::Vst3Chunks>(&*st);
  return v == nullptr || v->component || v->controller;
}

// Puts the pre-editor state back into the plugin and ends the guard. The iterator, and any
// reference into its guard, is invalid afterwards.
void restore(Shared& s, EditorState& ed, std::map<EditorKey, ResetGuard>::iterator it, const ChainArc& c,
             chain::SlotEntry& e) {
  // Key, slot and state are taken out of the map entry before the erase destroys it. Erasing first
  // also means a failed restore is not tried again.
  const auto [key, slot] = it->first;
  std::vector<std::byte> pre = std::move(it->second.preEditor);
  ed.guards.erase(it);
  auto a =
      apply_state(*e.plugin, codec::StateMode::Qorp, pre, [&] { s.status(Operation::SetState, key, slot, e.name); });
  // Checked apart from ok: a plugin that was touched may have changed even if the restore failed,
  // so its generation moves on and its latency is read again either way.
  if (a.touched) {
    e.childGen.fetch_add(1);
    s.clear_status();
    refresh_latency(s, *c);
  }
  if (a.ok) {
    s.counters.guardsRestored.fetch_add(1);
    wire::say(fmt::format("chain {} slot {}: editor-open reset detected; restored the pre-editor state ({} bytes)", key,
                          slot, pre.size()));
  }
  diag::log(qor_log::Level::Info, qor_log::Area::Host, "editor.guard",
            {{"chain", key}, {"slot", slot}, {"bytes", pre.size()}, {"ok", a.ok}});
}

}  // namespace

// Maps the time since arming to the latest check that is due, testing the longest time first: 750
// ms gives 3, and 0 means no check is due yet.
std::uint32_t guard_stage(Clock::duration since) noexcept {
  using std::chrono::milliseconds;
  if (since >= milliseconds(1500)) return 4;
  if (since >= milliseconds(700)) return 3;
  if (since >= milliseconds(300)) return 2;
  if (since >= milliseconds(100)) return 1;
  return 0;
}

// Both the arming time and the later checks must come from this clock, otherwise their difference
// means nothing when the lab file drives it.
Clock::time_point guard_now() {
#if QOR_LAB_HOOKS
  if (const char* path = std::getenv("QOR_LAB_GUARD_CLOCK_FILE")) {
    // Message thread only. A file caught being replaced keeps the last time.
    static std::uint64_t last = 0;
    std::uint64_t ms = 0;
    if (std::ifstream in(path); in >> ms) last = ms;
    return Clock::time_point(std::chrono::milliseconds(last));
  }
#endif
  return Clock::now();
}

std::expected<void, std::string> load_editor(EditorState& ed) {
  if (ed.library) return {};
  // A failed load is remembered and returned again, so later opens do not retry the library.
  if (ed.libraryFailure) return std::unexpected(*ed.libraryFailure);
  const std::string path = editor_dylib_path();
  auto lib = qor_hc_sys::editor::Editor::load_from(path);
  if (!lib) {
    ed.libraryFailure = fmt::format("the editor dylib {}: {}", path, lib.error().debug());
    return std::unexpected(*ed.libraryFailure);
  }
  lib->set_activate(true);
  ed.library = *lib;
  return {};
}

// Forgets everything held for the slot's editor and closes its window if there is one. The plugin
// may be null when its slot is gone; the window is closed all the same.
void close_window(Shared& s, EditorState& ed, std::uint64_t key, std::uint32_t slot, qor_hc_proc::Plugin* plugin) {
  const EditorKey k{key, slot};
  // These go even when no window is found, so no guard can later act on an editor that was closed.
  ed.openings.erase(k);
  ed.guards.erase(k);
  auto it = ed.windows.find(k);
  if (it == ed.windows.end()) return;
  // Copied because the erase below destroys the map entry.
  const Window w = it->second;
  ed.windows.erase(it);
  // The plugin lets go of its view while the window still exists. The resize hook is cleared next,
  // so closing the window cannot call into a view that is gone.
  if (plugin != nullptr) plugin->editor_close();
  ed.library->set_hook(w, nullptr, nullptr);
  (void)ed.library->close(w);
  s.counters.windowsClosed.fetch_add(1);
  // Taken from the library's own count, not from the size of the map.
  s.counters.windowsOnScreen.store(ed.library->count());
}

// Closes one slot's editor, or those of the whole chain when no slot is given, and sends an
// editor-closed event with the plugin's state for each one that was open.
void editor_close(Shared& s, EditorState& ed, const codec::EditorRef& ref, const wire::Corr& corr) {
  auto c = s.chain(ref.chainKey);
  if (!c) return;
  std::uint32_t first = 0;
  auto end = static_cast<std::uint32_t>((*c)->slot_count());
  if (ref.slot) {
    if (*ref.slot >= end) return;
    // Slot 2 gives first 2 and end 3, so the loop below runs once.
    first = *ref.slot;
    end = first + 1;
  }
  for (std::uint32_t i = first; i < end; ++i) {
    auto& e = (*c)->slot(i);
    // A copy of the shared pointer keeps the plugin alive through the close and the state read.
    const qor_hc_proc::PluginPtr plugin = e.plugin;
    // The exchange lets just one close per opening through, so a repeated request sends no second
    // event.
    if (!plugin || !e.editorOpen.exchange(false)) continue;
    s.status(Operation::Editor, ref.chainKey, i, e.name);
    close_window(s, ed, ref.chainKey, i, plugin.get());
    // Read after the window has closed, so the state includes whatever the plugin changed while
    // closing.
    auto f = framed(*plugin);
    s.clear_status();
    std::span<const std::byte> blob;
    if (const auto* bytes = std::get_if<std::vector<std::byte>>(&f)) {
      // The blob is a view into f, which must outlive the send below. A state that is too large or
      // unreadable leaves the blob empty, and the event still goes out.
      if (bytes->size() <= codec::kMaxBlob) blob = *bytes;
      else
        wire::say(
            fmt::format("editor.closed slot {}: state of {} bytes, over MAX_BLOB: sent without it", i, bytes->size()));
    } else if (const auto* tl = std::get_if<TooLarge>(&f)) {
      wire::say(fmt::format("editor.closed slot {}: state of {} bytes, over MAX_BLOB: sent without it", i, tl->bytes));
    } else {
      wire::say(fmt::format("editor.closed slot {}: {}: sent without the state", i, std::get<NotFramed>(f).text));
    }
    wire::answer_event(*s.writer, kind::kEditorClosed, codec::EditorClosed{ref.chainKey, i, e.childGen.load()}, blob,
                       corr);
    s.counters.editorClosedSent.fetch_add(1);
  }
}

// Closes the windows of one chain, or of all chains without a key. Unlike editor_close it reads no
// state and sends no event.
void close_windows(Shared& s, EditorState& ed, std::optional<std::uint64_t> key) {
  // The keys are collected first because close_window erases from the map being walked.
  std::vector<EditorKey> keys;
  for (const auto& [k, w] : ed.windows)
    if (!key || k.first == *key) keys.push_back(k);
  for (const auto& [chain_key, slot] : keys) {
    auto c = s.chain(chain_key);
    chain::SlotEntry* e = c ? slot_of(*c, slot) : nullptr;
    // If the chain or slot is gone this is null, and the window is still closed.
    const qor_hc_proc::PluginPtr plugin = e != nullptr ? e->plugin : nullptr;
    close_window(s, ed, chain_key, slot, plugin.get());
    if (e != nullptr) e->editorOpen.store(false);
  }
}

namespace {

/// What opening an editor came to.
struct Opened {
  std::optional<Window> window;
  bool generic = false;                ///< the Audio Unit window shows the generic view
  bool byPlugin = false;               ///< the plugin opened its editor by its own means
  bool ownViewClosed = false;          ///< the plugin already let go of its own view
  std::optional<std::string> failure;  ///< empty: a failure without a line
};

Opened open_au_view(EditorState& ed, qor_hc_proc::Plugin& plugin, const std::string& title) {
  Opened o;
  // Without an Audio Unit to show, the plugin is asked to open its editor itself. If that fails
  // too, the empty failure text keeps editor_open from printing a line.
  void* unit = plugin.editor_au_unit();
  if (unit == nullptr) {
    if (plugin.open_editor()) o.byPlugin = true;
    else o.failure = std::string();
  } else if (auto r = load_editor(ed); !r) {
    o.failure = r.error();
  } else if (auto w = ed.library->open_au(static_cast<qor_hc_sys::editor::AudioUnit>(unit), title); !w) {
    o.failure = fmt::format("the AU window: {}", w.error().debug());
  } else if (auto shown = ed.library->show(w->first); !shown) {
    (void)ed.library->close(w->first);
    o.failure = fmt::format("show: {}", shown.error().debug());
  } else {
    o.window = w->first;
    o.generic = w->second;
  }
  return o;
}

Opened open_own_view(EditorState& ed, qor_hc_proc::Plugin& plugin, const std::string& title,
                     const qor_hc_proc::EditorView& view) {
  Opened o;
  if (auto r = load_editor(ed); !r) {
    o.failure = r.error();
    return o;
  }
  // Kind 1 is the resizable view.
  auto w = ed.library->open(view.kind == 1, title, view.width, view.height);
  if (!w) {
    o.failure = fmt::format("the window: {}", w.error().debug());
    return o;
  }
  const auto hook = plugin.editor_resize_hook();
  // Set before the attach, so a resize during the attach already reaches the hook.
  if (hook) ed.library->set_hook(*w, hook->fn, hook->ctx);
  const auto drop = [&] {
    if (hook) ed.library->set_hook(*w, nullptr, nullptr);
    (void)ed.library->close(*w);
  };
  // Hands the plugin the library's size functions and the window handle, so it can work with the
  // window's size without knowing the library.
  const qor_hc_proc::WindowSize size{ed.library->window_set_size, ed.library->window_get_size, w->handle};
  // If the attach fails, just the window is dropped here; editor_open then closes the plugin's
  // view.
  if (auto a = plugin.editor_attach(w->content_view(*ed.library), size); !a) {
    drop();
    o.failure = fmt::format("attach: {}", a.error());
  } else if (auto shown = ed.library->show(*w); !shown) {
    plugin.editor_close();
    // The view was attached, so it had to be closed before its window. This flag stops editor_open
    // from closing it a second time.
    o.ownViewClosed = true;
    drop();
    o.failure = fmt::format("show: {}", shown.error().debug());
  } else {
    o.window = *w;
  }
  return o;
}

/// The pre-editor state when the engine asks for a guard and there is a state worth keeping.
std::optional<ResetGuard> prepare_guard(Shared& s, const EditorKey& k, chain::SlotEntry& e,
                                        const qor_hc_proc::PluginPtr& plugin) {
  s.status(Operation::GetState, k.first, k.second, e.name);
  auto f = framed(*plugin);
  s.clear_status();
  auto* bytes = std::get_if<std::vector<std::byte>>(&f);
  if (bytes == nullptr || !guardable(*bytes)) return std::nullopt;
  // The two counters are the baseline that run_guards compares against to tell a change from the
  // host from a reset by the plugin. The arming time stays empty until the window is up.
  return ResetGuard{std::move(*bytes), std::nullopt, {}, e.hostChanges.load(), e.rtParamWrites.load(), plugin, 0};
}

}  // namespace

void editor_open(Shared& s, EditorState& ed, const codec::EditorRef& ref) {
  const std::uint64_t key = ref.chainKey;
  const std::uint32_t slot = ref.slot.value_or(0);
  auto c = s.chain(key);
  chain::SlotEntry* e = c ? slot_of(*c, slot) : nullptr;
  if (e == nullptr || !e->plugin) return;
  const qor_hc_proc::PluginPtr plugin = e->plugin;
  const codec::Availability unavailable{key, slot, false};
  // A rendering chain gets no editor; the engine is told it is unavailable.
  if ((*c)->render()) return wire::event(*s.writer, kind::kEditorAvailability, unavailable);
  const EditorKey k{key, slot};
  // A second open brings the existing window forward and leaves its guard as it was.
  if (auto it = ed.windows.find(k); it != ed.windows.end()) {
    s.status(Operation::Editor, key, slot, e->name);
    if (ed.library->front(it->second) && ed.library->is_front(it->second)) s.counters.windowsRefronted.fetch_add(1);
    s.clear_status();
    return;
  }
  // Must be read before editor_create, because opening the editor is what may reset the state.
  std::optional<ResetGuard> guard = ref.guardReset ? prepare_guard(s, k, *e, plugin) : std::nullopt;

  s.status(Operation::Editor, key, slot, e->name);
  const auto view = plugin->editor_create();
  Opened o;
  if (!view) o.failure = "the plugin has no editor";
  else if (view->kind == 2) o = open_au_view(ed, *plugin, e->name);
  else o = open_own_view(ed, *plugin, e->name, *view);

  if (o.window) {
    if (o.generic) s.counters.windowsGeneric.fetch_add(1);
    ed.windows[k] = *o.window;
    const auto now = Clock::now();
    ed.openings[k] = Opening{now, false};
    if (guard) {
      // The clock starts once the window is shown, so a slow open does not use up the check times.
      // An editor that the plugin opened itself gets no guard.
      guard->armedAt = guard_now();
      ed.guards.insert_or_assign(k, std::move(*guard));
      s.counters.guardsArmed.fetch_add(1);
    }
    s.counters.windowsOpened.fetch_add(1);
  }
  if (o.window || o.byPlugin) {
    e->editorOpen.store(true);
    // fetch_add returns the old value, so the +1 makes ownGen equal the new childGen: 7 becomes 8
    // in both.
    e->ownGen.store(e->childGen.fetch_add(1) + 1);
  } else {
    if (o.failure && !o.failure->empty()) wire::say(fmt::format("editor.open slot {}: {}", slot, *o.failure));
    // Undoes editor_create after a failed open, except for the Audio Unit kind and a view already
    // closed.
    if (view && view->kind != 2 && !o.ownViewClosed) plugin->editor_close();
    wire::event(*s.writer, kind::kEditorAvailability, unavailable);
  }
  s.clear_status();
  refresh_latency(s, **c);
}

// One round of window upkeep: pump events, serve plugin timers, close the windows whose close was
// asked for, then check the guards.
void tend_editors(Shared& s, EditorState& ed) {
  if (!ed.library) return;
  bool marked = false;
  // With a single window, whatever happens during the pump can be put down to its slot; with
  // several it cannot, so no status is set.
  if (ed.windows.size() == 1) {
    const auto [key, slot] = ed.windows.begin()->first;
    if (auto c = s.chain(key); c && slot < (*c)->slot_count()) {
      s.status(Operation::Editor, key, slot, (*c)->slot(slot).name);
      marked = true;
    }
  }
  (void)ed.library->pump(0);
  // Linux views ask the host's run loop for descriptor handlers and timers.
  qor_vst3_run_loop_service(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count()));
  if (marked) s.clear_status();
  // Collected first because editor_close erases from ed.windows.
  std::vector<EditorKey> asked;
  for (const auto& [k, w] : ed.windows)
    if (ed.library->take_close(w)) asked.push_back(k);
  for (const auto& [key, slot] : asked) editor_close(s, ed, codec::EditorRef{key, slot, false}, std::nullopt);
  // Comes after the closes, which have already removed the guards of closed windows.
  run_guards(s, ed);
}

// Compares each guarded plugin's state with the one from before its editor opened and restores it
// when the change looks like a reset. A guard ends on a restore, on a change with another cause,
// or at the last stage.
void run_guards(Shared& s, EditorState& ed) {
  if (ed.guards.empty()) return;
  // Guards are erased inside the loop, so it walks a copy of the keys and looks each one up again.
  std::vector<EditorKey> keys;
  for (const auto& [k, g] : ed.guards) keys.push_back(k);
  const auto now = guard_now();
  for (const auto& k : keys) {
    auto it = ed.guards.find(k);
    if (it == ed.guards.end()) continue;
    auto& g = it->second;
    if (g.stage >= 4) {
      ed.guards.erase(it);
      continue;
    }
    const std::uint32_t stage = guard_stage(now - g.armedAt);
    // Each stage is handled once. A late round skips stages: from stage 1, a check at 800 ms goes
    // straight to stage 3.
    if (stage == 0 || stage <= g.stage) continue;
    g.stage = stage;
    const auto [key, slot] = k;
    auto c = s.chain(key);
    chain::SlotEntry* e = c ? slot_of(*c, slot) : nullptr;
    // The guard holds the plugin weakly, so a slot that now has a different plugin does not
    // receive the old one's state.
    if (e == nullptr || !e->plugin || g.plugin.lock() != e->plugin) {
      ed.guards.erase(it);
      continue;
    }
    const auto w = ed.windows.find(k);
    const bool user = w != ed.windows.end() && ed.library && ed.library->took_input(w->second);
    // Input in the window, a host change or a parameter write explains a different state, and
    // restoring would undo it.
    if (user || e->hostChanges.load() != g.hostChanges || e->rtParamWrites.load() != g.paramWrites) {
      ed.guards.erase(it);
      continue;
    }
    s.status(Operation::GetState, key, slot, e->name);
    auto f = framed(*e->plugin);
    s.clear_status();
    auto* now_state = std::get_if<std::vector<std::byte>>(&f);
    if (now_state == nullptr) {
      ed.guards.erase(it);
      continue;
    }
    if (*now_state == g.preEditor) {
      if (stage == 4) ed.guards.erase(it);
      continue;
    }
    // A differing state is restored once it has settled. If 100 ms shows A and 300 ms shows A
    // again, it is restored; if 300 ms shows B, B is kept for the next check. At stage 4 any
    // difference is enough.
    if ((g.lastSnapshot && *g.lastSnapshot == *now_state) || stage == 4) {
      // The guard is erased inside, so g and it must not be used after this call.
      restore(s, ed, it, *c, *e);
      continue;
    }
    g.lastSnapshot = std::move(*now_state);
  }
}

}  // namespace qor_host_child::host
