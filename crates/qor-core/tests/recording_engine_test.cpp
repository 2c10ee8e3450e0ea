// Recording end to end: the engine on ALSA's own plugins with a default
// device that captures a known signal from a file; takes started, cut and
// stopped over the wire and read back by libsndfile; refusals; takes whose
// files cannot be made or written; an engine killed mid-take whose take the
// next engine recovers and reports once.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#ifdef QOR_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "control_fixture.hpp"
#include "qor_capture/journal.hpp"
#include "qor_capture/recover.hpp"
#include "qor_capture/wav.hpp"
#include "qor_ffi/machine.hpp"

namespace recording_engine_test {

using namespace control_fixture;
using namespace std::chrono_literals;

// The captured signal, exact in 16-bit PCM: frame i holds (v, -v).
float signal_at(std::uint64_t i) { return static_cast<float>(static_cast<int>((i * 7) % 2000) - 1000) / 1024.0f; }

/// An engine whose default ALSA device captures `input` (float stereo at
/// 48 kHz, the signal above), in a home folder the test may hand to a later engine.
struct RecEngine {
  RecEngine(const fs::path& root, const std::string& pcm, std::vector<std::pair<std::string, std::string>> env = {}) {
    const fs::path conf = root / "asound.conf";
    std::ofstream(conf) << "pcm.sink {\n  type null\n}\npcm.!default {\n  " << pcm << "\n}\n";
    Options o;
    o.env = {{"QOR_VHAL_PATH", QOR_ALSA_HAL_LIBRARY}, {"ALSA_CONFIG_PATH", conf.string()}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    port = start_on_own_machine(engine, root, {"--use-dummy-device"}, {}, o);
  }
  ~RecEngine() {
    if (engine) {
      engine->signal(SIGTERM);
      engine->wait();
    }
  }
  void kill() {
    engine->signal(SIGKILL);
    engine->wait();
    engine.reset();
  }
  std::optional<Engine> engine;
  std::uint16_t port = 0;
};

std::string capture_pcm(const fs::path& input) {
  return fmt::format("type file\n  slave.pcm \"sink\"\n  file \"/dev/null\"\n  infile \"{}\"\n  format raw",
                     input.string());
}

/// The next notice about a take (the engine's other notices are passed over).
std::optional<Value> take_notice(Client& c, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto n = c.event("projectNotice", std::max(left, std::chrono::milliseconds(1)));
    if (!n) return std::nullopt;
    if (at(*n, "kind").get_string().value_or("").starts_with("take")) return n;
  }
  return std::nullopt;
}

/// The take notice the last request let go, if any: a system read, which
/// lets none go, answers after whatever that request published.
std::optional<Value> released_take_notice(Client& c) {
  (void)c.ok("system.version");
  for (auto n = c.event("projectNotice", 0ms); n; n = c.event("projectNotice", 0ms))
    if (at(*n, "kind").get_string().value_or("").starts_with("take")) return n;
  return std::nullopt;
}

/// A take's temporary chunk in `takes` whose last checkpoint (the header's
/// data size, written about once a second) covers `seconds` of the 48 kHz
/// stereo 16-bit take, or nothing before the time runs out.
std::optional<fs::path> checkpointed(const fs::path& takes, double seconds, std::chrono::milliseconds limit = 20s) {
  const qor_capture::wav::WavFormat f{48000, 2, qor_capture::wav::SampleFormat::Pcm16};
  const auto want = static_cast<std::uint64_t>(seconds * f.rate) * f.block_align();
  std::optional<fs::path> found;
  (void)eventually(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(takes, ec)) {
          if (!e.path().string().ends_with(".wav.tmp")) continue;
          std::ifstream in(e.path(), std::ios::binary);
          in.seekg(f.data_size_at());
          unsigned char b[4] = {};
          if (!in.read(reinterpret_cast<char*>(b), 4)) continue;
          std::uint64_t size = 0;
          for (int i = 3; i >= 0; --i) size = (size << 8) | std::uint64_t{b[i]};
          if (size >= want && size != 0xFFFFFFFFu) found = e.path();
        }
        return found.has_value();
      },
      limit);
  return found;
}

/// Waits until the capture thread has recovered: a start is then refused for its folder, not as pending.
bool recovered(Client& c) {
  return eventually(
      [&] {
        const Value env = c.call_text("audio.startRecording", R"({"outputDir":"rel"})");
        return at(at(at(env, "error"), "data"), "errorCode") != Value("RECOVERY_PENDING");
      },
      10s);
}

/// A tmpfs of `size` at `at`, read-only when asked, in a mount namespace of
/// this test's own that the engines it starts inherit; unmounted when it goes.
struct Volume {
  Volume(const fs::path& p, const char* size, bool read_only) : at(p) {
    fs::create_directories(at);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = fmt::format("no mount namespace here: {}", std::strerror(errno));
    } else if (::mount("qor-test", at.c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) != 0) {
      why = fmt::format("no tmpfs mount: {}", std::strerror(errno));
    } else if (read_only && ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      why = fmt::format("no read-only remount: {}", std::strerror(errno));
    }
  }
  ~Volume() { ::umount2(at.c_str(), MNT_DETACH); }
  /// Mounts it again with the tmpfs `options`, read-only when asked; false with the cause given.
  bool remount(const std::string& options, bool read_only) {
    unsigned long flags = MS_REMOUNT;
    if (read_only) flags |= MS_RDONLY;
    if (::mount(nullptr, at.c_str(), nullptr, flags, options.c_str()) == 0) return true;
    ADD_FAILURE() << "remount " << at << " " << options << ": " << std::strerror(errno);
    return false;
  }
  fs::path at;
  std::optional<std::string> why;  ///< why there is no such volume
};

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream f(input, std::ios::binary);
    std::vector<float> s(2 * 48000 * 30);
    for (std::size_t i = 0; i < s.size() / 2; ++i) {
      s[2 * i] = signal_at(i);
      s[2 * i + 1] = -signal_at(i);
    }
    f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 4));
  }
  TempDir dir;
  fs::path input = dir.path / "input.raw";
  fs::path takes = dir.path / "takes";

  /// A take into the good folder, stopped once a checkpoint covers some of
  /// it: its one chunk holds the captured signal exactly.
  void take_records_exactly(Client& c);

  Value start(Client& c) { return start_in(c, takes); }
  Value start_in(Client& c, const fs::path& folder) {
    return c.call("audio.startRecording",
                  Value(qor_json::Object{{"outputDir", Value(folder.string())}, {"channels", Value(2)}}));
  }
};

#ifdef QOR_HAVE_SNDFILE
/// The frames of a take file as libsndfile reads them.
std::vector<float> read_take(const fs::path& p, int& channels, int& rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) return {};
  channels = info.channels;
  rate = info.samplerate;
  sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  std::vector<float> s(static_cast<std::size_t>(info.frames * info.channels));
  s.resize(static_cast<std::size_t>(sf_readf_float(f, s.data(), info.frames) * info.channels));
  sf_close(f);
  return s;
}

/// Where in the signal `s` starts (searched over its first 2000 frames), checked
/// sample for sample with `gain` applied within one 16-bit step.
std::optional<std::uint64_t> matches_signal(const std::vector<float>& s, float gain,
                                            std::optional<std::uint64_t> from) {
  if (s.size() < 2) return std::nullopt;
  const float tol = 1.5f / 32768.0f;
  std::optional<std::uint64_t> at = from;
  for (std::uint64_t k = 0; !at && k < 2000; ++k) {
    if (std::fabs(s[0] - gain * signal_at(k)) <= tol && std::fabs(s[2] - gain * signal_at(k + 1)) <= tol &&
        std::fabs(s[4] - gain * signal_at(k + 2)) <= tol)
      at = k;
  }
  if (!at) return std::nullopt;
  for (std::size_t i = 0; i < s.size() / 2; ++i) {
    const float want = gain * signal_at(*at + i);
    if (std::fabs(s[2 * i] - want) > tol || std::fabs(s[2 * i + 1] + want) > tol) {
      ADD_FAILURE() << "frame " << i << " differs: " << s[2 * i] << " vs " << want;
      return std::nullopt;
    }
  }
  return *at;
}
#endif

/// Numbered input: frame i carries its number i < 2^20 as (i % 1024, -(i / 1024)) / 1024,
/// exact in 16-bit PCM, so a take file tells which frames of the input it holds.
void write_numbered(const fs::path& p, std::size_t frames) {
  std::ofstream f(p, std::ios::binary);
  std::vector<float> s(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = static_cast<float>(i % 1024) / 1024.0f;
    s[2 * i + 1] = -static_cast<float>((i / 1024) % 1024) / 1024.0f;
  }
  f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 4));
}

/// The first input frame a take file holds and its frame count, when every
/// frame is the one after the frame before it (a failure names the first that is not).
std::optional<std::pair<std::uint64_t, std::uint64_t>> numbered_run(const fs::path& p) {
#ifdef QOR_HAVE_SNDFILE
  int channels = 0, rate = 0;
  const auto s = read_take(p, channels, rate);
  EXPECT_EQ(channels, 2) << p;
  if (channels != 2 || s.size() < 2) return std::nullopt;
  auto number = [&](std::size_t f) {
    const auto lo = static_cast<std::int64_t>(std::lround(s[2 * f] * 1024.0f));
    const auto hi = static_cast<std::int64_t>(std::lround(-s[2 * f + 1] * 1024.0f));
    return static_cast<std::uint64_t>(hi * 1024 + lo);
  };
  const std::uint64_t first = number(0);
  for (std::size_t f = 1; f < s.size() / 2; ++f) {
    if (number(f) != first + f) {
      ADD_FAILURE() << p << ": frame " << f << " is input frame " << number(f) << ", not " << first + f;
      return std::nullopt;
    }
  }
  return std::make_pair(first, static_cast<std::uint64_t>(s.size() / 2));
#else
  (void)p;
  return std::make_pair(std::uint64_t{0}, std::uint64_t{0});
#endif
}

/// A finished chunk's file holds exactly its span of the captured signal.
void holds_signal(const Value& chunk) {
#ifdef QOR_HAVE_SNDFILE
  int channels = 0, rate = 0;
  const auto s = read_take(fs::path(std::string(at(chunk, "filePath").get_string().value_or(""))), channels, rate);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 48000);
  EXPECT_GT(s.size(), 0u);
  EXPECT_EQ(s.size() / 2, at(chunk, "recorderSampleEnd").get_u64().value_or(0) -
                              at(chunk, "recorderSampleStart").get_u64().value_or(0));
  EXPECT_TRUE(matches_signal(s, 1.0f, std::nullopt)) << "the chunk holds the captured signal";
#else
  (void)chunk;
#endif
}

void Recording::take_records_exactly(Client& c) {
  const Value started = start(c);
  ASSERT_NE(started.find("result"), nullptr) << text_of(started);
  ASSERT_TRUE(checkpointed(takes, 0.1));
  const Value stopped = c.ok("audio.stopRecording");
  const auto chunk = c.event("recording.chunkFinalized", 10s);
  ASSERT_TRUE(chunk) << "stop " << text_of(stopped);
  EXPECT_EQ(at(stopped, "finalChunkPath"), at(*chunk, "filePath")) << "stop " << text_of(stopped);
  EXPECT_EQ(chunk->find("interrupted"), nullptr) << text_of(*chunk);
  holds_signal(*chunk);
}

TEST_F(Recording, TakesAreCutAtMarksAndHoldTheCapturedSignal) {
  RecEngine e(dir.path, capture_pcm(input));
  ASSERT_NE(e.port, 0);
  Client c(e.port);
  const Value devices = c.ok("audio.listInputDevices");
  ASSERT_EQ(at(devices, "devices").get_array()->size(), 1u);
  EXPECT_EQ(at(item(at(devices, "devices"), 0), "deviceId"), Value("default"));
  EXPECT_EQ(at(c.ok("audio.setInputGain", R"({"db":-6})"), "db"), Value(-6.0));
  Value started;
  ASSERT_TRUE(eventually(
      [&] {
        started = start(c);
        return started.find("result") != nullptr;  // RECOVERY_PENDING until the capture thread has recovered
      },
      10s))
      << text_of(started);
  const std::string token(*at(at(started, "result"), "takeToken").get_string());
  EXPECT_EQ(token.size(), 16u);
  // The mark cuts a first chunk that holds some of the signal.
  ASSERT_TRUE(checkpointed(takes, 0.1));
  EXPECT_EQ(at(c.ok("audio.markRecordingChunkBoundary"), "success"), Value(true));
  const auto first = c.event("recording.chunkFinalized", 10s);
  ASSERT_TRUE(first);
  // A second take cannot start while this one records.
  EXPECT_EQ(text_of(at(start(c), "error")),
            R"({"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"Recorder is already active"})");
  // The first chunk is no longer a temporary: the one checkpointed is the second.
  ASSERT_TRUE(checkpointed(takes, 0.1)) << "the second chunk holds some of the signal before the stop";
  const Value stopped = c.ok("audio.stopRecording");
  const auto second = c.event("recording.chunkFinalized", 10s);
  ASSERT_TRUE(second) << "stop " << text_of(stopped);
  EXPECT_EQ(at(*first, "chunkIndex"), Value(1));
  EXPECT_EQ(at(*second, "chunkIndex"), Value(2));
  EXPECT_EQ(at(*second, "recorderSampleStart"), at(*first, "recorderSampleEnd")) << "the chunks follow each other";
  EXPECT_EQ(at(stopped, "finalChunkPath"), at(*second, "filePath"))
      << "stop " << text_of(stopped) << "\nlast chunk " << text_of(*second);
  EXPECT_EQ(at(stopped, "recorderSampleEnd"), at(*second, "recorderSampleEnd"));
  EXPECT_EQ(text_of(c.ok("audio.stopRecording")), text_of(c.ok("audio.stopRecording"))) << "nothing left to stop";
  EXPECT_EQ(at(c.ok("audio.stopRecording"), "finalChunkPath"), Value(""));
#ifdef QOR_HAVE_SNDFILE
  const float gain = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  std::optional<std::uint64_t> from;
  for (const Value* chunk : {&*first, &*second}) {
    int channels = 0, rate = 0;
    const auto s = read_take(fs::path(std::string(*at(*chunk, "filePath").get_string())), channels, rate);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(s.size() / 2, at(*chunk, "recorderSampleEnd").get_u64().value_or(0) -
                                at(*chunk, "recorderSampleStart").get_u64().value_or(0));
    const auto got = matches_signal(s, gain, from);
    ASSERT_TRUE(got) << "the take holds the captured signal";
    from = *got + s.size() / 2;
  }
#endif
  // Told chunks leave no sidecar behind.
  for (const auto& f : fs::directory_iterator(takes)) EXPECT_EQ(f.path().extension(), ".wav") << f.path();
}

TEST_F(Recording, RefusalsCarryTheirCodes) {
  RecEngine e(dir.path, capture_pcm(input));
  ASSERT_NE(e.port, 0);
  Client c(e.port);
  ASSERT_TRUE(recovered(c));
  fs::create_directories(dir.path / ".Cache");
  struct Case {
    std::string params;
    std::string code;
    std::string message;
  };
  for (const Case& k : std::vector<Case>{
           {R"({"channels":2})", "INTERNAL_ERROR", "outputDir is required"},
           {R"({"outputDir":"rel/takes"})", "PATH_REFUSED",
            "The output directory is refused: rel/takes is not an absolute path"},
           {fmt::format(R"({{"outputDir":"{}/.Cache/takes"}})", dir.path.string()), "OUTPUT_DIR_RESERVED",
            fmt::format("The output directory is refused: {}/.Cache/takes is under a .cache/ directory",
                        dir.path.string())},
           {fmt::format(R"({{"outputDir":"{}","sampleRate":"x"}})", takes.string()), "INVALID_PARAMS",
            "Invalid params: [json.exception.type_error.302] type must be number, but is string"},
       }) {
    SCOPED_TRACE(k.params);
    const Value env = c.call_text("audio.startRecording", k.params);
    ASSERT_NE(env.find("error"), nullptr) << text_of(env);
    EXPECT_EQ(at(at(at(env, "error"), "data"), "errorCode"), Value(k.code));
    EXPECT_EQ(at(at(env, "error"), "message"), Value(k.message));
  }
  EXPECT_FALSE(fs::exists(dir.path / ".Cache" / "takes")) << "a refused folder is not made";
  // A gain is judged as it would be stored, a 32-bit float: beyond it, the gain held stays.
  EXPECT_EQ(text_of(c.ok("audio.setInputGain", R"({"db":-3.5})")), R"({"db":-3.5,"success":true})");
  for (const char* db : {"1e39", "-1e39"})
    EXPECT_EQ(
        error_of(c.call_text("audio.setInputGain", fmt::format(R"({{"db":{}}})", db))),
        R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /db: a finite number of dB"})")
        << db;
  EXPECT_EQ(text_of(c.ok("audio.getInputGain")), R"({"db":-3.5})");
  // A device that cannot be opened.
  TempDir other;
  RecEngine none(other.path, "type hw\n  card 7");
  ASSERT_NE(none.port, 0);
  Client d(none.port);
  Value env;
  ASSERT_TRUE(eventually(
      [&] {
        env = d.call_text("audio.startRecording", fmt::format(R"({{"outputDir":"{}"}})", takes.string()));
        return at(at(at(env, "error"), "data"), "errorCode") != Value("RECOVERY_PENDING");
      },
      10s));
  EXPECT_EQ(at(at(at(env, "error"), "data"), "errorCode"), Value("INTERNAL_ERROR")) << text_of(env);
  EXPECT_TRUE(at(at(env, "error"), "message").get_string().value_or("").starts_with("Failed to open input device: "))
      << text_of(env);
}

// A start whose first file cannot be made is refused and leaves nothing
// behind: nothing records, and the next take into a good folder records.
TEST_F(Recording, AStartWhoseFileCannotBeMadeIsRefusedAndTheRecorderStaysFree) {
  Volume read_only(dir.path / "ro", "64k", true);
  RecEngine e(dir.path, capture_pcm(input));
  ASSERT_NE(e.port, 0);
  Client c(e.port);
  ASSERT_TRUE(recovered(c));
  struct Case {
    std::string what;
    fs::path folder;
    std::string message;
  };
  std::vector<Case> cases{
      {"a folder name the takes-in-flight journal cannot hold", dir.path / "nl\nx",
       "Failed to create output file: a journal path is absolute, one line, a take-\u2026.wav.tmp"}};
  // The volume's free space is what a take needs only in a build that lets a test say so.
  std::optional<std::string> skipped = read_only.why;
  if (!kLabHooks) skipped = "a build without lab hooks has no QOR_LAB_RECORD_FREE_BYTES";
  if (!skipped)
    cases.push_back({"a volume that takes no writes", read_only.at,
                     "Failed to create output file: Read-only file system (os error 30)"});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Value env = start_in(c, k.folder);
    EXPECT_EQ(at(at(at(env, "error"), "data"), "errorCode"), Value("INTERNAL_ERROR")) << text_of(env);
    EXPECT_EQ(at(at(env, "error"), "message"), Value(k.message)) << text_of(env);
    EXPECT_TRUE(fs::is_directory(k.folder) && fs::is_empty(k.folder)) << "no take file, sidecar or part is left";
    EXPECT_EQ(at(c.ok("audio.stopRecording"), "finalChunkPath"), Value("")) << "nothing records";
    take_records_exactly(c);
    if (HasFatalFailure()) return;
  }
  if (skipped) GTEST_SKIP() << "the read-only volume: " << *skipped;
}

// A take whose volume fills past its preallocation ends as an I/O error: its
// chunk is finalised with what was written, exactly, and says why it ended;
// the recorder is free at once for the next take.
TEST_F(Recording, ATakeWhoseVolumeFillsEndsAndFreesTheRecorder) {
  if (!lab_hook("QOR_LAB_RECORD_PREALLOC_BYTES")) return;
  Volume small(dir.path / "small", "512k", false);
  if (small.why) GTEST_SKIP() << *small.why;
  // Take files grow 128 KiB at a time: the volume is full after about two seconds.
  RecEngine e(dir.path, capture_pcm(input), {{"QOR_LAB_RECORD_PREALLOC_BYTES", "131072"}});
  ASSERT_NE(e.port, 0);
  Client c(e.port);
  ASSERT_TRUE(recovered(c));
  const Value started = start_in(c, small.at);
  ASSERT_NE(started.find("result"), nullptr) << text_of(started);
  const auto chunk = c.event("recording.chunkFinalized", 20s);
  ASSERT_TRUE(chunk) << "the take ended by the full volume is told";
  EXPECT_EQ(at(*chunk, "interrupted"), Value("ioError")) << text_of(*chunk);
  EXPECT_EQ(at(*chunk, "chunkIndex"), Value(1));
  EXPECT_EQ(at(*chunk, "recorderSampleStart"), Value(0));
  holds_signal(*chunk);
  // Started as soon as the notice is in: the ended take no longer holds the recorder.
  take_records_exactly(c);
}

TEST_F(Recording, ATakeCutShortByAKilledEngineIsRecoveredAndReportedOnce) {
  std::string tmp;
  {
    RecEngine e(dir.path, capture_pcm(input));
    ASSERT_NE(e.port, 0);
    Client c(e.port);
    ASSERT_TRUE(eventually([&] { return start(c).find("result") != nullptr; }, 10s));
    // Killed once a checkpoint covers more than the half second the recovery must find.
    const auto part = checkpointed(takes, 0.6);
    ASSERT_TRUE(part);
    tmp = part->string();
    e.kill();
  }
  ASSERT_TRUE(fs::exists(tmp));
  std::optional<Value> notice;
  {
    RecEngine e(dir.path, capture_pcm(input));
    ASSERT_NE(e.port, 0);
    Client c(e.port);
    // Recovery notices wait for a client's request, but not for the system
    // reads: those leave them to the request behind. Read as lines, so that
    // where the notice falls among the answers shows which request let it go.
    // A last system read answers after whatever the request before it let go:
    // without the notice by then, recovery had not finished, and the
    // requests go again.
    auto raw = wire_client::connect_tcp(e.port);
    wire_client::Reader rr(raw.get());
    ASSERT_TRUE(eventually(
        [&] {
          EXPECT_TRUE(wire_client::send_all(raw.get(), R"({"jsonrpc":"2.0","id":1,"method":"system.version"})"
                                                       "\n"
                                                       R"({"jsonrpc":"2.0","id":2,"method":"system.methods"})"
                                                       "\n"
                                                       R"({"jsonrpc":"2.0","id":3,"method":"audio.getInputGain"})"
                                                       "\n"
                                                       R"({"jsonrpc":"2.0","id":4,"method":"system.version"})"
                                                       "\n"));
          bool answered = false;
          for (;;) {
            auto line = rr.line(30s);
            if (!line) return false;
            auto v = qor_json::parse(*line);
            if (!v) return false;
            if (v->find("id") != nullptr) {
              if (at(*v, "id") == Value(4)) return false;
              answered |= at(*v, "id") == Value(3);
              continue;
            }
            if (at(*v, "method") != Value("event.projectNotice")) continue;
            const Value& n = at(*v, "params");
            if (!at(n, "kind").get_string().value_or("").starts_with("take")) continue;
            EXPECT_TRUE(answered) << "a held notice went out behind a system read: " << *line;
            notice = n;
            return true;
          }
        },
        60s));
    EXPECT_EQ(at(*notice, "kind"), Value("takeRecovered"));
    EXPECT_EQ(at(*notice, "originalPath"), Value(tmp));
    EXPECT_EQ(at(*notice, "filePath"), Value(tmp.substr(0, tmp.size() - 4)));
    EXPECT_EQ(at(*notice, "sha256").get_string().value_or("").size(), 64u);
    EXPECT_EQ(at(*notice, "channels"), Value(2));
    EXPECT_GT(at(*notice, "durationMs").get_double().value_or(0), 500.0);
    // The line is written: the engine's graceful stop runs its acknowledgement
    // before the recording side stops, so the next engine has nothing to report.
  }
#ifdef QOR_HAVE_SNDFILE
  int channels = 0, rate = 0;
  const auto s = read_take(fs::path(std::string(*at(*notice, "filePath").get_string())), channels, rate);
  EXPECT_EQ(s.size() / 2,
            static_cast<std::size_t>(std::llround(at(*notice, "durationMs").get_double().value_or(0) * 48)));
  EXPECT_TRUE(matches_signal(s, 1.0f, std::nullopt)) << "the recovered take holds the captured signal";
#endif
  {
    RecEngine e(dir.path, capture_pcm(input));
    ASSERT_NE(e.port, 0);
    Client c(e.port);
    ASSERT_TRUE(recovered(c));
    EXPECT_FALSE(take_notice(c, 1s)) << "reported once";
  }
}

TEST_F(Recording, AStoppedTakeLeavesNothingInTheJournal) {
  const fs::path journal = dir.path / "home" / "Library" / "Application Support" / "qor-core" / "takes-in-flight";
  fs::path delivered;
  {
    RecEngine e(dir.path, capture_pcm(input));
    ASSERT_NE(e.port, 0);
    Client c(e.port);
    ASSERT_TRUE(eventually([&] { return start(c).find("result") != nullptr; }, 10s));
    // Some input reaches the take before it is stopped.
    ASSERT_TRUE(
        eventually([&] { return at(c.ok("audio.getInputLevel"), "peakLinear").get_double().value_or(0) > 0; }, 10s));
    const Value stopped = c.ok("audio.stopRecording");
    const auto chunk = c.event("recording.chunkFinalized", 10s);
    ASSERT_TRUE(chunk) << "stop " << text_of(stopped);
    delivered = fs::path(std::string(at(*chunk, "filePath").get_string().value_or("")));
    EXPECT_EQ(at(stopped, "finalChunkPath"), Value(delivered.string()))
        << "stop " << text_of(stopped) << "\nchunk " << text_of(*chunk);
    // The engine joins its client threads, which post the told chunk's clean-up,
    // before it drains the capture side: once it has ended, that clean-up has run.
  }
  for (const auto& f : fs::directory_iterator(takes)) EXPECT_EQ(f.path().extension(), ".wav") << f.path();
  EXPECT_EQ(slurp(journal), "") << "a delivered take is settled";
  // The user moves the delivered take away: later engines have nothing to say about it.
  fs::create_directories(dir.path / "moved");
  fs::rename(delivered, dir.path / "moved" / delivered.filename());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RecEngine e(dir.path, capture_pcm(input));
    ASSERT_NE(e.port, 0);
    Client c(e.port);
    ASSERT_TRUE(recovered(c));
    // Held notices go out behind the request that found recovery finished, so before this answer.
    (void)c.ok("audio.getInputGain");
    for (const Value& ev : c.events)
      EXPECT_FALSE(at(at(ev, "params"), "kind").get_string().value_or("").starts_with("take")) << text_of(ev);
  }
  EXPECT_EQ(slurp(journal), "");
}

TEST_F(Recording, TakesWaitWhileInterruptedTakesAreRecovered) {
  namespace qc = qor_capture;
  fs::create_directories(takes);
  if (!qc::recover::on_boot_volume(takes)) GTEST_SKIP() << "the take folder is not on the boot volume";
  // A take of 2 GiB (a sparse file) left by an engine of this boot: its repair hashes all of it.
  const fs::path tmp = takes / "take-big-001.wav.tmp";
  {
    auto w = qc::wav::WavWriter::create_logged(tmp, {48000, 2, qc::wav::SampleFormat::Pcm16});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(std::vector<float>(2, 0.5f)));
    ASSERT_TRUE(w->checkpoint());
  }
  fs::resize_file(tmp, 2ull << 30);
  qc::journal::Sidecar sc;
  sc.take_id = "take-big";
  sc.created_at = "big";
  sc.bit_depth = 16;
  sc.boot_session = qor_ffi::os::boot_id();
  sc.volume = qc::recover::volume_identity(takes);
  ASSERT_TRUE(qc::journal::write_sidecar(fs::path(tmp.string() + ".json"), sc));
  const fs::path machine = dir.path / "home" / "Library" / "Application Support" / "qor-core";
  fs::create_directories(machine);
  std::ofstream(machine / "takes-in-flight") << tmp.string() << "\n";

  RecEngine e(dir.path, capture_pcm(input));
  ASSERT_NE(e.port, 0);
  Client c(e.port);
  const Value env = start(c);
  EXPECT_EQ(
      text_of(at(env, "error")),
      R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"RECOVERY_PENDING"},"message":"Recovery of interrupted takes has not finished; retry"})");
  std::optional<Value> notice;
  ASSERT_TRUE(eventually(
      [&] {
        (void)c.ok("audio.getInputGain");
        notice = released_take_notice(c);
        return notice.has_value();
      },
      60s));
  EXPECT_EQ(at(*notice, "kind"), Value("takeRecovered"));
  EXPECT_EQ(at(*notice, "filePath"), Value((takes / "take-big-001.wav").string()));
  EXPECT_TRUE(start(c).find("result")) << "takes are accepted once recovery finished";
}

/// The take notices a client has been sent once recovery has finished: held
/// notices go out behind the request that finds recovery finished, so before
/// the answer to the next one.
std::vector<Value> recovery_notices(Client& c) {
  std::vector<Value> out;
  if (!recovered(c)) {
    ADD_FAILURE() << "recovery did not finish";
    return out;
  }
  (void)c.ok("audio.getInputGain");
  for (auto n = c.event("projectNotice", 0ms); n; n = c.event("projectNotice", 0ms))
    if (at(*n, "kind").get_string().value_or("").starts_with("take")) out.push_back(std::move(*n));
  return out;
}

/// The notice about the take file `tmp`, when there is exactly one.
std::optional<Value> notice_of(const std::vector<Value>& notices, const fs::path& tmp) {
  std::optional<Value> found;
  for (const Value& n : notices) {
    const Value& path = at(n, "kind") == Value("takeRecovered") ? at(n, "originalPath") : at(n, "filePath");
    if (path != Value(tmp.string())) continue;
    EXPECT_FALSE(found) << "told twice: " << text_of(n);
    found = n;
  }
  return found;
}

// A take that ends on its own and leaves its last chunk for recovery (the
// chunk after a mark cannot be made: its volume has no inode left, or its
// folder is gone, so the chunk before it cannot be finalised either) says
// why it ended with that chunk's notice, as a finalised last chunk does; a
// stop already waiting is told that the chunk could not be finalised, a
// later one gets the answer of an ended take; the recorder is free at once.
TEST_F(Recording, ATakeThatEndsOnItsOwnWithItsLastChunkLeftSaysWhy) {
  if (!lab_hook("QOR_LAB_RECORD_PREALLOC_BYTES")) return;
  // The volume's root, the first chunk's file and its sidecar take every inode.
  Volume full(dir.path / "full", "16m,nr_inodes=3", false);
  Volume full_too(dir.path / "full-too", "16m,nr_inodes=3", false);
  if (full.why) GTEST_SKIP() << *full.why;
  RecEngine e(dir.path, capture_pcm(input), {{"QOR_LAB_RECORD_PREALLOC_BYTES", "131072"}});
  ASSERT_NE(e.port, 0);
  Client c(e.port);
  ASSERT_TRUE(recovered(c));
  struct Row {
    std::string what;
    fs::path folder;
    bool removed;  ///< the folder is removed before the mark
    bool waiting;  ///< the stop is sent with the mark
  };
  for (const Row& row : std::vector<Row>{{"no inode for the next chunk", full.at, false, false},
                                         {"the folder removed before the mark", dir.path / "gone", true, false},
                                         {"no inode for the next chunk, a stop waiting", full_too.at, false, true}}) {
    SCOPED_TRACE(row.what);
    fs::create_directories(row.folder);
    const Value started = start_in(c, row.folder);
    ASSERT_NE(started.find("result"), nullptr) << text_of(started);
    ASSERT_TRUE(checkpointed(row.folder, 0.1));
    if (row.removed) fs::remove_all(row.folder);
    std::optional<Value> stopped;
    if (row.waiting) {
      const auto answers = c.pipeline({{"audio.markRecordingChunkBoundary", "{}"}, {"audio.stopRecording", "{}"}});
      stopped = answers[1];
    } else {
      EXPECT_EQ(at(c.ok("audio.markRecordingChunkBoundary"), "success"), Value(true));
    }
    const auto notice = take_notice(c, 20s);
    ASSERT_TRUE(notice) << "the take's end is told";
    EXPECT_EQ(at(*notice, "kind"), Value("takeFinalizeFailed")) << text_of(*notice);
    EXPECT_EQ(at(*notice, "chunkIndex"), Value(1)) << text_of(*notice);
    const std::string tmp(at(*notice, "tmpPath").get_string().value_or(""));
    EXPECT_EQ(fs::path(tmp).parent_path(), row.folder) << text_of(*notice);
    EXPECT_TRUE(tmp.ends_with("-001.wav.tmp")) << text_of(*notice);
    if (row.waiting) {
      // Ended by the stop or on its own first: the stop waits for the last chunk either way.
      if (notice->find("interrupted") != nullptr) {
        EXPECT_EQ(at(*notice, "interrupted"), Value("ioError"));
      }
      const Value& error = at(*stopped, "error");
      EXPECT_EQ(at(at(error, "data"), "errorCode"), Value("RECORDING_FAILED")) << text_of(*stopped);
      EXPECT_EQ(at(at(at(error, "data"), "details"), "why"), Value("finalizeFailed")) << text_of(*stopped);
      EXPECT_EQ(at(at(at(error, "data"), "details"), "tmpPath"), Value(tmp)) << text_of(*stopped);
      EXPECT_EQ(at(error, "message"),
                Value(fmt::format("The final chunk could not be finalized: {}", *at(*notice, "why").get_string())));
    } else {
      EXPECT_EQ(at(*notice, "interrupted"), Value("ioError")) << text_of(*notice);
      const Value later = c.ok("audio.stopRecording");
      EXPECT_EQ(at(later, "finalChunkPath"), Value("")) << text_of(later);
      EXPECT_EQ(at(later, "recorderSampleStart"), Value(-1)) << text_of(later);
    }
    EXPECT_FALSE(c.event("recording.chunkFinalized", 0ms)) << "no chunk of the take was finalised";
    take_records_exactly(c);
    if (HasFatalFailure()) return;
  }
}

// A take whose recovery meets a cause that passes (its volume has no inode
// for the final name, or takes no writes) is kept for the next start, which
// recovers it exactly once the cause has gone; a take file that cannot be
// made whole is told unrecoverable once and let go.
TEST_F(Recording, ATakeWhoseRecoveryMeetsACauseThatPassesIsRecoveredOnceItPasses) {
  if (!lab_hook("QOR_LAB_RECORD_PREALLOC_BYTES")) return;
  Volume full(dir.path / "full", "16m,nr_inodes=3", false);
  Volume closed(dir.path / "closed", "16m", false);
  if (full.why) GTEST_SKIP() << *full.why;
  const fs::path numbered = dir.path / "numbered.raw";
  write_numbered(numbered, 48000 * 20);
  const std::vector<std::pair<std::string, std::string>> env{{"QOR_LAB_RECORD_PREALLOC_BYTES", "131072"}};
  fs::path left, cut;
  {
    RecEngine e(dir.path, capture_pcm(numbered), env);
    ASSERT_NE(e.port, 0);
    Client c(e.port);
    ASSERT_TRUE(recovered(c));
    // A take whose last chunk is left: the volume has no inode for the chunk after the mark.
    ASSERT_NE(start_in(c, full.at).find("result"), nullptr);
    ASSERT_TRUE(checkpointed(full.at, 0.1));
    (void)c.ok("audio.markRecordingChunkBoundary");
    const auto notice = take_notice(c, 20s);
    ASSERT_TRUE(notice);
    ASSERT_EQ(at(*notice, "kind"), Value("takeFinalizeFailed")) << text_of(*notice);
    left = std::string(at(*notice, "tmpPath").get_string().value_or(""));
    // A take cut short by a killed engine, on a volume that then takes no writes.
    Value started;
    ASSERT_TRUE(eventually(
        [&] {
          started = start_in(c, closed.at);
          return started.find("result") != nullptr;
        },
        10s))
        << text_of(started);
    const auto part = checkpointed(closed.at, 0.3);
    ASSERT_TRUE(part);
    cut = *part;
    e.kill();
  }
  ASSERT_TRUE(closed.remount("", true));
  // A take file whose header and sidecar are both garbage, listed beside them.
  const fs::path junk = dir.path / "junk" / "take-junk-001.wav.tmp";
  fs::create_directories(junk.parent_path());
  std::ofstream(junk) << std::string(200, 'x');
  std::ofstream(junk.string() + ".json") << "{not a sidecar";
  const fs::path journal = dir.path / "home" / "Library" / "Application Support" / "qor-core" / "takes-in-flight";
  std::ofstream(journal, std::ios::app) << junk.string() << "\n";
  // The notices an engine started on the takes tells of their recovery, all in `told`.
  const auto recovered_by_a_start = [&](std::string& told) {
    RecEngine e(dir.path, capture_pcm(numbered), env);
    if (e.port == 0) {
      [] { FAIL() << "the engine did not start"; }();
      return std::vector<Value>{};
    }
    Client c(e.port);
    auto notices = recovery_notices(c);
    for (const auto& n : notices) told += text_of(n) + "\n";
    return notices;
  };
  {
    std::string told;
    const auto notices = recovered_by_a_start(told);
    if (HasFatalFailure()) return;
    SCOPED_TRACE(told);
    EXPECT_EQ(notices.size(), 3u);
    struct Told {
      const fs::path& tmp;
      const char* kind;
      const char* why;
    };
    const Told told_of[] = {{left, "takeUnreachable", "No space left on device (os error 28)"},
                            {cut, "takeUnreachable", "Read-only file system (os error 30)"},
                            {junk, "takeUnrecoverable", "neither the header nor the sidecar is usable"}};
    for (const Told& t : told_of) {
      SCOPED_TRACE(t.tmp);
      const auto n = notice_of(notices, t.tmp);
      ASSERT_TRUE(n);
      EXPECT_EQ(text_of(*n), text_of(Value(qor_json::Object{{"filePath", Value(t.tmp.string())},
                                                            {"kind", Value(t.kind)},
                                                            {"why", Value(t.why)}})));
    }
  }
  ASSERT_TRUE(full.remount("nr_inodes=64", false));
  ASSERT_TRUE(closed.remount("", false));
  {
    std::string told;
    const auto notices = recovered_by_a_start(told);
    if (HasFatalFailure()) return;
    SCOPED_TRACE(told);
    EXPECT_EQ(notices.size(), 2u) << "the unrecoverable take was told once";
    for (const fs::path& tmp : {left, cut}) {
      SCOPED_TRACE(tmp);
      const auto n = notice_of(notices, tmp);
      ASSERT_TRUE(n);
      EXPECT_EQ(at(*n, "kind"), Value("takeRecovered")) << text_of(*n);
      const std::string final_path = tmp.string().substr(0, tmp.string().size() - 4);
      EXPECT_EQ(at(*n, "filePath"), Value(final_path)) << text_of(*n);
      const auto run = numbered_run(final_path);
      ASSERT_TRUE(run);
      if (run->second > 0) {
        EXPECT_EQ(run->second,
                  static_cast<std::uint64_t>(std::llround(at(*n, "durationMs").get_double().value_or(0) * 48)));
      }
      EXPECT_GT(at(*n, "durationMs").get_double().value_or(0), 50.0) << text_of(*n);
    }
  }
}

// A start sent in the write of a stop waits for the stopped take's end,
// within the answer time-out, and records the next take: each take holds
// the input exactly, the second after the first.
TEST_F(Recording, AStartSentWithTheStopWaitsForTheTakesEndAndRecords) {
  const fs::path numbered = dir.path / "numbered.raw";
  write_numbered(numbered, 48000 * 20);
  RecEngine e(dir.path, capture_pcm(numbered));
  ASSERT_NE(e.port, 0);
  Client c(e.port);
  ASSERT_TRUE(recovered(c));
  const fs::path second = dir.path / "second";
  const Value started = start(c);
  ASSERT_NE(started.find("result"), nullptr) << text_of(started);
  ASSERT_TRUE(checkpointed(takes, 0.1));
  auto [lines, ids] =
      c.lines_of({{"audio.stopRecording", "{}"},
                  {"audio.startRecording",
                   text_of(Value(qor_json::Object{{"outputDir", Value(second.string())}, {"channels", Value(2)}}))}});
  c.send_text(lines);
  const Value restarted = c.answer(ids[1]);
  ASSERT_NE(restarted.find("result"), nullptr) << text_of(restarted);
  EXPECT_NE(at(at(restarted, "result"), "takeToken"), at(at(started, "result"), "takeToken"));
  EXPECT_TRUE(c.answers.contains(ids[0])) << "the stop was answered first";
  const Value stopped = at(c.answer(ids[0]), "result");
  const auto first = c.event("recording.chunkFinalized", 0ms);
  ASSERT_TRUE(first) << "the stopped take's chunk was told before the next take started";
  EXPECT_EQ(at(stopped, "finalChunkPath"), at(*first, "filePath")) << text_of(stopped);
  EXPECT_EQ(first->find("interrupted"), nullptr) << text_of(*first);
  ASSERT_TRUE(checkpointed(second, 0.1));
  const Value stopped_too = c.ok("audio.stopRecording");
  const auto next = c.event("recording.chunkFinalized", 10s);
  ASSERT_TRUE(next) << text_of(stopped_too);
  EXPECT_EQ(at(stopped_too, "finalChunkPath"), at(*next, "filePath"));
  const auto a = numbered_run(std::string(at(*first, "filePath").get_string().value_or("")));
  const auto b = numbered_run(std::string(at(*next, "filePath").get_string().value_or("")));
  ASSERT_TRUE(a && b);
#ifdef QOR_HAVE_SNDFILE
  EXPECT_GT(a->second, 0u);
  EXPECT_GT(b->second, 0u);
  EXPECT_GE(b->first, a->first + a->second) << "the second take follows the first";
#endif
}

TEST_F(Recording, InputDevicesMonitoringAndSilence) {
  // The null device captures exact zeros.
  RecEngine e(dir.path, "type null");
  ASSERT_NE(e.port, 0);
  Client c(e.port);
  EXPECT_EQ(text_of(c.ok("audio.getCurrentInputDevice")), R"({"deviceId":null,"label":null})");
  EXPECT_EQ(text_of(c.ok("audio.setInputDevice", R"({"deviceId":"default"})")), R"({"known":true,"success":true})");
  EXPECT_EQ(text_of(c.ok("audio.getCurrentInputDevice")), R"({"deviceId":"default","label":"default"})");
  EXPECT_EQ(text_of(c.ok("audio.setInputDevice", R"({"deviceId":"nothing-here"})")),
            R"({"known":false,"success":true})");
  EXPECT_EQ(text_of(c.ok("audio.setInputDevice", R"({"deviceId":""})")), R"({"known":true,"success":true})");
  EXPECT_EQ(text_of(c.ok("audio.stopInputMonitoring")), R"({"success":true})") << "nothing is open";
  EXPECT_EQ(text_of(c.ok("audio.startInputMonitoring")), R"({"success":true})");
  EXPECT_TRUE(eventually([&] { return at(c.ok("audio.getInputLevel"), "active") == Value(true); }, 5s));
  const auto silent = c.event("inputSilent", 10s);
  ASSERT_TRUE(silent);
  EXPECT_EQ(text_of(*silent), R"({"deviceId":"default","reason":"exactZeros"})");
  EXPECT_FALSE(c.event("inputSilent", 2s)) << "once per opened device";
  EXPECT_EQ(text_of(c.ok("audio.stopInputMonitoring")), R"({"success":true})");
  EXPECT_EQ(at(c.ok("audio.getInputLevel"), "active"), Value(false));
  EXPECT_EQ(text_of(c.ok("audio.canRecordWithRouting", R"({"inputDeviceId":"default","outputDeviceId":"default"})")),
            R"({"canRecord":true,"clockRelation":"sameDevice","reason":"same_device_shared_clock"})");
  EXPECT_EQ(
      text_of(at(c.call_text("recording.adopt", R"({"takeToken":"0123456789abcdef"})"), "error")),
      R"({"code":-32603,"data":{"details":{"takeToken":"0123456789abcdef"},"errorCode":"TAKE_UNKNOWN"},"message":"No take with that takeToken can be adopted"})");
}

}  // namespace recording_engine_test
