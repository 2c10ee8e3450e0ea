// The vocoder layer: F0 of synthetic voiced signals, unvoiced frames, and
// resynthesis of an unchanged analysis.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "qor_audio_tool/vocoder.hpp"
#include "spectral.hpp"

namespace qor_audio_tool_test {
namespace {

constexpr std::uint32_t kVoxRate = 44100;

// A voice-like tone: harmonics falling 6 dB per octave, F0 given per sample.
std::vector<double> voiced(const std::vector<double>& f0_per_sample, double amp = 0.3) {
  std::vector<double> x(f0_per_sample.size());
  double phase = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The phase is summed in cycles, sample by sample, so a changing F0 bends the wave without a
    // jump. Computing frequency × time directly would give the wrong pitch on a glide.
    phase += f0_per_sample[i] / kVoxRate;
    // Harmonics fade out towards 8 kHz so that none starts or stops abruptly.
    for (int h = 1; h * f0_per_sample[i] < 8000; ++h) {
      // Full strength up to 7000 Hz, half at 7500 Hz and nothing at 8000 Hz.
      const double fade = std::min(1.0, (8000 - h * f0_per_sample[i]) / 1000);
      x[i] += fade * amp / h * std::sin(2 * kTestPi * h * phase);
    }
  }
  return x;
}

TEST(Vocoder, SizesFollowTheRateAndTheFloor) {
  EXPECT_EQ(qor::vocoder::fft_size(44100), 4096u);
  EXPECT_EQ(qor::vocoder::fft_size(48000), 4096u);
  EXPECT_EQ(qor::vocoder::fft_size(16000), 1024u);
  // Frames are 5 ms apart and the first is at time 0, so one second gives 200 + 1. An empty signal
  // still has that first frame.
  EXPECT_EQ(qor::vocoder::frame_count(44100, 44100), 201u);
  EXPECT_EQ(qor::vocoder::frame_count(44100, 0), 1u);
}

TEST(Vocoder, F0OfSteadyAndGlidingTonesWithinOnePercent) {
  for (double f : {70.0, 110.0, 220.0, 330.5, 600.0}) {
    const auto x = voiced(std::vector<double>(kVoxRate / 2, f));
    const auto f0 = qor::vocoder::estimate_f0(x, kVoxRate);
    // Five frames (25 ms) at each end are left out, where the signal starts and stops. Writing j +
    // 5 < size avoids the unsigned wrap that size - 5 would have on a short result.
    for (std::size_t j = 5; j + 5 < f0.size(); ++j) ASSERT_NEAR(f0[j], f, f * 0.01) << f << " Hz, frame " << j;
  }
  // An octave glide from 150 to 300 Hz over one second.
  std::vector<double> glide(kVoxRate);
  for (std::size_t i = 0; i < glide.size(); ++i) glide[i] = 150 * std::pow(2.0, static_cast<double>(i) / kVoxRate);
  const auto f0 = qor::vocoder::estimate_f0(voiced(glide), kVoxRate);
  for (std::size_t j = 5; j + 5 < f0.size(); ++j) {
    // Frame j is at j × 5 ms, so frame 100 should read 150 × √2, about 212.1 Hz.
    const double truth = 150 * std::pow(2.0, j * 0.005);
    ASSERT_NEAR(f0[j], truth, truth * 0.01) << "frame " << j;
  }
}

// Each part lasts 14700 samples, a third of a second. The checked spans stop short of the changes
// at 0.333 s and 0.667 s, because frames near a change see both sides of it.
TEST(Vocoder, NoiseAndSilenceAreUnvoiced) {
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0, 0.1);
  std::vector<double> x(kVoxRate, 0.0);
  for (std::size_t i = 0; i < 14700; ++i) x[i] = g(rng);               // noise, then
  const auto tone = voiced(std::vector<double>(14700, 200.0));          // a tone, then
  std::copy(tone.begin(), tone.end(), x.begin() + 14700);               // silence
  const auto f0 = qor::vocoder::estimate_f0(x, kVoxRate);
  std::size_t voiced_noise = 0, voiced_silence = 0, unvoiced_tone = 0;
  for (std::size_t j = 0; j < f0.size(); ++j) {
    const double t = j * 0.005;
    // The comparison adds 1 or 0, so each counter holds the number of wrong frames.
    if (t < 0.3) voiced_noise += f0[j] > 0;
    if (t > 0.37 && t < 0.63) unvoiced_tone += f0[j] == 0;
    if (t > 0.72) voiced_silence += f0[j] > 0;
  }
  EXPECT_EQ(voiced_noise, 0u);
  EXPECT_EQ(unvoiced_tone, 0u);
  EXPECT_EQ(voiced_silence, 0u);
}

TEST(Vocoder, ResynthesisOfAnUnchangedAnalysisIsCloseToTheInput) {
  std::vector<double> glide(kVoxRate);
  // Half a sine cycle over the second: F0 rises from 200 to 220 Hz and comes back.
  for (std::size_t i = 0; i < glide.size(); ++i) glide[i] = 200 + 20 * std::sin(kTestPi * i / kVoxRate);
  auto x = voiced(glide);
  std::mt19937 rng(9);
  std::normal_distribution<double> g(0, 0.02);
  for (std::size_t i = 0; i < 8000; ++i) x[i] = g(rng);  // a breathy unvoiced start
  const std::size_t fft = qor::vocoder::fft_size(kVoxRate);
  const auto f0 = qor::vocoder::estimate_f0(x, kVoxRate);
  // The envelope, the aperiodicity and the synthesis must all get the same F0 track and FFT size,
  // since their rows are matched frame by frame and bin by bin.
  const auto env = qor::vocoder::spectral_envelope(x, kVoxRate, f0, fft);
  const auto ap = qor::vocoder::aperiodicity(x, kVoxRate, f0, fft);
  // Written as a conjunction so that a NaN fails as well.
  for (const auto& row : ap)
    for (double v : row) ASSERT_TRUE(v >= 0 && v <= 1);
  const auto y = qor::vocoder::synthesise(f0, env, ap, fft, kVoxRate, x.size());
  ASSERT_EQ(y.size(), x.size());
  double ex = 0, ey = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    ex += x[i] * x[i];
    ey += y[i] * y[i];
  }
  // The energy ratio in decibels: the output may be at most 1 dB louder or quieter overall.
  EXPECT_NEAR(10 * std::log10(ey / ex), 0.0, 1.0) << "the same level";
  // The voiced part frame by frame; the noise by its average spectrum (two
  // draws of noise differ frame by frame however alike they are).
  const std::vector<double> xv(x.begin() + 11025, x.end()), yv(y.begin() + 11025, y.end());
  // The noise ends at sample 8000. Taking samples up to 7000 here and from 11025 above keeps the
  // change from noise to tone out of both measures.
  const std::vector<double> xn(x.begin(), x.begin() + 7000), yn(y.begin(), y.begin() + 7000);
  const double dv = stft_distance_db(xv, yv, kVoxRate), dn = average_spectrum_distance_db(xn, yn, kVoxRate);
  std::printf("vocoder resynthesis: voiced %.2f dB, noise %.2f dB from the input\n", dv, dn);
  EXPECT_LT(dv, 6.0) << "a moving pitch";
  EXPECT_LT(dn, 3.0);
  // A steady vowel comes back closer still.
  const auto steady = voiced(std::vector<double>(kVoxRate / 2, 200.0));
  const auto f0s = qor::vocoder::estimate_f0(steady, kVoxRate);
  const auto ys = qor::vocoder::synthesise(f0s, qor::vocoder::spectral_envelope(steady, kVoxRate, f0s, fft),
                                           qor::vocoder::aperiodicity(steady, kVoxRate, f0s, fft), fft, kVoxRate,
                                           steady.size());
  const double ds = stft_distance_db(steady, ys, kVoxRate);
  std::printf("vocoder resynthesis of a steady vowel: %.2f dB\n", ds);
  EXPECT_LT(ds, 3.0);
  // The resynthesis carries the same pitch.
  const auto f0y = qor::vocoder::estimate_f0(y, kVoxRate);
  std::size_t agree = 0, voiced_frames = 0;
  // Frame 40 is at 0.2 s, just after the noise ends at about 0.18 s.
  for (std::size_t j = 40; j + 5 < f0.size(); ++j) {
    if (f0[j] <= 0) continue;
    ++voiced_frames;
    agree += std::fabs(f0y[j] - f0[j]) < f0[j] * 0.01;
  }
  // With 150 voiced frames, at least 143 must agree. The strict comparison also fails when no
  // frame is voiced, so the test cannot pass on an empty count.
  EXPECT_GT(agree, voiced_frames * 95 / 100);
}

}  // namespace
}  // namespace qor_audio_tool_test
