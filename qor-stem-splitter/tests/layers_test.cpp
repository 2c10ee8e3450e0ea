// Each layer of the separation network against a direct, naive
// implementation of the same formula on small random inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "demucs/layers.hpp"
#include "qor_stem_splitter/htdemucs.hpp"
#include "qor_stem_splitter/model_make.hpp"

namespace qor_stem_splitter_test {
namespace {

namespace l = qor_stem_splitter::demucs::layers;
using l::Index;
using l::Matrix;
using l::Planes;

// The same seed and size give the same values on each call, from -1 up to but not including 1. The
// exact numbers may differ between standard libraries, which does no harm because the tests
// compute their expected results from the same inputs.
Matrix random_matrix(Index rows, Index cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Matrix m(rows, cols);
  for (Index j = 0; j < cols; ++j) {
    for (Index i = 0; i < rows; ++i) m(i, j) = u(rng);
  }
  return m;
}

l::Vector random_vector(Index n, unsigned seed) { return random_matrix(n, 1, seed).col(0); }

// One row per channel; the height and width of a plane are laid out along the columns, row after
// row.
Planes random_planes(Index channels, Index height, Index width, unsigned seed) {
  return Planes{random_matrix(channels, height * width, seed), height, width};
}

// With a width of 5, row 2 and position 3 are in column 2 * 5 + 3 = 13. The naive results below
// are stored with the same formula.
float at(const Planes& p, Index c, Index h, Index w) { return p.data(c, h * p.width + w); }

// The sizes are asserted first, so a mismatch stops before an element is read out of range. An
// ASSERT in a helper ends only the helper; the calling test goes on.
void expect_near(const Matrix& a, const Matrix& b, double tolerance) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  for (Index j = 0; j < a.cols(); ++j) {
    for (Index i = 0; i < a.rows(); ++i) ASSERT_NEAR(a(i, j), b(i, j), tolerance) << i << ", " << j;
  }
}

// Strided convolution along either axis, and stride-1 convolutions with a
// 2-D kernel, padding and dilation, against the sums written out.
TEST(StemNetworkLayers, Convolutions) {
  for (const int axis : {0, 1}) {
    SCOPED_TRACE(axis);
    // Axis 0 runs along the height with several columns beside each other; axis 1 runs along the
    // width of a single row.
    const Planes x = axis == 0 ? random_planes(3, 16, 5, 1) : random_planes(3, 1, 21, 1);
    const Index k = 8;
    const Index stride = 4;
    const Index pad = 2;
    // Each output channel has one row of weights, and tap t of input channel ci is in column ci *
    // k + t, which makes 3 * 8 = 24 columns.
    const l::Conv conv{random_matrix(5, 3 * k, 2), random_vector(5, 3), axis == 0 ? k : 1, axis == 0 ? 1 : k};
    const Planes y = l::conv_strided(x, conv, axis, stride, pad, 1);
    const Index n_in = axis == 0 ? x.height : x.width;
    // Integer division drops a remainder: 16 frames give (16 + 4 - 8) / 4 + 1 = 4, and 21 give 17
    // / 4 + 1 = 5.
    ASSERT_EQ(axis == 0 ? y.height : y.width, (n_in + 2 * pad - k) / stride + 1);
    Matrix naive(5, y.height * y.width);
    for (Index co = 0; co < 5; ++co) {
      for (Index h = 0; h < y.height; ++h) {
        for (Index w = 0; w < y.width; ++w) {
          double sum = conv.bias(co);
          for (Index ci = 0; ci < 3; ++ci) {
            for (Index t = 0; t < k; ++t) {
              const Index sh = axis == 0 ? h * stride - pad + t : h;
              const Index sw = axis == 1 ? w * stride - pad + t : w;
              // Leaving out positions beyond the input is the same as padding with zeros. For
              // output 0 the taps start at -2, so the first two are skipped.
              if (sh < 0 || sh >= x.height || sw < 0 || sw >= x.width) continue;
              // Summed in double, so the rounding of the reference is small beside the tolerance
              // of 1e-5.
              sum += static_cast<double>(conv.weight(co, ci * k + t)) * at(x, ci, sh, sw);
            }
          }
          naive(co, h * y.width + w) = static_cast<float>(sum);
        }
      }
    }
    expect_near(y.data, naive, 1e-5);
    expect_near(l::conv_strided(x, conv, axis, stride, pad, 3).data, naive, 1e-5);
  }

  // The output keeps the input's size only if twice the padding equals dilation * (kernel - 1) on
  // each axis. For the dilated kernel of 3 that is 2 * 2 = 2 * (3 - 1). A new case has to keep to
  // this, since the reference is sized from the input.
  struct Same {
    Index kh, kw, pad_h, pad_w, dilation;
  };
  for (const Same s : {Same{3, 3, 1, 1, 1}, Same{1, 3, 0, 2, 2}, Same{1, 1, 0, 0, 1}}) {
    // Packs the case into one number for the failure text: 331, 132 and 111.
    SCOPED_TRACE(s.kh * 100 + s.kw * 10 + s.dilation);
    const Planes x = random_planes(4, 6, 9, 4);
    const Index taps = s.kh * s.kw;
    const l::Conv conv{random_matrix(3, 4 * taps, 5), random_vector(3, 6), s.kh, s.kw};
    for (const int threads : {1, 3}) {
      const Planes y = l::conv_same(x, conv, s.pad_h, s.pad_w, s.dilation, threads);
      Matrix naive(3, x.height * x.width);
      for (Index co = 0; co < 3; ++co) {
        for (Index h = 0; h < x.height; ++h) {
          for (Index w = 0; w < x.width; ++w) {
            double sum = conv.bias(co);
            for (Index ci = 0; ci < 4; ++ci) {
              for (Index a = 0; a < s.kh; ++a) {
                for (Index b = 0; b < s.kw; ++b) {
                  const Index sh = h + a - s.pad_h;
                  // Dilation spreads the taps along the width only. With dilation 2 and padding 2,
                  // a kernel of 3 reads w - 2, w and w + 2.
                  const Index sw = w + b * s.dilation - s.pad_w;
                  if (sh < 0 || sh >= x.height || sw < 0 || sw >= x.width) continue;
                  // Taps are stored by input channel, then kernel row, then kernel column. In the
                  // 3 x 3 case, channel 1, row 2, column 1 is 9 + 6 + 1 = 16.
                  sum += static_cast<double>(conv.weight(co, ci * taps + a * s.kw + b)) * at(x, ci, sh, sw);
                }
              }
            }
            naive(co, h * x.width + w) = static_cast<float>(sum);
          }
        }
      }
      expect_near(y.data, naive, 1e-5);
    }
  }
}

TEST(StemNetworkLayers, TransposedConvolution) {
  for (const int axis : {0, 1}) {
    SCOPED_TRACE(axis);
    const Planes x = axis == 0 ? random_planes(3, 4, 5, 7) : random_planes(3, 1, 6, 7);
    const Index k = 8;
    const Index stride = 4;
    const Index cout = 2;
    // Published layout (in, out, kernel), turned into (out * kernel) x in.
    const Matrix published = random_matrix(3, cout * k, 8);
    // The naive sum below reads the weights in the published layout, so it also checks that the
    // transpose is the right conversion.
    const l::ConvTranspose conv{published.transpose(), random_vector(cout, 9), k};
    const Planes y = l::conv_transpose(x, conv, axis, stride, 1);
    const Index n_in = axis == 0 ? x.height : x.width;
    // Nothing is trimmed from the ends: 4 inputs give 3 * 4 + 8 = 20 outputs and 6 give 28.
    ASSERT_EQ(axis == 0 ? y.height : y.width, (n_in - 1) * stride + k);
    Matrix naive(cout, y.height * y.width);
    for (Index co = 0; co < cout; ++co) {
      for (Index h = 0; h < y.height; ++h) {
        for (Index w = 0; w < y.width; ++w) {
          double sum = conv.bias(co);
          const Index pos = axis == 0 ? h : w;
          for (Index ci = 0; ci < 3; ++ci) {
            for (Index i = 0; i < n_in; ++i) {
              // The tap through which input i reaches this output. As the kernel is twice the
              // stride, up to two inputs overlap: position 9 gets tap 5 of input 1 and tap 1 of
              // input 2, while input 0 would need tap 9 and is left out.
              const Index t = pos - i * stride;
              if (t < 0 || t >= k) continue;
              const float v = axis == 0 ? at(x, ci, i, w) : at(x, ci, h, i);
              sum += static_cast<double>(published(ci, co * k + t)) * v;
            }
          }
          naive(co, h * y.width + w) = static_cast<float>(sum);
        }
      }
    }
    expect_near(y.data, naive, 1e-5);
    expect_near(l::conv_transpose(x, conv, axis, stride, 3).data, naive, 1e-5);
  }
}

// Group norm over whole groups or each row of a group, layer norm over each
// column, and the mixture's normaliser.
TEST(StemNetworkLayers, Norms) {
  // Without per_row a group shares one mean and variance over 2 * 3 * 700 = 4200 cells; with it,
  // each of the three rows has its own over 1400.
  for (const bool per_row : {false, true}) {
    SCOPED_TRACE(per_row);
    // Wide enough that the sums come in more than one chunk.
    Planes x = random_planes(4, 3, 700, 10);
    // Moves the mean well away from zero, so a norm that failed to subtract it would show.
    x.data.array() += 0.5f;
    // The norm works in place, so the reference needs this copy of the input.
    const Planes before = x;
    const l::Vector gamma = random_vector(4, 11);
    const l::Vector beta = random_vector(4, 12);
    Planes shared = x;
    l::group_norm(x, 2, gamma, beta, per_row);
    l::group_norm(shared, 2, gamma, beta, per_row, 3);
    // Equal to the last bit, not just near: sharing the work among threads must not change the
    // order in which the sums are formed.
    EXPECT_EQ(shared.data, x.data);
    Matrix naive(4, x.data.cols());
    for (Index g = 0; g < 2; ++g) {
      for (Index r = 0; r < (per_row ? 3 : 1); ++r) {
        std::vector<std::pair<Index, Index>> cells;
        for (Index c = 2 * g; c < 2 * g + 2; ++c) {
          for (Index j = 0; j < x.data.cols(); ++j) {
            // Cells are laid out row after row, so dividing the column by the width gives the row.
            if (!per_row || j / x.width == r) cells.emplace_back(c, j);
          }
        }
        double mean = 0.0;
        for (auto [c, j] : cells) mean += before.data(c, j);
        mean /= static_cast<double>(cells.size());
        double var = 0.0;
        for (auto [c, j] : cells) var += (before.data(c, j) - mean) * (before.data(c, j) - mean);
        var /= static_cast<double>(cells.size());
        for (auto [c, j] : cells) {
          // The variance divides by the full count and has 1e-5 added under the root. The scale
          // and offset belong to the channel, not to the group.
          naive(c, j) = static_cast<float>((before.data(c, j) - mean) / std::sqrt(var + 1e-5) * gamma(c) + beta(c));
        }
      }
    }
    expect_near(x.data, naive, 1e-5);
  }

  Matrix tokens = random_matrix(6, 5, 13);
  const Matrix original = tokens;
  const l::Vector gamma = random_vector(6, 14);
  const l::Vector beta = random_vector(6, 15);
  Matrix shared_tokens = tokens;
  l::layer_norm(tokens, gamma, beta);
  l::layer_norm(shared_tokens, gamma, beta, 2);
  EXPECT_EQ(shared_tokens, tokens);
  for (Index j = 0; j < 5; ++j) {
    // Each column is one token and is normalised over its six entries. The figures come from the
    // untouched copy, since tokens has already been overwritten.
    const double mean = original.col(j).cast<double>().mean();
    const double var = (original.col(j).cast<double>().array() - mean).square().mean();
    for (Index i = 0; i < 6; ++i) {
      EXPECT_NEAR(tokens(i, j), (original(i, j) - mean) / std::sqrt(var + 1e-5) * gamma(i) + beta(i), 1e-5);
    }
  }

  // The normaliser: a scale and an offset of the input move only the mean
  // and the deviation it returns.
  Matrix wave = random_matrix(2, 500, 16);
  // Has to be computed before the next line, because normalise changes wave in place.
  Matrix scaled = (wave.array() * 2.0f + 0.25f).matrix();
  const auto [mean, deviation] = l::normalise(wave);
  const auto [mean2, deviation2] = l::normalise(scaled);
  EXPECT_NEAR(mean2, 2.0f * mean + 0.25f, 1e-6);
  EXPECT_NEAR(deviation2, 2.0f * deviation, 1e-6);
  // The tolerance is wider here because the 1e-5 added to the deviation weighs more on the smaller
  // one. With deviations near 0.58 and 1.15, values of about 1.7 differ by some 1.5e-5.
  expect_near(scaled, wave, 1e-4);
  EXPECT_NEAR(wave.cast<double>().mean(), 0.0, 1e-6);
  const double sd = std::sqrt(wave.cast<double>().array().square().sum() / (wave.size() - 1));
  // The deviation divides by the count less one, here 999. The result falls a little short of 1
  // because the input was divided by deviation + 1e-5.
  EXPECT_NEAR(sd, deviation / (deviation + 1e-5), 1e-6);
}

TEST(StemNetworkLayers, Activations) {
  Matrix x(2, 3);
  // Filled row by row: the first row is -3, 0, 0.7 and the second 1.5, -0.2, 4.
  x << -3.0f, 0.0f, 0.7f, 1.5f, -0.2f, 4.0f;
  // gelu overwrites its argument, so it gets a copy and x stays as the input for glu and for both
  // formulas.
  Matrix g = x;
  l::gelu(g, 2);
  const Matrix glu = l::glu(x, 2);
  ASSERT_EQ(glu.rows(), 1);
  for (Index j = 0; j < 3; ++j) {
    for (Index i = 0; i < 2; ++i) {
      // The exact form with the error function; the common tanh approximation would miss this
      // tolerance.
      EXPECT_NEAR(g(i, j), 0.5 * x(i, j) * (1.0 + std::erf(x(i, j) / std::numbers::sqrt2)), 1e-6);
    }
    // The upper half of the rows is gated by the sigmoid of the lower half, so two rows become
    // one. The first column gives -3 * 0.8176 = -2.453.
    EXPECT_NEAR(glu(0, j), x(0, j) / (1.0 + std::exp(-x(1, j))), 1e-6);
  }
}

// More queries than one block of scores, two heads, one and three threads.
TEST(StemNetworkLayers, Attention) {
  const Index d = 8;
  const Index heads = 2;
  const Matrix queries = random_matrix(d, 300, 20);
  const Matrix keys = random_matrix(d, 7, 21);
  const l::Attention att{random_matrix(3 * d, d, 22), random_vector(3 * d, 23), random_matrix(d, d, 24),
                         random_vector(d, 25), heads};
  const Index hd = d / heads;
  // One weight matrix holds three projections on top of each other: rows 0 to 7 make the queries,
  // 8 to 15 the keys and 16 to 23 the values, with the bias split the same way.
  const Matrix q = (att.in_weight.topRows(d) * queries).colwise() + att.in_bias.head(d);
  const Matrix k = (att.in_weight.middleRows(d, d) * keys).colwise() + att.in_bias.segment(d, d);
  const Matrix v = (att.in_weight.bottomRows(d) * keys).colwise() + att.in_bias.tail(d);
  Matrix mixed = Matrix::Zero(d, queries.cols());
  for (Index h = 0; h < heads; ++h) {
    for (Index i = 0; i < queries.cols(); ++i) {
      std::vector<double> weights(static_cast<std::size_t>(keys.cols()));
      double total = 0.0;
      for (Index j = 0; j < keys.cols(); ++j) {
        double dot = 0.0;
        // Head h sees only its own four rows, h * 4 to h * 4 + 3, of the projected queries and
        // keys.
        for (Index c = 0; c < hd; ++c) dot += static_cast<double>(q(h * hd + c, i)) * k(h * hd + c, j);
        // The scores are divided by the root of the head's size, sqrt(4) = 2, not of the full
        // width 8. Dividing by total below makes the weights of the seven keys add up to 1.
        weights[static_cast<std::size_t>(j)] = std::exp(dot / std::sqrt(static_cast<double>(hd)));
        total += weights[static_cast<std::size_t>(j)];
      }
      for (Index j = 0; j < keys.cols(); ++j) {
        for (Index c = 0; c < hd; ++c) {
          mixed(h * hd + c, i) += static_cast<float>(weights[static_cast<std::size_t>(j)] / total * v(h * hd + c, j));
        }
      }
    }
  }
  const Matrix naive = (att.out_weight * mixed).colwise() + att.out_bias;
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    expect_near(l::attention(queries, keys, att, threads), naive, 1e-5);
  }
}

// The transform against the DFT written out (centred frames, reflected
// ends, periodic Hann window, 1 / sqrt(n)); and the inverse gives the signal
// back at the network's size.
TEST(StemNetworkLayers, ShortTimeFourierTransform) {
  const Index n = 16;
  const Index hop = 4;
  std::vector<float> x(37);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.3f * static_cast<float>(i)) + 0.01f * i;
  const l::ComplexMatrix z = l::stft(x, n, hop);
  ASSERT_EQ(z.rows(), n / 2 + 1);
  // 1 + 37 / 4 = 10 frames, as the division drops the remainder.
  ASSERT_EQ(z.cols(), 1 + 37 / hop);
  const auto length = static_cast<Index>(x.size());
  for (Index m = 0; m < z.cols(); ++m) {
    // Bins 0 to 8 are enough, because the upper bins of a real signal are conjugates of these.
    for (Index k = 0; k <= n / 2; ++k) {
      std::complex<double> sum = 0.0;
      for (Index t = 0; t < n; ++t) {
        // Frame m is centred on sample m * hop. Positions outside are mirrored without repeating
        // the end sample: -8 becomes 8, and 43, the last position of frame 9, becomes 2 * 36 - 43
        // = 29.
        Index src = m * hop + t - n / 2;
        if (src < 0) src = -src;
        if (src >= length) src = 2 * (length - 1) - src;
        // Dividing by n and not n - 1 makes the window periodic: it is 0 at t = 0 and 1 at t = 8,
        // and does not return to 0 at t = 15.
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(t) / n);
        sum += w * x[static_cast<std::size_t>(src)] * std::polar(1.0, -2.0 * std::numbers::pi * k * t / n);
      }
      sum /= std::sqrt(static_cast<double>(n));
      EXPECT_NEAR(z(k, m).real(), sum.real(), 1e-5);
      EXPECT_NEAR(z(k, m).imag(), sum.imag(), 1e-5);
    }
  }

  std::vector<float> signal(10000);
  std::mt19937 rng(30);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& s : signal) s = u(rng);
  // The length has to be passed in: 10000 samples give 10 frames, and so does any length from 9216
  // to 10239, so the frames alone do not fix it.
  const std::vector<float> back = l::istft(l::stft(signal, 4096, 1024), 4096, 1024, 10000);
  ASSERT_EQ(back.size(), signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(back[i], signal[i], 1e-5) << i;
}

// The whole small network, bound in this process: threads share the work
// without changing the stems beyond rounding; a failure in a worker reaches
// the caller.
TEST(StemNetworkLayers, ThreadsGiveTheSameStems) {
  namespace demucs = qor_stem_splitter::demucs;
  const demucs::Config config = demucs::tiny_config();
  demucs::WeightFile file{"htdemucs", demucs::to_json(config), {}};
  // The name is copied as the key and the tensor is moved, so the weights go into the map without
  // a file or the loader.
  for (auto& t : demucs::seeded_tensors(config, 9, false)) file.tensors.emplace(t.name, std::move(t.tensor));
  auto one = demucs::build_htdemucs(file, demucs::NetworkOptions{1});
  auto three = demucs::build_htdemucs(file, demucs::NetworkOptions{3});
  ASSERT_TRUE(one && three);
  const Index length = (*one)->segment_frames();
  const qor_stem_splitter::AudioMatrix segment = random_matrix(2, length, 40);
  demucs::SourceTensor a(4, 2, length);
  demucs::SourceTensor b(4, 2, length);
  (*one)->separate(segment, a);
  (*three)->separate(segment, b);
  double worst = 0.0;
  double peak = 0.0;
  for (Index i = 0; i < a.size(); ++i) {
    worst = std::max(worst, static_cast<double>(std::abs(a.data()[i] - b.data()[i])));
    peak = std::max(peak, static_cast<double>(std::abs(a.data()[i])));
  }
  // Guards the next check: if both outputs were silent, the worst difference and the bound would
  // both be 0 and the comparison would pass.
  EXPECT_GT(peak, 1e-3);
  EXPECT_LE(worst, 1e-5 * peak);

  EXPECT_THROW(l::parallel_for(10, 3,
                               [](Index begin, Index) {
                                 // Only a piece that starts after item 0 throws, so the error has
                                 // to come from a later part of the split range. If all ten items
                                 // ran as one piece, nothing would throw and the test would fail.
                                 if (begin > 0) throw std::runtime_error("worker");
                               }),
               std::runtime_error);
}

}  // namespace
}  // namespace qor_stem_splitter_test
