#pragma once
// The performance deck's requests: file loads and queued loops onto the
// playback owner's loop player, its settings and its transitions. Control
// thread only.
#include "control/state.hpp"

namespace qor_engine_core::perf_deck {

/// "performanceDeck.loadScene": renders the scene and puts the render on the deck.
control::Result load_scene(control::Engine& e, control::Cx& cx, control::Call& c);
/// "performanceDeck.loadFile"
control::Result load_file(control::Engine& e, control::Cx& cx, control::Call& c);
/// "performanceDeck.queueLoop"
control::Result queue_loop(control::Engine& e, control::Cx& cx, control::Call& c);
/// "performanceDeck.clearQueue"
control::Result clear_queue(control::Engine& e, control::Cx& cx, control::Call& c);
/// "performanceDeck.setBarCount"
control::Result set_bar_count(control::Engine& e, control::Cx& cx, control::Call& c);
/// "performanceDeck.setBPM"
control::Result set_bpm(control::Engine& e, control::Cx& cx, control::Call& c);
/// "performanceDeck.setTimeSignature"
control::Result set_time_signature(control::Engine& e, control::Cx& cx, control::Call& c);
/// "performanceDeck.checkTransitionEvent"
control::Result check_transition(control::Engine& e, control::Cx& cx, control::Call& c);
/// Completes a performance-deck load with its buffer or its failure answer.
void loaded(control::Engine& e, control::Cx& cx, control::PreviewWait w,
            std::expected<qor_graph::desc::SampleRef, qor_json::Value> got);
/// Puts a decoded buffer on the deck at once; its duration in seconds.
double load_now(control::Engine& e, qor_graph::desc::SampleRef buffer, std::string file_path, std::string scene_id);
/// After a deck stop: reads and clears the deck's changed flag, lets a
/// waiting queued loop go when the deck is heard; whether to recompile.
bool settle(control::Engine& e);

}  // namespace qor_engine_core::perf_deck
