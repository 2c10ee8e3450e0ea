// mix: places integer-PCM inputs on one timeline with gain, pan and envelope,
// sums or averages them in double precision and writes the inputs' format.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "common.hpp"
#include "qor_audio_tool/commands.hpp"
#include "qor_audio_tool/pcmwav.hpp"

namespace qor::cmd {
namespace {

using nlohmann::json;

// The frame counts from the start of the mix, not from the start of the input: mix() looks the
// envelope up at offset + s.
struct EnvPoint {
  std::int64_t frame;
  double gain;
};

// An absent key in the spec keeps its default here. Gain 1, pan 0 and an empty envelope add the
// input to the mix unchanged.
struct MixInput {
  std::string path;
  std::int64_t offset = 0;
  double gain = 1.0;
  double pan = 0.0;
  std::vector<EnvPoint> envelope;
};

// Callers rely on this not returning: code after a failed check goes on without an else, as if the
// check had passed.
[[noreturn]] void spec_err(const std::string& m) { fail("SPEC_ERROR", m); }

std::string mix_fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// Both bounds are inclusive. NaN would slip through the two comparisons, since each is false for
// it, so isfinite has to stand beside them.
double spec_number(const json& v, const std::string& name, double lo, double hi) {
  if (!v.is_number()) spec_err(name + " must be a number");
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < lo || d > hi)
    spec_err(name + " must be in [" + mix_fixed6(lo) + ", " + mix_fixed6(hi) + "]");
  return d;
}

// A JSON integer as int64; unsigned values beyond its range saturate.
std::int64_t as_int64(const json& v) {
  // Without this test 9223372036854775808 would turn into a negative number, and a huge offset
  // would be refused with a message about values below 0.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::int64_t>::max();
  return v.get<std::int64_t>();
}

// length_frames counts only while have_length is set; otherwise mix() derives the length from
// where the inputs end.
struct Spec {
  std::string mode = "average";
  double headroom_db = 0.0;
  std::int64_t length_frames = 0;
  bool have_length = false;
  std::vector<MixInput> inputs;
};

// Each broken rule ends the process through spec_err, so a returned Spec is complete and within
// range. Keys not looked up here are ignored. The order of the inputs is kept, because mix() pairs
// them by index with the files it loads.
Spec read_spec(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) spec_err("Failed to open spec file: " + path);
  json root;
  try {
    root = json::parse(in);
  } catch (const json::exception& e) {
    spec_err(std::string("Invalid spec JSON: ") + e.what());
  }
  if (!root.is_object()) spec_err("Spec root must be an object");
  Spec s;
  if (root.contains("mode")) {
    if (!root["mode"].is_string()) spec_err("mode must be a string");
    s.mode = root["mode"].get<std::string>();
    if (s.mode != "sum" && s.mode != "average") spec_err("mode must be 'sum' or 'average', got '" + s.mode + "'");
  }
  if (root.contains("headroom_db")) s.headroom_db = spec_number(root["headroom_db"], "headroom_db", -24, 24);
  if (root.contains("length_frames")) {
    const json& v = root["length_frames"];
    if (!v.is_number_integer()) spec_err("length_frames must be an integer");
    s.length_frames = as_int64(v);
    if (s.length_frames < 1) spec_err("length_frames must be > 0");
    s.have_length = true;
  }
  // mix() takes the output format from the first input and divides by the number of inputs, so an
  // empty list must not get past this point.
  if (!root.contains("inputs") || !root["inputs"].is_array() || root["inputs"].empty())
    spec_err("inputs must be a non-empty array");
  for (const json& e : root["inputs"]) {
    if (!e.is_object()) spec_err("each input must be an object");
    MixInput m;
    if (!e.contains("path") || !e["path"].is_string() || e["path"].get<std::string>().empty())
      spec_err("input.path is required");
    m.path = e["path"].get<std::string>();
    if (e.contains("offset_frames")) {
      if (!e["offset_frames"].is_number_integer()) spec_err("input.offset_frames must be an integer");
      m.offset = as_int64(e["offset_frames"]);
      if (m.offset < 0) spec_err("input.offset_frames must be >= 0");
    }
    if (e.contains("gain")) m.gain = spec_number(e["gain"], "input.gain", 0, 16);
    if (e.contains("pan")) m.pan = spec_number(e["pan"], "input.pan", -1, 1);
    if (e.contains("envelope")) {
      if (!e["envelope"].is_array()) spec_err("input.envelope must be an array");
      for (const json& p : e["envelope"]) {
        if (!p.is_object() || !p.contains("frame") || !p.contains("gain") || !p["frame"].is_number_integer())
          spec_err("envelope points must be objects with integer 'frame' and 'gain'");
        const double g = spec_number(p["gain"], "envelope.gain", 0, 16);
        const std::int64_t f = as_int64(p["frame"]);
        if (f < 0) spec_err("envelope.frame must be >= 0");
        // Equal frames are allowed and make a step. With points (0, 1), (100, 1), (100, 0), (200,
        // 0), frame 99 still has gain 1 and frame 100 already has gain 0.
        if (!m.envelope.empty() && f < m.envelope.back().frame) spec_err("envelope frames must be non-decreasing");
        m.envelope.push_back({f, g});
      }
    }
    s.inputs.push_back(std::move(m));
  }
  return s;
}

// Walks an envelope along increasing mix frames.
class EnvelopeCursor {
 public:
  explicit EnvelopeCursor(const std::vector<EnvPoint>& pts) : pts_(pts) {}
  // Frames must not decrease from call to call, since k_ only moves forward; that makes a whole
  // pass linear in frames plus points. Before the first point and after the last, the nearest gain
  // is held. Between (0, 1.0) and (100, 0.0), frame 25 gives 1 - 25 / 100 = 0.75.
  double at(std::int64_t t) {
    if (pts_.empty()) return 1.0;
    if (t <= pts_.front().frame) return pts_.front().gain;
    if (t >= pts_.back().frame) return pts_.back().gain;
    while (k_ + 1 < pts_.size() && pts_[k_ + 1].frame <= t) ++k_;
    // Here a.frame <= t < b.frame: the early returns leave t strictly below the last point, so k_
    // + 1 is a valid index and the divisor below is not zero, even with repeated frames.
    const EnvPoint& a = pts_[k_];
    const EnvPoint& b = pts_[k_ + 1];
    return a.gain + (b.gain - a.gain) * static_cast<double>(t - a.frame) / static_cast<double>(b.frame - a.frame);
  }

 private:
  // Held by reference, so the vector must outlive the cursor and stay unchanged; in mix() it
  // belongs to spec.
  const std::vector<EnvPoint>& pts_;
  std::size_t k_ = 0;
};

}  // namespace

// Loads and checks the inputs first, then fixes the length, sums into doubles, encodes to bytes
// and writes. A refused spec or input therefore ends the process before the output is touched.
int mix(int argc, char** argv) {
  std::string spec_path, output;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--spec") {
      spec_path = take_value(i, argc, argv, "Missing value for --spec");
    } else if (a == "-o" || a == "--output") {
      output = take_value(i, argc, argv, "Missing value for --output");
    } else if (a != "--json") {
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (spec_path.empty()) fail("MISSING_SPEC", "--spec is required");
  if (output.empty()) fail("MISSING_OUTPUT", "--output is required");
  Spec spec = read_spec(spec_path);

  std::vector<pcmwav::PcmWav> wavs;
  wavs.reserve(spec.inputs.size());
  for (std::size_t k = 0; k < spec.inputs.size(); ++k) {
    const std::string& path = spec.inputs[k].path;
    try {
      wavs.push_back(pcmwav::read(path));
    } catch (...) {
      fail("AUDIO_FILE_ERROR", current_exception_text());
    }
    const auto& w = wavs.back();
    if (w.format_tag != 1 && w.format_tag != 0xFFFE)
      fail("UNSUPPORTED_FORMAT", "mix only handles integer PCM (fmt 0x1/0xFFFE), got fmt " +
                                     std::to_string(w.format_tag) + " in " + path);
    if (w.bits_per_sample != 16 && w.bits_per_sample != 24 && w.bits_per_sample != 32)
      fail("UNSUPPORTED_FORMAT", "Unsupported PCM bit depth " + std::to_string(w.bits_per_sample) + " in " + path +
                                     " \xE2\x80\x94 only 16/24/32-bit are supported");
    // Comparing with the first input alone is enough, because its rate, depth, channels and format
    // chunk are the ones used for the output.
    if (k > 0 && !pcmwav::fmt_compatible(wavs.front(), w))
      fail("FORMAT_MISMATCH", "WAV format mismatch at input " + std::to_string(k) + " (" + path +
                                  "): all inputs must share the same sample rate, bit depth, and channel layout");
  }
  const auto& first = wavs.front();
  const int bytes = first.bits_per_sample / 8;
  const std::uint64_t ch = first.channels;
  const std::uint64_t frame_size = static_cast<std::uint64_t>(bytes) * ch;
  std::vector<std::int64_t> frames(wavs.size());
  std::int64_t derived = 0;
  for (std::size_t k = 0; k < wavs.size(); ++k) {
    if (wavs[k].data_size % frame_size != 0)
      fail("AUDIO_FILE_ERROR", "Input data size (" + std::to_string(wavs[k].data_size) +
                                   ") is not a multiple of frame size (" + std::to_string(frame_size) + ") in " +
                                   spec.inputs[k].path);
    frames[k] = static_cast<std::int64_t>(wavs[k].data_size / frame_size);
    std::int64_t end;
    // A sum past the int64 range is pinned to the maximum. If the length is derived from it, the
    // size check below refuses the mix; a given length_frames is unaffected.
    if (__builtin_add_overflow(spec.inputs[k].offset, frames[k], &end)) end = std::numeric_limits<std::int64_t>::max();
    derived = std::max(derived, end);
  }
  // A given length may cut the inputs or leave silence after them. Without one, the latest end
  // wins: 500 frames at offset 1000 and 1200 frames at offset 0 give 1500.
  const std::int64_t length = spec.have_length ? spec.length_frames : derived;
  // Only a derived length can fail here, when the inputs have no frames and no offset.
  if (length < 1) spec_err("mix would produce zero frames");
  std::uint64_t out_bytes = 0;
  // Must come before the buffers are allocated, as it also bounds their size. On overflow
  // out_bytes holds no usable value, hence the separate text for the message.
  const bool overflow = __builtin_mul_overflow(frame_size, static_cast<std::uint64_t>(length), &out_bytes);
  if (overflow || out_bytes >= 0xFFFFFFFFu) {
    const std::string shown = overflow ? "more than " + std::to_string(std::numeric_limits<std::uint64_t>::max())
                                       : std::to_string(out_bytes);
    fail("RIFF_LIMIT", "Mixed WAV would exceed the 4 GiB RIFF size limit (" + shown + " bytes)");
  }

  // Holds whole-number sample units (up to 32767 for 16 bits), not values scaled to 1. One double
  // per sample makes this four times the output size for 16-bit audio.
  std::vector<double> acc(static_cast<std::size_t>(length) * ch, 0.0);
  for (std::size_t k = 0; k < wavs.size(); ++k) {
    const MixInput& in = spec.inputs[k];
    // Pan lowers the opposite side and never raises the near one: pan 0.5 gives left 0.5 and right
    // 1.0, pan -1 silences the right. Outside stereo both factors stay 1.
    const double left = (ch == 2 && in.pan > 0) ? 1.0 - in.pan : 1.0;
    const double right = (ch == 2 && in.pan < 0) ? 1.0 + in.pan : 1.0;
    if (in.offset >= length) continue;
    // Cuts the input at the end of the mix: length 1200, offset 1000 and 500 frames leave 200.
    // Inputs that start at or after the end were skipped above, so n is not negative.
    const std::int64_t n = std::min(length - in.offset, frames[k]);
    const std::uint8_t* data = wavs[k].bytes.data() + wavs[k].data_offset;
    // Each input needs a new cursor, as one that has moved forward cannot go back to earlier
    // frames.
    EnvelopeCursor env(in.envelope);
    for (std::int64_t s = 0; s < n; ++s) {
      const std::int64_t t = in.offset + s;
      const double g = in.gain * env.at(t);
      const std::uint8_t* frame = data + static_cast<std::uint64_t>(s) * frame_size;
      double* dst = acc.data() + static_cast<std::uint64_t>(t) * ch;
      for (std::uint64_t c = 0; c < ch; ++c) {
        const double pf = c == 0 ? left : (c == 1 ? right : 1.0);
        dst[c] += g * pcmwav::read_signed_le(frame + c * static_cast<std::uint64_t>(bytes), bytes) * pf;
      }
    }
  }

  const double max = bytes == 2 ? 32767.0 : (bytes == 3 ? 8388607.0 : 2147483647.0);
  // Two's complement reaches one step further down, for example -32768 against 32767.
  const double min = -max - 1.0;
  double peak = 0.0, scale = 1.0;
  std::vector<std::uint8_t> encoded(static_cast<std::size_t>(out_bytes));
  if (spec.mode == "sum") {
    // Decibels to an amplitude factor: -20 gives 0.1 and 0 gives 1.
    const double hr = std::pow(10.0, spec.headroom_db / 20.0);
    for (double& v : acc) {
      v *= hr;
      peak = std::max(peak, std::fabs(v));
    }
    // One factor for the whole mix keeps the balance over time, and it only ever lowers the level.
    // A 16-bit peak of 65534 gives scale 0.5; a quiet mix stays at 1.
    if (peak > max) scale = max / peak;
    for (std::size_t i = 0; i < acc.size(); ++i) {
      // Halves round upwards: 2.5 becomes 3 and -2.5 becomes -2. The clamp must precede the cast,
      // because converting a double outside the int32 range is undefined.
      const double q = std::clamp(std::floor(scale * acc[i] + 0.5), min, max);
      pcmwav::write_signed_le(encoded.data() + i * static_cast<std::size_t>(bytes), bytes, static_cast<std::int32_t>(q));
    }
  } else {
    // The divisor counts each input, even one that is silent or not playing at this frame, so one
    // of two inputs playing alone comes out at half level. The scale stays 1 in this mode, and the
    // clamp limits what is still too loud.
    const double count = static_cast<double>(wavs.size());
    for (std::size_t i = 0; i < acc.size(); ++i) {
      const double q = std::clamp(std::floor(acc[i] / count + 0.5), min, max);
      // Measured after rounding and clamping, whereas sum mode measures before scaling and can
      // report a peak above 1.
      peak = std::max(peak, std::fabs(q));
      pcmwav::write_signed_le(encoded.data() + i * static_cast<std::size_t>(bytes), bytes, static_cast<std::int32_t>(q));
    }
  }
  try {
    pcmwav::write_atomic(output, first.format_chunk, out_bytes, [&](std::ostream& out) {
      out.write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
    });
  } catch (...) {
    fail("WRITE_ERROR", current_exception_text());
  }
  json_out::emit({{"type", "mix"},
                  {"success", true},
                  {"bit_depth", first.bits_per_sample},
                  {"channels", first.channels},
                  {"frames", length},
                  {"headroom_db", spec.headroom_db},
                  {"inputs", wavs.size()},
                  {"mode", spec.mode},
                  {"output", output},
                  {"peak", json_out::round_to(peak / max, 4)},
                  {"sample_rate", first.sample_rate},
                  {"scale", json_out::round_to(scale, 6)},
                  {"scaled", scale < 1.0}});
  return 0;
}

}  // namespace qor::cmd
