// Descriptions: the rules in their order, the reader's forms and the writer.
#include <gtest/gtest.h>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_plugin_compat/description.hpp"

namespace {

using namespace qor_plugin_compat;
namespace d = qor_plugin_compat::description;

// Takes the parsed value without testing for failure, so the text passed in must be valid JSON.
qor_json::Value json(std::string_view text) { return *qor_json::parse(text); }

// No rule demands a field: with all three optionals absent, even the empty format and version
// texts are accepted.
TEST(Description, EmptyObjectReadsAsDefaultsAndPasses) {
  auto r = d::read(json("{}"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->uniqueId, 0);
  EXPECT_FALSE(r->isInstrument);
  EXPECT_FALSE(r->classId || r->auCodes || r->auVersion);
}

TEST(Description, RulesRefuseInOrder) {
  // Valid codes shared by the rows, so that a row using them fails for its own reason and not for
  // their form.
  const std::string codes = "\"auCodes\":\"61756678-646c6179-41636d65\"";
  struct Row {
    std::string body;
    std::string error;  // empty: accepted
  };
  // The rows follow the order of the tests in check only loosely, but each gives the full error
  // text. The row with "vst3" in lower case is accepted because format names are compared exactly.
  // Byte positions count from 0: twenty digits and a "0" come before the "A" at 21.
  const Row rows[] = {
      {"\"auVersion\":65536", "BadMeta(\"auCodes and auVersion: one without the other (S-569 AU1)\")"},
      {"\"pluginFormatName\":\"AudioUnit\"," + codes + ",\"auVersion\":65536,\"version\":\"1.0.0\"", ""},
      {"\"pluginFormatName\":\"AudioUnit\"," + codes + ",\"auVersion\":65536,\"version\":\"1.0\"",
       "BadMeta(\"version is not auVersion's rendering (S-569 AU1)\")"},
      {"\"pluginFormatName\":\"VST3\"," + codes + ",\"auVersion\":65536,\"version\":\"1.0.0\"",
       "BadMeta(\"auCodes on a VST3 description (S-569 AU1)\")"},
      {"\"pluginFormatName\":\"vst3\"," + codes + ",\"auVersion\":65536,\"version\":\"1.0.0\"", ""},
      {"\"pluginFormatName\":\"AudioUnit\",\"classId\":\"000102030405060708090a0b0c0d0e0f\"",
       "BadMeta(\"classId on an AudioUnit description (S-569 AU1)\")"},
      {"\"classId\":\"000102030405060708090A0B0C0D0E0F\"",
       "BadMeta(\"classId: byte 21 is not a lowercase hex digit (ADR 0006 D15)\")"},
      // Several broken rules: the first one reports (the class id before the pairing).
      {"\"classId\":\"00\",\"auVersion\":1",
       "BadMeta(\"classId: 2 bytes, not 32 lowercase hex digits (ADR 0006 D15)\")"},
  };
  for (const auto& row : rows) {
    auto r = d::read(json("{" + row.body + "}"));
    // The error is streamed just when the expectation fails, so it is not touched on an accepted
    // row.
    if (row.error.empty()) EXPECT_TRUE(r) << row.body << ": " << r.error();
    else {
      ASSERT_FALSE(r) << row.body;
      EXPECT_EQ(r.error(), row.error) << row.body;
    }
  }
}

TEST(Description, ReaderFormsAndRefusals) {
  // An unknown key is ignored whatever its value is.
  EXPECT_TRUE(d::read(json(R"({"name":"A","other":[1,2]})")));
  // Null is allowed for these three fields; the next line shows a plain text field refusing it.
  EXPECT_TRUE(d::read(json(R"({"classId":null,"auCodes":null,"auVersion":null})")));
  EXPECT_FALSE(d::read(json(R"({"name":null})")));
  // One above the int32 maximum is refused, and the exact minimum on the next line is accepted.
  EXPECT_FALSE(d::read(json(R"({"uniqueId":2147483648})")));
  EXPECT_TRUE(d::read(json(R"({"uniqueId":-2147483648})")));
  EXPECT_FALSE(d::read(json(R"({"numInputChannels":-1})")));
  // A number is not taken for a boolean, not even 1.
  EXPECT_FALSE(d::read(json(R"({"isInstrument":1})")));
  EXPECT_FALSE(d::read(json(R"({"uniqueId":1.5})")));
  EXPECT_FALSE(d::read(json("\"a\"")));
  // Three elements fill the first three rows, and the rest keep their defaults.
  auto pos = d::read(json(R"(["Echo","Echo long","VST3"])"));
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->descriptiveName, "Echo long");
  // Sixteen elements, one more than there are keys. The first fifteen have the right types, so the
  // length alone is at fault; the leading blanks are plain white space.
  EXPECT_FALSE(d::read(
      json("[" + std::string(15 * 4, ' ') + "\"\",\"\",\"\",\"\",\"\",\"\",\"\",0,0,false,0,0,null,null,null,1]")));
  // Has to go through the text reader, because a value that is already parsed no longer shows the
  // repetition to read.
  auto dup = d::read_unchecked_text(R"({"name":"a","name":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `name`");
}

TEST(Description, WriterLeavesAbsentOptionalsOut) {
  auto r = d::read(json(R"({"name":"Echo","pluginFormatName":"VST3","classId":"000102030405060708090a0b0c0d0e0f"})"));
  ASSERT_TRUE(r);
  const auto text = qor_json::compact(d::to_json(*r));
  // Searching the text for the key also catches a key written with null, which reading back would
  // not reveal.
  EXPECT_EQ(text.find("auCodes"), std::string::npos);
  EXPECT_EQ(text.find("auVersion"), std::string::npos);
  EXPECT_NE(text.find("\"classId\":\"000102030405060708090a0b0c0d0e0f\""), std::string::npos);
  // The default values are written out too, so the whole description must come back equal and not
  // just the fields set above.
  auto back = d::read(d::to_json(*r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);
}

TEST(Description, ArrayStopsAtTheFirstFailure) {
  auto ok = d::read_array(json(R"([{},{"name":"b"}])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // Each item is valid by type; the second breaks the pairing rule, which shows that the rules run
  // on the items and that the good first one is not returned.
  EXPECT_FALSE(d::read_array(json(R"([{},{"auVersion":1}])")));
}

}  // namespace
