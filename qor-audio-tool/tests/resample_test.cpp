// Conversions cut into spans on several threads give the very samples of one
// converter run over the whole input, at every span boundary.

#include <samplerate.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "qor_audio_tool/resample.hpp"

namespace {

std::vector<float> signal(std::size_t frames, int channels, std::uint32_t rate) {
  std::vector<float> v(frames * static_cast<std::size_t>(channels));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      v[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          static_cast<float>(0.6 * std::sin(2 * M_PI * (220.0 + 110 * c) * static_cast<double>(i) / rate)) +
          noise(rng);
  return v;
}

std::vector<float> one_call_medium(const std::vector<float>& in, int channels, double ratio) {
  const long frames = static_cast<long>(in.size()) / channels;
  const long capacity = static_cast<long>(std::ceil(ratio * static_cast<double>(frames))) + 8;
  std::vector<float> out(static_cast<std::size_t>(capacity * channels));
  SRC_DATA d{};
  d.data_in = in.data();
  d.data_out = out.data();
  d.input_frames = frames;
  d.output_frames = capacity;
  d.end_of_input = 1;
  d.src_ratio = ratio;
  EXPECT_EQ(src_simple(&d, SRC_SINC_MEDIUM_QUALITY, channels), 0);
  out.resize(static_cast<std::size_t>(d.output_frames_gen * channels));
  return out;
}

struct Case {
  std::uint32_t from, to;
  int channels;
};
// Down and up, a ratio near one, whole and odd ratios, and the mono, stereo
// and many-channel forms of the converter.
const std::vector<Case> kCases = {{48000, 44100, 2}, {44100, 48000, 2}, {48000, 16000, 1},
                                  {8000, 48000, 3},  {22050, 96000, 2}, {44100, 44099, 1}};

// Spans of a few thousand frames: many boundaries in a short input.
const qor::resample::Split kSplit{3, 3000};

TEST(Resample, SpansMatchOneMediumRun) {
  for (const Case& c : kCases) {
    const auto in = signal(c.from * 3 / 2, c.channels, c.from);
    const double ratio = static_cast<double>(c.to) / c.from;
    const auto want = one_call_medium(in, c.channels, ratio);
    const auto got = qor::resample::medium(in, c.channels, ratio, kSplit);
    ASSERT_EQ(got.size(), want.size()) << c.from << "->" << c.to;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << c.from << "->" << c.to << " x" << c.channels;
  }
}

TEST(Resample, SpansMatchOneBestRun) {
  for (const Case& c : kCases) {
    const auto in = signal(c.from, c.channels, c.from);
    const auto want = qor::resample::best(in, c.channels, c.from, c.to, {1, 1});
    const auto got = qor::resample::best(in, c.channels, c.from, c.to, kSplit);
    ASSERT_EQ(got.size(), want.size()) << c.from << "->" << c.to;
    EXPECT_TRUE(got == want) << c.from << "->" << c.to << " x" << c.channels;
  }
}

}  // namespace
