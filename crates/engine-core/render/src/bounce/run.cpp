// The run of one scene render on the render worker: the compile of the
// selected scene, a graph control of its own, the written pass of raw floats
// through the same block function the device runs (inside the allocation
// guard, with flush-to-zero), the finals, and the rename into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include <fmt/core.h>

#include "qor_audio/stream/render_reader.hpp"
#include "qor_compile/compile.hpp"
#include "qor_compile/streams.hpp"
#include "qor_engine_core/render/bounce.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/files.hpp"
#include "qor_graph/control.hpp"
#include "qor_graph/render.hpp"

namespace qor_engine_core::bounce {

namespace fs = std::filesystem;
using qor_json::Object;
using qor_json::Value;

namespace {

// Takes one job from path checks to a finished file. run waits for the plugin chains, compiles the
// scene and refuses it if something in it would be missing from the result. With warm-up support
// it plays the scene once unwritten and prepares the chains afresh, then first_pass writes raw
// floats and gathers the peak and level sums that finals needs. Both passes go through
// render_block with a graph control of their own. The output appears under its real name by a
// rename at the end, and Temps clears the working files on every way out.
constexpr std::string_view kNotCompiled =
    "The scene holds what the core cannot render offline yet (an external plugin without a plugin host, a streamed "
    "file, or an audio clip that disagrees with its file); nothing was rendered";

// Block and Internal both stop the render, Notice is passed on with the result, and Ignore is
// dropped.
enum class Verdict : std::uint8_t { Block, Ignore, Internal, Notice };

struct Disposed {
  Verdict verdict = Verdict::Ignore;
  Value json;
};

// Sorts one silent item of the compile report by its type and builds the JSON reported for it. An
// external plugin, for example, becomes a Block with its owner and slot, while a built-in effect
// that is passed through becomes a Notice.
Disposed disposition(const qor_compile::NotCompiled& n) {
  namespace s = qor_compile::silent;
  return std::visit(
      [&](const auto& x) -> Disposed {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, s::External>) {
          return {Verdict::Block, Value(Object{{"kind", Value("external")},
                                               {"owner", Value(x.owner.str())},
                                               {"reason", Value("external: the plugin bridge is not hosted yet")},
                                               {"slot", Value(x.slot.str())}})};
        } else if constexpr (std::is_same_v<T, s::Streamed>) {
          return {Verdict::Block,
                  Value(Object{{"kind", Value("streamed")},
                               {"sample", Value(x.sample.str())},
                               {"reason", Value("streamed zone: sampler zones are resident only (ADR 0007 C1), so the "
                                                "zone plays silence")},
                               {"track", Value(x.track.str())}})};
        } else if constexpr (std::is_same_v<T, s::TracktionFx>) {
          return {Verdict::Notice,
                  Value(Object{{"code", Value("builtinNotRendered")},
                               {"ownerId", Value(x.owner.str())},
                               {"reason", Value("tracktion built-in: modelled, not rendered yet (the chain passes "
                                                "through it)")},
                               {"slotId", Value(x.slot.str())}})};
        } else if constexpr (std::is_same_v<T, s::StreamedClip>) {
          return {Verdict::Block,
                  Value(Object{{"clip", Value(x.clip.str())},
                               {"kind", Value("streamedClip")},
                               {"reason", Value("streamed audio clip: over the 32 MiB resident limit, silent until "
                                                "S-513 (D-388)")},
                               {"track", Value(x.track.str())}})};
        } else if constexpr (std::is_same_v<T, s::ClipHeaderMismatch>) {
          return {Verdict::Block,
                  Value(Object{{"clip", Value(x.clip.str())},
                               {"field", Value(x.field)},
                               {"kind", Value("clipHeaderMismatch")},
                               {"reason", Value("audio clip whose file's header disagrees with the clip: silent (D8)")},
                               {"track", Value(x.track.str())}})};
        } else if constexpr (std::is_same_v<T, s::ClipUnwired> || std::is_same_v<T, s::ZoneUnwired>) {
          return {Verdict::Internal,
                  Value(Object{{"kind", Value("internal")},
                               {"reason", Value("a live-only item in a render's compile (the core's error)")},
                               {"what", Value(qor_compile::describe(n))}})};
        } else {
          // Types not named above land here, so a new kind of silent item is ignored until it gets
          // a branch.
          return {Verdict::Ignore, Value()};
        }
      },
      n);
}

void one_block(const Job& job, qor_graph::control::Control& control, qor_graph::control::RealtimeCell& cell,
               std::vector<float>& buf) {
  render_block(job.block_pause, control, cell, buf);
}

// The render's streamed files, as its sample table holds them.
class JobStreams final : public qor_compile::streams::RenderStreams {
 public:
  explicit JobStreams(const render::RenderSamples& samples) : samples_(samples) {}
  std::optional<std::pair<qor_audio::stream::SourceRef, qor_audio::store::ChunkIndexRef>> stream(
      const qor_compile::samples::Key& key) const override {
    return samples_.stream(key);
  }

 private:
  // A reference, so the job's samples must outlive this object; run builds it as a temporary for
  // each binding call.
  const render::RenderSamples& samples_;
};

bool past(Instant deadline) { return std::chrono::steady_clock::now() >= deadline; }

// The largest magnitude in the span; 0 for an empty one. A NaN loses the comparison and is passed
// over.
float abs_max(std::span<const float> s) {
  float m = 0;
  for (const float x : s)
    if (std::fabs(x) > m) m = std::fabs(x);
  return m;
}

/// The warm-up: the whole length and the graph's latency through the
/// chains, nothing written.
std::expected<void, PassStop> warm_pass(const Job& job, qor_graph::control::Control& control,
                                        qor_graph::control::RealtimeCell& cell, std::uint64_t block) {
  if (job.frame_cap == 0) return {};
  if (job.cancel->load(std::memory_order_acquire)) return std::unexpected(PassStop::Cancelled);
  std::vector<float> buf(2 * block);
  if (past(job.deadline)) return std::unexpected(PassStop::Deadline);
  // One block has to run before the pre-roll check and the latency are read.
  one_block(job, control, cell, buf);
  if (control.preroll_lag_check().kind != qor_graph::control::Control::PrerollCheck::Kind::Steady)
    return std::unexpected(PassStop::Preroll);
  const std::uint64_t total = job.frame_cap + control.graph_latency();
  // Starts at one block because the first has already played. With a cap of 1000 frames, a latency
  // of 100 and blocks of 256, total is 1100 and four more blocks follow, five in all.
  for (std::uint64_t done = block; done < total; done += block) {
    if (job.cancel->load(std::memory_order_acquire)) return std::unexpected(PassStop::Cancelled);
    if (past(job.deadline)) return std::unexpected(PassStop::Deadline);
    one_block(job, control, cell, buf);
  }
  return {};
}

// Writes up to frame_cap frames of interleaved stereo floats, without the graph's latency, and
// returns the statistics finals works from.
std::expected<PassStats, PassStop> first_pass(const Job& job, qor_graph::control::Control& control,
                                              qor_graph::control::RealtimeCell& cell, std::uint64_t block,
                                              const fs::path& floats) {
  auto fd = create_fresh(floats);
  if (!fd) return std::unexpected(PassStop::File);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  if (job.cancel->load(std::memory_order_acquire)) return std::unexpected(PassStop::Cancelled);
  std::vector<float> buf(2 * block);
  std::vector<std::uint8_t> out;
  // Room for a nearly full buffer plus one whole block, so the appends below don't have to
  // reallocate.
  out.reserve(256 * 1024 + 2 * block * 4);
  // Writes out the whole buffer and empties it; after a failure the pass ends, so the part already
  // written doesn't matter.
  const auto flush = [&]() -> bool {
    const std::uint8_t* p = out.data();
    std::size_t n = out.size();
    while (n > 0) {
      const ssize_t w = ::write(*fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    out.clear();
    return true;
  };
  const double len = job.options.loop_seconds();
  PassStats st;
  std::uint64_t lat = 0, skipped = 0;
  double t = 0;
  for (bool first = true;; first = false) {
    if (past(job.deadline)) return std::unexpected(PassStop::Deadline);
    one_block(job, control, cell, buf);
    if (first) {
      if (control.preroll_lag_check().kind != qor_graph::control::Control::PrerollCheck::Kind::Steady)
        return std::unexpected(PassStop::Preroll);
      lat = control.graph_latency();
    }
    // The graph's first `lat` frames are its latency.
    const std::uint64_t skip = std::min(lat - skipped, block);
    // Skipped never exceeds lat, so the unsigned subtraction can't wrap. A latency of 300 with
    // blocks of 256 skips 256 frames, then 44, and the second block yields 212.
    skipped += skip;
    // Cut to what the cap still allows; frames stays at or below the cap, so this can't wrap
    // either.
    const std::uint64_t n = std::min(job.frame_cap - st.frames, block - skip);
    // A block that is all latency adds nothing to the statistics, and n = 0 would divide by zero
    // below.
    if (n > 0) {
      for (std::size_t ch = 0; ch < 2; ++ch) {
        double sum = 0;
        for (std::uint64_t f = skip; f < skip + n; ++f) {
          const float x = buf[2 * f + ch];
          sum += static_cast<double>(x * x);
          if (std::fabs(x) > st.peak) st.peak = std::fabs(x);
        }
        // Adds one RMS value for this block and channel, not the squares themselves: finals
        // divides by rms_count, so a short last block weighs as much as a full one.
        st.rms_sum += static_cast<double>(static_cast<float>(std::sqrt(sum / static_cast<double>(n))));
      }
      st.rms_count += 2;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf.data() + 2 * skip);
      out.insert(out.end(), bytes, bytes + n * 8);
      st.frames += n;
      if (out.size() >= 256 * 1024 && !flush()) return std::unexpected(PassStop::File);
    }
    // Counts rendered time, latency included, which is why lat_s is added to both limits below.
    t += static_cast<double>(block) / job.rate;
    const double lat_s = static_cast<double>(lat) / job.rate;
    // With a loop of 4 s, an allowance of 2 s and 0.01 s of latency, the pass ends once t is over
    // 6.01 s.
    const bool tail_over = t > job.options.end_allowance_seconds + len + lat_s;
    // About 0.000316, or -70 dB. It counts after the loop's length has passed, so a quiet stretch
    // inside the scene doesn't end the render.
    const bool fell_silent = t > len + lat_s && abs_max(buf) <= std::pow(10.0, -3.5);
    if (tail_over || fell_silent || st.frames >= job.frame_cap) break;
    // Looked at after the end test, so a pass that has just finished is still flushed; finals
    // looks at the flag again before each chunk.
    if (job.cancel->load(std::memory_order_acquire)) return std::unexpected(PassStop::Cancelled);
  }
  if (!flush()) return std::unexpected(PassStop::File);
  return st;
}

}  // namespace

// Renders one block into buf. The pause, if given, is slept before the realtime scope opens, and
// the tick runs after it has closed.
void render_block(std::optional<std::chrono::nanoseconds> pause, qor_graph::control::Control& control,
                  qor_graph::control::RealtimeCell& cell, std::vector<float>& buf) {
  if (pause) std::this_thread::sleep_for(*pause);
  // Cleared each time, or a block missed because of a busy cell would repeat the previous one.
  std::fill(buf.begin(), buf.end(), 0.0f);
  {
    const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    // A busy cell leaves the block silent and counts a miss, as on a device.
    if (auto hold = cell.try_realtime()) hold->process_guarded(std::span<float>(buf));
  }
  control.tick();
}

// Gives each stop code its message. File leaves the switch for the general message at the end.
Outcome stop_outcome(PassStop stop, const std::string& path) {
  switch (stop) {
    case PassStop::Cancelled: return Outcome::cancelled_at(path);
    case PassStop::Deadline: return Outcome::failed(path, "Render exceeded the 90s deadline and was abandoned");
    case PassStop::File: break;
    case PassStop::Preroll:
      return Outcome::failed(path,
                             "Render refused: a latency moved after the Ducker's pre-roll was computed, or no "
                             "schedule ran to check it");
  }
  return Outcome::failed(path, "Render failed - output file not created");
}

// Uses the error_code form of remove so that nothing is thrown from the destructor. The floats go
// in every case, the encoded file unless it has been moved into place.
Temps::~Temps() {
  std::error_code ec;
  if (!floats.empty()) fs::remove(floats, ec);
  if (!moved && !output.empty()) fs::remove(output, ec);
}

// Appends to the whole name and keeps the extension: a.wav with .tmp.1.2 becomes a.wav.tmp.1.2.
fs::path suffixed(const fs::path& p, std::string_view suffix) { return fs::path(p.native() + std::string(suffix)); }

// The order matters: paths are checked before anything is created, blocking items are refused
// before the working files exist, and the output is replaced after finals has succeeded.
Outcome run(Job job, const qor_guard::path::LivePathGuard* guard, std::set<fs::path>& swept) {
  // The path an unsuccessful outcome reports. The working files have longer names of their own.
  const std::string tmp = job.output.string() + ".tmp";
  if (!guard)
    return Outcome::typed(tmp, "RENDER_PATH_REFUSED", "The live-path guard is unavailable; nothing was written");
  // Both the folder and the file must pass, and this comes before create_directories touches the
  // disk.
  for (const auto& p : {job.folder, job.output})
    if (auto ok = guard->check(p); !ok) return Outcome::typed(tmp, "RENDER_PATH_REFUSED", ok.error().message());
  std::error_code ec;
  fs::create_directories(job.folder, ec);
  if (ec || !fs::is_directory(job.folder)) return Outcome::failed(tmp, "Render failed - output file not created");
  // The insert succeeds the first time a folder is seen, so leftovers are swept once per folder
  // for as long as the caller keeps the set.
  if (swept.insert(job.folder).second) (void)render::sweep_temps(job.folder);

  std::vector<Value> notices;
  std::optional<render_job::Ready> ready;
  if (job.plugins) {
    auto got = job.plugins->wait_ready(std::chrono::seconds(30), job.cancel);
    if (!got) {
      if (got.error().kind == render_job::NotReady::Kind::Cancelled) {
        // A host that lets the job go raises the cancel flag too, so its failure is asked for
        // before the stop is reported as a cancel.
        if (auto why = job.plugins->host_failure())
          return Outcome::failed(tmp, render_job::NotReady{render_job::NotReady::Kind::Failed, *why}.message());
        return Outcome::cancelled_at(tmp);
      }
      return Outcome::failed(tmp, got.error().message());
    }
    ready.emplace(std::move(*got));
    for (const auto& n : job.plugins->notices) notices.push_back(n.json());
  }
  for (const auto& n : job.slot_notices) notices.push_back(n.json());

  qor_compile::CompileOptions copt;
  copt.target = qor_compile::target::Scene{job.scene->id};
  copt.sample_rate = job.rate;
  // A pointer into ready, which therefore has to stay alive through the compile.
  if (ready) copt.bridges = &ready->bridges;
  auto compiled = qor_compile::compile(*job.project, {}, job.samples, copt);
  if (!compiled) return Outcome::failed(tmp, "Render exception: " + compiled.error().message());
  // All blocking items are gathered before refusing, so the caller sees the full list and not just
  // the first.
  std::vector<Value> blocking;
  for (const auto& n : compiled->report.not_compiled) {
    auto d = disposition(n);
    if (d.verdict == Verdict::Block || d.verdict == Verdict::Internal) blocking.push_back(std::move(d.json));
    else if (d.verdict == Verdict::Notice) notices.push_back(std::move(d.json));
  }
  if (!blocking.empty()) {
    auto o = Outcome::typed(tmp, "RENDER_NOT_COMPILED", std::string(kNotCompiled));
    o.not_compiled = std::move(blocking);
    return o;
  }

  const auto pid = std::to_string(::getpid());
  Temps temps;
  // Both names sit beside the output, which keeps the final rename within one folder. Process id
  // and job number keep jobs apart.
  temps.floats = suffixed(job.output, fmt::format(".tmp.f32.{}.{}", pid, job.number));
  temps.output = suffixed(job.output, fmt::format(".tmp.{}.{}", pid, job.number));

  // Sizes below 2, negative ones included, become 1, so the passes advance with every block.
  const std::uint64_t block = job.options.block_size >= 2 ? static_cast<std::uint64_t>(job.options.block_size) : 1;
  qor_graph::render::RenderOptions ropt;
  ropt.sample_rate = job.rate;
  ropt.block_frames = static_cast<qor_graph::BlockFrames>(block);
  auto desc = qor_graph::render::with_render_preroll(compiled->desc, ropt);
  qor_audio::stream::mark_render_thread();
  auto eopt = qor_graph::control::EngineOptions::make(block, job.rate);
  eopt.offline = true;

  // A chain's fault ends the render: a cancel as cancelled, else as failed.
  // The host letting the job go raises its cancel flag too; that is a
  // failure of the render, not a cancel.
  const auto chain_fault = [&]() -> std::optional<Outcome> {
    if (!ready) return std::nullopt;
    // Asked before the chain's own fault, which could otherwise report the host's failure as a
    // cancel.
    if (auto why = job.plugins->host_failure())
      return Outcome::failed(tmp, render_job::NotReady{render_job::NotReady::Kind::Failed, *why}.message());
    const auto f = ready->fault();
    if (!f) return std::nullopt;
    if (std::holds_alternative<qor_bridge::render::RenderError::Cancelled>(f->v)) return Outcome::cancelled_at(tmp);
    return Outcome::failed(tmp, "Render exception: " + f->message());
  };
  std::optional<double> warmup_ms;
  std::vector<std::optional<render_job::Reprepared>> reprepared;
  if (ready && job.plugins->warmup) {
    const auto start = std::chrono::steady_clock::now();
    // The first control consumes its description and readers, so the warm-up gets a copy and a
    // binding of its own, and desc stays whole for the written pass.
    auto warm_desc = desc;
    auto warm_bound = qor_compile::streams::bind_render_readers(warm_desc, JobStreams(job.samples));
    qor_graph::compile::Streams warm_readers;
    for (auto& [key, reader] : warm_bound.readers) warm_readers.emplace(key, std::move(reader));
    std::expected<void, PassStop> warmed;
    {
      // The braces end the warm-up's control before the chains are prepared again.
      auto made = qor_graph::control::Control::create(eopt, std::move(warm_desc), std::move(warm_readers));
      if (!made) return Outcome::failed(tmp, "Render exception: " + made.error().message());
      auto& [control, cell] = *made;
      warmed = warm_pass(job, *control, *cell, block);
    }
    // Asked before the pass's own result: a host failure can surface there as a plain cancel.
    if (auto f = chain_fault()) return std::move(*f);
    if (!warmed) return stop_outcome(warmed.error(), tmp);
    auto fresh = job.plugins->prepare_fresh_all(*job.cancel, *ready);
    if (!fresh) {
      if (auto f = chain_fault()) return std::move(*f);
      // A cancel and an unconfirmed preparation are told apart here; neither goes on to the
      // written pass, which relies on freshly prepared chains.
      if (fresh.error().cancelled) return Outcome::cancelled_at(tmp);
      return Outcome::typed(tmp, "RENDER_PREPARE_UNCONFIRMED", fresh.error().message);
    }
    reprepared = std::move(*fresh);
    // Covers the warm-up pass and the fresh preparation together.
    warmup_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  if (ready) {
    // Comes before the notices are collected and before desc is bound, so both reflect what the
    // preparation changed. Without a warm-up, reprepared is empty.
    render_job::apply_notices(*ready, reprepared);
    (void)render_job::relink_moved(*ready, desc, reprepared);
    for (const auto& n : ready->notices) notices.push_back(n.json());
  }

  // Streamed clips read their files directly, each read checked against the file's chunk index.
  auto bound = qor_compile::streams::bind_render_readers(desc, JobStreams(job.samples));
  qor_graph::compile::Streams readers;
  for (auto& [key, reader] : bound.readers) readers.emplace(key, std::move(reader));
  std::expected<PassStats, PassStop> pass;
  {
    // The written pass's control lives only as long as its pass.
    auto made = qor_graph::control::Control::create(eopt, std::move(desc), std::move(readers));
    if (!made) return Outcome::failed(tmp, "Render exception: " + made.error().message());
    auto& [control, cell] = *made;
    pass = first_pass(job, *control, *cell, block, temps.floats);
  }
  // Read failures of streamed clips are looked at first, ahead of a chain fault and the pass's own
  // stop, so the outcome names the unreadable clip.
  for (const auto& cell : bound.failures)
    if (const auto failed = cell->get())
      return Outcome::failed(tmp, fmt::format("Render failed - a streamed audio clip could not be read ({})",
                                              failed->debug()));
  if (auto f = chain_fault()) return std::move(*f);
  if (!pass) return stop_outcome(pass.error(), tmp);

  auto fin = finals(job.rate, job.options, *pass, temps.floats, temps.output, *job.cancel, job.deadline);
  if (!fin) return stop_outcome(fin.error(), tmp);
  Outcome o = std::move(*fin);
  // An unsupported bit depth arrives here: the measured levels are returned, with no file moved.
  if (!o.success) {
    o.output_path = tmp;
    return o;
  }
  // The rename swaps the finished file in as one step, so a reader of the output path finds the
  // old file or the new one, not a partial one.
  if (::rename(temps.output.c_str(), job.output.c_str()) != 0)
    return Outcome::failed(tmp, "Failed to move rendered cache into place");
  // Set after the rename has succeeded; before that, the destructor must still remove the encoded
  // file.
  temps.moved = true;
  // Syncing the folder makes the rename itself last through a crash. It is best effort: a failure
  // here doesn't fail the render.
  if (const int dfd = ::open(job.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)qor_ffi::os::fsync(dfd);
    ::close(dfd);
  }
  o.output_path = job.output.string();
  // The loop's length, not the file's: latency is cut off, but a tail can make the file longer.
  o.duration_seconds = job.options.loop_seconds();
  struct stat sb{};
  // A failed stat reports a size of 0 and leaves the render successful.
  o.file_size_bytes = ::stat(job.output.c_str(), &sb) == 0 ? static_cast<std::uint64_t>(sb.st_size) : 0;
  if (ready && !job.plugins->warmup)
    notices.push_back(render_job::SlotNotice{std::nullopt, std::nullopt, "render-no-warmup",
                                             "the plugin host is older than protocol 3.8: this render is a first "
                                             "render (no warm-up), so a plugin with first-use state may differ "
                                             "from a later render"}
                          .json());
  // Notices gathered along the way are attached here, so outcomes returned earlier don't carry
  // them.
  o.plugin_notices = std::move(notices);
  if (warmup_ms) {
    o.warmup_ms = *warmup_ms;
    std::vector<Value> chains;
    for (const auto& r : reprepared)
      if (r) chains.push_back(r->json());
    o.warmup_chains = std::move(chains);
  }
  return o;
}

}  // namespace qor_engine_core::bounce
