#include "qor_telemetry/telemetry.hpp"

#include <cstring>
#include <fmt/core.h>


namespace qor_telemetry {

namespace {
constexpr std::size_t SECTION_BYTES = (BYTES_IN_USE - HEADER_SIZE) / 4;  // 6688, a multiple of 8

template <class T>
void put(std::byte* base, std::size_t off, T v) {
  std::memcpy(base + off, &v, sizeof v);
}
template <class T>
T get(const std::byte* base, std::size_t off) {
  T v;
  std::memcpy(&v, base + off, sizeof v);
  return v;
}
std::atomic_ref<std::uint32_t> magic_ref(std::byte* base) { return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base)); }
constexpr std::uint32_t MAGIC = 0x54524f51;  // "QORT" little-endian
}  // namespace

namespace writer {

Writers writers_with_input(Backing b, const Identity& id) {
  std::byte* base = b.base;
  put<std::uint32_t>(base, 4, LAYOUT_VERSION);
  put<std::uint32_t>(base, 8, static_cast<std::uint32_t>(BYTES_IN_USE));
  put<std::uint64_t>(base, 16, id.instance_id);
  put<std::uint64_t>(base, 24, id.pid);
  put<std::uint32_t>(base, 32, id.timebase_numer);
  put<std::uint32_t>(base, 36, id.timebase_denom);
  put<std::uint16_t>(base, 40, id.port);
  for (std::size_t s = 0; s < 4; ++s) {
    put<std::uint32_t>(base, 48 + 8 * s, static_cast<std::uint32_t>(HEADER_SIZE + s * SECTION_BYTES));
    put<std::uint32_t>(base, 52 + 8 * s, static_cast<std::uint32_t>(SECTION_BYTES));
  }
  magic_ref(base).store(MAGIC, std::memory_order_release);
  return Writers{AudioWriter(b), InputWriter(b), ControlWriter(b)};
}

void ControlWriter::publish(const ControlFigures& f) {
  std::byte* sec = b_.base + HEADER_SIZE + 3 * SECTION_BYTES;
  std::atomic_ref<std::uint64_t> seq(*reinterpret_cast<std::uint64_t*>(sec));
  // Odd while writing. The acquire half of the first increment keeps the
  // figures' stores after it; the release of the second publishes them.
  seq.fetch_add(1, std::memory_order_acq_rel);
  const std::uint64_t figures[] = {f.output_overloads, f.input_overloads, f.capture_write_max_ns, f.requests,
                                   f.latency_max_ns};
  for (std::size_t i = 0; i < std::size(figures); ++i)
    std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(sec + 8 + 8 * i)).store(figures[i], std::memory_order_relaxed);
  seq.fetch_add(1, std::memory_order_release);
}

}  // namespace writer

namespace ballistics {

void ControlLatency::record(std::uint64_t ns) {
  // Bucket edges: 10 us, then x2 up to 1 s; the last bucket is everything above.
  std::size_t b = 0;
  std::uint64_t edge = 10'000;
  while (b < 15 && ns >= edge) {
    ++b;
    edge = b == 14 ? 1'000'000'000 : edge * 2;
  }
  ++buckets_[b];
  ++count_;
  if (ns > max_) max_ = ns;
}

}  // namespace ballistics

namespace reader {

std::optional<Identity> read_header(const std::byte* base, std::size_t size) {
  if (base == nullptr || size < HEADER_SIZE) return std::nullopt;
  if (std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(base))).load(std::memory_order_acquire) != MAGIC)
    return std::nullopt;
  if (get<std::uint32_t>(base, 4) != LAYOUT_VERSION) return std::nullopt;
  Identity id;
  id.instance_id = get<std::uint64_t>(base, 16);
  id.pid = get<std::uint64_t>(base, 24);
  id.timebase_numer = get<std::uint32_t>(base, 32);
  id.timebase_denom = get<std::uint32_t>(base, 36);
  id.port = get<std::uint16_t>(base, 40);
  return id;
}

}  // namespace reader

}  // namespace qor_telemetry
