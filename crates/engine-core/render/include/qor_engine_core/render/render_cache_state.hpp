#pragma once
// The engine control's view of the render cache: the index of the open
// project's records, the asks waiting for the basis thread, and the records
// jobs queued for the render worker one at a time. Control thread only.
#include <chrono>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "qor_engine_core/render/render_cache.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::render_cache {

using Clock = std::chrono::steady_clock;
using qor_wire::service::Reply;

/// A "render.list" that arrived before the records were loaded.
struct ListWaiter {
  Clock::time_point at;
  Reply reply;
  qor_json::Value params;
};

/// The open project's cached records, present while a project is open and
/// the engine has a render cache folder.
struct Index {
  qor_model::uuid::Uuid project;
  std::filesystem::path folder;
  std::list<ListWaiter> waiters;
  /// Loaded records whose check could not be asked for yet.
  std::optional<std::vector<Record>> to_check;
  /// By file name: the records found valid, and those entered since.
  std::map<std::string, Record> records;
  bool loaded = false;
};

namespace ask {
struct Bases {
  Reply reply;
};
struct Listing {
  Reply reply;
  qor_json::Value params;
  std::vector<Record> records;
};
struct Cleanup {
  Reply reply;
  std::vector<Record> records;
};
struct Check {
  qor_model::uuid::Uuid project;
  std::vector<Record> records;
};
}  // namespace ask
using Ask = std::variant<ask::Bases, ask::Listing, ask::Cleanup, ask::Check>;

namespace pending {
struct Load {};
struct LoadCleanup {};
struct Mark {
  Reply reply;
  /// The scene's newest record, kept when the request asked to delete it.
  std::optional<Record> newest;
};
struct MarkDelete {
  Reply reply;
  std::uint64_t marked = 0;
};
struct Cleanup {
  Reply reply;
};
struct Master {
  Reply reply;
};
}  // namespace pending
using Pending = std::variant<pending::Load, pending::LoadCleanup, pending::Mark, pending::MarkDelete, pending::Cleanup,
                             pending::Master>;

struct RcState {
  std::optional<Index> index;
  std::map<std::uint64_t, Ask> asks;
  std::uint64_t ask_seq = 0;
  std::unique_ptr<BasisWorker> basis;
  /// Workers whose queue was closed; joined once their threads have ended.
  std::vector<std::unique_ptr<BasisWorker>> retired;
  std::deque<std::pair<RecordJob, Pending>> queue;
  std::uint64_t job_seq = 0;
  std::optional<std::pair<std::uint64_t, Pending>> in_flight;

  RcState();
  ~RcState();
  RcState(const RcState&) = delete;
  RcState& operator=(const RcState&) = delete;
};

}  // namespace qor_engine_core::render_cache
