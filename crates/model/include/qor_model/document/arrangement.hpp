// Arrangement documents as the song model admits them, and the references
// arrangements hold into the song.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/document/blob_ref.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::arrangement {

/// Admits a stored document: exactly the contract's canonical text, with an
/// "id" equal to `expected_id`. `file` names the document in errors.
std::expected<qor_json::Value, error::ModelError> decode_document(std::string_view file, std::string_view bytes,
                                                                  std::string_view expected_id);

/// The instances and variants that use one scene.
struct SceneRefs {
  std::vector<std::string> instances;
  std::vector<std::string> variants;
};

/// What arrangement documents reference in the song.
struct ArrangementRefs {
  std::map<uuid::Uuid, SceneRefs> scenes;
  std::map<uuid::Uuid, std::vector<std::string>> tracks;  // track -> variant ids naming it

  /// Fails when an edit removes a scene or track that arrangements still
  /// use. The lists are the edit's removed scenes and its two track lists.
  std::expected<void, error::ModelError> check(std::span<const uuid::Uuid> removed_scenes,
                                               std::span<const uuid::Uuid> tracks_a,
                                               std::span<const uuid::Uuid> tracks_b) const;
};

/// The journals an "arrangement.insert" carries for its arrangement: the
/// document journal ("intent-data/<sha>.json") and, when there is one, the
/// op-log journal ("intent-data/<sha>.jsonl").
struct Journal {
  types::BlobRef doc;
  std::optional<types::BlobRef> log;
  friend bool operator==(const Journal&, const Journal&) = default;
};

/// Who holds an existing arrangement: the holder's name and sequence number.
struct Holder {
  std::string name;
  std::uint64_t seq = 0;
  friend bool operator==(const Holder&, const Holder&) = default;
};

/// One arrangement an application adds (with its journals) or removes.
struct ArrEffect {
  enum class Op : std::uint8_t { Insert, Remove };
  Op op = Op::Insert;
  std::string id;
  /// The inserted arrangement's journals; none for a removal.
  std::optional<Journal> journal;
  friend bool operator==(const ArrEffect&, const ArrEffect&) = default;
};

/// Arrangement id to holder, and arrangement id to journals.
using HeldMap = std::map<std::string, Holder, std::less<>>;
using JournalMap = std::map<std::string, Journal, std::less<>>;

/// The empty maps, for callers that hold no arrangements.
inline const HeldMap kNoHeld{};
inline const JournalMap kNoJournals{};

}  // namespace qor_model::arrangement
