#pragma once
// Stream readers of streamed clip nodes and their bindings across
// recompiles. `StreamedVoice` reads a stream ring that the audio store's
// stream thread fills, fading out over at most 144 frames when it runs dry
// and back in when data returns; `RenderVoice` reads the file directly for an
// offline render. `ClipBinder` decides after every compile which streams are
// kept and which reopened, and hands readers to the graph control.
//
// `StreamedVoice::render`, `seek`, `relocate`, `tag` and `position` are
// realtime: they touch only the ring's atomic words and the reader's own
// fields, and never allocate, lock or wait. Everything else is control
// thread (the binder) or render worker (`bind_render_readers`).

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qor_audio/store/store.hpp"
#include "qor_audio/stream/render_reader.hpp"
#include "qor_compile/ids.hpp"
#include "qor_compile/samples.hpp"
#include "qor_ffi/stream_ring.hpp"
#include "qor_graph/control.hpp"
#include "qor_graph/desc.hpp"

namespace qor_compile::streams {

/// The fade length and extra lead of every stream reader, in frames.
inline constexpr std::uint64_t kFadeFrames = 144;

class StreamedVoice final : public qor_graph::desc::StreamRead {
 public:
  enum class State : std::uint8_t { Playing, FadingOut, Silent, Fresh };
  explicit StreamedVoice(qor_ffi::handoff::StreamConsumer consumer) noexcept : c_(std::move(consumer)) {}

  std::string text() const override;
  /// Realtime: fills both planes; see the fade rules in the header comment.
  void render(std::span<float> left, std::span<float> right, qor_graph::desc::StreamMisses& misses) override;
  /// Realtime: takes epoch `tag` and serves from the current position under it.
  void relocate(std::uint16_t tag) override;
  std::uint64_t tag() const override { return c_.epoch(); }
  std::shared_ptr<void> into_any(std::unique_ptr<qor_graph::desc::StreamRead> self) override;
  /// Realtime: a new position; held while the stream thread has not followed the last one.
  void seek(qor_graph::FrameCount frame) override;
  qor_graph::FrameCount position() const override { return pending_ ? target_ : c_.position(); }

  State state() const noexcept { return state_; }
  qor_ffi::handoff::StreamConsumer take_consumer() noexcept { return std::move(c_); }

 private:
  qor_ffi::handoff::StreamConsumer c_;
  bool pending_ = false;
  std::uint64_t target_ = 0;
  State state_ = State::Fresh;
  float gain_ = 1.0f;
  std::uint64_t marker_ = 0;
  std::uint64_t fade_ = 0;
  bool judged_ = false;
  bool cut_ = false;
};

class RenderVoice final : public qor_graph::desc::StreamRead {
 public:
  explicit RenderVoice(qor_audio::stream::RenderReader r) : r_(std::move(r)) {}
  std::string text() const override { return r_.debug(); }
  void render(std::span<float> left, std::span<float> right, qor_graph::desc::StreamMisses&) override {
    r_.render(left, right);
  }
  void relocate(std::uint16_t) override {}
  std::uint64_t tag() const override { return 0; }
  std::shared_ptr<void> into_any(std::unique_ptr<qor_graph::desc::StreamRead> self) override;
  void seek(qor_graph::FrameCount frame) override { r_.seek(frame); }
  qor_graph::FrameCount position() const override { return r_.position(); }

 private:
  qor_audio::stream::RenderReader r_;
};

/// The audio store's stream calls as the binder makes them.
class StreamStore {
 public:
  virtual ~StreamStore() = default;
  virtual std::expected<qor_audio::store::OpenedStream, qor_audio::store::StreamOpenError> open(
      const samples::Key& key, qor_audio::stream::Region region, qor_graph::FrameCount start, bool placed) = 0;
  virtual void close(std::uint32_t id, std::optional<qor_audio::stream::RingReader> reader) = 0;
};

/// `StreamStore` over the audio store itself.
class StoreStreams final : public StreamStore {
 public:
  explicit StoreStreams(qor_audio::store::AudioStore& store) : store_(store) {}
  std::expected<qor_audio::store::OpenedStream, qor_audio::store::StreamOpenError> open(
      const samples::Key& key, qor_audio::stream::Region region, qor_graph::FrameCount start, bool placed) override {
    return store_.open_stream_as(key, region, start, placed);
  }
  void close(std::uint32_t id, std::optional<qor_audio::stream::RingReader> reader) override {
    store_.close_stream(id, std::move(reader));
  }

 private:
  qor_audio::store::AudioStore& store_;
};

/// The graph control's hand-over of stream readers to and from plans.
class StreamHost {
 public:
  virtual ~StreamHost() = default;
  /// Keeps the reader for the next plan; drops one it held under that id.
  virtual void provide_stream(std::uint32_t id, std::unique_ptr<qor_graph::desc::StreamRead> reader) = 0;
  /// The readers retired plans gave back since the last call.
  virtual std::vector<std::pair<std::uint32_t, std::unique_ptr<qor_graph::desc::StreamRead>>> take_returned() = 0;
  /// The reader waits outside every plan.
  virtual bool stream_waiting(std::uint32_t id) const = 0;
  virtual std::unique_ptr<qor_graph::desc::StreamRead> withdraw_stream(std::uint32_t id) = 0;
};

/// `StreamHost` over the graph control: stream ids are its reader keys.
class ControlStreams final : public StreamHost {
 public:
  explicit ControlStreams(qor_graph::control::Control& control) : control_(control) {}
  void provide_stream(std::uint32_t id, std::unique_ptr<qor_graph::desc::StreamRead> reader) override;
  std::vector<std::pair<std::uint32_t, std::unique_ptr<qor_graph::desc::StreamRead>>> take_returned() override;
  bool stream_waiting(std::uint32_t id) const override { return control_.stream_waiting(id); }
  std::unique_ptr<qor_graph::desc::StreamRead> withdraw_stream(std::uint32_t id) override {
    return control_.withdraw_stream(id);
  }

 private:
  qor_graph::control::Control& control_;
};

struct PlacedStream {
  samples::Key key{};
  std::uint64_t region_start = 0;
  std::uint32_t id = 0;
};
struct PlainStream {
  samples::Key key{};
  std::uint64_t region_start = 0, region_end = 0;
  std::uint8_t looping = 0;
  std::uint32_t id = 0;
};

struct Bound {
  std::optional<PlacedStream> placed;
  std::optional<PlainStream> plain;
  std::uint64_t first = 0;
  std::uint64_t start = 0;
};

struct BindResult {
  std::vector<std::pair<NodeId, qor_audio::store::StreamOpenError>> failures;
  std::size_t opened = 0;
  std::size_t queued_to_close = 0;
};

class ClipBinder {
 public:
  /// Control thread: binds every Clip node of the description, after a
  /// compile and before the plan is published. Nodes whose stream did not
  /// open turn silent and are listed.
  BindResult bind_keeping(qor_graph::desc::GraphDesc& g, StreamStore& store, StreamHost& host);
  /// Control thread: the same for a joined scene switch: the graph published
  /// at once, then the graph re-armed at the switch; a node of either keeps
  /// its stream, and so do the nodes of `keep` (what plays until the switch).
  BindResult bind_keeping(qor_graph::desc::GraphDesc& joined, qor_graph::desc::GraphDesc& next,
                          const std::set<NodeId>& keep, StreamStore& store, StreamHost& host);
  /// Marks the node whose placed stream has that id for a new stream at the next bind.
  bool rebind_stream(std::uint32_t id);
  /// Control thread: closes the streams no longer used; returns how many.
  std::size_t collect(StreamStore& store, StreamHost& host);
  const std::map<NodeId, Bound>& bound() const { return bound_; }
  const std::set<std::uint32_t>& to_close() const { return to_close_; }

 private:
  void bind_into(qor_graph::desc::GraphDesc& g, StreamStore& store, StreamHost& host, std::set<NodeId>& seen,
                 BindResult& out);
  /// Closes the streams of the nodes not seen.
  void prune(const std::set<NodeId>& seen, BindResult& out);

  std::map<NodeId, Bound> bound_;
  std::set<std::uint32_t> to_close_;
  std::set<NodeId> rebind_;
};

/// A render's streamed files: the source and chunk index of a content key.
class RenderStreams {
 public:
  virtual ~RenderStreams() = default;
  virtual std::optional<std::pair<qor_audio::stream::SourceRef, qor_audio::store::ChunkIndexRef>> stream(
      const samples::Key& key) const = 0;
};

struct RenderBinding {
  std::vector<std::pair<std::uint64_t, std::unique_ptr<RenderVoice>>> readers;
  std::vector<std::shared_ptr<qor_audio::stream::FailureCell>> failures;
};

/// Render worker: numbers the streamed clip nodes 1, 2, 3 … as their stream
/// keys and opens a render reader for each (a missing stream gets a failure
/// cell that holds `Io` NotFound).
RenderBinding bind_render_readers(qor_graph::desc::GraphDesc& g, const RenderStreams& streams);

/// The content key a streamed clip node carries.
samples::Key key_of(const qor_graph::desc::StreamWords& w);

}  // namespace qor_compile::streams
