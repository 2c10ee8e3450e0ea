/*
 * Checks the JSON forms of a scan request and of the verdict on a scan. A request passes the same
 * path rules when it is made and when the child reads it from the meta, which the tests show by
 * comparing the messages of both. Verdicts are written, read back and compared, then broken in
 * single places to see them refused. The class type of a verdict is a template parameter, so plain
 * JSON values serve as classes and two functions that change nothing do the converting.
 */
#include <gtest/gtest.h>

#include <string>

#include "qor_bridge/codec/scan.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"

namespace scan_test {
namespace {

using namespace qor_bridge::codec;

TEST(ScanRequest, BundlePathChecks) {
  struct Case {
    ScanFormat format;
    std::string path;
    std::string want;  // "ok" or the whole message of Scan::make
  };
  // The length 9 is given because a string built from the literal alone would stop at the NUL and
  // hold just "/a". Doubled slashes are accepted, but a slash at the end or a name that is nothing
  // but the extension does not name a bundle.
  const Case cases[] = {
      {ScanFormat::Vst3, "/Library/Audio/Plug-Ins/VST3/Syn.vst3", "ok"},
      {ScanFormat::Vst3, "/Library//VST3/Syn.vst3", "ok"},
      {ScanFormat::Vst3, "Syn.vst3", "scan.path \"Syn.vst3\": not an absolute bundle path"},
      {ScanFormat::Vst3, "", "scan.path \"\": not an absolute bundle path"},
      {ScanFormat::Vst3, std::string("/a\0b.vst3", 9), "scan.path \"/a\\0b.vst3\": contains NUL"},
      {ScanFormat::Vst3, "/P/./Syn.vst3", "scan.path \"/P/./Syn.vst3\": has a . or .. segment"},
      {ScanFormat::Vst3, "/P/../Syn.vst3", "scan.path \"/P/../Syn.vst3\": has a . or .. segment"},
      {ScanFormat::Vst3, "/P/Syn.vst3/", "scan.path \"/P/Syn.vst3/\": does not name a .vst3 bundle"},
      {ScanFormat::Vst3, "/P/.vst3", "scan.path \"/P/.vst3\": does not name a .vst3 bundle"},
      {ScanFormat::Au, "/P/Fx.vst3", "scan.path \"/P/Fx.vst3\": does not name a .component bundle"},
      {ScanFormat::Au, "/P/Fx.component", "ok"},
      {ScanFormat::Vst3, "/P/\"q\".vst3", "ok"},
  };
  for (const auto& c : cases) {
    auto s = Scan::make(c.format, c.path);
    EXPECT_EQ(s ? std::string("ok") : s.error(), c.want) << c.path;
    if (s) {
      // make leaves the field unset, and write_meta then leaves the key out, as the vst3 line in
      // the next test shows.
      EXPECT_FALSE(s->descriptionsBlob);
    }
  }
}

TEST(ScanRequest, MetaRoundTripAndTheChildsReading) {
  auto s = Scan::make(ScanFormat::Au, "/P/Fx.component");
  ASSERT_TRUE(s);
  s->descriptionsBlob = kDescriptionsBlobVersion;
  const auto meta = write_meta(*s);
  EXPECT_EQ(meta, R"({"format":"au","path":"/P/Fx.component","descriptionsBlob":1})");
  EXPECT_EQ(parse_scan_request(meta), *s);
  EXPECT_EQ(write_meta(*Scan::make(ScanFormat::Vst3, "/a.vst3")), R"({"format":"vst3","path":"/a.vst3"})");

  // The path check's own message comes back inside BadMeta with its quotes escaped, so the child
  // refuses a relative path for the same reason as make does.
  EXPECT_EQ(parse_scan_request(R"({"format":"vst3","path":"rel.vst3"})").error().text(),
            R"x(BadMeta("scan.path \"rel.vst3\": not an absolute bundle path"))x");
  EXPECT_EQ(parse_scan_request(R"({"path":"/a.vst3"})").error().text(), "BadMeta(\"missing field `format`\")");
  EXPECT_EQ(parse_scan_request("[]").error().text(), "BadMeta(\"meta is not a JSON object\")");
  EXPECT_TRUE(parse_scan_request(R"({"format":"clap","path":"/a.clap"})").error().get<ProtoError::BadMeta>());
}

// Classes are plain JSON values here; the scan record brings its own.
using Verdict = ScanVerdict<qor_json::Value>;
qor_json::Value same(const qor_json::Value& v) { return v; }
// The reader asks for a function that may fail, so that a class it cannot read can refuse the
// verdict. This one accepts any value.
std::expected<qor_json::Value, std::string> read_same(const qor_json::Value& v) { return v; }

std::string written(const Verdict& v) { return qor_json::compact(verdict_to_json(v, same)); }
std::expected<Verdict, std::string> read(const std::string& json) {
  return verdict_from_json<qor_json::Value>(*qor_json::parse(json), read_same);
}

TEST(ScanVerdict, JsonForms) {
  struct Case {
    Verdict verdict;
    const char* json;
  };
  // The keys come out in alphabetical order. An empty detail, an absent signal and an absent exit
  // code are left out, while an empty list of classes is still written. A reason that is not a
  // known word is kept as it is.
  const Case cases[] = {
      {Verdict{VerdictFailed{ScanFailure::from_word("arch"), ""}}, R"({"outcome":"failed","reason":"arch"})"},
      {Verdict{VerdictFailed{ScanFailure::from_word("bundle is odd"), "x"}},
       R"({"detail":"x","outcome":"failed","reason":"bundle is odd"})"},
      {Verdict{VerdictCrashed{9, std::nullopt}}, R"({"outcome":"crashed","signal":9})"},
      {Verdict{VerdictCrashed{std::nullopt, -3}}, R"({"exitCode":-3,"outcome":"crashed"})"},
      {Verdict{VerdictTimeout{TimeoutKind::Budget}}, R"({"kind":"budget","outcome":"timeout"})"},
      {Verdict{VerdictOk<qor_json::Value>{}}, R"({"descriptions":[],"outcome":"ok"})"},
      {Verdict{VerdictOk<qor_json::Value>{{qor_json::Value("a")}}}, R"({"descriptions":["a"],"outcome":"ok"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.verdict), c.json);
    auto back = read(c.json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.verdict) << c.json;
    // Writing the value that was read gives the same text again, so nothing was dropped on the way
    // in.
    EXPECT_EQ(written(*back), c.json);
  }
  EXPECT_EQ(ScanFailure::from_word("ui").named, ScanFailure::Named::Ui);
  EXPECT_EQ(ScanFailure::from_word("protocolAfterScan").word(), "protocolAfterScan");
}

TEST(ScanVerdict, Refusals) {
  // Among these are an ok without its descriptions and a signal given as a string: neither is
  // filled in or converted.
  const char* refused[] = {
      R"({"outcome":"timeout","kind":"slow"})", R"({"outcome":"lost"})", R"({"outcome":"ok"})",
      R"({"outcome":"failed"})",                R"({"outcome":"failed","reason":3})", R"({"kind":"step"})",
      R"({"outcome":"crashed","signal":"9"})",
  };
  for (const char* j : refused) EXPECT_FALSE(read(j)) << j;
  EXPECT_EQ(read(R"({"outcome":"failed"})").error(), "data did not match any variant of untagged enum ScanFailure");
  // An unknown key is passed over, and a crash may name neither a signal nor an exit code.
  EXPECT_TRUE(read(R"({"outcome":"crashed","other":1})"));
}

TEST(ScanVerdict, MapClassesKeepsTheOtherKinds) {
  const Verdict ok{VerdictOk<qor_json::Value>{{qor_json::Value(1), qor_json::Value(2)}}};
  // The function gets the whole list at once and not one class at a time, so the result may differ
  // in length: two classes become a list with the single entry 2.
  const auto count = [](const std::vector<qor_json::Value>& v) { return std::vector<std::size_t>{v.size()}; };
  const auto mapped = map_classes<std::size_t>(ok, count);
  EXPECT_EQ(std::get<VerdictOk<std::size_t>>(mapped.v).descriptions, std::vector<std::size_t>{2});
  const Verdict crashed{VerdictCrashed{11, std::nullopt}};
  // A crash has no classes, so it passes through with its signal unchanged although the verdict's
  // type is a different one.
  EXPECT_EQ(std::get<VerdictCrashed>(map_classes<std::size_t>(crashed, count).v), (VerdictCrashed{11, std::nullopt}));
}

}  // namespace
}  // namespace scan_test
