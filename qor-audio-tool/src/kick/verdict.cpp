// Kick-profile: the verdict on the rebuilt kick, the mix meters and the
// scene's result object.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kick/kick.hpp"
#include "qor_audio_tool/json_out.hpp"
#include "qor_audio_tool/wav.hpp"

namespace qor::kick {
namespace {

using json_out::round_to;
using nlohmann::json;

// Also used as the "no value" mark in layer_object, for a layer without decays or one that is not
// a member.
constexpr double kInf = std::numeric_limits<double>::infinity();

// c starts at full confidence and is lowered by factors. Reasons explain the identification score,
// while caveats only describe the kick and never change c.
struct Confidence {
  double c = 1.0;
  std::vector<std::string> reasons, caveats;
};

// Σ over kick onsets of a low band's mean square over the hit window.
double hit_energy(const MeanSquare& low, const std::vector<std::int64_t>& onsets, std::int64_t from, std::int64_t to) {
  double e = 0;
  for (std::int64_t t : onsets) e += low(t + from, t + to);
  return e;
}

// The low bands are added sample by sample before their energy is taken, so layers that cancel or
// reinforce each other count as they would in the mix. Every low must have sc.n samples.
Channel sum_lows(const Scene& sc, bool members_only) {
  Channel s(static_cast<std::size_t>(sc.n), 0.0);
  for (const Layer& l : sc.layers) {
    if (members_only && !l.member) continue;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] += l.low[i];
  }
  return s;
}

// Rates a kick that was found and writes share_explained and masking_db into out. It needs at
// least one kick onset, since kick.dominant is used as an index. The penalties multiply: few
// onsets, bass on the kick and an ambiguous loop together give 0.7 * 0.6 * 0.8 = 0.336.
Confidence judge_kick(const Scene& sc, const Kick& kick, json& out) {
  Confidence conf;
  const double fs = sc.fs;
  const std::int64_t from = ms_frames(fs, -5), to = ms_frames(fs, 80), w15 = ms_frames(fs, 15);
  const std::size_t count = kick.onsets.size();
  if (count < 8) {
    conf.reasons.push_back("few kick onsets (" + std::to_string(count) + ")");
    conf.c = 0.7;
  }
  const double ek = hit_energy(MeanSquare(sum_lows(sc, true)), kick.onsets, from, to);
  const double ea = hit_energy(MeanSquare(sum_lows(sc, false)), kick.onsets, from, to);
  // Cancellation can make the members alone stronger than the full sum, so the ratio is capped at
  // 1 and the masking is then 0. With ek = 0.25 and ea = 1 the share is 0.25 and the masking 6.02
  // dB.
  out["share_explained"] = round_to(ea > 0 ? std::min(ek / ea, 1.0) : 1.0, 3);
  const double masking = (ek > 0 && ek < ea) ? 10 * std::log10(ea / ek) : 0.0;
  out["masking_db"] = round_to(masking, 2);

  // Picks the non-member with the most low energy during the kick hits. The index stays -1 if
  // there is none or all are silent there.
  int bass = -1;
  double eb_best = 0;
  for (std::size_t i = 0; i < sc.layers.size(); ++i) {
    const Layer& l = sc.layers[i];
    if (l.member) continue;
    const double eb = hit_energy(MeanSquare(l.low), kick.onsets, from, to);
    if (eb > eb_best) {
      eb_best = eb;
      bass = static_cast<int>(i);
    }
  }
  bool bass_on_kick = false;
  if (bass >= 0) {
    const Layer& b = sc.layers[static_cast<std::size_t>(bass)];
    // Only a layer with short hits and at least half the members' energy is checked further; a
    // sustained bass is left to the masking test below.
    if (b.percussive >= 0.5 && eb_best >= 0.5 * ek) {
      std::size_t met = 0;
      for (std::int64_t t : kick.onsets) {
        for (std::int64_t o : b.onsets) {
          const std::int64_t d = wrap(t - o, sc.n);
          // The shorter way around the loop, so hits on either side of the loop point can meet.
          if (std::min(d, sc.n - d) <= w15) {
            ++met;
            break;
          }
        }
      }
      // Three quarters of the kick onsets must be met, for instance 6 of 8. The bass may then be
      // part of the kick sound, which is why this lowers the score.
      bass_on_kick = static_cast<double>(met) >= 0.75 * static_cast<double>(count);
    }
  }
  if (bass_on_kick) {
    conf.reasons.push_back("bass on kick onsets");
    conf.c *= 0.6;
  } else if (masking >= 3.0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "sustained low end under the kick (masking %.1f dB)", masking);
    conf.caveats.push_back(buf);
  }
  const Layer& d = sc.layers[static_cast<std::size_t>(kick.dominant)];
  if (d.class_label == "unlabeled") {
    conf.caveats.push_back("kick from an audio loop");
    // The loop already passed 0.7 evidence to become a member; between that and 0.85 it is still
    // treated as doubtful.
    if (d.evidence < 0.85) {
      conf.reasons.push_back("kick from an audio loop (ambiguous)");
      conf.c *= 0.8;
    }
  }
  const std::string role = lower_ascii(d.role);
  if (role == "808" || role == "808s" || d.percussive < 0.5) conf.caveats.push_back("808 / tonal tail in the kick");
  if (!kick.loudness.empty()) {
    const double spread = kick.power_mean_lufs - kick.median_lufs;
    // A few loud hits raise the power mean far more than the median, so a gap above 3 dB shows
    // uneven hits. The finite check covers silent hits, where the difference can be NaN.
    if (std::isfinite(spread) && spread > 3) conf.caveats.push_back("uneven kick hits");
  }
  if (sc.nonlinear_after_kick) conf.caveats.push_back("processing after the kick (bus FX / master)");
  return conf;
}

// Tells a scene with no candidate, which keeps full confidence, from one where a layer that isn't
// classed as non-kick has at least two hits, half or more of them short, yet did not become a
// member.
Confidence judge_no_kick(const Scene& sc) {
  Confidence conf;
  const bool possible = std::any_of(sc.layers.begin(), sc.layers.end(), [](const Layer& l) {
    return l.class_label != "non-kick" && l.audible && l.percussive >= 0.5 && l.onsets.size() >= 2;
  });
  if (possible) {
    conf.reasons.push_back("possible kick not attributed");
    conf.c = 0.6;
  } else {
    conf.reasons.push_back("no kick detected");
  }
  return conf;
}

json kel_block(const Kick& kick) {
  return {{"median", round_to(kick.median_lufs, 2)}, {"power_mean", round_to(kick.power_mean_lufs, 2)}};
}

// The report entry for one layer, with the terms behind its evidence so that the decision can be
// followed. A negative midi_coincidence means that no comparison was made and is written as null,
// unlike 0, where no note was met.
json layer_object(const Layer& l) {
  const double decay = l.decays_ms.empty() ? kInf : median(l.decays_ms);
  return {{"track_id", l.track_id},
          {"class", l.class_label},
          {"loop", l.is_loop},
          {"prior", round_to(l.prior, 3)},
          {"evidence", round_to(l.evidence, 3)},
          {"member", l.member},
          {"pure_kick", l.pure_kick},
          {"audible", l.audible},
          {"share", round_to(l.share, 3)},
          {"kel_component", l.member ? round_to(l.kel_component, 2) : kInf},
          {"terms",
           {{"percussive", round_to(l.percussive, 3)},
            {"low_share", round_to(l.low_share, 3)},
            {"presence", round_to(l.presence, 3)},
            {"on_beat", round_to(l.on_beat, 3)},
            {"tonal", round_to(l.tonal, 3)},
            {"onsets", l.onsets.size()},
            {"decay_ms_median", round_to(decay, 2)},
            {"midi_coincidence", l.midi_coincidence < 0 ? json(nullptr) : json(round_to(l.midi_coincidence, 3))}}}};
}

// The sum over layers of one render each (cold start or tail), as long as
// the longest.
Stereo sum_renders(const Scene& sc, bool cold) {
  Stereo sum;
  for (const Layer& l : sc.layers) {
    // Passing 0 frames keeps the full length of each render, which need not match the loop.
    // Shorter ones count as silence after their end.
    const Stereo s = read_stem(cold ? l.cold_path : l.tail_path, l, sc.fs, 0);
    if (s.left.size() > sum.left.size()) {
      sum.left.resize(s.left.size(), 0.0);
      sum.right.resize(s.right.size(), 0.0);
    }
    for (std::size_t i = 0; i < s.left.size(); ++i) {
      sum.left[i] += s.left[i];
      sum.right[i] += s.right[i];
    }
  }
  return sum;
}

}  // namespace

// Makes a file name from the scene id and remembers it, so different ids don't share a file. "a/b"
// and "a b" both become a_b; the one that comes second gets eight digits of its hash added. Asking
// again for the same id gives the same name.
std::string KickNames::path_for(const std::string& scene_id) {
  std::string base = scene_id;
  for (char& c : base) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!keep) c = '_';
  }
  std::string name = base + ".kick.wav";
  for (const auto& [file, id] : used_) {
    if (file == name && id != scene_id) {
      Sha256 h;
      h.update(scene_id.data(), scene_id.size());
      name = base + "-" + h.hex().substr(0, 8) + ".kick.wav";
      break;
    }
  }
  used_.emplace_back(name, scene_id);
  return folder_ + "/" + name;
}

// Builds the result object for one scene. It comes last, after analyze_layers and rebuild_kick,
// because it reads the stems, onsets, shares and flags that they leave in sc and kick.
json scene_result(const Scene& sc, const Kick& kick, const std::string& inputs_hash, KickNames& names) {
  const bool no_kick = kick.onsets.empty();
  json out = {{"version", "kp-2"}, {"scene_id", sc.id}, {"inputs_hash", inputs_hash}, {"no_kick", no_kick}};
  Confidence conf;
  if (no_kick) {
    conf = judge_no_kick(sc);
    out["kel"] = nullptr;
    out["kick_layers"] = json::array();
    out["dominant_track_id"] = nullptr;
  } else {
    // judge_kick adds its own fields to out, so share_explained and masking_db appear only when
    // there is a kick.
    conf = judge_kick(sc, kick, out);
    out["kel"] = kel_block(kick);
    json members = json::array();
    for (const Layer& l : sc.layers) {
      if (l.member) members.push_back({{"track_id", l.track_id}, {"share", round_to(l.share, 3)}});
    }
    out["kick_layers"] = std::move(members);
    out["dominant_track_id"] = sc.layers[static_cast<std::size_t>(kick.dominant)].track_id;
  }
  const double c = round_to(conf.c, 3);
  out["confidence"] = {{"identification", c}, {"value", c}, {"reasons", conf.reasons}, {"caveats", conf.caveats}};

  Stereo mix{Channel(static_cast<std::size_t>(sc.n), 0.0), Channel(static_cast<std::size_t>(sc.n), 0.0)};
  for (const Layer& l : sc.layers) {
    for (std::size_t i = 0; i < mix.left.size(); ++i) {
      mix.left[i] += l.left[i];
      mix.right[i] += l.right[i];
    }
  }
  // Two passes play the loop twice, so the peaks and short-term loudness take in the join, and a
  // scene of 1.5 seconds or more gets a short-term value.
  const Metered m = meter(mix, sc.fs, 2);
  json peaks = {{"true_peak_dbtp", round_to(m.true_peak_dbtp, 2)}, {"sample_peak_dbfs", round_to(m.sample_peak_dbfs, 2)}};
  // The edges are measured only if every layer has the render, since a sum with some layers left
  // out would give peaks that are too low.
  const bool all_cold = std::all_of(sc.layers.begin(), sc.layers.end(), [](const Layer& l) { return !l.cold_path.empty(); });
  const bool all_tail = std::all_of(sc.layers.begin(), sc.layers.end(), [](const Layer& l) { return !l.tail_path.empty(); });
  if (all_cold || all_tail) {
    double tp = -kInf, sp = -kInf;
    if (all_cold) {
      const Metered e = meter(sum_renders(sc, true), sc.fs, 1);
      tp = e.true_peak_dbtp;
      sp = e.sample_peak_dbfs;
    }
    if (all_tail) {
      const Stereo tail = sum_renders(sc, false);
      // The tail is put after one round of the mix, so that peaks across the point where the loop
      // stops are measured too.
      Stereo edge = mix;
      edge.left.insert(edge.left.end(), tail.left.begin(), tail.left.end());
      edge.right.insert(edge.right.end(), tail.right.begin(), tail.right.end());
      const Metered e = meter(edge, sc.fs, 1);
      // The higher of the two edge peaks is reported; starting from minus infinity lets either one
      // stand alone.
      tp = std::max(tp, e.true_peak_dbtp);
      sp = std::max(sp, e.sample_peak_dbfs);
    }
    peaks["edges"] = {{"true_peak_dbtp", round_to(tp, 2)}, {"sample_peak_dbfs", round_to(sp, 2)}};
  }
  out["peaks"] = std::move(peaks);
  out["loudness"] = {{"integrated_lufs", round_to(m.integrated_lufs, 2)},
                     {"short_term_max_lufs", round_to(m.short_term_max_lufs, 2)}};
  out["nonlinear_after_kick"] = sc.nonlinear_after_kick;
  json layers = json::array();
  for (const Layer& l : sc.layers) layers.push_back(layer_object(l));
  out["layers"] = std::move(layers);
  out["kick_onsets"] = kick.onsets.size();
  // The stems are written as interleaved stereo only if output is enabled and a kick exists. The
  // kick_wav key is set after the write, so it is absent in the other cases.
  if (names.enabled() && !no_kick) {
    std::vector<float> samples(2 * kick.stems.left.size());
    for (std::size_t i = 0; i < kick.stems.left.size(); ++i) {
      samples[2 * i] = static_cast<float>(kick.stems.left[i]);
      samples[2 * i + 1] = static_cast<float>(kick.stems.right[i]);
    }
    const std::string path = names.path_for(sc.id);
    wav::write_atomic(path, samples, static_cast<std::uint32_t>(sc.fs), 2, 0, true);
    out["kick_wav"] = path;
  }
  return out;
}

}  // namespace qor::kick
