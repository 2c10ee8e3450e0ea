#pragma once
// The probe run: bundle by bundle, ask the record owner whether to probe,
// and probe those that must through a prober, each probe wrapped by the
// record's pedal (content digest and pending mark before, stamp check and
// settling after). Scan thread only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "qor_bridge/codec/scan.hpp"
#include "qor_bridge/scan_class.hpp"
#include "qor_engine_core/plugins/scan_record/digest.hpp"
#include "qor_engine_core/plugins/scan_record/owner.hpp"

namespace qor_engine_core::scan_record::pedal {

using qor_bridge::codec::Scan;
using ClassVerdict = qor_bridge::codec::ScanVerdict<qor_bridge::plugin::ScanClass>;

/// The end of one probe as the prober hands it to the pedal.
struct ProbeEnd {
  Scan scan;
  std::variant<ClassVerdict, record::EngineSide> outcome;
  std::vector<qor_bridge::plugin::ScanClass> classes;
};

/// What the prober calls around each probe, in this order.
class Pedal {
 public:
  virtual ~Pedal() = default;
  virtual std::expected<void, std::string> pending(const Scan& scan) = 0;
  virtual std::expected<void, std::string> settle(const ProbeEnd& end) = 0;
};

/// What became of one probe.
struct ProbeReport {
  std::variant<ClassVerdict, record::EngineSide> outcome;
  /// The pedal's refusal of the mark (no child started), or of the settle.
  std::optional<std::string> pedal_error;
};

/// Runs one probe: the pedal's `pending`, one scan child, the pedal's `settle`.
class Prober {
 public:
  virtual ~Prober() = default;
  /// Never fails toward the caller.
  virtual ProbeReport scan(const Scan& scan, Pedal& pedal) = 0;
  /// The scan child program, for its build id.
  virtual std::filesystem::path program() const = 0;
  /// Whether a scan child has answered its hello since this prober was made.
  virtual bool child_answered() const = 0;
};

struct ScanItem {
  Scan scan;
  bool force = false;
};

struct PruneRequest {
  std::vector<std::string> complete_roots;
  std::set<std::string> listed;
};

struct Ran {
  std::optional<ProbeReport> probed;  ///< absent: skipped
  owner::Decision decision = owner::Decision::NoEntry;
};

struct ScanRun {
  std::vector<std::pair<Scan, Ran>> results;
  std::uint64_t generation = 0;
  std::uint64_t pruned = 0;
  bool stopped_early = false;
};

/// Asked before each probe with the bundle's index and scan: go on (true) or stop.
using ProbeHook = std::function<bool(std::size_t, const Scan&)>;

/// Scan thread: the whole run, or the owner's refusal to begin.
std::expected<ScanRun, owner::ScanRefused> run_scan_walked(const owner::OwnerClient& client, Prober& prober,
                                                           const std::vector<ScanItem>& items,
                                                           const digest::Limits& limits, PruneRequest prune,
                                                           bool all_complete, const ProbeHook& hook);

/// The record's pedal: one per run.
class RecordPedal final : public Pedal {
 public:
  RecordPedal(owner::OwnerClient client, digest::Limits limits) : client_(std::move(client)), limits_(limits) {}
  std::expected<void, std::string> pending(const Scan& scan) override;
  std::expected<void, std::string> settle(const ProbeEnd& end) override;

  struct Described {
    Scan scan;
    std::variant<Verdict, record::EngineSide> outcome;
    std::vector<Description> descriptions;
  };
  std::expected<void, std::string> settle_described(Described d);

 private:
  struct Held {
    Scan scan;
    std::string id;
    digest::Walked walked;
  };
  owner::OwnerClient client_;
  digest::Limits limits_;
  std::optional<Held> held_;
};

}  // namespace qor_engine_core::scan_record::pedal
