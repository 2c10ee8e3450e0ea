// The live-chain tables on a control record with a plugin host but no
// supervisor: runs, keys, replacement groups, the hosting lookups, the host's
// chain events and materialisation, with no child behind them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "live_chains/internal.hpp"
#include "qor_engine_core/live_chains.hpp"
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
    auto t = std::make_shared<mt::Track>();
    t->id = track;
    t->chain = std::move(chain);
    t->dormant = dormant;
    auto s = std::make_shared<mt::Scene>();
    s->id = scene;
    s->tracks.push_back(t);
    auto p = std::make_shared<mt::Project>();
    auto a = std::make_shared<mt::Deck>();
    a->scenes = {s};
    p->decks[0] = a;
    auto b = std::make_shared<mt::Deck>();
    b->id = mt::DeckId{mt::DeckId::LoopB};
    p->decks[1] = b;
    return p;
  }
};

/// A control record with a host bridge (no supervisor) and a song.
struct Hosted : svc_test::Bench {
  Hosted() {
    open_package();
    engine.live_host.bridge.emplace();
    engine.live_host.bridge->events = std::make_shared<sv::EventChannel>(16);
    engine.live_host.incarnation = 1;
    engine.proj->session.decks[0].active_scene = song.scene;
  }
  void play(mt::Chain chain, bool dormant = false) {
    engine.proj->document.project = song.of(std::move(chain), dormant);
    bridges = lc::reconcile(engine);
  }
  lc::LiveChains& table() { return engine.composition_chains; }
  /// The child reports the chain ready with a link of `latency` frames.
  bool ready(lc::Key key, std::uint32_t latency = 0, std::uint8_t depth = 1) {
    auto link = std::make_shared<qor_bridge::rt::ChainLink>();
    link->latency = latency;
    link->depth = depth;
    return lc::on_event(
        engine, sv::ev::ChainReady{{"Qor Gain"}, {sv::ReadySlot{{}, latency, 0, true, false, true}}, link, key, 1});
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
  EXPECT_EQ(h.engine.live_process.rate, 48000.0);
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

TEST(LiveChainTables, AChainWithAStoredStateLoadsOnceTheStateIsHeldAndPassesItsSignalUntilThen) {
  Hosted h;
  const auto ref = *mt::BlobRef::parse("plugin-state/" + std::string(64, 'a') + ".bin", "plugin-state");
  mt::External x;
  x.identifier = "514f524741494e000000000000000001";
  x.state_ref = ref;
  const mt::Chain chain{std::make_shared<mt::Slot>(mt::Slot{id_of(1), true, x})};
  h.play(chain);
  ASSERT_EQ(h.table().entries.size(), 1u);
  EXPECT_EQ(h.table().entries[0].state_reads.size(), 0u);  // nothing resolves without a scan
  // An unresolved slot loads empty; give it a read to wait for.
  h.table().entries[0].state_reads.emplace_back(0, ref.str());
  h.play(chain);
  EXPECT_FALSE(h.bridges->slots.contains(id_of(1)));
  h.engine.live_process.seed(ref, std::make_shared<const std::vector<std::byte>>(4, std::byte{1}));
  h.play(chain);
  EXPECT_EQ(h.bridges->slots.at(id_of(1)).state, 2);
}

TEST(LiveChainEvents, EventsOfAnotherIncarnationOrKeyChangeNothingAndADownChainLosesItsLink) {
  Hosted h;
  h.play({external(1)});
  auto link = std::make_shared<qor_bridge::rt::ChainLink>();
  EXPECT_FALSE(lc::on_event(h.engine, sv::ev::ChainReady{{}, {}, link, 1, 2}));
  EXPECT_FALSE(lc::on_event(h.engine, sv::ev::ChainReady{{}, {}, link, 9, 1}));
  EXPECT_FALSE(lc::hosting_in(h.table(), id_of(1)));
  EXPECT_TRUE(h.ready(1));
  const auto hosting = lc::hosting_in(h.table(), id_of(1));
  ASSERT_TRUE(hosting);
  EXPECT_EQ(hosting->slot_name, "Qor Gain");
  EXPECT_TRUE(hosting->loaded && hosting->has_editor && !hosting->quarantined);
  EXPECT_FALSE(lc::on_event(h.engine, sv::ev::EditorUnavailable{1, 0}));
  EXPECT_FALSE(lc::hosting_in(h.table(), id_of(1))->has_editor);
  EXPECT_TRUE(lc::on_event(h.engine, sv::ev::ChainDown{1, sv::DeathReason::of(sv::DeathReason::Crash)}));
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
    const auto got = lc::materialize(h.engine, h.song.track);
    ASSERT_TRUE(got) << tc.name;
    EXPECT_EQ(svc_test::text(*got), tc.answer) << tc.name;
    EXPECT_TRUE(h.table().dormant_holds.contains(h.song.track)) << tc.name;
  }
  // A track that is not dormant, and an unknown one, get no answer here.
  Hosted h;
  h.play({external(1)});
  EXPECT_FALSE(lc::materialize(h.engine, h.song.track));
  EXPECT_FALSE(lc::materialize(h.engine, id_of(77)));
}

TEST(LiveChainMaterialize, ADormantTracksColdPluginIsHostedOnlyWhileHeld) {
  Hosted h;
  h.play({external(1), external(2, false, 1.0f, "514f5253494e45000000000000000001")}, true);
  // The cold disabled copy is used by nothing else: the run holds slot 1 only.
  ASSERT_EQ(h.table().entries.size(), 1u);
  EXPECT_EQ(h.table().entries[0].slots, (std::vector<Uuid>{id_of(1)}));
  ASSERT_TRUE(lc::materialize(h.engine, h.song.track));
  EXPECT_EQ(h.table().entries.back().slots, (std::vector<Uuid>{id_of(1), id_of(2)}));
  EXPECT_TRUE(h.table().materialized_tracks.contains(h.song.track));
}

}  // namespace live_chains_test
