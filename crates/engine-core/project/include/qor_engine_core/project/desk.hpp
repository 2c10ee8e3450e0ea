#pragma once
// The project desk: the stored-data queues and the requests waiting on the
// writer, the side writes at the writer and the reads behind them, and the
// goals and actions requests waiting for their receipts. The control
// composes one beside the session. Control thread only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "qor_engine_core/project/data.hpp"
#include "qor_engine_core/project/ledger_state.hpp"
#include "qor_engine_core/project/sides.hpp"

namespace qor_engine_core::arrangement {
struct ArrDesk;
}  // namespace qor_engine_core::arrangement

namespace qor_engine_core::project {

/// The limits and lab switches the desk reads, from the control's configuration.
struct Settings {
  /// The goal ledger's and the action log's byte caps.
  std::uint64_t goals_cap = 0;
  std::uint64_t actions_cap = 0;
  /// A fixed byte budget of data reads; absent, the client's outbox room decides.
  std::optional<std::uint64_t> read_budget;
  /// How long a copy's data rewrite may take, and how many bytes it may rewrite.
  std::optional<std::chrono::nanoseconds> copy_timeout;
  std::optional<std::uint64_t> copy_limit;
  /// A commit refusal is announced again once the unsaved edits grew by this many (0 counts as 1).
  std::optional<std::uint64_t> refusal_step;
  /// The engine's own folders (render cache, settings, identity registry,
  /// scan record) that an export may not write into.
  std::vector<std::filesystem::path> reserved;
  /// Lab builds only: the first data write to reach its submit is refused
  /// as if an undo waited.
  bool undo_wait_fault = false;
};

struct ProjectDesk {
  Settings settings;
  control::stored::Writes data;
  side_files::Sides sides;
  ledgers::Ledgers ledgers;
  /// The arrangement desk an intent that inserts or removes arrangements
  /// goes to; the control's record holds both.
  arrangement::ArrDesk* arr = nullptr;
  /// Stops a playing transport and tells where it stopped (set by the control).
  std::function<void(qor_wire::service::Cx&)> stop_transport = [](qor_wire::service::Cx&) {};
};

}  // namespace qor_engine_core::project
