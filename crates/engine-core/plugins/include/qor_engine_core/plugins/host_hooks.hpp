#pragma once
// What the live host's pump, the live chains and the capture ask of the
// parts above this library: the other hosting requests' handling of a host
// event, the render jobs' loads, the editor windows, the render lock, the
// road of a capture's edit, the imports' put marks and the control's parked
// requests and autosave. Set by the control when it builds its record;
// control thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_bridge/supervisor.hpp"
#include "qor_engine_core/persistence/writer.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::plugins {

struct HostHooks {
  /// Where the pump is with one host event: a master monitor chain's goes
  /// to the monitor alone; a table chain's is seen by the rest of the
  /// hosting before the live chains and the capture see it, and after.
  enum class Stage : std::uint8_t { Monitor, Before, After };
  /// One host event for the rest of the hosting (the master monitor, the
  /// state reads, the editors, the parameter waiters, the effect copies);
  /// `arrangement` when the chain is the arrangement's. True asks for a
  /// recompile.
  std::function<bool(qor_wire::service::Cx&, const qor_bridge::supervisor::Event&, Stage, bool arrangement)> on_events;
  /// What the render workers asked of the host (their loads and releases),
  /// sent before the pump reads the host's events.
  std::function<void()> render_jobs;
  /// An arrangement render holds the render lock: captures wait.
  std::function<bool()> render_locked;
  /// Journals a capture's command under the owner's actor with the state
  /// blobs it stores (`barrier`: the writer syncs them first).
  std::function<std::expected<void, qor_wire::codes::RpcError>(qor_wire::service::Cx*, qor_model::command::Command,
                                                               std::string_view actor, std::vector<writer::StateBlob>,
                                                               bool barrier)>
      submit_capture;
  /// A plugin state went into the package under this file stem (a capture's,
  /// an effect copy's, a state write's): the imports' put counter marks it, so
  /// a collection begun before keeps the file.
  std::function<void(const std::string& stem)> put = [](const std::string&) {};
  /// The requests a save point held were served again: the parked ones follow.
  std::function<void(qor_wire::service::Cx&)> unpark;
  /// A save point held no request: the autosave it owes runs now.
  std::function<void()> autosave;
};

}  // namespace qor_engine_core::plugins
