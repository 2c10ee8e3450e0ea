#pragma once
// Arrangement playback over the session and the players' desk: the cue and
// its plan, the transport on the arrangement clock with the handoff of
// ownership between the composition and the arrangement, the requests and
// the state read. Control thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_compile/arrangement/plan/furniture.hpp"
#include "qor_compile/arrangement/plan/mix.hpp"
#include "qor_engine_core/playback/arr_play.hpp"
#include "qor_engine_core/playback/arr_position.hpp"
#include "qor_engine_core/playback/stopped.hpp"
#include "qor_engine_core/players/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::arr_play {

using control::Result;
using control::Session;
using players::PlayersDesk;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;

// ---- cue and plan ----

/// Control thread: cues the arrangement params name ("arrangementId"), or the
/// cued one again; plans only when what the cue was made from changed.
std::expected<void, RpcError> cue(Session& s, PlayersDesk& d, const Value& params);
/// What a cue of the arrangement `id` of `p` is planned from now; none when
/// `p` holds no such arrangement. A cue whose basis equals it is not planned again.
std::optional<CueBasis> cue_basis(const control::Proj& p, std::string_view id, bool without_gains);
/// Control thread: plans one arrangement of the open project.
std::expected<Cued, RpcError> plan_with(Session& s, PlayersDesk& d, std::string_view id, bool without_gains);
/// Control thread: the cued arrangement as a render takes it, always with the
/// scene gains (planned again when the cue left them out); none when nothing is cued.
std::expected<std::optional<RenderPlan>, RpcError> cued_plan(Session& s, PlayersDesk& d);
/// Control thread: pins the cue's stem files and hands its plan to the playback owner.
void install(Session& s, PlayersDesk& d);
/// Control thread: each bus of the cued plan takes its project bus's effects
/// as they stand now, the playback owner's copy of the plan too, so that a
/// bus chain edited while the arrangement plays is heard as edited (the
/// ducks and motions stay as planned). Runs before each recompile, which
/// plays what it changed, so nobody needs to know whether a bus changed.
void follow_bus_chains(const Session& s, PlayersDesk& d);
/// Control thread: the open document was replaced: nothing is cued any more
/// and a held play is cancelled.
void document_replaced(PlayersDesk& d, Cx& cx);
/// The planner's mix input from the project's scene, bus and track levels.
qor_compile::arrangement::plan::mix::MixSnapshot mix_of(const qor_model::types::Project& p, std::size_t catalog_scenes,
                                                        bool without_gains);

/// The user effects of a bus's chain as the planner reads them (externals
/// and built-in effects, in slot order).
std::vector<Value> user_fx(const qor_model::types::Chain& chain);
/// The ducks, motions and kick layers of the snapshot's buses and layers.
qor_compile::arrangement::plan::furniture::Furniture furniture_of(
    const qor_model::types::Project& p, const qor_compile::arrangement::plan::mix::MixSnapshot& mix);
/// Whether live playback hosts a bus effect.
bool hosted(const PlayersDesk& d, const qor_compile::arrangement::fx::Plugin& fx);
/// Why live playback plays a bus effect without it.
std::string unhosted_reason(const PlayersDesk& d, const qor_compile::arrangement::fx::Plugin& fx);

/// The hosted bus effect a request names: its bus and its slot.
struct FxTarget {
  qor_model::uuid::Uuid bus, slot;
};
/// Control thread: the bus effect "busKey" and "fxIndex" name, hosted and
/// loaded; with `editor`, refused while the arrangement renders.
std::expected<FxTarget, RpcError> bus_fx_target(const PlayersDesk& d, const Value& params, bool editor);
/// ARRANGEMENT_FX_NOT_FOUND "FX {} on bus '{}' is not loaded" from the params.
RpcError not_loaded(const Value& params);
/// Control thread: "arrangement.getBusFxState", answered from the plugin host.
Result bus_fx_state(Session& s, PlayersDesk& d, Cx& cx, control::Call& c);
/// Control thread: "arrangement.showBusFxEditor".
Result show_bus_fx_editor(Session& s, PlayersDesk& d, Cx& cx, control::Call& c);
/// Control thread: "arrangement.hideBusFxEditor".
Result hide_bus_fx_editor(Session& s, PlayersDesk& d, Cx& cx, control::Call& c);
/// An editor of the arrangement's copy of the slot is open.
bool editor_open(const PlayersDesk& d, const qor_model::uuid::Uuid& slot);

/// The "notCompiled" items of an install and the notice keys of every
/// effect not hosted.
struct Notices {
  qor_json::Array items;
  std::set<std::string> keys;
};
/// The enabled user effects of the planned buses that are not hosted; items
/// only for those whose keys are not in `told`.
Notices bus_fx_notices(std::span<const qor_compile::arrangement::plan::ArrangementBusPlan> plans,
                       std::span<const qor_compile::arrangement::ArrBus> buses, const std::set<std::string>& told,
                       const std::function<bool(const qor_compile::arrangement::fx::Plugin&)>& is_hosted,
                       const std::function<std::string(const qor_compile::arrangement::fx::Plugin&)>& reason);

// ---- stems ----

/// A stem the media index gives a scene's track.
struct Stem {
  qor_compile::arrangement::plan::ResolvedStem resolved;
  std::string scene_id;
  /// The entry's stored basis.
  std::string basis;
  /// Whether the entry would have that basis if rendered now.
  bool current = false;
};
/// The media index's stems of the project's tracks, at most one a (scene,
/// track) pair, ordered by scene id and track id.
std::vector<Stem> stems_of(const qor_model::types::Project& p, const qor_model::media::MediaIndex& index);
/// Control thread: answers the held play PLAY_CANCELLED with the reason.
void cancel_held(PlayersDesk& d, Cx& cx, std::string_view reason);
/// Control thread: cancels the held play when its arrangement is gone or
/// another one is cued.
void cancel_held_if_uncued(const Session& s, PlayersDesk& d, Cx& cx);
/// Control thread: "arrangement.play": answered now, or held for its stems
/// or live chains.
void play_request(Session& s, PlayersDesk& d, Cx& cx, const Value& params, qor_wire::service::Reply reply);
/// Control thread (tick, wake-up, deadline): installs the plan again once
/// its stems are resident and finishes the held play.
void stems_tick(Session& s, PlayersDesk& d, Cx& cx);
/// The instant a held play is timed by: the control's clock, moved on by
/// the lab's arrangement clock offset.
std::chrono::steady_clock::time_point held_now(const Session& s, const PlayersDesk& d);

// ---- transport ----

/// An absent or null number param, its value, or INVALID_PARAMS.
std::expected<std::optional<double>, RpcError> opt_seconds(const Value& params, std::string_view name);
/// The render lock's or a running render's refusal of a play.
std::optional<RpcError> render_refusal(const PlayersDesk& d);

/// Control thread: "arrangement.play" and "arrangement.stop"; their answers.
Result play(Session& s, PlayersDesk& d, Cx& cx, const Value& params);
Result stop(Session& s, PlayersDesk& d, Cx& cx, const Value& params);
/// Control thread: stops a playing arrangement; whether it played.
bool stop_playback(Session& s, PlayersDesk& d, Cx& cx);
/// Control thread: repositions the arrangement clock.
void seek(PlayersDesk& d, double seconds);
/// The arrangement frame now (before the output latency).
std::uint64_t clock(const PlayersDesk& d);
/// Control thread, every tick: the end of the arrangement.
void tick(Session& s, PlayersDesk& d, Cx& cx);
/// Control thread: gives the clock the cue's loop window (a recompile when it changed).
void sync_loop(Session& s, PlayersDesk& d);
bool is_playing(const PlayersDesk& d);
/// Control thread, before a composition start (a deck, the transport, the
/// preview, the test tone): hands playback back from the arrangement;
/// `method` names the start in the texts of a refusal and of the handoff.
/// (arrangement stopped, the owed clocks start when the handoff ends), or ENGINE_BUSY.
std::expected<std::pair<bool, bool>, RpcError> begin_composition(Session& s, PlayersDesk& d, Cx& cx,
                                                                 std::string_view method,
                                                                 const std::vector<std::uint32_t>& owed);
/// Publishes "playbackOwnerChanged" and the stops it made.
void announce(const PlayersDesk& d, Cx& cx, bool to_arrangement, const control::Stopped& stopped,
              std::string_view reason);

// ---- requests and state ----

/// Control thread: the arrangement playback methods, one handler of the method
/// table each: "arrangement.play", "arrangement.stop", "arrangement.getPosition",
/// "arrangement.setPosition", "arrangement.getState", "arrangement.setHearWithout"
/// and "arrangement.setLoopRange".
Result serve_play(Session& s, PlayersDesk& d, Cx& cx, control::Call& c);
Result serve_stop(Session& s, PlayersDesk& d, Cx& cx, control::Call& c);
Result serve_get_position(Session& s, PlayersDesk& d, Cx& cx, control::Call& c);
Result serve_set_position(Session& s, PlayersDesk& d, Cx& cx, control::Call& c);
Result serve_get_state(Session& s, PlayersDesk& d, Cx& cx, control::Call& c);
Result serve_hear_without(Session& s, PlayersDesk& d, Cx& cx, control::Call& c);
Result serve_loop_range(Session& s, PlayersDesk& d, Cx& cx, control::Call& c);

/// The state object of "arrangement.getState".
Value get_state(const PlayersDesk& d);

}  // namespace qor_engine_core::arr_play
