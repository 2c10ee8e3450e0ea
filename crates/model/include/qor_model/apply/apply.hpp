// Application of intents: one command, or a list of commands, applied to a
// shared project without changing it.
//
// `run` makes a working copy that shares every record with the input, runs
// the commands on it in order (each sees the changes of those before it),
// checks the project-wide growth limits, and returns the next project with
// the inverse commands, the scope strings and the side effects. The first
// refusal drops the working copy: an intent applies wholly or not at all.
// An unexpected fault inside application is caught here and returned as an
// INTERNAL error; nothing escapes `run`.
//
// Pure computation on the calling thread: no I/O and no locks. Two threads may
// apply intents to the same input project at once. The only process-wide
// state is the caught-failure hook cell.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_model/document/arrangement.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::apply {

/// The blob store paths the package holds.
class KnownBlobs {
 public:
  virtual ~KnownBlobs() = default;
  /// Whether the package holds the blob at exactly this store path.
  virtual bool contains(std::string_view path) const = 0;
};

/// Known blobs as an ordered set of paths, by exact membership.
class BlobSet final : public KnownBlobs {
 public:
  BlobSet() = default;
  BlobSet(std::initializer_list<std::string> paths) : paths_(paths) {}
  explicit BlobSet(std::set<std::string, std::less<>> paths) : paths_(std::move(paths)) {}
  /// The paths of a set such as `Command::blob_refs` fills.
  explicit BlobSet(const std::set<std::string>& paths) : paths_(paths.begin(), paths.end()) {}

  bool contains(std::string_view path) const override { return paths_.find(path) != paths_.end(); }
  void insert(std::string path) { paths_.insert(std::move(path)); }
  void erase(std::string_view path) {
    if (auto it = paths_.find(path); it != paths_.end()) paths_.erase(it);
  }
  const std::set<std::string, std::less<>>& paths() const noexcept { return paths_; }

 private:
  std::set<std::string, std::less<>> paths_;
};

/// Side effects of one application, for the caller's runtime state.
struct Effects {
  /// Scenes the intent removed (and did not insert again), ascending.
  std::vector<uuid::Uuid> removed_scenes;
  /// Tracks the intent removed, directly or with their scene, ascending.
  std::vector<uuid::Uuid> removed_tracks;
  /// Scenes that now sit in another deck than before, with that deck;
  /// ascending by id; removed scenes are left out.
  std::vector<std::pair<uuid::Uuid, types::DeckId>> moved_scenes;
  /// Tracks that now sit in another scene than before, ascending.
  std::vector<uuid::Uuid> moved_tracks;
  /// Arrangements added or removed, in command order.
  std::vector<arrangement::ArrEffect> arrangements;
  /// Slots whose plugin-state fold was passed over (state blob not known).
  std::vector<uuid::Uuid> skipped_folds;
  /// A scene was inserted, removed or moved, or a track or bus inserted or removed.
  bool reshaped = false;

  friend bool operator==(const Effects&, const Effects&) = default;
};

/// What an application gives back.
struct Applied {
  /// The commands that undo the intent, in the order they must run.
  std::vector<command::Command> inverse;
  /// The scope strings, sorted byte-wise and unique.
  std::vector<std::string> scope;
  Effects effects;
  /// The next document; untouched records are those of the input.
  types::ProjectPtr project;
};

/// The intent of one application: one command (an ordinary edit, a batch
/// included) or a list of commands (an undo, a redo, a replayed line). Some
/// commands accept inverse-only forms when the intent is a list.
struct Intent {
  std::span<const command::Command> commands;
  bool listed = false;

  /// One submitted command (not a list).
  static Intent one(const command::Command& c) { return Intent{std::span<const command::Command>(&c, 1), false}; }
  /// A list of commands.
  static Intent list(std::span<const command::Command> cs) { return Intent{cs, true}; }
};

/// When the lookup index and the id set are built.
enum class IndexMode : std::uint8_t {
  ByWeight,   // only for heavy intents (weight above 8)
  Always,     // every intent: tests compare both paths
  Never,      // no intent: every lookup and claim scans the document
};

struct Options {
  IndexMode index = IndexMode::ByWeight;
};

/// The intent weight above which the index is built.
inline constexpr std::uint64_t kIndexWeight = 8;

/// Project-wide totals checked after an intent that can grow app data.
namespace limits {
inline constexpr std::uint64_t kMetaBytes = 1048576;
inline constexpr std::uint64_t kChordSegments = 16384;
inline constexpr std::uint64_t kDataEntries = 8192;
}  // namespace limits

/// Applies the intent to `project` (never changed). `held` and `journals`
/// are the arrangements the package holds and the journals the caller knows.
std::expected<Applied, error::ModelError> run(const types::ProjectPtr& project, Intent intent, const KnownBlobs& known,
                                              const arrangement::HeldMap& held,
                                              const arrangement::JournalMap& journals, Options options = {});

/// `run` of one command, with no held arrangements and no journals.
std::expected<Applied, error::ModelError> apply(const types::ProjectPtr& project, const command::Command& c,
                                                const KnownBlobs& known);
/// `run` of a list, with no held arrangements and no journals.
std::expected<Applied, error::ModelError> apply(const types::ProjectPtr& project,
                                                std::span<const command::Command> commands, const KnownBlobs& known);

/// The weight of a list: a batch weighs its members, a "project.stripBuiltInFx"
/// the number of slots it names, every other command 1.
std::uint64_t weight(std::span<const command::Command> commands) noexcept;
/// Whether an application of these commands builds the lookup index.
bool builds_index(std::span<const command::Command> commands, Options options = {}) noexcept;
/// The index kinds the commands look up (mask bits of `Kind`, apply/work.hpp).
std::uint8_t kinds_of(std::span<const command::Command> commands) noexcept;
/// Whether a command of the list inserts entities (batch members included).
bool has_inserts(std::span<const command::Command> commands) noexcept;
/// Whether a command of the list can grow app data, chords or entity data.
bool grows_app_data(std::span<const command::Command> commands) noexcept;

/// Whether a submitted edit changed nothing: no inverse command at all, or a
/// "mix.setVolumeAutomation" whose one inverse equals the command.
bool unchanged(const command::Command& submitted, std::span<const command::Command> inverse);

/// Installs the process-wide hook told "model.apply" when application meets
/// an unexpected fault. Only the first call stores its hook; any thread may.
void set_caught_hook(std::function<void(std::string_view)> hook);

}  // namespace qor_model::apply
