#pragma once
// The journal of takes in flight: "takes-in-flight" in the machine data
// folder lists every take temporary file a crash could leave behind and,
// once known, the final name it is to be linked to. A later capture thread
// reads it and recovers what the listed files hold.
//
// The file: one line per entry, each ended by a line feed: the temporary
// path, or the temporary path, one NUL and the final path. An empty journal is
// an empty file; the file is never deleted.
//
// Threads. One process-wide mutex (`STATE`) guards every folder's state and
// is held across each durable write, so journal writes are serialised. Only
// the newest capture generation (`Gate`) of a folder may write it; each
// capture thread is one generation. Told flags, gate fields and a Tell's
// flags are atomics: the capture thread, the finaliser, the control thread
// and client write threads read and set them without the lock. Nothing here
// runs on a realtime thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_capture/io.hpp"

namespace qor_capture::inflight {

using Path = std::filesystem::path;

inline constexpr std::string_view kJournalFile = "takes-in-flight";
inline constexpr std::uint64_t kJournalMaxBytes = 1048576;
/// The first 16 bytes of the message that refuses work until recovery ran.
inline constexpr std::string_view kRecoveryPending = "RECOVERY_PENDING";

/// Set once a take's outcome reached a client and its clean-up is done.
using ToldFlag = std::shared_ptr<std::atomic<bool>>;
ToldFlag new_told_flag();

/// One capture generation. Any thread.
class Gate {
 public:
  /// A generation numbered from the process-wide counter (from 1 on).
  static std::shared_ptr<Gate> next();
  explicit Gate(std::uint64_t generation) : generation_(generation) {}

  std::uint64_t generation() const { return generation_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  /// For good: a closed gate never opens again.
  void close() { closed_.store(true, std::memory_order_release); }
  /// Counts an operation that is touching take files right now.
  void enter() { busy_.fetch_add(1, std::memory_order_acq_rel); }
  void leave() { busy_.fetch_sub(1, std::memory_order_acq_rel); }
  std::uint32_t busy() const { return busy_.load(std::memory_order_acquire); }

 private:
  std::uint64_t generation_;
  std::atomic<std::uint32_t> busy_{0};
  std::atomic<bool> closed_{false};
};
using GateRef = std::shared_ptr<Gate>;

/// `enter` for the scope's life.
class GateScope {
 public:
  explicit GateScope(const GateRef& g) : g_(g) {
    if (g_) g_->enter();
  }
  ~GateScope() {
    if (g_) g_->leave();
  }
  GateScope(const GateScope&) = delete;
  GateScope& operator=(const GateScope&) = delete;

 private:
  GateRef g_;
};

/// One line in memory.
struct Entry {
  std::string tmp;
  std::optional<std::string> final_path;
  ToldFlag told;
  /// The generation that owns the entry; none for entries read from the file.
  GateRef gate;
};

struct Pending {};
struct Unreadable {
  std::string reason;
};
struct Loaded {
  std::vector<Entry> entries;
};
using Load = std::variant<Pending, Unreadable, Loaded>;

/// What the process knows of one machine data folder.
struct DirState {
  Path folder;
  Load load = Pending{};
  /// Lines that failed the checks, escaped, not yet reported.
  std::vector<std::string> bad_lines;
  /// The file still holds such lines; cleared by every successful write.
  bool bad_lines_on_disk = false;
  GateRef owner;
  /// The generation for which recovery of this folder has finished.
  std::optional<std::uint64_t> recovered;
};

/// A capture thread's handle: the canonical folder and its generation.
struct Journal {
  Path folder;
  GateRef gate;
};

/// Capture thread, first step: makes `gate` the folder's owner unless a newer
/// generation owns it (then the gate is closed at once); an older owner is
/// closed. Never fails.
Journal claim(const GateRef& gate, const Path& folder);
/// Take writer, before a take opens: refused while the journal is unreadable,
/// for a stale generation, and (RECOVERY_PENDING) until recovery finished for
/// this generation.
[[nodiscard]] IoResult<void> ready(const Journal& j);
/// Lists a new temporary file (told entries leave the file at this write);
/// answers the entry's told flag.
[[nodiscard]] IoResult<ToldFlag> journal_add(const Journal& j, std::string_view tmp);
/// Drops every entry with that temporary path; the file is written even when
/// nothing matched.
[[nodiscard]] IoResult<void> journal_remove(const Journal& j, std::string_view tmp);
/// Records the final name of the entry with that temporary path; without a
/// gate the owner check is skipped.
[[nodiscard]] IoResult<void> set_final(const Path& folder, const GateRef& gate, std::string_view tmp,
                                       std::string_view final_path);
/// Drops the entries whose told flag is set; writes nothing when none is.
[[nodiscard]] IoResult<void> journal_prune_told(const Journal& j);
/// Whether an error is the RECOVERY_PENDING refusal (would-block, message
/// beginning with "RECOVERY_PENDING").
bool is_recovery_pending(const IoError& e);

/// Runs `f` on the folder's state with `STATE` held (recovery reads and
/// replaces the load through it). `folder` should be canonical.
void with_dir(const Path& folder, const std::function<void(DirState&)>& f);

// ---- pieces shared with recovery ----

struct Parsed {
  std::vector<Entry> entries;
  std::vector<std::string> bad_lines;
};
/// Entries in file order, and the escaped lines that failed the checks.
Parsed parse(std::string_view text);
/// Replaces the file with `entries` atomically; on success the state becomes
/// Loaded(entries) with no bad lines on disk, else it is left as it was.
/// Call with `STATE` held (inside `with_dir`).
[[nodiscard]] IoResult<void> store(DirState& d, std::vector<Entry> entries);
/// The journal's text; a missing file reads as empty.
[[nodiscard]] IoResult<std::string> read_text(const Path& folder);
/// Links resolved and made absolute; the path unchanged when that fails.
Path canonical(const Path& p);
/// The caller's bytes as a checked temporary path line.
[[nodiscard]] IoResult<std::string> line_of(std::string_view bytes);
bool valid_tmp(std::string_view tmp);
bool valid_final(std::string_view tmp, std::string_view final_path);
/// Readable, lossless for printable text: \\ \' \" \0 \t \r and \u{…}.
std::string escape_line(std::string_view line);

/// The acknowledgement that a take's outcome reached a client. Copies share
/// one state; it fires once. Any thread.
class Tell {
 public:
  using Job = std::function<void()>;
  using Executor = std::function<void(Job)>;

  /// `told`: the entry's flag (or a fresh one); `gate`: the generation on
  /// whose behalf the clean-up runs; `file`: removed once told (a sidecar).
  Tell(ToldFlag told, GateRef gate, std::optional<Path> file);

  /// Fires: runs `complete` through the executor, or here without one.
  /// Later calls do nothing.
  void written() const;
  /// Removes the file (once) and sets told; a closed gate removes nothing and
  /// leaves told clear, and so does a removal that fails other than not-found.
  void complete() const;
  bool is_fired() const;
  /// Stores where the clean-up runs and marks the Tell handed over.
  Tell defer_via(Executor ex) const;
  void mark_handed_over() const;
  bool handed_over() const;
  const ToldFlag& told() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace qor_capture::inflight
