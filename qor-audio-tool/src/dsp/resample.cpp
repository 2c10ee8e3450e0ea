#include "qor_audio_tool/resample.hpp"

#include <samplerate.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "qor_audio_tool/big_buffer.hpp"

namespace qor::resample {
namespace {

constexpr std::uint64_t kMaxInFrames = 65536;
constexpr std::uint64_t kMaxOutFrames = 262144;
// Spans only pay off, and their warm-up stays inside the converter's first
// buffer load, between these ratios.
constexpr double kMinSplitRatio = 1.0 / 16;
constexpr double kMaxSplitRatio = 16.0;
constexpr unsigned kSpansPerThread = 3;

struct SrcDeleter {
  void operator()(SRC_STATE* s) const { src_delete(s); }
};
using State = std::unique_ptr<SRC_STATE, SrcDeleter>;

[[noreturn]] void lib_error(int e) { throw std::runtime_error(std::string("libsamplerate error: ") + src_strerror(e)); }

State new_state(int type, int channels) {
  int err = 0;
  State st(src_new(type, channels, &err));
  if (!st) lib_error(err);
  return st;
}

// Where the sinc converter stands when it computes an output frame: an input
// frame and a fraction of one. Each output frame moves it by 1 / ratio, its
// whole part moving the input and its fraction carried on; this is that step
// with the converter's own arithmetic, so replaying it from the start finds
// the exact position the converter reaches at any output frame.
struct Position {
  std::uint64_t frame = 0;
  double frac = 0.0;
};

inline double fmod_one(double x) {
  const double r = x - static_cast<double>(std::lrint(x));
  return r < 0.0 ? r + 1.0 : r;
}

inline void step(Position& p, double ratio) {
  const double x = p.frac + 1.0 / ratio;
  const double rem = fmod_one(x);
  p.frame += static_cast<std::uint64_t>(std::lrint(x - rem));
  p.frac = rem;
}

// A ratio whose step is exactly `target` (1.0 / r == target), if any.
std::optional<double> ratio_stepping(double target) {
  if (!(target > 0.0)) return std::nullopt;
  double r = 1.0 / target;
  for (int i = 0; i < 8 && r > 0.0; ++i) {
    if (1.0 / r == target) return src_is_valid_ratio(r) ? std::optional<double>(r) : std::nullopt;
    r = std::nextafter(r, 1.0 / r < target ? 0.0 : std::numeric_limits<double>::infinity());
  }
  return std::nullopt;
}

// How a converter fresh at input frame `from` reaches a position: `warm`
// steps of exactly one frame at ratio 1, then one step of `last` frames at
// `landing`.
struct Approach {
  std::uint64_t from = 0;
  std::uint64_t last = 0;
  double landing = 1.0;
};

std::optional<Approach> approach(const Position& p, std::uint64_t warm) {
  for (std::uint64_t whole : {0, 1}) {
    const double target = static_cast<double>(whole) + p.frac;
    if (target - static_cast<double>(whole) != p.frac || p.frame < warm + whole) continue;
    if (auto r = ratio_stepping(target)) return Approach{p.frame - warm - whole, whole, *r};
  }
  return std::nullopt;
}

struct Source {
  const float* in = nullptr;
  std::uint64_t frames = 0;
  int channels = 0;
  int type = 0;
  double ratio = 1.0;
  // The best method follows the input with zeros, then ends the input; the
  // medium one ends with the input's last call.
  std::vector<float> tail;
  std::uint64_t tail_frames = 0;
};

// One converter reading the source from a frame of its own.
class Feeder {
 public:
  Feeder(const Source& src, std::uint64_t pos) : src_(src), st_(new_state(src.type, src.channels)), pos_(pos) {}

  SRC_STATE* state() { return st_.get(); }

  /// Writes up to `want` frames to `out`; fewer only when the converter has
  /// ended after the last input.
  std::uint64_t produce(float* out, std::uint64_t want, double ratio) {
    const auto ch = static_cast<std::uint64_t>(src_.channels);
    const bool zero_tail = src_.tail_frames > 0;
    std::uint64_t got = 0;
    while (got < want) {
      SRC_DATA d{};
      const bool in_source = pos_ < src_.frames;
      if (in_source) {
        const std::uint64_t take = std::min(src_.frames - pos_, kMaxInFrames);
        d.data_in = src_.in + pos_ * ch;
        d.input_frames = static_cast<long>(take);
        d.end_of_input = !zero_tail && pos_ + take == src_.frames;
      } else if (zero_tail) {
        d.data_in = src_.tail.data() + tail_pos_ * ch;
        d.input_frames = static_cast<long>(src_.tail_frames - tail_pos_);
        d.end_of_input = 1;
      } else {
        d.data_in = src_.in;
        d.input_frames = 0;
        d.end_of_input = 1;
      }
      d.data_out = out + got * ch;
      d.output_frames = static_cast<long>(std::min(want - got, kMaxOutFrames));
      d.src_ratio = ratio;
      if (int e = src_process(st_.get(), &d); e != 0) lib_error(e);
      const bool idle = d.input_frames_used == 0 && d.output_frames_gen == 0;
      if (in_source && idle) throw std::runtime_error("libsamplerate made no progress");
      if (in_source) {
        pos_ += static_cast<std::uint64_t>(d.input_frames_used);
      } else if (zero_tail) {
        tail_pos_ += static_cast<std::uint64_t>(d.input_frames_used);
      }
      got += static_cast<std::uint64_t>(d.output_frames_gen);
      if (!in_source && idle) break;
    }
    return got;
  }

  /// Brings the fresh converter to `a`'s position, discarding what it writes.
  void warm_up(const Approach& a, std::uint64_t warm) {
    std::vector<float> scratch(std::min(warm, kMaxOutFrames) * static_cast<std::uint64_t>(src_.channels));
    src_set_ratio(st_.get(), 1.0);
    for (std::uint64_t done = 0; done < warm;) {
      const std::uint64_t n = std::min(warm - done, kMaxOutFrames);
      if (produce(scratch.data(), n, 1.0) != n) throw std::runtime_error("libsamplerate made no progress");
      done += n;
    }
    src_set_ratio(st_.get(), a.landing);
    if (produce(scratch.data(), 1, a.landing) != 1) throw std::runtime_error("libsamplerate made no progress");
    src_set_ratio(st_.get(), src_.ratio);
  }

 private:
  const Source& src_;
  State st_;
  std::uint64_t pos_;
  std::uint64_t tail_pos_ = 0;
};

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Converts output frames [0, frames_out) of `src` into `out`, one span per
// task, and returns the frames written: frames_out, or fewer when the
// converter ends sooner. Nothing when a span start cannot be reached exactly
// (the caller then converts in one run).
std::optional<std::uint64_t> run_spans(const Source& src, float* out, std::uint64_t frames_out, unsigned spans,
                                       unsigned threads) {
  const double low = std::min(src.ratio, 1.0);
  const auto warm = static_cast<std::uint64_t>(std::ceil(1024.0 / low)) + 64;
  const auto ch = static_cast<std::uint64_t>(src.channels);

  // Span j covers output frames [begin[j], begin[j + 1]). The spans' starts
  // are found by replaying the converter's steps on this thread while the
  // workers already convert the spans whose bounds are known.
  std::vector<std::uint64_t> begin(spans + 1);
  std::vector<Approach> start(spans);
  for (unsigned j = 0; j < spans; ++j) begin[j] = frames_out / spans * j;
  begin[spans] = frames_out;
  std::mutex m;
  std::condition_variable cv;
  unsigned ready = 1;  // spans whose start is known; span 0 starts fresh
  std::atomic<bool> failed{false};
  std::vector<std::string> errors(spans);
  std::vector<std::uint64_t> written(spans, 0);
  std::atomic<unsigned> next{0};

  auto work = [&] {
    for (;;) {
      const unsigned j = next.fetch_add(1);
      if (j >= spans) return;
      {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return ready > j + 1 || ready == spans; });
      }
      if (failed) return;
      try {
        Feeder f(src, start[j].from);
        if (j > 0) f.warm_up(start[j], warm);
        written[j] = f.produce(out + begin[j] * ch, begin[j + 1] - begin[j], src.ratio);
      } catch (...) {
        try {
          throw;
        } catch (const std::exception& e) {
          errors[j] = e.what();
        } catch (...) {
          errors[j] = "libsamplerate failed";
        }
      }
    }
  };

  std::vector<std::thread> pool;
  try {
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to spare: the ones running finish the work.
  }

  Position p;
  std::uint64_t k = 0;
  for (unsigned j = 1; j < spans && !failed; ++j) {
    begin[j] = std::max(begin[j], k);
    for (; k < begin[j]; ++k) step(p, src.ratio);
    std::optional<Approach> a;
    while (!(a = approach(p, warm)) && k + 1 < begin[j + 1]) {
      step(p, src.ratio);
      ++k;
    }
    if (a) {
      begin[j] = k;
      start[j] = *a;
    } else {
      failed = true;
    }
    {
      std::lock_guard lk(m);
      ++ready;
    }
    cv.notify_all();
  }
  {
    std::lock_guard lk(m);
    ready = spans;
  }
  cv.notify_all();
  if (pool.empty()) work();
  for (auto& t : pool) t.join();
  if (failed) return std::nullopt;

  for (unsigned j = 0; j < spans; ++j) {
    if (!errors[j].empty()) throw std::runtime_error(errors[j]);
    if (written[j] < begin[j + 1] - begin[j]) return begin[j] + written[j];
  }
  return frames_out;
}

// The number of spans for `frames_out` output frames, 1 when not worth splitting.
unsigned span_count(const Split& split, double ratio, std::uint64_t frames_out, unsigned& threads) {
  threads = split.threads ? split.threads : usable_cpus();
  if (threads < 2 || ratio < kMinSplitRatio || ratio > kMaxSplitRatio) return 1;
  const std::uint64_t min_span = std::max<std::uint64_t>(split.min_span_frames, 1);
  const std::uint64_t by_length = frames_out / min_span;
  return static_cast<unsigned>(std::min<std::uint64_t>(by_length, std::uint64_t{threads} * kSpansPerThread));
}

}  // namespace

Samples medium(const std::vector<float>& in, int channels, double ratio, const Split& split) {
  if (!src_is_valid_ratio(ratio)) {
    // Refused in the library's own words before the room for the output is
    // sized: that room would not fit in memory, or (from a source rate of 0)
    // be infinite.
    std::vector<float> none(static_cast<std::size_t>(channels));
    SRC_DATA d{};
    d.data_in = none.data();
    d.data_out = none.data();
    d.end_of_input = 1;
    d.src_ratio = ratio;
    const int err = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, channels);
    throw std::runtime_error(std::string("libsamplerate error: ") +
                             (err != 0 ? src_strerror(err) : "SRC ratio outside [1/256, 256] range."));
  }
  const long frames = static_cast<long>(in.size() / static_cast<std::size_t>(channels));
  const long capacity = static_cast<long>(std::ceil(ratio * static_cast<double>(frames))) + 8;
  Samples out;
  wav::reserve_big(out, static_cast<std::size_t>(capacity) * static_cast<std::size_t>(channels));
  out.resize(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(channels));
  unsigned threads = 1;
  // The last span ends where the converter does, a few frames short of the
  // room; the spans before it must lie wholly inside the output.
  const std::uint64_t sure = static_cast<std::uint64_t>(std::max<long>(capacity - 64, 0));
  const unsigned spans = src_is_valid_ratio(ratio) ? span_count(split, ratio, sure, threads) : 1;
  if (spans >= 2) {
    Source src{in.data(), static_cast<std::uint64_t>(frames), channels, SRC_SINC_MEDIUM_QUALITY, ratio, {}, 0};
    if (auto n = run_spans(src, out.data(), static_cast<std::uint64_t>(capacity), spans, threads)) {
      out.resize(*n * static_cast<std::size_t>(channels));
      return out;
    }
  }
  SRC_DATA d{};
  d.data_in = in.data();
  d.data_out = out.data();
  d.input_frames = frames;
  d.output_frames = capacity;
  d.end_of_input = 1;
  d.src_ratio = ratio;
  if (int err = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, channels); err != 0) lib_error(err);
  out.resize(static_cast<std::size_t>(d.output_frames_gen) * static_cast<std::size_t>(channels));
  return out;
}

Samples best(const std::vector<float>& in, int channels, std::uint32_t src_rate, std::uint32_t dst_rate,
                        const Split& split) {
  if (channels <= 0 || src_rate == 0 || dst_rate == 0)
    throw std::runtime_error("sample rates and channel count must be > 0");
  const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
  if (!src_is_valid_ratio(ratio)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", ratio);
    throw std::runtime_error(std::string("sample-rate ratio ") + buf + " is outside libsamplerate's 1/256..256");
  }
  const auto ch = static_cast<std::uint64_t>(channels);
  const std::uint64_t frames = in.size() / ch;
  if (frames != 0 && frames > std::numeric_limits<std::uint64_t>::max() / 2 / dst_rate)
    throw std::runtime_error("input too long to resample");
  const std::uint64_t n = (2 * std::uint64_t{dst_rate} * frames + src_rate) / (2 * std::uint64_t{src_rate});
  Samples out;
  if (n == 0) return out;
  wav::reserve_big(out, n * ch);
  out.resize(n * ch);
  const auto tail_frames = static_cast<std::uint64_t>(std::ceil(2.0 / ratio)) + 4;
  Source src{in.data(), frames, channels, SRC_SINC_BEST_QUALITY, ratio, std::vector<float>(tail_frames * ch, 0.0f),
             tail_frames};
  unsigned threads = 1;
  const unsigned spans = span_count(split, ratio, n, threads);
  std::optional<std::uint64_t> produced;
  if (spans >= 2) produced = run_spans(src, out.data(), n, spans, threads);
  if (!produced) produced = Feeder(src, 0).produce(out.data(), n, ratio);
  if (*produced < n)
    throw std::runtime_error("libsamplerate produced " + std::to_string(*produced) + " of " + std::to_string(n) +
                             " frames");
  return out;
}

}  // namespace qor::resample
