#pragma once
// What becomes of a read of a plugin state the capture does not write as it
// came: dropped behind a better one, or asked for again. Control thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "qor_engine_core/plugins/plugin_capture_serve.hpp"

namespace qor_engine_core::plugin_capture {

/// A read lost to another instance of its slot: `kind` 0 kept the
/// composition's, 1 the arrangement's ("busFxEditDropped" either way), 2
/// drops it without a notice.
void drop_lesser(plugins::PluginDesk& d, const Uuid& slot, Key key, std::uint32_t index, std::uint64_t seq,
                 std::uint8_t kind);

/// The read's state was not written: the instance (or, for a current one,
/// the slot's place in its table) is asked again; a replaced instance whose
/// chain is gone loses it.
void owe_again(control::Session& s, plugins::PluginDesk& d, const Uuid& slot, Key key, std::uint32_t index);

/// The failed list's entries of one slot, as (instance, generation), in list order.
std::vector<std::pair<Instance, std::uint64_t>> refused_again(
    const std::vector<std::tuple<Uuid, Instance, std::uint64_t>>& failed, const Uuid& slot);

}  // namespace qor_engine_core::plugin_capture
