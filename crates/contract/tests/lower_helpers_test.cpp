// Bar masks, audibility, alternates, sub-bar timing, loop windows, number
// reading and the fixed sine and cosine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "lower_fixture.hpp"
#include "qor_contract/fdlibm.hpp"
#include "qor_contract/treatments.hpp"

namespace lower_helpers {

using namespace qor_contract;
using namespace lower_fixture;
using types::LayerPlay;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shows a mask as text so a failure is readable; an empty string means no bars at all, not bars
// that are off.
std::string bits(const apply::BarMask& m) {
  std::string s;
  for (bool b : m) s += b ? '1' : '0';
  return s;
}

TEST(BarsOn, WordsAndMasksOverLengths) {
  // Words need a whole, non-negative length, so 2.5 gives nothing, whereas a mask drops the
  // fraction and 2.9 gives two bars. Bars past the end of "1011" come out on: six bars give
  // 101111, where cycling the mask would give 101110. An empty mask or an infinite length gives no
  // bars.
  struct Case {
    LayerPlay play;
    double length;
    const char* want;
  } cases[] = {
      {{std::string("on")}, 3, "111"},
      {{std::string("off")}, 2, "00"},
      {{std::string("on")}, 2.5, ""},
      {{std::string("on")}, -1, ""},
      {{std::string("On")}, 3, ""},
      {{LayerPlay::Mask{"1011"}}, 2, "10"},
      {{LayerPlay::Mask{"1011"}}, 6, "101111"},
      {{LayerPlay::Mask{"1011"}}, 2.9, "10"},
      {{LayerPlay::Mask{""}}, 3, ""},
      {{LayerPlay::Mask{"1"}}, kInf, ""},
      {{LayerPlay::Mask{"110"}}, -1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(apply::bars_on(c.play, c.length)), c.want) << c.length;
}

TEST(Audible, MuteSoloAndUnknownSolos) {
  auto cat = catalog(R"({"scenes":[],"tracks":[{"id":"a","sceneId":"s"},{"id":"b","sceneId":"s"}]})");
  // The lambda returns by value, so the states outlive the temporary document they are taken from.
  auto states = [](std::string_view members) {
    return doc(std::string(R"("instances":{},"variants":{},"trackStates":{)") + std::string(members) + "}")
        .track_states;
  };
  EXPECT_TRUE(apply::is_track_audible(std::nullopt, "a", &cat));
  // Mute wins over solo on the same track.
  EXPECT_FALSE(apply::is_track_audible(states(R"("a":{"muted":true,"soloed":true})"), "a", &cat));
  EXPECT_FALSE(apply::is_track_audible(states(R"("b":{"soloed":true})"), "a", &cat));
  EXPECT_TRUE(apply::is_track_audible(states(R"("b":{"soloed":true})"), "b", &cat));
  // A solo on a track the catalogue does not list does not silence others.
  EXPECT_TRUE(apply::is_track_audible(states(R"("zz":{"soloed":true})"), "a", &cat));
  // Without a catalogue there is no way to tell that "zz" is unknown, so its solo does silence
  // "a".
  EXPECT_FALSE(apply::is_track_audible(states(R"("zz":{"soloed":true})"), "a", nullptr));
}

TEST(AltChoice, RotatesThroughOrdersAndHonoursPicks) {
  auto cat = catalog(R"({"scenes":[{"id":"s","loopBars":4}],"tracks":[
      {"id":"a","sceneId":"s","altGroupId":"g","altOrder":0},
      {"id":"b","sceneId":"s","altGroupId":"g","altOrder":1},
      {"id":"c","sceneId":"s"}]})");
  // Only a and b share a group; c has none and forms no unit.
  auto units = takes::alt_group_units(cat);
  ASSERT_EQ(units.size(), 1u);
  types::Instance plain{"i", "a0", "v", {}, {}, {}};
  using takes::AltChoice;
  // With two orders in the group, order 0 plays on odd takes and order 1 on even ones, so the
  // tracks trade places on each take.
  const AltChoice a_plays[] = {AltChoice::Plays, AltChoice::Rests, AltChoice::Plays};
  for (int take = 1; take <= 3; ++take) {
    EXPECT_EQ(takes::alt_choice(units, cat.tracks[0], plain, "s", take), a_plays[take - 1]) << take;
    EXPECT_NE(takes::alt_choice(units, cat.tracks[1], plain, "s", take), a_plays[take - 1]) << take;
  }
  EXPECT_EQ(takes::alt_choice(units, cat.tracks[2], plain, "s", 1), AltChoice::NotAlternate);
  // The group belongs to scene "s", so in another scene the same track is not treated as an
  // alternate.
  EXPECT_EQ(takes::alt_choice(units, cat.tracks[0], plain, "other", 1), AltChoice::NotAlternate);
  types::Instance picked = plain;
  // The picks are optional and must exist before insert can be called on them.
  picked.alt_picks = types::Map<double>{};
  picked.alt_picks->insert("g", 1);
  // On take 1 rotation would choose a, so b playing shows that the pick overrides it.
  EXPECT_EQ(takes::alt_choice(units, cat.tracks[1], picked, "s", 1), AltChoice::Plays);
  // A pick naming no order of the group falls back to rotation.
  picked.alt_picks->insert("g", 7);
  EXPECT_EQ(takes::alt_choice(units, cat.tracks[0], picked, "s", 1), AltChoice::Plays);
}

TEST(SubBar, IntervalsJoinAndSplitBars) {
  // Positions are quarter notes from the start of the block: two adjacent bars that are on, with 4
  // per bar, merge into one stretch from 0 to 8.
  EXPECT_EQ(sub_bar::on_intervals({true, true}, nullptr, 4), (sub_bar::Intervals{{0, 8}}));
  types::Map<std::string> sub;
  // Keys are one-based bar numbers. Four characters divide a 4-beat bar into single beats, so
  // "0110" sounds from 1 to 3.
  sub.insert("1", "0110");
  EXPECT_EQ(sub_bar::on_intervals({true}, &sub, 4), (sub_bar::Intervals{{1, 3}}));
  // A bar that is off gives nothing whatever its sub-bar mask holds.
  EXPECT_EQ(sub_bar::on_intervals({false, true}, &sub, 4), (sub_bar::Intervals{{4, 8}}));
  // A stretch that ends on the bar line joins the next bar's.
  types::Map<std::string> tail;
  // Beats 2 to 4 sound in bar 1 and bar 2 is fully on from 4 to 8, hence one stretch from 2 to 8.
  tail.insert("1", "0011");
  EXPECT_EQ(sub_bar::on_intervals({true, true}, &tail, 4), (sub_bar::Intervals{{2, 8}}));
}

TEST(SubBar, AnchorsAndClipStartsSortedLanesFirst) {
  auto d = doc(R"("instances":{},"variants":{"v":{"id":"v","sceneId":"s","lengthBars":4,"newLayers":"on",
      "layers":{"t":{"splits":[3],"phaseSegments":[{"fromBar":2,"offsetBeats":1}],
      "subBar":{"splits":[{"bar":1,"atBeats":2},{"bar":1,"atBeats":4}],
                "phaseSegments":[{"fromBar":1,"atBeats":4,"offsetBeats":9},{"fromBar":1,"atBeats":4,"offsetBeats":2}]}}}}})");
  // Points into d, which must outlive it. The lookups are not checked, so the text above has to
  // keep variant "v" and layer "t".
  const auto* lane = d.variants.get("v")->layers.get("t");
  auto starts = sub_bar::clip_starts_qn(lane, 4);
  // The split at bar 3 falls at (3 - 1) * 4 = 8 and the sub-bar split at beat 2 of bar 1 falls at
  // 2, so the result is sorted by position and not by kind.
  EXPECT_EQ(starts, (std::vector<double>{2, 8}));  // atBeats 4 is not inside a 4-beat bar
  auto anchors = sub_bar::phase_anchors(lane, 4);
  // Both sub-bar segments would land on 4, the same place as the whole-bar segment from bar 2.
  // Only the whole-bar one may remain, with its offset of 1 rather than 9 or 2.
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0].qn, 4);
  EXPECT_EQ(anchors[0].offset_beats, 1);
  EXPECT_TRUE(sub_bar::phase_anchors(nullptr, 4).empty());
}

TEST(Loops, RangesAndWindows) {
  types::Map<types::Param> p;
  p.insert("window_bars", types::Param{2.0});
  // A window of 2 bars in a loop of 4 can start no later than bar 3, or it would run past the end.
  // Bar 7 therefore gives 3 as the second value, and so does an explicit src_bar of 4 below.
  EXPECT_EQ(loops::loop_window(p, 7, 4), (std::pair<double, double>{2, 3}));
  p.insert("src_bar", types::Param{4.0});
  EXPECT_EQ(loops::loop_window(p, 1, 4), (std::pair<double, double>{2, 3}));
  // A NaN loop length passes through to the result instead of being replaced by a default.
  EXPECT_TRUE(std::isnan(loops::loop_window(std::nullopt, 1, kNaN).second));

  types::Map<types::Param> bars;
  bars.insert("bars", types::Param{std::string(" 3 ")});
  // Text parameters are read as numbers with blanks trimmed. Both ends are inclusive: 3 bars from
  // bar 2 end at 2 + 3 - 1 = 4.
  EXPECT_EQ(loops::loop_range(bars, 2, 8), (std::pair<double, double>{2, 4}));
  // 7 + 3 - 1 would be 9, so the end is held at the last bar, 8. A start before bar 1, past the
  // last bar or NaN gives no range at all.
  EXPECT_EQ(loops::loop_range(bars, 7, 8), (std::pair<double, double>{7, 8}));
  EXPECT_FALSE(loops::loop_range(bars, 0, 8));
  EXPECT_FALSE(loops::loop_range(bars, kNaN, 8));
  EXPECT_FALSE(loops::loop_range(std::nullopt, 9, 8));
}

TEST(SceneLetter, SpreadsheetColumns) {
  // There is no zero digit: 26 one-letter and 676 two-letter names cover indexes 0 to 701, so 702
  // is the first with three letters.
  const std::pair<size_t, const char*> cases[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {701, "ZZ"}, {702, "AAA"}};
  for (auto [n, want] : cases) EXPECT_EQ(lower::scene_letter(n), want) << n;
}

TEST(JsStringNumber, EcmaScriptToNumber) {
  // This reader takes 0o and 0b prefixes as well as 0x, and refuses a sign before a prefix. The
  // no-break space literal is split before the 7 because a \x escape takes every hex digit that
  // follows it.
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"", 0}, {"  \t", 0}, {" 12 ", 12}, {"0x1F", 31}, {"0o17", 15}, {"0b101", 5}, {"0x", kNaN},
      {"-0x1F", kNaN}, {"+.5", 0.5}, {"5.", 5}, {".", kNaN}, {"1e", kNaN}, {"e5", kNaN},
      {"Infinity", kInf}, {"-Infinity", -kInf}, {"infinity", kNaN}, {"1_000", kNaN}, {"0b2", kNaN},
      {"\xC2\xA0" "7\xEF\xBB\xBF", 7}, {"+", kNaN}, {"1e3", 1000},
  };
  for (const auto& c : cases) {
    double got = treatments::js_string_number(c.text);
    // NaN never equals itself, so the expected value chooses which check is used.
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << c.text;
    else
      EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_TRUE(std::signbit(treatments::js_string_number("-0")));
}

// Blank text must be caught before conversion: js_string_number reads it as 0, but num has to
// return the fallback. An infinite value is replaced in the same way as text that is no number.
TEST(Num, FallsBackOnMissingBlankOrNonFinite) {
  types::Map<types::Param> p;
  p.insert("a", types::Param{std::string("  ")});
  p.insert("b", types::Param{std::string("x")});
  p.insert("c", types::Param{std::string("4")});
  p.insert("d", types::Param{kInf});
  EXPECT_EQ(treatments::num(p, "a", 9), 9);
  EXPECT_EQ(treatments::num(p, "b", 9), 9);
  EXPECT_EQ(treatments::num(p, "c", 9), 4);
  EXPECT_EQ(treatments::num(p, "d", 9), 9);
  EXPECT_EQ(treatments::num(p, "missing", 9), 9);
  EXPECT_EQ(treatments::num(std::nullopt, "a", 9), 9);
}

// The fixed sine and cosine stay within an ulp of the platform's over the
// range the fades use, and hit the exact values the fades rely on.
TEST(Fdlibm, SineAndCosineOverTheFadeRange) {
  for (int i = 0; i <= 4096; ++i) {
    // Steps of pi / 2048 cover 0 to 2 * pi, both ends included. The tolerance is just above 2^-52,
    // the spacing of doubles from 1 to 2.
    double x = std::numbers::pi * i / 2048;
    EXPECT_NEAR(fdlibm::sin(x), std::sin(x), 2.3e-16) << x;
    EXPECT_NEAR(fdlibm::cos(x), std::cos(x), 2.3e-16) << x;
  }
  EXPECT_EQ(fdlibm::sin(0), 0);
  EXPECT_EQ(fdlibm::cos(0), 1);
  EXPECT_EQ(fdlibm::cos(std::numbers::pi), -1);
  EXPECT_TRUE(std::isnan(fdlibm::sin(kInf)));
  // Far outside one turn the argument must first be reduced by multiples of pi / 2, so this checks
  // that reduction with a wider tolerance.
  EXPECT_NEAR(fdlibm::sin(1e5), std::sin(1e5), 1e-15);
}

}  // namespace lower_helpers
