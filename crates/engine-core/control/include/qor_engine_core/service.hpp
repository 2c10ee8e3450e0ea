#pragma once
// The engine control's service side, as far as other components and tests
// see it: the actor rules, the id source, the answer fragments and error
// builders the handlers share, the transport's stop report (the playback
// library's) and the telemetry layout of a project.
//
// Everything here is a pure function of its arguments; none blocks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_engine_core/base/actor.hpp"
#include "qor_engine_core/playback/stopped.hpp"
#include "qor_engine_core/session/ids.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/intent/create.hpp"
#include "qor_model/journal/entry.hpp"
#include "qor_telemetry/telemetry.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::control {

/// The served methods that this build answers (a handler exists), sorted.
const std::vector<std::string>& implemented_methods();

/// WRITER_BUSY "An arrangement request is waiting for the package writer;
/// retry", details {"retryable": true} (the session library's).
qor_wire::codes::RpcError held_busy();

/// The build identifier: 12 hex digits of the source revision, "-", and the
/// UTC build time as yyyymmddThhmmssZ (29 characters).
std::string build_id();
/// The "system.version" object for the engine's version text.
qor_json::Value version(std::string_view version_text);

/// The ids an insert command made ({"trackId", "clipId"}, {"sceneId"},
/// {"busId"}, {"slotId"}); {} for every other command (the session library's).
qor_json::Value result_of(const qor_model::command::Command& c);
/// Adds "undoes"/"redoes" (and "steps" for a step) of a history entry (the session library's).
void step_fields(const qor_model::journal::Logged& logged, qor_json::Object& o);
/// {"seq", "scope", "result"?} plus the step fields of the entry (the session library's).
qor_json::Value step_result(const qor_model::journal::Entry& e);
/// The command name shown for an entry ("intent.undo" for an undo step,
/// "intent.redo" for a redo step, else the model's name).
std::string user_command(const qor_model::journal::Entry& e);
/// Wall-clock milliseconds since the Unix epoch (0 before it, saturating; the session library's).
std::uint64_t now_ms();

/// The telemetry layout of a project: per deck (loop-a, then loop-b) and
/// scene, the scene id, its buses' ids and its tracks' ids.
qor_telemetry::reader::Layout layout_of(const qor_model::types::Project& p);
/// Whether the decks' scenes, buses, tracks or track bus assignments differ.
bool layout_changed(const qor_model::types::Project& old_p, const qor_model::types::Project& new_p);

}  // namespace qor_engine_core::control
