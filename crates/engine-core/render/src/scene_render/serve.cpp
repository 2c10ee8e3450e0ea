// Scene renders on the control thread: admission of "scene.renderOnly", the
// queue and its start checks, the hand-over to the render worker, the answer
// of a finished render, and the cancellations by token.
#include "qor_engine_core/render/renders_serve.hpp"

#include <sys/statvfs.h>

#include <fmt/core.h>

#include <cmath>
#include <limits>

#include "qor_compile/alt.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/render/media.hpp"
#include "qor_engine_core/render/open_chains.hpp"
#include "qor_engine_core/render/render_cache_serve.hpp"
#include "qor_ffi/console.hpp"
#include "qor_json/write.hpp"
#include "qor_package/arrangement.hpp"

namespace qor_engine_core::render {

namespace fs = std::filesystem;
namespace mt = qor_model::types;
namespace smp = qor_compile::samples;
using qor_json::Object;
using qor_json::Value;
using qor_wire::service::Cx;

namespace {

// Counts waiting renders only: the running one has left the queue, so eight can wait behind it.
constexpr std::size_t kQueueMax = 8;
constexpr std::string_view kNotCompiled =
    "The scene holds what the core cannot render offline yet (an external plugin without a plugin host, a streamed "
    "file, or an audio clip that disagrees with its file); nothing was rendered";

std::string unsupported(std::string_view what) {
  return fmt::format("scene.renderOnly option not supported by the core: {}", what);
}

/// The render's sample files that are in the package: hash to path.
std::map<smp::Key, fs::path> files_of(const std::set<mt::BlobRef>& refs, const std::optional<fs::path>& package) {
  std::map<smp::Key, fs::path> out;
  if (!package) return out;
  // References that yield no hash are skipped, and two references with the same hash give one
  // entry, the first one's path.
  for (const auto& r : refs)
    if (auto sha = smp::blob_sha(r)) out.emplace(*sha, *package / r.str());
  return out;
}

/// Snapshots what the audio store has of the scene's files; with `hold`
/// first asks it to hold them (once per render: holds are counted).
void fill_table(control::Session&, render::RenderDesk& desk, Queued& q, const mt::Scene& scene, bool hold) {
  // Admission calls this with `hold` true, and start_one calls it again with false while samples
  // are still loading. The holds taken here stay until release_holds finds no render left.
  if (!desk.play->owner || !q.project) return;
  const auto refs = scene_refs(*q.project, scene);
  if (hold) desk.play->owner->acquire_job_files(files_of(refs, q.package));
  const auto* store = desk.play->owner->store();
  if (!store) return;
  (void)q.samples.table().refresh(*store, refs);
  // A streamed clip's reader checks every read against the file's chunk index.
  for (const auto& ref : refs) {
    // Only streamed files get an index. One whose index the store does not have yet is left out,
    // which readiness reads as still waiting.
    const auto key = smp::blob_sha(ref);
    if (!key || !q.samples.table().streamed(*key)) continue;
    if (auto index = store->chunk_index(*key)) q.samples.indexes()[*key] = std::move(index);
  }
}

// The two results differ in finality: `waiting` may clear at a later look, while an entry in
// `problems` ends the render at once, even when other samples are still loading.
struct Readiness {
  bool waiting = false;
  std::vector<Value> problems;
};

/// Whether the scene's samples are in the table: audio-clip files that never
/// load do not hold the render back, other samples must be resident.
Readiness readiness(const mt::Project& p, const mt::Scene& scene, const RenderSamples& samples) {
  // Clip sources and sampler zones are gathered apart because the same missing file means
  // different things to them. Only the first device of a track's chain is looked at for a sampler.
  std::set<mt::BlobRef> clips, zones;
  for (const auto& t : scene.tracks) {
    for (const auto& c : t->audio_clips) clips.insert(c->source);
    if (!t->chain.empty())
      if (const auto* s = std::get_if<mt::Sampler>(&t->chain.front()->kind))
        for (const auto& z : s->zones) zones.insert(z.sample);
  }
  Readiness r;
  for (const auto& ref : scene_refs(p, scene)) {
    const auto entry = samples.entry(ref);
    // A file used both as a clip and as a zone falls under the stricter zone rules.
    const bool clip_only = clips.contains(ref) && !zones.contains(ref);
    // No entry means the table knows nothing of the file yet, which is a reason to wait and not a
    // failure.
    if (!entry) {
      r.waiting = true;
    } else if (std::holds_alternative<smp::entry::Unavailable>(*entry)) {
      // An unavailable file that only clips use passes silently here; start_one lists its path in
      // `run.missing`, and the render goes on without it.
      if (!clip_only)
        r.problems.push_back(Value(Object{
            {"kind", Value("unloadable")},
            {"reason", Value("the store will never load it (over the resident limit, or no package to load it from)")},
            {"sample", Value(ref.str())}}));
    } else if (std::holds_alternative<smp::entry::Streamed>(*entry)) {
      if (!clip_only) {
        // Sampler zones are resident only.
        r.problems.push_back(Value(Object{{"kind", Value("streamed")},
                                          {"reason", Value("a streamed file: sampler zones are resident only")},
                                          {"sample", Value(ref.str())}}));
      } else if (const auto key = smp::blob_sha(ref); !key || !samples.indexes().contains(*key)) {
        // Its reader waits for the file's chunk index.
        r.waiting = true;
      }
    }
  }
  return r;
}

// A value set in `free_space` replaces the file system's answer. A folder that does not exist yet
// is measured through its parent, and a failed statvfs gives nullopt, which start_one takes as no
// objection.
std::optional<std::uint64_t> free_bytes(const Renders& r, const fs::path& folder) {
  if (r.free_space) return r.free_space;
  std::error_code ec;
  const fs::path at = fs::exists(folder, ec) || !folder.has_parent_path() ? folder : folder.parent_path();
  struct statvfs sv{};
  if (::statvfs(at.c_str(), &sv) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
}

/// The WAV's whole size for `frames` two-channel frames, saturating.
std::uint64_t wav_bytes(std::uint64_t frames, std::int32_t bit_depth) {
  // Any depth other than 8, 16 or 24 counts as 32 bits, so 8 bytes for a frame. For example, 48000
  // frames at 16 bits give 48000 * 4 + 104 = 192104 bytes.
  const std::uint64_t per_frame = bit_depth == 8 ? 2 : bit_depth == 16 ? 4 : bit_depth == 24 ? 6 : 8;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The bound is tested by division before the multiplication, so the product and the added 104
  // cannot wrap. A saturated result then fails every comparison with the 4 GiB limit.
  if (frames > (kMax - 104) / per_frame) return kMax;
  return frames * per_frame + 104;
}

/// The checks of a render asked to register as media, in their order; the
/// first failure is the request's answer.
std::expected<RegJob, qor_wire::codes::RpcError> reg_job(control::Session& session, render::RenderDesk&,
                                                         const Value& reg, const RenderOptions& options,
                                                         std::string_view scene_id, double rate) {
  using qor_wire::codes::RpcError;
  auto parsed = media::parse_register(reg);
  if (!parsed) return std::unexpected(parsed.error());
  if (!session.proj) return std::unexpected(RpcError::typed("NO_PROJECT", "No project is open"));
  if (!session.proj->path)
    return std::unexpected(control::read_only("an in-memory document has no package to register a render into"));
  if (auto why = session.proj->read_only()) return std::unexpected(control::read_only(*why));
  if (session.proj->media_refused)
    return std::unexpected(
        RpcError::typed("MEDIA_INDEX_REFUSED",
                        fmt::format("the package's arrangement/media.json was refused at its open ({}); it is "
                                    "carried unchanged and takes no registration",
                                    *session.proj->media_refused)));
  // The scene is looked up only when there is a project, so the missing project is reported before
  // the missing scene.
  const auto& project = session.proj->document.project;
  const auto scene = project ? find_scene(project, scene_id) : nullptr;
  if (!project) return std::unexpected(RpcError::typed("NO_PROJECT", "No project is open"));
  if (!scene) return std::unexpected(RpcError::invalid_params(fmt::format("No tracks found for scene: {}", scene_id)));
  auto track = media::check_target(*parsed, *scene, options);
  if (!track) return std::unexpected(track.error());
  // Written as a negation so that a NaN rate is refused too. A rate of 44100.5 fails the trunc
  // test, and the upper bound is the largest 32-bit unsigned value, which keeps the later cast
  // exact.
  if (!(rate > 0) || rate != std::trunc(rate) || rate > 4294967295.0)
    return std::unexpected(RpcError::invalid_params(fmt::format("a registered render's rate is an integer: {}", rate)));
  RegJob job;
  job.options = media::options_value(options, rate);
  // The stem's basis is worked out for an edge as well, so a failure here refuses both kinds,
  // although an edge then takes its basis from elsewhere.
  auto stem = media::stem_basis(*project, *scene, *track, parsed->key.recipe, job.options);
  if (!stem) return std::unexpected(RpcError::typed("INTERNAL_ERROR", "the stem's basis"));
  // An edge hangs on a stem that is already in the index. The stem's key is the edge's own with
  // kind "stem" and an empty key, so scene, track and recipe must agree. The edge's basis is
  // derived from the basis stored with that stem, not from the one just computed.
  if (parsed->edge) {
    auto of_stem = parsed->key;
    of_stem.kind = "stem";
    of_stem.key.clear();
    const auto& entries = session.proj->media->entries();
    const auto it = entries.find(of_stem);
    if (it == entries.end())
      return std::unexpected(
          RpcError::invalid_params("an edge is registered after its layer's stem (same sceneId, trackId, recipe)"));
    auto edge = media::edge_basis(parsed->key.key, it->second.basis);
    if (!edge) return std::unexpected(RpcError::typed("INTERNAL_ERROR", "the edge's basis"));
    job.basis = std::move(*edge);
  } else {
    job.basis = std::move(*stem);
  }
  job.law = media::stem_law_of(*scene, *track, job.options).value_or(1);
  job.rate = static_cast<std::uint64_t>(rate);
  job.project_id = project->id.str();
  job.key = std::move(parsed->key);
  job.package = *session.proj->path;
  return job;
}

/// appliedTrimDb as the index keeps it: the shortest decimal of the 32-bit
/// float, to 6 places when finite and below 1e9, never -0.
double trim_of(float x) {
  // Going through the text drops the noise of widening: the float nearest -0.1 becomes the double
  // -0.1, not -0.10000000149. A value such as -1e-7 rounds to -0 and leaves as plain 0, and NaN or
  // infinity becomes 0.
  const std::string text = fmt::format("{}", x);
  double d = std::strtod(text.c_str(), nullptr);
  if (std::isfinite(d) && std::fabs(d) < 1e9) d = std::round(d * 1e6) / 1e6;
  if (!std::isfinite(d)) d = 0.0;
  return d == 0.0 ? 0.0 : d;
}

/// Answers a registered render that was not registered: its outcome stays.
void register_done(Cx& cx, std::optional<qor_wire::service::Reply>& reply, Value answer, std::string message) {
  // The render itself succeeded, so its fields are kept; a null `registered` and a `registerError`
  // text are added beside them.
  if (answer.is_object()) {
    answer.as_object().insert_or_assign("registered", Value());
    answer.as_object().insert_or_assign("registerError", Value(std::move(message)));
  }
  if (reply) cx.answer(std::move(*reply), std::move(answer));
  reply.reset();
}

/// The registration step of a finished registered render.
void register_render(control::Session& session, render::RenderDesk& desk, Cx& cx, const RegJob& job, const Outcome& o,
                     std::optional<std::expected<qor_package::chunk_index::BlobPart, std::string>> staged,
                     std::optional<qor_wire::service::Reply>& reply, Value answer) {
  // `staged` has two layers: an empty optional means that no part was made, and an error inside it
  // says why making one failed. Neither case has a file to remove.
  if (!staged) return register_done(cx, reply, std::move(answer), "no part was made");
  if (!*staged) return register_done(cx, reply, std::move(answer), staged->error());
  // From here the part file belongs to this function, and the early returns that call `drop`
  // delete it before they answer.
  auto part = std::move(**staged);
  const auto drop = [&] {
    std::error_code ec;
    fs::remove(part.path, ec);
  };
  if (!o.missing_source_files.empty()) {
    drop();
    return register_done(cx, reply, std::move(answer),
                         fmt::format("the render is missing {} source file(s); nothing was registered",
                                     o.missing_source_files.size()));
  }
  // The document may have changed while the worker rendered, so the path and project id noted by
  // reg_job are compared with what is open now, and the read-only and refused states are looked at
  // again.
  const bool same =
      session.proj && session.proj->path && session.proj->document.project &&
      std::equal(session.proj->path->begin(), session.proj->path->end(), job.package.begin(), job.package.end()) &&
      session.proj->document.project->id.str() == job.project_id && !session.proj->read_only() &&
      !session.proj->media_refused;
  if (!same) {
    drop();
    return register_done(
        cx, reply, std::move(answer),
        "the project was closed, replaced or made read-only during the render; nothing was registered");
  }
  const std::string path = fmt::format("stems/{}.wav", part.sha_hex);
  qor_model::media::MediaEntry entry;
  entry.basis = job.basis;
  entry.rate = job.rate;
  entry.render_law = job.law;
  if (job.key.kind == "stem") {
    qor_model::media::StemProduct stem;
    stem.roles.cyclic = path;
    stem.applied_trim_db = trim_of(o.applied_trim_db);
    stem.render_options = job.options;
    entry.product = std::move(stem);
  } else {
    entry.product = qor_model::media::EdgeProduct{path};
  }
  // The entry goes into a copy of the index. The session's own index is swapped only after the
  // writer has taken the message, so every failure before that leaves the session as it was.
  auto index = std::make_shared<qor_model::media::MediaIndex>(*session.proj->media);
  std::optional<qor_model::media::MediaEntry> replaced;
  // Whatever stood under this key is remembered, so media_registered can bring it back if the
  // write fails.
  if (const auto it = index->entries().find(job.key); it != index->entries().end()) replaced = it->second;
  index->put(job.key, entry);
  auto bytes = index->to_bytes();
  // The part is left to the package's sweep of .cache/tmp here.
  if (!bytes) return register_done(cx, reply, std::move(answer), fmt::format("the index's bytes: {}", bytes.error()));
  if (!*bytes) return register_done(cx, reply, std::move(answer), "the index is empty");
  auto paths = qor_package::package::media_stem_paths(**bytes);
  // The number is only a candidate until the send succeeds; `open_seq` moves after that, so a
  // refused message uses up no number. The same number keys the pending entry that
  // media_registered looks up by its ticket.
  const std::uint64_t number = session.open_seq + 1;
  writer::msg::RegisterMedia m{part, std::make_shared<const std::string>(std::move(**bytes)), std::move(paths), number};
  if (!send(session, std::move(m))) {
    drop();
    return register_done(cx, reply, std::move(answer), "the writer is busy; nothing was registered");
  }
  session.open_seq = number;
  control::Proj& p = *session.proj;
  p.media = std::move(index);
  ++p.media_generation;
  const auto now = Clock::now();
  if (!p.unsaved_since) p.unsaved_since = now;
  p.last_edit = now;
  // The success fields are filled in now but not sent: the answer waits in `regs` until the
  // writer's result is known, and a failure overwrites `registered` with null.
  if (answer.is_object())
    answer.as_object().insert_or_assign("registered", Value(Object{{"basis", Value(job.basis)},
                                                                   {"key", Value(job.key.key)},
                                                                   {"kind", Value(job.key.kind)},
                                                                   {"path", Value(path)},
                                                                   {"recipe", Value(job.key.recipe)},
                                                                   {"sceneId", Value(job.key.scene_id)},
                                                                   {"trackId", Value(job.key.track_id)}}));
  PendingReg pending;
  if (reply) pending.reply.emplace(std::move(*reply));
  reply.reset();
  pending.answer = std::move(answer);
  pending.key = job.key;
  pending.entry = std::move(entry);
  pending.replaced = std::move(replaced);
  desk.renders.regs.emplace(number, std::move(pending));
}

// Emptying the optional after the answer makes a second call for the same request do nothing.
// Renders without a reply pass through here as well.
void answer(Cx& cx, std::optional<qor_wire::service::Reply>& reply, const Outcome& o) {
  if (reply) cx.answer(std::move(*reply), o.json());
  reply.reset();
}

bool queued_or_running(const Renders& r) { return r.running || !r.queue.empty(); }

/// Lets the render-job holds go once no render needs them.
void release_holds(control::Session&, render::RenderDesk& desk) {
  // The holds are counted for every render job: an arrangement render's stay while it runs.
  if (!queued_or_running(desk.renders) && !desk.arr_render.running && desk.play->owner)
    desk.play->owner->release_job_files();
}

enum class Step : std::uint8_t { Answered, Wait, Started };

/// One queued render taken from the head: answered, put back, or started.
Step start_one(control::Session& session, render::RenderDesk& desk, Cx& cx, Queued& q) {
  Renders& r = desk.renders;
  const auto now = session.now();
  // Taking the early cancel erases it, so it must be honoured in this call: both ways to Wait
  // below are preceded by a test of `pre_cancelled`. A request with a faulty option or an unknown
  // scene still gets its own error first.
  const bool pre_cancelled = r.take_pre_cancel(q.options.cancel_token, now);
  const RenderOptions& o = q.options;
  if (!o.layer_cut_kind.empty()) {
    answer(cx, q.reply, Outcome::typed("", "RENDER_OPTION_UNSUPPORTED", unsupported("layerCut")));
    return Step::Answered;
  }
  const std::string tmp = tmp_of(q.folder, q.scene_id, o.name_options(), q.rate);
  const auto fail = [&](Outcome out) {
    answer(cx, q.reply, out);
    return Step::Answered;
  };
  // Faults in the request are reported before options the core does not support, so the order of
  // the checks decides which message the caller sees.
  if (!o.option_error.empty()) return fail(Outcome::failed(tmp, o.option_error));
  const auto scene = find_scene(q.project, q.scene_id);
  if (!scene) return fail(Outcome::failed(tmp, "No tracks found for scene: " + q.scene_id));
  auto selected = select_with(scene, q.scene_id, o, true);
  if (!selected) return fail(Outcome::failed(tmp, selected.error()));
  const bool windowed = o.content_window.has_value();
  // This pair has its own message. With a window, passes = 3 ends here, while passes = 1 goes on
  // and is refused as the unsupported option "passes".
  if (o.passes_given && !o.passes_auto && o.passes >= 2 && windowed)
    return fail(
        Outcome::failed(tmp, "contentWindow cannot combine with passes > 1 (layerCut exit renders its window itself)"));
  if (windowed) {
    const auto [from, to] = *o.content_window;
    // The condition is negated as a whole, so a NaN in either beat or in the tempo also fails it.
    if (!(0 <= from && from < to && o.bpm > 0))
      return fail(Outcome::failed(tmp, "contentWindow needs 0 <= fromBeat < toBeat (and bpm > 0)"));
  }
  const auto refuse = [&](std::string_view what) {
    return fail(Outcome::typed(tmp, "RENDER_OPTION_UNSUPPORTED", unsupported(what)));
  };
  if (o.passes_given) return refuse("passes");
  if (o.pass_tail_bars >= 0) return refuse("passTailBars");
  if (windowed) return refuse("contentWindow");
  if (!o.use_plugins) return refuse("usePlugins");
  if (o.use_master_plugins) return refuse("useMasterPlugins");
  if (o.normalise_by_rms && !o.peak_limit_enabled) return refuse("normaliseByRMS without peakLimitEnabled");
  // The scene id becomes part of the output's file name under the cache folder, so it has to be a
  // single path component before any path for the file is built from it.
  if (!plain_component(q.scene_id))
    return fail(Outcome::typed(tmp, "RENDER_PATH_REFUSED",
                               fmt::format("The render's file name is not one path component: {}",
                                           qor_json::compact(Value(q.scene_id)))));
  // No frame count at all passes admission, which checks only the counts it gets, and ends here as
  // a failed render. At 16 bits the largest count that fits is 1073741797; one more makes exactly
  // 2^32 bytes.
  const auto frames = o.frames_to_write(q.rate);
  const bool fits = frames && wav_bytes(*frames, o.bit_depth) < (std::uint64_t{1} << 32);
  if (!fits || o.block_size < 1 || o.block_size > 16384)
    return fail(Outcome::failed(tmp, "Render failed - output file not created"));
  // Below 2^32 bytes of WAV, so this cannot wrap.
  const std::uint64_t needed =
      *frames * (2 * static_cast<std::uint64_t>(std::clamp(o.bit_depth, 8, 32) / 8) + 8) + 268435456;
  // The need is the samples plus 8 bytes a frame plus a fixed reserve. One million frames at 16
  // bits take 1000000 * 12 + 268435456 = 280435456 bytes. When the free space is unknown the
  // render goes on.
  if (const auto free = free_bytes(r, q.folder); free && *free < needed)
    return fail(
        Outcome::typed(tmp, "RENDER_DISK_SPACE",
                       fmt::format("Not enough disk space to render: {} bytes needed, {} free", needed, *free)));
  const auto project = with_scene(q.project, *selected);
  auto ready = readiness(*project, **selected, q.samples);
  // The table is refreshed only when waiting could help, that is when nothing is known to be
  // unloadable. No hold is asked for, since admission took it already and holds are counted.
  if (ready.problems.empty() && ready.waiting) {
    fill_table(session, desk, q, **selected, false);
    ready = readiness(*project, **selected, q.samples);
    if (ready.waiting) {
      // The clock starts at the first look that finds samples missing, not at admission. It lives
      // in the queue entry, which goes back to the front of the queue, so `samples_wait` covers
      // all the retries together.
      if (!q.loading_since) q.loading_since = now;
      if (now - *q.loading_since >= r.samples_wait)
        return fail(Outcome::failed(tmp, "Render failed - samples still loading"));
      if (pre_cancelled) return fail(Outcome::cancelled_at(tmp));
      return Step::Wait;
    }
  }
  if (!ready.problems.empty()) {
    auto out = Outcome::typed(tmp, "RENDER_NOT_COMPILED", std::string(kNotCompiled));
    out.not_compiled = std::move(ready.problems);
    return fail(std::move(out));
  }
  Running run;
  // The clip files that readiness let pass as unavailable are collected for the answer. Each path
  // is listed once, however many clips use it.
  for (const auto& t : (*selected)->tracks)
    for (const auto& c : t->audio_clips)
      if (auto en = q.samples.entry(c->source); en && std::holds_alternative<smp::entry::Unavailable>(*en)) {
        std::string path = q.package ? (*q.package / c->source.str()).string() : c->source.str();
        if (std::find(run.missing.begin(), run.missing.end(), path) == run.missing.end()) run.missing.push_back(path);
      }
  run.tally = clip_tally(*scene, q.scene_id, o, **selected, q.samples, static_cast<double>(*frames) / q.rate);
  // One flag is shared by the running entry, the opened chains and the job, so the store in
  // Renders::cancel reaches the worker without any message.
  run.cancel = std::make_shared<std::atomic<bool>>(pre_cancelled);
  if (pre_cancelled) return fail(Outcome::cancelled_at(tmp));
  // Once this says yes, the start is counted until render_ended. Every failure below therefore
  // leaves through `ended`, and a started render is closed in render_wake.
  if (!session.gc_sched.render_may_begin()) return Step::Wait;
  const auto ended = [&](Outcome out) {
    session.gc_sched.render_ended();
    return fail(std::move(out));
  };
  // The number goes into both the job and the running entry; render_wake compares the two to tell
  // this render's result from a stale one.
  run.number = ++r.jobs;
  auto opened = render_chains::open_for(session, desk, **selected, run.cancel, q.package);
  // `opened` holds an error text, a set of plugins, or neither; in the last case the job runs with
  // `plugins` left empty.
  if (auto* why = std::get_if<std::string>(&opened)) return ended(Outcome::failed(tmp, *why));
  auto job = std::make_unique<bounce::Job>();
  job->options = o;
  if (auto* plugins = std::get_if<render_job::JobPlugins>(&opened)) {
    // Render chains take blocks of at most 512 frames.
    job->options.block_size = std::min(job->options.block_size, static_cast<std::int32_t>(render_job::kRenderBlockMax));
    job->plugins.emplace(std::move(*plugins));
  }
  job->scene = *selected;
  job->folder = q.folder;
  job->output = q.folder / cache_file_name(q.scene_id, o.name_options(), q.rate);
  job->project = project;
  job->cancel = run.cancel;
  job->number = run.number;
  // The samples leave the queue entry here, so it can no longer be put back: nothing after this
  // line may return Wait.
  job->samples = std::move(q.samples);
  job->rate = q.rate;
  job->frame_cap = *frames;
  // The time limit starts at the hand-over, so time spent in the queue or waiting for samples does
  // not count against it.
  job->deadline = Clock::now() + r.time_limit;
  job->block_pause = r.block_pause;
  if (q.reg) job->stage_into = q.reg->package;
  if (q.record) {
    // The cache's records go along when they are loaded and the cache is this document's.
    if (const auto& index = desk.rc.index; index && index->loaded && index->project == q.project->id) {
      // The worker gets its own copy of the known records, so the control thread can go on
      // changing its index while the render runs.
      std::vector<render_cache::Record> known;
      for (const auto& [name, rec] : index->records) known.push_back(rec);
      q.record->records = std::move(known);
    }
    job->record = std::move(q.record);
  }
  // The reply stays in `q` until the worker has accepted the job. Moving it earlier would leave
  // the two failures below with nobody to answer.
  auto worker = render_thread(session, desk);
  if (!worker) return ended(Outcome::failed(tmp, "Render exception: " + worker.error()));
  if (!(*worker)->send(bounce::Work{std::move(job)}))
    return ended(Outcome::failed(tmp, "Render exception: the render thread is gone"));
  session.gc_sched.touch();
  run.token = o.cancel_token;
  run.scene_id = q.scene_id;
  run.deck_load = q.deck_load;
  run.reg = std::move(q.reg);
  if (q.reply) run.reply.emplace(std::move(*q.reply));
  q.reply.reset();
  // The move ends the loop in pump_renders: with `running` set, no further queue entry is taken
  // until render_wake clears it.
  r.running.emplace(std::move(run));
  return Step::Started;
}

}  // namespace

void pump_loads(control::Session& session, render::RenderDesk& desk);

// The worker is made at the first render and then reused. A failed spawn leaves the slot empty, so
// the next render tries again. The pointer returned is into that slot and is good only while the
// worker stays there.
std::expected<bounce::Spawned*, std::string> render_thread(control::Session& session, render::RenderDesk& desk) {
  auto& w = desk.renders.scene_worker;
  if (!w) {
    auto made = bounce::spawn_named(session.waker, "qor-scene-render");
    if (!made) return std::unexpected(fmt::format("cannot start the render thread: {}", made.error()));
    w.emplace(std::move(*made));
  }
  return &*w;
}

std::expected<Value, qor_wire::codes::RpcError> render_only(control::Session& session, render::RenderDesk& desk, Cx& cx,
                                                            control::Call& c) {
  return render_scene(session, desk, cx, c, false);
}

std::expected<Value, qor_wire::codes::RpcError> render_scene(control::Session& session, render::RenderDesk& desk,
                                                             Cx& cx, control::Call& c, bool deck_load) {
  // Refusals are returned while `c.reply` is still in place. Once the entry has been built, the
  // reply belongs to the queue and the outcome arrives through cx.answer, now or later.
  auto scene_id = facade::p_str(c.params, "sceneId", "");
  if (!scene_id) return std::unexpected(std::move(scene_id.error()));
  if (scene_id->empty())
    return std::unexpected(qor_wire::codes::RpcError::typed("INVALID_PARAMS", "sceneId is required"));
  RenderOptions options;
  const Value* given = facade::param(c.params, "options");
  if (given) {
    auto o = RenderOptions::from_json(*given);
    if (!o) return std::unexpected(std::move(o.error()));
    options = std::move(*o);
  }
  // A load for a deck ignores "register", so render_wake never has both a deck hand-over and a
  // registration for one render.
  const Value* reg = deck_load ? nullptr : facade::param(c.params, "register");
  const bool registered = reg && !reg->is_null();
  if (registered && session.proj && session.proj->path && !session.proj->read_only() && session.proj->document.project)
    if (const auto scene = find_scene(session.proj->document.project, *scene_id))
      if (auto fresh = registered_options(options, given, *session.proj->document.project, *scene); !fresh)
        return std::unexpected(std::move(fresh.error()));
  // This is a normal reply holding a failed outcome, not an RPC error like the refusals around it.
  if (!desk.settings.cache || !desk.play->owner) return Outcome::failed("", "Scene renderer not initialized").json();
  // Refused before any work: the WAV's sizes are 32-bit.
  if (const auto frames = options.frames_to_write(desk.play->owner->rate_hz()))
    if (const auto bytes = wav_bytes(*frames, options.bit_depth); bytes >= (std::uint64_t{1} << 32))
      return std::unexpected(qor_wire::codes::RpcError::invalid_params(
          fmt::format("the render would pass the 4 GiB WAV size limit ({} bytes)", bytes)));
  // A full queue is found before reg_job does its work. A running render does not count towards
  // the limit.
  if (desk.renders.queue.size() >= kQueueMax)
    return std::unexpected(control::engine_busy("Engine busy: the render queue is full; retry"));
  std::optional<RegJob> job;
  if (registered) {
    auto made = reg_job(session, desk, *reg, options, *scene_id, desk.play->owner->rate_hz());
    if (!made) return std::unexpected(std::move(made.error()));
    job = std::move(*made);
  }
  Queued q;
  q.reg = std::move(job);
  q.deck_load = deck_load;
  q.options = std::move(options);
  q.scene_id = std::move(*scene_id);
  q.folder = *desk.settings.cache;
  if (c.reply) q.reply.emplace(std::move(*c.reply));
  c.reply.reset();
  q.rate = desk.play->owner->rate_hz();
  // The render works from the project and package taken here; start_one reads these and not the
  // session's current document. Without a project the request is still queued and start_one
  // answers that the scene has no tracks.
  if (session.proj) {
    q.project = session.proj->document.project;
    q.package = session.proj->path;
    if (const auto scene = find_scene(q.project, q.scene_id)) {
      // This is the one place where the hold is taken, so the files begin to load while the render
      // still waits its turn.
      fill_table(session, desk, q, *scene, true);
      {
        render_cache::RecordSpec spec;
        spec.options = media::options_value(q.options, q.rate);
        spec.scene = scene->id;
        spec.project = q.project;
        spec.folder = q.folder;
        // render_wake compares this id with the cache index's project, so a render that outlives
        // its document adds no record to another one's index.
        spec.document_id = q.project->id.str();
        q.record = std::move(spec);
      }
    }
  }
  render_cache::rc_ensure(session, desk, cx);
  desk.renders.queue.push_back(std::move(q));
  pump_renders(session, desk, cx);
  return Value();
}

void pump_renders(control::Session& session, render::RenderDesk& desk, Cx& cx) {
  Renders& r = desk.renders;
  // Queued renders wait while an arrangement render runs.
  while (!r.running && !desk.arr_render.running && !r.queue.empty()) {
    // The entry is moved out first because start_one takes parts of it. On Wait it returns to the
    // front, so the order holds and a waiting head keeps back those behind it; an answered one
    // lets the loop try the next.
    Queued q = std::move(r.queue.front());
    r.queue.pop_front();
    const Step s = start_one(session, desk, cx, q);
    if (s == Step::Wait) {
      r.queue.push_front(std::move(q));
      break;
    }
  }
  release_holds(session, desk);
}

void render_cancel(control::Session& session, render::RenderDesk& desk, Cx& cx, qor_wire::service::Request& rq) {
  Renders& r = desk.renders;
  // The `matched` field in this answer speaks of the running render only. For a queued render the
  // call merely remembers the token, and the queue is searched afterwards.
  cx.answer(std::move(rq.reply), r.cancel(rq.params, session.now()));
  const Value* t = rq.params.is_object() ? rq.params.find("cancelToken") : nullptr;
  if (!t || !t->is_string() || t->as_string().empty()) return;
  const std::string token(t->as_string());
  std::deque<Queued> rest, matched;
  for (auto& q : r.queue) (q.options.cancel_token == token ? matched : rest).push_back(std::move(q));
  r.queue = std::move(rest);
  if (matched.empty()) return;
  // The token has done its work on the queued renders. Left in the list, it would also cancel a
  // new render sent with the same token within five seconds.
  std::erase_if(r.pre_cancel, [&](const auto& p) { return p.first == token; });
  for (auto& q : matched)
    answer(cx, q.reply, Outcome::cancelled_at(tmp_of(q.folder, q.scene_id, q.options.name_options(), q.rate)));
  release_holds(session, desk);
}

void tick_renders(control::Session& session, render::RenderDesk& desk, Cx& cx) {
  report_loads(session, desk, cx);
  // This retries a head that was put back to wait for samples or for the scheduler; no wake is
  // tied to either here.
  if (!desk.renders.running && !desk.arr_render.running && !desk.renders.queue.empty()) pump_renders(session, desk, cx);
}

bool render_wake(control::Session& session, render::RenderDesk& desk, Cx& cx, std::any& value) {
  Renders& r = desk.renders;
  if (auto* d = std::any_cast<bounce::RenderDone>(&value)) {
    // A result with another number must not end the render that is running now. The queue is still
    // pumped, which does nothing while one runs.
    if (!r.running || r.running->number != d->number) {
      pump_renders(session, desk, cx);
      return true;
    }
    // The slot is freed before any answer goes out, and render_ended pairs with the
    // render_may_begin of the start. Without both, the pump at the end could start nothing.
    Running run = std::move(*r.running);
    r.running.reset();
    session.gc_sched.render_ended();
    Outcome& o = d->outcome;
    // A cancelled render does not report missing files. One abandoned at its deadline also gets
    // them mentioned in its message, recognised by the text's ending.
    if (!run.missing.empty() && !o.cancelled) {
      if (o.error_message.ends_with("deadline and was abandoned"))
        o.error_message += " (missing source files were excluded)";
      o.missing_source_files = run.missing;
    }
    if (o.success && o.silent)
      if (auto n = run.tally.notice(run.scene_id)) o.notices.push_back(std::move(*n));
    Value reply = o.json();
    if (d->published) {
      auto& pub = *d->published;
      if (auto& index = desk.rc.index) {
        // Evictions are applied before the new record is stored, so a file name that was evicted
        // and written again in the same render ends up present.
        for (const auto& name : pub.evicted) index->records.erase(name);
        if (pub.record && pub.record->document_id == index->project.str())
          index->records[pub.record->file] = *pub.record;
      }
      if (pub.error) qor_ffi::console::err("qor-core: render.recordFailed: {}", *pub.error);
      render_cache::reply_fields(reply, pub.basis, pub.record);
    }
    if (run.deck_load && o.success && run.reply) {
      // The deck's load answers once the rendered file is on the deck.
      PerfLoad load;
      load.what = PerfLoad::For::Render;
      load.scene_id = run.scene_id;
      load.deck_b_scene = session.proj ? session.proj->session.decks[1].active_scene : std::nullopt;
      load.generation = desk.play->owner ? desk.play->owner->player_generation() : 0;
      // The path is copied out before the outcome is moved into `load`, since the call below needs
      // both. The emptied reply then keeps the general answer further down from being sent as
      // well.
      std::string path = o.output_path;
      load.outcome = std::move(o);
      desk.hooks.load_onto_deck(std::move(path), std::move(*run.reply), std::move(load));
      run.reply.reset();
    }
    if (run.reg && o.success) {
      register_render(session, desk, cx, *run.reg, o, std::move(d->staged), run.reply, std::move(reply));
    } else {
      // A part that will not be registered has no other owner, so its file is removed here; in the
      // other branch register_render takes charge of it.
      if (d->staged && *d->staged) {
        std::error_code ec;
        fs::remove((*d->staged)->path, ec);
      }
      if (run.reply) cx.answer(std::move(*run.reply), std::move(reply));
    }
    run.reply.reset();
    pump_renders(session, desk, cx);
    return true;
  }
  if (auto* d = std::any_cast<bounce::LoadDone>(&value)) {
    // Clearing the slot first lets pump_loads send the next load. The report after it passes on
    // loads that failed to reach the worker during that pump.
    if (r.load_in_flight == d->number) r.load_in_flight.reset();
    desk.hooks.load_done(cx, d->number, std::move(d->result));
    pump_loads(session, desk);
    report_loads(session, desk, cx);
    return true;
  }
  // False tells the caller that the value is neither of the two kinds handled here.
  return false;
}

void media_registered(control::Session& session, render::RenderDesk& desk, Cx& cx, std::uint64_t ticket,
                      std::expected<std::string, std::string> result) {
  // An unknown ticket is ignored, and a known one is erased at once, so a repeated result cannot
  // answer twice.
  const auto it = desk.renders.regs.find(ticket);
  if (it == desk.renders.regs.end()) return;
  PendingReg pending = std::move(it->second);
  desk.renders.regs.erase(it);
  if (!result) {
    // Taken back only when nothing replaced the entry meanwhile.
    if (session.proj) {
      const auto& entries = session.proj->media->entries();
      // If A was replaced by B and B's write fails, A comes back. If C has taken the place of B
      // meanwhile, the comparison fails and C stays.
      if (const auto at = entries.find(pending.key); at != entries.end() && at->second == pending.entry) {
        auto index = std::make_shared<qor_model::media::MediaIndex>();
        for (const auto& [key, entry] : entries)
          if (key != pending.key) index->put(key, entry);
        if (pending.replaced) index->put(pending.key, *pending.replaced);
        session.proj->media = std::move(index);
        // The generation goes up again rather than back, so anything that noted the number of the
        // failed state still sees a change.
        ++session.proj->media_generation;
      }
    }
    if (pending.answer.is_object()) {
      pending.answer.as_object().insert_or_assign("registered", Value());
      pending.answer.as_object().insert_or_assign("registerError", Value(std::move(result.error())));
    }
  }
  if (pending.reply) cx.answer(std::move(*pending.reply), std::move(pending.answer));
}

void pump_loads(control::Session& session, render::RenderDesk& desk) {
  Renders& r = desk.renders;
  // One load is with the worker at a time. A successful send ends the loop, and a failed one is
  // noted and the next is tried, so a dead worker drains the queue instead of blocking it.
  while (!r.load_in_flight && !r.load_queue.empty()) {
    bounce::LoadJob job = std::move(r.load_queue.front());
    r.load_queue.pop_front();
    if (!r.load_worker) {
      // A worker that cannot start is tried again by the next load.
      if (auto w = bounce::spawn_named(session.waker, "qor-file-load")) r.load_worker.emplace(std::move(*w));
    }
    // The number is read before the job is moved away, because both outcomes below still need it.
    const std::uint64_t number = job.number;
    if (r.load_worker && r.load_worker->send(bounce::Work{std::move(job)})) {
      r.load_in_flight = number;
      return;
    }
    // There is no `cx` here to report through, so the failure is parked until report_loads runs,
    // on the next tick at the latest.
    r.load_ended.push_back(bounce::LoadDone{number, std::unexpected(bounce::LoadFail("the load thread is gone"))});
  }
}

void send_load(control::Session& session, render::RenderDesk& desk, bounce::LoadJob job) {
  desk.renders.load_queue.push_back(std::move(job));
  pump_loads(session, desk);
}

void report_loads(control::Session&, render::RenderDesk& desk, Cx& cx) {
  // The list is emptied before the hooks run, so an entry that a hook adds goes to the next report
  // and does not disturb this loop.
  auto ended = std::exchange(desk.renders.load_ended, {});
  for (auto& d : ended) desk.hooks.load_done(cx, d.number, std::move(d.result));
}

}  // namespace qor_engine_core::render
