// The shared telemetry region behind the host: the OS layer's region object.
#include <cerrno>

#include "qor_ffi/shm.hpp"
#include "qor_telemetry/telemetry.hpp"
#include "qor_wire/telemetry.hpp"

namespace qor_wire::telemetry {

namespace {

// Passed to the OS layer as a callback, so that layer gets an instance id without knowing the
// header format. A header that read_header rejects gives nothing rather than a made-up id.
std::optional<std::uint64_t> header_identity(std::span<const std::byte> region) {
  auto h = qor_telemetry::reader::read_header(region.data(), region.size());
  if (!h) return std::nullopt;
  return h->instance_id;
}

// The same for the writer's pid, used when dead regions are cleared.
std::optional<std::uint32_t> header_pid(std::span<const std::byte> region) {
  auto h = qor_telemetry::reader::read_header(region.data(), region.size());
  if (!h) return std::nullopt;
  return h->pid;
}

// Adapts the OS layer's region to SharedRegion and turns its errors into text. It owns the
// TelemetryShm, so use a base() pointer only while a shared_ptr to this object is held.
class OsRegion final : public SharedRegion {
 public:
  explicit OsRegion(qor_ffi::shm::TelemetryShm shm) : shm_(std::move(shm)) {}
  const std::string& name() const override { return shm_.name(); }
  std::byte* base() override { return shm_.bytes().data(); }
  std::expected<qor_ffi::Fd, std::string> dup_reader_fd() override {
    auto fd = shm_.dup_reader_fd();
    if (!fd) return std::unexpected(fd.error().text());
    return std::move(*fd);
  }
  void unlink() override { (void)shm_.unlink(); }

 private:
  qor_ffi::shm::TelemetryShm shm_;
};

}  // namespace

std::expected<std::shared_ptr<SharedRegion>, RegionError> create_shared(int listener) {
  // Regions of engines that were killed or crashed stay until someone
  // removes them; each start clears this user's.
  (void)qor_ffi::shm::remove_dead_regions(&header_pid);
  // The clean-up's result is dropped above, so a failure there does not stop the new region from
  // being made.
  auto shm = qor_ffi::shm::TelemetryShm::create(listener, &header_identity);
  if (!shm) {
    const auto& e = shm.error();
    // The flag is true only for an Io error whose op is "local_addr"; an Io error from another op
    // gives false. It hangs on that exact string, so the op's name and this test must change
    // together.
    return std::unexpected(RegionError{e.text(), e.kind == qor_ffi::shm::ShmError::Kind::Io && e.op == "local_addr"});
  }
  return std::shared_ptr<SharedRegion>(std::make_shared<OsRegion>(std::move(*shm)));
}

std::uint64_t new_instance_id() { return qor_ffi::shm::instance_id(); }

}  // namespace qor_wire::telemetry
