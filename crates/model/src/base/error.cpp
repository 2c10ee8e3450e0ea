#include "qor_model/base/error.hpp"

#include "qor_json/write.hpp"

namespace qor_model::error {

namespace {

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
    case LimitKind::tracks: return "tracks";
    case LimitKind::buses: return "buses";
    case LimitKind::scenes: return "scenes";
    case LimitKind::slots: return "slots";
    case LimitKind::zones: return "zones";
    case LimitKind::notes: return "notes";
    case LimitKind::nodes: return "nodes";
    case LimitKind::audio_clips: return "audioClips";
    case LimitKind::audio_clips_per_scene: return "audioClipsPerScene";
    case LimitKind::meta: return "meta";
    case LimitKind::chords: return "chords";
    case LimitKind::data: return "data";
    case LimitKind::data_bytes: return "dataBytes";
    case LimitKind::alt_groups: return "altGroups";
  }
  return "?";
}

std::string_view code_word(Code code) noexcept {
  switch (code) {
    case Code::project_invalid: return "PROJECT_INVALID";
    case Code::project_schema_unsupported: return "PROJECT_SCHEMA_UNSUPPORTED";
    case Code::invalid_params: return "INVALID_PARAMS";
    case Code::not_found: return "NOT_FOUND";
    case Code::id_in_use: return "ID_IN_USE";
    case Code::model_limit_exceeded: return "MODEL_LIMIT_EXCEEDED";
    case Code::scene_in_use: return "SCENE_IN_USE";
    case Code::track_in_use: return "TRACK_IN_USE";
    case Code::blob_missing: return "BLOB_MISSING";
    case Code::nothing_to_undo: return "NOTHING_TO_UNDO";
    case Code::nothing_to_redo: return "NOTHING_TO_REDO";
    case Code::unchanged: return "UNCHANGED";
    case Code::internal: return "INTERNAL";
  }
  return "INTERNAL";
}

Code ModelError::code() const noexcept {
  return std::visit(
      Overload{
          [](const ProjectInvalid&) { return Code::project_invalid; },
          [](const SchemaUnsupported&) { return Code::project_schema_unsupported; },
          [](const InvalidParams&) { return Code::invalid_params; },
          [](const NotFoundId&) { return Code::not_found; },
          [](const NotFoundValue&) { return Code::not_found; },
          [](const IdInUse&) { return Code::id_in_use; },
          [](const ArrangementIdInUse&) { return Code::id_in_use; },
          [](const LimitExceeded&) { return Code::model_limit_exceeded; },
          [](const SceneInUse&) { return Code::scene_in_use; },
          [](const TrackInUse&) { return Code::track_in_use; },
          [](const BlobMissing&) { return Code::blob_missing; },
          [](const NothingToUndo&) { return Code::nothing_to_undo; },
          [](const NothingToRedo&) { return Code::nothing_to_redo; },
          [](const Unchanged&) { return Code::unchanged; },
          [](const Internal&) { return Code::internal; },
      },
      form_);
}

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
            Object holder{{"name", f.holder_name}, {"seq", Value::u64(f.holder_seq)}};
            return Value(Object{{"holder", Value(std::move(holder))}, {"id", f.id}, {"kind", "arrangement"}});
          },
          [](const LimitExceeded& f) {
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
  if (const auto* f = as<Internal>()) return "Internal error (" + f->message + ")";
  std::string out(code_word());
  out += ' ';
  const qor_json::Value d = details();
  // Details hold only texts and integers except a not-found value, which
  // came from JSON and so is finite; the wire form covers anything else.
  std::string body;
  if (!qor_json::write_compact(body, d, qor_json::FloatForm::canon)) {
    body.clear();
    qor_json::write_compact(body, d);
  }
  out += body;
  return out;
}

}  // namespace qor_model::error
