#pragma once
// The plugin chains of a render: which runs of external slots a scene needs
// and the notices about single slots. The engine starts no plugin host, so
// a render with external slots never opens a chain: opening answers why, and
// a render without a host compiles them as not compiled.
//
// Control thread (planning and opening) and render worker (the job's wait).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/document/types.hpp"

namespace qor_engine_core::render_job {

/// A notice about one slot of a render.
struct SlotNotice {
  std::optional<qor_model::uuid::Uuid> slot, owner;
  std::string code, reason;
  /// {"slotId", "ownerId", "code", "reason"}.
  qor_json::Value json() const;
};

/// One chain to host: the owner's run of enabled external slots.
struct ChainPlan {
  qor_model::uuid::Uuid owner;
  std::vector<std::pair<qor_model::uuid::Uuid, qor_model::types::SlotPtr>> entries;
  bool instrument = false;
};
inline constexpr std::size_t kChainMax = 32;

/// Appends the runs of one chain.
void runs(const qor_model::uuid::Uuid& owner, const qor_model::types::Chain& slots, bool is_track,
          std::vector<ChainPlan>& plans);
/// Every track's chain, then every bus's.
std::vector<ChainPlan> plan(const qor_model::types::Scene& scene);

/// Why a render's plugins are not ready.
struct NotReady {
  enum class Kind : std::uint8_t { Load, Failed, Cancelled };
  Kind kind = Kind::Load;
  std::string text;
  std::string message() const;
};

/// An opened render job. No chain is ever opened without a plugin host, so
/// a job carries only its warm-up flag.
struct JobPlugins {
  bool warmup = true;
  std::vector<SlotNotice> notices;
};

/// What opening a render's chains gives: a job, nothing to open, or why it failed.
using Opened = std::variant<std::monostate, JobPlugins, std::string>;
/// Control thread: with no plugin host configured, or no external slot to
/// host, nothing; otherwise the host that never started refuses.
Opened open_for(bool host_configured, const qor_model::types::Scene& scene);

}  // namespace qor_engine_core::render_job
