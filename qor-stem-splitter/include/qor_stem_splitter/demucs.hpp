#pragma once
// The separation layer: HTDemucs weight files, the model object and the
// segmented separation of a whole mixture.
//
// A weight file, all integers little-endian:
//   "QSTW"             4 bytes, magic
//   version            u32, 1
//   tensor count       u32
//   per tensor:        u32 name length (1..255), the name (bytes),
//                      u32 rank (1..4), rank u32 dimensions (each >= 1),
//                      the elements as f32, last dimension fastest
// and nothing after the last tensor. Names are unique.
//
// The network itself sits behind `Network`: a `NetworkBuilder` takes the
// parsed tensors and either binds them (checking names and shapes) or says
// why it cannot. The separation runs the network on fixed-length segments
// that overlap by a quarter and blends each overlap with triangular weights,
// so a network that returns its input puts the mixture back together exactly.
//
// Everything runs on the calling thread. Free-text notes go to stdout (load
// and separation) and stderr (why a weight file was refused).

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "qor_stem_splitter/audio.hpp"

namespace qor_stem_splitter::demucs {

inline constexpr int kSources = 4;  ///< drums, bass, other, vocals
inline constexpr int kChannels = 2;

/// One tensor of a weight file.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};
using Weights = std::map<std::string, Tensor>;

/// Reads a weight file; the error says why it was refused.
[[nodiscard]] std::expected<Weights, std::string> read_weights(const std::string& path);

/// Sources of one segment: (source, channel, frame).
using SourceTensor = Eigen::Tensor<float, 3, Eigen::RowMajor>;

/// The network: separates one segment of `segment_frames()` frames.
class Network {
 public:
  virtual ~Network() = default;
  [[nodiscard]] virtual FrameCount segment_frames() const = 0;
  /// `segment` is 2 x segment_frames(); `out` is sized (4, 2, segment_frames()).
  virtual void separate(const AudioMatrix& segment, SourceTensor& out) const = 0;
};

using NetworkBuilder = std::function<std::expected<std::unique_ptr<Network>, std::string>(const Weights&)>;

/// The builder of this program's HTDemucs network.
std::expected<std::unique_ptr<Network>, std::string> build_htdemucs(const Weights& weights);

/// Replaces the builder `load_model` uses (tests put a known network there).
void set_network_builder(NetworkBuilder builder);

/// A model object: empty until loaded; holds the bound network.
class Model {
 public:
  [[nodiscard]] bool loaded() const { return network_ != nullptr; }
  [[nodiscard]] const Network& network() const { return *network_; }

 private:
  friend bool load_model(const std::string& path, Model& model);
  std::unique_ptr<Network> network_;
};

/// Loads one weight file into `model`; false on any failure (file not
/// readable, not a weight file, tensors the network does not accept), with a
/// free-text reason on stderr.
bool load_model(const std::string& path, Model& model);

/// Called with the fraction done (0 to 1) and a note.
using Progress = std::function<void(float fraction, const std::string& note)>;

/// Separates a stereo 44,100 Hz mixture: (source, channel, frame) with
/// exactly as many frames as `audio`. Throws std::runtime_error when the
/// model is not loaded.
SourceTensor separate(const Model& model, const AudioMatrix& audio, const Progress& progress);

}  // namespace qor_stem_splitter::demucs
