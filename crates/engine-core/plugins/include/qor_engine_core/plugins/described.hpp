#pragma once
// What the machine's plugin scan says of a slot's plugin: its description,
// the class a front-end's text id names, and a slot's display name. Control
// thread only: `describe` reads the scan view the control publishes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor_engine_core/plugins/scan_record/index.hpp"
#include "qor_model/document/types.hpp"
#include "qor_plugin_compat/description.hpp"

namespace qor_engine_core::plugins {

/// What a plugin description of the machine's scan says of a plugin.
struct Described {
  std::string name, manufacturer, app_id, file;
  bool instrument = false;
  std::int32_t unique_id = 0, deprecated_uid = 0;
  /// `takes_no_audio` of the description.
  bool no_audio_input = false;
};
/// Whether a scanned class takes no audio input, so that the audio clips of
/// a track it leads are not heard. A description read from a module's info
/// carries no channel counts, so only a class described as an instrument
/// counts; live playback and renders judge by this one rule.
bool takes_no_audio(const qor_plugin_compat::PluginDescription& d);
/// The scanned description of an external plugin; none while the scan
/// does not list its class.
std::optional<Described> describe(const qor_model::types::External& x);
/// Control thread: the published scan view `describe` reads (none: nothing is described).
void read_scan_view(const scan_record::index::MachineView* view);

/// A class the scan lists, found by the front-end's text id.
struct Found {
  std::string identifier;
  qor_model::types::PluginFormat format = qor_model::types::PluginFormat::Vst3;
  bool instrument = false;
  std::string name;
};
/// The first class of a ready format family that the front-end's id (or
/// name) names; none when the scan lists none.
std::optional<Found> resolve_app_id(const scan_record::index::MachineView& v, std::string_view text);

/// The display name of a slot.
std::string name_in(const qor_model::types::Slot& s);

}  // namespace qor_engine_core::plugins
