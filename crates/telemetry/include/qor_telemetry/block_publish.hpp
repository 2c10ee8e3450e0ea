#pragma once
// The realtime block's publisher into the telemetry region: it turns the
// block's status record and meter table into the meter section's snapshot
// and records. Built on the control thread, then called by whichever thread
// holds the realtime object.

#include <array>

#include "qor_graph/meters.hpp"
#include "qor_telemetry/telemetry.hpp"

namespace qor_telemetry {

/// Any thread: the meter section's snapshot of a block status record.
writer::AudioStatus status_of(const qor_graph::meters::Fixed& f) noexcept;

class BlockPublisher final : public qor_graph::meters::AudioPublish {
 public:
  explicit BlockPublisher(writer::AudioWriter w) : w_(std::move(w)) {}
  /// Realtime: the snapshot and the live meters under the section's counter.
  void publish(const qor_graph::meters::Fixed& status, const qor_graph::meters::MeterTable& meters) noexcept override;
  /// Control thread, device stopped: a stopped snapshot; stored meters keep only their clip counts.
  void publish_stopped(const qor_graph::meters::Fixed& status) noexcept override;

 private:
  writer::AudioWriter w_;
  // Staging for the records, made with the publisher so the block never allocates.
  std::array<writer::MeterEntry, kFixedMeters> fixed_{};
  std::array<writer::MeterEntry, kTrackMeters> tracks_{};
  std::array<writer::MeterEntry, kBusMeters> buses_{};
  std::array<writer::MeterEntry, kSceneMeters> scenes_{};
};

}  // namespace qor_telemetry
