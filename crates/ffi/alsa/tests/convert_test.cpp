// Float to device-format conversion and the nominal choice of a probed PCM.

#include "caps.hpp"
#include "convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qa = qor_alsa;

namespace {

// Converts one sample into a vector of exactly sample_bytes(f) bytes, so comparing it with an
// expected vector checks the width of the container as well as its contents.
std::vector<unsigned char> bytes_of(float x, qa::SampleFormat f) {
  std::vector<unsigned char> out(qa::sample_bytes(f));
  qa::from_float(&x, 1, f, out.data());
  return out;
}

TEST(AlsaConvert, FloatSamplesBecomeLittleEndianIntegers) {
  using F = qa::SampleFormat;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    F format;
    std::vector<unsigned char> out;
  };
  // Full scale is 2^(bits-1) - 1 on both sides of zero. At 24 bits, -1.0 becomes -8388607, which
  // is 0x800001, stored low byte first as 01 00 80; the 32-bit container adds FF on top. NaN must
  // come out as zero, since converting it to an integer directly is undefined in C++.
  const Case cases[] = {
      {1.0f, F::S16, {0xFF, 0x7F}},
      {-1.0f, F::S16, {0x01, 0x80}},  // symmetric: -32767, never -32768
      {2.5f, F::S16, {0xFF, 0x7F}},   // clamped
      {-7.0f, F::S16, {0x01, 0x80}},
      {nan, F::S16, {0x00, 0x00}},
      {0.5f, F::S16, {0x00, 0x40}},   // 16383.5 rounds to even: 16384
      {1.0f, F::S24Packed, {0xFF, 0xFF, 0x7F}},
      {-1.0f, F::S24Packed, {0x01, 0x00, 0x80}},
      {1.0f, F::S24In32, {0xFF, 0xFF, 0x7F, 0x00}},
      {-1.0f, F::S24In32, {0x01, 0x00, 0x80, 0xFF}},  // sign-extended container
      {1.0f, F::S32, {0xFF, 0xFF, 0xFF, 0x7F}},
      {-1.0f, F::S32, {0x01, 0x00, 0x00, 0x80}},
      {0.0f, F::S32, {0x00, 0x00, 0x00, 0x00}},
      {1.0f, F::Float32, {0x00, 0x00, 0x80, 0x3F}},
      {-2.0f, F::Float32, {0x00, 0x00, 0x00, 0xC0}},  // float passes unchanged, unclamped
  };
  for (const Case& c : cases)
    EXPECT_EQ(bytes_of(c.in, c.format), c.out) << c.in << " as " << qa::format_name(c.format);
}

TEST(AlsaConvert, IntegerFormatsRoundTripWithinHalfAStep) {
  for (qa::SampleFormat f : qa::kFormatPreference) {
    // One step is the value of the lowest bit: at 16 bits 1/32767, about 3.05e-5. The shift is
    // done in 64 bits because a 32-bit format shifts by 31, which a plain int could not hold.
    const double step = 1.0 / double((std::uint64_t(1) << (qa::sample_bits(f) - 1)) - 1);
    std::vector<float> in;
    // 2001 samples, with both ends of the scale and zero among them.
    for (int i = -1000; i <= 1000; ++i) in.push_back(float(i) / 1000.0f);
    std::vector<unsigned char> dev(in.size() * qa::sample_bytes(f));
    std::vector<float> back(in.size());
    qa::from_float(in.data(), in.size(), f, dev.data());
    qa::to_float(dev.data(), in.size(), f, back.data());
    // Rounding to the nearest code is off by half a step at most. The extra 1e-7 covers float
    // rounding in the result, which outweighs the half step at 32 bits (about 2.3e-10).
    for (std::size_t i = 0; i < in.size(); ++i)
      ASSERT_LE(std::fabs(double(back[i]) - double(in[i])), step / 2 + 1e-7)
          << qa::format_name(f) << " at " << in[i];
  }
}

TEST(AlsaCaps, ChoiceFollowsWhatThePcmTakes) {
  using F = qa::SampleFormat;
  struct Case {
    const char* what;
    qa::Caps caps;
    double rate;
    qa::FrameCount period;
    qa::ChannelCount channels;
    F format;
  };
  // Fills the caps by position: after the rate list come the channel limits, then the period
  // limits, so "2, 2, 32, 8192" means stereo only with periods of 32 to 8192 frames.
  auto caps = [](std::uint32_t lo, std::uint32_t hi, bool cont, std::vector<std::uint32_t> rates,
                 qa::ChannelCount cmin, qa::ChannelCount cmax, qa::FrameCount pmin,
                 qa::FrameCount pmax, std::vector<F> formats) {
    qa::Caps c;
    c.rate_min = lo;
    c.rate_max = hi;
    c.continuous = cont;
    c.rates = std::move(rates);
    c.channels_min = cmin;
    c.channels_max = cmax;
    c.period_min = pmin;
    c.period_max = pmax;
    c.formats = std::move(formats);
    return c;
  };
  // With nothing in the way the choice is 48000 Hz, 512 frames and 2 channels, and each value
  // moves only as far as the caps force it. Of 32000, 44100 and 96000 the second wins, being 3900
  // away. 46000 and 50000 are both 2000 away, so the higher is taken. A period range of 32..256
  // pulls 512 down to 256, and 1024..4096 pushes it up to 1024. An empty format list gives F::None
  // while the other fields are still filled in.
  const Case cases[] = {
      {"anything (null plugin)", caps(4000, 4294967295u, true, {}, 1, 10000, 0, 4294967295u, {F::Float32, F::S16}),
       48000, 512, 2, F::Float32},
      {"a 44.1 kHz-only card", caps(44100, 44100, false, {44100}, 2, 2, 32, 8192, {F::S16}), 44100, 512, 2, F::S16},
      {"a card without 48 kHz picks the nearest", caps(32000, 96000, false, {32000, 44100, 96000}, 2, 2, 64, 1024, {F::S32}),
       44100, 512, 2, F::S32},
      {"nearest, the higher on a tie", caps(8000, 88200, false, {8000, 46000, 50000}, 2, 2, 64, 1024, {F::S32}),
       50000, 512, 2, F::S32},
      {"small periods only", caps(48000, 48000, false, {48000}, 2, 2, 32, 256, {F::S16}), 48000, 256, 2, F::S16},
      {"large periods only", caps(48000, 48000, false, {48000}, 2, 2, 1024, 4096, {F::S16}), 48000, 1024, 2, F::S16},
      {"an 8-channel-only card", caps(48000, 48000, false, {48000}, 8, 8, 64, 4096, {F::S24In32}), 48000, 512, 8, F::S24In32},
      {"mono", caps(48000, 48000, false, {48000}, 1, 1, 64, 4096, {F::S16}), 48000, 512, 1, F::S16},
      {"no format of ours", caps(8000, 8000, false, {8000}, 1, 1, 64, 4096, {}), 8000, 512, 1, F::None},
  };
  for (const Case& c : cases) {
    qa::Choice ch = qa::choose(c.caps);
    EXPECT_EQ(ch.rate, c.rate) << c.what;
    EXPECT_EQ(ch.period, c.period) << c.what;
    EXPECT_EQ(ch.channels, c.channels) << c.what;
    EXPECT_EQ(ch.format, c.format) << c.what;
  }
}

TEST(AlsaCaps, RatesAndPeriodsOfferedAreTheOnesTaken) {
  qa::Caps discrete;
  discrete.rate_min = 44100;
  discrete.rate_max = 96000;
  discrete.rates = {44100, 48000, 96000};
  // Wider than the offered range at both ends, so the refusals of 15 and 8193 can come only from
  // the fixed limits.
  discrete.period_min = 8;
  discrete.period_max = 100000;
  EXPECT_TRUE(qa::accepts_rate(discrete, 48000));
  // 88200 lies between rate_min and rate_max but is not listed: for a discrete PCM the list
  // decides, not the span.
  EXPECT_FALSE(qa::accepts_rate(discrete, 88200));
  // A fractional rate must not be truncated to the listed 48000.
  EXPECT_FALSE(qa::accepts_rate(discrete, 48000.5));
  // NaN compares false with everything, so a check that only looks for "too low" or "too high"
  // would let it through.
  EXPECT_FALSE(qa::accepts_rate(discrete, std::nan("")));
  // Each discrete rate is offered as a range whose two ends are equal.
  EXPECT_EQ(qa::rate_ranges(discrete),
            (std::vector<std::pair<double, double>>{{44100, 44100}, {48000, 48000}, {96000, 96000}}));
  // The offered period range is the PCM's cut to 16..8192.
  EXPECT_FALSE(qa::accepts_period(discrete, 15));
  EXPECT_TRUE(qa::accepts_period(discrete, 16));
  EXPECT_TRUE(qa::accepts_period(discrete, 8192));
  EXPECT_FALSE(qa::accepts_period(discrete, 8193));

  // A continuous PCM has no rate list, so the limits alone decide and even 44101 is taken.
  qa::Caps any;
  any.rate_min = 4000;
  any.rate_max = 4294967295u;
  any.continuous = true;
  EXPECT_TRUE(qa::accepts_rate(any, 44101));
  EXPECT_FALSE(qa::accepts_rate(any, 3999));
  EXPECT_EQ(qa::rate_ranges(any), (std::vector<std::pair<double, double>>{{4000, 4294967295.0}}));
}

}  // namespace
