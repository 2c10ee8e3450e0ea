#pragma once
// What a PCM accepts and what the library chooses to run it at.
//
// The probe fills `Caps` from the PCM's hardware parameter space; `choose`
// turns it into the nominal configuration the device reports. Pure values:
// any thread.

#include "convert.hpp"
#include "qor_ffi/stream_defaults.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace qor_alsa {

inline constexpr double kPreferredRate = qor_ffi::stream::kDefaultRate;
inline constexpr FrameCount kPreferredPeriod = qor_ffi::stream::kDefaultBlockFrames;
inline constexpr ChannelCount kPreferredChannels = 2;
/// The range of periods the library offers, whatever larger range a PCM takes.
inline constexpr FrameCount kMinPeriod = 16;
inline constexpr FrameCount kMaxPeriod = 8192;
/// Periods in the PCM's buffer.
inline constexpr std::uint32_t kPeriods = 3;
/// Rates tried one by one when the PCM does not take every rate of its range.
inline constexpr std::uint32_t kStandardRates[] = {8000,  11025, 16000, 22050, 32000,  44100,
                                                   48000, 88200, 96000, 176400, 192000};

struct Caps {
  std::uint32_t rate_min = 0, rate_max = 0;
  /// Every rate between the two (a plugin that resamples or takes anything).
  bool continuous = false;
  /// The standard rates the PCM took, ascending (used when not continuous).
  std::vector<std::uint32_t> rates;
  ChannelCount channels_min = 0, channels_max = 0;
  FrameCount period_min = 0, period_max = 0;
  /// Formats of kFormatPreference the PCM takes, in that order.
  std::vector<SampleFormat> formats;
  /// When `formats` is empty, the PCM's first format as it would be described:
  /// its bits and whether it is float, big-endian or a non-linear code.
  std::uint32_t other_bits = 0;
  bool other_float = false, other_big_endian = false, other_linear = true;
};

struct Choice {
  double rate = kPreferredRate;
  FrameCount period = kPreferredPeriod;
  ChannelCount channels = kPreferredChannels;
  SampleFormat format = SampleFormat::None;
};

/// The nominal configuration for a PCM with these capabilities.
Choice choose(const Caps& caps);
/// Whether the PCM takes this rate exactly.
bool accepts_rate(const Caps& caps, double rate);
/// Whether the PCM takes this period and it lies within the offered range.
bool accepts_period(const Caps& caps, FrameCount period);
/// The rates as (minimum, maximum) ranges: one range when continuous, else
/// one point range per standard rate taken.
std::vector<std::pair<double, double>> rate_ranges(const Caps& caps);

}  // namespace qor_alsa
