#pragma once
// The tool's one Fourier transform: radix-2, double precision, tables built
// once per size. Every run gives the same bits on every x86-64 machine (no
// run-time choice of code path), which the analysis results rely on.

#include <complex>
#include <cstddef>
#include <vector>

namespace qor::fft {

/// Forward and inverse real transforms of a power-of-two size N >= 4,
/// unnormalised, kernel e^(-2πi·k·t/N) forward.
class RealFft {
 public:
  /// Throws std::invalid_argument unless `n` is a power of two >= 4.
  explicit RealFft(std::size_t n);

  std::size_t size() const noexcept { return n_; }
  /// `in`: N real samples; `out`: N/2 + 1 bins (0 … N/2).
  void forward(const double* in, std::complex<double>* out);
  /// `in`: N/2 + 1 bins of a real signal's spectrum; `out`: N samples, scaled by N.
  void inverse(const std::complex<double>* in, double* out);

 private:
  void complex_inplace(std::complex<double>* data, bool inverse) const;

  std::size_t n_;
  std::size_t half_;
  std::vector<std::complex<double>> twiddle_;  ///< e^(-2πi·k/half) for the half-size transform
  /// The twiddles each stage uses, stage after stage, in the order it uses
  /// them (forward, then conjugated for the inverse).
  std::vector<std::complex<double>> staged_[2];
  std::vector<std::complex<double>> split_;    ///< e^(-2πi·k/N) for the real split
  std::vector<std::size_t> bitrev_;
  std::vector<std::complex<double>> work_;
};

}  // namespace qor::fft
