// The walk of the plugin folders and the probe run over what it lists, with
// a prober of the test's own.
#include <gtest/gtest.h>

#include <mutex>

#include "qor_engine_core/plugins/plugin_scan.hpp"
#include "qor_engine_core/plugins/scan_record/pedal.hpp"
#include "scan_fixture.hpp"

namespace plugin_scan_walk_test {

using namespace scan_fixture;
namespace ps = qor_engine_core::plugin_scan;
namespace pedal = qor_engine_core::scan_record::pedal;
using qor_bridge::codec::Scan;
using qor_bridge::codec::ScanFormat;

// Keeps the walk's own order, so comparing its result with a literal list checks the sorting as
// well as the contents.
std::vector<std::string> paths(const ps::Walk& w) {
  std::vector<std::string> out;
  for (const auto& s : w.scans) out.push_back(s.path);
  return out;
}

TEST(PluginWalk, WhatIsListed) {
  Folder f;
  const auto v = f.path / "VST3", c = f.path / "Components";
  // Each name tries one rule. Names that begin with a dot are left out, and Nested.vst3 is left
  // out because the walk does not go into a bundle it has listed. Foo.VST3 does not count as a
  // bundle, so it is walked as a plain folder and Inner.vst3 is found in it.
  for (auto n : {"A.vst3", "Foo.VST3/Inner.vst3", ".vst3", ".hidden.vst3", "Deep/B.vst3/Nested.vst3", "X.component"})
    std::filesystem::create_directories(v / n);
  std::filesystem::create_directories(c / "Z.component");
  put(v / "File.vst3", "a file with a bundle's name");
  // Both links lead to Deep, which holds B.vst3. Link.vst3 has a bundle's name and is listed under
  // its own path; Folder has none and is not followed, so no path through it is expected.
  std::filesystem::create_directory_symlink(v / "Deep", v / "Link.vst3");
  std::filesystem::create_directory_symlink(v / "Deep", v / "Folder");
  // The Components root is given first, yet the .vst3 bundles lead the result: it is grouped by
  // kind and then sorted by path, whichever root a bundle came from.
  const auto w = ps::walk({c, v, f.path / "Missing/"}, std::nullopt);
  const auto v3 = v.string();
  EXPECT_EQ(paths(w), (std::vector<std::string>{v3 + "/A.vst3", v3 + "/Deep/B.vst3", v3 + "/File.vst3",
                                                v3 + "/Foo.VST3/Inner.vst3", v3 + "/Link.vst3",
                                                (c / "Z.component").string(), v3 + "/X.component"}));
  // Complete roots keep the order they were given in. A root that does not exist still counts as
  // complete, and its trailing slash is dropped.
  EXPECT_EQ(w.complete_roots, (std::vector<std::string>{c.string(), v3, (f.path / "Missing").string()}));
  EXPECT_NE(std::find(w.notes.begin(), w.notes.end(),
                      v3 + "/Foo.VST3: not listed: the extension is not lowercase .vst3"),
            w.notes.end());
}

TEST(PluginWalk, LimitsMakeRootsIncomplete) {
  Folder f;
  std::filesystem::path deep = f.path / "r";
  // Ten nested folders go past the limit of 8, so the walk has to give up on part of this root.
  for (int i = 0; i < 10; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  const auto w = ps::walk({f.path / "r"}, std::nullopt);
  EXPECT_TRUE(w.complete_roots.empty());
  ASSERT_EQ(w.notes.size(), 1u);
  // Only the end is compared, because the path in front of it depends on the temporary folder.
  EXPECT_TRUE(w.notes[0].ends_with(": deeper than 8")) << w.notes[0];
  // A bundle outside the lab root is dropped, and the root stays complete.
  Folder lab;
  std::filesystem::create_directories(lab.path / "VST3");
  // The link has a bundle's name but leads to the other temporary folder, which lies outside the
  // lab root passed as the second argument.
  std::filesystem::create_directory_symlink(f.path, lab.path / "VST3" / "Out.vst3");
  const auto labbed = ps::walk({lab.path / "VST3"}, lab.path);
  EXPECT_TRUE(labbed.scans.empty());
  EXPECT_EQ(labbed.complete_roots.size(), 1u);
}

// A bundle is listed only when its real path stays inside the root it was
// found in, however the root itself is spelled.
TEST(PluginWalk, BundlesResolveInsideTheirRoot) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* target;  // the link's target; none: a plain folder
    bool listed;
  };
  // A relative target starts from the folder that holds the link, so ../Real/A.vst3 in Sub is
  // VST3/Real/A.vst3. Where the path ends decides, not the way there: Round.vst3 leaves the root
  // and comes back, and is listed, while Climb.vst3 starts inside and ends in Elsewhere. Gone.vst3
  // leads to nothing and is dropped with the same note as a link that leaves.
  const Case cases[] = {
      {"Plain.vst3", nullptr, true},
      {"In.vst3", "Real/A.vst3", true},
      {"Sub/Back.vst3", "../Real/A.vst3", true},
      {"Round.vst3", "../VST3/Real/A.vst3", true},
      {"ViaNear.vst3", "Near/A.vst3", true},
      {"Out.vst3", "../Elsewhere/Far.vst3", false},
      {"Sub/Up.vst3", "../../Elsewhere/Far.vst3", false},
      {"ViaFar.vst3", "Far/Far.vst3", false},
      {"Climb.vst3", "Real/../../Elsewhere/Far.vst3", false},
      {"Gone.vst3", "Nowhere.vst3", false},
  };
  Folder f;
  const auto v = f.path / "VST3", elsewhere = f.path / "Elsewhere";
  fs::create_directories(v / "Real/A.vst3");
  fs::create_directories(v / "Sub");
  fs::create_directories(elsewhere / "Far.vst3");
  // Near and Far lack a bundle's name and serve as steps for ViaNear.vst3 and ViaFar.vst3, whose
  // real path shows after a second link is resolved.
  fs::create_directory_symlink("Real", v / "Near");
  fs::create_directory_symlink("../Elsewhere", v / "Far");
  // With Alias as the root, the root is itself a link. Its real path has to be the one compared,
  // or every bundle below it would seem to lie outside.
  fs::create_directory_symlink("VST3", f.path / "Alias");
  for (const auto& c : cases) {
    if (c.target == nullptr) fs::create_directories(v / c.name);
    else fs::create_directory_symlink(c.target, v / c.name);
  }
  // The absolute link out, which no relative spelling can reach from the alias.
  fs::create_directory_symlink(elsewhere / "Far.vst3", v / "Abs.vst3");
  // The same folder in three spellings: plain, through the link, and with a trailing slash. The
  // answers must not differ.
  for (const auto& root : {v.string(), (f.path / "Alias").string(), v.string() + "/"}) {
    const auto w = ps::walk({root}, std::nullopt);
    const auto got = paths(w);
    // Listed paths, notes and complete roots carry the root as the caller spelled it, less the
    // trailing slash; the alias is not replaced by its target.
    const std::string name = root.ends_with('/') ? root.substr(0, root.size() - 1) : root;
    const auto noted = [&](const std::string& p) {
      return std::find(w.notes.begin(), w.notes.end(), p + ": dropped: it resolves outside " + name) != w.notes.end();
    };
    for (const auto& c : cases) {
      const std::string p = name + "/" + c.name;
      EXPECT_EQ(std::find(got.begin(), got.end(), p) != got.end(), c.listed) << root << " " << c.name;
      // The note and the listing exclude each other: a dropped bundle must say why, and a listed
      // one must have no such note.
      EXPECT_EQ(noted(p), !c.listed) << root << " " << c.name;
    }
    EXPECT_TRUE(noted(name + "/Abs.vst3")) << root;
    EXPECT_EQ(got.size(), 6u) << root;  // the listed cases and Real/A.vst3
    EXPECT_EQ(w.complete_roots, std::vector<std::string>{name}) << root;
  }
}

// A prober that ends each probe as the test says, through the pedal.
class TestProber final : public pedal::Prober {
 public:
  // Runs after the pending mark and before the settle, so a test can change the bundle while its
  // probe is under way. It may be empty.
  std::function<void(const Scan&)> during;
  std::vector<std::string> probed;
  // The pending mark comes first; if it is refused, the probe ends there with no outcome and the
  // path is not noted as probed. A failed settle still leaves the outcome in the report, next to
  // the error.
  pedal::ProbeReport scan(const Scan& s, pedal::Pedal& p) override {
    pedal::ProbeReport r;
    if (auto ok = p.pending(s); !ok) {
      r.pedal_error = ok.error();
      return r;
    }
    probed.push_back(s.path);
    if (during) during(s);
    // Every probe here ends as a crash, which gives the bundle a strike in the record.
    pedal::ClassVerdict v{qor_bridge::codec::VerdictCrashed{9, std::nullopt}};
    r.outcome = v;
    if (auto ok = p.settle(pedal::ProbeEnd{s, v, {}}); !ok) r.pedal_error = ok.error();
    return r;
  }
  std::filesystem::path program() const override { return "/nonexistent"; }
  bool child_answered() const override { return false; }
};

// The order of the members matters: d takes its path from f, and h is destroyed first, so the
// owner is gone before the folder it writes to.
struct RunRecord {
  Folder f;
  dir::ScanRecordDir d{f.path / "rec"};
  std::optional<owner::OwnerHandle> h;
  RunRecord() {
    std::filesystem::create_directories(d.path);
    h.emplace(*owner::OwnerHandle::spawn(
        owner::DirOrText{d}, qor_package::io::Io{}, [](index::MachineSnapshot) {}, 1, std::nullopt));
  }
  // The bundle holds a single file of one byte, which is the size a stamp of it should show.
  Scan bundle(const std::string& name) {
    put(f.path / "VST3" / name / "Contents" / "x", "1");
    return *Scan::make(ScanFormat::Vst3, (f.path / "VST3" / name).string());
  }
  // Reads the file on disk rather than asking the owner, so a test sees what was really written. A
  // text that does not decode makes std::get throw, which fails the test.
  record::Entries read() {
    auto dec = record::decode_family(record::Family::Vst3, get(d.path / "plugin-scan.json"), 1);
    return std::get<record::Decoded>(dec).entries;
  }
};

TEST(ProbeRun, HookStopsBeforeAProbeAfterThePrune) {
  RunRecord r;
  const auto a = r.bundle("A.vst3"), b = r.bundle("B.vst3");
  TestProber prober;
  std::size_t asked = 0;
  // The hook answers true for the first bundle and false for the second, so A is probed and the
  // run stops in front of B.
  auto run = pedal::run_scan_walked(r.h->client(), prober, {{a, false}, {b, false}}, {},
                                    {{(r.f.path / "VST3").string()}, {a.path, b.path}}, true,
                                    [&](std::size_t, const Scan&) { return ++asked < 2; });
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->stopped_early);
  EXPECT_EQ(run->results.size(), 1u);
  EXPECT_EQ(prober.probed, std::vector<std::string>{a.path});
  EXPECT_EQ(r.read().at(a.path).strikes, 1u);
  EXPECT_FALSE(std::filesystem::exists(r.d.path / "plugin-scan-au.json"));  // not ensured after a stop
  EXPECT_GT(run->generation, 0u);
  // Now A is struck: skipped without asking the hook; B is probed.
  asked = 0;
  // This hook agrees each time and merely counts. A count of 1 after two bundles shows that it was
  // asked about B alone.
  auto again = pedal::run_scan_walked(r.h->client(), prober, {{a, false}, {b, false}}, {}, {{}, {a.path, b.path}}, true,
                                      [&](std::size_t, const Scan&) { return ++asked > 0; });
  ASSERT_TRUE(again);
  EXPECT_EQ(asked, 1u);
  // A skipped bundle still has its place in the results, with the decision that kept it from being
  // probed.
  EXPECT_EQ(again->results[0].second.decision, owner::Decision::Struck);
  EXPECT_FALSE(again->results[0].second.probed);
  EXPECT_TRUE(std::filesystem::exists(r.d.path / "plugin-scan-au.json"));
}

TEST(ProbeRun, ABundleThatChangesDuringItsProbeKeepsNoDigest) {
  RunRecord r;
  const auto a = r.bundle("A.vst3");
  TestProber prober;
  // Overwrites the one byte with five between the mark and the settle, so the contents differ at
  // the two ends of the probe.
  prober.during = [&](const Scan& s) { put(std::filesystem::path(s.path) / "Contents" / "x", "grown"); };
  auto run = pedal::run_scan_walked(r.h->client(), prober, {{a, false}}, {}, {}, false,
                                    [](std::size_t, const Scan&) { return true; });
  ASSERT_TRUE(run);
  const auto e = r.read().at(a.path);
  // Contents that changed under the probe cannot be tied to its verdict, so the entry is kept
  // without a digest. Its stamp shows 1 byte, not 5.
  EXPECT_FALSE(e.digest);
  EXPECT_EQ(e.stamp.bytes, 1u);  // the stamp before the probe
  // Unchanged, the digest is kept.
  prober.during = nullptr;
  const auto b = r.bundle("B.vst3");
  ASSERT_TRUE(pedal::run_scan_walked(r.h->client(), prober, {{b, false}}, {}, {}, false,
                                     [](std::size_t, const Scan&) { return true; }));
  EXPECT_TRUE(r.read().at(b.path).digest);
}

TEST(ProbeRun, SettleWithoutItsMarkIsRefused) {
  RunRecord r;
  // Uses the pedal directly, without a prober, so that the pending step can be left out.
  pedal::RecordPedal p(r.h->client(), {});
  const auto a = r.bundle("A.vst3");
  EXPECT_EQ(p.settle(pedal::ProbeEnd{a, qor_engine_core::scan_record::record::EngineSide{}, {}}).error(),
            "a settle without its pending mark");
}

}  // namespace plugin_scan_walk_test
