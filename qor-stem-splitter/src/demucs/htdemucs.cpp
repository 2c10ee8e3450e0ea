#include "qor_stem_splitter/demucs.hpp"

namespace qor_stem_splitter::demucs {

// The HTDemucs network (its layers and the arithmetic of one segment) is not
// built into this program yet: every weight file is refused here, after it
// was read and checked, so the split fails as for an unusable model.
std::expected<std::unique_ptr<Network>, std::string> build_htdemucs(const Weights& weights) {
  return std::unexpected("the HTDemucs network is not part of this build (" + std::to_string(weights.size()) +
                         " tensors read)");
}

}  // namespace qor_stem_splitter::demucs
