// Decode throughput per format beside libsndfile's sf_readf_float on the same
// files, and the store's load of a 32 MiB WAV (read, hash, decode, wire)
// beside `cat` piped into `sha256sum`. The files are written at start into a
// temporary folder and read from the page cache by both sides.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef QOR_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "qor_audio/decode/frames.hpp"
#include "qor_audio/decode/header.hpp"
#include "qor_audio/store/store.hpp"
#include "qor_ffi/digest.hpp"
#include "qor_ffi/locked_region.hpp"

namespace fs = std::filesystem;
namespace d = qor_audio::decode;
namespace s = qor_audio::store;

namespace {

// Must stay a multiple of 4800, because `format_file` writes whole blocks of that many frames:
// 480000 makes 100 blocks. Both decode benchmarks also report this count as the items of one
// iteration.
constexpr int kFrames = 48000 * 10;  // ten seconds of stereo at 48 kHz

fs::path folder() {
  static const fs::path dir = [] {
    // `mkdtemp` replaces the X's in place, so the template has to be a writable array. The static
    // initialiser runs once, which gives every caller the same folder.
    char tmpl[] = "/tmp/qor-audio-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

/// Ours: open, read the first bytes, parse, then read the data in 256 KiB
/// pieces (as the stream thread reads chunks) and push each through the
/// incremental decoder into planes.
std::size_t decode_ours(const fs::path& p, std::vector<std::uint8_t>& piece, std::vector<float>& planes) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  std::uint8_t prefix[4096];
  const auto n = ::pread(fd, prefix, sizeof prefix, 0);
  // `src` keeps only a view of `prefix` and does not own `fd`, so both must last until the final
  // read below.
  d::PrefixFileSource src(fd, std::span(prefix, static_cast<std::size_t>(n)), static_cast<std::uint64_t>(st.st_size));
  auto h = d::parse_header(src);
  if (!h) std::abort();
  const std::size_t frames = h->frames, c = h->fmt.channels;
  // Plane k starts at k × frames. The size is fixed before the decoder is built because `push`
  // fails for an output whose length differs from the expected count given here.
  planes.resize(frames * c);
  d::DataDecoder dec(h->fmt, c, frames, planes.size());
  // A piece need not end on a frame boundary: with 6-byte stereo 24-bit frames, 262144 bytes hold
  // 43690 frames and leave 4 bytes, which wait in the decoder's carry for the next push.
  piece.resize(262144);
  for (std::uint64_t at = 0; at < h->data_bytes;) {
    // The last piece is shorter. For stereo 16-bit, 1920000 data bytes give seven full pieces and
    // one of 84992.
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), h->data_bytes - at));
    if (!src.read_exact_at(h->data_offset + at, std::span(piece.data(), len))) std::abort();
    if (!dec.push(std::span(piece.data(), len), planes)) std::abort();
    at += len;
  }
  ::close(fd);
  return dec.written();
}

#ifdef QOR_HAVE_SNDFILE

struct Format {
  const char* name;
  int sf;
};
// The benchmarks pick an entry by its index, so the `DenseRange(0, 9)` registrations must change
// along with the length of this table.
const Format kFormats[] = {
    {"wav_u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},     {"wav_i16", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"wav_i24", SF_FORMAT_WAV | SF_FORMAT_PCM_24},    {"wav_i32", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
    {"wav_f32", SF_FORMAT_WAV | SF_FORMAT_FLOAT},     {"wav_f64", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
    {"rf64_i24", SF_FORMAT_RF64 | SF_FORMAT_PCM_24},  {"aiff_i16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"aiff_i24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},  {"aifc_f32", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
};

fs::path format_file(int i) {
  const fs::path p = folder() / (std::string(kFormats[i].name) + ".snd");
  // The first benchmark to need a format writes it; later calls reuse the file, so both decoders
  // read identical bytes.
  if (fs::exists(p)) return p;
  SF_INFO info{};
  info.channels = 2;
  info.samplerate = 48000;
  info.format = kFormats[i].sf;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  std::vector<double> buf(2 * 4800);
  std::uint32_t x = 1;
  for (int done = 0; done < kFrames; done += 4800) {
    // The top 24 bits of `x` scale to [0, 1), then to [-0.8, 0.8), which stays inside full scale
    // for the integer formats. The fixed seed gives every format the same signal.
    for (auto& v : buf) x = x * 1664525u + 1013904223u, v = (double(x >> 8) / double(1u << 24) - 0.5) * 1.6;
    sf_writef_double(f, buf.data(), 4800);
  }
  sf_close(f);
  return p;
}

void BM_DecodeOurs(benchmark::State& state) {
  const fs::path p = format_file(static_cast<int>(state.range(0)));
  state.SetLabel(kFormats[state.range(0)].name);
  // Both buffers live outside the loop, so after the first iteration the resizes in `decode_ours`
  // find the capacity already there.
  std::vector<std::uint8_t> data;
  std::vector<float> planes;
  for (auto _ : state) benchmark::DoNotOptimize(decode_ours(p, data, planes));
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_DecodeLibsndfile(benchmark::State& state) {
  const fs::path p = format_file(static_cast<int>(state.range(0)));
  state.SetLabel(kFormats[state.range(0)].name);
  std::vector<float> out(std::size_t(kFrames) * 2);
  for (auto _ : state) {
    // libsndfile wants a cleared info struct when opening for reading. Opening and closing stay
    // inside the timed loop because `decode_ours` pays for them too.
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    benchmark::DoNotOptimize(sf_readf_float(f, out.data(), info.frames));
    sf_close(f);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(BM_DecodeOurs)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLibsndfile)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

#endif  // QOR_HAVE_SNDFILE

/// A 32 MiB stereo 16-bit WAV and its hash.
struct Big {
  fs::path path;
  s::Hash hash;
};

const Big& big() {
  static const Big b = [] {
    // Leaves room for the 44-byte header, so the whole file is exactly 32 MiB; the 33554388 data
    // bytes are 8388597 whole 4-byte frames.
    const std::uint32_t data = (32u << 20) - 44;
    std::vector<std::uint8_t> file(44 + data);
    std::uint32_t x = 7;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    for (std::size_t i = 44; i < file.size(); ++i) x = x * 1664525u + 1013904223u, file[i] = std::uint8_t(x >> 24);
    const std::uint8_t head[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                   1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a'};
    // Copies the header up to the data size field. The two sizes, at offsets 4 and 40, are patched
    // in next in host byte order, which has to be little-endian for WAV.
    std::memcpy(file.data(), head, 40);
    const std::uint32_t riff = static_cast<std::uint32_t>(file.size() - 8);
    std::memcpy(file.data() + 4, &riff, 4);
    std::memcpy(file.data() + 40, &data, 4);
    Big out{folder() / "big.wav", {}};
    // The temporary stream closes at the end of this statement, so the file is flushed before a
    // benchmark opens it.
    std::ofstream(out.path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    qor_ffi::digest::Sha256 sha;
    sha.update(file.data(), file.size());
    out.hash = std::move(sha).finalize();
    return out;
  }();
  return b;
}

void BM_StoreLoad32MiB(benchmark::State& state) {
  const Big& b = big();
  s::StoreConfig c;
  // Both limits sit far above the roughly 64 MiB the file decodes to. It has to become resident,
  // since the wait loop below has no exit for a streamed entry.
  c.wire_budget = 1u << 30;
  c.resident_limit = 1u << 30;
  c.pressure = [] { return std::optional<int>(1); };
  auto store = s::AudioStore::start_notifying(std::move(c), nullptr);
  for (auto _ : state) {
    (void)(*store)->acquire(b.hash, b.path, s::SampleKind::Clip);
    for (;;) {
      (*store)->poll();
      // Looked up again after each poll, because it is `poll` that applies the worker threads'
      // receipts and so changes the state.
      const auto* st = (*store)->state(b.hash);
      if (st && std::holds_alternative<s::StateResident>(*st)) break;
      if (st && std::holds_alternative<s::StateFailed>(*st)) std::abort();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Untimed, the hold is given back and polling goes on until no resident bytes remain;
    // otherwise the next `acquire` could find the earlier buffer instead of loading.
    state.PauseTiming();
    (*store)->release(b.hash);
    while ((*store)->resident_bytes() != 0) (*store)->poll(), std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(32u << 20));
}

void BM_CatSha256sum32MiB(benchmark::State& state) {
  const Big& b = big();
  const std::string cmd = "cat '" + b.path.string() + "' | sha256sum > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) std::abort();
  state.SetBytesProcessed(state.iterations() * std::int64_t(32u << 20));
}

/// The same, with the file's pages dropped from the system cache before each
/// run, as the store's loader drops them when it opens a file.
void BM_CatSha256sum32MiBCold(benchmark::State& state) {
  const Big& b = big();
  const std::string cmd = "cat '" + b.path.string() + "' | sha256sum > /dev/null";
  for (auto _ : state) {
    // Keeps the cache drop out of the measured time; a zero offset and length cover the whole
    // file.
    state.PauseTiming();
    const int fd = ::open(b.path.c_str(), O_RDONLY);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(32u << 20));
}

/// The floor of a resident load on this machine: mapping and first writing
/// the 64 MiB of planes that a 32 MiB stereo 16-bit file decodes into.
void BM_FreshPages64MiB(benchmark::State& state) {
  const std::size_t n = 64u << 20;
  for (auto _ : state) {
    auto r = qor_ffi::os::LockedRegion::map(n);
    // Writing every byte makes the kernel back each page, a cost that mapping alone may put off.
    std::memset(r->data(), 1, n);
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(n));
}

/// The same with transparent huge pages asked for, as the store maps planes.
void BM_FreshHugePages64MiB(benchmark::State& state) {
  const std::size_t n = 64u << 20;
  for (auto _ : state) {
    auto r = qor_ffi::os::LockedRegion::map(n);
    (void)::madvise(r->data(), r->mapped_len(), MADV_HUGEPAGE);
    // The huge page advice has to precede this first write, since the page faults it causes are
    // what choose the page size.
    std::memset(r->data(), 1, n);
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(n));
}

// Wall time is used for this group because the store works on its own threads and the shell
// pipeline in child processes, whose CPU time the benchmark thread's clock would miss.
BENCHMARK(BM_FreshPages64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FreshHugePages64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreLoad32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatSha256sum32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatSha256sum32MiBCold)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With an error code, a failed removal does not throw. If no benchmark ran, `folder()` creates
  // the directory here just to remove it.
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
