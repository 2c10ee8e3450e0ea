// The arrangement render job on the render worker: the wait for its hosted
// chains, the warm-up, one written pass per output through the same block
// the device runs, each file written as a temporary and renamed into place,
// and the completion's words.
#include "qor_engine_core/render/arr_render_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qor_compile/compile.hpp"
#include "qor_compile/owners.hpp"
#include "qor_engine_core/playback/arr_play.hpp"
#include "qor_engine_core/playback/play.hpp"
#include "qor_engine_core/render/arr_render_request.hpp"
#include "qor_engine_core/render/bounce.hpp"
#include "qor_engine_core/render/render_options.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/files.hpp"
#include "qor_ffi/process.hpp"
#include "qor_graph/control.hpp"
#include "qor_graph/render.hpp"

namespace qor_engine_core::arr_render {

namespace fs = std::filesystem;
namespace arr = qor_compile::arrangement;
using qor_json::Object;
using qor_json::Value;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

std::string sys_text(int err) { return std::strerror(err); }

/// A 1 MiB buffer in front of one descriptor.
class ArrFileWriter {
 public:
  // Borrows the descriptor: the writer neither closes it nor flushes on destruction, so the owner
  // must call flush() before syncing or renaming the file. The full reserve keeps later appends
  // from reallocating.
  explicit ArrFileWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) {
    if (buf_.size() + bytes.size() <= kWriteBuffer) {
      buf_.insert(buf_.end(), bytes.begin(), bytes.end());
      return {};
    }
    // The pending bytes go out first, or a larger piece written directly below would land ahead of
    // them in the file.
    if (auto f = flush(); !f) return f;
    if (bytes.size() <= kWriteBuffer) {
      buf_.insert(buf_.end(), bytes.begin(), bytes.end());
      return {};
    }
    return direct(bytes);
  }
  // The buffer is emptied whether or not the write succeeded, so a failed flush cannot be retried;
  // the caller has to give up the file.
  std::expected<void, std::string> flush() {
    auto r = direct(buf_);
    buf_.clear();
    return r;
  }

 private:
  // write(2) may take fewer bytes than asked, so the loop advances by what was taken until nothing
  // is left. An interrupted call is repeated. A return of zero sets no errno and could repeat for
  // ever, so it is reported as EIO.
  std::expected<void, std::string> direct(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(sys_text(w < 0 ? errno : EIO));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }
  int fd_;
  std::vector<std::uint8_t> buf_;
};

/// The open temporary: removed when the step is left before the rename.
struct ArrTemp {
  fs::path path;
  int fd = -1;
  bool moved = false;
  ArrTemp() = default;
  // Not copyable: two copies would both close the descriptor and unlink the path.
  ArrTemp(const ArrTemp&) = delete;
  ArrTemp& operator=(const ArrTemp&) = delete;
  ~ArrTemp() {
    if (fd >= 0) ::close(fd);
    if (!moved && !path.empty()) ::unlink(path.c_str());
  }
};

Value notice_json(const render_job::SlotNotice& n) { return n.json(); }

/// Whether the pass plan has the notice's slot as an enabled plain or hosted effect.
bool plan_has_slot(const arr::ArrPlan& plan, const std::optional<qor_model::uuid::Uuid>& slot) {
  if (!slot) return false;
  for (const auto& b : plan.buses)
    for (const auto& fx : b.fx) {
      if (const auto* p = std::get_if<arr::fx::Plugin>(&fx); p && p->enabled && p->slot == slot) return true;
      if (const auto* h = std::get_if<arr::fx::Hosted>(&fx); h && h->plugin.enabled && h->plugin.slot == slot)
        return true;
    }
  return false;
}

// Turns a failure into the completion. The output index that run() stored last picks the path for
// the words, and an index past the outputs gives an empty path. A write failure's detail goes to
// the console alone, as the reported text names just the path. Results and notices already in `d`
// are kept.
Done finish(Done d, const Fail& f, const Job& job) {
  const std::uint32_t k = job.output->load();
  const std::string path = k < job.outputs.size() ? job.outputs[k].first.string() : std::string();
  if (f.kind == Fail::Kind::Write) qor_ffi::console::err("qor-core: arrangement render: {}", f.text);
  auto w = failed_by(f, path);
  d.status = std::move(w.status);
  d.error_code = std::move(w.code);
  d.error = std::move(w.error);
  if (f.kind == Fail::Kind::Silenced) d.silenced = f.records;
  return d;
}

Fail write_fail(std::string text) { return Fail{Fail::Kind::Write, std::move(text), {}}; }

}  // namespace

// Reads the bridges held in `ready` at the time of the call. refresh() may relink them, so a plan
// has to be taken after the refresh that precedes its pass.
arr::ArrPlan Hosted::plan(const arr::ArrPlan& p) const { return play::with_bus_chains(p, ready.bridges.slots); }

// Has the chains prepared anew, so that the next pass does not start on the state the last one
// left. The first call marks every job as moved; later calls mark those whose block count differs
// from the one noted at the previous refresh. With noted counts {10, 20} and present counts {10,
// 25}, just the second is marked.
std::expected<void, Fail> Hosted::refresh(render_job::JobPlugins& plugins, const std::atomic<bool>& cancel,
                                          std::size_t written, std::size_t outputs) {
  std::vector<std::uint64_t> now;
  for (const auto& j : ready.jobs) now.push_back(j ? j->stats().blocks : 0);
  std::vector<bool> moved(now.size(), true);
  if (refreshed)
    for (std::size_t i = 0; i < now.size(); ++i) moved[i] = i >= counters.size() || counters[i] != now[i];
  auto fresh = plugins.prepare_fresh_all(cancel, ready, &moved);
  if (!fresh) {
    if (fresh.error().cancelled) return std::unexpected(Fail{Fail::Kind::Cancelled, {}, {}});
    // Outputs written before it stay written: the text says which.
    return std::unexpected(Fail{Fail::Kind::Prepare,
                                written == 0 ? fresh.error().message
                                             : render_job::unconfirmed_text(fresh.error().subject,
                                                                            render_job::written_text(written, outputs)),
                                {}});
  }
  // Stored after the prepare succeeded, so a failed refresh leaves the earlier counts in place.
  counters = std::move(now);
  refreshed = true;
  render_job::apply_notices(ready, *fresh);
  // The relink takes a graph, but none exists between passes: render_pass composes its own from
  // the plan. An empty one stands in, and the new links reach the next pass through `ready`.
  qor_graph::desc::GraphDesc none;
  (void)render_job::relink_moved(ready, none, *fresh);
  return {};
}

// Called after a pass to learn whether a hosted chain failed during it. A job with neither a fault
// nor a gone mark is passed over; the others become one record apiece, and one record is enough to
// fail the render.
std::expected<void, Fail> Hosted::verdict(render_job::JobPlugins& plugins, const HostedMap& hosted,
                                          std::size_t output) {
  const std::vector<bool> gone = plugins.gone_chains();
  std::vector<Value> records;
  for (std::size_t i = 0; i < ready.jobs.size(); ++i) {
    const auto& job = ready.jobs[i];
    const auto fault = job ? job->fault() : std::nullopt;
    const bool marked = i < gone.size() && gone[i];
    if (!fault && !marked) continue;
    // A chain the host let go reads as cancelled: the host failed the job, not the user.
    const bool cancelled = fault && std::holds_alternative<qor_bridge::render::RenderError::Cancelled>(fault->v);
    // A cancel on a chain that is not marked gone is a real one. It ends the check at once and
    // drops the records gathered so far, so the render reads as cancelled and not as silenced.
    if (cancelled && !marked) return std::unexpected(Fail{Fail::Kind::Cancelled, {}, {}});
    const std::optional<qor_model::uuid::Uuid> first = i < ready.chain_slots.size() && !ready.chain_slots[i].empty()
                                                           ? std::optional(ready.chain_slots[i].front())
                                                           : std::nullopt;
    const HostedFx* at = nullptr;
    if (first)
      if (auto it = hosted.find(*first); it != hosted.end()) at = &it->second;
    // Adds the failing block to those already counted, which also keeps the fraction's divisor
    // above zero. After 7 counted blocks the record says 1 silenced of 8, a fraction of 0.125; a
    // null job gives 1 of 1.
    const std::uint64_t blocks = (job ? job->stats().blocks : 0) + 1;
    // The gone mark wins over a timeout, and `bridge` takes whatever is neither, so exactly one of
    // the three reasons is 1.
    const bool timeout = fault && std::holds_alternative<qor_bridge::render::RenderError::Timeout>(fault->v) && !marked;
    const bool child_gone = marked;
    // A gone chain may have no fault, or one that says cancelled. Neither tells the user what
    // happened, so both get the fixed text.
    const std::string error = fault && !cancelled ? fault->message() : "the plugin host's chain went down";
    records.push_back(Value(Object{{"blocks", Value::u64(blocks)},
                                   {"busKey", Value(at ? at->bus_key : std::string())},
                                   {"error", Value(error)},
                                   {"fraction", Value(1.0 / static_cast<double>(blocks))},
                                   {"fxIndex", Value::u64(at ? at->fx_index : 0)},
                                   {"output", Value::u64(output)},
                                   {"plugin", Value(at ? at->plugin_id : std::string())},
                                   {"reasons", Value(Object{{"breaker", Value(0)},
                                                            {"bridge", Value(!timeout && !child_gone ? 1 : 0)},
                                                            {"childGone", Value(child_gone ? 1 : 0)},
                                                            {"detached", Value(0)},
                                                            {"timeout", Value(timeout ? 1 : 0)}})},
                                   {"respawns", Value(0)},
                                   {"silenced", Value(1)},
                                   {"slotId", first ? Value(first->str()) : Value()},
                                   {"trackSilenced", Value(true)}}));
  }
  if (!records.empty()) return std::unexpected(Fail{Fail::Kind::Silenced, {}, std::move(records)});
  return {};
}

// The path is used for write failures only. Silenced leaves the switch, since its text is joined
// from the records, for example "bus A (P): 1 of 8 blocks", with "; " between several. The keys
// read below must match those verdict() writes; a missing one reads as empty text or 0.
Words failed_by(const Fail& f, std::string_view write_path) {
  switch (f.kind) {
    case Fail::Kind::Cancelled: return {"cancelled", "JOB_CANCELLED", "cancelled"};
    case Fail::Kind::Deadline: return {"failed", "RENDER_FAILED", "the render passed its deadline and was abandoned"};
    case Fail::Kind::Prepare: return {"failed", "RENDER_PREPARE_UNCONFIRMED", f.text};
    case Fail::Kind::Graph:
      return {"failed", "RENDER_FAILED", fmt::format("could not create the render graph: {}", f.text)};
    case Fail::Kind::Write: return {"failed", "WRITE_FAILED", fmt::format("could not write {}", write_path)};
    case Fail::Kind::Silenced: break;
  }
  std::vector<std::string> phrases;
  for (const auto& r : f.records) {
    const auto text = [&](std::string_view k) {
      const Value* v = r.find(k);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    const auto num = [&](std::string_view k) {
      const Value* v = r.find(k);
      return v ? v->get_u64().value_or(0) : 0;
    };
    phrases.push_back(
        fmt::format("bus {} ({}): {} of {} blocks", text("busKey"), text("plugin"), num("silenced"), num("blocks")));
  }
  std::string joined;
  for (std::size_t i = 0; i < phrases.size(); ++i) joined += (i ? "; " : "") + phrases[i];
  return {"failed", "RENDER_SANDBOX_SILENCED",
          fmt::format("The plugin sandbox silenced {} - retry the render", joined)};
}

bool progress_due(Steady::time_point last, Steady::time_point now) {
  return now - last >= std::chrono::milliseconds(100);
}

// Process id and render number keep temporaries of different processes and renders apart. Process
// 4242 and render 7 give the ending ".tmp.4242.7", the form ledger_sweep() parses, so the two must
// change together.
fs::path temp_of(const fs::path& output, std::uint64_t render_number) {
  return bounce::suffixed(output, fmt::format(".tmp.{}.{}", qor_ffi::os::self_pid(), render_number));
}

// Appends one line and syncs it, so that the note outlasts a crash that leaves the temporary
// behind. O_NOFOLLOW makes the open fail when the ledger is a symbolic link. A short write counts
// as failure.
bool ledger_note(const fs::path& ledger, const fs::path& temp) {
  const int fd = ::open(ledger.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string line = temp.native() + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && qor_ffi::os::fsync(fd);
  ::close(fd);
  return ok;
}

// Removes temporaries noted by processes that no longer run, then rewrites the ledger with the
// lines still owned by a live one. Returns the number of files removed, and 0 when there is no
// ledger to read.
std::size_t ledger_sweep(const fs::path& ledger) {
  std::ifstream in(ledger);
  if (!in) return 0;
  std::vector<std::string> keep;
  std::size_t removed = 0;
  const auto self = static_cast<std::uint64_t>(qor_ffi::os::self_pid());
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // "<path>.tmp.<pid>.<n>": the pid is the second number from the end.
    const auto last = line.rfind('.');
    // A dot at index 0 is ruled out first, because `last - 1` would wrap round and search the
    // whole line again. In "/m/a.wav.tmp.4242.7", `last` is the dot before 7, `mid` the dot before
    // 4242, and `tmp` the four characters before that. A line of another form is dropped from the
    // ledger and its file left alone.
    const auto mid = last == std::string::npos || last == 0 ? std::string::npos : line.rfind('.', last - 1);
    const auto tmp = mid == std::string::npos || mid < 4 ? std::string::npos : mid - 4;
    if (tmp == std::string::npos || line.compare(tmp, 4, ".tmp") != 0) continue;
    const std::string pid_text = line.substr(mid + 1, last - mid - 1), n_text = line.substr(last + 1);
    const auto digits = [](const std::string& s) {
      // At most 19 digits, which fit in 64 bits, so the stoull below cannot throw for range.
      return !s.empty() && s.size() < 20 &&
             std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(pid_text) || !digits(n_text)) continue;
    const std::uint64_t pid = std::stoull(pid_text);
    // This process's own lines stay, since its renders may still be using them. The range test
    // comes before the cast to pid_t; a larger number cannot be a live process and counts as dead.
    if (pid == self || (pid <= 0x7fffffff && qor_ffi::os::pid_alive(static_cast<pid_t>(pid)))) {
      keep.push_back(line);
      continue;
    }
    struct stat sb{};
    // lstat looks at the entry itself, so a symbolic link or a folder that now has the noted name
    // is not removed.
    if (::lstat(line.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::unlink(line.c_str()) == 0) ++removed;
  }
  in.close();
  std::string rest;
  for (const auto& l : keep) rest += l + "\n";
  const fs::path next = bounce::suffixed(ledger, fmt::format(".next.{}", self));
  {
    std::ofstream out(next, std::ios::trunc);
    out << rest;
  }
  std::error_code ec;
  fs::rename(next, ledger, ec);
  // When the rename fails the old ledger stays as it was. The next sweep reads the same lines
  // again, and those whose files are already gone fail the lstat.
  if (ec) fs::remove(next, ec);
  return removed;
}

Value output_record(const std::string& path, std::uint64_t frames, double rate, std::int32_t bit_depth, double peak_db,
                    double rms_db, double render_ms) {
  const double duration = rate > 0 ? static_cast<double>(frames) / rate : 0.0;
  // Seconds of audio per second of rendering: 480000 frames at 48000 are 10 s, and rendered in
  // 2000 ms they give 5. A zero rate or time gives 0 instead of a division by zero.
  const double factor = render_ms > 0 ? duration * 1000.0 / render_ms : 0.0;
  return Value(Object{{"bitDepth", Value(static_cast<std::int64_t>(bit_depth))},
                      {"durationSeconds", Value(duration)},
                      {"frames", Value::u64(frames)},
                      {"missingSourceFiles", Value(qor_json::Array{})},
                      {"outputPath", Value(path)},
                      {"peakDb", Value(peak_db)},
                      {"realtimeFactor", Value(std::isfinite(factor) ? factor : 0.0)},
                      {"renderMs", Value(render_ms)},
                      {"rmsDb", Value(rms_db)},
                      {"sampleRate", Value(rate)}});
}

// Builds a new graph for the plan and drives it block by block, handing exactly `job.frames`
// interleaved stereo frames to the sink when it succeeds. The WAV header, written beforehand with
// that count, relies on this. With `written` false, as in the warm-up, the progress is left
// untouched.
std::expected<void, Fail> render_pass(const Job& job, const arr::ArrPlan& plan, const Sink& sink, bool written) {
  // The budget is counted per pass and covers building the graph as well.
  const auto deadline = Steady::now() + job.budget;
  const auto graph_fail = [](std::string text) {
    return std::unexpected(Fail{Fail::Kind::Graph, std::move(text), {}});
  };
  qor_compile::CompileOptions copt;
  copt.sample_rate = job.rate;
  const render::RenderSamples no_samples;
  auto compiled = qor_compile::compile(*job.project, {}, no_samples, copt);
  if (!compiled) return graph_fail(compiled.error().message());
  auto desc = std::move(compiled->desc);
  qor_compile::owners::ComposeSettings settings;
  // Only the arrangement is heard; the decks' side stays held and silent.
  settings.live_level = 0.0;
  settings.arrangement_level = 1.0;
  settings.deck_hold = 1.0;
  settings.arrangement_hold = 0.0;
  const arr::MapStems stems(job.stems);
  // Stems are never resampled: a render rate a fraction of a hertz off the
  // plan's plays the plan's frames as they are, so the plan lowers at its own
  // rate while the graph runs at the render's.
  auto composed = qor_compile::owners::compose(desc, plan, stems, settings, static_cast<double>(plan.rate));
  if (!composed) return graph_fail(composed.error().debug());
  const std::uint64_t block = job.block_frames;
  auto eopt = qor_graph::control::EngineOptions::make(block, job.rate);
  eopt.offline = true;
  if (job.start_frame == 0) {
    qor_graph::render::RenderOptions ropt;
    ropt.sample_rate = job.rate;
    ropt.block_frames = static_cast<qor_graph::BlockFrames>(block);
    // The pre-roll is part of the description, so it has to be added before the description is
    // moved into the control.
    desc = qor_graph::render::with_render_preroll(desc, ropt);
  }
  auto made = qor_graph::control::Control::create(eopt, std::move(desc), {});
  if (!made) return graph_fail(made.error().message());
  auto& [control, cell] = *made;
  (void)control->clock_reposition(arr_play::kClock, job.start_frame);
  (void)control->clock_run(arr_play::kClock, true);
  control->flush();
  std::vector<float> buf(2 * block, 0.0f);
  // Placed after the graph is built, so an empty range still reports a graph failure, while the
  // sink is never called.
  if (job.frames == 0) return {};
  std::uint64_t latency = 0, skipped = 0, done_frames = 0;
  for (bool first = true; done_frames < job.frames; first = false) {
    // Cancel and deadline are looked at between blocks, so a stop takes effect once the block in
    // progress has returned.
    if (job.cancel->load(std::memory_order_acquire)) return std::unexpected(Fail{Fail::Kind::Cancelled, {}, {}});
    if (Steady::now() > deadline) return std::unexpected(Fail{Fail::Kind::Deadline, {}, {}});
    bounce::render_block(job.block_pause, *control, *cell, buf);
    if (first) {
      if (control->preroll_lag_check().kind != qor_graph::control::Control::PrerollCheck::Kind::Steady)
        return graph_fail(
            "Render refused: a latency moved after the Ducker's pre-roll was computed, or no schedule ran to check it");
      // Read once, after the first block has run and its latency check has passed; the rest of the
      // pass uses this value.
      latency = control->clock_latency(arr_play::kClock);
    }
    // The clock's first `latency` frames are its latency, thrown away.
    const std::uint64_t skip = std::min(latency - skipped, block);
    skipped += skip;
    const std::uint64_t n = std::min(job.frames - done_frames, block - skip);
    if (n > 0) {
      if (auto s = sink(std::span<const float>(buf.data() + 2 * skip, 2 * n)); !s) return s;
      done_frames += n;
    }
    if (written)
      job.progress->store(static_cast<float>(static_cast<double>(done_frames) / static_cast<double>(job.frames)),
                          std::memory_order_relaxed);
  }
  return {};
}

// Waits for the plugins, warms them up, then takes the outputs in order. The first failure ends
// the job, but files renamed before it stay in place and in the results. A null `job.plugins`
// skips all the hosted steps.
Done run(Job job, const qor_guard::path::LivePathGuard* guard) {
  Done d;
  d.render_number = job.render_number;
  d.skipped = job.skipped;
  std::optional<Hosted> hosted;
  // A host that let the job go stopped its chains as a cancel would: the
  // host failed the render, not the user.
  const auto ended = [&](Fail f) {
    // Needs `hosted` filled, since the verdict reads its jobs. When the verdict finds nothing, the
    // failure stays a cancel.
    if (f.kind == Fail::Kind::Cancelled && hosted && job.plugins->host_failure())
      if (auto v = hosted->verdict(*job.plugins, job.hosted, job.output->load()); !v) f = std::move(v.error());
    return finish(std::move(d), f, job);
  };
  if (job.plugins) {
    auto got = job.plugins->wait_ready(std::chrono::seconds(30), job.cancel);
    if (!got) {
      const auto& why = got.error();
      // A cancelled wait counts as the user's only if the host reports no failure; otherwise the
      // host's own text is given below.
      if (why.kind == render_job::NotReady::Kind::Cancelled && !job.plugins->host_failure())
        return finish(std::move(d), Fail{Fail::Kind::Cancelled, {}, {}}, job);
      d.status = "failed";
      d.error_code = why.kind == render_job::NotReady::Kind::Load ? "ARRANGEMENT_INCOMPLETE" : "RENDER_FAILED";
      d.error = why.kind == render_job::NotReady::Kind::Load
                    ? fmt::format("the render's plugins could not be loaded: {}", why.text)
                    : fmt::format("{} during the render; render again", job.plugins->host_failure().value_or(why.text));
      return d;
    }
    hosted.emplace();
    hosted->ready = std::move(*got);
    // A host without warm-up gets neither the warm-up pass nor the refreshes between outputs,
    // which is what the notice tells the user.
    if (!job.plugins->warmup) {
      d.notices.push_back(
          render_job::SlotNotice{std::nullopt, std::nullopt, "render-no-warmup",
                                 "the plugin host is older than protocol 3.8: this render is a first render (no "
                                 "warm-up), so a plugin with first-use state may differ from a later render, and "
                                 "each output after the first starts on the plugins' state where the output before "
                                 "left it (no fresh prepare between outputs)"}
              .json());
    } else {
      const auto ignore = [](std::span<const float>) -> std::expected<void, Fail> { return {}; };
      // Plays the whole plan and throws the sound away, so that first-use state in the plugins is
      // settled before anything is written. Passing the deadline here is just logged, and the
      // verdict and refresh still follow; other failures end the job.
      auto warmed = render_pass(job, hosted->plan(job.whole), ignore, false);
      if (!warmed && warmed.error().kind == Fail::Kind::Deadline)
        qor_ffi::console::err("qor-core: arrangement render {}: the warm-up passed its deadline; rendering anyway",
                              job.job_id);
      else if (!warmed) return ended(warmed.error());
      if (auto v = hosted->verdict(*job.plugins, job.hosted, 0); !v) return ended(v.error());
      if (auto r = hosted->refresh(*job.plugins, *job.cancel); !r) return ended(r.error());
    }
  }

  for (std::size_t k = 0; k < job.outputs.size(); ++k) {
    const auto& [path, out_plan] = job.outputs[k];
    // Stored before any step that can fail, because finish() reads it to name the output in the
    // error.
    job.output->store(static_cast<std::uint32_t>(k));
    job.progress->store(0.0f);
    if (!guard) {
      job.output->store(0);
      d.status = "failed";
      d.error_code = "WRITE_FAILED";
      d.error = "the live-path guard is unavailable";
      return d;
    }
    if (auto ok = guard->check(path); !ok) {
      d.status = "failed";
      d.error_code = "WRITE_FAILED";
      d.error = ok.error().message();
      return d;
    }
    // The first output is left out, as the refresh after the warm-up already prepared it. The
    // number of results tells how many files were written should the prepare fail.
    if (hosted && k > 0 && job.plugins->warmup)
      if (auto r = hosted->refresh(*job.plugins, *job.cancel, d.results.size(), job.outputs.size()); !r)
        return ended(r.error());
    const arr::ArrPlan pass_plan = hosted ? hosted->plan(out_plan) : out_plan;
    const auto started = Steady::now();
    ArrTemp temp;
    temp.path = temp_of(path, job.render_number);
    // Noted before the file is created: a crash in between leaves a line without a file, which the
    // sweep passes over, and not a file that nothing knows of. A failed note does not stop the
    // render.
    if (job.ledger && !ledger_note(*job.ledger, temp.path))
      qor_ffi::console::err("qor-core: arrangement render: the temporary {} is not noted for the next start's sweep",
                            temp.path.string());
    auto fd = bounce::create_fresh(temp.path);
    if (!fd) {
      // The path is taken out of `temp` because this step did not create the file, and the
      // destructor would otherwise unlink whatever is there.
      const std::string at = std::exchange(temp.path, {}).string();
      return ended(write_fail(fmt::format("{}: {}", at, fd.error())));
    }
    temp.fd = *fd;
    ArrFileWriter writer(temp.fd);
    const auto header = bounce::wav_header(job.bit_depth, job.frames, job.rate);
    if (auto w = writer.write(header); !w) return ended(write_fail(w.error()));
    Figures figures;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(job.block_frames) * 2 * 4);
    const Sink sink = [&](std::span<const float> block) -> std::expected<void, Fail> {
      // `bytes` is reused from block to block; the reserve above has room for two channels of up
      // to four bytes a sample.
      bytes.clear();
      for (const float x : block) bounce::encode(bytes, job.bit_depth, x);
      figures.add(block);
      if (auto w = writer.write(bytes); !w) return std::unexpected(write_fail(w.error()));
      return {};
    };
    if (auto p = render_pass(job, pass_plan, sink, true); !p) return ended(p.error());
    if (hosted)
      if (auto v = hosted->verdict(*job.plugins, job.hosted, k); !v) return ended(v.error());
    // Reached only after the verdict, so a pass with a silenced chain never replaces the file at
    // the path. The flush has to come before the sync, which cannot see bytes still in the buffer.
    if (auto w = writer.flush(); !w) return ended(write_fail(w.error()));
    // Synced before the rename, so that after a crash the final name does not point at contents
    // that never reached the disk.
    if (!qor_ffi::os::fsync(temp.fd)) return ended(write_fail(fmt::format("fsync {}", temp.path.string())));
    ::close(temp.fd);
    // Marks the descriptor as closed, or the destructor would close the same number again.
    temp.fd = -1;
    // rename(2) replaces the entry at the path: a link there is replaced, its target untouched.
    if (::rename(temp.path.c_str(), path.c_str()) != 0)
      return ended(write_fail(fmt::format("{}: {}", path.string(), sys_text(errno))));
    temp.moved = true;
    const fs::path folder = path.parent_path().empty() ? fs::path("/") : path.parent_path();
    // Syncing the folder makes the rename itself durable. It is best effort: the file is already
    // in place, so a failure here is ignored.
    if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      (void)qor_ffi::os::fsync(dfd);
      ::close(dfd);
    }
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - started).count();
    d.results.push_back(
        output_record(path.string(), figures.frames, job.rate, job.bit_depth, figures.peak_db(), figures.rms_db(), ms));
    if (hosted)
      for (const auto& n : hosted->ready.notices) {
        // A notice is reported when its slot is enabled in an output that was written. The same
        // slot and code may come up again for a later output, so the pair is looked for among the
        // notices already there.
        if (!plan_has_slot(pass_plan, n.slot)) continue;
        const Value slot = n.slot ? Value(n.slot->str()) : Value();
        const bool seen = std::any_of(d.notices.begin(), d.notices.end(), [&](const Value& v) {
          const Value* s = v.find("slotId");
          const Value* c = v.find("code");
          return s && c && *s == slot && c->is_string() && c->as_string() == n.code;
        });
        if (!seen) d.notices.push_back(notice_json(n));
      }
  }
  return d;
}

}  // namespace qor_engine_core::arr_render
