// The master command: measure, search the gain, limit, render, check what was
// written and correct, then report.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "common.hpp"
#include "qor_audio_tool/commands.hpp"
#include "qor_audio_tool/master.hpp"

namespace qor::cmd {
namespace {

using json_out::round_to;
using nlohmann::json;

// Brings a file to a target loudness while holding its true peak under a ceiling. master checks
// the settings and the audio, measures it, and fills a Run with the limiter data and the weighted
// power. Run searches for a gain by prediction, without rendering, and leaves the limiter's gains
// in a shared curve. It then renders a pass and measures it; a miss leads to a new search, a lower
// limiter ceiling or a plain trim. After a pass is committed, its curve supplies the statistics,
// the optional envelope file and the report.
constexpr double kInf = std::numeric_limits<double>::infinity();

// read_settings returns this only after checking the ranges, so later code does not test them
// again. release_ms has a meaning only when auto_release is false.
struct MasterSettings {
  std::string input;
  std::string output;
  std::string envelope_path;
  double target = -14;
  double ceiling = -1;
  double lookahead_ms = 5;
  bool auto_release = true;
  double release_ms = 0;
  std::string bit_depth = "24";
  std::string dither = "tpdf";
  std::int64_t seed = 0;
};

// Marked noreturn so the compiler knows that control does not continue past a failed check.
[[noreturn]] void cmp_err(std::string_view code, std::string_view message) { fail(code, message); }

std::string fmt2(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

json warning(std::string_view code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// Zero, which has no logarithm, maps to minus infinity; 1.0 maps to 0.
double db(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -kInf; }

// Below 0.4 s a file holds no whole gating block, so its loudness is the
// ungated window.
double programme(const loudness::Stats& s, bool short_input) {
  return short_input ? s.window_lufs : s.integrated_lufs;
}

// The ratio is taken before rounding. With t = -1.006 and l = -14.004 it reports 13.0, while the
// two rounded figures would give 12.99.
json level_block(const loudness::Stats& s, bool short_input) {
  const double l = programme(s, short_input);
  const double t = db(s.true_peak);
  return {{"integrated_lufs", round_to(l, 2)},  {"lra", round_to(s.lra, 2)},
          {"true_peak_dbtp", round_to(t, 2)},   {"sample_peak_dbfs", round_to(db(s.sample_peak), 2)},
          {"plr_db", round_to(t - l, 2)},       {"duration_s", round_to(s.duration_seconds, 3)}};
}

MasterSettings read_settings(int argc, char** argv) {
  MasterSettings m;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return take_value(i, argc, argv, a + " requires a value"); };
    if (a == "--in" || a == "--input" || a == "-i") {
      m.input = value();
    } else if (a == "--out" || a == "--output" || a == "-o") {
      m.output = value();
    } else if (a == "--target-lufs") {
      m.target = json_out::parse_double_arg(value(), a);
    } else if (a == "--ceiling-dbtp") {
      m.ceiling = json_out::parse_double_arg(value(), a);
    } else if (a == "--lookahead-ms") {
      m.lookahead_ms = json_out::parse_double_arg(value(), a);
    } else if (a == "--release-ms") {
      // Read as text first because "auto" is not a number. If the flag is repeated, a later "auto"
      // switches a fixed release off again.
      const std::string v = value();
      m.auto_release = v == "auto";
      if (!m.auto_release) m.release_ms = json_out::parse_double_arg(v, a);
    } else if (a == "--bit-depth") {
      m.bit_depth = value();
    } else if (a == "--dither") {
      m.dither = value();
      if (m.dither.empty()) m.dither = "tpdf";
    } else if (a == "--seed") {
      m.seed = json_out::parse_ll_arg(value(), a);
      // Checked because the seed is later cast to unsigned, where -1 would become a huge number.
      if (m.seed < 0) cmp_err("INVALID_SEED", "--seed must be >= 0");
    } else if (a == "--gain-envelope-out") {
      m.envelope_path = value();
    } else if (a != "--json") {
      cmp_err("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (m.input.empty()) cmp_err("MISSING_INPUT", "--in is required");
  if (m.output.empty()) cmp_err("MISSING_OUTPUT", "--out is required");
  // This and the following range tests are negated so that NaN is refused as well.
  if (!(m.target >= -60 && m.target <= -1)) cmp_err("INVALID_TARGET", "--target-lufs must be in [-60, -1]");
  if (!(m.ceiling >= -20 && m.ceiling <= 0)) cmp_err("INVALID_CEILING", "--ceiling-dbtp must be in [-20, 0]");
  if (!(m.lookahead_ms >= 0.5 && m.lookahead_ms <= 20)) {
    cmp_err("INVALID_LOOKAHEAD", "--lookahead-ms must be in [0.5, 20]");
  }
  // Skipped in auto mode, where release_ms is normally still 0 and would fail the range.
  if (!m.auto_release && !(m.release_ms >= 1 && m.release_ms <= 5000)) {
    cmp_err("INVALID_RELEASE", "--release-ms must be 'auto' or in [1, 5000]");
  }
  if (m.bit_depth != "24" && m.bit_depth != "16" && m.bit_depth != "32f") {
    cmp_err("INVALID_BIT_DEPTH", "--bit-depth must be 24, 16 or 32f, got: " + m.bit_depth);
  }
  if (m.dither != "tpdf" && m.dither != "none") {
    cmp_err("INVALID_DITHER", "--dither must be tpdf or none, got: " + m.dither);
  }
  // Comes after the checks, so a bad --dither is refused even for float output. From here on the
  // render and the report both see "none".
  if (m.bit_depth == "32f") m.dither = "none";
  return m;
}

void check_input(const wav::WavData& w, const std::string& path) {
  // The channel count is tested first, which keeps the division from running with 0.
  if (w.channels == 0 || w.samples.size() / w.channels == 0) {
    cmp_err("EMPTY_INPUT", "input has no audio frames: " + path);
  }
  if (w.sample_rate < 8000 || w.sample_rate > 384000) {
    cmp_err("UNSUPPORTED_FORMAT", "sample rate out of range: " + std::to_string(w.sample_rate));
  }
  const std::uint64_t frames = w.samples.size() / w.channels;
  // Compares in integers: at 44100 Hz, 441 frames pass and 440 do not, because 44000 is less than
  // 44100.
  if (frames * 100 < w.sample_rate) cmp_err("INPUT_TOO_SHORT", "input is shorter than 10 ms: nothing to master");
  // A single NaN or infinity would spread through the loudness sums and the limiter, so every
  // sample is checked up front.
  for (float s : w.samples) {
    if (!std::isfinite(s)) cmp_err("INVALID_AUDIO", "input contains NaN or infinite samples");
  }
}

// The state of the run across render passes.
struct Run {
  // Both are references, so the settings and the audio must outlive the Run; master declares them
  // before it.
  const MasterSettings& settings;
  const wav::WavData& input;
  bool short_input = false;
  int bit_depth = 24;
  double g0 = 0;  // the first search's start; its bounds hold for every search
  master::LimiterInput limiter;
  master::WeightedPower power;
  // One factor per frame, where 1 means no reduction. Every search overwrites it, and render reads
  // it, so it must belong to the gain in solved when a pass is rendered.
  std::vector<float> curve;
  // Optional because it can be built only once limiter and power are filled. search dereferences
  // it without a test, so master must emplace it first.
  std::optional<master::Predictor> predictor;
  master::Solved solved;
  // Decibels taken off the total gain on top of the limiting, used once lowering the limiter's
  // ceiling has not been enough.
  double trim = 0;
  std::uint64_t passes = 0, evaluations = 0, lowerings = 0, trims = 0, resolves = 0;
  loudness::Stats out_stats;

  master::Solved search(double start, double aim) {
    // The bounds are relative to the first start: an input at -20 LUFS with a target of -14 has g0
    // = 6, so gains from -6 to 30 dB are allowed.
    return master::solve_gain(start, aim, g0 - 12, g0 + 24, evaluations,
                              [this](double gain) { return (*predictor)(gain); });
  }

  master::Solved research(const loudness::Stats& out) {
    // Shifts the aim by the prediction's error. If -14.0 was predicted and -14.3 measured, a
    // target of -14 becomes an aim of -13.7.
    return search(solved.gain_db, settings.target - (programme(out, short_input) - solved.predicted_lufs));
  }

  master::Rendered render() {
    ++passes;
    master::RenderSettings rs;
    // The trim lowers the level but leaves the curve as it is, so no new search is needed.
    rs.total_gain_db = solved.gain_db - trim;
    rs.bit_depth = bit_depth;
    rs.dither = settings.dither == "tpdf";
    // The same seed goes into every pass.
    rs.seed = static_cast<std::uint64_t>(settings.seed);
    return master::render_pass(input, curve, rs, settings.output);
  }

  // Renders until a pass holds the ceiling and the target (or the policy
  // gives up on the target), then commits that pass.
  void render_until_committed() {
    // The loop is bounded. Each pass that is not kept uses up one of 2 lowerings, 4 trims or 2
    // resolves, so there are at most nine renders before a commit or an error.
    for (;;) {
      master::Rendered pass = render();
      out_stats = pass.stats;
      // Judged against the ceiling the user asked for, with no tolerance: -0.8 dBTP against -1 is
      // an excess of 0.2.
      const double excess = db(pass.stats.true_peak) - settings.ceiling;
      const double miss = std::fabs(settings.target - programme(pass.stats, short_input));
      if (excess > 0) {
        // Lets go of the uncommitted pass before the next render writes to the same output path.
        pass.writer.reset();
        if (lowerings < 2) {
          // Only the limiter's own ceiling moves: an excess of 0.2 takes it from -1 to -1.201. The
          // extra 0.001 aims slightly below the limit instead of exactly at it. Stronger limiting
          // costs loudness, so the gain is searched again.
          limiter.ceiling_dbtp -= excess + 0.001;
          solved = research(pass.stats);
          ++lowerings;
        } else if (trims >= 4) {
          cmp_err("CEILING_UNREACHABLE", "could not hold the true-peak ceiling of " + fmt2(settings.ceiling) + " dBTP");
        } else {
          // Trims add up over the passes. Each one turns the whole master down by the remaining
          // excess, and the gain in solved stays as it was.
          trim += excess + 0.001;
          ++trims;
        }
        continue;
      }
      // After a trim the target is given up, since searching again could raise the peak once more.
      // Otherwise a miss of up to 0.05 LU is close enough, and after two resolves the pass is
      // accepted as it is.
      if (trims >= 1 || miss <= 0.05 || resolves >= 2) {
        pass.writer->commit();
        return;
      }
      // The rendered pass is kept if the search moves less than 0.001 dB, so
      // its curve is set aside for the report and the envelope file.
      std::vector<float> rendered_curve = curve;
      const master::Solved next = research(pass.stats);
      if (std::fabs(next.gain_db - solved.gain_db) < 0.001) {
        // The search has just overwritten curve, so the rendered one is put back. solved was not
        // touched and still describes this pass.
        curve.swap(rendered_curve);
        pass.writer->commit();
        return;
      }
      pass.writer.reset();
      ++resolves;
      // Assigned only when another render follows, so that the gain and the curve stay a matching
      // pair.
      solved = next;
    }
  }
};

// What the committed curve did, over every frame it reduced.
struct CurveStats {
  double deepest_db = 0;
  double mean_db = 0;
  double limited_pct = 0;
};

CurveStats curve_stats(const std::vector<float>& c) {
  double sum = 0;
  std::uint64_t limited = 0;
  // Staying at 1 means no frame was reduced, and the deepest reduction is then reported as 0.
  float smallest = 1.0f;
  for (float g : c) {
    if (g < 1.0f) {
      // Reduction as a positive number of decibels: a factor of 0.5 gives 6.02.
      const double r = -20.0 * std::log10(static_cast<double>(g));
      sum += r;
      // Frames below 0.1 dB count toward the mean but not toward the limited time. A factor of
      // 0.99 is 0.087 dB and so is left out of the percentage.
      if (r >= 0.1) ++limited;
      smallest = std::min(smallest, g);
    }
  }
  const auto frames = static_cast<double>(c.size());
  CurveStats s;
  s.deepest_db = smallest < 1.0f ? -20.0 * std::log10(static_cast<double>(smallest)) : 0.0;
  // Averaged over all frames, not just the reduced ones: 6 dB on a quarter of them gives 1.5.
  // check_input has refused empty files, so frames is not 0.
  s.mean_db = sum / frames;
  s.limited_pct = static_cast<double>(limited) * 100.0 / frames;
  return s;
}

// The gain is reported net of the trim, so 6.2 dB found with 0.3 dB trimmed appears as 5.9. The
// counters come from the whole run, including passes that were thrown away.
json applied_block(const MasterSettings& m, const Run& run, const master::Release& release, const CurveStats& cs) {
  return {{"target_lufs", m.target},
          {"ceiling_dbtp", m.ceiling},
          {"pre_gain_db", round_to(run.solved.gain_db - run.trim, 2)},
          {"iterations", run.passes},
          {"search_evaluations", run.evaluations},
          {"true_peak_retries", run.lowerings},
          {"trim_db", round_to(run.trim, 2)},
          {"max_gain_reduction_db", round_to(cs.deepest_db, 2)},
          {"mean_gain_reduction_db", round_to(cs.mean_db, 2)},
          {"limiting_time_pct", round_to(cs.limited_pct, 2)},
          {"lookahead_ms", m.lookahead_ms},
          {"hold_ms", 10.0},
          {"release_mode", m.auto_release ? "auto" : "fixed"},
          {"release_ms", round_to(release.mean_ms, 2)},
          {"oversampling", 4},
          {"dither", m.dither},
          {"seed", static_cast<std::uint64_t>(m.seed)}};
}

}  // namespace

int master(int argc, char** argv) {
  // A steady clock, so a change of the system time cannot distort the elapsed figure, which
  // includes reading the file.
  const auto started = std::chrono::steady_clock::now();
  const MasterSettings m = read_settings(argc, argv);
  const wav::WavData w = load_or_error(m.input, "AUDIO_FILE_ERROR");
  check_input(w, m.input);
  try {
    const std::uint64_t frames = w.samples.size() / w.channels;
    const loudness::Stats in_stats = loudness::measure(w.samples.data(), frames, w.channels, w.sample_rate, true);
    Run run{m, w};
    run.short_input = in_stats.duration_seconds < 0.4;
    const double in_lufs = programme(in_stats, run.short_input);
    // Silence has to stop here, because the starting gain is target minus loudness and would be
    // infinite. The negated peak test also catches NaN.
    if (!(in_stats.sample_peak > 0) || !std::isfinite(in_lufs) || in_lufs < -70) {
      cmp_err("SILENT_INPUT", "input is silent (integrated loudness below the -70 LUFS absolute gate)");
    }
    // read_settings has left only "16" and "24" for stoi to convert.
    run.bit_depth = m.bit_depth == "32f" ? 32 : std::stoi(m.bit_depth);
    // The same lengths serve the detector and the smoothing below, so both follow one lookahead.
    const master::Lengths len = master::lengths(m.lookahead_ms, w.sample_rate);
    const master::Release release =
        m.auto_release ? master::auto_release(w.samples.data(), frames, w.channels, w.sample_rate)
                       : master::fixed_release(m.release_ms, w.sample_rate, frames);
    run.limiter.detector =
        master::detector(master::peak_envelope(w.samples.data(), frames, w.channels, w.sample_rate), len);
    run.limiter.release = release;
    run.limiter.smoothing = len.smoothing;
    run.limiter.frames = frames;
    run.limiter.ceiling_dbtp = m.ceiling;
    run.limiter.bit_depth = run.bit_depth;
    run.power = master::weighted_power(w.samples.data(), frames, w.channels, w.sample_rate, in_stats.duration_seconds);
    // Must follow the limiter and power assignments above, and precede the first search.
    run.predictor.emplace(run.limiter, run.power, run.curve);
    // The gain that would reach the target without any limiting, such as 6 dB from -20 to -14
    // LUFS. The search starts there.
    run.g0 = m.target - in_lufs;
    run.solved = run.search(run.g0, m.target);
    run.render_until_committed();

    if (!m.envelope_path.empty()) {
      try {
        // Stored as a mono 32-bit float WAV at the input's rate, one sample per frame. The master
        // is already committed at this point, so a failure here leaves it in place.
        wav::write_atomic(m.envelope_path, run.curve, w.sample_rate, 1, 32, true);
      } catch (...) {
        cmp_err("WRITE_ERROR", current_exception_text());
      }
    }

    // Read after the commit, when curve again belongs to the pass that was kept.
    const CurveStats cs = curve_stats(run.curve);
    json applied = applied_block(m, run, release, cs);
    const double out_lufs = programme(run.out_stats, run.short_input);
    const double deepest = cs.deepest_db;
    json warnings = json::array();
    if (run.short_input) {
      warnings.push_back(warning("SHORT_INPUT",
                                 "Input is shorter than 400 ms (one BS.1770 gating block), so loudness is measured "
                                 "ungated."));
    }
    if (deepest > 6) {
      warnings.push_back(warning("HEAVY_LIMITING", "Reaching " + fmt2(m.target) + " LUFS takes " + fmt2(deepest) +
                                                       " dB of peak gain reduction (over 6 dB): expect audible "
                                                       "limiting. A lower target keeps more punch."));
    }
    // Looser than the 0.05 used while rendering, so a pass accepted at 0.1 off after two resolves
    // gives no warning.
    if (std::fabs(m.target - out_lufs) > 0.2) {
      warnings.push_back(warning("TARGET_MISSED", "The master measures " + fmt2(out_lufs) + " LUFS against a " +
                                                      fmt2(m.target) + " LUFS target: the " + fmt2(m.ceiling) +
                                                      " dBTP ceiling caps how loud this material can go."));
    }
    if (run.trims > 0) {
      warnings.push_back(warning("TRUE_PEAK_TRIM", "The limiter alone could not hold the ceiling; the whole master "
                                                   "was trimmed by " + fmt2(run.trim) + " dB."));
    }

    // Built from the measurement made before any gain; the output block uses the stats of the
    // committed pass.
    json input = level_block(in_stats, run.short_input);
    input["path"] = m.input;
    input["sample_rate"] = w.sample_rate;
    input["channels"] = w.channels;
    input["bit_depth"] = w.is_float ? 32 : static_cast<int>(w.bits_per_sample);
    input["sample_format"] = w.is_float ? "float" : "pcm";
    json output = level_block(run.out_stats, run.short_input);
    output["path"] = m.output;
    output["sample_rate"] = w.sample_rate;
    output["channels"] = w.channels;
    output["bit_depth"] = run.bit_depth;
    output["sample_format"] = run.bit_depth == 32 ? "float" : "pcm";
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    json_out::emit({{"type", "master"},
                    {"success", true},
                    {"input", std::move(input)},
                    {"output", std::move(output)},
                    {"applied", std::move(applied)},
                    {"warnings", std::move(warnings)},
                    {"elapsed_ms", static_cast<std::int64_t>(elapsed)}});
  } catch (...) {
    // Collects whatever the measuring, searching and rendering steps throw under one error code.
    cmp_err("MASTER_ERROR", current_exception_text());
  }
  return 0;
}

}  // namespace qor::cmd
