// Whole-command runs of qor-audio-tool beside sox doing the same job on a
// 10-minute stereo 48 kHz 16-bit file, the two run in turn; each pair's
// counters give both medians and their ratio.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qor_audio_tool/wav.hpp"

namespace {

// Times whole commands, from fork to exit, for our tool and a peer program on the same generated
// audio. Jobs are written as argument lists with the placeholders IN, OUT and MINUTE, which `pair`
// has resolved to real paths before its timed loop starts. The input files are built on first use
// and kept in function-local statics, so making them stays outside the measurements. Both sides
// write to the same out.wav, and main removes the folder at the end.
const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("qat-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    const std::uint32_t rate = 48000;
    const std::size_t frames = std::size_t{rate} * 600;
    std::vector<float> s(frames * 2);
    // 48000 * 600 is 28.8 million frames, so 57.6 million interleaved floats.
    std::mt19937 rng(1);
    // The fixed seed makes the noise repeat from run to run.
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / rate;
      // The envelope swings between 0.05 and 0.55; with the noise a sample stays within 0.6, so
      // the 16-bit file does not clip.
      const float env = static_cast<float>(0.3 + 0.25 * std::sin(2 * M_PI * 0.5 * t));
      s[2 * i] = env * static_cast<float>(std::sin(2 * M_PI * 220 * t)) + noise(rng);
      s[2 * i + 1] = env * static_cast<float>(std::sin(2 * M_PI * 330 * t)) + noise(rng);
    }
    qor::wav::write_atomic(d / "in.wav", s, rate, 2, 16, false);
    return d;
  }();
  return dir;
}

// Returns wall-clock seconds, or -1 when the command did not exit with 0. The pointers in argv
// lead into `args`, which is a copy and outlives the exec.
double run_process(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Done in the child, so that the commands' output does not mix with the benchmark's report.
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
    // Interleaved stereo: 48000 * 60 * 2 = 5760000 samples are the first minute.
    w.samples.resize(std::size_t{48000} * 60 * 2);
    const auto p = bench_dir() / "minute.wav";
    qor::wav::write_atomic(p, w.samples, w.sample_rate, w.channels, 16, false);
    return p;
  }();
  return path;
}

// Replaces an argument only when it equals a placeholder as a whole. The minute file is made when
// a job first names it.
std::vector<std::string> resolve(std::vector<std::string> args) {
  const std::string in = (bench_dir() / "in.wav").string();
  const std::string out = (bench_dir() / "out.wav").string();
  for (auto& a : args) {
    if (a == "IN") a = in;
    if (a == "OUT") a = out;
    if (a == "MINUTE") a = minute_file().string();
  }
  return args;
}

// Takes a copy because it sorts, and needs at least one value. With five runs it is the third
// smallest, so one slow run does not move it; an even count averages the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Our job and its peer's, run alternately so that both meet the same load
// on the shared machine; the iteration time is ours, the counters give both
// medians and their ratio.
void pair(benchmark::State& state, std::vector<std::string> ours, std::vector<std::string> peer) {
  ours = resolve(std::move(ours));
  peer = resolve(std::move(peer));
  std::vector<double> a, b;
  for (auto _ : state) {
    const double ta = run_process(ours);
    const double tb = run_process(peer);
    // Durations are never negative, so a negative one marks a failed job. Returning here leaves
    // the counters unset.
    if (ta < 0 || tb < 0) {
      state.SkipWithError(ta < 0 ? "our job failed" : "the peer's job failed");
      return;
    }
    a.push_back(ta);
    b.push_back(tb);
    state.SetIterationTime(ta);
  }
  state.counters["ours_ms"] = median(a) * 1000;
  state.counters["peer_ms"] = median(b) * 1000;
  // Below 1 means that our job was the faster: 50 ms against 100 ms gives 0.5.
  state.counters["ratio"] = median(a) / median(b);
}

// `io` is false for jobs that name their files themselves, or that have no output, like loudness.
std::vector<std::string> tool(std::vector<std::string> job, bool io = true) {
  std::vector<std::string> args{QOR_AUDIO_TOOL_PATH};
  args.insert(args.end(), job.begin(), job.end());
  if (io) args.insert(args.end(), {"-i", "IN", "-o", "OUT"});
  return args;
}

std::vector<std::string> sox(std::vector<std::string> effect) {
  // -D turns off dithering, which sox could otherwise add as extra work; -V1 limits its messages
  // to failures.
  std::vector<std::string> args{"sox", "-D", "-V1", "IN", "OUT"};
  args.insert(args.end(), effect.begin(), effect.end());
  return args;
}

}  // namespace

// UseManualTime makes the benchmark report the time set in `pair`, so the peer's run is not
// counted in it.
#define QAT_PAIR(name, ours, peer) \
  BENCHMARK_CAPTURE(pair, name, ours, peer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond)

QAT_PAIR(gain, tool({"gain", "--db", "-3"}), sox({"gain", "-3"}));
// 0.7071 is 1/sqrt(2), the Q of a second-order Butterworth low-pass.
QAT_PAIR(filter, tool({"filter", "--type", "lowpass", "--cutoff-hz", "1000"}),
         sox({"lowpass", "1000", "0.7071067811865475q"}));
// sox takes seconds, so 1 ms and 100 ms become 0.001 and 0.1. Its curve has the same 4:1 ratio: 20
// dB above the threshold come out as 5, so 0 maps to -15.
QAT_PAIR(compress, tool({"compress", "--threshold", "-20", "--ratio", "4", "--attack", "1", "--release", "100"}),
         sox({"compand", "0.001,0.1", "-20,-20,0,-15"}));
QAT_PAIR(reverb, tool({"reverb", "--room-size", "0.5", "--damping", "0.5", "--wet-level", "0.33"}),
         sox({"reverb", "50", "50", "100"}));
QAT_PAIR(convert_best, tool({"convert", "--sample-rate", "44100", "--quality", "best"}),
         sox({"rate", "-v", "44100"}));
QAT_PAIR(convert_medium, tool({"convert", "--sample-rate", "44100", "--quality", "medium"}),
         sox({"rate", "-h", "44100"}));
// The master beside one loudness measurement of the same file (its floor:
// the master measures its input and every pass it writes).
QAT_PAIR(master, tool({"master", "--in", "IN", "--out", "OUT", "--target-lufs", "-9"}, false),
         tool({"loudness", "-i", "IN"}, false));

// The stretcher beside rubberband 3.1 (R2 engine, its default) on one minute.
QAT_PAIR(stretch_0_8,
         tool({"time-stretch", "-i", "MINUTE", "-o", "OUT", "--source-bpm", "100", "--target-bpm", "80"}, false),
         (std::vector<std::string>{"rubberband", "-q", "-T", "0.8", "MINUTE", "OUT"}));
// The brackets around the peer's vector keep the macro from splitting it at its commas.
QAT_PAIR(pitch_up_3, tool({"pitch-shift", "-i", "MINUTE", "-o", "OUT", "--semitones", "3"}, false),
         (std::vector<std::string>{"rubberband", "-q", "-p", "3", "MINUTE", "OUT"}));

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing after the results are out.
  std::filesystem::remove_all(bench_dir(), ec);
  return 0;
}
