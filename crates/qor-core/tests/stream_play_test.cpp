// A clip from a file above the resident limit plays through its stream: the
// track's meter reads the tone past the file's resident head, falls silent
// after a stop, and reads it again after a start and after a seek.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "control_fixture.hpp"
#include "qor_package/hash.hpp"

namespace {

using namespace control_fixture;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
/// 200 s of 16-bit stereo: 38.4 MB, above the 32 MiB resident limit.
constexpr double kSeconds = 200.0;

/// The first track's meter record in the telemetry region, mapped read-only.
class TrackMeter {
 public:
  explicit TrackMeter(std::uint16_t port) {
    const int fd = ::shm_open(fmt::format("/qor-core-{}", port).c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    base_ = ::mmap(nullptr, 32768, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base_ == MAP_FAILED) base_ = nullptr;
  }
  ~TrackMeter() {
    if (base_) ::munmap(base_, 32768);
  }
  bool ok() const { return base_ != nullptr; }
  float peak() const {
    float v = 0;
    std::memcpy(&v, static_cast<const char*>(base_) + 1536, 4);
    return v;
  }

 private:
  void* base_ = nullptr;
};

class StreamedClip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    pkg = core.dir.path / "long.qorproject";
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Long"}})", pkg.string()));
    c.ok("project.close");
    const std::string bytes = sine_wav(kSeconds, 0.5);
    ASSERT_GT(bytes.size(), 33'554'432u);
    const std::string sha = qor_package::hash::sha256(bytes);
    const std::string source = "audio/" + sha + ".wav";
    { std::ofstream(pkg / source, std::ios::binary) << bytes; }
    auto manifest = *qor_json::parse(slurp(pkg / "manifest.json"));
    manifest.find("files")->get_object()->insert_or_assign(
        source, Value(qor_json::Object{{"sha256", Value(sha)}, {"size", Value(static_cast<std::uint64_t>(bytes.size()))}}));
    std::string text;
    ASSERT_TRUE(qor_json::write_pretty(text, manifest, qor_json::FloatForm::Canon));
    { std::ofstream(pkg / "manifest.json", std::ios::binary) << text; }
    c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    const std::string track(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Tone"}})", scene)).get_string().value_or(""));
    ASSERT_FALSE(track.empty());
    c.ok("intent.submit",
         fmt::format(R"({{"command":"audioClip.insert","params":{{"trackId":"{}","index":0,"clip":{{"id":"00000000-0000-4000-8000-0000000000c2","source":"{}","rate":48000,"startFrames":0,"offsetFrames":0,"lengthFrames":{},"gainDb":0,"meta":{{}}}}}}}})",
                     track, source, static_cast<std::uint64_t>(kSeconds * kRate)));
    // Four bars at 30 bpm: a loop of 32 s, far past the file's 2 s head.
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":30}})");
    c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  }

  Value schedule() { return at(c.ok("project.snapshot"), "schedule"); }
  double seconds() {
    return static_cast<double>(at(item(at(schedule(), "clocks"), 0), "pos").get_u64().value_or(0)) / kRate;
  }
  /// The tone's level at a clock position at least `from` seconds in (the
  /// head's 2 s, the meter's 1.5 s hold and its fall lie behind it).
  bool tone_heard_after(double from) {
    return eventually([&] { return seconds() >= from && meter.peak() > 0.45f && meter.peak() < 0.55f; }, 10s);
  }
  bool silent() {
    return eventually([&] { return meter.peak() < 0.001f; }, 8s);
  }

  Core core;
  Client c{core.port()};
  TrackMeter meter{core.port()};
  fs::path pkg;
};

TEST_F(StreamedClip, PlaysStopsStartsAndSeeksThroughItsStream) {
  ASSERT_TRUE(meter.ok());
  ASSERT_TRUE(
      eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }, 20s));
  EXPECT_EQ(at(schedule(), "loopFrames"), Value(std::uint64_t{32 * kRate}));

  c.ok("transport.play");
  EXPECT_TRUE(tone_heard_after(5.0)) << "at " << seconds() << " s: " << meter.peak();
  c.ok("transport.stop");
  EXPECT_TRUE(silent()) << meter.peak();

  // Started again, it goes on from where it stopped.
  const double stopped_at = seconds();
  c.ok("transport.play");
  EXPECT_TRUE(tone_heard_after(stopped_at + 0.5)) << "at " << seconds() << " s: " << meter.peak();

  // A seek while playing, past anything the stream had read.
  c.ok("transport.setPosition", R"({"seconds":20})");
  EXPECT_TRUE(eventually([&] { return seconds() >= 20.0 && seconds() < 24.0; }, 3s)) << seconds();
  // The meter's hold would carry the level over a silent second or two: 4 s on, only the stream can.
  EXPECT_TRUE(tone_heard_after(24.0)) << "at " << seconds() << " s: " << meter.peak();

  // A seek while stopped, then a start.
  c.ok("transport.stop");
  EXPECT_TRUE(silent());
  c.ok("transport.setPosition", R"({"seconds":12})");
  c.ok("transport.play");
  EXPECT_TRUE(eventually([&] { return seconds() >= 12.0 && seconds() < 16.0; }, 3s)) << seconds();
  EXPECT_TRUE(tone_heard_after(12.5)) << "at " << seconds() << " s: " << meter.peak();

  const auto realtime = at(schedule(), "realtime");
  EXPECT_EQ(at(realtime, "allocations"), Value(std::uint64_t{0}));
  c.ok("transport.stop");
  EXPECT_TRUE(silent());
}

}  // namespace
