// The engine on the ALSA device library, over configurations of ALSA's own
// plugins that the test writes: a default device that refuses, one that
// fails or leaves while playing (the engine goes on on the dummy device with
// its line and notice), and a default that is a file, where the test tone the
// engine plays comes back.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "control_fixture.hpp"
#include "qor_ffi/fd.hpp"

namespace alsa_engine_test {

using namespace control_fixture;
using namespace std::chrono_literals;

/// The master's left level as the engine reads it from its peak windows, in dB.
double master_db(Client& c) { return at(c.ok("masterMonitor.getLevels"), "leftDb").get_double().value_or(-200); }

/// The next device notice (the opening's other notices are passed over).
std::optional<Value> device_notice(Client& c, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto n = c.event("projectNotice", std::max(left, std::chrono::milliseconds(1)));
    if (!n) return std::nullopt;
    if (at(*n, "kind") != Value("clipsUnheard")) return n;
  }
  return std::nullopt;
}

/// An engine on the system default device through the ALSA library, with
/// `default` defined by `default_pcm` beside a null sink.
struct AlsaEngine {
  explicit AlsaEngine(const std::string& default_pcm)
      : conf(config_dir.path / "asound.conf"),
        core(write(conf, default_pcm), {{"QOR_VHAL_PATH", QOR_ALSA_HAL_LIBRARY}, {"ALSA_CONFIG_PATH", conf.string()}},
             false),
        c(core.port()) {}

  static std::vector<std::string> write(const fs::path& conf, const std::string& default_pcm) {
    rewrite(conf, "pcm.sink {\n  type null\n}\npcm.!default {\n  " + default_pcm + "\n}\n");
    return {"--audio-device", "default"};
  }
  /// Replaced whole (a new file), so ALSA reads it afresh.
  static void rewrite(const fs::path& conf, const std::string& text) {
    const fs::path tmp = conf.string() + ".new";
    std::ofstream(tmp) << text;
    fs::rename(tmp, conf);
  }
  /// The first standard-error line that starts with `prefix`.
  std::optional<std::string> err_line(std::string_view prefix, std::chrono::milliseconds limit = 5s) {
    return core.engine().wait_err([&](const std::string& l) { return l.starts_with(prefix); }, limit);
  }
  bool tone_plays() {
    const Value tone = c.ok("audio.testTone");
    return at(tone, "success") == Value(true) && eventually([&] { return master_db(c) > -10; }, 5s);
  }

  TempDir config_dir;
  fs::path conf;
  Core core;
  Client c;
};

TEST(AlsaEngine, ADefaultThatRefusesFallsBackToTheDummyDeviceAndPlays) {
  // At the engine's start: no client is there yet to be told, the line says it.
  {
    AlsaEngine e("type hw\n  card 7");
    ASSERT_TRUE(e.core.started);
    const auto line = e.err_line("qor-core: the audio device \"default\" is refused: ");
    ASSERT_TRUE(line) << "no refusal line";
    EXPECT_TRUE(line->ends_with("; playing on the dummy device")) << *line;
    EXPECT_NE(line->find("('!dev')"), std::string::npos) << "the library's reason: " << *line;
    EXPECT_TRUE(e.tone_plays());
  }
  // When it is to start playing: the configuration now sends the default to
  // a card that is not there.
  AlsaEngine e("type plug\n  slave.pcm \"sink\"");
  ASSERT_TRUE(e.core.started);
  ASSERT_TRUE(e.err_line("qor-core: playing on "));
  AlsaEngine::rewrite(e.conf, "pcm.sink {\n  type null\n}\npcm.!default {\n  type hw\n  card 7\n}\n");
  EXPECT_TRUE(e.tone_plays());
  const auto notice = device_notice(e.c, 5s);
  ASSERT_TRUE(notice) << "no notice";
  EXPECT_EQ(text_of(*notice),
            R"({"device":"default","fallback":"dummy","kind":"deviceRefused","reason":"hal",)"
            R"~("why":"AudioDeviceStart failed: OSStatus 560227702 ('!dev')"})~");
  const auto line = e.err_line("qor-core: the audio device \"default\" is deviceRefused: ");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with("; playing on the dummy device")) << *line;
}

TEST(AlsaEngine, ADefaultThatGoesWhilePlayingIsGivenUpForTheDummyDevice) {
  struct Case {
    const char* what;
    std::string pcm;
    bool leaves;  // the configuration drops it once it plays
  };
  const Case cases[] = {
      {"its writes fail", "type file\n  slave.pcm \"sink\"\n  file \"/nonexistent-qor-dir/x.raw\"\n  format raw", false},
      {"it leaves the configuration", "type plug\n  slave.pcm \"sink\"", true},
  };
  for (const Case& k : cases) {
    AlsaEngine e(k.pcm);
    ASSERT_TRUE(e.core.started) << k.what;
    ASSERT_TRUE(e.err_line("qor-core: playing on ")) << k.what << ": the real device is opened";
    const Value tone = e.c.ok("audio.testTone");
    ASSERT_EQ(at(tone, "success"), Value(true)) << k.what;
    if (k.leaves) {
      // It leaves only once it has played a few periods.
      ASSERT_TRUE(eventually(
          [&] {
            const Value dev = at(at(e.c.ok("project.snapshot"), "schedule"), "device");
            return at(dev, "frames").get_u64().value_or(0) >= 2048;
          },
          10s))
          << k.what << ": the device never played";
      AlsaEngine::rewrite(e.conf, "pcm.sink {\n  type null\n}\n");
    }
    const auto notice = device_notice(e.c, 10s);
    ASSERT_TRUE(notice) << k.what << ": no notice";
    EXPECT_EQ(at(*notice, "kind"), Value("deviceLost")) << k.what << ": " << text_of(*notice);
    EXPECT_EQ(at(*notice, "reason"), Value("notAlive")) << k.what << ": " << text_of(*notice);
    EXPECT_EQ(at(*notice, "fallback"), Value("dummy")) << k.what;
    const auto line = e.err_line("qor-core: the audio device \"default\" is deviceLost: ");
    ASSERT_TRUE(line) << k.what;
    EXPECT_TRUE(line->ends_with("; playing on the dummy device")) << *line;
    // The tone goes on, on the dummy device.
    EXPECT_TRUE(eventually([&] { return master_db(e.c) > -10; }, 5s)) << k.what;
    EXPECT_EQ(at(e.c.ok("preview.getState"), "isPlaying"), Value(true)) << k.what;
  }
}

TEST(AlsaEngine, TheTestToneComesBackInAFileDefault) {
  TempDir out;
  const fs::path played = out.path / "played.raw";
  AlsaEngine e(fmt::format("type file\n  slave.pcm \"sink\"\n  file \"{}\"\n  format raw", played.string()));
  ASSERT_TRUE(e.core.started);
  const auto line = e.err_line("qor-core: playing on ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("48000 Hz, 512 frames, 2 channels"), std::string::npos) << *line;
  const Value tone = e.c.ok("audio.testTone");
  ASSERT_EQ(at(tone, "success"), Value(true));
  // A second of float stereo at 48 kHz, past whatever silence came first.
  std::vector<float> s;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string bytes = slurp(played);
        s.resize(bytes.size() / 4);
        if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 4);
        std::size_t first = 0;
        while (first < s.size() && s[first] == 0.0f) ++first;
        return s.size() >= first + 2 * 48000;
      },
      10s));
  e.c.ok("transport.stop");
  // The tone is a 440 Hz sine at 0.5 from phase 0; it plays at unity gain, so
  // the file holds it sample for sample from its first (zero) frame on, the
  // frame before the first that is not zero.
  std::size_t first = 0;
  while (first < s.size() && s[first] == 0.0f) ++first;
  const std::size_t start = first / 2 - 1;
  double phase = 0.0;
  for (std::size_t i = 0; i < 48000; ++i) {
    const auto want = static_cast<float>(0.5 * std::sin(2.0 * M_PI * phase));
    phase = (phase + 440.0 / 48000.0) - std::floor(phase + 440.0 / 48000.0);
    ASSERT_EQ(s[2 * (start + i)], want) << "frame " << i;
    ASSERT_EQ(s[2 * (start + i) + 1], want) << "frame " << i;
  }
}

/// The status section's device figures, read under its counter at 128.
struct Status {
  std::uint32_t device_latency = 0;
  std::uint64_t overloads = 0, late_calls = 0, publishes = 0;
};

std::optional<Status> status_of(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return std::nullopt;
  void* base = ::mmap(nullptr, 32768, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return std::nullopt;
  const auto* b = static_cast<const std::byte*>(base);
  auto counter = [&] {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(const_cast<std::byte*>(b) + 128))
        .load(std::memory_order_acquire);
  };
  std::optional<Status> out;
  for (int tries = 0; tries < 1000 && !out; ++tries) {
    const std::uint64_t before = counter();
    if (before & 1) continue;
    Status st;
    std::memcpy(&st.publishes, b + 136, 8);
    std::memcpy(&st.device_latency, b + 144, 4);
    std::memcpy(&st.overloads, b + 152, 8);
    std::memcpy(&st.late_calls, b + 320, 8);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (counter() == before) out = st;
  }
  ::munmap(base, 32768);
  return out;
}

TEST(AlsaEngine, TheRegionShowsTheDevicesLatencyAndAStalledCycleAsAnOverload) {
  // The file device writes into a pipe this test drains: while it stops
  // draining, the device's cycle stalls in its write.
  TempDir out;
  const fs::path fifo = out.path / "played.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  qor_ffi::Fd rd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(rd);
  std::atomic<bool> draining{true}, done{false};
  std::thread drain([&] {
    char buf[65536];
    while (!done.load()) {
      if (draining.load()) {
        if (::read(rd.get(), buf, sizeof buf) > 0) continue;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  {
    AlsaEngine e(fmt::format("type file\n  slave.pcm \"sink\"\n  file \"{}\"\n  format raw", fifo.string()));
    ASSERT_TRUE(e.core.started);
    ASSERT_TRUE(e.err_line("qor-core: playing on "));
    const std::string name(at(e.c.ok("system.telemetry"), "name").get_string().value_or(""));
    ASSERT_EQ(at(e.c.ok("audio.testTone"), "success"), Value(true));
    const Value metrics = e.c.ok("engine.getPerformanceMetrics");
    // The device's own latency: the output's whole latency less the block it is counted in.
    const auto whole = at(metrics, "outputLatencySamples").get_u64().value_or(0);
    const auto block = at(metrics, "bufferSizeSamples").get_u64().value_or(0);
    ASSERT_GT(whole, block);
    std::optional<Status> st;
    ASSERT_TRUE(eventually([&] {
      st = status_of(name);
      return st && st->device_latency != 0;
    }));
    EXPECT_EQ(st->device_latency, whole - block);
    EXPECT_EQ(st->overloads, 0u);
    // Stop draining; once the pipe is full the device's write waits, well
    // past the time its buffer lasts.
    draining = false;
    const int room = ::fcntl(rd.get(), F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    ASSERT_TRUE(eventually([&] {
      int queued = 0;
      return ::ioctl(rd.get(), FIONREAD, &queued) == 0 && queued >= room;
    }));
    std::this_thread::sleep_for(200ms);
    draining = true;
    EXPECT_TRUE(eventually([&] {
      st = status_of(name);
      return st && st->overloads >= 1;
    })) << "overloads "
        << (st ? st->overloads : 0);
    EXPECT_EQ(st->device_latency, whole - block) << "the same device plays on";
  }
  done = true;
  drain.join();
}

}  // namespace alsa_engine_test
