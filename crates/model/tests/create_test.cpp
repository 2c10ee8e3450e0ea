#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_model/intent/create.hpp"
#include "qor_package/canon.hpp"

namespace create_test {

using namespace qor_model::create;
using qor_json::Value;
using qor_model::uuid::Uuid;

namespace {

// Ids 1, 2, 3, ... in order of minting.
class CountingIds : public IdSource {
 public:
  Uuid mint() override { return Uuid(0, ++n_); }
  std::uint64_t n_ = 0;
};

std::string id(std::uint64_t n) { return Uuid(0, n).str(); }

Value json(std::string_view text) {
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

std::string canon(const Value& v) { return *qor_package::canon::compact(v); }

// The prepared params of `command` as canonical text, or the refusal's text.
std::string prep(std::string_view command, std::string_view params) {
  CountingIds ids;
  const Value in = json(params);
  const Value before = in;
  auto out = prepare(command, in, ids);
  EXPECT_EQ(in, before) << "the caller's value changed";
  return out ? canon(*out) : out.error().text();
}

}  // namespace

TEST(CreateIds, TrackInsert) {
  // No ids at all: the track gets id 1 and a different clipId 2.
  EXPECT_EQ(prep("track.insert", R"({"track":{"chain":[{}],"audioClips":[{"id":null}]}})"),
            fmt::format(R"({{"track":{{"audioClips":[{{"id":"{}"}}],"chain":[{{"id":"{}"}}],"clipId":"{}","id":"{}"}}}})",
                        id(3), id(2), id(4), id(1)));
  // A clip without id and a track without clipId share a fresh id.
  EXPECT_EQ(prep("track.insert", R"({"clip":{"notes":[]},"track":{"id":"t"}})"),
            fmt::format(R"({{"clip":{{"id":"{0}","notes":[]}},"track":{{"clipId":"{0}","id":"t"}}}})", id(1)));
  // The track's clipId names the clip.
  EXPECT_EQ(prep("track.insert", R"({"clip":{},"track":{"id":"t","clipId":"c"}})"),
            R"({"clip":{"id":"c"},"track":{"clipId":"c","id":"t"}})");
  // Both given: neither replaced, not compared here (a malformed id stays for the decoder).
  EXPECT_EQ(prep("track.insert", R"({"clip":{"id":"x"},"track":{"id":"BAD","clipId":"c"}})"),
            R"({"clip":{"id":"x"},"track":{"clipId":"c","id":"BAD"}})");
  // A non-string id of another type stays for the decoder.
  EXPECT_EQ(prep("slot.insert", R"({"slot":{"id":5}})"), R"({"slot":{"id":5}})");
}

TEST(CreateIds, SceneBusSlotAndBatch) {
  const std::string scene = prep(
      "scene.insert", R"({"clips":[{"notes":[]},{"id":"k"}],"scene":{"buses":[{"chain":[{}]}],"tracks":[{},{},{}]}})");
  // Scene 1, bus 2, its slot 3; track 0 (4) with clip 0 (5); track 1 (6) with clip "k"; track 2 (7) and clipId 8.
  EXPECT_EQ(scene, fmt::format(R"({{"clips":[{{"id":"{4}","notes":[]}},{{"id":"k"}}],"scene":{{"buses":[{{"chain":[{{"id":"{2}"}}],"id":"{1}"}}],)"
                               R"("id":"{0}","tracks":[{{"clipId":"{4}","id":"{3}"}},{{"clipId":"k","id":"{5}"}},{{"clipId":"{7}","id":"{6}"}}]}}}})",
                               id(1), id(2), id(3), id(4), id(5), id(6), id(7), id(8)));
  EXPECT_EQ(prep("bus.insert", R"({"bus":{"chain":[{}]}})"),
            fmt::format(R"({{"bus":{{"chain":[{{"id":"{}"}}],"id":"{}"}}}})", id(2), id(1)));
  EXPECT_EQ(prep("audioClip.insert", R"({"clip":{"gainDb":1}})"), fmt::format(R"({{"clip":{{"gainDb":1,"id":"{}"}}}})", id(1)));
  EXPECT_EQ(prep("intent.batch", R"({"intents":[{"command":"slot.insert","params":{"slot":{}}},{"command":"intent.batch","params":{"slot":{}}}]})"),
            fmt::format(R"({{"intents":[{{"command":"slot.insert","params":{{"slot":{{"id":"{}"}}}}}},{{"command":"intent.batch","params":{{"slot":{{}}}}}}]}})",
                        id(1)));
}

TEST(CreateRefusals, ByCommandName) {
  const std::string core = "project.stripBuiltInFx and plugin.foldStateRef are the core's own (the open's strip of the retired built-in effects, a capture's fold)";
  struct Case {
    const char* command;
    const char* params;
    std::string pointer, why;
  };
  const Case cases[] = {
      {"intent.batch", R"({"intents":[{"command":"track.remove"},{"command":"entity.setData"}]})", "/intents/1/command",
       "entity.setData is never a batch member: submit it alone"},
      {"intent.batch", R"({"intents":[{"command":"entity.setData"},{"command":"plugin.foldStateRef"}]})", "/command", core},
      {"intent.batch", R"({"intents":[5,{"command":"arrangement.remove"}]})", "/intents/1/command",
       "arrangement.remove is never a batch member: submit it alone (its line waits for the writer's journal)"},
      {"entity.setData", "{}", "/command",
       "entity.setData is served by the core's data path (intent.submit or entity.putData), never created here"},
      {"arrangement.insert", "{}", "/command",
       "arrangement.insert is served by control's add and removal path (a lone intent.submit), never by the plain submit"},
      {"project.stripBuiltInFx", "{}", "/command", core},
  };
  for (const auto& c : cases) {
    CountingIds ids;
    auto r = prepare(c.command, json(c.params), ids);
    ASSERT_FALSE(r) << c.command;
    const auto* e = r.error().as<qor_model::error::InvalidParams>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pointer, c.pointer) << c.params;
    EXPECT_EQ(e->why, c.why) << c.params;
  }
  CountingIds ids;
  EXPECT_TRUE(prepare("intent.batch", json(R"({"intents":{}})"), ids));  // left for the decoder
}

TEST(CreateNumbers, Walk) {
  struct Case {
    const char* command;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // Pan snap: only the pan of mix.setPan, an integer 0 untouched.
      {"mix.setPan", R"({"pan":0.004})", R"({"pan":0})"},
      {"mix.setPan", R"({"pan":-0.005})", R"({"pan":0})"},
      {"mix.setPan", R"({"pan":0.0051})", R"({"pan":0.0051})"},
      {"mix.setPan", R"({"pan":0})", R"({"pan":0})"},
      {"mix.setLevel", R"({"levelDb":0.004})", R"({"levelDb":0.004})"},
      {"intent.batch", R"({"intents":[{"command":"mix.setPan","params":{"pan":0.001}}]})",
       R"({"intents":[{"command":"mix.setPan","params":{"pan":0}}]})"},
      // Six-decimal rounding, no negative zero, large magnitudes and integers untouched.
      {"mix.setLevel", R"({"a":2.5e-7,"b":-2.5e-7,"c":1.0000004,"d":1e9,"e":12345678.1234567,"f":3})",
       R"({"a":0,"b":0,"c":1,"d":1000000000,"e":12345678.123457,"f":3})"},
      // External dry and wet to f32 when in [0, 1]; 1.5 stays exactly.
      {"slot.insert", R"({"slot":{"id":"s","type":"external","dry":0.7,"wet":1.5}})",
       R"({"slot":{"dry":0.699999988079071,"id":"s","type":"external","wet":1.5}})"},
      // A dry outside an external slot is only rounded.
      {"slot.insert", R"({"slot":{"id":"s","type":"ducker","dry":0.1234567}})", R"({"slot":{"dry":0.123457,"id":"s","type":"ducker"}})"},
      // Tracktion params all to f32, integers included; settings' fractions to f32.
      {"slot.insert", R"({"slot":{"id":"s","type":"tracktion","params":[0.3,1],"settings":{"depthMs":0.3,"n":2}}})",
       R"({"slot":{"id":"s","params":[0.30000001192092896,1],"settings":{"depthMs":0.30000001192092896,"n":2},"type":"tracktion"}})"},
      // slot.setParams: the parameter set's values and dry to f32, other members rounded.
      {"slot.setParams", R"({"params":{"amount":0.1234567,"values":[0.3],"dry":0.3}})",
       R"({"params":{"amount":0.123457,"dry":0.30000001192092896,"values":[0.30000001192092896]}})"},
      {"intent.batch", R"({"intents":[{"command":"slot.setParams","params":{"params":{"values":[0.3]}}}]})",
       R"({"intents":[{"command":"slot.setParams","params":{"params":{"values":[0.30000001192092896]}}}]})"},
      // Volume automation: the db of each point to f32, times untouched.
      {"mix.setVolumeAutomation", R"({"points":[{"db":-3.1,"time":0.1234567}]})",
       R"({"points":[{"db":-3.0999999046325684,"time":0.1234567}]})"},
      {"track.insert", R"({"track":{"id":"t","clipId":"c","volumeAutomation":[{"db":0.1,"time":1.0000004}]}})",
       R"({"track":{"clipId":"c","id":"t","volumeAutomation":[{"db":0.10000000149011612,"time":1.0000004}]}})"},
      // Audio clips: gain to f32 and clamped, nothing else touched.
      {"audioClip.insert", R"({"clip":{"id":"x","gainDb":30,"rate":44100.1234567}})",
       R"({"clip":{"gainDb":24,"id":"x","rate":44100.1234567}})"},
      {"track.insert", R"({"track":{"id":"t","clipId":"c","audioClips":[{"id":"a","gainDb":-200},{"id":"b","gainDb":-3.1}]}})",
       R"({"track":{"audioClips":[{"gainDb":-100,"id":"a"},{"gainDb":-3.0999999046325684,"id":"b"}],"clipId":"c","id":"t"}})"},
      // App-data maps keep their numbers exactly; a "meta" elsewhere is walked.
      {"track.insert", R"({"track":{"id":"t","clipId":"c","meta":{"app.x":0.1234567}}})",
       R"({"track":{"clipId":"c","id":"t","meta":{"app.x":0.1234567}}})"},
      {"meta.patch", R"({"set":{"app.x":0.1234567},"remove":[]})", R"({"remove":[],"set":{"app.x":0.1234567}})"},
      {"mix.setLevel", R"({"meta":{"app.x":0.1234567}})", R"({"meta":{"app.x":0.123457}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(prep(c.command, c.in), c.out) << c.command << " " << c.in;
}

TEST(Create, MemberAndSnap) {
  EXPECT_EQ(canon(member("track.remove", json(R"({"trackId":"x"})"))),
            R"({"command":"track.remove","params":{"trackId":"x"}})");
  EXPECT_EQ(snap_pan(0.004999999888241291), 0.0);
  EXPECT_EQ(snap_pan(0.00500001), 0.00500001);
  EXPECT_EQ(snap_pan(-0.5), -0.5);
}

namespace {

// `create` of `params`: the command's params written back, or the refusal's text.
std::string made(std::string_view command, std::string_view params, IdSource& ids) {
  const Value in = json(params);
  const Value before = in;
  auto out = create(command, in, ids);
  EXPECT_EQ(in, before) << "the caller's value changed";
  return out ? std::string(out->name()) + " " + canon(out->params()) : out.error().text();
}

}  // namespace

// The whole road: minting and normalising first, then the strict decode of a
// submitted intent, whose refusals keep their pointers and codes.
TEST(Create, DecodesThePreparedParams) {
  const std::string scene = id(0x99);
  const std::string track =
      R"({"name":"Lead","role":null,"kind":"midi","busId":null,"levelDb":-3.0000004,"pan":0.25,"muted":false,)"
      R"("soloed":false,"chain":[],"audioClips":[]})";
  struct Case {
    std::string command, params, expect;
  };
  const Case cases[] = {
      // The track takes id 1 and its clip id 2 (the clip's fresh id is the
      // track's clipId); the level is rounded to six decimals.
      {"track.insert", R"({"sceneId":")" + scene + R"(","index":0,"track":)" + track + R"(,"clip":{"notes":[]}})",
       fmt::format(R"(track.insert {{"clip":{{"id":"{1}","notes":[]}},"index":0,"sceneId":"{2}","track":{{"audioClips":[],)"
                   R"("busId":null,"chain":[],"clipId":"{1}","data":{{}},"id":"{0}","kind":"midi","levelDb":-3,"meta":{{}},)"
                   R"("muted":false,"name":"Lead","pan":0.25,"role":null,"soloed":false}}}})",
                   id(1), id(2), scene)},
      // The pan snaps to 0 before the decoder sees it.
      {"mix.setPan", R"({"strip":")" + id(7) + R"(","pan":-0.005})",
       fmt::format(R"(mix.setPan {{"pan":0,"strip":"{}"}})", id(7))},
      // The tempo is rounded, then range-checked.
      {"project.setTempo", R"({"bpm":120.0000004})", R"(project.setTempo {"bpm":120})"},
      // Decoder refusals: pointer and sentence as the decoder gives them.
      {"project.setTempo", R"({"bpm":"fast"})", R"(INVALID_PARAMS {"pointer":"/bpm","why":"expected a number"})"},
      {"intent.batch", R"({"intents":[{"command":"track.remove","params":{"trackId":"x"}}]})",
       R"(INVALID_PARAMS {"pointer":"/intents/0/params/trackId","why":"expected a lowercase hyphenated uuid"})"},
      // A malformed id given by the caller is never replaced; the decoder refuses it.
      {"slot.insert", R"({"ownerId":")" + id(5) + R"(","index":0,"slot":{"id":"BAD"}})", ""},
      // A refusal by name comes before any decoding.
      {"entity.setData", R"({})",
       R"(INVALID_PARAMS {"pointer":"/command","why":"entity.setData is served by the core's data path (intent.submit or entity.putData), never created here"})"},
      // A zone list over the limit is MODEL_LIMIT_EXCEEDED, as the decoder counts it.
      {"sampler.setZones", "", R"(MODEL_LIMIT_EXCEEDED {"count":129,"kind":"zones","limit":128})"},
  };
  for (const auto& c : cases) {
    std::string params = c.params;
    if (c.command == "sampler.setZones") {
      std::string zones;
      for (int i = 0; i < 129; ++i)
        zones += fmt::format(R"({}{{"sample":"audio/{}.wav","rootKey":60,"minKey":0,"maxKey":127,"openEnded":false}})",
                             i ? "," : "", std::string(64, 'a'));
      params = R"({"slotId":")" + id(3) + R"(","zones":[)" + zones + "]}";
    }
    CountingIds ids;
    const std::string got = made(c.command, params, ids);
    if (c.expect.empty()) {
      EXPECT_TRUE(got.starts_with("INVALID_PARAMS")) << got;
    } else {
      EXPECT_EQ(got, c.expect) << c.command;
    }
  }
}

}  // namespace create_test
