#pragma once
// The telemetry hand-over: the region the writers write (the shared region,
// or a private heap region of the same layout when there is none), and the
// host that answers "system.telemetry", hands a read-only descriptor to a
// unix client in "telemetry.attach" and announces the meter layout.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "qor_ffi/fd.hpp"
#include "qor_json/value.hpp"
#include "qor_telemetry/telemetry.hpp"

namespace qor_wire::server {
class Hub;
}

namespace qor_wire::telemetry {

/// The shared region behind a host: its name, its writable bytes and a
/// read-only descriptor to duplicate for clients.
class SharedRegion {
 public:
  virtual ~SharedRegion() = default;
  virtual const std::string& name() const = 0;
  virtual std::byte* base() = 0;
  /// A new read-only descriptor of the region, or the errno text.
  virtual std::expected<qor_ffi::Fd, std::string> dup_reader_fd() = 0;
  /// Removes the region's name (at most once).
  virtual void unlink() = 0;
};

/// Why the shared region could not be made (the server warns and goes on).
struct RegionError {
  std::string text;
  /// The listener's address could not be read: the server does not start.
  bool no_local_addr = false;
};

/// Creates the shared region for the listener's port (stale name removed,
/// exclusive create, owner-only, touched page by page), after removing this
/// user's regions of engines that are gone.
std::expected<std::shared_ptr<SharedRegion>, RegionError> create_shared(int listener);

/// The host of the shared region; shared between the server and request contexts.
class TelemetryHost {
 public:
  TelemetryHost(std::shared_ptr<SharedRegion> region, std::uint64_t instance_id)
      : region_(std::move(region)), instance_id_(instance_id) {}

  /// {"abiVersion","instanceId","layout","name","size"}.
  qor_json::Value info() const;
  /// Stores the layout and publishes "telemetryLayout" to every client.
  void announce_layout(server::Hub& hub, const qor_telemetry::reader::Layout& layout);
  SharedRegion& region() { return *region_; }
  std::uint64_t instance_id() const { return instance_id_; }

 private:
  std::shared_ptr<SharedRegion> region_;
  std::uint64_t instance_id_;
  mutable std::mutex mu_;
  qor_telemetry::reader::Layout layout_;
};

/// {"buses","layoutGeneration","scenes","tracks"}.
qor_json::Value layout_json(const qor_telemetry::reader::Layout& layout);

/// A fresh instance id: 53 random bits, never 0.
std::uint64_t new_instance_id();

/// The writers over a region plus, for a shared one, the host.
struct Made {
  qor_telemetry::writer::Writers writers;
  std::shared_ptr<TelemetryHost> host;  ///< null for the heap region
};

/// The shared region's writers and host for the listener, or the region error.
std::expected<Made, RegionError> create(int listener, std::uint16_t port);
/// The private heap region's writers (27,008 bytes, 128-aligned, payload at 128, zeroed).
Made heap_region(std::uint16_t port);

}  // namespace qor_wire::telemetry
