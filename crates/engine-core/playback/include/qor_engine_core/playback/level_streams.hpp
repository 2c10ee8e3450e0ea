#pragma once
// The level forms (decibels, the clip flag) and the level streams' state,
// kept by the engine control for the life of the process. Control thread only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::levels {

/// 20 × log10 of a linear peak in f32, raised to `floor`; `floor` for 0, a negative value or NaN.
float db(float peak, float floor);
/// True when the larger peak of the pair (a NaN loses) is 1.0 or more.
bool clipped(float l, float r);

/// One level frame of a stream.
struct Frame {
  std::string name;
  float left_db = -100, right_db = -100;
  bool clipped = false;
};

/// One level stream: gathers frames between evaluations and sends them when
/// they moved by a tenth of a decibel (or when it was just switched on).
struct LevelStream {
  bool enabled = false;
  std::uint64_t interval_ms = 66;
  bool restart = false, force = false;
  std::vector<Frame> pending;
  std::optional<std::uint64_t> evaluated_at, sent_at;
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, bool>> sent;
  /// The owner's windows_taken() when the stream last read its meters.
  std::optional<std::uint64_t> read_windows;

  /// "enabled" (boolean, default false) and an integer "intervalMs" clamped to 16..1000.
  std::expected<qor_json::Value, qor_wire::codes::RpcError> set(const qor_json::Value& params);
  /// The arrangement stream's form: "enabled" required.
  std::expected<qor_json::Value, qor_wire::codes::RpcError> set_required(const qor_json::Value& params);
  /// The frames to send, or nothing.
  std::optional<std::vector<Frame>> tick(std::uint64_t now_ms, std::vector<Frame> frames);
  /// A poll with no block played since the stream last read its meters: it
  /// reads nothing (their hold is empty, not silent). An evaluation then due
  /// judges what earlier polls gathered, or, with nothing gathered, finds the
  /// levels as they were and sends nothing. Not for a stream just switched on.
  std::optional<std::vector<Frame>> idle(std::uint64_t now_ms);
  /// One poll at `now_ms`, `taken` the owner's windows_taken() (none without
  /// a running device): idle() when no block was played since the stream
  /// last read its meters, else tick() with what `reads` reads now.
  template <class Reads>
  std::optional<std::vector<Frame>> poll(std::uint64_t now_ms, std::optional<std::uint64_t> taken, Reads&& reads) {
    const bool nothing_played = taken && read_windows == taken && !restart;
    read_windows = taken;
    return nothing_played ? idle(now_ms) : tick(now_ms, reads());
  }
};

struct Streams {
  LevelStream bus, scene, arrangement;
  std::optional<std::chrono::steady_clock::time_point> origin;
  /// The earliest instant a stream wants an evaluation.
  std::optional<std::chrono::steady_clock::time_point> deadline(std::chrono::steady_clock::time_point now) const;
};

}  // namespace qor_engine_core::levels
