// Kick-profile helpers: hashing, stems, cyclic filters, cyclic mean squares,
// hit loudness and the meter.
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include "kick/kick.hpp"
#include "qor_audio_tool/wav.hpp"

namespace qor::kick {
namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Runs one second-order section in place, with s1 and s2 as its only memory (transposed direct
// form II). The coefficients must already be divided by a0. Each call starts from silence.
void run_section(std::vector<double>& buf, const cmd::Biquad& bq) {
  double s1 = 0, s2 = 0;
  for (double& v : buf) {
    const double x = v;
    const double y = bq.b0 * x + s1;
    s1 = s2 + bq.b1 * x - bq.a1 * y;
    s2 = bq.b2 * x - bq.a2 * y;
    v = y;
  }
}

}  // namespace

// Mixes one 64-byte block into the state h_. The bytes are joined with the highest first, whatever
// the byte order of the machine, and the 16 words are then stretched to 64, one for each round.
void Sha256::compress(const std::uint8_t* p) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) | (std::uint32_t{p[4 * i + 2]} << 8) |
           std::uint32_t{p[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h_[0] += a; h_[1] += b; h_[2] += c; h_[3] += d;
  h_[4] += e; h_[5] += f; h_[6] += g; h_[7] += h;
}

// Takes data in pieces of any size. Between calls used_ stays below 64 and buf_ holds the bytes
// not yet compressed; bits_ counts full blocks only.
void Sha256::update(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const std::size_t take = std::min(length, 64 - used_);
    std::copy_n(p, take, buf_ + used_);
    used_ += take;
    p += take;
    length -= take;
    if (used_ == 64) {
      compress(buf_);
      bits_ += 512;
      used_ = 0;
    }
  }
}

// Pads the message and returns the digest as 64 lower-case digits. The padding changes the state,
// so the object is spent after this call.
std::string Sha256::hex() {
  // The length must be taken before the padding goes in, since update would count the padding too.
  const std::uint64_t total = bits_ + used_ * 8;
  const std::uint8_t one = 0x80, zero = 0;
  update(&one, 1);
  while (used_ != 56) update(&zero, 1);
  std::uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  update(len, 8);
  char out[65];
  // Each call writes 8 digits and a final zero that the next call overwrites; the last zero is why
  // the buffer has 65 bytes.
  for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h_[static_cast<std::size_t>(i)]);
  return std::string(out, 64);
}

std::string file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  Sha256 h;
  std::vector<char> buf(65536);
  // The last read usually comes up short and ends the loop, but its bytes still count, so gcount
  // and not the buffer size goes to the hash.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return h.hex();
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 text stays whole.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Reads an optional text field. A missing key, a null or a value that is not an object gives an
// empty string, while a value of another type is an error.
std::string jstr(const nlohmann::json& v, const std::string& key) {
  if (!v.is_object()) return "";
  const auto it = v.find(key);
  if (it == v.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error("\"" + key + "\" must be a string");
  return it->get<std::string>();
}

// Rounds to the nearest frame, with halves away from zero, and also takes negative times: -5 ms at
// 44100 Hz is -220.5 and becomes -221.
std::int64_t ms_frames(double fs, double ms) { return static_cast<std::int64_t>(std::round(fs * ms / 1000.0)); }

// The % operator keeps the sign of p, so negative positions need n added: wrap(-3, 10) is 7. n
// must be above zero.
std::int64_t wrap(std::int64_t p, std::int64_t n) {
  const std::int64_t r = p % n;
  return r < 0 ? r + n : r;
}

// Loads a stem with the layer's gain and pan applied. With frames above 0 the result has just that
// length, cut or padded with silence, so that layers can be summed sample by sample; 0 keeps the
// stem's own length.
Stereo read_stem(const std::string& path, const Layer& layer, double fs, std::int64_t frames) {
  const wav::WavData w = wav::read(path);
  if (w.channels == 0 || w.sample_rate == 0) throw std::runtime_error(path + ": invalid WAV");
  if (static_cast<double>(w.sample_rate) != fs) throw std::runtime_error(path + ": sample rate differs from the scene");
  const double g = std::pow(10.0, layer.gain_db / 20.0);
  const auto available = static_cast<std::int64_t>(w.samples.size() / w.channels);
  const std::int64_t size = frames > 0 ? frames : available;
  const std::int64_t count = std::min(available, size);
  Stereo s{Channel(static_cast<std::size_t>(size), 0.0), Channel(static_cast<std::size_t>(size), 0.0)};
  for (std::int64_t i = 0; i < count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * w.channels;
    const double s0 = w.samples[at];
    // A mono stem feeds both sides; channels beyond the second are ignored.
    const double s1 = w.channels >= 2 ? static_cast<double>(w.samples[at + 1]) : s0;
    // One NaN or infinite sample would spread through the filters and prefix sums into every later
    // number, so it is refused here.
    if (!std::isfinite(s0) || !std::isfinite(s1)) throw std::runtime_error(path + ": non-finite samples");
    s.left[static_cast<std::size_t>(i)] = (g * s0) * layer.pan_l;
    s.right[static_cast<std::size_t>(i)] = (g * s1) * layer.pan_r;
  }
  return s;
}

// Two equal Butterworth low-passes in a row, which doubles the slope and puts the response at 150
// Hz 6 dB down instead of 3.
Chain low_band(double fs) {
  const cmd::Biquad lp = cmd::biquad_lowpass(150, fs, 1 / std::numbers::sqrt2);
  return {lp, lp};
}

Chain click_band(double fs) {
  return {cmd::biquad_highpass(1500, fs, 1 / std::numbers::sqrt2), cmd::biquad_lowpass(5000, fs, 1 / std::numbers::sqrt2)};
}

// The two K-weighting stages, a high shelf and then a high-pass, worked out for the given rate.
// The tangent makes up for the frequency warping of the bilinear transform, so the curve stays in
// place at other rates.
Chain k_weighting(double fs) {
  cmd::Biquad shelf, hp;
  double k = std::tan(std::numbers::pi * 1681.974450955533 / fs);
  const double q1 = 0.7071752369554196;
  const double vh = std::pow(10.0, 3.999843853973347 / 20);
  const double vb = std::pow(vh, 0.4996667741545416);
  double a0 = 1 + k / q1 + k * k;
  shelf.b0 = (vh + vb * k / q1 + k * k) / a0;
  shelf.b1 = 2 * (k * k - vh) / a0;
  shelf.b2 = (vh - vb * k / q1 + k * k) / a0;
  shelf.a1 = 2 * (k * k - 1) / a0;
  shelf.a2 = (1 - k / q1 + k * k) / a0;
  k = std::tan(std::numbers::pi * 38.13547087602444 / fs);
  const double q2 = 0.5003270373238773;
  a0 = 1 + k / q2 + k * k;
  // This numerator is left at 1, -2, 1 and not divided by a0 as the shelf's is; scaling it would
  // shift all loudness values.
  hp.b0 = 1;
  hp.b1 = -2;
  hp.b2 = 1;
  hp.a1 = 2 * (k * k - 1) / a0;
  hp.a2 = (1 - k / q2 + k * k) / a0;
  return {shelf, hp};
}

// Filters a loop as if it had been playing before. The signal is run twice in a row and only the
// second round is returned, so the filter's start-up falls into the first and the tail of the
// loop's end reaches its beginning.
Channel cyclic(const Channel& x, const Chain& chain) {
  if (x.empty()) return {};
  std::vector<double> buf(2 * x.size());
  std::copy(x.begin(), x.end(), buf.begin());
  std::copy(x.begin(), x.end(), buf.begin() + static_cast<std::ptrdiff_t>(x.size()));
  for (const auto& bq : chain) run_section(buf, bq);
  return Channel(buf.begin() + static_cast<std::ptrdiff_t>(x.size()), buf.end());
}

Stereo kfilter(const Stereo& s, double fs) {
  const Chain k = k_weighting(fs);
  return {cyclic(s.left, k), cyclic(s.right, k)};
}

// Running sums of the squares over two rounds of the loop, so that a range crossing the end is
// still one subtraction. The samples themselves are not kept.
MeanSquare::MeanSquare(const Channel& x) : prefix_(2 * x.size() + 1, 0.0), n_(static_cast<std::int64_t>(x.size())) {
  for (std::size_t i = 0; i < 2 * x.size(); ++i) {
    const double v = x[i % x.size()];
    prefix_[i + 1] = prefix_[i] + v * v;
  }
}

// Mean square over [a, b) in constant time. The range is moved so that it starts within the first
// round: with n = 100, (-5, 10) becomes (95, 110). A range of up to n frames then always fits into
// the two rounds; an empty one gives 0.
double MeanSquare::operator()(std::int64_t a, std::int64_t b) const {
  if (n_ == 0 || b <= a) return 0;
  const std::int64_t shifted = wrap(a, n_);
  b += shifted - a;
  a = shifted;
  const std::int64_t hi = std::min(b, 2 * n_);
  return (prefix_[static_cast<std::size_t>(hi)] - prefix_[static_cast<std::size_t>(a)]) / static_cast<double>(b - a);
}

// Loudness of each hit, from 5 ms before to 80 ms after it. Expects K-weighted input. The mean
// squares of both sides are added before the logarithm, so 0.5 on each side gives -0.691; silence
// gives minus infinity.
std::vector<double> event_loudness(const Stereo& kw, const std::vector<std::int64_t>& onsets, double fs) {
  const std::int64_t b = ms_frames(fs, -5);
  const std::int64_t c = ms_frames(fs, 80);
  const MeanSquare left(kw.left), right(kw.right);
  std::vector<double> out;
  out.reserve(onsets.size());
  for (std::int64_t t : onsets) {
    const double s = left(t + b, t + c) + right(t + b, t + c);
    out.push_back(s > 0 ? -0.691 + 10 * std::log10(s) : -std::numeric_limits<double>::infinity());
  }
  return out;
}

// Measures the signal played the given number of times without a break. The meter is not reset
// between passes, so with two or more the join from end to start is measured as well. Values that
// can't be measured stay at minus infinity.
Metered meter(const Stereo& s, double fs, int passes) {
  const double inf = std::numeric_limits<double>::infinity();
  ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(fs),
                                   EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK |
                                       EBUR128_MODE_TRUE_PEAK);
  if (st == nullptr) throw std::runtime_error("ebur128_init failed");
  Metered m{-inf, -inf, -inf, -inf};
  const std::size_t frames = s.left.size();
  if (passes > 0 && frames > 0) {
    // Feeding 100 ms at a time sets how often the short-term loudness is read, and so how finely
    // its maximum is found.
    const auto chunk = static_cast<std::size_t>(ms_frames(fs, 100));
    const auto three_seconds = static_cast<std::uint64_t>(fs * 3);
    std::vector<float> inter(2 * chunk);
    std::uint64_t total = 0;
    for (int pass = 0; pass < passes; ++pass) {
      for (std::size_t first = 0; first < frames; first += chunk) {
        const std::size_t n = std::min(chunk, frames - first);
        for (std::size_t i = 0; i < n; ++i) {
          inter[2 * i] = static_cast<float>(s.left[first + i]);
          inter[2 * i + 1] = static_cast<float>(s.right[first + i]);
        }
        ebur128_add_frames_float(st, inter.data(), n);
        total += n;
        double v = 0;
        // The short-term window is 3 seconds long, so earlier readings would be partly filled and
        // are left out.
        if (total >= three_seconds && ebur128_loudness_shortterm(st, &v) == EBUR128_SUCCESS && std::isfinite(v)) {
          m.short_term_max_lufs = std::max(m.short_term_max_lufs, v);
        }
      }
    }
  }
  double v = 0;
  if (ebur128_loudness_global(st, &v) == EBUR128_SUCCESS) m.integrated_lufs = v;
  double tp = 0, sp = 0;
  for (unsigned ch = 0; ch < 2; ++ch) {
    // The library gives peaks as linear amplitude for each channel; the louder channel counts and
    // is turned into dB below.
    if (ebur128_true_peak(st, ch, &v) == EBUR128_SUCCESS && v > 0) tp = std::max(tp, v);
    if (ebur128_sample_peak(st, ch, &v) == EBUR128_SUCCESS && v > 0) sp = std::max(sp, v);
  }
  m.true_peak_dbtp = tp > 0 ? 20 * std::log10(tp) : -inf;
  m.sample_peak_dbfs = sp > 0 ? 20 * std::log10(sp) : -inf;
  ebur128_destroy(&st);
  return m;
}

// Takes a copy because it has to sort. An even count gives the mean of the two middle values, an
// empty list NaN.
double median(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Adds levels as power, not as dB. Silent hits at minus infinity would add nothing, and the check
// also keeps NaN out of the sum.
double power_sum(const std::vector<double>& loudness) {
  double p = 0;
  for (double l : loudness) {
    if (std::isfinite(l)) p += std::pow(10.0, l / 10);
  }
  return p;
}

// The mean is over audible hits only, so silent ones don't pull it down. Loud hits weigh more than
// in a median: -10 and -20 give powers of 0.1 and 0.01, whose mean 0.055 is about -12.6.
double power_mean(const std::vector<double>& loudness) {
  const auto finite = std::count_if(loudness.begin(), loudness.end(), [](double l) { return std::isfinite(l); });
  if (finite == 0) return -std::numeric_limits<double>::infinity();
  return 10 * std::log10(power_sum(loudness) / static_cast<double>(finite));
}

}  // namespace qor::kick
