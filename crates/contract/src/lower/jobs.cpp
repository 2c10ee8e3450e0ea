// Treatment lowering, drafting and the offline treatment jobs.
#include <cmath>

#include "js_text.hpp"
#include "lower/num.hpp"
#include "qor_contract/canonical.hpp"
#include "qor_contract/fdlibm.hpp"
#include "qor_contract/ops.hpp"
#include "qor_contract/time.hpp"
#include "qor_contract/treatments.hpp"

namespace qor_contract::lower::detail {

// Decodes UTF-8 into the units a JavaScript string would index, so lengths and positions agree
// with it. A byte that starts no sequence, or one cut off by the end, becomes a unit with that
// byte's own value.
std::u16string utf16_units(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    // The shifted mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three and 0x07
    // for four.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      // Code points past U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which splits into
      // 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace qor_contract::lower::detail

namespace qor_contract::treatments {

using lower::detail::jmax;
using lower::detail::jmin;
using lower::detail::kNaN;
using types::Param;

double round6(double x) { return sub_bar::round6(x); }

bool js_space(char32_t c) noexcept { return js_text::is_space(c); }

// Text that is empty after trimming reads as 0, as JavaScript's Number() does, not as NaN; callers
// that want a fallback for blank text must test for it first.
double js_string_number(std::string_view text) noexcept {
  std::string_view s = js_text::trim(text);
  if (s.empty()) return 0;
  if (s.size() >= 2 && s[0] == '0') {
    int base = (s[1] == 'x' || s[1] == 'X') ? 16 : (s[1] == 'o' || s[1] == 'O') ? 8 : (s[1] == 'b' || s[1] == 'B') ? 2 : 0;
    if (base) {
      std::string_view digits = s.substr(2);
      if (digits.empty()) return kNaN;
      double v = 0;
      for (char c : digits) {
        // Anything that is not a hex digit maps to 99, above every base, so the one comparison
        // below rejects bad characters as well as digits too large for the base.
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (d >= base) return kNaN;
        // The value builds up in a double, so long literals lose precision instead of wrapping
        // round. "0x1F" gives 1 * 16 + 15 = 31.
        v = v * base + d;
      }
      return v;
    }
  }
  // Signs, "Infinity" and decimal literals read as Number() reads them; a
  // prefix after a sign carries a letter and so reads as NaN there.
  return time::js_number(s);
}

// May return NaN for unreadable text, so callers have to check the result; num wraps the same
// conversion with a fallback.
double param_number(const Param& p) noexcept {
  if (const double* d = std::get_if<double>(&p.v)) return *d;
  return js_string_number(std::get<std::string>(p.v));
}

// Gives a finite number in every case where the fallback is finite: a missing key, NaN, infinity
// and unreadable text all give the fallback.
double num(const std::optional<types::Map<Param>>& params, std::string_view key, double fallback) {
  if (!params) return fallback;
  const Param* p = params->get(key);
  if (!p) return fallback;
  if (const double* d = std::get_if<double>(&p->v)) return std::isfinite(*d) ? *d : fallback;
  const auto& text = std::get<std::string>(p->v);
  // Blank text would convert to 0, so it is caught here and treated as not set.
  if (js_text::trim(text).empty()) return fallback;
  double v = js_string_number(text);
  return std::isfinite(v) ? v : fallback;
}

// Yields nothing when the bar lies outside 1 to length_bars. The negated first test also turns
// away a NaN bar.
std::optional<types::ContractTreatment> lower_treatment(const types::Treatment& t, const std::string& stem_key,
                                                        bool has_gain, double length_bars, double gain_db) {
  if (!(t.bar >= 1) || t.bar > length_bars) return std::nullopt;
  types::ContractTreatment out;
  out.params = t.params;
  if ((t.type == "hp_sweep" || t.type == "lp_sweep") && t.params)
    if (const Param* p = t.params->get("bars")) {
      const double* d = std::get_if<double>(&p->v);
      // Only a numeric count is used; text or a non-finite number counts as one bar. The count is
      // then cut to the bars left: from bar 7 of 8, a request for 4 becomes 2.
      double bars = d && std::isfinite(*d) ? std::trunc(*d) : 1;
      out.params->insert("bars", Param{jmin(bars, length_bars - t.bar + 1)});
    }
  // A gain of 0 dB is left unset, which build_treatment_job reads as a factor of 1.
  if (has_gain && gain_db != 0 && !std::isnan(gain_db)) out.gain_db = gain_db;
  out.stem_key = stem_key;
  out.type = t.type;
  out.bar = t.bar;
  return out;
}

// Builds the step that cuts a piece from the stem. Positions are rounded here because the job key
// is computed from the steps, and tiny arithmetic noise would otherwise reach it.
types::TreatmentStep trim(std::string output, bool reverse, double bpm, double start, double duration) {
  types::TrimRange s;
  s.input = "stem";
  s.output = std::move(output);
  s.bpm = bpm;
  s.start_beat = round6(start);
  s.duration_beats = round6(duration);
  // Set only when true, so a forward trim leaves the field as it was constructed.
  if (reverse) s.reverse = true;
  return s;
}

// Starts a clip with a single segment as long as the clip. The fade code is read in
// build_treatment_job: 0 fades both ends, 1 only the start, 2 only the end, and 255 means no
// envelope.
DraftClip clip(std::string source, bool round_gain, uint8_t fade, double start, double length, double gain) {
  return DraftClip{std::move(source), {length}, start, length, gain, round_gain, fade};
}

namespace {

// What draft hands to build_treatment_job. Clip positions count from job_qn, which itself counts
// from the start of the section; sweep_bars matters only for types whose mode is "replace".
struct Drafted {
  std::vector<DraftClip> drafts;
  std::vector<types::TreatmentStep> steps;
  double job_qn = 0;
  double sweep_bars = 1;
};

// Rolls and stutters: each distinct (offset, length) is trimmed once and the
// pieces that repeat it play the same file.
void layer_draft(Drafted& d, const std::vector<std::pair<double, double>>& pieces, double src_qn, double bpm) {
  std::vector<std::pair<std::string, std::string>> names;  // piece key -> file
  double at = 0;
  const double n = static_cast<double>(pieces.size());
  for (size_t k = 0; k < pieces.size(); ++k) {
    auto [off, len] = pieces[k];
    // The key uses rounded values, so offsets that differ only by floating-point noise share a
    // file.
    std::string key = canonical::js_number(round6(off)) + "|" + canonical::js_number(round6(len));
    auto it = std::find_if(names.begin(), names.end(), [&](const auto& e) { return e.first == key; });
    if (it == names.end()) {
      std::string file = "src" + std::to_string(names.size());
      d.steps.push_back(trim(file, false, bpm, src_qn + off, len));
      names.push_back({key, file});
      it = names.end() - 1;
    }
    // The gain rises in a straight line to full level: with eight pieces it runs from 0.69375 to
    // 1.
    double gain = ((static_cast<double>(k) + 1) * 0.35) / n + 0.65;
    d.drafts.push_back(clip(it->second, false, 0, at, len, gain));
    // Pieces are laid end to end by length; their offsets affect only where they are cut from the
    // source.
    at += len;
  }
}

// Turns a treatment into steps that make the audio files and clips that place them. An unknown
// type, or an asset with no usable length, gives nothing.
std::optional<Drafted> draft(const types::ContractTreatment& t, const TreatmentJobContext& cx) {
  const double qpb = cx.qn_per_bar, loop_bars = cx.loop_bars, section_qn = cx.bars * qpb;
  const double b = std::trunc(t.bar);
  const double offset_qn = qpb * (b - 1);
  // The source wraps with the loop while the position does not: with 4 quarters per bar and a
  // 4-bar loop, bar 6 sits at 20 but reads from 4.
  const double src_qn = qpb * std::fmod(b - 1, loop_bars);
  const double bpm = cx.tempo;
  const auto& p = t.params;
  const std::string_view type = t.type;
  Drafted d;
  d.job_qn = offset_qn;
  if (type == "gap") {
    // The gap falls at the end of the bar, so only the part before it is kept. If the gap fills
    // the bar, the draft is returned with no clips and no steps.
    double keep = qpb - num(p, "beats", qpb * 0.5);
    if (keep > 0) {
      d.drafts.push_back(clip("out", false, 255, 0, keep, 1));
      d.steps.push_back(trim("out", false, bpm, src_qn, keep));
    }
  } else if (type == "tape_stop") {
    d.drafts.push_back(clip("out", false, 255, 0, qpb, 1));
    d.steps.push_back(trim("src", false, bpm, src_qn, qpb));
    // The span is given in beats and converted to seconds by 60 / bpm, so 2 beats at 120 become 1
    // second.
    double span = num(p, "beats", jmin(qpb, 2));
    d.steps.push_back(types::TapeStop{"src", "out", round6((span * 60) / bpm), "exp"});
  } else if (type == "reverse_bar") {
    d.drafts.push_back(clip("out", false, 0, 0, qpb, 1));
    d.steps.push_back(trim("out", true, bpm, src_qn, qpb));
  } else if (type == "hp_sweep" || type == "lp_sweep") {
    const bool hp = type == "hp_sweep";
    double bars = jmax(1, std::trunc(num(p, "bars", 1)));
    d.sweep_bars = bars;
    std::vector<std::string> names;
    double total = 0;
    // These are the first and last passes of the loop that the sweep touches. From bar 3 for 4
    // bars over a 4-bar loop they are 0 and 1: the first piece takes source bars 3 and 4, the
    // second source bars 1 and 2.
    double k0 = std::floor((b - 1) / loop_bars), k1 = std::floor((b + bars - 2) / loop_bars);
    for (double k = k0; k <= k1; k += 1) {
      double first = jmax(loop_bars * k + 1, b), last = jmin(loop_bars * (k + 1), b + bars - 1);
      double len = qpb * (last - first + 1);
      std::string name = "p" + canonical::js_number(k);
      d.steps.push_back(trim(name, false, bpm, qpb * (first - (loop_bars * k + 1)), len));
      names.push_back(std::move(name));
      total += len;
    }
    d.drafts.push_back(clip("out", false, 255, 0, total, 1));
    // A lone piece feeds the filter directly; several are first joined into "src", so that the
    // sweep runs unbroken over the loop seam.
    std::string input = names.size() == 1 ? names[0] : "src";
    if (names.size() > 1) d.steps.push_back(types::Concat{names, "src"});
    std::string curve = "exp";
    if (p)
      if (const Param* c = p->get("curve"))
        if (const auto* text = std::get_if<std::string>(&c->v)) curve = *text;
    d.steps.push_back(types::FilterSweep{input, "out", hp ? "highpass" : "lowpass",
                                         num(p, "start_hz", hp ? 20 : 16000), num(p, "end_hz", hp ? 1200 : 500),
                                         curve});
  } else if (type == "fill_roll8" || type == "fill_roll16" || type == "fill_accel" || type == "stutter") {
    std::vector<std::pair<double, double>> pieces;
    if (type == "fill_roll8") {
      // The integer division plays each quarter of the bar's opening eighth twice: with a bar of
      // 4, the offsets are 0, 0, 1, 1 and so on, each 0.5 long.
      for (int i = 0; i < 8; ++i) pieces.push_back({qpb * 0.25 * (i / 2), qpb * 0.125});
    } else if (type == "fill_roll16") {
      for (int i = 0; i < 16; ++i) pieces.push_back({qpb * 0.25 * (i / 4), qpb * 0.0625});
    } else if (type == "fill_accel") {
      // Four eighths of a bar fill the first half and eight sixteenths the second, so the pieces
      // add up to exactly one bar.
      for (int i = 0; i < 4; ++i) pieces.push_back({qpb * 0.25 * (i / 2), qpb * 0.125});
      for (int j = 0; j < 8; ++j) pieces.push_back({qpb * 0.25 * (j / 4 + 2), qpb * 0.0625});
    } else {
      // The clamp keeps the divisor at 2 or more. All repeats start at offset 0 with equal length,
      // so layer_draft needs a single trim for them.
      double n = std::clamp(std::trunc(num(p, "repeats", 8)), 2.0, 16.0);
      for (int i = 0; i < static_cast<int>(n); ++i) pieces.push_back({0, qpb / n});
    }
    layer_draft(d, pieces, src_qn, bpm);
  } else if (type == "crash_wash" || type == "impact_hit") {
    double hit = num(p, "hit_beats", 1);
    double taps = std::trunc(num(p, "taps", 4));
    double spacing = num(p, "spacing_beats", 0.75);
    double decay = num(p, "decay", type == "crash_wash" ? 0.55 : 0.6);
    // The count is of echoes after the first hit, so 4 taps make five clips. Tap 0 has gain 1, and
    // a decay of 0.55 makes the next two 0.55 and 0.3025.
    if (taps >= 0)
      for (double k = 0; k <= taps; k += 1)
        d.drafts.push_back(clip("out", true, 255, spacing * k, hit, fdlibm::pow(decay, k)));
    d.steps.push_back(trim("hit", false, bpm, src_qn, hit));
    d.steps.push_back(
        types::Reverb{"hit", "out", num(p, "room_size", 0.85), num(p, "damping", 0.35), num(p, "wet", 0.6)});
  } else if (type == "asset_hit" || type == "asset_shot" || type == "asset_riser") {
    const bool riser = type == "asset_riser";
    // A riser is laid out backwards from the end of its bar, and other assets forwards from its
    // start. At bar 4 with 4 quarters per bar, an 8-beat riser ends at 16 and starts at 8.
    double end = jmin(qpb * b, section_qn);
    double len = riser ? jmin(num(p, "beats", 8), end) : jmin(num(p, "hit_beats", 8), section_qn - offset_qn);
    len = jmin(len, loop_bars * qpb);
    if (std::isnan(len) || !(len > 0)) return std::nullopt;
    double gain = round6(fdlibm::pow(10, num(p, "gain_db", 0) / 20));
    d.drafts.push_back(clip("out", true, riser ? 1 : 2, 0, len, gain));
    // A riser reads the tail of its loop so that it ends where the source does; the others read
    // from the head.
    d.steps.push_back(trim("out", false, bpm, riser ? loop_bars * qpb - len : 0, len));
    if (riser) d.job_qn = end - len;
  } else {
    return std::nullopt;
  }
  return d;
}

}  // namespace

// Checks the type and scope, drafts the audio, fits the clips to the section, then adds frame
// positions if the context has a timing. An empty result means that there is no job for this
// treatment here.
std::optional<types::TreatmentJob> build_treatment_job(const types::ContractTreatment& t,
                                                       const TreatmentJobContext& cx) {
  const TreatmentSpec* spec = treatment_spec(t.type);
  if (!spec || t.type == "loop" || !(cx.loop_bars > 0)) return std::nullopt;
  if (spec->source == "layer" && cx.scope != "section") return std::nullopt;
  auto d = draft(t, cx);
  if (!d) return std::nullopt;
  using lower::detail::rnd0;
  const double lane_factor = t.gain_db ? round6(fdlibm::pow(10, *t.gain_db / 20)) : 1;
  const double section_qn = cx.bars * cx.qn_per_bar;
  const double room = section_qn - d->job_qn;
  const double b = std::trunc(t.bar);

  types::TreatmentJob job;
  std::vector<DraftClip> kept;
  for (auto& c : d->drafts) {
    // Clips that start at or past the section's end are dropped, and the rest are shortened to
    // fit. The tolerance stops a rounding remainder from leaving a sliver of a clip.
    if (!(c.at_qn < room - 1e-9)) continue;
    c.length_qn = jmin(c.length_qn, room - c.at_qn);
    kept.push_back(std::move(c));
  }
  double length_qn = 0;
  for (const auto& c : kept) length_qn = jmax(length_qn, c.at_qn + c.length_qn);
  // The key must be taken before the steps are moved out on the next line.
  job.key = treatment_job_key(d->steps);
  job.steps = std::move(d->steps);
  job.bars = spec->mode == "replace" ? jmax(1, jmin(d->sweep_bars, cx.bars - b + 1)) : 1;
  job.start_qn = d->job_qn + cx.start_qn;
  job.bar = b;
  job.type = t.type;
  job.stem_key = t.stem_key;
  job.params = t.params;
  job.mode = spec->mode;
  job.block_id = cx.block_id;
  job.track_id = cx.track_id;
  job.scene_id = cx.scene_id;
  job.block_index = cx.block_index;
  job.length_qn = length_qn;

  // Only clips that ask for it have the combined gain rounded; rolls and stutters keep the full
  // product.
  auto gain_of = [&](const DraftClip& c) {
    double g = lane_factor * c.gain;
    return c.round_gain ? round6(g) : g;
  };
  using Timing = TreatmentJobContext::Timing;
  // Without a timing the clips carry only musical positions and gain, with no frames or envelopes.
  if (cx.timing == Timing::None) {
    for (const auto& c : kept) {
      types::TreatmentClip clip;
      clip.source = c.source;
      clip.at_qn = c.at_qn;
      clip.length_qn = c.length_qn;
      clip.gain = gain_of(c);
      job.clips.push_back(std::move(clip));
    }
    return job;
  }
  const double fpq = cx.frames_per_qn;
  // With Frames the origin is already in frames, so only the job's offset is rounded; otherwise
  // the origin is in quarter notes and the sum is rounded once. Rounding the two parts separately
  // could shift the start by a frame.
  const double start =
      cx.timing == Timing::Frames ? cx.origin + rnd0(d->job_qn * fpq) : rnd0(fpq * (d->job_qn + cx.origin));
  // The fade lasts 5 milliseconds, which is 240 frames at 48000 Hz.
  const double fade = rnd0(cx.sample_rate * 0.005);
  double reach = start;
  for (const auto& c : kept) {
    double offset = rnd0(fpq * c.at_qn);
    double drafted = 0;
    for (double seg : c.segments) drafted += rnd0(fpq * seg);
    // The clip's length in frames is cut at end_frame, while the envelope below is laid out over
    // the drafted length.
    double frames = jmin(cx.end_frame - (start + offset), drafted);
    if (!(frames > 0)) continue;
    types::TreatmentClip clip;
    clip.source = c.source;
    clip.at_qn = c.at_qn;
    clip.length_qn = c.length_qn;
    clip.gain = gain_of(c);
    clip.offset_frames = offset;
    clip.frames = frames;
    std::vector<types::TreatmentClipPoint> env;
    switch (c.fade) {
      case 0: env = {{0, 0}, {fade, 1}, {drafted - fade, 1}, {drafted, 0}}; break;
      case 1: env = {{0, 0}, {fade, 1}, {drafted, 1}}; break;
      case 255: break;
      // The clamp serves hits shorter than the fade: with 100 drafted frames and a fade of 240,
      // the fall begins at frame 0.
      default: env = {{0, 1}, {jmax(drafted - fade, 0), 1}, {drafted, 0}}; break;
    }
    if (!env.empty()) {
      if (env.front().gain == 0) clip.fade_in_frames = fade;
      // The fade-out is measured between the last two points, so a clamped one reports its real
      // length, 100 in that case and not 240.
      if (env.back().gain == 0) clip.fade_out_frames = env.back().frame - env[env.size() - 2].frame;
      clip.envelope = std::move(env);
    }
    reach = jmax(reach, start + offset + frames);
    job.clips.push_back(std::move(clip));
  }
  job.start_frame = start;
  // The length runs to the furthest clip end. With no clips, reach is still the start and the
  // length is 0.
  job.length_frames = jmax(reach - start, 0);
  return job;
}

}  // namespace qor_contract::treatments
