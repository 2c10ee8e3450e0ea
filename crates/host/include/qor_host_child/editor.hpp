#pragma once
// Editor windows of the live child and the editor-open reset guard.
//
// Threads: the message thread alone owns the editor state and calls the
// editor library. The slot's editor-open flag and child generation are
// atomics that the reader thread reads for state.generations; the flag is
// cleared by an exchange, so that an open editor is closed once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor_bridge/codec/messages.hpp"
#include "qor_hc_proc/plugin.hpp"
#include "qor_hc_sys/editor.hpp"
#include "qor_host_child/host.hpp"

namespace qor_host_child::host {

using Clock = std::chrono::steady_clock;
/// (chain key, slot), ordered by chain key, then slot.
using EditorKey = std::pair<std::uint64_t, std::uint32_t>;

struct Opening {
  Clock::time_point at;
  bool flag = false;
};

/// Watches a slot for 1.5 s after its editor opened, and puts the state of
/// just before back when the plugin changed it by itself.
struct ResetGuard {
  std::vector<std::byte> preEditor;
  std::optional<std::vector<std::byte>> lastSnapshot;
  Clock::time_point armedAt;
  std::uint64_t hostChanges = 0;
  std::uint64_t paramWrites = 0;
  /// The instance the slot hosted, compared by identity.
  std::weak_ptr<qor_hc_proc::Plugin> plugin;
  std::uint32_t stage = 0;
};

/// The guard's stage after `since` of watching: 0 below 100 ms, then 1
/// (100 ms), 2 (300 ms), 3 (700 ms) and 4 (1.5 s, the last).
std::uint32_t guard_stage(Clock::duration since) noexcept;
/// The guards' clock: the steady clock, or in a lab build with
/// QOR_LAB_GUARD_CLOCK_FILE set, the milliseconds that file holds, so that a
/// test moves the guards through their stages without waiting for them.
Clock::time_point guard_now();

struct EditorState {
  std::optional<std::string> libraryFailure;
  std::optional<qor_hc_sys::editor::Editor> library;
  std::map<EditorKey, qor_hc_sys::editor::Window> windows;
  std::map<EditorKey, Opening> openings;
  std::map<EditorKey, ResetGuard> guards;
};

/// Loads the library beside the executable once; a failure is remembered
/// and answered again without a second try.
std::expected<void, std::string> load_editor(EditorState& ed);
/// Closes one window and forgets everything kept for its key.
void close_window(Shared& s, EditorState& ed, std::uint64_t key, std::uint32_t slot, qor_hc_proc::Plugin* plugin);
/// Closes the editor of one slot, or of every slot of the chain, sending
/// editor.closed for each with `corr`.
void editor_close(Shared& s, EditorState& ed, const qor_bridge::codec::EditorRef& ref, const wire::Corr& corr);
/// Closes every window of one chain, or every window, without events.
void close_windows(Shared& s, EditorState& ed, std::optional<std::uint64_t> key);
/// editor.open.
void editor_open(Shared& s, EditorState& ed, const qor_bridge::codec::EditorRef& ref);
/// One turn's window work: the pump, the close buttons, the guards.
void tend_editors(Shared& s, EditorState& ed);
/// One check of every guard.
void run_guards(Shared& s, EditorState& ed);

}  // namespace qor_host_child::host
