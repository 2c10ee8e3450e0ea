// The built-in effects' state text: the number form, the XML writer's layout,
// base64 both ways, the document grammar and reading values back.
#include <gtest/gtest.h>

#include <cmath>

#include "qor_engine_core/persistence/fx_state.hpp"

namespace fx_state_unit {

namespace fx = qor_engine_core::fx_state;
namespace types = qor_model::types;
using types::FxValue;
using types::TracktionFx;

// Used for the round trips, where the id's text is not compared.
types::Slot slot_of(bool enabled) { return types::Slot{qor_model::uuid::Uuid(0, 0x4000800000000001ull) , enabled, types::Sampler{}}; }

// The id appears in the expected documents, so it has to be fixed. The slot holds a sampler
// although reverbs and delays are written from it: the effect is passed separately, and the slot
// gives just its id and its enabled flag.
types::Slot fixed_slot(bool enabled) {
  auto id = qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-000000000001");
  return types::Slot{*id, enabled, types::Sampler{}};
}

// A text that does not decode becomes a visible marker, so a failed comparison prints something
// useful instead of throwing.
std::string xml_of(const std::string& b64) { return fx::from_base64(b64).value_or("<bad>"); }

TEST(FxStateNumbers, TheNumberFormReducesAsTheTextsShow) {
  // An exponent is used at 1000000 and at 0.00001, while 17000.5 stays plain. Floats are widened
  // to double first, so 0.3f shows its own rounding as 0.300000011920929 instead of 0.3.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0.0"},
      {1000000.0, "1.0e6"},
      {1234567.0, "1.234567e6"},
      {0.00001, "1.0e-5"},
      {0.0000025, "2.5e-6"},
      {static_cast<double>(0.3f), "0.300000011920929"},
      {-0.25, "-0.25"},
      {150.0, "150.0"},
      {-6.0, "-6.0"},
      {static_cast<double>(1.0f / 3.0f), "0.3333333432674408"},
      {123.456, "123.456"},
      {17000.5, "17000.5"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(fx::serialise_double(x), want) << x;
  // Trailing zeros go but one digit stays after the point: "1.000" gives "1.0". An exponent loses
  // its plus sign and leading zeros, "e+06" to "e6", and a zero exponent goes altogether. A text
  // without a point, such as "12", is left alone.
  const std::pair<std::string_view, std::string_view> reduce[] = {
      {"0.5000", "0.5"}, {"1.000", "1.0"}, {"2.500e+06", "2.5e6"}, {"1.000e-05", "1.0e-5"},
      {"3.000e+00", "3.0"}, {"12", "12"}, {"7.25", "7.25"},
  };
  for (const auto& [in, want] : reduce) EXPECT_EQ(fx::reduce_float_string(std::string(in)), want) << in;
}

TEST(FxStateWriter, AReverbAtItsDefaultsWrapsItsAttributesPastSixtyBytes) {
  const auto reverb = types::Tracktion::fresh(TracktionFx::Reverb);
  const std::string doc = xml_of(fx::get_state(fixed_slot(true), reverb));
  // The count behind the wrapping takes each attribute with its leading space, but not the tag or
  // the indent. The first line reaches 14 + 17 + 42 = 73, so the next attribute starts a new line.
  // The third line stands at 11 + 25 + 10 + 12 = 58 after width, so mode still joins it.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "\r\n"
      "<PLUGIN type=\"reverb\" windowLocked=\"1\" id=\"00000000-0000-4000-8000-000000000001\"\r\n"
      "        enabled=\"1\" remapOnTempoChange=\"1\" roomSize=\"0.300000011920929\"\r\n"
      "        damp=\"0.5\" wet=\"0.3333333432674408\" dry=\"0.5\" width=\"1.0\" mode=\"0.0\">\r\n"
      "  <MODIFIERASSIGNMENTS/>\r\n"
      "</PLUGIN>\r\n";
  EXPECT_EQ(doc, want);
}

TEST(FxStateWriter, AChorusHasNoChildAndADelayWritesItsLength) {
  const std::string chorus = xml_of(fx::get_state(fixed_slot(false), types::Tracktion::fresh(TracktionFx::Chorus)));
  EXPECT_EQ(chorus,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "\r\n"
            "<PLUGIN type=\"chorus\" windowLocked=\"1\" id=\"00000000-0000-4000-8000-000000000001\"\r\n"
            "        enabled=\"0\" remapOnTempoChange=\"1\" depthMs=\"3.0\" speedHz=\"1.0\"\r\n"
            "        width=\"0.5\" mixProportion=\"0.5\"/>\r\n");
  const std::string delay = xml_of(fx::get_state(fixed_slot(true), types::Tracktion::fresh(TracktionFx::Delay)));
  EXPECT_NE(delay.find(R"(feedback="-6.0" mix="0.300000011920929")"), std::string::npos) << delay;
  // The length is an integer setting, not a float parameter, so it is written as "150" and not
  // "150.0".
  EXPECT_NE(delay.find(R"(length="150")"), std::string::npos) << delay;
  EXPECT_NE(delay.find("<MODIFIERASSIGNMENTS/>"), std::string::npos);
  // Fewer values than the table: only as many attributes.
  types::Tracktion short_eq = types::Tracktion::fresh(TracktionFx::Eq4);
  short_eq.params.resize(2);
  const auto e = fx::state_of(fixed_slot(true), short_eq);
  // Five attributes common to the effects, the two parameters kept, and one setting. Index 5 is
  // the first parameter, 6 the second, and the setting follows directly at 7 with no gap for the
  // missing ones.
  ASSERT_EQ(e.attributes.size(), 5u + 2u + 1u);
  EXPECT_EQ(e.attributes[6].first, "loGain");
  EXPECT_EQ(e.attributes[7].first, "phaseInvert");
}

TEST(FxStateWriter, ValuesAreEscapedAndALongAttributeStaysWhole) {
  // The two bytes C3 A9 are one character and must come out as the single reference &#233;. The
  // newline is written as a reference too, and the apostrophe stays because values stand in double
  // quotes.
  fx::Element e{"E", {{"a", "x\"&<>\n\xC3\xA9'ok"}, {"long", std::string(70, 'z')}, {"b", "1"}}, {}};
  std::string out;
  fx::write_element(out, e, 0);
  // The break is decided before an attribute is written. The first one takes 39 bytes, so the long
  // one still follows on the same line, and only then does "b" wrap. The three spaces match the
  // width of "<E ".
  EXPECT_EQ(out, "<E a=\"x&quot;&amp;&lt;&gt;&#10;&#233;'ok\" long=\"" + std::string(70, 'z') + "\"\r\n   b=\"1\"/>");
}

TEST(FxStateBase64, EncodesAndDecodesWithPaddingAndRefusesBadText) {
  EXPECT_EQ(fx::to_base64(""), "");
  EXPECT_EQ(fx::to_base64("f"), "Zg==");
  EXPECT_EQ(fx::to_base64("fo"), "Zm8=");
  EXPECT_EQ(fx::to_base64("foo"), "Zm9v");
  EXPECT_EQ(fx::from_base64("Zm9vYg=="), std::optional<std::string>("foob"));
  EXPECT_EQ(fx::from_base64(""), std::optional<std::string>(""));
  // Three characters are not a full group, and the missing padding is not filled in.
  EXPECT_EQ(fx::from_base64("Zm9"), std::nullopt);
  EXPECT_EQ(fx::from_base64("Zm9v!A=="), std::nullopt);
  EXPECT_EQ(fx::from_base64("=m9v"), std::nullopt);
  // "=" may stand in a group that is not the last.
  EXPECT_EQ(fx::from_base64("Zg==Zg=="), std::optional<std::string>("ff"));
}

TEST(FxStateGrammar, WellFormedDocumentsParseAndTheRestIsRefused) {
  // One document with the allowed oddities together: a byte order mark and a space before the
  // declaration, single quotes, spaces around "=", a named, a decimal and a hexadecimal reference,
  // and a space in the end tag.
  const auto ok = fx::parse_xml("\xEF\xBB\xBF <?xml version=\"1.0\"?><!-- c --><R a='1' b = \"&lt;&#65;&#x42;\">t<![CDATA[<x>]]><C/><!--x--></R >  ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "R");
  ASSERT_EQ(ok->attributes.size(), 2u);
  EXPECT_EQ(ok->attributes[1].second, "<AB");
  // Text, CDATA and comments leave no trace among the children; just the element C counts.
  ASSERT_EQ(ok->children.size(), 1u);
  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "<a>";
  std::string deep_end;
  for (int i = 0; i < 65; ++i) deep_end += "</a>";
  EXPECT_TRUE(fx::parse_xml(deep + deep_end));
  // The doctype and the processing instruction are legal in XML in general but outside this
  // grammar. "&nbsp;" is refused because XML itself predefines just five names, and D800 because a
  // surrogate is not a character.
  const std::string_view refused[] = {
      "<R a=\"1\" a=\"2\"/>",       "<R></S>",           "<R a=\"&nbsp;\"/>", "<R a=\"<\"/>",
      "<R/>text",                   "<!DOCTYPE R><R/>",  "<R><?pi?></R>",     "<?xml <R/>",
      "<!-- open <R/>",             "<R a=\"&#-1;\"/>",  "<R a=\"&#xD800;\"/>", "<R a=\"&amp\"/>",
      "",                           "<R a=\"1\"b=\"2\"/>", "<R/><R/>",
  };
  for (auto r : refused) EXPECT_FALSE(fx::parse_xml(r)) << r;
  // One level more than the 65 accepted above. The pair pins the nesting limit from both sides.
  EXPECT_FALSE(fx::parse_xml("<a>" + deep + deep_end + "</a>"));
}

TEST(FxStateNumbers, ReadDoubleAndReadBoolTakeTheLeadingValue) {
  EXPECT_EQ(fx::read_double(" 0.25xyz"), 0.25);
  EXPECT_EQ(fx::read_double("abc"), 0.0);
  // NaN is not equal to itself, so an equality check could not pass.
  EXPECT_TRUE(std::isnan(fx::read_double("NaN")));
  EXPECT_EQ(fx::read_double("-inf"), -INFINITY);
  EXPECT_EQ(fx::read_double("+1.5e3"), 1500.0);
  // An exponent without digits is ignored, not treated as an error.
  EXPECT_EQ(fx::read_double("1e"), 1.0);
  EXPECT_EQ(fx::read_double("2e-400"), 0.0);
  EXPECT_EQ(fx::read_double("2e400"), INFINITY);
  EXPECT_EQ(fx::read_double("0.000123"), 0.000123);
  // The two numbers differ by 9012, while neighbouring doubles of this size are 262144 apart, so
  // the digits lost at the end are below what a double can hold.
  EXPECT_EQ(fx::read_double("1234567890123456789012"), 1234567890123456780000.0);
  EXPECT_EQ(fx::read_double(""), 0.0);
  // A number counts as true when it is not zero, and the words are matched without regard to case
  // or surrounding spaces.
  EXPECT_TRUE(fx::read_bool(" 2"));
  EXPECT_TRUE(fx::read_bool(" TRUE "));
  EXPECT_TRUE(fx::read_bool("Yes"));
  EXPECT_FALSE(fx::read_bool("0"));
  EXPECT_FALSE(fx::read_bool("no"));
}

// The element carries no type or id, so the reads built on it also show that neither is required.
std::string doc(std::string_view attrs) { return fx::to_base64(std::string("<PLUGIN ") + std::string(attrs) + "/>"); }

TEST(FxStateRead, ValuesAreClampedDefaultedOrRefused) {
  const auto reverb = types::Tracktion::fresh(TracktionFx::Reverb);
  const auto delay = types::Tracktion::fresh(TracktionFx::Delay);
  const auto chorus = types::Tracktion::fresh(TracktionFx::Chorus);
  // No attributes: the kind's defaults.
  auto d = fx::read_state(delay, doc(""));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->params, (std::vector<float>{-6.0f, 0.3f}));
  EXPECT_EQ(d->settings, (std::vector<FxValue>{FxValue::of_i32(150)}));
  auto r = fx::read_state(reverb, doc(R"(roomSize="2.5" damp=" 0.25xyz" wet="abc" dry="-0")"));
  ASSERT_TRUE(r);
  // 2.5 is held to the top of the range. The unreadable "abc" becomes 0.0 and not the default of a
  // third: defaults are for attributes that are absent.
  EXPECT_EQ(r->params[0], 1.0f);
  EXPECT_EQ(r->params[1], 0.25f);
  EXPECT_EQ(r->params[2], 0.0f);
  // Negative zero compares equal to zero, so the sign has to be tested by itself.
  EXPECT_FALSE(std::signbit(r->params[3]));
  auto fb = fx::read_state(delay, doc(R"(feedback="-40")"));
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->params[0], -30.0f);
  // A delay's state read for a reverb slot: names do not match.
  auto cross = fx::read_state(reverb, fx::get_state(fixed_slot(true), delay));
  ASSERT_TRUE(cross);
  // The type attribute is not checked either. None of the delay's names belong to a reverb, so the
  // result is a reverb at its defaults.
  EXPECT_EQ(cross->params, reverb.params);
  // Round trip of every kind's defaults.
  for (auto k : {TracktionFx::Reverb, TracktionFx::Delay, TracktionFx::Chorus, TracktionFx::Phaser, TracktionFx::Compressor,
                 TracktionFx::Eq4}) {
    const auto t = types::Tracktion::fresh(k);
    auto back = fx::read_state(t, fx::get_state(slot_of(true), t));
    ASSERT_TRUE(back) << static_cast<int>(k);
    // Exact comparison is right here: a float widened to double and written with enough digits
    // reads back as the same float.
    EXPECT_EQ(back->params, t.params);
    EXPECT_EQ(back->settings, t.settings);
  }
  using K = fx::Refused::Kind;
  // A NaN cannot be clamped, and a length of 0 or a depth of 101 is refused, unlike the feedback
  // of -40 above, which was pulled to -30. The empty text is valid base64 of nothing, so it fails
  // one stage later, as XML.
  const std::tuple<types::Tracktion, std::string, K> refused[] = {
      {reverb, doc(R"(roomSize="nan")"), K::Values},
      {delay, doc(R"(length="0")"), K::Values},
      {chorus, doc(R"(depthMs="101")"), K::Values},
      {reverb, "abc", K::NotBase64},
      {reverb, "", K::NotXml},
      {reverb, fx::to_base64("<PLUGIN a=\"\xFF\"/>"), K::NotXml},
      {reverb, fx::to_base64("<PLUGIN"), K::NotXml},
  };
  for (const auto& [t, text, kind] : refused) {
    auto got = fx::read_state(t, text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().kind, kind) << text;
  }
  EXPECT_EQ(fx::read_state(reverb, doc(R"(roomSize="nan")")).error().message, "roomSize is not a number");
}

}  // namespace fx_state_unit
