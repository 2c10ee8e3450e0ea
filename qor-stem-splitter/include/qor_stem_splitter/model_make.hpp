#pragma once
// Seeded weights for a configuration: the tests' and the benchmark's models.

#include <cstdint>
#include <vector>

#include "qor_stem_splitter/demucs.hpp"
#include "qor_stem_splitter/htdemucs.hpp"

namespace qor_stem_splitter::demucs {

/// Every parameter of `config` from a seeded generator, scaled like a fresh
/// network's; with `zero_outputs` the last decoder layers of both branches
/// are zero, so the network adds nothing to the normaliser's mean.
std::vector<NamedTensor> seeded_tensors(const Config& config, std::uint64_t seed, bool zero_outputs);

}  // namespace qor_stem_splitter::demucs
