#pragma once
// The performance deck's requests: file loads and queued loops onto the
// playback owner's loop player, its settings and its transitions. Control
// thread only.
#include <expected>
#include <string>

#include "qor_engine_core/players/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_graph/desc.hpp"
#include "qor_json/value.hpp"

namespace qor_engine_core::perf_deck {

using control::Session;
using players::PlayersDesk;

/// "performanceDeck.loadScene": renders the scene and puts the render on the deck.
control::Result load_scene(Session& s, PlayersDesk& d, control::Cx& cx, control::Call& c);
/// "performanceDeck.loadFile"
control::Result load_file(Session& s, PlayersDesk& d, control::Cx& cx, control::Call& c);
/// "performanceDeck.queueLoop"
control::Result queue_loop(Session& s, PlayersDesk& d, control::Cx& cx, control::Call& c);
/// "performanceDeck.clearQueue"
control::Result clear_queue(Session& s, PlayersDesk& d, control::Cx& cx, control::Call& c);
/// "performanceDeck.setBarCount"
control::Result set_bar_count(Session& s, PlayersDesk& d, control::Cx& cx, control::Call& c);
/// "performanceDeck.setBPM"
control::Result set_bpm(Session& s, PlayersDesk& d, control::Cx& cx, control::Call& c);
/// "performanceDeck.setTimeSignature"
control::Result set_time_signature(Session& s, PlayersDesk& d, control::Cx& cx, control::Call& c);
/// "performanceDeck.checkTransitionEvent"
control::Result check_transition(Session& s, PlayersDesk& d, control::Cx& cx, control::Call& c);
/// Completes a performance-deck load with its buffer or its failure answer.
void loaded(Session& s, PlayersDesk& d, control::Cx& cx, players::PreviewWait w,
            std::expected<qor_graph::desc::SampleRef, qor_json::Value> got);
/// Puts a decoded buffer on the deck at once; its duration in seconds.
double load_now(Session& s, PlayersDesk& d, qor_graph::desc::SampleRef buffer, std::string file_path,
                std::string scene_id);
/// After a deck stop: reads and clears the deck's changed flag, lets a
/// waiting queued loop go when the deck is heard; whether to recompile.
bool settle(PlayersDesk& d);

}  // namespace qor_engine_core::perf_deck
