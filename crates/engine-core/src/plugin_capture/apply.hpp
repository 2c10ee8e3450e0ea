#pragma once
// The checks a read of a plugin state passes before the capture writes it.
// Control thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "qor_engine_core/plugin_capture.hpp"

namespace qor_engine_core::plugin_capture {

/// Each instance's newest read, by key, then slot.
std::vector<Read> newest_reads(std::vector<Read> reads);

/// The stored-state reference of a read's bytes, named by their digest;
/// none when that is not a plugin-state name.
std::optional<BlobRef> state_ref_of(const Read& read);

/// The actor a written state is submitted under: "core:deck" for a slot of
/// a deck clone, "core:autosave" for one the user touched, else
/// "core:autosave:self".
std::string_view owner_tag(bool deck_clone, bool touched);

/// A read lost to another instance of its slot: `kind` 0 kept the
/// composition's, 1 the arrangement's ("busFxEditDropped" either way), 2
/// drops it without a notice.
void drop_lesser(control::Engine& e, const Uuid& slot, Key key, std::uint32_t index, std::uint64_t seq,
                 std::uint8_t kind);

/// The read's state was not written: the instance (or, for a current one,
/// the slot's place in its table) is asked again; a replaced instance whose
/// chain is gone loses it.
void owe_again(control::Engine& e, const Uuid& slot, Key key, std::uint32_t index);

/// The failed list's entries of one slot, as (instance, generation), in list order.
std::vector<std::pair<Instance, std::uint64_t>> refused_again(
    const std::vector<std::tuple<Uuid, Instance, std::uint64_t>>& failed, const Uuid& slot);

}  // namespace qor_engine_core::plugin_capture
