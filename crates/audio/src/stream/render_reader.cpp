/*
 * Streams a file from disk into two float planes on a thread marked for rendering. render copies
 * out of a cache of decoded frames, and refill replaces that cache by reading whole chunks,
 * checking them against the index and decoding them. The first failure is stored in a FailureCell
 * and stops further reading; render then delivers silence while its position still advances.
 */
#include "qor_audio/stream/render_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qor_audio/decode/frames.hpp"
#include "qor_ffi/files.hpp"

namespace qor_audio::stream {

namespace {

using store::kChunkBytes;
constexpr std::uint64_t kRefillBytes = 1u << 20;
thread_local bool t_render_thread = false;

}  // namespace

std::string RenderReadError::debug() const {
  switch (code) {
    case Code::Io: return "Io(" + std::string(io_kind_name(kind)) + ")";
    case Code::Corrupt: return "Corrupt { chunk: " + std::to_string(chunk) + " }";
    case Code::Realtime: return "Realtime";
  }
  return "Realtime";
}

// state_ is 0 when empty, 1 while value_ is being written and 2 once it can be read. The exchange
// lets one caller through, so the first failure stays. The release store pairs with the acquire
// load in get, which therefore sees nothing or a complete value.
void FailureCell::set(const RenderReadError& e) noexcept {
  int empty = 0;
  if (!state_.compare_exchange_strong(empty, 1)) return;
  value_ = e;
  state_.store(2, std::memory_order_release);
}

std::optional<RenderReadError> FailureCell::get() const noexcept {
  if (state_.load(std::memory_order_acquire) != 2) return std::nullopt;
  return value_;
}

void mark_render_thread() noexcept { t_render_thread = true; }

RenderReader RenderReader::open(SourceRef source, store::ChunkIndexRef index, FrameCount start) {
  RenderReader r;
  const std::uint64_t fb = std::max<std::uint64_t>(source->header().fmt.frame_bytes(), 1);
  // With 6-byte frames this is 1048576 / 6 + 1 = 174763 frames. The bytes of one refill then fit
  // into the reserve of read_, so its assign need not allocate.
  const std::size_t cap = static_cast<std::size_t>(kRefillBytes / fb + 1);
  r.planes_ = {std::vector<float>(cap), std::vector<float>(cap)};
  r.read_.reserve(1572864);
  r.chunk_.resize(kChunkBytes);
  r.src_ = std::move(source);
  r.index_ = std::move(index);
  r.cell_ = std::make_shared<FailureCell>();
  r.start_ = start;
  r.fd_ = ::open(r.src_->path().c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open still returns a reader, with the error waiting in the cell.
  if (r.fd_ < 0) r.cell_->set({RenderReadError::Code::Io, io_kind_of_errno(errno)});
  else qor_ffi::os::set_nocache(r.fd_, true);
  return r;
}

// The assignment closes any fd_ that is not negative, so fd_ must start out negative.
RenderReader::RenderReader(RenderReader&& o) noexcept { *this = std::move(o); }

RenderReader& RenderReader::operator=(RenderReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    planes_ = std::move(o.planes_);
    read_ = std::move(o.read_);
    chunk_ = std::move(o.chunk_);
    src_ = std::move(o.src_);
    index_ = std::move(o.index_);
    cell_ = std::move(o.cell_);
    start_ = o.start_, pos_ = o.pos_, cache_first_ = o.cache_first_, cache_len_ = o.cache_len_;
    // Leaves -1 behind, or both destructors would close the same descriptor.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

RenderReader::~RenderReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RenderReader::debug() const {
  // cell_ is null in a reader that was moved from.
  const auto f = cell_ ? cell_->get() : std::nullopt;
  return "RenderReader { pos: " + std::to_string(pos_) + ", failed: " + (f ? "Some(" + f->debug() + ")" : "None") + " }";
}

// Expects start_ + reader_frame to lie below the header's frame count, as render checks; otherwise
// the subtraction for frames would wrap. With start_ 1000, reader_frame 500, 4-byte frames and
// data_offset 44, lo is 6044.
bool RenderReader::refill(FrameCount reader_frame) {
  const decode::Header& h = src_->header();
  const std::uint64_t fb = std::max<std::uint64_t>(h.fmt.frame_bytes(), 1);
  const std::uint64_t file_frame = start_ + reader_frame;
  const std::uint64_t frames = std::min<std::uint64_t>(h.frames - file_frame, planes_[0].size());
  const std::uint64_t lo = h.data_offset + file_frame * fb;
  const std::uint64_t hi = std::min({lo + frames * fb, h.data_offset + h.data_bytes, src_->file_len()});
  read_.assign(hi > lo ? hi - lo : 0, 0);
  for (std::uint64_t c = lo / kChunkBytes; c * kChunkBytes < hi; ++c) {
    const std::uint64_t cs = c * kChunkBytes;
    const std::size_t len = static_cast<std::size_t>(std::min(cs + kChunkBytes, src_->file_len()) - cs);
    std::size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(fd_, chunk_.data() + got, len - got, static_cast<off_t>(cs + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return cell_->set({RenderReadError::Code::Io, io_kind_of_errno(errno)}), false;
      if (n == 0) return cell_->set({RenderReadError::Code::Io, IoKind::UnexpectedEof}), false;
      got += static_cast<std::size_t>(n);
    }
    // Checked before any byte is copied out of the chunk. A missing index counts as Corrupt, so
    // the stream can't play without one.
    if (!index_ || !index_->check(c, std::span(chunk_.data(), len)))
      return cell_->set({RenderReadError::Code::Corrupt, IoKind::Other, c}), false;
    const std::uint64_t from = std::max(cs, lo), to = std::min(cs + len, hi);
    if (to > from) std::memcpy(read_.data() + (from - lo), chunk_.data() + (from - cs), to - from);
  }
  const std::size_t kept = std::min<std::size_t>(h.fmt.channels, 2);
  std::span<float> out[2] = {planes_[0], planes_[1]};
  decode::decode_frames(h.fmt, read_, std::span(out, kept));
  const std::uint64_t decoded = read_.size() / fb;
  if (decoded == 0) return cell_->set({RenderReadError::Code::Io, IoKind::UnexpectedEof}), false;
  // Mono plays on both sides.
  if (kept == 1) std::copy_n(planes_[0].begin(), decoded, planes_[1].begin());
  // Set last, so a refill that fails earlier leaves the old cache range in place.
  cache_first_ = reader_frame;
  cache_len_ = decoded;
  return true;
}

void RenderReader::render(std::span<float> left, std::span<float> right) {
  const std::size_t n = std::min(left.size(), right.size());
  // On an unmarked thread this failure ends the loop below before any read, so the output is
  // silent.
  if (!t_render_thread) cell_->set({RenderReadError::Code::Realtime});
  std::size_t written = 0;
  while (written < n) {
    const FrameCount frame = pos_ + written;
    if (cell_->get() || start_ + frame >= src_->header().frames) break;
    if (frame < cache_first_ || frame >= cache_first_ + cache_len_) {
      if (!refill(frame)) break;
    }
    const std::size_t at = static_cast<std::size_t>(frame - cache_first_);
    // A call may span two refills: with 174763 cached frames, position 174500 and n 512, it takes
    // 263 frames, refills and takes 249.
    const std::size_t take = std::min<std::size_t>(cache_len_ - at, n - written);
    std::copy_n(planes_[0].begin() + at, take, left.begin() + written);
    std::copy_n(planes_[1].begin() + at, take, right.begin() + written);
    written += take;
  }
  std::fill(left.begin() + written, left.begin() + n, 0.0f);
  std::fill(right.begin() + written, right.begin() + n, 0.0f);
  // Moves by n even when silence was written, so the position keeps pace with the output.
  pos_ += n;
}

}  // namespace qor_audio::stream
