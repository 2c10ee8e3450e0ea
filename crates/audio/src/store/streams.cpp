// The store's side of streaming: opening and closing streams, the pool of
// ready rings, and the stream thread's receipts.
#include <algorithm>

#include "qor_audio/store/store.hpp"

namespace qor_audio::store {

namespace hf = qor_ffi::handoff;

namespace {

using Shape = std::pair<std::uint64_t, std::uint32_t>;

// Rings of equal shape can stand in for each other, so this pair is the pool's key. Channels
// beyond kKeptChannels get no room in the ring.
Shape shape_of(const decode::Header& h) {
  return {stream::ring_frames(h.fmt.frame_bytes(), h.fmt.sample_rate),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(h.fmt.channels, kKeptChannels))};
}

// Frames times channels times 4 bytes per sample: 48000 frames in stereo take 384000 bytes.
std::uint64_t ring_bytes(const Shape& s) { return s.first * s.second * 4; }

}  // namespace

// Opens a stream on a sample that is in the streamed state. The producer end goes to the stream
// thread, the consumer end to the caller, and the slot keeps the ring itself. Both refusals and a
// failed ring allocation return before a slot or channel is taken.
std::expected<OpenedStream, StreamOpenError> AudioStore::open_stream_as(const Hash& key, stream::Region region,
                                                                        std::optional<FrameCount> start,
                                                                        bool placed) {
  const Entry* e = entry(key);
  const auto* streamed = e ? std::get_if<StateStreamed>(&e->state) : nullptr;
  if (!streamed) return std::unexpected(StreamOpenError{StreamOpenError::Code::NotStreamed});
  const stream::SourceRef src = streamed->source;
  const std::uint32_t channels = src->header().fmt.channels;
  // Counts the file's full channel number, not the kept ones. With a limit of 64 and 63 in use, a
  // stereo file would make 65 and is refused, while a mono file still fits.
  if (open_channels_ + channels > config_.stream_channels)
    return std::unexpected(
        StreamOpenError{StreamOpenError::Code::TooManyChannels, config_.stream_channels, open_channels_ + channels});
  const Shape shape = shape_of(src->header());
  const FrameCount at = placed ? start.value_or(0) : 0;
  stream::RingHandles handles;
  auto pooled = pool_.find(shape);
  if (pooled != pool_.end() && !pooled->second.empty()) {
    handles = std::move(pooled->second.back());
    pooled->second.pop_back();
    // A pooled ring was made for frame 0, so its unused ends are moved to the frame where this
    // stream starts.
    hf::rebase_unused(handles.producer, handles.consumer, at);
    ++pool_hits_;
  } else {
    ++pool_misses_;
    auto ring = hf::stream_ring_at(shape.first, shape.second, at);
    if (!ring) return std::unexpected(StreamOpenError{StreamOpenError::Code::RingAlloc, 0, 0, ring.error().errnum});
    handles = {std::move(ring->producer), std::move(ring->consumer), std::move(ring->ring)};
    // This ring has no reservation, so its wired bytes are added to the shared counter directly.
    // apply_stream takes them off when the ring is freed.
    if (handles.ring->is_wired()) {
      ring_wired_bytes_ += ring_bytes(shape);
      wired_->fetch_add(ring_bytes(shape));
    } else {
      ring_unwired_bytes_ += ring_bytes(shape);
    }
  }
  const std::uint32_t id = next_stream_id_;
  // After the largest value the numbering goes on at 1, leaving out 0.
  next_stream_id_ = next_stream_id_ == 0xFFFFFFFFu ? 1 : next_stream_id_ + 1;
  queue_stream(stream::CmdOpen{start, region, src, std::move(handles.producer), e->chunk_index, id, placed});
  streams_[id] = StreamSlot{handles.ring, key, channels, placed};
  open_channels_ += channels;
  flush();
  return OpenedStream{stream::RingReader(std::move(handles.consumer)), id};
}

// Ends a stream and sends its ring off to be retired; it does not return to the pool. Without a
// reader, only the ring handle is sent.
void AudioStore::close_stream(std::uint32_t id, std::optional<stream::RingReader> reader) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;  // the reader's handle just drops
  StreamSlot slot = std::move(it->second);
  streams_.erase(it);
  open_channels_ -= std::min<std::uint64_t>(open_channels_, slot.channels);
  late_starts_closed_ += slot.ring->late_starts();
  stream::RingHandles handles;
  handles.ring = std::move(slot.ring);
  if (reader) handles.consumer = std::move(reader->consumer());
  // The close has to come before the retire, and stream commands keep their order, so the stream
  // thread stops using the ring first.
  queue_stream(stream::CmdClose{id});
  queue_stream(stream::CmdRetire{std::move(handles)});
  flush();
}

const StreamSlot* AudioStore::stream_slot(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Sets how many spare rings to keep for each shape. Surplus rings are retired now, and a shape
// missing from targets keeps none; missing rings are made later by fill_ring_pool.
void AudioStore::want_ring_pool(const std::map<Shape, std::size_t>& targets) {
  for (auto& [shape, rings] : pool_) {
    auto t = targets.find(shape);
    const std::size_t keep = t == targets.end() ? 0 : t->second;
    while (rings.size() > keep) {
      queue_stream(stream::CmdRetire{std::move(rings.back())});
      rings.pop_back();
    }
  }
  pool_targets_ = targets;
  flush();
}

// Makes at most max rings per call, so a caller can spread the work, and returns how many it made.
// It stops early when the budget or the allocation gives out.
std::size_t AudioStore::fill_ring_pool(std::size_t max) {
  std::size_t made = 0;
  for (const auto& [shape, target] : pool_targets_) {
    auto& rings = pool_[shape];
    while (rings.size() < target && made < max) {
      const std::uint64_t bytes = ring_bytes(shape);
      auto r = reserve(bytes);
      if (!r) {
        ++pool_short_;
        return made;
      }
      auto ring = hf::stream_ring_at(shape.first, shape.second, 0);
      if (!ring) {
        ++pool_short_;
        return made;
      }
      // The bytes were reserved before it was known whether the ring would be wired. An unwired
      // ring gives them back; a wired one leaves them counted until its freed receipt.
      if (ring->ring->is_wired()) {
        r->keep();
        ring_wired_bytes_ += bytes;
      } else {
        r->give_back();
        ring_unwired_bytes_ += bytes;
      }
      rings.push_back({std::move(ring->producer), std::move(ring->consumer), std::move(ring->ring)});
      ++made;
    }
  }
  return made;
}

std::array<std::uint64_t, 4> AudioStore::ring_pool_stats() const {
  std::uint64_t rings = 0;
  for (const auto& [shape, list] : pool_) rings += list.size();
  return {rings, pool_hits_, pool_misses_, pool_short_};
}

void AudioStore::apply_stream(stream::StreamReceipt r) {
  if (auto* p = std::get_if<stream::RcPrimed>(&r)) {
    auto it = streams_.find(p->id);
    // A receipt from an earlier epoch is ignored, so it cannot mark the stream as primed for its
    // present one.
    if (it != streams_.end() && it->second.epoch == p->epoch) {
      it->second.primed = true;
      it->second.primed_epoch = p->epoch;
    }
  } else if (auto* c = std::get_if<stream::RcCorrupt>(&r)) {
    fail_streamed(c->key, LoadFailure::corrupt({}), true, c->id);
  } else if (auto* f = std::get_if<stream::RcFailed>(&r)) {
    fail_streamed(f->key, LoadFailure::io(f->kind), true, f->id);
  } else if (auto* fr = std::get_if<stream::RcFreed>(&r)) {
    if (fr->wired) {
      ring_wired_bytes_ -= std::min(ring_wired_bytes_, fr->bytes);
      sub_wired(*wired_, fr->bytes);
    } else {
      ring_unwired_bytes_ -= std::min(ring_unwired_bytes_, fr->bytes);
    }
    ++rings_freed_;
  }
}

// Marks a streamed sample as failed and ends the streams that play it. An entry that has already
// failed is left alone, so several streams reporting the same fault give one notice.
void AudioStore::fail_streamed(const Hash& key, const LoadFailure& cause, bool skip_dead, std::uint32_t id) {
  auto it = entries_.find(key);
  if (it == entries_.end() || std::holds_alternative<StateFailed>(it->second.state)) return;
  Entry& e = it->second;
  if (e.demoted) {
    if (demoted_count_ > 0) --demoted_count_;
    e.demoted = false;
  }
  e.state = StateFailed{cause};
  for (auto& [sid, slot] : streams_) {
    // With skip_dead, the stream that reported the fault itself is passed over.
    if (slot.key != key || (skip_dead && sid == id)) continue;
    // The ring ends a little ahead of the reader, not at once: a reader at frame 1000 gets 1144.
    slot.ring->kill(slot.ring->read_frame() + 144);
  }
  account_failed(key, e.path, cause);
}

}  // namespace qor_audio::store
