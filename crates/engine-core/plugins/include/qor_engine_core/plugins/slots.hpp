#pragma once
// The requests over the slots of track and panel-bus chains: listing,
// inserting built-in effects, removing, moving, enabling, parameters, states
// and editor windows. They read the current document and change it only by
// submitting intents through the edit facade; a committed change recompiles
// what plays. Control thread only.
//
// Positions of a chain of n slots: 0 to n-1 are the slots, n stands for the
// owner's own fader ("Volume & Pan Plugin") and n+1 for its meter ("Level
// Meter"); nothing lies beyond n+1.
//
// Without a plugin host nothing is hosted: external slots answer what an
// engine without a live host answers (their host mix only, no editor, no
// live state), and the machine's plugin descriptions are not known.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/persistence/fx_state.hpp"
#include "qor_engine_core/plugins/described.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/ext_pending.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/document.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/intent/command.hpp"

namespace qor_engine_core::slots {

using plugins::describe;
using plugins::Described;
using plugins::Found;
using plugins::name_in;
using plugins::read_scan_view;
using plugins::resolve_app_id;

using control::Call;
using control::Cx;
using control::Session;
using facade::Or;
using plugins::PluginDesk;
using Result = control::Result;
using qor_json::Value;
using qor_model::uuid::Uuid;
using qor_wire::codes::RpcError;
namespace types = qor_model::types;

// ---------------------------------------------------------- addressing ----

/// The chain of the track, else of the bus, and whether a track owns it.
struct Owned {
  const types::Chain* chain = nullptr;
  bool track = false;
  Uuid id;
};
std::optional<Owned> chain_of(const types::Project& p, const Uuid& id);

/// A resolved position: a slot, the volume position, or the meter position.
struct Position {
  enum class Kind : std::uint8_t { Slot, Volume, Meter } kind = Kind::Slot;
  types::SlotPtr slot;  // Kind::Slot
  Uuid owner;
  bool track = false;
  double level_db = 0;
  double pan = 0;  // a track's; 0 for a bus
  /// The slot's kind word ("external", "sampler", …); empty for the two positions.
  std::string_view slot_type() const;
};
/// The position of the chain the text names (track first, then bus); none
/// when no project is open, the text is no id, the id names neither, the
/// index is negative or above n+1.
std::optional<Position> row_at(const Session& s, std::string_view owner, std::int64_t index);
/// A slot of that chain; none at n and beyond.
types::SlotPtr slot_at(const Session& s, std::string_view owner, std::int64_t index);
/// The display name of a position: the slot's, or the two positions' own.
std::string name_of(const Position& p);
/// The document model refused the edit ("errorCode" INVALID_PARAMS or PROJECT_INVALID).
bool model_refusal(const RpcError& err);
/// The slot address of a request: `trackId` (empty when absent),
/// `pluginIndex` (-1) and, when asked, `paramIndex` (-1; else 0).
struct Ids {
  std::string owner;
  std::int64_t plugin = -1, param = 0;
};
Or<Ids> ids(const Value& params, bool with_param);
/// "trackId is required", "pluginIndex is required", "paramIndex is required", in that order.
std::optional<RpcError> required_ids(const Ids& i, bool with_param);
/// The rows of "plugin.list" for an owner; empty when nothing resolves.
Value list_rows(const Session& s, std::string_view owner);

// ---------------------------------------------------- instrument rule ----

/// A slot's part in the one-instrument rule of a track.
enum class Role : std::uint8_t { Instrument, Sampler, Effect };
Role role_of(const types::Slot& s);
std::vector<Role> roles_of(const types::Chain& chain);
/// How far the roles break the rule: instruments after the first position,
/// and samplers after it too when an instrument is anywhere.
std::size_t violations(const std::vector<Role>& roles);
/// Nothing when the proposed roles break the rule no more than the chain
/// does now, else INSTRUMENT_CONFLICT naming the track.
std::optional<RpcError> rule_in(const Uuid& track, const types::Chain& current, const std::vector<Role>& proposed);
/// The rule over a prepared command that inserts tracks or inserts or moves
/// slots: each track whose chain's slot ids changed is judged against its
/// chain before the command; the first refusal.
std::optional<RpcError> prepared_rule(const types::Project& base, const types::Project& next,
                                      const qor_model::command::Command& command);

// ------------------------------------------------------------ handlers ----

Result list(Session& s, PluginDesk& d, const Value& params);
Result set_warm(Session& s, PluginDesk& d, const Value& params);
Result load_builtin(Session& s, PluginDesk& d, Cx& cx, request::Context& rq, const Value& params);
Result remove(Session& s, PluginDesk& d, Cx& cx, request::Context& rq, const Value& params);
Result move_slot(Session& s, PluginDesk& d, Cx& cx, request::Context& rq, const Value& params);
Result set_enabled(Session& s, PluginDesk& d, Cx& cx, request::Context& rq, const Value& params);
Result bus_list_fx(Session& s, PluginDesk& d, const Value& params);
Result bus_remove_fx(Session& s, PluginDesk& d, Cx& cx, request::Context& rq, const Value& params);
Result bus_reorder_fx(Session& s, PluginDesk& d, Cx& cx, request::Context& rq, const Value& params);
Result bus_set_fx_enabled(Session& s, PluginDesk& d, Cx& cx, request::Context& rq, const Value& params);

/// An external slot's parameters are the waiters' (`param_requests.hpp`); the
/// reply may wait for the live host.
Result list_parameters(Session& s, PluginDesk& d, Cx& cx, Call& c);
Result get_parameter(Session& s, PluginDesk& d, Cx& cx, Call& c);
Result set_parameter(Session& s, PluginDesk& d, Cx& cx, Call& c);
/// x to six decimals when finite and below 1e9 in magnitude, else unchanged.
double exact(double x);
/// A volume in dB as a fader value in [0, 1], and back.
float fader_of(double db);
double db_of(float fader);

/// The state requests: an external slot's reply waits for its plugin's state.
Result get_state(Session& s, PluginDesk& d, Cx& cx, Call& c);
Result set_state(Session& s, PluginDesk& d, Cx& cx, Call& c);
Result get_raw_state(Session& s, PluginDesk& d, Cx& cx, Call& c);
Result set_raw_state(Session& s, PluginDesk& d, Cx& cx, Call& c);
/// The PLUGIN element of an external slot's value tree, without its state.
fx_state::Element value_tree_node(const types::Slot& s, const types::External& x);

/// An external slot's answer waits while its chain loads.
Result has_editor(Session& s, PluginDesk& d, Cx& cx, Call& c);
Result show_editor(Session& s, PluginDesk& d, const Value& params);
Result hide_editor(Session& s, PluginDesk& d, Cx& cx, Call& c);
Result bus_show_fx_editor(Session& s, PluginDesk& d, const Value& params);
Result close_all_editors(Session& s, PluginDesk& d, Cx& cx, Call& c);

/// "plugin.getStateDigests": digests of every slot's settings and stored
/// state; a stored state is measured by the writer first (the reply waits).
Result get_state_digests(Session& s, PluginDesk& d, Cx& cx, Call& c);
/// The writer's measures of the stored states a digests answer waits for.
void states_read(Session& s, PluginDesk& d, Cx& cx, ext_plugins::StatesRead r);
/// Answers the reads whose time ran out. Called by the control's tick.
void tick(Session& s, PluginDesk& d, Cx& cx);

/// "plugin.load" and "panelBus.loadFx": an external plugin named by the
/// front-end's plugin id, resolved through the machine's scan.
Result load_external(Session& s, PluginDesk& d, Cx& cx, request::Context& rq, const Value& params, bool panel_bus);

}  // namespace qor_engine_core::slots
