#pragma once
// The VST3 adapter: a VST3 plug-in reference loaded as a qor_hc_proc::Plugin,
// with its processor (Vst3Dsp) for a chain. One open module per bundle path
// for the whole process; the audio class picked by its id; the parameter
// list, units and MIDI mapping read once at load.
//
// Threads: every Plugin operation but set_param runs on the message thread
// (or the scan thread) under the plug-in's instance lock, then its names
// lock. set_param, host_set_pending, the flag test of param_value and the
// processor touch only atomics, immutable lists and lock-free rings, so the
// chain thread never waits for the message thread. A state read while no
// block runs hands the host's pending writes to the processor itself, in a
// block of no frames on the message thread; the processor's claim word keeps
// that block and the chain's apart (a chain block that finds it taken passes
// its input dry).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qor_bridge/plugin.hpp"
#include "qor_hc_proc/plugin.hpp"
#include "qor_hc_sys/vst3.hpp"

namespace qor_hc_vst3 {

namespace desc {
/// What a load needs.
struct Description {
  std::string name;
  std::string path;
  qor_hc_sys::vst3::Cid cid{};
};
/// 32 lower-case hexadecimal digits, two per byte in byte order.
std::string class_id_hex(const qor_hc_sys::vst3::Cid& cid);
/// Exactly 32 ASCII hexadecimal digits of either case; else none.
std::optional<qor_hc_sys::vst3::Cid> parse_class_id(std::string_view text);
std::optional<Description> of_ref(const qor_bridge::plugin::Vst3Ref& ref);
}  // namespace desc

/// Loads `d`, asking for main buses of `in_kind` and `out_kind` (0 none, 1
/// mono, 2 stereo, more counts as 2); the error texts of the adapter.
std::expected<qor_hc_proc::PluginPtr, std::string> load(const desc::Description& d, std::uint32_t in_kind,
                                                        std::uint32_t out_kind);

/// The parameter list's metas, in the order the units give.
std::vector<qor_hc_proc::ParamMeta> param_metas(const std::vector<std::optional<qor_hc_sys::vst3::ParamInfo>>& params,
                                                const std::vector<std::pair<std::int32_t, std::int32_t>>& units);

/// The number of modules open now (for tests).
std::size_t open_modules();

}  // namespace qor_hc_vst3
