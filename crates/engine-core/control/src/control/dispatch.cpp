// The road of one request: its row found, its waits and request-wide params
// checked, its handler called, its answer given (or kept for a retry).
#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "qor_engine_core/import/imports.hpp"
#include "qor_engine_core/project/side_files.hpp"
#include "qor_engine_core/surface/surface.hpp"
#include "qor_model/document/reserved.hpp"
#include "qor_model/journal/entry.hpp"
#include "service/service.hpp"
#include "state.hpp"

namespace qor_engine_core::control {

namespace {

std::expected<std::optional<std::string>, RpcError> group_of(const MethodRow& row, const Value& params) {
  if (!row.has(method::Group)) return std::nullopt;
  const Value* v = params.find("group");
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto s = v->get_string();
  if (!s) return std::unexpected(RpcError::invalid_params("group must be a string"));
  if (auto why = qor_model::journal::check_group(*s))
    return std::unexpected(model_rpc(qor_model::error::ModelError::params("/group", *why)));
  return std::string(*s);
}

std::optional<intent_batch::AskKind> batch_kind_of(const MethodRow& row, const Value& params) {
  using intent_batch::AskKind;
  switch (row.batch) {
    case method::Batch::None: return std::nullopt;
    case method::Batch::Submit: return AskKind::Submit;
    case method::Batch::SubmitOrData: return stored::is_set_data(params) ? AskKind::SubmitData : AskKind::Submit;
    case method::Batch::Step: return AskKind::Step;
    // The copies are edits too: a retry must not copy twice.
    case method::Batch::SceneDuplicate: return AskKind::SceneDuplicate;
    case method::Batch::TrackCopy: return AskKind::TrackCopy;
  }
  return std::nullopt;
}

intent_batch::Takes batch_takes_of(const MethodRow& row) {
  if (row.own_batch) return intent_batch::Takes::IdAndFirstSeq;
  return row.batch == method::Batch::None ? intent_batch::Takes::None : intent_batch::Takes::All;
}

/// What the batch table answers before the edit runs: a kept reply, a
/// refusal, or nothing (the edit runs, with its ask staged when it has one).
std::optional<Result> batch_checks(Engine& e, const MethodRow& row, const qor_wire::service::Request& request,
                                   qor_engine_core::request::Context& rq) {
  if (auto ok = intent_batch::dispatch_check(batch_takes_of(row), request.params); !ok)
    return std::unexpected(ok.error());
  const auto kind = batch_kind_of(row, request.params);
  if (!kind || !e.proj) return std::nullopt;
  Proj& p = *e.proj;
  const std::uint64_t head = p.document.seq;
  auto ask = intent_batch::parse(*kind, request.params, request.digest, head);
  if (!ask) return std::unexpected(ask.error());
  if (!*ask) return std::nullopt;
  auto kept = p.batches.lookup(**ask, p.document.history, head);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return std::move(**kept);
  if (auto ok = p.batches.in_flight_check(**ask, std::nullopt); !ok) return std::unexpected(ok.error());
  // A data write orders by its key's queue: its handler refuses a baseSeq.
  if (const Value* b = request.params.find("baseSeq"); b && *kind != intent_batch::AskKind::SubmitData)
    if (auto n = b->get_u64(); n && *n != head) return std::unexpected(seq_conflict(*n, head));
  if (auto ok = p.batches.miss_rule(**ask, p.document.history, head); !ok) return std::unexpected(ok.error());
  rq.batch = std::move(**ask);
  return std::nullopt;
}

/// The request-wide params, read into the request's context; the refusal of
/// the first that is wrong, or the answer the batch table kept.
std::optional<Result> admit(Engine& e, const MethodRow& row, const qor_wire::service::Request& request,
                            qor_engine_core::request::Context& rq) {
  auto group = group_of(row, request.params);
  if (!group) return std::unexpected(group.error());
  // A freeze's "meta" is the front-end's app-data: the keys the core keeps
  // for its own writes are refused.
  if (row.has(method::ReservedMeta))
    if (auto found = qor_model::types::find_core_reserved(request.params))
      return std::unexpected(
          derived::refuse("reservedMetaKey", std::pair{std::string_view("key"), std::string(found->word)}));
  auto actor = actor::of(request.params);
  if (!actor) return std::unexpected(actor.error());
  auto mark = derived::of(row.has(method::Derivable), request.params);
  if (!mark) return std::unexpected(mark.error());
  if (auto early = batch_checks(e, row, request, rq)) return early;
  auto deck_load = clones::deck_load(e, row.has(method::DeckLoad), request.method, request.params);
  if (!deck_load) return std::unexpected(deck_load.error());
  rq.deck_load = *deck_load;
  rq.actor = std::move(*actor);
  rq.group = std::move(*group);
  rq.derived = *mark;
  return std::nullopt;
}

}  // namespace

std::optional<intent_batch::AskKind> batch_kind(std::string_view method, const Value& params) {
  const MethodRow* row = row_of(method);
  return row ? batch_kind_of(*row, params) : std::nullopt;
}

intent_batch::Takes batch_takes(std::string_view method) {
  const MethodRow* row = row_of(method);
  return row ? batch_takes_of(*row) : intent_batch::Takes::None;
}

/// Control thread: one request to its end.
void dispatch(Engine& e, Cx& cx, qor_wire::service::Request request) {
  const MethodRow* row = row_of(request.method);
  const method::Wait wait = row ? row->wait : method::Wait::None;
  // A side-file read waits for the side writes sent before it.
  if (wait == method::Wait::SideWrites && side_files::holds(e, e.project, cx, request)) return;
  // A project switch waits for the data writes in flight.
  if (wait == method::Wait::DataWrites && stored::holds_switch(e, e.project, cx, request)) return;
  // Project and render requests wait for the plugin states that moved.
  if (const auto capture = row ? row->capture : method::Capture::None; capture != method::Capture::None) {
    if (!e.plugins.capture.redispatching) {
      auto back = capture == method::Capture::Render
                      ? plugin_capture::hold_render(e, e.plugins, std::move(request))
                      : plugin_capture::hold(e, e.plugins, cx, std::move(request), capture);
      if (!back) return;
      // Dispatched at once; a wait that holds it on the way leaves the
      // next request of these methods to the capture again.
      e.plugins.capture.redispatching = true;
      dispatch(e, cx, std::move(*back));
      e.plugins.capture.redispatching = false;
      return;
    }
    e.plugins.capture.redispatching = false;
    // What a close or a replace leaves out of the song is named before its answer.
    if (capture == method::Capture::Replace) plugin_capture::sets_lost_by_replace(e, e.plugins, cx);
  }
  // An edit that takes a history step waits for the capture of the sets
  // answered before it, so an undo of the edit keeps them.
  const bool steps = row && row->has(method::Edit) && !row->has(method::NoCaptureWait);
  if (steps && !e.plugins.capture.redispatching) {
    auto back = plugin_capture::hold_edit(e, e.plugins, std::move(request));
    if (!back) return;
    e.plugins.capture.redispatching = true;
    dispatch(e, cx, std::move(*back));
    e.plugins.capture.redispatching = false;
    return;
  }
  std::optional<Reply> reply;
  reply.emplace(std::move(request.reply));
  auto answer = [&](Result r) {
    if (reply) cx.answer(std::move(*reply), std::move(r));
  };
  // Methods not built yet: the one fallback.
  if (row == nullptr || !row->built()) return answer(std::unexpected(RpcError::method_not_found(request.method)));
  qor_engine_core::request::Context rq;
  if (row->has(method::Bare)) {
    Call call{request.method, request.params, reply, rq, request.digest, request.text};
    return answer(row->handler(e, cx, call));
  }
  if (auto early = admit(e, *row, request, rq)) return answer(std::move(*early));
  const auto ask = rq.batch;
  const std::uint64_t before = e.proj ? e.proj->document.seq : 0;
  // The entities pending imports hold: an edit that touches them is handed
  // back and waits for its import.
  rq.hold = import::probe_of(e, e.imports);
  Call call{request.method, request.params, reply, rq, request.digest, request.text};
  // A copy whose data names the ids it copies has its values rewritten first.
  const bool track = row->batch == method::Batch::TrackCopy;
  const bool rewrite =
      (row->batch == method::Batch::SceneDuplicate || track) && stored::copy_needs_rewrite(e, track, request.params);
  // Sets whose capture could not be waited for: the edit names those it takes.
  const auto at_stake = steps ? plugin_capture::sets_at_stake(e, e.plugins) : plugin_capture::SetsAtStake{};
  Result r;
  try {
    r = rewrite ? stored::copy_with_rewrite(e, e.project, cx, call, track) : row->handler(e, cx, call);
  } catch (const EntropyFault& f) {
    // Ids and epochs are drawn before anything is applied: the request
    // fails alone and the engine goes on.
    r = std::unexpected(RpcError::typed("INTERNAL_ERROR", f.text));
  }
  if (!at_stake.empty()) plugin_capture::sets_lost_by_edit(e, e.plugins, cx, at_stake, before);
  if (rq.parked && reply) {
    return import::hold_request(e.imports, cx,
                                qor_wire::service::Request{std::move(request.id), std::move(request.method),
                                                           std::move(request.params), std::move(request.digest),
                                                           std::move(request.corr), std::move(*reply),
                                                           std::move(request.text)});
  }
  if (row->has(method::LegacyEvents) && r) surface::after_edit(e, cx, *r);
  // A retry of this batch id finds the answer kept.
  if (ask && r && e.proj && reply)
    e.proj->batches.record(*ask, e.proj->document.seq <= before, e.proj->document.seq, *r, Clock::now());
  // A play answer may wait for an open playback handoff's gate.
  if (reply && row->play == method::Play::DeckSide)
    return answer_play(e, e.playback, cx, std::move(*reply), std::move(r), false);
  answer(std::move(r));
}

}  // namespace qor_engine_core::control
