#include "qor_audio_tool/stretch.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace qor::stretch {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// A frame is a transient when its weighted energy rose by this factor since
// the frame one interval earlier and most of its energy is new.
constexpr double kTransientEnergyRise = 1.6;
constexpr double kTransientNewShare = 0.5;
// How far the span between two attacks may stray from the asked rate to make
// room for the attacks played at their own speed.
constexpr double kGapRateSpread = 3.0;

double wrap_phase(double x) { return x - kTwoPi * std::round(x / kTwoPi); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

struct Stretcher::Channel {
  std::vector<float> stream;  ///< input since the last restart, look-ahead included
  std::vector<double> acc;    ///< overlap-add of synthesis frames from acc_base_ on
  std::vector<double> psi;    ///< synthesis phase of each output bin in the last frame
  std::vector<std::complex<double>> now, prev, cached;
  std::vector<double> phase, cached_phase;  ///< arg of `now` and of `cached`
  std::int64_t cached_centre = 0;
  bool has_cache = false;
};

Stretcher::Stretcher() = default;
Stretcher::~Stretcher() = default;

void Stretcher::configure(int channels, int block, int interval, bool /*split_computation*/) {
  if (channels < 1 || block < 4 || interval < 1 || interval > block / 2) {
    throw std::invalid_argument("stretcher: channels >= 1, block >= 4 and 1 <= interval <= block / 2");
  }
  channels_ = channels;
  block_ = block;
  interval_ = interval;
  fft_size_ = 4;
  while (fft_size_ < static_cast<std::size_t>(block)) fft_size_ <<= 1;
  fft_ = std::make_unique<fft::RealFft>(fft_size_);
  window_.resize(static_cast<std::size_t>(block));
  for (int i = 0; i < block; ++i) {
    window_[static_cast<std::size_t>(i)] = 0.5 - 0.5 * std::cos(kTwoPi * i / block);
  }
  ola_gain_.assign(static_cast<std::size_t>(interval), 0.0);
  for (int r = 0; r < interval; ++r) {
    double sum = 0;
    const int first = static_cast<int>(((r + block / 2) % interval + interval) % interval);
    for (int i = first; i < block; i += interval) sum += window_[static_cast<std::size_t>(i)] * window_[static_cast<std::size_t>(i)];
    ola_gain_[static_cast<std::size_t>(r)] = sum > 1e-9 ? 1.0 / sum : 0.0;
  }
  const std::size_t bins = fft_size_ / 2 + 1;
  frame_.assign(fft_size_, 0.0);
  spec_out_.assign(bins, {});
  mag_.assign(bins, 0.0);
  omega_.assign(bins, 0.0);
  mag_out_.assign(bins, 0.0);
  owner_.reserve(bins + 1);
  psi_out_.assign(bins, 0.0);
  peaks_.reserve(bins);
  ch_.assign(static_cast<std::size_t>(channels), Channel{});
  for (auto& c : ch_) {
    c.psi.assign(bins, 0.0);
    c.now.assign(bins, {});
    c.prev.assign(bins, {});
    c.cached.assign(bins, {});
    c.phase.assign(bins, 0.0);
    c.cached_phase.assign(bins, 0.0);
  }
  transpose_ = 1.0f;
  reset();
}

void Stretcher::reset() {
  started_ = false;
  written_ = 0;
  in_pos_ = 0;
  out_pos_ = 0;
  prev_transient_ = 0;
  map_.clear();
  const std::int64_t tail = output_latency();
  next_centre_ = (floor_div(-tail, interval_) + 1) * interval_;
  acc_base_ = next_centre_ - block_ / 2;
  for (auto& c : ch_) {
    c.stream.clear();
    c.acc.clear();
    std::fill(c.psi.begin(), c.psi.end(), 0.0);
    c.has_cache = false;
  }
  have_history_ = false;
}

std::int64_t Stretcher::output_seek_length(float playback_rate) const noexcept {
  const float n = static_cast<float>(input_latency()) + playback_rate * static_cast<float>(output_latency());
  return static_cast<std::int64_t>(n);
}

void Stretcher::set_transpose_factor(float factor) noexcept {
  transpose_ = (std::isnan(factor) || factor < 0.0f) ? 1.0f : factor;
}

void Stretcher::seek(const float* const* in, std::int64_t frames, double /*playback_rate*/) {
  reset();
  for (int c = 0; c < channels_; ++c) {
    auto& s = ch_[static_cast<std::size_t>(c)].stream;
    s.assign(in[c], in[c] + std::max<std::int64_t>(frames, 0));
  }
  started_ = true;
}

void Stretcher::analyse(const Channel& ch, std::int64_t centre, std::vector<std::complex<double>>& spectrum) {
  const std::int64_t half = block_ / 2;
  const auto n = static_cast<std::int64_t>(fft_size_);
  const auto size = static_cast<std::int64_t>(ch.stream.size());
  std::fill(frame_.begin(), frame_.end(), 0.0);
  // Centre at index 0 so that phases are measured at the frame's centre.
  for (std::int64_t t = -half; t < block_ - half; ++t) {
    const std::int64_t pos = centre + t;
    if (pos < 0 || pos >= size) continue;
    frame_[static_cast<std::size_t>(t < 0 ? t + n : t)] =
        static_cast<double>(ch.stream[static_cast<std::size_t>(pos)]) * window_[static_cast<std::size_t>(t + half)];
  }
  fft_->forward(frame_.data(), spectrum.data());
}

void Stretcher::synthesise_frame(std::int64_t centre, double analysis_centre) {
  const std::int64_t a = std::llround(analysis_centre);
  const std::size_t bins = fft_size_ / 2 + 1;
  const double n = static_cast<double>(fft_size_);

  // Spectra at the analysis centre and a little before it; the pair gives
  // each bin's frequency. The previous frame's spectrum serves when it lies
  // close enough behind for the phase difference to be unambiguous (up to two
  // intervals); otherwise one interval before is analysed.
  double energy_now = 0, energy_prev = 0, energy_new = 0;
  const std::int64_t behind = ch_.front().has_cache ? a - ch_.front().cached_centre : 0;
  const bool reuse = behind > 0 && behind <= 2 * interval_;
  const double ahop = reuse ? static_cast<double>(behind) : static_cast<double>(interval_);
  for (auto& ch : ch_) {
    if (reuse) {
      ch.prev.swap(ch.cached);
    } else {
      analyse(ch, a - interval_, ch.prev);
    }
    analyse(ch, a, ch.now);
    ch.cached_centre = a;
    ch.has_cache = true;
    for (std::size_t k = 1; k < bins; ++k) {
      const double e1 = std::norm(ch.now[k]) * static_cast<double>(k);
      const double e0 = std::norm(ch.prev[k]) * static_cast<double>(k);
      energy_now += e1;
      energy_prev += e0;
      if (e1 > e0) energy_new += e1 - e0;
    }
  }
  const bool rising = energy_now > kTransientEnergyRise * energy_prev && energy_new > kTransientNewShare * energy_now;
  const bool transient = rising && prev_transient_ == 0;
  prev_transient_ = rising ? 1 : 0;
  const bool reset_phase = transient || !have_history_;

  const double f = transpose_;
  const double hop = interval_;
  for (auto& ch : ch_) {
    for (std::size_t k = 0; k < bins; ++k) {
      mag_[k] = std::abs(ch.now[k]);
      const double bin_omega = kTwoPi * static_cast<double>(k) / n;
      ch.phase[k] = std::arg(ch.now[k]);
      const double prev_phase = reuse ? ch.cached_phase[k] : std::arg(ch.prev[k]);
      const double dphi = ch.phase[k] - prev_phase - bin_omega * ahop;
      omega_[k] = bin_omega + wrap_phase(dphi) / ahop;
    }
    // Peaks and their regions of influence (split at the lowest bin between two peaks).
    peaks_.clear();
    for (std::size_t k = 0; k < bins; ++k) {
      const double m = mag_[k];
      if (m <= 0) continue;
      const bool left = k == 0 || m > mag_[k - 1];
      const bool right = k + 1 == bins || m >= mag_[k + 1];
      if (left && right) peaks_.push_back(static_cast<int>(k));
    }
    std::fill(mag_out_.begin(), mag_out_.end(), 0.0);
    std::vector<double>& psi_out = psi_out_;
    std::fill(psi_out.begin(), psi_out.end(), 0.0);
    // Region of peak i: from the lowest bin after the previous peak up to the
    // bin before the next region.
    owner_.assign(peaks_.size() + 1, 0);
    for (std::size_t pi = 1; pi < peaks_.size(); ++pi) {
      int lo = peaks_[pi - 1] + 1;
      for (int k = lo; k < peaks_[pi]; ++k)
        if (mag_[static_cast<std::size_t>(k)] < mag_[static_cast<std::size_t>(lo)]) lo = k;
      owner_[pi] = lo;
    }
    owner_[peaks_.size()] = static_cast<int>(bins);
    for (std::size_t pi = 0; pi < peaks_.size(); ++pi) {
      const int p = peaks_[pi];
      const int lo = owner_[pi];
      const int hi = owner_[pi + 1] - 1;
      // A region moved past the top, or (for a factor near 0) onto DC, is dropped.
      const double moved = static_cast<double>(p) * f;
      if (!(moved < static_cast<double>(bins) - 0.5) || (p > 0 && moved < 0.5)) continue;
      const auto shift = static_cast<int>(std::llround(moved) - p);
      const int target = p + shift;
      const double phi_p = ch.phase[static_cast<std::size_t>(p)];
      const double psi_p = reset_phase ? phi_p
                                       : ch.psi[static_cast<std::size_t>(target)] +
                                             omega_[static_cast<std::size_t>(p)] * f * hop;
      for (int k = lo; k <= hi; ++k) {
        const int kk = k + shift;
        if (kk < 0 || kk >= static_cast<int>(bins)) continue;
        const auto src = static_cast<std::size_t>(k);
        const auto dst = static_cast<std::size_t>(kk);
        if (mag_[src] <= mag_out_[dst]) continue;
        mag_out_[dst] = mag_[src];
        psi_out[dst] = wrap_phase(psi_p + (ch.phase[src] - phi_p));
      }
    }
    // This frame's analysis is the next one's history.
    ch.cached.swap(ch.now);
    ch.cached_phase.swap(ch.phase);
    for (std::size_t k = 0; k < bins; ++k) {
      ch.psi[k] = psi_out[k];
      spec_out_[k] = std::polar(mag_out_[k], psi_out[k]);
    }
    // The two real bins stay real.
    spec_out_[0] = {spec_out_[0].real(), 0.0};
    spec_out_[bins - 1] = {spec_out_[bins - 1].real(), 0.0};
    fft_->inverse(spec_out_.data(), frame_.data());

    const std::int64_t half = block_ / 2;
    const std::int64_t end = centre + (block_ - half) - acc_base_;
    if (static_cast<std::int64_t>(ch.acc.size()) < end) ch.acc.resize(static_cast<std::size_t>(end), 0.0);
    const auto nn = static_cast<std::int64_t>(fft_size_);
    // Times before the centre wrap to the end of the transform (the block
    // is never longer than it); the size is a power of two, so dividing by
    // it is the same as multiplying by its exact inverse.
    const double inv_n = 1.0 / n;
    for (std::int64_t t = std::max(-half, acc_base_ - centre); t < block_ - half; ++t) {
      const std::int64_t at = t < 0 ? t + nn : t;
      ch.acc[static_cast<std::size_t>(centre + t - acc_base_)] +=
          frame_[static_cast<std::size_t>(at)] * inv_n * window_[static_cast<std::size_t>(t + half)];
    }
  }
  have_history_ = true;
}

void Stretcher::process(const float* const* in, std::int64_t in_frames, float* const* out, std::int64_t out_frames) {
  in_frames = std::max<std::int64_t>(in_frames, 0);
  out_frames = std::max<std::int64_t>(out_frames, 0);
  const double rate = out_frames > 0 ? static_cast<double>(in_frames) / static_cast<double>(out_frames) : 1.0;
  if (!started_) {
    in_pos_ = -(static_cast<double>(input_latency()) + rate * static_cast<double>(output_latency()));
    started_ = true;
  }
  for (int c = 0; c < channels_; ++c) {
    auto& s = ch_[static_cast<std::size_t>(c)].stream;
    const auto end = static_cast<std::size_t>(written_ + in_frames);
    if (s.size() < end) s.resize(end, 0.0f);
    std::copy(in[c], in[c] + in_frames, s.begin() + written_);
  }
  written_ += in_frames;
  if (out_frames == 0) {
    in_pos_ += static_cast<double>(in_frames);
    return;
  }

  const std::int64_t last_needed = out_pos_ + out_frames - 1 + block_ / 2;
  while (next_centre_ <= last_needed) {
    const double a = map_.empty() ? in_pos_ + static_cast<double>(next_centre_ - out_pos_) * rate
                                  : mapped_input(static_cast<double>(next_centre_));
    synthesise_frame(next_centre_, a);
    next_centre_ += interval_;
  }
  for (int c = 0; c < channels_; ++c) {
    auto& acc = ch_[static_cast<std::size_t>(c)].acc;
    if (static_cast<std::int64_t>(acc.size()) < out_pos_ + out_frames - acc_base_) {
      acc.resize(static_cast<std::size_t>(out_pos_ + out_frames - acc_base_), 0.0);
    }
    for (std::int64_t j = 0; j < out_frames; ++j) {
      const std::int64_t o = out_pos_ + j;
      const auto r = static_cast<std::size_t>(((o % interval_) + interval_) % interval_);
      out[c][j] = static_cast<float>(acc[static_cast<std::size_t>(o - acc_base_)] * ola_gain_[r]);
    }
    acc.erase(acc.begin(), acc.begin() + (out_pos_ + out_frames - acc_base_));
  }
  acc_base_ = out_pos_ + out_frames;
  out_pos_ += out_frames;
  in_pos_ += static_cast<double>(in_frames);
}

bool Stretcher::exact(const float* const* in, std::int64_t in_frames, float* const* out, std::int64_t out_frames) {
  if (in_frames <= 0 || out_frames <= 0) return false;
  const float rate = static_cast<float>(in_frames) / static_cast<float>(out_frames);
  if (in_frames < output_seek_length(rate)) return false;
  seek(in, in_frames, rate);
  build_transient_map(in_frames, out_frames);
  process(in, in_frames, out, out_frames);
  map_.clear();
  return true;
}

double Stretcher::mapped_input(double o) const {
  auto it = std::upper_bound(map_.begin(), map_.end(), o,
                             [](double v, const std::pair<double, double>& k) { return v < k.first; });
  std::size_t i = static_cast<std::size_t>(it - map_.begin());
  i = std::clamp<std::size_t>(i, 1, map_.size() - 1);
  const auto& [o0, i0] = map_[i - 1];
  const auto& [o1, i1] = map_[i];
  return i0 + (o - o0) * (i1 - i0) / (o1 - o0);
}

void Stretcher::build_transient_map(std::int64_t in_frames, std::int64_t out_frames) {
  map_.clear();
  const double rate = static_cast<double>(in_frames) / static_cast<double>(out_frames);
  // Transients of the input alone, on the analysis grid.
  const std::size_t bins = fft_size_ / 2 + 1;
  std::vector<double> prev_energy(bins, 0.0), energy(bins, 0.0);
  struct Region {
    std::int64_t lo, hi;  ///< input span played at its own speed
    std::int64_t onset;   ///< input position of the attack
  };
  std::vector<Region> regions;
  bool was_rising = false;
  for (std::int64_t a = 0; a < in_frames; a += interval_) {
    std::fill(energy.begin(), energy.end(), 0.0);
    for (auto& ch : ch_) {
      analyse(ch, a, spec_out_);
      for (std::size_t k = 1; k < bins; ++k) energy[k] += std::norm(spec_out_[k]) * static_cast<double>(k);
    }
    double now = 0, before = 0, fresh = 0;
    for (std::size_t k = 1; k < bins; ++k) {
      now += energy[k];
      before += prev_energy[k];
      if (energy[k] > prev_energy[k]) fresh += energy[k] - prev_energy[k];
    }
    const bool rising = now > 0 && now > kTransientEnergyRise * before && fresh > kTransientNewShare * now;
    if (rising && !was_rising) {
      const std::int64_t onset = locate_attack(a - block_ / 2, a + block_ / 2, in_frames);
      // From the last frame centre whose window misses the attack to the first one past it.
      // An attack near the start may reach before it: the input there is silence.
      const std::int64_t lo = onset - block_ / 2 - interval_ / 2;
      const std::int64_t hi = std::min<std::int64_t>(in_frames, onset + block_ / 2 + interval_ / 2);
      if (!regions.empty() && lo <= regions.back().hi) {
        regions.back().hi = hi;
      } else {
        regions.push_back({lo, hi, onset});
      }
    }
    was_rising = rising;
    prev_energy.swap(energy);
  }
  // Each attack keeps its place on the stretched timeline (onset / rate), so
  // beats stay on the new grid; the spans between attacks take up the
  // difference, each within a factor of kGapRateSpread of the asked rate.
  const auto in_total = static_cast<double>(in_frames);
  const auto out_total = static_cast<double>(out_frames);
  auto gap_ok = [&](double in_len, double out_len) {
    if (in_len <= 0 && out_len <= 0) return in_len == 0 && out_len >= 0 && out_len < 1;
    if (in_len <= 0 || out_len <= 0) return false;
    const double r = in_len / out_len;
    return r <= rate * kGapRateSpread && r >= rate / kGapRateSpread;
  };
  std::vector<std::pair<double, double>> knots{{0.0, 0.0}};
  for (const auto& r : regions) {
    const double out_lo = static_cast<double>(r.onset) / rate - static_cast<double>(r.onset - r.lo);
    const double out_hi = out_lo + static_cast<double>(r.hi - r.lo);
    const auto& [po, pi] = knots.back();
    const bool at_start = knots.size() == 1 && r.lo <= 0;
    if (!at_start && (out_lo < po || !gap_ok(static_cast<double>(r.lo) - pi, out_lo - po))) continue;
    if (r.hi < in_frames && !gap_ok(in_total - static_cast<double>(r.hi), out_total - out_hi)) continue;
    if (r.hi >= in_frames && std::fabs(out_hi - out_total) > 0.5) continue;
    if (at_start) {
      // The attack's span starts the map; before it, output and input advance together.
      knots.clear();
      knots.emplace_back(out_lo, static_cast<double>(r.lo));
    } else if (out_lo > po) {
      knots.emplace_back(out_lo, static_cast<double>(r.lo));
    }
    knots.emplace_back(out_hi, static_cast<double>(r.hi));
  }
  if (knots.size() < 2) return;
  if (knots.back().second < in_total) knots.emplace_back(out_total, in_total);
  knots.back() = {out_total, in_total};
  map_ = std::move(knots);
}

std::int64_t Stretcher::locate_attack(std::int64_t from, std::int64_t to, std::int64_t in_frames) const {
  // The 64-frame block with the largest rise of energy over the block before it.
  constexpr std::int64_t kBlock = 64;
  auto energy = [&](std::int64_t b) {
    double sum = 0;
    for (const auto& ch : ch_)
      for (std::int64_t t = std::max<std::int64_t>(b, 0); t < std::min(b + kBlock, in_frames); ++t) {
        const double x = ch.stream[static_cast<std::size_t>(t)];
        sum += x * x;
      }
    return sum;
  };
  from = std::clamp<std::int64_t>(from, 0, in_frames);
  to = std::clamp<std::int64_t>(to, from, in_frames);
  std::int64_t best = from;
  double best_rise = -1, before = energy(from - kBlock);
  for (std::int64_t b = from; b < to; b += kBlock) {
    const double e = energy(b);
    if (e - before > best_rise) {
      best_rise = e - before;
      best = b;
    }
    before = e;
  }
  return best;
}

}  // namespace qor::stretch
