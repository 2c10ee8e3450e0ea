// The session record: .cache/session.json, schema "qor-session/1".
//
// The run state of an open project that is remembered across openings but is
// neither part of the song document nor undone: each deck's active scene and
// mute flag, the transport's loop range and a loop range per arrangement. The
// file is disposable and may be stale, so it is read leniently: whatever cannot
// be read, or no longer fits the document, is dropped one field at a time and
// never refuses an opening.
//
// Pure functions on values the caller owns (the control thread; `newer_schema`
// is also called by the writer thread).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::session {

inline constexpr std::string_view kSchema = "qor-session/1";

/// What the session needs of the open document: the project's id and the
/// scene ids of each deck (index 0 is loop-a, 1 is loop-b).
struct DocView {
  uuid::Uuid project_id;
  std::array<std::vector<uuid::Uuid>, 2> deck_scenes;
  bool deck_has(std::size_t deck, const uuid::Uuid& id) const noexcept;
  /// The view of a document: its id and each deck's scene ids in order.
  static DocView of(const types::Project& project);
};

/// The deck words, by deck index.
inline constexpr std::array<std::string_view, 2> kDeckWords = {"loop-a", "loop-b"};

struct DeckState {
  std::optional<uuid::Uuid> active_scene;  // a scene of that deck in the current document
  bool muted = false;
  friend bool operator==(const DeckState&, const DeckState&) = default;
};

/// The transport's loop range in seconds: start zero or positive, end finite and above start.
struct LoopRange {
  double start_sec = 0, end_sec = 0;
  friend bool operator==(const LoopRange&, const LoopRange&) = default;
};

/// An arrangement's loop range in beats, under the same rule.
struct ArrLoop {
  double start_beat = 0, end_beat = 0;
  friend bool operator==(const ArrLoop&, const ArrLoop&) = default;
};

/// True when the bounds make a loop range: start zero (either sign) or a
/// positive finite number, end finite and greater than start.
bool valid_range(double start, double end) noexcept;

struct Session {
  std::array<DeckState, 2> decks;
  std::optional<LoopRange> transport_loop;
  /// Ordered by the arrangement id's bytes; ids are not checked against the document.
  std::map<std::string, ArrLoop> arrangement_loops;

  friend bool operator==(const Session&, const Session&) = default;

  /// Reads the file leniently against the document; never fails. Without
  /// bytes, with bytes that are not JSON, another schema or another project's
  /// id, the default session.
  static Session decode_lenient(std::optional<std::string_view> bytes, const DocView& doc);
  /// The same against the open document.
  static Session decode_lenient(std::optional<std::string_view> bytes, const types::Project& doc);

  /// After the document changed: drops each active scene the deck no longer
  /// holds and returns those decks' indexes (loop-a first). Mute flags and
  /// loop ranges stay.
  std::vector<std::size_t> reconcile(const DocView& doc);
  /// The same against the open document, naming the decks (loop-a first).
  std::vector<types::DeckId> reconcile(const types::Project& doc);

  /// {"decks": ..., "transport": {"loopRange": ...}} and, when any
  /// arrangement has a loop range, "arrangement": {"loopRanges": ...}.
  qor_json::Value snapshot_value() const;

  /// The file's bytes (the snapshot with "schema" and "projectId", canonical
  /// pretty form), or INTERNAL with the canonical writer's message.
  std::expected<std::string, error::ModelError> to_json_bytes(const uuid::Uuid& project_id) const;
};

/// The file's schema text when it names a newer version of "qor-session/"
/// than 1 (the writer's "sessionNewer" notice), else nothing.
std::optional<std::string> newer_schema(std::string_view bytes);

}  // namespace qor_model::session
