// The telemetry region as a front-end reads it: mapped read-only by the name
// that "system.telemetry" gives, each section read under its sequence
// counter, the meter stamp matched against the announced layout generation.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>

#include "control_fixture.hpp"
#include "qor_ffi/fd.hpp"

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
  /// Left and right peaks of the first four track records.
  float tracks_peak[4][2] = {};
};

/// A read-only mapping of the region, found by name as a TCP client finds it.
class MappedRegion {
 public:
  explicit MappedRegion(const std::string& name) {
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    struct stat st{};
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
      for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t ch = 0; ch < 2; ++ch) m.tracks_peak[i][ch] = get<float>(1536 + 32 * i + 4 * ch);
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
  std::optional<RegionMeters> agreed(std::uint64_t after, std::string_view what,
                                     std::chrono::milliseconds limit = 10s) {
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
  for (std::size_t i = 0; i < std::size(offsets); ++i)
    EXPECT_EQ(region->get<std::uint32_t>(40 + 4 * i), offsets[i]) << i;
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
  EXPECT_TRUE(eventually([&] {
    auto r = region->meters();
    return r && r->tempo == 90.0;
  })) << "the tempo while idle";
  c.ok("project.close");
  agreed(last, "a close");
  c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  agreed(last, "an open");

  // The test tone runs the device: the blocks publish, stamped the same way.
  c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  c.ok("audio.testTone", R"({"frequency":440,"level":0.5})");
  EXPECT_TRUE(eventually([&] {
    auto r = region->meters();
    return r && (r->flags & 4u) && r->frames > 0;
  })) << "the device runs";
  EXPECT_TRUE(eventually([&] { return num(at(c.ok("masterMonitor.getLevels"), "leftDb")) > -7.0; }))
      << "the tone at the master";
  c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Keys"}})", scene));
  m = agreed(last, "a track while playing");
  if (m) {
    EXPECT_EQ(m->tracks, 2u);
  }
  c.ok("transport.stop");
  // Five seconds of silence stop the device; the control side publishes again.
  EXPECT_TRUE(eventually(
      [&] {
        auto r = region->meters();
        return r && !(r->flags & 4u);
      },
      20s))
      << "the device stops";
  c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Bass"}})", scene));
  agreed(last, "a track once stopped");
  c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":100}})");
  EXPECT_TRUE(eventually([&] {
    auto r = region->meters();
    return r && r->tempo == 100.0;
  })) << "the tempo once stopped";
  c.ok("project.new");
  agreed(last, "an unsaved new project");
}

// The clip's track meter lies at the slot the announced layout lists it in,
// and the region's peak agrees with what the level reads answer.
TEST_F(TelemetryRegion, ATrackRecordSitsAtItsAnnouncedSlotAndAgreesWithTheLevelReads) {
  const fs::path pkg = core.dir.path / "clip.qorproject";
  c.ok("project.new", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  c.ok("project.close");
  const std::string source = add_package_blob(pkg, sine_wav(4.0, 0.5));
  ASSERT_FALSE(source.empty());
  c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  const std::string quiet(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Quiet"}})", scene)).get_string().value_or(""));
  const std::string loud(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Loud"}})", scene)).get_string().value_or(""));
  c.ok(
      "intent.submit",
      fmt::format(
          R"({{"command":"audioClip.insert","params":{{"trackId":"{}","index":0,"clip":{{"id":"00000000-0000-4000-8000-0000000000c1","source":"{}","rate":48000,"startFrames":0,"offsetFrames":0,"lengthFrames":192000,"gainDb":0,"meta":{{}}}}}}}})",
          loud, source));
  c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  ASSERT_TRUE(
      eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  // The slots of the layout the region is stamped with.
  const Value layout = at(c.ok("system.telemetry"), "layout");
  const auto* ids = at(layout, "tracks").get_array();
  ASSERT_TRUE(ids && ids->size() == 2u) << text_of(layout);
  const std::size_t loud_slot = ids->at(0) == Value(loud) ? 0 : 1;
  ASSERT_EQ(ids->at(1 - loud_slot), Value(quiet)) << text_of(layout);
  c.ok("transport.play");
  std::optional<RegionMeters> m;
  ASSERT_TRUE(eventually([&] {
    m = region->meters();
    return m && m->stamp == at(layout, "layoutGeneration").get_u64() && m->tracks == 2u &&
           m->tracks_peak[loud_slot][0] > 0.45f;
  })) << (m ? m->stamp : 0);
  EXPECT_LT(m->tracks_peak[loud_slot][0], 0.55f);
  EXPECT_NEAR(m->tracks_peak[loud_slot][1], m->tracks_peak[loud_slot][0], 0.01f);
  EXPECT_EQ(m->tracks_peak[1 - loud_slot][0], 0.0f) << "the quiet track's record";
  const double region_db = 20.0 * std::log10(m->tracks_peak[loud_slot][0]);
  // The level reads take the peaks that arrived since the last read: each
  // agrees with the region's steady level once a block has come in.
  double channel = -120.0;
  EXPECT_TRUE(eventually([&] {
    channel = num(at(c.ok("audio.getChannelLevels"), "channel1"));
    return std::abs(channel - region_db) < 0.5;
  })) << channel
      << " dB read, " << region_db << " dB in the region";
  double track_db = -100.0, quiet_db = 0.0;
  EXPECT_TRUE(eventually([&] {
    const auto rows = at(c.ok("audio.getAllMeterLevels"), "tracks");
    for (const auto& row : *rows.get_array()) {
      if (at(row, "trackId") == Value(loud)) track_db = num(at(row, "peakDb"));
      if (at(row, "trackId") == Value(quiet)) quiet_db = num(at(row, "peakDb"));
    }
    return std::abs(track_db - region_db) < 0.5;
  })) << track_db
      << " dB read, " << region_db << " dB in the region";
  EXPECT_EQ(quiet_db, -100.0);
  const Value realtime = at(at(c.ok("project.snapshot"), "schedule"), "realtime");
  EXPECT_EQ(at(realtime, "allocations"), Value(std::uint64_t{0})) << text_of(realtime);
  c.ok("transport.stop");
}

}  // namespace

namespace {

/// A port held bound for the test's length, so that no engine names a
/// region after it meanwhile.
struct HeldPort {
  qor_ffi::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  HeldPort() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port = ntohs(sa.sin_port);
  }
};

/// A region object made by hand on a held port: 32 KiB whose header names
/// `pid` (a header with the wrong version when not `valid`), owned by `owner`.
struct MadeRegion {
  HeldPort held;
  std::string path = fmt::format("/dev/shm/qor-core-{}", held.port);
  bool made = false;
  MadeRegion(std::uint32_t pid, bool valid, std::optional<uid_t> owner = std::nullopt) {
    const std::string name = fmt::format("/qor-core-{}", held.port);
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // An engine killed earlier on this port left its region; no engine can
    // make one under the name while the port is held, so it is stale.
    if (fd < 0 && errno == EEXIST && ::shm_unlink(name.c_str()) == 0)
      fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Owned before it is filled: an engine starting meanwhile skips an object
    // shorter than a region, and would remove a full one of ours naming a
    // gone process.
    if (owner && ::fchown(fd, *owner, *owner) != 0) {
      ::close(fd);
      return;
    }
    std::array<std::byte, kRegionBytes> bytes{};
    std::memcpy(bytes.data(), "QORT", 4);
    const std::uint32_t version = valid ? 0x00020000u : 0x00010000u;
    std::memcpy(bytes.data() + 4, &version, 4);
    std::memcpy(bytes.data() + 12, &pid, 4);
    std::memcpy(bytes.data() + 16, &held.port, 2);
    made = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
  }
  ~MadeRegion() { ::unlink(path.c_str()); }
};

/// Whether the region object at `path` exists with a header naming `pid`.
bool region_of(const std::string& path, pid_t pid) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 16> head{};
  if (!in.read(head.data(), head.size())) return false;
  std::uint32_t named = 0;
  std::memcpy(&named, head.data() + 12, 4);
  return named == static_cast<std::uint32_t>(pid);
}

/// A process id no process has: Linux hands out ids below 2^22 at most, so
/// unlike the id of a process that ended, it cannot be taken again meanwhile.
constexpr std::uint32_t kGonePid = (1u << 22) + 1;

/// A user no engine here runs as: other tests start engines as the ordinary
/// user 65534, and such an engine rightly removes its user's dead regions.
constexpr uid_t kNoEnginesUser = 65533;

/// Whether a process with this id runs now.
bool runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

// A killed engine leaves its region behind; the next engine to start removes
// it, and only it: a live engine's region, another user's and one whose
// header cannot be read stay, whatever process they name.
TEST(TelemetryRegions, AStartRemovesThisUsersRegionsOfEnginesThatAreGoneAndNoOther) {
  TempDir killed_dir;
  std::optional<Engine> killed;
  const auto killed_port = start_on_own_machine(killed, killed_dir.path, {"--use-dummy-device"}, {});
  ASSERT_NE(killed_port, 0);
  const std::string killed_region = fmt::format("/dev/shm/qor-core-{}", killed_port);
  const pid_t killed_pid = killed->pid();
  ASSERT_TRUE(region_of(killed_region, killed_pid));
  Core live;
  ASSERT_TRUE(live.started);
  const std::string live_region = fmt::format("/dev/shm/qor-core-{}", live.port());
  killed->signal(SIGKILL);
  ASSERT_EQ(killed->wait(), 128 + SIGKILL);

  MadeRegion dead_mine(kGonePid, true);
  MadeRegion unreadable(kGonePid, false);
  MadeRegion running(static_cast<std::uint32_t>(::getpid()), true);
  std::optional<MadeRegion> others;
  if (::geteuid() == 0) others.emplace(kGonePid, true, kNoEnginesUser);
  for (const auto* r : {&dead_mine, &unreadable, &running}) ASSERT_TRUE(r->made) << r->path;
  if (others) {
    ASSERT_TRUE(others->made) << others->path;
  }

  // Any engine of this user starting from here on (another test's too) may
  // be the one that removes the dead engines' regions; the rest stay whoever
  // looks.
  Core next;
  ASSERT_TRUE(next.started);
  // (Another engine may have taken the port since, with a region of its own;
  // a process given the killed engine's id since keeps its region, rightly.)
  if (!runs(killed_pid)) {
    EXPECT_FALSE(region_of(killed_region, killed_pid));
  }
  EXPECT_FALSE(fs::exists(dead_mine.path));
  EXPECT_TRUE(fs::exists(live_region));
  EXPECT_TRUE(fs::exists(unreadable.path));
  EXPECT_TRUE(fs::exists(running.path));
  if (others) {
    EXPECT_TRUE(fs::exists(others->path));
  }
  // The live engine still serves its region under its name.
  Client c(live.port());
  EXPECT_EQ(at(c.ok("system.telemetry"), "name"), Value(fmt::format("/qor-core-{}", live.port())));
}
