// What a day's edits of hosted chains leave in the engine: every chain the
// child hosts has one shared region there, and a chain that went away
// leaves none (no descriptor, no mapping), whatever edits came before.
// The plug-in is our gain: the regions are the engine's own, whatever the
// plug-in does. The scene plays its tracks through the graph while the
// output is stopped, where a removed chain has nothing left to play out.
#include <sys/resource.h>

#include <fmt/ranges.h>

#include <set>

#include "control_fixture.hpp"

namespace hosted_regions_test {

using namespace control_fixture;

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

/// The engine's shared regions: the chains' (their header's tag "QORC")
/// among its descriptors, and the names of every region it holds a
/// descriptor of and of every one it maps (the child's status page is one
/// of them).
struct Regions {
  std::size_t chains = 0;
  std::set<std::string> held, mapped;
  bool one_chain() const { return chains == 1 && held == mapped; }
};
Regions regions_of(pid_t pid) {
  constexpr std::string_view kName = "/qor-cb-";
  Regions r;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const std::string link = fs::read_symlink(fd.path(), ec).string();
    const auto at = link.find(kName);
    if (at == std::string::npos) continue;
    r.held.insert(link.substr(at, link.find(' ', at) - at));
    char tag[4] = {};
    std::ifstream(fd.path(), std::ios::binary).read(tag, 4);
    if (std::string_view(tag, 4) == "QORC") ++r.chains;
  }
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  for (std::string l; std::getline(maps, l);)
    if (const auto at = l.find(kName); at != std::string::npos) r.mapped.insert(l.substr(at, l.find(' ', at) - at));
  return r;
}
std::string shown(const Regions& r) {
  return fmt::format("{} chain regions; held {}; mapped {}", r.chains, fmt::join(r.held, ", "),
                     fmt::join(r.mapped, ", "));
}

class HostedRegions : public ::testing::Test, public HostedCore {
 protected:
  HostedRegions() : HostedCore(true) {}
  void SetUp() override {
    fs::copy(fs::path(QOR_VST3_BUNDLES) / "QorGain.vst3", dir.path / "plugins/VST3/QorGain.vst3",
             fs::copy_options::recursive);
    ASSERT_NE(start(), 0);
    client_.emplace(port());
    const auto up = child_up(engine(), {});
    ASSERT_TRUE(up);
    child = *up;
    ASSERT_EQ(at(scan_plugins(c()), "phase").get_string(), "done");
    c().ok("project.new", fmt::format(R"({{"path":"{}","name":"Regions"}})", (dir.path / "r.qorproject").string()));
    scene = std::string(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    c().ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
    std::ofstream(tone, std::ios::binary) << sine_wav(2.0, 0.5, 440.0);
  }
  void TearDown() override {
    client_.reset();
    stop();
  }
  Client& c() { return *client_; }
  /// A track of scene "A" playing a tone.
  std::string new_track(std::string_view name) {
    const std::string id(c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"{}"}})", scene, name))
                             .get_string()
                             .value_or(""));
    const Value added = c().ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", id,
                                                            text_of(Value(tone.string()))));
    EXPECT_EQ(at(added, "success"), Value(true)) << text_of(added);
    return id;
  }
  void load(const std::string& track) {
    const Value r =
        c().call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain","index":0}})", track));
    ASSERT_NE(r.find("result"), nullptr) << text_of(r);
  }
  /// Whether the track's first plug-in answers a parameter read from the child.
  bool live(const std::string& track) {
    const Value r = c().call_text("plugin.getParameter",
                                  fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":0}})", track));
    return r.find("result") != nullptr;
  }

  pid_t child = 0;
  std::string scene;
  fs::path tone = dir.path / "tone.wav";

 private:
  std::optional<Client> client_;
};

// 300 removes of a track's only plug-in, each followed by a new load, and 50
// tracks deleted with their chains, under a hard limit of 160 descriptors on
// the engine: the child stays up and the track's slot is live after each
// load, and the engine ends with the one region of the one chain hosted.
TEST_F(HostedRegions, RemovedAndDeletedChainsLeaveNoRegionUnderADescriptorLimit) {
  const rlimit limit{160, 160};
  ASSERT_EQ(::prlimit(engine().pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  const std::string track = new_track("T");
  ASSERT_NO_FATAL_FAILURE(load(track));
  ASSERT_TRUE(eventually([&] { return live(track); }));
  const auto one_region = [&] { return eventually([&] { return regions_of(engine().pid()).one_chain(); }); };
  ASSERT_TRUE(one_region()) << shown(regions_of(engine().pid()));
  for (int i = 1; i <= 300; ++i) {
    SCOPED_TRACE(fmt::format("pair {}", i));
    ASSERT_EQ(text_of(c().ok("plugin.remove", fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", track))),
              R"({"success":true})");
    // The child let the chain go before the next one comes: a removal, not a replacement.
    ASSERT_TRUE(eventually([&] { return regions_of(child).chains == 0; })) << "the child kept the removed chain";
    ASSERT_NO_FATAL_FAILURE(load(track));
    ASSERT_TRUE(eventually([&] { return live(track); })) << "the slot never came live";
    if (i % 50 == 0) {
      ASSERT_TRUE(one_region()) << shown(regions_of(engine().pid()));
    }
  }
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(fmt::format("delete {}", i));
    const std::string other = new_track(fmt::format("D{}", i));
    ASSERT_NO_FATAL_FAILURE(load(other));
    ASSERT_TRUE(eventually([&] { return live(other); }));
    ASSERT_EQ(text_of(c().ok("track.delete", fmt::format(R"({{"trackId":"{}"}})", other))), R"({"success":true})");
    ASSERT_TRUE(eventually([&] { return regions_of(child).chains == 1; })) << "the child kept the deleted chain";
  }
  EXPECT_TRUE(one_region()) << shown(regions_of(engine().pid()));
  EXPECT_TRUE(live(track));
  // The host the test began with hosts it still: never given up, never respawned.
  EXPECT_TRUE(engine().signal_child(child, 0));
  std::size_t ups = 0;
  for (const auto& l : engine().out_lines()) ups += l.starts_with("qor-core: plugin host up (pid ") ? 1 : 0;
  EXPECT_EQ(ups, 1u);
}

#endif

}  // namespace hosted_regions_test
