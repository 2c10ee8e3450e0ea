#pragma once
// The engine's real output, caught: an ALSA default device that writes what
// the engine plays to a file (float stereo at the engine's rate), and what
// sox reads in that file.
#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "control_fixture.hpp"

namespace file_device {

using namespace control_fixture;

/// An ALSA configuration whose default device writes its samples to `played`.
inline std::string asound_conf(const fs::path& played) {
  return fmt::format(
      "pcm.sink {{\n  type null\n}}\npcm.!default {{\n  type file\n  slave.pcm \"sink\"\n  file \"{}\"\n  format "
      "raw\n}}\n",
      played.string());
}

/// The interleaved stereo samples written to `played` so far.
inline std::vector<float> samples(const fs::path& played) {
  const std::string bytes = slurp(played);
  std::vector<float> s(bytes.size() / 8 * 2);
  if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 4);
  return s;
}

inline constexpr double kScale = 1 << 20;

/// Frame i of the ramp: left (i + 1) / 2^20, right 0.5.
inline std::string ramp_wav(std::size_t frames) {
  std::vector<float> s(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = static_cast<float>(static_cast<double>(i + 1) / kScale);
    s[2 * i + 1] = 0.5f;
  }
  return float_wav(s, 2, 48000);
}

/// The ramp frame that a heard frame played (left over right, so whatever
/// gain both channels took), −1 where the right is silent.
inline double ramp_frame(const std::vector<float>& s, std::size_t f) {
  const float r = s[2 * f + 1];
  return r == 0.0f ? -1.0 : static_cast<double>(s[2 * f]) / r * 0.5 * kScale - 1.0;
}

/// Whether sox runs; where the test command installed it (QOR_REQUIRE_SOX
/// set), a missing one is a failure, not a reason to skip.
inline bool have_sox() {
  const bool there = std::system("sox --version >/dev/null 2>&1") == 0;
  if (!there && std::getenv("QOR_REQUIRE_SOX") != nullptr)
    ADD_FAILURE() << "sox is missing after the test command's set-up";
  return there;
}

/// Runs sox with `args`; what it wrote on both streams.
inline std::string sox(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("sox " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

/// What sox reads in channel `channel` (1 left, 2 right) of `raw` (float
/// stereo at 48 kHz) from frame `from` for `frames`: its "stat" lines by name
/// ("Maximum amplitude", "Rough   frequency"; its frequency guess reads a
/// channel alone).
inline std::map<std::string, double> sox_stat(const fs::path& raw, std::size_t from, std::size_t frames,
                                              int channel = 1) {
  std::map<std::string, double> out;
  std::string text = sox(fmt::format("-t raw -e floating-point -b 32 -c 2 -r 48000 '{}' -n trim {}s {}s remix {} stat",
                                     raw.string(), from, frames, channel));
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    const std::string l = text.substr(at, nl - at);
    at = nl + 1;
    const auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string key = l.substr(0, colon);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    out[key] = std::strtod(l.c_str() + colon + 1, nullptr);
  }
  return out;
}

/// What a frame that was heard carries: the chain's output, a frame the
/// chain did not play (the breaker's held frame, its fades and silence, or
/// the fade and block of silence of a move of the exchange), either of the
/// two (silence where the chain plays silence too), or neither.
enum class Frame { chain, off, either, wrong };

/// How a stretch of what was heard went through a hosted chain.
struct ChainHeard {
  std::size_t heard = 0;  // frames the chain played
  std::size_t runs = 0;   // stretches it did not play
  std::size_t moves = 0;  // of those, ones across which the exchange moved
  std::string fault;      // the first frame that is neither, or heard at the wrong delay
  bool in_run = false;    // the last frame walked is one the chain did not play
};

/// Walks frames [from, to). `kind(f)` tells what frame f carries; for each
/// frame of the chain, `behind(f)` measures how many frames late it is heard
/// (nullopt where the signal cannot tell). A result the child owes may come
/// late on a loaded machine: the device does not wait, so the breaker opens
/// and the chain is not heard for a while, or the exchange moves to run one
/// block more (or less) behind and is heard at that delay from then on. So
/// the delay starts at `late` and may change to another of `delays` only
/// across a stretch the chain did not play (or before the first frame).
/// A walk goes on from `h`, the walk of the frames just before.
template <class Kind, class Behind>
ChainHeard chain_heard(std::size_t from, std::size_t to, std::uint64_t late, std::span<const std::uint64_t> delays,
                       Kind&& kind, Behind&& behind, ChainHeard h = {}, double within = 0.01) {
  bool& in_run = h.in_run;
  bool may_move = true;
  for (std::size_t f = from; f < to; ++f) {
    const Frame k = kind(f);
    if (k == Frame::wrong) {
      h.fault = fmt::format("frame {} is neither the chain's nor a stretch it did not play", f);
      return h;
    }
    if (k == Frame::either) {
      // Neither ends a stretch the chain did not play nor starts one.
      ++h.heard;
      continue;
    }
    if (k == Frame::off) {
      h.runs += in_run ? 0 : 1;
      in_run = may_move = true;
      continue;
    }
    if (const std::optional<double> d = behind(f)) {
      const auto whole = static_cast<std::uint64_t>(std::llround(*d));
      if (whole != late && may_move && std::find(delays.begin(), delays.end(), whole) != delays.end()) {
        late = whole;
        h.moves += in_run ? 1 : 0;
      }
      if (std::abs(*d - static_cast<double>(late)) >= within) {
        h.fault = fmt::format("frame {} is heard {} frames late, not {}", f, *d, late);
        return h;
      }
    }
    in_run = may_move = false;
    ++h.heard;
  }
  return h;
}

/// The lines of the engine's diagnostic logs under `logs` that name `msg`
/// (the plugin host's are written there at debug).
inline std::uint64_t logged(const fs::path& logs, std::string_view msg) {
  const std::string key = fmt::format(R"("msg":"{}")", msg);
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(logs, ec)) {
    if (f.path().extension() != ".log") continue;
    std::istringstream log(slurp(f.path()));
    for (std::string l; std::getline(log, l);) n += l.find(key) != std::string::npos;
  }
  return n;
}

/// The depth changes of the plugin host (each a move of the exchange) in
/// the engine's diagnostic logs under `logs`, written there at debug.
inline std::uint64_t depth_changes_logged(const fs::path& logs) { return logged(logs, "bridge.depthChange"); }

/// The tries a heard stretch gets to play with none of the engine's records
/// (see `Song::Records`) covering it.
inline constexpr int kTries = 5;
/// The readings `calm` takes for a stretch of records standing still: each
/// is a few blocks, and a loaded machine may keep the host late for many.
inline constexpr int kCalmReadings = 40;

/// Frames the chain did not play are no more stretches than the breaker
/// openings `opens` and the moves of the exchange tell, and the chain
/// played at least half of the `checked` frames.
inline void expect_chain_played(const ChainHeard& h, std::uint64_t opens, std::size_t checked) {
  EXPECT_EQ(h.fault, "");
  EXPECT_LE(h.runs, opens + h.moves) << "frames the chain did not play, and no breaker opened for them";
  EXPECT_GE(2 * h.heard, checked) << h.runs << " runs the chain did not play";
}

/// One sine of a mix of sines, as a stretch of what was heard plays it:
/// its amplitude and how many frames late it is heard, modulo its period
/// (a sine of period P heard D frames late is sin(2π (f − D) / P) at the
/// device's frame f, where the clip played sin(2π i / P) at its frame i).
struct Tone {
  double amp = 0, late = 0;
};

/// The least-squares coefficients of `n` basis functions for the left
/// channel over `spans` of frames, `basis(frame, span, out)` giving each
/// frame's values; none when the fit is singular.
template <class Basis>
std::optional<std::vector<double>> least_squares(const std::vector<float>& s,
                                                 std::span<const std::pair<std::size_t, std::size_t>> spans,
                                                 std::size_t n, Basis basis) {
  std::vector<double> m(n * (n + 1), 0.0);  // the normal equations, each row with its right side
  std::vector<double> b(n);
  for (std::size_t span = 0; span < spans.size(); ++span)
    for (std::size_t f = spans[span].first; f < spans[span].second && 2 * f + 1 < s.size(); ++f) {
      basis(f, span, b);
      for (std::size_t r = 0; r < n; ++r) {
        if (b[r] == 0.0) continue;
        for (std::size_t c = 0; c < n; ++c) m[r * (n + 1) + c] += b[r] * b[c];
        m[r * (n + 1) + n] += b[r] * static_cast<double>(s[2 * f]);
      }
    }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t best = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::abs(m[r * (n + 1) + c]) > std::abs(m[best * (n + 1) + c])) best = r;
    for (std::size_t j = 0; j <= n; ++j) std::swap(m[c * (n + 1) + j], m[best * (n + 1) + j]);
    const double p = m[c * (n + 1) + c];
    if (p == 0.0) return std::nullopt;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double q = m[r * (n + 1) + c] / p;
      for (std::size_t j = c; j <= n; ++j) m[r * (n + 1) + j] -= q * m[c * (n + 1) + j];
    }
  }
  std::vector<double> out(n);
  for (std::size_t j = 0; j < n; ++j) out[j] = m[j * (n + 1) + n] / m[j * (n + 1) + j];
  return out;
}

/// The sine a sine and a cosine coefficient of `period` make:
/// a sin + b cos = A sin(w − φ) with φ = 2π D / P.
inline Tone tone_of(double a, double b, double period) {
  double late = std::atan2(-b, a) / (2.0 * M_PI) * period;
  if (late < 0) late += period;
  return {std::hypot(a, b), late};
}

/// The sines of `periods` (in frames, each its own track's) as the left
/// channel of frames [from, from + frames) plays them: the least-squares fit
/// of a sine and a cosine of each period, which tells each track's level and
/// delay apart in the mix of all of them.
inline std::vector<Tone> tones(const std::vector<float>& s, std::size_t from, std::size_t frames,
                               std::span<const double> periods) {
  const std::size_t k = periods.size();
  const std::pair<std::size_t, std::size_t> span{from, from + frames};
  const auto c = least_squares(s, {&span, 1}, 2 * k, [&](std::size_t f, std::size_t, std::vector<double>& b) {
    for (std::size_t j = 0; j < k; ++j) {
      const double w = 2.0 * M_PI * static_cast<double>(f) / periods[j];
      b[2 * j] = std::sin(w);
      b[2 * j + 1] = std::cos(w);
    }
  });
  std::vector<Tone> out(k);
  if (c)
    for (std::size_t j = 0; j < k; ++j) out[j] = tone_of((*c)[2 * j], (*c)[2 * j + 1], periods[j]);
  return out;
}

/// Frames the fit around another track's level change leaves out: the
/// engine's fades (144 frames) and room for where the gap falls on its grid.
inline constexpr std::size_t kChangeGap = 192;

/// Track `j`'s sine over frames [from, from + frames) but the `kChangeGap`
/// frames from `at` on, the other tracks' sines fitted apart before and
/// after the gap (a side shorter than 32 frames is left out too): what the
/// track plays while another one fades or steps inside the stretch, which a
/// fit of steady sines over the whole stretch spreads onto every track.
/// None when less than half the stretch is left or the fit is singular.
inline std::optional<Tone> tone_around(const std::vector<float>& s, std::size_t from, std::size_t frames,
                                       std::span<const double> periods, std::size_t j, std::int64_t at) {
  const auto lo = static_cast<std::int64_t>(from), hi = lo + static_cast<std::int64_t>(frames);
  std::int64_t gap_from = std::clamp(at, lo, hi), gap_to = std::clamp(at + std::int64_t{kChangeGap}, lo, hi);
  if (gap_from - lo < 32) gap_from = lo;
  if (hi - gap_to < 32) gap_to = hi;
  std::vector<std::pair<std::size_t, std::size_t>> sides;
  if (gap_from > lo) sides.emplace_back(from, static_cast<std::size_t>(gap_from));
  if (gap_to < hi) sides.emplace_back(static_cast<std::size_t>(gap_to), from + frames);
  if (2 * ((gap_from - lo) + (hi - gap_to)) < static_cast<std::int64_t>(frames)) return std::nullopt;
  const std::size_t k = periods.size(), n = 2 + 2 * (k - 1) * sides.size();
  const auto c = least_squares(s, sides, n, [&](std::size_t f, std::size_t side, std::vector<double>& b) {
    std::fill(b.begin(), b.end(), 0.0);
    const auto at_f = [&](std::size_t m) { return 2.0 * M_PI * static_cast<double>(f) / periods[m]; };
    b[0] = std::sin(at_f(j));
    b[1] = std::cos(at_f(j));
    for (std::size_t m = 0, col = 2 + 2 * (k - 1) * side; m < k; ++m) {
      if (m == j) continue;
      b[col++] = std::sin(at_f(m));
      b[col++] = std::cos(at_f(m));
    }
  });
  if (!c) return std::nullopt;
  return tone_of((*c)[0], (*c)[1], periods[j]);
}

/// The distance of two delays modulo `period`.
inline double apart(double a, double b, double period) {
  const double d = std::fmod(std::abs(a - b), period);
  return std::min(d, period - d);
}

/// How one track of a mix of sines must be heard at every block: its sine's
/// period, the level and delay it plays at steadily, how far its level may
/// stray (as a factor either way) and its delay (in frames); a track not
/// `judged` is still told apart from the others, but may play anything.
struct TrackRule {
  std::string name;
  double period = 0;
  Tone steady;
  double level_within = 1.1, late_within = 2.0;
  bool judged = true;
};

/// The steady level and delay of every track of `rules` over frames
/// [from, to): each the median over its whole blocks.
inline void steady_tones(const std::vector<float>& s, std::size_t from, std::size_t to, std::size_t block,
                         std::vector<TrackRule>& rules) {
  std::vector<double> periods;
  for (const auto& r : rules) periods.push_back(r.period);
  std::vector<std::vector<Tone>> seen(rules.size());
  for (std::size_t f = from; f + block <= to; f += block) {
    const auto t = tones(s, f, block, periods);
    for (std::size_t j = 0; j < rules.size(); ++j) seen[j].push_back(t[j]);
  }
  for (std::size_t j = 0; j < rules.size() && !seen[j].empty(); ++j) {
    auto& v = seen[j];
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end(), [](const Tone& a, const Tone& b) { return a.amp < b.amp; });
    rules[j].steady.amp = mid->amp;
    std::nth_element(v.begin(), mid, v.end(), [](const Tone& a, const Tone& b) { return a.late < b.late; });
    rules[j].steady.late = mid->late;
  }
}

/// Whether `t` is track `r`'s steady level and delay, within its rule.
inline bool heard_as(const TrackRule& r, const Tone& t) {
  return t.amp <= r.steady.amp * r.level_within && t.amp * r.level_within >= r.steady.amp &&
         apart(t.late, r.steady.late, r.period) <= r.late_within;
}

/// Whether the block at `f` plays track `j` at its steady level and delay
/// once another track's change in it is left out: another track is heard at
/// another level or delay in the block after than in the block before, and
/// with a gap over some place in this block track `j` fits its rule. A
/// track's own stray is not explained away unless it lies within the gap
/// over another's change.
inline bool around_a_change(const std::vector<float>& s, std::size_t f, std::size_t block, std::size_t j,
                            std::span<const double> periods, const std::vector<TrackRule>& rules) {
  if (f < block || 2 * (f + 2 * block) > s.size()) return false;
  const auto before = tones(s, f - block, block, periods), after = tones(s, f + block, block, periods);
  bool changed = false;
  for (std::size_t m = 0; m < rules.size() && !changed; ++m) {
    if (m == j) continue;
    const double high = std::max(before[m].amp, after[m].amp), low = std::min(before[m].amp, after[m].amp);
    // A sine under a thousandth of full scale is silence, whatever delay its fit tells.
    if (high < 1e-3) continue;
    changed = low * rules[m].level_within < high ||
              (low >= 1e-3 && apart(before[m].late, after[m].late, rules[m].period) > rules[m].late_within);
  }
  if (!changed) return false;
  for (auto at = static_cast<std::int64_t>(f) - static_cast<std::int64_t>(kChangeGap) + 8;
       at < static_cast<std::int64_t>(f + block) - 8; at += 8)
    if (const auto t = tone_around(s, f, block, periods, j, at); t && heard_as(rules[j], *t)) return true;
  return false;
}

/// Every track of `rules` judged at every block of frames [from, to): the
/// blocks at which one strays from its steady level or delay, in words
/// (per track: how many of how many, and the first); empty when none. A
/// block in which another track fades or moves is judged around that change
/// (`around_a_change`). `at` names the frame of the request the stretch
/// follows.
inline std::string every_track(const std::vector<float>& s, std::size_t from, std::size_t to, std::size_t block,
                               std::size_t at, const std::vector<TrackRule>& rules) {
  std::vector<double> periods;
  for (const auto& r : rules) periods.push_back(r.period);
  struct Tally {
    std::size_t n = 0, of = 0;
    std::string first;
  };
  std::vector<Tally> tally(rules.size());
  for (std::size_t f = from; f + block <= to && 2 * (f + block) <= s.size(); f += block) {
    const auto t = tones(s, f, block, periods);
    for (std::size_t j = 0; j < rules.size(); ++j) {
      const auto& r = rules[j];
      if (!r.judged) continue;
      ++tally[j].of;
      if (heard_as(r, t[j]) || around_a_change(s, f, block, j, periods, rules)) continue;
      const double off = apart(t[j].late, r.steady.late, r.period);
      if (tally[j].n++ == 0)
        tally[j].first =
            fmt::format("at frame {} ({:+} from the request): level {:.4f}, not {:.4f}; {:.1f} frames off its delay", f,
                        static_cast<std::int64_t>(f) - static_cast<std::int64_t>(at), t[j].amp, r.steady.amp, off);
    }
  }
  std::string out;
  for (std::size_t j = 0; j < rules.size(); ++j)
    if (tally[j].n != 0)
      out += fmt::format("{}{}: {} of {} blocks stray, the first {}", out.empty() ? "" : "; ", rules[j].name,
                         tally[j].n, tally[j].of, tally[j].first);
  return out;
}

#if defined(QOR_ALSA_HAL_LIBRARY)
/// A song on the file device: a new package whose scene "A" plays on deck A,
/// built over the wire by the suite.
class Song : public ::testing::Test {
 protected:
  Song() : Song({}, {}) {}
  /// With `more` arguments and environment for the engine (a plugin host, say).
  Song(const std::vector<std::string>& more, const std::vector<std::pair<std::string, std::string>>& more_env)
      : Song(more, more_env, nullptr) {}
  template <class T>
  static std::vector<T> joined(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)
  /// An engine that runs its plugin host, with the test plugin `bundles`
  /// (names without ".vst3") under its scan root.
  explicit Song(std::initializer_list<std::string_view> bundles) : Song(Plugins{bundles, {}}) {}
  /// The same with `env` for the engine besides.
  struct Plugins {
    std::vector<std::string_view> bundles;
    std::vector<std::pair<std::string, std::string>> env;
  };
  explicit Song(const Plugins& p) : Song({}, p.env, &p.bundles) {}
  static std::vector<std::string> hosted(const fs::path& conf, const fs::path& played,
                                         const std::vector<std::string_view>& bundles) {
    return joined(device(conf, played), plugin_host(conf, &bundles));
  }
  /// A hosted song's set-up, from SetUp: the ZaM bundles `zam` copied under
  /// the scan root (the test skipped where zam-plugins lacks them), the host
  /// child up (its id in `child`), the plug-ins scanned, the host's loads
  /// and depth changes logged at debug, and the package `name` open at 120
  /// bpm with its scene four bars long. The caller returns on a skip or a
  /// fatal failure.
  void hosted_song(const std::vector<std::string>& zam, std::string_view name, pid_t& child) {
    if (!zam.empty() && !zam_installed(zam)) {
      [] { GTEST_SKIP() << "zam-plugins is not installed in " << kZamRoot; }();
      return;
    }
    fs::create_directories(conf.parent_path() / "plugins/VST3");
    for (const auto& b : zam)
      fs::copy(kZamRoot / (b + ".vst3"), conf.parent_path() / "plugins/VST3" / (b + ".vst3"),
               fs::copy_options::recursive);
    const auto up = child_up(core.engine(), {});
    ASSERT_TRUE(up);
    child = *up;
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
    c.ok("system.setLog", R"({"levels":{"bridge":"debug"},"expiresInSec":3600})");
    open(name);
    if (HasFatalFailure()) return;
    c.ok("transport.setBPM", R"({"bpm":120})");
    c.ok("intent.submit",
         fmt::format(R"({{"command":"scene.setLength","params":{{"sceneId":"{}","bars":4}}}})", scene));
  }
#endif
  /// The engine on the file device; with `bundles`, with its plugin host too.
  Song(const std::vector<std::string>& more, const std::vector<std::pair<std::string, std::string>>& more_env,
       const std::vector<std::string_view>* bundles)
      : core{joined(joined(device(conf, played), plugin_host(conf, bundles)), more),
             joined(device_env(conf, bundles != nullptr), more_env), false} {
    // Our test plugins are found only under the scan root, a lab hook.
    if (bundles != nullptr && !bundles->empty()) lab_hook("QOR_LAB_SCAN_ROOT");
  }
  /// The plugin host's arguments, with the test plugin `bundles` copied
  /// under its scan root (beside the device's configuration) first; none
  /// without bundles.
  static std::vector<std::string> plugin_host(const fs::path& conf, const std::vector<std::string_view>* bundles) {
#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)
    if (bundles == nullptr) return {};
    const fs::path root = conf.parent_path() / "plugins";
    for (auto d : {"VST3", "Components"}) fs::create_directories(root / d);
    for (auto b : *bundles) {
      const std::string name = std::string(b) + ".vst3";
      fs::copy(fs::path(QOR_VST3_BUNDLES) / name, root / "VST3" / name, fs::copy_options::recursive);
    }
    return {"--plugin-host", QOR_HOST_CHILD_BIN};
#else
    (void)conf;
    (void)bundles;
    return {};
#endif
  }
  static std::vector<std::pair<std::string, std::string>> device_env(const fs::path& conf, bool scan_root) {
    std::vector<std::pair<std::string, std::string>> env{{"QOR_VHAL_PATH", QOR_ALSA_HAL_LIBRARY},
                                                         {"ALSA_CONFIG_PATH", conf.string()}};
    if (scan_root) env.emplace_back("QOR_LAB_SCAN_ROOT", (conf.parent_path() / "plugins").string());
    return env;
  }
  /// The package named `name` and its scene; call from SetUp.
  void open(std::string_view name) {
    c.ok("project.new",
         fmt::format(R"({{"path":"{}","name":"{}"}})", (core.dir.path / "song.qorproject").string(), name));
    scene = std::string(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    ASSERT_FALSE(scene.empty());
  }
  static std::vector<std::string> device(const fs::path& conf, const fs::path& played) {
    std::ofstream(conf) << asound_conf(played);
    // A render cache beside the device file, for the deck's scene loads.
    return {"--audio-device", "default", "--render-cache", (conf.parent_path() / "render-cache").string()};
  }
  /// Writes `bytes` as a file to import; its path.
  fs::path file(std::string_view name, const std::string& bytes) {
    const fs::path p = out.path / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string quoted(const fs::path& p) { return text_of(Value(p.string())); }
  /// A new track of `in` (the song's scene when empty); its id.
  std::string track(std::string_view name, std::string_view in = {}) {
    return std::string(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"{}"}})", in.empty() ? scene : in, name))
            .get_string()
            .value_or(""));
  }
  void add_clip(const std::string& on, const fs::path& path, double seconds) {
    const Value added = c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":{}}})", on,
                                                          quoted(path), seconds));
    EXPECT_EQ(at(added, "success"), Value(true)) << text_of(added);
  }
  void activate() {
    c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
    ASSERT_TRUE(
        eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  }
  std::uint64_t written() {
    std::error_code ec;
    const auto bytes = fs::file_size(played, ec);
    return ec ? 0 : bytes / 8;
  }
  /// Waits until the device has written `frames` more.
  void hear(std::uint64_t frames) { hear_to(written() + frames); }
  /// Waits until the device has written `frames` in all.
  void hear_to(std::uint64_t frames) {
    ASSERT_TRUE(eventually([&] { return written() >= frames; }, std::chrono::seconds(60))) << "the device stopped";
  }
  /// Activates the scene, plays `frames` and stops; what the device wrote.
  std::vector<float> play_for(std::uint64_t frames) {
    activate();
    c.ok("transport.play");
    hear(frames);
    c.ok("transport.stop");
    return samples(played);
  }
  /// The realtime exchange's counter `name`, as the schedule reports it.
  std::uint64_t exchange(std::string_view name) {
    return at(at(at(c.ok("project.snapshot"), "schedule"), "bridge"), name).get_u64().value_or(0);
  }
  /// The lines of the engine's diagnostic logs that name `msg`.
  std::uint64_t logged(std::string_view msg) { return file_device::logged(core.dir.path / "logs", msg); }
  /// The device's overloads, as the schedule `s` gives them: cycles it would
  /// have played dry (its underruns, and paced cycles that ended after its
  /// buffer ran out). Not the engine's "xrunCount", which also counts each
  /// block that took longer than it lasts: a hold shorter than the device's
  /// buffer makes one of any block it falls in, while the buffer still plays
  /// every frame in time.
  static std::uint64_t overloads(const Value& s) { return at(at(s, "device"), "halOverloads").get_u64().value_or(0); }
  /// The engine's records of what plays otherwise than the song: the
  /// breaker's openings at a late result and the blocks it waited for one
  /// since, the moves of the exchange a block behind (the host's depth
  /// changes, logged at debug) and the device's overloads. A stretch heard
  /// while any moved cannot be judged frame for frame.
  struct Records {
    std::uint64_t opens = 0, waited = 0, moves = 0, overloads = 0;
    bool operator==(const Records&) const = default;
    /// Which records moved since `before`, by how much, for a failure.
    std::string moved_since(const Records& before) const {
      std::string out;
      const auto one = [&](std::string_view name, std::uint64_t from, std::uint64_t to) {
        if (to != from)
          out += fmt::format("{}{} {:+}", out.empty() ? "" : ", ", name, static_cast<std::int64_t>(to - from));
      };
      one("breaker openings", before.opens, opens);
      one("blocks waited", before.waited, waited);
      one("moves of the exchange", before.moves, moves);
      one("device overloads", before.overloads, overloads);
      return out;
    }
  };
  /// The records now, the frames the engine had played when the breaker's
  /// were read, and whether its device runs.
  struct Reading {
    Records records;
    std::uint64_t frame = 0;
    bool running = false;
  };
  Reading read_records() {
    const Value s = at(c.ok("project.snapshot"), "schedule");
    const auto count = [&](std::string_view name) { return at(at(s, "bridge"), name).get_u64().value_or(0); };
    const Records r{count("bridgeBreakerOpens"), count("bridgeLate"), logged("bridge.depthChange"), overloads(s)};
    return {r, at(s, "frame").get_u64().value_or(0), at(s, "deviceRunning") == Value(true)};
  }
  Records records_now() { return read_records().records; }
  /// The records a stretch is judged against, read where every frame it
  /// judges is still to come. The device's file lags what the engine has
  /// played by the device's buffer, and a late result that came before the
  /// reading is still heard after it: the exchange starts again from a
  /// block of silence and fades in. So this returns once the file holds the
  /// frames such a return takes since the reading and `window` more (the
  /// frames before the stretch it judges too), and no record moved
  /// meanwhile; up to kCalmReadings readings, each one that moved counted
  /// in `moved`. A device that does not run plays nothing still to come.
  Records calm(std::uint64_t window = 0, int* moved = nullptr) {
    const std::uint64_t block = at(c.ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
    std::string tries;
    for (int tried = 0; tried < kCalmReadings; ++tried) {
      const Reading r = read_records();
      if (!r.running) return r.records;
      const std::uint64_t from = r.frame + 4 * block + window;
      if (const std::uint64_t now = written(); now < from) hear(from - now);
      if (HasFatalFailure()) return r.records;
      const Records after = records_now();
      if (after == r.records) return r.records;
      tries += fmt::format("; try {}: {}", tried + 1, after.moved_since(r.records));
      if (moved != nullptr) ++*moved;
    }
    ADD_FAILURE() << "the engine played no stretch without a late result, a move of the exchange or an overload in "
                  << kCalmReadings << " tries" << tries;
    return records_now();
  }
  /// What a try of an edit played: the samples, the frame its first
  /// request went out at and the frame its stretch ends at.
  struct Stretch {
    std::vector<float> s;
    std::size_t asked = 0, end = 0;
  };
  /// One try of an edit, read calm with `window` frames still to come
  /// before it: `act` makes the edit and waits until it is taken, `after`
  /// hears what follows it. The samples, or nothing when a record moved
  /// meanwhile (the try is covered) or a fatal failure ended it.
  template <class Act, class After>
  std::optional<Stretch> heard_try(std::uint64_t window, Act&& act, After&& after) {
    const Records late = calm(window);
    if (HasFatalFailure()) return std::nullopt;
    Stretch t;
    t.asked = static_cast<std::size_t>(written());
    act();
    if (HasFatalFailure()) return std::nullopt;
    after();
    if (HasFatalFailure()) return std::nullopt;
    t.end = static_cast<std::size_t>(written());
    if (records_now() != late) return std::nullopt;
    t.s = samples(played);
    return t;
  }
  /// Plays `take`, a try of what the test hears, until a try plays with no
  /// record moving from calm() before it to its end, and `judge`s that one;
  /// up to kTries. A try that fails with no record to explain it stands.
  template <class Take, class Judge>
  void judge_uncovered(Take&& take, Judge&& judge) {
    std::string tries;
    for (int tried = 0; tried < kTries; ++tried) {
      const Records before = calm();
      if (HasFatalFailure()) return;
      take();
      if (HasFatalFailure()) return;
      const Records after = records_now();
      if (after == before) {
        RecordProperty("coveredTries", tried);
        judge();
        return;
      }
      tries += fmt::format("; try {}: {}", tried + 1, after.moved_since(before));
    }
    ADD_FAILURE() << "no try could be heard uncovered by a late result, a move of the exchange or an overload in "
                  << kTries << " tries" << tries;
  }
  /// Holds the plugin host's child `pid` stopped, as a busy machine may
  /// hold it, until `done` holds; then lets it run on.
  template <class Done>
  void hold_child_until(pid_t pid, Done&& done) {
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(core.engine().signal_child(pid, SIGSTOP));
    const bool held = eventually(done, std::chrono::seconds(60));
    ASSERT_TRUE(core.engine().signal_child(pid, SIGCONT));
    ASSERT_TRUE(held) << "what was waited for did not come while the child was stopped";
  }
  /// The same until a result the child owes comes late and the breaker opens.
  void hold_child_until_late(pid_t pid) {
    const std::uint64_t opens = exchange("bridgeBreakerOpens");
    hold_child_until(pid, [&] { return exchange("bridgeBreakerOpens") > opens; });
  }
  /// The first frame at or after `from` whose right channel sounds.
  static std::size_t first_sound(const std::vector<float>& s, std::size_t from = 0) {
    std::size_t f = from;
    while (2 * f + 1 < s.size() && s[2 * f + 1] == 0.0f) ++f;
    return f;
  }

  TempDir out;
  fs::path played = out.path / "played.raw", conf = out.path / "asound.conf";
  Core core;
  Client c{core.port()};
  std::string scene;
};
#endif

}  // namespace file_device
