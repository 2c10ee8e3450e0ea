/*
 * Checks how a plugin reference is read from JSON, validated and written back. Small builders
 * splice paths, ids and codes into JSON text, and `refusal` reduces parsing and reading to one
 * string, so a table can compare "ok" or the exact error. Further tests pin the knob and size
 * limits, the written key order and the text form of an Audio Unit version number.
 */
#include <gtest/gtest.h>

#include <string>

#include "qor_bridge/plugin.hpp"
#include "qor_json/read.hpp"

namespace plugin_test {
namespace {

using namespace qor_bridge;
using plugin::read_ref;

const std::string kClass = "0123456789abcdef0123456789abcdef";
const std::string kCodes = "61756678-74657374-71726f72";  // aufx test qror

// Syntax errors get the prefix "parse: ", so a malformed test input cannot pass for a refusal by
// read_ref.
std::string refusal(const std::string& json) {
  auto v = qor_json::parse(json);
  if (!v) return "parse: " + v.error().message();
  auto r = read_ref(*v);
  return r ? "ok" : r.error();
}

std::string vst3(const std::string& path, const std::string& id, const std::string& extra = "") {
  return R"({"format":"vst3","path":")" + path + R"(","classId":")" + id + R"(","name":"Syn")" + extra + "}";
}
std::string au(const std::string& codes, const std::string& path = "/Library/Audio/Plug-Ins/Components/X.component") {
  return R"({"format":"au","path":")" + path + R"(","auCodes":")" + codes + R"(","name":"Fx"})";
}

TEST(PluginRef, ChecksAndTheirTexts) {
  std::string upper = kClass;
  // Byte 10 of kClass is 'a', so only the letter's case changes and the refusal can be due to
  // nothing else.
  upper[10] = 'A';
  const char* kBundle = "plugin: path is not a .vst3 bundle";
  struct Case {
    std::string json;
    std::string want;
  };
  // Cases with two faults show which check comes first: a ref with classId "x" and no path is told
  // about the missing path and name, not the bad id. The suffix match ignores trailing slashes but
  // is case-sensitive. In the codes, 7172723a ends in 0x3a, a ':', so the manufacturer's byte 3 is
  // named. A null `fake` counts as absent, which is why the last case passes.
  const Case cases[] = {
      {vst3("/P/Syn.vst3", kClass), "ok"},
      {vst3("/P/Syn.vst3///", kClass), "ok"},
      {vst3("/P/Syn.vst3/Contents", kClass), kBundle},
      {vst3("/P/Syn.VST3", kClass), kBundle},
      {vst3("P/Syn.vst3", kClass), "plugin: path is not absolute"},
      {vst3("/P/Syn\\u0000.vst3", kClass), "plugin: path is not absolute"},
      {vst3("/P/Syn.vst3", upper), "plugin: classId: byte 10 is not a lowercase hex digit (ADR 0006 D15)"},
      {vst3("/P/Syn.vst3", kClass.substr(1)), "plugin: classId: 31 bytes, not 32 lowercase hex digits (ADR 0006 D15)"},
      {vst3("/P/Syn.vst3", kClass, R"(,"auCodes":")" + kCodes + "\""), "plugin: auCodes on a vst3 ref"},
      {R"({"format":"vst3","path":"/P/S.vst3","name":"n"})", "plugin: classId is required"},
      {R"({"format":"vst3","classId":"x"})", "plugin: path and name are required"},
      {vst3("/P/Syn.vst3", kClass, R"(,"fake":{})"), "plugin: fake on a vst3 or au ref"},
      {au(kCodes), "ok"},
      {au(kCodes, "/X.vst3"), "plugin: path is not a .component bundle"},
      {au("61756678_74657374-71726f72"),
       "plugin: auCodes: byte 8 is not '-' (ADR 0006 D15, S-569 AU1)"},
      {au("61756678-74657374-71726f7"),
       "plugin: auCodes: 25 bytes, not 26 (three groups of 8 lowercase hex digits joined by '-') (ADR 0006 D15, S-569 AU1)"},
      {au("61756678-00000000-71726f72"), "plugin: auCodes: the subtype code is zero"},
      {au("61756678-74657374-7172723a"),
       "plugin: auCodes: the manufacturer code's byte 3 is outside printable ASCII or is one of ',' ':' '/'"},
      {au("20202020-74657374-71726f72"), "ok"},  // spaces pass
      {R"({"format":"au","path":"/X.component","classId":")" + kClass + R"(","name":"n"})", "plugin: classId on an au ref"},
      {R"({"format":"fake","fake":{"gain":0.5,"mode":"x","on":true}})", "ok"},
      {R"({"format":"fake","name":"n","fake":{}})", "plugin: a fake ref carries only fake"},
      {R"({"format":"fake"})", "plugin: fake is required"},
      {R"({"format":"fake","fake":{"k":null}})", "plugin: a fake knob is not a string, number or boolean"},
      {R"({"format":"fake","fake":{"k":[1]}})", "plugin: a fake knob is not a string, number or boolean"},
      {R"({"format":"vst3","path":"/a.vst3","classId":")" + kClass + R"(","name":"n","extra":1})", "unknown field `extra`"},
      {R"({"path":"/a.vst3"})", "missing field `format`"},
      {vst3("/P/Syn.vst3", kClass, R"(,"fake":null)"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.json), c.want) << c.json;
}

TEST(PluginRef, KnobCountAndSizeLimits) {
  const auto knobs = [](int n) {
    std::string s = R"({"format":"fake","fake":{)";
    // Numbering from 100 gives distinct keys of equal length. Repeated keys would spoil the count
    // that the limit is tested on.
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + ("\"k" + std::to_string(100 + i) + "\":1");
    return s + "}}";
  };
  EXPECT_EQ(refusal(knobs(32)), "ok");
  EXPECT_EQ(refusal(knobs(33)), "plugin: over 32 fake knobs");

  // A name that brings the compact JSON to exactly 4096 bytes, then one more.
  const std::string base = vst3("/P/Syn.vst3", kClass);
  // `base` already contains the three letters of "Syn", which the new name replaces, hence the +
  // 3. With `base` at 96 bytes the name gets 4096 - 96 + 3 = 4003 letters, and 93 + 4003 is 4096.
  const std::string name_at = std::string(4096 - base.size() + 3, 'n');
  const auto named = [&](const std::string& n) {
    return R"({"format":"vst3","path":"/P/Syn.vst3","classId":")" + kClass + R"(","name":")" + n + "\"}";
  };
  ASSERT_EQ(named(name_at).size(), 4096u);
  EXPECT_EQ(refusal(named(name_at)), "ok");
  EXPECT_EQ(refusal(named(name_at + "n")), "plugin: 4097 bytes, over 4096");
  // A fake ref is not held to the 4096-byte limit: this knob value alone is 60000 bytes.
  const std::string big(60000, 'v');
  EXPECT_EQ(refusal(R"({"format":"fake","fake":{"k":")" + big + "\"}}"), "ok");
}

TEST(PluginRef, WritesInKeyOrderAndReadsBack) {
  // The first and third inputs have their keys out of order. The writer must restore its own
  // order, and it sorts the knobs by name, so "a" comes before "z".
  const std::string inputs[] = {
      R"({"name":"Syn","classId":")" + kClass + R"(","path":"/P/Syn.vst3","format":"vst3"})",
      au(kCodes),
      R"({"fake":{"z":1,"a":"x"},"format":"fake"})",
  };
  const std::string written[] = {
      R"({"format":"vst3","path":"/P/Syn.vst3","classId":")" + kClass + R"(","name":"Syn"})",
      R"({"format":"au","path":"/Library/Audio/Plug-Ins/Components/X.component","auCodes":")" + kCodes + R"(","name":"Fx"})",
      R"({"format":"fake","fake":{"a":"x","z":1}})",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    auto r = read_ref(*qor_json::parse(inputs[i]));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(plugin::write_ref(*r), written[i]);
    // json_len has to agree with the length of the text write_ref really produces, as a size limit
    // measured with it would otherwise be off.
    EXPECT_EQ(plugin::json_len(*r), written[i].size());
    EXPECT_EQ(read_ref(plugin::ref_value(*r)), *r);
  }
}

TEST(AuVersion, Parts) {
  // The upper 16 bits are one number and the two lower bytes are one each: 0x01020304 splits into
  // 0x0102 = 258, then 3 and 4.
  EXPECT_EQ(codec::au_version_string(0x00010203), "1.2.3");
  EXPECT_EQ(codec::au_version_string(0x01020304), "258.3.4");
}

}  // namespace
}  // namespace plugin_test
