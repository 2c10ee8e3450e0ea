/*
 * Reads and writes the session state kept beside a project: the active scene and mute flag of two
 * decks, a transport loop and arrangement loops. Reading is forgiving: unusable bytes give a
 * default session, and a bad field is dropped without losing its neighbours. DocView reduces the
 * project to its id and scene ids, which both decoding and reconcile use to test whether an active
 * scene still exists. Writing builds the state first and then adds the schema and project id that
 * decoding demands.
 */
#include "qor_model/document/session.hpp"

#include <algorithm>
#include <cmath>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_package/canon.hpp"

namespace qor_model::session {

namespace {

using qor_json::Value;

// Both bounds when the object holds numbers under the two keys and they make a
// range; a zero start of either sign is kept as +0.
std::optional<std::pair<double, double>> read_range(const Value* v, std::string_view start_key,
                                                    std::string_view end_key) {
  if (!v || !v->is_object()) return std::nullopt;
  const Value* s = v->find(start_key);
  const Value* e = v->find(end_key);
  auto sd = s ? s->get_double() : std::nullopt;
  auto ed = e ? e->get_double() : std::nullopt;
  if (!sd || !ed || !valid_range(*sd, *ed)) return std::nullopt;
  return std::pair{*sd == 0 ? 0.0 : *sd, *ed};
}

constexpr std::string_view kPrefix = "qor-session/";
constexpr std::uint64_t kSupported = 1;

}  // namespace

// The deck must be 0 or 1, since the index is not checked.
bool DocView::deck_has(std::size_t deck, const uuid::Uuid& id) const noexcept {
  const auto& scenes = deck_scenes[deck];
  return std::find(scenes.begin(), scenes.end(), id) != scenes.end();
}

DocView DocView::of(const types::Project& project) {
  DocView view{project.id, {}};
  for (std::size_t d = 0; d < 2; ++d) {
    // A missing deck keeps an empty scene list, so deck_has is false for every id and no active
    // scene can survive on it.
    if (!project.decks[d]) continue;
    auto& ids = view.deck_scenes[d];
    ids.reserve(project.decks[d]->scenes.size());
    for (const auto& scene : project.decks[d]->scenes) ids.push_back(scene->id);
  }
  return view;
}

bool valid_range(double start, double end) noexcept {
  // The end must be strictly greater, so 4 to 4 is no range. The finite tests turn away an
  // infinite end, which would pass the comparison.
  return std::isfinite(start) && start >= 0 && std::isfinite(end) && end > start;
}

Session Session::decode_lenient(std::optional<std::string_view> bytes, const DocView& doc) {
  Session out;
  if (!bytes) return out;
  auto parsed = qor_json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return out;
  const Value& root = *parsed;

  const Value* schema = root.find("schema");
  // From here to the project id check a mismatch discards everything; after that, faults only cost
  // the field they are in.
  if (!schema || schema->get_string() != std::optional<std::string_view>(kSchema)) return out;
  const Value* project = root.find("projectId");
  auto project_text = project ? project->get_string() : std::nullopt;
  // The ids are compared as text, so the stored one must be spelled exactly as str() writes it.
  if (!project_text || *project_text != doc.project_id.str()) return out;

  if (const Value* decks = root.find("decks"); decks && decks->is_object()) {
    for (std::size_t d = 0; d < 2; ++d) {
      const Value* deck = decks->find(kDeckWords[d]);
      if (!deck) continue;
      auto& state = out.decks[d];
      if (const Value* active = deck->find("activeSceneId")) {
        if (auto text = active->get_string()) {
          auto id = uuid::Uuid::parse(*text);
          // A scene id that does not parse or is not on this same deck leaves the active scene
          // unset, while the mute flag below is still read.
          if (id && doc.deck_has(d, *id)) state.active_scene = *id;
        }
      }
      if (const Value* muted = deck->find("muted")) state.muted = muted->get_bool().value_or(false);
    }
  }

  if (const Value* transport = root.find("transport")) {
    if (auto r = read_range(transport->find("loopRange"), "startSec", "endSec"))
      out.transport_loop = LoopRange{r->first, r->second};
  }

  if (const Value* arrangement = root.find("arrangement")) {
    const Value* ranges = arrangement->find("loopRanges");
    if (ranges && ranges->is_object()) {
      // The keys are kept without a check against the document, because DocView carries no
      // arrangement ids. The end hint only saves time when keys arrive in ascending order.
      for (const auto& m : ranges->as_object())
        if (auto r = read_range(&m.value, "startBeat", "endBeat"))
          out.arrangement_loops.emplace_hint(out.arrangement_loops.end(), m.key, ArrLoop{r->first, r->second});
    }
  }
  return out;
}

// Call this after scenes are removed from the document. It clears active scenes that are gone and
// returns their deck indices in ascending order; mute flags and loops stay as they are. A second
// call with the same document returns an empty list.
std::vector<std::size_t> Session::reconcile(const DocView& doc) {
  std::vector<std::size_t> dropped;
  for (std::size_t d = 0; d < 2; ++d) {
    auto& active = decks[d].active_scene;
    if (active && !doc.deck_has(d, *active)) {
      active.reset();
      dropped.push_back(d);
    }
  }
  return dropped;
}

Session Session::decode_lenient(std::optional<std::string_view> bytes, const types::Project& doc) {
  return decode_lenient(bytes, DocView::of(doc));
}

std::vector<types::DeckId> Session::reconcile(const types::Project& doc) {
  std::vector<types::DeckId> out;
  for (std::size_t d : reconcile(DocView::of(doc)))
    out.push_back(types::DeckId{d == 0 ? types::DeckId::LoopA : types::DeckId::LoopB});
  return out;
}

// An unset scene or transport loop is written as null, which decoding reads back as unset. The
// value has no schema or project id, so decode_lenient would not accept it as it stands.
Value Session::snapshot_value() const {
  qor_json::Object decks_obj;
  for (std::size_t d = 0; d < 2; ++d) {
    const auto& s = decks[d];
    decks_obj.insert_or_assign(
        kDeckWords[d], Value(qor_json::Object{{"activeSceneId", s.active_scene ? Value(s.active_scene->str()) : Value()},
                                              {"muted", Value(s.muted)}}));
  }
  Value loop = transport_loop ? Value(qor_json::Object{{"startSec", Value::f64(transport_loop->start_sec)},
                                                      {"endSec", Value::f64(transport_loop->end_sec)}})
                              : Value();
  qor_json::Object root{{"decks", Value(std::move(decks_obj))},
                        {"transport", Value(qor_json::Object{{"loopRange", std::move(loop)}})}};
  // With no arrangement loops the whole member is left out instead of being written as an empty
  // object.
  if (!arrangement_loops.empty()) {
    qor_json::Object ranges;
    for (const auto& [id, r] : arrangement_loops)
      ranges.insert_or_assign(id, Value(qor_json::Object{{"startBeat", Value::f64(r.start_beat)},
                                                         {"endBeat", Value::f64(r.end_beat)}}));
    root.insert_or_assign("arrangement", Value(qor_json::Object{{"loopRanges", Value(std::move(ranges))}}));
  }
  return Value(std::move(root));
}

// Adds the two identifying members to the snapshot; if the canonical writer fails, its message is
// passed on as an internal error.
std::expected<std::string, error::ModelError> Session::to_json_bytes(const uuid::Uuid& project_id) const {
  Value v = snapshot_value();
  v.as_object().insert_or_assign("schema", Value(kSchema));
  v.as_object().insert_or_assign("projectId", Value(project_id.str()));
  auto written = qor_package::canon::to_bytes(v);
  if (!written) return std::unexpected(error::ModelError::internal(written.error().message()));
  return std::move(*written);
}

// Returns the schema text only when it is the known prefix followed by a number above kSupported:
// "qor-session/2" is returned, while "qor-session/1" and "qor-session/2b" give nothing. A single
// plus sign before the digits is accepted.
std::optional<std::string> newer_schema(std::string_view bytes) {
  auto parsed = qor_json::parse(bytes);
  if (!parsed) return std::nullopt;
  const Value* schema = parsed->find("schema");
  auto text = schema ? schema->get_string() : std::nullopt;
  if (!text || !text->starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = text->substr(kPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Testing before multiplying keeps n from wrapping. With n at 1844674407370955161 a final
    // digit 5 still fits, as it gives UINT64_MAX, but 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;  // overflow: not a version this engine can read
    n = n * 10 + digit;
  }
  if (n <= kSupported) return std::nullopt;
  // The text is copied because the view refers to the parsed value, which is destroyed on return.
  return std::string(*text);
}

}  // namespace qor_model::session
