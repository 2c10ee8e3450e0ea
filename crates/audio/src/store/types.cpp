/*
 * Holds the small value types and helpers the store is built on. Wired memory is counted in one
 * atomic number: a Reservation claims bytes through try_add_wired and returns them through
 * sub_wired, so several threads can share a budget without a lock. The rest gives access to
 * decoded channels, checks file chunks against their digests, names levels and notices, and works
 * out the default budget.
 */
#include "qor_audio/store/types.hpp"

#include <algorithm>

#include <cstdio>

#include "qor_ffi/digest.hpp"
#include "qor_ffi/machine.hpp"

namespace qor_audio::store {

std::string hex(const Hash& h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    s[2 * i] = kDigits[h[i] >> 4];
    s[2 * i + 1] = kDigits[h[i] & 15];
  }
  return s;
}

// Adds bytes only if the sum stays within the budget; a sum equal to it is allowed. A sum that
// would overflow is refused as well, since it would wrap to a small number and pass the test.
bool try_add_wired(std::atomic<std::uint64_t>& counter, std::uint64_t bytes, std::uint64_t budget) noexcept {
  std::uint64_t cur = counter.load();
  for (;;) {
    std::uint64_t next;
    if (__builtin_add_overflow(cur, bytes, &next) || next > budget) return false;
    // On failure cur receives the counter's present value, so the next round tests the budget
    // afresh.
    if (counter.compare_exchange_weak(cur, next)) return true;
  }
}

void sub_wired(std::atomic<std::uint64_t>& counter, std::uint64_t bytes) noexcept {
  std::uint64_t cur = counter.load();
  // Stops at zero: taking 50 from 30 leaves 0, not a wrapped value.
  while (!counter.compare_exchange_weak(cur, cur > bytes ? cur - bytes : 0)) {
  }
}

std::optional<Reservation> Reservation::take(const WiredCounter& c, std::uint64_t bytes, std::uint64_t budget) {
  if (!try_add_wired(*c, bytes, budget)) return std::nullopt;
  Reservation r;
  r.counter_ = c;
  r.bytes_ = bytes;
  return r;
}

// The bytes already held are returned first, or they would stay counted for good. The source is
// left with zero bytes, so the claim is returned only once.
Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    give_back();
    counter_ = std::move(o.counter_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

// Can be called again without effect, because the first call clears both fields.
void Reservation::give_back() noexcept {
  if (counter_ && bytes_ > 0) sub_wired(*counter_, bytes_);
  counter_.reset();
  bytes_ = 0;
}

// Reads the first eight hash bytes with the highest first, so the id in hexadecimal matches the
// start of hex().
std::uint64_t AudioBuffer::id() const noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | hash_[i];
  return v;
}

// Channels lie one after another, each frames_ long. In a stereo buffer of 1000 frames, channel 1
// covers floats 1000 to 1999. A k past the end gives the last channel, so a mono sample serves
// both sides; no channels, or a region too short, gives an empty span.
std::span<const float> AudioBuffer::channel(std::size_t k) const noexcept {
  if (channels_ == 0) return {};
  const std::size_t plane = std::min(k, channels_ - 1);
  const std::uint64_t end = (plane + 1) * frames_;
  if (end > region_.len() / sizeof(float)) return {};
  return {reinterpret_cast<const float*>(region_.data()) + plane * frames_, frames_};
}

std::string AudioBuffer::debug() const {
  char buf[200];
  std::snprintf(buf, sizeof buf, "AudioBuffer { id: %llx, sample_rate: %.17g, frames: %llu, channels: %zu, wired: %s }",
                static_cast<unsigned long long>(id()), rate_, static_cast<unsigned long long>(frames_), channels_,
                is_wired() ? "true" : "false");
  return buf;
}

std::optional<ByteCount> decoded_size(const decode::Header& h) noexcept { return h.decoded_bytes(kKeptChannels); }

bool DigestChunkIndex::check(std::uint64_t n, std::span<const std::uint8_t> bytes) const {
  if (n >= chunks_.size()) return false;
  const std::uint64_t start = n * kChunkBytes;
  // The chunk must have its exact length. Only the last one may be shorter: with len_ at two and a
  // half chunks, chunk 2 must be half a chunk long.
  if (bytes.size() != std::min(len_, start + kChunkBytes) - start) return false;
  qor_ffi::digest::Sha256 s;
  s.update(bytes);
  return std::move(s).finalize() == chunks_[n];
}

std::string_view level_name(PressureLevel l) noexcept {
  switch (l) {
    case PressureLevel::Normal: return "Normal";
    case PressureLevel::Warn: return "Warn";
    case PressureLevel::Critical: return "Critical";
  }
  return "Normal";
}

std::string_view kind_word(Notice::Kind k) noexcept {
  switch (k) {
    case Notice::Kind::BlobCorrupt: return "blobCorrupt";
    case Notice::Kind::AudioUnavailable: return "audioUnavailable";
    case Notice::Kind::AudioUndecodable: return "audioUndecodable";
    case Notice::Kind::ZoneTooLarge: return "zoneTooLarge";
    case Notice::Kind::AudioOverBudget: return "audioOverBudget";
    case Notice::Kind::MlockRefused: return "mlockRefused";
    case Notice::Kind::MemoryPressureLevel: return "memoryPressureLevel";
    case Notice::Kind::PressureUnreadable: return "pressureUnreadable";
    case Notice::Kind::NonFiniteSamples: return "nonFiniteSamples";
    case Notice::Kind::MemoryPressure: return "memoryPressure";
    case Notice::Kind::AudioCollecting: return "audioCollecting";
    case Notice::Kind::AudioCollected: return "audioCollected";
  }
  return "";
}

// One sixteenth of physical memory, at most 1 GiB: 8 GiB gives 512 MiB, and 16 GiB or more gives 1
// GiB. If the size is unknown, 512 MiB is used.
std::uint64_t wire_budget_for(std::optional<std::uint64_t> physical) noexcept {
  constexpr std::uint64_t kGiB = 1073741824;
  if (!physical) return 536870912;
  return std::min(*physical / 16, kGiB);
}

std::uint64_t default_wire_budget() noexcept { return wire_budget_for(qor_ffi::os::physical_memory()); }

}  // namespace qor_audio::store
