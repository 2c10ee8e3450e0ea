#pragma once
// The resolution of a slot's plugin reference to one installed bundle, from
// the published index and the machine's remembered choices. Pure; any thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_bridge/plugin.hpp"
#include "qor_engine_core/plugins/scan_record/choices.hpp"
#include "qor_engine_core/plugins/scan_record/index.hpp"

namespace qor_engine_core::scan_record::resolve {

struct Notice {
  enum class Kind { Decided, KeptLastOk, FailureReason, RefuseVst3, NoIdentity, InvalidReference } kind = Kind::Decided;
  std::string chosen;               ///< Decided
  std::vector<std::string> others;  ///< Decided: the other candidates, sorted
  std::string text;                 ///< the rule, the status word or the reader's text
  bool operator==(const Notice&) const = default;
};

struct Resolved {
  std::optional<qor_bridge::plugin::PluginRef> ref;
  std::string path;
  std::vector<Notice> notices;
  std::optional<std::string> new_choice;
  bool instrument = false;
};

struct Refusal {
  std::string message;
  std::string code;  ///< "scanRecordAbsent", "scanRecordInvalid", "notInScanRecord", "ambiguous"
  bool operator==(const Refusal&) const = default;
};

/// The format family's state as the machine view holds it.
using FamilyState = index::IndexState;

std::expected<Resolved, Refusal> resolve(const FamilyState& family, const choices::MachineChoices& choices,
                                         Format format, std::string_view identity,
                                         const std::optional<std::string>& home);

std::optional<int> vst3_tier(std::string_view path, const std::optional<std::string>& home);
std::optional<int> au_tier(std::string_view path, const std::optional<std::string>& home);
Refusal ambiguous(const std::vector<const index::IndexEntry*>& candidates);

}  // namespace qor_engine_core::scan_record::resolve
