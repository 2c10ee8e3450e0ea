// The project compile's refusals, its choices of scenes and windows, and
// what its strips leave silent.

#include "fixture.hpp"

#include <cmath>
#include <limits>

#include "qor_graph/compile.hpp"
#include "qor_graph/diff.hpp"

namespace {

using namespace ctest;
namespace k = qor_graph::desc::kind;

std::string error_of(const std::expected<Compiled, CompileError>& r) { return r ? "ok" : r.error().message(); }

TEST(CompileRefusals, OptionsTargetsAndIds) {
  auto s = scene(0x100);
  auto reserved_scene = scene(5);
  auto p = project({s}, {reserved_scene});
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double rate;
    std::uint8_t pairs;
    Target target;
    DeckState decks;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"rate 0", 0.0, 1, target::Live{}, playing(0x100), "bad compile options: the sample rate is finite and positive"},
      {"negative rate", -48000.0, 1, target::Live{}, playing(0x100),
       "bad compile options: the sample rate is finite and positive"},
      {"infinite rate", inf, 1, target::Live{}, playing(0x100),
       "bad compile options: the sample rate is finite and positive"},
      {"NaN rate", std::nan(""), 1, target::Live{}, playing(0x100),
       "bad compile options: the sample rate is finite and positive"},
      {"tiny rate", 5e-324, 1, target::Live{}, playing(0x100), "ok"},
      {"no output pair", 48000.0, 0, target::Live{}, playing(0x100), "bad compile options: at least one output pair"},
      {"arrangement", 48000.0, 1, target::Arrangement{}, playing(0x100),
       "the arrangement compiles through arrangement::lower (stage 1)"},
      {"unknown scene", 48000.0, 1, target::Scene{U(0x999)}, DeckState{},
       fmt::format("no scene {}", U(0x999))},
      {"reserved scene", 48000.0, 1, target::Live{}, playing(0x100, 5),
       fmt::format("uuid {} is a reserved node key", U(5))},
  };
  for (const auto& c : cases) {
    CompileOptions o;
    o.sample_rate = c.rate;
    o.output_pairs = c.pairs;
    o.target = c.target;
    EXPECT_EQ(error_of(compile(*p, c.decks, samples::FixedTable{}, o)), c.expected) << c.what;
  }
}

TEST(CompileRefusals, ReservedIdsOfTracksClipsAndSlots) {
  for (const auto& [what, edit] : std::vector<std::pair<const char*, std::function<void(mt::Track&)>>>{
           {"track", [](mt::Track& t) { t.id = U(9); }},
           {"clip, whatever its sample", [](mt::Track& t) { t.audio_clips = {audio_clip(9, 42, 0, 10)}; }},
           {"instrument slot", [](mt::Track& t) { t.chain = {slot(9, mt::Sampler{})}; }},
           {"output bus", [](mt::Track& t) { t.bus_id = U(9); }}}) {
    auto s = scene(0x100);
    auto t = track(0x200);
    edit(*t);
    s->tracks = {t};
    s->buses = {bus(9)};
    auto p = project({s});
    EXPECT_EQ(error_of(compile(*p, playing(0x100), samples::FixedTable{}, CompileOptions{})),
              fmt::format("uuid {} is a reserved node key", U(9)))
        << what;
  }
}

TEST(CompileRefusals, ARenderNeverCompilesAHandover) {
  auto p = project({scene(0x100)});
  Bridges b;
  b.old = OldLayout{};
  b.old->slots[U(0x700)] = BridgeSlot{};
  CompileOptions o;
  o.target = target::Scene{U(0x100)};
  o.bridges = &b;
  EXPECT_EQ(error_of(compile(*p, DeckState{}, samples::FixedTable{}, o)), "a render never compiles a handover");
  EXPECT_EQ(compile(*p, DeckState{}, samples::FixedTable{}, o).error().debug(), "HandoverInRender");
}

TEST(CompileRefusals, PendingSamplesCountDistinctBlobs) {
  auto s = scene(0x100);
  auto t = track(0x200);
  t->audio_clips = {audio_clip(0x300, 1, 0, 10), audio_clip(0x301, 1, 10, 10), audio_clip(0x302, 2, 20, 10)};
  s->tracks = {t};
  auto p = project({s});
  EXPECT_EQ(error_of(compile(*p, playing(0x100), samples::FixedTable{}, CompileOptions{})), "2 samples still loading");
  CompileOptions o;
  o.allow_pending = true;
  const auto out = must(compile(*p, playing(0x100), samples::FixedTable{}, o));
  EXPECT_EQ(out.report.pending, (std::vector<mt::BlobRef>{blob(1), blob(2)}));
}

TEST(CompileScenes, ChoiceOfScenesPerTarget) {
  auto a = scene(0x100), shared_a = scene(0x101), b = scene(0x110), shared_b = scene(0x101);
  auto p = project({a, shared_a}, {b, shared_b});
  // A scene in both decks renders from deck A.
  auto r = scenes_of(*p, DeckState{}, target::Scene{U(0x101)});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().first, mt::DeckId{mt::DeckId::LoopA});
  // Deck B naming a scene it does not hold compiles deck A only.
  auto live = scenes_of(*p, playing(0x100, 0x100), target::Live{});
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->front().second->id, U(0x100));
}

TEST(CompileScenes, DeckAWindow) {
  struct Case {
    const char* what;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    std::optional<std::pair<double, double>> window;
    std::pair<std::uint64_t, std::uint64_t> expected;
  };
  const std::uint64_t loop = 384000;  // four bars of 4/4 at 120 bpm
  const std::vector<Case> cases{
      {"no window", std::nullopt, std::nullopt, {0, loop}},
      {"1 s to 2 s", std::nullopt, std::pair{1.0, 2.0}, {48000, 96000}},
      {"start after its clamped end", std::nullopt, std::pair{9.0, 20.0}, {0, loop}},
      {"end past the loop is clamped", std::nullopt, std::pair{1.0, 20.0}, {48000, loop}},
      {"bar range inside", std::pair<std::uint64_t, std::uint64_t>{96000, 192000}, std::pair{1.0, 2.0}, {96000, 192000}},
      {"bar range past the loop is ignored", std::pair<std::uint64_t, std::uint64_t>{96000, 480000}, std::nullopt,
       {0, loop}},
  };
  for (const auto& c : cases) EXPECT_EQ(deck_a_window(loop, c.range, c.window, 48000), c.expected) << c.what;
  EXPECT_EQ(deck_a_window(0, std::nullopt, std::pair{1.0, 2.0}, 48000), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(CompileScenes, SceneLoopRangeSetsDeckAClock) {
  auto s = scene(0x100, 4);
  auto p = project({s});
  CompileOptions o;
  o.scene_loop = SceneLoop{U(0x100), 1, 3};
  const auto out = must(compile(*p, playing(0x100), samples::FixedTable{}, o));
  EXPECT_EQ(out.desc.clocks[0].loop_start, 96000u);
  EXPECT_EQ(out.desc.clocks[0].loop_frames, 288000u);
}

TEST(CompileScenes, PerformanceGainOnDeckB) {
  auto s = scene(0x110);
  auto p = project({}, {s});
  for (const auto& [gain, db, residual] : std::vector<std::tuple<float, double, double>>{{4.0f, 12.0412, 2.00475},
                                                                                         {0.0f, -100.0, 1.0}}) {
    CompileOptions o;
    o.perf_gain = std::pair{U(0x110), gain};
    const auto out = must(compile(*p, playing(std::nullopt, 0x110), samples::FixedTable{}, o));
    EXPECT_NEAR(out.desc.node({0, 0x110}, {1})->params[0], db, 1e-4) << gain;
    EXPECT_NEAR(out.desc.node({0, 3}, {1})->params[0], residual, 1e-4) << gain;
  }
}

TEST(CompileScenes, MutedDeckBIsLaidButNotHeard) {
  auto p = project({}, {scene(0x110)});
  auto decks = playing(std::nullopt, 0x110);
  decks.decks[1].muted = true;
  const auto out = must(compile(*p, decks, samples::FixedTable{}, CompileOptions{}));
  EXPECT_NE(out.desc.node({0, 3}, {1}), nullptr);
  EXPECT_EQ(dump(out.desc).find("3/1 > 1/4"), std::string::npos);
}

TEST(CompileScenes, PerformanceLoopReplacesDeckBAndOneShotUsesThePreviewKey) {
  auto p = project({scene(0x100)}, {scene(0x110)});
  CompileOptions o;
  o.perf_loop = PerfLoop{buffer(5, 1000), 1000, 0.5f, 3, 4};
  o.one_shot = OneShot{buffer(6, 100), true, 10, 20, 3.0};
  const auto out = must(compile(*p, playing(0x100, 0x110), samples::FixedTable{}, o));
  const auto text = dump(out.desc);
  EXPECT_EQ(text.find("110/4"), std::string::npos) << "deck B's scene is replaced by the loop";
  EXPECT_NE(text.find("part 2\n3/10 LoopPlayer [0.5] c2\n3/2 Meter [262147] c2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("part 3\n4d2b1e7000000000:1/11 OneShot [1 10 20 1 3] c0\n"), std::string::npos) << text;
  EXPECT_NE(out.desc.node(ids::kPreviewNode.uuid, ids::kPreviewNode.role), nullptr);
  EXPECT_EQ(out.desc.clocks[1].loop_frames, 1000u);
  EXPECT_EQ(out.desc.clocks[1].tempo.numerator, 3);
}

TEST(CompileTiming, TempoAndMeterThatGiveNoLoopPlaySilent) {
  auto s = scene(0x100);
  auto t = track(0x200);
  t->audio_clips = {audio_clip(0x300, 1, 0, 10)};
  s->tracks = {t};
  auto bad_meter = std::make_shared<mt::Scene>(*s);
  bad_meter->meter = mt::Meter{4, 0};
  for (const auto& [tempo, sc, what] : std::vector<std::tuple<double, mt::ScenePtr, std::string>>{
           {0.0, s, "tempo"}, {-5.0, s, "tempo"}, {std::nan(""), s, "tempo"}, {120.0, bad_meter, "meter"}}) {
    auto p = project({sc});
    p->tempo = tempo;
    const auto out = must(compile(*p, playing(0x100), table({{1, buffer(1, 100)}}), CompileOptions{}));
    ASSERT_EQ(out.report.not_compiled.size(), 1u) << what;
    EXPECT_EQ(describe(out.report.not_compiled[0]), fmt::format("BadTiming {} {}", U(0x100), what));
    EXPECT_EQ(out.desc.node({0, 0x300}, {0}), nullptr);
    EXPECT_EQ(out.desc.clocks[0].loop_frames, 0u);
    EXPECT_EQ(out.desc.clocks[0].tempo.denominator, what == "meter" ? 4 : 4);
    EXPECT_TRUE(std::isfinite(out.desc.clocks[0].tempo.bpm) && out.desc.clocks[0].tempo.bpm > 0);
  }
  EXPECT_EQ(loop_frames(48000, 120, 4, 0, 1), 0u);
  EXPECT_EQ(loop_frames(48000, 0, 4, 4, 1), 0u);
}

/// A sample buffer whose memory is not locked.
class Unwired final : public qor_graph::desc::SampleData {
 public:
  explicit Unwired(std::uint64_t frames) : ch_(frames, 0.0f) {}
  std::string text() const override { return "Unwired"; }
  qor_graph::ChannelCount channels() const override { return 2; }
  qor_graph::FrameCount frames() const override { return ch_.size(); }
  std::span<const float> channel(qor_graph::ChannelCount) const override { return ch_; }
  bool is_wired() const override { return false; }

 private:
  std::vector<float> ch_;
};

TEST(CompileStrips, ClipsThatCannotPlay) {
  auto s = scene(0x100);
  auto t = track(0x200);
  t->audio_clips = {
      audio_clip(0x301, 1, 0, 5000),         // past the decoded file
      audio_clip(0x302, 2, 0, 100),          // unwired in a live compile
      audio_clip(0x303, 1, 0, 100, 44100),   // the file is at 48 kHz
      audio_clip(0x304, 1, 0, 100, 0),       // no rate: no start frame
      audio_clip(0x305, 3, 0, 100),          // unavailable
  };
  s->tracks = {t};
  auto p = project({s});
  std::map<std::string, samples::SampleEntry> m;
  m.emplace(blob(1).str(), samples::entry::Resident{buffer(1, 4000)});
  m.emplace(blob(2).str(), samples::entry::Resident{qor_graph::desc::SampleBuffer::shared(
                               2, std::make_unique<Unwired>(300), 48000)});
  m.emplace(blob(3).str(), samples::entry::Unavailable{});
  const samples::FixedTable src(std::move(m));
  const auto out = must(compile(*p, playing(0x100), src, CompileOptions{}));
  std::vector<std::string> texts;
  for (const auto& n : out.report.not_compiled) texts.push_back(describe(n));
  const auto T = U(0x200);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       fmt::format("ClipHeaderMismatch {} of {} rate stored 0 found 0", U(0x304), T),
                       fmt::format("ClipHeaderMismatch {} of {} frames stored 5000 found 4000", U(0x301), T),
                       fmt::format("ClipUnwired {} of {} bytes 2400", U(0x302), T),
                       fmt::format("ClipHeaderMismatch {} of {} rate stored 44100 found 48000", U(0x303), T),
                       fmt::format("NoInstrument {}", T),
                   }));
  EXPECT_EQ(out.report.unavailable, std::vector<mt::BlobRef>{blob(3)});
  // No clip laid, but the track keeps its strip.
  EXPECT_NE(out.desc.node({0, 0x200}, {1}), nullptr);
  EXPECT_NE(out.desc.node({0, 0x200}, {2}), nullptr);
  EXPECT_EQ(std::get<k::Silent>(out.desc.node({0, 0x200}, {0})->kind).frames, 0u);

  // The unwired clip plays in a scene render.
  CompileOptions render;
  render.target = target::Scene{U(0x100)};
  const auto r = must(compile(*p, DeckState{}, src, render));
  EXPECT_NE(r.desc.node({0, 0x302}, {0}), nullptr);
}

TEST(CompileStrips, ClipsOnOneFrameKeepListOrder) {
  auto s = scene(0x100);
  auto t = track(0x200);
  t->audio_clips = {audio_clip(0x303, 1, 500, 10), audio_clip(0x302, 1, 0, 10), audio_clip(0x301, 1, 500, 10)};
  s->tracks = {t};
  auto p = project({s});
  const auto out = must(compile(*p, playing(0x100), table({{1, buffer(1, 100)}}), CompileOptions{}));
  std::vector<std::uint64_t> order;
  for (const auto& n : out.desc.nodes)
    if (std::holds_alternative<k::Clip>(n.kind)) order.push_back(n.id.uuid.lo);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0x302, 0x303, 0x301}));
}

TEST(CompileStrips, MuteAndSoloRouting) {
  auto s = scene(0x100);
  auto solo = track(0x201);
  solo->soloed = true;
  auto other = track(0x202);
  auto via_solo_bus = track(0x203);
  via_solo_bus->bus_id = U(0x401);
  auto muted = track(0x204);
  muted->muted = true;
  auto solo_bus = bus(0x401);
  solo_bus->soloed = true;
  s->tracks = {solo, other, via_solo_bus, muted};
  s->buses = {solo_bus, bus(0x402)};
  auto p = project({s});
  const auto live = dump(must(compile(*p, playing(0x100), samples::FixedTable{}, CompileOptions{})).desc);
  EXPECT_NE(live.find("201/2 > 100/4"), std::string::npos);
  EXPECT_EQ(live.find("202/2 >"), std::string::npos) << "not soloed while solo is in force";
  EXPECT_NE(live.find("203/2 > 401/4"), std::string::npos) << "its bus is soloed";
  EXPECT_EQ(live.find("204/2 >"), std::string::npos);
  EXPECT_NE(live.find("401/2 > 100/4"), std::string::npos);
  EXPECT_EQ(live.find("402/2 >"), std::string::npos) << "no soloed track, not soloed itself";
  EXPECT_NE(live.find("402/4 Sum"), std::string::npos) << "a live compile lays every bus";

  CompileOptions render;
  render.target = target::Scene{U(0x100)};
  const auto r = dump(must(compile(*p, DeckState{}, samples::FixedTable{}, render)).desc);
  for (const char* edge : {"202/2 > 100/4", "204/2 > 100/4", "203/2 > 401/4"})
    EXPECT_NE(r.find(edge), std::string::npos) << edge;
  EXPECT_EQ(r.find("402/4"), std::string::npos) << "a render lays only the buses tracks name";
}

TEST(CompileStrips, HostedInstrumentRaisesNoteOnVelocity) {
  auto s = scene(0x100);
  auto t = track(0x200);
  t->clip = std::make_shared<const mt::Clip>(mt::Clip{
      U(0x1200), std::make_shared<const std::vector<mt::Note>>(std::vector<mt::Note>{{0, 24000, 60, 0}})});
  t->chain = {slot(0x500, mt::External{})};
  s->tracks = {t};
  auto p = project({s});
  auto link = std::make_shared<qor_graph::bridge::ChainLink>();
  Bridges b;
  b.slots[U(0x500)] = BridgeSlot{0, 0, link};
  CompileOptions o;
  o.bridges = &b;
  const auto out = must(compile(*p, playing(0x100), samples::FixedTable{}, o));
  const auto* n = out.desc.node({0, 0x500}, {7});
  ASSERT_NE(n, nullptr);
  const auto& br = std::get<k::Bridge>(n->kind);
  ASSERT_TRUE(br.notes);
  ASSERT_EQ(br.notes->size(), 2u);
  EXPECT_TRUE((*br.notes)[0].on);
  EXPECT_EQ((*br.notes)[0].velocity, 1);
  EXPECT_EQ((*br.notes)[1].velocity, 0);
  EXPECT_TRUE(n->chase) << "deck A's hosted instruments get their chase index";
  EXPECT_FALSE(br.fx);

  // Absent from the table: silent, and recorded.
  const auto none = must(compile(*p, playing(0x100), samples::FixedTable{}, CompileOptions{}));
  EXPECT_EQ(describe(none.report.not_compiled.at(0)), fmt::format("External {} of {} instrument true", U(0x500), U(0x200)));
  EXPECT_TRUE(std::holds_alternative<k::Silent>(none.desc.node({0, 0x500}, {7})->kind));
}

TEST(CompileStrips, EffectChainLowersNativeAndHostedSlots) {
  auto s = scene(0x100);
  auto b = bus(0x400);
  mt::Ducker duck;
  duck.amount = 1.5;
  duck.duck_length_ticks = 24000;
  duck.preset = mt::DuckPreset::Hard;
  duck.onsets_ticks = {0, 24000, 96000};
  auto comp = mt::Tracktion::fresh(mt::TracktionFx{mt::TracktionFx::Compressor});
  comp.params[0] = -20.0f;
  b->chain = {slot(0x501, duck), slot(0x502, comp), slot(0x503, mt::Tracktion::fresh(mt::TracktionFx{})),
              slot(0x504, mt::External{mt::PluginFormat::Vst3, "x", std::nullopt, 0.25f, 0.75f}),
              slot(0x505, mt::External{}), slot(0x506, mt::External{})};
  s->buses = {b};
  auto p = project({s});
  Bridges br;
  br.slots[U(0x504)] = BridgeSlot{0, 0, std::make_shared<qor_graph::bridge::ChainLink>()};
  br.slots[U(0x505)] = BridgeSlot{2, 128, nullptr};
  br.mix = {U(0x504)};
  CompileOptions o;
  o.bridges = &br;
  const auto out = must(compile(*p, playing(0x100), samples::FixedTable{}, o));
  const auto text = dump(out.desc);
  EXPECT_NE(text.find("501/9 Ducker [1 0.5 4] c1\n502/9 Compressor [-20 "), std::string::npos) << text;
  EXPECT_NE(text.find("504/7 Bridge [] c1\n504/12 Mix [0.25 0.75] c1\n505/7 Silent [] c1\n"), std::string::npos)
      << text;
  for (const char* edge : {"400/4 > 501/9", "501/9 > 502/9", "502/9 > 504/7", "504/7 > 504/12", "502/9 > 504/12",
                           "504/12 > 505/7", "505/7 > 400/1"})
    EXPECT_NE(text.find(edge), std::string::npos) << edge;
  EXPECT_EQ(std::get<k::Silent>(out.desc.node({0, 0x505}, {7})->kind).frames, 128u);
  // The ducker's onsets reach the processor in quarter notes.
  const auto& grid = *std::get<k::Ducker>(out.desc.node({0, 0x501}, {9})->kind).desc;
  EXPECT_EQ(grid.onsets, (std::vector<double>{0, 0.5, 2}));
  EXPECT_EQ(grid.preset, 2);
  std::vector<std::string> texts;
  for (const auto& n : out.report.not_compiled) texts.push_back(describe(n));
  EXPECT_EQ(texts, (std::vector<std::string>{fmt::format("TracktionFx {} of {} builtin 0", U(0x503), U(0x400)),
                                             fmt::format("External {} of {} instrument false", U(0x506), U(0x400))}));
}

// A chain still loading for the first time passes its input on, so the
// bus sounds until the chain takes over; one down with its host, one behind
// a latency it stands in for, and one that gets a Mix stay silent stand-ins.
TEST(CompileStrips, AChainLoadingForTheFirstTimePassesItsInputOn) {
  struct Case {
    const char* what;
    BridgeSlot entry;
    bool mix = false;
    const char* node;
  };
  BridgeSlot down{2, 0, nullptr};
  down.down = true;
  const Case cases[] = {
      {"loading", BridgeSlot{2, 0, nullptr}, false, "500/7 Sum [] c1\n"},
      {"its host down", down, false, "500/7 Silent [] c1\n"},
      {"standing in for a latency", BridgeSlot{2, 64, nullptr}, false, "500/7 Silent [] c1\n"},
      {"mixed", BridgeSlot{2, 0, nullptr}, true, "500/7 Silent [] c1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = scene(0x100);
    auto b = bus(0x400);
    b->chain = {slot(0x500, mt::External{mt::PluginFormat::Vst3, "x", std::nullopt, 0.5f, 1.0f})};
    s->buses = {b};
    auto p = project({s});
    Bridges br;
    br.slots[U(0x500)] = c.entry;
    if (c.mix) br.mix = {U(0x500)};
    CompileOptions o;
    o.bridges = &br;
    const auto out = must(compile(*p, playing(0x100), samples::FixedTable{}, o));
    const auto text = dump(out.desc);
    EXPECT_NE(text.find(c.node), std::string::npos) << text;
    EXPECT_NE(text.find("400/4 > 500/7\n"), std::string::npos) << text;
  }
}

TEST(CompileStrips, AHostedSlotsDrySideWaitsForItsLatency) {
  // The Mix of a hosted slot hears its dry input as late as the plugin's
  // output: the compiled graph delays the dry side by the hosted node's
  // latency, sample-exact, and the path reports no more latency than that.
  struct Case {
    const char* what;
    bool head;  // the track's instrument (with a clip) rather than a bus effect
    std::uint8_t state = 0;
    std::uint32_t latency = 0;  // the chain's own, or the silent node's
    bool rendered = true;       // a render's link carries no block depth
    float dry = 0.5f, wet = 1.0f;
    bool plain = false;
    std::uint32_t delay = 0;  // 0: the dry side needs no delay
  };
  const std::vector<Case> cases = {
      {"bus effect, rendered", false, 0, 32, true, 0.5f, 1.0f, false, 32},
      {"bus effect, live: one block through the host as well", false, 0, 32, false, 0.5f, 1.0f, false, 32 + 512},
      {"bus effect without latency", false, 0, 0, true, 0.5f, 1.0f, false, 0},
      {"bus effect, dry and wet below 1", false, 0, 100, true, 0.25f, 0.75f, false, 100},
      {"plain mix kept for a plugin of latency", false, 0, 64, true, 0.0f, 1.0f, true, 64},
      {"silent stand-in carrying the chain's latency", false, 2, 128, true, 0.5f, 1.0f, false, 128},
      {"instrument with clips, rendered", true, 0, 32, true, 0.5f, 1.0f, false, 32},
      {"instrument with clips, live", true, 0, 7, false, 0.5f, 0.5f, false, 7 + 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = scene(0x100);
    const auto hosted = slot(0x500, mt::External{mt::PluginFormat::Vst3, "x", std::nullopt, c.dry, c.wet});
    if (c.head) {
      auto t = track(0x200);
      t->audio_clips = {audio_clip(0x300, 4, 0, 10)};
      t->chain = {hosted};
      s->tracks = {t};
    } else {
      auto b = bus(0x400);
      b->chain = {hosted};
      s->buses = {b};
    }
    auto p = project({s});
    auto link = std::make_shared<qor_graph::bridge::ChainLink>();
    link->latency = c.latency;
    link->render_handle = c.rendered;
    Bridges br;
    br.slots[U(0x500)] = c.state == 0 ? BridgeSlot{0, 0, link} : BridgeSlot{c.state, c.latency, nullptr};
    br.mix = {U(0x500)};
    if (c.plain) br.plain_mix = {U(0x500)};
    CompileOptions o;
    o.bridges = &br;
    const auto out = must(compile(*p, playing(0x100), table({{4, buffer(4, 10)}}), o));
    ASSERT_NE(out.desc.node({0, 0x500}, {12}), nullptr) << dump(out.desc);
    const auto built = qor_graph::compile::build(out.desc, {}, {}, {}, qor_graph::compile::CompileOptions{});
    ASSERT_TRUE(built.has_value()) << built.error().message();
    const auto& sch = *built->schedule;
    const qor_graph::desc::NodeId mix{{0, 0x500}, {12}};
    const auto pdc = qor_graph::schedule::StateKey::pdc(mix, 1);
    const qor_graph::schedule::Node* m = nullptr;
    const qor_graph::schedule::Node* d = nullptr;
    for (const auto& op : sch.ops) {
      if (op.node == mix && op.state_key.form == qor_graph::schedule::KeyForm::Node) m = &op;
      if (op.state_key == pdc) d = &op;
      EXPECT_NE(op.state_key, qor_graph::schedule::StateKey::pdc(mix, 0)) << "the hosted side is never delayed";
    }
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->in_end - m->in_start, 2u);
    if (c.delay == 0) {
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->tag, qor_graph::schedule::tag::kDelay);
      EXPECT_EQ(d->arg_a, c.delay);
      EXPECT_EQ(sch.inputs[m->in_start + 1], d->out) << "the Mix reads its dry side from the delay";
    }
    EXPECT_EQ(sch.latency, c.delay);
  }
}

TEST(CompileStrips, SwitchedOffBuiltInEffectsAreLeftOutOfThePath) {
  auto s = scene(0x100);
  auto b = bus(0x400);
  auto off = [](std::uint64_t id, mt::SlotKind kind) { return slot(id, std::move(kind), false); };
  b->chain = {off(0x501, mt::Ducker{}), slot(0x502, mt::Tracktion::fresh(mt::TracktionFx{mt::TracktionFx::Compressor})),
              off(0x503, mt::Motion{}), off(0x504, mt::Tracktion::fresh(mt::TracktionFx{mt::TracktionFx::Compressor})),
              off(0x505, mt::Tracktion::fresh(mt::TracktionFx{}))};
  s->buses = {b};
  auto p = project({s});
  const auto out = must(compile(*p, playing(0x100), samples::FixedTable{}, CompileOptions{}));
  const auto text = dump(out.desc);
  for (const char* gone : {"501/", "503/", "504/", "505/"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << text;
  for (const char* edge : {"400/4 > 502/9", "502/9 > 400/1"})
    EXPECT_NE(text.find(edge), std::string::npos) << edge << text;
  EXPECT_TRUE(out.report.not_compiled.empty());
}

// A render hosts its chains without their switched-off plugins: each such
// slot, at any place of a track's or a bus's chain, passes its input on; an
// enabled one no chain holds is still recorded.
TEST(CompileStrips, ARenderPassesSwitchedOffPluginsItHostsNoChainFor) {
  auto s = scene(0x100);
  auto t = track(0x200);
  t->bus_id = U(0x400);
  t->chain = {slot(0x501, mt::External{}), slot(0x502, mt::External{}, false), slot(0x503, mt::External{}),
              slot(0x504, mt::External{}, false)};
  auto b = bus(0x400);
  b->chain = {slot(0x511, mt::External{}, false), slot(0x512, mt::External{}), slot(0x513, mt::External{})};
  s->tracks = {t};
  s->buses = {b};
  auto p = project({s});
  // The render's chains: 501 with 503, and 512 alone.
  Bridges br;
  br.slots[U(0x501)] = BridgeSlot{0, 0, std::make_shared<qor_graph::bridge::ChainLink>()};
  br.slots[U(0x503)] = BridgeSlot{1, 0, nullptr};
  br.slots[U(0x512)] = BridgeSlot{0, 0, std::make_shared<qor_graph::bridge::ChainLink>()};
  CompileOptions o;
  o.target = target::Scene{U(0x100)};
  o.bridges = &br;
  const auto out = must(compile(*p, DeckState{}, samples::FixedTable{}, o));
  const auto text = dump(out.desc);
  for (const char* edge : {"501/7 > 200/1", "400/4 > 512/7", "512/7 > 400/1"})
    EXPECT_NE(text.find(edge), std::string::npos) << edge << text;
  for (const char* gone : {"502/", "504/", "511/", "513/"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << text;
  std::vector<std::string> texts;
  for (const auto& n : out.report.not_compiled) texts.push_back(describe(n));
  EXPECT_EQ(texts, (std::vector<std::string>{fmt::format("External {} of {} instrument false", U(0x513), U(0x400))}));
}

TEST(CompileStrips, HandOverLaysTheOldChainBesideTheNew) {
  auto s = scene(0x100);
  auto b = bus(0x400);
  b->chain = {slot(0x501, mt::External{}), slot(0x502, mt::External{})};
  s->buses = {b};
  auto p = project({s});
  Bridges br;
  auto link_new = std::make_shared<qor_graph::bridge::ChainLink>();
  auto link_old = std::make_shared<qor_graph::bridge::ChainLink>();
  br.slots[U(0x501)] = BridgeSlot{0, 0, link_new};
  br.slots[U(0x502)] = BridgeSlot{0, 0, link_new};
  br.old = OldLayout{};
  br.old->slots[U(0x502)] = BridgeSlot{0, 0, link_old};
  CompileOptions o;
  o.bridges = &br;
  const auto out = must(compile(*p, playing(0x100), samples::FixedTable{}, o));
  const auto text = dump(out.desc);
  EXPECT_NE(text.find("501/7 Bridge [] c1\n502/7 Bridge [] c1\n502/13 Bridge [] c1\n502/15 Handover [] c1\n"),
            std::string::npos)
      << text;
  for (const char* edge : {"501/7 > 502/7", "501/7 > 502/13", "502/7 > 502/15", "502/13 > 502/15", "502/15 > 400/1"})
    EXPECT_NE(text.find(edge), std::string::npos) << edge;
  EXPECT_EQ(std::get<k::Bridge>(out.desc.node({0, 0x502}, {13})->kind).link, link_old);
}

// A chain whose slot 0x500 leads: on bus 0x400, or at the head of track
// 0x200 with one clip, of scene 0x100; the chain's new and old links, and
// the entry of a slot 0x500's chain covers.
struct ChainRig {
  std::shared_ptr<mt::Project> p;
  std::shared_ptr<qor_graph::bridge::ChainLink> link_new = std::make_shared<qor_graph::bridge::ChainLink>();
  std::shared_ptr<qor_graph::bridge::ChainLink> link_old = std::make_shared<qor_graph::bridge::ChainLink>();
  BridgeSlot covered{1, 0, nullptr};
  Bridges br;
  ChainRig(const std::vector<mt::SlotPtr>& chain, bool on_track) {
    covered.head = U(0x500);
    auto s = scene(0x100);
    if (on_track) {
      auto t = track(0x200);
      t->audio_clips = {audio_clip(0x300, 4, 0, 10)};
      t->chain = chain;
      s->tracks = {t};
    } else {
      auto b = bus(0x400);
      b->chain = chain;
      s->buses = {b};
    }
    p = project({s});
  }
  Compiled run() const {
    CompileOptions o;
    o.bridges = &br;
    return must(compile(*p, playing(0x100), table({{4, buffer(4, 10)}}), o));
  }
};

// A chain (0x500, 0x501) whose first plugin was removed plays on at the
// first slot it still has, under its own first slot's node, while its
// replacement loads, on a bus as at the head of a track; once the
// replacement is loaded the hand-over lays it there beside the new chain.
TEST(CompileStrips, AChainWhoseFirstSlotWasRemovedPlaysOnUnderItsOwnNode) {
  struct Case {
    const char* what;
    bool on_track;
    bool handing;
    std::vector<const char*> nodes;
    std::vector<const char*> edges;
    NodeId old_chain;
  };
  const std::vector<Case> cases = {
      {"on a bus, loading",
       false,
       false,
       {"500/7 Bridge [] c1\n"},
       {"400/4 > 500/7", "500/7 > 400/1"},
       {{0, 0x500}, {7}}},
      {"on a bus, handed over",
       false,
       true,
       {"501/7 Bridge [] c1\n500/13 Bridge [] c1\n501/15 Handover [] c1\n"},
       {"400/4 > 501/7", "400/4 > 500/13", "501/7 > 501/15", "500/13 > 501/15", "501/15 > 400/1"},
       {{0, 0x500}, {13}}},
      {"at a track's head, loading",
       true,
       false,
       {"500/7 Bridge [] c1\n"},
       {"200/0 > 500/7", "500/7 > 200/1"},
       {{0, 0x500}, {7}}},
      {"at a track's head, handed over",
       true,
       true,
       {"501/7 Bridge [] c1", "500/13 Bridge [] c1\n", "501/15 Handover [] c1\n"},
       {"200/0 > 501/7", "200/0 > 500/13", "501/7 > 501/15", "500/13 > 501/15", "501/15 > 200/1"},
       {{0, 0x500}, {13}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChainRig rig({slot(0x501, mt::External{})}, c.on_track);
    auto& br = rig.br;
    if (c.handing) {
      br.slots[U(0x501)] = BridgeSlot{0, 0, rig.link_new};
      br.old = OldLayout{};
      br.old->slots[U(0x500)] = BridgeSlot{0, 0, rig.link_old};
      br.old->slots[U(0x501)] = rig.covered;
    } else {
      br.slots[U(0x500)] = BridgeSlot{0, 0, rig.link_old};
      br.slots[U(0x501)] = rig.covered;
    }
    const auto out = rig.run();
    const auto text = dump(out.desc);
    for (const char* node : c.nodes) EXPECT_NE(text.find(node), std::string::npos) << node << text;
    for (const char* edge : c.edges) EXPECT_NE(text.find(edge), std::string::npos) << edge << text;
    const auto* old_chain = out.desc.node(c.old_chain.uuid, c.old_chain.role);
    ASSERT_NE(old_chain, nullptr) << text;
    EXPECT_EQ(std::get<k::Bridge>(old_chain->kind).link, rig.link_old);
  }
}

// The removal of a chain's first slot (0x500) undone while the old chain
// is still handed over: the old layout still lays that chain under its first
// slot's node for 0x501, and 0x500 is back in the chain, so the old chain is
// laid there once, beside the chain now loaded for both slots, on a bus as at
// the head of a track.
TEST(CompileStrips, ARemovalUndoneWhileTheOldChainIsHandedOverLaysItOnce) {
  for (const bool on_track : {false, true}) {
    SCOPED_TRACE(on_track ? "at a track's head" : "on a bus");
    ChainRig rig({slot(0x500, mt::External{}), slot(0x501, mt::External{})}, on_track);
    const auto& link_new = rig.link_new;
    const auto& link_old = rig.link_old;
    auto& br = rig.br;
    br.slots[U(0x500)] = BridgeSlot{0, 0, link_new};
    br.slots[U(0x501)] = BridgeSlot{1, 0, nullptr};
    br.old = OldLayout{};
    br.old->slots[U(0x500)] = BridgeSlot{0, 0, link_old};
    br.old->slots[U(0x501)] = rig.covered;
    const auto out = rig.run();
    const auto text = dump(out.desc);
    std::size_t old_chains = 0;
    for (std::size_t at = text.find("\n500/13 Bridge"); at != std::string::npos;
         at = text.find("\n500/13 Bridge", at + 1))
      ++old_chains;
    EXPECT_EQ(old_chains, 1u) << text;
    const auto* old_chain = out.desc.node({0, 0x500}, {13});
    ASSERT_NE(old_chain, nullptr) << text;
    EXPECT_EQ(std::get<k::Bridge>(old_chain->kind).link, link_old);
    EXPECT_EQ(std::get<k::Bridge>(out.desc.node({0, 0x500}, {7})->kind).link, link_new);
    EXPECT_NE(text.find("501/15 Handover"), std::string::npos) << text;
  }
}

// A track whose hosted instrument (0x500) is followed by a hosted effect
// (0x501), with one clip, under hand-made tables of the live-chain owner.
struct HeadRig {
  std::shared_ptr<mt::Project> p;
  std::shared_ptr<qor_graph::bridge::ChainLink> link_new = std::make_shared<qor_graph::bridge::ChainLink>();
  std::shared_ptr<qor_graph::bridge::ChainLink> link_old = std::make_shared<qor_graph::bridge::ChainLink>();
  Bridges br;
  HeadRig(bool enabled, float dry) {
    auto s = scene(0x100);
    auto t = track(0x200);
    t->clip = std::make_shared<const mt::Clip>(mt::Clip{
        U(0x1200), std::make_shared<const std::vector<mt::Note>>(std::vector<mt::Note>{{0, 24000, 60, 90}})});
    t->audio_clips = {audio_clip(0x300, 4, 0, 10)};
    t->chain = {slot(0x500, mt::External{mt::PluginFormat::Vst3, "i", std::nullopt, dry, 1.0f}, enabled),
                slot(0x501, mt::External{})};
    s->tracks = {t};
    p = project({s});
    br.slots[U(0x500)] = BridgeSlot{0, 0, link_new};
    br.slots[U(0x501)] = BridgeSlot{0, 0, link_new};
  }
  Compiled run() {
    CompileOptions o;
    o.bridges = &br;
    return must(compile(*p, playing(0x100), table({{4, buffer(4, 10)}}), o));
  }
};

TEST(CompileStrips, HandOverOfAnInstrumentAtTheTrackHead) {
  struct Case {
    const char* what;
    bool enabled = true;
    float dry = 0.0f;
    bool mixed = false;
    std::vector<std::uint64_t> handed;  // slots the old layout lists
    std::optional<bool> changed;        // the old layout's entry of the instrument
    std::vector<const char*> nodes;     // in order, as one run of lines
    std::vector<const char*> edges;
    std::vector<const char*> absent;
  };
  const std::vector<Case> cases = {
      {"instrument handed over",
       true,
       0.0f,
       false,
       {0x500},
       std::nullopt,
       {"500/7 Bridge [] c1 chase\n200/0 Sum [] c1\n500/13 Bridge [] c1 chase\n500/15 Handover [] c1\n501/7 Bridge [] "
        "c1\n"},
       {"300/0 > 200/0", "200/0 > 500/7", "200/0 > 500/13", "500/7 > 500/15", "500/13 > 500/15", "500/15 > 501/7",
        "501/7 > 200/1"},
       {"500/16", "501/13", "501/15"}},
      {"instrument not handed over, its effect is",
       true,
       0.0f,
       false,
       {0x501},
       std::nullopt,
       {"500/7 Bridge [] c1 chase\n200/0 Sum [] c1\n501/7 Bridge [] c1\n501/13 Bridge [] c1\n501/15 Handover [] c1\n"},
       {"500/7 > 501/7", "500/7 > 501/13", "501/7 > 501/15", "501/13 > 501/15", "501/15 > 200/1"},
       {"500/13", "500/15"}},
      {"instrument and effect handed over: one join after the span",
       true,
       0.0f,
       false,
       {0x500, 0x501},
       false,
       {"500/7 Bridge [] c1 chase\n200/0 Sum [] c1\n500/13 Bridge [] c1 chase\n501/7 Bridge [] c1\n501/13 Bridge [] "
        "c1\n501/15 Handover [] c1\n"},
       {"500/7 > 501/7", "500/13 > 501/13", "501/7 > 501/15", "501/13 > 501/15"},
       {"500/15"}},
      {"a mixed instrument whose chain changed",
       true,
       0.25f,
       true,
       {0x500},
       true,
       {"500/7 Bridge [] c1 chase\n500/12 Mix [0.25 1] c1\n500/0 Sum [] c1\n500/16 Bridge [] c1 chase\n500/17 Mix "
        "[0.25 1] c1\n"
        "500/18 Handover [] c1\n"},
       {"300/0 > 500/0", "500/0 > 500/12", "500/0 > 500/7", "500/7 > 500/12", "500/0 > 500/17", "500/0 > 500/16",
        "500/16 > 500/17", "500/12 > 500/18", "500/17 > 500/18", "500/18 > 501/7"},
       {"500/13", "500/14", "500/15"}},
      {"a switched-off head plugin is bypassed by its host: nothing to hand over",
       false,
       0.0f,
       false,
       {0x500},
       std::nullopt,
       {"500/7 Bridge [] c1\n200/0 Sum [] c1\n501/7 Bridge [] c1\n"},
       {"300/0 > 200/0", "200/0 > 500/7", "500/7 > 501/7"},
       {"500/13", "500/15", "500/19"}},
  };
  for (const auto& c : cases) {
    HeadRig rig(c.enabled, c.dry);
    if (c.mixed) rig.br.mix.insert(U(0x500));
    rig.br.old = OldLayout{};
    for (auto id : c.handed) rig.br.old->slots[U(id)] = BridgeSlot{0, 0, rig.link_old};
    if (c.changed) rig.br.old->changed[U(0x500)] = *c.changed;
    const auto out = rig.run();
    const auto text = dump(out.desc);
    for (const char* n : c.nodes) EXPECT_NE(text.find(n), std::string::npos) << c.what << "\n" << text;
    for (const char* e : c.edges) EXPECT_NE(text.find(std::string(e) + "\n"), std::string::npos) << c.what << ": " << e;
    for (const char* a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.what << ": " << a;
    // What the graph compiler is given it accepts (a join of two inputs, a
    // Mix after its hosted node).
    const auto built = qor_graph::compile::build(out.desc, {}, {}, {}, qor_graph::compile::CompileOptions{});
    EXPECT_TRUE(built.has_value()) << c.what << ": " << (built ? "" : built.error().message());
    EXPECT_TRUE(out.report.not_compiled.empty()) << c.what;
  }

  // The old instrument plays on the old chain with the same notes as the new.
  HeadRig rig(true, 0.0f);
  rig.br.old = OldLayout{};
  rig.br.old->slots[U(0x500)] = BridgeSlot{0, 0, rig.link_old};
  const auto out = rig.run();
  const auto& fresh = std::get<k::Bridge>(out.desc.node({0, 0x500}, {7})->kind);
  const auto& old = std::get<k::Bridge>(out.desc.node({0, 0x500}, {13})->kind);
  EXPECT_EQ(fresh.link, rig.link_new);
  EXPECT_EQ(old.link, rig.link_old);
  // The track's clips are the head plugin's input on both sides.
  EXPECT_TRUE(old.fx);
  EXPECT_TRUE(fresh.fx);
  ASSERT_TRUE(old.notes && fresh.notes);
  ASSERT_EQ(old.notes->size(), 2u);
  ASSERT_EQ(fresh.notes->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto &a = (*old.notes)[i], &b = (*fresh.notes)[i];
    EXPECT_EQ(std::tie(a.frame, a.note, a.velocity, a.on), std::tie(b.frame, b.note, b.velocity, b.on)) << i;
  }
  EXPECT_EQ((*old.notes)[0].velocity, 90);

  // The graph hands the running instrument's state to the old side: the
  // running map of the graph before the hand-over (no old layout) gives its
  // Bridge state to the op of role 13.
  {
    HeadRig before(true, 0.0f);
    const auto opts = qor_graph::compile::CompileOptions{};
    auto first = qor_graph::compile::build(before.run().desc, {}, {}, {}, opts);
    ASSERT_TRUE(first.has_value());
    qor_graph::compile::StatePool pool(64);
    auto adopted = qor_graph::compile::diff(*first, {}, pool.free_slots(), pool.spares(), {});
    ASSERT_TRUE(adopted.has_value());
    const auto running = qor_graph::compile::MapChange::materialize(adopted->map_change, {});
    const auto source = qor_graph::schedule::StateKey::of_node({{0, 0x500}, {7}});
    ASSERT_TRUE(running.contains(source));
    qor_graph::compile::StateKeys keys;
    for (const auto& [key, entry] : running) keys.insert(key);
    auto next = qor_graph::compile::build(out.desc, {}, {}, keys, opts);
    ASSERT_TRUE(next.has_value());
    const auto hand = qor_graph::compile::hand_of(*next, running);
    ASSERT_TRUE(hand.has_value());
    EXPECT_TRUE(hand->contains(source));
    auto plan = qor_graph::compile::diff(*next, running, pool.free_slots(), pool.spares(), {});
    ASSERT_TRUE(plan.has_value());
    const auto after = qor_graph::compile::MapChange::materialize(plan->map_change, running);
    const auto old_side = qor_graph::schedule::StateKey::of_node({{0, 0x500}, {13}});
    ASSERT_TRUE(after.contains(old_side));
    EXPECT_EQ(after.at(old_side).slot, running.at(source).slot);
    ASSERT_TRUE(after.contains(source));
    EXPECT_NE(after.at(source).slot, running.at(source).slot) << "the new instrument starts from a fresh state";
  }

  // An old layout that holds the instrument unhosted lays a silent old side
  // and keeps its report to itself; a render refuses the hand-over outright.
  rig.br.old->slots[U(0x500)] = BridgeSlot{1, 0, nullptr};
  const auto unhosted = rig.run();
  EXPECT_TRUE(std::holds_alternative<k::Sum>(unhosted.desc.node({0, 0x500}, {13})->kind));
  EXPECT_NE(unhosted.desc.node({0, 0x500}, {15}), nullptr);
  EXPECT_TRUE(unhosted.report.not_compiled.empty());
}

// A track's head effect whose chain is not hosted yet and which has a Mix
// (a host mix of its own, or a slot kept alone while playing) stands in
// silent with the chain's latency before its Mix, which hears the clips as
// its dry side: a Mix over the clips' sum is one the graph refuses, and
// every plan would be refused until the chain was hosted.
TEST(CompileStrips, AHeadEffectLoadingUnderItsMixStandsInSilentBeforeIt) {
  struct Case {
    const char* what;
    float dry = 0.25f;
    bool sticky = false;  // kept alone while playing, with the default mix
    bool enabled = true;
    bool old = false;  // the loading chain is the old side of a hand-over
    std::uint32_t latency = 0;
    std::vector<const char*> nodes;
    std::vector<const char*> edges;
    std::vector<const char*> absent;
  };
  const std::vector<Case> cases = {
      {"loading",
       0.25f,
       false,
       true,
       false,
       0,
       {"500/7 Silent [] c1\n500/12 Mix [0.25 1] c1\n500/0 Sum [] c1\n"},
       {"300/0 > 500/0", "500/7 > 500/12", "500/0 > 500/12", "500/12 > 501/7"},
       {"300/0 > 500/7", "200/0 > 500/7", "500/0 > 500/7"}},
      {"loading, standing in for a latency",
       0.25f,
       false,
       true,
       false,
       64,
       {"500/7 Silent [] c1\n500/12 Mix [0.25 1] c1\n"},
       {"500/7 > 500/12", "500/0 > 500/12"},
       {"300/0 > 500/7"}},
      {"kept alone while playing, its mix the default",
       0.0f,
       true,
       true,
       false,
       0,
       {"500/7 Silent [] c1\n500/12 Mix [0 1] c1\n"},
       {"500/7 > 500/12", "500/0 > 500/12"},
       {"300/0 > 500/7"}},
      {"the old side of a hand-over",
       0.25f,
       false,
       true,
       true,
       0,
       {"500/16 Silent [] c1\n500/17 Mix [0.25 1] c1\n500/18 Handover [] c1\n"},
       {"500/16 > 500/17", "500/0 > 500/17", "500/17 > 500/18", "500/12 > 500/18"},
       {"300/0 > 500/16", "500/0 > 500/16"}},
      {"switched off: its clips pass on, no Mix", 0.25f, false, false, false, 0, {"500/7 Sum [] c1\n"}, {}, {"500/12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeadRig rig(c.enabled, c.dry);
    rig.br.mix.insert(U(0x500));
    if (c.sticky) rig.br.plain_mix.insert(U(0x500));
    const BridgeSlot loading{2, c.latency, nullptr};
    if (c.old) {
      rig.br.old = OldLayout{};
      rig.br.old->slots[U(0x500)] = loading;
      rig.br.old->changed[U(0x500)] = true;
    } else {
      rig.br.slots[U(0x500)] = loading;
    }
    const auto out = rig.run();
    const auto text = dump(out.desc);
    for (const char* n : c.nodes) EXPECT_NE(text.find(n), std::string::npos) << text;
    for (const char* e : c.edges) EXPECT_NE(text.find(std::string(e) + "\n"), std::string::npos) << e << "\n" << text;
    for (const char* a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
    const auto built = qor_graph::compile::build(out.desc, {}, {}, {}, qor_graph::compile::CompileOptions{});
    ASSERT_TRUE(built.has_value()) << built.error().message() << "\n" << text;
    for (const auto& n : out.desc.nodes)
      if (const auto* sl = std::get_if<qor_graph::desc::kind::Silent>(&n.kind);
          sl && id_text(n.id).starts_with("500/")) {
        EXPECT_EQ(sl->frames, c.latency);
      }
  }
}

TEST(CompileStrips, SampleRefsListZonesThenClipsSorted) {
  auto s = scene(0x100);
  auto t = track(0x200);
  t->chain = {slot(0x500, mt::Sampler{{mt::Zone{blob(9), 60, 0, 127, false}}})};
  t->audio_clips = {audio_clip(0x300, 4, 0, 10), audio_clip(0x301, 4, 10, 10)};
  auto off = track(0x201);
  off->chain = {slot(0x501, mt::Sampler{{mt::Zone{blob(8), 60, 0, 127, false}}}, false)};
  s->tracks = {t, off};
  auto p = project({s});
  const auto refs = sample_refs(*p, playing(0x100), target::Live{});
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<mt::BlobRef>{blob(4), blob(9)}));
}

}  // namespace
