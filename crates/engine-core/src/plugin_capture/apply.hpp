#pragma once
// The checks a read of a plugin state passes before the capture writes it.
// Control thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qor_engine_core/plugin_capture.hpp"

namespace qor_engine_core::plugin_capture {

/// Each instance's newest read, by key, then slot.
std::vector<Read> newest_reads(std::vector<Read> reads);

/// The number of parts of a plugin-state container: a VST3 one counts its
/// present chunks, any other kind 1; none when the bytes are no container
/// or a VST3 one has neither chunk.
std::optional<std::uint8_t> state_parts(std::span<const std::byte> bytes);

/// The stored-state reference of a read's bytes, named by their digest;
/// none when that is not a plugin-state name.
std::optional<BlobRef> state_ref_of(const Read& read);

/// The actor a written state is submitted under: "core:deck" for a slot of
/// a deck clone, "core:autosave" for one the user touched, else
/// "core:autosave:self".
std::string_view owner_tag(bool deck_clone, bool touched);

}  // namespace qor_engine_core::plugin_capture
