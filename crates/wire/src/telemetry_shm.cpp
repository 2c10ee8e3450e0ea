// The shared telemetry region for the host. A thin temporary form over POSIX
// shared memory until the OS layer's region object lands; it keeps that
// object's steps (stale name removed, exclusive owner-only create, sized,
// mapped, touched page by page, a read-only descriptor kept).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/core.h>

#include "qor_ffi/os_error.hpp"
#include "qor_wire/telemetry.hpp"

namespace qor_wire::telemetry {

namespace {

class PosixRegion final : public SharedRegion {
 public:
  PosixRegion(std::string name, std::byte* map, qor_ffi::Fd reader)
      : name_(std::move(name)), map_(map), reader_(std::move(reader)) {}
  ~PosixRegion() override { ::munmap(map_, qor_telemetry::REGION_SIZE); }
  const std::string& name() const override { return name_; }
  std::byte* base() override { return map_; }
  std::expected<qor_ffi::Fd, std::string> dup_reader_fd() override {
    qor_ffi::Fd fd(::fcntl(reader_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return std::unexpected(qor_ffi::os::errno_text(errno));
    return fd;
  }
  void unlink() override {
    if (!unlinked_.exchange(true)) ::shm_unlink(name_.c_str());
  }

 private:
  std::string name_;
  std::byte* map_;
  qor_ffi::Fd reader_;
  std::atomic<bool> unlinked_{false};
};

RegionError io(std::string_view op, const std::string& name, int e) {
  return RegionError{fmt::format("{} {}: {}", op, name, qor_ffi::os::errno_text(e))};
}

}  // namespace

std::expected<std::shared_ptr<SharedRegion>, RegionError> create_shared(std::uint16_t port) {
  const auto name = qor_telemetry::object_name(port);
  if (::shm_unlink(name.c_str()) != 0 && errno != ENOENT) return std::unexpected(io("shm_unlink", name, errno));
  qor_ffi::Fd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST)
      return std::unexpected(RegionError{fmt::format(
          "{} reappeared between unlink and O_EXCL create (another process); running without telemetry", name)});
    return std::unexpected(io("shm_open(O_CREAT|O_EXCL)", name, errno));
  }
  if (::ftruncate(fd.get(), qor_telemetry::REGION_SIZE) != 0) {
    const int e = errno;
    ::shm_unlink(name.c_str());
    return std::unexpected(io("ftruncate", name, e));
  }
  void* map = ::mmap(nullptr, qor_telemetry::REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    const int e = errno;
    ::shm_unlink(name.c_str());
    return std::unexpected(io("mmap", name, e));
  }
  auto* bytes = static_cast<std::byte*>(map);
  for (std::size_t off = 0; off < qor_telemetry::REGION_SIZE; off += 4096) bytes[off] = std::byte{0};
  bytes[qor_telemetry::REGION_SIZE - 1] = std::byte{0};
  qor_ffi::Fd reader(::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!reader) {
    const int e = errno;
    ::munmap(map, qor_telemetry::REGION_SIZE);
    ::shm_unlink(name.c_str());
    return std::unexpected(io("shm_open(O_RDONLY)", name, e));
  }
  return std::shared_ptr<SharedRegion>(std::make_shared<PosixRegion>(name, bytes, std::move(reader)));
}

}  // namespace qor_wire::telemetry
