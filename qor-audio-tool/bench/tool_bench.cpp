// Whole-command runs of qor-audio-tool beside sox doing the same job on a
// 10-minute stereo 48 kHz 16-bit file. Each pair is measured in the same run;
// compare the two times of a pair as a ratio.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qor_audio_tool/wav.hpp"

namespace {

const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("qat-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    const std::uint32_t rate = 48000;
    const std::size_t frames = std::size_t{rate} * 600;
    std::vector<float> s(frames * 2);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / rate;
      const float env = static_cast<float>(0.3 + 0.25 * std::sin(2 * M_PI * 0.5 * t));
      s[2 * i] = env * static_cast<float>(std::sin(2 * M_PI * 220 * t)) + noise(rng);
      s[2 * i + 1] = env * static_cast<float>(std::sin(2 * M_PI * 330 * t)) + noise(rng);
    }
    qor::wav::write_atomic(d / "in.wav", s, rate, 2, 16, false);
    return d;
  }();
  return dir;
}

double run_process(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  const auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

// The first minute of the long file, for the stretcher jobs.
const std::filesystem::path& minute_file() {
  static const std::filesystem::path path = [] {
    qor::wav::WavData w = qor::wav::read(bench_dir() / "in.wav");
    w.samples.resize(std::size_t{48000} * 60 * 2);
    const auto p = bench_dir() / "minute.wav";
    qor::wav::write_atomic(p, w.samples, w.sample_rate, w.channels, 16, false);
    return p;
  }();
  return path;
}

void run_job(benchmark::State& state, std::vector<std::string> args) {
  const std::string in = (bench_dir() / "in.wav").string();
  const std::string out = (bench_dir() / "out.wav").string();
  for (auto& a : args) {
    if (a == "IN") a = in;
    if (a == "OUT") a = out;
    if (a == "MINUTE") a = minute_file().string();
  }
  for (auto _ : state) {
    double secs = run_process(args);
    if (secs < 0) {
      state.SkipWithError("the job failed");
      return;
    }
    state.SetIterationTime(secs);
  }
}

void ours(benchmark::State& state, std::vector<std::string> job) {
  std::vector<std::string> args{QOR_AUDIO_TOOL_PATH};
  args.insert(args.end(), job.begin(), job.end());
  args.insert(args.end(), {"-i", "IN", "-o", "OUT"});
  run_job(state, args);
}

void sox(benchmark::State& state, std::vector<std::string> effect, std::vector<std::string> out_opts = {}) {
  std::vector<std::string> args{"sox", "-D", "-V1", "IN"};
  args.insert(args.end(), out_opts.begin(), out_opts.end());
  args.push_back("OUT");
  args.insert(args.end(), effect.begin(), effect.end());
  run_job(state, args);
}

// A job of ours given whole (for commands whose flags differ from -i/-o).
void ours_args(benchmark::State& state, std::vector<std::string> job) {
  std::vector<std::string> args{QOR_AUDIO_TOOL_PATH};
  args.insert(args.end(), job.begin(), job.end());
  run_job(state, args);
}

// Another program's job given whole.
void peer(benchmark::State& state, std::vector<std::string> job) { run_job(state, job); }

}  // namespace

#define QAT_BENCH(name, fn, ...) \
  BENCHMARK_CAPTURE(fn, name, __VA_ARGS__)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond)

QAT_BENCH(gain, ours, {"gain", "--db", "-3"});
QAT_BENCH(gain, sox, {"gain", "-3"});
QAT_BENCH(filter, ours, {"filter", "--type", "lowpass", "--cutoff-hz", "1000"});
QAT_BENCH(filter, sox, {"lowpass", "1000", "0.7071067811865475q"});
QAT_BENCH(compress, ours, {"compress", "--threshold", "-20", "--ratio", "4", "--attack", "1", "--release", "100"});
QAT_BENCH(compress, sox, {"compand", "0.001,0.1", "-20,-20,0,-15"});
QAT_BENCH(reverb, ours, {"reverb", "--room-size", "0.5", "--damping", "0.5", "--wet-level", "0.33"});
QAT_BENCH(reverb, sox, {"reverb", "50", "50", "100"});
QAT_BENCH(convert, ours, {"convert", "--sample-rate", "44100", "--quality", "best"});
QAT_BENCH(convert, sox, {"rate", "-v", "44100"});
QAT_BENCH(convert_medium, ours, {"convert", "--sample-rate", "44100", "--quality", "medium"});
QAT_BENCH(convert_medium, sox, {"rate", "-h", "44100"});
// The master beside one loudness measurement of the same file (its floor:
// the master measures its input and every pass it writes).
QAT_BENCH(master, ours_args, {"master", "--in", "IN", "--out", "OUT", "--target-lufs", "-9"});
QAT_BENCH(master_floor_loudness, ours_args, {"loudness", "-i", "IN"});

// The stretcher beside rubberband 3.1 (R2 engine, its default) on one minute.
QAT_BENCH(stretch_0_8, ours_args,
          {"time-stretch", "-i", "MINUTE", "-o", "OUT", "--source-bpm", "100", "--target-bpm", "80"});
QAT_BENCH(stretch_0_8, peer, {"rubberband", "-q", "-T", "0.8", "MINUTE", "OUT"});
QAT_BENCH(pitch_up_3, ours_args, {"pitch-shift", "-i", "MINUTE", "-o", "OUT", "--semitones", "3"});
QAT_BENCH(pitch_up_3, peer, {"rubberband", "-q", "-p", "3", "MINUTE", "OUT"});

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  return 0;
}
