/*
 * Checks how one scanned plug-in class is read from a JSON line and written back. Two complete
 * lines, one for each format, are the base of the tests, which read them as they stand or replace
 * one piece to break a single rule. Errors are mostly compared as whole messages, so a change of
 * wording shows up here. The count of unknown fields outlives a single read and is therefore
 * compared as a difference.
 */
#include <gtest/gtest.h>

#include <string>

#include "qor_bridge/scan_class.hpp"

namespace scan_class_test {
namespace {

using namespace qor_bridge::plugin;

// Keys stand in the order the writer puts them, since the line has to come back byte for byte.
// Checks also cuts exact pieces out of it, so an edit here must keep those pieces.
const std::string kVst3 =
    R"({"format":"vst3","path":"/P/Syn.vst3","bundleMtimeMs":-5,"source":"factory","classId":"0123456789abcdef0123456789abcdef","category":"Audio Module Class","name":"Syn","categories":["Instrument","Synth"],"vendor":"V","classVendor":"CV","version":"1.0","sdkVersion":"VST 3.7","instantiated":true,"inputs":0,"outputs":2})";
const std::string kAu =
    R"({"format":"au","path":"/P/Fx.component","bundleMtimeMs":1700000000000,"entry":1,"auCodes":"61756678-74657374-71726f72","componentName":"Q: Fx","auVersion":65536,"inputs":2,"outputs":2})";

TEST(ScanClass, CanonicalLinesReadAndWriteByteForByte) {
  // A refused class may lack auVersion, which is required otherwise. The name carries a newline,
  // quotes and a control character to show that escapes are written back in the same form.
  const std::string refused_au =
      R"({"format":"au","path":"/P/Fx.component","bundleMtimeMs":0,"auCodes":"00000000-00000000-00000000","componentName":"x\n\"q\"\u0001","refused":"arch"})";
  for (const auto& line : {kVst3, kAu, refused_au}) {
    auto r = read_scan_class_text(line);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->had_unknown);
    EXPECT_EQ(write_scan_class(r->cls), line);
  }
  // Here path comes before format and the time is absent. The writer restores its own order and
  // writes the time as 0.
  auto minimal = read_scan_class_text(R"({"path":"/a.component","format":"au","auCodes":"61756678-74657374-71726f72","componentName":"c","auVersion":1})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(write_scan_class(minimal->cls),
            R"({"format":"au","path":"/a.component","bundleMtimeMs":0,"auCodes":"61756678-74657374-71726f72","componentName":"c","auVersion":1})");
}

TEST(ScanClass, Checks) {
  const auto with = [](std::string json, const std::string& cut, const std::string& put) {
    // The cut must occur in the line: if it does not, at is npos and replace throws
    // std::out_of_range.
    const auto at = json.find(cut);
    return json.replace(at, cut.size(), put);
  };
  struct Case {
    std::string json;
    std::string want;
  };
  // The byte positions in the messages count from 0: the capital A follows ten digits and is byte
  // 10, and the underscore follows eight and is byte 8.
  const Case cases[] = {
      {with(kVst3, R"("inputs":0)", R"("entry":1)"), "scan class: an Audio Unit field on a vst3 class"},
      {with(kVst3, R"("categories":["Instrument","Synth"],)", ""),
       "scan class: classId, category, name, categories, vendor, version and sdkVersion are required"},
      {with(kVst3, "0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789abcdef"),
       "classId: byte 10 is not a lowercase hex digit (ADR 0006 D15)"},
      {with(kVst3, "/P/Syn.vst3", "P/Syn.vst3"), "scan class: path is not absolute"},
      {with(kAu, R"("auVersion":65536,)", ""), "scan class: auVersion is required unless refused"},
      {with(kAu, R"("entry":1)", R"("name":"n")"), "scan class: a vst3 field on an au class"},
      {with(kAu, R"("componentName":"Q: Fx",)", ""), "scan class: auCodes and componentName are required"},
      {with(kAu, "61756678-", "61756678_"), "auCodes: byte 8 is not '-' (ADR 0006 D15, S-569 AU1)"},
      {R"({"path":"/a.vst3"})", "missing field `format`"},
  };
  for (const auto& c : cases) {
    auto r = read_scan_class_text(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.want);
  }
  // A repeated key is refused even though either value alone would do, and so is a negative entry.
  EXPECT_FALSE(read_scan_class_text(with(kAu, R"("inputs":2)", R"("inputs":2,"inputs":3)")));
  EXPECT_FALSE(read_scan_class_text(with(kAu, R"("entry":1)", R"("entry":-1)")));
}

TEST(ScanClass, UnknownKeysAreCountedAndSkipped) {
  const auto before = g_unknown_fields.load();
  for (int i = 0; i < 2; ++i) {
    // The closing brace is cut off so that one more key can be added at the end of a valid line.
    auto r = read_scan_class_text(kAu.substr(0, kAu.size() - 1) + R"(,"newerKey":)" + std::to_string(i) + "}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->had_unknown);
  }
  EXPECT_EQ(g_unknown_fields.load(), before + 2);
}

}  // namespace
}  // namespace scan_class_test
