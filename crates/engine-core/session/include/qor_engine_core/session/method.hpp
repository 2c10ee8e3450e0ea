#pragma once
// The method table: one row per served method, its handler beside the rules
// that admit a request of it. The generic road reads the rules from the row
// and names no method. Control thread only.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace qor_engine_core::method {

/// The request-wide checks and marks a row takes part in.
enum Admit : std::uint32_t {
  /// "group" is read and checked for it.
  Group = 1,
  /// Its "meta" may not carry the keys the core keeps for its own writes.
  ReservedMeta = 2,
  /// "derived" may mark it a derived write.
  Derivable = 4,
  /// "deckLoad" may mark it a deck load of mute or solo.
  DeckLoad = 8,
  /// It changes the project: it waits behind requests held for an import.
  Edit = 16,
  /// A data write refused while a save-as copies the package.
  PackageWrite = 32,
  /// Goes through while a save-as copies the package.
  PassSaveAs = 64,
  /// A committed result is published as the legacy events too.
  LegacyEvents = 128,
  /// Answered by the early answers whether or not a project is open.
  Early = 256,
  /// Served before any request-wide check (actor, group, batch, holds).
  Bare = 512,
  /// Answered but not listed among the served methods (the wire's own).
  Unlisted = 1024,
  /// Its answer publishes no queued notices after it.
  Quiet = 2048,
  /// Listed as early when no plugin host is configured (nothing to wait for).
  EarlyWithoutHost = 4096,
  /// Served on the local socket only, when the wire serves it.
  SocketOnly = 8192,
  /// It does not wait for the capture of the sets answered before it: a
  /// live parameter set takes no history step, a copy of effects reads the
  /// live states it copies itself.
  NoCaptureWait = 16384,
};

/// The batch ask a row stages: what a retry with its batch id finds.
enum class Batch : std::uint8_t { None, Submit, SubmitOrData, Step, SceneDuplicate, TrackCopy };
/// The save-point burst of moved plugin states a request waits for: a save
/// (or a copy of the package) stores them, a replace stores them before the
/// document goes; a render waits only while slots moved. `SaveHere` is the
/// save into the song's own package, which gives a song without one its
/// first: the states read then go into the package it creates. `Save` is
/// a copy answered as a save as is, `Export` one answered as an export is
/// (its refusal for states it cannot store is the export's own code).
enum class Capture : std::uint8_t { None, Save, SaveHere, Export, Replace, Render };
/// What a request of the row waits for before it is served.
enum class Wait : std::uint8_t { None, SideWrites, DataWrites };
/// The playback handoff it waits for: deck-side plays park while the
/// arrangement takes the chains (and their answers wait for the gate), an
/// arrangement play while they are handed back.
enum class Play : std::uint8_t { None, DeckSide, Arrangement };
/// Which pending import work holds it: every edit, the edits of a held
/// track or of a held scene, or the render of a held scene.
enum class Held : std::uint8_t { None, Always, Track, Scene, RenderScene };

template <class Handler>
struct Row {
  std::string_view name;
  /// None: listed but not built here ("Method not found").
  Handler handler = nullptr;
  std::uint32_t admit = 0;
  Batch batch = Batch::None;
  Wait wait = Wait::None;
  Play play = Play::None;
  Held held = Held::None;
  /// Answered at the intake itself, ahead of holds and parking.
  bool intake = false;
  /// The capture of moved plugin states it waits for, ahead of its waits.
  Capture capture = Capture::None;
  /// Keeps its batch ids in its own history (the arrangement's edits): it
  /// takes "batchId" and "firstBaseSeq" but no "firstBaseEpoch", and stages
  /// no batch ask.
  bool own_batch = false;

  constexpr bool has(Admit a) const { return (admit & a) != 0; }
  constexpr bool built() const { return handler != nullptr; }
};

/// Binds a desk's rows to the record that holds the desk. A desk's handler
/// takes the record's generic part and the desk, or the desk alone; the
/// bound one takes the record alone. Each bound handler is its own function
/// calling its own row's handler, so a call finds its desk by no name.
template <class Handler>
struct Bound;

template <class R, class Record, class... A>
struct Bound<R (*)(Record&, A...)> {
  using Handler = R (*)(Record&, A...);

  template <const auto& Rows, auto Desk, std::size_t I>
  static R call(Record& r, A... a) {
    // A desk that needs nothing of the record takes its desk alone.
    if constexpr (std::is_invocable_v<decltype(Rows[I].handler), decltype((r.*Desk)), A...>) {
      return Rows[I].handler(r.*Desk, std::forward<A>(a)...);
    } else {
      return Rows[I].handler(r, r.*Desk, std::forward<A>(a)...);
    }
  }

  template <const auto& Rows, auto Desk, std::size_t... I>
  static constexpr std::array<Row<Handler>, sizeof...(I)> rows(std::index_sequence<I...>) {
    return {Row<Handler>{.name = Rows[I].name,
                         .handler = Rows[I].built() ? &call<Rows, Desk, I> : nullptr,
                         .admit = Rows[I].admit,
                         .batch = Rows[I].batch,
                         .wait = Rows[I].wait,
                         .play = Rows[I].play,
                         .held = Rows[I].held,
                         .intake = Rows[I].intake,
                         .capture = Rows[I].capture,
                         .own_batch = Rows[I].own_batch}...};
  }
};

/// The desk's rows (`Rows`, a constant array) bound to the member `Desk` of
/// the record `Handler` takes; a row listed but not built stays unbuilt.
template <class Handler, const auto& Rows, auto Desk>
constexpr auto bind() {
  return Bound<Handler>::template rows<Rows, Desk>(std::make_index_sequence<std::size(Rows)>{});
}

/// Rows gathered from every area, then sealed: sorted by name, each name once.
template <class Handler>
class Table {
 public:
  void add(std::span<const Row<Handler>> rows) { rows_.insert(rows_.end(), rows.begin(), rows.end()); }

  /// Sorts the rows; a name listed twice is refused with that name.
  std::expected<void, std::string> seal() {
    std::sort(rows_.begin(), rows_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    const auto twice =
        std::adjacent_find(rows_.begin(), rows_.end(), [](const auto& a, const auto& b) { return a.name == b.name; });
    if (twice != rows_.end()) return std::unexpected(fmt::format("method {} is listed twice", twice->name));
    sealed_ = true;
    return {};
  }

  bool sealed() const { return sealed_; }

  const Row<Handler>* find(std::string_view name) const {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                               [](const auto& r, std::string_view n) { return r.name < n; });
    return it != rows_.end() && it->name == name ? &*it : nullptr;
  }

  std::span<const Row<Handler>> rows() const { return rows_; }

 private:
  std::vector<Row<Handler>> rows_;
  bool sealed_ = false;
};

}  // namespace qor_engine_core::method
