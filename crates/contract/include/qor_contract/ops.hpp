// The named ops that edit an arrangement document, their normalisers and the
// document check.
//
// A batch applies op by op: an op that cannot apply is dropped with a reason
// and a detail and the next op sees the document as it was; only a document
// that breaks the JavaScript object model (a prototype member name, a record
// of the wrong kind) fails the whole batch. Every applied op yields its
// applied form (rebuilt from the normalised parameters, "op" first) and the
// ops that undo it. Documents are persistent values: an op copies only the
// maps on the path to what it changes.
#pragma once

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_contract/js.hpp"
#include "qor_contract/types.hpp"

namespace qor_contract::types {

/// The result of a batch: the document after it (none after a deletion), the
/// applied form of every op that applied, one inverse list that undoes the
/// whole batch (the last applied op's inverse first), and the dropped ops.
struct ApplyResult {
  std::optional<js::J> doc;
  std::vector<js::J> applied;
  std::vector<js::J> inverse;
  std::vector<DroppedOp> dropped;
};

}  // namespace qor_contract::types

namespace qor_contract::ops {

using js::J;
using types::DropReason;

/// The failure of one op: a drop (the batch goes on) or a fatal TypeError or
/// RangeError text that fails the whole batch.
struct Fail {
  enum class Kind : uint8_t { Drop, Fatal };
  Kind kind = Kind::Drop;
  DropReason reason = DropReason::Invalid;
  std::optional<J> detail;  // drops only
  std::string text;         // fatal only

  static Fail drop(DropReason r, std::optional<J> detail = std::nullopt) {
    return Fail{Kind::Drop, r, std::move(detail), {}};
  }
  static Fail invalid(std::string detail) { return drop(DropReason::Invalid, J(std::move(detail))); }
  static Fail fatal(std::string text) { return Fail{Kind::Fatal, DropReason::Invalid, std::nullopt, std::move(text)}; }
  bool fatal_kind() const noexcept { return kind == Kind::Fatal; }

  /// The fatal text; a drop's detail by String(); else the reason's name.
  std::string message() const;
};

template <class T>
using R = std::expected<T, Fail>;

/// A scene of the project's catalogue as the ops see it.
struct EnvScene {
  std::string id;
  std::optional<double> loop_bars;
};

/// The project's catalogue as the ops consult it. Without one (a null Env
/// pointer) every scene and track id is accepted.
struct Env {
  std::vector<EnvScene> scenes;
  std::vector<std::string> tracks;

  /// A drop unknown_scene with the id unless the catalogue lists the scene.
  static R<void> require_scene(const Env* env, std::string_view id);
  /// A drop unknown_track with the id unless the catalogue lists the track.
  static R<void> require_track(const Env* env, std::string_view id);
  /// The loop length of the last listed scene with this id.
  static std::optional<double> scene_loop_bars(const Env* env, std::string_view id);
};

/// What one applied op gives.
struct Outcome {
  std::vector<J> inverse;
  J applied;
  std::optional<J> doc;
};

/// Any thread: applies a batch to a document (null pointer or a J null: no
/// document). The error text is the batch's failure as a whole.
std::expected<types::ApplyResult, std::string> apply_ops(const J* doc, const std::vector<J>& ops,
                                                         const Env* env);

/// Any thread: applies one op (envelope checks, dispatch by exact name).
R<Outcome> apply_one(const J* doc, const J& op, const Env* env);

/// Whether a name is one of the contract's op kinds (exact).
bool is_op_name(std::string_view name) noexcept;

/// The skeleton of a new document (absent values left out).
J empty_doc(const J* id, const J* project_id, const J* name);

// ---- Normalisers shared with the document check ----

R<J> norm_instance(const J* v);
R<J> norm_variant(const J* v);
/// A lane, or none when every field normalises away.
R<std::optional<J>> norm_lane(const J* v, double length_bars);
R<J> norm_layers(const J* v, double length_bars);
R<std::optional<J>> norm_track_states(const J* v);
R<std::optional<J>> norm_scene_gains(const J* v);
R<std::optional<J>> norm_layout(const J* v);
R<std::optional<J>> norm_pickup_bars(const J* v);
R<J> norm_treatment(const J* v);

/// Every problem of a document, as messages; empty when it is valid.
std::vector<std::string> validate_doc(const J* doc);

/// Order of two treatment objects as the front-end sorts them: by the
/// difference of their numeric "bar" members (NaN when a member is absent,
/// not a number, or the value is not an object) when it is below or above
/// zero, otherwise by their "id" texts in UTF-16 order, the id text being the
/// string member itself or String() of any other member ("undefined" when
/// absent). `a` is the element the sort asks about first (the right one).
std::weak_ordering compare_treatments(const js::J& a, const js::J& b);

/// The number of UTF-16 code units of a UTF-8 text.
size_t utf16_len(std::string_view s) noexcept;

}  // namespace qor_contract::ops

namespace qor_contract::sub_bar {
/// JavaScript's Number(x.toFixed(6)), negative zero as zero.
double round6(double x);
}  // namespace qor_contract::sub_bar

namespace qor_contract::apply {
/// A per-bar mask cut to the first L code units or lengthened by repeating
/// its last one; none when L is not finite (or NaN) and the mask must grow,
/// or the mask is empty and must grow.
std::optional<std::string> fit_mask(std::string_view mask, double length_bars);
}  // namespace qor_contract::apply
