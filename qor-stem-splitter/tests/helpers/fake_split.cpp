// qor-stem-splitter with a known network in place of HTDemucs, so the tests
// can check everything around the network: weight lookup and loading, the
// segmenting and blending, progress and the stems.
//
// The fake accepts weight files holding exactly two tensors:
//   "gain"     shape [4]: source s is gain[s] times the segment
//   "segment"  shape [1]: the segment length in frames
// and refuses anything else.

#include <memory>

#include "qor_stem_splitter/demucs.hpp"
#include "qor_stem_splitter/split.hpp"

namespace {

using qor_stem_splitter::AudioMatrix;
using qor_stem_splitter::FrameCount;
namespace demucs = qor_stem_splitter::demucs;

class GainNetwork final : public demucs::Network {
 public:
  GainNetwork(std::vector<float> gains, FrameCount segment) : gains_(std::move(gains)), segment_(segment) {}
  FrameCount segment_frames() const override { return segment_; }
  void separate(const AudioMatrix& segment, demucs::SourceTensor& out) const override {
    for (int s = 0; s < demucs::kSources; ++s) {
      for (int c = 0; c < demucs::kChannels; ++c) {
        for (FrameCount t = 0; t < segment_; ++t) out(s, c, t) = gains_[s] * segment(c, t);
      }
    }
  }

 private:
  std::vector<float> gains_;
  FrameCount segment_;
};

std::expected<std::unique_ptr<demucs::Network>, std::string> build_gain(const demucs::WeightFile& file) {
  const demucs::Weights& weights = file.tensors;
  const auto gain = weights.find("gain");
  const auto segment = weights.find("segment");
  if (weights.size() != 2 || gain == weights.end() || segment == weights.end() ||
      gain->second.shape != std::vector<std::int64_t>{4} || segment->second.shape != std::vector<std::int64_t>{1}) {
    return std::unexpected("not a gain network");
  }
  return std::make_unique<GainNetwork>(gain->second.data, static_cast<FrameCount>(segment->second.data[0]));
}

}  // namespace

int main(int argc, char** argv) {
  demucs::set_network_builder(build_gain);
  return qor_stem_splitter::run_program(argc, argv);
}
