// Cache file names, temporaries' process ids and the sweep of dead writers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "qor_engine_core/render/render_names.hpp"

namespace render_names_test {

namespace fs = std::filesystem;
using namespace qor_engine_core;
using render::NameOptions;

namespace {

constexpr const char* kNamedScene = "3f2a0c1e-0000-4000-8000-000000000001";

// Starts from default options, so a case sets just what it is about and the rest of the name shows
// the defaults. The sample rate is a separate argument of cache_file_name, not an option, and
// appears right after the scene id.
std::string name_of(const std::function<void(NameOptions&)>& edit, double rate = 48000) {
  NameOptions o;
  edit(o);
  return render::cache_file_name(kNamedScene, o, rate);
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, not a literal. It also creates the folder, which the destructor removes with
    // everything a test left inside.
    std::string t = (fs::temp_directory_path() / "qor-names-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  // The stream is a temporary that closes at the end of the statement, so the one-byte file is on
  // disk when touch returns.
  void touch(const std::string& name) const { std::ofstream(path / name) << "x"; }
};

// A process id that no live process carries: a child that has exited and been reaped.
pid_t dead_pid() {
  const pid_t child = fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // process; a plain exit would run them a second time.
  if (child == 0) _exit(0);
  int status = 0;
  // An exited child keeps its process id as a zombie until it is waited for, and a liveness probe
  // would still find it. Reaping it here is what makes the returned id dead.
  waitpid(child, &status, 0);
  return child;
}

}  // namespace

// After the scene id come sample rate, bit depth, loop bars and bpm, in that order, whatever their
// values. Other options add a part only when they leave their default, so 4/4 time gives no "_ts"
// part.
TEST(CacheFileName, DefaultsNameOnlyTheBaseParts) {
  EXPECT_EQ(name_of([](NameOptions&) {}), std::string(kNamedScene) + "_48000_24_4_120.wav");
  EXPECT_EQ(name_of([](NameOptions&) {}, 44100.5), std::string(kNamedScene) + "_44100.5_24_4_120.wav");
}

TEST(CacheFileName, EachOptionAddsItsPart) {
  // A suffix ending in ".wav" is the whole rest of the name and must match exactly; any other
  // suffix is only a prefix of it.
  struct Case {
    const char* what;
    std::function<void(NameOptions&)> edit;
    const char* suffix;  // after "<scene>_48000"
  };
  // Bars and bpm keep more digits than fmt_g6 would: 120.0001 cut to six digits would read 120 and
  // share a name with the default tempo. Likewise 1e12 is written out in full, and negative zero
  // becomes plain 0.
  const Case cases[] = {
      {"bars and bpm keep their fraction",
       [](NameOptions& o) {
         o.loop_bars = 2.9;
         o.bpm = 99.99;
       },
       "_24_2.9_99.99.wav"},
      {"4.5 bars", [](NameOptions& o) { o.loop_bars = 4.5; }, "_24_4.5_120.wav"},
      {"127.5 bpm", [](NameOptions& o) { o.bpm = 127.5; }, "_24_4_127.5.wav"},
      {"a whole bpm", [](NameOptions& o) { o.bpm = 127; }, "_24_4_127.wav"},
      {"120.0001 bpm", [](NameOptions& o) { o.bpm = 120.0001; }, "_24_4_120.0001.wav"},
      {"negative zero bars", [](NameOptions& o) { o.loop_bars = -0.0; }, "_24_0_120.wav"},
      {"bit depth", [](NameOptions& o) { o.bit_depth = 16; }, "_16_4_120.wav"},
      {"bpm NaN", [](NameOptions& o) { o.bpm = std::nan(""); }, "_24_4_NaN.wav"},
      {"bpm past 32 bits", [](NameOptions& o) { o.bpm = 1e12; }, "_24_4_1000000000000.wav"},
      {"tiny bpm", [](NameOptions& o) { o.bpm = 1e-7; }, "_24_4_1e-7.wav"},
      {"meter",
       [](NameOptions& o) {
         o.time_sig_numerator = 7;
         o.time_sig_denominator = 8;
       },
       "_24_4_120_ts7-8.wav"},
      {"meter 4/8 differs", [](NameOptions& o) { o.time_sig_denominator = 8; }, "_24_4_120_ts4-8.wav"},
      {"tracks", [](NameOptions& o) { o.track_ids = {"a"}; }, "_24_4_120_tracks4f2508f0.wav"},
      {"window", [](NameOptions& o) { o.content_window = std::pair{0.5, 16.0}; }, "_24_4_120_win0.5-16.wav"},
      {"passes counted",
       [](NameOptions& o) {
         o.passes_given = true;
         o.passes = 3;
         o.pass_tail_bars = 2.5;
       },
       "_24_4_120_p3t2.5.wav"},
      {"passes auto derive the tail",
       [](NameOptions& o) {
         // With passes_given set and no tail chosen, the tail is derived and still written:
         // "pauto" replaces the count and "t4" follows. The default count is 1, as the "p1" rows
         // below show.
         o.passes_given = true;
         o.passes_auto = true;
       },
       "_24_4_120_pautot4.wav"},
      {"tail at 7/8 and 100 bpm",
       [](NameOptions& o) {
         o.passes_given = true;
         o.time_sig_numerator = 7;
         o.time_sig_denominator = 8;
         o.bpm = 100;
       },
       "_24_4_100_ts7-8_p1t4.wav"},
      {"tail of zero bpm is 1",
       [](NameOptions& o) {
         // A tempo of zero gives no usable bar length, so the derived tail is pinned to 1 while
         // the bpm part still reads 0.
         o.passes_given = true;
         o.bpm = 0;
       },
       "_24_4_0_p1t1.wav"},
      {"tail NaN derives",
       [](NameOptions& o) {
         // A NaN tail counts as not given: the result is t4, the same as the derived tail at 120
         // bpm in 4/4, and not "tNaN".
         o.passes_given = true;
         o.pass_tail_bars = std::nan("");
       },
       "_24_4_120_p1t4.wav"},
      {"no plugins", [](NameOptions& o) { o.use_plugins = false; }, "_24_4_120_noplugins.wav"},
      {"master fx", [](NameOptions& o) { o.use_master_plugins = true; }, "_24_4_120_masterfx.wav"},
      {"block size", [](NameOptions& o) { o.block_size = 512; }, "_24_4_120_bs512.wav"},
      {"rms level", [](NameOptions& o) { o.normalise_to_level_db = -12.5F; }, "_24_4_120_rms-12.5.wav"},
      {"no norm ignores the level",
       [](NameOptions& o) {
         // The level has no effect once normalising is off, so it must stay out of the name;
         // otherwise equal renders would get different names.
         o.normalise_by_rms = false;
         o.normalise_to_level_db = -3;
       },
       "_24_4_120_nonorm.wav"},
      {"ceiling", [](NameOptions& o) { o.peak_limit_ceiling_db = -1.0F; }, "_24_4_120_ceil-1.wav"},
      {"no limit", [](NameOptions& o) { o.peak_limit_enabled = false; }, "_24_4_120_nolimit.wav"},
      {"trim at the default ceiling", [](NameOptions& o) { o.trim_to_ceiling = true; }, "_24_4_120_trim-0.3.wav"},
      {"neutralisations", [](NameOptions& o) { o.neutralize_pan = o.neutralize_volume = o.drop_volume_lane = true; },
       "_24_4_120_np_nv_nl.wav"},
      {"end allowance", [](NameOptions& o) { o.end_allowance_seconds = 0.25; }, "_24_4_120_ea0.25.wav"},
      {"all in order",
       [](NameOptions& o) {
         // Setting the numerator alone gives ts3-4, since the denominator keeps its default of 4.
         // The expected text stops at "_tracks" because the hash comes next; the parts after it
         // are checked below the loop.
         o.time_sig_numerator = 3;
         o.track_ids = {"x"};
         o.content_window = std::pair{1.0, 2.0};
         o.passes_given = true;
         o.passes_auto = true;
         o.pass_tail_bars = 1;
         o.use_plugins = false;
         o.use_master_plugins = true;
         o.block_size = 256;
         o.normalise_by_rms = false;
         o.peak_limit_enabled = false;
         o.trim_to_ceiling = true;
         o.neutralize_pan = true;
         o.end_allowance_seconds = 1;
       },
       "_24_4_120_ts3-4_tracks"},
  };
  for (const auto& c : cases) {
    const std::string got = name_of(c.edit);
    const std::string want = std::string(kNamedScene) + "_48000" + c.suffix;
    EXPECT_TRUE(got.starts_with(want)) << c.what << ": " << got;
    // Rows that give the full remainder also get an equality check, which catches an extra part
    // that the prefix check would let through.
    if (std::string_view(c.suffix).ends_with(".wav")) {
      EXPECT_EQ(got, want) << c.what;
    }
  }
  // Picks the combined case by position, so that row has to stay last in the table. Together with
  // its prefix this fixes the order of the parts on both sides of the track hash.
  EXPECT_TRUE(name_of(cases[std::size(cases) - 1].edit)
                  .ends_with("_win1-2_pautot1_noplugins_masterfx_bs256_nonorm_nolimit_trim-0.3_np_ea1.wav"));
  EXPECT_EQ(name_of([](NameOptions&) {}, 44100.7), std::string(kNamedScene) + "_44100.7_24_4_120.wav");
}

TEST(CacheFileName, TrackHashSortsAndKeepsDuplicates) {
  // The inner lambda holds ids by reference, which is fine because name_of runs it before this
  // call returns.
  auto with = [](std::vector<std::string> ids) { return name_of([&](NameOptions& o) { o.track_ids = ids; }); };
  // Track order does not matter but repetition does: {"b", "a"} equals {"a", "b"}, while {"a",
  // "a"} differs from {"a"}. The fixed hashes below also pin the exact digits, so a changed hash
  // or joining scheme fails here even if it still sorts.
  EXPECT_EQ(with({"b", "a"}), with({"a", "b"}));
  EXPECT_NE(with({"a", "a"}), with({"a"}));
  EXPECT_TRUE(with({"a", "b"}).ends_with("_tracksad69d29e.wav"));
  EXPECT_TRUE(with({"a", "a"}).ends_with("_tracksaf67972d.wav"));
}

TEST(CacheFileName, TmpOfAppendsToTheFolder) {
  EXPECT_EQ(render::tmp_of("/c", kNamedScene, NameOptions{}, 48000),
            std::string("/c/") + kNamedScene + "_48000_24_4_120.wav.tmp");
}

TEST(FmtG6, WritesLikePercentG) {
  // Six significant digits, with an exponent once the rounded value reaches 1e6 or falls below
  // 1e-4. So 100000 stays plain, but 999999.5 rounds up to 1000000 and becomes 1e+06. Negative
  // zero keeps its sign, while NaN loses it. The float -0.3F widens to about -0.300000012 and
  // rounds back to -0.3.
  const std::pair<double, const char*> cases[] = {{44100, "44100"},
                                                  {1234567, "1.23457e+06"},
                                                  {0.5, "0.5"},
                                                  {100000, "100000"},
                                                  {999999.5, "1e+06"},
                                                  {0.00001, "1e-05"},
                                                  {-2.5, "-2.5"},
                                                  {0.0, "0"},
                                                  {-0.0, "-0"},
                                                  {std::nan(""), "nan"},
                                                  {-std::nan(""), "nan"},
                                                  {INFINITY, "inf"},
                                                  {-INFINITY, "-inf"},
                                                  {0.0001, "0.0001"},
                                                  {static_cast<double>(-0.3F), "-0.3"}};
  for (auto [x, want] : cases) EXPECT_EQ(render::fmt_g6(x), want) << x;
}

TEST(PlainComponent, RefusesWhatIsNotOneComponent) {
  EXPECT_TRUE(render::plain_component("a"));
  EXPECT_TRUE(render::plain_component(std::string(200, 'x')));
  // 200 characters is the longest accepted name. The embedded NUL case needs the explicit length
  // 3; without it the string would end at the NUL and be just "a", which is accepted.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string(201, 'x'),
                          std::string("a\0b", 3)})
    EXPECT_FALSE(render::plain_component(bad)) << bad;
}

TEST(TempNames, CarryTheWritersPid) {
  // The process id follows ".wav.tmp", with an optional "f32" between, and a numeric last field
  // must come after it. 4294967295 is the largest id that fits in 32 bits, so one more gives
  // nothing, as does zero. A leading plus is accepted, a minus is not.
  const std::pair<const char*, std::optional<std::uint32_t>> temps[] = {{"x.wav.tmp.12.3", 12},
                                                                        {"x.wav.tmp.f32.12.3", 12},
                                                                        {"x.wav.tmp.+7.0", 7},
                                                                        {"x.wav.tmp.4294967295.1", 4294967295U},
                                                                        {"x.wav.tmp.4294967296.1", std::nullopt},
                                                                        {"x.wav.tmp.0.1", std::nullopt},
                                                                        {"x.wav.tmp.12.a", std::nullopt},
                                                                        {"x.wav.tmp.12.", std::nullopt},
                                                                        {"x.wav.tmp.-3.1", std::nullopt},
                                                                        {"x.wav.tmp.12", std::nullopt},
                                                                        {"x.wav.tmpx.12.1", std::nullopt},
                                                                        {"x.aif.tmp.12.1", std::nullopt},
                                                                        {"x.wav.tmp..1", std::nullopt},
                                                                        {"x.wav.tmp.f32.3", std::nullopt}};
  for (auto [name, want] : temps) EXPECT_EQ(render::temp_pid(name), want) << name;

  // The caller's stem must match the start of the name, and the rest must be exactly
  // ".mastering-", a nonzero number and ".tmp".
  const std::tuple<const char*, const char*, std::optional<std::uint32_t>> parts[] = {
      {"x.wav.mastering-77.tmp", "x.wav", 77},           {"x.wav.mastering-0.tmp", "x.wav", std::nullopt},
      {"y.wav.mastering-77.tmp", "x.wav", std::nullopt}, {"x.wav.mastering-77.tmpx", "x.wav", std::nullopt},
      {"x.wav.mastering-.tmp", "x.wav", std::nullopt},   {"x.wav.mastering-7a.tmp", "x.wav", std::nullopt}};
  for (auto [name, stem, want] : parts) EXPECT_EQ(render_cache::mastering_part_pid(name, stem), want) << name;

  // Without a stem, the last marker decides: the first ".mastering-1" belongs to the file's own
  // name, so the result is 9.
  EXPECT_EQ(render_cache::mastering_temp_pid("a.wav.mastering-1.wav.mastering-9.tmp"), 9U);
  EXPECT_EQ(render_cache::mastering_temp_pid("a.wav.mastering9.tmp"), std::nullopt);
}

TEST(SweepTemps, RemovesOnlyRegularTempsOfDeadOtherProcesses) {
  TempDir dir;
  const auto dead = std::to_string(dead_pid());
  const auto self = std::to_string(getpid());
  // The parent is a live process other than this one, so its file shows that a foreign id alone is
  // not enough for removal.
  const auto live = std::to_string(getppid());
  const std::vector<std::string> swept = {"a.wav.tmp." + dead + ".1", "a.wav.tmp.f32." + dead + ".22",
                                          "a.wav.mastering-" + dead + ".tmp"};
  // Kept in turn: a finished file, temporaries of this process and of a live one, a mastering part
  // of this process, process id zero, and a name whose last field is not a number.
  const std::vector<std::string> kept = {
      "a.wav",         "a.wav.tmp." + self + ".1", "a.wav.tmp." + live + ".1", "a.wav.mastering-" + self + ".tmp",
      "x.wav.tmp.0.1", "x.wav.tmp." + dead + ".a"};
  for (const auto& n : swept) dir.touch(n);
  for (const auto& n : kept) dir.touch(n);
  // This folder and the link below carry names that would be swept, so only their file type can
  // save them. The link points at a regular file, so a type check that followed links would remove
  // it.
  fs::create_directory(dir.path / ("d.wav.tmp." + dead + ".1"));
  fs::create_symlink(dir.path / "a.wav", dir.path / ("l.wav.tmp." + dead + ".1"));

  // The return value counts the files removed, here three; the skipped entries do not count.
  EXPECT_EQ(render::sweep_temps(dir.path), swept.size());
  for (const auto& n : swept) EXPECT_FALSE(fs::exists(dir.path / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir.path / n)) << n;
  EXPECT_TRUE(fs::is_directory(dir.path / ("d.wav.tmp." + dead + ".1")));
  EXPECT_TRUE(fs::is_symlink(dir.path / ("l.wav.tmp." + dead + ".1")));
  EXPECT_EQ(render::sweep_temps(dir.path / "missing"), 0U);
}

TEST(CacheKey, MissingTailBelowALinkComparesByTheTarget) {
  TempDir dir;
  fs::create_directory(dir.path / "real");
  fs::create_directory_symlink(dir.path / "real", dir.path / "link");
  // The temporary folder may itself be reached through a link, so the expected paths start from
  // the resolved form.
  const auto real = fs::canonical(dir.path / "real");
  // The existing part is resolved through the link, then the missing names are appended. In the
  // next line "a/.." cancels out without "a" existing, and a trailing slash is dropped, since a
  // path ending in one would not equal real/c.
  EXPECT_EQ(render::cache_key(dir.path / "link" / "not" / "yet"), real / "not" / "yet");
  EXPECT_EQ(render::cache_key(dir.path / "link" / "a" / ".." / "b" / "."), real / "b");
  EXPECT_EQ(render::cache_key(fs::path((dir.path / "link" / "c").string() + "/")), real / "c");

  // A folder that does not exist yet, reached through a link into the front-end's cache, is refused.
  auto env = [&](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "QOR_RENDER_CACHE_DIR") return (dir.path / "real").string();
    return std::nullopt;
  };
  // link/sub resolves to real/sub, inside the folder that env names. The next line's real2 only
  // shares leading letters with real, so it is accepted: containment goes by whole path
  // components, not by text prefix.
  EXPECT_FALSE(render::resolve_render_cache(dir.path / "link" / "sub", env));
  EXPECT_TRUE(render::resolve_render_cache(dir.path / "real2", env));
  EXPECT_EQ(render::cpp_render_cache_dirs(env), std::vector<fs::path>{dir.path / "real"});
}

}  // namespace render_names_test
