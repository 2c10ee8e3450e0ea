/*
 * Checks how slots, chains, blob paths, effect defaults, audio clips, volume lanes and alternative
 * groups are read from JSON, and for slots and clips that the written form reads back equal. Small
 * builders paste JSON fragments into otherwise valid text, so a row differs from a good document
 * in the part under test. A decode runs with a Cx made for a format version, which decides which
 * fields and types are known. Failures are flattened by why() into one string, and the readers
 * return "" for success, so tables compare plain text.
 */
#include <gtest/gtest.h>

#include "qor_json/number.hpp"
#include "qor_json/read.hpp"
#include "qor_model/document/audio_clip.hpp"
#include "qor_model/document/slot.hpp"
#include "qor_package/canon.hpp"

namespace slot_test {

namespace types = qor_model::types;
namespace de = qor_model::de;
using qor_json::Value;

namespace {
Value json(std::string_view t) {
  auto v = qor_json::parse(t);
  EXPECT_TRUE(v) << t;
  return v ? *std::move(v) : Value();
}
// A failure is either a located error, shown as "path message", or an exceeded limit, shown as
// "limit kind max count" with no path, for example "limit slots 32 33".
std::string why(const de::DecodeFailure& f) {
  if (const auto* e = std::get_if<de::DeErr>(&f)) return e->path + " " + e->message;
  const auto& l = std::get<de::LimitExcess>(f);
  return fmt::format("limit {} {} {}", qor_model::error::limit_word(l.kind), l.max, l.count);
}
// Exactly 64 characters, the digest length that the blob path rules require.
const std::string kSha(64, 'a');
const std::string kId = "00000000-0000-4000-8000-0000000000";  // + two digits

// The extra text goes in straight after the last field, so it must be empty or start with a comma.
// The null in stateRef is also what the table searches for and replaces.
std::string ext(const std::string& extra) {
  return R"({"type":"external","id":")" + kId + R"(01","enabled":true,"format":"vst3","identifier":"x","stateRef":null)" +
         extra + "}";
}
// Both lists are raw JSON, which lets a row give counts that don't match or velocities out of
// range.
std::string ducker(const std::string& onsets, const std::string& vel) {
  return R"({"type":"ducker","id":")" + kId + R"(02","enabled":true,"amount":0.5,"preset":"classic","onsetsTicks":)" +
         onsets + R"(,"onsetVelocities":)" + vel + R"(,"duckLengthTicks":96})";
}
std::string motion(const std::string& rate, const std::string& pattern, const std::string& base) {
  return R"({"type":"motion","id":")" + kId + R"(03","enabled":false,"amount":1,"target":"filter","mode":"lfo","filter":"lp","shape":"saw","rateTicks":)" +
         rate + R"(,"patternTicks":)" + pattern + R"(,"phase":0,"baseHz":)" + base +
         R"(,"depthOct":2,"resonance":0.5,"sweepFromHz":100,"sweepToHz":2000,"sweepCurve":"exp"})";
}
// The settings object is pasted before extra, so extra adds keys to the slot itself and not to its
// settings.
std::string tracktion(const std::string& builtin, const std::string& params, const std::string& settings,
                      const std::string& extra = "") {
  return R"({"type":"tracktion","id":")" + kId + R"(04","enabled":true,"builtin":")" + builtin + R"(","params":)" + params +
         R"(,"settings":)" + settings + extra + "}";
}
std::string sampler(const std::string& zones) {
  return R"({"type":"sampler","id":")" + kId + R"(05","enabled":true,"zones":)" + zones + "}";
}
// Both key bounds are inclusive. An empty sample stands for a valid path, and the doubled braces
// are fmt's escape for literal ones.
std::string zone(int lo, int hi, const std::string& sample = "") {
  return fmt::format(R"({{"sample":"{}","rootKey":60,"minKey":{},"maxKey":{},"openEnded":false}})",
                     sample.empty() ? "audio/" + kSha + ".wav" : sample, lo, hi);
}

// "" when the slot reads (and then its written form must read back equal).
std::string read_slot(const std::string& text, std::uint32_t format = 15) {
  types::Cx cx = types::Cx::for_format(format);
  auto s = types::de_slot(json(text), "/s", cx);
  if (!s) return why(s.error());
  const Value written = types::slot_value(*s);
  // The same slot id is read a second time, so this read gets its own Cx and nothing left by the
  // first can affect it.
  types::Cx cx2 = types::Cx::for_format(format);
  auto back = types::de_slot(written, "/s", cx2);
  // gtest evaluates the streamed text only when the check fails, so back.error() isn't touched on
  // success.
  EXPECT_TRUE(back) << text << " -> " << qor_package::canon::compact(written).value() << ": " << why(back.error());
  if (back) { EXPECT_EQ(*back, *s) << text; }
  return "";
}
}  // namespace

TEST(Slots, ReadWriteTable) {
  // Twelve values, the most a slot may carry. They are all valid, so the eq4 row fails on its
  // setting and not on its params.
  const std::string eq4_params = "[80,0,0.5,3000,0,0.5,5000,0,0.5,17000,0,0.5]";
  struct Case {
    std::string slot;
    std::uint32_t format;
    std::string why;
  };
  // The format column moves the rules: dry is unknown at 12 but read at 15, and a sampler without
  // zones is refused at 3 but accepted at 4. Default mix values, wet 1 and dry 0, are refused so
  // that one state has one written form. Order of checks shows as well: velocities [2,0.5] with
  // three onsets fail on the count, and only with two onsets is the 2 itself reported. Zones 0-60
  // and 60-127 clash because both contain key 60.
  const std::vector<Case> cases = {
      {ext(""), 15, ""},
      {ext(R"(,"dry":0.25)"), 15, ""},
      {ext(R"(,"dry":0.3)"), 15, "/s/dry expected an f32 in [0, 1]"},
      {ext(R"(,"wet":1)"), 15, "/s/wet a default host mix is written as no field"},
      {ext(R"(,"dry":0)"), 15, "/s/dry a default host mix is written as no field"},
      {ext(R"(,"dry":0.25)"), 12, "/s/dry unknown field"},
      {R"({"type":"external","id":")" + kId + R"(01","enabled":true,"format":"vst3","identifier":"x"})", 15,
       "/s/stateRef missing field"},
      {ext("").replace(ext("").find("null"), 4, "\"plugin-state/" + kSha + ".bin\""), 15, ""},
      {ext("").replace(ext("").find("null"), 4, "\"audio/" + kSha + ".bin\""), 15,
       "/s/stateRef expected plugin-state/<sha>.<ext> or null"},
      {ducker("[0,480,480]", "[]"), 15, ""},
      {ducker("[0,480,480]", "[1,0.5,0.25]"), 15, "/s/onsetsTicks/2 onsets are ascending (ties by velocity)"},
      {ducker("[0,480,480]", "[1,0.25,0.5]"), 15, ""},
      {ducker("[0,480,480]", "[2,0.5]"), 15, "/s/onsetVelocities empty, or one velocity per onset"},
      {ducker("[0,480]", "[2,0.5]"), 15, "/s/onsetVelocities/0 2 is outside [0, 1]"},
      {motion("0", "[1]", "10"), 15, "/s/rateTicks 0 is outside [1, 4294967295]"},
      {motion("1", "[0]", "10"), 15, "/s/patternTicks/0 0 is outside [1, 4294967295]"},
      {motion("1", "[]", "0"), 15,
       "/s/baseHz 0 is outside [" + qor_json::plain_text(2.2250738585072014e-308) + ", 1000000]"},
      {motion("1", "[3,1,2]", "1000000"), 15, ""},
      {tracktion("reverb", "[0.1]", "{}", R"(,"junk":1)"), 4, "/s/type a tracktion slot needs formatVersion 5"},
      {tracktion("reverb", "[0.30000001192092896,0.5,0.3333333432674408,0.5,1,0]", "{}"), 5, ""},
      {tracktion("reverb", "[0.5,0.5,0.5,0.5,1]", "{}"), 15, "/s/params reverb has 6 params, this has 5"},
      {tracktion("reverb", "[0,0,0,0,0,0,0,0,0,0,0,0,0]", "{}"), 15, "/s/params at most 12 params, this has 13"},
      {tracktion("reverb", "[1.5,0.5,0.5,0.5,1,0]", "{}"), 15, "/s/params/0 1.5 is outside Room Size's range [0, 1]"},
      {tracktion("reverb", "[0.5,0.5,0.5,0.5,1,0]", R"({"x":1})"), 15, "/s/settings/x unknown field"},
      {tracktion("compressor", "[0.009999999776482582,0.5,100,100,0,0]", R"({"sidechainTrigger":true})"), 15, ""},
      {tracktion("compressor", "[0.01,0.5,100,100,0,0]", R"({"sidechainTrigger":true})"), 15,
       "/s/params/0 expected an f32 value"},
      {tracktion("compressor", "[0,0.5,100,100,0,0]", R"({"sidechainTrigger":true})"), 15,
       "/s/params/0 0 is outside Threshold's range [0.01, 1]"},
      {tracktion("chorus", "[]", R"({"depthMs":3,"speedHz":1,"width":0.5,"mixProportion":0.5})"), 15, ""},
      {tracktion("phaser", "[1]", R"({"depth":5,"rate":0.4000000059604645,"feedback":0.699999988079071})"), 15,
       "/s/params phaser has 0 params, this has 1"},
      {tracktion("delay", "[-6,0.30000001192092896]", R"({"length":150})"), 15, ""},
      {tracktion("delay", "[-6,0.30000001192092896]", R"({"length":150.5})"), 15, "/s/settings/length expected an i32 integer"},
      {tracktion("delay", "[-6,0.30000001192092896]", R"({"length":0})"), 15,
       "/s/settings/length 0 is outside length's range [1, 10000]"},
      {tracktion("delay", "[-6,0.30000001192092896]", R"({})"), 15, "/s/settings/length missing field"},
      {tracktion("eq4", eq4_params, R"({"phaseInvert":1})"), 15, "/s/settings/phaseInvert expected a boolean"},
      {sampler("[" + zone(0, 59) + "," + zone(60, 127) + "]"), 15, ""},
      {sampler("[" + zone(0, 60) + "," + zone(60, 127) + "]"), 15, "/s/zones/1 zones are disjoint and ascending"},
      {sampler("[" + zone(61, 60) + "]"), 15, "/s/zones/0 minKey <= maxKey"},
      {sampler("[" + zone(0, 1, "audio/" + kSha) + "]"), 15, "/s/zones/0/sample expected audio/<sha>.<ext>"},
      {sampler("[]"), 3, "/s/zones a sampler has 1-128 zones"},
      {sampler("[]"), 4, ""},
      {"[]", 15, "/s expected an object"},
      {R"({"type":"plugin"})", 15, R"(/s/type expected one of ["external", "sampler", "ducker", "motion", "tracktion"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_slot(c.slot, c.format), c.why) << c.slot;
}

TEST(Slots, ChainsLimitsAndSamplerRule) {
  auto chain_of = [](std::vector<std::string> slots) {
    std::string s = R"({"chain":[)";
    for (std::size_t i = 0; i < slots.size(); ++i) s += (i ? "," : "") + slots[i];
    return s + "]}";
  };
  auto slot = [](int n, bool sampler) {
    // The number fills the last twelve hex digits, so different n give different ids and equal n
    // give a deliberate duplicate.
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012x}", n);
    if (sampler)
      return R"({"type":"sampler","id":")" + id + R"(","enabled":true,"zones":[)" + zone(0, 127) + "]}";
    return R"({"type":"external","id":")" + id + R"(","enabled":true,"format":"au","identifier":"x","stateRef":null})";
  };
  auto read = [&](const std::string& text, bool track) {
    // The Value is kept in a local that outlives the Obj opened on it, instead of being passed as
    // a temporary.
    const Value v = json(text);
    auto o = *de::Obj::open(v, "/t");
    types::Cx cx = types::Cx::for_format(15);
    auto c = types::de_chain(o, cx, track);
    return c ? std::string() : why(c.error());
  };
  std::vector<std::string> s32;
  for (int i = 0; i < 32; ++i) s32.push_back(slot(i, false));
  EXPECT_EQ(read(chain_of(s32), true), "");
  // Id 99 is not among 0 to 31, so the only thing wrong with the 33-slot chain is its length.
  s32.push_back(slot(99, false));
  EXPECT_EQ(read(chain_of(s32), true), "limit slots 32 33");
  EXPECT_EQ(read(chain_of({slot(1, true), slot(2, false)}), true), "");
  // A sampler is allowed only at index 0, and only when the chain belongs to a track; the next
  // line puts one at index 0 of a chain that doesn't and is refused too.
  EXPECT_EQ(read(chain_of({slot(1, false), slot(2, true)}), true), "/t/chain/1 a sampler is an instrument: only chain[0] of a track");
  EXPECT_EQ(read(chain_of({slot(1, true)}), false), "/t/chain/0 a sampler is an instrument: only chain[0] of a track");
  // The sampler at index 1 is misplaced, yet the error names index 3: a slot that can't be read is
  // reported ahead of the placement rule.
  EXPECT_EQ(read(chain_of({slot(1, false), slot(2, true), slot(3, false), "5"}), true), "/t/chain/3 expected an object");
  EXPECT_EQ(read(chain_of({slot(1, false), slot(1, false)}), true),
            "/t/chain/1/id duplicate uuid 00000000-0000-4000-8000-000000000001");

  std::vector<types::BlobRef> refs;
  types::Cx cx = types::Cx::for_format(15);
  auto s = types::de_slot(json(slot(1, true)), "", cx);
  // Collects the blobs a slot depends on into refs. The slot has one zone, hence one sample path.
  types::slot_refs(s->kind, refs);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].str(), "audio/" + kSha + ".wav");
}

TEST(BlobRefs, PathRules) {
  const std::string good = "audio/" + kSha + ".wav";
  EXPECT_TRUE(types::BlobRef::parse(good, "audio"));
  EXPECT_FALSE(types::BlobRef::parse(good, "plugin-state"));
  EXPECT_TRUE(types::BlobRef::parse_ext(good, "audio", "wav"));
  // The extension is compared whole, so "wave" is refused although it begins with "wav".
  EXPECT_FALSE(types::BlobRef::parse_ext("audio/" + kSha + ".wave", "audio", "wav"));
  // In turn: uppercase digits, 63 digits, an empty extension, 17 characters of extension, a second
  // dot, no slash after the folder, and nothing after the folder.
  for (const std::string& bad : {"audio/" + std::string(64, 'A') + ".wav", "audio/" + std::string(63, 'a') + ".wav",
                                 "audio/" + kSha + ".", "audio/" + kSha + "." + std::string(17, 'a'),
                                 "audio/" + kSha + ".w.av", "audio" + kSha + ".wav", std::string("audio/")})
    EXPECT_FALSE(types::BlobRef::parse(bad, "audio")) << bad;
  // Sixteen characters is the longest extension accepted, and digits are allowed in it.
  EXPECT_TRUE(types::BlobRef::parse("audio/" + kSha + "." + std::string(16, '9'), "audio"));
}

TEST(Tracktion, FreshDefaultsAndXmlNames) {
  auto p = types::Tracktion::fresh(types::TracktionFx::Phaser);
  EXPECT_TRUE(p.params.empty());
  ASSERT_EQ(p.settings.size(), 3u);
  // Settings are held by position, with rate second. The comparison is between f32 values, so 0.4f
  // matches where the double 0.4 would not be the same number.
  EXPECT_EQ(p.settings[1], types::FxValue::of_f32(0.4f));
  auto e = types::Tracktion::fresh(types::TracktionFx::Eq4);
  EXPECT_EQ(e.params, (std::vector<float>{80, 0, 0.5f, 3000, 0, 0.5f, 5000, 0, 0.5f, 17000, 0, 0.5f}));
  EXPECT_EQ(e.settings, (std::vector<types::FxValue>{types::FxValue::of_bool(false)}));
  // The XML type name and the name used in slot JSON are separate: "4bandEq" is found here, and
  // "eq4" is not.
  EXPECT_EQ(types::TracktionFx::from_xml_type("4bandEq"), types::TracktionFx(types::TracktionFx::Eq4));
  EXPECT_FALSE(types::TracktionFx::from_xml_type("eq4"));
  // Defaults are widened from f32 when written, so 0.3 shows as 0.30000001192092896. The same text
  // is accepted by the slot reader in the table above.
  EXPECT_EQ(qor_package::canon::compact(types::fx_values(types::TracktionFx(types::TracktionFx::Reverb).defaults())).value(),
            "[0.30000001192092896,0.5,0.3333333432674408,0.5,1,0]");
  // 150 is within the range of length, but it is held as an f32 where an integer is required, so
  // the kind is refused and not the size.
  const types::FxValue wrong[] = {types::FxValue::of_f32(150)};
  EXPECT_EQ(types::TracktionFx(types::TracktionFx::Delay).check_settings(wrong)->message, "150 is not a value of length's kind");
}

TEST(AudioClips, ReadCheckAndWrite) {
  // The fields text follows meta directly and must start with a comma. An empty source selects a
  // valid .wav path.
  auto clip = [](const std::string& fields, const std::string& source = "") {
    return R"({"id":"00000000-0000-4000-8000-0000000000a1","source":")" +
           (source.empty() ? "audio/" + kSha + ".wav" : source) + R"(","meta":{})" + fields + "}";
  };
  auto f = [](std::uint64_t off, std::uint64_t len, std::string gain = "-6", std::uint64_t rate = 44100) {
    return fmt::format(R"(,"rate":{},"startFrames":0,"offsetFrames":{},"lengthFrames":{},"gainDb":{})", rate, off, len, gain);
  };
  auto read = [](const std::string& text, std::uint32_t format = 15) {
    types::Cx cx = types::Cx::for_format(format);
    auto c = types::de_audio_clip(json(text), "/c", cx);
    if (!c) return why(c.error());
    if (format < 6) return std::string();  // the writer always writes "meta"
    types::Cx cx2 = types::Cx::for_format(format);
    auto back = types::de_audio_clip(types::audio_clip_value(*c), "/c", cx2);
    EXPECT_TRUE(back && *back == *c) << text;
    return std::string();
  };
  struct Case {
    std::string clip;
    std::string why;
  };
  // The large offset is 2^48 - 2. Adding length 1 gives 2^48 - 1, which passes; adding 2 reaches
  // 2^48 and is refused on lengthFrames, although each number is in range alone. Gain 0.5 is exact
  // in f32 and 0.1 is not. Only .wav and .aiff sources are taken, which is narrower than the
  // general blob path rule.
  const std::vector<Case> cases = {
      {clip(f(0, 10)), ""},
      {clip(f(0, 10), "audio/" + kSha + ".flac"), "/c/source expected audio/<sha256>.wav or .aiff"},
      {clip(f(0, 10), "audio/" + kSha + ".aiff"), ""},
      {clip(f(281474976710654, 1)), ""},
      {clip(f(281474976710654, 2)), "/c/lengthFrames offsetFrames + lengthFrames is not below 2^48"},
      {clip(f(0, 0)), "/c/lengthFrames 0 is outside [1, 281474976710655]"},
      {clip(f(0, 1, "0.5")), ""},
      {clip(f(0, 1, "0.1")), "/c/gainDb 0.1 is not an f32 value"},
      {clip(f(0, 1, "-100")), ""},
      {clip(f(0, 1, "24")), ""},
      {clip(f(0, 1, "-6", 999)), "/c/rate 999 is outside [1000, 768000]"},
      {clip(f(0, 1, "-6", 768001)), "/c/rate 768001 is outside [1000, 768000]"},
      {clip(f(0, 1, "-6", 768000)), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.clip), c.why) << c.clip;
  // meta depends on the format: an unknown field at 5, a required one at 15.
  EXPECT_EQ(read(clip(f(0, 1)), 5), "/c/meta unknown field");
  std::string no_meta = clip(f(0, 1));
  // 10 is the length of the text searched for. If the builder stopped writing it, find would
  // return npos and erase would throw.
  no_meta.erase(no_meta.find(R"(,"meta":{})"), 10);
  EXPECT_EQ(read(no_meta), "/c/meta missing field");
  EXPECT_EQ(read(no_meta, 5), "");

  // Filled in directly, so the decoder's range checks don't run and check() has to catch a start
  // frame of 2^48, the first value out of range.
  types::AudioClip built{{}, *types::BlobRef::parse("audio/" + kSha + ".wav", "audio"), 44100, 1ull << 48, 0, 1, 0, {}};
  EXPECT_EQ(built.check()->message, "281474976710656 is not below 2^48");

  std::string many = R"({"audioClips":[)";
  // The clips are empty objects that couldn't be decoded, so getting the limit error shows that
  // the count is tested before any clip is read.
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + std::string("{}");
  const Value t = json(many + "]}");
  auto o = *de::Obj::open(t, "/t");
  types::Cx cx = types::Cx::for_format(15);
  EXPECT_EQ(why(types::de_audio_clips(o, cx).error()), "limit audioClips 64 65");
}

TEST(Lanes, VolumeAutomationAndGroups) {
  auto lane = [](const std::string& points) {
    const Value v = json(R"({"volumeAutomation":)" + points + "}");
    auto o = *de::Obj::open(v, "/t");
    auto r = types::de_volume_automation(o);
    return r ? std::string() : why(r.error());
  };
  // Times may repeat but not decrease, so two points at time 1 form a step from 0 to -6 dB.
  EXPECT_EQ(lane(R"([{"time":1,"db":0},{"time":1,"db":-6}])"), "");
  EXPECT_EQ(lane(R"([{"time":2,"db":0},{"time":1,"db":0}])"), "/t/volumeAutomation point 1: the times decrease");
  EXPECT_EQ(lane(R"([{"time":0,"db":-3.5}])"), "");
  // -3.3 lies inside the range but has no exact f32, unlike -3.5 above. The next case, 6.5, is
  // exact but too high, and its error points at the db field of the point.
  EXPECT_EQ(lane(R"([{"time":0,"db":-3.3}])"), "/t/volumeAutomation point 0: -3.3 dB is not an f32 value in [-80, 6]");
  EXPECT_EQ(lane(R"([{"time":0,"db":6.5}])"), "/t/volumeAutomation/0/db 6.5 is outside [-80, 6]");
  EXPECT_EQ(lane("[]"), "/t/volumeAutomation an empty lane is written as no field");
  std::string big = "[";
  for (int i = 0; i < 2000; ++i) big += (i ? "," : "") + fmt::format(R"({{"time":{},"db":0}})", i);
  // 2000 points are supplied but the message says 1025: reading stops at the first point over the
  // limit, not after counting the whole list.
  EXPECT_EQ(lane(big + "]"), "/t/volumeAutomation 1025 points (at most 1024)");

  auto group = [](const std::string& members, bool allowed = true) {
    const Value v = json("{" + members + "}");
    auto o = *de::Obj::open(v, "/t");
    auto r = types::de_alt_group(o, allowed);
    if (!r) return why(r.error());
    // Two layers are unwrapped: the outer one is success or failure, the inner one whether a group
    // is present. Absent fields are a success and read as "none".
    return *r ? (*r)->id + ":" + std::to_string((*r)->order) : std::string("none");
  };
  EXPECT_EQ(group(R"("altGroupId":"Lead_1","altOrder":3)"), "Lead_1:3");
  // The error is placed on altGroupId, the field that is absent, not on the altOrder that was
  // given.
  EXPECT_EQ(group(R"("altOrder":3)"), "/t/altGroupId altGroupId and altOrder are both present or both absent");
  EXPECT_EQ(group(R"("altGroupId":"a b","altOrder":3)"), "/t/altGroupId a group id is made of A-Z, a-z, 0-9, _ and -");
  EXPECT_EQ(group("\"altGroupId\":\"" + std::string(65, 'a') + "\",\"altOrder\":3"), "/t/altGroupId a group id is 1-64 bytes");
  EXPECT_EQ(group(R"("altGroupId":"a","altOrder":1024)"), "/t/altOrder 1024 is outside [0, 1023]");
  EXPECT_EQ(group(""), "none");
  // Where groups aren't allowed, the two fields are passed over without an error here and the
  // result is the same as if they were absent.
  EXPECT_EQ(group(R"("altGroupId":"a","altOrder":1)", false), "none");
}

}  // namespace slot_test
