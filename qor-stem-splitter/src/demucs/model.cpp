#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "qor_stem_splitter/demucs.hpp"

namespace qor_stem_splitter::demucs {
namespace {

// The blend below is exact only while weight times sample fits a double's
// mantissa: weights stay under 2^28.
constexpr FrameCount kMaxSegment = FrameCount{1} << 28;
constexpr FrameCount kMinSegment = 4;

NetworkBuilder& builder() {
  static NetworkBuilder current = [](const WeightFile& weights) { return build_htdemucs(weights); };
  return current;
}

void note(std::FILE* stream, const std::string& text) {
  std::fprintf(stream, "demucs: %s\n", text.c_str());
  std::fflush(stream);
}

/// Integer triangle, highest in the middle, never zero: 1, 2, ..., ..., 2, 1.
double blend_weight(FrameCount t, FrameCount length) { return static_cast<double>(std::min(t + 1, length - t)); }

}  // namespace

void set_network_builder(NetworkBuilder next) { builder() = std::move(next); }

Candidate examine(const std::string& path, const std::string& model) {
  auto name = read_model_name(path);
  if (!name) {
    note(stderr, path + ": " + name.error());
    return Candidate::Unreadable;
  }
  if (*name != model) {
    note(stdout, "skipped " + path + ": it holds " + *name);
    return Candidate::OtherModel;
  }
  return Candidate::Wanted;
}

bool load_model(const std::string& path, Model& model) {
  model.network_.reset();
  auto weights = read_weights(path);
  if (!weights) {
    note(stderr, path + ": " + weights.error());
    return false;
  }
  auto network = builder()(*weights);
  if (!network) {
    note(stderr, path + ": " + network.error());
    return false;
  }
  if (*network == nullptr || (*network)->segment_frames() < kMinSegment || (*network)->segment_frames() > kMaxSegment) {
    note(stderr, path + ": unusable network");
    return false;
  }
  model.network_ = std::move(*network);
  note(stdout, "loaded " + weights->model + ", " + std::to_string(weights->tensors.size()) + " tensors, from " + path);
  return true;
}

// Segments of L frames start every L - L/4 frames, so at most two cover any
// frame. Where two overlap, the frame is the blend of both by the triangle
// weights, computed in double: the weights are integers below 2^28, so with
// equal outputs w1*y + w2*y is exact and the blend gives y back bit for bit.
SourceTensor separate(const Model& model, const AudioMatrix& audio, const Progress& progress) {
  if (!model.loaded()) throw std::runtime_error("demucs model is not loaded");
  if (audio.rows() != kChannels) throw std::runtime_error("demucs expects 2-channel audio");
  const Network& network = model.network();
  const FrameCount frames = audio.cols();
  const FrameCount length = network.segment_frames();
  const FrameCount stride = length - length / 4;
  const FrameCount segments = frames <= length ? 1 : 1 + (frames - length + stride - 1) / stride;

  SourceTensor out(kSources, kChannels, frames);
  out.setZero();
  SourceTensor part(kSources, kChannels, length);
  AudioMatrix segment(kChannels, length);
  note(stdout, "separating " + std::to_string(frames) + " frames in " + std::to_string(segments) + " segments");
  progress(0.0f, "segment 0 of " + std::to_string(segments));

  FrameCount previous_end = 0;  // end of the previous segment's frames
  for (FrameCount k = 0; k < segments; ++k) {
    const FrameCount start = k * stride;
    const FrameCount used = std::min(length, frames - start);
    segment.setZero();
    segment.leftCols(used) = audio.middleCols(start, used);
    part.setZero();
    network.separate(segment, part);
    for (FrameCount t = 0; t < used; ++t) {
      const FrameCount at = start + t;
      const bool shared = at < previous_end;
      const double w_now = blend_weight(t, length);
      const double w_before = shared ? blend_weight(at - (start - stride), length) : 0.0;
      for (int s = 0; s < kSources; ++s) {
        for (int c = 0; c < kChannels; ++c) {
          if (!shared) {
            out(s, c, at) = part(s, c, t);
          } else {
            const double sum = w_before * out(s, c, at) + w_now * part(s, c, t);
            out(s, c, at) = static_cast<float>(sum / (w_before + w_now));
          }
        }
      }
    }
    previous_end = start + used;
    progress(static_cast<float>(k + 1) / static_cast<float>(segments),
             "segment " + std::to_string(k + 1) + " of " + std::to_string(segments));
  }
  return out;
}

}  // namespace qor_stem_splitter::demucs
