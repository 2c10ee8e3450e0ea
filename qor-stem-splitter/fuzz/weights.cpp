// Fuzz target over the weight loader: any input is either refused with a
// reason or gives tensors whose element counts match their shapes and whose
// elements are finite; the network's binding then accepts or refuses it, and
// a small bound network separates one segment.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor_stem_splitter/demucs.hpp"
#include "qor_stem_splitter/htdemucs.hpp"

namespace demucs = qor_stem_splitter::demucs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = demucs::parse_weights(std::span<const std::uint8_t>(data, size));
  if (!file) {
    if (file.error().empty()) std::abort();
    return 0;
  }
  if (file->model.empty()) std::abort();
  for (const auto& [name, tensor] : file->tensors) {
    std::uint64_t elements = 1;
    for (const std::int64_t d : tensor.shape) {
      if (d < 1) std::abort();
      elements *= static_cast<std::uint64_t>(d);
    }
    if (name.empty() || elements != tensor.data.size()) std::abort();
    for (const float v : tensor.data) {
      if (!std::isfinite(v)) std::abort();
    }
  }
  auto config = demucs::config_from_json(file->config);
  if (config) (void)demucs::parameter_shapes(*config);
  // Bound to a network only when every shape matches, which a small input
  // can reach only for the configurations it can afford.
  auto network = demucs::build_htdemucs(*file, demucs::NetworkOptions{});
  if (!network) return 0;
  if (*network == nullptr) std::abort();
  // A network small enough runs one segment: every layer's indexing for
  // whatever settings passed the checks.
  const auto length = (*network)->segment_frames();
  if (length > 4096) return 0;
  qor_stem_splitter::AudioMatrix segment(2, length);
  for (std::int64_t t = 0; t < length; ++t) {
    segment(0, t) = static_cast<float>(t % 7) * 0.1f;
    segment(1, t) = static_cast<float>(t % 5) * -0.1f;
  }
  demucs::SourceTensor out(demucs::kSources, demucs::kChannels, length);
  (*network)->separate(segment, out);
  return 0;
}
