#pragma once
// Plugin-state capture as the engine control runs it: the save-point
// bursts, the requests held behind them, the host's events, chain unloads,
// swaps and document switches, and the reads turned into document edits.
// They take the session and the plugins desk, or the desk alone; the
// capture's record is in plugin_capture.hpp. Control thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "qor_bridge/supervisor.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/plugin_capture.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::plugin_capture {

// ---- save points ----

/// Whether a save-point burst may start now.
bool burst_possible(const control::Session& s, const plugins::PluginDesk& d);
/// Tries to start a save-point burst (0 autosave, 1 save, 2 replace or quit).
bool start(control::Session& s, plugins::PluginDesk& d, std::uint8_t reason);
/// Every moved slot's stored state is older than the live one.
void stale_all_moved(control::Session& s, plugins::PluginDesk& d);
/// The next time `turn` is owed, if any.
std::optional<Clock::time_point> deadline(const control::Session& s, const plugins::PluginDesk& d);
/// One step: reads applied, overdue watches, the requests held behind the
/// sets sent before them, the swap's and the burst's end.
void turn(control::Session& s, plugins::PluginDesk& d, Cx& cx);
/// Holds a project request behind a save-point burst (`capture`, its row's:
/// a save, a save as or an export stores the document, a replace closes or
/// replaces it; a save in place gives a song without a package its package);
/// the request back when it is to be dispatched now. A save (in place, as
/// or an export) while slots hold answered sets not stored yet waits for
/// their states and is answered here, refused, when they cannot be read.
/// Each hold here first waits, at most `kSetsWait`, for the outcome of the
/// parameter sets sent before the request (from any connection), whose
/// capture can only follow it; the request then goes through its hold
/// again, and a save past that wait with sets still unanswered is refused.
std::optional<Request> hold(control::Session& s, plugins::PluginDesk& d, Cx& cx, Request request,
                            method::Capture capture);
/// The same for the render requests, which wait only when slots moved.
std::optional<Request> hold_render(control::Session& s, plugins::PluginDesk& d, Request request);
/// Holds an edit that takes a history step (an undo and a redo too) behind
/// a save-point burst of the slots holding answered sets not stored yet, so
/// their captures fold into the step that was newest at the sets, not into
/// the edit's; the edit back when nothing is to be read or no burst starts.
/// The wait is the burst's own bound.
std::optional<Request> hold_edit(control::Session& s, plugins::PluginDesk& d, Request request);
/// The slots whose sets an edit may take, each with its stored state
/// before the edit: holding answered sets not stored yet, holding sets sent
/// whose outcome is not in, and holding sets whose capture joined a step
/// made after them.
struct SetsAtStake {
  std::map<Uuid, std::optional<BlobRef>> answered, in_flight, late;
  bool empty() const { return answered.empty() && in_flight.empty() && late.empty(); }
};
SetsAtStake sets_at_stake(const control::Session& s, const plugins::PluginDesk& d);
/// After an edit (`seq`: the document's before it): each slot of `before`
/// that it removed, or whose stored state it replaced, lost the sets its
/// capture had not read, and an edit that put a slot back to the state its
/// late-captured sets were made over took them back: each named by a
/// "pluginStateLost" notice and a line. The slots whose sets it went on
/// without are noted, so that an undo taking them back names them.
void sets_lost_by_edit(const control::Session& s, plugins::PluginDesk& d, Cx& cx, const SetsAtStake& before,
                       std::uint64_t seq);
/// A request that closes or replaces the song runs: each slot whose sets
/// are not in the song (sent and not answered, or answered and not read)
/// is named by a "pluginStateLost" notice and a line, before its answer;
/// the sets not answered fail (answered before it).
void sets_lost_by_replace(control::Session& s, plugins::PluginDesk& d, Cx& cx);
/// The slots of the document with parameter sets sent whose outcome is not in.
std::set<Uuid> sets_in_flight(const control::Session& s, const plugins::PluginDesk& d);
/// The last capture at the engine's stop (at most about 175 ms).
void quit(control::Session& s, plugins::PluginDesk& d);
/// Asks the host to read the instance again with the next burst.
void remark(control::Session& s, plugins::PluginDesk& d, Key key, std::uint32_t slot);
/// The host confirmed a parameter set the engine asked for, which its state
/// holds from `generation` on (0 when the host did not say): a read older
/// than that does not settle the slot.
void host_param_set(control::Session& s, plugins::PluginDesk& d, Key key, std::uint32_t slot,
                    std::uint64_t generation = 0);
/// A committed user intent touched these keys.
void user_touched(plugins::PluginDesk& d, const std::vector<std::string>& keys);
/// Whether a save point is due by the moved slots.
bool save_point_due(const plugins::PluginDesk& d, Clock::time_point now);

// ---- host events, unloads, document switches ----

void on_event(control::Session& s, plugins::PluginDesk& d, const qor_bridge::supervisor::Event& event);
/// Before the unload of a chain: its owed reads are asked for one by one.
void before_unload_with(plugins::PluginDesk& d, Key key);
/// After the unload of a chain was sent.
void unloaded(control::Session& s, plugins::PluginDesk& d, Key key);
/// A project was opened, created or replaced.
void opened(control::Session& s, plugins::PluginDesk& d);
/// The first save of a song without a package ended (made its package or
/// failed): the same song goes on, and so does its capture; only its stale
/// slots are written into the song's record.
void continued(control::Session& s, plugins::PluginDesk& d);

// ---- swaps, watches, marks ----

std::set<Key> start_swap(control::Session& s, plugins::PluginDesk& d, const std::vector<Carry>& carries);
void forget_watched(plugins::PluginDesk& d, Key key, std::uint32_t slot);
/// 0 kept (a newer move waits), 1 settled while other instances are marked, 2 settled.
std::uint8_t settle_marks(plugins::PluginDesk& d, const Uuid& slot,
                          const std::vector<std::tuple<Instance, bool, std::uint64_t>>& entries);
bool others_moved(const plugins::PluginDesk& d, const Uuid& slot, const std::vector<Instance>& instances);
bool cheap_ok(const plugins::PluginDesk& d, const Read& read, const Uuid& slot, std::uint64_t incarnation);
void queue_dropped(plugins::PluginDesk& d, const Uuid& slot, bool arrangement);
/// The document slot an instance hosts: its table entry, else the swap's
/// owed instances, else the watches.
std::optional<Uuid> slot_of(const plugins::PluginDesk& d, const Instance& at);

// ---- reads and their outcomes ----

/// Turns the finished reads into document edits.
void apply_reads(control::Session& s, plugins::PluginDesk& d, Cx* cx, bool writer_flag, bool throttle);
/// The edit since the slot's last capture is lost at a chain swap: its
/// line, and its "pluginStateLost" notice while a playback owner exists.
void state_lost(plugins::PluginDesk& d, const Uuid& slot, std::string_view reason);
/// Recomputes the open project's stale-state record.
void sync_stale(control::Session& s, plugins::PluginDesk& d);

// ---- the checks a read passes ----

/// Each instance's newest read, by key, then slot.
std::vector<Read> newest_reads(std::vector<Read> reads);

/// The stored-state reference of a read's bytes, named by their digest;
/// none when that is not a plugin-state name.
std::optional<BlobRef> state_ref_of(const Read& read);

/// The actor a written state is submitted under: "core:deck" for a slot of
/// a deck clone, "core:autosave" for one the user touched, else
/// "core:autosave:self".
std::string_view owner_tag(bool deck_clone, bool touched);

}  // namespace qor_engine_core::plugin_capture
