#pragma once
// Package identity: each time the writer opens a package, decide whether the
// folder is the registered home of its project id (keep the id), a copy
// (give it a fresh id, remembering the one it was copied from), or a case
// that cannot be settled now (report it with a reason for the user).
//
// The evidence is the folder's volume UUID and inode, its path, the machine
// document registry, the mounted volumes, and a look at the place where the
// registry says the id lives. Identity never writes into the package: a new
// id is reserved in the registry and handed back as a `Reservation`; the
// writer commits it and reports the outcome to `finish`.
//
// Runs on the package writer thread only. Other engines may decide on the
// same registry at the same time: the registry lock serialises changes and a
// generation check makes a decision taken on a stale document start again
// (at most three attempts per call).
//
// Names that are C++ keywords in the design get a trailing underscore
// (`register_`), and the commit's cause word is `errno_word`.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_ffi/machine.hpp"
#include "qor_guard/path.hpp"
#include "qor_package/registry.hpp"

namespace qor_package::identity {

namespace fs = std::filesystem;
using registry::Loc;

/// The state of a decision.
enum class IdentityState { Ok, Duplicate, Busy, Unverified, Conflict };
/// "ok", "duplicate", "busy", "unverified", "conflict".
std::string_view state_name(IdentityState s);

/// Why a state is not plainly ok, by fixed number.
struct Why {
  enum Code : std::uint8_t {
    ReadOnly = 0,
    CommitFailed = 1,
    VolumeAmbiguous = 2,
    OriginalUnreachable = 3,
    RegistryBusy = 4,
    RegistryRecovered = 5,
    RegistryWriteFailed = 6,
    UnverifiedPeer = 7,
    Copy = 8,
    FallbackReapplied = 9,
    VolumeUnknown = 10,
    NoRegistry = 11,
  };
  Code code;
  constexpr Why(Code c) : code(c) {}  // NOLINT: a Why is its code
  /// "readOnly", "commitFailed", ... "noRegistry".
  std::string_view name() const;
  /// Only the four reasons a reservation keeps: "copy", "volumeAmbiguous",
  /// "fallbackReapplied", "originalUnreachable".
  static std::optional<Why> from_name(std::string_view name);
  bool operator==(const Why&) const = default;
};

/// The outcome of a decision.
struct Identity {
  std::string id;                          ///< the id the package has, or is to have
  std::optional<std::string> copied_from;  ///< the id this one was minted from
  std::optional<fs::path> other_path;      ///< the other folder with the same id (unverifiedPeer)
  std::optional<std::string> errno_word;   ///< the cause of a failed re-identification commit
  bool retryable = false;                  ///< later may succeed (a busy registry)
  IdentityState state = IdentityState::Ok;
  std::optional<Why> why;
  std::optional<Why> reidentified;         ///< set when this decision gave the package a new id

  static Identity unregistered(std::string id) { return plain(std::move(id), IdentityState::Unverified, Why::NoRegistry); }
  static Identity ok(std::string id) { return Identity{std::move(id)}; }
  static Identity busy(std::string id) {
    Identity i = plain(std::move(id), IdentityState::Busy, Why::RegistryBusy);
    i.retryable = true;
    return i;
  }
  static Identity plain(std::string id, IdentityState s, std::optional<Why> why) {
    Identity i{std::move(id)};
    i.state = s;
    i.why = why;
    return i;
  }
  bool operator==(const Identity&) const = default;
};

/// A new id waiting for the writer's commit.
struct Reservation {
  std::string new_id;
  std::string old_id;
  fs::path path;
  std::optional<Loc> loc;  ///< absent when the folder's volume is unknown
  bool installed = false;  ///< the registry install that recorded it succeeded
  bool adopted = false;    ///< minted earlier, only re-applied
  Why why = Why::Copy;
  bool operator==(const Reservation&) const = default;
};

/// What the writer's commit of a reservation came to.
struct Written {};
struct Failed { std::string cause; };
struct Uncertain { std::string cause; };  ///< the commit failed but project.json carries the new id
using ReidentifyOutcome = std::variant<Written, Failed, Uncertain>;

// ---- evidence ----

/// One usable mounted volume.
struct Volume {
  std::string uuid;
  fs::path mount;
  std::uint64_t dev = 0;   ///< the device number of the mount point
  std::size_t index = 0;   ///< position in the probe's mount table
  bool allowed = false;    ///< its file-system type may hold a package
  bool operator==(const Volume&) const = default;
};

/// Where the folder is.
struct Here {
  fs::path path;
  std::optional<std::string> volume;
  std::uint64_t inode = 0;
  bool ambiguous = false;  ///< more than one listed volume has that UUID
};

struct FolderAnswer {
  enum Kind { Dir, Missing, Unknown } kind = Unknown;
  std::uint64_t dev = 0, inode = 0;
};
struct PathAnswer {
  enum Kind { Found, Gone, Unknown } kind = Unknown;
  fs::path path;
};
struct IdAnswer {
  enum Kind { Id, Missing, Unknown } kind = Unknown;
  std::string id;
};

/// The operating system's evidence. `Unknown` is never evidence for or
/// against a folder; only `Missing` and `Gone` say something is not there.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual std::vector<Volume> volumes() = 0;
  /// The device and inode of a directory.
  virtual FolderAnswer folder(const fs::path& path) = 0;
  /// The current path of an inode on a volume.
  virtual PathAnswer path_of(const Volume& volume, std::uint64_t inode) = 0;
  /// The "id" of the package's project.json; Missing when no committed package is there.
  virtual IdAnswer project_id(const fs::path& path) = 0;
};

/// One decision context, with its statistics.
struct Ctx {
  registry::Registry& registry;
  Probe& probe;
  std::function<std::string()> mint;  ///< a fresh project id
  std::chrono::steady_clock::duration decide_time{};
  std::chrono::steady_clock::duration lock_wait_time{};
  std::chrono::steady_clock::duration lock_hold_time{};
  std::uint64_t locks_taken = 0;
  int attempts = 0;

  /// Counts a released lock's wait and hold.
  void held_done(const registry::Held& h);
};

// ---- decisions ----

struct Match { bool verified; bool moved; };
struct Unregistered { bool clean; };
struct Moved {};
struct Reidentify { Why why; };
struct Adopt { std::string other; };
struct Pending { std::string other; };
struct Peer { fs::path path; };
struct NoVolume {};
/// The outcome of `decide`.
using Act = std::variant<Match, Unregistered, Moved, Reidentify, Adopt, Pending, Peer, NoVolume>;

struct Alive { fs::path path; };
struct Gone {};
struct Unsure {};
using Liveness = std::variant<Alive, Gone, Unsure>;

/// Where the folder is, from the probe and the listed volumes.
Here locate(Probe& probe, const std::vector<Volume>& volumes, const fs::path& path);
/// Whether the original the entry records is still at its place.
Liveness alive_at(Probe& probe, const Volume& volume, const registry::Entry& entry, std::string_view id);
/// The decision on a document.
Act decide(const registry::Doc& doc, std::string_view id, const Here& here, Probe& probe, const std::vector<Volume>& volumes);
/// `decide`, timed into the context.
Act decide_timed(Ctx& ctx, const registry::Doc& doc, std::string_view id, const Here& here, const std::vector<Volume>& volumes);
/// ok when verified, else unverified with registryRecovered.
Identity kept(bool verified, std::string id);
/// The identity after a registry step failed (busy when `write_failed` is not set).
Identity reg_failed(bool write_failed, const Act& act, std::string id);

/// Decides for the folder at `path` carrying `id`. Without `may_write`
/// nothing is written (but a missing registry is created); with
/// `register_only` no id is ever minted.
std::variant<Identity, Reservation> run(Ctx& ctx, const fs::path& path, const std::string& id, bool may_write,
                                        bool register_only);
/// `run` as the writer's open calls it.
inline std::variant<Identity, Reservation> open(Ctx& ctx, const fs::path& path, const std::string& id, bool may_write) {
  return run(ctx, path, id, may_write, false);
}
/// Records a package just made with a fresh id.
Identity register_(Ctx& ctx, const fs::path& path, const std::string& id);

/// Why `resolve` refused.
enum class ResolveRefusal { Settled, VolumeUnknown };
/// The user's answer to an unverified or conflicting identity: `keep`
/// claims the id for this folder, otherwise the folder gets a fresh one.
std::expected<std::variant<Identity, Reservation>, ResolveRefusal> resolve(Ctx& ctx, const fs::path& path,
                                                                           const std::string& id, IdentityState state,
                                                                           bool keep);
/// Confirms or withdraws a reservation after the writer's commit.
Identity finish(Ctx& ctx, const Reservation& reservation, const ReidentifyOutcome& outcome);

// ---- the operating system's probe ----

/// Why `OsProbe::allowed_why` refused a path.
enum class Refused { OutsideLab = 0, LinkInLab = 1, Guard = 2 };

/// The engine's probe. Every path it looks at passes the live-path guard
/// (and, with a lab root, stays inside the lab) or is answered `Unknown`.
///
/// Linux meaning: mounts come from /proc/self/mountinfo and a volume's UUID
/// from libblkid (tmpfs and overlay have none, so packages there have an
/// unknown volume); device numbers are st_dev. Linux cannot give the path
/// of an inode without privileges, so `path_of` answers `Unknown`, which
/// makes a package whose original left its recorded path count as a copy
/// whose original is unreachable, never as the original itself. Mounts of
/// one device (bind mounts) are listed once.
class OsProbe : public Probe {
 public:
  std::optional<std::string> lab_root;
  std::shared_ptr<const qor_guard::path::LivePathGuard> guard;
  /// The table the last `volumes` read, for `path_of`.
  std::vector<qor_ffi::os::MountInfo> mounts;

  std::vector<Volume> volumes() override;
  FolderAnswer folder(const fs::path& path) override;
  PathAnswer path_of(const Volume& volume, std::uint64_t inode) override;
  IdAnswer project_id(const fs::path& path) override;

  /// The admitted (guard-resolved) path, or why not.
  std::expected<fs::path, Refused> allowed_why(const fs::path& path) const;
};

/// Absolute, no ".." component, and (lower-cased) the root itself, below
/// it, or under "/private/tmp/qor-lab-".
bool in_lab(const fs::path& path, std::string_view lab_root);
/// The lab a probe is confined to: its root and the mount point holding it.
struct Lab {
  fs::path root;
  std::string mount_point;
};
/// (mount index, path to look at) of the mounts worth listing, in table order.
std::vector<std::pair<std::size_t, fs::path>> candidate_mounts(const std::vector<qor_ffi::os::MountInfo>& mounts,
                                                               const std::optional<Lab>& lab);
/// 32 upper-case hex digits split 8-4-4-4-12.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace qor_package::identity
