#pragma once
// The render jobs' share of the live plugin host: each job gets a number,
// chain keys of its own (top bit set) and a bounded channel, and the host's
// events of those chains go to the job instead of the engine control.
// Control thread only; a job's thread holds just its receiver and its
// cancel flag.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor_bridge/supervisor.hpp"

namespace qor_engine_core::bridge_router {

namespace sv = qor_bridge::supervisor;

/// Who owns a chain, by the top bits of its key.
enum class Owner : std::uint8_t { Composition, Arrangement, Monitor, Render };
Owner owner_of(std::uint64_t key) noexcept;
inline constexpr std::uint64_t kRenderBit = std::uint64_t{1} << 63;

/// The chain key an event is about; none for the host-wide events and the
/// ones that name several chains.
std::optional<std::uint64_t> chain_key(const sv::Event& ev) noexcept;

/// What a render job receives: a host event of one of its chains, or why
/// the bridge gave up on it.
using JobEvent = std::variant<sv::Event, std::string>;
using JobChannel = sv::Channel<JobEvent>;
using Cancel = std::shared_ptr<std::atomic<bool>>;

/// A job's end of its channel. Dropping it closes the channel, so the
/// router's next hand-over fails and the job is let go.
class JobReceiver {
 public:
  explicit JobReceiver(std::shared_ptr<JobChannel> ch) : ch_(std::move(ch)) {}
  JobReceiver(JobReceiver&&) noexcept = default;
  JobReceiver& operator=(JobReceiver&&) noexcept = default;
  JobReceiver(const JobReceiver&) = delete;
  JobReceiver& operator=(const JobReceiver&) = delete;
  ~JobReceiver() {
    if (ch_) ch_->close();
  }
  /// The next event without waiting; none when nothing is queued.
  std::optional<JobEvent> try_recv() { return ch_->try_recv(); }
  std::optional<JobEvent> recv_for(sv::Duration wait) { return ch_->recv_for(wait); }
  /// The bridge let the job go: nothing more will come.
  bool closed() const { return ch_->closed(); }

 private:
  std::shared_ptr<JobChannel> ch_;
};

/// What a job asks the host to load for one chain; its key is replaced by
/// the job's own.
struct JobChain {
  sv::ChainSpec spec;
};

struct JobEntry {
  std::shared_ptr<JobChannel> tx;
  std::vector<std::uint64_t> keys;
  Cancel cancel;
};

class Router {
 public:
  static constexpr std::size_t kJobEvents = 64;

  struct Opened {
    std::vector<std::uint64_t> keys;
    std::uint64_t job = 0;
    JobReceiver rx;
  };
  Opened open(std::size_t n, Cancel cancel);
  /// The job's keys; none for a job it does not hold.
  std::vector<std::uint64_t> close(std::uint64_t job);
  /// Every job is cancelled, told "the core is stopping" and closed; all
  /// their keys, in job order.
  std::vector<std::uint64_t> close_all();
  /// Cancels the job and tries to tell it why.
  void fail(std::uint64_t job, const std::string& message);
  /// The event back when the control has to handle it; none when a job took
  /// it or it was dropped. Keys of jobs let go are appended to `closed`.
  std::optional<sv::Event> route(sv::Event ev, std::vector<std::uint64_t>& closed);

  bool holds(std::uint64_t job) const { return jobs_.contains(job); }
  const std::vector<std::uint64_t>* keys_of(std::uint64_t job) const;
  std::size_t jobs() const { return jobs_.size(); }
  std::uint64_t overflows() const { return overflow_; }
  std::uint64_t unowned() const { return unowned_; }

 private:
  void close_into(std::uint64_t job, std::vector<std::uint64_t>& out);
  void fail_all(const std::string& message, std::vector<std::uint64_t>& closed);

  std::map<std::uint64_t, JobEntry> jobs_;
  std::map<std::uint64_t, std::uint64_t> chains_;
  std::uint64_t next_job_ = 0, next_chain_ = 0;
  std::uint64_t overflow_ = 0, unowned_ = 0;
};

}  // namespace qor_engine_core::bridge_router
