#pragma once
// Turning the host's reads of plugin states into the document's stored
// states: the reads as the host answered them and the checks a read passes
// before its state is written. Control thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_engine_core/live_chains.hpp"

namespace qor_engine_core::control {
struct Engine;
}

namespace qor_engine_core::plugin_capture {

using live_chains::Key;
using live_chains::SharedBytes;
using qor_model::uuid::Uuid;

/// One answer of the host to a state read of one plugin instance (key, slot).
struct Read {
  /// The SHA-256 of `bytes` in lower-case hex when the host computed it, else empty.
  std::string digest;
  SharedBytes bytes;
  Key key = 0;
  /// The instance's state generation the host read; later states are larger.
  std::uint64_t seq = 0;
  std::uint64_t incarnation = 0;
  std::uint32_t slot = 0;
  /// The host saw the plugin edited since its previous read.
  bool edited = false;
};

/// Each instance's newest read, by key, then slot.
std::vector<Read> newest_reads(std::vector<Read> reads);

/// The number of parts of a plugin-state container: a VST3 one counts its
/// present chunks, any other kind 1; none when the bytes are no container
/// or a VST3 one has neither chunk.
std::optional<std::uint8_t> state_parts(std::span<const std::byte> bytes);

/// The stored-state reference of a read's bytes, named by their digest;
/// none when that is not a plugin-state name.
std::optional<qor_model::types::BlobRef> state_ref_of(const Read& read);

/// The actor a written state is submitted under: "core:deck" for a slot of
/// a deck clone, "core:autosave" for one the user touched, else
/// "core:autosave:self".
std::string_view owner_tag(bool deck_clone, bool touched);

/// The edit since the slot's last capture is lost at a chain swap: its line,
/// and its "pluginStateLost" notice while a playback owner exists.
void state_lost(control::Engine& e, const Uuid& slot, std::string_view reason);

}  // namespace qor_engine_core::plugin_capture
