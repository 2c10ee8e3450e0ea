// The live-chain tables on a control record with a plugin host but no
// supervisor: runs, keys, replacement groups, the hosting lookups, the host's
// chain events and materialisation, with no child behind them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "one_scene_doc.hpp"
#include "param_env.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_package/hash.hpp"
#include "scan_fixture.hpp"
#include "service_fixture.hpp"

namespace live_chains_test {

namespace lc = qor_engine_core::live_chains;
namespace mt = qor_model::types;
namespace sv = qor_bridge::supervisor;
using qor_model::uuid::Uuid;

Uuid id_of(std::uint64_t n) { return Uuid(0x0000000000004000ull, 0x8000000000000000ull | n); }

mt::SlotPtr external(std::uint64_t n, bool enabled = true, float wet = 1.0f,
                     std::string identifier = "514f524741494e000000000000000001") {
  mt::External x;
  x.identifier = std::move(identifier);
  x.wet = wet;
  return std::make_shared<mt::Slot>(mt::Slot{id_of(n), enabled, x});
}

mt::SlotPtr builtin(std::uint64_t n, bool enabled) {
  return std::make_shared<mt::Slot>(mt::Slot{id_of(n), enabled, mt::Ducker{}});
}

/// A song of one scene on deck A holding one track with `chain`.
struct Song {
  Uuid scene = id_of(900), track = id_of(901);
  mt::ProjectPtr of(mt::Chain chain, bool dormant = false) const {
    return play_docs::one_track_project(scene, track, std::move(chain), dormant);
  }
};

/// A control record with a host bridge (no supervisor) and a song.
struct Hosted : svc_test::Bench {
  Hosted() {
    open_package();
    engine.plugins.live_host.bridge.emplace();
    engine.plugins.live_host.bridge->events = std::make_shared<sv::EventChannel>(16);
    engine.plugins.live_host.incarnation = 1;
    engine.proj->session.decks[0].active_scene = song.scene;
  }
  void play(mt::Chain chain, bool dormant = false) {
    engine.proj->document.project = song.of(std::move(chain), dormant);
    bridges = lc::reconcile(engine, engine.plugins);
  }
  lc::LiveChains& table() { return engine.plugins.composition_chains; }
  /// The child reports the chain ready with a link of `latency` frames.
  bool ready(lc::Key key, std::uint32_t latency = 0, std::uint8_t depth = 1) {
    auto link = std::make_shared<qor_bridge::rt::ChainLink>();
    link->latency = latency;
    link->depth = depth;
    return lc::on_event(
        engine.plugins,
        sv::ev::ChainReady{{"Qor Gain"}, {sv::ReadySlot{{}, latency, 0, true, false, true}}, link, key, 1});
  }
  Song song;
  std::optional<qor_compile::Bridges> bridges;
};

TEST(LiveChainRuns, AChainIsCutAtEnabledBuiltInsMixedSlotsAndEvery32Slots) {
  struct Case {
    const char* name;
    mt::Chain chain;
    std::vector<std::size_t> sizes;
  };
  mt::Chain long_chain;
  for (std::uint64_t i = 0; i < 33; ++i) long_chain.push_back(external(i + 1));
  const Case cases[] = {
      {"disabled built-in", {external(1), external(2), builtin(3, false), external(4)}, {3}},
      {"enabled built-in", {external(1), external(2), builtin(3, true), external(4)}, {2, 1}},
      {"33 slots", long_chain, {32, 1}},
      {"a mixed slot alone", {external(1), external(2, true, 0.5f), external(3)}, {1, 1, 1}},
      {"disabled externals join", {external(1, false), external(2)}, {2}},
  };
  for (const auto& tc : cases) {
    std::vector<lc::Run> runs;
    lc::runs_split(id_of(99), tc.chain, {}, runs);
    std::vector<std::size_t> sizes;
    for (const auto& r : runs) sizes.push_back(r.slots.size());
    EXPECT_EQ(sizes, tc.sizes) << tc.name;
  }
  // An isolated slot stays alone though its mix is default.
  std::vector<lc::Run> runs;
  lc::runs_split(id_of(99), {external(1), external(2), external(3)}, {id_of(2)}, runs);
  EXPECT_EQ(runs.size(), 3u);
}

TEST(LiveChainGroups, AReplacementLineGroupsWithItsFirstChainAsRoot) {
  std::vector<lc::Entry> entries(4);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].key = i + 1;
  entries[0].replaced_by = 2;  // X → Y
  entries[1].replaced_by = 3;  // Y → Z
  const auto only_z = lc::groups(entries, [](lc::Key k) { return k == 3; });
  ASSERT_EQ(only_z.size(), 1u);
  EXPECT_EQ(only_z[0].old, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(only_z[0].roots, (std::vector<std::size_t>{0}));
  EXPECT_EQ(only_z[0].replacer_keys, (std::vector<lc::Key>{3}));
  EXPECT_TRUE(only_z[0].pending);  // Z has no link
  entries[0].replaced_by.reset();
  entries[1].replaced_by.reset();
  EXPECT_TRUE(lc::groups(entries, [](lc::Key) { return true; }).empty());
  // A run split in two: both new keys are replacers.
  lc::Entry split;
  split.replaced_by = 3;
  split.also_replaced_by = {4};
  EXPECT_EQ(split.reps(), (std::vector<lc::Key>{3, 4}));
}

TEST(LiveChainTables, KeysCountUpAndAnUnchangedSongQueuesNothingNew) {
  Hosted h;
  h.play({external(1), external(2)});
  ASSERT_EQ(h.table().entries.size(), 1u);
  EXPECT_EQ(h.table().entries[0].key, 1u);
  EXPECT_EQ(h.table().entries[0].geometry.maxFrames, 512u);
  // Not linked yet: the run's first slot waits, the next is covered.
  ASSERT_TRUE(h.bridges);
  EXPECT_EQ(h.bridges->slots.at(id_of(1)).state, 2);
  EXPECT_EQ(h.bridges->slots.at(id_of(2)).state, 1);
  h.play({external(1), external(2)});
  EXPECT_EQ(h.table().entries.size(), 1u);
  EXPECT_EQ(h.engine.plugins.live_process.rate, 48000.0);
  // The arrangement's first key would carry its set's bit.
  EXPECT_EQ(lc::set_of(0x2000000000000001ull), lc::SetId::Arrangement);
  EXPECT_EQ(lc::set_of(1), lc::SetId::Composition);
}

TEST(LiveChainTables, AReplacementLoadsWhileTheOldChainPlaysAndTakesOverWhenReady) {
  Hosted h;
  h.play({external(1), external(2)});
  EXPECT_TRUE(h.ready(1, 100, 2));
  EXPECT_EQ(h.table().entries[0].latency, 1124u);  // 100 + 2 blocks of 512 without an owner
  h.play({external(1), external(2)});
  EXPECT_EQ(h.bridges->slots.at(id_of(1)).state, 0);
  EXPECT_EQ(h.bridges->mix.size(), 0u);

  // A third plugin makes chain 2, which replaces chain 1; until it is ready
  // chain 1 plays, with its latency, and hosts the slots.
  h.play({external(1), external(2), external(3)});
  ASSERT_EQ(h.table().entries.size(), 2u);
  EXPECT_EQ(h.table().entries[0].replaced_by, lc::Key{2});
  EXPECT_EQ(h.table().entries[1].latency, 1124u);
  EXPECT_EQ(h.bridges->slots.at(id_of(1)).state, 0);
  EXPECT_EQ(h.bridges->slots.at(id_of(1)).latency, 1124u);
  EXPECT_FALSE(h.bridges->slots.contains(id_of(3)));
  EXPECT_EQ(lc::hosting_in(h.table(), id_of(1))->key, 1u);
  // Parameters go to every loaded instance: only chain 1 is loaded.
  EXPECT_EQ(h.table().instances_of(id_of(2)), (std::vector<std::pair<lc::Key, std::uint32_t>>{{1, 1}}));
  EXPECT_EQ(h.table().place_of(id_of(2)), (std::pair<lc::Key, std::uint32_t>{2, 1}));

  // Chain 2 ready: chain 1 is retired for its unload and chain 2 hosts.
  EXPECT_TRUE(h.ready(2));
  ASSERT_EQ(h.table().entries.size(), 1u);
  EXPECT_EQ(h.table().retired.size(), 1u);
  EXPECT_EQ(h.table().retired[0].first, 1u);
  const auto hosting = lc::hosting_in(h.table(), id_of(3));
  ASSERT_TRUE(hosting);
  EXPECT_EQ(hosting->key, 2u);
  EXPECT_EQ(hosting->position, 2u);
  h.play({external(1), external(2), external(3)});
  EXPECT_EQ(h.bridges->slots.at(id_of(1)).state, 0);
  EXPECT_EQ(h.bridges->slots.at(id_of(3)).state, 1);
}

TEST(LiveChainTables, AnUndoneInsertTakesTheOldChainBackAndTheUnloadedOneIsRetired) {
  Hosted h;
  h.play({external(1)});
  EXPECT_TRUE(h.ready(1));
  EXPECT_EQ(h.bridges->mix, (std::set<Uuid>{id_of(1)}));
  h.play({external(1), external(2)});
  EXPECT_EQ(h.table().entries[0].replaced_by, lc::Key{2});
  h.play({external(1)});
  ASSERT_EQ(h.table().entries.size(), 1u);
  EXPECT_EQ(h.table().entries[0].key, 1u);
  EXPECT_FALSE(h.table().entries[0].replaced_by);
  ASSERT_EQ(h.table().retired.size(), 1u);
  EXPECT_EQ(h.table().retired[0].first, 2u);
  // Keys are never given twice.
  h.play({external(1), external(2)});
  EXPECT_EQ(h.table().entries.back().key, 3u);
}

TEST(LiveChainTables, AChainWithAStoredStateIsQueuedToTheReaderAndLaidOutAsLoading) {
  Hosted h;
  const auto ref = *mt::BlobRef::parse("plugin-state/" + std::string(64, 'a') + ".bin", "plugin-state");
  mt::External x;
  x.identifier = "514f524741494e000000000000000001";
  x.state_ref = ref;
  const mt::Chain chain{std::make_shared<mt::Slot>(mt::Slot{id_of(1), true, x})};
  h.play(chain);
  ASSERT_EQ(h.table().entries.size(), 1u);
  EXPECT_EQ(h.table().entries[0].state_reads.size(), 0u);  // nothing resolves without a scan
  // Its load went to the reader: it loads, it does not wait for a seed.
  EXPECT_EQ(h.table().entries[0].phase, 1);
  EXPECT_TRUE(h.engine.plugins.live_process.reader);
  EXPECT_EQ(h.bridges->slots.at(id_of(1)).state, 2);
}

TEST(LiveChainTables, AChainOfASceneNoDeckPlaysIsParkedOnceLoadedAndUnparkedWhenItPlaysAgain) {
  Hosted h;
  h.engine.proj->session.decks[0].active_scene.reset();
  h.play({external(1)});
  // Not loaded yet: nothing to park, and it is not laid out.
  EXPECT_FALSE(h.table().entries[0].parked);
  EXPECT_FALSE(h.bridges->slots.contains(id_of(1)));
  EXPECT_TRUE(h.ready(1));
  h.play({external(1)});
  EXPECT_TRUE(h.table().entries[0].parked);
  h.engine.proj->session.decks[0].active_scene = h.song.scene;
  h.play({external(1)});
  EXPECT_FALSE(h.table().entries[0].parked);
  EXPECT_EQ(h.bridges->slots.at(id_of(1)).state, 0);
}

TEST(LiveChainEvents, EventsOfAnotherIncarnationOrKeyChangeNothingAndADownChainLosesItsLink) {
  Hosted h;
  h.play({external(1)});
  auto link = std::make_shared<qor_bridge::rt::ChainLink>();
  EXPECT_FALSE(lc::on_event(h.engine.plugins, sv::ev::ChainReady{{}, {}, link, 1, 2}));
  EXPECT_FALSE(lc::on_event(h.engine.plugins, sv::ev::ChainReady{{}, {}, link, 9, 1}));
  EXPECT_FALSE(lc::hosting_in(h.table(), id_of(1)));
  EXPECT_TRUE(h.ready(1));
  const auto hosting = lc::hosting_in(h.table(), id_of(1));
  ASSERT_TRUE(hosting);
  EXPECT_EQ(hosting->slot_name, "Qor Gain");
  EXPECT_TRUE(hosting->loaded && hosting->has_editor && !hosting->quarantined);
  EXPECT_FALSE(lc::on_event(h.engine.plugins, sv::ev::EditorUnavailable{1, 0}));
  EXPECT_FALSE(lc::hosting_in(h.table(), id_of(1))->has_editor);
  EXPECT_TRUE(lc::on_event(h.engine.plugins, sv::ev::ChainDown{1, sv::DeathReason::of(sv::DeathReason::Crash)}));
  EXPECT_FALSE(lc::hosting_in(h.table(), id_of(1)));
  EXPECT_EQ(h.table().entries.size(), 1u);
}

TEST(LiveChainMaterialize, ADormantTracksChainIsHeldAndAnsweredByItsDisabledPlugins) {
  struct Case {
    const char* name;
    mt::Chain chain;
    std::string answer;
  };
  const Case cases[] = {
      {"two disabled",
       {external(1, false), external(2, false)},
       R"({"deferredUntilStop":false,"materializing":true,"plugins":2,"success":true})"},
      {"all enabled",
       {external(1), external(2)},
       R"({"deferredUntilStop":false,"materializing":false,"plugins":0,"success":true})"},
  };
  for (const auto& tc : cases) {
    Hosted h;
    h.play(tc.chain, true);
    const auto got = lc::materialize(h.engine, h.engine.plugins, h.song.track);
    ASSERT_TRUE(got) << tc.name;
    EXPECT_EQ(svc_test::text(*got), tc.answer) << tc.name;
    EXPECT_TRUE(h.table().dormant_holds.contains(h.song.track)) << tc.name;
  }
  // A track that is not dormant, and an unknown one, get no answer here.
  Hosted h;
  h.play({external(1)});
  EXPECT_FALSE(lc::materialize(h.engine, h.engine.plugins, h.song.track));
  EXPECT_FALSE(lc::materialize(h.engine, h.engine.plugins, id_of(77)));
}

TEST(LiveChainMaterialize, ADormantTracksColdPluginIsHostedOnlyWhileHeld) {
  Hosted h;
  h.play({external(1), external(2, false, 1.0f, "514f5253494e45000000000000000001")}, true);
  // The cold disabled copy is used by nothing else: the run holds slot 1 only.
  ASSERT_EQ(h.table().entries.size(), 1u);
  EXPECT_EQ(h.table().entries[0].slots, (std::vector<Uuid>{id_of(1)}));
  ASSERT_TRUE(lc::materialize(h.engine, h.engine.plugins, h.song.track));
  EXPECT_EQ(h.table().entries.back().slots, (std::vector<Uuid>{id_of(1), id_of(2)}));
  EXPECT_TRUE(h.table().materialized_tracks.contains(h.song.track));
}

TEST(LiveChainMaterialize, AColdPluginOfADormantTrackIsReadOnceAndDroppedWhenTheReadCameBack) {
  Hosted h;
  const mt::Chain chain{external(1), external(2, false, 1.0f, "514f5253494e45000000000000000001")};
  h.play(chain);
  EXPECT_TRUE(h.ready(1));
  // Frozen: the disabled plugin nobody else uses is cold, but still hosted
  // until its state was read.
  h.play(chain, true);
  ASSERT_EQ(h.table().entries.size(), 1u);
  EXPECT_EQ(h.table().entries[0].slots.size(), 2u);
  EXPECT_TRUE(h.table().read_waits.contains(id_of(2)));
  EXPECT_TRUE(h.table().cold_held.contains(id_of(2)));
  EXPECT_EQ(h.table().cold_held_reported, 1u);
  h.play(chain, true);
  EXPECT_EQ(h.table().entries.size(), 1u);  // the read is not back yet
  EXPECT_FALSE(lc::on_event(h.engine.plugins, sv::ev::StateRead{"", nullptr, 1, 0, 1, 1, false}));
  h.play(chain, true);
  ASSERT_EQ(h.table().entries.size(), 2u);
  EXPECT_EQ(h.table().entries[1].slots, (std::vector<Uuid>{id_of(1)}));
  EXPECT_EQ(h.table().entries[0].replaced_by, lc::Key{2});
  // Its wait stays while the slot is cold, so it is not read again.
  EXPECT_TRUE(h.table().read_waits.contains(id_of(2)));
  EXPECT_FALSE(h.table().cold_held.contains(id_of(2)));
  // The read's wait ends on its own after more than 4 whole seconds.
  const auto t0 = lc::Clock::now();
  EXPECT_FALSE(lc::read_done(lc::ReadWait{t0, false}, t0 + std::chrono::milliseconds(4999)));
  EXPECT_TRUE(lc::read_done(lc::ReadWait{t0, false}, t0 + std::chrono::seconds(5)));
  EXPECT_FALSE(lc::read_done(lc::ReadWait{t0, true}, t0, true));
}

/// Bytes of `n` copies of `b`.
lc::SharedBytes blob_bytes(std::size_t n, char b = 'x') {
  return std::make_shared<const std::vector<std::byte>>(n, static_cast<std::byte>(b));
}

/// The reference of a blob named by 64 copies of the hex digit `c`.
mt::BlobRef blob_ref(char c) {
  return *mt::BlobRef::parse("plugin-state/" + std::string(64, c) + ".bin", "plugin-state");
}

/// A stored state under its digest's name, as the package puts one: its ref.
std::string stored_state(const std::filesystem::path& pkg, std::string_view bytes) {
  const std::string ref = "plugin-state/" + qor_package::hash::sha256(bytes) + ".bin";
  scan_fixture::put(pkg / ref, bytes);
  return ref;
}

TEST(LiveChainBlobs, ALoadTakesSeededStatesReadsTheRestAndStopsAtAFailureOrWithoutAFolder) {
  scan_fixture::Folder pkg;
  const std::string a = stored_state(pkg.path, "AAAA"), c = stored_state(pkg.path, "CC");
  // A file that holds other bytes than the digest its name gives.
  const std::string garbled = stored_state(pkg.path, "GGG");
  scan_fixture::put(pkg.path / garbled, "ggg");
  // A link to the very bytes, kept elsewhere; a folder; a file over the cap:
  // each stands where a state should, and none is read.
  scan_fixture::Folder elsewhere;
  const std::string linked = "plugin-state/" + qor_package::hash::sha256("LLLL") + ".bin";
  scan_fixture::put(elsewhere.path / "state.bin", "LLLL");
  std::filesystem::create_symlink(elsewhere.path / "state.bin", pkg.path / linked);
  const std::string folded = "plugin-state/" + qor_package::hash::sha256("FF") + ".bin";
  std::filesystem::create_directories(pkg.path / folded);
  const std::string huge = stored_state(pkg.path, "HH");
  std::filesystem::resize_file(pkg.path / huge, (std::uintmax_t{64} << 20) + 1);
  const std::string folder = pkg.path.string();
  const std::vector<std::pair<std::uint32_t, std::string>> refs{{0, a}, {1, blob_ref('b').str()}, {2, c}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::string>> refs;
    std::vector<std::pair<std::uint32_t, lc::SharedBytes>> seeded;
    std::optional<std::string> folder;
    std::optional<std::uint32_t> failed_slot;  ///< else a load with these sizes
    lc::Loss loss = lc::Loss::None;
    std::vector<std::size_t> sizes = {};
  };
  const Case cases[] = {
      {"second blob missing", refs, {}, folder, 1, lc::Loss::Missing},
      {"second blob garbled", {{0, a}, {1, garbled}, {2, c}}, {}, folder, 1, lc::Loss::Garbled},
      {"second blob a link to its bytes", {{0, a}, {1, linked}, {2, c}}, {}, folder, 1, lc::Loss::Garbled},
      {"second blob a folder", {{0, a}, {1, folded}, {2, c}}, {}, folder, 1, lc::Loss::Garbled},
      {"second blob over the state cap", {{0, a}, {1, huge}, {2, c}}, {}, folder, 1, lc::Loss::Garbled},
      {"second blob seeded", refs, {{1, blob_bytes(7)}}, folder, std::nullopt, lc::Loss::None, {4, 7, 2}},
      {"first seeded, no folder", refs, {{0, blob_bytes(3)}}, std::nullopt, std::nullopt, lc::Loss::None, {3}},
  };
  for (const auto& tc : cases) {
    const auto got = lc::read_one(lc::read::Load{{}, tc.refs, tc.seeded, tc.folder, 5});
    if (tc.failed_slot) {
      const auto* f = std::any_cast<lc::LiveReadFailed>(&got);
      EXPECT_TRUE(f) << tc.name;
      if (!f) continue;
      EXPECT_EQ(f->slot, tc.failed_slot) << tc.name;
      EXPECT_EQ(f->key, 5u) << tc.name;
      EXPECT_EQ(f->loss, tc.loss) << tc.name;
      EXPECT_TRUE(f->cause.starts_with(tc.refs[1].second + ": ")) << f->cause;
      continue;
    }
    const auto* l = std::any_cast<lc::LiveLoad>(&got);
    ASSERT_TRUE(l) << tc.name;
    std::vector<std::size_t> sizes;
    for (const auto& st : l->states) {
      sizes.push_back(st.bytes->size());
      EXPECT_EQ(st.generation, 1u) << tc.name;
    }
    EXPECT_EQ(sizes, tc.sizes) << tc.name;
  }
  // A single state: read, missing, or without a folder (nothing posted).
  const auto one = lc::read_one(lc::read::State{c, folder, 5, 2});
  ASSERT_TRUE(std::any_cast<lc::LiveState>(&one));
  EXPECT_EQ(std::any_cast<lc::LiveState>(one).bytes->size(), 2u);
  const auto missing = lc::read_one(lc::read::State{blob_ref('b').str(), folder, 5, 2});
  ASSERT_TRUE(std::any_cast<lc::LiveReadFailed>(&missing));
  EXPECT_EQ(std::any_cast<lc::LiveReadFailed>(missing).loss, lc::Loss::Missing);
  EXPECT_FALSE(lc::read_one(lc::read::State{c, std::nullopt, 5, 2}).has_value());
}

TEST(LiveChainBlobs, AStateOfExactly64MiBIsReadAndOneByteMoreIsOverTheCap) {
  scan_fixture::Folder pkg;
  const std::size_t cap = std::size_t{64} << 20;
  for (const std::size_t n : {cap, cap + 1}) {
    scan_fixture::put(pkg.path / "s.bin", std::string(n, 's'));
    const auto got = lc::read_blob(pkg.path.string(), "s.bin");
    if (n == cap) {
      ASSERT_TRUE(got) << got.error().cause;
      EXPECT_EQ((*got)->size(), cap);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().cause, "s.bin: over the state cap");
    }
  }
}

TEST(LiveChainBlobs, TheSeedCacheKeepsTheNewestEightWithin64MiBUnlessOneIsLarger) {
  lc::LiveProcess p;
  p.seed(blob_ref('a'), blob_bytes(1));
  p.seed(blob_ref('a'), blob_bytes(2));
  ASSERT_EQ(p.seeds.size(), 1u);
  EXPECT_EQ(p.seeds[0].second->size(), 2u);
  const std::string nine = "abcdef012";
  for (const char c : nine) p.seed(blob_ref(c), blob_bytes(1));
  ASSERT_EQ(p.seeds.size(), 8u);
  EXPECT_EQ(p.seeds.front().first, blob_ref('b').str());
  EXPECT_EQ(p.seeds.back().first, blob_ref('2').str());
  p.seed(blob_ref('7'), blob_bytes(std::size_t{30} << 20));
  p.seed(blob_ref('8'), blob_bytes(std::size_t{40} << 20));
  ASSERT_EQ(p.seeds.size(), 1u);
  EXPECT_EQ(p.seeds[0].first, blob_ref('8').str());
  p.seed(blob_ref('9'), blob_bytes(std::size_t{70} << 20));
  ASSERT_EQ(p.seeds.size(), 1u);  // one larger than the cap alone stays
  EXPECT_EQ(p.seeds[0].first, blob_ref('9').str());
}

/// A control record with a playback owner on a stopped dummy device, so
/// that notices are queued.
struct Noticed : Hosted {
  Noticed() {
    qor_engine_core::play::AudioConfig c;
    c.device = qor_engine_core::play::DeviceChoice{qor_engine_core::play::DeviceChoice::Dummy{}};
    auto p = qor_engine_core::play::Play::start(std::move(c), {});
    EXPECT_TRUE(p) << (p ? "" : p.error());
    if (p) engine.playback.owner = std::move(*p);
  }
  /// The queued notices as text.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    if (engine.playback.owner)
      for (const auto& v : engine.playback.owner->take_notices()) out.push_back(svc_test::text(v));
    return out;
  }
  lc::Entry& entry() { return table().entries.at(0); }
};

TEST(LiveChainBlobs, AFailingReadBacksOffUpTo5sAndFromItsFifthFailureRaisesItsNoticesOnce) {
  Noticed h;
  h.play({external(1), external(2)});
  // A rebuild of the chain that cannot load its state while the old one plays.
  ASSERT_TRUE(h.ready(1));
  h.play({external(1), external(2), external(3)});
  ASSERT_EQ(h.table().entries.size(), 2u);
  const lc::Key rebuilt = h.table().entries[1].key;
  (void)h.notices();
  std::vector<std::int64_t> waits;
  std::vector<std::size_t> counts;
  for (int i = 0; i < 8; ++i) {
    lc::Entry* en = h.table().find(rebuilt);
    en->phase = 1;
    lc::on_read_failed(h.engine, h.engine.plugins, lc::LiveReadFailed{"gone: No such file or directory", 0, rebuilt});
    EXPECT_EQ(en->phase, 0);
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*en->due - h.clock).count());
    counts.push_back(h.notices().size());
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));
  EXPECT_EQ(counts, (std::vector<std::size_t>{0, 0, 0, 0, 2, 0, 0, 0}));
  // The notices, as the fifth failure raised them.
  h.table().find(rebuilt)->attempts = 4;
  h.engine.plugins.live_process.notice_set.clear();
  lc::on_read_failed(h.engine, h.engine.plugins, lc::LiveReadFailed{"gone", 0, rebuilt});
  EXPECT_EQ(
      h.notices(),
      (std::vector<std::string>{
          fmt::format(R"({{"kind":"pluginStateUnreadable","ownerId":"{}","reason":"gone","slotId":"{}"}})",
                      h.song.track.str(), id_of(1).str()),
          fmt::format(
              R"({{"kind":"pluginChainRebuildFailed","ownerId":"{}","reason":"gone","slotIds":["{}","{}","{}"]}})",
              h.song.track.str(), id_of(1).str(), id_of(2).str(), id_of(3).str())}));
  // A loaded chain's failed single state is owed again.
  lc::Entry* en = h.table().find(rebuilt);
  en->phase = 2;
  lc::on_read_failed(h.engine, h.engine.plugins, lc::LiveReadFailed{"gone", 1, rebuilt});
  EXPECT_EQ(en->state_due, (std::vector<std::uint32_t>{1}));
  (void)h.notices();
  // Answers for a chain no entry carries are dropped.
  lc::on_load(h.engine, h.engine.plugins, lc::LiveLoad{{}, {}, 77});
  lc::on_read_failed(h.engine, h.engine.plugins, lc::LiveReadFailed{"gone", 0, 77});
  EXPECT_TRUE(h.notices().empty());
}

// A state that is gone for good (a garbled file at once, a missing one from
// its third failed read) costs its slot the state, not the chain: the chain
// is due again at once without it, the slot is named once, and it stays
// named while its chain is hosted without the state.
TEST(LiveChainBlobs, ALostStateLoadsItsChainWithoutItAndStaysNamed) {
  for (const lc::Loss loss : {lc::Loss::Garbled, lc::Loss::Missing}) {
    SCOPED_TRACE(loss == lc::Loss::Garbled ? "garbled" : "missing");
    Noticed h;
    h.play({external(1), external(2)});
    const lc::Key key = h.table().entries.at(0).key;
    (void)h.notices();
    const std::string cause = "plugin-state/x.bin: gone";
    const std::uint32_t tries = loss == lc::Loss::Garbled ? 1 : 3;
    for (std::uint32_t i = 1; i <= tries; ++i) {
      lc::Entry* en = h.table().find(key);
      en->phase = 1;
      lc::on_read_failed(h.engine, h.engine.plugins, lc::LiveReadFailed{cause, 1, key, loss});
      EXPECT_EQ(en->phase, 0);
      EXPECT_EQ(en->stateless.contains(1), i == tries) << i;
      EXPECT_EQ(en->due.has_value(), i < tries) << i;
    }
    const std::string named =
        fmt::format(R"({{"kind":"pluginStateUnreadable","ownerId":"{}","reason":"{}","slotId":"{}"}})",
                    h.song.track.str(), cause, id_of(2).str());
    EXPECT_EQ(h.notices(), (std::vector<std::string>{named}));
    lc::on_read_failed(h.engine, h.engine.plugins, lc::LiveReadFailed{cause, 1, key, loss});
    EXPECT_TRUE(h.notices().empty());
    // Hosted without it: neither the chain's readiness nor a reconciliation resolves it.
    h.table().find(key)->phase = 2;
    ASSERT_TRUE(
        lc::on_event(h.engine.plugins,
                     sv::ev::ChainReady{{"A", "B"}, {}, std::make_shared<qor_bridge::rt::ChainLink>(), key, 1}));
    h.play({external(1), external(2)});
    EXPECT_TRUE(h.notices().empty());
    EXPECT_TRUE(h.engine.plugins.live_process.notice_set.contains({id_of(2), "pluginStateUnreadable"}));
    // A state captured for the slot is its own again.
    h.table().captured(id_of(2), std::nullopt, key);
    h.play({external(1), external(2)});
    EXPECT_EQ(h.notices(),
              (std::vector<std::string>{fmt::format(
                  R"({{"code":"pluginStateUnreadable","kind":"pluginResolved","slotId":"{}"}})", id_of(2).str())}));
  }
}

// A loaded plugin whose stored state turns out lost keeps what it holds,
// which stands for that state: the capture takes its next read as current.
TEST(LiveChainBlobs, ALoadedSlotWhoseStateIsLostHoldsWhatStandsForIt) {
  Noticed h;
  h.play({external(1), external(2)});
  lc::Entry* en = &h.table().entries.at(0);
  const lc::Key key = en->key;
  const auto ref = mt::BlobRef::parse("plugin-state/" + std::string(64, 'b') + ".bin", "plugin-state");
  ASSERT_TRUE(ref);
  ASSERT_EQ(en->states.size(), 2u);
  en->states[1] = *ref;
  en->phase = 2;
  lc::on_read_failed(h.engine, h.engine.plugins,
                     lc::LiveReadFailed{"plugin-state/b.bin: garbled", 1, key, lc::Loss::Garbled});
  EXPECT_TRUE(en->stateless.contains(1));
  EXPECT_FALSE(h.engine.plugins.capture.in_flight(key, 1, *ref));
  // The other slot is not spoken for.
  EXPECT_TRUE(h.engine.plugins.capture.in_flight(key, 0, *ref));
}

TEST(LiveChainBlobs, ALoadTheHostCannotTakeIsDueAgainAfterItsBackOff) {
  Hosted h;
  h.play({external(1)});
  lc::Entry& en = h.table().entries[0];
  ASSERT_EQ(en.phase, 1);
  // No supervisor behind the bridge: the load is not sent.
  lc::on_load(h.engine, h.engine.plugins, lc::LiveLoad{{}, {}, en.key});
  EXPECT_EQ(en.phase, 0);
  EXPECT_EQ(en.due, h.clock + std::chrono::milliseconds(100));
  EXPECT_EQ(en.attempts, 1u);
  // Not due yet: not queued again until the clock reaches it.
  lc::queue_due(h.engine, h.engine.plugins, std::nullopt);
  EXPECT_EQ(en.phase, 0);
  h.clock += std::chrono::milliseconds(100);
  lc::queue_due(h.engine, h.engine.plugins, std::nullopt);
  EXPECT_EQ(en.phase, 1);
}

TEST(LiveChainNotices, TheChildsSlotNoticesArePublishedOnceAndResolvedWhenTheyGo) {
  Noticed h;
  h.play({external(1), external(2)});
  const auto slot = [](std::vector<std::string> notices, bool quarantined = false) {
    return sv::ReadySlot{std::move(notices), 0, 0, true, quarantined, true};
  };
  const auto report = [&](std::vector<sv::ReadySlot> slots) {
    EXPECT_FALSE(lc::on_event(h.engine.plugins, sv::ev::SlotNotices{std::move(slots), 1, 1}));
  };
  auto link = std::make_shared<qor_bridge::rt::ChainLink>();
  ASSERT_TRUE(lc::on_event(h.engine.plugins, sv::ev::ChainReady{{"A", "B"}, {slot({}), slot({})}, link, 1, 1}));
  lc::settle_child_notices(h.engine.plugins);
  (void)h.notices();
  const std::string s1 = id_of(1).str(), s2 = id_of(2).str(), owner = h.song.track.str();
  report({slot({"inputsRefused"}), slot({})});
  EXPECT_EQ(h.notices(),
            (std::vector<std::string>{
                fmt::format(R"({{"code":"inputsRefused","kind":"pluginNotice","ownerId":"{}","reason":"the instrument )"
                            R"(refused its audio inputs at prepare and was prepared with none: it plays, but does not )"
                            R"(hear the audio routed into it","slotId":"{}"}})",
                            owner, s1)}));
  report({slot({"inputsRefused"}), slot({})});
  EXPECT_TRUE(h.notices().empty());
  // Another code on the second slot, and the first one gone: its resolution first.
  report({slot({}), slot({"odd"})});
  EXPECT_EQ(h.notices(),
            (std::vector<std::string>{
                fmt::format(R"({{"code":"inputsRefused","kind":"pluginResolved","slotId":"{}"}})", s1),
                fmt::format(R"({{"code":"odd","kind":"pluginNotice","ownerId":"{}","reason":"the plugin host named a )"
                            R"(notice for this slot: odd","slotId":"{}"}})",
                            owner, s2)}));
  // A quarantined slot has no current notices.
  report({slot({}), slot({"odd"}, true)});
  EXPECT_EQ(h.notices(),
            (std::vector<std::string>{fmt::format(R"({{"code":"odd","kind":"pluginResolved","slotId":"{}"}})", s2)}));
  // Reports of another child, or for a chain without an entry, are ignored.
  EXPECT_FALSE(lc::on_event(h.engine.plugins, sv::ev::SlotNotices{{slot({"x"}), slot({})}, 1, 2}));
  EXPECT_FALSE(lc::on_event(h.engine.plugins, sv::ev::SlotNotices{{slot({"x"})}, 9, 1}));
  EXPECT_TRUE(h.notices().empty());
  // A slot that leaves the song loses its child notices without a word.
  report({slot({"odd"}), slot({})});
  ASSERT_EQ(h.notices().size(), 1u);
  h.play({external(2)});
  lc::settle_child_notices(h.engine.plugins);
  EXPECT_TRUE(h.notices().empty());
  EXPECT_TRUE(h.engine.plugins.live_process.published_child_notices.empty());
}

TEST(LiveChainNotices, ALoadedChainResolvesItsUnreadableStatesAndOtherKindsWaitForTheirCause) {
  Noticed h;
  h.play({external(1), external(2), external(3)});
  auto& set = h.engine.plugins.live_process.notice_set;
  set.emplace(id_of(2), "pluginStateUnreadable");
  set.emplace(id_of(1), "pluginStateUnreadable");
  set.emplace(id_of(3), "pluginStateTooLarge");
  (void)h.notices();
  auto link = std::make_shared<qor_bridge::rt::ChainLink>();
  ASSERT_TRUE(lc::on_event(h.engine.plugins, sv::ev::ChainReady{{}, {}, link, 1, 1}));
  EXPECT_EQ(
      h.notices(),
      (std::vector<std::string>{
          fmt::format(R"({{"code":"pluginStateUnreadable","kind":"pluginResolved","slotId":"{}"}})", id_of(1).str()),
          fmt::format(R"({{"code":"pluginStateUnreadable","kind":"pluginResolved","slotId":"{}"}})", id_of(2).str())}));
  EXPECT_TRUE(set.contains({id_of(3), "pluginStateTooLarge"}));
  // An undo that skipped a fold raises the unreadable notice once per slot.
  lc::folds_skipped(h.engine.plugins, {id_of(1), id_of(1)});
  EXPECT_EQ(h.notices(),
            (std::vector<std::string>{
                fmt::format(R"({{"kind":"pluginStateUnreadable","reason":"an undo or a redo named a plugin state )"
                            R"(whose file is missing; the slot keeps its state","slotId":"{}"}})",
                            id_of(1).str())}));
  // The next reconciliation resolves the unreadable state of a slot a
  // hosted chain carries; other kinds stay while the slot's plugin does not
  // resolve (nothing resolves without a scan here).
  h.play({external(1), external(2), external(3)});
  EXPECT_EQ(h.notices(), (std::vector<std::string>{
                             fmt::format(R"({{"code":"pluginStateUnreadable","kind":"pluginResolved","slotId":"{}"}})",
                                         id_of(1).str())}));
  EXPECT_FALSE(set.contains({id_of(1), "pluginStateUnreadable"}));
  EXPECT_TRUE(set.contains({id_of(3), "pluginStateTooLarge"}));
  // A slot that left the song loses its notices without a word.
  set.emplace(id_of(3), "pluginStateUnreadable");
  h.play({external(1), external(2)});
  EXPECT_TRUE(h.notices().empty());
  EXPECT_TRUE(std::none_of(set.begin(), set.end(), [](const auto& n) { return n.first == id_of(3); }));
  lc::forget_notices(h.engine.plugins);
  EXPECT_TRUE(h.engine.plugins.live_process.shown_slots.empty());
}

TEST(LiveChainNotices, RetiredAndSupersededChainsTakeTheirEditorsAlong) {
  Hosted h;
  h.play({external(1)});
  ASSERT_TRUE(h.ready(1));
  h.engine.plugins.editor_tables.comp.open[{1, 0}] = qor_engine_core::editors::Open{h.song.track, id_of(1)};
  // A rebuild: the old chain is superseded, but with no child running its
  // editor stays open until a close can be sent.
  h.play({external(1), external(2)});
  EXPECT_TRUE(h.engine.plugins.editor_tables.comp.open.contains({1, 0}));
  // The rebuild is ready: the old chain is retired and its editor with it.
  ASSERT_TRUE(h.ready(2));
  EXPECT_TRUE(h.engine.plugins.editor_tables.comp.open.empty());
  ASSERT_EQ(h.engine.plugins.editor_tables.comp.unload.size(), 1u);
  EXPECT_EQ(h.engine.plugins.editor_tables.comp.unload[0].second, "Qor Gain");
  EXPECT_TRUE(h.table().editor_retires.empty());
}

// The parameter ids listed of a chain's slots are kept for later sets; a
// chain retired and unloaded takes them along, or every chain a day's songs
// loaded would leave its ids behind.
TEST(LiveChainTables, AnUnloadedChainTakesItsListedParameterIdsAlong) {
  namespace xp = qor_engine_core::ext_params;
  Hosted h;
  h.play({external(1)});
  ASSERT_TRUE(h.ready(1));
  auto& params = h.engine.plugins.param_waits.params;
  param_env::ParamEnv env;
  env.hosted = xp::Place{1, 0};
  env.copies = {xp::Place{1, 0}};
  params.start(env, xp::Kind::List, 0, 0, id_of(1), h.song.track, 1);
  sv::ev::ParamList page;
  page.key = 1;
  page.total = 1;
  page.ok = true;
  page.rows.push_back(qor_bridge::codec::ParamEntry{});
  page.rows[0].name = "Gain";
  page.rows[0].pluginId = 10;
  page.rows[0].order = 0;
  page.rows[0].automatable = true;
  params.on_event(env, page);
  params.tick(env);
  ASSERT_TRUE(env.answers.contains(1));
  ASSERT_NE(params.ids({1, 0}), nullptr);
  // A rebuild replaces chain 1; once ready, chain 1 is retired, then unloaded.
  h.play({external(1), external(2)});
  ASSERT_TRUE(h.ready(2));
  ASSERT_EQ(h.table().retired.size(), 1u);
  (void)lc::after_events(h.engine, h.engine.plugins);
  ASSERT_TRUE(h.table().retired.empty());
  EXPECT_EQ(params.ids({1, 0}), nullptr);
}

// Whether a slot has an editor is asked of its chain's ready record: while
// the chain loads the question waits for it, as a parameter read does, and
// a chain not ready within 4 s answers false. A given-up host, or a slot no
// chain wants, answers at once.
TEST(LiveChainHosting, AnEditorQuestionWaitsForTheLoadingChainsReadyRecordAtMostFourSeconds) {
  namespace ctl = qor_engine_core::control;
  using namespace std::chrono_literals;
  Hosted h;
  const auto client = h.client(1);
  const std::string at0 = fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", h.song.track.str());
  const auto answers = [&] {
    std::vector<std::string> out;
    for (auto& l : svc_test::Bench::lines(*client))
      if (l.find(R"("jsonrpc")") != std::string::npos && l.find(R"("id")") != std::string::npos) out.push_back(l);
    return out;
  };
  const auto answer = [](int id, bool has) {
    return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"hasEditor":{}}}}})", id, has);
  };
  // Nothing resolves without a scan here: each chain is taken as resolved.
  const auto want = [&](mt::Chain chain) {
    h.play(std::move(chain));
    for (auto& e : h.table().entries) e.unresolved = false;
  };
  want({external(1)});
  ASSERT_EQ(h.table().entries.size(), 1u);
  h.call(client, 1, "plugin.hasEditor", at0);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(ctl::deadline(h.engine), h.clock + 2ms);
  h.clock += 2ms;
  ctl::on_deadline(h.engine, h.cx);
  EXPECT_TRUE(answers().empty());
  ASSERT_TRUE(h.ready(h.table().entries[0].key));
  h.clock += 2ms;
  ctl::on_deadline(h.engine, h.cx);
  EXPECT_EQ(answers(), std::vector<std::string>{answer(1, true)});
  EXPECT_FALSE(ctl::deadline(h.engine));
  // The ready record answers at once.
  h.call(client, 2, "plugin.hasEditor", at0);
  EXPECT_EQ(answers(), std::vector<std::string>{answer(2, true)});

  // Another slot's chain that never comes up: false after 4 s.
  want({external(2)});
  h.call(client, 3, "plugin.hasEditor", at0);
  h.clock += ctl::Clock::duration(4s) - 1ms;
  ctl::on_deadline(h.engine, h.cx);
  EXPECT_TRUE(answers().empty());
  h.clock += 1ms;
  ctl::on_deadline(h.engine, h.cx);
  EXPECT_EQ(answers(), std::vector<std::string>{answer(3, false)});

  // A host given up loads nothing: no wait.
  h.engine.plugins.live_host.exhausted = true;
  h.call(client, 4, "plugin.hasEditor", at0);
  EXPECT_EQ(answers(), std::vector<std::string>{answer(4, false)});
  h.engine.plugins.live_host.exhausted = false;
  // Nor for a position no chain wants.
  h.call(client, 5, "plugin.hasEditor", fmt::format(R"({{"trackId":"{}","pluginIndex":1}})", h.song.track.str()));
  EXPECT_EQ(answers(), std::vector<std::string>{answer(5, false)});
}

TEST(LiveChainTables, ACapturedStateReachesTheEntriesThatWouldOtherwiseSendOrLoadTheOldOne) {
  Hosted h;
  h.play({external(1), external(2)});
  ASSERT_TRUE(h.ready(1));
  h.play({external(1), external(2), external(3)});  // chain 2 replaces chain 1 and loads
  lc::Entry* other = h.table().find(2);
  ASSERT_TRUE(other);
  // A third chain, loaded and not replaced, that the capture did not read.
  lc::Entry third = *other;
  third.key = 9;
  third.phase = 2;
  third.replaced_by.reset();
  h.table().entries.push_back(third);
  // Both loaded chains owe the slot's stored state.
  h.table().find(1)->state_due = {1};
  h.table().find(9)->state_due = {1};
  const auto ref = blob_ref('d');
  h.table().captured(id_of(2), ref, 1);
  EXPECT_EQ(h.table().find(1)->states[1], ref);       // the instance it came from
  EXPECT_TRUE(h.table().find(1)->state_due.empty());  // is not sent back what it gave
  EXPECT_EQ(h.table().find(2)->states[1], ref);       // still to load
  EXPECT_FALSE(h.table().find(9)->states[1]);         // loaded elsewhere: it is sent the state
  EXPECT_EQ(h.table().find(9)->state_due, std::vector<std::uint32_t>{1});
  // A refused capture points them back.
  h.table().captured(id_of(2), std::nullopt, 1);
  EXPECT_FALSE(h.table().find(1)->states[1]);
  EXPECT_FALSE(h.table().find(2)->states[1]);
}

}  // namespace live_chains_test
