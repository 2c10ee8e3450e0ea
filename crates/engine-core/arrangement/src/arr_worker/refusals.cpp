// The refusals every arrangement request shares, wherever the step runs.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "qor_engine_core/arrangement/worker.hpp"

namespace qor_engine_core::arr_worker {

namespace {

using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

// The op kinds check_kinds lets through, matched exactly. The size is part of the type and must
// change with the list: a count larger than the entries would leave empty names at the end, and an
// empty kind would then match. The create_arrangement and delete_arrangement entries are known
// kinds that check_kinds turns away before it searches here.
constexpr std::array<std::string_view, 38> kKinds = {
    "insert_instance",
    "move_instance",
    "delete_instance",
    "duplicate_instance",
    "make_unique",
    "set_instance_variant",
    "set_instance_label",
    "set_instance_color",
    "set_variant_length",
    "set_variant_new_layers",
    "save_variant_to_library",
    "remove_variant_from_library",
    "rename_variant",
    "put_variant",
    "delete_variant",
    "set_layer_play",
    "set_layer_fade",
    "set_clip_fade",
    "set_clip_gain",
    "set_layer_gain",
    "set_layer_gain_envelope",
    "set_layer_splits",
    "set_layer_sub_bar",
    "set_layer_phase",
    "clear_layer",
    "put_layer",
    "set_treatment",
    "clear_treatment",
    "create_arrangement",
    "set_track_mute",
    "set_track_solo",
    "set_scene_gain",
    "set_pickup_bars",
    "set_scene_order",
    "set_track_order",
    "set_instance_alt_pick",
    "rename_arrangement",
    "delete_arrangement",
};

Value js_to_value(const qor_contract::js::J& j) { return j.to_json(); }

}  // namespace

// Builds the error with its details nested beside the INVALID_PARAMS code. The pointer names the
// offending part of the request, such as "/ops/3/op", and appears in both the message and the
// details.
RpcError invalid_params(std::string_view pointer, std::string_view why, const Value& extra) {
  Object details{{"pointer", Value(pointer)}, {"why", Value(why)}};
  // Members of extra join pointer and why in the same object, and a member with one of those names
  // would replace it. An extra that is not an object adds nothing.
  if (const auto* o = extra.get_object())
    for (const auto& m : *o) details.insert_or_assign(m.key, m.value);
  return RpcError{qor_wire::codes::kInvalidParams, fmt::format("Invalid params: {}: {}", pointer, why),
                  Value(Object{{"details", Value(std::move(details))}, {"errorCode", Value("INVALID_PARAMS")}})};
}

// The message names one subject, and kind wins over version. Given kind "foo" and version "9" it
// speaks of "op kind foo", while the details carry both; with neither it says "the request".
RpcError update_required(std::optional<std::string_view> kind, std::optional<std::string_view> version) {
  Object details{{"pinned", Value(qor_contract::history::kPinnedContract)}};
  if (kind) details.insert_or_assign("opKind", Value(*kind));
  if (version) details.insert_or_assign("contractVersion", Value(*version));
  const std::string subject = kind      ? fmt::format("op kind {}", *kind)
                              : version ? fmt::format("contract version {}", *version)
                                        : std::string("the request");
  return RpcError::typed("UPDATE_REQUIRED",
                         fmt::format("{} is newer than the pinned contract {}: update required", subject,
                                     qor_contract::history::kPinnedContract),
                         Value(std::move(details)));
}

// Stops at the first op that is refused; nullopt means the batch may go on. It reads just the "op"
// member, so it can run before any op is converted or costed.
std::optional<RpcError> check_kinds(const std::vector<Value>& ops, const std::optional<std::string>& version) {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Value* op = ops[i].find("op");
    // An op with no textual kind is passed over here and left to the steps that follow.
    if (!op || !op->is_string()) continue;
    const auto kind = op->as_string();
    // Must stand before the table search, since both names are in the table and would otherwise be
    // accepted.
    if (kind == "create_arrangement" || kind == "delete_arrangement")
      return invalid_params(
          fmt::format("/ops/{}/op", i),
          fmt::format("{} is not an arrangement.applyOps op: an arrangement is added and removed by the "
                      "arrangement.insert / arrangement.remove intents",
                      kind));
    // An unknown kind is answered as a request for an update rather than as bad input, with the
    // caller's contract version added when there is one.
    if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end())
      return update_required(kind, version ? std::optional<std::string_view>(*version) : std::nullopt);
  }
  return std::nullopt;
}

// Maps a history error to its wire code. Every kind other than Contract and Identity falls to
// UPDATE_REQUIRED, so a new kind lands there unless it gets a branch.
RpcError history_rpc(const qor_contract::history::HistoryError& e) {
  using K = qor_contract::history::HistoryError::Kind;
  const std::string_view code = e.kind == K::Contract   ? "CONTRACT"
                                : e.kind == K::Identity ? "ARRANGEMENT_IDENTITY"
                                                        : "UPDATE_REQUIRED";
  auto data = e.data();
  // Without data the error is built without a data argument, so no explicit null is passed on.
  if (data.is_null()) return RpcError::typed(code, e.text());
  return RpcError::typed(code, e.text(), js_to_value(data));
}

// Answers for a remote set that could not be undone. Each case returns, and the final internal
// error covers a kind that matches none of them.
RpcError set_refusal_rpc(const qor_contract::history::SetRefusal& r) {
  using K = qor_contract::history::SetRefusal::Kind;
  switch (r.kind) {
    case K::NotRemote:
      return RpcError::typed("NOT_FOUND",
                             fmt::format("seq {} is not a remote row of the arrangement's kept log", r.seq),
                             Value(Object{{"kind", Value("remoteRow")}, {"seq", Value(r.seq)}}));
    case K::AlreadyReverted: {
      std::string list;
      qor_json::Array seqs;
      // Builds the same numbers twice, as text for the message and as an array for the data: seqs
      // 4 and 9 give "4, 9" and [4, 9].
      for (std::size_t i = 0; i < r.seqs.size(); ++i) {
        list += (i ? ", " : "") + std::to_string(r.seqs[i]);
        seqs.emplace_back(r.seqs[i]);
      }
      return RpcError::typed("ALREADY_REVERTED",
                             fmt::format("already reverted (an undone revert counts; redo is the way back): [{}]",
                                         list),
                             Value(Object{{"retryable", Value(false)}, {"seqs", Value(std::move(seqs))}}));
    }
    case K::NotNewestFirst: return invalid_params("/only", "revert the newest members first");
    case K::TooManyOps:
      // The extra object tells the caller how many ops were counted, how many fit and the limit,
      // which is enough to choose a smaller part.
      return invalid_params("/seqs", "too many ops to revert in one part",
                            Value(
                                Object{{"count", Value(r.count)}, {"fits", Value(r.fits)}, {"limit", Value(r.limit)}}));
    case K::TooMuchChanged:
      return invalid_params("/seqs", "too much has changed since these edits arrived to undo them safely",
                            Value(Object{{"count", Value(r.count)}, {"limitScanOps", Value(r.limit)}}));
  }
  return RpcError::internal();
}

}  // namespace qor_engine_core::arr_worker
