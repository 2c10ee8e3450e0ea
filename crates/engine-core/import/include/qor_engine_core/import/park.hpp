#pragma once
// Requests parked behind audio imports: the control's handle on the import
// thread with its tables, a parked request and what it is for, the entities
// pending work holds, and the wire errors of an import's outcome. Control
// thread only, except where a function says otherwise.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_engine_core/import/aclip.hpp"
#include "qor_engine_core/import/freeze.hpp"
#include "qor_engine_core/import/import.hpp"
#include "qor_engine_core/import/sampler.hpp"
#include "qor_engine_core/session/request.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::park {

using qor_json::Value;
using qor_model::uuid::Uuid;
using qor_wire::codes::RpcError;
using Clock = std::chrono::steady_clock;

/// The import wait when the configuration sets none.
inline constexpr std::chrono::milliseconds kImportWait{4000};
/// Jobs in flight before a new import is refused.
inline constexpr std::size_t kMaxInFlight = 64;

namespace purpose {
struct ClipAdd {
  aclip::ClipAddRequest request;
};
struct SamplerSound {
  plugins::SoundRequest request;
  /// The zone whose file is imported now.
  std::size_t index = 0;
};
struct FreezeSwap {
  freeze::FreezeRequest request;
};
struct Import {
  std::string path;
};
}  // namespace purpose

/// What a parked request is for.
struct Purpose {
  std::variant<purpose::ClipAdd, purpose::SamplerSound, purpose::FreezeSwap, purpose::Import> v;
  /// The file to import (a sampler's current zone; empty for no zones).
  std::string file_path() const;
  /// The track it changes; nothing for a plain import.
  std::optional<Uuid> track() const;
  bool plain_import() const { return std::holds_alternative<purpose::Import>(v); }
};

/// A request waiting for an import.
struct Add {
  std::optional<Uuid> scene;
  Purpose purpose;
  Clock::time_point received;
  Clock::time_point deadline;
  /// The request it resumes as: its actor and group.
  request::Context rq;
  std::optional<qor_wire::service::Reply> reply;

  /// Finishes the reply with the result (a sampler's internal errors worded
  /// as the sampler's own refusal), then the add is done.
  void answer(qor_wire::service::Cx& cx, std::expected<Value, RpcError> result);
};

/// The adds of those ids, removed, in ascending id order.
std::vector<Add> take(std::map<std::uint64_t, Add>& adds, std::vector<std::uint64_t> ids);

/// IMPORT_FAILED "The import of {path} failed: {why}; retry", details path,
/// why, retryable and every entry of `extra`.
RpcError failed_rpc(std::string_view path, std::string_view why, const Value& extra = Value::object());
/// IMPORT_TIMEOUT "The import of {path} did not finish within 4000 ms; retry".
RpcError timeout_rpc(std::string_view path, std::uint64_t waited_ms);
/// The wire error of an import failure for the request's file.
RpcError fail_rpc(const import::Fail& f, std::string_view path);

/// The control's handle on the import thread and its tables.
struct Imports {
  std::optional<std::uint64_t> stalled;
  std::shared_ptr<import::Channel<import::ToImport>> channel;
  std::optional<std::thread> thread;
  std::optional<std::future<void>> ended;
  std::deque<import::Job> held_jobs;
  Clock::time_point started = Clock::now();
  std::chrono::milliseconds wait = kImportWait;
  std::shared_ptr<import::ImportStats> stats = std::make_shared<import::ImportStats>();
  std::uint64_t last_job = 0;
  std::map<std::uint64_t, Add> adds;
  std::map<std::uint64_t, std::string> in_flight;
  std::map<std::uint64_t, std::pair<std::vector<std::uint64_t>, import::Imported>> adopting;
  std::uint64_t epoch = 1;
  std::uint64_t puts = 0;
  std::map<std::string, std::uint64_t> latest_puts;
  bool closing = false;

  /// Starting thread: starts "qor-audio-import"; on failure a line on
  /// standard error and a handle without a channel.
  void start(qor_wire::service::Waker waker, import::ImportFaults faults, std::optional<std::chrono::milliseconds> wait);
  /// Offers without waiting; false when there is no channel, it is full or closed.
  bool send(import::ToImport m);
  /// The same, telling a full channel from a missing or closed one.
  import::Channel<import::ToImport>::Offer offer(import::ToImport m);
  /// Closes the channel and waits at most `limit` for the thread; a thread
  /// still busy is left running unjoined, with a line on standard error.
  /// True when the thread ended in time (or there was none).
  bool stop(std::chrono::milliseconds limit);
};

}  // namespace qor_engine_core::park
