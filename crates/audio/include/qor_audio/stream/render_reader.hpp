#pragma once
// Uncached, checked reads of a streamed file for offline renders. A render
// runs faster or slower than real time, so its streamed clips read their
// files directly, synchronously, on the render thread; every chunk read is
// checked against the file's chunk index. The first failure is kept in a
// shared cell and the clip plays silence from then on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor_audio/stream/stream.hpp"

namespace qor_audio::stream {

/// Why a render read failed.
struct RenderReadError {
  enum class Code : std::uint8_t { Io, Corrupt, Realtime };
  Code code = Code::Io;
  IoKind kind = IoKind::Other;
  std::uint64_t chunk = 0;
  /// `Io(NotFound)`, `Corrupt { chunk: 3 }`, `Realtime`.
  std::string debug() const;
  bool operator==(const RenderReadError&) const = default;
};

/// A cell set at most once; any thread may read it after the render.
class FailureCell {
 public:
  /// Keeps `e` unless a failure is already held.
  void set(const RenderReadError& e) noexcept;
  std::optional<RenderReadError> get() const noexcept;

 private:
  std::atomic<int> state_{0};  // 0 empty, 1 being written, 2 set
  RenderReadError value_;
};

/// Render thread: marks the calling thread as an offline render thread.
void mark_render_thread() noexcept;

class RenderReader {
 public:
  /// Render thread: opens the source's file without caching and allocates
  /// the buffers; a file that does not open is an `Io` failure in the cell
  /// at once, and the reader renders silence.
  static RenderReader open(SourceRef source, store::ChunkIndexRef index, FrameCount start);

  /// Render thread: fills min(left, right) frames from the position and
  /// advances by that many.
  void render(std::span<float> left, std::span<float> right);
  void seek(FrameCount pos) noexcept { pos_ = pos; }
  FrameCount position() const noexcept { return pos_; }
  const std::shared_ptr<FailureCell>& failure() const noexcept { return cell_; }
  /// `RenderReader { pos: .., failed: .. }`.
  std::string debug() const;

  RenderReader(RenderReader&&) noexcept;
  RenderReader& operator=(RenderReader&&) noexcept;
  ~RenderReader();

 private:
  RenderReader() = default;
  bool refill(FrameCount reader_frame);

  std::array<std::vector<float>, 2> planes_;
  std::vector<std::uint8_t> read_;
  std::vector<std::uint8_t> chunk_;
  SourceRef src_;
  store::ChunkIndexRef index_;
  std::shared_ptr<FailureCell> cell_;
  FrameCount start_ = 0;
  FrameCount pos_ = 0;
  FrameCount cache_first_ = 0, cache_len_ = 0;
  int fd_ = -1;
};

}  // namespace qor_audio::stream
