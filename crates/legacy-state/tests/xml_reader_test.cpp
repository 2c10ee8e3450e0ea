/*
 * Pins down what the XML reader accepts, what it drops and the exact message for each refusal. The
 * tests call parse with explicit limits and compare the whole error text, byte offset included, so
 * a change in wording or in which problem is found first fails here. Limits are tested from both
 * sides, with one input at the limit and one just past it.
 */
#include <gtest/gtest.h>

#include <string>

#include "qor_legacy_state/xml.hpp"

namespace {

using qor_legacy_state::xml::decode_entities;
using qor_legacy_state::xml::parse;
using qor_legacy_state::xml::XmlLimits;

// Positional, in this order: input bytes, depth, attributes, elements, name length. The small
// limits further down show which is which.
constexpr XmlLimits kXmlTestLimits{1 << 20, 64, 1024, 1048576, 256};

// Each opening tag is three bytes, so the 65th starts at byte 64 * 3 = 192, the offset expected
// for "nested too deep".
std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<a>";
  for (int i = 0; i < levels; ++i) s += "</a>";
  return s;
}

struct XmlRefusalCase {
  const char* what;
  std::string input;
  std::string text;
};

TEST(XmlReader, RefusesWithTheFirstProblemAndItsOffset) {
  // Offsets count from 0 and mostly mark the start of the offending item: in "<a x='1' x='2'/>"
  // the second x is byte 9. For an unterminated construct they mark the place just after its
  // opener: in "<a/><!-- x" the comment opens at 4 and is reported at 8. Problems known only at
  // the end of the input, such as a missing root or an unclosed element, have no offset. The long
  // reference would mean the letter A (65), but its length alone refuses it.
  const XmlRefusalCase cases[] = {
      {"white space only", " \n\t", "no root element"},
      {"two roots", "<a/> <b/>", "byte 5: content after the root"},
      {"text before the root", "x<a/>", "byte 0: expected markup"},
      {"mismatched close", "<a></b>", "byte 3: </b> closes <a>"},
      {"no space between attributes", "<a x='1'y='2'/>", "byte 8: expected white space before an attribute"},
      {"attribute twice", "<a x='1' x='2'/>", "byte 9: attribute x twice"},
      {"upper-case X reference", "<a x='&#X41;'/>", "byte 6: a bad entity or reference"},
      {"unknown entity", "<a>&nbsp;</a>", "byte 3: a bad entity or reference"},
      {"code point zero", "<a x='&#0;'/>", "byte 6: a bad entity or reference"},
      {"surrogate", "<a x='&#xD800;'/>", "byte 6: a bad entity or reference"},
      {"above the last code point", "<a>&#x110000;</a>", "byte 3: a bad entity or reference"},
      {"reference without ;", "<a>&amp</a>", "byte 3: a bad entity or reference"},
      {"empty reference", "<a>&;</a>", "byte 3: a bad entity or reference"},
      {"reference body over 12 characters", "<a>&#00000000000065;</a>", "byte 3: a bad entity or reference"},
      {"65 levels", nested(65), "byte 192: nested too deep"},
      {"DOCTYPE", "<!DOCTYPE a [<!ENTITY x SYSTEM 'http://h/x'>]><a/>", "byte 0: a DOCTYPE is refused"},
      {"doctype lower case", "<!doctype a><a/>", "byte 0: a DOCTYPE is refused"},
      {"DocType mixed case", "<!DocType a><a/>", "byte 0: a declaration is refused"},
      {"ENTITY declaration", "<!ENTITY x 'y'><a/>", "byte 0: a declaration is refused"},
      {"CDATA outside", "<![CDATA[x]]><a/>", "byte 0: CDATA outside the root"},
      {"CDATA unterminated", "<a><![CDATA[x</a>", "byte 12: an unterminated CDATA section"},
      {"comment unterminated", "<a/><!-- x", "byte 8: an unterminated comment"},
      {"PI unterminated", "<?xml version='1.0'", "byte 2: an unterminated processing instruction"},
      {"never closed", "<a><b></b>", "<a> is never closed"},
      {"close with nothing open", "</a>", "byte 0: a closing tag with nothing open"},
      {"close without >", "<a></a x>", "byte 7: expected > after a closing tag"},
      {"no name", "<1/>", "byte 1: expected a name"},
      {"no =", "<a x '1'/>", "byte 5: expected = after an attribute name"},
      {"no quote", "<a x=1/>", "byte 5: expected a quoted attribute value"},
      {"value unterminated", "<a x='1/>", "byte 6: an unterminated attribute value"},
      {"< in a value", "<a x='1<2'/>", "byte 7: < in an attribute value"},
      {"not UTF-8", "<a x='\xC3\x28'/>", "not UTF-8 at byte 6"},
      {"overlong UTF-8", "<a>\xC0\xAF</a>", "not UTF-8 at byte 3"},
      {"name too long", "<" + std::string(257, 'n') + "/>", "byte 1: a name is too long"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input, kXmlTestLimits);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
}

TEST(XmlReader, EnforcesTheCountLimits) {
  const XmlLimits small{64, 64, 2, 3, 256};
  // Blank input would otherwise be "no root element", so the size is checked first.
  EXPECT_EQ(parse(std::string(65, ' '), small).error().text(), "65 bytes (at most 64)");
  // The root counts too: a, b and c use up the three, and d, at byte 11, is one too many.
  EXPECT_EQ(parse("<a><b/><c/><d/></a>", small).error().text(), "byte 11: too many elements");
  // Two attributes are allowed, so the third, at byte 15, is refused.
  EXPECT_EQ(parse("<a x='1' y='2' z='3'/>", small).error().text(), "byte 15: too many attributes");
  // Exactly three elements: the limit itself is still allowed.
  EXPECT_TRUE(parse("<a><b/><c/></a>", small).has_value());
}

TEST(XmlReader, ReadsElementsAttributesAndDropsTheRest) {
  // Mixes what must be skipped without harm: a byte order mark, a prolog, a comment containing
  // "--", an empty comment, text, CDATA, a processing instruction, and spaces around "=". Only the
  // root, its three attributes and one child should remain.
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a -- b -->\n"
      "<PLUGIN type=\"vst\" name='A &amp; B &#65;&#x41;&lt;&gt;&quot;&apos;' state=\"3.x\">"
      "text &amp; more<![CDATA[<not markup>]]><?pi x?><child k = \"v\" /><!---->\t</PLUGIN>\n<!-- after --> ";
  auto r = parse(doc, kXmlTestLimits);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->name, "PLUGIN");
  // Asserted rather than expected, because indexing an empty list below would be undefined.
  ASSERT_EQ(r->attributes.size(), 3u);
  EXPECT_EQ(r->attributes[0].first, "type");
  EXPECT_EQ(*r->attribute("name"), "A & B AA<>\"'");
  EXPECT_EQ(*r->attribute("state"), "3.x");
  ASSERT_EQ(r->children.size(), 1u);
  EXPECT_EQ(r->children[0].name, "child");
  EXPECT_EQ(*r->children[0].attribute("k"), "v");
  // The deepest nesting allowed; the refusal table has the same input with 65 levels.
  EXPECT_TRUE(parse(nested(64), kXmlTestLimits).has_value());
  EXPECT_TRUE(parse("\xEF\xBB\xBF<a/>", kXmlTestLimits).has_value());
  // Names may hold non-ASCII letters as well as "-", "." and ":", and a value may hold raw UTF-8.
  EXPECT_TRUE(parse("<\xC3\xA9t\xC3\xA9 x-1.b:c='\xE2\x82\xAC'/>", kXmlTestLimits).has_value());
}

TEST(XmlReader, DecodesEntitiesOnlyWhereThereAreAny) {
  EXPECT_EQ(decode_entities("plain", 0).value(), "plain");
  // A code point above U+FFFF becomes four bytes of UTF-8.
  EXPECT_EQ(decode_entities("&#x1F600;", 0).value(), "\xF0\x9F\x98\x80");
  // The second argument is where the text starts in the document: 10 plus the index 1 of "&" gives
  // byte 11.
  EXPECT_EQ(decode_entities("x&bogus;", 10).error().text(), "byte 11: a bad entity or reference");
}

}  // namespace
