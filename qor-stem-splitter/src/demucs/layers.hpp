#pragma once
// The arithmetic of the separation network's layers, on activations laid out
// as channels x (height x width): one row per channel, column h * width + w.
// The spectral branch has height = frequency bins and width = frames; the
// waveform branch has height 1 and width = samples.

#include <complex>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <Eigen/Dense>

namespace qor_stem_splitter::demucs::layers {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using Vector = Eigen::VectorXf;
using Index = Eigen::Index;

struct Planes {
  Matrix data;  ///< channels x (height * width)
  Index height = 1;
  Index width = 0;
  [[nodiscard]] Index channels() const { return data.rows(); }
};

/// Runs fn(begin, end) over [0, count) split into at most `threads` parts;
/// inline when threads is 1. What fn throws is raised on the calling thread.
void parallel_for(Index count, int threads, const std::function<void(Index, Index)>& fn);

/// out = a * b, b's columns shared among the threads.
void multiply(const Matrix& a, const Matrix& b, Matrix& out, int threads);

/// Floating-point operations of every matrix product so far (2 per
/// multiply-add), for the benchmark's floor.
std::uint64_t product_flops();

/// A convolution: weight (out channels) x (in channels * taps), tap fastest,
/// taps kernel_h x kernel_w with kernel_w fastest.
struct Conv {
  Matrix weight;
  Vector bias;
  Index kernel_h = 1;
  Index kernel_w = 1;
};

/// Stride-1 convolution with zero padding pad_h, pad_w and a dilation along
/// the width; the output keeps the input's height and width.
Planes conv_same(const Planes& x, const Conv& conv, Index pad_h, Index pad_w, Index dilation_w, int threads);

/// Strided convolution along one axis (0 height, 1 width) with zero padding
/// `pad` on both ends of that axis; the conv's kernel lies along that axis.
Planes conv_strided(const Planes& x, const Conv& conv, int axis, Index stride, Index pad, int threads);

/// Transposed convolution along one axis: weight (out channels * kernel) x
/// (in channels), kernel fastest. The output's axis has (n - 1) * stride +
/// kernel positions.
struct ConvTranspose {
  Matrix weight;
  Vector bias;
  Index kernel = 1;
};
Planes conv_transpose(const Planes& x, const ConvTranspose& conv, int axis, Index stride, int threads);

/// Group norm over (channels of the group) x height x width, or, with
/// per_row, over each height row on its own; eps 1e-5.
void group_norm(Planes& x, Index groups, const Vector& gamma, const Vector& beta, bool per_row, int threads = 1);

void gelu(Matrix& x, int threads = 1);
/// The first half of the rows times the sigmoid of the second half.
Matrix glu(const Matrix& x, int threads = 1);

/// Subtracts the mean of all elements and divides by 1e-5 plus their
/// standard deviation (n - 1 in the denominator); returns the mean and the
/// deviation, which the output is scaled back with.
std::pair<float, float> normalise(Matrix& m);

/// Layer norm of every column (token); eps 1e-5.
void layer_norm(Matrix& x, const Vector& gamma, const Vector& beta, int threads = 1);

/// Multi-head attention of the queries' tokens (columns) over the keys'.
struct Attention {
  Matrix in_weight;   ///< 3d x d: query, key, value projections
  Vector in_bias;     ///< 3d
  Matrix out_weight;  ///< d x d
  Vector out_bias;
  Index heads = 1;
};
Matrix attention(const Matrix& queries, const Matrix& keys, const Attention& att, int threads);

/// Short-time Fourier transform of a signal: centred frames with reflected
/// ends, periodic Hann window, scaled by 1 / sqrt(nfft), bins 0 .. nfft/2.
/// Result: bins x frames, frames = 1 + length / hop. Needs length > nfft / 2.
using ComplexMatrix = Eigen::Matrix<std::complex<float>, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
ComplexMatrix stft(const std::vector<float>& x, Index nfft, Index hop);
/// Its inverse: overlap-added windowed frames over the window's squared sum,
/// the centring removed, `length` samples.
std::vector<float> istft(const ComplexMatrix& z, Index nfft, Index hop, Index length);

}  // namespace qor_stem_splitter::demucs::layers
