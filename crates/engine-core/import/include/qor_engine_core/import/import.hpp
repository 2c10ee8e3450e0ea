#pragma once
// The audio import thread "qor-audio-import" and its import index.
//
// A job names a file a client gave; the thread turns it into a staged blob
// part under the package's ".cache/tmp" (hashed whole and per chunk while it
// is written), or finds through the index ".cache/import-index" that the
// same unchanged file already became a blob still in the package (a reuse:
// nothing is read). Every job ends with one `ImportDone` posted through the
// waker. The thread never adopts a part and never writes a document: the
// control asks the package writer to adopt, or sends a drop-part message.
//
// The named path is opened once, without following a link in its last
// component, must be a regular file, and is read only through that
// descriptor: a file swapped during the copy cannot change what is imported,
// and one that changes under the copy ends as `changed`. Its header is read
// with the audio store's parser and checked the way the store would check
// it, so a file the store would refuse never becomes a blob.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "qor_audio/decode/header.hpp"
#include "qor_engine_core/base/channel.hpp"
#include "qor_package/chunk_index.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::import {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Messages the import channel holds.
inline constexpr std::size_t kChannelRoom = 128;
/// Bytes read per copy step (allocated once per thread).
inline constexpr std::size_t kBuffer = 8u << 20;
/// Rows the index keeps.
inline constexpr std::size_t kIndexRows = 4096;

/// One import: made by the control thread, run by the import thread.
struct Job {
  std::string path;
  fs::path package;
  Clock::time_point deadline;
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;
  /// Bytes that must stay free on the package's volume beside the copy.
  std::uint64_t margin = 0;
};

namespace msg {
struct Cancel {
  std::uint64_t epoch = 0;
};
struct DropPart {
  fs::path path;
};
struct Forget {
  fs::path package;
  std::vector<std::string> shas;
};
}  // namespace msg

using ToImport = std::variant<Job, msg::Cancel, msg::DropPart, msg::Forget>;

/// Why a job did not import.
struct Fail {
  enum class Kind : std::uint8_t { Missing, Refused, NotLocal, Database, Changed, NoHeader, Unsupported, Io, TimedOut, Cancelled };
  Kind kind = Kind::Missing;
  /// Refused and Io: the reason; Unsupported: the format name.
  std::string text;
  /// Io from the space check: the free and the needed bytes.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> space;
  bool operator==(const Fail&) const = default;
};

/// A finished import: a copy (header and part present) or a reuse.
struct Imported {
  std::optional<qor_audio::decode::Header> header;
  std::string sha;
  std::string ext;
  std::optional<qor_package::chunk_index::BlobPart> part;
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

/// The import thread's report of one job and the jobs joined to it.
struct ImportDone {
  std::variant<Imported, Fail> outcome;
  std::vector<std::uint64_t> ids;
  std::uint64_t epoch = 0;
};

/// Shared with the control thread; written with atomic stores.
struct ImportStats {
  /// The job being worked on, 0 when none.
  std::atomic<std::uint64_t> current{0};
  /// Milliseconds from the thread's start instant, at a job's start and
  /// after every chunk written.
  std::atomic<std::uint64_t> heartbeat{0};
};

/// Test settings of the engine's configuration; all absent in a normal run.
struct ImportFaults {
  /// Replaces the free space of the package's volume.
  std::optional<std::uint64_t> free_bytes;
  /// Slept after every chunk written.
  std::optional<std::chrono::milliseconds> chunk_delay;
  /// Called with the file's path before every copy starts.
  std::function<void(const std::string&)> before_copy;
  /// Paths treated as dataless (their content is not on this machine).
  std::vector<fs::path> dataless;
  /// Taken by the next copy: its first chunk write fails with this errno.
  std::shared_ptr<std::atomic<int>> write_errno;
};

/// The identity of a file: path as the job gave it, device, inode, size and
/// both times in nanoseconds.
struct Key {
  std::string path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  /// The fstat of an open descriptor, or nothing.
  static std::optional<Key> of(int fd, std::string path);
  /// The stat of a path, links followed, or nothing.
  static std::optional<Key> at(const std::string& path);
  bool same_file(const Key& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
  bool operator==(const Key&) const = default;
};

/// One earlier import.
struct Row {
  /// The file it read.
  Key key;
  std::string sha;
  std::string ext;
  std::uint64_t frames = 0;
  std::uint64_t tick = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool operator==(const Row&) const = default;
};

/// The import index of one package: a cache of its ".cache" folder.
struct Index {
  fs::path package;
  std::vector<Row> rows;
  std::uint64_t uses = 0;

  /// "{package}/.cache/import-index".
  static fs::path file_of(const fs::path& package);
  /// The rows of the file's bytes; nothing when a line is not a valid row.
  static std::optional<std::vector<Row>> parse_rows(std::string_view bytes);
  /// The file's rows (an unreadable or broken file gives none), oldest
  /// dropped beyond the bound, the use counter at the last row's tick.
  static Index load(const fs::path& package);
  /// One line per row, keys in byte order.
  std::string to_bytes() const;
  /// The row of the same file and path, its tick renewed; raises `uses`.
  const Row* find(const Key& key);
  /// Adds the row with a fresh tick, replacing its namesake and evicting
  /// the least recently used row at the bound.
  void insert(Row row);
  /// Removes the rows naming these contents; whether any went.
  bool forget(const std::vector<std::string>& shas);
  /// Writes ".cache/.import-index.tmp" and renames it over the index, not
  /// synced; a failure is ignored.
  void save() const;
};

/// "mp3", "flac", "ogg" or "caf" for the leading bytes of a compressed file.
std::optional<std::string_view> compressed_format(std::span<const std::uint8_t> first);
/// "wav" or "aiff" for an importable header; nothing when its rate is not
/// a whole 1000..768000 Hz or it holds no frame.
std::optional<std::string_view> check_header(const qor_audio::decode::Header& h);
/// Whether a drop-part message may delete the path: a ".part" file whose
/// folder ends in ".cache/tmp".
bool droppable(const fs::path& p);

/// The bounded queue of the import thread (the base library's).
using qor_engine_core::Channel;

/// What the control keeps of the running thread.
struct Spawned {
  std::shared_ptr<Channel<ToImport>> channel;
  std::shared_ptr<ImportStats> stats;
  Clock::time_point started;
  std::thread thread;
  /// Ready once the thread has ended.
  std::future<void> ended;
};

/// Starting thread: the thread "qor-audio-import" with a channel of 128; the
/// system's reason when it cannot start.
std::expected<Spawned, std::string> spawn(qor_wire::service::Waker waker, ImportFaults faults);

/// The import thread's work, callable on any one thread (tests drive it
/// directly): reports go to `report` instead of the waker.
class Importer {
 public:
  using Report = std::function<void(ImportDone)>;
  Importer(std::shared_ptr<Channel<ToImport>> channel, Report report, ImportFaults faults,
           std::shared_ptr<ImportStats> stats, Clock::time_point started);
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;
  /// Import thread: until the channel is closed and every job answered.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor_engine_core::import
