/*
 * Gives each model error a code, a details object and a line of text. An error holds one form out
 * of a closed set, and code() and details() each visit that form, while text() joins the results
 * of both. The words for codes and limits are fixed strings, which details, text and file_err
 * share.
 */
#include "qor_model/base/error.hpp"

#include "qor_json/write.hpp"

namespace qor_model::error {

namespace {

// Joins several lambdas into one callable for std::visit; the using line brings every call
// operator into one overload set, so the form's type picks the lambda.
template <class... F>
struct Overload : F... { using F::operator()...; };
template <class... F>
Overload(F...) -> Overload<F...>;

qor_json::Value string_list(const std::vector<std::string>& items) {
  qor_json::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return qor_json::Value(std::move(a));
}

}  // namespace

std::string_view limit_word(LimitKind kind) noexcept {
  switch (kind) {
    case LimitKind::Tracks: return "tracks";
    case LimitKind::Buses: return "buses";
    case LimitKind::Scenes: return "scenes";
    case LimitKind::Slots: return "slots";
    case LimitKind::Zones: return "zones";
    case LimitKind::Notes: return "notes";
    case LimitKind::Nodes: return "nodes";
    case LimitKind::AudioClips: return "audioClips";
    case LimitKind::AudioClipsPerScene: return "audioClipsPerScene";
    case LimitKind::Meta: return "meta";
    case LimitKind::Chords: return "chords";
    case LimitKind::Data: return "data";
    case LimitKind::DataBytes: return "dataBytes";
    case LimitKind::AltGroups: return "altGroups";
  }
  // Reached only by a value outside the cases above, such as one cast from an integer, and keeps
  // the function from running off its end.
  return "?";
}

std::string_view code_word(Code code) noexcept {
  switch (code) {
    case Code::ProjectInvalid: return "PROJECT_INVALID";
    case Code::ProjectSchemaUnsupported: return "PROJECT_SCHEMA_UNSUPPORTED";
    case Code::InvalidParams: return "INVALID_PARAMS";
    case Code::NotFound: return "NOT_FOUND";
    case Code::IdInUse: return "ID_IN_USE";
    case Code::ModelLimitExceeded: return "MODEL_LIMIT_EXCEEDED";
    case Code::SceneInUse: return "SCENE_IN_USE";
    case Code::TrackInUse: return "TRACK_IN_USE";
    case Code::BlobMissing: return "BLOB_MISSING";
    case Code::NothingToUndo: return "NOTHING_TO_UNDO";
    case Code::NothingToRedo: return "NOTHING_TO_REDO";
    case Code::Unchanged: return "UNCHANGED";
    case Code::Internal: return "INTERNAL";
  }
  // A value outside the enumeration reads as an internal error.
  return "INTERNAL";
}

// The moves stay what the variant's own would be.
static_assert(std::is_nothrow_move_constructible_v<Form> && std::is_nothrow_move_assignable_v<Form>);
ModelError::ModelError(const ModelError& o) = default;
ModelError::ModelError(ModelError&& o) noexcept = default;
ModelError& ModelError::operator=(const ModelError& o) = default;
ModelError& ModelError::operator=(ModelError&& o) noexcept = default;
ModelError::~ModelError() = default;

// Two forms can share a code: a missing id and a missing value are both NotFound, and the two id
// clashes are both IdInUse. There is no catch-all lambda, so a form added without a line here does
// not compile.
Code ModelError::code() const noexcept {
  return std::visit(
      Overload{
          [](const ProjectInvalid&) { return Code::ProjectInvalid; },
          [](const SchemaUnsupported&) { return Code::ProjectSchemaUnsupported; },
          [](const InvalidParams&) { return Code::InvalidParams; },
          [](const NotFoundId&) { return Code::NotFound; },
          [](const NotFoundValue&) { return Code::NotFound; },
          [](const IdInUse&) { return Code::IdInUse; },
          [](const ArrangementIdInUse&) { return Code::IdInUse; },
          [](const LimitExceeded&) { return Code::ModelLimitExceeded; },
          [](const SceneInUse&) { return Code::SceneInUse; },
          [](const TrackInUse&) { return Code::TrackInUse; },
          [](const BlobMissing&) { return Code::BlobMissing; },
          [](const NothingToUndo&) { return Code::NothingToUndo; },
          [](const NothingToRedo&) { return Code::NothingToRedo; },
          [](const Unchanged&) { return Code::Unchanged; },
          [](const Internal&) { return Code::Internal; },
      },
      form_);
}

// Builds the object afresh on each call, with the keys of every object listed in alphabetical
// order. The last lambda is generic and takes the forms that have no one of their own: nothing to
// undo, nothing to redo, unchanged and internal. A new form lands there silently and gives an
// empty object, where code() would stop the build.
qor_json::Value ModelError::details() const {
  using qor_json::Object;
  using qor_json::Value;
  return std::visit(
      Overload{
          [](const ProjectInvalid& f) {
            return Value(Object{{"path", f.path}, {"pointer", f.pointer}, {"why", f.why}});
          },
          [](const SchemaUnsupported& f) {
            return Value(Object{{"path", f.path}, {"schema", f.schema}, {"supported", f.supported}});
          },
          [](const InvalidParams& f) { return Value(Object{{"pointer", f.pointer}, {"why", f.why}}); },
          [](const NotFoundId& f) { return Value(Object{{"id", f.id}, {"kind", f.kind}}); },
          [](const NotFoundValue& f) { return Value(Object{{"kind", f.kind}, {"value", f.value}}); },
          [](const IdInUse& f) { return Value(Object{{"id", f.id.str()}}); },
          [](const ArrangementIdInUse& f) {
            // The clash is described by its holder, nested under its own key. The id goes in as it
            // is, where the plain id clash above has to turn a uuid into text with str().
            Object holder{{"name", f.holder_name}, {"seq", Value::u64(f.holder_seq)}};
            return Value(Object{{"holder", Value(std::move(holder))}, {"id", f.id}, {"kind", "arrangement"}});
          },
          [](const LimitExceeded& f) {
            // The field limit is published as "limit" and the kind as its word, so 9 tracks
            // against 8 give count 9, kind "tracks" and limit 8.
            return Value(Object{{"count", Value::u64(f.count)},
                                {"kind", limit_word(f.kind)},
                                {"limit", Value::u64(f.limit)}});
          },
          [](const SceneInUse& f) {
            return Value(Object{{"instances", string_list(f.instances)},
                                {"sceneId", f.scene_id.str()},
                                {"variants", string_list(f.variants)}});
          },
          [](const TrackInUse& f) {
            qor_json::Array layers;
            layers.reserve(f.layers.size());
            // Each layer becomes a pair of track and variant, in the order the form holds them; no
            // layers give an empty array, not a missing key.
            for (const auto& l : f.layers)
              layers.emplace_back(Object{{"trackId", l.track_id.str()}, {"variantId", l.variant_id}});
            return Value(Object{{"layers", Value(std::move(layers))}});
          },
          [](const BlobMissing& f) { return Value(Object{{"ref", f.ref}}); },
          [](const auto&) { return Value::object(); },
      },
      form_);
}

std::string ModelError::text() const {
  // An internal error leaves here early because its details are empty: this text is the one place
  // in these functions where its message shows.
  if (const auto* f = as<Internal>()) return "Internal error (" + f->message + ")";
  std::string out(code_word());
  out += ' ';
  const qor_json::Value d = details();
  // Details hold only texts and integers except a not-found value, which
  // came from JSON and so is finite; the wire form covers anything else.
  std::string body;
  // The canonical form can refuse a value, so its result is tested. The clear drops whatever the
  // failed attempt had written, or the second write would append to it.
  if (!qor_json::write_compact(body, d, qor_json::FloatForm::Canon)) {
    body.clear();
    qor_json::write_compact(body, d);
  }
  out += body;
  return out;
}

}  // namespace qor_model::error
