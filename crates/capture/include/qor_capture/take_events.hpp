#pragma once
// What a take writer hands the finaliser (chunks and jobs, through one
// unbounded channel) and what the take writer and the finaliser report
// (events, in order, through the capture thread's poster).
//
// Threads: a `Chunk` belongs to one thread at a time (the capture thread,
// then the finaliser thread after a move); `JobSender` copies may be used
// from any thread; the backlog counter is an atomic, incremented by the
// sender before a finish job is sent and decremented by the finaliser after.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "qor_capture/inflight.hpp"
#include "qor_capture/io.hpp"
#include "qor_capture/wav.hpp"

namespace qor_capture::take {

using Path = std::filesystem::path;
/// Host time in nanoseconds; −1 stands for none.
using HostNs = std::int64_t;
inline constexpr HostNs kNoTime = -1;
/// A take's odd capture request number; every event of the take carries it.
using TakeId = std::uint32_t;

/// The sidecar beside a temporary take file: its name with ".json" appended.
Path sidecar_path(const Path& tmp);

/// The hash of a finished take file.
struct HashReceipt {
  Path path;
  /// 64 lower-case hexadecimal digits; empty on failure.
  std::string sha256;
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  std::uint64_t frames = 0;
  /// None, "readFailed" or "shutdown"; the file's fields are 0 with one.
  std::optional<std::string> error;
  TakeId take_id = 0;
  bool operator==(const HashReceipt&) const = default;
};

/// A chunk file was finalised.
struct Finished {
  TakeId take_id = 0;
  std::uint32_t chunk_index = 0;
  Path final_path;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  wav::FrameCount start_frame = 0;
  wav::FrameCount end_frame = 0;
  double duration_ms = 0;
  HostNs opening_boundary = kNoTime;
  HostNs closing_boundary = kNoTime;
  wav::FrameCount late_frames = 0;
  std::optional<std::string> end_reason;
  bool last = false;
  bool bounds_unknown = false;
};
/// A chunk's temporary file is left for recovery.
struct Left {
  TakeId take_id = 0;
  std::uint32_t chunk_index = 0;
  Path tmp;
  std::string reason;
  bool last = false;
  /// Why the take ended early, as its `Finished` would carry it (none unless
  /// the take ended on its own).
  std::optional<std::string> end_reason;
};
/// The take ended.
struct Ended {
  TakeId take_id = 0;
  /// None for a plain stop.
  std::optional<std::string> reason;
  std::optional<double> drift_ppm;
};
/// A finished file was hashed, or hashing failed.
struct Hashed {
  HashReceipt receipt;
};
using Event = std::variant<Finished, Left, Ended, Hashed>;

/// The capture thread's poster: passes an event (with the journal
/// acknowledgement of a finished chunk) on; answers whether it sent it.
using EventPoster = std::function<bool(Event, std::optional<inflight::Tell>)>;

/// One take file in flight.
struct Chunk {
  wav::WavWriter writer;
  Path tmp;
  Path wanted;
  Path sidecar;
  wav::FrameCount start_frame = 0;
  HostNs opening_boundary = kNoTime;
  inflight::Journal journal;
  inflight::ToldFlag told;
  std::uint32_t chunk_index = 0;
};

/// What the finaliser makes of a closed chunk; the fields of its `Finished`.
struct Finish {
  std::unique_ptr<Chunk> chunk;
  Path wanted;
  double duration_ms = 0;
  wav::FrameCount start_frame = 0;
  wav::FrameCount end_frame = 0;
  HostNs opening_boundary = kNoTime;
  HostNs closing_boundary = kNoTime;
  wav::FrameCount late_frames = 0;
  std::optional<std::string> end_reason;
  TakeId take_id = 0;
  std::uint32_t chunk_index = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool last = false;
  bool bounds_unknown = false;
};
/// An event to pass on in order.
struct Relay {
  Event event;
};
/// Sync a take's output folder; a failure sets the take's failure flag.
struct SyncDir {
  Path folder;
  std::shared_ptr<std::atomic<bool>> failed;
};
/// Drop the journal entries whose takes have been told.
struct Prune {
  inflight::Journal journal;
};
/// A closure to run on the finaliser thread.
struct Post {
  std::function<void()> run;
};
using Job = std::variant<Relay, Finish, SyncDir, Prune, Post>;

struct JobQueue;

/// A sending end of the finaliser's job channel; copies share it. The
/// channel closes once every sender is gone. Any thread.
class JobSender {
 public:
  JobSender() = default;
  explicit JobSender(std::shared_ptr<JobQueue> q);
  JobSender(const JobSender& o);
  JobSender(JobSender&& o) noexcept;
  JobSender& operator=(JobSender o) noexcept;
  ~JobSender();
  /// Queues the job; false when this sender was dropped.
  bool send(Job job) const;
  void reset();
  explicit operator bool() const { return q_ != nullptr; }

 private:
  std::shared_ptr<JobQueue> q_;
};

/// What a take writer holds of the finaliser.
struct FinalizerHandle {
  JobSender jobs;
  std::shared_ptr<std::atomic<std::uint32_t>> backlog;
  EventPoster poster;
};

}  // namespace qor_capture::take
