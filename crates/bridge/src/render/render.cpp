// Offline render jobs: the budget, the admission check, the visit that
// stages one block and the exchange that waits for it.

#include "qor_bridge/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "qor_bridge/region.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/sync_cell.hpp"

namespace qor_bridge::render {

namespace {
constexpr std::uint64_t kMiB = 1ull << 20;
// The headroom is added to what a render set needs, and the reserve is taken off what the system
// reports as free.
constexpr std::uint64_t kHeadroom = 512 * kMiB, kReserve = 2048 * kMiB;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturates at the maximum instead of wrapping, so an absurdly large estimate still compares as
// too large. The test subtracts from kMax because a + b might already have wrapped.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// Puts two numbers into one fault payload: the amount asked for in the upper half, capped at 32
// bits, and the limit in the lower half. worded splits them again, so pack(600, 512) reads back as
// 600 frames against a limit of 512.
std::uint64_t pack(std::uint64_t high, std::uint64_t low) {
  return (std::min<std::uint64_t>(high, 0xFFFFFFFFu) << 32) | (low & 0xFFFFFFFFu);
}
}  // namespace

// ---- configuration ----

Duration block_budget_from(const char* value) {
  using std::chrono::milliseconds;
  const Duration fallback = std::chrono::seconds(30);
  // An unset and an empty setting both give the 30-second default.
  if (value == nullptr || *value == 0) return fallback;
  std::uint64_t ms = 0;
  for (const char* p = value; *p != 0; ++p) {
    // Plain decimal digits are required, so "250ms", "-5" and " 500" all give the default.
    if (*p < '0' || *p > '9') return fallback;
    // Capping at every digit stops a long number from overflowing. The cap lies above the accepted
    // maximum, so a capped value is still rejected below.
    ms = std::min<std::uint64_t>(ms * 10 + static_cast<std::uint64_t>(*p - '0'), 300000);
  }
  // Zero and values over 30000 return to the default, while small values are raised: "100" gives
  // 250 ms, "0" and "45000" give 30 s.
  if (ms == 0 || ms > 30000) return fallback;
  return milliseconds(std::max<std::uint64_t>(ms, 250));
}

Duration block_budget_from_env() { return block_budget_from(std::getenv("QOR_SANDBOX_OFFLINE_BLOCK_BUDGET_MS")); }

RenderConfig RenderConfig::from_env() { return RenderConfig{block_budget_from_env(), std::chrono::milliseconds(250)}; }

// ---- admission ----

std::expected<Admission, std::string> admit_render_set_at(const MemoryReadings& m, std::optional<int> pressure) {
  // Level 4 refuses outright, before any arithmetic. Level 2 and unknown levels just log a line,
  // and a missing reading is passed over, leaving the decision to the numbers.
  if (pressure) {
    if (*pressure == 4)
      return std::unexpected(std::string(
          "the system is under critical memory pressure, so the plugins cannot be rendered now; free some memory, then "
          "render again"));
    if (*pressure == 2)
      qor_ffi::console::err(
          "qor-core: render admission: the system reports memory pressure WARN (admitted on D9's numbers)");
    else if (*pressure != 1)
      qor_ffi::console::err("qor-core: render admission: an unknown memory-pressure level {} (ignored)", *pressure);
  }
  // Zero live chains counts as one, which keeps the division below defined.
  const std::uint64_t live = std::max<std::uint32_t>(m.live_chains, 1);
  const std::uint64_t q = m.host_bytes / live, r = m.host_bytes % live;
  // Computes host_bytes * render_chains / live rounded up, splitting off the remainder so the
  // large product saturates instead of wrapping. 1000 bytes over 3 live chains for 2 render chains
  // gives 666 from the quotient and 1 from the remainder, so 667.
  const std::uint64_t scaled = sat_add(sat_mul(q, m.render_chains), (r * m.render_chains + live - 1) / live);
  const std::uint64_t need = sat_add(scaled, kHeadroom);
  // Free memory at or below the reserve counts as nothing available; a plain subtraction would
  // wrap to a huge number. With 3000 MiB for 3 live chains, 2 render chains need 2000 + 512 MiB,
  // so at least 4560 MiB must be free.
  const std::uint64_t available = m.free_bytes > kReserve ? m.free_bytes - kReserve : 0;
  if (need > available)
    return std::unexpected(fmt::format(
        "not enough memory for a separate render of the plugins: {} render chain(s) need about {} MiB (the plugin "
        "host's {} MiB for {} live chain(s), scaled, plus {} MiB), and {} MiB is free after the {} MiB reserve; free "
        "some memory, then render again",
        m.render_chains, need >> 20, m.host_bytes >> 20, m.live_chains, kHeadroom >> 20, available >> 20,
        kReserve >> 20));
  return Admission{m.host_bytes, m.free_bytes, m.live_chains, m.render_chains};
}

// Gathers the current readings and leaves the decision to admit_render_set_at. If the host's
// memory or the free memory cannot be read, the render set is refused and no figure is assumed.
std::expected<Admission, std::string> admit_render_set_now(std::uint32_t child_pid, std::uint32_t live_chains,
                                                           std::uint32_t render_chains) {
  // A pid of 0 is treated as unreadable without asking the system.
  const auto mem = child_pid == 0 ? std::nullopt : qor_ffi::os::process_memory_of(static_cast<pid_t>(child_pid));
  if (!mem)
    return std::unexpected(
        fmt::format("the plugin host's memory (pid {}) could not be read: no render set", child_pid));
  const auto free = qor_ffi::os::available_memory();
  if (!free) return std::unexpected(std::string("the system's free memory could not be read: no render set"));
  // Takes the larger of the two memory figures, so the estimate leans to the high side.
  return admit_render_set_at({std::max(mem->resident, mem->footprint), *free, live_chains, render_chains},
                             qor_ffi::os::memory_pressure_level());
}

// ---- faults ----

std::string RenderError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NotRenderSet>) {
          return fmt::format("not a render set: the region's flags are {:#x}, a render set's are {:#x}", e.flags,
                             layout::kRegionFlagsRender);
        } else if constexpr (std::is_same_v<T, Refused>) {
          return fmt::format("the render block was refused: {}", e.text);
        } else if constexpr (std::is_same_v<T, Cancelled>) {
          return fmt::format("the render was cancelled at block {}", e.block);
        } else if constexpr (std::is_same_v<T, Timeout>) {
          const auto s = std::chrono::duration_cast<std::chrono::seconds>(e.budget);
          // Whole seconds and the remaining nanoseconds are converted apart and saturate: a 1.5 s
          // budget becomes 1000 + 500 ms.
          const std::uint64_t ms = sat_add(sat_mul(static_cast<std::uint64_t>(s.count()), 1000),
                                           static_cast<std::uint64_t>((e.budget - s).count()) / 1000000);
          return fmt::format(
              "the plugin host did not finish render block {} within the offline block budget ({} ms); the render "
              "failed and can be retried",
              e.block, ms);
        } else if constexpr (std::is_same_v<T, Abandoned>) {
          return "the render set's exchange was abandoned by an earlier cancel or timeout";
        } else if constexpr (std::is_same_v<T, Skipped>) {
          return fmt::format(
              "the plugin host skipped render block {} (status {:#x}: the chain was not ready); the render failed and "
              "can be retried",
              e.block, e.status);
        } else {
          // This last branch takes whatever the tests above did not match, so a new alternative
          // with its own wording needs a branch before it.
          return fmt::format("a plugin failed inside render block {} (status {:#x}); the render failed", e.block,
                             e.status);
        }
      },
      v);
}

// Turns a stored fault back into a typed error. How the payload is read depends on the fault, so
// each case must match the place that recorded it; the budget is passed in because the payload has
// no room for it.
RenderError worded(Fault f, std::uint64_t payload, Duration budget) {
  const auto high = static_cast<std::uint32_t>(payload >> 32), low = static_cast<std::uint32_t>(payload);
  const auto refused = [](std::string t) { return RenderError{RenderError::Refused{std::move(t)}}; };
  switch (f) {
    case Fault::NotRenderSet: return {RenderError::NotRenderSet{low}};
    case Fault::Frames: return refused(fmt::format("{} frames (the region carries 1..={})", high, low));
    case Fault::Midi: return refused(fmt::format("{} MIDI events (the region carries {} per block)", high, low));
    case Fault::Params:
      return refused(fmt::format("{} parameter changes (the region carries {} per block)", high, low));
    case Fault::ShortBuffer: return refused("a buffer shorter than the block");
    case Fault::SplitBlock: return refused("the block was split across two visits (a schedule switch inside a render)");
    case Fault::Cancelled: return {RenderError::Cancelled{payload}};
    case Fault::Timeout: return {RenderError::Timeout{payload, budget}};
    case Fault::Abandoned: return {RenderError::Abandoned{}};
    // collect_block packs the sequence above the low 8 status bits: block 5 with status 2 is
    // stored as 1282 and comes apart here as 2 and 5.
    case Fault::Skipped: return {RenderError::Skipped{static_cast<std::uint32_t>(payload & 0xFF), payload >> 8}};
    case Fault::PluginFailed:
      return {RenderError::PluginFailed{static_cast<std::uint32_t>(payload & 0xFF), payload >> 8}};
    case Fault::Inputs:
      return refused(fmt::format("a render set with {} inputs (the worker stages at most 2)", payload));
  }
  return {RenderError::Abandoned{}};
}

// ---- the job ----

RenderJob::RenderJob(RenderConfig config, std::shared_ptr<std::atomic<bool>> cancel, std::uint32_t param_count)
    : last_(param_count),
      cancel_(cancel ? std::move(cancel) : std::make_shared<std::atomic<bool>>(false)),
      config_(config) {
  // The atomics start at zero, which is also the bit pattern of 0.0f. Without this call, a
  // parameter whose first value is 0 would look already sent.
  resend_params();
}

// After this call the following blocks send every parameter again, as many per block as fit.
void RenderJob::resend_params() noexcept {
  // A quiet NaN equals no value a block sends.
  for (auto& v : last_) v.store(0x7FC00000u, std::memory_order_relaxed);
}

// The first fault wins: the exchange succeeds only while the code is 0, and later faults are
// dropped with their payloads. The code is stored plus one so that 0 can mean no fault, and a set
// code makes post_into refuse further blocks.
void RenderJob::record(Fault f, std::uint64_t payload) noexcept {
  std::uint32_t expected = 0;
  if (code_.compare_exchange_strong(expected, static_cast<std::uint32_t>(f) + 1, std::memory_order_seq_cst))
    payload_.store(payload, std::memory_order_release);
}

std::optional<RenderError> RenderJob::fault() const {
  const std::uint32_t code = code_.load(std::memory_order_acquire);
  if (code == 0) return std::nullopt;
  return worded(static_cast<Fault>(code - 1), payload_.load(std::memory_order_acquire), config_.block_budget);
}

Stats RenderJob::stats() const noexcept {
  return {blocks_.load(std::memory_order_relaxed), slow_.load(std::memory_order_relaxed),
          non_finite_.load(std::memory_order_relaxed)};
}

bool RenderJob::block(const rt::ChainLink& link, const StagedBlock& staged, std::span<float> left,
                      std::span<float> right) noexcept {
  // Limits the input spans to the arrays inside StagedBlock. If staged.frames is larger, the spans
  // come out shorter than the block and post_block can refuse it before copying.
  const std::size_t n = std::min<std::size_t>(staged.frames, StagedBlock::kFrames);
  // The inputs come from the staged arrays while the answer goes to left and right, so the output
  // room is passed separately and checked before anything is posted.
  if (!post_into(link, staged, {staged.input[0].data(), n}, {staged.input[1].data(), n},
                 std::min(left.size(), right.size())))
    return false;
  return collect(link, left, right);
}

bool RenderJob::post(const rt::ChainLink& link, const StagedBlock& staged, std::span<const float> left,
                     std::span<const float> right) noexcept {
  // The caller's buffers serve as input here and are expected to take the output too, so their
  // size is also the output room.
  return post_into(link, staged, left, right, std::min(left.size(), right.size()));
}

// Hands one block to the region and remembers it for collect. A job has at most one block in
// flight, so each successful post must be followed by a collect before the next one.
bool RenderJob::post_into(const rt::ChainLink& link, const StagedBlock& staged, std::span<const float> left,
                          std::span<const float> right, std::size_t out_room) noexcept {
  // A block left uncollected has lost its answer: the job cannot go on.
  if (code_.load(std::memory_order_acquire) != 0 || !link.region || waiting_ != 0) {
    if (!link.region || waiting_ != 0) record(Fault::Abandoned, 0);
    return false;
  }
  const region::Region& r = *link.region;
  // Zero means the job has not numbered a block yet. It then continues from the region's own
  // counter, because starting at a number already completed would make an old answer look current.
  if (next_ == 0) next_ = r.posted().load(std::memory_order_acquire) + 1;
  auto out = post_block(r, next_, staged, left, right, out_room, *cancel_);
  if (!out) {
    // A block that reached the region has used its sequence number.
    if (out.error().fault >= Fault::Cancelled) next_ = std::max(next_, r.posted().load(std::memory_order_acquire) + 1);
    record(out.error().fault, out.error().payload);
    return false;
  }
  // The sequence, length and time are kept for collect. The budget runs from this moment, so time
  // the caller spends between post and collect counts against it.
  waiting_ = next_;
  waiting_frames_ = staged.frames;
  posted_at_ = std::chrono::steady_clock::now();
  ++next_;
  return true;
}

bool RenderJob::collect(const rt::ChainLink& link, std::span<float> left, std::span<float> right) noexcept {
  const std::uint64_t sequence = waiting_;
  // Cleared before the outcome is known, so a posted block is collected at most once. Calling
  // collect with nothing posted records Abandoned.
  waiting_ = 0;
  if (sequence == 0 || !link.region) {
    record(Fault::Abandoned, 0);
    return false;
  }
  const region::Region& r = *link.region;
  auto out = collect_block(r, config_, sequence, waiting_frames_, posted_at_, left, right, *cancel_);
  if (!out) {
    // Waits that ran out are counted even when the block fails, whereas the block count goes up on
    // success alone.
    slow_.fetch_add(out.error().timeouts, std::memory_order_relaxed);
    next_ = std::max(next_, r.posted().load(std::memory_order_acquire) + 1);
    record(out.error().fault, out.error().payload);
    return false;
  }
  blocks_.fetch_add(1, std::memory_order_relaxed);
  slow_.fetch_add(out->timeouts, std::memory_order_relaxed);
  non_finite_.fetch_add(out->non_finite, std::memory_order_relaxed);
  return true;
}

// ---- the visit ----

namespace {
void silence(std::span<float> a, std::span<float> b, std::uint32_t frames) {
  // Capped to each buffer's own size, so buffers of different lengths are fine.
  std::fill_n(a.data(), std::min<std::size_t>(frames, a.size()), 0.0f);
  std::fill_n(b.data(), std::min<std::size_t>(frames, b.size()), 0.0f);
}

/// Stages the block's events through the loop; false on overflow.
bool stage_midi(StagedBlock& sb, const rt::BlockContext& cx, std::uint32_t frames,
                std::span<const rt::MidiEvent> events, std::uint32_t capacity, std::uint64_t& overflow) {
  const bool loop = cx.loop_end != 0;
  // A loop start that is not before the loop end is replaced by 0. stage_transport applies the
  // same rule, which keeps event offsets and the reported position in agreement.
  const std::uint64_t start = loop && cx.loop_start < cx.loop_end ? cx.loop_start : 0;
  std::uint64_t seg = loop ? rt::fold_into_loop(cx.sample_pos, start, cx.loop_end) : cx.sample_pos;
  std::uint64_t covered = 0;
  const std::uint32_t cap = std::min(capacity, StagedBlock::kMidi);
  // Walks the block in stretches that stop at the loop end. With loop 100 to 200, seg at 190 and
  // 32 frames, the first stretch covers 10 frames; the second starts at 100, so an event at 105
  // lands at offset 10 + 105 - 100 = 15. A loop shorter than the block is passed several times,
  // and its events repeat on each pass.
  while (covered < frames) {
    const std::uint64_t rest = frames - covered;
    const std::uint64_t len = loop && seg < cx.loop_end ? std::min(rest, cx.loop_end - seg) : rest;
    // The binary search needs the events sorted by position.
    auto it = std::lower_bound(events.begin(), events.end(), seg,
                               [](const rt::MidiEvent& e, std::uint64_t p) { return e.position < p; });
    for (; it != events.end() && it->position < seg + len; ++it) {
      if (sb.midi_count < cap) {
        sb.midi[sb.midi_count++] = {static_cast<std::uint32_t>(covered + it->position - seg), it->bytes};
      } else {
        // Counting goes on past the limit so that the fault can report how many events the block
        // really held.
        ++overflow;
      }
    }
    covered += len;
    // Ends unless the stretch stopped exactly at the loop end, the one case in which playback
    // jumps back to the start.
    if (!loop || seg + len != cx.loop_end) break;
    seg = start;
  }
  return overflow == 0;
}

void stage_transport(StagedBlock& sb, const rt::BlockContext& cx) {
  // isnormal turns away NaN, infinity, zero and subnormal values, and the comparison turns away
  // negatives. The fallbacks keep the divisions below finite.
  const double rate = std::isnormal(cx.rate) && cx.rate > 0 ? cx.rate : 48000;
  const double tempo = std::isnormal(cx.tempo.bpm) && cx.tempo.bpm > 0 ? cx.tempo.bpm : 120;
  const bool loop = cx.loop_end != 0;
  const std::uint64_t start = loop && cx.loop_start < cx.loop_end ? cx.loop_start : 0;
  const std::uint64_t pos = loop ? rt::fold_into_loop(cx.sample_pos, start, cx.loop_end) : cx.sample_pos;
  // Converts samples to quarter notes: 96000 samples at 48000 per second and 120 bpm are 2
  // seconds, so 4 beats.
  const auto beats = [&](std::uint64_t s) { return tempo * (static_cast<double>(s) / rate) / 60.0; };
  sb.sample_pos = pos;
  sb.seconds = static_cast<double>(pos) / rate;
  sb.beats = beats(pos);
  sb.tempo = tempo;
  sb.loop_start = loop ? beats(start) : 0.0;
  sb.loop_end = loop ? beats(cx.loop_end) : 0.0;
  const double origin = std::isfinite(cx.tempo.bar_origin_ppq) ? cx.tempo.bar_origin_ppq : 0.0;
  // Numerator and denominator are at least 1, so the bar length is positive and can be divided by.
  const std::uint16_t num = std::max<std::uint16_t>(cx.tempo.numerator, 1);
  const std::uint16_t den = std::max<std::uint16_t>(cx.tempo.denominator, 1);
  const double bar = num * 4.0 / den;
  // Rounds down to the last bar line counted from the origin. In 6/8 a bar is 3 quarters, so with
  // origin 0 and beat 7.5 the bar starts at 6. Positions up to the origin report the origin
  // itself.
  sb.bar_start = sb.beats <= origin ? origin : origin + bar * std::floor((sb.beats - origin) / bar);
  sb.flags = 16u | (cx.playing ? 1u : 0u) | (loop ? 10u : 0u);
  // Numerator in the low 16 bits, denominator in the high 16: 6/8 becomes 6 + 8 * 65536 = 524294.
  sb.time_sig = std::uint32_t{num} | (std::uint32_t{den} << 16);
}
}  // namespace

// Stages one host block and posts it without waiting. On failure the fault is recorded and the
// buffers are silenced, so the caller does not play its own input as output. On success the
// buffers still hold the input until collect overwrites them.
bool render_post(RenderJob& job, const rt::ChainLink& link, const rt::BlockContext& cx, std::span<float> left,
                 std::span<float> right, std::span<const rt::MidiEvent> events,
                 std::span<const double> params) noexcept {
  const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>({cx.frames, left.size(), right.size()}));
  // A render block has to arrive whole. A non-zero offset, or buffers shorter than the block,
  // means it was divided, and the job is failed instead of posting a part.
  if (cx.offset != 0 || frames != cx.block_frames) {
    job.record(Fault::SplitBlock, 0);
    if (frames != 0) silence(left, right, frames);
    return false;
  }
  if (frames > StagedBlock::kFrames) {
    job.record(Fault::Frames, pack(frames, StagedBlock::kFrames));
    silence(left, right, frames);
    return false;
  }
  // The input goes from the buffers into the region: nothing is staged twice.
  StagedBlock sb;
  sb.frames = frames;
  // Without a region this is null, and the event and parameter capacities below become 0.
  const layout::Geometry* g = link.region ? &link.region->geometry() : nullptr;
  // Events are staged only while playing; a stopped transport still posts its audio and
  // parameters.
  if (cx.playing && !events.empty() && frames != 0) {
    std::uint64_t overflow = 0;
    const std::uint32_t capacity = g ? g->maxMidi : 0;
    if (!stage_midi(sb, cx, frames, events, capacity, overflow)) {
      job.record(Fault::Midi, pack(sb.midi_count + overflow, capacity));
      silence(left, right, frames);
      return false;
    }
  }
  const std::uint32_t max_params = std::min<std::uint32_t>(g ? g->maxParams : 0, StagedBlock::kParams);
  if (link.targets) {
    const auto& targets = *link.targets;
    // Sends just the parameters that changed, in target order. When the block is full the loop
    // stops before touching the next last_ entry, so the rest still count as changed: with room
    // for 4 and 6 changes, two are left for the next block.
    for (std::size_t j = 0; j < targets.size() && j < job.last_.size() && sb.param_count < max_params; ++j) {
      double v = j < params.size() ? params[j] : 0.0;
      // Clamps to 0..1. NaN fails the first comparison and becomes 0.
      v = v > 0 ? (v < 1 ? v : 1.0) : 0.0;
      const auto value = static_cast<float>(v);
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
      // Compares bit patterns rather than floats, so the NaN marker left by resend_params differs
      // from any clamped value and forces a send.
      if (job.last_[j].exchange(bits, std::memory_order_relaxed) != bits)
        sb.params[sb.param_count++] = {targets[j], value};
    }
  }
  stage_transport(sb, cx);
  if (!job.post(link, sb, left.first(frames), right.first(frames))) {
    silence(left, right, frames);
    return false;
  }
  return true;
}

// Runs a whole block in one call, post and then wait. The output replaces the input in the same
// buffers, and a failure in either step leaves silence.
bool render_visit(RenderJob& job, const rt::ChainLink& link, const rt::BlockContext& cx, std::span<float> left,
                  std::span<float> right, std::span<const rt::MidiEvent> events,
                  std::span<const double> params) noexcept {
  if (!render_post(job, link, cx, left, right, events, params)) return false;
  const std::size_t frames = std::min<std::size_t>({cx.frames, left.size(), right.size()});
  if (!job.collect(link, left, right)) {
    silence(left, right, static_cast<std::uint32_t>(frames));
    return false;
  }
  return true;
}

// ---- the exchange ----

namespace {
std::unexpected<ExchangeFault> fail(Fault f, std::uint64_t payload = 0, std::uint64_t timeouts = 0) {
  return std::unexpected(ExchangeFault{f, payload, timeouts});
}
}  // namespace

// Makes every check before the first write, so a refused block leaves the region untouched. The
// sequence must be newer than those already completed, and the half it selects must no longer be
// in use by an earlier block.
std::expected<void, ExchangeFault> post_block(const region::Region& region, std::uint64_t sequence,
                                              const StagedBlock& staged, std::span<const float> left,
                                              std::span<const float> right, std::size_t out_room,
                                              const std::atomic<bool>& cancel) noexcept {
  const layout::Geometry& g = region.geometry();
  const std::uint32_t flags = region.flags();
  if (flags != layout::kRegionFlagsRender) return fail(Fault::NotRenderSet, flags);
  // The inputs array below has two entries, so more input channels could not be filled.
  if (g.chIn > 2) return fail(Fault::Inputs, g.chIn);
  if (staged.frames == 0 || staged.frames > g.maxFrames) return fail(Fault::Frames, pack(staged.frames, g.maxFrames));
  if (staged.midi_count > g.maxMidi) return fail(Fault::Midi, pack(staged.midi_count, g.maxMidi));
  if (staged.param_count > g.maxParams) return fail(Fault::Params, pack(staged.param_count, g.maxParams));
  // Output room is checked here too, so a block whose answer would not fit is refused before the
  // plugin host sees it.
  if (std::min({left.size(), right.size(), out_room}) < staged.frames) return fail(Fault::ShortBuffer);
  if (cancel.load(std::memory_order_acquire)) return fail(Fault::Cancelled, sequence);

  const auto half = region.half(sequence);
  const std::span<const float> inputs[2] = {left, right};
  // Copies as many channels as the region has: none when chIn is 0, and just the left one when it
  // is 1.
  for (std::uint32_t c = 0; c < g.chIn; ++c) std::copy_n(inputs[c].data(), staged.frames, half.input(c).data());
  const auto midi = half.midi();
  for (std::uint32_t i = 0; i < staged.midi_count; ++i) {
    auto& r = midi[i];
    // Clears the record first, so bytes not set below do not carry over from an earlier block in
    // this half.
    r = {};
    // Keeps the event inside the block. The subtraction cannot wrap because zero frames were
    // refused above.
    r.frame = std::min(staged.midi[i].offset, staged.frames - 1);
    r.length = 3;
    std::copy(staged.midi[i].bytes.begin(), staged.midi[i].bytes.end(), r.bytes);
  }
  const auto params = half.params();
  for (std::uint32_t i = 0; i < staged.param_count; ++i)
    params[i] = {staged.params[i].target, std::clamp(staged.params[i].value, 0.0f, 1.0f)};
  region::BlockHead h;
  h.sequence = sequence;
  h.frames = staged.frames;
  h.transport = staged.flags & 0xFF;
  h.midiCount = staged.midi_count;
  h.paramCount = staged.param_count;
  h.timeSig = staged.time_sig;
  h.posQuarters = staged.beats;
  h.tempo = staged.tempo;
  h.posSeconds = staged.seconds;
  h.posFrames = staged.sample_pos;
  h.loopStart = staged.loop_start;
  h.loopEnd = staged.loop_end;
  h.barStart = staged.bar_start;
  h.hostStamp = 0;
  half.write_head(h);
  // The release store publishes everything written to the half, so it must come after the head and
  // the data. The wake follows it, so that a woken waiter finds the new sequence.
  region.posted().store(sequence, std::memory_order_release);
  (void)qor_ffi::bridge::sync::wake_one(region.posted());
  return {};
}

// Waits for the answer to one posted block and copies it out. Each pass looks for the result
// first, then for a cancel, then at the budget, so a block that is already finished is returned
// even if a cancel or the deadline came at the same time.
std::expected<Exchanged, ExchangeFault> collect_block(const region::Region& region, const RenderConfig& config,
                                                      std::uint64_t sequence, std::uint32_t frames,
                                                      std::chrono::steady_clock::time_point started,
                                                      std::span<float> left, std::span<float> right,
                                                      const std::atomic<bool>& cancel) noexcept {
  const layout::Geometry& g = region.geometry();
  const auto half = region.half(sequence);
  std::uint64_t timeouts = 0;
  for (;;) {
    const std::uint64_t done = region.completed().load(std::memory_order_acquire);
    // The result part is the child's until the completed sequence says so.
    const auto result = done >= sequence ? half.read_result() : region::BlockResult{};
    // Both tests are needed: the counter says that the half may be read, and the result's own
    // sequence says that it belongs to this block. If they disagree, the loop keeps waiting until
    // the budget ends.
    if (done >= sequence && result.sequence == sequence) {
      const std::uint32_t status = result.word;
      // Tested before the processed bits, so a status that carries the failed bit is reported as a
      // plugin failure and not as a skip.
      if ((status & layout::kResultFailed) != 0)
        return fail(Fault::PluginFailed, (sequence << 8) | (status & 0xFF), timeouts);
      if ((status & 3u) != layout::kResultProcessed)
        return fail(Fault::Skipped, (sequence << 8) | (status & 0xFF), timeouts);
      if (left.size() < frames || right.size() < frames) return fail(Fault::ShortBuffer, 0, timeouts);
      std::uint64_t bad = 0;
      const auto copy = [&](std::span<const float> from, std::span<float> to) {
        for (std::uint32_t i = 0; i < frames; ++i) {
          const float v = from[i];
          // NaN and infinite samples are written as 0 and counted, so they reach the statistics
          // without spoiling the rendered audio.
          const bool finite = rt::finite_sample(v);
          to[i] = finite ? v : 0.0f;
          bad += finite ? 0 : 1;
        }
      };
      copy(half.output(0), left);
      // A region with one output channel feeds both sides.
      copy(g.chOut >= 2 ? half.output(1) : half.output(0), right);
      return Exchanged{status, bad, timeouts, sequence};
    }
    if (cancel.load(std::memory_order_acquire)) return fail(Fault::Cancelled, sequence, timeouts);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed >= config.block_budget) return fail(Fault::Timeout, sequence, timeouts);
    // The wait is cut into slices so the cancel flag is looked at regularly, even if nothing wakes
    // this thread. The last slice shrinks to what is left of the budget.
    const auto wait = std::min<Duration>(config.block_budget - elapsed, config.wait_slice);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    // done is the value examined in this pass, so the wait is for a change from what was just
    // seen. The nanoseconds are split for timespec: 1250000000 becomes 1 s and 250000000 ns.
    if (qor_ffi::bridge::sync::wait_timeout(region.completed(), done, timespec{ns / 1000000000, ns % 1000000000}))
      ++timeouts;
  }
}

// Posts and collects one block without a RenderJob. The caller has to choose the sequence number
// and handle any fault, since nothing is remembered between calls, and the budget starts once the
// block is posted.
std::expected<Exchanged, ExchangeFault> exchange(const region::Region& region, const RenderConfig& config,
                                                 std::uint64_t sequence, const StagedBlock& staged,
                                                 std::span<float> left, std::span<float> right,
                                                 const std::atomic<bool>& cancel) noexcept {
  const std::size_t n = std::min<std::size_t>(staged.frames, StagedBlock::kFrames);
  auto posted = post_block(region, sequence, staged, {staged.input[0].data(), n}, {staged.input[1].data(), n},
                           std::min(left.size(), right.size()), cancel);
  if (!posted) return std::unexpected(posted.error());
  return collect_block(region, config, sequence, staged.frames, std::chrono::steady_clock::now(), left, right, cancel);
}

}  // namespace qor_bridge::render
