// The ALSA library's IO thread: its cost per period beside a bare write (or
// read) of the same period on the same PCM and beside aplay (arecord), and
// the output and input latency it runs at beside theirs on the same PCM.
//
// The PCM is ALSA's null plugin, from a configuration this program writes, so
// the figures are the library's own work and libasound's, not a card's.

#include "io_loop.hpp"

#include "qor_ffi/coreaudio.hpp"

#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace qa = qor_alsa;
namespace ca = qor_ffi::coreaudio;

namespace {

constexpr qa::FrameCount kPeriod = 512;
constexpr qa::ChannelCount kChannels = 2;

const std::string& config_path() {
  static const std::string path = [] {
    std::string p = "/tmp/qor-alsa-bench-" + std::to_string(::getpid()) + ".conf";
    std::ofstream(p) << "pcm.bench_sink {\n  type null\n  hint { show on description \"Bench sink\" }\n}\n";
    ::setenv("ALSA_CONFIG_PATH", p.c_str(), 1);
    return p;
  }();
  return path;
}

snd_pcm_format_t alsa_of(qa::SampleFormat f) {
  return f == qa::SampleFormat::S16 ? SND_PCM_FORMAT_S16_LE
         : f == qa::SampleFormat::S32 ? SND_PCM_FORMAT_S32_LE
                                      : SND_PCM_FORMAT_FLOAT_LE;
}

snd_pcm_t* open_sink(qa::SampleFormat f) {
  (void)config_path();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "bench_sink", SND_PCM_STREAM_PLAYBACK, 0) < 0) return nullptr;
  if (snd_pcm_set_params(pcm, alsa_of(f), SND_PCM_ACCESS_RW_INTERLEAVED, kChannels, 48000, 0,
                         unsigned(kPeriod * 3 * 1'000'000ull / 48000)) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

// The null PCM without its "never fills" answer, so that the loop runs a
// cycle per step instead of pacing itself by the clock.
class SinkPort final : public qa::PcmPort {
 public:
  explicit SinkPort(snd_pcm_t* pcm) : pcm_(pcm) {}
  long avail() noexcept override { return kPeriod; }
  int wait(int) noexcept override { return 1; }
  long write(const unsigned char* data, qa::FrameCount frames) noexcept override {
    return long(snd_pcm_writei(pcm_, data, frames));
  }
  int prepare() noexcept override { return snd_pcm_prepare(pcm_); }

 private:
  snd_pcm_t* pcm_;
};

// An IO proc as cheap as can be, so that the figure is the loop's.
qor_ca_status fill(qor_ca_object, const qor_ca_time_stamp*, const qor_ca_buffer_list*,
                   const qor_ca_time_stamp*, qor_ca_buffer_list* out, const qor_ca_time_stamp*, void*) {
  auto* s = static_cast<float*>(out->buffers[0].data);
  std::size_t n = out->buffers[0].bytes / 4;
  for (std::size_t i = 0; i < n; ++i) s[i] = float(i & 255) / 512.0f;
  return 0;
}

void BM_IoLoopPeriod(benchmark::State& state) {
  auto f = qa::SampleFormat(state.range(0));
  snd_pcm_t* pcm = open_sink(f);
  if (pcm == nullptr) {
    state.SkipWithError("cannot open bench_sink");
    return;
  }
  SinkPort port(pcm);
  qa::IoConfig cfg;
  cfg.channels = kChannels;
  cfg.period = kPeriod;
  cfg.buffer = kPeriod * 3;
  cfg.format = f;
  qa::ProcSlot slots[qa::kMaxIoProcs];
  slots[0].fn.store(fill);
  slots[0].started.store(true);
  qa::IoEvents events;
  qa::IoLoop loop(port, cfg, slots, events);
  for (auto _ : state) benchmark::DoNotOptimize(loop.step());
  state.SetLabel(std::string(qa::format_name(f)));
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kPeriod);
  snd_pcm_close(pcm);
}

// The floor: what aplay does per chunk, a write of a period already in the
// device's format.
void BM_BareWritePeriod(benchmark::State& state) {
  auto f = qa::SampleFormat(state.range(0));
  snd_pcm_t* pcm = open_sink(f);
  if (pcm == nullptr) {
    state.SkipWithError("cannot open bench_sink");
    return;
  }
  std::vector<unsigned char> period(std::size_t(kPeriod) * kChannels * qa::sample_bytes(f), 1);
  for (auto _ : state) benchmark::DoNotOptimize(snd_pcm_writei(pcm, period.data(), kPeriod));
  state.SetLabel(std::string(qa::format_name(f)));
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kPeriod);
  snd_pcm_close(pcm);
}

// The CPU time per period (user + system, start-up included) of an
// alsa-utils peer moving 20,000 periods of float stereo through the bench PCM
// at the library's period and buffer; `file` is what it reads or writes.
double peer_cpu_per_period(const char* tool, const char* file) {
  constexpr long kPeriods = 20000;
  std::string cmd = "ALSA_CONFIG_PATH=" + config_path() + " " + tool +
                    " -q -D bench_sink -t raw -f FLOAT_LE -c 2 -r 48000 --period-size=512"
                    " --buffer-size=1536 -s " +
                    std::to_string(kPeriods * kPeriod) + " " + file;
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  if (std::system(cmd.c_str()) != 0) return -1;
  getrusage(RUSAGE_CHILDREN, &after);
  auto us = [](const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  return (us(after) - us(before)) * 1000.0 / double(kPeriods);
}

// One value of a peer's verbose setup dump on the bench PCM with its
// defaults ("buffer_size", "period_size"), or -1.
long peer_setup_value(const char* tool, const char* file, const char* key) {
  std::string cmd = "ALSA_CONFIG_PATH=" + config_path() + " " + tool +
                    " -v -D bench_sink -t raw -f FLOAT_LE -c 2 -r 48000 -s 4800 " + file + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long value = -1;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    if (auto at = s.find(key); at != std::string::npos && value < 0)
      value = std::atol(s.c_str() + s.find(':', at) + 1);
  }
  ::pclose(p);
  return value;
}

// The peer: aplay writing the same PCM at the same period from /dev/zero.
void BM_AplayPeriod(benchmark::State& state) {
  double ns = 0;
  for (auto _ : state) ns = peer_cpu_per_period("aplay", "/dev/zero");
  if (ns < 0) state.SkipWithError("aplay failed");
  state.counters["cpu_ns_per_period"] = ns;
  state.SetLabel("FLOAT_LE");
}

// What the engine counts as the device's output latency (latency + safety
// offset + stream latency + buffer frames) while the library plays, beside
// aplay's buffer on the same PCM.
void BM_OutputLatency(benchmark::State& state) {
  (void)config_path();
  auto hal = ca::mac::CoreAudio::open({QOR_ALSA_HAL_LIBRARY, QOR_ALSA_HAL_LIBRARY});
  if (!hal) {
    state.SkipWithError(hal.error().message().c_str());
    return;
  }
  ca::ObjectId dev = 0;
  for (ca::ObjectId id : (*hal)->devices().value_or(std::vector<ca::ObjectId>{}))
    if ((*hal)->uid(id).value_or("") == "bench_sink") dev = id;
  struct Quiet final : ca::IoProc {
    void io(const ca::Output&) noexcept override {}
  };
  auto id = (*hal)->create_io_proc(dev, std::make_shared<Quiet>());
  if (!id || !(*hal)->start(dev, *id)) {
    state.SkipWithError("cannot start bench_sink");
    return;
  }
  double ours = 0;
  for (auto _ : state) {
    auto l = (*hal)->output_latency(dev).value_or(ca::OutputLatency{});
    ours = double(l.device) + l.safety_offset + l.stream + (*hal)->buffer_frame_size(dev).value_or(0);
  }
  (void)(*hal)->stop(dev, *id);
  (void)(*hal)->destroy_io_proc(dev, *id);
  double aplay = double(peer_setup_value("aplay", "/dev/zero", "buffer_size"));
  state.counters["ours_frames"] = ours;
  state.counters["ours_ms"] = ours / 48.0;
  state.counters["aplay_frames"] = aplay;
  state.counters["aplay_ms"] = aplay / 48.0;
  state.counters["ratio"] = aplay > 0 ? ours / aplay : 0;
}

snd_pcm_t* open_source(qa::SampleFormat f) {
  (void)config_path();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "bench_sink", SND_PCM_STREAM_CAPTURE, 0) < 0) return nullptr;
  if (snd_pcm_set_params(pcm, alsa_of(f), SND_PCM_ACCESS_RW_INTERLEAVED, kChannels, 48000, 0,
                         unsigned(kPeriod * 3 * 1'000'000ull / 48000)) < 0 ||
      snd_pcm_start(pcm) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

// The null PCM's capture side, a period there at every step.
class SourcePort final : public qa::PcmPort {
 public:
  explicit SourcePort(snd_pcm_t* pcm) : pcm_(pcm) {}
  long avail() noexcept override { return kPeriod; }
  int wait(int) noexcept override { return 1; }
  long write(const unsigned char*, qa::FrameCount) noexcept override { return -EINVAL; }
  long read(unsigned char* data, qa::FrameCount frames) noexcept override {
    return long(snd_pcm_readi(pcm_, data, frames));
  }
  int prepare() noexcept override { return snd_pcm_prepare(pcm_); }
  int start() noexcept override { return 0; }

 private:
  snd_pcm_t* pcm_;
};

// An input proc as cheap as can be: it looks at every sample once.
qor_ca_status take(qor_ca_object, const qor_ca_time_stamp*, const qor_ca_buffer_list* in,
                   const qor_ca_time_stamp*, qor_ca_buffer_list*, const qor_ca_time_stamp*, void* sum) {
  const auto* s = static_cast<const float*>(in->buffers[0].data);
  std::size_t n = in->buffers[0].bytes / 4;
  float acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc += s[i];
  *static_cast<float*>(sum) += acc;
  return 0;
}

void BM_IoLoopCapturePeriod(benchmark::State& state) {
  auto f = qa::SampleFormat(state.range(0));
  snd_pcm_t* pcm = open_source(f);
  if (pcm == nullptr) {
    state.SkipWithError("cannot open bench_sink for capture");
    return;
  }
  SourcePort port(pcm);
  qa::IoConfig cfg;
  cfg.in_channels = kChannels;
  cfg.period = kPeriod;
  cfg.in_buffer = kPeriod * 3;
  cfg.in_format = f;
  float sum = 0;
  qa::ProcSlot slots[qa::kMaxIoProcs];
  slots[0].fn.store(take);
  slots[0].client.store(&sum);
  slots[0].input.store(true);
  slots[0].started.store(true);
  qa::IoEvents events;
  qa::IoLoop loop(nullptr, &port, cfg, slots, events);
  for (auto _ : state) benchmark::DoNotOptimize(loop.step());
  benchmark::DoNotOptimize(sum);
  state.SetLabel(std::string(qa::format_name(f)));
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kPeriod);
  snd_pcm_close(pcm);
}

// The floor: what arecord does per chunk, a read of a period in the
// device's format.
void BM_BareReadPeriod(benchmark::State& state) {
  auto f = qa::SampleFormat(state.range(0));
  snd_pcm_t* pcm = open_source(f);
  if (pcm == nullptr) {
    state.SkipWithError("cannot open bench_sink for capture");
    return;
  }
  std::vector<unsigned char> period(std::size_t(kPeriod) * kChannels * qa::sample_bytes(f), 1);
  for (auto _ : state) benchmark::DoNotOptimize(snd_pcm_readi(pcm, period.data(), kPeriod));
  state.SetLabel(std::string(qa::format_name(f)));
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kPeriod);
  snd_pcm_close(pcm);
}

// The peer: arecord reading the same PCM at the same period into /dev/null.
void BM_ArecordPeriod(benchmark::State& state) {
  double ns = 0;
  for (auto _ : state) ns = peer_cpu_per_period("arecord", "/dev/null");
  if (ns < 0) state.SkipWithError("arecord failed");
  state.counters["cpu_ns_per_period"] = ns;
  state.SetLabel("FLOAT_LE");
}

// The latency the library adds to input: the device's input latency and
// safety offset, the first input stream's latency, and the period that must
// be there before a proc sees it; beside arecord's period on the same PCM.
void BM_InputLatency(benchmark::State& state) {
  (void)config_path();
  auto hal = ca::mac::CoreAudio::open({QOR_ALSA_HAL_LIBRARY, QOR_ALSA_HAL_LIBRARY});
  if (!hal) {
    state.SkipWithError(hal.error().message().c_str());
    return;
  }
  ca::ObjectId dev = 0;
  for (ca::ObjectId id : (*hal)->devices().value_or(std::vector<ca::ObjectId>{}))
    if ((*hal)->uid(id).value_or("") == "bench_sink") dev = id;
  struct Quiet final : ca::InputIoProc {
    void io(const ca::TimeStamp&, const ca::Input&) noexcept override {}
  };
  ca::InputHal& in = **hal;
  auto id = in.create_input_io_proc(dev, std::make_shared<Quiet>());
  if (!id || !in.start(dev, *id)) {
    state.SkipWithError("cannot start bench_sink's input");
    return;
  }
  double ours = 0;
  for (auto _ : state) {
    auto l = in.input_latency(dev).value_or(ca::InputLatency{});
    ours = double(l.device) + l.safety_offset + l.stream + in.buffer_frame_size(dev).value_or(0);
  }
  (void)in.stop(dev, *id);
  (void)in.destroy_input_io_proc(dev, *id);
  // arecord's input reaches it a period at a time.
  double arecord = double(peer_setup_value("arecord", "/dev/null", "period_size"));
  state.counters["ours_frames"] = ours;
  state.counters["ours_ms"] = ours / 48.0;
  state.counters["arecord_frames"] = arecord;
  state.counters["arecord_ms"] = arecord / 48.0;
  state.counters["ratio"] = arecord > 0 ? ours / arecord : 0;
}

}  // namespace

BENCHMARK(BM_IoLoopCapturePeriod)
    ->Arg(int(qa::SampleFormat::Float32))
    ->Arg(int(qa::SampleFormat::S32))
    ->Arg(int(qa::SampleFormat::S16));
BENCHMARK(BM_BareReadPeriod)
    ->Arg(int(qa::SampleFormat::Float32))
    ->Arg(int(qa::SampleFormat::S32))
    ->Arg(int(qa::SampleFormat::S16));
BENCHMARK(BM_ArecordPeriod)->Iterations(1);
BENCHMARK(BM_InputLatency)->Iterations(1);

BENCHMARK(BM_IoLoopPeriod)
    ->Arg(int(qa::SampleFormat::Float32))
    ->Arg(int(qa::SampleFormat::S32))
    ->Arg(int(qa::SampleFormat::S16));
BENCHMARK(BM_BareWritePeriod)
    ->Arg(int(qa::SampleFormat::Float32))
    ->Arg(int(qa::SampleFormat::S32))
    ->Arg(int(qa::SampleFormat::S16));
BENCHMARK(BM_AplayPeriod)->Iterations(1);
BENCHMARK(BM_OutputLatency)->Iterations(1);

BENCHMARK_MAIN();
