#pragma once
// What the request and the job side of "track.copyFxFrom" share. Control
// thread only.

#include "qor_engine_core/plugins/copy_fx.hpp"

namespace qor_engine_core::copy_fx {

/// The read an item wants: none, one sent now, one owed for later, or one
/// the capture has in flight already.
enum class Want : std::uint8_t { None, Now, Owed, InFlight };
struct Decision {
  Want want = Want::None;
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
};

/// Decides the read of a source slot whose stored state is `stored` now.
Decision want(const plugins::PluginDesk& d, const Uuid& slot, const std::optional<std::string>& stored);
/// Sends a state read of the chain slot; the item waits for it once sent.
void send_read(plugins::PluginDesk& d, Item& item, std::uint64_t key, std::uint32_t slot);
/// The source slot's stored state now: none when the slot no longer holds
/// the same plugin; inside, none when it has no state.
std::optional<std::optional<std::string>> source_ref_now(const control::Session& s, const Item& item);
/// Submits the plan's inserts with the captured states: the answer.
control::Result commit(control::Session& s, plugins::PluginDesk& d, control::Cx& cx, const Plan& plan,
                       request::Context& rq);

}  // namespace qor_engine_core::copy_fx
