// File heads: the resident first two seconds of each streamed clip start.
#include <algorithm>
#include <cmath>
#include <set>

#include "qor_audio/store/store.hpp"

namespace qor_audio::store {

// Without an explicit setting, heads may take a quarter of the wired budget.
std::uint64_t AudioStore::head_budget() const { return config_.head_budget.value_or(config_.wire_budget / 4); }

// Asks the streaming source first, then the entry, then headers_, which can know a hash that has
// no entry yet.
std::optional<decode::Header> AudioStore::known_header(const Hash& h) const {
  if (const Entry* e = entry(h)) {
    if (auto* s = std::get_if<StateStreamed>(&e->state)) return s->source->header();
    if (e->header) return e->header;
  }
  if (auto it = headers_.find(h); it != headers_.end()) return it->second;
  return std::nullopt;
}

void AudioStore::note_header(const Hash& h, const decode::Header& header) {
  if (auto size = decoded_size(header)) sizes_[h] = *size;
  headers_[h] = header;
}

// The range is clamped to the clip: at 44100 Hz a start of 1000 gives [1000, 89200), or less if
// the clip ends sooner. A start past the end gives an empty range.
std::optional<HeadKey> AudioStore::head_key(const Hash& h, FrameCount start) const {
  if (class_of(h) != SampleClass::Streamed) return std::nullopt;
  const auto header = known_header(h);
  if (!header) return std::nullopt;
  const double two = std::ceil(2.0 * header->fmt.sample_rate);
  const std::uint64_t n = std::max<std::uint64_t>(static_cast<std::uint64_t>(two), 1);
  const std::uint64_t first = std::min(start, header->frames);
  std::uint64_t end;
  if (__builtin_add_overflow(first, n, &end)) end = ~std::uint64_t{0};
  return HeadKey{h, first, std::min(header->frames, end)};
}

namespace {

std::uint64_t head_bytes_of(const HeadKey& k, const decode::Header& h) {
  const std::uint64_t frames = k.end > k.first ? k.end - k.first : 0;
  return frames * std::min<std::uint64_t>(h.fmt.channels, kKeptChannels) * 4;
}

}  // namespace

// Makes heads_ match keys. Unlisted slots are dropped first, so that their bytes are available to
// new ones; pending and ready slots stay as they are, and over-budget slots are tried again with
// the size stored in them.
void AudioStore::want_heads(std::span<const HeadKey> keys) {
  const std::set<HeadKey> wanted(keys.begin(), keys.end());
  for (auto it = heads_.begin(); it != heads_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    granted_head_bytes_ -= std::min(granted_head_bytes_, it->second.bytes);
    // The buffer moves to retired_ before the slot is erased, so erasing does not release this
    // reference.
    if (auto* r = std::get_if<HeadReady>(&it->second.state)) retired_.push_back(std::move(r->buffer));
    it = heads_.erase(it);  // a held reservation gives its bytes back
  }
  for (const HeadKey& k : keys) {
    std::uint64_t bytes;
    auto slot = heads_.find(k);
    const auto header = known_header(k.hash);
    if (slot != heads_.end()) {
      const auto* over = std::get_if<HeadOverBudget>(&slot->second.state);
      if (!over) continue;
      bytes = over->needed;
    } else {
      if (!header) continue;
      bytes = head_bytes_of(k, *header);
    }
    HeadSlot fresh;
    std::optional<Reservation> r;
    // The budget test comes first, so reserve is not called for a head that would be refused
    // anyway.
    if (granted_head_bytes_ + bytes > head_budget() || !(r = reserve(bytes))) {
      fresh.state = HeadOverBudget{bytes};
      heads_.insert_or_assign(k, std::move(fresh));
      continue;
    }
    granted_head_bytes_ += bytes;
    fresh.state = HeadPending{};
    fresh.bytes = bytes;
    const Entry* e = entry(k.hash);
    const auto* streamed = e ? std::get_if<StateStreamed>(&e->state) : nullptr;
    if (streamed) {
      const auto& src = *streamed->source;
      queue(CmdHead{k, src.header(), src.path(), src.file_len(), e->chunk_index, std::move(r)});
    } else {
      // No streaming source exists yet, so the slot holds the reservation until
      // issue_waiting_heads sends the command.
      fresh.reservation = std::move(r);
    }
    heads_.insert_or_assign(k, std::move(fresh));
  }
  flush();
}

// e must be in the streamed state, or std::get throws. Starting at {h, 0, 0} relies on keys being
// ordered by hash first. Commands are queued but not flushed here.
void AudioStore::issue_waiting_heads(const Hash& h, const Entry& e) {
  const auto& src = *std::get<StateStreamed>(e.state).source;
  for (auto it = heads_.lower_bound(HeadKey{h, 0, 0}); it != heads_.end() && it->first.hash == h; ++it) {
    if (!it->second.reservation) continue;
    queue(CmdHead{it->first, src.header(), src.path(), src.file_len(), e.chunk_index,
                  std::exchange(it->second.reservation, std::nullopt)});
  }
}

const HeadSlot* AudioStore::head(const HeadKey& k) const {
  auto it = heads_.find(k);
  return it == heads_.end() ? nullptr : &it->second;
}

std::pair<std::uint64_t, std::uint64_t> AudioStore::head_bytes() const {
  std::uint64_t loaded = 0;
  for (const auto& [k, slot] : heads_)
    if (auto* r = std::get_if<HeadReady>(&slot.state)) loaded += r->buffer->bytes();
  return {loaded, granted_head_bytes_};
}

}  // namespace qor_audio::store
