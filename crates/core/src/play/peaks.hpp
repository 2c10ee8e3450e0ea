#pragma once
// The meter writer the realtime block calls: the telemetry region's writer,
// and behind it the peak windows that hand per-meter peaks to the control
// thread's peak hold.
#include <memory>

#include "qor_engine_core/play.hpp"

namespace qor_engine_core::play {

class WindowPublisher final : public qor_graph::meters::AudioPublish {
 public:
  WindowPublisher(std::unique_ptr<qor_graph::meters::AudioPublish> region, std::shared_ptr<PeakWindows> windows)
      : region_(std::move(region)), windows_(std::move(windows)) {}
  /// Realtime: the region's records, then the window asked for, when one is.
  void publish(const qor_graph::meters::Fixed& status, const qor_graph::meters::MeterTable& meters) noexcept override;
  /// Control thread, device stopped.
  void publish_stopped(const qor_graph::meters::Fixed& status) noexcept override;

 private:
  std::unique_ptr<qor_graph::meters::AudioPublish> region_;
  std::shared_ptr<PeakWindows> windows_;
};

}  // namespace qor_engine_core::play
