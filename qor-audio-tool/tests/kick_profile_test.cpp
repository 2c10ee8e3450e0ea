// kick-profile: the helpers (hash, K-weighting, cyclic filters and windows,
// the meter), the job file's refusals, and scenes of generated stems with known
// kicks run through the program.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <numbers>

#include "kick/kick.hpp"
#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

namespace k = qor::kick;
using nlohmann::json;

// The empty text exercises padding alone, while 1000 bytes fill fifteen 64-byte blocks and leave
// 40 bytes over, so both the block loop and the remainder are covered.
TEST(KickHelpers, Sha256KnownDigests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& [text, want] : cases) {
    k::Sha256 h;
    h.update(text.data(), text.size());
    EXPECT_EQ(h.hex(), want) << text.size();
  }
}

// These are the coefficients that ITU-R BS.1770 lists for 48 kHz. The order in the chain matters
// to the indexes: the shelf is section 0 and the high-pass section 1.
TEST(KickHelpers, KWeightingAt48kMatchesTheStandardTable) {
  const k::Chain c = k::k_weighting(48000);
  // Must be an ASSERT, because the lines below index both sections.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NEAR(c[0].b0, 1.5351248595869702, 1e-12);
  EXPECT_NEAR(c[0].b1, -2.6916961894063807, 1e-12);
  EXPECT_NEAR(c[0].b2, 1.19839281085285, 1e-12);
  EXPECT_NEAR(c[0].a1, -1.6906592931824103, 1e-12);
  EXPECT_NEAR(c[0].a2, 0.7324807742158501, 1e-12);
  EXPECT_NEAR(c[1].a1, -1.9900474548339797, 1e-12);
  EXPECT_NEAR(c[1].a2, 0.9900722503662099, 1e-12);
}

TEST(KickHelpers, CyclicFiltersAndWindowsWrapAroundTheLoop) {
  // A constant through the low band stays constant from the first frame.
  const k::Channel dc(4410, 0.25);
  // A filter started from zero state would climb towards 0.25 over its first frames. Getting 0.25
  // at the front shows that the state is already settled, as if the loop had been playing before.
  const k::Channel low = k::cyclic(dc, k::low_band(44100));
  EXPECT_NEAR(low.front(), 0.25, 1e-9);
  EXPECT_NEAR(low.back(), 0.25, 1e-9);

  // Mean squares of ranges that cross the loop's end read its start.
  k::Channel x(100, 0.0);
  x[0] = 2;
  x[99] = 1;
  const k::MeanSquare ms(x);
  // Ranges are half-open and taken modulo the length. (-1, 1) covers frames 99 and 0, holding 1
  // and 2, so the mean square is (1 + 4) / 2 = 2.5; (99, 101) names the same two frames from the
  // other side.
  EXPECT_DOUBLE_EQ(ms(-1, 1), (1.0 + 4.0) / 2);
  EXPECT_DOUBLE_EQ(ms(99, 101), (1.0 + 4.0) / 2);
  EXPECT_DOUBLE_EQ(ms(10, 20), 0.0);

  // A silent window gives minus infinity; an onset at 0 reads its pre-roll
  // from the loop's end.
  k::Stereo quiet{k::Channel(44100, 0.0), k::Channel(44100, 0.0)};
  // The result holds one loudness per onset in the list, so index 0 belongs to the onset at frame
  // 0.
  EXPECT_EQ(k::event_loudness(quiet, {0}, 44100)[0], -std::numeric_limits<double>::infinity());
  // This frame sits ten frames before the loop's end, just across the seam from the onset.
  quiet.left[44100 - 10] = 0.5;
  EXPECT_TRUE(std::isfinite(k::event_loudness(quiet, {0}, 44100)[0]));
}

TEST(KickHelpers, MeterReadsShortTermOnlyAfterThreeSeconds) {
  // Builds the same 1 kHz sine of amplitude 0.3 in both channels.
  auto tone = [](double seconds) {
    k::Stereo s;
    for (int i = 0; i < static_cast<int>(seconds * 48000); ++i) {
      const double v = 0.3 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0);
      s.left.push_back(v);
      s.right.push_back(v);
    }
    return s;
  };
  // The last argument is how many times the loop is played. One second played twice is 2 s, too
  // short for a 3 s short-term window, hence minus infinity.
  EXPECT_EQ(k::meter(tone(1), 48000, 2).short_term_max_lufs, -std::numeric_limits<double>::infinity());
  // 1.5 s played twice is exactly 3 s, the shortest length that gives a short-term reading.
  const k::Metered m = k::meter(tone(1.5), 48000, 2);
  EXPECT_TRUE(std::isfinite(m.short_term_max_lufs));
  EXPECT_TRUE(std::isfinite(m.integrated_lufs));
  // 1 kHz at 48 kHz is 48 samples per cycle, so sample 12 falls right on the crest and the sample
  // peak is the full 0.3, about -10.46 dBFS.
  EXPECT_NEAR(m.sample_peak_dbfs, 20 * std::log10(0.3), 0.01);
}

// ---- scenes run through the program ---------------------------------------

constexpr std::uint32_t kStemRate = 44100;

// A stereo 16-bit stem, one loop at 120 bpm of `beats` quarter notes, from a
// per-frame function of the time since the last beat.
void write_stem(const std::string& path, int beats, const std::function<double(double, int)>& at_beat) {
  // Frames per quarter note: at 120 bpm a beat lasts 0.5 s, so 22050 frames.
  const int spq = kStemRate / 2;
  std::vector<std::int32_t> codes;
  for (int i = 0; i < beats * spq; ++i) {
    // The callback gets the time since the beat, which restarts at 0 every 22050 frames and stays
    // below 0.5 s, and the index of the beat.
    const double v = at_beat(static_cast<double>(i % spq) / kStemRate, i / spq);
    // Clamping comes before scaling so that a loud generator cannot leave the 16-bit range; -1.0
    // maps to -32767.
    const auto c = static_cast<std::int32_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    // The same code is pushed twice, once per channel.
    codes.push_back(c);
    codes.push_back(c);
  }
  write_pcm(path, 2, kStemRate, 16, codes);
}

// A kick: a falling sine with a fast decay.
double kick(double t, int) {
  // The pitch term starts at 150 Hz and settles to 50 Hz. By the end of a beat the envelope is
  // exp(-12.5), which rounds to code 0 in 16 bits, so each hit starts from silence.
  const double f = 50 + 100 * std::exp(-t * 40);
  return 0.8 * std::exp(-t * 25) * std::sin(2 * std::numbers::pi * f * t);
}

// A sustained pad: no hits at all.
double pad(double t, int beat) {
  // Turns the time within the beat back into running time, so the sine does not restart on each
  // beat. Half a second holds exactly 110 cycles of 220 Hz, so the loop's seam is smooth too.
  const double s = t + beat * 0.5;
  return 0.2 * std::sin(2 * std::numbers::pi * 220 * s);
}

// A 55 Hz tone of 400 ms on every beat: it rings at a pitch.
double tonal_burst(double t, int) { return t < 0.4 ? 0.6 * std::sin(2 * std::numbers::pi * 55 * t) : 0.0; }

// An empty role leaves the key out altogether, which gives a layer with no label and not one with
// an empty label.
json layer(const std::string& id, const std::string& path, const std::string& role = "") {
  json l = {{"track_id", id}, {"path", path}};
  if (!role.empty()) l["role"] = role;
  return l;
}

// A vector, not a json: clang reads `json{one_layer}` as a copy of the layer,
// gcc as an array of one.
json scene(const std::string& id, int bars, std::vector<json> layers) {
  // One bar of four quarters at 120 bpm lasts 2 s, so a stem that fills the loop needs 4 * bars
  // beats.
  return {{"scene_id", id}, {"bpm", 120}, {"qn_per_bar", 4}, {"bars", bars}, {"layers", json(std::move(layers))}};
}

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the spec
// before the program opens it.
ToolRun run_spec(const TempDir& t, const json& spec, std::vector<std::string> extra = {}) {
  std::ofstream(t.path("spec.json")) << spec.dump();
  std::vector<std::string> args = {"kick-profile", "--spec", t.path("spec.json")};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_tool(args);
}

TEST(KickProfile, Refusals) {
  TempDir t;
  write_stem(t.path("kick.wav"), 4, kick);
  // 96000 interleaved values are 48000 frames, one second of silence at 48 kHz.
  write_pcm(t.path("k48.wav"), 2, 48000, 16, std::vector<std::int32_t>(96000, 0));
  const std::string kick_path = t.path("kick.wav");
  const json ok_layer = layer("k", kick_path, "kick");
  // Takes the layers as raw text, so that malformed ones can be placed in an otherwise valid
  // scene.
  auto with_layers = [&](const std::string& layers) {
    return R"({"scenes": [{"scene_id": "s", "bpm": 120, "bars": 1, "layers": )" + layers + "}]}";
  };
  struct Case {
    std::string spec;
    const char* code;
    std::string message;  // empty: the JSON library's own text
  };
  const std::string range = "s: bpm in (0, 999], qn_per_bar in [1, 16] and bars in [1, 512] are required";
  // Faults in the overall shape, and type errors raised by the JSON library, give INVALID_SPEC; a
  // scene that breaks the command's own rules gives KICK_PROFILE_FAILED. The path "p" names no
  // real file, yet the pan_gains rows report the gains, so that check comes before the stem is
  // opened. At 123 bpm one quarter lasts 60 / 123 = 0.488 s, just under the half-second minimum.
  const std::vector<Case> cases = {
      {"[]", "INVALID_SPEC", "\"scenes\" must be a non-empty array"},
      {R"({"scenes": []})", "INVALID_SPEC", "\"scenes\" must be a non-empty array"},
      {R"({"scenes": {}})", "INVALID_SPEC", "\"scenes\" must be a non-empty array"},
      {R"({"scenes": [7]})", "KICK_PROFILE_FAILED", "a scene needs \"scene_id\""},
      {R"({"scenes": [{"scene_id": 3}]})", "KICK_PROFILE_FAILED", "\"scene_id\" must be a string"},
      {R"({"scenes": [{"scene_id": "s", "bpm": 0, "bars": 1}]})", "KICK_PROFILE_FAILED", range},
      {R"({"scenes": [{"scene_id": "s", "bpm": 120, "bars": 513}]})", "KICK_PROFILE_FAILED", range},
      {R"({"scenes": [{"scene_id": "s", "bpm": 120, "bars": 1, "qn_per_bar": 17}]})", "KICK_PROFILE_FAILED", range},
      {R"({"scenes": [{"scene_id": "s", "bpm": "fast"}]})", "INVALID_SPEC", ""},
      {R"({"scenes": [{"scene_id": "s", "bpm": 120, "bars": 1}]})", "KICK_PROFILE_FAILED",
       "s: \"layers\" must be a non-empty array"},
      {with_layers(R"([{"track_id": "a"}])"), "KICK_PROFILE_FAILED", "s: every layer needs track_id and path"},
      {with_layers(R"([{"track_id": "a", "path": "p", "pan_gains": [1]}])"), "KICK_PROFILE_FAILED",
       "s: pan_gains must be [L, R]"},
      {with_layers(R"([{"track_id": "a", "path": "p", "pan_gains": [1, 1, 1]}])"), "KICK_PROFILE_FAILED",
       "s: pan_gains must be [L, R]"},
      {with_layers(R"([{"track_id": "a", "path": "p", "midi_kick_onsets_qn": [0, "x"]}])"), "INVALID_SPEC", ""},
      {R"({"scenes": [{"scene_id": "s", "bpm": 123, "bars": 1, "qn_per_bar": 1, "layers": [)" + ok_layer.dump() +
           "]}]}",
       "KICK_PROFILE_FAILED", "s: the loop is shorter than 0.5 s"},
      {with_layers("[" + ok_layer.dump() + "," + layer("z", t.path("k48.wav")).dump() + "]"), "KICK_PROFILE_FAILED",
       t.path("k48.wav") + ": sample rate differs from the scene"},
  };
  for (const auto& c : cases) {
    std::ofstream(t.path("spec.json")) << c.spec;
    const ToolRun r = run_tool({"kick-profile", "--spec", t.path("spec.json")});
    EXPECT_EQ(r.status, 1) << c.spec;
    EXPECT_EQ(r.code(), c.code) << c.spec << "\n" << r.err;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << c.spec;
    }
    EXPECT_TRUE(r.out.empty()) << "nothing on standard output before a failure";
  }
  // Exactly half a second passes.
  const ToolRun half = run_spec(
      t, {{"scenes", {{{"scene_id", "s"}, {"bpm", 120}, {"bars", 1}, {"qn_per_bar", 1}, {"layers", {ok_layer}}}}}});
  // One quarter at 120 bpm is 0.5 s, so the lower limit is inclusive. The stem lasts 2 s, so one
  // longer than the loop is accepted.
  EXPECT_EQ(half.status, 0) << half.err;

  // The command's own refusals, each line byte for byte as the front-end reads it.
  std::ofstream(t.path("one.json")) << with_layers("[" + ok_layer.dump() + "]");
  // The folder does not exist, so opening the file fails whatever rights the user has. The spec in
  // one.json is valid, which leaves the output path as the only thing to refuse.
  const std::string unwritable = t.path("no-such-folder/out.json");
  struct Flags {
    std::vector<std::string> args;
    const char* code;
    std::string message;
  };
  // Rows with "--spec x" expect the flag error and not a read error, so all flags are parsed
  // before the spec is opened. An empty --spec counts as missing.
  for (const auto& f : std::vector<Flags>{
           {{}, "MISSING_INPUT", "--spec is required"},
           {{"--spec"}, "MISSING_VALUE", "--spec needs a value"},
           {{"--spec", "x", "--output"}, "MISSING_VALUE", "--output needs a value"},
           {{"--spec", "x", "--write-kick"}, "MISSING_VALUE", "--write-kick needs a value"},
           {{"--spec", ""}, "MISSING_INPUT", "--spec is required"},
           {{"--spec", "x", "--json"}, "UNKNOWN_FLAG", "Unknown flag: --json"},
           {{"--spec", t.path("none.json")}, "AUDIO_FILE_ERROR", "cannot read the spec: " + t.path("none.json")},
           {{"--spec", t.path("one.json"), "--output", unwritable}, "AUDIO_FILE_ERROR", "cannot write " + unwritable},
       }) {
    std::vector<std::string> args = {"kick-profile"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    const ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, 1) << f.message;
    // The error is compared as a whole: one compact JSON object and a newline. The JSON library
    // sorts object keys, so the order written here does not matter.
    EXPECT_EQ(r.err,
              json({{"type", "error"}, {"code", f.code}, {"message", f.message}, {"severity", "fatal"}}).dump() + "\n");
    EXPECT_TRUE(r.out.empty()) << f.message;
  }
  std::ofstream(t.path("bad.json")) << "{\"scenes\": [";
  const ToolRun bad = run_tool({"kick-profile", "--spec", t.path("bad.json")});
  EXPECT_EQ(bad.code(), "INVALID_SPEC");
  // rfind with position 0 tests for a prefix. What follows the prefix is the JSON library's own
  // wording, so it is left open.
  EXPECT_EQ(bad.message().rfind("spec is not valid JSON: ", 0), 0u) << bad.message();
}

TEST(KickProfile, OneKickLayerIsTheWholeKick) {
  TempDir t;
  write_stem(t.path("kick16.wav"), 16, kick);
  // The role is written "Kick", yet the class below must come out as "kick": labels are matched
  // without regard to case.
  const ToolRun r = run_spec(t, {{"scenes", {scene("s16", 4, {layer("k", t.path("kick16.wav"), "Kick")})}}});
  ASSERT_EQ(r.status, 0) << r.err;
  const json s = r.line()["scenes"][0];
  EXPECT_EQ(s["no_kick"], false);
  EXPECT_EQ(s["kick_onsets"], 16);
  EXPECT_EQ(s["confidence"]["value"], 1.0);
  EXPECT_EQ(s["confidence"]["identification"], 1.0);
  EXPECT_EQ(s["confidence"]["reasons"], json::array());
  // With a single layer nothing else competes with the kick, so it explains all of the low end,
  // has a share of 1 and suffers no masking.
  EXPECT_EQ(s["share_explained"], 1.0);
  EXPECT_EQ(s["masking_db"], 0.0);
  EXPECT_EQ(s["kick_layers"], json::parse(R"([{"share":1.0,"track_id":"k"}])"));
  EXPECT_EQ(s["dominant_track_id"], "k");
  const json l = s["layers"][0];
  EXPECT_EQ(l["class"], "kick");
  EXPECT_EQ(l["member"], true);
  EXPECT_EQ(l["pure_kick"], true);
  EXPECT_EQ(l["terms"]["on_beat"], 1.0);
  EXPECT_EQ(l["terms"]["percussive"], 1.0);
  // The layer carries no midi_kick_onsets_qn, so the term is null, which keeps "not known" apart
  // from a score of 0.
  EXPECT_TRUE(l["terms"]["midi_coincidence"].is_null());
  EXPECT_TRUE(s["kel"]["median"].is_number());
  // A SHA-256 digest in hex has 64 digits.
  EXPECT_EQ(s["inputs_hash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(s["loudness"]["short_term_max_lufs"].is_number()) << "an 8 s loop meters 16 s";

  write_stem(t.path("kick4.wav"), 4, kick);
  // The same kick over one bar has only 4 onsets, which adds a reason and lowers the confidence to
  // 0.7, while 16 onsets gave no reason at all.
  const ToolRun few = run_spec(t, {{"scenes", {scene("s4", 1, {layer("k", t.path("kick4.wav"), "kick")})}}});
  ASSERT_EQ(few.status, 0) << few.err;
  const json f = few.line()["scenes"][0];
  EXPECT_EQ(f["confidence"]["reasons"], json::array({"few kick onsets (4)"}));
  EXPECT_EQ(f["confidence"]["value"], 0.7);
}

TEST(KickProfile, NoKickAndATonalLoop) {
  TempDir t;
  write_stem(t.path("pad.wav"), 8, pad);
  write_stem(t.path("tone.wav"), 8, tonal_burst);
  // This layer gets no role, so nothing in its labels says whether it is a kick and the sound has
  // to decide.
  json tone = layer("t", t.path("tone.wav"));
  tone["kind"] = "Audio";
  const ToolRun r = run_spec(t, {{"scenes", {scene("n", 2, {layer("p", t.path("pad.wav"), "pad"), tone})}}});
  ASSERT_EQ(r.status, 0) << r.err;
  const json s = r.line()["scenes"][0];
  EXPECT_EQ(s["no_kick"], true);
  EXPECT_TRUE(s["kel"].is_null());
  EXPECT_TRUE(s["dominant_track_id"].is_null());
  EXPECT_EQ(s["kick_layers"], json::array());
  // With no kick these two keys are left out, while kel and dominant_track_id stay and are null.
  // Readers must handle both forms.
  EXPECT_FALSE(s.contains("share_explained"));
  EXPECT_FALSE(s.contains("masking_db"));
  EXPECT_EQ(s["kick_onsets"], 0);
  EXPECT_EQ(s["confidence"]["reasons"], json::array({"no kick detected"}));
  // Confidence applies to the verdict, so a clear "no kick" still scores 1.0.
  EXPECT_EQ(s["confidence"]["value"], 1.0);
  const json pad_layer = s["layers"][0];
  // The pad peaks at 0.2, so "audible" is not a test for non-zero samples.
  EXPECT_EQ(pad_layer["audible"], false);
  EXPECT_EQ(pad_layer["evidence"], 0.0);
  const json tonal = s["layers"][1];
  EXPECT_EQ(tonal["class"], "unlabeled");
  EXPECT_EQ(tonal["loop"], true);
  // The burst starts on every beat just as a kick would, but it holds 55 Hz for 400 ms. That pitch
  // is what sets percussive to 0 and keeps the layer out of the kick.
  EXPECT_EQ(tonal["terms"]["tonal"], 1.0);
  EXPECT_EQ(tonal["terms"]["percussive"], 0.0);
  EXPECT_EQ(tonal["member"], false);
}

TEST(KickProfile, InputsHashFollowsTheSortedLayersAndTheirLabels) {
  TempDir t;
  write_stem(t.path("a.wav"), 4, kick);
  write_stem(t.path("b.wav"), 4, pad);
  // Hashes one scene with fixed id, tempo and length, so differences come from the layers alone.
  auto hash = [&](std::vector<json> layers) {
    const ToolRun r = run_spec(t, {{"scenes", {scene("h", 1, std::move(layers))}}});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.line()["scenes"][0]["inputs_hash"].get<std::string>();
  };
  const std::string base = hash({layer("a", t.path("a.wav"), "kick"), layer("b", t.path("b.wav"), "pad")});
  // The same layers in the opposite order must give the same hash.
  EXPECT_EQ(hash({layer("b", t.path("b.wav"), "pad"), layer("a", t.path("a.wav"), "kick")}), base);
  // "Kick" and "kick" lead to the same class, but the hash takes the label as written, so a change
  // of case alone alters it.
  EXPECT_NE(hash({layer("a", t.path("a.wav"), "Kick"), layer("b", t.path("b.wav"), "pad")}), base);
  json with_hash = layer("a", t.path("a.wav"), "kick");
  with_hash["content_hash"] = "abc";
  const std::string given = hash({with_hash, layer("b", t.path("b.wav"), "pad")});
  std::filesystem::copy_file(t.path("a.wav"), t.path("a2.wav"));
  with_hash["path"] = t.path("a2.wav");
  // Only the path differs from the run before, and the copy has the same bytes: where a stem lies
  // is not part of the hash when a content_hash is given.
  EXPECT_EQ(hash({with_hash, layer("b", t.path("b.wav"), "pad")}), given);
}

TEST(KickProfile, OutputFileAndKickFiles) {
  TempDir t;
  write_stem(t.path("kick.wav"), 4, kick);
  // The folder for the kick files is made before the run that writes into it.
  std::filesystem::create_directory(t.dir() / "kicks");
  const json k = layer("k", t.path("kick.wav"), "kick");
  // Two ids that come out as one file name must not share a kick file.
  const json spec = {{"scenes", {scene("A/B c", 1, {k}), scene("A_B_c", 1, {k}), scene("A B/c", 1, {k})}}};
  const ToolRun r = run_spec(t, spec, {"--output", t.path("out.json"), "--write-kick", (t.dir() / "kicks").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // With --output the full report goes to the file, and standard output carries only this summary,
  // where "scenes" is a count and not the list.
  EXPECT_EQ(r.line(), json::parse(R"({"output":")" + t.path("out.json") +
                                  R"(","scenes":3,"success":true,"type":"kick-profile","version":"kp-2"})"));
  std::ifstream in(t.path("out.json"));
  // Stream-buffer iterators keep whitespace, so the final newline can be checked. The extra
  // parentheses stop the line from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const json out = json::parse(text);
  EXPECT_EQ(out["scenes"].size(), 3u);
  const std::string first = out["scenes"][0]["kick_wav"];
  // The slash and the space both become underscores, and the first scene to claim a name gets it
  // unchanged.
  EXPECT_EQ(first, (t.dir() / "kicks" / "A_B_c.kick.wav").string());
  std::set<std::string> files;
  // A set drops duplicates, so a size of 3 proves that the three names differ.
  for (const auto& s : out["scenes"]) files.insert(s["kick_wav"].get<std::string>());
  EXPECT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    const SfFile w = sf_read(f);
    EXPECT_EQ(w.channels, 2);
    // One bar is 2 s, so each kick file spans the whole loop: 88200 frames.
    EXPECT_EQ(w.frames, static_cast<int>(kStemRate) * 2);
  }
  // No kick, no file.
  write_stem(t.path("pad.wav"), 4, pad);
  const ToolRun none = run_spec(t, {{"scenes", {scene("quiet", 1, {layer("p", t.path("pad.wav"), "pad")})}}},
                                {"--write-kick", (t.dir() / "kicks").string()});
  ASSERT_EQ(none.status, 0);
  // The key is left out, not set to null or to an empty path.
  EXPECT_FALSE(none.line()["scenes"][0].contains("kick_wav"));
  EXPECT_FALSE(std::filesystem::exists(t.dir() / "kicks" / "quiet.kick.wav"));
}

}  // namespace
}  // namespace qor_audio_tool_test
