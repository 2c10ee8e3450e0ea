/*
 * Fills one tensor for each entry of parameter_shapes with seeded pseudo-random values, in ranges
 * picked by the tensor's name and rank. A single generator runs through the whole list, so a
 * tensor's values depend on the seed and on how many elements come before it; reordering the list
 * or skipping a draw shifts the values of the tensors that follow.
 */
#include "qor_stem_splitter/model_make.hpp"

#include <cmath>
#include <random>
#include <string>

namespace qor_stem_splitter::demucs {
namespace {

bool ends_with(const std::string& s, const std::string& tail) { return s.ends_with(tail); }

}  // namespace

std::vector<NamedTensor> seeded_tensors(const Config& config, std::uint64_t seed, bool zero_outputs) {
  std::mt19937_64 rng(seed);
  // The generator's raw bits, not a library distribution, so a seed gives
  // the same model with every standard library.
  auto uniform = [&rng](double low, double high) {
    // Dropping 11 of the 64 bits leaves 53, a double's precision, and 2^-53 scales them into [0,
    // 1).
    return static_cast<float>(low + (high - low) * static_cast<double>(rng() >> 11) * 0x1.0p-53);
  };
  const std::string last = std::to_string(config.depth - 1);
  std::vector<NamedTensor> out;
  for (const ParameterShape& p : parameter_shapes(config)) {
    Tensor t;
    t.shape = p.shape;
    std::int64_t elements = 1;
    // Leaves out the first dimension: a shape of 8 x 4 x 3 has 96 elements, fan-in 12 and a bound
    // near 0.289.
    std::int64_t fan_in = 1;
    for (std::size_t i = 0; i < p.shape.size(); ++i) {
      elements *= p.shape[i];
      if (i > 0) fan_in *= p.shape[i];
    }
    t.data.resize(static_cast<std::size_t>(elements));
    const bool is_norm = p.name.find("norm") != std::string::npos || ends_with(p.name, ".1.weight") ||
                         ends_with(p.name, ".1.bias") || ends_with(p.name, ".4.weight") || ends_with(p.name, ".4.bias");
    // The dot after the index keeps "decoder.1." from matching "decoder.10.".
    const bool output = p.name.starts_with("decoder." + last + ".") || p.name.starts_with("tdecoder." + last + ".");
    for (float& v : t.data) {
      if (is_norm) {
        v = ends_with(p.name, "weight") ? uniform(0.9, 1.1) : uniform(-0.1, 0.1);
      } else if (ends_with(p.name, ".scale")) {
        v = uniform(0.05, 0.3);
      } else if (p.name == "freq_emb.embedding.weight") {
        v = uniform(-0.01, 0.01);
      } else if (p.shape.size() == 1) {
        v = uniform(-0.1, 0.1);
      } else {
        // Uniform within 1 / sqrt(fan-in), as a fresh layer starts.
        const double bound = 1.0 / std::sqrt(static_cast<double>(fan_in));
        v = uniform(-bound, bound);
      }
      // The value is drawn before it is zeroed, so the other tensors come out the same with and
      // without zero_outputs.
      if (zero_outputs && output &&
          (p.name.find(".conv_tr.") != std::string::npos || p.name.find(".norm2.") != std::string::npos)) {
        v = 0.0f;
      }
    }
    out.push_back({p.name, std::move(t)});
  }
  return out;
}

}  // namespace qor_stem_splitter::demucs
