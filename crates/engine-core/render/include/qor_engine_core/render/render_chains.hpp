#pragma once
// What a render's hosted chains come to before the live host opens them: the
// job opened (or why none), the mailbox the render jobs' messages wait in for
// the control thread, and the tracks whose audio clips a render will not hear.
// The opening itself is `open_chains.hpp`'s.
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_engine_core/plugins/scan_record/index.hpp"
#include "qor_engine_core/render/render_job.hpp"
#include "qor_model/document/types.hpp"

namespace qor_engine_core::render_chains {

/// A job, nothing to open (no chains, or no plugin host configured), or why
/// the render cannot open its chains.
using Opened = std::variant<std::monostate, render_job::JobPlugins, std::string>;

/// The render jobs' messages on their way to the control thread.
struct Mailbox {
  std::mutex m;
  std::deque<render_job::ToControl> q;
};

inline constexpr std::string_view kHostNotRunning =
    "the plugin host is not running; the render's plugins cannot be rendered";

/// A track whose audio clips a render does not hear: its instrument (slot
/// 0, hosted) takes no audio input and its dry signal is not heard.
struct Unheard {
  qor_model::uuid::Uuid slot, track;
  std::uint16_t count = 0;  ///< the track's audio clips, at most 65535
};
/// The tracks among `tracks` whose clips go unheard, by the scanned
/// descriptions of `view`: `instruments` are the hosted instrument slots,
/// `singles` the slots hosted as a chain of their own.
std::vector<Unheard> clips_unheard(const scan_record::index::MachineView& view,
                                   const std::set<qor_model::uuid::Uuid>& singles,
                                   const std::set<qor_model::uuid::Uuid>& instruments,
                                   const std::vector<qor_model::types::TrackPtr>& tracks);

}  // namespace qor_engine_core::render_chains
