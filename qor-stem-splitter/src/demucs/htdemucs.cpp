/*
 * Splits a stereo segment into four sources with two parallel networks, one over the spectrogram
 * and one over the waveform, whose outputs are added. build_htdemucs is the way in:
 * config_from_json reads and checks the configuration, parameter_shapes lists the tensors it
 * implies, and the weights are compared with that list before HtDemucs copies them into its
 * layers. separate then sends both inputs down the encoders, through cross_transform, where the
 * branches exchange information, and up the decoders, which take the saved encoder outputs in
 * reverse order. After construction the network's members are only read; working data lives in
 * locals.
 */
#include "qor_stem_splitter/htdemucs.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <set>

#include "demucs/layers.hpp"

namespace qor_stem_splitter::demucs {
namespace {

using namespace layers;
using Json = nlohmann::json;
using Shape = std::vector<std::int64_t>;

// The order is part of the format: config_from_json compares this list as a whole, and source s of
// the output is taken from the rows that belong to position s.
constexpr std::array<const char*, kSources> kSourceNames = {"drums", "bass", "other", "vocals"};
constexpr std::int64_t kSampleRate = 44100;
constexpr std::int64_t kDConvKernel = 3;
constexpr std::int64_t kSpecInChannels = 2 * kChannels;              // real and imaginary parts
constexpr std::int64_t kSpecOutChannels = kSources * kChannels * 2;  // per source
constexpr std::int64_t kTimeOutChannels = kSources * kChannels;
// Bounds the channels of a level and the hidden width in check; bottom_channels has its own limit
// in kIntegers.
constexpr std::int64_t kMaxChannels = 1 << 16;

// One configuration entry: the JSON key, the Config member it sets and the inclusive range
// accepted on reading. The member pointer lets to_json and config_from_json walk a table instead
// of naming the fields.
struct IntegerField {
  const char* key;
  std::int64_t Config::* field;
  std::int64_t min;
  std::int64_t max;
};
// The floating-point counterpart of IntegerField. A JSON integer is accepted here too, as
// config_from_json asks only for a number.
struct RealField {
  const char* key;
  double Config::* field;
  double min;
  double max;
};

// A member missing from this table is neither written nor required, and keeps its default in a
// loaded Config. The ranges cover single fields; relations between fields are left to check. They
// also keep level_channels from overflowing: 4096 channels growing by 4 over 5 steps make 4194304.
constexpr std::array<IntegerField, 16> kIntegers = {{
    {"segment_frames", &Config::segment_frames, 16, std::int64_t{1} << 23},
    {"channels", &Config::channels, 1, 4096},
    {"growth", &Config::growth, 1, 4},
    {"depth", &Config::depth, 1, 6},
    {"kernel_size", &Config::kernel_size, 2, 64},
    {"stride", &Config::stride, 2, 32},
    {"nfft", &Config::nfft, 16, 65536},
    {"context", &Config::context, 0, 3},
    {"context_enc", &Config::context_enc, 0, 3},
    {"norm_starts", &Config::norm_starts, 0, 64},
    {"norm_groups", &Config::norm_groups, 1, 64},
    {"dconv_depth", &Config::dconv_depth, 0, 4},
    {"dconv_comp", &Config::dconv_comp, 1, 64},
    {"bottom_channels", &Config::bottom_channels, 0, 8192},
    {"t_layers", &Config::t_layers, 0, 16},
    {"t_heads", &Config::t_heads, 1, 64},
}};
// t_max_period starts at 1, so its logarithm in cross_transform is not negative and the periods of
// the position encoding do not shrink as the channel index grows.
constexpr std::array<RealField, 5> kReals = {{
    {"freq_emb", &Config::freq_emb, 0.0, 100.0},
    {"emb_scale", &Config::emb_scale, 1e-6, 1e6},
    {"t_hidden_scale", &Config::t_hidden_scale, 1e-3, 64.0},
    {"t_max_period", &Config::t_max_period, 1.0, 1e9},
    {"t_weight_pos_embed", &Config::t_weight_pos_embed, 0.0, 100.0},
}};

// Channels after the encoder level, counted from 0: channels * growth^level. With 48 channels and
// growth 2, levels 0 to 3 give 48, 96, 192 and 384.
std::int64_t level_channels(const Config& c, std::int64_t level) {
  std::int64_t out = c.channels;
  for (std::int64_t i = 0; i < level; ++i) out *= c.growth;
  return out;
}
// Width of a transformer token. A bottom_channels of 0 means no projection around the transformer,
// which then works on the channels of the deepest level.
std::int64_t transformer_dim(const Config& c) {
  return c.bottom_channels > 0 ? c.bottom_channels : level_channels(c, c.depth - 1);
}
// Rounds toward zero, so 96 * 2.7 = 259.2 gives 259. check and parameter_shapes both call this and
// therefore agree on the rounding.
std::int64_t transformer_hidden(const Config& c) {
  return static_cast<std::int64_t>(static_cast<double>(transformer_dim(c)) * c.t_hidden_scale);
}
// Formats a shape for error messages, such as "[48, 4, 8, 1]"; an empty shape gives "[]".
std::string text(const Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// Tests the relations between fields that the range tables cannot express and that the layers rely
// on without testing again. The fields must already be in range: a stride or t_heads of 0 would
// divide by zero here.
std::expected<void, std::string> check(const Config& c) {
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 6144 & 6143 is 4096.
  // The radix-2 fft works only on such lengths.
  if ((c.nfft & (c.nfft - 1)) != 0) return std::unexpected("nfft is not a power of two");
  // With kernel = 2 * stride and a padding of kernel / 4 = stride / 2, an encoder turns n
  // positions into exactly n / stride, and the decoder's crop turns them back into n. With kernel
  // 8 and stride 4, 2048 becomes (2048 + 4 - 8) / 4 + 1 = 512. An odd stride would round the
  // padding down and upset both.
  if (c.kernel_size != 2 * c.stride || c.stride % 2 != 0) {
    return std::unexpected("kernel_size must be twice an even stride");
  }
  // separate reads less than 2.5 hops past the end of the segment and folds them back with a
  // single reflection, so the segment has to be longer than that; nfft is 4 hops.
  if (c.segment_frames < c.nfft) return std::unexpected("segment_frames shorter than nfft");
  // Follows the frequency rows down the levels. With nfft 4096, kernel 8 and stride 4 they run
  // 2048, 512, 128, 32 and then 8, so a depth of 4 passes and a depth of 5 is refused at 8 <= 8.
  std::int64_t freqs = c.nfft / 2;
  for (std::int64_t i = 0; i < c.depth; ++i) {
    if (freqs <= c.kernel_size || freqs % c.stride != 0) return std::unexpected("nfft too small for the depth");
    freqs /= c.stride;
    const std::int64_t ch = level_channels(c, i);
    if (ch > kMaxChannels) return std::unexpected("too many channels");
    // The hidden width of a DConvLayer is this quotient rounded down, and it must keep at least
    // one channel.
    if (c.dconv_depth > 0 && ch / c.dconv_comp < 1) return std::unexpected("dconv_comp larger than the channels");
    // Norms exist from level norm_starts on, and group_norm splits channels evenly. The encoder
    // norms ch and 2 * ch channels; the decoder also norms what it passes to level i - 1, which at
    // level 0 is the output of either branch.
    if (i >= c.norm_starts) {
      const std::int64_t spec_out = i == 0 ? kSpecOutChannels : level_channels(c, i - 1);
      const std::int64_t time_out = i == 0 ? kTimeOutChannels : level_channels(c, i - 1);
      if (ch % c.norm_groups != 0 || spec_out % c.norm_groups != 0 || time_out % c.norm_groups != 0) {
        return std::unexpected("norm_groups does not divide the channels");
      }
    }
  }
  const std::int64_t d = transformer_dim(c);
  // Attention gives each head d / t_heads rows. The spectral position encoding uses channels in
  // fours: sine and cosine of the time, sine and cosine of the frequency.
  if (d % c.t_heads != 0 || d % 4 != 0) return std::unexpected("transformer width must split into heads and by 4");
  const std::int64_t hidden = transformer_hidden(c);
  if (hidden < 1 || hidden > kMaxChannels) return std::unexpected("bad transformer hidden width");
  return {};
}

// ---- binding ----

const Tensor& at(const Weights& w, const std::string& name) { return w.at(name); }

// Copies the tensor in stored order whatever its shape, so the result does not point into the
// weight file.
Vector vec(const Weights& w, const std::string& name) {
  const Tensor& t = at(w, name);
  return Eigen::Map<const Vector>(t.data.data(), static_cast<Index>(t.data.size()));
}
// Keeps the first dimension as rows and folds the others into columns, the last one running
// fastest. A {48, 4, 8, 1} kernel becomes 48 by 32, with input channel ci at tap k in column ci *
// 8 + k, which is how conv_same and conv_strided index it.
Matrix rows(const Weights& w, const std::string& name) {
  const Tensor& t = at(w, name);
  const Index r = t.shape[0];
  const Index cols = static_cast<Index>(t.data.size()) / r;
  return Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(t.data.data(), r,
                                                                                                 cols);
}
Conv conv(const Weights& w, const std::string& prefix, Index kernel_h, Index kernel_w) {
  return Conv{rows(w, prefix + ".weight"), vec(w, prefix + ".bias"), kernel_h, kernel_w};
}
// The stored shape starts with the input channels, so rows() gives in by out * kernel. Transposed,
// it maps a column of input channels to out * kernel values, with output channel co at tap k in
// row co * kernel + k, as conv_transpose expects.
ConvTranspose conv_tr(const Weights& w, const std::string& prefix, Index kernel) {
  return ConvTranspose{rows(w, prefix + ".weight").transpose(), vec(w, prefix + ".bias"), kernel};
}

// Scale and offset applied after a normalisation, one entry of each per channel.
struct Norm {
  Vector gamma;
  Vector beta;
};
Norm norm(const Weights& w, const std::string& prefix) {
  return {vec(w, prefix + ".weight"), vec(w, prefix + ".bias")};
}

// One residual step: a dilated convolution to a few channels, norm, gelu, a convolution of width 1
// to twice the original channels, norm, glu and a scale per channel. encode derives the dilation
// from the position in EncoderLayer::dconv, so the order of that vector matters.
struct DConvLayer {
  Conv first;
  Norm first_norm;
  Conv second;
  Norm second_norm;
  Vector scale;
};

// norm1 follows conv and norm2 follows rewrite; both are absent at levels before norm_starts.
// rewrite doubles the channels and glu halves them again.
struct EncoderLayer {
  Conv conv;
  std::optional<Norm> norm1;
  Conv rewrite;
  std::optional<Norm> norm2;
  std::vector<DConvLayer> dconv;
};

// Here norm1 belongs to rewrite and norm2 to conv_tr. As rewrite runs first, norm1 is still
// applied before norm2. `last` marks level 0, whose output skips gelu, since gelu would flatten
// the negative values a signal needs.
struct DecoderLayer {
  ConvTranspose conv_tr;
  std::optional<Norm> norm2;
  Conv rewrite;
  std::optional<Norm> norm1;
  bool last = false;
};

// norm1 serves the queries. norm2 serves the keys in a cross layer but the feed-forward part in a
// self layer, where norm3 stays empty.
struct TransformerLayer {
  bool cross = false;
  Attention attention;
  Matrix linear1;
  Vector linear1_bias;
  Matrix linear2;
  Vector linear2_bias;
  Norm norm1;
  Norm norm2;
  Norm norm3;  // cross layers only
  Norm norm_out;
  Vector gamma1;
  Vector gamma2;
};

class HtDemucs final : public Network {
 public:
  // Looks tensors up by name without comparing shapes; build_htdemucs has done that before. A
  // thread count below 1 becomes 1.
  HtDemucs(const Config& config, const Weights& w, const NetworkOptions& options)
      : c_(config), threads_(std::max(1, options.threads)) {
    for (std::int64_t i = 0; i < c_.depth; ++i) {
      encoder_.push_back(encoder(w, "encoder." + std::to_string(i), i, true));
      tencoder_.push_back(encoder(w, "tencoder." + std::to_string(i), i, false));
    }
    // Decoder j undoes encoder level depth - 1 - j: with depth 4, decoder 0 works at level 3 and
    // decoder 3 at level 0.
    for (std::int64_t j = 0; j < c_.depth; ++j) {
      decoder_.push_back(decoder(w, "decoder." + std::to_string(j), c_.depth - 1 - j, true));
      tdecoder_.push_back(decoder(w, "tdecoder." + std::to_string(j), c_.depth - 1 - j, false));
    }
    freq_emb_ = rows(w, "freq_emb.embedding.weight");
    if (c_.bottom_channels > 0) {
      up_ = conv(w, "channel_upsampler", 1, 1);
      down_ = conv(w, "channel_downsampler", 1, 1);
      up_t_ = conv(w, "channel_upsampler_t", 1, 1);
      down_t_ = conv(w, "channel_downsampler_t", 1, 1);
    }
    norm_in_ = norm(w, "crosstransformer.norm_in");
    norm_in_t_ = norm(w, "crosstransformer.norm_in_t");
    // Even layers attend within their own branch, odd layers to the other one. parameter_shapes
    // applies the same rule to the tensor names.
    for (std::int64_t l = 0; l < c_.t_layers; ++l) {
      layers_.push_back(transformer(w, "crosstransformer.layers." + std::to_string(l), l % 2 == 1));
      layers_t_.push_back(transformer(w, "crosstransformer.layers_t." + std::to_string(l), l % 2 == 1));
    }
  }

  [[nodiscard]] FrameCount segment_frames() const override { return c_.segment_frames; }

  // Expects kChannels rows of samples, and an `out` that already has its full size, as it is not
  // resized here.
  void separate(const AudioMatrix& segment, SourceTensor& out) const override {
    const Index length = segment.cols();
    const Index hop = c_.nfft / 4;
    const Index frames = (length + hop - 1) / hop;
    // nfft is a multiple of 16, so hop is even, 2 * pad is exactly 3 hops and stft returns frames
    // + 4 columns. With nfft 4096 and 8192 samples: hop 1024, frames 8, pad 1536, 11264 padded
    // samples and 1 + 11 = 12 columns.
    const Index pad = hop / 2 * 3;
    const Index bins = c_.nfft / 2;

    // Spectral input: real and imaginary parts of each channel as channels.
    Planes x{Matrix(kSpecInChannels, bins * frames), bins, frames};
    for (Index ch = 0; ch < kChannels; ++ch) {
      std::vector<float> padded(static_cast<std::size_t>(frames * hop + 2 * pad));
      for (Index i = 0; i < static_cast<Index>(padded.size()); ++i) {
        // Mirrors at both ends without repeating the edge sample: with a pad of 1536, i = 0 reads
        // sample 1536, and in a segment of 8192 samples position 8192 reads sample 8190.
        Index at = i - pad;
        if (at < 0) at = -at;
        if (at >= length) at = 2 * (length - 1) - at;
        padded[static_cast<std::size_t>(i)] = segment(ch, at);
      }
      const ComplexMatrix z = stft(padded, c_.nfft, hop);
      // Skipping two columns at each end leaves column t centred on sample t * hop + hop / 2 of
      // the segment. The row of bin nfft / 2 is dropped, which leaves a row count that the strides
      // can divide.
      for (Index f = 0; f < bins; ++f) {
        for (Index t = 0; t < frames; ++t) {
          x.data(2 * ch, f * frames + t) = z(f, t + 2).real();
          x.data(2 * ch + 1, f * frames + t) = z(f, t + 2).imag();
        }
      }
    }
    // The local name `std` does not disturb the later uses of `std::`, since a name before :: is
    // looked up only among namespaces and types.
    const auto [mean, std] = normalise(x.data);
    Planes xt{segment, 1, length};
    const auto [mean_t, std_t] = normalise(xt.data);

    std::vector<Planes> saved;
    std::vector<Planes> saved_t;
    // Widths before each time encoder. encode may pad a width up to a multiple of the stride, so
    // decode cannot work it out from its input and is told it.
    std::vector<Index> lengths_t;
    for (std::int64_t i = 0; i < c_.depth; ++i) {
      lengths_t.push_back(xt.width);
      xt = encode(tencoder_[static_cast<std::size_t>(i)], xt, false);
      saved_t.push_back(xt);
      x = encode(encoder_[static_cast<std::size_t>(i)], x, true);
      // Added before x is saved, so the skip connection of level 0 carries the embedding as well.
      if (i == 0) add_frequency_embedding(x);
      saved.push_back(x);
    }
    cross_transform(x, xt);
    // The skips are taken last in, first out, so each decoder meets the output of the encoder at
    // its own level and the shapes agree.
    for (std::size_t j = 0; j < decoder_.size(); ++j) {
      x = decode(decoder_[j], x, saved.back(), true, 0);
      saved.pop_back();
      xt = decode(tdecoder_[j], xt, saved_t.back(), false, lengths_t.back());
      saved_t.pop_back();
      lengths_t.pop_back();
    }

    // Puts back the mean and deviation that normalise returned. Each branch has its own pair, so
    // this must come before the two results are added.
    x.data = (x.data.array() * std + mean).matrix();
    xt.data = (xt.data.array() * std_t + mean_t).matrix();
    for (Index s = 0; s < kSources; ++s) {
      for (Index ch = 0; ch < kChannels; ++ch) {
        // The two columns at each end and the row of bin nfft / 2, which the network never saw,
        // stay zero.
        ComplexMatrix z = ComplexMatrix::Zero(bins + 1, frames + 4);
        // Source 1, channel 1 gives row 6 for the real part, and row 7 holds the imaginary part.
        const Index row = s * 4 + ch * 2;
        for (Index f = 0; f < bins; ++f) {
          for (Index t = 0; t < frames; ++t) {
            z(f, t + 2) = {x.data(row, f * frames + t), x.data(row + 1, f * frames + t)};
          }
        }
        const std::vector<float> wave = istft(z, c_.nfft, hop, frames * hop + 2 * pad);
        for (Index t = 0; t < length; ++t) {
          // The first `pad` samples of the inverse are the mirrored margin, so sample t of the
          // segment lies at pad + t.
          out(s, ch, t) = xt.data(s * kChannels + ch, t) + wave[static_cast<std::size_t>(pad + t)];
        }
      }
    }
  }

 private:
  // The spectral branch slides a k by 1 kernel over the frequency rows, the time branch a 1 by k
  // kernel over the samples. A context_enc of 1 makes the rewrite kernel 3 wide; 0 makes it mix
  // channels at one position only.
  EncoderLayer encoder(const Weights& w, const std::string& p, std::int64_t level, bool freq) const {
    EncoderLayer e;
    const bool has_norm = level >= c_.norm_starts;
    const Index k = c_.kernel_size;
    const Index r = 1 + 2 * c_.context_enc;
    e.conv = freq ? conv(w, p + ".conv", k, 1) : conv(w, p + ".conv", 1, k);
    if (has_norm) e.norm1 = norm(w, p + ".norm1");
    e.rewrite = conv(w, p + ".rewrite", freq ? r : 1, r);
    if (has_norm) e.norm2 = norm(w, p + ".norm2");
    for (std::int64_t d = 0; d < c_.dconv_depth; ++d) {
      const std::string q = p + ".dconv.layers." + std::to_string(d);
      // The name parts 0, 1, 3, 4 and 6 follow the order of the steps in encode; gelu and glu come
      // at 2 and 5 and have no tensors.
      e.dconv.push_back({conv(w, q + ".0", 1, kDConvKernel), norm(w, q + ".1"), conv(w, q + ".3", 1, 1),
                         norm(w, q + ".4"), vec(w, q + ".6.scale")});
    }
    return e;
  }

  // `level` is the encoder level being undone, not the number in the name; it decides on the norms
  // and on `last`.
  DecoderLayer decoder(const Weights& w, const std::string& p, std::int64_t level, bool freq) const {
    DecoderLayer d;
    const bool has_norm = level >= c_.norm_starts;
    const Index r = 1 + 2 * c_.context;
    d.conv_tr = conv_tr(w, p + ".conv_tr", c_.kernel_size);
    if (has_norm) d.norm2 = norm(w, p + ".norm2");
    d.rewrite = conv(w, p + ".rewrite", freq ? r : 1, r);
    if (has_norm) d.norm1 = norm(w, p + ".norm1");
    d.last = level == 0;
    return d;
  }

  static TransformerLayer transformer(const Weights& w, const std::string& p, bool cross) {
    TransformerLayer t;
    t.cross = cross;
    const std::string a = p + (cross ? ".cross_attn" : ".self_attn");
    // The head count starts at 1 because this static function has no configuration; layer sets
    // t_heads before use.
    t.attention = Attention{rows(w, a + ".in_proj_weight"), vec(w, a + ".in_proj_bias"),
                            rows(w, a + ".out_proj.weight"), vec(w, a + ".out_proj.bias"), 1};
    t.linear1 = rows(w, p + ".linear1.weight");
    t.linear1_bias = vec(w, p + ".linear1.bias");
    t.linear2 = rows(w, p + ".linear2.weight");
    t.linear2_bias = vec(w, p + ".linear2.bias");
    t.norm1 = norm(w, p + ".norm1");
    t.norm2 = norm(w, p + ".norm2");
    if (cross) t.norm3 = norm(w, p + ".norm3");
    t.norm_out = norm(w, p + ".norm_out");
    t.gamma1 = vec(w, p + ".gamma_1.scale");
    t.gamma2 = vec(w, p + ".gamma_2.scale");
    return t;
  }

  // Shrinks the axis of its branch by the stride and returns the channels of the level. x is taken
  // by value, since the time branch may replace it with a padded copy.
  Planes encode(const EncoderLayer& e, Planes x, bool freq) const {
    const Index stride = c_.stride;
    const Index pad = c_.kernel_size / 4;
    // A width of 8190 with stride 4 leaves a remainder of 2 and grows to 8190 + 4 - 2 = 8192 with
    // zeros on the right, so the last samples still get an output. The frequency rows need no such
    // step, because check has made them divisible.
    if (!freq && x.width % stride != 0) {
      const Index width = x.width + stride - x.width % stride;
      Matrix padded = Matrix::Zero(x.channels(), width);
      padded.leftCols(x.width) = x.data;
      x = Planes{std::move(padded), 1, width};
    }
    Planes y = conv_strided(x, e.conv, freq ? 0 : 1, stride, pad, threads_);
    if (e.norm1) group_norm(y, c_.norm_groups, e.norm1->gamma, e.norm1->beta, false, threads_);
    gelu(y.data, threads_);
    for (const DConvLayer& d : e.dconv) {
      // The position in the vector, found by pointer difference, gives dilations of 1, 2, 4 and 8
      // for up to four layers. The padding equals the dilation, as kDConvKernel / 2 is 1, so the
      // middle tap stays on the current frame.
      const Index dilation = Index{1} << (&d - e.dconv.data());
      Planes h = conv_same(y, d.first, 0, dilation * (kDConvKernel / 2), dilation, threads_);
      // In the spectral branch each frequency row gets its own mean and variance, so a loud row
      // does not set the scale of a quiet one.
      group_norm(h, 1, d.first_norm.gamma, d.first_norm.beta, freq, threads_);
      gelu(h.data, threads_);
      Planes g = conv_same(h, d.second, 0, 0, 1, threads_);
      group_norm(g, 1, d.second_norm.gamma, d.second_norm.beta, freq, threads_);
      y.data += (d.scale.asDiagonal() * glu(g.data, threads_));
    }
    const Index ce = c_.context_enc;
    Planes z = conv_same(y, e.rewrite, freq ? ce : 0, ce, 1, threads_);
    if (e.norm2) group_norm(z, c_.norm_groups, e.norm2->gamma, e.norm2->beta, false, threads_);
    return Planes{glu(z.data, threads_), z.height, z.width};
  }

  // `skip` must have the shape of x. `length` is the width wanted from the time branch; the
  // spectral branch ignores it, as its size follows from the rows.
  Planes decode(const DecoderLayer& d, Planes x, const Planes& skip, bool freq, Index length) const {
    x.data += skip.data;
    const Index cx = c_.context;
    Planes y = conv_same(x, d.rewrite, freq ? cx : 0, cx, 1, threads_);
    if (d.norm1) group_norm(y, c_.norm_groups, d.norm1->gamma, d.norm1->beta, false, threads_);
    y.data = glu(y.data, threads_);
    Planes z = conv_transpose(y, d.conv_tr, freq ? 0 : 1, c_.stride, threads_);
    if (d.norm2) group_norm(z, c_.norm_groups, d.norm2->gamma, d.norm2->beta, false, threads_);
    const Index pad = c_.kernel_size / 4;
    Planes out;
    if (freq) {
      // conv_transpose returns (n + 1) * stride rows, and `pad` of them go from each end: for n =
      // 512, stride 4 and pad 2, 2052 - 4 = 2048. Rows lie one after another in the columns of
      // data, so a range of rows is one block.
      out = Planes{z.data.middleCols(pad * z.width, (z.height - 2 * pad) * z.width), z.height - 2 * pad, z.width};
    } else {
      // Starts at `pad` too but stops at the saved width, which drops the zeros encode may have
      // appended.
      out = Planes{z.data.middleCols(pad, length), 1, length};
    }
    if (!d.last) gelu(out.data, threads_);
    return out;
  }

  // Adds row f of the table to each time step of frequency row f. The convolutions use the same
  // weights on all rows, so this is what marks the absolute frequency. The table has nfft / 2 /
  // stride rows, the height left after level 0.
  void add_frequency_embedding(Planes& x) const {
    const auto weight = static_cast<float>(c_.freq_emb * c_.emb_scale);
    for (Index f = 0; f < x.height; ++f) {
      x.data.middleCols(f * x.width, x.width).colwise() += weight * freq_emb_.row(f).transpose();
    }
  }

  // Treats each position of both branches as a token, a column of d channels, and replaces x and
  // xt with results of the same shape.
  void cross_transform(Planes& x, Planes& xt) const {
    if (c_.bottom_channels > 0) {
      x = conv_same(x, up_, 0, 0, 1, threads_);
      xt = conv_same(xt, up_t_, 0, 0, 1, threads_);
    }
    const Index d = x.channels();
    const Index half = d / 2;
    const auto max_period = c_.t_max_period;
    const auto weight = c_.t_weight_pos_embed;
    Matrix spec = x.data;
    layer_norm(spec, norm_in_.gamma, norm_in_.beta, threads_);
    for (Index f = 0; f < x.height; ++f) {
      for (Index t = 0; t < x.width; ++t) {
        auto col = spec.col(f * x.width + t);
        for (Index i = 0; i < d / 4; ++i) {
          // This is max_period^(-2i / half): with d = 96 and a period of 10000, i = 0 gives 1 and
          // i = 12 gives 10000^(-24 / 48) = 0.01. The lower half of the channels encodes the frame
          // t, the upper half the frequency row f.
          const double div = std::exp(static_cast<double>(2 * i) * -(std::log(max_period) / static_cast<double>(half)));
          col(2 * i) += static_cast<float>(weight * std::sin(static_cast<double>(t) * div));
          col(2 * i + 1) += static_cast<float>(weight * std::cos(static_cast<double>(t) * div));
          col(half + 2 * i) += static_cast<float>(weight * std::sin(static_cast<double>(f) * div));
          col(half + 2 * i + 1) += static_cast<float>(weight * std::cos(static_cast<double>(f) * div));
        }
      }
    }
    Matrix wave = xt.data;
    layer_norm(wave, norm_in_t_.gamma, norm_in_t_.beta, threads_);
    for (Index t = 0; t < wave.cols(); ++t) {
      for (Index j = 0; j < half; ++j) {
        // The layout differs from the spectral one: cosines fill the lower half and sines the
        // upper. The exponent runs from 0 to 1 inclusive. check makes d a multiple of 4, so half
        // is at least 2 and half - 1 is not zero.
        const double phase =
            static_cast<double>(t) / std::pow(max_period, static_cast<double>(j) / static_cast<double>(half - 1));
        wave(j, t) += static_cast<float>(weight * std::cos(phase));
        wave(half + j, t) += static_cast<float>(weight * std::sin(phase));
      }
    }
    for (std::size_t l = 0; l < layers_.size(); ++l) {
      if (!layers_[l].cross) {
        spec = layer(layers_[l], spec, spec);
        wave = layer(layers_t_[l], wave, wave);
      } else {
        // Both branches must attend to the state before this layer. Without the copy, the wave
        // step would see a spectrum that has already been updated.
        Matrix before = spec;
        spec = layer(layers_[l], spec, wave);
        wave = layer(layers_t_[l], wave, before);
      }
    }
    x.data = std::move(spec);
    xt.data = std::move(wave);
    if (c_.bottom_channels > 0) {
      x = conv_same(x, down_, 0, 0, 1, threads_);
      xt = conv_same(xt, down_t_, 0, 0, 1, threads_);
    }
  }

  /// One pre-norm layer: attention (over itself, or over `other` in a cross
  /// layer), then the feed-forward part, each scaled and added; then a group
  /// norm over all tokens.
  Matrix layer(const TransformerLayer& t, const Matrix& in, const Matrix& other) const {
    Matrix x = in;
    Matrix q = in;
    layer_norm(q, t.norm1.gamma, t.norm1.beta, threads_);
    Attention att = t.attention;
    att.heads = c_.t_heads;
    if (t.cross) {
      Matrix k = other;
      layer_norm(k, t.norm2.gamma, t.norm2.beta, threads_);
      x += t.gamma1.asDiagonal() * attention(q, k, att, threads_);
    } else {
      x += t.gamma1.asDiagonal() * attention(q, q, att, threads_);
    }
    Matrix y = x;
    const Norm& ff_norm = t.cross ? t.norm3 : t.norm2;
    layer_norm(y, ff_norm.gamma, ff_norm.beta, threads_);
    Matrix h;
    multiply(t.linear1, y, h, threads_);
    h.colwise() += t.linear1_bias;
    gelu(h, threads_);
    Matrix f;
    multiply(t.linear2, h, f, threads_);
    f.colwise() += t.linear2_bias;
    x += t.gamma2.asDiagonal() * f;
    // One row and one group: a single mean and variance cover the whole matrix, while gamma and
    // beta still differ by channel.
    Planes all{std::move(x), 1, in.cols()};
    group_norm(all, 1, t.norm_out.gamma, t.norm_out.beta, false, threads_);
    return std::move(all.data);
  }

  Config c_;
  int threads_;
  std::vector<EncoderLayer> encoder_;
  std::vector<EncoderLayer> tencoder_;
  std::vector<DecoderLayer> decoder_;
  std::vector<DecoderLayer> tdecoder_;
  Matrix freq_emb_;
  // Left default-constructed when bottom_channels is 0; cross_transform tests the same condition
  // before it uses them.
  Conv up_, down_, up_t_, down_t_;
  Norm norm_in_;
  Norm norm_in_t_;
  std::vector<TransformerLayer> layers_;
  std::vector<TransformerLayer> layers_t_;
};

}  // namespace

Config full_config() { return Config{}; }

// Differs from the defaults in four fields. The values still have to satisfy check to be loaded
// again, so segment_frames may not fall below nfft and bottom_channels must divide by 4 and by
// t_heads.
Config tiny_config() {
  Config c;
  c.segment_frames = 8192;
  c.channels = 8;
  c.norm_starts = 2;
  c.bottom_channels = 96;
  return c;
}

// Writes exactly the keys that config_from_json knows, so the result can be read back. Ranges are
// not tested here.
nlohmann::json to_json(const Config& config) {
  Json j = {{"samplerate", kSampleRate}, {"audio_channels", kChannels}, {"sources", kSourceNames}};
  for (const IntegerField& f : kIntegers) j[f.key] = config.*f.field;
  for (const RealField& f : kReals) j[f.key] = config.*f.field;
  return j;
}

// Each field of the two tables must be given, even where Config has a default, and an unknown key
// is refused, so a misspelt option is not silently ignored. Returns the first problem as text;
// check runs once the single fields are in range.
std::expected<Config, std::string> config_from_json(const nlohmann::json& json) {
  if (!json.is_object()) return std::unexpected("configuration is not an object");
  std::set<std::string> known = {"samplerate", "audio_channels", "sources"};
  Config c;
  for (const IntegerField& f : kIntegers) {
    known.insert(f.key);
    const auto it = json.find(f.key);
    if (it == json.end()) return std::unexpected(std::string("configuration lacks ") + f.key);
    // An integer type is required, so 4.0 fails. Unsigned values above 2^62 are refused first,
    // because reading them as a signed number could wrap to one that passes the range test.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t{1} << 62) ||
        it->get<std::int64_t>() < f.min || it->get<std::int64_t>() > f.max) {
      return std::unexpected(std::string("configuration value out of range: ") + f.key);
    }
    c.*f.field = it->get<std::int64_t>();
  }
  for (const RealField& f : kReals) {
    known.insert(f.key);
    const auto it = json.find(f.key);
    if (it == json.end()) return std::unexpected(std::string("configuration lacks ") + f.key);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused.
    if (!it->is_number() || !(it->get<double>() >= f.min && it->get<double>() <= f.max)) {
      return std::unexpected(std::string("configuration value out of range: ") + f.key);
    }
    c.*f.field = it->get<double>();
  }
  for (const auto& [key, value] : json.items()) {
    if (!known.contains(key)) return std::unexpected("unknown configuration key " + key);
  }
  if (json["samplerate"] != kSampleRate) return std::unexpected("the model is not for 44100 Hz");
  if (json["audio_channels"] != kChannels) return std::unexpected("the model is not for stereo");
  if (json["sources"] != Json(kSourceNames))
    return std::unexpected("the model's sources are not drums, bass, other, vocals");
  auto ok = check(c);
  if (!ok) return std::unexpected(ok.error());
  return c;
}

// Lists the tensors the HtDemucs constructor looks up for this configuration. The two must change
// together: a tensor the constructor reads but this list lacks makes build_htdemucs refuse the
// file that holds it.
std::vector<ParameterShape> parameter_shapes(const Config& c) {
  std::vector<ParameterShape> out;
  auto add = [&out](std::string name, Shape shape) { out.push_back({std::move(name), std::move(shape)}); };
  auto add_norm = [&add](const std::string& p, std::int64_t ch) {
    add(p + ".weight", {ch});
    add(p + ".bias", {ch});
  };
  const std::int64_t k = c.kernel_size;
  auto encoders = [&](bool freq) {
    for (std::int64_t i = 0; i < c.depth; ++i) {
      const std::string p = (freq ? "encoder." : "tencoder.") + std::to_string(i);
      // Level 0 reads the input itself, 4 spectral rows (2 channels * 2 parts) or 2 waveform rows;
      // deeper levels read the channels of the level before.
      const std::int64_t in = i == 0 ? (freq ? kSpecInChannels : kChannels) : level_channels(c, i - 1);
      const std::int64_t ch = level_channels(c, i);
      const std::int64_t r = 1 + 2 * c.context_enc;
      add(p + ".conv.weight", freq ? Shape{ch, in, k, 1} : Shape{ch, in, k});
      add(p + ".conv.bias", {ch});
      if (i >= c.norm_starts) add_norm(p + ".norm1", ch);
      add(p + ".rewrite.weight", freq ? Shape{2 * ch, ch, r, r} : Shape{2 * ch, ch, r});
      add(p + ".rewrite.bias", {2 * ch});
      if (i >= c.norm_starts) add_norm(p + ".norm2", 2 * ch);
      const std::int64_t hidden = ch / c.dconv_comp;
      for (std::int64_t d = 0; d < c.dconv_depth; ++d) {
        const std::string q = p + ".dconv.layers." + std::to_string(d);
        add(q + ".0.weight", {hidden, ch, kDConvKernel});
        add(q + ".0.bias", {hidden});
        add_norm(q + ".1", hidden);
        add(q + ".3.weight", {2 * ch, hidden, 1});
        add(q + ".3.bias", {2 * ch});
        add_norm(q + ".4", 2 * ch);
        add(q + ".6.scale", {ch});
      }
    }
  };
  auto decoders = [&](bool freq) {
    for (std::int64_t j = 0; j < c.depth; ++j) {
      const std::int64_t i = c.depth - 1 - j;
      const std::string p = (freq ? "decoder." : "tdecoder.") + std::to_string(j);
      const std::int64_t in = level_channels(c, i);
      // Level 0 gives out the sources, 16 rows in the spectral branch and 8 in the time branch;
      // other levels give the channels of level i - 1.
      const std::int64_t ch = i == 0 ? (freq ? kSpecOutChannels : kTimeOutChannels) : level_channels(c, i - 1);
      const std::int64_t r = 1 + 2 * c.context;
      add(p + ".conv_tr.weight", freq ? Shape{in, ch, k, 1} : Shape{in, ch, k});
      add(p + ".conv_tr.bias", {ch});
      if (i >= c.norm_starts) add_norm(p + ".norm2", ch);
      add(p + ".rewrite.weight", freq ? Shape{2 * in, in, r, r} : Shape{2 * in, in, r});
      add(p + ".rewrite.bias", {2 * in});
      if (i >= c.norm_starts) add_norm(p + ".norm1", 2 * in);
    }
  };
  encoders(true);
  decoders(true);
  encoders(false);
  decoders(false);
  add("freq_emb.embedding.weight", {c.nfft / 2 / c.stride, c.channels});
  const std::int64_t last = level_channels(c, c.depth - 1);
  const std::int64_t d = transformer_dim(c);
  if (c.bottom_channels > 0) {
    for (const char* suffix : {"", "_t"}) {
      add(std::string("channel_upsampler") + suffix + ".weight", {d, last, 1});
      add(std::string("channel_upsampler") + suffix + ".bias", {d});
      add(std::string("channel_downsampler") + suffix + ".weight", {last, d, 1});
      add(std::string("channel_downsampler") + suffix + ".bias", {last});
    }
  }
  add_norm("crosstransformer.norm_in", d);
  add_norm("crosstransformer.norm_in_t", d);
  const std::int64_t hidden = transformer_hidden(c);
  for (const char* list : {"layers", "layers_t"}) {
    for (std::int64_t l = 0; l < c.t_layers; ++l) {
      const bool cross = l % 2 == 1;
      const std::string p = std::string("crosstransformer.") + list + "." + std::to_string(l);
      const std::string a = p + (cross ? ".cross_attn" : ".self_attn");
      // Three d by d blocks stacked by rows, for queries, keys and values in that order; attention
      // cuts them apart again.
      add(a + ".in_proj_weight", {3 * d, d});
      add(a + ".in_proj_bias", {3 * d});
      add(a + ".out_proj.weight", {d, d});
      add(a + ".out_proj.bias", {d});
      add(p + ".linear1.weight", {hidden, d});
      add(p + ".linear1.bias", {hidden});
      add(p + ".linear2.weight", {d, hidden});
      add(p + ".linear2.bias", {d});
      add_norm(p + ".norm1", d);
      add_norm(p + ".norm2", d);
      if (cross) add_norm(p + ".norm3", d);
      add_norm(p + ".norm_out", d);
      add(p + ".gamma_1.scale", {d});
      add(p + ".gamma_2.scale", {d});
    }
  }
  return out;
}

// Returns the network or the first mismatch as text. The constructor runs last, when the names it
// looks up are known to exist with the expected shapes.
std::expected<std::unique_ptr<Network>, std::string> build_htdemucs(const WeightFile& file,
                                                                    const NetworkOptions& options) {
  auto config = config_from_json(file.config);
  if (!config) return std::unexpected(config.error());
  const std::vector<ParameterShape> expected = parameter_shapes(*config);
  for (const ParameterShape& p : expected) {
    const auto it = file.tensors.find(p.name);
    if (it == file.tensors.end()) return std::unexpected("missing tensor " + p.name);
    if (it->second.shape != p.shape) {
      return std::unexpected("tensor " + p.name + " has shape " + text(it->second.shape) + ", expected " +
                             text(p.shape));
    }
  }
  // The listed names are distinct and have all been found, so equal counts mean there is no extra
  // tensor. The set is built only when the counts differ, to name the extra one.
  if (file.tensors.size() != expected.size()) {
    std::set<std::string> names;
    for (const ParameterShape& p : expected) names.insert(p.name);
    for (const auto& [name, tensor] : file.tensors) {
      if (!names.contains(name)) return std::unexpected("unexpected tensor " + name);
    }
  }
  return std::make_unique<HtDemucs>(*config, file.tensors, options);
}

std::expected<std::unique_ptr<Network>, std::string> build_htdemucs(const WeightFile& file) {
  return build_htdemucs(file, NetworkOptions{});
}

}  // namespace qor_stem_splitter::demucs
