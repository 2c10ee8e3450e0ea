#pragma once
// The machine document registry: for every project id an engine on this
// machine has identified, where its package folder lives (volume, inode,
// path) and what is still to be done about copies of it. Package identity is
// its only user.
//
// Files in the registry folder: documents.json (the `Doc`),
// documents.prev.json (the document before the last ordinary install),
// documents.lock (empty; only its advisory lock is used), machine.json (the
// `Marker`: a registry has existed here), documents.corrupt-T.json and
// documents.prev.corrupt-T.json (unreadable documents set aside by
// recovery), and ".{name}.tmp-{pid}-{n}-{16 hex}" temporaries of a write.
//
// Writers serialise on the advisory lock and replace documents.json by an
// atomic rename; readers take no lock and see the old or the new file. A
// document that cannot be read is recovered from the previous one, or from
// nothing, and `recoveredAt` records the loss so identity lowers its trust.
//
// Linux meaning: the write barrier is fdatasync and the full flush fsync.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_ffi/fd.hpp"
#include "qor_ffi/os_error.hpp"

namespace qor_package::registry {

namespace fs = std::filesystem;
using IoError = qor_ffi::os::Error;

inline constexpr std::string_view kSchema = "qor-documents/1";
inline constexpr std::string_view kMarkerSchema = "qor-machine/1";
/// The most ids a document may hold (eviction on write, refusal on read).
inline constexpr std::size_t kMaxIds = 10000;
/// The most bytes a document may have, on either side.
inline constexpr std::size_t kMaxBytes = 16777216;
/// The most other locations an entry keeps for re-identification.
inline constexpr std::size_t kMaxMustReidentify = 16;
/// The word in `volumeUuid` of an entry that records only a path.
inline constexpr std::string_view kPathOnly = "path-only";

/// A folder's place: its volume's UUID text and its inode.
struct Loc {
  std::string volume_uuid;
  std::uint64_t inode = 0;
  bool operator==(const Loc&) const = default;
};

/// One project id's record.
struct Entry {
  std::string volume_uuid;  ///< a UUID text, or "path-only"
  std::uint64_t inode = 0;
  std::string path;         ///< as last seen; empty when not UTF-8 of at most 4096 bytes
  std::uint64_t seen = 0;   ///< ms since the epoch when recorded
  std::optional<std::string> from;  ///< the id this one was minted from
  bool verified = true;     ///< the placement is trusted
  bool pending = false;     ///< a reservation not yet confirmed
  std::vector<Loc> must_reidentify;  ///< other folders with this id that must take a new one
  std::optional<std::string> why;    ///< the reason word kept with a reservation

  /// An entry for `loc` at `path`: verified, not pending, nothing else set.
  /// (The constructor's name in the design is `new`, a keyword here.)
  static Entry make(const Loc& loc, const fs::path& path, std::uint64_t seen);
  Loc loc() const { return {volume_uuid, inode}; }
  bool at(const Loc& l) const { return volume_uuid == l.volume_uuid && inode == l.inode; }
  bool operator==(const Entry&) const = default;
};

/// The content of documents.json.
struct Doc {
  std::string schema{kSchema};
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> recovered_at;  ///< ms since the epoch of the last recovery
  std::map<std::string, Entry> ids;

  /// Trims the ids to `kMaxIds`: the entries that are not pending go first,
  /// oldest `seen` first (then the smallest id). Pending entries go, by the
  /// same order, only when nothing else is left to drop: a document over the
  /// cap could never be read back.
  void evict();
  /// The canonical file bytes, or the writer's message.
  std::expected<std::string, std::string> encode() const;
  bool operator==(const Doc&) const = default;
};

/// The content of machine.json.
struct Marker {
  std::string schema{kMarkerSchema};
  std::uint64_t born_at = 0;
};

/// What `Registry::view` and `Registry::ready` found.
enum class RegistryState {
  Intact = 0,                ///< read as stored
  Created = 1,               ///< a fresh registry was just made
  RestoredFromPrevious = 2,  ///< documents.json was unreadable; documents.prev.json was used
  StartedEmpty = 3,          ///< neither was readable; no ids
};

/// Why no lock was taken.
enum class LockFailure {
  Busy,    ///< another process held it until the time-out
  Failed,  ///< the folder or lock file could not be made or opened, or it is a link
};

/// Strict decode: "over {} bytes", the JSON reader's message, "schema {} is
/// not {}", "{} ids, over {}", or a bound message.
std::expected<Doc, std::string> decode(std::string_view bytes);
/// Reads and decodes a document file (a link or a non-file is "not a file").
std::expected<Doc, std::string> read_doc(const fs::path& path);
/// The path as text when it is UTF-8 of 1 to 4096 bytes, else "".
std::string path_text(const fs::path& path);
/// Wall-clock ms since the Unix epoch (0 before it).
std::uint64_t now_ms();

class Held;

/// A registry folder. A plain value; it holds nothing open.
class Registry {
 public:
  fs::path dir;
  std::chrono::milliseconds lock_timeout{2000};

  /// The registry in `dir` with a 2-second lock time-out. Touches nothing.
  static Registry at(fs::path dir) { return Registry{std::move(dir)}; }

  /// The document when machine.json is a regular file and documents.json
  /// reads. No lock, no write.
  std::optional<Doc> read() const;
  /// The read-only look: writes only on a first run (through `ready`);
  /// otherwise shows what recovery would give without writing.
  std::expected<std::pair<Doc, RegistryState>, LockFailure> view() const;
  /// Makes sure a readable registry exists (creating or recovering it under
  /// the lock) and gives the document as it then stands.
  std::expected<std::pair<Doc, RegistryState>, LockFailure> ready() const;
  /// Takes the lock, polling every 20 ms up to `timeout` (zero: one try).
  std::expected<Held, LockFailure> lock_for(std::chrono::milliseconds timeout) const;

  fs::path file(std::string_view name) const { return dir / fs::path(name); }
};

/// Proof that this thread holds the registry lock; dropping it releases the
/// lock and closes the lock file. Every write happens through one.
class Held {
 public:
  Held(Held&&) noexcept = default;
  Held& operator=(Held&&) noexcept = default;
  ~Held();

  std::chrono::steady_clock::duration waited{};  ///< from the start of `lock_for` to the lock
  std::chrono::steady_clock::time_point acquired_at{};
  Registry registry;

  /// documents.json as it stands, or why it does not read.
  std::expected<Doc, std::string> read() const;
  /// Writes `doc` with its generation raised by 1, keeping the current
  /// documents.json as documents.prev.json.
  std::expected<void, IoError> install(const Doc& doc) const;
  /// Clears stale temporaries, evicts, encodes (at most 16 MiB), optionally
  /// keeps the current file as the previous one, and writes documents.json.
  std::expected<void, IoError> install_raw(const Doc& doc, bool keep_previous) const;
  /// Temporary, write, barrier (full flush where unsupported), rename,
  /// full flush of the folder; the temporary is removed on failure.
  std::expected<void, IoError> write_atomic(std::string_view name, std::string_view bytes) const;
  /// machine.json with bornAt now.
  std::expected<void, IoError> write_marker() const;
  /// ".{name}.tmp-{pid}-{counter}-{16 hex}" in the registry folder.
  fs::path temp(std::string_view name) const;
  /// Creation or recovery as the files demand.
  std::expected<RegistryState, IoError> ready() const;
  /// Renames `name` to its ".corrupt-{ms}.json" form when it exists.
  std::expected<void, IoError> set_aside(std::string_view name, std::uint64_t ms) const;
  /// Releases the lock now (also done when dropped).
  void release();

 private:
  friend class Registry;
  Held(Registry r, qor_ffi::Fd fd) : registry(std::move(r)), lock_file_(std::move(fd)) {}
  qor_ffi::Fd lock_file_;
};

}  // namespace qor_package::registry
