/*
 * Provides the numeric steps of the network: matrix products, convolutions, norms, activations,
 * attention and the short-time Fourier transform. Data is held as channels by positions, with
 * position (h, w) of a Planes in column h * width + w, so convolutions and attention reduce to
 * matrix products. parallel_for cuts loops into ranges, and the code run on each range writes
 * cells of its own, so the threads need no locks. The only state shared between calls is an atomic
 * count of arithmetic operations.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <exception>
#include <numbers>
#include <thread>
#include <vector>

#include "demucs/layers.hpp"

namespace qor_stem_splitter::demucs::layers {
namespace {

// Added to the variance under the root in the norms and to the deviation in normalise, so constant
// input is divided by a small number instead of zero.
constexpr double kEps = 1e-5;
/// Queries per block of attention scores, so a block of scores stays small
/// beside the keys however long the sequence is.
constexpr Index kQueryBlock = 256;
/// Columns per partial sum of a norm.
constexpr Index kNormChunk = 1024;

using Complex = std::complex<double>;

// Fed by multiply and attention, and not reset here. Relaxed order is enough, since no other data
// is published through it.
std::atomic<std::uint64_t> g_flops{0};

// An m by k matrix times a k by n one takes m * n * k multiplications and about as many additions:
// 2 by 3 times 3 by 4 counts 2 * 2 * 4 * 3 = 48. The factors are cast first so that the product is
// formed in 64 bits.
void count(Index m, Index n, Index k) {
  g_flops.fetch_add(2 * static_cast<std::uint64_t>(m) * static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(k),
                    std::memory_order_relaxed);
}

/// In-place radix-2 transform; sign -1 forward, +1 inverse (unscaled).
void fft(std::vector<Complex>& a, int sign) {
  // The length must be a power of two; the halving of `bit` and the doubling of `len` depend on
  // it.
  const std::size_t n = a.size();
  // Puts the elements in bit-reversed order, with j counting up from the top bit. For n = 8, i =
  // 1, 2, 3 give j = 4, 2, 6. The test i < j swaps each pair once; without it a second swap would
  // undo the first.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Joins transforms of len / 2 into transforms of len. The factor w depends on k alone, so it is
  // computed once and used for each block of the stage.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = sign * 2.0 * std::numbers::pi / static_cast<double>(len);
    for (std::size_t k = 0; k < len / 2; ++k) {
      const Complex w = std::polar(1.0, angle * static_cast<double>(k));
      for (std::size_t i = 0; i < n; i += len) {
        const Complex u = a[i + k];
        const Complex v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// Divides by n and not n - 1, so the window is periodic: n = 4 gives 0, 0.5, 1, 0.5.
std::vector<double> hann(Index n) {
  std::vector<double> w(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) {
    w[static_cast<std::size_t>(i)] =
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
  }
  return w;
}

// An empty vector means the layer has no bias.
void add_bias(Matrix& out, const Vector& bias) {
  if (bias.size() != 0) out.colwise() += bias;
}

}  // namespace

// Calls fn on adjacent ranges that cover 0 to count: a count of 10 in 3 parts gives 0-3, 3-6 and
// 6-10, ends excluded. The calling thread runs the first range itself. No more parts than items
// are made, threads below 1 count as 1, and a count of 0 still calls fn(0, 0). fn must not write
// to anything another range touches.
void parallel_for(Index count, int threads, const std::function<void(Index, Index)>& fn) {
  const Index parts = std::clamp<Index>(threads, 1, std::max<Index>(count, 1));
  if (parts <= 1) {
    fn(0, count);
    return;
  }
  // A failure in a worker (memory, mostly) is carried back and raised on
  // the calling thread once every worker has ended.
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(parts));
  {
    // The workers are joined at the end of this scope, as jthread does on destruction, so
    // `failures` is complete when it is read below.
    std::vector<std::jthread> workers;
    for (Index p = 1; p < parts; ++p) {
      workers.emplace_back([&fn, &failures, p, parts, count] {
        try {
          fn(count * p / parts, count * (p + 1) / parts);
        } catch (...) {
          failures[static_cast<std::size_t>(p)] = std::current_exception();
        }
      });
    }
    try {
      fn(0, count / parts);
    } catch (...) {
      failures[0] = std::current_exception();
    }
  }
  // If several ranges fail, the one with the lowest index is raised and the others are dropped.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

std::uint64_t product_flops() { return g_flops.load(std::memory_order_relaxed); }

// `out` must be a different matrix from a and b: it is resized first and written without a
// temporary. The threads share the columns of b, and each fills the same columns of out.
void multiply(const Matrix& a, const Matrix& b, Matrix& out, int threads) {
  count(a.rows(), b.cols(), a.cols());
  out.resize(a.rows(), b.cols());
  if (threads <= 1) {
    out.noalias() = a * b;
    return;
  }
  parallel_for(b.cols(), threads, [&](Index begin, Index end) {
    out.middleCols(begin, end - begin).noalias() = a * b.middleCols(begin, end - begin);
  });
}

// Convolution with stride 1 whose output has the size of the input; taps that fall outside the
// planes count as zero. It takes one matrix product per tap over all positions, then adds the
// result shifted by the tap's offset. A single unpadded tap needs no shift and is one product.
Planes conv_same(const Planes& x, const Conv& conv, Index pad_h, Index pad_w, Index dilation_w, int threads) {
  const Index h_size = x.height;
  const Index w_size = x.width;
  const Index taps = conv.kernel_h * conv.kernel_w;
  const Index cin = x.channels();
  Planes out{Matrix::Zero(conv.weight.rows(), x.data.cols()), h_size, w_size};
  if (taps == 1 && pad_h == 0 && pad_w == 0) {
    multiply(conv.weight, x.data, out.data, threads);
    add_bias(out.data, conv.bias);
    return out;
  }
  Matrix tap_weight(conv.weight.rows(), cin);
  Matrix y;
  for (Index a = 0; a < conv.kernel_h; ++a) {
    for (Index b = 0; b < conv.kernel_w; ++b) {
      const Index tap = a * conv.kernel_w + b;
      // Gathers the weights of one tap from the folded layout, where the taps of an input channel
      // lie next to each other.
      for (Index ci = 0; ci < cin; ++ci) tap_weight.col(ci) = conv.weight.col(ci * taps + tap);
      multiply(tap_weight, x.data, y, threads);
      const Index dh = a - pad_h;
      const Index dw = b * dilation_w - pad_w;
      // Keeps w + dw inside the row. In a row of 100, dw = -2 allows w from 2 to 99 and dw = 2
      // allows 0 to 97; a shift as long as the row leaves nothing to add.
      const Index w0 = std::max<Index>(0, -dw);
      const Index w1 = std::min(w_size, w_size - dw);
      if (w1 <= w0) continue;
      const Index h0 = std::max<Index>(0, -dh);
      const Index h1 = std::min(h_size, h_size - dh);
      if (h1 <= h0) continue;
      parallel_for(h1 - h0, threads, [&](Index begin, Index end) {
        for (Index h = h0 + begin; h < h0 + end; ++h) {
          out.data.middleCols(h * w_size + w0, w1 - w0) += y.middleCols((h + dh) * w_size + w0 + dw, w1 - w0);
        }
      });
    }
  }
  add_bias(out.data, conv.bias);
  return out;
}

// Strided convolution along one axis, 0 for rows and 1 for columns; the kernel is taken to be 1
// long on the other. The input window of each output position is laid out as a column, so that a
// single product does the work.
Planes conv_strided(const Planes& x, const Conv& conv, int axis, Index stride, Index pad, int threads) {
  const Index k_size = axis == 0 ? conv.kernel_h : conv.kernel_w;
  const Index cin = x.channels();
  const Index n_in = axis == 0 ? x.height : x.width;
  const Index n_out = (n_in + 2 * pad - k_size) / stride + 1;
  const Index h_out = axis == 0 ? n_out : x.height;
  const Index w_out = axis == 0 ? x.width : n_out;
  // Starts at zero, so the window positions skipped below act as zero padding. Row ci * k_size + k
  // matches the column order of the weights.
  Matrix col = Matrix::Zero(cin * k_size, h_out * w_out);
  parallel_for(h_out * w_out, threads, [&](Index begin, Index end) {
    for (Index j = begin; j < end; ++j) {
      const Index h = j / w_out;
      const Index w = j % w_out;
      for (Index k = 0; k < k_size; ++k) {
        Index sh = h;
        Index sw = w;
        if (axis == 0) {
          sh = h * stride - pad + k;
          if (sh < 0 || sh >= x.height) continue;
        } else {
          sw = w * stride - pad + k;
          if (sw < 0 || sw >= x.width) continue;
        }
        const auto source = x.data.col(sh * x.width + sw);
        for (Index ci = 0; ci < cin; ++ci) col(ci * k_size + k, j) = source(ci);
      }
    }
  });
  Planes out{Matrix(), h_out, w_out};
  multiply(conv.weight, col, out.data, threads);
  add_bias(out.data, conv.bias);
  return out;
}

// Each input position spreads k_size values along the axis, starting at its index times the
// stride, and overlaps are summed. No padding is cut here: 512 positions with stride 4 and kernel
// 8 give 511 * 4 + 8 = 2052, and the caller crops.
Planes conv_transpose(const Planes& x, const ConvTranspose& conv, int axis, Index stride, int threads) {
  const Index k_size = conv.kernel;
  const Index cout = conv.weight.rows() / k_size;
  const Index n_in = axis == 0 ? x.height : x.width;
  const Index n_out = (n_in - 1) * stride + k_size;
  const Index h_out = axis == 0 ? n_out : x.height;
  const Index w_out = axis == 0 ? x.width : n_out;
  Matrix y;
  multiply(conv.weight, x.data, y, threads);
  Planes out{Matrix::Zero(cout, h_out * w_out), h_out, w_out};
  // Neighbouring inputs add into the same outputs: the threads share the
  // output channels, never a cell.
  parallel_for(cout, threads, [&](Index c0, Index c1) {
    for (Index h = 0; h < x.height; ++h) {
      for (Index w = 0; w < x.width; ++w) {
        const auto from = y.col(h * x.width + w);
        for (Index k = 0; k < k_size; ++k) {
          const Index target = axis == 0 ? (h * stride + k) * w_out + w : h * w_out + w * stride + k;
          auto to = out.data.col(target);
          for (Index co = c0; co < c1; ++co) to(co) += from(co * k_size + k);
        }
      }
    }
  });
  add_bias(out.data, conv.bias);
  return out;
}

// Normalises x in place, per group of channels and, with per_row, per row as well. `groups` must
// divide the channels; gamma and beta have one entry per channel. The first pass gathers sums, the
// second applies them.
void group_norm(Planes& x, Index groups, const Vector& gamma, const Vector& beta, bool per_row, int threads) {
  const Index per_group = x.channels() / groups;
  const Index rows = per_row ? x.height : 1;
  const Index span = per_row ? x.width : x.data.cols();
  // Sums over fixed chunks of columns, added in order: the same figures
  // whatever the number of threads.
  const Index chunks = (span + kNormChunk - 1) / kNormChunk;
  const Index items = groups * rows * chunks;
  std::vector<double> sums(static_cast<std::size_t>(items));
  std::vector<double> squares(static_cast<std::size_t>(items));
  parallel_for(items, threads, [&](Index begin, Index end) {
    for (Index it = begin; it < end; ++it) {
      // Items are numbered by group, then row, then chunk. With one row and 3 chunks, item 7 is
      // group 2, chunk 1. A span of 2500 has chunks of 1024, 1024 and 452 columns.
      const Index g = it / (rows * chunks);
      const Index r = it / chunks % rows;
      const Index p = it % chunks;
      const Index n = std::min(kNormChunk, span - p * kNormChunk);
      const auto block = x.data.block(g * per_group, r * span + p * kNormChunk, per_group, n);
      double sum = 0.0;
      double square = 0.0;
      for (Index j = 0; j < block.cols(); ++j) {
        for (Index i = 0; i < block.rows(); ++i) {
          const double v = block(i, j);
          sum += v;
          square += v * v;
        }
      }
      sums[static_cast<std::size_t>(it)] = sum;
      squares[static_cast<std::size_t>(it)] = square;
    }
  });
  std::vector<float> means(static_cast<std::size_t>(groups * rows));
  std::vector<float> invs(static_cast<std::size_t>(groups * rows));
  const double count = static_cast<double>(per_group * span);
  for (Index b = 0; b < groups * rows; ++b) {
    double sum = 0.0;
    double square = 0.0;
    for (Index p = 0; p < chunks; ++p) {
      sum += sums[static_cast<std::size_t>(b * chunks + p)];
      square += squares[static_cast<std::size_t>(b * chunks + p)];
    }
    const double mean = sum / count;
    // Rounding can push this difference slightly below zero for nearly constant input, and the
    // root would then suffer.
    const double variance = std::max(0.0, square / count - mean * mean);
    means[static_cast<std::size_t>(b)] = static_cast<float>(mean);
    invs[static_cast<std::size_t>(b)] = static_cast<float>(1.0 / std::sqrt(variance + kEps));
  }
  parallel_for(x.data.cols(), threads, [&](Index begin, Index end) {
    for (Index j = begin; j < end; ++j) {
      const Index r = per_row ? j / span : 0;
      auto c = x.data.col(j);
      for (Index g = 0; g < groups; ++g) {
        const auto b = static_cast<std::size_t>(g * rows + r);
        for (Index i = g * per_group; i < (g + 1) * per_group; ++i) {
          c(i) = (c(i) - means[b]) * invs[b] * gamma(i) + beta(i);
        }
      }
    }
  });
}

// The exact form with erf, in place: 1 becomes 0.5 * (1 + 0.6827) = 0.841, while large negative
// values go to almost 0.
void gelu(Matrix& x, int threads) {
  parallel_for(x.cols(), threads, [&x](Index begin, Index end) {
    auto part = x.middleCols(begin, end - begin);
    part = part.unaryExpr(
        [](float v) { return 0.5f * v * (1.0f + std::erf(v * static_cast<float>(std::numbers::sqrt2 / 2))); });
  });
}

// Returns half the rows: the upper half times the sigmoid of the lower half, so a gate value of 0
// halves its partner. The row count must be even.
Matrix glu(const Matrix& x, int threads) {
  const Index half = x.rows() / 2;
  Matrix out(half, x.cols());
  parallel_for(x.cols(), threads, [&](Index begin, Index end) {
    const Index n = end - begin;
    out.middleCols(begin, n) =
        (x.block(0, begin, half, n).array() *
         x.block(half, begin, half, n).unaryExpr([](float v) { return 1.0f / (1.0f + std::exp(-v)); }).array())
            .matrix();
  });
  return out;
}

// Shifts and scales the whole matrix in place and returns the mean and deviation, so that the
// caller can undo it. The deviation divides by n - 1, unlike the norms, and is 0 for a single
// value. Silent input stays zero.
std::pair<float, float> normalise(Matrix& m) {
  double sum = 0.0;
  for (Index j = 0; j < m.cols(); ++j) {
    for (Index i = 0; i < m.rows(); ++i) sum += m(i, j);
  }
  const auto n = static_cast<double>(m.size());
  const double mean = sum / n;
  double squares = 0.0;
  for (Index j = 0; j < m.cols(); ++j) {
    for (Index i = 0; i < m.rows(); ++i) squares += (m(i, j) - mean) * (m(i, j) - mean);
  }
  const double deviation = n > 1 ? std::sqrt(squares / (n - 1)) : 0.0;
  m = ((m.array() - static_cast<float>(mean)) / static_cast<float>(kEps + deviation)).matrix();
  return {static_cast<float>(mean), static_cast<float>(deviation)};
}

// Normalises each column, that is each token, over its own channels, so no token affects another.
void layer_norm(Matrix& x, const Vector& gamma, const Vector& beta, int threads) {
  parallel_for(x.cols(), threads, [&](Index begin, Index end) {
    for (Index j = begin; j < end; ++j) {
      auto c = x.col(j);
      double sum = 0.0;
      double squares = 0.0;
      for (Index i = 0; i < c.size(); ++i) {
        sum += c(i);
        squares += static_cast<double>(c(i)) * c(i);
      }
      const double mean = sum / static_cast<double>(c.size());
      const double variance = std::max(0.0, squares / static_cast<double>(c.size()) - mean * mean);
      const auto inv = static_cast<float>(1.0 / std::sqrt(variance + kEps));
      c = ((c.array() - static_cast<float>(mean)) * inv * gamma.array() + beta.array()).matrix();
    }
  });
}

// Multi-head attention with one token per column; each query attends to all keys. The result has
// the shape of `queries`, while `keys` may have another number of columns. The d rows are divided
// evenly among the heads, which run one after another, with the threads sharing the query blocks
// inside a head.
Matrix attention(const Matrix& queries, const Matrix& keys, const Attention& att, int threads) {
  const Index d = queries.rows();
  const Index hd = d / att.heads;
  Matrix q;
  Matrix k;
  Matrix v;
  multiply(att.in_weight.topRows(d), queries, q, threads);
  multiply(att.in_weight.middleRows(d, d), keys, k, threads);
  multiply(att.in_weight.bottomRows(d), keys, v, threads);
  q.colwise() += att.in_bias.head(d);
  k.colwise() += att.in_bias.segment(d, d);
  v.colwise() += att.in_bias.tail(d);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  Matrix mixed(d, queries.cols());
  const Index blocks = (queries.cols() + kQueryBlock - 1) / kQueryBlock;
  for (Index h = 0; h < att.heads; ++h) {
    const Matrix kt = k.middleRows(h * hd, hd).transpose();
    const Matrix vh = v.middleRows(h * hd, hd);
    const Matrix qh = q.middleRows(h * hd, hd) * scale;
    parallel_for(blocks, threads, [&](Index begin, Index end) {
      Matrix scores;
      for (Index b = begin; b < end; ++b) {
        const Index q0 = b * kQueryBlock;
        const Index n = std::min(kQueryBlock, queries.cols() - q0);
        // These products do not pass through multiply, so they are counted by hand.
        count(kt.rows(), n, kt.cols());
        count(vh.rows(), n, vh.cols());
        scores.noalias() = kt * qh.middleCols(q0, n);
        for (Index j = 0; j < n; ++j) {
          auto c = scores.col(j);
          // Softmax over the keys of one query. Subtracting the largest score makes the top
          // exponent 0, so exp cannot overflow and the sum is at least 1. Scores 100 and 99 become
          // 1 and 0.368, then 0.731 and 0.269.
          const float top = c.maxCoeff();
          c = (c.array() - top).exp().matrix();
          c /= c.sum();
        }
        mixed.block(h * hd, q0, hd, n).noalias() = vh * scores;
      }
    });
  }
  Matrix out;
  multiply(att.out_weight, mixed, out, threads);
  out.colwise() += att.out_bias;
  return out;
}

// Frame m is centred on sample m * hop, with the ends mirrored. One reflection is enough only if x
// has more than nfft / 2 samples. The input is real, so bins 0 to nfft / 2 hold everything.
ComplexMatrix stft(const std::vector<float>& x, Index nfft, Index hop) {
  const auto length = static_cast<Index>(x.size());
  const Index half = nfft / 2;
  const Index frames = 1 + length / hop;
  const std::vector<double> window = hann(nfft);
  const double scale = 1.0 / std::sqrt(static_cast<double>(nfft));
  ComplexMatrix out(half + 1, frames);
  std::vector<Complex> buffer(static_cast<std::size_t>(nfft));
  for (Index m = 0; m < frames; ++m) {
    for (Index n = 0; n < nfft; ++n) {
      Index at = m * hop + n - half;
      if (at < 0) at = -at;
      if (at >= length) at = 2 * (length - 1) - at;
      const auto i = static_cast<std::size_t>(n);
      buffer[i] = Complex(window[i] * x[static_cast<std::size_t>(at)], 0.0);
    }
    fft(buffer, -1);
    for (Index k = 0; k <= half; ++k) {
      const Complex c = buffer[static_cast<std::size_t>(k)] * scale;
      out(k, m) = {static_cast<float>(c.real()), static_cast<float>(c.imag())};
    }
  }
  return out;
}

// Inverts stft by windowing each frame again, adding the overlaps and dividing by the summed
// squares of the window. The inverse fft is unscaled, so the factor 1 / sqrt(nfft) matches the one
// in stft.
std::vector<float> istft(const ComplexMatrix& z, Index nfft, Index hop, Index length) {
  const Index half = nfft / 2;
  const Index frames = z.cols();
  const Index total = nfft + (frames - 1) * hop;
  const std::vector<double> window = hann(nfft);
  const double scale = std::sqrt(static_cast<double>(nfft)) / static_cast<double>(nfft);
  std::vector<double> sum(static_cast<std::size_t>(total), 0.0);
  std::vector<double> envelope(static_cast<std::size_t>(total), 0.0);
  std::vector<Complex> buffer(static_cast<std::size_t>(nfft));
  for (Index m = 0; m < frames; ++m) {
    for (Index k = 0; k <= half; ++k) {
      const std::complex<float> c = z(k, m);
      // Bins 0 and nfft / 2 are their own mirror image and must be real; the others get a
      // conjugate partner at nfft - k. Together they refill the whole buffer, so nothing is left
      // of the previous frame.
      Complex value(c.real(), (k == 0 || k == half) ? 0.0 : c.imag());
      buffer[static_cast<std::size_t>(k)] = value;
      if (k != 0 && k != half) buffer[static_cast<std::size_t>(nfft - k)] = std::conj(value);
    }
    fft(buffer, +1);
    for (Index n = 0; n < nfft; ++n) {
      const auto i = static_cast<std::size_t>(m * hop + n);
      const double w = window[static_cast<std::size_t>(n)];
      sum[i] += buffer[static_cast<std::size_t>(n)].real() * scale * w;
      envelope[i] += w * w;
    }
  }
  std::vector<float> out(static_cast<std::size_t>(length), 0.0f);
  // Output starts half a window in, where frame 0 is centred. Samples past the last frame, or
  // where the window sum is almost zero, stay 0 instead of being divided by it.
  for (Index i = 0; i < length && i + half < total; ++i) {
    const auto at = static_cast<std::size_t>(i + half);
    if (envelope[at] > 1e-11) out[static_cast<std::size_t>(i)] = static_cast<float>(sum[at] / envelope[at]);
  }
  return out;
}

}  // namespace qor_stem_splitter::demucs::layers
