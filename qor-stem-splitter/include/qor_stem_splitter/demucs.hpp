#pragma once
// The separation layer: HTDemucs weight files, the model object and the
// segmented separation of a whole mixture.
//
// A weight file, all integers little-endian:
//   "QSTW"             4 bytes, magic
//   version            u32, 2
//   header length      u32 H, 2 .. 16 MiB
//   header             H bytes of JSON: {"model": name, "config": {...},
//                      "tensors": [{"name", "shape", "offset", "bytes"}...],
//                      "data_bytes": N, "sha256": hex digest of the data}
//   data               N bytes, every tensor's f32 elements, last dimension
//                      fastest, laid end to end in the table's order
// and nothing after the data. Names are unique, every element finite, the
// file at most 2 GiB. The configuration is the network's business.
//
// The network itself sits behind `Network`: a `NetworkBuilder` takes the
// parsed tensors and either binds them (checking names and shapes) or says
// why it cannot. The separation runs the network on fixed-length segments
// that overlap by a quarter and blends each overlap with triangular weights,
// so a network that returns its input puts the mixture back together exactly.
//
// Everything runs on the calling thread (the network shares its arithmetic
// among threads only when built with more than one). Free-text notes go to stdout (load
// and separation) and stderr (why a weight file was refused).

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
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

/// A checked weight file: the model it names, the network's settings and
/// the tensors by name.
struct WeightFile {
  std::string model;
  nlohmann::json config;
  Weights tensors;
};

inline constexpr std::uint64_t kMaxWeightFileBytes = std::uint64_t{1} << 31;

/// Reads a weight file; the error says why it was refused.
[[nodiscard]] std::expected<WeightFile, std::string> read_weights(const std::string& path);
/// The same checks over bytes in memory.
[[nodiscard]] std::expected<WeightFile, std::string> parse_weights(std::span<const std::uint8_t> bytes);
/// The model a weight file's header names, reading the header only.
[[nodiscard]] std::expected<std::string, std::string> read_model_name(const std::string& path);

/// One tensor to write, in file order.
struct NamedTensor {
  std::string name;
  Tensor tensor;
};
/// Writes a weight file (tools and tests make models with it).
[[nodiscard]] std::expected<void, std::string> write_weights(const std::string& path, const std::string& model,
                                                             const nlohmann::json& config,
                                                             const std::vector<NamedTensor>& tensors);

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

using NetworkBuilder = std::function<std::expected<std::unique_ptr<Network>, std::string>(const WeightFile&)>;

/// The builder of this program's HTDemucs network.
std::expected<std::unique_ptr<Network>, std::string> build_htdemucs(const WeightFile& weights);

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

/// What a candidate weight file's header says about it.
enum class Candidate { Wanted, OtherModel, Unreadable };
/// Reads the header only; a header that cannot be read gives its reason on
/// stderr, another model a note on stdout.
Candidate examine(const std::string& path, const std::string& model);

/// Called with the fraction done (0 to 1) and a note.
using Progress = std::function<void(float fraction, const std::string& note)>;

/// Separates a stereo 44,100 Hz mixture: (source, channel, frame) with
/// exactly as many frames as `audio`. Throws std::runtime_error when the
/// model is not loaded.
SourceTensor separate(const Model& model, const AudioMatrix& audio, const Progress& progress);

}  // namespace qor_stem_splitter::demucs
