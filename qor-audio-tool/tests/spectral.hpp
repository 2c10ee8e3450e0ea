#pragma once
// Signal generators and spectral measures for the stretch, analysis and vox
// tests, plus runners of the reference programs (rubberband, aubio).

#include <string>
#include <vector>

namespace qor_audio_tool_test {

constexpr double kTestPi = 3.14159265358979323846;

/// Sum of sines (frequency Hz, amplitude) of `seconds` at `rate`.
std::vector<double> sines(const std::vector<std::pair<double, double>>& partials, double seconds, int rate);
/// Exponential sweep from f0 to f1 Hz at amplitude `amp`.
std::vector<double> sweep(double f0, double f1, double seconds, int rate, double amp);
/// Interleaves equal-length channels.
std::vector<double> interleave_channels(const std::vector<std::vector<double>>& chans);
/// Channel `c` of an interleaved buffer.
std::vector<double> channel_of(const std::vector<double>& inter, int channels, int c);

/// Frequency of the strongest partial between `lo` and `hi` Hz over the
/// whole signal (Hann-windowed, zero-padded transform, parabolic peak).
double dominant_hz(const std::vector<double>& x, int rate, double lo = 20, double hi = 20000);

/// Mean absolute difference in dB of two short-time magnitude spectra (2048
/// points, hop 512), over the frames and bins where either is within 60 dB
/// of the louder signal's peak. Frames are paired by index.
double stft_distance_db(const std::vector<double>& a, const std::vector<double>& b, int rate);
/// The same over long-term average spectra (time-independent).
double average_spectrum_distance_db(const std::vector<double>& a, const std::vector<double>& b, int rate);

/// Runs a shell command line; true on exit status 0.
bool run_command(const std::string& line);
/// True when `program` is on PATH.
bool have_program(const std::string& program);

}  // namespace qor_audio_tool_test
