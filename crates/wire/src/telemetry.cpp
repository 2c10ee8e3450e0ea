/*
 * Sets up the telemetry writers and the host object that describes their region to clients as
 * JSON. create() puts the writers on a shared region and gives the host a share of the same
 * region, while heap_region() uses process memory and has no host. The host keeps the last
 * announced layout under mu_, so info() reports what announce_layout() stored, or the initial
 * value before any announcement.
 */
#include "qor_wire/telemetry.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "qor_ffi/clock.hpp"
#include "qor_wire/server.hpp"

namespace qor_wire::telemetry {

using qor_json::Object;
using qor_json::Value;

Value layout_json(const qor_telemetry::reader::Layout& l) {
  auto list = [](const std::vector<std::string>& v) {
    qor_json::Array a;
    for (const auto& s : v) a.emplace_back(s);
    return Value(std::move(a));
  };
  return Value(Object{{"buses", list(l.buses)},
                      {"layoutGeneration", Value(l.generation)},
                      {"scenes", list(l.scenes)},
                      {"tracks", list(l.tracks)}});
}

Value TelemetryHost::info() const {
  qor_telemetry::reader::Layout copy;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock so that the JSON below is built with mu_ free.
    copy = layout_;
  }
  return Value(Object{{"abiVersion", Value(static_cast<std::uint64_t>(qor_telemetry::kLayoutVersion))},
                      {"instanceId", Value(instance_id_)},
                      {"layout", layout_json(copy)},
                      {"name", Value(region_->name())},
                      {"size", Value(static_cast<std::uint64_t>(qor_telemetry::kRegionSize))}});
}

void TelemetryHost::announce_layout(server::Hub& hub, const qor_telemetry::reader::Layout& layout) {
  auto json = layout_json(layout);
  {
    std::lock_guard lock(mu_);
    layout_ = layout;
  }
  // Stored before it is published: a client that calls for info() on this event finds this layout
  // or a newer one. mu_ is already free here, so the hub never runs under it.
  hub.publish("telemetryLayout", std::move(json));
}

namespace {

qor_telemetry::Identity identity(std::uint64_t instance, std::uint16_t port) {
  const auto tb = qor_ffi::clock::host_timebase();
  return qor_telemetry::Identity{instance, static_cast<std::uint32_t>(::getpid()), tb.numer, tb.denom, port};
}

}  // namespace

std::expected<Made, RegionError> create(int listener, std::uint16_t port) {
  auto region = create_shared(listener);
  if (!region) return std::unexpected(region.error());
  const auto instance = new_instance_id();
  auto shared = *region;
  // The backing holds a share of the region beside the raw base pointer, which keeps the memory
  // alive for the writers even if the host goes first.
  qor_telemetry::writer::Backing b{shared->base(), shared};
  auto writers = qor_telemetry::writer::writers_with_input(b, identity(instance, port));
  return Made{std::move(writers), std::make_shared<TelemetryHost>(shared, instance)};
}

Made heap_region(std::uint16_t port) {
  // aligned_alloc wants a size that is a multiple of the alignment: 27008 = 211 * 128.
  constexpr std::size_t total = 27008;
  auto* block = static_cast<std::byte*>(std::aligned_alloc(128, total));
  if (block == nullptr) std::abort();
  std::memset(block, 0, total);
  std::shared_ptr<void> keep(block, [](void* p) { std::free(p); });
  // Skipping one whole alignment unit keeps the base 128-byte aligned; keep still owns the start
  // of the block, the address free() needs.
  qor_telemetry::writer::Backing b{block + 128, keep};
  auto writers = qor_telemetry::writer::writers_with_input(b, identity(new_instance_id(), port));
  // The host is null here, so callers must test it before use.
  return Made{std::move(writers), nullptr};
}

}  // namespace qor_wire::telemetry
