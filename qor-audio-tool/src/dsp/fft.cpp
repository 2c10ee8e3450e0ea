/*
 * Transforms real signals to half spectra and back through a complex transform of half the size.
 * The constructor builds the twiddle, split and bit-reversal tables once, and both directions then
 * share them and one work buffer. That buffer is overwritten by each call, so one object must not
 * run two transforms at the same time.
 */
#include "qor_audio_tool/fft.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace qor::fft {

namespace {
std::complex<double> unit(double turns) {
  const double a = -2.0 * std::numbers::pi * turns;
  return {std::cos(a), std::sin(a)};
}
}  // namespace

RealFft::RealFft(std::size_t n) : n_(n), half_(n / 2) {
  // A power of two shares no bits with its predecessor: 16 & 15 is 0, while 12 & 11 is 8 and is
  // refused.
  if (n < 4 || (n & (n - 1)) != 0) throw std::invalid_argument("FFT size must be a power of two >= 4");
  twiddle_.resize(half_ / 2);
  for (std::size_t k = 0; k < half_ / 2; ++k) twiddle_[k] = unit(static_cast<double>(k) / static_cast<double>(half_));
  split_.resize(half_ + 1);
  for (std::size_t k = 0; k <= half_; ++k) split_[k] = unit(static_cast<double>(k) / static_cast<double>(n_));
  bitrev_.resize(half_);
  std::size_t bits = 0;
  while ((std::size_t{1} << bits) < half_) ++bits;
  for (std::size_t i = 0; i < half_; ++i) {
    std::size_t r = 0;
    for (std::size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
    bitrev_[i] = r;
  }
  work_.resize(half_);
  for (int inv = 0; inv < 2; ++inv) {
    // The stages need 1 + 2 + 4 + ... factors, half_ - 1 in total: 7 for n = 16.
    staged_[inv].reserve(half_);
    for (std::size_t len = 2; len <= half_; len <<= 1)
      for (std::size_t j = 0; j < len / 2; ++j) {
        // A stage of length len uses every (half_ / len)-th entry of the full table; the inverse
        // takes the conjugates.
        const std::complex<double> w = twiddle_[j * (half_ / len)];
        staged_[inv].push_back(inv ? std::conj(w) : w);
      }
  }
}

void RealFft::complex_inplace(std::complex<double>* d, bool inverse) const {
  for (std::size_t i = 0; i < half_; ++i) {
    // Swapping only when i is the smaller index exchanges each pair once; without the test the
    // second swap would undo the first.
    if (i < bitrev_[i]) std::swap(d[i], d[bitrev_[i]]);
  }
  // Each stage reads its twiddles in order from its own run of the table.
  const std::complex<double>* ws = staged_[inverse ? 1 : 0].data();
  for (std::size_t len = 2; len <= half_; len <<= 1) {
    const std::size_t h = len / 2;
    for (std::size_t s = 0; s < half_; s += len) {
      for (std::size_t j = 0; j < h; ++j) {
        const std::complex<double> w = ws[j];
        const std::complex<double> a = d[s + j];
        const std::complex<double> b = d[s + j + h];
        const std::complex<double> t{b.real() * w.real() - b.imag() * w.imag(),
                                     b.real() * w.imag() + b.imag() * w.real()};
        d[s + j] = a + t;
        d[s + j + h] = a - t;
      }
    }
    ws += h;
  }
}

void RealFft::forward(const double* in, std::complex<double>* out) {
  // Even samples as the real part, odd as the imaginary part of a half-size transform.
  for (std::size_t i = 0; i < half_; ++i) work_[i] = {in[2 * i], in[2 * i + 1]};
  complex_inplace(work_.data(), false);
  const std::complex<double> z0 = work_[0];
  // Bins 0 and half_ are purely real and both come from z0, so out needs half_ + 1 entries. For
  // the input 1, 2, 3, 4, z0 is 4 + 6i, giving 10 and -2.
  out[0] = {z0.real() + z0.imag(), 0.0};
  out[half_] = {z0.real() - z0.imag(), 0.0};
  // The complex products written out: the library's operator checks every
  // result for NaN, which costs as much as the transform. Same operations,
  // same order, so the same bits for finite input.
  const double* z = reinterpret_cast<const double*>(work_.data());
  const double* sw = reinterpret_cast<const double*>(split_.data());
  double* o = reinterpret_cast<double*>(out);
  for (std::size_t k = 1; k < half_; ++k) {
    const double ar = z[2 * k], ai = z[2 * k + 1];
    // The conjugated mirror bin separates the two interleaved signals: half the sum is the even
    // samples' spectrum, and the difference leads to the odd samples' one.
    const double br = z[2 * (half_ - k)], bi = -z[2 * (half_ - k) + 1];
    const double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
    const double dr = ar - br, di = ai - bi;
    // (0 - 0.5i) * d
    const double odr = 0.0 * dr - (-0.5) * di, odi = 0.0 * di + (-0.5) * dr;
    const double wr = sw[2 * k], wi = sw[2 * k + 1];
    o[2 * k] = er + (odr * wr - odi * wi);
    o[2 * k + 1] = ei + (odr * wi + odi * wr);
  }
}

// Nothing is scaled here: forward followed by inverse returns the input times n_, so the caller
// has to divide.
void RealFft::inverse(const std::complex<double>* in, double* out) {
  const double* x = reinterpret_cast<const double*>(in);
  const double* sw = reinterpret_cast<const double*>(split_.data());
  double* z = reinterpret_cast<double*>(work_.data());
  for (std::size_t k = 0; k < half_; ++k) {
    const double ar = x[2 * k], ai = x[2 * k + 1];
    // At k = 0 this reads bin half_, so the input must hold half_ + 1 bins.
    const double br = x[2 * (half_ - k)], bi = -x[2 * (half_ - k) + 1];
    const double er = ar + br, ei = ai + bi;
    const double wr = sw[2 * k], wi = -sw[2 * k + 1];
    const double dr = ar - br, di = ai - bi;
    const double odr = dr * wr - di * wi, odi = dr * wi + di * wr;
    // (0 + 1i) * odd
    z[2 * k] = er + (0.0 * odr - 1.0 * odi);
    z[2 * k + 1] = ei + (0.0 * odi + 1.0 * odr);
  }
  complex_inplace(work_.data(), true);
  for (std::size_t i = 0; i < half_; ++i) {
    out[2 * i] = work_[i].real();
    out[2 * i + 1] = work_[i].imag();
  }
}

}  // namespace qor::fft
