/*
 * Keeps tables that map sample blobs to what the audio store currently holds for them: whole
 * buffers, streamed sources or heads. A blob's path is parsed into a 32-byte key, and the refresh
 * methods query the store by key and rebuild the tables. Lookups afterwards read only those
 * tables, so they show the state at the last refresh. A rebuild reuses the previous SampleRef when
 * the buffer id is unchanged, so graphs go on sharing one object.
 */
#include "qor_compile/samples.hpp"

#include <bit>

#include <fmt/format.h>

namespace qor_compile::samples {

namespace store = qor_audio::store;

// Takes the text between the first slash and the next dot, which must be exactly 64 lowercase hex
// digits. A second directory level fails, because the slash would fall inside the hex part.
std::optional<Key> blob_sha(std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto dot = path.find('.', slash + 1);
  if (dot == std::string_view::npos) return std::nullopt;
  const auto hex = path.substr(slash + 1, dot - slash - 1);
  if (hex.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Key k{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int h = digit(hex[2 * i]), l = digit(hex[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    // Two digits make one byte, high digit first: "a9" gives 10 * 16 + 9 = 169.
    k[i] = static_cast<std::uint8_t>(h * 16 + l);
  }
  return k;
}

std::optional<Key> blob_sha(const BlobRef& blob) { return blob_sha(std::string_view(blob.str())); }

std::string Resident::text() const { return fmt::format("Resident({})", buf_->debug()); }

SampleRef shared_resident(const store::BufferRef& buf) {
  return qor_graph::desc::SampleBuffer::shared(buf->id(), std::make_unique<Resident>(buf), buf->sample_rate());
}

// Mixes the range into the buffer id, so heads cut from different ranges of one buffer get
// different ids. The rotations differ because equal first and end values would otherwise cancel
// out under XOR.
std::uint64_t head_id(const store::HeadKey& key, std::uint64_t buffer_id) {
  return buffer_id ^ std::rotl(key.first, 17) ^ std::rotl(key.end, 41) ^ 0x3C96000000000001ull;
}

std::optional<SampleEntry> FixedTable::entry(const BlobRef& blob) const {
  const auto it = entries_.find(blob.str());
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Entries for blobs not in the list are dropped. Blobs whose path has no key are skipped without
// being counted.
Refreshed StoreTable::refresh(const store::AudioStore& st, std::span<const BlobRef> blobs) {
  Refreshed counts;
  std::map<Key, SampleEntry> next;
  for (const auto& b : blobs) {
    const auto key = blob_sha(b);
    if (!key || next.contains(*key)) continue;
    const auto e = st.table_entry(*key);
    if (!e) {
      ++counts.not_held;
      continue;
    }
    if (const auto* r = std::get_if<store::TableResident>(&*e)) {
      SampleRef kept;
      // entries_ still holds the previous table here; it is replaced only after the loop, so old
      // buffers can be found by key and compared by id.
      if (const auto old = entries_.find(*key); old != entries_.end())
        if (const auto* o = std::get_if<entry::Resident>(&old->second); o && o->buffer->id == r->buffer->id())
          kept = o->buffer;
      if (!kept) {
        kept = shared_resident(r->buffer);
        ++counts.made;
      }
      next.emplace(*key, entry::Resident{std::move(kept)});
    } else if (const auto* s = std::get_if<store::TableStreamed>(&*e)) {
      next.emplace(*key, entry::Streamed{s->source});
      ++counts.streamed;
    } else {
      next.emplace(*key, entry::Unavailable{});
    }
  }
  entries_ = std::move(next);
  return counts;
}

Refreshed StoreTable::refresh(const store::AudioStore& st, const std::set<BlobRef>& blobs) {
  // A span needs contiguous storage, which a set does not have, hence the copy.
  const std::vector<BlobRef> list(blobs.begin(), blobs.end());
  return refresh(st, std::span<const BlobRef>(list));
}

// Builds two maps: request to head key, and head key to state. Requests that resolve to the same
// key share one entry, and requests the store gives no key for are left out.
void StoreTable::refresh_heads(const store::AudioStore& st, std::span<const HeadRequest> requests) {
  std::map<store::HeadKey, HeadEntry> heads;
  std::map<HeadRequest, store::HeadKey> reqs;
  for (const auto& rq : requests) {
    const auto hk = st.head_key(std::get<0>(rq), std::get<1>(rq));
    if (!hk) continue;
    reqs.emplace(rq, *hk);
    if (heads.contains(*hk)) continue;
    const auto* slot = st.head(*hk);
    // Pending is the default, so a missing slot and a state not matched below both read as
    // pending.
    HeadEntry e = head::Pending{};
    if (slot != nullptr) {
      if (const auto* ready = std::get_if<store::HeadReady>(&slot->state)) {
        const auto id = head_id(*hk, ready->buffer->id());
        SampleRef kept;
        if (const auto old = heads_.find(*hk); old != heads_.end())
          if (const auto* o = std::get_if<head::Ready>(&old->second); o && o->buffer->id == id) kept = o->buffer;
        // A new wrapper is made only when no Ready entry with the same id existed, so an unchanged
        // head keeps its object across refreshes.
        if (!kept)
          kept = qor_graph::desc::SampleBuffer::shared(id, std::make_unique<Resident>(ready->buffer),
                                                       ready->buffer->sample_rate());
        e = head::Ready{std::move(kept)};
      } else if (const auto* over = std::get_if<store::HeadOverBudget>(&slot->state)) {
        e = head::OverBudget{over->needed};
      } else if (std::holds_alternative<store::HeadFailed>(slot->state)) {
        e = head::Failed{};
      }
    }
    heads.emplace(*hk, std::move(e));
  }
  heads_ = std::move(heads);
  requests_ = std::move(reqs);
}

std::optional<SampleEntry> StoreTable::entry(const BlobRef& blob) const {
  const auto key = blob_sha(blob);
  if (!key) return std::nullopt;
  const auto it = entries_.find(*key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// A bad path, an unknown request and a missing head all read as Pending, whereas entry() returns
// nullopt. The offset and length must equal those passed to refresh_heads.
HeadEntry StoreTable::head_entry(const BlobRef& blob, std::uint64_t offset, std::uint64_t length) const {
  const auto key = blob_sha(blob);
  if (!key) return head::Pending{};
  const auto rq = requests_.find(HeadRequest{*key, offset, length});
  if (rq == requests_.end()) return head::Pending{};
  const auto h = heads_.find(rq->second);
  if (h == heads_.end()) return head::Pending{};
  return h->second;
}

// Returns null both for an unknown key and for one whose entry is not streamed.
qor_audio::stream::SourceRef StoreTable::streamed(const Key& key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  const auto* s = std::get_if<entry::Streamed>(&it->second);
  return s ? s->source : nullptr;
}

}  // namespace qor_compile::samples
