#pragma once
// The project's arrangements as the package writer hands them over and
// snapshots them: the snapshot a commit takes of them, the record of one
// arrangement as an open hands it over, and its live editing state (the
// history its op log replays into).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor_contract/history.hpp"
#include "qor_contract/js.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/arrangement.hpp"

namespace qor_engine_core::arr_ops {

/// The live editing state of one arrangement: its history of op batches,
/// the document value that history was built from (the same shared value as
/// the arrangement's document while the two are in step), a tag that names
/// this state, and the reference index of its document.
struct Live {
  std::shared_ptr<const qor_contract::history::History> history;
  std::shared_ptr<const qor_json::Value> source;
  std::uint64_t tag = 0;
  std::shared_ptr<const qor_model::arrangement::ArrangementRefs> refs;
};

}  // namespace qor_engine_core::arr_ops

namespace qor_engine_core::arrangements {

using JsonPtr = std::shared_ptr<const qor_json::Value>;

/// One arrangement in a commit's snapshot.
struct ArrSnap {
  /// An arrangement open for editing: its folder, the op-log seq its
  /// document stands at, the document, and the same as a contract value
  /// when its history holds one.
  struct Open {
    std::string folder;
    std::uint64_t seq = 0;
    JsonPtr doc;
    std::shared_ptr<const qor_contract::js::J> contract;
  };
  /// An arrangement whose document was refused at open: carried unchanged.
  struct Carried {
    std::string folder;
  };
  /// An arrangement this commit removes.
  struct Removed {};
  std::variant<Open, Carried, Removed> v;
};

/// Arrangement id to its snapshot, shared by reference count.
using Snapshot = std::map<std::string, ArrSnap>;
using SnapshotPtr = std::shared_ptr<const Snapshot>;

/// One arrangement of the open project as an open hands it over.
struct Arr {
  std::string id;
  std::string folder;
  /// The stored document with its op-log seq; absent when it was refused.
  std::optional<std::pair<JsonPtr, std::uint64_t>> doc;
  /// Its history as its op log replays; absent when the log was refused.
  std::optional<arr_ops::Live> live;
  /// Why it is read-only: its refusal at open, or "the package opened read-only".
  std::optional<std::string> read_only;
  /// The last seq of its op log in the package; none without a log.
  std::optional<std::uint64_t> head;
  /// The seq the manifest lists as committed for the op log.
  std::optional<std::uint64_t> committed;
  /// The journal seq of the entry that made it during replay.
  std::optional<std::uint64_t> origin_seq;
};

/// An empty snapshot.
SnapshotPtr empty_snapshot();

/// Whether the arrangement's history was built from its document as it now
/// stands (the two are in step).
bool history_in_step(const Arr& a);

/// The snapshot a commit takes of the arrangements: a usable one written as
/// its history holds it, at its head; a refused or read-only one carried as
/// the package holds it.
SnapshotPtr snapshot(const std::map<std::string, Arr>& arrs);

}  // namespace qor_engine_core::arrangements
