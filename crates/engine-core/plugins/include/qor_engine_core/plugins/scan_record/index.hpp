#pragma once
// The published index of the scan records: which installed plugin classes
// have an identifier, which bundles are blacklisted, refused for their
// processor or contribute no class. Built by the record owner thread on every
// publish, immutable afterwards and shared by reference count; the control
// thread keeps the newest one as its `MachineView`.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "qor_engine_core/plugins/scan_record/choices.hpp"
#include "qor_engine_core/plugins/scan_record/record.hpp"

namespace qor_engine_core::scan_record::index {

/// How an indexed class came into the index.
struct IndexStatus {
  enum class Kind { Ok, KeptLastOk, FailureReason } kind = Kind::Ok;
  std::string word;  ///< "failed", "crashed", "timeout", or the failure's reason word
  bool operator==(const IndexStatus&) const = default;
};

struct IndexEntry {
  std::string path;
  Description description;
  std::optional<std::string> digest;
  IndexStatus status;
  bool refuse_vst3 = false;
};

struct Unsupported {
  std::string path;
  std::string detail;
  Format format = Format::Vst3;
};

struct Unkeyed {
  std::string path;
  std::string status;  ///< "pending", "failed", "crashed" or "timeout"
};

class ScanIndex {
 public:
  using Key = std::pair<std::string, std::string>;  ///< (format word, identifier)

  static ScanIndex build_pair(const record::Entries* vst3, const record::Entries* au, std::uint64_t generation);
  /// The classes under the identifier; empty when there is none.
  const std::vector<IndexEntry>& entries(Format format, std::string_view identifier) const;
  struct Hit {
    Format format;
    std::string identifier;
    const IndexEntry* entry;
  };
  /// Every class in key order, then list order.
  std::vector<Hit> all() const;

  const std::map<Key, std::vector<IndexEntry>>& map() const { return map_; }
  const std::vector<std::string>& blacklist() const { return blacklist_; }
  const std::vector<Unsupported>& unsupported() const { return unsupported_; }
  const std::vector<Unkeyed>& unkeyed() const { return unkeyed_; }
  const std::vector<std::pair<std::string, std::string>>& left_out() const { return left_out_; }
  std::uint64_t generation() const { return generation_; }

 private:
  std::map<Key, std::vector<IndexEntry>> map_;
  std::vector<std::string> blacklist_;
  std::vector<Unsupported> unsupported_;
  std::vector<Unkeyed> unkeyed_;
  std::vector<std::pair<std::string, std::string>> left_out_;
  std::uint64_t generation_ = 0;
};

/// The identity checks a description passes to be indexed: its identifier
/// and refuse-VST3 mark, or a message.
std::expected<std::pair<std::string, bool>, std::string> check(Format format, const Description& d);

/// The inputs an app id matches and how they matched.
struct AppIdHits {
  std::vector<ScanIndex::Hit> hits;
  std::string how;
};
AppIdHits app_id_hits(const std::vector<ScanIndex::Hit>& inputs, std::string_view app_id);

struct Ready {
  std::shared_ptr<const ScanIndex> index;
};
struct AbsentState {};
struct Unreadable {
  std::string text;
};
using IndexState = std::variant<Ready, AbsentState, Unreadable>;

/// What the owner publishes; the control thread keeps it as its view.
struct MachineView {
  IndexState vst3 = AbsentState{};
  IndexState au = AbsentState{};
  std::shared_ptr<const choices::MachineChoices> choices = std::make_shared<const choices::MachineChoices>();
  std::uint64_t generation = 0;

  /// Takes `newer` when its generation is greater; gives back the old parts
  /// then, nothing otherwise.
  std::optional<MachineView> swap(MachineView newer);
  /// The VST3 family's index when ready, else the AU family's, else none.
  const ScanIndex* current() const;
};
using MachineSnapshot = MachineView;

/// The plugin.getUnsupported object of one item.
qor_json::Value unsupported_value(const Unsupported& u);

}  // namespace qor_engine_core::scan_record::index
