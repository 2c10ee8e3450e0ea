// Realtime code only: no allocation, lock, wait or throw in this file.
#include "qor_audio/stream/rt_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace qor_audio::stream {

namespace {

void silence(std::span<float* const> out, FrameCount from, FrameCount n) noexcept {
  for (float* p : out) std::memset(p + from, 0, (n - from) * sizeof(float));
}

}  // namespace

void RingReader::seek(FrameCount frame) noexcept {
  if (consumer_.request(frame)) {
    pending_seek_.reset();
    fresh_epoch_ = true;
  } else {
    pending_seek_ = frame;
  }
}

FrameCount RingReader::read(std::span<float* const> out, FrameCount n) noexcept {
  if (!consumer_.ring() || out.empty()) return 0;
  if (pending_seek_) seek(*pending_seek_);
  const auto& ring = *consumer_.ring();
  const FrameCount pos = consumer_.position();
  // Dead from the kill frame on; nothing to play after the stream's end.
  FrameCount limit = n;
  if (auto kill = ring.kill_frame()) limit = *kill > pos ? std::min<FrameCount>(n, *kill - pos) : 0;
  const auto end = consumer_.end_frame();
  if (end) limit = *end > pos ? std::min<FrameCount>(limit, *end - pos) : 0;

  FrameCount got = 0;
  if (limit > 0 && !pending_seek_) {
    const std::size_t planes = std::min<std::size_t>(out.size(), ring.channels());
    got = consumer_.read(out.first(planes), limit);
    for (std::size_t k = planes; k < out.size(); ++k) std::memcpy(out[k], out[planes - 1], got * sizeof(float));
  }
  silence(out, got, n);
  const bool dead = ring.kill_frame() && *ring.kill_frame() <= pos + got;
  if (got < limit && !dead) {
    ++late_blocks_;
    if (fresh_epoch_) consumer_.note_late_start();
  }
  fresh_epoch_ = false;
  // The clip's time goes on whatever the ring held.
  if (n > got) consumer_.advance(n - got);
  return got;
}

}  // namespace qor_audio::stream
