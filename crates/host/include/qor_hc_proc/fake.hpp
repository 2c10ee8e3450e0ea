#pragma once
// The built-in test plugin: a chain slot of format "fake" hosts it, so that
// every path of the child can be driven without a plugin SDK. Its knobs:
//
//   "gain"         number 0..2, default 1: the linear gain of parameter 0
//                  ("Gain", normalised value = gain / 2); the processor
//                  multiplies every channel it writes by 2 × that value
//   "params"       number 1..4096, default 1: parameters; 1.. are "Param {i}"
//                  and change nothing
//   "latency"      number, default 0: the latency it reports, in frames
//   "channels"     number 1..8, default 2: the processor's inputs and outputs
//   "stateKind"    "builtin" (default), "vst3" or "au": how its state is framed
//   "notice"       text: one notice for the slot
//   "loadError"    text: the load fails with it
//   "processFails" boolean: every block reports failure
//   "restartOnce"  boolean: the first poll after a prepare asks for a re-activation
//   "resetOnEditor" boolean: attaching its editor sets every parameter to 0
//
// Its state is the parameters' normalised values as little-endian f32 (an
// Audio Unit state begins with "bplist00"). Parameter ids are 1000 + index.

#include <cstdint>
#include <expected>
#include <string>

#include "qor_bridge/plugin.hpp"
#include "qor_hc_proc/plugin.hpp"

namespace qor_hc_proc::fake {

/// Message thread: the plugin a fake reference names.
std::expected<PluginPtr, std::string> load(const qor_bridge::plugin::FakeRef& ref, std::uint32_t ch_in,
                                           std::uint32_t ch_out);

/// The first parameter id.
inline constexpr std::uint32_t kIdBase = 1000;

}  // namespace qor_hc_proc::fake
