// The params of an arrangement render, read in their order; the outputs'
// keys against a plan and the plans they narrow to; the render range in
// frames under the WAV's 32-bit sizes; output paths that name one file; and
// the measures of a written file.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cctype>
#include <limits>

#include "qor_engine_core/render/arr_render_request.hpp"
#include "qor_json/read.hpp"

namespace arr_render_request_test {

namespace ar = qor_engine_core::arr_render;
namespace arr = qor_compile::arrangement;
using qor_json::Value;
using qor_model::uuid::Uuid;

// Text that does not parse records a non-fatal failure and yields a default Value, so the caller
// goes on without dereferencing an empty result.
Value json_of(std::string_view text) {
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Folding success into the word "accepted" lets one table hold good and refused params side by
// side.
std::string refusal(const Value& params) {
  auto r = ar::parse(params);
  return r ? std::string("accepted") : r.error().message;
}

TEST(ArrRenderParse, RefusalsComeInReadingOrder) {
  // 257 outputs is one past the limit of 256, and each entry is valid by itself, so only the count
  // can be what refuses the job.
  const std::string many = [] {
    std::string s = R"({"outputs":[)";
    for (int i = 0; i < 257; ++i) s += std::string(i ? "," : "") + R"({"path":"/x.wav"})";
    return s + "]}";
  }();
  // The row with both a bad endSeconds and a bad startSeconds reports the start although the end
  // stands first in the text: the order of the checks decides the message, not the order of the
  // keys.
  const std::pair<std::string, std::string> rows[] = {
      {R"({})", "outputs (or path) is required"},
      {R"({"outputs":[]})", "outputs must be a non-empty array"},
      {R"({"outputs":{}})", "outputs must be a non-empty array"},
      {many, "at most 256 outputs per job"},
      {R"({"outputs":[3]})", "outputs[] must be objects"},
      {R"({"outputs":[{"path":""}]})", "path is required"},
      {R"({"outputs":[{"path":"/x.wav","busKeys":["a",3]}]})", "busKeys must be an array of strings"},
      {R"({"outputs":[{"path":"/x.wav","trackKeys":"a"}]})", "trackKeys must be an array of strings"},
      {R"({"path":"/x.wav","startSeconds":"0"})", "startSeconds has the wrong type"},
      {R"({"path":"/x.wav","endSeconds":true,"startSeconds":"0"})", "startSeconds has the wrong type"},
      {R"({"path":"/x.wav","startSeconds":null,"endSeconds":null})", "accepted"},
  };
  for (const auto& [params, want] : rows) EXPECT_EQ(refusal(json_of(params)), want) << params;
  // A null rate is refused by the number reader, unlike a null start.
  EXPECT_NE(refusal(json_of(R"({"path":"/x.wav","sampleRate":null})")), "accepted");
}

TEST(ArrRenderParse, DefaultsAndTheSingleOutputForm) {
  // 300.9 tells truncation from rounding: the block size must come out as 300, not 301. The rate,
  // bit depth, tail and allow_incomplete are left out so that their defaults show.
  auto r = ar::parse(json_of(R"({"path":"/m.wav","preBus":true,"trackKeys":["s|t"],"blockFrames":300.9})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sample_rate, 0.0);
  EXPECT_EQ(r->bit_depth, 32);
  EXPECT_EQ(r->block_frames, 300);
  EXPECT_EQ(r->tail_seconds, 0.0);
  EXPECT_FALSE(r->allow_incomplete);
  ASSERT_EQ(r->outputs.size(), 1U);
  EXPECT_EQ(r->outputs[0].path, "/m.wav");
  EXPECT_EQ(r->outputs[0].track_keys, std::vector<std::string>{"s|t"});
  // The top level's preBus is not read.
  EXPECT_FALSE(r->outputs[0].pre_bus);
  auto listed = ar::parse(json_of(R"({"outputs":[{"path":"/a.wav","preBus":true}]})"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->outputs[0].pre_bus);
}

TEST(ArrRenderKeys, TracksResolveByCanonicalIdsAndOutputsNarrowThePlan) {
  // The ids hold hex letters on purpose. With digits alone, the upper-cased key below would equal
  // the canonical one and the case check could not tell them apart.
  const Uuid s(0xa, 1), t1(0xb, 1), t2(0xb, 2), t3(0xb, 3), bus(0xc, 1);
  arr::ArrPlan plan;
  arr::ArrTrack a, b, muted;
  a.scene = b.scene = muted.scene = s;
  // Only this track has both a bus route and a scene route, so it is the one that can show whether
  // a pre-bus output clears them.
  a.track = t1;
  a.bus_route = arr::BusKey{s, bus};
  a.scene_route = s;
  b.track = t2;
  muted.track = t3;
  // The muted track stays in the plan: the mix without keys still counts three tracks, yet no key
  // can name this one.
  muted.muted = true;
  plan.tracks = {a, b, muted};
  arr::ArrBus ab;
  ab.key = arr::BusKey{s, bus};
  plan.buses = {ab};
  const auto key = [&](const Uuid& track) { return s.str() + "|" + track.str(); };
  std::string upper = key(t2);
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ar::track_of(plan.tracks, key(t2)), std::optional<std::size_t>(1));
  EXPECT_EQ(ar::track_of(plan.tracks, upper), std::nullopt);
  EXPECT_EQ(ar::track_of(plan.tracks, key(t3)), std::nullopt) << "a muted track is not named";
  for (const auto* bad : {"", "|", "x|", "|y", "a|b|c"}) EXPECT_EQ(ar::track_of(plan.tracks, bad), std::nullopt);

  qor_model::types::Project project;
  auto deck_b = std::make_shared<qor_model::types::Deck>();
  deck_b->id = qor_model::types::DeckId{qor_model::types::DeckId::LoopB};
  project.decks = {std::make_shared<qor_model::types::Deck>(), deck_b};
  // The whole mix without keys.
  EXPECT_EQ(ar::select(project, plan, ar::Output{"/m.wav", {}, {}, false}).tracks.size(), 3U);
  // Track keys alone: those tracks, no bus; pre-bus cuts their routing.
  const auto layer = ar::select(project, plan, ar::Output{"/l.wav", {}, {key(t1)}, true});
  ASSERT_EQ(layer.tracks.size(), 1U);
  EXPECT_TRUE(layer.buses.empty());
  EXPECT_EQ(layer.tracks[0].bus_route, std::nullopt);
  EXPECT_EQ(layer.tracks[0].scene_route, std::nullopt);
  // A bus key that resolves to nothing neither fails the selection nor hides the track key beside
  // it, and without pre-bus the track keeps its bus route.
  const auto kept = ar::select(project, plan, ar::Output{"/l.wav", {"nope|x"}, {key(t1)}, false});
  ASSERT_EQ(kept.tracks.size(), 1U);
  EXPECT_TRUE(kept.tracks[0].bus_route.has_value());
  // A bus key of a scene the project does not hold resolves to nothing.
  EXPECT_EQ(ar::bus_of(project, plan.buses, s.str() + "|panel"), std::nullopt);

  // The zero byte checks the padding: each byte gives two lower-case digits, so 0x00 is "00" and
  // not "0".
  const std::uint8_t bytes[] = {0x00, 0xab, 0x10};
  EXPECT_EQ(ar::hex(bytes), "00ab10");
}

TEST(ArrRenderRange, ClampsToThePlanAndKeepsUnderTheWavSizes) {
  // A plan of 4 s at 48 kHz.
  constexpr std::uint64_t kLen = 192000;
  struct Row {
    const char* what;
    std::optional<double> start, end;
    double tail;
    std::uint64_t start_frame, frames;
  };
  // Frames are the clamped span plus the tail. An end of 9 s is cut to 4 s, so from 1 s there
  // remain 192000 - 48000 = 144000. Equal start and end leave only the tail, 2 * 48000 = 96000,
  // and a negative tail counts as none. The last row lands on half a frame, which rounding to even
  // would turn into 0.
  const Row rows[] = {
      {"the whole plan", std::nullopt, std::nullopt, 0, 0, 192000},
      {"an end past the plan", 1.0, 9.0, 0, 48000, 144000},
      {"a negative start", -3.0, 2.0, 0, 0, 96000},
      {"a tail alone", 2.0, 2.0, 2.0, 96000, 96000},
      {"a negative tail", 1.0, 2.0, -5.0, 48000, 48000},
      {"a fraction rounds half away from zero", 0.0, 0.5 / 48000.0, 0, 0, 1},
  };
  for (const auto& r : rows) {
    auto got = ar::range_of(kLen, 48000, 48000, r.start, r.end, r.tail, 32);
    ASSERT_TRUE(got) << r.what;
    EXPECT_EQ(got->start_frame, r.start_frame) << r.what;
    EXPECT_EQ(got->frames, r.frames) << r.what;
  }
  // The missing end means the plan's end at 4 s, where this range also starts, so no frames are
  // left; that is an error and not a range of length zero.
  auto empty = ar::range_of(kLen, 48000, 48000, 4.0, std::nullopt, 0, 32);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty render range");
  // 6 hours of 32-bit stereo pass 4 GiB; a vast tail saturates instead of wrapping under it.
  auto big = ar::range_of(kLen, 48000, 48000, std::nullopt, std::nullopt, 6 * 3600.0, 32);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, fmt::format("the render would pass the 4 GiB WAV size limit ({} bytes)",
                                             (std::uint64_t{192000} + 6 * 3600 * 48000ULL) * 8 + 104));
  auto vast = ar::range_of(kLen, 48000, 48000, std::nullopt, std::nullopt, 1e300, 16);
  ASSERT_FALSE(vast);
  EXPECT_EQ(vast.error().message, fmt::format("the render would pass the 4 GiB WAV size limit ({} bytes)",
                                              std::numeric_limits<std::uint64_t>::max()));
  // The same hours at 16 bits fit.
  EXPECT_TRUE(ar::range_of(kLen, 48000, 48000, std::nullopt, std::nullopt, 6 * 3600.0, 16));
}

// The test creates none of these files, so identities must come out equal without relying on one
// being there. The last check keeps an identity that maps everything to one value from passing.
TEST(ArrRenderOutputs, TwoTextsOfOneFileAreOneOutput) {
  EXPECT_EQ(ar::output_identity("/tmp//x.wav"), ar::output_identity("/tmp/x.wav"));
  EXPECT_EQ(ar::output_identity("/tmp/./x.wav"), ar::output_identity("/tmp/x.wav"));
  EXPECT_NE(ar::output_identity("/tmp/x.wav"), ar::output_identity("/tmp/y.wav"));
}

TEST(ArrRenderFigures, SilenceAndNoFramesReadMinusOneHundred) {
  ar::Figures none;
  EXPECT_EQ(none.peak_db(), -100.0);
  EXPECT_EQ(none.rms_db(), -100.0);
  ar::Figures silent;
  const std::vector<float> zeros(64, 0.0f);
  silent.add(zeros);
  // Samples are interleaved in pairs, so 64 of them count as 32 frames. Unlike the empty case
  // there is something to average here, but the logarithm of zero still needs the -100 floor.
  EXPECT_EQ(silent.frames, 32U);
  EXPECT_EQ(silent.peak_db(), -100.0);
  EXPECT_EQ(silent.rms_db(), -100.0);
  ar::Figures full;
  // Each sample has magnitude 1, so peak and RMS are both 1, which is 0 dB. The mixed signs sum to
  // zero, so a plain mean or a peak that ignored negative samples' size would not be measured the
  // same way.
  const std::vector<float> block{-1.0f, 1.0f, 1.0f, -1.0f};
  full.add(block);
  EXPECT_EQ(full.peak, 1.0f);
  EXPECT_DOUBLE_EQ(full.peak_db(), 0.0);
  EXPECT_DOUBLE_EQ(full.rms_db(), 0.0);
}

}  // namespace arr_render_request_test
