// The rules of scene renders that need no engine: the options' reading and
// the render length, the sample encodings, the selection of
// tracks and buses, and the file load's checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "qor_bridge/region.hpp"
#include "qor_engine_core/render/bounce.hpp"
#include "qor_engine_core/render/render_job.hpp"
#include "qor_engine_core/render/render_options.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/sync_cell.hpp"
#include "qor_graph/exchange.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"

namespace render_rules_test {

namespace r = qor_engine_core::render;
namespace b = qor_engine_core::bounce;
namespace mt = qor_model::types;
using qor_json::Value;
using qor_model::uuid::Uuid;

// Parses option text for the tests below. The text must be well-formed JSON, as the parse result
// is dereferenced directly. Options that from_json rejects fail the test with their text and come
// back as defaults, so the caller can still run its own checks.
r::RenderOptions read(std::string_view text) {
  auto v = qor_json::parse(text);
  auto o = r::RenderOptions::from_json(*v);
  EXPECT_TRUE(o.has_value()) << text;
  return o ? *o : r::RenderOptions{};
}

TEST(RenderOptions, LenientByKeyAndTheNumbersKeptAsTheirFieldsHoldThem) {
  const auto d = read("{}");
  EXPECT_EQ(d.bit_depth, 24);
  EXPECT_EQ(d.block_size, 2048);
  EXPECT_EQ(d.passes, 1u);
  EXPECT_FALSE(d.passes_given);
  EXPECT_FALSE(d.content_window);
  EXPECT_TRUE(d.option_error.empty());
  EXPECT_EQ(d.peak_limit_ceiling_db, -0.3f);
  // A fraction is cut off, not rounded: 16.9 is kept as 16.
  EXPECT_EQ(read(R"({"bitDepth":16.9})").bit_depth, 16);
  // 4294967312 is 2^32 + 16, so its low 32 bits hold 16. A large number is not refused here and
  // does not fall back to the default of 24.
  EXPECT_EQ(read(R"({"bitDepth":4294967312})").bit_depth, 16) << "the low 32 bits";
  EXPECT_EQ(read(R"({"cancelToken":5})").cancel_token, "");
  // A non-string entry is dropped from the list and its neighbours stay, whereas a bare string in
  // place of the list, as on the next line, leaves the list empty.
  EXPECT_EQ(read(R"({"trackIds":["a",1,"b"]})").track_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(read(R"({"trackIds":"a"})").track_ids.empty());
  EXPECT_FALSE(read(R"({"contentWindow":[1,2]})").content_window);
  // A window needs an object, as the array above gives none. With toBeat alone the start is taken
  // as beat 0.
  EXPECT_EQ(read(R"({"contentWindow":{"toBeat":8}})").content_window, std::pair(0.0, 8.0));
  // A toBeat that is not a number reads as -1.0 and leaves no error.
  EXPECT_EQ(read(R"({"layerCut":{"toBeat":"x"}})").layer_cut_to_beat, -1.0);
}

// A bad value does not make from_json fail. The field keeps its default and the message waits in
// option_error, which the caller has to look at before it uses the options.
TEST(RenderOptions, PassesAndTailBarsLeaveTheirMessageForTheRequest) {
  const std::string passes = "passes must be \"auto\" or an integer 1..64";
  const std::string tail = "passTailBars must be 0..256";
  struct Case {
    std::string options;
    std::uint32_t passes;
    bool given, automatic;
    std::string error;
  };
  // The limits are inclusive, and null counts as not given. passes inside layerCut overrides the
  // outer one, so 2 and 3 give 3. A string for passTailBars is passed over silently, while a
  // string other than "auto" for passes is an error. There is room for one message: with both
  // fields out of range, the one about the tail is kept.
  const std::vector<Case> cases = {
      {R"({"passes":64})", 64, true, false, ""},
      {R"({"passes":65})", 1, false, false, passes},
      {R"({"passes":2.5})", 1, false, false, passes},
      {R"({"passes":0})", 1, false, false, passes},
      {R"({"passes":null})", 1, false, false, ""},
      {R"({"passes":"auto"})", 1, true, true, ""},
      {R"({"passes":"x"})", 1, false, false, passes},
      {R"({"passes":2,"layerCut":{"passes":3}})", 3, true, false, ""},
      {R"({"passTailBars":256})", 1, false, false, ""},
      {R"({"passTailBars":256.5})", 1, false, false, tail},
      {R"({"passTailBars":-1})", 1, false, false, tail},
      {R"({"passTailBars":"x"})", 1, false, false, ""},
      {R"({"passes":99,"passTailBars":-1})", 1, false, false, tail},
  };
  // The option text labels each expectation, so a failure names its row.
  for (const auto& k : cases) {
    const auto o = read(k.options);
    EXPECT_EQ(o.passes, k.passes) << k.options;
    EXPECT_EQ(o.passes_given, k.given) << k.options;
    EXPECT_EQ(o.passes_auto, k.automatic) << k.options;
    EXPECT_EQ(o.option_error, k.error) << k.options;
  }
}

TEST(RenderOptions, FramesToWriteRoundsTheLoopAndItsAllowance) {
  // The default loop lasts 8 s: 8 × 44100 = 352800 frames. The next line adds half a second of
  // allowance at 48000, so 8.5 × 48000 = 408000.
  EXPECT_EQ(read("{}").frames_to_write(44100), std::optional<std::uint64_t>(352800));
  EXPECT_EQ(read(R"({"endAllowanceSeconds":0.5})").frames_to_write(48000), std::optional<std::uint64_t>(408000));
  // A zero tempo or a zero meter denominator has no finite loop length, so the answer is nullopt
  // and not a huge frame count. A negative bar count is refused in the same way, though zero bars
  // with an allowance can still give a length, as below.
  EXPECT_EQ(read(R"({"bpm":0})").frames_to_write(48000), std::nullopt);
  EXPECT_EQ(read(R"({"timeSigDenominator":0})").frames_to_write(48000), std::nullopt);
  EXPECT_EQ(read(R"({"loopBars":-1})").frames_to_write(48000), std::nullopt);
  // Under half a frame is no length; half a frame rounds up to one.
  EXPECT_EQ(read(R"({"loopBars":0,"endAllowanceSeconds":0.00001})").frames_to_write(48000), std::nullopt);
  // 0.0000105 s × 48000 = 0.504 frames, which rounds to 1. The 0.00001 s above comes to 0.48 and
  // rounds to 0, which is reported as no length.
  EXPECT_EQ(read(R"({"loopBars":0,"endAllowanceSeconds":0.0000105})").frames_to_write(48000),
            std::optional<std::uint64_t>(1));
}

TEST(RenderOptions, ARegisteredRenderComparesOnlyWhatItGave) {
  mt::Project p;
  // The model's values differ from the options sent below: tempo 120 against 121, and a 3/4 meter
  // against a numerator of 4.
  p.tempo = 120;
  mt::Scene s;
  s.length_bars = 8;
  s.meter = {3, 4};
  auto o = read(R"({"bpm":121})");
  auto given = qor_json::parse(R"({"bpm":121})");
  // The raw JSON goes in beside the parsed options because the parsed struct holds a value for bpm
  // whether or not the request sent one. The JSON shows which keys were really given and so have
  // to match the model.
  auto refused = r::registered_options(o, &*given, p, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "a registered render's bpm (121.0) is not the model's (120.0): re-read the project and send its value, or "
            "leave it out");
  // The error data repeats the field and both values, so a client can act on them without taking
  // the message apart.
  EXPECT_EQ(qor_json::compact(*refused.error().data),
            R"({"details":{"field":"bpm","model":120.0,"options":121.0},"errorCode":"RENDER_OPTIONS_STALE"})");
  auto none = r::RenderOptions{};
  // With no raw JSON there is nothing to compare, so the call succeeds and writes the scene's own
  // values into the options: 8 bars and a numerator of 3.
  ASSERT_TRUE(r::registered_options(none, nullptr, p, s));
  EXPECT_EQ(none.loop_bars, 8.0);
  EXPECT_EQ(none.time_sig_numerator, 3);
  auto meter = qor_json::parse(R"({"timeSigNumerator":4})");
  auto m = read(R"({"timeSigNumerator":4})");
  EXPECT_EQ(r::registered_options(m, &*meter, p, s).error().message,
            "a registered render's timeSigNumerator (4) is not the model's (3): re-read the project and send its "
            "value, or leave it out");
}

TEST(RenderOutcome, AFailedOutcomeCarriesItsDefaults) {
  // The whole object is compared as text, so a key added, removed or renamed in the outcome's JSON
  // shows up here. The levels of a render that failed read -100 dB, not 0, which would mean full
  // scale.
  EXPECT_EQ(qor_json::compact(r::Outcome::failed("/x.tmp", "no").json()),
            R"({"appliedTrimDb":0.0,"cancelled":false,"clippedSamplesBefore":0,"cut":null,"durationSeconds":0.0,)"
            R"("errorCode":"","errorMessage":"no","fileSizeBytes":0,"missingSourceFiles":[],"outputPath":"/x.tmp",)"
            R"("passes":null,"peakDb":-100.0,"peakLimitApplied":false,"rmsDb":-100.0,"success":false,"tailPath":""})");
  auto o = r::Outcome::failed("", "");
  o.peak_limit_applied = true;
  o.applied_trim_db = -0.3f;
  // The failed outcome above has no warm-up keys. Once a warm-up time is set, warmupChains is
  // written too, as an empty list when no chain was recorded.
  o.warmup_ms = 1.5;
  const auto j = o.json();
  // The trim is a float widened to double before it is written, so -0.3f shows the digits of its
  // nearest float.
  EXPECT_EQ(qor_json::compact(*j.find("appliedTrimDb")), "-0.30000001192092896");
  EXPECT_EQ(qor_json::compact(*j.find("warmupChains")), "[]");
}

TEST(RenderOutcome, TheSilentNoticeNamesWhyNothingPlayed) {
  r::ClipTally t{3, 3, 0, 0};
  EXPECT_EQ(qor_json::compact(*t.notice("S")),
            R"({"clipCount":3,"kind":"renderSilent","reason":"altExcluded","sceneId":"S","why":"the render is )"
            R"(digitally silent with 3 audio clip(s): 3 left out by the alt-group bake, 0 whose file never loaded, 0 )"
            R"(outside the render window, 0 played"})");
  // The reasons have an order: with one clip left out by the alt groups and one whose file is
  // missing, the missing file is the one named. When neither explains the silence, the reason is
  // "unknown".
  const r::ClipTally missing{2, 1, 1, 0}, played{2, 0, 0, 1};
  EXPECT_EQ(*missing.notice("S")->find("reason"), Value("missingSourceFiles"));
  EXPECT_EQ(*played.notice("S")->find("reason"), Value("unknown"));
  // A scene without audio clips is expected to be silent, so it gives no notice.
  EXPECT_FALSE(r::ClipTally{}.notice("S"));
}

TEST(RenderEncode, EachFormatMapsTheFullScaleAndNaNAsItsCodesSay) {
  struct Case {
    int bits;
    float x;
    std::vector<std::uint8_t> bytes;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Bytes are little-endian. The 16 and 24-bit codes clamp to their range, so 1.0 gives the top
  // code 0x7FFF and -2.0 the same code as -1.0. 8-bit samples are unsigned around 0x80, which is
  // therefore also what NaN becomes there. An unlisted depth such as 12 is written as 8-bit.
  // 32-bit output is the raw float, so 2.0 passes unclamped as 0x40000000.
  const std::vector<Case> cases = {
      {16, -1.0f, {0x00, 0x80}},
      {16, 1.0f, {0xFF, 0x7F}},
      {16, -2.0f, {0x00, 0x80}},
      {16, nan, {0x00, 0x00}},
      {24, -1.0f, {0x00, 0x00, 0x80}},
      {24, 1.5f, {0xFF, 0xFF, 0x7F}},
      {24, nan, {0, 0, 0}},
      {8, -1.0f, {0x00}},
      {8, 1.0f, {0xFF}},
      {8, 0.0f, {0x80}},
      {8, nan, {0x80}},
      {12, 0.0f, {0x80}},
      {32, 2.0f, {0x00, 0x00, 0x00, 0x40}},
  };
  for (const auto& k : cases) {
    std::vector<std::uint8_t> out;
    b::encode(out, k.bits, k.x);
    EXPECT_EQ(out, k.bytes) << k.bits << " " << k.x;
  }
  // A render of no frames: a 104-byte header whose sizes say no data.
  const auto h = b::wav_header(16, 0, 44100);
  ASSERT_EQ(h.size(), 104u);
  // The RIFF size counts what follows its own field, so it is 104 - 8 = 96. The last four bytes of
  // the header are the data chunk's size, 0 here.
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin() + 4, h.begin() + 8), (std::vector<std::uint8_t>{96, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin() + 100, h.end()), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// Scene S: tracks a and b on bus K, c on bus L, d straight out; bus M has no track.
struct Song {
  Uuid k = id(0xb1), l = id(0xb2), m = id(0xb3);
  Uuid a = id(0xa1), bb = id(0xa2), c = id(0xa3), d = id(0xa4);
  mt::ScenePtr scene;

  // Puts n in the last twelve hex digits of a fixed UUID. The parse result is dereferenced
  // directly, so n must fit in those twelve digits.
  static Uuid id(std::uint64_t n) { return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n)); }
  Song() {
    auto s = std::make_shared<mt::Scene>();
    for (auto [t, bus] : {std::pair(a, std::optional(k)), std::pair(bb, std::optional(k)),
                          std::pair(c, std::optional(l)), std::pair(d, std::optional<Uuid>())}) {
      auto track = std::make_shared<mt::Track>();
      track->id = t;
      track->bus_id = bus;
      // Pan, level and the automation lane all start away from neutral, so a test can tell a field
      // that was reset from one that was left alone.
      track->pan = 0.5;
      track->level_db = -3;
      track->volume_automation.resize(2);
      s->tracks.push_back(std::move(track));
    }
    for (auto bus : {k, l, m}) {
      auto x = std::make_shared<mt::Bus>();
      x->id = bus;
      s->buses.push_back(std::move(x));
    }
    scene = std::move(s);
  }
  /// "track:bus" for each track, then "|" and the buses.
  std::string pick(std::string_view options) const {
    // A refused selection returns its error text in place of the list, so one string comparison
    // covers both outcomes.
    auto o = read(options);
    auto got = r::select_with(scene, "S", o, true);
    if (!got) return got.error();
    const auto name = [&](const Uuid& u) {
      for (auto [n, x] : {std::pair("a", a), std::pair("b", bb), std::pair("c", c), std::pair("d", d),
                          std::pair("K", k), std::pair("L", l), std::pair("M", m)})
        if (x == u) return std::string(n);
      return std::string("?");
    };
    std::string out;
    // A track without a bus prints "-", which shows when the selection has cleared a route.
    for (const auto& t : (*got)->tracks) out += name(t->id) + ":" + (t->bus_id ? name(*t->bus_id) : "-") + " ";
    out += "|";
    for (const auto& x : (*got)->buses) out += " " + name(x->id);
    return out;
  }
  std::string ids(std::initializer_list<Uuid> list) const {
    std::string out = R"({"trackIds":[)";
    // The first id is recognised by the open bracket at the end of the text; later ones get a
    // comma in front.
    for (const auto& u : list) out += (out.back() == '[' ? "\"" : ",\"") + u.str() + "\"";
    return out + "]}";
  }
};

TEST(RenderSelection, TrackIdsChooseTracksAndTheBusesTheyNeed) {
  Song s;
  EXPECT_EQ(s.pick("{}"), "a:K b:K c:L d:- | K L M");
  EXPECT_EQ(s.pick(s.ids({s.a})), "a:- |") << "a track alone plays straight out";
  EXPECT_EQ(s.pick(s.ids({s.k})), "a:K b:K | K") << "a bus alone brings its tracks";
  EXPECT_EQ(s.pick(s.ids({s.k, s.bb})), "b:K | K") << "a bus with one of its tracks keeps just that one";
  // c was chosen but its bus L was not, so c loses its route and plays straight out. K has none of
  // its own tracks in the list, so it still brings both a and b.
  EXPECT_EQ(s.pick(s.ids({s.k, s.c})), "a:K b:K c:- | K");
  EXPECT_EQ(s.pick(s.ids({s.m})), "No tracks matched the trackIds filter in scene: S") << "a bus no track routes to";
  EXPECT_EQ(s.pick(R"({"trackIds":["nope"]})"), "No tracks matched the trackIds filter in scene: S");
  EXPECT_EQ(s.pick(R"({"trackIds":[")" + s.a.str().substr(0, 35) + "A\"]}"),
            "No tracks matched the trackIds filter in scene: S")
      << "ids compare as their lower-case text";
  auto empty = std::make_shared<mt::Scene>();
  // A scene without tracks has its own message, given even when a trackIds filter was sent.
  EXPECT_EQ(r::select_with(empty, "S", read(s.ids({s.a})), true).error(), "No tracks found for scene: S");
}

TEST(RenderSelection, TheMixFlagsFlattenEveryKeptTrackAndShareTheRest) {
  Song s;
  auto kept = r::select_with(s.scene, "S", read("{}"), true);
  ASSERT_TRUE(kept);
  // This compares pointers, not contents: the selection holds the scene's own track object. A
  // selection must therefore copy a track before changing it, or the change would reach the scene.
  EXPECT_EQ((*kept)->tracks[0], s.scene->tracks[0]) << "an untouched track is shared";
  auto vol = r::select_with(s.scene, "S", read(R"({"neutralizeVolume":true})"), true);
  ASSERT_TRUE(vol);
  for (const auto& t : (*vol)->tracks) {
    // neutralizeVolume resets the static level alone. The volume lane keeps its two points until
    // dropVolumeLane asks for its removal, as the second half shows.
    EXPECT_EQ(t->level_db, 0.0);
    EXPECT_EQ(t->pan, 0.5);
    EXPECT_EQ(t->volume_automation.size(), 2u);
  }
  auto all = r::select_with(s.scene, "S", read(R"({"neutralizePan":true,"dropVolumeLane":true})"), true);
  ASSERT_TRUE(all);
  for (const auto& t : (*all)->tracks) {
    EXPECT_EQ(t->pan, 0.0);
    EXPECT_EQ(t->level_db, -3.0);
    EXPECT_TRUE(t->volume_automation.empty());
  }
}

TEST(RenderChains, RunsOfExternalSlotsSplitWhereTheChainSays) {
  // Builds one slot of a chain. The wet value matters for external slots alone, as built-in ones
  // have no such field here.
  const auto slot = [](bool enabled, bool external, float wet = 1) {
    auto s = std::make_shared<mt::Slot>();
    s->id = Song::id(0x900);
    s->enabled = enabled;
    if (external) s->kind = mt::External{mt::PluginFormat::Vst3, "x", std::nullopt, 0, wet};
    else s->kind = mt::Tracktion{};
    return mt::SlotPtr(std::move(s));
  };
  // Writes the plan as text: the number of entries in each run, with "i" after a run marked as
  // holding the instrument. In these cases that is the first run.
  const auto sizes = [&](const mt::Chain& chain) {
    std::vector<qor_engine_core::render_job::ChainPlan> plans;
    qor_engine_core::render_job::runs(Song::id(1), chain, true, plans);
    std::string out;
    for (const auto& p : plans) out += std::to_string(p.entries.size()) + (p.instrument ? "i " : " ");
    return out;
  };
  // A run holds at most 32 slots, so 40 external slots in a row become 32 and 8.
  EXPECT_EQ(sizes(mt::Chain(40, slot(true, true))), "32i 8 ");
  EXPECT_EQ(sizes({slot(true, true), slot(false, true), slot(true, true)}), "2i ") << "a disabled slot does not split";
  EXPECT_EQ(sizes({slot(true, true), slot(true, false), slot(true, true)}), "1i 1 ") << "a built-in splits";
  // A slot with a wet value below 1 gets a run to itself, so its neighbours on both sides are
  // parted and three slots make three runs.
  EXPECT_EQ(sizes({slot(true, true), slot(true, true, 0.5f), slot(true, true)}), "1i 1 1 ") << "its own mix";
  EXPECT_EQ(sizes({slot(true, false)}), "");
}

TEST(FileLoad, ChecksTheFileBeforeItsHash) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("qor-load-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto guard = qor_guard::path::LivePathGuard::for_home("/nonexistent-home");
  const auto fail = [&](const std::filesystem::path& p) {
    auto got = b::load({p.string(), 1}, &guard);
    return got ? std::string("loaded") : qor_json::compact(got.error().reply());
  };
  const std::string plain = R"({"errorMessage":"Failed to load file","success":false})";
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here, so a
  // loader that simply opened it would hang the test.
  EXPECT_EQ(fail(dir / "fifo"), plain) << "a FIFO is not waited on";
  EXPECT_EQ(fail(dir), plain);
  EXPECT_EQ(fail(dir / "absent.wav"), plain);
  // The length of 16 is given because the header ends in a NUL byte, at which a string built from
  // the bare literal would stop.
  std::ofstream(dir / "db.wav", std::ios::binary) << std::string("SQLite format 3\0", 16) << std::string(100, '\0');
  EXPECT_EQ(fail(dir / "db.wav"),
            R"x({"errorCode":"DATABASE_FILE_REFUSED","errorMessage":"Failed to load file: it is )x"
            R"x(a database file (SQLite), never loaded as audio","success":false})x");
  // Four bytes over the limit of 32 MiB. The seconds in the message follow from 4-byte samples:
  // 33554432 / (44100 × 2 × 4) is about 95.
  const b::LoadFail too_long(b::LoadFail::TooLong{33554436, b::kLoadLimit});
  EXPECT_EQ(qor_json::compact(too_long.reply()),
            R"({"decodedBytes":33554436,"errorCode":"FILE_TOO_LONG_FOR_PREVIEW","errorMessage":"File too long for )"
            R"x(the player: 33554436 bytes decoded, the limit is 33554432 (about 95 s of stereo at 44.1 kHz)",)x"
            R"("limit":33554432,"success":false})");
  // The inner cause, "no guard", stays out of the reply, which carries the general message.
  EXPECT_EQ(qor_json::compact(b::LoadFail("no guard").reply()), plain);
  EXPECT_EQ(qor_json::compact(b::load({(dir / "x").string(), 1}, nullptr).error().reply()), plain);
  std::filesystem::remove_all(dir);
}

}  // namespace render_rules_test

namespace render_rules_test {
namespace {

namespace rj = qor_engine_core::render_job;
namespace sv = qor_bridge::supervisor;

/// A job's port whose events are scripted; what the job posts is kept.
class ScriptedPort final : public rj::JobPort {
 public:
  std::deque<rj::JobEvent> events;
  std::vector<rj::ToControl> posted;
  bool gone = false;
  // The timeout is ignored: an empty script answers nullopt at once, so a caller must keep its own
  // deadline.
  std::optional<rj::JobEvent> recv_for(std::chrono::nanoseconds) override {
    if (events.empty()) return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }
  // Events still queued hold the port open even when gone is set, so a job receives all that was
  // scripted before it sees the close.
  bool closed() const override { return gone && events.empty(); }
  void post(rj::ToControl m) override { posted.push_back(std::move(m)); }
};

// Both keys have the top bit set, which is why the messages below print them as 0x8000000000000002
// and the like.
constexpr std::uint64_t kKeyA = (std::uint64_t{1} << 63) | 1, kKeyB = (std::uint64_t{1} << 63) | 2;

sv::Event ready_of(std::uint64_t key, std::vector<bool> loaded, std::uint32_t latency = 0) {
  sv::ev::ChainReady r;
  r.key = key;
  // One slot for each flag, in order. A false flag makes the slot one that did not load.
  for (const bool l : loaded) r.slots.push_back(sv::ReadySlot{{}, 0, 0, l, false, false});
  r.link = std::make_shared<qor_bridge::rt::ChainLink>();
  r.link->latency = latency;
  return r;
}

/// A job of two chains (one slot, then two) on a scripted port.
rj::JobPlugins two_chains(ScriptedPort*& port) {
  rj::JobPlugins j;
  auto p = std::make_unique<ScriptedPort>();
  // The caller gets a plain pointer to a port the job owns. It stays valid while the job is moved,
  // as the port itself does not move, but not after the job is destroyed.
  port = p.get();
  j.port = std::move(p);
  j.job = 7;
  // keys and chains run in parallel: the key at an index belongs to the chain at the same index.
  j.keys = {kKeyA, kKeyB};
  j.chains.resize(2);
  j.chains[0].slots = {Uuid(0, 0xa1)};
  j.chains[1].slots = {Uuid(0, 0xb1), Uuid(0, 0xb2)};
  return j;
}

/// One render chain on an in-process render region, with a child that
/// keeps each block's MIDI records (frame, status, note) and plays silence.
struct ServedChain {
  std::shared_ptr<qor_bridge::region::Region> region;
  std::shared_ptr<qor_bridge::rt::ChainLink> link = std::make_shared<qor_bridge::rt::ChainLink>();
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<std::vector<std::array<int, 3>>> blocks;
  std::thread child;

  ServedChain() {
    auto r = qor_bridge::region::Region::create({512, 2, 2, 1024, 64, qor_bridge::layout::kNoTap}, kKeyA,
                                                qor_bridge::layout::kRegionFlagsRender, 48000);
    EXPECT_TRUE(r.has_value());
    region = std::make_shared<qor_bridge::region::Region>(std::move(*r));
    link->region = region;
    // The thread starts last, once the region and the link are set, because it reads the region
    // from its first step.
    child = std::thread([this] {
      while (!stop.load()) {
        const std::uint64_t p = region->posted().load(std::memory_order_acquire);
        // The two counters form the handshake: work is waiting while completed is behind posted.
        // The wait below ends after 5 ms even without a wake, so the loop gets to see the stop
        // flag.
        if (region->completed().load(std::memory_order_acquire) >= p) {
          (void)qor_ffi::bridge::sync::wait_timeout(region->posted(), p, timespec{0, 5000000});
          continue;
        }
        const auto h = region->half(p);
        const auto head = h.read_head();
        std::vector<std::array<int, 3>> got;
        for (std::uint32_t i = 0; i < head.midiCount; ++i)
          got.push_back({static_cast<int>(h.midi()[i].frame), h.midi()[i].bytes[0], h.midi()[i].bytes[1]});
        {
          // The record is stored before the block is marked completed, so a test that has
          // collected the answer finds its block in the list.
          std::lock_guard lock(m);
          blocks.push_back(std::move(got));
        }
        for (std::uint32_t c = 0; c < 2; ++c) std::fill_n(h.output(c).data(), head.frames, 0.0f);
        h.write_result({p, qor_bridge::layout::kResultProcessed, 0});
        // This comes after the output and the result are written. It tells the other side that
        // they can be read, so an earlier store could hand over a half-written block.
        region->completed().store(p);
        (void)qor_ffi::bridge::sync::wake_one(region->completed());
      }
    });
  }
  ~ServedChain() {
    // The flag must be set before the join, or the loop would never end and the join would wait
    // forever.
    stop.store(true);
    child.join();
  }
};

// A ready chain's graph link hands every run the Bridge op gives it to the
// child as one block, with the run's notes at their frames from its start:
// a zero-velocity note-on goes as a note-off, a loop inside the run repeats
// its notes on each pass, a stopped clock sends none, and nothing allocates.
TEST(RenderChains, AReadyChainsGraphLinkCarriesTheNotesOfEachRunToTheChild) {
  using qor_graph::desc::NoteEvent;
  // Declared first and so destroyed last: the child keeps serving the region until the job and the
  // ready set are gone.
  ServedChain served;
  rj::JobPlugins job;
  auto port = std::make_unique<ScriptedPort>();
  sv::ev::ChainReady ready;
  ready.key = kKeyA;
  ready.slots.push_back(sv::ReadySlot{{}, 0, 0, true, false, false});
  ready.link = served.link;
  port->events.push_back(sv::Event(std::move(ready)));
  job.port = std::move(port);
  job.keys = {kKeyA};
  job.chains.resize(1);
  job.chains[0].slots = {Uuid(0, 0xa1)};
  auto set = job.wait_ready(std::chrono::seconds(1), std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(set) << set.error().message();
  const auto& link = *set->graph_links[0];
  ASSERT_NE(link.exchange, nullptr);
  auto rt = link.exchange->state(0, 1, 512, 16);

  // The fields are the frame, the note, the velocity and whether it is a note-on. The second is a
  // note-on of zero velocity, and the third lies past the first run of 64 frames.
  const std::vector<NoteEvent> notes = {{10, 60, 90, true}, {20, 60, 0, true}, {70, 62, 100, true}};
  struct Case {
    const char* what;
    std::uint64_t at, loop_start, loop_end;
    bool playing;
    std::vector<std::array<int, 3>> records;
  };
  // Frames count from the start of the run. From 64, the note at 70 lands on 6. In the loop case
  // the first pass ends after 40 - 30 = 10 frames and play returns to 8, so the note at 10 lands
  // on 10 + 2 = 12. The next pass starts 32 frames later, which gives 44 and 54.
  const Case cases[] = {
      {"the first run", 0, 0, 0, true, {{10, 0x90, 60}, {20, 0x80, 60}}},
      {"the next run", 64, 0, 0, true, {{6, 0x90, 62}}},
      // The loop [8, 40) from 30: 10 frames to its end, then two passes.
      {"a loop inside the run", 30, 8, 40, true, {{12, 0x90, 60}, {22, 0x80, 60}, {44, 0x90, 60}, {54, 0x80, 60}}},
      {"a stopped clock", 0, 0, 0, false, {}},
  };
  std::vector<float> left(64), right(64);
  qor_graph::bridge::Tally tally;
  std::uint64_t allocations = 0;
  for (const Case& c : cases) {
    qor_graph::bridge::Piece p;
    p.frames = p.block_frames = 64;
    p.timeline = p.sample_pos = c.at;
    p.loop_start = c.loop_start;
    p.loop_end = c.loop_end;
    p.playing = c.playing;
    const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
    {
      // The scope covers the visit and the collect alone. The expectations after the block may
      // allocate, and their allocations must not enter the count.
      const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      (void)rt->visit(link, p, left, right, notes, {}, nullptr, tally);
      // An offline chain posts its block and leaves the answer for the walk to collect.
      if (rt->pending()) rt->collect();
    }
    allocations += qor_ffi::alloc_guard::thread_rt_allocations() - before;
    EXPECT_EQ(set->fault(), std::nullopt) << c.what;
    std::lock_guard lock(served.m);
    ASSERT_FALSE(served.blocks.empty()) << c.what;
    EXPECT_EQ(served.blocks.back(), c.records) << c.what;
  }
  EXPECT_EQ(allocations, 0u);
  // One block was posted for each case, the stopped clock included: it sends a block without
  // notes, not no block.
  EXPECT_EQ(set->jobs[0]->stats().blocks, std::size(cases));
}

TEST(RenderChains, TheWaitEndsReadyOrWithTheReasonItsChainsGave) {
  sv::ev::ChainDown down;
  down.key = kKeyB;
  sv::ev::SlotNotices quarantined;
  quarantined.key = kKeyB;
  quarantined.slots = {sv::ReadySlot{{"crashed at load"}, 0, 0, false, true, false}};
  struct Case {
    const char* what;
    std::vector<rj::JobEvent> events;
    bool gone;
    std::string message;  ///< empty: ready
  } cases[] = {
      {"both ready, one of another job between",
       {ready_of(kKeyA, {true}), ready_of(99, {true}), ready_of(kKeyB, {true, true}, 32)},
       false,
       ""},
      {"one never comes",
       {ready_of(kKeyA, {true})},
       false,
       "the render's plugins could not be loaded: 1 render chain(s) not ready within 1 s"},
      {"a slot that did not load",
       {ready_of(kKeyB, {true, false})},
       false,
       "the render's plugins could not be loaded: render chain 0x8000000000000002: slot 1 did not load"},
      {"a chain down",
       {rj::JobEvent(sv::Event(down))},
       false,
       "the render's plugins could not be loaded: render chain 0x8000000000000002 went down (crash)"},
      {"a slot quarantined",
       {rj::JobEvent(sv::Event(quarantined))},
       false,
       "the render's plugins could not be loaded: render chain 0x8000000000000002: slot 0 (crashed at load) is "
       "quarantined"},
      {"the host let the job go",
       {rj::JobEvent(std::string("the plugin host exited"))},
       false,
       "the plugin host exited during the render; render again"},
      {"the host side gone", {}, true, "the plugin host stopped during the render; render again"},
  };
  for (const auto& c : cases) {
    ScriptedPort* port = nullptr;
    auto job = two_chains(port);
    // The events are copied because the table is const; the port then moves its own copies out as
    // the job receives them.
    for (const auto& e : c.events) port->events.push_back(e);
    port->gone = c.gone;
    // The port answers at once, so a missing chain runs the wait to its deadline.
    auto got = job.wait_ready(std::chrono::seconds(1), std::make_shared<std::atomic<bool>>(false));
    // The load request goes out once, with both keys, whatever the wait then comes to.
    ASSERT_EQ(port->posted.size(), 1u) << c.what;
    EXPECT_EQ(std::get<rj::RenderLoad>(port->posted[0]).keys, job.keys) << c.what;
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      // Latencies stand in chain order. The event for key 99 came between the two and left no
      // trace, as that key is not among the job's.
      EXPECT_EQ(got->latencies, (std::vector<std::uint32_t>{0, 32}));
      // The first slot of each chain is its place; the second chain's other slot rides along.
      EXPECT_EQ(got->bridges.slots.at(Uuid(0, 0xa1)).state, 0);
      EXPECT_EQ(got->bridges.slots.at(Uuid(0, 0xb2)).state, 1);
      EXPECT_EQ(got->bridges.mix, (std::set<Uuid>{Uuid(0, 0xa1)}));
      EXPECT_TRUE(got->graph_links[1]->render_handle);
      EXPECT_EQ(got->graph_links[1]->latency, 32u);
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.message) << c.what;
    }
  }
  // A cancel ends the wait at once; dropping the job releases it.
  ScriptedPort* port = nullptr;
  {
    auto job = two_chains(port);
    // The flag is already set when the wait begins. The port has no events, so a wait that
    // overlooked the flag would run for its full 30 s.
    auto got = job.wait_ready(std::chrono::seconds(30), std::make_shared<std::atomic<bool>>(true));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the render was cancelled");
  }
}

TEST(RenderChains, StoredStatesAreCappedAndTheWarmUpIsOffOnlyForZero) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("qor-states-{}", ::getpid());
  std::filesystem::create_directories(dir / "plugin-state");
  {
    std::ofstream f(dir / "plugin-state/big.bin", std::ios::binary);
    // Seeking to the cap and writing one byte makes a file one byte over it without writing the 64
    // MiB before. The block closes the stream, so the size is final before the read.
    f.seekp(static_cast<std::streamoff>(rj::kStateCap));
    f.put('x');  // 64 MiB + 1 byte
  }
  std::ofstream(dir / "plugin-state/small.bin", std::ios::binary) << "abc";
  const auto big = rj::read_state(dir, "plugin-state/big.bin");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "plugin-state/big.bin: over the state cap");
  const auto small = rj::read_state(dir, "plugin-state/small.bin");
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)->size(), 3u);
  EXPECT_EQ(rj::read_state(dir, "plugin-state/none.bin").error(), "plugin-state/none.bin: No such file or directory");
  std::filesystem::remove_all(dir);
  // The setting is compared as exact text. "00", "false" and an empty string all leave the warm-up
  // on, and so does a null pointer.
  for (const char* on : {"00", "false", "", "1"}) EXPECT_TRUE(rj::warmup_from(on)) << on;
  EXPECT_TRUE(rj::warmup_from(nullptr));
  EXPECT_FALSE(rj::warmup_from("0"));
}

}  // namespace
}  // namespace render_rules_test
