// Kick-profile: the kick rebuilt from its member layers, its hits, their
// loudness and each member's share of it.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "kick/kick.hpp"

namespace qor::kick {
namespace {

// Adds one faded window [t + from, t + to) into the mask, saturating at 1.
void add_window(Channel& mask, std::int64_t t, std::int64_t from, std::int64_t to, std::int64_t fade) {
  const auto n = static_cast<std::int64_t>(mask.size());
  for (std::int64_t k = t + from; k < t + to; ++k) {
    const std::int64_t i = k - (t + from);
    const std::int64_t j = (t + to - 1) - k;
    // Both ends follow a raised cosine, so the first and the last sample get weight 0. Where the
    // two fades overlap in a short window, the smaller weight holds. A fade of 0 skips both
    // branches and so never divides by zero.
    double v = 1;
    if (i < fade) v = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(fade));
    if (j < fade) {
      v = std::min(v, 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(j) / static_cast<double>(fade)));
    }
    double& m = mask[static_cast<std::size_t>(wrap(k, n))];
    // Close hits have overlapping windows; the limit keeps the mask a gain of at most 1, so the
    // overlap is not boosted.
    m = std::min(m + v, 1.0);
  }
}

}  // namespace

// Cuts the hits out of each member layer, sums them into the kick stems and measures the result.
// It relies on the onsets, member and pure_kick that analyze_layers sets, and writes kel_component
// and share back into the layers for the verdict.
Kick rebuild_kick(Scene& sc) {
  const double fs = sc.fs;
  const auto n = static_cast<std::size_t>(sc.n);
  const std::int64_t fade = ms_frames(fs, 5);
  // The body window opens 5 ms early, which is just the length of the fade, so it is fully open
  // when the hit starts.
  const std::int64_t body_from = ms_frames(fs, -5), body_to = ms_frames(fs, 120);
  // The click window opens only 2 ms early, so with the 5 ms fade its weight is about 0.35 at the
  // onset and 1 from 3 ms after it.
  const std::int64_t click_from = ms_frames(fs, -2), click_to = ms_frames(fs, 15);
  const Chain band = low_band(fs), click = click_band(fs);
  Kick kick;
  kick.stems = {Channel(n, 0.0), Channel(n, 0.0)};
  std::vector<std::int64_t> all;
  std::vector<Stereo> contribution(sc.layers.size());
  for (std::size_t li = 0; li < sc.layers.size(); ++li) {
    const Layer& l = sc.layers[li];
    if (!l.member) continue;
    Channel body(n, 0.0), click_mask(n, 0.0);
    for (std::int64_t t : l.onsets) {
      add_window(body, t, body_from, body_to, fade);
      add_window(click_mask, t, click_from, click_to, fade);
      all.push_back(t);
    }
    auto part = [&](const Channel& ch) {
      Channel out(n);
      if (l.pure_kick) {
        for (std::size_t i = 0; i < n; ++i) out[i] = ch[i] * body[i];
      } else {
        const Channel lo = cyclic(ch, band), cl = cyclic(ch, click);
        // A layer that is not a pure kick may carry other sounds, so only its low band and a short
        // burst of the click band are kept. The click is held by both masks.
        for (std::size_t i = 0; i < n; ++i) out[i] = (lo[i] + cl[i] * click_mask[i]) * body[i];
      }
      return out;
    };
    contribution[li] = {part(l.left), part(l.right)};
    for (std::size_t i = 0; i < n; ++i) {
      kick.stems.left[i] += contribution[li].left[i];
      kick.stems.right[i] += contribution[li].right[i];
    }
  }
  std::sort(all.begin(), all.end());
  const std::int64_t merge = ms_frames(fs, 10);
  for (std::int64_t t : all) {
    // Members that hit together give one kick onset. The distance is taken from the last onset
    // kept, not the last one seen: hits at 0, 8 and 16 ms leave 0 and 16. This needs the sorted
    // order.
    if (kick.onsets.empty() || t > kick.onsets.back() + merge) kick.onsets.push_back(t);
  }
  // Without onsets nothing is measured and dominant is not set; scene_result takes an empty onset
  // list as "no kick".
  if (kick.onsets.empty()) return kick;

  kick.loudness = event_loudness(kfilter(kick.stems, fs), kick.onsets, fs);
  kick.median_lufs = median(kick.loudness);
  kick.power_mean_lufs = power_mean(kick.loudness);
  std::vector<double> power(sc.layers.size(), 0.0);
  double total = 0;
  for (std::size_t li = 0; li < sc.layers.size(); ++li) {
    Layer& l = sc.layers[li];
    if (!l.member) continue;
    const Stereo kwm = kfilter(contribution[li], fs);
    // Power is measured at the common kick onsets, so the shares of the members compare the same
    // moments. kel_component uses the layer's own onsets instead and gives its typical hit.
    power[li] = power_sum(event_loudness(kwm, kick.onsets, fs));
    l.kel_component = l.onsets.empty() ? std::numeric_limits<double>::quiet_NaN()
                                       : median(event_loudness(kwm, l.onsets, fs));
    total += power[li];
  }
  for (std::size_t li = 0; li < sc.layers.size(); ++li) {
    Layer& l = sc.layers[li];
    if (!l.member) continue;
    // Shares are parts of the summed member powers, not of the power of the mixed stems, so they
    // add up to 1 even when members partly cancel each other.
    l.share = total > 0 ? power[li] / total : 0;
    // The first member is taken whatever its share, so dominant is a valid index once there is an
    // onset. On a tie the earlier layer stays.
    if (kick.dominant < 0 || l.share > sc.layers[static_cast<std::size_t>(kick.dominant)].share) {
      kick.dominant = static_cast<int>(li);
    }
  }
  return kick;
}

}  // namespace qor::kick
