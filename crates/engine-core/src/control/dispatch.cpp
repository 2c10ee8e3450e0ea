// The method table and the request-wide params every request is checked for.
#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "alt_rotation/serve.hpp"
#include "arr_play/arr_play.hpp"
#include "arr_render/arr_render.hpp"
#include "control/play_glue.hpp"
#include "copy_fx/copy_fx.hpp"
#include "goals/ledgers.hpp"
#include "import/imports.hpp"
#include "perf/metrics.hpp"
#include "plugin_scan/requests.hpp"
#include "qor_model/document/reserved.hpp"
#include "qor_model/journal/entry.hpp"
#include "render_cache/serve.hpp"
#include "scene_loops/scene_loops.hpp"
#include "service/service.hpp"
#include "side_files/side_files.hpp"
#include "slots/slots.hpp"
#include "state.hpp"
#include "surface/perf_deck.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::control {

namespace {

using Row = std::pair<std::string_view, Handler>;

// Sorted by name: the served methods.
constexpr Row kTable[] = {
    {"actions.append", &ledgers::serve},
    {"actions.compact", &ledgers::serve},
    {"actions.get", &ledgers::serve},
    {"actions.info", &ledgers::serve},
    {"altGroups.getState", &alt_rotation::serve},
    {"altGroups.setPinned", &alt_rotation::serve},
    {"arrangement.applyOps", &arrangement_method},
    {"arrangement.getDoc", &arrangement_method},
    {"arrangement.getPosition", &arr_play::serve},
    {"arrangement.getState", &arr_play::serve},
    {"arrangement.play", &arr_play::serve},
    {"arrangement.redo", &arrangement_method},
    {"arrangement.renderCancel", &arr_render::serve},
    {"arrangement.renderStatus", &arr_render::serve},
    {"arrangement.setHearWithout", &arr_play::serve},
    {"arrangement.setLevelStreaming", &play_method},
    {"arrangement.setLoopRange", &arr_play::serve},
    {"arrangement.setPosition", &arr_play::serve},
    {"arrangement.setRenderLock", &arr_render::serve},
    {"arrangement.stop", &arr_play::serve},
    {"arrangement.syncAck", &sync_method},
    {"arrangement.syncPending", &sync_method},
    {"arrangement.undo", &arrangement_method},
    {"arrangement.undoRemoteBatch", &arrangement_method},
    {"audio.addClip", &add_clip},
    {"audio.addClipAtSample", &add_clip},
    {"audio.clearClips", &clear_clips},
    {"audio.getAllMeterLevels", &play_method},
    {"audio.getChannelLevels", &play_method},
    {"audio.getEngineSampleRate", &audio_get_engine_sample_rate},
    {"audio.import", &import_audio},
    {"audio.setOutputDevice", &play_method},
    {"audio.setRecordingLatencyOffset", &set_recording_latency},
    {"audio.testTone", &play_method},
    {"audio.useSystemDefaultDevice", &play_method},
    {"audioClip.setPlacement", &set_placement},
    {"data.get", &stored::data_get},
    {"data.put", &stored::data_put},
    {"deck.play", &deck_verb},
    {"deck.setOutputDevice", &play_method},
    {"deck.stop", &deck_verb},
    {"deck.stopAll", &deck_verb},
    {"engine.getPerformanceMetrics", &perf::metrics},
    {"entity.getCache", &stored::entity_get_cache},
    {"entity.getData", &stored::entity_get_data},
    {"entity.putData", &stored::entity_put_data},
    {"goals.append", &ledgers::serve},
    {"goals.compact", &ledgers::serve},
    {"goals.get", &ledgers::serve},
    {"goals.info", &ledgers::serve},
    {"intent.history", &intent_history},
    {"intent.log", &intent_log},
    {"intent.redo", &intent_step},
    {"intent.submit", &intent_submit},
    {"intent.undo", &intent_step},
    {"journal.get", &side_files::serve},
    {"journal.put", &side_files::serve},
    {"masterMonitor.getLevels", &play_method},
    {"panelBus.getLevels", &play_method},
    {"panelBus.listFx", &slots::serve},
    {"panelBus.loadFx", &slots::serve},
    {"panelBus.removeFx", &slots::serve},
    {"panelBus.reorderFx", &slots::serve},
    {"panelBus.setFxEnabled", &slots::serve},
    {"panelBus.setLevelStreaming", &play_method},
    {"panelBus.showFxEditor", &slots::serve},
    {"performanceDeck.checkTransitionEvent", &perf_deck::check_transition},
    {"performanceDeck.clearQueue", &perf_deck::clear_queue},
    {"performanceDeck.loadFile", &perf_deck::load_file},
    {"performanceDeck.play", &deck_verb},
    {"performanceDeck.queueLoop", &perf_deck::queue_loop},
    {"performanceDeck.setBPM", &perf_deck::set_setting},
    {"performanceDeck.setBarCount", &perf_deck::set_setting},
    {"performanceDeck.setTimeSignature", &perf_deck::set_setting},
    {"performanceDeck.stopAndReset", &deck_verb},
    {"plugin.cancelScan", &plugin_scan::serve},
    {"plugin.closeAllEditors", &slots::serve},
    {"plugin.getBlacklist", &plugin_scan::serve},
    {"plugin.getParameter", &slots::serve},
    {"plugin.getRawState", &slots::serve},
    {"plugin.getState", &slots::serve},
    {"plugin.getStateDigests", &slots::serve},
    {"plugin.getUnsupported", &plugin_scan::serve},
    {"plugin.hasEditor", &slots::serve},
    {"plugin.hideEditor", &slots::serve},
    {"plugin.list", &slots::serve},
    {"plugin.listParameters", &slots::serve},
    {"plugin.load", &slots::serve},
    {"plugin.loadBuiltIn", &slots::serve},
    {"plugin.move", &slots::serve},
    {"plugin.remove", &slots::serve},
    {"plugin.scan", &plugin_scan::serve},
    {"plugin.setEnabled", &slots::serve},
    {"plugin.setParameter", &slots::serve},
    {"plugin.setRawState", &slots::serve},
    {"plugin.setState", &slots::serve},
    {"plugin.setWarm", &slots::serve},
    {"plugin.showEditor", &slots::serve},
    {"pluginData.get", &side_files::serve},
    {"pluginData.list", &side_files::serve},
    {"pluginData.put", &side_files::serve},
    {"preview.getState", &play_method},
    {"preview.loadFile", &play_method},
    {"preview.play", &play_method},
    {"preview.stop", &play_method},
    {"preview.stopAndReset", &play_method},
    {"project.clips", &project_clips},
    {"project.close", &project_close},
    {"project.emptyTrash", &project_empty_trash},
    {"project.export", &project_export},
    {"project.load", &project_open},
    {"project.new", &project_new},
    {"project.open", &project_open},
    {"project.resolveIdentity", &project_resolve_identity},
    {"project.save", &project_save},
    {"project.saveAs", &project_save_as},
    {"project.snapshot", &project_snapshot},
    {"render.cleanupStale", &render_cache::serve},
    {"render.list", &render_cache::serve},
    {"render.markStale", &render_cache::serve},
    {"render.setMastering", &render_cache::serve},
    {"sampler.setMultiZone", &set_sound},
    {"sampler.setSingleSound", &set_sound},
    {"scene.getLoopRanges", &scene_loops::serve},
    {"scene.renderBasis", &render_cache::serve},
    {"scene.renderOnly", &render::render_only},
    {"scene.setLevelStreaming", &play_method},
    {"scene.setLoopRange", &scene_loops::serve},
    {"track.copyFxFrom", &copy_fx::request},
    {"track.freezeSwap", &freeze_swap},
    {"track.setOutputDevice", &play_method},
    {"track.setSoundChainEnabled", &set_sound_chain},
    {"track.unfreezeSwap", &unfreeze_swap},
    {"transport.isGraphReady", &transport_is_graph_ready},
    {"transport.play", &transport_verb},
    {"transport.prepare", &transport_prepare},
    {"transport.setPosition", &deck_verb},
    {"transport.stop", &transport_verb},
};

// Three outcomes: an error refuses the request, nullopt means no group, and a string is the
// checked name that dispatch stores in rq.group. An absent group and a null one both give nullopt,
// while a number or an array is refused.
std::expected<std::optional<std::string>, RpcError> group_of(std::string_view method, const Value& params) {
  // intent.submit reads and checks the group of a command itself, through group_param, so a bad
  // one there is refused by the handler, after the batch checks. A group sent with intent.undo or
  // intent.redo is passed over here.
  if (method.size() > 6 && (method.starts_with("intent.") || method.starts_with("entity."))) return std::nullopt;
  const Value* v = params.find("group");
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto s = v->get_string();
  if (!s) return std::unexpected(RpcError::invalid_params("group must be a string"));
  // check_group gives a reason only when it refuses the name; the error then carries the path
  // /group, the same answer group_param gives for intent.submit.
  if (auto why = qor_model::journal::check_group(*s))
    return std::unexpected(model_rpc(qor_model::error::ModelError::params("/group", *why)));
  // A copy, so the group keeps its text when params are moved or destroyed.
  return std::string(*s);
}

// Names the kind of ask a method can carry; nullopt sends the request past the batch table. For
// example intent.redo gives Step and project.save gives nullopt. A new edit method whose retry
// must not run twice needs a kind here.
std::optional<intent_batch::AskKind> batch_kind(std::string_view method, const Value& params) {
  // The same is_set_data test opens intent_submit, so the kind chosen here matches the path the
  // handler takes. The kind matters below: SubmitData skips the baseSeq comparison in
  // batch_checks.
  if (method == "intent.submit")
    return stored::is_set_data(params) ? intent_batch::AskKind::SubmitData : intent_batch::AskKind::Submit;
  if (method == "intent.undo" || method == "intent.redo") return intent_batch::AskKind::Step;
  // The copies are edits too: a retry must not copy twice.
  if (method == "scene.duplicate") return intent_batch::AskKind::SceneDuplicate;
  if (method == "track.copyToScene") return intent_batch::AskKind::TrackCopy;
  return std::nullopt;
}

/// What the batch table answers before the edit runs: a kept reply, a
/// refusal, or nothing (the edit runs, with its ask staged when it has one).
std::optional<Result> batch_checks(Engine& e, const qor_wire::service::Request& request,
                                   qor_engine_core::request::Context& rq) {
  // Runs before the kind and the project are looked at, so its refusal also covers methods without
  // a kind and requests made with no project open.
  if (auto ok = intent_batch::dispatch_check(request.method, request.params); !ok) return std::unexpected(ok.error());
  const auto kind = batch_kind(request.method, request.params);
  // The batch table belongs to the open project. Without one the request goes on, and the handler
  // gives its own answer, such as the no_project error of intent_submit.
  if (!kind || !e.proj) return std::nullopt;
  Proj& p = *e.proj;
  // Read once, so that parsing, the lookup, the baseSeq comparison and the miss rule all judge the
  // request against the same document state.
  const std::uint64_t head = p.document.seq;
  auto ask = intent_batch::parse(*kind, request.params, request.digest, head);
  if (!ask) return std::unexpected(ask.error());
  // Params that hold no ask are not an error: the edit runs with rq.batch empty, and dispatch then
  // records no answer for it.
  if (!*ask) return std::nullopt;
  // The lookup must come before the baseSeq comparison. Say an edit with baseSeq 41 was committed
  // and moved the head to 42, and its answer was lost: the retry still says 41, so comparing first
  // would answer a conflict instead of the kept reply.
  auto kept = p.batches.lookup(**ask, p.document.history, head);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return std::move(**kept);
  if (auto ok = p.batches.in_flight_check(**ask, std::nullopt); !ok) return std::unexpected(ok.error());
  // A data write orders by its key's queue: its handler refuses a baseSeq.
  if (const Value* b = request.params.find("baseSeq"); b && *kind != intent_batch::AskKind::SubmitData)
    if (auto n = b->get_u64(); n && *n != head) return std::unexpected(seq_conflict(*n, head));
  // Reached with no kept reply and, outside data writes, with a baseSeq that is absent, equal to
  // the head or unreadable as an unsigned integer. The intent handlers refuse a malformed one
  // through base_seq.
  if (auto ok = p.batches.miss_rule(**ask, p.document.history, head); !ok) return std::unexpected(ok.error());
  // Staged last, so a request refused by one of the checks above leaves no ask in the context.
  rq.batch = std::move(**ask);
  return std::nullopt;
}

}  // namespace

// Binary search over kTable, which must stay in byte order: capitals sort before small letters, so
// setBPM stands before setBarCount, and a dot sorts before letters, so plugin.showEditor stands
// before pluginData.get. A row put out of order can make lookups miss it or its neighbours.
Handler handler_of(std::string_view method) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), method,
                             [](const Row& r, std::string_view m) { return r.first < m; });
  // lower_bound gives the first row not less than the name, which need not be a match:
  // "deck.pause" lands on "deck.play", fails the comparison and gives nullptr. The end test must
  // come first, since a name after the last row has no row to read.
  return it != std::end(kTable) && it->first == method ? it->second : nullptr;
}

/// Control thread: one request to its end.
void dispatch(Engine& e, Cx& cx, qor_wire::service::Request request) {
  // A side-file read waits for the side writes sent before it.
  if (side_files::holds(e, cx, request)) return;
  // A project switch waits for the data writes in flight.
  if (stored::holds_switch(e, cx, request)) return;
  // Held in an optional so that a handler can take the reply and answer later, as
  // transport_prepare does when it queues it. From here on request.reply is moved from, and this
  // optional is the one to use.
  std::optional<Reply> reply;
  reply.emplace(std::move(request.reply));
  // Does nothing once a handler has taken the reply. Moving out of *reply does not empty the
  // optional, so a path that calls this must return straight after, or a second call would use a
  // moved-from reply.
  auto answer = [&](Result r) {
    if (reply) cx.answer(std::move(*reply), std::move(r));
  };
  // Neither name has a row in kTable; the typed code lets a client tell this refusal from an
  // unknown method.
  if (request.method == "system.telemetry" || request.method == "telemetry.attach") {
    return answer(std::unexpected(
        RpcError::typed("TELEMETRY_UNAVAILABLE", "Telemetry is unavailable on this core; use the wire reads")));
  }
  // Recording requests leave here with their reply, before the group, actor, derived and batch
  // checks, so none of those apply to them.
  if (recording::serves(request.method)) {
    if (reply) recording::serve(e.rec, cx, request.method, request.params, std::move(*reply));
    return;
  }
  // A null handler is not yet a refusal: it also marks a method that only the surface serves. That
  // choice is used again when the call is made and when after_edit is considered.
  const Handler h = handler_of(request.method);
  // Methods not built yet: the one fallback.
  if (h == nullptr && !surface::serves(request.method))
    return answer(std::unexpected(RpcError::method_not_found(request.method)));
  // The checks run in a fixed order before any handler: group, reserved keys, actor, derived mark,
  // batch, deck load. The first failure is the answer, so a retry with a bad group is refused even
  // if its batch has a kept reply.
  auto group = group_of(request.method, request.params);
  if (!group) return answer(std::unexpected(group.error()));
  // A freeze's "meta" is the front-end's app-data: the keys the core keeps
  // for its own writes are refused.
  if (request.method == "track.freezeSwap" || request.method == "track.unfreezeSwap")
    if (auto found = qor_model::types::find_core_reserved(request.params))
      return answer(std::unexpected(derived::refuse("reservedMetaKey", std::pair{std::string_view("key"), std::string(found->word)})));
  auto actor = actor::of(request.params);
  if (!actor) return answer(std::unexpected(actor.error()));
  auto mark = derived::of(request.method, request.params);
  if (!mark) return answer(std::unexpected(mark.error()));
  qor_engine_core::request::Context rq;
  // Holds either a kept reply or a refusal; both end the request with no handler run and nothing
  // recorded again.
  if (auto early = batch_checks(e, request, rq)) return answer(std::move(*early));
  auto deck_load = clones::deck_load(e, request.method, request.params);
  if (!deck_load) return answer(std::unexpected(deck_load.error()));
  rq.deck_load = *deck_load;
  rq.actor = std::move(*actor);
  rq.group = std::move(*group);
  rq.derived = *mark;
  // A copy taken before the call, so the answer can be recorded under this ask whatever the
  // handler does with rq.batch.
  const auto ask = rq.batch;
  // Compared with the head after the call to tell whether anything was committed: from 41 to 42
  // something was, while an edit that changed nothing leaves 41.
  const std::uint64_t before = e.proj ? e.proj->document.seq : 0;
  // The entities pending imports hold: an edit that touches them is handed
  // back and waits for its import.
  rq.hold = probe_of(e);
  // The handler works on this request's reply and context; afterwards reply and rq.parked decide
  // whether the request is answered, held or already taken over.
  Call call{request.method, request.params, reply, rq, request.digest};
  // A copy whose data names the ids it copies has its values rewritten first.
  const bool rewrite = (request.method == "scene.duplicate" || request.method == "track.copyToScene") &&
                       stored::copy_needs_rewrite(e, request.method, request.params);
  Result r;
  try {
    // The rewrite comes first, because the two copy methods have no row in kTable and would
    // otherwise go to the surface. An empty result from surface::call becomes method_not_found.
    r = rewrite ? stored::copy_with_rewrite(e, cx, call)
        : h     ? h(e, cx, call)
                : surface::call(e, cx, call).value_or(std::unexpected(RpcError::method_not_found(request.method)));
  } catch (const EntropyFault& f) {
    // Ids and epochs are drawn before anything is applied: the request
    // fails alone and the engine goes on.
    r = std::unexpected(RpcError::typed("INTERNAL_ERROR", f.text));
  }
  // The result of a parked request is dropped and the client hears nothing yet. The request is put
  // together again from its parts, with the reply taken back from the optional. This must come
  // before recording, or a retry would find an answer for an edit still waiting.
  if (rq.parked && reply) {
    return hold_request(e, cx, qor_wire::service::Request{std::move(request.id), std::move(request.method),
                                                          std::move(request.params), std::move(request.digest),
                                                          std::move(request.corr), std::move(*reply)});
  }
  // Only for successful table handlers; methods that went through the surface have a null h and
  // skip it. It needs r intact, so it stays ahead of the lines that move r away.
  if (h && r) surface::after_edit(e, cx, request.method, *r);
  // A retry of this batch id finds the answer kept.
  if (ask && r && e.proj && reply)
    e.proj->batches.record(*ask, e.proj->document.seq <= before, e.proj->document.seq, *r, Clock::now());
  // A play answer may wait for an open playback handoff's gate.
  if (reply && is_play_answer(request.method)) return answer_play(e, cx, std::move(*reply), std::move(r), false);
  // If the handler kept the reply, r is dropped here: transport_prepare, for one, returns an empty
  // value after queueing its waiter.
  answer(std::move(r));
}

}  // namespace qor_engine_core::control
