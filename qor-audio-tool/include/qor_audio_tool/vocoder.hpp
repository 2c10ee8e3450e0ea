#pragma once
// The vox command's source-filter vocoder: F0 every 5 ms (0 when unvoiced),
// a power spectral envelope and an aperiodicity from 0 to 1 per frame and
// bin, and synthesis from the three.
//
// The envelope is a one-sided power spectral density (power per Hz, on the
// signal's own full scale), smoothed over one harmonic spacing so that it
// does not depend on where the harmonics fall; synthesis at any F0 gives the
// same level for the same envelope. Aperiodicity is the share of that power
// which is noise.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::vocoder {

inline constexpr double kFramePeriodMs = 5.0;
inline constexpr double kF0Floor = 60.0;
inline constexpr double kF0Ceiling = 700.0;

/// Frames of a signal of `n` samples at `fs`: one every 5 ms from time 0.
std::size_t frame_count(std::uint32_t fs, std::size_t n);

/// Transform size for an F0 floor of 60 Hz: the power of two above three
/// periods of the floor.
std::size_t fft_size(std::uint32_t fs);

/// F0 in Hz of each frame (0: unvoiced), between the floor and the ceiling.
std::vector<double> estimate_f0(const std::vector<double>& x, std::uint32_t fs);

using Matrix = std::vector<std::vector<double>>;  ///< rows of fft_size / 2 + 1 bins

/// Power spectral envelope per frame.
Matrix spectral_envelope(const std::vector<double>& x, std::uint32_t fs, const std::vector<double>& f0,
                         std::size_t fft);

/// Aperiodicity per frame and bin, from 0 (periodic) to 1 (noise); 1 for unvoiced frames.
Matrix aperiodicity(const std::vector<double>& x, std::uint32_t fs, const std::vector<double>& f0, std::size_t fft);

/// `length` samples at `fs` from per-frame F0, envelope and aperiodicity.
/// The noise comes from a fixed seed, so a run always gives the same samples.
std::vector<double> synthesise(const std::vector<double>& f0, const Matrix& envelope, const Matrix& aperiodicity,
                               std::size_t fft, std::uint32_t fs, std::size_t length);

}  // namespace qor::vocoder
