#pragma once
// The record of "track.copyFxFrom" the engine control keeps: the copies that
// wait for their plugins' states and the tracks they hold meanwhile. Control
// thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "qor_engine_core/session/request.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::copy_fx {

using Uuid = qor_model::uuid::Uuid;
using Clock = std::chrono::steady_clock;

/// A fresh state may be this large, and so may all fresh states of one copy.
inline constexpr std::uint64_t kStateBudget = 67108864;
/// At most this many copies wait for states at once.
inline constexpr std::size_t kMaxJobs = 16;
/// A copy waits this long for its states.
inline constexpr auto kWait = std::chrono::seconds(1);
/// A pending raw state write holds its track this long at most.
inline constexpr auto kRawHold = std::chrono::seconds(10);

/// A state read from the host: the bytes and their SHA-256 in hex.
struct Captured {
  std::shared_ptr<const std::vector<std::byte>> bytes;
  std::string sha;
};
struct Waiting {};
/// None, waiting for a read, or captured.
using ReadState = std::variant<std::monostate, Waiting, Captured>;

/// One source plugin to copy.
struct Item {
  std::string identifier;
  std::optional<std::string> stored;
  float dry = 0, wet = 1;
  /// 0 "vst3", 1 "au".
  std::uint8_t format = 0;
  Uuid source_slot;
  std::string name;
  ReadState read;
  /// Where the read was sent: the chain key and the slot's index in it.
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
  /// The read was given up without a state.
  bool settled = false;
  bool enabled = true;
  /// A read is needed but cannot be sent yet.
  bool owed = false;

  bool pending() const { return owed || (std::holds_alternative<Waiting>(read) && !settled); }
};

struct Plan {
  Uuid dest, source;
  std::vector<Item> items;
  /// Display names of the plugins the scan does not know.
  std::vector<std::string> missing;
  /// {"sourceSlotId", "type"} of the slots not copied.
  std::vector<qor_json::Value> skipped;
};

/// One copy waiting for states.
struct Job {
  Clock::time_point deadline;
  std::unique_ptr<qor_wire::service::Reply> reply;
  Plan plan;
  /// Who asked: the copy is committed as theirs.
  request::Context rq;
  /// The open project's epoch at the request.
  std::string epoch;
  /// The project is being closed or replaced.
  bool changing = false;
};

/// The held track set; none while nothing is held.
using Hold = std::optional<std::set<Uuid>>;

struct Copies {
  /// As the last release stored it.
  Hold held;
  /// In request order.
  std::vector<Job> jobs;
  std::uint64_t budget = kStateBudget;
  std::size_t max_jobs = kMaxJobs;
  Clock::duration wait = kWait;
  /// Requests were parked behind copies.
  bool parked = false;
};

}  // namespace qor_engine_core::copy_fx
