// The VST3 adapter: loading, the plug-in's control-side operations and its
// processor for a chain.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "qor_bridge/codec/scan.hpp"
#include "qor_bridge/params.hpp"
#include "qor_ffi/arena.hpp"
#include "qor_hc_sys/lab_bundle.hpp"
#include "qor_hc_sys/load_check.hpp"
#include "qor_hc_vst3/vst3.hpp"

namespace qor_hc_vst3 {

namespace sys = qor_hc_sys::vst3;
using qor_hc_proc::ParamMeta;

namespace desc {

// Writes each byte with its high half first, so 0xA7 becomes "a7" and sixteen bytes become 32
// lowercase digits that parse_class_id turns back into the same id.
std::string class_id_hex(const sys::Cid& cid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto b : cid) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Takes exactly 32 hex digits in either case, without braces or dashes. A wrong length or a single
// bad digit gives nullopt, not a partial id.
std::optional<sys::Cid> parse_class_id(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  sys::Cid out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "7f" the halves are 7 and 15, giving 7 << 4 | 15 = 127.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Only the class id is checked here; the path goes through as it is and is checked in load.
std::optional<Description> of_ref(const qor_bridge::plugin::Vst3Ref& ref) {
  auto cid = parse_class_id(ref.classId);
  if (!cid) return std::nullopt;
  return Description{ref.name, ref.path, *cid};
}

}  // namespace desc

namespace {

// Marks a mapping slot that has no parameter; also the prepared latency before the first prepare.
constexpr std::uint32_t kNone = 0xFFFFFFFF;
// 16 channels of 130 controllers each: 0 to 127 are the MIDI control changes, 128 is channel
// pressure and 129 is pitch bend. The index is channel * 130 + controller, so channel 2,
// controller 7 is slot 267.
constexpr std::size_t kMapping = 16 * 130;
// Room in the point array beyond one point per parameter, used by mapped MIDI controllers and
// editor edits. The same sum is passed to the instance's prepare, so the two must stay equal.
constexpr std::size_t kExtraPoints = 1040;
constexpr std::size_t kEvents = 1040;
constexpr std::size_t kEdits = 256;
// Sizes the channel pointer arrays on the stack in flush and run, which do not check it
// themselves; load refuses a plug-in with wider buses.
constexpr std::uint32_t kMaxChannels = 64;
constexpr std::uint8_t kPluginTier = 4;

// A slot without info keeps its place so that indices stay aligned with the plug-in's list. Where
// an id occurs twice only the first slot is unique, and writes to the others are refused.
struct Param {
  std::optional<sys::ParamInfo> info;
  bool unique = false;
};

// One parameter's latest host write, passed between threads without a lock. Each receiver has its
// own flag because the controller and the processor take the value at different times, and a newer
// write simply replaces one not yet taken.
struct Pending {
  std::atomic<double> value{0};
  std::atomic<bool> toProcessor{false};
  std::atomic<bool> toController{false};
};

class Vst3Dsp;

// Who holds the processor: a block on the chain thread, or the message
// thread handing it the host's writes in a block of its own.
constexpr std::uint32_t kProcFree = 0, kProcBlock = 1, kProcFlush = 2;
// Blocks closer together than this count as playing.
constexpr auto kPlayingGap = std::chrono::milliseconds(100);
// How long a state read waits at most for a chain block to let go of the
// processor, once no block is expected to take the host's writes.
constexpr auto kClaimWait = std::chrono::milliseconds(500);

/// What the plug-in and its processor share.
struct Inner {
  std::string name;
  std::vector<Param> params;
  // Sorted ids of the unique parameters, so that a block can look up an edit's id by binary
  // search.
  std::vector<std::uint32_t> ids;
  std::vector<ParamMeta> metas;
  std::unique_ptr<Pending[]> pending;
  std::size_t pendingCount = 0;
  // Atomic because poll may rewrite the entries while a block reads them.
  std::unique_ptr<std::atomic<std::uint32_t>[]> mapping;
  // Guards calls into the instance and the dsp pointer. A chain block never takes it; blocks and
  // flushes exclude each other through procClaim instead.
  std::mutex instanceMu;
  sys::Instance instance;
  // Taken inside the instance lock by poll, so code holding this one must not then ask for the
  // instance lock.
  mutable std::mutex namesMu;
  std::vector<std::string> names;
  std::atomic<std::uint64_t> dropped{0};
  std::uint32_t ins = 0, outs = 0;
  bool hasEventInput = false;
  bool hasEditor = false;  ///< the controller made an editor view at load
  std::atomic<std::uint32_t> latency{0};
  // The latency as of the last prepare or reactivation, which poll compares with a newly reported
  // one to decide whether a restart is needed.
  std::uint32_t preparedLatency = kNone;
  // The processor the chain runs, under the instance lock; its claim word
  // and the steady-clock time of its last block (0 before the first).
  Vst3Dsp* dsp = nullptr;
  std::atomic<std::uint32_t> procClaim{kProcFree};
  std::atomic<std::int64_t> lastBlockNs{0};
  // Editor edits the processor took, beside the controller's count of the
  // edits it made (a full ring drops some, so that count may run ahead).
  std::atomic<std::uint64_t> editsTaken{0};

  explicit Inner(sys::Instance i) : instance(std::move(i)) {}

  bool processor_pending() const {
    for (std::size_t i = 0; i < pendingCount; ++i)
      if (pending[i].toProcessor.load()) return true;
    return false;
  }
  /// Under the instance lock: the host's writes reach the processor before
  /// its state is read (the processor's state holds only what it was given);
  /// false when they did not within the wait, so a read would miss them.
  bool settle_processor();

  /// Under the instance lock: pending controller values, then the plug-in's outputs.
  void forward_pending() {
    for (std::size_t i = 0; i < params.size() && i < pendingCount; ++i) {
      if (!params[i].info || !params[i].unique) continue;
      // The flag is cleared before the value is read. A write landing in between raises the flag
      // again, so at worst a value is delivered twice and none is lost.
      if (!pending[i].toController.exchange(false)) continue;
      (void)instance.controller_set_param(params[i].info->id, pending[i].value.load());
    }
    (void)instance.flush_outputs();
  }
};

// A bundle's module, once opened, stays open until the child exits: some
// plug-ins keep memory at every load and unload of their module, so closing
// it after its last instance would grow the child at each reopen of a song.
struct ModuleEntry {
  std::string path;
  std::shared_ptr<sys::Module> module;
};
// Held across the search and the opening of a module, so two loads of the same bundle cannot both
// open it.
std::mutex g_modules_mu;
// Never destroyed: a module's exit runs with the process's, not in the
// static destructors' order.
std::vector<ModuleEntry>& g_modules = *new std::vector<ModuleEntry>;

// Entries are stored one by one, so a block running at the same time may see some old and some new
// assignments, but each entry it reads is whole.
void read_mapping(sys::Instance& instance, std::atomic<std::uint32_t>* mapping) {
  for (int ch = 0; ch < 16; ++ch)
    for (int cc = 0; cc < 130; ++cc)
      mapping[static_cast<std::size_t>(ch * 130 + cc)].store(instance.midi_mapping(ch, cc).value_or(kNone));
}

std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// Test builds: while the file QOR_LAB_HOLD_PROCESSOR_FILE names exists, a
/// flush finds every processor held, as by a chain block that never ends.
bool lab_processor_held() noexcept {
#if QOR_LAB_HOOKS
  if (const char* path = std::getenv("QOR_LAB_HOLD_PROCESSOR_FILE")) return ::access(path, F_OK) == 0;
#endif
  return false;
}

float clamp01(double v) { return std::clamp(static_cast<float>(v), 0.0f, 1.0f); }

// Paths are compared by their segments when both can be split, otherwise as plain text.
bool same_path(const std::string& a, const std::string& b) {
  auto x = qor_hc_sys::lab_bundle::lexical_segments(a);
  auto y = qor_hc_sys::lab_bundle::lexical_segments(b);
  return x && y ? *x == *y : a == b;
}

// ---- the processor ----

class Vst3Dsp final : public qor_hc_proc::Dsp {
 public:
  Vst3Dsp(std::shared_ptr<Inner> inner, std::optional<sys::Processor> processor, std::uint32_t max_frames)
      : inner_(std::move(inner)), processor_(std::move(processor)), maxFrames_(max_frames) {
    // The buffers are all made here at their full size, so blocks and flushes work in memory that
    // already exists. No channel buffer holds more than max_frames samples.
    const qor_ffi::arena::Owner owner(qor_ffi::arena::RtArena::global(), kPluginTier);
    const auto line = [&](std::size_t) { return qor_ffi::arena::ArenaSlice<float>::filled(owner, max_frames, 0.0f); };
    inputs_ = qor_ffi::arena::ArenaSlice<qor_ffi::arena::ArenaSlice<float>>::make(owner, inner_->ins, line);
    scratch_ = qor_ffi::arena::ArenaSlice<qor_ffi::arena::ArenaSlice<float>>::make(owner, inner_->outs, line);
    // Memory for outputs beyond the lines the chain provides. A plug-in with six outputs gets four
    // of these, enough for a chain of two lines.
    extra_ =
        qor_ffi::arena::ArenaSlice<qor_ffi::arena::ArenaSlice<float>>::make(owner,
                                                                            inner_->outs >= 2 ? inner_->outs - 2 : 0,
                                                                            line);
    points_ = qor_ffi::arena::ArenaSlice<qor_vst3_param_point>::filled(owner, inner_->params.size() + kExtraPoints, {});
    events_ = qor_ffi::arena::ArenaSlice<qor_vst3_event>::filled(owner, kEvents, {});
    edits_ = qor_ffi::arena::ArenaSlice<std::pair<std::uint32_t, double>>::filled(owner, kEdits, {});
    std::lock_guard lock(inner_->instanceMu);
    // Published last, because a state read may call flush through this pointer as soon as it is
    // set.
    inner_->dsp = this;
  }
  ~Vst3Dsp() override {
    std::lock_guard lock(inner_->instanceMu);
    // A newer processor may have registered itself before this one is destroyed, and its pointer
    // must stay. Taking the lock also lets a flush in progress finish first.
    if (inner_->dsp == this) inner_->dsp = nullptr;
  }
  Vst3Dsp(const Vst3Dsp&) = delete;
  Vst3Dsp& operator=(const Vst3Dsp&) = delete;

  /// Message thread, under the instance lock: one block of silence of the
  /// prepared size carrying the host's pending writes and the editor's
  /// edits, its output dropped (many plug-ins ignore a change in a block of
  /// no frames); false when a chain block held the processor.
  bool flush() noexcept {
    if (lab_processor_held()) return false;
    std::uint32_t expected = kProcFree;
    // Tries once and does not wait; settle_processor does the retrying and owns the time limit.
    if (!inner_->procClaim.compare_exchange_strong(expected, kProcFlush)) return false;
    // Host writes go in before the editor's edits, and the sort keeps that order for equal ids, so
    // an edit to the same parameter comes after the host's value.
    std::size_t points = host_writes(0);
    points = editor_edits(points);
    sort_points(points);
    // When prepare failed there is nothing to run, but the pending writes have been taken all the
    // same and the flush counts as done.
    if (processor_) {
      float* ins[kMaxChannels];
      float* outs[kMaxChannels];
      for (std::uint32_t j = 0; j < inner_->ins; ++j) {
        std::fill_n(inputs_[j].data(), maxFrames_, 0.0f);
        ins[j] = inputs_[j].data();
      }
      for (std::uint32_t o = 0; o < inner_->outs; ++o) {
        std::fill_n(scratch_[o].data(), maxFrames_, 0.0f);
        outs[o] = scratch_[o].data();
      }
      qor_vst3_transport t{};
      const qor_vst3_block block{ins,
                                 static_cast<std::int32_t>(inner_->ins),
                                 outs,
                                 static_cast<std::int32_t>(inner_->outs),
                                 static_cast<std::int32_t>(maxFrames_),
                                 points_.data(),
                                 static_cast<std::int32_t>(points),
                                 events_.data(),
                                 0,
                                 &t};
      (void)processor_->process(block);
    }
    inner_->procClaim.store(kProcFree);
    return true;
  }

  qor_hc_proc::Io io() const noexcept override { return {inner_->ins, inner_->outs}; }
  void reset() noexcept override {}

  std::expected<void, std::string> reactivate() override {
    std::expected<void, std::string> r;
    if (!processor_) r = std::unexpected(std::string("not prepared"));
    else if (auto a = processor_->reactivate(); !a) r = std::unexpected(a.error().debug());
    std::lock_guard lock(inner_->instanceMu);
    // Read again even when the reactivation failed. Prepared and current latency then match, so
    // poll does not ask for another restart over the same change.
    const std::uint32_t l = inner_->instance.latency();
    inner_->latency.store(l);
    inner_->preparedLatency = l;
    return r;
  }

  bool process(const qor_hc_proc::DspBlock& b) noexcept override {
    Inner& in = *inner_;
    std::uint32_t expected = kProcFree;
    // The message thread holds the processor only for a block of no frames
    // while nothing played; a block arriving then passes its input dry.
    if (!in.procClaim.compare_exchange_strong(expected, kProcBlock)) return true;
    const bool ok = run(b);
    // Stamped when the block ends, whether it succeeded or not, and before the claim is released.
    in.lastBlockNs.store(steady_ns());
    in.procClaim.store(kProcFree);
    return ok;
  }

 private:
  std::size_t host_writes(std::size_t points) noexcept {
    Inner& in = *inner_;
    for (std::size_t i = 0; i < in.params.size() && i < in.pendingCount; ++i) {
      if (!in.params[i].info || !in.params[i].unique) continue;
      // Clearing the flag before reading the value means that a write arriving in between is sent
      // again in the next block and not lost.
      if (!in.pending[i].toProcessor.exchange(false)) continue;
      if (points < points_.size()) points_[points++] = {in.params[i].info->id, 0, in.pending[i].value.load()};
    }
    return points;
  }
  /// Editor edits: one value per parameter, the latest.
  std::size_t editor_edits(std::size_t points) noexcept {
    if (!processor_) return points;
    std::size_t n = 0;
    std::uint32_t id = 0;
    double value = 0;
    // Stops at 256 different ids and leaves the rest in the ring for the next call. Edits of id 7
    // to 0.2, id 9 to 0.5 and id 7 to 0.8 become two points, 7 at 0.8 and 9 at 0.5, while the
    // count of edits taken rises by three.
    while (n < edits_.size() && processor_->take_edit(&id, &value)) {
      // Counted before the filter, because settle_processor compares this number with the
      // controller's total, which includes edits to ids not listed here.
      inner_->editsTaken.fetch_add(1);
      if (!std::binary_search(inner_->ids.begin(), inner_->ids.end(), id)) continue;
      std::size_t k = 0;
      while (k < n && edits_[k].first != id) ++k;
      if (k < n) edits_[k].second = value;
      else edits_[n++] = {id, value};
    }
    for (std::size_t k = 0; k < n && points < points_.size(); ++k)
      points_[points++] = {edits_[k].first, 0, edits_[k].second};
    return points;
  }
  /// Stable insertion sort by id.
  void sort_points(std::size_t points) noexcept {
    // Sorts in place, with no temporary buffer. Only a strictly greater id moves, so points with
    // equal ids stay in the order they were added: host writes, then mapped MIDI, then editor
    // edits.
    for (std::size_t i = 1; i < points; ++i) {
      const auto p = points_[i];
      std::size_t j = i;
      while (j > 0 && points_[j - 1].id > p.id) {
        points_[j] = points_[j - 1];
        --j;
      }
      points_[j] = p;
    }
  }

  // Runs one chain block while process holds the claim: it collects parameter points and events,
  // lines up the channels, fills in the transport and calls the plug-in. False means that the
  // block was not processed, either for want of output channels or of a processor, or that the
  // plug-in itself reported a failure.
  bool run(const qor_hc_proc::DspBlock& b) noexcept {
    std::size_t events = 0;
    const std::size_t point_cap = points_.size();
    Inner& in = *inner_;
    std::size_t points = host_writes(0);
    // MIDI.
    for (const auto& m : b.midi) {
      // An empty message has no status byte to read; data bytes that a short message lacks count
      // as 0 below.
      if (m.length == 0) continue;
      const std::uint8_t status = m.bytes[0];
      const std::uint8_t d1 = m.length >= 2 ? m.bytes[1] : 0, d2 = m.length >= 3 ? m.bytes[2] : 0;
      const auto ch = static_cast<std::uint16_t>(status & 15);
      const auto offset = static_cast<std::int32_t>(m.frame);
      // Kind 0 is a note on, 1 a note off, 2 polyphonic pressure and 3 a controller event. Events
      // past the array's 1040 places are dropped.
      const auto event = [&](std::int32_t kind, std::uint16_t pitch, float vel, std::uint8_t ctrl = 0,
                             std::uint8_t v2 = 0) {
        if (events < events_.size()) events_[events++] = {offset, kind, ch, pitch, vel, ctrl, 0, v2, 0};
      };
      // Turns a controller into a parameter point at the message's own frame. A controller the
      // plug-in has not assigned produces nothing.
      const auto mapped = [&](std::size_t cc, double value) {
        // Relaxed order is enough, since each entry is an id that stands by itself and guards no
        // other data.
        const std::uint32_t id = in.mapping[ch * 130 + cc].load(std::memory_order_relaxed);
        if (id != kNone && points < point_cap) points_[points++] = {id, offset, value};
      };
      switch (status >> 4) {
        case 8: event(1, d1, static_cast<float>(d2) / 127.0f); break;
        case 9:
          // MIDI treats a note on with velocity 0 as a note off, and many keyboards send it that
          // way.
          if (d2 != 0) event(0, d1, static_cast<float>(d2) / 127.0f);
          else event(1, d1, 0.0f);
          break;
        case 10:
          event(2, std::min<std::uint16_t>(d1, 127), static_cast<float>(std::min<std::uint8_t>(d2, 127)) / 127.0f);
          break;
        case 11: mapped(std::min<std::uint8_t>(d1, 127), d2 / 127.0); break;
        // Program change is VST3's controller 130, just past the mapping table, so it goes out as
        // an event with the program number in the pitch place.
        case 12: event(3, std::min<std::uint16_t>(d1, 127), 0.0f, 130, 0); break;
        case 13: mapped(128, d1 / 127.0); break;
        // Pitch bend carries its low seven bits first. Data bytes 0 and 64 give 64 * 128 = 8192,
        // and 8192 / 16383 is just over 0.5, the centre.
        case 14: mapped(129, (((d2 & 127) * 128) + (d1 & 127)) / 16383.0); break;
        case 15:
          // Of the system messages only the MIDI time code quarter frame is passed on. The low
          // status bits select the message here and are no channel, so the channel is fixed at 0.
          if (status == 0xF1) {
            if (events < events_.size())
              events_[events++] = {offset, 3, 0, static_cast<std::uint16_t>(d1 & 15), 0.0f, 132, 0, 0, 0};
          }
          break;
        default: break;
      }
    }
    points = editor_edits(points);
    sort_points(points);
    // Channels.
    const std::uint32_t lines = b.lineCount;
    // Every output needs either a chain line or an extra buffer. With six outputs there are four
    // extras, so fewer than two lines fail here instead of leaving pointers unset.
    if (lines + extra_.size() < in.outs) return false;
    float* ins[kMaxChannels];
    float* outs[kMaxChannels];
    // Inputs are copied because the outputs below point at the same chain lines, and a plug-in
    // writing its output would otherwise overwrite input it has yet to read. Inputs without a line
    // get silence.
    for (std::uint32_t j = 0; j < in.ins; ++j) {
      float* dst = inputs_[j].data();
      if (j < lines) std::copy_n(b.lines[j].data(), b.frames, dst);
      else std::fill_n(dst, b.frames, 0.0f);
      ins[j] = dst;
    }
    std::uint32_t o = 0;
    // The first outputs write straight into the chain's lines; the remaining ones go to the extra
    // buffers, which are not copied back.
    for (; o < std::min(lines, in.outs); ++o) outs[o] = b.lines[o].data();
    for (std::size_t k = 0; o < in.outs; ++o, ++k) {
      outs[o] = extra_[k].data();
      std::fill_n(outs[o], b.frames, 0.0f);
    }
    // Transport.
    qor_vst3_transport t{};
    // Without time information the transport stays all zero, which leaves its valid flags off.
    if (const auto* ti = b.time) {
      t.playing = (ti->transport & 1) != 0;
      t.cycle_active = (ti->transport & 2) != 0;
      t.recording = (ti->transport & 4) != 0;
      t.cycle_valid = (ti->transport & 8) != 0;
      t.bar_start_valid = (ti->transport & 16) != 0;
      t.tempo_valid = ti->tempo > 0;
      // The low 16 bits hold the numerator and the high 16 the denominator, so 6/8 arrives as
      // 0x00080006. A zero in either half marks the signature as not valid.
      const std::uint32_t num = ti->timeSig & 0xFFFF, den = ti->timeSig >> 16;
      t.time_sig_valid = num != 0 && den != 0;
      t.system_time_valid = ti->hostNs != 0;
      t.position_quarters = ti->posQuarters;
      t.tempo = ti->tempo;
      t.bar_start_quarters = ti->barStart;
      t.cycle_start = ti->loopStart;
      t.cycle_end = ti->loopEnd;
      t.time_sig_numerator = static_cast<std::int32_t>(num);
      t.time_sig_denominator = static_cast<std::int32_t>(den);
      t.position_samples = static_cast<std::int64_t>(ti->posFrames);
      t.system_time = static_cast<std::int64_t>(ti->hostNs);
    }
    // Reached when prepare failed: the object still exists, but its blocks all report failure.
    if (!processor_) return false;
    const qor_vst3_block block{ins,
                               static_cast<std::int32_t>(in.ins),
                               outs,
                               static_cast<std::int32_t>(in.outs),
                               static_cast<std::int32_t>(b.frames),
                               points_.data(),
                               static_cast<std::int32_t>(points),
                               events_.data(),
                               static_cast<std::int32_t>(events),
                               &t};
    return processor_->process(block);
  }

  std::shared_ptr<Inner> inner_;
  // Empty when prepare failed. Declared after inner_, so it is destroyed first, while this
  // object's reference still keeps the instance alive.
  std::optional<sys::Processor> processor_;
  std::uint32_t maxFrames_;
  qor_ffi::arena::ArenaSlice<qor_ffi::arena::ArenaSlice<float>> inputs_;
  qor_ffi::arena::ArenaSlice<qor_ffi::arena::ArenaSlice<float>> scratch_;  ///< the outputs of a flush
  qor_ffi::arena::ArenaSlice<qor_ffi::arena::ArenaSlice<float>> extra_;
  qor_ffi::arena::ArenaSlice<qor_vst3_param_point> points_;
  qor_ffi::arena::ArenaSlice<qor_vst3_event> events_;
  qor_ffi::arena::ArenaSlice<std::pair<std::uint32_t, double>> edits_;
};

bool Inner::settle_processor() {
  // With no processor object there is nobody to hand values to, and the state can be read at once.
  if (dsp == nullptr) return true;
  // The edits the controller made so far, a host set's own among them, are
  // in the processor's ring (or were dropped from a full one).
  const std::uint64_t made = instance.edit_count();
  // The edit total was taken once above, so edits made during the wait do not prolong it.
  const auto waiting = [&] { return processor_pending() || editsTaken.load() < made; };
  const auto ns = [](auto d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
  const std::int64_t start = steady_ns();
  for (;;) {
    const std::int64_t last = lastBlockNs.load();
    const std::int64_t now = steady_ns();
    // While blocks run the next one takes them, for at most the gap; a
    // block running now may have taken them and not yet applied them.
    const bool playing = last != 0 && now - last < ns(kPlayingGap) && now - start < ns(kPlayingGap);
    if (!waiting()) {
      // Nothing is waiting, but a block may have taken the values and still be applying them. Only
      // a free claim shows that it has finished.
      if (procClaim.load() == kProcFree) return true;
    } else if (!playing && dsp->flush()) {
      break;
    }
    // The wait ends after 100 ms + 500 ms = 600 ms. By then it counts as settled if all values
    // were taken, even if a block still holds the claim.
    if (now - start >= ns(kPlayingGap + kClaimWait)) return !waiting();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // The ring is drained: what it dropped is not waited for again.
  std::uint64_t taken = editsTaken.load();
  // Edits lost from a full ring would keep the count behind for good: with 300 made and 256 taken,
  // it is raised to 300. The loop never lowers a count that a running block has already moved past
  // the total.
  while (taken < made && !editsTaken.compare_exchange_weak(taken, made)) {}
  return true;
}

int resize_hook(void* ctx, int kind, double* width, double* height) {
  return qor_vst3_editor_user_resize(static_cast<qor_vst3_plugin*>(ctx), kind, width, height);
}

// ---- the plug-in ----

class Vst3Plugin final : public qor_hc_proc::Plugin {
 public:
  explicit Vst3Plugin(std::shared_ptr<Inner> inner) : in_(std::move(inner)) {}
  std::string name() const override { return in_->name; }
  std::uint32_t latency() const override { return in_->latency.load(); }
  std::uint32_t param_count() const override { return static_cast<std::uint32_t>(in_->params.size()); }
  std::vector<std::string> notices() const override { return {}; }
  std::string param_name(std::uint32_t i) const override {
    std::lock_guard lock(in_->namesMu);
    return i < in_->names.size() ? in_->names[i] : std::string();
  }
  ParamMeta param_meta(std::uint32_t i) const override { return i < in_->metas.size() ? in_->metas[i] : ParamMeta{}; }
  float param_value(std::uint32_t i) const override {
    if (i >= in_->params.size() || !in_->params[i].info) return 0;
    const auto& p = in_->pending[i];
    // A write still on its way is reported as the current value, so the caller does not see the
    // controller's older one. This path also needs no lock.
    if (p.toProcessor.load() || p.toController.load()) return clamp01(p.value.load());
    std::lock_guard lock(in_->instanceMu);
    return clamp01(in_->instance.controller_get_param(in_->params[i].info->id).value_or(0));
  }
  // Takes no lock, so it does not wait behind a slow call into the plug-in. Writes to an unknown
  // index, an empty slot or a repeated id are only counted as dropped.
  void set_param(std::uint32_t i, float value) noexcept override {
    if (i < in_->params.size() && i < in_->pendingCount && in_->params[i].info && in_->params[i].unique) {
      // The value is stored before the flags, so a receiver that sees a flag finds this value or a
      // newer one.
      in_->pending[i].value.store(value);
      in_->pending[i].toController.store(true);
      in_->pending[i].toProcessor.store(true);
    } else {
      in_->dropped.fetch_add(1);
    }
  }
  std::uint64_t dropped_params() const override { return in_->dropped.load(); }
  std::expected<float, std::string> host_set(std::uint32_t id, float value) override {
    std::size_t i = 0;
    while (i < in_->params.size() && !(in_->params[i].unique && in_->params[i].info && in_->params[i].info->id == id))
      ++i;
    if (i == in_->params.size()) return std::unexpected(fmt::format("no parameter {}", id));
    set_param(static_cast<std::uint32_t>(i), value);
    {
      // The controller takes the value now, while the processor's flag stays up until a block or a
      // flush takes it. The lock ends before param_value, which may take the same non-recursive
      // mutex.
      std::lock_guard lock(in_->instanceMu);
      in_->forward_pending();
    }
    return param_value(static_cast<std::uint32_t>(i));
  }
  bool host_set_pending() const override {
    for (std::size_t i = 0; i < in_->pendingCount; ++i)
      if (in_->pending[i].toProcessor.load()) return true;
    return false;
  }
  std::uint64_t edits() const override {
    std::lock_guard lock(in_->instanceMu);
    return in_->instance.edit_count();
  }
  std::uint32_t poll() override {
    std::lock_guard lock(in_->instanceMu);
    in_->forward_pending();
    // These are VST3's restart flags. Flags of 40, which is 32 + 8, first read the MIDI mapping
    // again and then compare the latency; the result is 2 when the processor must be restarted and
    // 0 otherwise.
    const std::uint32_t flags = in_->instance.take_restart();
    if ((flags & 32) != 0) read_mapping(in_->instance, in_->mapping.get());
    if ((flags & 16) != 0) {
      auto fresh = in_->instance.params();
      std::lock_guard names(in_->namesMu);
      // Only titles change, and only in slots filled both at load and now; the number of
      // parameters and their ids stay as load recorded them.
      for (std::size_t i = 0; i < fresh.size() && i < in_->params.size(); ++i)
        if (fresh[i] && in_->params[i].info) in_->names[i] = fresh[i]->title;
    }
    // A reload of the component or a change of its buses asks for a restart whatever the latency
    // says.
    if ((flags & 3) != 0) return 2;
    // A reported change that ends at the prepared latency needs no restart.
    if ((flags & 8) != 0) return in_->instance.latency() == in_->preparedLatency ? 0 : 2;
    return 0;
  }
  qor_hc_proc::StateKind state_kind() const override { return qor_hc_proc::StateKind::Vst3; }
  std::expected<qor_hc_proc::Chunks, std::string> get_state_chunks() override {
    qor_hc_proc::Chunks c;
    std::lock_guard lock(in_->instanceMu);
    in_->forward_pending();
    // A state without the values the host was told it took would be stored
    // as if it had them: the read fails and is asked again.
    if (!in_->settle_processor())
      return std::unexpected(std::string("the processor did not take the pending parameter values in time"));
    // A part the plug-in does not deliver is left unset in the result and is not an error.
    if (auto s = in_->instance.state(0)) c.component = std::move(*s);
    // Settling may have run a block, and the processor's outputs from it must reach the controller
    // before the controller's own state is read.
    in_->forward_pending();
    if (auto s = in_->instance.state(1)) c.controller = std::move(*s);
    return c;
  }
  // The component goes first. Partial means that the component was applied and the controller
  // failed; a controller that fails alone is a plain failure. The instance lock is taken for each
  // part separately, not across both.
  qor_hc_proc::SetOutcome set_state_chunks(std::optional<std::span<const std::byte>> component,
                                           std::optional<std::span<const std::byte>> controller) override {
    if (component)
      if (auto r = apply(0, *component); !r)
        return qor_hc_proc::SetFailed{fmt::format("component: {}", r.error().debug())};
    if (controller) {
      if (auto r = apply(1, *controller); !r) {
        auto text = fmt::format("controller: {}", r.error().debug());
        if (component) return qor_hc_proc::SetPartial{std::move(text)};
        return qor_hc_proc::SetFailed{std::move(text)};
      }
    }
    return qor_hc_proc::SetApplied{};
  }
  std::unique_ptr<qor_hc_proc::Dsp> prepare_mode(std::uint32_t max_frames, bool offline, double rate) override {
    std::optional<sys::Processor> processor;
    {
      std::lock_guard lock(in_->instanceMu);
      // These limits mirror the point and event arrays that the Vst3Dsp constructor makes, and
      // have to change together with them.
      auto p = in_->instance.prepare(static_cast<int>(max_frames), static_cast<int>(in_->params.size() + kExtraPoints),
                                     static_cast<int>(kEvents), offline, rate);
      if (p) {
        processor.emplace(std::move(*p));
      } else {
        const std::string line = fmt::format("[qor-hc-vst3] {}: prepare: {}\n", in_->name, p.error().debug());
        (void)!::write(2, line.data(), line.size());
      }
      const std::uint32_t l = in_->instance.latency();
      in_->latency.store(l);
      in_->preparedLatency = l;
    }
    // Built after the lock is released, because the constructor takes the same mutex and would
    // otherwise deadlock. A failed prepare still returns an object, one without a processor.
    return std::make_unique<Vst3Dsp>(in_, std::move(processor), max_frames);
  }
  bool has_editor() const override { return in_->hasEditor; }
  std::optional<qor_hc_proc::EditorView> editor_create() override {
    std::lock_guard lock(in_->instanceMu);
    auto v = in_->instance.editor_create();
    if (!v) return std::nullopt;
    return qor_hc_proc::EditorView{v->width, v->height, v->resizable ? 1u : 0u};
  }
  void* editor_au_unit() override { return nullptr; }
  std::optional<qor_hc_proc::ResizeHook> editor_resize_hook() override {
    // The context is the pointer that resize_hook casts back to qor_vst3_plugin, so the two must
    // change together.
    return qor_hc_proc::ResizeHook{resize_hook, in_->instance.raw()};
  }
  std::expected<void, std::string> editor_attach(void* parent, qor_hc_proc::WindowSize size) override {
    std::lock_guard lock(in_->instanceMu);
    if (auto r = in_->instance.editor_attach(parent, size.set, size.get, size.ctx); !r)
      return std::unexpected(r.error().debug());
    return {};
  }
  bool open_editor() override { return false; }
  void editor_close() override {
    std::lock_guard lock(in_->instanceMu);
    (void)in_->instance.editor_close();
  }

 private:
  std::expected<void, sys::Error> apply(int which, std::span<const std::byte> bytes) {
    std::lock_guard lock(in_->instanceMu);
    // Controller writes made before this call are delivered first, so that a later poll does not
    // put them on top of the new state.
    in_->forward_pending();
    auto r = in_->instance.set_state(which, bytes);
    // Only the current latency is updated. The prepared one keeps its old value, so poll can still
    // see the difference when the plug-in reports a change.
    in_->latency.store(in_->instance.latency());
    return r;
  }
  std::shared_ptr<Inner> in_;
};

}  // namespace

// Returns one entry per slot, empty ones included, so that its indices match the parameter list.
std::vector<ParamMeta> param_metas(const std::vector<std::optional<sys::ParamInfo>>& params,
                                   const std::vector<std::pair<std::int32_t, std::int32_t>>& units) {
  std::vector<std::int32_t> unit_of;
  // An empty slot counts as unit 0, which keeps this list as long as the parameter list for the
  // ordering below.
  for (const auto& p : params) unit_of.push_back(p ? p->unit_id : 0);
  const auto order = qor_bridge::params::vst3_unit_order(units, unit_of);
  std::vector<ParamMeta> out(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    out[i].order = i < order.size() ? order[i] : 0;
    if (!params[i]) continue;
    out[i].label = qor_bridge::params::cut_chars(params[i]->units, 64);
    out[i].id = params[i]->id;
    out[i].defaultValue = clamp01(params[i]->defaultValue);
    // A negative step count from the plug-in becomes 0 instead of wrapping to a huge unsigned
    // number.
    out[i].stepCount = static_cast<std::uint32_t>(std::max(params[i]->step_count, 0));
    // Bit 1 is VST3's flag for a parameter that can be automated.
    out[i].automatable = (params[i]->flags & 1) != 0;
  }
  return out;
}

std::size_t open_modules() {
  std::lock_guard lock(g_modules_mu);
  return g_modules.size();
}

// Finds or opens the module, creates the class, settles its buses and then builds all the tables
// shared between the plug-in and its processors. Each failure returns a text for the user, and a
// module opened on the way stays open even when a later step fails.
std::expected<qor_hc_proc::PluginPtr, std::string> load(const desc::Description& d, std::uint32_t in_kind,
                                                        std::uint32_t out_kind) {
  if (d.path.empty() || d.path[0] != '/') return std::unexpected(fmt::format("not an absolute path: {}", d.path));
  std::shared_ptr<sys::Module> module;
  {
    std::lock_guard lock(g_modules_mu);
    // After a stop no plug-in loads, not even from a module kept open: the
    // open below refuses it with the stop's words.
    if (qor_hc_sys::load_check::stops() == 0)
      for (const auto& e : g_modules)
        if (same_path(e.path, d.path)) {
          module = e.module;
          break;
        }
    if (!module) {
      auto bundle = qor_hc_sys::lab_bundle::LabBundle::check(d.path, true);
      if (!bundle)
        return std::unexpected(fmt::format("not a loadable plugin bundle: {}: {}", d.path, bundle.error().text()));
      auto m = sys::Module::open(*bundle);
      if (!m) return std::unexpected(fmt::format("{}: {}", d.path, m.error().debug()));
      module = *m;
      g_modules.push_back({d.path, module});
    }
  }
  const auto classes = module->classes();
  // Category and id must both match, since a module may also list other classes, such as edit
  // controllers.
  const auto it = std::find_if(classes.begin(), classes.end(), [&](const sys::ClassInfo& c) {
    return c.category == "Audio Module Class" && c.cid == d.cid;
  });
  if (it == classes.end())
    return std::unexpected(fmt::format("no Audio Module class of {} has the class id {} ({})", d.path,
                                       desc::class_id_hex(d.cid), qor_bridge::codec::debug_text(d.name)));
  auto instance = module->create(d.cid);
  if (!instance) return std::unexpected(fmt::format("{}: {}", it->name, instance.error().debug()));
  // Kinds above 2 are asked for as 2. The plug-in's answer may differ from the request, so the
  // resulting widths are checked next.
  auto buses = instance->buses(static_cast<int>(std::min(in_kind, 2u)), static_cast<int>(std::min(out_kind, 2u)));
  if (!buses) return std::unexpected(fmt::format("bus arrangement: {}", buses.error().debug()));
  if (buses->ins > kMaxChannels || buses->outs > kMaxChannels)
    return std::unexpected(fmt::format("main bus of {} in / {} out channels: wider than the {} hosted", buses->ins,
                                       buses->outs, kMaxChannels));
  (void)instance->setup_only(1024, 44100.0);
  // The instance moves into the shared state, and from here on it is reached only through inner.
  auto inner = std::make_shared<Inner>(std::move(*instance));
  inner->name = it->name;
  inner->ins = buses->ins;
  inner->outs = buses->outs;
  inner->hasEventInput = buses->eventInput;
  for (auto& p : inner->instance.params()) {
    bool unique = p.has_value();
    // Compares with the slots already added, so the first holder of an id wins: ids 5, 9, 5 give
    // unique, unique, not unique.
    for (const auto& q : inner->params)
      if (p && q.info && q.info->id == p->id) unique = false;
    inner->params.push_back(Param{std::move(p), unique});
  }
  inner->mapping = std::make_unique<std::atomic<std::uint32_t>[]>(kMapping);
  read_mapping(inner->instance, inner->mapping.get());
  std::vector<std::optional<sys::ParamInfo>> infos;
  for (const auto& p : inner->params) {
    if (p.info && p.unique) inner->ids.push_back(p.info->id);
    inner->names.push_back(p.info ? p.info->title : std::string());
    infos.push_back(p.info);
  }
  // The binary search in editor_edits relies on this order.
  std::sort(inner->ids.begin(), inner->ids.end());
  inner->metas = param_metas(infos, inner->instance.units());
  // One pending slot per parameter, sized once and not resized afterwards, which lets set_param
  // and the blocks index it without a lock.
  inner->pendingCount = inner->params.size();
  inner->pending = std::make_unique<Pending[]>(inner->pendingCount);
  inner->latency.store(inner->instance.latency());
  // Asked once here: a plug-in without a view is never offered an editor.
  inner->hasEditor = inner->instance.editor_probe();
  return std::make_shared<Vst3Plugin>(std::move(inner));
}

}  // namespace qor_hc_vst3
