#pragma once
// Package logs: append-only files of compact canonical JSON lines, each with
// a consecutive "seq". The manifest vouches for a committed prefix (size,
// SHA-256, last seq); lines after it are an uncommitted tail that a crash may
// tear. A loaded log keeps a running SHA-256 and, in parsed form, a mark
// (seq, end offset, hash state) per line at or after the committed seq, so a
// commit at any later line costs one state copy.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_ffi/fd.hpp"
#include "qor_json/value.hpp"
#include "qor_package/error.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/io.hpp"
#include "qor_package/manifest.hpp"

namespace qor_package::log {

/// A point where a commit may stop.
struct Mark {
  std::uint64_t seq = 0;
  std::uint64_t end = 0;
  hash::Sha256 state;
};

/// The bytes of a raw log (only each line's seq is read).
struct Raw {
  std::string bytes;
  std::vector<std::uint32_t> ends;  ///< offset just past each line's line feed
  std::uint64_t first = 0;          ///< seq of the first line; 0 when empty
  bool rewritten = false;           ///< a compaction waits for the next commit
};

/// The batch mark of a line: {"first": seq, "n": count} or [first, n].
struct Batch {
  std::uint64_t first = 0;
  std::uint64_t n = 0;
};
std::optional<Batch> line_batch(std::string_view line);

/// The seq of one line (without its line feed); an error text when the line
/// is not one JSON object. nullopt inside: no (or a null) seq.
std::expected<std::optional<std::uint64_t>, std::string> header(std::string_view line);

/// Whether `bytes` begin with the committed prefix `e` vouches for: its
/// size, its SHA-256, and a last line carrying its last seq.
bool holds_prefix(std::string_view bytes, const manifest::LogEntry& e);
/// As `holds_prefix`, giving the SHA-256 state at the prefix's end.
std::optional<hash::Sha256> prefix_state(std::string_view bytes, const manifest::LogEntry& e);

/// A log's bytes as an open's verification read them, and the SHA-256 state
/// at the end of the committed prefix they were found to hold.
struct Read {
  std::string bytes;
  hash::Sha256 prefix;
};

class Log {
 public:
  /// Loads `name` beneath `root`, checked against its manifest entry.
  /// `repair` (a writer) cuts an unterminated last line from the file.
  /// `source`, when given, is the file read instead of `name` (a copy in
  /// the commit journal); such a load never repairs.
  static Result<Log> load_as(const io::Root& root, std::string name, const std::optional<manifest::LogEntry>& entry,
                             bool repair, bool raw, const io::Io& io, std::string_view source = {});
  /// As `load_as` over bytes that verification read from the log's place
  /// and found to hold `entry`'s committed prefix: the file is not read
  /// again, and the prefix is not hashed again.
  static Result<Log> load_read(const io::Root& root, std::string name, const manifest::LogEntry& entry, bool repair,
                               bool raw, const io::Io& io, Read read);
  /// The longest run of consecutive seqs; never fails; serves reads only.
  /// A whole line that is no JSON, names no seq, or names one out of turn
  /// holds the place of the seq due there, as its neighbours tell it
  /// (`unreadable`), and the lines after it are read on; the run ends where
  /// the lines after a seq out of turn follow it (lines are missing). `source`
  /// as for `load_as`.
  static Log load_lenient(const io::Root& root, std::string name, bool raw, std::string_view source = {});
  /// A log whose file no longer holds what `entry` committed, kept as that
  /// entry: it holds no lines, takes none, and is committed only where the
  /// entry is, so a commit carries it unchanged and the file stays as found.
  static Log kept_as(std::string name, const manifest::LogEntry& entry);
  bool kept() const { return kept_.has_value(); }
  /// An empty log whose committed lines through `seq` are gone: it takes
  /// seq + 1 next, and is committed empty at `seq` until then.
  static Log continuing_after(std::string name, std::uint64_t seq);

  const std::string& name() const { return name_; }
  bool is_raw() const { return raw_.has_value(); }
  /// The held lines in parsed form (empty for a raw log).
  const std::vector<qor_json::Value>& entries() const { return entries_; }
  std::optional<std::uint64_t> first_seq() const;
  std::optional<std::uint64_t> last_seq() const;
  std::uint64_t next_seq() const { auto l = last_seq(); return l ? *l + 1 : 1; }
  std::uint64_t size() const { return size_; }
  std::uint64_t committed() const { return committed_; }
  std::uint64_t torn_bytes() const { return torn_bytes_; }
  const std::optional<std::string>& tail_error() const { return tail_error_; }
  bool unsynced() const { return unsynced_; }
  void clear_unsynced() { unsynced_ = false; }
  bool has_handle() const { return static_cast<bool>(file_); }
  /// The held append handle (the file every append of this session wrote
  /// through); only while `has_handle()`.
  int handle() const { return file_.get(); }
  void close_handle() { file_.reset(); }
  /// A rewrite waits to reach the file (pending content, or rewritten raw bytes).
  bool rewrite_pending() const { return pending_.has_value() || (raw_ && raw_->rewritten); }
  /// The content a landing or commit writes over the file.
  std::string_view pending_content() const { return pending_ ? std::string_view(*pending_) : std::string_view(raw_->bytes); }
  std::size_t line_count() const { return raw_ ? raw_->ends.size() : entries_.size(); }

  /// Numbers `value` (a JSON object) with the next seq and appends it to the
  /// file; `given` must equal that seq when present.
  Result<std::uint64_t> append_seq(const io::Root& root, qor_json::Value value, std::optional<std::uint64_t> given,
                                   const io::Io& io);
  /// Numbers the JSON objects `values` from the next seq (`given` must equal
  /// it when present) and appends them in one write: all of them, or, when
  /// the write fails, none (the file is cut back to its length before).
  /// Gives the first seq.
  Result<std::uint64_t> append_lines(const io::Root& root, std::vector<qor_json::Value> values,
                                     std::optional<std::uint64_t> given, const io::Io& io);
  /// Adds a line to the pending content only (a tail rewrite waits); gives
  /// the seq and the line's length with its line feed.
  Result<std::pair<std::uint64_t, std::uint64_t>> append_held(qor_json::Value value);
  /// Prepares new content whose uncommitted lines at the placeholders' seqs
  /// are replaced, and optionally cut from `cut` on. The file is not touched.
  Result<void> rewrite_tail(std::uint64_t committed, const std::map<std::uint64_t, qor_json::Value>& placeholders,
                            std::optional<std::uint64_t> cut);
  /// Why the line of `seq` cannot be read ("the line is not JSON: …", "the
  /// line names no seq", "the line names seq … where … was due"), for a line
  /// a lenient load held in its place (its entry then holds its seq alone);
  /// nullptr otherwise.
  const std::string* unreadable(std::uint64_t seq) const;
  /// The text of one line without its line feed (as found, for an
  /// unreadable one).
  std::optional<std::string> line_at(std::uint64_t seq) const;
  /// The lines from `seq` (at least the first seq and 1) to the last.
  std::vector<std::string> lines_from(std::uint64_t seq) const;
  /// The manifest entry of the log committed at `seq` (an error text when it
  /// cannot be committed there).
  std::expected<manifest::LogEntry, std::string> entry_at(std::uint64_t seq) const;
  /// Records a commit at `seq`: earlier marks go.
  void committed_at(std::uint64_t seq);
  /// The pending rewrite reached the file: clear it and close the handle.
  void rewrite_done();
  /// Where the line of `seq` starts in the file: nullopt when `seq` lies
  /// beyond the log, else the file's bytes and the offset.
  Result<std::optional<std::pair<std::string, std::uint64_t>>> locate(const io::Root& root, std::uint64_t seq) const;
  /// Truncates the file at `offset` (the start of `seq`'s line in
  /// `file_bytes`) and drops the lines from `seq` on. Gives the lines dropped.
  Result<std::uint64_t> cut(const io::Root& root, std::string_view file_bytes, std::uint64_t offset,
                            std::uint64_t seq, const io::Io& io);
  /// Drops the lines at or below `below`, never reaching `upto` or the last
  /// line; the new content waits for the next commit.
  std::uint64_t compact(std::uint64_t below, std::uint64_t upto);

 private:
  PackageError err(std::string why) const { return error::log(name_, std::move(why)); }
  std::optional<std::uint64_t> entry_seq(std::size_t i) const;
  void rebuild_marks(std::string_view content);
  static Result<Log> from_bytes(const io::Root& root, std::string name, const std::optional<manifest::LogEntry>& entry,
                                bool repair, bool raw, const io::Io& io, const std::string& bytes,
                                const hash::Sha256* prefix);

  std::string name_;
  std::vector<qor_json::Value> entries_;
  std::deque<Mark> marks_;
  std::optional<std::string> pending_;
  std::optional<std::string> tail_error_;
  std::optional<Raw> raw_;
  std::uint64_t size_ = 0;
  hash::Sha256 hash_;
  std::uint64_t committed_ = 0;
  std::uint64_t torn_bytes_ = 0;
  std::optional<manifest::LogEntry> kept_;
  // The seq an empty log continues after (0: none).
  std::uint64_t floor_ = 0;
  struct Unreadable {
    std::string line;
    std::string why;
  };
  std::map<std::uint64_t, Unreadable> unreadable_;
  qor_ffi::Fd file_;
  bool unsynced_ = false;
};

}  // namespace qor_package::log
