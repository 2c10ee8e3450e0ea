#pragma once
// The slot requests that wait for the package writer: a state-digests
// answer whose stored states must be measured first, and the state reads
// and writes of hosted plugins. Kept in the engine
// control between the request and the writer's answer. Control thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qor_engine_core/plugins/ext_pending.hpp"
#include "qor_json/value.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::slots {

/// A stored state still to be measured: its file's stem (the SHA-256 of the
/// stored container) and where its slot's entry stands in the answer.
struct Hole {
  std::string stem;
  std::size_t track = 0, plugin = 0;
};

/// One "plugin.getStateDigests" waiting for the sizes of its stored states.
struct DigestsRead {
  std::uint64_t ticket = 0;
  qor_json::Array tracks;
  std::vector<Hole> holes;
  std::unique_ptr<qor_wire::service::Reply> reply;
  std::chrono::steady_clock::time_point deadline;
};

struct Reads {
  std::vector<DigestsRead> digests;
  /// The state reads and writes (`ext_plugins`); their numbers and the
  /// digests' come from one counter.
  ext_plugins::Pending pending;
  std::uint64_t next_ticket = 1;
};

/// At most this many reads wait at once.
inline constexpr std::size_t kMaxReads = 64;

}  // namespace qor_engine_core::slots
