#pragma once
// The hybrid transformer separation network: its settings, the names and
// shapes of its parameters, and the network bound to a weight file's
// tensors. Every dimension comes from the settings in the file's header, so
// a small test model and the full model run the same code.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor_stem_splitter/demucs.hpp"

namespace qor_stem_splitter::demucs {

/// The architecture's settings, as the weight file's "config" holds them.
struct Config {
  std::int64_t segment_frames = 343980;  ///< the model's own segment, 7.8 s
  std::int64_t channels = 48;            ///< first level's channels
  std::int64_t growth = 2;               ///< channel factor per level
  std::int64_t depth = 4;                ///< encoder and decoder levels
  std::int64_t kernel_size = 8;
  std::int64_t stride = 4;
  std::int64_t nfft = 4096;  ///< hop nfft / 4
  std::int64_t context = 1;  ///< decoder rewrite: kernel 1 + 2 * context
  std::int64_t context_enc = 0;
  std::int64_t norm_starts = 4;  ///< levels from here on have group norms
  std::int64_t norm_groups = 4;
  std::int64_t dconv_depth = 2;
  std::int64_t dconv_comp = 8;         ///< residual branch width: channels / dconv_comp
  double freq_emb = 0.2;               ///< weight of the frequency embedding
  double emb_scale = 10.0;             ///< the embedding table is stored divided by this
  std::int64_t bottom_channels = 512;  ///< 0: the transformer works at the last level's width
  std::int64_t t_layers = 5;
  std::int64_t t_heads = 8;
  double t_hidden_scale = 4.0;
  double t_max_period = 10000.0;
  double t_weight_pos_embed = 1.0;
};

/// The published model's settings, and a small one for tests.
Config full_config();
Config tiny_config();

nlohmann::json to_json(const Config& config);
/// Every key required, none unknown, every value in range and consistent.
std::expected<Config, std::string> config_from_json(const nlohmann::json& json);

struct ParameterShape {
  std::string name;
  std::vector<std::int64_t> shape;
};
/// Every parameter, named as in the trained model, in file order.
std::vector<ParameterShape> parameter_shapes(const Config& config);

struct NetworkOptions {
  int threads = 1;
};

/// Binds a weight file's tensors (exactly those of `parameter_shapes`).
std::expected<std::unique_ptr<Network>, std::string> build_htdemucs(const WeightFile& weights,
                                                                    const NetworkOptions& options);

}  // namespace qor_stem_splitter::demucs
