#pragma once
// What an arrangement render is asked: the params of "arrangement.renderStart"
// read into a request, its outputs' keys against the cued plan, each output's
// narrowed plan, the range in frames, and the measures of a written file.
// Any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_compile/arrangement/arrangement.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/types.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::arr_render {

/// One file of a render: the whole mix, some buses, or single layers.
struct Output {
  std::string path;
  std::vector<std::string> bus_keys, track_keys;
  bool pre_bus = false;
};

/// The params of "arrangement.renderStart".
struct Request {
  double sample_rate = 0.0;
  std::int64_t bit_depth = 32;
  std::optional<double> start_seconds, end_seconds;
  double tail_seconds = 0.0;
  bool allow_incomplete = false;
  std::int64_t block_frames = 512;
  std::vector<Output> outputs;
};

/// The request, or the first parameter error in reading order.
std::expected<Request, qor_wire::codes::RpcError> parse(const qor_json::Value& params);
/// A list of texts (absent and null: none), or "{} must be an array of strings".
std::expected<std::vector<std::string>, qor_wire::codes::RpcError> keys(const qor_json::Value& object,
                                                                        std::string_view name);
/// None (absent, null), a number, or "{} has the wrong type".
std::expected<std::optional<double>, qor_wire::codes::RpcError> opt_f64(const qor_json::Value& object,
                                                                        std::string_view name);
/// The object's non-empty "path", or "path is required".
std::expected<std::string, qor_wire::codes::RpcError> require_string(const qor_json::Value& object);
/// Lower-case hexadecimal, two digits a byte.
std::string hex(std::span<const std::uint8_t> bytes);

/// The (scene, bus) of the plan bus a bus key ("{scene id}|{panel id}") names.
std::optional<qor_compile::arrangement::BusKey> bus_of(const qor_model::types::Project& p,
                                                       std::span<const qor_compile::arrangement::ArrBus> buses,
                                                       std::string_view key);
/// The index of the unmuted plan track a track key ("{scene id}|{track id}") names.
std::optional<std::size_t> track_of(std::span<const qor_compile::arrangement::ArrTrack> tracks, std::string_view key);
/// The plan an output renders: all of it, or the buses and tracks it names.
qor_compile::arrangement::ArrPlan select(const qor_model::types::Project& p,
                                         const qor_compile::arrangement::ArrPlan& plan, const Output& output);

/// Where a render starts and how many frames it writes.
struct Range {
  std::uint64_t start_frame = 0, frames = 0;
  /// Twice the range's seconds and 90 s.
  std::chrono::nanoseconds budget{};
};
/// The render range of a plan of `length` frames at `plan_rate`, rendered at
/// `rate`: start and end clamped to the plan, a negative tail as none; frame
/// counts saturate, and a file past the WAV's 32-bit sizes is refused.
std::expected<Range, qor_wire::codes::RpcError> range_of(std::uint64_t length, double plan_rate, double rate,
                                                         std::optional<double> start, std::optional<double> end,
                                                         double tail, std::int64_t bit_depth);
/// The file an output path names, its folder resolved: two texts of one
/// file ("/a//x.wav", "/a/x.wav") are the same output.
std::filesystem::path output_identity(const std::filesystem::path& p);

/// An output's measures as it is written.
struct Figures {
  float peak = 0;
  double sum_squares = 0;
  std::uint64_t frames = 0;
  void add(std::span<const float> interleaved);
  /// 20·log10 of the peak, at least -100.
  double peak_db() const;
  /// 20·log10 of the stereo RMS, at least -100 (also for no frames).
  double rms_db() const;
};

}  // namespace qor_engine_core::arr_render
