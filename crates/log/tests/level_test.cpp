/*
 * Tests how a level for each area is packed into one 64-bit word, four bits per area, and how that
 * word is read, parsed, printed and clamped. parse_levels lays a text spec over a base word,
 * describe turns a word back into text, and launch_levels combines parsing with a clamp to info
 * and returns warnings for standard error. enabled looks at the process-wide g_word, so a test
 * that stores to it must put the old value back. The correlation id tests cover state that belongs
 * to one thread and follows the nesting of scopes.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "qor_log/corr.hpp"
#include "qor_log/level.hpp"

using namespace qor_log;

namespace {
// Repeats one level in all sixteen nibbles. Levels go no higher than 5, so the multiplication
// never carries from one nibble into the next.
constexpr std::uint64_t level_everywhere(Level l) { return static_cast<std::uint64_t>(l) * kEveryArea; }
}  // namespace

TEST(LevelNames, RoundTripAndExactCase) {
  // The levels run from 0 to 5, and each name must lead back to the number it came from.
  for (int i = 0; i <= 5; ++i) {
    const auto l = static_cast<Level>(i);
    EXPECT_EQ(level_from_name(level_name(l)), l);
  }
  for (unsigned i = 0; i < kAreaCount; ++i) {
    const auto a = static_cast<Area>(i);
    EXPECT_EQ(area_from_name(area_name(a)), a);
  }
  EXPECT_EQ(level_from_name("Info"), std::nullopt);
  EXPECT_EQ(level_from_name(""), std::nullopt);
  EXPECT_EQ(area_from_name("Graph"), std::nullopt);
  // A number past the last level still gets a name, the most verbose one, instead of failing.
  EXPECT_EQ(level_name(static_cast<Level>(9)), "trace");
}

TEST(ParseLevels, Accepted) {
  const std::uint64_t info = level_everywhere(Level::Info);
  const std::uint64_t debug = level_everywhere(Level::Debug);
  struct Case {
    const char* spec;
    std::uint64_t want;
  };
  // Pieces apply from left to right and a later one wins: "debug,graph=trace" keeps graph at
  // trace, but in "graph=trace,debug" the bare level sets every area again. Empty pieces are
  // skipped, and blanks around a piece, an area or a level are dropped.
  const Case cases[] = {
      {"info", info},
      {"*=debug", debug},
      {"all=debug", debug},
      {"", kAllWarn},
      {",,", kAllWarn},
      {"info,", info},
      {"  graph =  trace , , audio= debug ", with_nibble(with_nibble(kAllWarn, Area::Graph, Level::Trace),
                                                          Area::Audio, Level::Debug)},
      {"debug,graph=trace", with_nibble(debug, Area::Graph, Level::Trace)},
      {"graph=trace,debug", debug},
      {"wire=off,intent=error", with_nibble(with_nibble(kAllWarn, Area::Wire, Level::Off), Area::Intent, Level::Error)},
      {"\tinfo\n", info},
  };
  for (const auto& c : cases) {
    // Areas that the spec doesn't name keep their level from the base, which is why the empty spec
    // gives kAllWarn.
    const auto got = parse_levels(c.spec, kAllWarn);
    // Must be an ASSERT: it leaves the test before *got would be read without a value.
    ASSERT_TRUE(got.has_value()) << c.spec << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.spec << " -> " << describe(*got);
  }
}

TEST(ParseLevels, Refused) {
  struct Case {
    std::string spec;
    std::string message;
  };
  // Names match by exact case, "ALL" and "Info" included. An unknown name is quoted in the message
  // as escaped text, so a quote inside it shows up as \".
  const Case cases[] = {
      {"ALL=debug", "unknown area \"ALL\""},
      {"Info", "unknown level \"Info\" (off, error, warn, info, debug, trace)"},
      {"verbose", "unknown level \"verbose\" (off, error, warn, info, debug, trace)"},
      {"graph=", "unknown level \"\" (off, error, warn, info, debug, trace)"},
      {"=info", "unknown area \"\""},
      // the level part is checked first
      {"nosuch=loud", "unknown level \"loud\" (off, error, warn, info, debug, trace)"},
      // a later bad piece refuses the whole spec
      {"info,graph=trace,bogus=info", "unknown area \"bogus\""},
      // only the first "=" splits
      {"graph=info=x", "unknown level \"info=x\" (off, error, warn, info, debug, trace)"},
      {"a\"b=info", "unknown area \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    const auto got = parse_levels(c.spec, kAllWarn);
    ASSERT_FALSE(got.has_value()) << c.spec;
    EXPECT_EQ(got.error().message, c.message) << c.spec;
  }
}

TEST(ParseLevels, LengthLimitCountsBytesOfTheWholeSpec) {
  std::string at_limit = "info";
  // Pads the 4 bytes of "info" with 1020 commas, so the length reaches the limit while the meaning
  // stays plain "info".
  at_limit.resize(kMaxSpecBytes, ',');  // valid: trailing empty pieces
  ASSERT_EQ(at_limit.size(), 1024u);
  EXPECT_EQ(parse_levels(at_limit, kAllWarn), level_everywhere(Level::Info));
  // One more comma would change nothing in the result, yet the spec is refused: the length is
  // checked on the raw text, not on the pieces that count.
  const std::string over = at_limit + ",";
  const auto got = parse_levels(over, kAllWarn);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "a level spec of 1025 bytes is over 1024");
}

TEST(ParseLevels, AppliesOnTopOfTheBase) {
  // The base has store at info and the other areas at 0, which is off. The result must keep both,
  // so no warn default may slip in for areas the spec leaves out.
  const std::uint64_t base = with_nibble(0, Area::Store, Level::Info);
  EXPECT_EQ(parse_levels("graph=error", base), with_nibble(base, Area::Graph, Level::Error));
}

TEST(Describe, ListsEveryAreaInIndexOrder) {
  // The order is the area's index, lowest nibble first, not the alphabet.
  EXPECT_EQ(describe(kAllWarn),
            "wire=warn,control=warn,compile=warn,graph=warn,audio=warn,store=warn,bridge=warn,package=warn,"
            "writer=warn,capture=warn,arr=warn,host=warn,plugin=warn,app=warn,rpc=warn,intent=warn");
  // wire is the lowest nibble; a nibble above 5 reads as trace
  EXPECT_EQ(describe(0xF000000000000001ULL).substr(0, 11), "wire=error,");
  EXPECT_TRUE(describe(0xF000000000000001ULL).ends_with(",intent=trace"));
}

TEST(Clamp, LowersOnlyAreasAboveTheMax) {
  std::uint64_t w = with_nibble(kAllWarn, Area::Graph, Level::Trace);
  w = with_nibble(w, Area::Audio, Level::Debug);
  w = with_nibble(w, Area::Wire, Level::Info);
  // OR-ing in 7 sets the low three bits whatever they were, which gives a nibble above the highest
  // level. The clamp has to compare it as a number and bring it down to info as well.
  w |= 0x7ULL << (4 * static_cast<unsigned>(Area::Intent));  // a nibble of 7
  std::uint64_t want = with_nibble(kAllWarn, Area::Graph, Level::Info);
  want = with_nibble(want, Area::Audio, Level::Info);
  want = with_nibble(want, Area::Wire, Level::Info);
  want = with_nibble(want, Area::Intent, Level::Info);
  EXPECT_EQ(drainer::clamp(w, Level::Info), want);
  // With nothing above the maximum the word comes back unchanged; warn areas are not raised to
  // info.
  EXPECT_EQ(drainer::clamp(kAllWarn, Level::Info), kAllWarn);
}

TEST(Enabled, ReadsTheAreaNibble) {
  // g_word is shared by the whole process, so its value is saved here and stored back at the end.
  // The checks between are EXPECTs, which carry on after a failure, so the restore is still
  // reached.
  const std::uint64_t saved = g_word.load();
  g_word.store(with_nibble(kAllWarn, Area::Graph, Level::Debug));
  EXPECT_TRUE(enabled(Area::Graph, Level::Debug));
  EXPECT_FALSE(enabled(Area::Graph, Level::Trace));
  EXPECT_TRUE(enabled(Area::Audio, Level::Warn));
  EXPECT_FALSE(enabled(Area::Audio, Level::Info));
  g_word.store(saved);
}

TEST(Corr, Validity) {
  // An id has 1 to 64 bytes. The accepted characters shown are ASCII letters, digits and "-", ".",
  // ":" and "_"; a blank, a slash or a byte above 0x7F refuses the whole id.
  EXPECT_TRUE(corr_ok(std::string(64, 'a')));
  EXPECT_TRUE(corr_ok("req-1.2:x_Y9"));
  EXPECT_FALSE(corr_ok(std::string(65, 'a')));
  EXPECT_FALSE(corr_ok(""));
  EXPECT_FALSE(corr_ok("a b"));
  EXPECT_FALSE(corr_ok("a/b"));
  EXPECT_FALSE(corr_ok("caf\xC3\xA9"));
}

TEST(Corr, ScopesNestAndRestore) {
  // Runs in a new thread, which starts without an id whatever the test's own thread has set.
  std::thread([] {
    EXPECT_EQ(current_corr(), std::nullopt);
    {
      auto outer = CorrScope::enter("b");
      EXPECT_EQ(current_corr(), "b");
      {
        auto inner = CorrScope::enter("a");
        EXPECT_EQ(current_corr(), "a");
        {
          // Entering with no value hides the outer id instead of inheriting it. When the scope
          // ends, "a" is back.
          auto none = CorrScope::enter(std::nullopt);
          EXPECT_EQ(current_corr(), std::nullopt);
        }
        EXPECT_EQ(current_corr(), "a");
      }
      EXPECT_EQ(current_corr(), "b");
    }
    EXPECT_EQ(current_corr(), std::nullopt);
  }).join();
}

TEST(Corr, IsPerThread) {
  auto scope = CorrScope::enter("main");
  std::thread([] { EXPECT_EQ(current_corr(), std::nullopt); }).join();
  EXPECT_EQ(current_corr(), "main");
}

TEST(LaunchLevels, FromTheEnvironmentValue) {
  const std::string ignored = "qor-core: WARNING: QOR_LOG ignored: ";
  // One warning covers the whole value, however many areas were lowered.
  const std::string clamped =
      "qor-core: WARNING: QOR_LOG above info is lab-only; clamped to info (system.setLog with an expiry raises it)";
  struct Case {
    std::optional<std::string> raw;
    std::uint64_t word;
    std::vector<std::string> warnings;
  };
  // A spec with an error is dropped as a whole: in the last row the good piece graph=info has no
  // effect either, because of the byte that is not UTF-8. An unset variable and an empty one both
  // give the default without a warning.
  const Case cases[] = {
      {std::nullopt, kAllWarn, {}},
      {"", kAllWarn, {}},
      {"graph=info", with_nibble(kAllWarn, Area::Graph, Level::Info), {}},
      {"graph=trace,audio=debug", with_nibble(with_nibble(kAllWarn, Area::Graph, Level::Info), Area::Audio, Level::Info),
       {clamped}},
      {"debug", level_everywhere(Level::Info), {clamped}},
      {"verbose", kAllWarn, {ignored + "unknown level \"verbose\" (off, error, warn, info, debug, trace)"}},
      {"graph=info,\xff", kAllWarn, {ignored + "not UTF-8"}},
  };
  for (const auto& c : cases) {
    // An optional string doesn't turn into an optional view by itself. The view points into the
    // case's own string, which outlives the call.
    const auto got = launch_levels(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt);
    EXPECT_EQ(got.word, c.word) << c.raw.value_or("<unset>");
    EXPECT_EQ(got.warnings, c.warnings) << c.raw.value_or("<unset>");
  }
  // The program name at the front is the caller's choice, and "qor-core" is the default. The
  // prefix "qor-host: WARNING: " is 19 characters.
  EXPECT_EQ(launch_levels("trace", "qor-host").warnings.at(0).substr(0, 19), "qor-host: WARNING: ");
}
