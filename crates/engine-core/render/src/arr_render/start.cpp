// "arrangement.renderStart" on the control thread: the request checked
// against the engine, the cued plan and the file system, each output's
// plan, the bus effects' chains, the job handed to the render worker; and
// the worker's completion, which ends the running job.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "qor_engine_core/arrangement/catalog.hpp"
#include "qor_engine_core/playback/arr_position.hpp"
#include "qor_engine_core/render/arr_render_job.hpp"
#include "qor_engine_core/render/arr_render_request.hpp"
#include "qor_engine_core/render/arr_render_serve.hpp"
#include "qor_engine_core/render/bus_fx.hpp"
#include "qor_engine_core/render/renders_serve.hpp"

namespace qor_engine_core::arr_render {

namespace fs = std::filesystem;
namespace arr = qor_compile::arrangement;
using qor_json::Array;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

namespace {

RpcError arr_typed(std::string_view code, std::string message, std::optional<Value> details = std::nullopt) {
  return RpcError::typed(code, std::move(message), std::move(details));
}

/// The bus key a track feeds, or "" when its scene or the bus's panel id is missing.
std::string fed_bus_key(const qor_model::types::Project& p, const arr::BusKey& b) {
  const auto scene = p.scene(b.scene);
  if (!scene) return {};
  const auto panels = arr_ops::bus_panels(*scene);
  const auto it = panels.find(b.bus);
  if (it == panels.end() || it->second.empty()) return {};
  // Built in the form bus_of reads, so the error that quotes it names a key the caller can pass in
  // busKeys.
  return scene->id.str() + "|" + it->second;
}

/// The name the temporaries' ledger has in the render cache's folder.
constexpr std::string_view kLedgerName = ".arrangement-render-temps";

}  // namespace

// Without a cache folder there is no ledger, and the job is handed an empty optional.
std::optional<fs::path> ledger_of(const render::RenderDesk& desk) {
  if (!desk.settings.cache) return std::nullopt;
  return *desk.settings.cache / kLedgerName;
}

// Runs in three stages: checks that can refuse, then the steps that take something (bus effect
// chains, file holds), then the handover to the worker. A new check belongs before the chains are
// opened; after that, a refusal has to give back what was taken.
control::Result render_start(control::Session& session, render::RenderDesk& desk, qor_wire::service::Cx& cx,
                             const Value& params) {
  auto req = parse(params);
  if (!req) return std::unexpected(req.error());
  // A given arrangementId is cued first, so that cued_plan below returns that arrangement. Without
  // an id, whatever is already cued is rendered.
  if (const Value* id = params.find("arrangementId"); id && !id->is_null() && desk.play->owner)
    if (auto cued = desk.hooks.cue(params); !cued) return std::unexpected(cued.error());
  auto taken = desk.hooks.cued_plan();
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::unexpected(arr_typed("ARRANGEMENT_EMPTY", "Nothing is built; build a plan first"));
  // cued, and plan below, are references into what taken holds, so taken must live until the job
  // has its copies.
  const arr_play::RenderPlan& cued = **taken;
  const arr_play::Gathered gathered = arr_play::gather(*desk.play, cued.stem_files);
  if (desk.hooks.arrangement_playing())
    return std::unexpected(arr_typed("ARRANGEMENT_PLAYING", "Stop the arrangement before rendering it"));
  // Arrangement and scene renders exclude each other here, and a scene render that is only queued
  // also blocks the start.
  if (desk.arr_render.running || desk.renders.running || !desk.renders.queue.empty())
    return std::unexpected(arr_typed("RENDER_IN_PROGRESS", "Another render is in progress"));
  if (req->bit_depth != 16 && req->bit_depth != 24 && req->bit_depth != 32)
    return std::unexpected(arr_typed("INVALID_PARAMS", "bitDepth must be 16, 24 or 32"));
  if (req->block_frames < 64 || req->block_frames > 8192)
    return std::unexpected(arr_typed("INVALID_PARAMS", "blockFrames must be within [64, 8192]"));
  const arr::ArrPlan& plan = cued.arr_plan;
  const double plan_rate = static_cast<double>(plan.rate);
  // Zero, negative and NaN rates all fail the test and mean the plan's own rate.
  const double rate = req->sample_rate > 0 ? req->sample_rate : plan_rate;
  // Half a hertz of difference is let through: 47999.6 passes against a plan at 48000, 44100
  // doesn't. The message prints 0 for a rate that is infinite or too large, because casting it to
  // a 64-bit integer would be undefined.
  if (!(std::fabs(rate - plan_rate) <= 0.5))
    return std::unexpected(
        arr_typed("SAMPLE_RATE_MISMATCH", fmt::format("Render rate {} Hz != plan rate; stems are never resampled",
                                                      std::isfinite(rate) && std::fabs(rate) < 9.2e18
                                                          ? static_cast<std::int64_t>(std::trunc(rate))
                                                          : 0)));
  // Checked before missing stems are looked for, so that stems still loading get a retryable
  // answer and not STEMS_MISSING.
  if (gathered.loading || cued.stems_loading)
    return std::unexpected(arr_typed("SAMPLES_PENDING", "The arrangement's stems are still loading; retry",
                                     Value(Object{{"retryable", Value(true)}})));
  if (!session.proj || !session.proj->document.project)
    return std::unexpected(arr_typed("NO_PROJECT", "No project is open"));
  const qor_model::types::ProjectPtr project = session.proj->document.project;
  auto guard = qor_guard::path::LivePathGuard::make();
  if (!guard) return std::unexpected(arr_typed("RENDER_PATH_REFUSED", guard.error().message()));

  Array missing;
  std::vector<fs::path> seen;
  for (std::size_t i = 0; i < req->outputs.size(); ++i) {
    const auto& o = req->outputs[i];
    const std::string label = fmt::format("outputs[{}]", i);
    const fs::path path(o.path);
    std::error_code ec;
    // The error_code overload makes a failed lookup read as "not a directory" and not throw.
    if (!path.is_absolute() || !path.has_filename() || !fs::is_directory(path.parent_path(), ec))
      return std::unexpected(
          arr_typed("INVALID_PARAMS", fmt::format("{}.path must be absolute and its directory must exist", label)));
    // Two texts of one file ("/a//x.wav", "/a/x.wav") are one output.
    const fs::path identity = output_identity(path);
    if (std::find(seen.begin(), seen.end(), identity) != seen.end())
      return std::unexpected(arr_typed("INVALID_PARAMS", fmt::format("{}.path is used twice", label)));
    seen.push_back(identity);
    if (auto ok = guard->check(path); !ok)
      return std::unexpected(arr_typed("RENDER_PATH_REFUSED", ok.error().message()));
    // A preBus output is made of single layers, so it needs at least one track key and takes no
    // bus keys. The others must have each bus key resolve now, because select would drop an
    // unknown one without a word.
    if (!o.pre_bus) {
      for (const auto& k : o.bus_keys)
        if (!bus_of(*project, plan.buses, k))
          return std::unexpected(arr_typed("ARRANGEMENT_BUS_NOT_FOUND", fmt::format("No arrangement bus '{}'", k)));
    } else if (o.track_keys.empty() || !o.bus_keys.empty()) {
      return std::unexpected(arr_typed("INVALID_PARAMS", fmt::format("{}: preBus renders trackKeys only", label)));
    }
    for (const auto& k : o.track_keys) {
      const auto t = track_of(plan.tracks, k);
      if (!t)
        return std::unexpected(arr_typed("ARRANGEMENT_TRACK_NOT_FOUND", fmt::format("No arrangement track '{}'", k)));
      // A track that feeds a bus can't be asked for by key in a normal output; the caller must
      // choose the whole bus or the layer without it.
      if (!o.pre_bus && plan.tracks[*t].bus_route)
        return std::unexpected(
            arr_typed("INVALID_PARAMS",
                      fmt::format("track '{}' is on bus '{}': render the bus (busKeys), or preBus for the layer alone",
                                  k, fed_bus_key(*project, *plan.tracks[*t].bus_route))));
    }
    // Only clips this output uses are tested, so a stem missing elsewhere in the plan doesn't
    // block the render.
    const arr::ArrPlan narrowed = select(*project, plan, o);
    for (const auto& t : narrowed.tracks)
      for (const auto& c : t.clips) {
        if (!gathered.missing.contains(c.stem)) continue;
        Value entry(Object{{"stemPath", Value("stems/" + hex(c.stem) + ".wav")},
                           {"trackKey", Value(t.scene.str() + "|" + t.track.str())}});
        // Entries are compared whole: a stem used by several clips of one track is listed once,
        // but a stem used by two tracks is listed under each.
        if (std::find(missing.begin(), missing.end(), entry) == missing.end()) missing.push_back(std::move(entry));
      }
  }
  // Gathered over all outputs before refusing, so one answer names everything that is missing.
  if (!missing.empty()) {
    // Counted before the move, since the order in which the call's arguments are evaluated isn't
    // fixed.
    const auto n = missing.size();
    return std::unexpected(
        arr_typed("STEMS_MISSING", fmt::format("{} stem(s) missing on disk", n), Value(std::move(missing))));
  }
  // One range serves all outputs, so their files start at the same frame and have the same length.
  auto range =
      range_of(plan.length, plan_rate, rate, req->start_seconds, req->end_seconds, req->tail_seconds, req->bit_depth);
  if (!range) return std::unexpected(range.error());
  std::vector<arr::ArrPlan> plans;
  // plans[i] belongs to outputs[i]; the job's outputs are paired by that index below.
  for (const auto& o : req->outputs) plans.push_back(select(*project, plan, o));
  // One flag is shared by the opening of the effects, the job and the running record, so cancel
  // reaches the worker by storing to it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto fx = render_chains::open_bus_fx(session, desk, *project, plan.buses, plans, cancel);
  if (!fx) return std::unexpected(fx.error());
  if (!fx->skipped.empty() && !req->allow_incomplete) {
    const auto n = fx->skipped.size();
    // Dropping the opened set closes its chains on the host.
    fx->plugins.reset();
    return std::unexpected(arr_typed("ARRANGEMENT_INCOMPLETE",
                                     fmt::format("{} bus FX failed to load (allowIncomplete to render anyway)", n),
                                     Value(Array(fx->skipped.begin(), fx->skipped.end()))));
  }
  // From here on the files are held for the job. A failed handover releases them through
  // handed_fail, and a finished job through done.
  if (desk.play->owner) desk.play->owner->acquire_job_files(cued.stem_files);

  auto& state = desk.arr_render;
  Running run;
  run.job_id = fmt::format("arr-render-{}", ++state.job_counter);
  // Drawn from the scene renders' counter, so a number isn't used by both kinds; done matches a
  // completion to its job by it.
  run.render_number = ++desk.renders.jobs;
  run.cancel = cancel;
  run.outputs = static_cast<std::uint32_t>(req->outputs.size());
  if (fx->plugins) run.plugins_job = std::to_string(fx->plugins->job);

  Job job;
  job.job_id = run.job_id;
  for (std::size_t i = 0; i < req->outputs.size(); ++i)
    job.outputs.emplace_back(req->outputs[i].path, std::move(plans[i]));
  // The full plan goes along beside the narrowed ones.
  job.whole = plan;
  job.stems = gathered.buffers;
  job.project = project;
  job.rate = rate;
  job.bit_depth = static_cast<std::int32_t>(req->bit_depth);
  job.block_frames = static_cast<std::uint32_t>(req->block_frames);
  // With plugins the block is capped at kRenderBlockMax, whatever size was asked for.
  if (fx->plugins) job.block_frames = std::min(job.block_frames, render_job::kRenderBlockMax);
  job.start_frame = range->start_frame;
  job.frames = range->frames;
  job.budget = range->budget;
  job.block_pause = desk.renders.block_pause;
  job.render_number = run.render_number;
  // Must follow the tests of fx->plugins above, which would find it empty after this move.
  job.plugins = std::move(fx->plugins);
  job.hosted = std::move(fx->hosted);
  job.skipped = std::move(fx->skipped);
  job.cancel = run.cancel;
  job.progress = run.progress;
  job.output = run.output;
  job.ledger = ledger_of(desk);

  // Undoes the file hold when the worker can't take the job. Nothing else needs undoing in the
  // desk's state, because running isn't set yet; the job number just used is skipped.
  const auto handed_fail = [&](const std::string& why) -> control::Result {
    if (desk.play->owner) desk.play->owner->release_job_files();
    return std::unexpected(arr_typed("INTERNAL_ERROR", "Render exception: " + why));
  };
  auto worker = render::render_thread(session, desk);
  if (!worker) return handed_fail(worker.error());
  const std::uint64_t number = run.render_number;
  // A shared pointer keeps the closure copyable even if Job isn't. The closure moves the job out
  // when it runs, so the task can do its work only once.
  auto shared = std::make_shared<Job>(std::move(job));
  bounce::Task task;
  task.run = [shared](const qor_guard::path::LivePathGuard* g) -> std::any {
    Done d = arr_render::run(std::move(*shared), g);
    return d;
  };
  // The number is captured by value and put in the result, since done ignores a completion whose
  // number isn't the running job's.
  task.failed = [number]() -> std::any {
    Done d;
    d.status = "failed";
    d.error_code = "RENDER_FAILED";
    d.error = "Render exception: internal error";
    d.render_number = number;
    return d;
  };
  // The job is recorded as running only once the worker has accepted it, so a failed send doesn't
  // leave later renders blocked by RENDER_IN_PROGRESS.
  if (!(*worker)->send(bounce::Work{std::move(task)})) return handed_fail("the render thread is gone");
  run.started = session.now();
  run.last_progress = run.started;
  // run is moved from here, so the event and the answer read from state.running.
  state.running.emplace(std::move(run));
  // Sent at once, so listeners hear of the job before tick finds its first progress due.
  cx.publish("arrangementRenderProgress", Value(Object{{"jobId", Value(state.running->job_id)},
                                                       {"output", Value(0)},
                                                       {"outputs", Value(state.running->outputs)},
                                                       {"progress", Value(0.0)}}));
  return Value(Object{{"jobId", Value(state.running->job_id)}, {"outputs", Value(state.running->outputs)}});
}

void done(control::Session& session, render::RenderDesk& desk, qor_wire::service::Cx& cx, Done d) {
  auto& state = desk.arr_render;
  // A completion that comes with no running job, or with another job's number, is dropped and
  // changes nothing.
  if (!state.running || state.running->render_number != d.render_number) return;
  Running run = std::move(*state.running);
  // Cleared before anything is published, so whoever reacts to the completion finds no arrangement
  // render running.
  state.running.reset();
  // The render-job holds are shared with scene renders: a queued one keeps them.
  if (desk.play->owner && desk.renders.queue.empty() && !desk.renders.running) desk.play->owner->release_job_files();
  // The job's chains were released by the worker when the job ended.
  const auto elapsed = session.now() - run.started;
  // error and errorCode are present in each completion, as null when unset; the three keys below
  // appear only when they have something to report.
  Object o{{"error", d.error ? Value(*d.error) : Value()},
           {"errorCode", d.error_code ? Value(*d.error_code) : Value()},
           {"jobId", Value(run.job_id)},
           {"renderMs", Value(std::chrono::duration<double, std::milli>(elapsed).count())},
           {"results", Value(Array(d.results.begin(), d.results.end()))},
           {"status", Value(d.status)}};
  if (d.silenced) o.insert_or_assign("sandboxSilenced", Value(Array(d.silenced->begin(), d.silenced->end())));
  if (!d.skipped.empty()) o.insert_or_assign("skippedFx", Value(Array(d.skipped.begin(), d.skipped.end())));
  if (!d.notices.empty()) o.insert_or_assign("pluginNotices", Value(Array(d.notices.begin(), d.notices.end())));
  const Value completion(std::move(o));
  // Remembered before it is published, so a status call made on hearing the event already finds
  // the result.
  state.remember(run.job_id, completion);
  cx.publish("arrangementRenderComplete", completion);
}

// Takes the value only if it holds a Done. On false the value is untouched, so the caller can
// offer it to another handler.
bool wake(control::Session& session, render::RenderDesk& desk, qor_wire::service::Cx& cx, std::any& value) {
  auto* d = std::any_cast<Done>(&value);
  if (!d) return false;
  done(session, desk, cx, std::move(*d));
  // A scene render queued meanwhile may start now.
  render::pump_renders(session, desk, cx);
  return true;
}

}  // namespace qor_engine_core::arr_render
