/*
 * Cuts a take's captured audio into numbered .wav.tmp chunk files and hands closed chunks to the
 * finaliser. A turn drains the rings into one batch, resolves boundary marks against the block
 * times gathered on the way, then places the frames, changing chunk where a mark lands. position_,
 * the frame count of the whole take, ties marks, chunks and drift together. A chunk closed by a
 * mark is held until its successor has opened or the take ends, so a held chunk and a current one
 * do not stay side by side. Once end_reason_ is set, pumping just drains and discards.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include <fmt/core.h>

#include "qor_capture/journal.hpp"
#include "qor_capture/recover.hpp"
#include "qor_capture/sync.hpp"
#include "qor_capture/take.hpp"

namespace qor_capture::take {

namespace {

constexpr std::size_t kZeroSamples = 1024;
const std::array<float, kZeroSamples> kZeros{};
constexpr std::string_view kEnded = "the take has ended";
constexpr std::string_view kGoneText = "the finalizer thread is gone: the .tmp is left for recovery";
constexpr std::string_view kBacklogText =
    "the finalize backlog is full (the disk is too slow): the .tmp is left for recovery";
constexpr unsigned kMaxSuffix = 999;

IoError ended_error() { return IoError::named(IoKind::Other, std::string(kEnded)); }

// lstat does not follow links, so a dangling symlink still counts as a taken name.
bool exists_nofollow(const Path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// A name is free when neither the .wav nor its .tmp exists, so a .tmp left for recovery is not
// reused. With base.wav and base-2.wav.tmp present, the answer is base-3.wav; after base-999 it
// gives up with EEXIST.
IoResult<Path> free_candidate(const Path& folder, const std::string& base) {
  for (unsigned n = 1; n <= kMaxSuffix; ++n) {
    const Path c = folder / (n == 1 ? fmt::format("{}.wav", base) : fmt::format("{}-{}.wav", base, n));
    if (!exists_nofollow(c) && !exists_nofollow(Path(c.string() + ".tmp"))) return c;
  }
  return std::unexpected(IoError::os(EEXIST));
}

}  // namespace

// Code 0 with a message tells a folder_check refusal apart from a permission error that carries an
// OS code.
std::optional<std::string> DirRefused::of(const IoError& e) {
  if (e.kind == IoKind::PermissionDenied && e.code == 0 && !e.message.empty()) return e.message;
  return std::nullopt;
}

TakeWriter::TakeWriter(TakeOptions opt, const FinalizerHandle& fin, inflight::Journal journal)
    : opt_(std::move(opt)),
      format_{opt_.rate, opt_.channels, opt_.sample},
      assembler_(opt_.take_id, opt_.channels),
      mapper_(static_cast<double>(opt_.rate)),
      failed_(std::make_shared<std::atomic<bool>>(false)),
      fin_(fin),
      journal_(std::move(journal)) {
  // A quarter second of frames: 12000 at 48000 Hz, or 24000 floats in stereo. The floor of 1 keeps
  // the modulo in tail_push and tail_last away from zero.
  tail_cap_ = std::max<std::size_t>(opt_.rate / 4, 1);
  tail_.assign(tail_cap_ * opt_.channels, 0.0f);
  volume_ = recover::volume_identity(opt_.output_dir);
}

TakeWriter::~TakeWriter() = default;

IoResult<TakeWriter> TakeWriter::open_with(TakeOptions options, const FinalizerHandle& finalizer,
                                           inflight::Journal journal) {
  if (options.folder_check) {
    if (auto refusal = options.folder_check(options.output_dir)) return std::unexpected(DirRefused::error(*refusal));
  }
  struct stat st{};
  if (::stat(options.output_dir.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError{IoKind::NotADirectory, ENOTDIR, "outputDir"});
  const wav::WavFormat f{options.rate, options.channels, options.sample};
  // Tested before the writer is built, because its arithmetic divides by the rate and the channel
  // count.
  if (!f.valid()) return std::unexpected(IoError::os(EINVAL));
  if (auto r = inflight::ready(journal); !r) return std::unexpected(r.error());
  // The first file is made now: a take whose file cannot be made is refused
  // at its start instead of failing silently at its first audio.
  TakeWriter w(std::move(options), finalizer, std::move(journal));
  // This chunk starts with reached_ still false; if the take ends before a frame is appended,
  // discard_unreached deletes it again.
  if (auto r = w.open_chunk(); !r) return std::unexpected(r.error());
  return w;
}

std::optional<Path> TakeWriter::current_tmp() const {
  if (!current_) return std::nullopt;
  return current_->tmp;
}

// A negative host time is stored as kNoTime with value 0. resolve_marks has nothing to map for
// such a mark and cuts at the position reached when it gets to it.
void TakeWriter::mark(std::uint64_t value, HostNs host_ns) noexcept {
  mapper_.mark(boundary::Mark{host_ns < 0 ? 0 : value, host_ns < 0 ? kNoTime : host_ns});
}

// future_ holds a mark already popped from the mapper, so emptying the mapper alone would leave
// one cut pending.
void TakeWriter::clear_marks() noexcept {
  while (mapper_.front_mark()) mapper_.pop_mark();
  future_.reset();
}

// The product is formed in 128 bits so large tick counts do not wrap, and the result saturates at
// the 64-bit maximum. With a 125/3 timebase, 24 ticks give 1000 ns. A zero denominator passes
// ticks through unchanged.
std::uint64_t TakeWriter::to_ns(std::uint64_t ticks) const noexcept {
  if (opt_.timebase_den == 0) return ticks;
  const unsigned __int128 v = static_cast<unsigned __int128>(ticks) * opt_.timebase_num / opt_.timebase_den;
  return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(v);
}

void TakeWriter::drain_discard(cap::CaptureConsumer& rings) {
  (void)assembler_.drain(rings, [](const qor_graph::input::Piece&) {});
}

// ------------------------------------------------------------------ turns

void TakeWriter::pump(cap::CaptureConsumer& rings, Clock::time_point now) {
  if (ended()) {
    drain_discard(rings);
    return;
  }
  inflight::GateScope scope(journal_.gate);
  if (journal_.gate && journal_.gate->closed()) {
    abandon();
    drain_discard(rings);
    return;
  }
  turn(rings, now);
  // A turn can end the take before it has drained anything, as with failed_, so the rings are
  // emptied here as well.
  if (ended()) drain_discard(rings);
}

void TakeWriter::turn(cap::CaptureConsumer& rings, Clock::time_point now) {
  // The flag is shared with the SyncDir jobs from open_chunk, so a failure raised there ends the
  // take at the next turn.
  if (failed_->load(std::memory_order_acquire)) {
    end(kEndIoError);
    return;
  }
  batch_.clear();
  segments_.clear();
  (void)assembler_.drain_observed(
      rings,
      [this](const qor_graph::input::Piece& p) {
        if (p.kind == qor_graph::input::Piece::Kind::Gap) {
          segments_.push_back(Segment{true, 0, p.frames});
          return;
        }
        // Kept as an offset, not a pointer, since a later insert may reallocate batch_.
        const std::size_t at = batch_.size();
        batch_.insert(batch_.end(), p.samples.begin(), p.samples.end());
        // Adjacent audio pieces merge: two of 512 frames become one segment of 1024. A gap adds no
        // samples to batch_, so the audio on either side of it gets its own segment.
        if (!segments_.empty() && !segments_.back().gap) {
          segments_.back().frames += p.frames;
        } else {
          segments_.push_back(Segment{false, at, p.frames});
        }
      },
      [this](const qor_graph::input::Stamp& s, std::uint64_t position) {
        const std::uint64_t ns = to_ns(s.host_time);
        mapper_.push(boundary::BlockTime{ns, position, s.frames});
        // The regression is taken relative to the first stamp, which keeps the squared sums small;
        // that stamp itself adds just to n.
        if (!drift_.origin_set) {
          drift_.origin_set = true;
          drift_.origin_ns = ns;
          drift_.origin_frame = position;
        }
        const long double x = static_cast<long double>(ns) - static_cast<long double>(drift_.origin_ns);
        const long double y = static_cast<long double>(position) - static_cast<long double>(drift_.origin_frame);
        drift_.n += 1;
        drift_.sx += x;
        drift_.sy += y;
        drift_.sxx += x * x;
        drift_.sxy += x * y;
      });
  // Runs before the new frames are placed, so a mark that falls inside them becomes future_ and
  // place can cut there without truncating a file.
  IoResult<void> ok = resolve_marks();
  for (const Segment& seg : segments_) {
    if (!ok) break;
    if (seg.gap) {
      ok = place_zeros(seg.frames);
    } else {
      ok = place(std::span<const float>(batch_.data() + seg.offset, seg.frames * opt_.channels));
    }
    if (ok) ok = resolve_marks();
  }
  // open_chunk may have ended the take itself and returned an error; its reason must then stand.
  if (!ok && !ended()) {
    end(kEndIoError);
    return;
  }
  if (ended()) return;
  // Checked after placing, so frames drained before the break still reach the file.
  if (assembler_.broken()) {
    end(kEndClockReset);
    return;
  }
  // The first turn checkpoints at once, later ones at least a second apart. With no chunk at all,
  // c stays a success.
  if (!last_checkpoint_ || now - *last_checkpoint_ >= std::chrono::seconds(1)) {
    last_checkpoint_ = now;
    IoResult<void> c;
    if (current_) c = current_->writer.checkpoint();
    if (c && held_) c = held_->chunk->writer.checkpoint();
    if (!c) end(kEndIoError);
  }
}

IoResult<void> TakeWriter::place_zeros(std::uint64_t frames) {
  // kZeroSamples counts samples, not frames. In stereo a step is 512 frames, so a gap of 1300 is
  // placed as 512, 512 and 276.
  const std::uint64_t step = std::max<std::uint64_t>(kZeroSamples / opt_.channels, 1);
  while (frames > 0) {
    const std::uint64_t n = std::min(frames, step);
    if (auto r = place(std::span<const float>(kZeros.data(), n * opt_.channels)); !r) return r;
    frames -= n;
  }
  return {};
}

// -------------------------------------------------------------- boundaries

void TakeWriter::record_opening(HostNs t) {
  if (current_) {
    current_->opening_boundary = t;
  } else {
    pending_open_ = t;
  }
}

// One mark serves twice: it closes this chunk and opens the next. The chunk is held rather than
// queued because, if no more audio comes, it turns out to be the take's last and must be sent with
// that flag. late counts the frames it contains past the mark.
void TakeWriter::hold_current(HostNs closing, wav::FrameCount late) {
  held_ = Held{std::move(current_), closing, late};
  pending_open_ = closing;
}

// Takes marks in order and compares g, the mark's frame, with s, the chunk's start, and b, the
// frames placed so far. With s = 0, b = 48000 and a full tail of 12000: g = 48500 waits in
// future_; g = 47000 truncates the file there and replays 1000 frames into the next chunk; g =
// 30000 is out of the tail's reach, so the chunk closes at 48000 with 18000 late frames.
IoResult<void> TakeWriter::resolve_marks() {
  while (!future_ && !ended()) {
    const auto m = mapper_.front_mark();
    if (!m) break;
    wav::FrameCount g = position_;
    if (m->host_ns >= 0) {
      const auto r = mapper_.map(static_cast<std::uint64_t>(m->host_ns));
      // The mark stays at the front until later block times cover it, and the marks behind it wait
      // too, which keeps cuts in order.
      if (r.kind == boundary::Mapped::Kind::NotYet) break;
      if (r.kind == boundary::Mapped::Kind::Placed) g = r.position;
    }
    mapper_.pop_mark();
    const HostNs t = m->host_ns >= 0 ? m->host_ns : kNoTime;
    const wav::FrameCount b = position_;
    const wav::FrameCount s = current_ ? current_->start_frame : b;
    if (g == s) {
      record_opening(t);
      continue;
    }
    if (g > b) {
      future_ = Future{g, t};
      break;
    }
    // The chunk has no frames to cut, so the mark just dates its opening.
    if (!current_ || s == b) {
      record_opening(t);
      continue;
    }
    // Either the cut is exactly here (late is 0), or g lies before this chunk or beyond the tail
    // and the frames past it stay in the closed file.
    if (g == b || g <= s || b - g > std::min(tail_cap_, tail_frames_)) {
      hold_current(t, b - g);
      continue;
    }
    // Cut exactly: the frames past g come back out of the tail and open the next chunk.
    std::vector<float> again = tail_last(b - g);
    // The writer counts from its own start, hence g - s. The frames were copied out beforehand,
    // and position_ steps back so that replaying them does not count them twice.
    if (auto r = current_->writer.truncate_frames(g - s); !r) return r;
    position_ = g;
    if (current_->writer.frames() == 0) {
      current_->opening_boundary = t;
    } else {
      held_ = Held{std::move(current_), t, 0};
      pending_open_ = t;
    }
    // The tail still ends with the frames just cut off; place pushes them again, so it must start
    // empty.
    tail_start_ = 0;
    tail_frames_ = 0;
    // future_ is empty inside this loop, so place goes straight to append, which opens the next
    // chunk at g and queues the held one.
    if (auto r = place(again); !r) return r;
  }
  return {};
}

// Splits the span at pending marks. At position 1000 with 512 frames and a mark at 1200, 200
// frames finish the old chunk and 312 start the next. A mark at 1512 is not below the end, so it
// stays pending and the next call cuts with k = 0.
IoResult<void> TakeWriter::place(std::span<const float> samples) {
  const std::size_t ch = opt_.channels;
  std::size_t off = 0;
  const std::size_t frames = samples.size() / ch;
  while (future_ && future_->frame < position_ + (frames - off)) {
    const std::size_t k = static_cast<std::size_t>(future_->frame - position_);
    if (auto r = append(samples.subspan(off * ch, k * ch)); !r) return r;
    off += k;
    const HostNs t = future_->host_ns;
    future_.reset();
    if (!current_ || current_->start_frame == position_) {
      record_opening(t);
    } else {
      hold_current(t, 0);
    }
    // The next mark may fall in the same span. No open chunk has frames at this point, so
    // resolve_marks cannot truncate and off stays valid.
    if (auto r = resolve_marks(); !r) return r;
  }
  return append(samples.subspan(off * ch, (frames - off) * ch));
}

// ----------------------------------------------------------------- chunks

IoResult<void> TakeWriter::append(std::span<const float> samples) {
  if (ended()) return std::unexpected(ended_error());
  const std::size_t frames = samples.size() / opt_.channels;
  if (frames == 0) return {};
  reached_ = true;
  if (!current_) {
    // After a cut the next file is made when its first frame arrives, so a mark at the very end of
    // a take leaves no empty chunk.
    if (auto r = open_chunk(); !r) return r;
  }
  const auto whole = samples.first(frames * opt_.channels);
  if (auto r = current_->writer.append(whole); !r) return r;
  tail_push(whole);
  // Advanced after the write succeeded, so a failed append leaves the position as it was.
  position_ += frames;
  return {};
}

// Claims a name, journals it, creates the file and sidecar, then releases the held chunk. The
// journal entry comes first, so a crash in between cannot leave a .tmp the journal does not know.
// A failure undoes these steps and restores pending_open_, leaving the index unused.
IoResult<void> TakeWriter::open_chunk() {
  // Another chunk would have nowhere to go, so the take ends here: the held chunk is left for
  // recovery as the last one, and the error makes the callers unwind.
  if (held_ && fin_.backlog && fin_.backlog->load(std::memory_order_acquire) >= kBacklogFull) {
    Held h = std::move(*held_);
    held_.reset();
    end_reason_ = std::string(kEndDiskTooSlow);
    clear_marks();
    refuse(std::move(h.chunk), true, std::string(kEndDiskTooSlow));
    send_end(std::string(kEndDiskTooSlow), std::nullopt);
    return std::unexpected(ended_error());
  }
  const HostNs opening = pending_open_;
  pending_open_ = kNoTime;
  const std::uint32_t index = next_index_;
  auto fail = [&](IoError e) -> IoResult<void> {
    pending_open_ = opening;
    return std::unexpected(std::move(e));
  };
  auto wanted = free_candidate(opt_.output_dir, fmt::format("take-{}-{:03}", opt_.created, index));
  if (!wanted) return fail(wanted.error());
  const Path tmp(wanted->string() + ".tmp");
  const Path sc = sidecar_path(tmp);
  auto told = inflight::journal_add(journal_, tmp.string());
  if (!told) return fail(told.error());
  auto undo = [&](IoError e) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    std::filesystem::remove(sc, ec);
    (void)inflight::journal_remove(journal_, tmp.string());
    return fail(std::move(e));
  };
  auto w = wav::WavWriter::create_logged(tmp, format_);
  if (!w) return undo(w.error());
  w->set_prealloc_step(opt_.prealloc_step);
  journal::Sidecar side;
  side.take_id = "take-" + opt_.created;
  side.chunk_index = index;
  side.rate = opt_.rate;
  side.channels = opt_.channels;
  side.bit_depth = wav::bits_per_sample(opt_.sample);
  side.created_at = opt_.created;
  side.core_pid = static_cast<std::uint64_t>(::getpid());
  side.boot_session = opt_.boot_session;
  side.volume = volume_;
  if (auto r = journal::write_sidecar(sc, side); !r) return undo(r.error());
  // The first chunk's folder entry is synced inline so that open_with can report a failure. Later
  // syncs go to the finaliser, which keeps them off this thread, and report through failed_.
  if (index == 1) {
    if (auto r = sync::dir(opt_.output_dir); !r) return undo(r.error());
  }
  ++next_index_;
  if (index > 1 && fin_.jobs) (void)fin_.jobs.send(SyncDir{opt_.output_dir, failed_});
  current_ = std::make_unique<Chunk>(
      Chunk{std::move(*w), tmp, *wanted, sc, position_, opening, journal_, std::move(*told), index});
  // Released now that its successor exists, so it is known not to be the last. The result can be
  // ignored because queue reports a refused or lost chunk itself.
  if (held_) {
    Held h = std::move(*held_);
    held_.reset();
    (void)queue(std::move(h.chunk), h.closing, std::nullopt, h.late, false, false);
  }
  return {};
}

TakeWriter::Queued TakeWriter::queue(std::unique_ptr<Chunk> chunk, HostNs closing, std::optional<std::string> reason,
                                     wav::FrameCount late, bool bounds_unknown, bool last) {
  if (!fin_.backlog || fin_.backlog->load(std::memory_order_acquire) > kBacklogFull - 1) {
    refuse(std::move(chunk), last, std::move(reason));
    return Queued::Refused;
  }
  Finish f;
  const wav::FrameCount frames = chunk->writer.frames();
  f.wanted = chunk->wanted;
  f.start_frame = chunk->start_frame;
  // Exclusive end: 24000 frames from 48000 end at 72000, and last 500 ms at 48000 Hz.
  f.end_frame = chunk->start_frame + frames;
  f.duration_ms = static_cast<double>(frames) * 1000.0 / static_cast<double>(opt_.rate);
  f.opening_boundary = chunk->opening_boundary;
  f.closing_boundary = closing;
  f.late_frames = late;
  f.end_reason = reason;
  f.take_id = opt_.take_id;
  f.chunk_index = chunk->chunk_index;
  f.rate = opt_.rate;
  f.channels = opt_.channels;
  f.last = last;
  f.bounds_unknown = bounds_unknown;
  // Copied before the chunk is moved away, for the event sent if the finaliser is gone.
  const Path tmp = chunk->tmp;
  const std::uint32_t index = chunk->chunk_index;
  f.chunk = std::move(chunk);
  // Counted before the send, so the receiver cannot see a job that is not yet counted; a failed
  // send takes the count back.
  fin_.backlog->fetch_add(1, std::memory_order_acq_rel);
  if (!fin_.jobs || !fin_.jobs.send(std::move(f))) {
    fin_.backlog->fetch_sub(1, std::memory_order_acq_rel);
    if (fin_.poster)
      fin_.poster(Left{opt_.take_id, index, tmp, std::string(kGoneText), last, std::move(reason)}, std::nullopt);
    return Queued::Gone;
  }
  return Queued::Queued;
}

// Checkpoints the file for recovery and copies what the event needs before letting the chunk go.
// The .tmp is not removed here.
void TakeWriter::refuse(std::unique_ptr<Chunk> chunk, bool last, std::optional<std::string> reason) {
  (void)chunk->writer.checkpoint();
  Left l{opt_.take_id, chunk->chunk_index, chunk->tmp, std::string(kBacklogText), last, std::move(reason)};
  chunk.reset();
  send_or_post(std::move(l));
}

// reached_ is false just while the chunk from open_with is still empty. The writer goes before its
// files, and the journal entry goes last, so an interruption leaves the files still listed.
void TakeWriter::discard_unreached() {
  if (!current_ || reached_) return;
  const Path tmp = current_->tmp, sc = current_->sidecar;
  current_.reset();
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  std::filesystem::remove(sc, ec);
  (void)inflight::journal_remove(journal_, tmp.string());
}

// Going through the job channel keeps an event behind the jobs already queued. Relay takes a copy,
// so the event can still be posted directly when that send fails.
void TakeWriter::send_or_post(Event e) {
  if (fin_.jobs && fin_.jobs.send(Relay{e})) return;
  if (fin_.poster) fin_.poster(std::move(e), std::nullopt);
}

// The remaining chunk is queued as last before Ended is sent, so the job precedes the event. Later
// calls return at once and the first reason stays.
void TakeWriter::end(std::string_view reason) {
  if (ended()) return;
  end_reason_ = std::string(reason);
  clear_marks();
  discard_unreached();
  if (current_) {
    (void)queue(std::move(current_), kNoTime, std::string(reason), 0, false, true);
  } else if (held_) {
    Held h = std::move(*held_);
    held_.reset();
    (void)queue(std::move(h.chunk), h.closing, std::string(reason), h.late, false, true);
  }
  send_end(std::string(reason), std::nullopt);
}

void TakeWriter::send_end(std::optional<std::string> reason, std::optional<double> drift) {
  send_or_post(Ended{opt_.take_id, std::move(reason), drift});
  if (fin_.jobs) (void)fin_.jobs.send(Prune{journal_});
}

void TakeWriter::abandon() {
  end_reason_ = std::string(kEndSuperseded);
  // Files, sidecars and journal entries stay for the newer generation's recovery.
  current_.reset();
  held_.reset();
  clear_marks();
  // Sent without the Prune that send_end adds, because the journal entries must stay.
  send_or_post(Ended{opt_.take_id, std::string(kEndSuperseded), std::nullopt});
}

// Fits a least-squares line of frames over host nanoseconds and compares its slope with the
// nominal rate. A slope of 48000.48 frames per second at 48000 gives +10 ppm. Fewer than two
// stamps, or stamps all at one time, give no answer.
std::optional<double> TakeWriter::drift_ppm() const {
  const Drift& d = drift_;
  if (d.n < 2) return std::nullopt;
  const long double den = d.n * d.sxx - d.sx * d.sx;
  if (!(den > 0)) return std::nullopt;
  const long double slope = (d.n * d.sxy - d.sx * d.sy) / den;
  return static_cast<double>((slope * 1e9L / static_cast<long double>(opt_.rate) - 1) * 1e6L);
}

std::vector<Event> TakeWriter::stop(cap::CaptureConsumer& rings, Clock::time_point now, std::optional<StopPoint> at) {
  if (!ended()) {
    inflight::GateScope scope(journal_.gate);
    if (journal_.gate && journal_.gate->closed()) {
      abandon();
    } else {
      turn(rings, now);
    }
    bool failed = false;
    if (!ended() && at) {
      // Frames the stop point promises but the rings did not deliver are written as silence. The
      // limit is computed in 64 bits so rate * 4 cannot wrap.
      std::uint64_t missing = 0;
      (void)assembler_.finish(at->head, at->end, std::uint64_t{opt_.rate} * 4,
                              [&](const qor_graph::input::Piece& p) { missing += p.frames; });
      if (missing > 0 && !place_zeros(missing)) failed = true;
    }
    // Placing the silence can itself end the take when the backlog is full; that path has already
    // sent its own end.
    if (!ended()) {
      clear_marks();
      std::string reason(failed ? kEndIoError : assembler_.broken() ? kEndClockReset : kEndStopped);
      const bool plain = reason == kEndStopped;
      std::optional<std::string> sent_reason = plain ? std::nullopt : std::optional<std::string>(reason);
      discard_unreached();
      Queued q = Queued::Queued;
      if (current_) {
        q = queue(std::move(current_), kNoTime, sent_reason, 0, !at, true);
      } else if (held_) {
        Held h = std::move(*held_);
        held_.reset();
        q = queue(std::move(h.chunk), h.closing, sent_reason, h.late, !at, true);
      }
      // A plain stop whose last chunk could not be queued is reported with that cause; an I/O or
      // clock reason already found is kept.
      if (plain && q == Queued::Refused) reason = std::string(kEndDiskTooSlow);
      if (plain && q == Queued::Gone) reason = std::string(kEndFinalizerGone);
      end_reason_ = reason;
      send_end(reason == kEndStopped ? std::nullopt : std::optional<std::string>(reason), drift_ppm());
    }
  }
  // Done on every path: the finaliser's channel does not close while this sender is alive.
  fin_.jobs.reset();
  return {};
}

// ------------------------------------------------------------------- tail

void TakeWriter::tail_push(std::span<const float> samples) {
  // A ring of the newest frames. A span longer than the ring copies just its last tail_cap_
  // frames. Once full, a push overwrites the oldest: with 4 slots and start 0, one frame goes to
  // slot 0 and start becomes 1.
  const std::size_t ch = opt_.channels;
  const std::size_t frames = samples.size() / ch;
  const std::size_t skip = frames > tail_cap_ ? frames - tail_cap_ : 0;
  for (std::size_t f = skip; f < frames; ++f) {
    const std::size_t slot = (tail_start_ + tail_frames_) % tail_cap_;
    std::copy_n(samples.data() + f * ch, ch, tail_.data() + slot * ch);
    if (tail_frames_ < tail_cap_) {
      ++tail_frames_;
    } else {
      tail_start_ = (tail_start_ + 1) % tail_cap_;
    }
  }
}

// Answers the newest frames, oldest first. With 4 slots, start 1 and a full ring, asking for 2
// reads slots 3 and 0.
std::vector<float> TakeWriter::tail_last(std::uint64_t frames) const {
  const std::size_t ch = opt_.channels;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(frames), tail_frames_);
  std::vector<float> out(n * ch);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t slot = (tail_start_ + tail_frames_ - n + i) % tail_cap_;
    std::copy_n(tail_.data() + slot * ch, ch, out.data() + i * ch);
  }
  return out;
}

}  // namespace qor_capture::take
