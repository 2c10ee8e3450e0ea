// Kick-profile: each layer by itself (hits on the sixteenth-note grid, their
// decay, beat and pitch) and how kick-like its labels and sound make it.
#include <algorithm>
#include <cmath>

#include "kick/kick.hpp"

namespace qor::kick {
namespace {

// Both constants are ratios of mean squares, so 10 dB is a factor of 10 here and not of 20 as for
// amplitudes.
constexpr double kRise = 3.9810717055349722;    // 10^0.6: a 6 dB rise
constexpr double kDown12 = 0.06309573444801933;  // 10^-1.2: 12 dB down

struct Hit {
  std::int64_t t;
  double post;
};

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// Window lengths in frames, worked out once per scene. w1 and w5 are the steps of scanning loops,
// so they are held at 1 or more: a step of 0 at a very low rate would never end the loop.
struct Windows {
  std::int64_t w1, w2, w5, w10, w15, w20, w30, half;
  explicit Windows(double fs)
      : w1(std::max<std::int64_t>(1, ms_frames(fs, 1))),
        w2(ms_frames(fs, 2)),
        w5(std::max<std::int64_t>(1, ms_frames(fs, 5))),
        w10(ms_frames(fs, 10)),
        w15(ms_frames(fs, 15)),
        w20(ms_frames(fs, 20)),
        w30(ms_frames(fs, 30)),
        half(ms_frames(fs, 500)) {}
};

// Looks for one hit around each sixteenth-note step. The loudness of the 20 ms after a candidate
// is divided by that of the stretch from 30 to 2 ms before it, and the candidate with the greatest
// rise within 15 ms of the grid is kept if it rises by 6 dB or more.
std::vector<Hit> find_hits(const Scene& sc, const MeanSquare& low, const Windows& w) {
  std::vector<Hit> hits;
  const int steps = sc.bars * sc.qn_per_bar * 4;
  for (int h = 0; h < steps; ++h) {
    const auto pos = static_cast<std::int64_t>(std::round(sc.spq * h * 0.25));
    double best = 0;
    Hit kept{0, 0};
    // Candidates are not wrapped, so a hit around step 0 can have a negative time. MeanSquare
    // wraps such a range itself, and code that needs a position inside the loop must call wrap.
    for (std::int64_t t = pos - w.w15; t <= pos + w.w15; t += w.w1) {
      const double post = low(t, t + w.w20);
      // The tiny term keeps the division defined after digital silence. If post is zero as well
      // the ratio is 0, best stays 0 and the step yields no hit.
      const double pre = low(t - w.w30, t - w.w2) + 1e-20;
      const double ratio = post / pre;
      // The strict comparison keeps the earliest of equal candidates.
      if (ratio > best) {
        best = ratio;
        kept = {t, post};
      }
    }
    if (best >= kRise) hits.push_back(kept);
  }
  return hits;
}

// The block means of the low band at one eighth of the rate, over [a, b) ms
// after the onset.
std::vector<double> blocks(const Channel& low, std::int64_t t, double fs, double a_ms, double b_ms) {
  const auto n = static_cast<std::int64_t>(low.size());
  std::vector<double> out;
  for (std::int64_t s = t + ms_frames(fs, a_ms), stop = t + ms_frames(fs, b_ms); s < stop; s += 8) {
    double sum = 0;
    for (std::int64_t k = 0; k < 8; ++k) sum += low[static_cast<std::size_t>(wrap(s + k, n))];
    out.push_back(sum * 0.125);
  }
  return out;
}

struct Period {
  std::int64_t lag = 0;
  double r = 0;
};

// Finds the lag at which v best matches itself, by correlation normalised with the energy of both
// overlapping parts, so a decaying tone still scores near 1. Lags stay below half the length,
// which leaves more than half of v to compare. Only a positive r is taken, so lag 0 in the result
// means that no period was found.
Period best_period(const std::vector<double>& v, std::int64_t min_lag, std::int64_t max_lag) {
  Period best;
  const auto len = static_cast<std::int64_t>(v.size());
  for (std::int64_t lag = min_lag; lag < len / 2 && lag <= max_lag; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (std::int64_t i = 0; i + lag < len; ++i) {
      const double x = v[static_cast<std::size_t>(i)], y = v[static_cast<std::size_t>(i + lag)];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const double r = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0;
    if (r > best.r) best = {lag, r};
  }
  return best;
}

// Prior belief that the layer is a kick. A role that is set decides alone, even an unknown one,
// which keeps 0.2; the category counts only when the role is empty.
double role_prior(const Layer& l) {
  const std::string role = lower_ascii(l.role), category = lower_ascii(l.category), family = lower_ascii(l.family), name = lower_ascii(l.name);
  double p = 0.2;
  if (!role.empty()) {
    if (role == "kick" || role == "kicks") {
      p = 0.9;
    } else if (role == "808" || role == "808s" || role == "drums") {
      p = 0.6;
    } else if (role == "perc") {
      p = 0.3;
    } else if (role == "bass") {
      p = 0.1;
    }
  } else if (category == "perc") {
    p = 0.3;
  } else if (category == "drums") {
    p = 0.5;
  } else if (category == "bass") {
    p = 0.1;
  }
  // The cap comes before the name and MIDI rules, so these can lift the value again: role kick
  // with family harmonic and "kick" in the name goes from 0.9 to 0.15 and then to 0.7.
  if (family == "harmonic" && p > 0.15) p = 0.15;
  if (contains(name, "kick") || contains(name, "bass drum")) p = std::max(p, 0.7);
  if (l.has_midi && !l.midi_onsets_qn.empty()) p = std::max(p, 0.85);
  return p;
}

// The first matching rule wins, so the order matters. A kick role, MIDI onsets or a kick-like name
// all come before the rules for non-kick, and a layer with role bass that is named "Kick" is
// therefore classed as kick.
std::string class_of(const Layer& l) {
  const std::string role = lower_ascii(l.role), category = lower_ascii(l.category), family = lower_ascii(l.family), name = lower_ascii(l.name);
  if (role == "808" || role == "kick" || role == "808s" || role == "kicks" || role == "drums") return "kick";
  if (l.has_midi && !l.midi_onsets_qn.empty()) return "kick";
  if (contains(name, "kick") || contains(name, "bass drum")) return "kick";
  if (!role.empty() && role != "unclassified") return "non-kick";
  if (family == "harmonic") return "non-kick";
  if (!category.empty() && category != "perc" && category != "drums" && category != "other") return "non-kick";
  return "unlabeled";
}

// Everything but the hits, from the layer's onsets.
void judge(Layer& l, const Scene& sc, const MeanSquare& low, const Windows& w) {
  const std::int64_t n = sc.n;
  const std::size_t count = l.onsets.size();
  std::size_t percussive = 0, on_beat = 0, tonal = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t t = l.onsets[i];
    // The layer is a loop, so the last hit is followed by the first one of the next round. A
    // single hit gets a gap of the full loop length n.
    const std::int64_t next = i + 1 < count ? l.onsets[i + 1] : l.onsets[0] + n;
    const std::int64_t win = std::min(w.half, next - t);
    double peak = 0;
    // The peak is sought over windows that start up to 30 ms after the hit, since a low-band hit
    // may need some time to reach full level.
    for (std::int64_t e = t; e <= t + w.w30; e += w.w5) peak = std::max(peak, low(e, e + w.w10));
    std::int64_t decay = 0;
    if (peak > 0) {
      // With the next hit this close, not even the first search window fits before it, so the
      // whole gap is taken as the decay.
      if (t + win < t + w.w30 + w.w10) {
        decay = win;
      } else {
        // Steps on by 5 ms until a 10 ms window is 12 dB below the peak. If none is found before
        // the next hit or the 500 ms limit, the decay is set to that limit, so a sustained note
        // reads 500 ms and fails the 250 ms test below.
        for (std::int64_t e = t + w.w30;;) {
          if (low(e, e + w.w10) <= peak * kDown12) {
            decay = e - t;
            break;
          }
          e += w.w5;
          if (e + w.w10 > t + win) {
            decay = win;
            break;
          }
        }
      }
    }
    const double ms = static_cast<double>(decay) * 1000.0 / sc.fs;
    l.decays_ms.push_back(ms);
    if (ms <= 250) ++percussive;
    // The position in quarter notes; its distance from the nearest whole one is turned back into
    // frames, so the tolerance is 15 ms at any tempo.
    const double q = static_cast<double>(wrap(t, n)) / sc.spq;
    if (sc.spq * std::fabs(q - std::round(q)) <= static_cast<double>(w.w15)) ++on_beat;
    if (tonal_onset(l.low, t, next, sc.fs)) ++tonal;
  }
  if (count > 0) {
    l.percussive = static_cast<double>(percussive) / static_cast<double>(count);
    l.on_beat = static_cast<double>(on_beat) / static_cast<double>(count);
    l.tonal = static_cast<double>(tonal) / static_cast<double>(count);
  }
  // One hit per bar is enough for full presence, which is then scaled by the part of the hits that
  // lie on a beat.
  l.presence = std::min(static_cast<double>(count) / sc.bars, 1.0) * l.on_beat;
  // The weights add up to 1. A low_share of 0.2, percussive 1 and presence 0.5 give 0.125 + 0.45 +
  // 0.15 = 0.725. Fewer than two hits count as no evidence.
  l.evidence = count >= 2 ? 0.25 * std::min(l.low_share / 0.4, 1.0) + 0.45 * l.percussive + 0.3 * l.presence : 0;
  if (l.has_midi && !l.midi_onsets_qn.empty()) {
    std::size_t met = 0;
    for (double m : l.midi_onsets_qn) {
      const auto at = static_cast<std::int64_t>(std::round(sc.spq * m));
      for (std::int64_t t : l.onsets) {
        const std::int64_t d = wrap(t - at, n);
        // Distance around the loop, so a hit just before the end meets a MIDI note at 0: with d =
        // n - 20 the result is 20.
        if (std::min(d, n - d) <= w.w15) {
          ++met;
          break;
        }
      }
    }
    l.midi_coincidence = static_cast<double>(met) / static_cast<double>(l.midi_onsets_qn.size());
    // MIDI agreement takes a fifth of the score and the sound keeps the rest: 0.725 with full
    // coincidence becomes 0.2 + 0.58 = 0.78.
    l.evidence = 0.2 * l.midi_coincidence + 0.8 * l.evidence;
  }
  l.prior = role_prior(l);
  l.class_label = class_of(l);
  if (l.class_label == "kick") {
    l.member = l.evidence >= 0.4 && count >= 2;
  } else if (l.class_label == "unlabeled") {
    // With no label to support it, the layer has to meet a stricter test: a loop, higher evidence
    // and mostly non-tonal hits. For a non-kick class this chain leaves member as it was.
    l.member = count >= 2 && l.is_loop && l.evidence >= 0.7 && l.tonal < 0.5;
  }
  const std::string role = lower_ascii(l.role);
  // This flag makes rebuild_kick keep the full band of the layer. A prior of 0.85 is reached
  // through a kick role or MIDI onsets, not by the name alone.
  l.pure_kick = l.member && (role == "kick" || role == "kicks" || l.prior >= 0.85) && l.percussive >= 0.5;
}

}  // namespace

// A hit is tonal when its early and late parts both repeat with nearly the same period, between
// about 30 and 150 Hz, and the late part has not died away. A drum whose pitch drops fails because
// the two lags differ by more than 6 percent.
bool tonal_onset(const Channel& low, std::int64_t onset, std::int64_t next, double fs) {
  const double gap_ms = static_cast<double>(next - onset) * 1000.0 / fs;
  if (gap_ms < 72) return false;
  std::vector<double> head, tail;
  // The limits leave the tail as long as the head at least: a gap of 132 ms gives a tail from 70
  // to 130 ms, and one of 72 ms gives 40 to 70 ms. Ending 2 ms early keeps the next attack out.
  if (gap_ms >= 132) {
    head = blocks(low, onset, fs, 5, 65);
    tail = blocks(low, onset, fs, 70, std::min(gap_ms - 2, 130.0));
  } else {
    head = blocks(low, onset, fs, 5, 35);
    tail = blocks(low, onset, fs, 40, gap_ms - 2);
  }
  double ea = 0, eb = 0;
  for (double v : head) ea += v * v;
  for (double v : tail) eb += v * v;
  // The blocks run at fs / 8, so a period is fs * 0.125 / f blocks. At 48000 Hz this gives lags
  // from 40 (150 Hz) to 200 (30 Hz).
  const auto min_lag = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(fs * 0.125 / 150)));
  const auto max_lag = static_cast<std::int64_t>(std::ceil(fs * 0.125 / 30));
  if (max_lag < min_lag) return false;
  const Period a = best_period(head, min_lag, max_lag);
  const Period b = best_period(tail, min_lag, max_lag);
  return a.lag != 0 && b.lag != 0 && ea > 0 && a.r >= 0.6 && b.r >= 0.6 && eb >= ea * kDown12 &&
         std::fabs(static_cast<double>(a.lag) / static_cast<double>(b.lag) - 1) <= 0.06;
}

// Fills in the layers in two passes, because the level a hit must reach depends on the loudest hit
// of the whole scene. It appends to onsets and decays_ms, so it expects both to be empty, and it
// must run before rebuild_kick, which reads left, right, onsets and member.
void analyze_layers(Scene& sc) {
  const Windows w(sc.fs);
  const Chain band = low_band(sc.fs);
  std::vector<std::vector<Hit>> hits;
  std::vector<MeanSquare> lows;
  double scene_max = 0;
  for (Layer& l : sc.layers) {
    Stereo s = read_stem(l.path, l, sc.fs, sc.n);
    l.left = std::move(s.left);
    l.right = std::move(s.right);
    Channel mono(l.left.size());
    double mono_energy = 0, low_energy = 0;
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (l.left[i] + l.right[i]) * 0.5;
    l.low = cyclic(mono, band);
    for (std::size_t i = 0; i < mono.size(); ++i) {
      mono_energy += mono[i] * mono[i];
      low_energy += l.low[i] * l.low[i];
    }
    // The part of the mono energy that lies in the low band; a silent stem gets 0 rather than a
    // division by zero.
    l.low_share = mono_energy > 0 ? low_energy / mono_energy : 0;
    lows.emplace_back(l.low);
    hits.push_back(find_hits(sc, lows.back(), w));
    for (const Hit& h : hits.back()) scene_max = std::max(scene_max, h.post);
  }
  for (std::size_t i = 0; i < sc.layers.size(); ++i) {
    Layer& l = sc.layers[i];
    for (const Hit& h : hits[i]) {
      // Drops hits more than 30 dB below the loudest one in the scene, such as bleed or noise that
      // rises by 6 dB but can't be heard beside the rest.
      if (h.post >= 0.001 * scene_max) l.onsets.push_back(h.t);
    }
    l.audible = !l.onsets.empty();
    judge(l, sc, lows[i], w);
  }
}

}  // namespace qor::kick
