// The per-family application of commands, one function per command family.
// `Work::exec` dispatches on the command's kind; each function handles the
// commands of its family, runs their checks in order, changes the working
// copy through the copy-on-write accessors, pushes the scope keys and gives
// the inverse.
#pragma once

#include <expected>
#include <utility>
#include <variant>

#include "qor_model/apply/work.hpp"
#include "qor_model/intent/command.hpp"

namespace qor_model::apply {

// Small helpers every family's checks and inverses share.

/// A refusal as the family functions return it.
inline std::unexpected<error::ModelError> refuse(error::ModelError e) { return std::unexpected(std::move(e)); }
/// The inverse made of a single command.
inline Inv one(command::Command c) {
  Inv out;
  out.push_back(std::move(c));
  return out;
}
inline bool is_sampler(const types::Slot& s) noexcept { return std::holds_alternative<types::Sampler>(s.kind); }

// Track, mix, clip and project commands (apply/track.cpp).

/// "track.insert", "track.remove", "track.rename", "track.setDormant",
/// "track.setAltGroup", "track.move".
Done exec_track(Work& w, const command::Command& c);
/// "mix.setLevel", "mix.setPan", "mix.setMute", "mix.setSolo", "mix.setVolumeAutomation".
Done exec_mix(Work& w, const command::Command& c);
/// "clip.editNotes".
Done exec_clip(Work& w, const command::Command& c);
/// "project.setTempo", "project.setMeter".
Done exec_project(Work& w, const command::Command& c);

// Scene and bus commands.

/// "scene.setLength", "scene.rename", "scene.setMeter", "scene.insert",
/// "scene.remove", "scene.move", "scene.setChords", "scene.setKey", "scene.setKind".
Done exec_scene(Work& w, const command::Command& c);
/// "bus.insert", "bus.remove".
Done exec_bus(Work& w, const command::Command& c);

// Chains, plugin states, batches, arrangements, audio clips, the effect
// strip, app-data and entity data.

/// "slot.insert", "slot.remove", "slot.move", "slot.setEnabled", "slot.setParams".
Done exec_slot(Work& w, const command::Command& c);
/// "sampler.setZones".
Done exec_sampler(Work& w, const command::Command& c);
/// "plugin.setStateRef", "plugin.foldStateRef".
Done exec_plugin(Work& w, const command::Command& c);
/// "intent.batch".
Done exec_batch(Work& w, const command::Command& c);
/// "arrangement.insert", "arrangement.remove".
Done exec_arrangement(Work& w, const command::Command& c);
/// "audioClip.insert", "audioClip.remove".
Done exec_audio_clip(Work& w, const command::Command& c);
/// "project.stripBuiltInFx".
Done exec_strip(Work& w, const command::Command& c);
/// "meta.patch" (through `Work::meta_patch`).
Done exec_meta(Work& w, const command::Command& c);
/// "entity.setData".
Done exec_entity_data(Work& w, const command::Command& c);

}  // namespace qor_model::apply
