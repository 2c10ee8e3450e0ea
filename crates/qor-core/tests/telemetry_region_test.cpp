// The telemetry region as a front-end reads it: mapped read-only by the name
// that "system.telemetry" gives, each section read under its sequence
// counter, the meter stamp matched against the announced layout generation.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "control_fixture.hpp"

namespace {

using namespace control_fixture;
using namespace std::chrono_literals;

constexpr std::size_t kRegionBytes = 32768;

/// The meter section's values a front-end shows, read as one consistent copy.
struct RegionMeters {
  std::uint64_t stamp = 0;
  std::uint32_t frames = 0, flags = 0, signature = 0;
  double tempo = 0;
  std::uint32_t tracks = 0, buses = 0, scenes = 0;
  /// Left and right peak of the first track record.
  float track0[2] = {0, 0};
};

/// A read-only mapping of the region, found by name as a TCP client finds it.
class MappedRegion {
 public:
  explicit MappedRegion(const std::string& name) {
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kRegionBytes))
      base_ = static_cast<const std::byte*>(::mmap(nullptr, kRegionBytes, PROT_READ, MAP_SHARED, fd, 0));
    ::close(fd);
    if (base_ == MAP_FAILED) base_ = nullptr;
  }
  ~MappedRegion() {
    if (base_) ::munmap(const_cast<std::byte*>(base_), kRegionBytes);
  }
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;
  bool ok() const { return base_ != nullptr; }

  template <class T>
  T get(std::size_t off) const {
    T v;
    std::memcpy(&v, base_ + off, sizeof v);
    return v;
  }
  std::uint64_t counter(std::size_t off) const {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(const_cast<std::byte*>(base_) + off))
        .load(std::memory_order_acquire);
  }
  /// The meter section under its counter at 640; none when a writer kept it busy.
  std::optional<RegionMeters> meters() const {
    for (int tries = 0; tries < 1000; ++tries) {
      const std::uint64_t before = counter(640);
      if (before & 1) {
        std::this_thread::yield();
        continue;
      }
      RegionMeters m;
      m.stamp = get<std::uint64_t>(648);
      m.frames = get<std::uint32_t>(672);
      m.flags = get<std::uint32_t>(684);
      m.tempo = get<double>(696);
      m.signature = get<std::uint32_t>(720);
      m.tracks = get<std::uint32_t>(896);
      m.buses = get<std::uint32_t>(900);
      m.scenes = get<std::uint32_t>(904);
      m.track0[0] = get<float>(1536);
      m.track0[1] = get<float>(1540);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (counter(640) == before) return m;
    }
    return std::nullopt;
  }

 private:
  const std::byte* base_ = nullptr;
};

std::uint64_t announced_generation(Client& c) {
  return at(at(c.ok("system.telemetry"), "layout"), "layoutGeneration").get_u64().value_or(~std::uint64_t{0});
}

class TelemetryRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    info = c.ok("system.telemetry");
    region.emplace(std::string(at(info, "name").get_string().value_or("")));
    ASSERT_TRUE(region->ok()) << text_of(info);
  }
  /// The meters once their stamp is the announced generation, and that
  /// generation is above `after`; none when they never agree.
  std::optional<RegionMeters> agreed(std::uint64_t after, std::string_view what, std::chrono::milliseconds limit = 10s) {
    std::optional<RegionMeters> m;
    std::uint64_t g = 0;
    const bool met = eventually(
        [&] {
          g = announced_generation(c);
          m = region->meters();
          return m && g > after && g != ~std::uint64_t{0} && m->stamp == g;
        },
        limit);
    EXPECT_TRUE(met) << what << ": the region's stamp " << (m ? m->stamp : 0) << ", announced " << g << " (after "
                     << after << ")";
    if (!met) return std::nullopt;
    last = g;
    return m;
  }

  Core core;
  Client c{core.port()};
  Value info;
  std::optional<MappedRegion> region;
  std::uint64_t last = 0;
};

TEST_F(TelemetryRegion, TheHeaderNamesThisEngineAndEverySectionCounterIsEven) {
  const auto magic = region->get<std::array<char, 4>>(0);
  EXPECT_EQ(std::string(magic.data(), magic.size()), "QORT");
  EXPECT_EQ(region->get<std::uint32_t>(4), 0x00020000u);
  EXPECT_EQ(at(info, "abiVersion"), Value(std::uint64_t{0x00020000}));
  EXPECT_EQ(region->get<std::uint32_t>(8), 26880u);
  EXPECT_EQ(region->get<std::uint32_t>(12), static_cast<std::uint32_t>(core.engine().pid()));
  EXPECT_EQ(region->get<std::uint32_t>(16), core.port());
  EXPECT_EQ(Value(region->get<std::uint64_t>(24)), at(info, "instanceId"));
  const std::uint32_t offsets[] = {128, 512, 640, 25472, 512, 128, 128, 32, 26112, 512, 26624, 256};
  for (std::size_t i = 0; i < std::size(offsets); ++i) EXPECT_EQ(region->get<std::uint32_t>(40 + 4 * i), offsets[i]) << i;
  for (std::size_t at_ : {128u, 640u, 26112u}) EXPECT_EQ(region->counter(at_) % 2, 0u) << at_;
}

// Idle on the dummy device the control side publishes the stopped state; its
// stamp must follow every layout the engine announces, as the running
// device's blocks do, and so must the tempo a plan brings.
TEST_F(TelemetryRegion, TheMeterStampFollowsEveryAnnouncedLayoutIdlePlayingAndStopped) {
  auto m = agreed(0, "before any project");
  if (m) {
    EXPECT_EQ(m->flags & 5u, 0u) << "nothing runs yet";
  }
  const fs::path pkg = core.dir.path / "meters.qorproject";
  c.ok("project.new", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  agreed(last, "a new project");
  const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  agreed(last, "a scene");
  c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Drums"}})", scene));
  agreed(last, "a track");
  c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":90}})");
  EXPECT_TRUE(eventually([&] { auto r = region->meters(); return r && r->tempo == 90.0; })) << "the tempo while idle";
  c.ok("project.close");
  agreed(last, "a close");
  c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  agreed(last, "an open");

  // The test tone runs the device: the blocks publish, stamped the same way.
  c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  c.ok("audio.testTone", R"({"frequency":440,"level":0.5})");
  EXPECT_TRUE(eventually([&] { auto r = region->meters(); return r && (r->flags & 4u) && r->frames > 0; }))
      << "the device runs";
  EXPECT_TRUE(eventually([&] { return num(at(c.ok("masterMonitor.getLevels"), "leftDb")) > -7.0; }))
      << "the tone at the master";
  c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Keys"}})", scene));
  m = agreed(last, "a track while playing");
  if (m) {
    EXPECT_EQ(m->tracks, 2u);
  }
  c.ok("transport.stop");
  // Five seconds of silence stop the device; the control side publishes again.
  EXPECT_TRUE(eventually([&] { auto r = region->meters(); return r && !(r->flags & 4u); }, 20s)) << "the device stops";
  c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Bass"}})", scene));
  agreed(last, "a track once stopped");
  c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":100}})");
  EXPECT_TRUE(eventually([&] { auto r = region->meters(); return r && r->tempo == 100.0; })) << "the tempo once stopped";
  c.ok("project.new");
  agreed(last, "an unsaved new project");
}

}  // namespace
