#pragma once
// What the package writer carries of the project's arrangements until the
// arrangement editing pipeline is built: the snapshot a commit takes of them,
// the record of one arrangement as an open hands it over, and its live state.
//
// The op log of an arrangement is carried as opaque lines: the writer stores,
// copies and counts them but does not replay them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor_contract/js.hpp"
#include "qor_json/value.hpp"

namespace qor_engine_core::arr_ops {

/// The live editing state of one arrangement. Least form: its op-log lines
/// as stored (compact text without the line feed), oldest first.
struct Live {
  std::vector<std::string> lines;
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
  /// The op log's lines (least form of its history).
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

/// An empty snapshot (an open's own commits carry nothing).
SnapshotPtr empty_snapshot();

}  // namespace qor_engine_core::arrangements
