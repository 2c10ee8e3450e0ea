// The stream thread "qor-audio-stream": fills every open stream ring from its
// file, least-buffered stream first, one whole chunk at a time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "qor_audio/decode/frames.hpp"
#include "qor_audio/stream/stream.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/files.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/thread_name.hpp"

namespace qor_audio::stream {

namespace {

using store::kChunkBytes;
namespace hf = qor_ffi::handoff;

// Both channels are bounded at these counts of messages.
constexpr std::size_t kCommandRoom = 1024;
constexpr std::size_t kReceiptRoom = 4096;
// Each scratch plane must hold the whole frames of one chunk plus one frame completed from the
// carry: kChunkBytes + 1 frames when a frame is one byte.
constexpr std::size_t kScratchFrames = 262146;
/// Frames after a reader's position at which a failed file's rings die.
constexpr std::uint64_t kKillLead = 144;

// Only Filling streams are served. Ended has published its end frame, and Idle has no position to
// read from.
enum class State { Filling, Ended, Idle };

// One open stream. clip_pos counts frames from rstart and keeps growing over loops; the modulo in
// serve brings it back into the region. carry holds the first carry_len bytes of a frame cut by a
// chunk's end, and carry_chunk is the chunk holding the rest. The object owns fd, so it can be
// moved but not copied.
struct Live {
  std::uint32_t id = 0;
  SourceRef src;
  FrameCount rstart = 0, rend = 0;
  bool looping = false, placed = false;
  FrameCount clip_pos = 0;
  std::array<std::uint8_t, decode::kMaxFrameBytes> carry{};
  std::size_t carry_len = 0;
  std::uint64_t carry_chunk = 0;
  hf::StreamProducer prod;
  store::ChunkIndexRef index;
  int fd = -1;
  State state = State::Idle;
  bool failed = false, waiting = false, primed_sent = false;
  std::optional<FrameCount> start0;
  std::uint64_t fb = 1;

  Live() = default;
  // The member defaults have set fd to -1 by now, so the assignment's close_file finds nothing to
  // close.
  Live(Live&& o) noexcept { *this = std::move(o); }
  Live& operator=(Live&& o) noexcept {
    if (this != &o) {
      close_file();
      id = o.id, src = std::move(o.src), rstart = o.rstart, rend = o.rend, looping = o.looping, placed = o.placed;
      clip_pos = o.clip_pos, carry = o.carry, carry_len = o.carry_len, carry_chunk = o.carry_chunk;
      // The source's fd becomes -1; otherwise its destructor would close the file this object goes
      // on reading.
      prod = std::move(o.prod), index = std::move(o.index), fd = std::exchange(o.fd, -1), state = o.state;
      failed = o.failed, waiting = o.waiting, primed_sent = o.primed_sent, start0 = o.start0, fb = o.fb;
    }
    return *this;
  }
  ~Live() { close_file(); }
  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  FrameCount length() const { return rend - rstart; }
  /// Sets the clip position; an empty region or a position past a
  /// non-looping region's end ends the stream.
  void set_position(FrameCount pos) {
    clip_pos = pos;
    carry_len = 0;
    state = State::Filling;
    // An empty region ends even a looping stream, which keeps serve from computing clip_pos % 0.
    if (length() == 0 || (!looping && pos >= length())) {
      state = State::Ended;
      prod.set_end(prod.position());
    }
  }
};

// After construction the members are used only from run, on the stream thread, so live_ needs no
// lock. Other threads reach it through the two channels and share only the atomic counters in
// stats_.
class Worker {
 public:
  Worker(chan::Receiver<StreamCmd> cmds, chan::Sender<StreamReceipt> receipts, std::shared_ptr<StreamStats> stats,
         store::Waker waker, std::function<void()> before_read)
      : cmds_(std::move(cmds)),
        receipts_(std::move(receipts)),
        stats_(std::move(stats)),
        waker_(std::move(waker)),
        before_read_(std::move(before_read)),
        read_(kChunkBytes),
        scratch_{std::vector<float>(kScratchFrames), std::vector<float>(kScratchFrames)} {}

  void run() {
    qor_ffi::os::set_thread_qos_user_interactive();
    for (;;) {
      try {
        if (!step()) return;
      } catch (...) {
        qor_ffi::crash_log::caught("audio.stream");
        // With the reader at frame 1000 the ring dies at 1144: RingReader plays what is buffered
        // up to there, then silence.
        for (auto& l : live_) l.prod.ring()->kill(l.prod.consumer_read() + kKillLead);
        live_.clear();
        send(RcLost{});
      }
    }
  }

 private:
  void send(StreamReceipt r) {
    if (receipts_.send(std::move(r)) && waker_ && *waker_) (*waker_)();
  }

  /// One pass of the loop; false when the command channel closed.
  bool step() {
    // Commands are drained before each chunk, so a close or a stop waits for at most one call of
    // serve.
    for (;;) {
      std::optional<StreamCmd> c;
      const auto st = cmds_.try_recv(c);
      if (st == chan::RecvStatus::Closed) return false;
      if (st != chan::RecvStatus::Got) break;
      command(std::move(*c));
    }
    // Nothing to fill: the next command is the only thing to wait for.
    if (stopped_ || live_.empty()) return wait(std::nullopt);
    bool any_waiting = false;
    for (auto& l : live_) {
      if (l.failed) continue;
      follow(l);
      any_waiting |= l.waiting;
    }
    std::size_t best = live_.size();
    std::uint64_t best_lead = 0;
    for (std::size_t i = 0; i < live_.size(); ++i) {
      Live& l = live_[i];
      if (l.state != State::Filling || l.failed) continue;
      // A chunk yields at most its whole frames plus one finished from the carry. A stream without
      // room for that many is passed over until its reader has moved on.
      if (l.prod.room() < kChunkBytes / l.fb + 1) continue;
      const std::uint64_t p = l.prod.position(), c = l.prod.consumer_read();
      // The reader may have run past the producer; the test keeps the unsigned difference from
      // wrapping and makes such a stream the most urgent, with lead 0.
      const std::uint64_t lead = p > c ? p - c : 0;
      if (best == live_.size() || lead < best_lead) best = i, best_lead = lead;
    }
    if (best == live_.size()) return wait(std::chrono::milliseconds(any_waiting ? 1 : 5));
    Live l = std::move(live_[best]);
    // The last stream fills the gap, so the order of live_ changes from pass to pass and nothing
    // may keep an index into it.
    if (best + 1 != live_.size()) live_[best] = std::move(live_.back());
    live_.pop_back();
    serve(l);
    live_.push_back(std::move(l));
    return true;
  }

  /// For a command, at most `d` (without a bound when none).
  bool wait(std::optional<std::chrono::milliseconds> d) {
    std::optional<StreamCmd> c;
    const auto st = d ? cmds_.recv_until(c, std::chrono::steady_clock::now() + *d) : cmds_.recv(c);
    if (st == chan::RecvStatus::Closed) return false;
    if (st == chan::RecvStatus::Got) command(std::move(*c));
    return true;
  }

  void command(StreamCmd c) {
    if (auto* o = std::get_if<CmdOpen>(&c)) {
      Live l;
      l.id = o->id;
      l.src = o->source;
      const auto& h = l.src->header();
      // The region is cut to the file, end first, so rstart never exceeds rend and length() cannot
      // wrap. In a file of 120 frames, 50..200 becomes 50..120 and 150..200 becomes the empty
      // 120..120.
      l.rend = std::min(o->region.end, h.frames);
      l.rstart = std::min(o->region.start, l.rend);
      l.looping = o->region.looping;
      l.placed = o->placed;
      l.prod = std::move(o->producer);
      l.index = o->index;
      l.fb = std::max<std::uint64_t>(h.fmt.frame_bytes(), 1);
      l.start0 = o->start;
      l.fd = ::open(l.src->path().c_str(), O_RDONLY | O_CLOEXEC);
      if (l.fd < 0) {
        // errno is read first, before another call can overwrite it.
        const IoKind k = io_kind_of_errno(errno);
        l.prod.ring()->kill(l.prod.position());
        l.failed = true;
        send(RcFailed{l.src->key(), l.id, k});
      } else {
        qor_ffi::os::set_nocache(l.fd, true);
        start_epoch(l, o->start);
      }
      // A failed stream is kept too, skipped by step until its CmdClose. After a stop the stream
      // is dropped here, and its destructor closes the file.
      if (!stopped_) live_.push_back(std::move(l));
    } else if (auto* ix = std::get_if<CmdIndex>(&c)) {
      // Several streams may play the same source; each takes the index and checks its chunks from
      // the next read on.
      for (auto& l : live_)
        if (l.src->key() == ix->key) l.index = ix->index;
    } else if (auto* cl = std::get_if<CmdClose>(&c)) {
      std::erase_if(live_, [&](const Live& l) { return l.id == cl->id; });
    } else if (auto* rt = std::get_if<CmdRetire>(&c)) {
      const auto& ring = rt->handles.ring;
      // Size and wiring are read before the handles are reset, since the reset drops this
      // reference to the ring. For example, 96000 frames of 2 channels give 768000 bytes.
      const bool wired = ring && ring->is_wired();
      const ByteCount bytes = ring ? ring->frames() * ring->channels() * 4 : 0;
      rt->handles = RingHandles{};
      send(RcFreed{wired, bytes});
    } else {
      // The thread runs on after a stop, still answering CmdRetire, until the command channel
      // closes.
      stopped_ = true;
      live_.clear();
    }
  }

  void start_epoch(Live& l, std::optional<FrameCount> start) {
    l.waiting = false;
    if (start) l.set_position(*start);
    else l.state = State::Idle;
  }

  void follow(Live& l) {
    if (auto ep = l.prod.follow_epoch()) {
      // Each epoch gets its own RcPrimed.
      l.primed_sent = false;
      if (l.placed) {
        l.set_position(ep->pos);
      } else if (ep->epoch == 0) {
        start_epoch(l, l.start0);
      } else {
        l.waiting = true;
        l.state = State::Idle;
      }
    }
    if (l.state == State::Filling) {
      const std::uint64_t c = l.prod.consumer_read(), p = l.prod.position();
      // The reader advances through silence when the ring is dry, so it can overtake the producer.
      // Filling resumes 0.02 s ahead of it, and clip_pos moves by the same number of frames to
      // keep the clip in time. At 48000 Hz with p = 1000 and c = 1500 the target is frame 2460,
      // 1460 further on.
      if (c > p) {
        const std::uint64_t ahead = static_cast<std::uint64_t>(std::floor(0.02 * l.src->header().fmt.sample_rate));
        const std::uint64_t before = l.prod.position();
        l.prod.skip_to(c + ahead);
        l.clip_pos += l.prod.position() - before;
        l.carry_len = 0;
        if (!l.looping && l.clip_pos >= l.length()) {
          l.state = State::Ended;
          l.prod.set_end(l.prod.position());
        }
      }
    }
  }

  void fail(Live& l, StreamReceipt r) {
    // Killing at the producer's position lets the frames already pushed play out first.
    l.prod.ring()->kill(l.prod.position());
    l.failed = true;
    send(std::move(r));
  }

  void serve(Live& l) {
    const decode::Header& h = l.src->header();
    const std::uint64_t len = l.length();
    const std::uint64_t clip_frame = l.looping ? l.clip_pos % len : l.clip_pos;
    // The carried bytes are already held, so reading starts behind them. If a chunk were 1000
    // bytes, with data at 44 and 6-byte frames, the first chunk would give 159 frames and carry 2
    // bytes; the next offset is 44 + 954 + 2 = 1000, the start of chunk 1.
    const std::uint64_t offset = h.data_offset + (l.rstart + clip_frame) * l.fb + l.carry_len;
    const std::uint64_t chunk = offset / kChunkBytes;
    // A carry that doesn't continue in this chunk is dropped; the next pass reads again from the
    // frame's first byte.
    if (l.carry_len > 0 && l.carry_chunk != chunk) {
      l.carry_len = 0;
      return;
    }
    const std::uint64_t cstart = chunk * kChunkBytes;
    const std::uint64_t file_len = l.src->file_len();
    const std::uint64_t cend = std::min(cstart + kChunkBytes, file_len);
    if (cend <= cstart) return fail(l, RcFailed{l.src->key(), l.id, IoKind::UnexpectedEof});
    if (before_read_) before_read_();
    // The clock starts after the hook, so its time stays out of the read latency.
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t got = 0;
    const std::size_t want = static_cast<std::size_t>(cend - cstart);
    // pread may return less than asked, so the loop goes on until the chunk is whole. A return of
    // 0 before that means the file is now shorter than file_len.
    while (got < want) {
      const ssize_t n = ::pread(l.fd, read_.data() + got, want - got, static_cast<off_t>(cstart + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(l, RcFailed{l.src->key(), l.id, io_kind_of_errno(errno)});
      if (n == 0) return fail(l, RcFailed{l.src->key(), l.id, IoKind::UnexpectedEof});
      got += static_cast<std::size_t>(n);
    }
    stats_->record(static_cast<std::uint64_t>((std::chrono::steady_clock::now() - t0).count()), want);
    const std::span<const std::uint8_t> bytes(read_.data(), want);
    if (l.index) {
      // The check covers the whole chunk and comes before decoding, so no frame of a chunk that
      // fails it reaches the ring.
      if (!l.index->check(chunk, bytes)) return fail(l, RcCorrupt{l.src->key(), l.id, chunk});
      stats_->chunks_verified.fetch_add(1);
    } else {
      stats_->chunks_unverified.fetch_add(1);
    }
    const std::uint64_t region_end = h.data_offset + l.rend * l.fb;
    // Decoding stops at the chunk's end, the data's end or the region's end, whichever comes
    // first.
    const std::uint64_t stop = std::min({cend, h.data_offset + h.data_bytes, region_end});
    std::uint64_t from = offset - cstart;
    const std::uint64_t to = stop > cstart ? stop - cstart : 0;
    const std::size_t planes = l.src->channels();
    std::size_t n = 0;
    const auto decode_into = [&](std::span<const std::uint8_t> b, std::size_t at, std::size_t frames) {
      // There are two scratch planes, so the source may have at most two channels. `at` leaves
      // slot 0 to the frame completed from the carry.
      std::array<std::span<float>, 2> out = {std::span(scratch_[0]).subspan(at, frames),
                                             std::span(scratch_[1]).subspan(at, frames)};
      decode::decode_frames(h.fmt, b, std::span(out.data(), planes));
    };
    if (l.carry_len > 0) {
      const std::size_t need = l.fb - l.carry_len;
      if (to < from || to - from < need) {
        l.carry_len = 0;
        return;
      }
      std::memcpy(l.carry.data() + l.carry_len, bytes.data() + from, need);
      decode_into(std::span(l.carry.data(), l.fb), 0, 1);
      n = 1;
      from += need;
      l.carry_len = 0;
    }
    if (to > from) {
      const std::size_t whole = static_cast<std::size_t>((to - from) / l.fb);
      decode_into(bytes.subspan(from, whole * l.fb), n, whole);
      n += whole;
      const std::size_t rest = static_cast<std::size_t>((to - from) - whole * l.fb);
      // Leftover bytes are kept only when the chunk's end cut the frame; at the end of the data or
      // region no remainder follows.
      if (rest > 0 && stop == cend) {
        std::memcpy(l.carry.data(), bytes.data() + from + whole * l.fb, rest);
        l.carry_len = rest;
        l.carry_chunk = chunk + 1;
      }
    }
    // The region's last frame has been decoded. A looping stream only drops its carry: with 1000
    // frames in the region, clip_pos 2000 wraps to frame 0 on the next pass.
    if (clip_frame + n >= len) {
      l.carry_len = 0;
      if (!l.looping) {
        l.state = State::Ended;
        // The end is published before the last frames are pushed. Otherwise the reader could drain
        // them, not yet know the end, and count a late block.
        l.prod.set_end(l.prod.position() + n);
      }
    }
    l.clip_pos += n;
    // The reader has sought elsewhere during the read, so these frames belong to an old position.
    // clip_pos needs no repair, as follow sets it from the new epoch.
    if (l.placed && l.prod.ring()->consumer_epoch().epoch != l.prod.epoch()) return;
    std::array<std::span<const float>, 2> out = {std::span<const float>(scratch_[0]).first(n),
                                                 std::span<const float>(scratch_[1]).first(n)};
    const std::uint64_t pushed = l.prod.push(std::span(out.data(), planes));
    if (pushed < n) {
      // Frames the ring didn't take are read again: with n = 100 and 60 pushed, clip_pos goes back
      // by 40. The carry belonged to the bytes after them, so it goes too.
      l.clip_pos -= n - pushed;
      l.carry_len = 0;
    }
    if (!l.primed_sent) {
      const std::uint64_t p = l.prod.position(), c = l.prod.consumer_read();
      // Primed means one chunk's worth of frames lies ahead of the reader, or the clip ended
      // before that much existed.
      if ((p > c && p - c >= kChunkBytes / l.fb + 1) || l.state == State::Ended) {
        l.primed_sent = true;
        send(RcPrimed{l.id, l.prod.epoch()});
      }
    }
  }

  chan::Receiver<StreamCmd> cmds_;
  chan::Sender<StreamReceipt> receipts_;
  std::shared_ptr<StreamStats> stats_;
  store::Waker waker_;
  std::function<void()> before_read_;
  std::vector<std::uint8_t> read_;
  std::array<std::vector<float>, 2> scratch_;
  std::vector<Live> live_;
  bool stopped_ = false;
};

}  // namespace

std::uint64_t ring_frames(std::uint64_t frame_bytes, double rate) noexcept {
  const double two = std::ceil(2.0 * rate);
  const std::uint64_t secs = std::max<std::uint64_t>(static_cast<std::uint64_t>(two), 1);
  // The second term is twice the room step asks for, so a slow rate with small frames still leaves
  // space for one chunk while another is unread. At 48000 Hz the first term is 96000 frames.
  return std::max(secs, 2 * (kChunkBytes / std::max<std::uint64_t>(frame_bytes, 1)) + 2);
}

void StreamStats::record(std::uint64_t ns, std::uint64_t bytes) noexcept {
  std::uint64_t cur = longest_read_ns.load();
  // A failed exchange reloads cur, so the loop ends once this thread has stored its maximum or
  // another has stored a larger one.
  while (ns > cur && !longest_read_ns.compare_exchange_weak(cur, ns)) {
  }
  const std::uint64_t us = std::max<std::uint64_t>(ns / 1000, 1);
  // Bucket k counts reads of 2^k up to 2^(k+1) microseconds, with bucket 31 open-ended. 1,500,000
  // ns is 1500 µs, whose bit width is 11, so it lands in bucket 10; anything below 2 µs lands in
  // bucket 0.
  const unsigned bucket = std::min(31u, static_cast<unsigned>(std::bit_width(us) - 1));
  latency_buckets[bucket].fetch_add(1);
  reads.fetch_add(1);
  bytes_read.fetch_add(bytes);
}

StreamThread StreamThread::start(store::Waker waker, std::function<void()> before_read) {
  StreamThread t;
  auto [cmd_tx, cmd_rx] = chan::bounded<StreamCmd>(kCommandRoom);
  auto [rc_tx, rc_rx] = chan::bounded<StreamReceipt>(kReceiptRoom);
  t.commands_ = std::move(cmd_tx);
  t.receipts_ = std::move(rc_rx);
  t.stats_ = std::make_shared<StreamStats>();
  auto worker = std::make_shared<Worker>(std::move(cmd_rx), std::move(rc_tx), t.stats_, std::move(waker),
                                         std::move(before_read));
  t.thread_ = qor_ffi::os::start_thread("qor-audio-stream", [worker]() mutable {
    worker->run();
    // The thread lets go of the worker as soon as run returns, without waiting for the closure to
    // be destroyed.
    worker.reset();
  });
  return t;
}

void StreamThread::join() {
  // The sender must go before the join: run returns only once the command channel is closed, so
  // joining first would wait forever.
  commands_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qor_audio::stream
