// The failure value of every model operation: decoding a stored document,
// decoding and applying an intent, undo and redo.
//
// A ModelError is one of fifteen forms, each with an upper-case code word and
// fixed fields. Its details are a JSON object (members in key byte order); its
// text is the code word, a space and the details in compact JSON, except
// INTERNAL, which reads "Internal error (<message>)". There is no separate
// message field: the text is the whole description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::error {

/// What a MODEL_LIMIT_EXCEEDED error counts; the numbers are fixed.
enum class LimitKind : std::uint8_t {
  Tracks = 0,
  Buses = 1,
  Scenes = 2,
  Slots = 3,
  Zones = 4,
  Notes = 5,
  Nodes = 6,
  AudioClips = 7,
  AudioClipsPerScene = 8,
  Meta = 9,
  Chords = 10,
  Data = 11,
  DataBytes = 12,
  AltGroups = 13,
};

/// The limit kind's word ("tracks", "audioClipsPerScene", "dataBytes", ...).
std::string_view limit_word(LimitKind kind) noexcept;

/// The upper-case code words.
enum class Code : std::uint8_t {
  ProjectInvalid,
  ProjectSchemaUnsupported,
  InvalidParams,
  NotFound,
  IdInUse,
  ModelLimitExceeded,
  SceneInUse,
  TrackInUse,
  BlobMissing,
  NothingToUndo,
  NothingToRedo,
  Unchanged,
  Internal,
};

/// "PROJECT_INVALID", "NOT_FOUND", ...
std::string_view code_word(Code code) noexcept;

/// One arrangement layer lane that uses a track.
struct Layer {
  uuid::Uuid track_id;
  std::string variant_id;
  friend bool operator==(const Layer&, const Layer&) = default;
};

// The fifteen forms, each with the fields its code carries.

/// A stored document does not decode: its path in the package, the JSON
/// pointer of the offending value (empty when none) and the reason.
struct ProjectInvalid { std::string path, pointer, why; };
/// A stored document's schema is of the expected kind but another version.
struct SchemaUnsupported { std::string path, schema, supported; };
/// Request or intent parameters break a rule at `pointer`.
struct InvalidParams { std::string pointer, why; };
/// An edit names an entity (of the kind word) that does not exist.
struct NotFoundId { std::string id, kind; };
/// An edit names a thing identified by its content (its JSON form).
struct NotFoundValue { qor_json::Value value; std::string kind; };
/// A new entity would take an id the document already uses.
struct IdInUse { uuid::Uuid id; };
/// A new arrangement would take an id that an arrangement holds already.
struct ArrangementIdInUse { std::string id, holder_name; std::uint64_t holder_seq = 0; };
/// A count or size would pass a model limit; `count` is what was reached or asked.
struct LimitExceeded { std::uint64_t limit = 0, count = 0; LimitKind kind = LimitKind::Tracks; };
/// A scene still used by arrangement instances and variants is removed.
struct SceneInUse { uuid::Uuid scene_id; std::vector<std::string> instances, variants; };
/// A track still used by arrangement layer lanes is removed.
struct TrackInUse { std::vector<Layer> layers; };
/// A referenced blob (a store path) is not in the package.
struct BlobMissing { std::string ref; };
struct NothingToUndo {};
struct NothingToRedo {};
struct Unchanged {};
/// An internal failure the caller cannot cure.
struct Internal { std::string message; };

using Form = std::variant<ProjectInvalid, SchemaUnsupported, InvalidParams, NotFoundId, NotFoundValue, IdInUse,
                          ArrangementIdInUse, LimitExceeded, SceneInUse, TrackInUse, BlobMissing, NothingToUndo,
                          NothingToRedo, Unchanged, Internal>;

class ModelError {
 public:
  ModelError(Form form) : form_(std::move(form)) {}
  template <class F>
    requires std::is_constructible_v<Form, F&&>
  ModelError(F&& f) : form_(std::forward<F>(f)) {}

  // Out of line: copying, moving and destroying the form instantiate a
  // visitor over its fifteen alternatives, compiled once in error.cpp instead
  // of in every file that returns or passes on an error.
  ModelError(const ModelError& o);
  ModelError(ModelError&& o) noexcept;
  ModelError& operator=(const ModelError& o);
  ModelError& operator=(ModelError&& o) noexcept;
  ~ModelError();

  /// INVALID_PARAMS at `pointer` with the rule's sentence.
  static ModelError params(std::string_view pointer, std::string_view why) {
    return InvalidParams{std::string(pointer), std::string(why)};
  }
  /// NOT_FOUND by id; the id is kept as its text form.
  static ModelError not_found(std::string_view kind, const uuid::Uuid& id) {
    return NotFoundId{id.str(), std::string(kind)};
  }
  static ModelError not_found(std::string_view kind, std::string_view id) {
    return NotFoundId{std::string(id), std::string(kind)};
  }
  /// NOT_FOUND by id of an arrangement.
  static ModelError not_found_arrangement(std::string_view id) { return not_found("arrangement", id); }
  static ModelError project_invalid(std::string_view path, std::string_view pointer, std::string_view why) {
    return ProjectInvalid{std::string(path), std::string(pointer), std::string(why)};
  }
  static ModelError limit(LimitKind kind, std::uint64_t limit, std::uint64_t count) {
    return LimitExceeded{limit, count, kind};
  }
  static ModelError internal(std::string_view message) { return Internal{std::string(message)}; }

  Code code() const noexcept;
  std::string_view code_word() const noexcept { return error::code_word(code()); }
  const Form& form() const noexcept { return form_; }
  /// The form when it is `F`, else nullptr.
  template <class F>
  const F* as() const noexcept { return std::get_if<F>(&form_); }

  /// A new JSON object with the form's members (empty for the four forms
  /// without fields, INTERNAL included).
  qor_json::Value details() const;
  /// The error's text: "CODE {details}" or "Internal error (message)".
  std::string text() const;

 private:
  Form form_;
};

}  // namespace qor_model::error

template <>
struct fmt::formatter<qor_model::error::ModelError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qor_model::error::ModelError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
