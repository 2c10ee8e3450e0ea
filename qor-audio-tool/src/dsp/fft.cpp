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
}

void RealFft::complex_inplace(std::complex<double>* d, bool inverse) const {
  for (std::size_t i = 0; i < half_; ++i) {
    if (i < bitrev_[i]) std::swap(d[i], d[bitrev_[i]]);
  }
  for (std::size_t len = 2; len <= half_; len <<= 1) {
    const std::size_t step = half_ / len;
    const std::size_t h = len / 2;
    for (std::size_t s = 0; s < half_; s += len) {
      for (std::size_t j = 0; j < h; ++j) {
        std::complex<double> w = twiddle_[j * step];
        if (inverse) w = std::conj(w);
        const std::complex<double> a = d[s + j];
        const std::complex<double> b = d[s + j + h];
        const std::complex<double> t{b.real() * w.real() - b.imag() * w.imag(),
                                     b.real() * w.imag() + b.imag() * w.real()};
        d[s + j] = a + t;
        d[s + j + h] = a - t;
      }
    }
  }
}

void RealFft::forward(const double* in, std::complex<double>* out) {
  // Even samples as the real part, odd as the imaginary part of a half-size transform.
  for (std::size_t i = 0; i < half_; ++i) work_[i] = {in[2 * i], in[2 * i + 1]};
  complex_inplace(work_.data(), false);
  const std::complex<double> z0 = work_[0];
  out[0] = {z0.real() + z0.imag(), 0.0};
  out[half_] = {z0.real() - z0.imag(), 0.0};
  for (std::size_t k = 1; k < half_; ++k) {
    const std::complex<double> a = work_[k];
    const std::complex<double> b = std::conj(work_[half_ - k]);
    const std::complex<double> even = 0.5 * (a + b);
    const std::complex<double> odd = std::complex<double>(0.0, -0.5) * (a - b);
    const std::complex<double> w = split_[k];
    out[k] = even + std::complex<double>{odd.real() * w.real() - odd.imag() * w.imag(),
                                         odd.real() * w.imag() + odd.imag() * w.real()};
  }
}

void RealFft::inverse(const std::complex<double>* in, double* out) {
  for (std::size_t k = 0; k < half_; ++k) {
    const std::complex<double> a = in[k];
    const std::complex<double> b = std::conj(in[half_ - k]);
    const std::complex<double> even = a + b;
    const std::complex<double> w = std::conj(split_[k]);
    const std::complex<double> d = a - b;
    const std::complex<double> odd{d.real() * w.real() - d.imag() * w.imag(), d.real() * w.imag() + d.imag() * w.real()};
    work_[k] = even + std::complex<double>(0.0, 1.0) * odd;
  }
  complex_inplace(work_.data(), true);
  for (std::size_t i = 0; i < half_; ++i) {
    out[2 * i] = work_[i].real();
    out[2 * i + 1] = work_[i].imag();
  }
}

}  // namespace qor::fft
