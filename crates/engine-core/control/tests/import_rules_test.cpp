// The park module's rules and the audio-clip parsers and placement maths.
#include <gtest/gtest.h>

#include "qor_engine_core/import/aclip.hpp"
#include "qor_engine_core/import/park.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "service/service.hpp"

namespace import_rules_test {

// GCC 12 at -O3 misreads the clean-up paths of the case tables below, whose
// records hold strings, as reads of uninitialised strings.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace park = qor_engine_core::park;
namespace aclip = qor_engine_core::aclip;
namespace imp = qor_engine_core::import;
namespace plugins = qor_engine_core::plugins;
using qor_json::Value;
using Kind = imp::Fail::Kind;

// Joins code, message and compact data into one string, so a single comparison covers all three.
// An error without data ends in "-", which keeps it apart from one that carries an empty object.
std::string text(const qor_wire::codes::RpcError& e) {
  return fmt::format("{} {} {}", e.code, e.message, e.data ? qor_json::compact(*e.data) : std::string("-"));
}

// Text that does not parse becomes the JSON string "<bad>", so a mistyped case still reaches the
// parser under test, as a value that is no object.
Value json(std::string_view s) { return qor_json::parse(s).value_or(Value("<bad>")); }

// The expected strings share the code -32603, so a client has to tell the failures apart by
// errorCode and details. Some share even that: a missing file and an unreadable header both give
// INTERNAL_ERROR, and a cancel is an IMPORT_FAILED whose why is projectClosed.
TEST(ParkRules, ImportFailuresBecomeTheirWireErrors) {
  const std::string p = "/in/a.wav";
  struct Case {
    imp::Fail fail;
    std::string want;
  };
  // A Fail is written as kind, text and an optional pair of byte counts. The pair {10, 20} comes
  // out as "free":10 and "need":20. The text fills the variable part of the message, such as the
  // format name for Unsupported or the reason for Io.
  const std::vector<Case> cases = {
      {{Kind::Missing, "", {}}, R"(-32603 Audio file not found: /in/a.wav {"errorCode":"INTERNAL_ERROR"})"},
      {{Kind::Refused, "live data", {}}, R"(-32603 REFUSED: live data {"details":{"path":"/in/a.wav"},"errorCode":"PATH_REFUSED"})"},
      {{Kind::NotLocal, "", {}},
       R"(-32603 The audio file is not on this Mac (a dataless file is never downloaded): /in/a.wav {"details":{"path":"/in/a.wav"},"errorCode":"AUDIO_FILE_NOT_LOCAL"})"},
      {{Kind::Database, "", {}},
       R"(-32603 REFUSED: /in/a.wav is a database file (SQLite), never imported as audio {"details":{"path":"/in/a.wav"},"errorCode":"DATABASE_FILE_REFUSED"})"},
      {{Kind::Changed, "", {}},
       R"(-32603 The audio file changed during its import: /in/a.wav; retry {"details":{"path":"/in/a.wav","retryable":true},"errorCode":"AUDIO_FILE_CHANGED"})"},
      {{Kind::NoHeader, "", {}}, R"(-32603 Could not determine audio file duration: /in/a.wav {"errorCode":"INTERNAL_ERROR"})"},
      {{Kind::Unsupported, "flac", {}},
       R"(-32603 flac is not imported by the core (transcode it first): /in/a.wav {"details":{"format":"flac","path":"/in/a.wav"},"errorCode":"AUDIO_FORMAT_UNSUPPORTED"})"},
      {{Kind::Io, "read: boom", {}},
       R"(-32603 The import of /in/a.wav failed: read: boom; retry {"details":{"path":"/in/a.wav","retryable":true,"why":"read: boom"},"errorCode":"IMPORT_FAILED"})"},
      {{Kind::Io, "noSpace", std::pair<std::uint64_t, std::uint64_t>{10, 20}},
       R"(-32603 The import of /in/a.wav failed: noSpace; retry {"details":{"free":10,"need":20,"path":"/in/a.wav","retryable":true,"why":"noSpace"},"errorCode":"IMPORT_FAILED"})"},
      {{Kind::TimedOut, "", {}},
       R"(-32603 The import of /in/a.wav did not finish within 4000 ms; retry {"details":{"path":"/in/a.wav","retryable":true,"waitedMs":4000},"errorCode":"IMPORT_TIMEOUT"})"},
      {{Kind::Cancelled, "", {}},
       R"(-32603 The import of /in/a.wav failed: projectClosed; retry {"details":{"path":"/in/a.wav","retryable":true,"why":"projectClosed"},"errorCode":"IMPORT_FAILED"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(park::fail_rpc(c.fail, p)), c.want);
  // The message always names 4000 ms; the details the real wait.
  EXPECT_EQ(text(park::timeout_rpc("x", 4321)),
            R"(-32603 The import of x did not finish within 4000 ms; retry {"details":{"path":"x","retryable":true,"waitedMs":4321},"errorCode":"IMPORT_TIMEOUT"})");
}

// The ids are asked for as 7, 3, 5, 4 and come back as 3, 5, 7: the result follows the order of
// the ids, not that of the request, and the unknown 4 leaves no gap or empty entry.
TEST(ParkRules, TakeOrdersByIdAndSkipsTheAbsent) {
  std::map<std::uint64_t, park::Add> adds;
  for (std::uint64_t id : {7, 3, 5, 9}) {
    park::Add a;
    // The id doubles as the file path, so an entry can still be recognised through file_path()
    // once it has been moved out of the map.
    a.purpose.v = park::purpose::Import{std::to_string(id)};
    adds.emplace(id, std::move(a));
  }
  auto got = park::take(adds, {7, 3, 5, 4});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].purpose.file_path(), "3");
  EXPECT_EQ(got[1].purpose.file_path(), "5");
  EXPECT_EQ(got[2].purpose.file_path(), "7");
  // Taking removes the entries from the map: of 3, 5, 7 and 9 just 9 is left, and asking for 4 has
  // not created one.
  EXPECT_EQ(adds.size(), 1u);
}

TEST(ParkRules, ProbeMutatingAndPurposePaths) {
  // The two lists match differently. An entry of the first covers the key itself and whatever
  // follows it after a colon, so track:t1 hits track:t1:name but not track:t10. An entry of the
  // second covers the exact key alone, so scene:c1 does not hit scene:c1:name.
  qor_engine_core::request::Hold p{{"track:t1", "slot:s1"}, {"scene:c1"}};
  struct Case {
    std::vector<std::string> keys;
    bool hit;
  };
  // One matching key among several is enough, as in the pair with "other", and an empty key list
  // hits nothing.
  for (const auto& [keys, hit] : std::vector<Case>{{{"track:t1"}, true},
                                                   {{"track:t1:name"}, true},
                                                   {{"slot:s1:stateRef:x"}, true},
                                                   {{"track:t10"}, false},
                                                   {{"scene:c1"}, true},
                                                   {{"scene:c1:name"}, false},
                                                   {{"other", "track:t1:audioClips"}, true},
                                                   {{}, false}})
    EXPECT_EQ(p.hits(keys), hit) << (keys.empty() ? "" : keys.back());

  // Method names are compared with their case: freezeSwap counts as mutating, FreezeSwap does not.
  EXPECT_TRUE(park::is_mutating("track.freezeSwap"));
  EXPECT_TRUE(park::is_mutating("performanceDeck.setGain"));
  EXPECT_FALSE(park::is_mutating("track.FreezeSwap"));
  EXPECT_FALSE(park::is_mutating("project.snapshot"));

  // A sampler sound without zones has no file to name and yields an empty path. With the zones "a"
  // and "b" it is the last one, "b", that stands for the request.
  park::Purpose none{park::purpose::SamplerSound{{}, 0}};
  EXPECT_EQ(none.file_path(), "");
  plugins::SoundRequest two;
  two.zones = {{"a"}, {"b"}};
  park::Purpose zones{park::purpose::SamplerSound{two, 5}};
  EXPECT_EQ(zones.file_path(), "b");
  // An import that merely names a file belongs to no track, so track() must be empty here.
  EXPECT_FALSE(park::Purpose{park::purpose::Import{"x"}}.track());
}

// Both parsers get a null first argument, so a request whose parameters pass ends at "Track not
// found". That error therefore marks the point where the parameter checks are over, and any other
// text shows which check came first.
TEST(ClipRequests, ParsersRefuseInTheirOrder) {
  struct Case {
    bool at_sample;
    std::string params;
    std::string want;
  };
  // The JSON tail is appended outside the format call because its braces would otherwise be read
  // as placeholders.
  auto bad_type = [](std::string_view want, std::string_view found) {
    return fmt::format("-32602 Invalid params: [json.exception.type_error.302] type must be {}, but is {} ", want, found) +
           R"({"errorCode":"INVALID_PARAMS"})";
  };
  // The offset cases share this beginning and differ in the tail. A value of -1 is echoed as it
  // is, the string "5" with its quotes, and 9223372036854775808, which is 2^63 and one more than a
  // signed 64-bit integer holds, is not echoed at all.
  const std::string base = "sourceOffsetSamples must be an integer >= 0 (frames of the clip file)";
  // The order shows where two things are wrong at once: a numeric trackId is a type error although
  // filePath is missing too, and a bad offset is reported before the unknown track. A null offset
  // counts as absent. A samplePosition of -1 passes the parser, since a clip may start before 0,
  // while 1.5 is refused.
  const std::vector<Case> cases = {
      {false, R"({})", R"(-32603 trackId is required {"errorCode":"INTERNAL_ERROR"})"},
      {false, R"({"trackId":"t"})", R"(-32603 filePath is required {"errorCode":"INTERNAL_ERROR"})"},
      {false, R"({"trackId":7})", bad_type("string", "number")},
      {false, R"({"trackId":"t","filePath":"f","position":"1"})", bad_type("number", "string")},
      {false, R"({"trackId":"t","filePath":"f"})", R"(-32603 Track not found: t {"errorCode":"INTERNAL_ERROR"})"},
      {false, R"({"trackId":"t","filePath":"f","sourceOffsetSamples":-1})",
       "-32602 " + base + R"(, got -1 {"errorCode":"INVALID_PARAMS"})"},
      {false, R"({"trackId":"t","filePath":"f","sourceOffsetSamples":"5"})",
       "-32602 " + base + R"(, got "5" {"errorCode":"INVALID_PARAMS"})"},
      {false, R"({"trackId":"t","filePath":"f","sourceOffsetSamples":9223372036854775808})",
       "-32602 " + base + R"( {"errorCode":"INVALID_PARAMS"})"},
      {false, R"({"trackId":"t","filePath":"f","sourceOffsetSamples":null})", R"(-32603 Track not found: t {"errorCode":"INTERNAL_ERROR"})"},
      {true, R"({"trackId":"t","filePath":"f"})", R"(-32603 samplePosition (integer) is required {"errorCode":"INTERNAL_ERROR"})"},
      {true, R"({"trackId":"t","filePath":"f","samplePosition":1.5})", R"(-32603 samplePosition (integer) is required {"errorCode":"INTERNAL_ERROR"})"},
      {true, R"({"samplePosition":1})", R"(-32603 trackId is required {"errorCode":"INTERNAL_ERROR"})"},
      {true, R"({"trackId":"t","filePath":"f","samplePosition":1})", R"(-32603 sampleRate (positive) is required {"errorCode":"INTERNAL_ERROR"})"},
      {true, R"({"trackId":"t","filePath":"f","samplePosition":-1,"sampleRate":48000})", R"(-32603 Track not found: t {"errorCode":"INTERNAL_ERROR"})"},
  };
  for (const auto& c : cases) {
    auto r = c.at_sample ? aclip::add_clip_at_sample_request(nullptr, json(c.params)) : aclip::add_clip_request(nullptr, json(c.params));
    // Stops the test on an unexpected success, because the next line reads the error and there
    // would be none.
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(text(r.error()), c.want) << c.params;
  }
  EXPECT_EQ(text(aclip::import_request(json("{}")).error()), R"(-32603 filePath is required {"errorCode":"INTERNAL_ERROR"})");
  EXPECT_EQ(*aclip::import_request(json(R"({"filePath":"/a.wav"})")), "/a.wav");
}

// The start is the position turned into frames at the file's rate. A start before 0 is cut off at
// the clip's head: -0.5 s at 48000 Hz is 24000 frames, so a 30000-frame file starts at 0 with
// offset 24000 and length 6000. A source offset of 10 adds to that, giving 24010 and 5990.
TEST(ClipRequests, InsertParamsPlaceTheClipInFramesOfItsFile) {
  const auto track = *qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-000000000001");
  const std::string src = "audio/" + std::string(64, 'a') + ".wav";
  struct Case {
    // A position is either seconds or a sample count with its own rate. AtSample{44100, 44100} is
    // one second, so it lands on frame 48000 of a 48000 Hz file.
    std::variant<aclip::Seconds, aclip::AtSample> pos;
    std::uint64_t offset;
    std::uint32_t rate;
    std::uint64_t frames;
    std::string want;  // start,offset,length or the error text
  };
  // The edges lie one frame apart. Offset 99 in a 100-frame file leaves a clip of 1 frame, offset
  // 100 is refused. Cutting 24000 frames from a 24000-frame file leaves nothing and is refused as
  // well. A start of 0.00001 s at 44100 Hz is 0.441 frames and becomes 0.
  const std::vector<Case> cases = {
      {aclip::Seconds{1.5}, 0, 48000, 100000, "72000,0,100000"},
      {aclip::Seconds{0.00001}, 0, 44100, 100, "0,0,100"},
      {aclip::Seconds{-0.5}, 0, 48000, 30000, "0,24000,6000"},
      {aclip::Seconds{-0.5}, 10, 48000, 30000, "0,24010,5990"},
      {aclip::AtSample{44100, 44100}, 0, 48000, 100, "48000,0,100"},
      {aclip::Seconds{1}, 99, 48000, 100, "48000,99,1"},
      {aclip::Seconds{-0.5}, 0, 48000, 24000,
       R"(-32602 Invalid params: /position: the clip lies wholly before 0: 24000 frames before 0 and a source offset of 0, the file holds 24000 (clip-before-zero))"},
      {aclip::Seconds{1e13}, 0, 48000, 100, R"(-32602 Invalid params: /position: 10000000000000 s at 48000 Hz reaches 2^48 frames (clip-range))"},
      {aclip::AtSample{-(std::int64_t{1} << 50), 1}, 0, 48000, 100,
       R"(-32602 Invalid params: /samplePosition: -1125899906842624 s is 2^48 frames or more before 0)"},
      {aclip::Seconds{0}, 100, 48000, 100,
       R"(-32602 sourceOffsetSamples (100) must be less than the clip file's length (100 frames))"},
      {aclip::Seconds{0}, 0, 48000, 0, "-32603 Could not determine audio file duration: /in/f.wav"},
  };
  for (const auto& c : cases) {
    aclip::ClipAddRequest rq{track, c.pos, "/in/f.wav", -3, c.offset};
    auto p = aclip::insert_params(rq, aclip::Outcome{src, c.frames, c.rate, 2}, 4);
    // Holds either the three figures or the error text, so that one expected column serves both
    // outcomes.
    std::string got;
    if (p) {
      const Value& clip = *p->find("clip");
      got = fmt::format("{},{},{}", qor_json::compact(*clip.find("startFrames")), qor_json::compact(*clip.find("offsetFrames")),
                        qor_json::compact(*clip.find("lengthFrames")));
      // The three frame figures are taken from the clip itself, so this comparison covers the key
      // names, their order and the gain, rate, source, index and track; the figures are judged by
      // the comparison after the branch. Doubled braces are literal ones in the format string.
      EXPECT_EQ(qor_json::compact(*p), fmt::format(R"({{"clip":{{"gainDb":-3.0,"lengthFrames":{},"offsetFrames":{},"rate":{},"source":"{}","startFrames":{}}},"index":4,"trackId":"{}"}})",
                                                    qor_json::compact(*clip.find("lengthFrames")),
                                                    qor_json::compact(*clip.find("offsetFrames")), c.rate, src,
                                                    qor_json::compact(*clip.find("startFrames")), track.str()));
    } else {
      got = fmt::format("{} {}", p.error().code, p.error().message);
    }
    EXPECT_EQ(got, c.want);
  }
  // Very small and very large values are written out in full digits, without an exponent.
  EXPECT_EQ(aclip::plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(aclip::plain_decimal(-2.5e20), "-250000000000000000000");
  EXPECT_EQ(aclip::plain_decimal(0.25), "0.25");
}

}  // namespace import_rules_test
