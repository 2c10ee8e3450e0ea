#pragma once
// The tool's time-stretch and transposition engine: a phase vocoder with
// identity phase locking, peak-region transposition and phase resets at
// transients.
//
// Stream model. Input and output are planar float buffers, one per channel.
// Each process() call consumes its input frames and produces its output
// frames; their ratio is the playback rate of that call. Analysis frames are
// `block` samples long and synthesis frames follow each other every
// `interval` output samples. Without a seek the output lags the input by
// input_latency() + rate × output_latency() input frames (silence comes
// first). seek() restarts the stream at the first frame it is given and keeps
// all of it as look-ahead: the next process() call's input is taken as the
// same stream from that frame on, and its output starts there with no lag.

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "qor_audio_tool/fft.hpp"

namespace qor::stretch {

class Stretcher {
 public:
  Stretcher();
  ~Stretcher();
  Stretcher(const Stretcher&) = delete;
  Stretcher& operator=(const Stretcher&) = delete;

  /// Sets the layout and clears every state. `block` >= 4 and 1 <= `interval`
  /// <= `block` / 2; `split_computation` is accepted for the interface and the
  /// work is always done inside the calls. Throws std::invalid_argument.
  void configure(int channels, int block, int interval, bool split_computation);

  /// Clears the stream and the phase history, keeping the configuration.
  void reset();

  /// Input frames an analysis frame reaches past its centre.
  int input_latency() const noexcept { return block_ / 2; }
  /// Output frames from a synthesis frame's centre to the end of its window.
  int output_latency() const noexcept { return block_ - block_ / 2; }
  /// input_latency() + rate × output_latency() in single precision, truncated:
  /// the fewest input frames exact() accepts at that rate.
  std::int64_t output_seek_length(float playback_rate) const noexcept;

  /// Frequency factor of the transposition (1: none). A factor that moves
  /// everything past the top (up to infinity) or onto DC (down to 0) gives
  /// silence; NaN and negative factors are taken as 1.
  void set_transpose_factor(float factor) noexcept;

  /// Restarts the stream at `in[c][0]`; the frames given are look-ahead.
  void seek(const float* const* in, std::int64_t frames, double playback_rate);

  /// Consumes `in_frames` and writes exactly `out_frames` per channel.
  void process(const float* const* in, std::int64_t in_frames, float* const* out, std::int64_t out_frames);

  /// One-shot: `out_frames` per channel, aligned with the input and with the
  /// tail flushed. Around each transient of the input the stretch pauses (the
  /// input plays at its own speed for one block) and the rest of the file
  /// takes up the difference, so attacks keep their shape instead of being
  /// repeated or smeared. False, with the output left untouched, when `in_frames` is
  /// below output_seek_length(in_frames / out_frames) or either count is 0.
  bool exact(const float* const* in, std::int64_t in_frames, float* const* out, std::int64_t out_frames);

 private:
  struct Channel;
  void synthesise_frame(std::int64_t centre, double analysis_centre);
  void analyse(const Channel& ch, std::int64_t centre, std::vector<std::complex<double>>& spectrum);
  /// Input position played at output position `o` under the transient map.
  double mapped_input(double o) const;
  /// Builds the transient map of the stream for `out_frames` output frames.
  void build_transient_map(std::int64_t in_frames, std::int64_t out_frames);
  /// Input position of the attack a frame saw rise, searched between `from` and `to`.
  std::int64_t locate_attack(std::int64_t from, std::int64_t to, std::int64_t in_frames) const;

  int channels_ = 0;
  int block_ = 0;
  int interval_ = 0;
  std::size_t fft_size_ = 0;
  std::unique_ptr<fft::RealFft> fft_;
  std::vector<double> window_;
  std::vector<double> ola_gain_;  ///< 1 / Σ window² at each phase of the synthesis grid
  float transpose_ = 1.0f;

  std::vector<Channel> ch_;
  bool started_ = false;        ///< the stream's timeline is set (by seek or a first process)
  std::int64_t written_ = 0;    ///< stream position of the next process() input frame
  double in_pos_ = 0;           ///< stream position played by the next output frame
  std::int64_t out_pos_ = 0;    ///< output frames produced since the last (re)start
  std::int64_t next_centre_ = 0;
  std::int64_t acc_base_ = 0;   ///< output position of each channel's acc[0]
  double prev_transient_ = 0;
  std::vector<std::pair<double, double>> map_;  ///< (output, input) knots; empty: linear
  bool have_history_ = false;  ///< a frame was synthesised since the last restart

  std::vector<double> frame_;
  std::vector<std::complex<double>> spec_now_, spec_prev_, spec_out_;
  std::vector<double> mag_, omega_, mag_out_, psi_out_;
  std::vector<int> peaks_, owner_;
};

}  // namespace qor::stretch
