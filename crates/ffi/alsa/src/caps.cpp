// The nominal configuration of a probed PCM.

#include "caps.hpp"

#include <algorithm>
#include <cmath>

namespace qor_alsa {

bool accepts_rate(const Caps& caps, double rate) {
  // The negated comparison also turns away NaN, and the upper bound keeps the cast to 32 bits
  // below defined.
  if (!(rate >= 1) || rate != std::floor(rate) || rate > 4294967295.0) return false;
  auto r = std::uint32_t(rate);
  if (r < caps.rate_min || r > caps.rate_max) return false;
  if (caps.continuous) return true;
  return std::find(caps.rates.begin(), caps.rates.end(), r) != caps.rates.end();
}

bool accepts_period(const Caps& caps, FrameCount period) {
  return period >= std::max(kMinPeriod, caps.period_min) &&
         period <= std::min(kMaxPeriod, caps.period_max);
}

std::vector<std::pair<double, double>> rate_ranges(const Caps& caps) {
  std::vector<std::pair<double, double>> out;
  if (caps.continuous) {
    // Caps left at their zero defaults give an empty list rather than a range from 0 to 0.
    if (caps.rate_max >= caps.rate_min && caps.rate_max > 0)
      out.emplace_back(double(caps.rate_min), double(caps.rate_max));
    return out;
  }
  for (std::uint32_t r : caps.rates) out.emplace_back(double(r), double(r));
  return out;
}

Choice choose(const Caps& caps) {
  Choice c;
  if (accepts_rate(caps, kPreferredRate)) {
    c.rate = kPreferredRate;
  } else if (!caps.continuous && !caps.rates.empty()) {
    // The taken standard rate nearest to the preferred one (the higher on a tie).
    std::uint32_t best = caps.rates.front();
    // The rates are ascending, so letting an equal distance replace the best is what makes the
    // higher rate win a tie.
    for (std::uint32_t r : caps.rates)
      if (std::fabs(double(r) - kPreferredRate) <= std::fabs(double(best) - kPreferredRate)) best = r;
    c.rate = double(best);
  } else {
    // Reached for a continuous PCM or an empty rate list. The inner max keeps the upper bound from
    // falling below the lower, which std::clamp requires.
    c.rate = std::clamp(kPreferredRate, double(caps.rate_min), double(std::max(caps.rate_min, caps.rate_max)));
  }

  FrameCount lo = std::max(kMinPeriod, caps.period_min);
  FrameCount hi = std::min(kMaxPeriod, caps.period_max);
  // When the PCM's range misses the offered one, clamping is not allowed and the PCM's own minimum
  // wins: with period_min 16384, lo is 16384 and hi 8192, so the period becomes 16384, which
  // accepts_period refuses.
  c.period = lo <= hi ? std::clamp(kPreferredPeriod, lo, hi) : std::max(caps.period_min, FrameCount(1));

  if (kPreferredChannels >= caps.channels_min && kPreferredChannels <= caps.channels_max)
    c.channels = kPreferredChannels;
  else
    c.channels = std::max<ChannelCount>(caps.channels_min, 1);

  c.format = caps.formats.empty() ? SampleFormat::None : caps.formats.front();
  return c;
}

}  // namespace qor_alsa
