/*
 * Turns a JSON spec file into a checked Spec for the vox command. read() parses the text, checks
 * the top-level values, then builds one Syllable per array entry, passing most fields through
 * require_range or require_enum. The first bad value ends the run through fail(), so the renderer
 * can rely on the ranges set here, such as divisors that are not zero and a segment index below
 * its count. Optional random variation is applied last, from a seed and the entry's index, so the
 * same spec gives the same result.
 */
#include "vox_job.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common.hpp"

namespace qor::cmd::vox_job {

namespace {

std::string syl(std::size_t index) { return "syllables[" + std::to_string(index) + "]"; }

// Formats the double directly, because a rejected number may be too large for any integer type.
// The buffer has room for the 309 digits of the largest double.
std::string integer_text(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
  return buf;
}

// Wraps modulo 2^32, as unsigned arithmetic does. It is the same step as lcg_draw in vox.cpp,
// though each side keeps its own state.
std::uint32_t next_state(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state;
}

double draw(std::uint32_t& state) {
  // Takes the top 24 bits and scales them to [-1, 1).
  return 2.0 * (static_cast<double>(next_state(state) >> 8) / 16777216.0) - 1.0;
}

}  // namespace

// Reads one number or falls back to `def`. A non-empty `prefix` replaces the whole name in
// messages and then `index` and `shown` are ignored; the humanize values use this because they
// belong to no syllable.
double require_range(const nlohmann::json& obj, const char* key, double def, double lo, double hi, std::size_t index,
                     const std::string& shown, const std::string& prefix) {
  const std::string name = prefix.empty() ? syl(index) + "." + shown : prefix;
  double v = def;
  if (obj.contains(key)) {
    const auto& j = obj[key];
    // Numbers written as strings, booleans and null are refused, not converted.
    if (!j.is_number()) fail("INVALID_SPEC", name + " must be a number");
    v = j.get<double>();
  }
  // The default goes through this test too. NaN needs the isfinite check, as it would pass both
  // comparisons.
  if (!std::isfinite(v) || v < lo || v > hi) {
    fail("INVALID_SPEC", name + " must be in [" + fixed6_text(lo) + ", " + fixed6_text(hi) + "], got " + fixed6_text(v));
  }
  return v;
}

std::string require_enum(const nlohmann::json& obj, const char* key, const std::vector<std::string>& allowed,
                         const std::string& def, std::size_t index) {
  // The default is returned without being looked up in `allowed`, so callers must pass one that is
  // in the list.
  if (!obj.contains(key)) return def;
  const auto& j = obj[key];
  if (j.is_string()) {
    const std::string v = j.get<std::string>();
    for (const auto& a : allowed)
      if (v == a) return v;
  }
  // Reached for a value of another type as well as for an unknown word. fail() does not return, so
  // no return statement follows.
  std::string list;
  for (const auto& a : allowed) list += (list.empty() ? "" : "|") + a;
  fail("INVALID_SPEC", syl(index) + "." + key + " must be one of " + list);
}

Spec read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("SPEC_NOT_FOUND", "Cannot open spec file: " + path);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc;
  // Parser exceptions become the same INVALID_SPEC error as the other checks.
  try {
    doc = nlohmann::json::parse(text.str());
  } catch (const std::exception& e) {
    fail("INVALID_SPEC", std::string("Spec is not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) fail("INVALID_SPEC", "Spec must be a JSON object");

  // A missing or non-numeric version is let through, and older versions are accepted; only a newer
  // one stops the run. The fraction is dropped first, so a minor step does not count as newer.
  if (doc.contains("specVersion") && doc["specVersion"].is_number()) {
    const double v = std::trunc(doc["specVersion"].get<double>());
    if (v > kSpecVersion) {
      fail("INCOMPATIBLE_SPEC", "Spec version " + integer_text(v) + " is newer than this binary (" +
                                    std::to_string(kSpecVersion) + ") \u2014 rebuild/stage qor-audio-tool");
    }
  }
  if (!doc.contains("syllables") || !doc["syllables"].is_array()) {
    fail("INVALID_SPEC", "Spec requires a \"syllables\" array");
  }
  const auto& list = doc["syllables"];
  if (list.empty()) fail("INVALID_SPEC", "\"syllables\" must not be empty");
  if (list.size() > 4096) {
    fail("INVALID_SPEC", "\"syllables\" exceeds the 4096 entry limit (got " + std::to_string(list.size()) + ")");
  }
  Spec spec;
  // Without this key the rate keeps the default that Spec gives it.
  if (doc.contains("sampleRate")) {
    if (!doc["sampleRate"].is_number()) fail("INVALID_SPEC", "sampleRate must be a number");
    // Truncation comes before the test, so 7999.9 becomes 7999 and is refused, while 192000.5
    // passes as 192000.
    const double r = std::trunc(doc["sampleRate"].get<double>());
    // Written as a negated range so that NaN fails as well.
    if (!(r >= 8000 && r <= 192000)) fail("INVALID_SPEC", "sampleRate must be in [8000, 192000], got " + integer_text(r));
    spec.sample_rate = static_cast<std::uint32_t>(r);
  }
  if (doc.contains("durationSec") && !doc["durationSec"].is_number()) {
    fail("INVALID_SPEC", "durationSec must be a number");
  }
  // The fallback of 0 fails the next test, which makes the key required in practice.
  spec.duration_sec = doc.value("durationSec", 0.0);
  if (!(std::isfinite(spec.duration_sec) && spec.duration_sec > 0 && spec.duration_sec <= 900)) {
    fail("INVALID_SPEC", "durationSec must be in (0, 900]");
  }

  double pitch_cents = 0, timing_ms = 0, vib_jitter = 0;
  std::uint32_t seed_mix = 0x9E3779B9u;
  if (doc.contains("humanize")) {
    const auto& h = doc["humanize"];
    if (!h.is_object()) fail("INVALID_SPEC", "humanize must be an object");
    pitch_cents = require_range(h, "pitchCents", 0, 0, 50, 0, "", "humanize.pitchCents");
    timing_ms = require_range(h, "timingMs", 0, 0, 60, 0, "", "humanize.timingMs");
    vib_jitter = require_range(h, "vibratoJitter", 0, 0, 1, 0, "", "humanize.vibratoJitter");
    // The range matches 32 unsigned bits, so the cast below cannot overflow. Any fraction is
    // dropped.
    const double seed = require_range(h, "seed", 1, 0, 4294967295.0, 0, "", "humanize.seed");
    seed_mix = static_cast<std::uint32_t>(seed) ^ 0x9E3779B9u;
  }
  // With all three amounts at 0 nothing is drawn, and a seed alone changes nothing.
  const bool humanise = std::max({pitch_cents, timing_ms, vib_jitter}) > 0;

  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& o = list[i];
    if (!o.is_object()) fail("INVALID_SPEC", syl(i) + " must be an object");
    if (!o.contains("wav") || !o["wav"].is_string()) fail("INVALID_SPEC", syl(i) + ".wav is required");
    Syllable s;
    s.wav = o["wav"].get<std::string>();
    s.midi = require_range(o, "midi", 60, 0, 127, i, "midi");
    s.start_sec = require_range(o, "startSec", 0, 0, 900, i, "startSec");
    s.dur_sec = require_range(o, "durSec", 0.5, 0.01, 60, i, "durSec");
    // The lower bound keeps the divisor in SyllableRender::warped away from 0.
    s.formant_warp = require_range(o, "formantWarp", 1, 0.25, 4, i, "formantWarp");
    s.breath = require_range(o, "breath", 0, 0, 1, i, "breath");
    s.jitter = require_range(o, "jitter", 0, 0, 12, i, "jitter");
    const std::string pm = require_enum(o, "pitchMode", {"lock", "natural", "contour"}, "lock", i);
    s.pitch_mode = pm == "lock" ? PitchMode::Lock : pm == "natural" ? PitchMode::Natural : PitchMode::Contour;
    s.contour_depth = require_range(o, "contourDepth", 1, 0, 1, i, "contourDepth");
    s.transpose_semitones = require_range(o, "transposeSemitones", 0, -24, 24, i, "transposeSemitones");
    const std::string tm = require_enum(o, "timeMode", {"fill", "natural", "vowel"}, "fill", i);
    s.time_mode = tm == "fill" ? TimeMode::Fill : tm == "natural" ? TimeMode::Natural : TimeMode::Vowel;
    s.gain = require_range(o, "gain", 1, 0, 4, i, "gain");
    // More lenient than the other fields: a value that is not a boolean counts as false and raises
    // no error.
    s.reverse = o.contains("reverse") && o["reverse"].is_boolean() && o["reverse"].get<bool>();
    s.inhale = require_enum(o, "kind", {"syllable", "inhale"}, "syllable", i) == "inhale";
    s.retune_ms = require_range(o, "retuneMs", 0, 0, 500, i, "retuneMs");
    s.scoop_cents = require_range(o, "scoopCents", 0, 0, 400, i, "scoopCents");
    s.scoop_ms = require_range(o, "scoopMs", 120, 20, 300, i, "scoopMs");
    // Negative means no legato; the renderer tests for 0 or more, so note 0 is still a valid
    // origin.
    s.legato_from_midi = require_range(o, "legatoFromMidi", -1, -1, 127, i, "legatoFromMidi");
    s.drift_cents = require_range(o, "driftCents", 0, 0, 100, i, "driftCents");
    // Without this object the vibrato fields keep the defaults of Syllable. An empty object is
    // enough to switch vibrato on, since the depth then falls back to 40 cents.
    if (o.contains("vibrato")) {
      const auto& v = o["vibrato"];
      if (!v.is_object()) fail("INVALID_SPEC", syl(i) + ".vibrato must be an object");
      s.vib_rate = require_range(v, "rateHz", 5.2, 0.5, 12, i, "vibrato.rateHz");
      s.vib_depth = require_range(v, "depthCents", 40, 0, 300, i, "vibrato.depthCents");
      s.vib_onset = require_range(v, "onsetMs", 350, 0, 2000, i, "vibrato.onsetMs");
      s.vib_rise = require_range(v, "riseMs", 250, 1, 1000, i, "vibrato.riseMs");
      s.vib_amp = require_range(v, "ampDepth", 0.12, 0, 1, i, "vibrato.ampDepth");
      s.vib_phase = require_range(v, "phaseDeg", 0, -360, 360, i, "vibrato.phaseDeg");
    }
    const std::string env = require_enum(o, "envelope", {"none", "swell", "fall", "accent"}, "none", i);
    s.envelope = env == "none"    ? Envelope::None
                 : env == "swell" ? Envelope::Swell
                 : env == "fall"  ? Envelope::Fall
                                  : Envelope::Accent;
    // Both ends must be given. In the renderer this ramp takes the place of the constant `breath`.
    if (o.contains("breathiness")) {
      const auto& b = o["breathiness"];
      if (!b.is_array() || b.size() != 2 || !b[0].is_number() || !b[1].is_number()) {
        fail("INVALID_SPEC", syl(i) + ".breathiness must be [start, end] numbers");
      }
      s.breathiness_start = b[0].get<double>();
      s.breathiness_end = b[1].get<double>();
      for (double v : {s.breathiness_start, s.breathiness_end})
        if (!std::isfinite(v) || v < 0 || v > 1) fail("INVALID_SPEC", syl(i) + ".breathiness values must be in [0, 1]");
    }
    if (o.contains("pitches")) {
      const auto& p = o["pitches"];
      if (!p.is_array() || p.empty() || p.size() > 32) {
        fail("INVALID_SPEC", syl(i) + ".pitches must be an array of 1..32 steps");
      }
      for (std::size_t k = 0; k < p.size(); ++k) {
        if (!p[k].is_object()) fail("INVALID_SPEC", syl(i) + ".pitches[" + std::to_string(k) + "] must be an object");
        const double m = require_range(p[k], "midi", 60, 0, 127, i, "pitches[].midi");
        // The minimum keeps the total positive, which pitch_targets divides by.
        const double d = require_range(p[k], "durSec", 0.25, 0.01, 60, i, "pitches[].durSec");
        s.pitches.emplace_back(m, d);
      }
    }
    s.nucleus_align = require_enum(o, "align", {"start", "nucleus"}, "start", i) == "nucleus";
    s.singers_formant = require_range(o, "singersFormant", 0, 0, 1, i, "singersFormant");
    s.tilt = require_range(o, "tilt", 0, -1, 1, i, "tilt");
    if (o.contains("wavSegment")) {
      const auto& w = o["wavSegment"];
      if (!w.is_object()) fail("INVALID_SPEC", syl(i) + ".wavSegment must be an object");
      // Fractions are cut off, so a count of 2.9 means 2.
      s.segment_count = static_cast<std::int32_t>(require_range(w, "count", 1, 1, 16, i, "wavSegment.count"));
      s.segment_index = static_cast<std::int32_t>(require_range(w, "index", 0, 0, 15, i, "wavSegment.index"));
      // Compared after truncation, on the values cut_segment will use to index its boundaries.
      if (s.segment_index >= s.segment_count) fail("INVALID_SPEC", syl(i) + ".wavSegment.index must be < count");
    }
    if (humanise) {
      // Every entry starts from its own state, so its variation depends on the seed and its
      // position, not on the values of other entries.
      std::uint32_t state = seed_mix ^ (static_cast<std::uint32_t>(i) * 0x9E3779B1u);
      // The four draws happen in a fixed order even when an amount is 0. Setting one amount to 0
      // thus leaves the others unchanged, while adding or reordering draws would alter the result
      // of existing seeds.
      s.pitchOffsetCents = pitch_cents * draw(state);
      // 20 ms with a draw of -0.5 moves the start 0.01 s earlier; the floor of 0 keeps it inside
      // the mix.
      s.start_sec = std::max(s.start_sec + timing_ms * draw(state) / 1000.0, 0.0);
      s.vib_phase = s.vib_phase + draw(state) * 180.0 * vib_jitter;
      // At full jitter the rate varies by up to 10% either way, and the phase above by up to half
      // a turn.
      s.vibratoRateScale = 1.0 + draw(state) * 0.1 * vib_jitter;
    }
    spec.syllables.push_back(std::move(s));
  }
  return spec;
}

}  // namespace qor::cmd::vox_job
