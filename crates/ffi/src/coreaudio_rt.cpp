// Buffer views and trampolines: everything the IO thread runs of this module.

#include "coreaudio_rt.hpp"

#include "qor_ffi/crash_log.hpp"

#include <cstring>

namespace qor_ffi::coreaudio {
namespace {

const qor_ca_buffer* entries(const qor_ca_buffer_list* list) noexcept {
  // Entries start at byte 8 whatever the declared array length.
  return reinterpret_cast<const qor_ca_buffer*>(reinterpret_cast<const unsigned char*>(list) +
                                                offsetof(qor_ca_buffer_list, buffers));
}

// A buffer is usable when it has data aligned for float access, at least one channel and at least
// one whole 4-byte sample. The channel test also protects the divisions by b.channels in
// list_frames and Input::buffer, so it has to come before them.
bool usable(const qor_ca_buffer& b) noexcept {
  return b.data != nullptr && (reinterpret_cast<std::uintptr_t>(b.data) & 3u) == 0 &&
         b.channels >= 1 && b.bytes >= 4;
}

// Where buffer i of a synthetic view starts and how many samples it holds;
// 0 samples when it lies (partly) past the array.
struct Slice {
  std::size_t offset;
  std::size_t count;
};
// Buffers lie back to back, each channels[k] * frames samples long. With channels {2, 1} and 4
// frames, buffer 0 is 8 samples at offset 0 and buffer 1 is 4 samples at offset 8. If the array
// holds just 10 samples, buffer 1 gets count 0, because 4 exceeds the 2 that are left. The caller
// must keep i below channels.size().
Slice synthetic_slice(std::size_t total, std::span<const std::uint32_t> channels,
                      std::uint32_t frames, std::size_t i) noexcept {
  std::size_t offset = 0;
  for (std::size_t k = 0; k < i; ++k) offset += std::size_t(channels[k]) * frames;
  std::size_t count = std::size_t(channels[i]) * frames;
  // The offset is compared with the total first, since total - offset would wrap around for an
  // offset past the end.
  if (count == 0 || offset > total || count > total - offset) return {offset, 0};
  return {offset, count};
}

// Takes the smallest frame count among the usable buffers, so a loop over that many frames stays
// inside each of them. A stereo buffer of 4096 bytes has 512 frames and a mono one of 1024 bytes
// has 256, which gives 256. Unusable buffers are skipped rather than pulling the result to 0.
template <class List>
std::uint32_t list_frames(List* list) noexcept {
  if (list == nullptr) return 0;
  // A separate flag is needed because 0 is a possible minimum: 4 bytes shared by 2 channels make 0
  // whole frames.
  bool any = false;
  std::uint32_t best = 0;
  const qor_ca_buffer* e = entries(list);
  for (std::uint32_t i = 0; i < list->count; ++i) {
    if (!usable(e[i])) continue;
    std::uint32_t f = (e[i].bytes / 4) / e[i].channels;
    if (!any || f < best) best = f;
    any = true;
  }
  return any ? best : 0;
}

// One buffer that fits is enough to report the nominal frame count; buffers that do not fit show
// up with empty samples instead.
std::uint32_t synthetic_frames(std::size_t total, std::span<const std::uint32_t> channels,
                               std::uint32_t frames) noexcept {
  for (std::size_t i = 0; i < channels.size(); ++i)
    if (synthetic_slice(total, channels, frames, i).count > 0) return frames;
  return 0;
}

}  // namespace

Output Output::from_list(qor_ca_buffer_list* list) noexcept {
  Output o;
  o.list_ = list;
  return o;
}

Output Output::synthetic(std::span<float> samples, std::span<const std::uint32_t> channels,
                         std::uint32_t frames) noexcept {
  Output o;
  o.samples_ = samples;
  o.channels_ = channels;
  o.frames_ = frames;
  return o;
}

// A non-null list_ selects the library's list; otherwise the synthetic spans are used. The view
// owns neither, so both must outlive it.
std::uint32_t Output::frames() const noexcept {
  if (list_ != nullptr) return list_frames(list_);
  return synthetic_frames(samples_.size(), channels_, frames_);
}

std::size_t Output::buffer_count() const noexcept {
  return list_ != nullptr ? list_->count : channels_.size();
}

std::optional<OutputBuffer> Output::buffer(std::size_t i) const noexcept {
  if (i >= buffer_count()) return std::nullopt;
  if (list_ != nullptr) {
    const qor_ca_buffer& b = entries(list_)[i];
    // An unusable buffer still keeps its index and channel count, so the positions of later
    // buffers do not shift.
    if (!usable(b)) return OutputBuffer{b.channels, {}};
    return OutputBuffer{b.channels, {static_cast<float*>(b.data), b.bytes / 4}};
  }
  Slice s = synthetic_slice(samples_.size(), channels_, frames_, i);
  return OutputBuffer{channels_[i], samples_.subspan(s.offset, s.count)};
}

void Output::fill_zero() const noexcept {
  for (std::size_t i = 0; i < buffer_count(); ++i) {
    // The optional holds a value here because i is below buffer_count(). Unusable buffers come
    // back empty and are skipped, so memset is not given their pointers.
    auto b = buffer(i);
    if (!b->samples.empty()) std::memset(b->samples.data(), 0, b->samples.size_bytes());
  }
}

Input Input::from_list(const qor_ca_buffer_list* list) noexcept {
  Input in;
  in.list_ = list;
  return in;
}

Input Input::synthetic(std::span<const float> samples, std::span<const std::uint32_t> channels,
                       std::uint32_t frames, bool no_data) noexcept {
  Input in;
  in.samples_ = samples;
  in.channels_ = channels;
  in.frames_ = frames;
  in.no_data_ = no_data;
  return in;
}

std::uint32_t Input::frames() const noexcept {
  if (list_ != nullptr) return list_frames(list_);
  // A cycle without data still reports its length, so the proc can advance by frames_ although the
  // samples are empty.
  if (no_data_) return channels_.empty() ? 0 : frames_;
  return synthetic_frames(samples_.size(), channels_, frames_);
}

std::size_t Input::buffer_count() const noexcept {
  return list_ != nullptr ? list_->count : channels_.size();
}

std::optional<InputBuffer> Input::buffer(std::size_t i) const noexcept {
  if (i >= buffer_count()) return std::nullopt;
  if (list_ != nullptr) {
    const qor_ca_buffer& b = entries(list_)[i];
    if (!usable(b)) return InputBuffer{{}, 0, b.channels};
    std::uint32_t n = b.bytes / 4;
    // The division rounds down: 10 samples in 3 channels are 3 frames, while the span still covers
    // all 10 samples.
    return InputBuffer{{static_cast<const float*>(b.data), n}, n / b.channels, b.channels};
  }
  if (no_data_) return InputBuffer{{}, frames_, channels_[i]};
  Slice s = synthetic_slice(samples_.size(), channels_, frames_, i);
  return InputBuffer{samples_.subspan(s.offset, s.count), s.count > 0 ? frames_ : 0, channels_[i]};
}

namespace detail {

qor_ca_status io_trampoline(qor_ca_object, const qor_ca_time_stamp*, const qor_ca_buffer_list*,
                            const qor_ca_time_stamp*, qor_ca_buffer_list* output,
                            const qor_ca_time_stamp*, void* client) {
  if (output == nullptr || client == nullptr) return 0;
  Output out = Output::from_list(output);
  // After a realtime panic every cycle plays silence until a recompile.
  if (crash_log::realtime_poisoned_skip()) {
    out.fill_zero();
    return 0;
  }
  // The cell outlives every call: the registration is destroyed before it.
  const auto& proc = *static_cast<const std::shared_ptr<IoProc>*>(client);
  proc->io(out);
  return 0;
}

qor_ca_status input_trampoline(qor_ca_object, const qor_ca_time_stamp* now,
                               const qor_ca_buffer_list* input, const qor_ca_time_stamp* input_time,
                               qor_ca_buffer_list*, const qor_ca_time_stamp*, void* client) {
  if (input == nullptr || client == nullptr) return 0;
  // If both stamps are null, ts keeps its default value and the proc is still called.
  const qor_ca_time_stamp* t = input_time != nullptr ? input_time : now;
  TimeStamp ts;
  if (t != nullptr) ts = {t->sample_time, t->host_time, t->rate_scalar, t->flags};
  const auto& proc = *static_cast<const std::shared_ptr<InputIoProc>*>(client);
  proc->io(ts, Input::from_list(input));
  return 0;
}

qor_ca_status overload_trampoline(qor_ca_object, std::uint32_t address_count,
                                  const qor_ca_address* addresses, void* client) {
  if (client == nullptr || addresses == nullptr) return 0;
  // One notification can carry several addresses, and those with other selectors are not counted.
  std::uint64_t n = 0;
  for (std::uint32_t i = 0; i < address_count; ++i)
    if (addresses[i].selector == prop::PROCESSOR_OVERLOAD) ++n;
  if (n > 0) {
    auto& counter = **static_cast<std::shared_ptr<std::atomic<std::uint64_t>>*>(client);
    // Relaxed order is enough, as the counter publishes no other data.
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace detail
}  // namespace qor_ffi::coreaudio
