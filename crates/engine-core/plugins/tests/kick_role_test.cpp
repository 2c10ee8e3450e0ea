// Role words of track role texts.

#include "qor_engine_core/plugins/kick_role.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kick_role_test {

namespace kr = qor_engine_core::kick_role;

// The text is optional so that an absent text and an empty one are separate rows, though both
// expect "unclassified".
struct KickRoleCase {
  const char* what;
  std::optional<std::string> text;
  const char* role;
};

TEST(KickRole, NormalizesRoleTexts) {
  // Rows that look alike pin which lookup wins: "percussion" gives "bells" but "Percussion-hi"
  // gives "perc", and "808 Bass" gives "bass" but "808" alone gives "808s". The literal with
  // U+0085 is split in two because a hex escape takes every hex digit that follows: unsplit, the b
  // and a of "bass" would join \x85.
  const KickRoleCase cases[] = {
      {"no text", std::nullopt, "unclassified"},
      {"empty", std::string(""), "unclassified"},
      {"blanks only", std::string(" \t\n "), "unclassified"},
      {"separators only", std::string("\xEF\xBB\xBF\xC2\xA0\xE3\x80\x80"), "unclassified"},
      {"role word", std::string("chords"), "chords"},
      {"role word in capitals", std::string("  DRUMS "), "drums"},
      {"sound name after lowering", std::string("Kick"), "kicks"},
      {"part 4 before part 34", std::string("kick drum"), "kicks"},
      {"compacted instrument", std::string("808 Bass"), "bass"},
      {"compacted run of blanks and underscores", std::string("808 _ bass"), "bass"},
      {"a dash does not merge with the run beside it", std::string("808- bass"), "808s"},
      {"808 alone", std::string("808"), "808s"},
      {"category with level", std::string("SyNtHs-Hi"), "lead"},
      {"stem plus s is a category", std::string("bell-hi"), "bells"},
      {"low suffix", std::string("pad-low"), "pads"},
      {"instrument before category", std::string("percussion"), "bells"},
      {"category with level, not instrument", std::string("Percussion-hi"), "perc"},
      {"part search", std::string("hihat"), "hats"},
      {"drum kit", std::string("drum kit"), "drums"},
      {"no part", std::string("zzz"), "unclassified"},
      {"underscore is no separator when trimming", std::string("_kick"), "kicks"},
      {"leading U+FEFF", std::string("\xEF\xBB\xBFkick"), "kicks"},
      {"leading U+00A0", std::string("\xC2\xA0kick"), "kicks"},
      {"trailing U+3000 and U+2028", std::string("snare-rim\xE3\x80\x80\xE2\x80\xA8"), "snares"},
      {"U+0085 inside compacts",
       std::string("reese\xC2\x85"
                   "bass"),
       "bass"},
      {"category alone", std::string("Rhythms"), "perc"},
      {"stem equals a part", std::string("seq-low"), "arp"},
      {"U+200B is no separator", std::string("\xE2\x80\x8B"), "unclassified"},
      {"invalid UTF-8 is kept",
       std::string("\xFF"
                   "vox"),
       "vocals"},
      {"capital I with dot lowers to two characters",
       std::string("P\xC4\xB0"
                   "ANO"),
       "unclassified"},
  };
  for (const auto& c : cases) {
    // An absent text goes in as {}, a present one as a view into the row's own string, which
    // outlives the call.
    const auto got = c.text ? kr::normalize_plugin_role(std::string_view(*c.text)) : kr::normalize_plugin_role({});
    EXPECT_EQ(got, std::string_view(c.role)) << c.what;
  }
}

// Results are compared as UTF-8 bytes, and the length can change either way: U+0130 grows from two
// bytes to three, the Kelvin sign shrinks from three to one.
TEST(KickRole, LowerCaseIsTheFullMapping) {
  // U+0130 lowers to "i" and U+0307 (SpecialCasing), not to "i" alone.
  EXPECT_EQ(kr::to_lower_full("\xC4\xB0"), "i\xCC\x87");
  // Capital sharp s, Greek, Cyrillic, the Kelvin sign and a Deseret letter (four bytes).
  EXPECT_EQ(kr::to_lower_full("\xE1\xBA\x9E"), "\xC3\x9F");
  EXPECT_EQ(kr::to_lower_full("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");
  EXPECT_EQ(kr::to_lower_full("\xD0\x91"), "\xD0\xB1");
  EXPECT_EQ(kr::to_lower_full("\xE2\x84\xAA"), "k");
  EXPECT_EQ(kr::to_lower_full("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");
  // Mappings bound to a context or a language are not per-character: a
  // final capital sigma lowers to σ, and I with grave to ì alone.
  EXPECT_EQ(kr::to_lower_full("\xCE\x91\xCE\xA3"), "\xCE\xB1\xCF\x83");
  EXPECT_EQ(kr::to_lower_full("\xC3\x8C"), "\xC3\xAC");
  // Lower-case letters, marks and bytes that are not UTF-8 stay as they are.
  EXPECT_EQ(kr::to_lower_full("ab\xC3\x9F\xCC\x87"), "ab\xC3\x9F\xCC\x87");
  // C0 AF is an overlong form and ED A0 80 an encoded surrogate, both invalid in UTF-8. They come
  // through unchanged while the A and Z around them are lowered, so a bad sequence must not end
  // the scan.
  EXPECT_EQ(kr::to_lower_full("A\xC0\xAF\xED\xA0\x80Z"), "a\xC0\xAF\xED\xA0\x80z");
  // The Kelvin sign without its last byte: a sequence cut off by the end of the text is kept as it
  // is.
  EXPECT_EQ(kr::to_lower_full("\xE2\x84"), "\xE2\x84");
}

TEST(KickRole, SeparatorsAreWhiteSpaceAndByteOrderMark) {
  // U+0085 counts here, although ECMAScript's own trim does not strip it.
  const char32_t yes[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                          0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
  // Near misses: 0x08 and 0x0E lie just outside the run 0x09 to 0x0D, 0x1FFF and 0x200B just
  // outside 0x2000 to 0x200A.
  const char32_t no[] = {0x08, 0x0E, 0x1F, 0x5F, 0x180E, 0x200B, 0x200C, 0x2060, 0x1FFF, 0xFFFE};
  // The cast is needed because C++20 deletes streaming a char32_t to a narrow stream.
  for (const auto c : yes) EXPECT_TRUE(kr::is_js_space(c)) << std::hex << static_cast<unsigned>(c);
  for (const auto c : no) EXPECT_FALSE(kr::is_js_space(c)) << std::hex << static_cast<unsigned>(c);
}

}  // namespace kick_role_test
