#pragma once
// What the compile may use for a blob: resident decoded data, a streamed
// file, nothing yet, or nothing at all; and for a streamed clip, the resident
// head that covers its first seconds. The compile never talks to the audio
// store: the playback driver snapshots the store into a `StoreTable` on the
// control thread before each compile, so one compile sees one state.
//
// Control thread only (the tables and sources); the shared payloads are
// immutable and may be read anywhere, the realtime side reading resident
// data through `Resident`.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "qor_audio/store/store.hpp"
#include "qor_audio/stream/stream.hpp"
#include "qor_graph/desc.hpp"
#include "qor_model/document/blob_ref.hpp"

namespace qor_compile::samples {

using Key = std::array<std::uint8_t, 32>;
using qor_graph::desc::SampleRef;
using qor_model::types::BlobRef;

namespace entry {
struct Resident { SampleRef buffer; };
struct Unavailable {};
struct Streamed { qor_audio::stream::SourceRef source; };
}  // namespace entry
/// One answer for a blob; none at all means the table does not know it yet.
using SampleEntry = std::variant<entry::Resident, entry::Unavailable, entry::Streamed>;

namespace head {
struct Ready { SampleRef buffer; };
struct Pending {};
struct OverBudget { std::uint64_t bytes = 0; };
struct Failed {};
}  // namespace head
using HeadEntry = std::variant<head::Ready, head::Pending, head::OverBudget, head::Failed>;

/// The compile's view of sample data.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual std::optional<SampleEntry> entry(const BlobRef& blob) const = 0;
  /// The head of a clip `offset` frames into the file lasting `length` frames.
  virtual HeadEntry head(const BlobRef& blob, std::uint64_t offset, std::uint64_t length) const = 0;
};

/// The 32 bytes of the 64 lower-case hexadecimal digits between the path's
/// first "/" and the first "." after it; none for anything else.
std::optional<Key> blob_sha(const BlobRef& blob);
std::optional<Key> blob_sha(std::string_view path);

/// The graph's view of one resident store buffer.
class Resident final : public qor_graph::desc::SampleData {
 public:
  explicit Resident(qor_audio::store::BufferRef buf) : buf_(std::move(buf)) {}
  std::string text() const override;
  qor_graph::ChannelCount channels() const override { return static_cast<qor_graph::ChannelCount>(buf_->channels()); }
  qor_graph::FrameCount frames() const override { return buf_->frames(); }
  std::span<const float> channel(qor_graph::ChannelCount k) const override { return buf_->channel(k); }
  bool is_wired() const override { return buf_->is_wired(); }
  const qor_audio::store::BufferRef& buffer() const { return buf_; }

 private:
  qor_audio::store::BufferRef buf_;
};

/// A sample buffer over a store buffer, with the buffer's id and rate.
SampleRef shared_resident(const qor_audio::store::BufferRef& buf);
/// The id of a head's buffer: never the id of another head of the same file,
/// nor of the whole file.
std::uint64_t head_id(const qor_audio::store::HeadKey& key, std::uint64_t buffer_id);

/// Answers fixed when made, keyed by the reference's whole path text. No heads.
class FixedTable final : public SampleSource {
 public:
  FixedTable() = default;
  explicit FixedTable(std::map<std::string, SampleEntry> entries) : entries_(std::move(entries)) {}
  std::optional<SampleEntry> entry(const BlobRef& blob) const override;
  HeadEntry head(const BlobRef&, std::uint64_t, std::uint64_t) const override { return head::Pending{}; }

 private:
  std::map<std::string, SampleEntry> entries_;
};

/// Counts of one `refresh`.
struct Refreshed {
  std::size_t made = 0;
  std::size_t not_held = 0;
  std::size_t streamed = 0;
};

/// A head request: (content key, clip offset, clip length).
using HeadRequest = std::tuple<Key, std::uint64_t, std::uint64_t>;

/// A snapshot of the audio store.
class StoreTable final : public SampleSource {
 public:
  /// Control thread: rebuilds the entries from the store, keeping the shared
  /// buffer of every resident blob whose buffer did not change.
  Refreshed refresh(const qor_audio::store::AudioStore& store, std::span<const BlobRef> blobs);
  Refreshed refresh(const qor_audio::store::AudioStore& store, const std::set<BlobRef>& blobs);
  /// Control thread: rebuilds the heads, after `refresh`.
  void refresh_heads(const qor_audio::store::AudioStore& store, std::span<const HeadRequest> requests);

  std::optional<SampleEntry> entry(const BlobRef& blob) const override;
  HeadEntry head(const BlobRef& blob, std::uint64_t offset, std::uint64_t length) const override {
    return head_entry(blob, offset, length);
  }
  HeadEntry head_entry(const BlobRef& blob, std::uint64_t offset, std::uint64_t length) const;
  qor_audio::stream::SourceRef streamed(const Key& key) const;

 private:
  std::map<Key, SampleEntry> entries_;
  std::map<qor_audio::store::HeadKey, HeadEntry> heads_;
  std::map<HeadRequest, qor_audio::store::HeadKey> requests_;
};

}  // namespace qor_compile::samples
