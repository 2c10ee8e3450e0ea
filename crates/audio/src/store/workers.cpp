/*
 * Runs the two worker threads behind the sample store: one reads files, the other hashes and
 * decodes what was read. A resident load passes from Loader::load_body to the Hasher as HmStart,
 * HmChunk messages in file order and HmFinish, and the hasher checks the digest before it hands
 * out the buffer in a receipt. Read buffers circulate between the two, and Loader::buffer waits
 * for one when its quota is used up. Heads, verification, collection, release and rewiring run on
 * the loader thread alone. Both threads charge locked memory to a shared counter of wired bytes.
 */
#include "workers.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/files.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_ffi/process.hpp"

namespace qor_audio::store {

namespace {

/// An open file descriptor, closed on scope exit.
struct File {
  // Negative when open failed; the destructor then has nothing to close.
  int fd = -1;
  explicit File(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

// The length is taken once per command and reads run up to that figure, so a file that shrinks
// meanwhile ends in UnexpectedEof.
std::optional<std::uint64_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Uses errno as it stands, so it has to come straight after the failing system call.
IoKind last_kind() { return io_kind_of_errno(errno); }

/// Asks for transparent huge pages on freshly mapped planes. The decoder's
/// first writes then fault 2 MiB at a time instead of 4 KiB: on a virtual
/// machine those faults cost more than reading and hashing the file. A refusal
/// (no huge pages configured) only leaves the mapping as it was.
void prefer_huge_pages(qor_ffi::os::LockedRegion& r) noexcept {
  if (r.empty()) return;
  (void)::madvise(r.data(), r.mapped_len(), MADV_HUGEPAGE);
}

}  // namespace

void send_receipt(chan::Sender<Receipt>& to, const Waker& waker, Receipt r) {
  // The waker runs after a successful send, so the woken thread finds the receipt already queued.
  if (to.send(std::move(r)) && waker && *waker) (*waker)();
}

std::optional<IoKind> read_full(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t offset) noexcept {
  std::size_t done = 0;
  while (done < len) {
    // pread may deliver less than asked, so buffer and offset both move on by done: for len 100, a
    // first read of 60 is followed by one for 40 bytes at offset + 60.
    const ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_kind();
    }
    if (n == 0) return IoKind::UnexpectedEof;
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ loader

Loader::Loader(Setup s)
    : commands_(std::move(s.commands)),
      urgent_(std::move(s.urgent)),
      returned_(std::move(s.returned)),
      receipts_(std::move(s.receipts)),
      hash_(std::move(s.hash)),
      pressure_poll_(s.config->pressure_poll),
      load_delay_(s.config->load_delay),
      inside_unwire_(s.config->inside_unwire),
      wired_(std::move(s.wired)),
      pressure_(s.config->pressure),
      resident_limit_(s.config->resident_limit),
      wire_budget_(s.config->wire_budget),
      waker_(std::move(s.waker)),
      on_load_(s.config->on_load),
      package_(s.config->package) {}

// Queued urgent requests are all handled before the next ordinary command, so a backlog of
// commands delays an urgent one by no more than the command in progress. The thread ends when
// commands_ is closed.
void Loader::run() {
  qor_ffi::os::set_thread_qos_user_initiated();
  poll_pressure(true);
  for (;;) {
    std::optional<LoadRequest> u;
    if (urgent_.try_recv(u) == chan::RecvStatus::Got) {
      handle(std::move(*u));
      poll_pressure(false);
      continue;
    }
    std::optional<LoadCmd> c;
    const auto now = std::chrono::steady_clock::now();
    // The wait is limited so that an idle thread still samples memory pressure and reaches the
    // pool clean-up below.
    const auto st = commands_.recv_until(c, now + pressure_poll_);
    if (st == chan::RecvStatus::Timeout) {
      std::optional<Piece> p;
      while (returned_.try_recv(p) == chan::RecvStatus::Got) pool_.push_back(std::move(*p)), p.reset();
      // Buffers are freed only when all that were made are back: with 3 of 4 in the pool nothing
      // is dropped. Pool and count are cleared together so that buffer() can make new ones later.
      if (pool_.size() == buffers_made_) {
        pool_.clear();
        buffers_made_ = 0;
      }
    } else if (st == chan::RecvStatus::Closed) {
      return;
    } else {
      handle(std::move(*c));
    }
    poll_pressure(false);
  }
}

// Also called between the pieces of long reads, so a large file doesn't hold up pressure reports.
// A readable level is sent only when it differs from the last one; at the start there is none, so
// the first is sent whatever it is.
void Loader::poll_pressure(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && last_poll_ && now - *last_poll_ < pressure_poll_) return;
  last_poll_ = now;
  const std::optional<int> raw = pressure_ ? pressure_() : qor_ffi::os::memory_pressure_level();
  std::optional<PressureLevel> level;
  if (raw == 1) level = PressureLevel::Normal;
  else if (raw == 2) level = PressureLevel::Warn;
  else if (raw == 4) level = PressureLevel::Critical;
  // An unreadable level is reported at each poll that finds it and then counts as Normal: a
  // following Normal sends nothing, a following Warn is sent as a change.
  if (!level) {
    last_level_ = PressureLevel::Normal;
    send(RcPressureUnreadable{});
  } else if (level != last_level_) {
    last_level_ = level;
    send(RcPressure{*level});
  }
}

void Loader::handle(LoadCmd c) {
  // While stopping, commands that would read files are dropped without a receipt, but CmdRelease
  // and CmdRewire still run so that memory and the wired count are settled.
  if (stopping_ && (std::holds_alternative<CmdLoad>(c) || std::holds_alternative<CmdHead>(c) ||
                    std::holds_alternative<CmdVerify>(c) || std::holds_alternative<CmdCollect>(c)))
    return;  // a carried reservation is given back as the command drops
  std::visit(
      [this](auto&& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, CmdLoad>) load(std::move(cmd));
        else if constexpr (std::is_same_v<T, CmdRelease>) release(std::move(cmd));
        else if constexpr (std::is_same_v<T, CmdVerify>) verify(std::move(cmd));
        else if constexpr (std::is_same_v<T, CmdCollect>) collect(std::move(cmd));
        else if constexpr (std::is_same_v<T, CmdHead>) head(std::move(cmd));
        else if constexpr (std::is_same_v<T, CmdRewire>) rewire(std::move(cmd));
        else if constexpr (std::is_same_v<T, CmdClose>) {
          stopping_ = true;
          // Gives up the loader's end of the channel; Hasher::run returns when its recv finds the
          // channel closed.
          hash_.reset();
        }
      },
      std::move(c));
}

// Reuses a returned piece, makes a new one while fewer than kMaxPieces were made, and otherwise
// blocks until the hasher returns one. That wait keeps reading from running ahead of hashing: four
// pieces of 8 MiB hold at most 32 MiB.
Piece Loader::buffer() {
  std::optional<Piece> p;
  while (returned_.try_recv(p) == chan::RecvStatus::Got) pool_.push_back(std::move(*p)), p.reset();
  if (!pool_.empty()) {
    Piece b = std::move(pool_.back());
    pool_.pop_back();
    return b;
  }
  if (buffers_made_ < kMaxPieces) {
    ++buffers_made_;
    return Piece(kPieceBytes);
  }
  if (returned_.recv(p) == chan::RecvStatus::Got) return std::move(*p);
  // The return channel is closed, so waiting for a used piece would be pointless.
  return Piece(kPieceBytes);
}

// For pieces that were not passed to the hasher; they skip the return channel.
void Loader::give_back(Piece p) { pool_.push_back(std::move(p)); }

// False after CmdClose has reset hash_ or when the send fails; the message and any piece or job in
// it are then lost to the caller.
bool Loader::send_hash(HashMsg m) { return hash_ && hash_.send(std::move(m)); }

// job_open decides who answers. Until HmStart is accepted the loader sends RcLoaded itself; after
// that the hasher holds the job and answers on HmFinish, so an exception here sends an abandoned
// finish instead of a receipt.
void Loader::load(CmdLoad c) {
  bool job_open = false;
  const Hash hash = c.hash;
  try {
    load_body(c, job_open);
  } catch (...) {
    qor_ffi::crash_log::caught("audio.store.load");
    if (job_open) send_hash(HmFinish{true, std::nullopt});
    else send(RcLoaded{hash, std::nullopt, LoadFailure::cancelled()});
  }
}

void Loader::load_body(CmdLoad& c, bool& job_open) {
  if (load_delay_) std::this_thread::sleep_for(*load_delay_);
  if (on_load_) on_load_(c.path);
  const auto fail = [&](LoadFailure f, std::optional<ByteCount> decoded = std::nullopt) {
    send(RcLoaded{c.hash, decoded, std::move(f)});
  };
  File file(c.path);
  if (file.fd < 0) return fail(LoadFailure::io(last_kind()));
  // Tested on the open descriptor, so the file checked is the one read below even if the path is
  // replaced meanwhile.
  if (package_.is_database_file && package_.is_database_file(file.fd))
    return fail(LoadFailure::undecodable(decode::DecodeError::database_file()));
  qor_ffi::os::set_nocache(file.fd, true);
  const auto len = file_length(file.fd);
  if (!len) return fail(LoadFailure::io(last_kind()));

  // This piece serves twice: the header is parsed from it, and it is then sent as the chunk at
  // offset 0. Until that send, each early return has to put it back, or buffers_made_ would count
  // a piece nobody holds.
  Piece first = buffer();
  const std::size_t first_len = static_cast<std::size_t>(std::min<std::uint64_t>(*len, kPieceBytes));
  if (auto e = read_full(file.fd, first.data(), first_len, 0)) {
    give_back(std::move(first));
    return fail(LoadFailure::io(*e));
  }
  decode::PrefixFileSource src(file.fd, std::span(first.data(), first_len), *len);
  auto header = decode::parse_header(src);
  if (!header) {
    give_back(std::move(first));
    return fail(LoadFailure::undecodable(header.error()));
  }
  const auto decoded = decoded_size(*header);
  if (!decoded) {
    give_back(std::move(first));
    return fail(LoadFailure::undecodable(decode::DecodeError::overflow()));
  }
  // Tested before anything is mapped, so a huge size in a header costs no memory. A Zone fails
  // here, while another kind is answered with RcStreamed and its content is not hashed. A size
  // equal to the limit still loads.
  if (*decoded > resident_limit_) {
    give_back(std::move(first));
    if (c.kind == SampleKind::Zone) return fail(LoadFailure::too_large(*decoded, resident_limit_), decoded);
    send(RcStreamed{c.hash, *header, *len});
    return;
  }
  auto region = qor_ffi::os::LockedRegion::map(*decoded);
  if (!region) {
    give_back(std::move(first));
    return fail(LoadFailure::no_memory(*decoded, region.error().errnum), decoded);
  }
  prefer_huge_pages(*region);
  std::optional<Reservation> reservation;
  if (c.kind == SampleKind::Zone) {
    // A carried reservation is used only if it matches the decoded size exactly. Another size is
    // dropped first, so its bytes are back in the counter when the right amount is requested. A
    // failed take doesn't end the load, as Hasher::finish tries again.
    if (c.reservation && c.reservation->bytes() == *decoded) reservation = std::move(c.reservation);
    else {
      c.reservation.reset();
      reservation = Reservation::take(wired_, *decoded, wire_budget_);
    }
  }
  const std::size_t kept = std::min<std::size_t>(header->fmt.channels, kKeptChannels);
  const std::size_t frames = header->frames;
  auto job = std::unique_ptr<Job>(new Job{c.hash, *decoded, *len, *header, header->data_offset, header->data_bytes,
                                          decode::DataDecoder(header->fmt, kept, frames, kept * frames),
                                          std::move(*region), std::move(reservation), kept});
  if (!send_hash(HmStart{std::move(job)})) {
    give_back(std::move(first));
    return fail(LoadFailure::cancelled(), decoded);
  }
  // Set only once the hasher has the job; set earlier, a failed send would leave the load without
  // an answer.
  job_open = true;
  if (!send_hash(HmChunk{std::move(first), first_len, 0})) {
    job_open = false;
    return fail(LoadFailure::cancelled(), decoded);
  }
  // Pieces go out in file order without gaps, as the running digest needs. A 20 MiB file is sent
  // at offsets 0, 8 and 16 MiB with lengths 8, 8 and 4 MiB; a file that fits in the first piece
  // skips the loop.
  std::uint64_t at = first_len;
  while (at < *len) {
    poll_pressure(false);
    Piece p = buffer();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*len - at, kPieceBytes));
    if (auto e = read_full(file.fd, p.data(), n, at)) {
      give_back(std::move(p));
      // The hasher holds the job, so it reports the read error.
      send_hash(HmFinish{false, *e});
      job_open = false;
      return;
    }
    if (!send_hash(HmChunk{std::move(p), n, at})) {
      job_open = false;
      return fail(LoadFailure::cancelled(), decoded);
    }
    at += n;
  }
  send_hash(HmFinish{false, std::nullopt});
  job_open = false;
}

void Loader::release(CmdRelease c) {
  // Size and state are read first, because the buffer may be gone after the reset.
  const ByteCount bytes = c.buffer->bytes();
  const bool wired = c.buffer->is_wired();
  c.buffer.reset();  // the last reference unlocks and unmaps here
  if (wired) sub_wired(*wired_, bytes);
  send(RcFreed{bytes, wired});
}

// Bytes unlocked in the first loop stay on the wired counter and are noted in freed, so no other
// thread can claim them before the second loop spends them. With 10 MiB unlocked and buffers of 6
// and 8 MiB to lock, the first leaves 4 in freed and the second adds 4 to the counter, a net
// change of 4.
void Loader::rewire(CmdRewire c) {
  std::uint64_t freed = 0;
  for (auto& b : c.unwire) {
    if (!b->region().begin_unlock()) continue;
    if (inside_unwire_) inside_unwire_();
    // Read after begin_unlock, while the unlock can still be called off. For generation 7, a mark
    // of 7 or more keeps the buffer locked and a mark of 6 lets it go.
    if (b->wanted.load() >= c.generation) {
      b->region().abort_unlock();
      send(RcStillWanted{b->hash()});
      continue;
    }
    b->region().finish_unlock();
    send(RcWired{b->hash(), b->bytes(), false, std::nullopt});
    freed += b->bytes();
  }
  for (auto& b : c.wire) {
    if (b->is_wired()) continue;
    const std::uint64_t need = b->bytes();
    if (need <= freed) {
      freed -= need;
    } else {
      // On refusal freed stays as it is, so a smaller buffer later in the list can still use it.
      if (!try_add_wired(*wired_, need - freed, wire_budget_)) continue;
      freed = 0;
    }
    if (auto r = b->region().lock(); r) {
      send(RcWired{b->hash(), need, true, std::nullopt});
    } else {
      // By now need is charged in full, partly or wholly out of freed, so a refused lock gives all
      // of it back.
      sub_wired(*wired_, need);
      send(RcWired{b->hash(), need, false, r.error().errnum});
    }
  }
  if (freed > 0) sub_wired(*wired_, freed);
}

// One pass computes the digest of the whole file, which must equal c.hash, and one digest per
// chunk for the index. If the package already has an index for this root, it is sent without
// reading the content. An empty file gives an index with no chunks.
void Loader::verify(CmdVerify c) {
  try {
    File file(c.path);
    if (file.fd < 0) return send(RcVerified{c.hash, LoadFailure::io(last_kind())});
    qor_ffi::os::set_nocache(file.fd, true);
    const auto len = file_length(file.fd);
    if (!len) return send(RcVerified{c.hash, LoadFailure::io(last_kind())});
    if (c.root && package_.load_index) {
      if (auto index = package_.load_index(*c.root, c.hash, *len)) return send(RcVerified{c.hash, index});
    }
    qor_ffi::digest::Sha256 whole;
    std::vector<Hash> chunks;
    Piece p = buffer();
    for (std::uint64_t at = 0; at < *len;) {
      poll_pressure(false);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*len - at, kPieceBytes));
      if (auto e = read_full(file.fd, p.data(), n, at)) {
        give_back(std::move(p));
        return send(RcVerified{c.hash, LoadFailure::io(*e)});
      }
      whole.update(p.data(), n);
      // Pieces are whole multiples of the chunk size, so chunks never straddle two.
      for (std::size_t off = 0; off < n; off += kChunkBytes) {
        qor_ffi::digest::Sha256 ch;
        // The last chunk of the file may be shorter than kChunkBytes.
        ch.update(p.data() + off, std::min<std::size_t>(kChunkBytes, n - off));
        chunks.push_back(std::move(ch).finalize());
      }
      at += n;
    }
    give_back(std::move(p));
    const Hash found = std::move(whole).finalize();
    // The chunk digests describe whatever was read, so the index is built and stored only after
    // the whole digest has matched.
    if (found != c.hash) return send(RcVerified{c.hash, LoadFailure::corrupt(found)});
    ChunkIndexRef index = std::make_shared<DigestChunkIndex>(std::move(chunks), *len);
    if (c.root && package_.store_index) package_.store_index(*c.root, c.hash, index);
    send(RcVerified{c.hash, index});
  } catch (...) {
    qor_ffi::crash_log::caught("audio.store.verify");
    send(RcVerified{c.hash, LoadFailure::cancelled()});
  }
}

void Loader::collect(CmdCollect c) {
  try {
    File file(c.path);
    if (file.fd < 0) return send(RcCollected{c.hash, LoadFailure::io(last_kind())});
    if (package_.is_database_file && package_.is_database_file(file.fd))
      return send(RcCollected{c.hash, LoadFailure::undecodable(decode::DecodeError::database_file())});
    qor_ffi::os::set_nocache(file.fd, true);
    // The work itself is done by the package hook; without one the answer is IoKind::Other.
    if (!package_.collect) return send(RcCollected{c.hash, LoadFailure::io(IoKind::Other)});
    send(RcCollected{c.hash, package_.collect(file.fd, c.root, c.hash)});
  } catch (...) {
    qor_ffi::crash_log::caught("audio.store.collect");
    send(RcCollected{c.hash, LoadFailure::cancelled()});
  }
}

// Reads only the frames from key.first up to key.end, using the header that came with the command.
// Decoding happens on this thread, without the hasher.
void Loader::head(CmdHead c) {
  try {
    File file(c.path);
    if (file.fd < 0) return send(RcHead{c.key, LoadFailure::io(last_kind())});
    qor_ffi::os::set_nocache(file.fd, true);
    const decode::Header& h = c.header;
    const std::uint64_t fb = h.fmt.frame_bytes();
    const std::uint64_t last = std::min(c.key.end, h.frames);
    // The range is cut to the frame count, then to the data section and the file length. With
    // 6-byte frames, data_offset 44 and frames 100 to 200, start is 644, stop 1244 and n 600. The
    // comparisons before both subtractions keep the unsigned results from wrapping.
    const std::uint64_t count = last > c.key.first ? last - c.key.first : 0;
    const std::uint64_t start = h.data_offset + c.key.first * fb;
    const std::uint64_t stop = std::min({start + count * fb, h.data_offset + h.data_bytes, c.file_len});
    const std::uint64_t n = stop > start ? stop - start : 0;
    std::vector<std::uint8_t> bytes(n);
    std::vector<std::uint8_t> chunk(kChunkBytes);
    // Chunks are read whole even when a few bytes would do, because the index checks a chunk as a
    // unit. Only the part that overlaps the range is copied.
    for (std::uint64_t ci = start / kChunkBytes; n > 0 && ci * kChunkBytes < stop; ++ci) {
      const std::uint64_t cs = ci * kChunkBytes;
      const std::size_t len = static_cast<std::size_t>(std::min(c.file_len, cs + kChunkBytes) - cs);
      if (auto e = read_full(file.fd, chunk.data(), len, cs)) return send(RcHead{c.key, LoadFailure::io(*e)});
      if (c.index && !c.index->check(ci, std::span(chunk.data(), len)))
        return send(RcHead{c.key, LoadFailure::corrupt({})});
      const std::uint64_t from = std::max(cs, start), to = std::min(cs + len, stop);
      if (to > from) std::memcpy(bytes.data() + (from - start), chunk.data() + (from - cs), to - from);
    }
    // Rounded down, so a frame cut off by the end of the file is dropped.
    const std::uint64_t frames = n / std::max<std::uint64_t>(fb, 1);
    const std::size_t kept = std::min<std::size_t>(h.fmt.channels, kKeptChannels);
    auto region = qor_ffi::os::LockedRegion::map(std::max<std::uint64_t>(frames * kept * 4, 4));
    if (!region) return send(RcHead{c.key, LoadFailure::no_memory(frames * kept * 4, region.error().errnum)});
    float* f = reinterpret_cast<float*>(region->data());
    // The planes lie one behind the other, the second starting at f + frames; for mono it is empty
    // and not passed to the decoder.
    std::span<float> planes[2] = {{f, frames}, {f + frames, kept > 1 ? frames : 0}};
    decode::decode_frames(h.fmt, std::span(bytes.data(), frames * fb), std::span(planes, kept));
    // Remains OverBudget when the command brings no reservation; the head is then sent unlocked.
    Wiring wiring = Wiring::OverBudget;
    int err = 0;
    if (frames == 0 && c.reservation) {
      // The 4-byte region of an empty head holds nothing worth locking, and
      // locking it would count bytes no reservation stands for.
      c.reservation->give_back();
      wiring = Wiring::Wired;
    } else if (c.reservation) {
      if (auto r = region->lock(); r) {
        wiring = Wiring::Wired;
        c.reservation->keep();
      } else {
        wiring = Wiring::Refused;
        err = r.error().errnum;
        c.reservation->give_back();
      }
    }
    auto buf = std::make_shared<AudioBuffer>(std::move(*region), c.key.hash, h.fmt.sample_rate, frames, kept);
    send(RcHead{c.key, HeadOk{std::move(buf), wiring, err}});
  } catch (...) {
    qor_ffi::crash_log::caught("audio.store.head");
    send(RcHead{c.key, LoadFailure::cancelled()});
  }
}

// ------------------------------------------------------------------ hasher

Hasher::Hasher(chan::Receiver<HashMsg> messages, chan::Sender<Piece> returned, chan::Sender<Receipt> receipts,
               WiredCounter wired, std::uint64_t wire_budget, Waker waker)
    : messages_(std::move(messages)),
      returned_(std::move(returned)),
      receipts_(std::move(receipts)),
      wired_(std::move(wired)),
      wire_budget_(wire_budget),
      waker_(std::move(waker)) {}

void Hasher::run() {
  qor_ffi::os::set_thread_qos_user_initiated();
  for (;;) {
    std::optional<HashMsg> m;
    if (messages_.recv(m) != chan::RecvStatus::Got) return;
    try {
      std::visit(
          [this](auto&& msg) {
            using T = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<T, HmStart>) start(std::move(msg.job));
            else if constexpr (std::is_same_v<T, HmChunk>) chunk(std::move(msg));
            else finish(msg);
          },
          std::move(*m));
    } catch (...) {
      qor_ffi::crash_log::caught("audio.store.hash");
      if (job_) send(RcLoaded{job_->hash, job_->decoded, LoadFailure::cancelled()});
      // Without a job, the remaining chunks and the finish of this load do nothing, and the thread
      // is ready for the next HmStart.
      job_.reset();
      digest_.reset();
    }
  }
}

void Hasher::start(std::unique_ptr<Job> job) {
  // A job still open here got no HmFinish, so it is answered before being replaced.
  if (job_) send(RcLoaded{job_->hash, job_->decoded, LoadFailure::cancelled()});
  job_ = std::move(job);
  digest_.emplace();
  decode_error_.reset();
}

// The digest takes the whole chunk, the decoder only the part inside the data section. With
// data_offset 44 and 1000 data bytes, a first chunk of 1144 bytes passes on bytes 44 to 1043; a
// chunk past the section is only hashed.
void Hasher::chunk(HmChunk c) {
  if (job_) {
    digest_->update(c.buffer.data(), c.len);
    // After a decode error hashing goes on, since finish needs the full digest to tell a corrupt
    // file from an undecodable one.
    if (!decode_error_) {
      const std::uint64_t lo = std::max(c.offset, job_->data_offset);
      const std::uint64_t hi = std::min(c.offset + c.len, job_->data_offset + job_->data_bytes);
      if (hi > lo) {
        auto out = std::span(reinterpret_cast<float*>(job_->region.data()), job_->region.len() / sizeof(float));
        auto r = job_->decoder.push(std::span(c.buffer.data() + (lo - c.offset), hi - lo), out);
        if (!r) decode_error_ = r.error();
      }
    }
  }
  // Done without a job too, or the loader would run out of pieces and block in buffer().
  returned_.try_send(std::move(c.buffer));
}

void Hasher::finish(const HmFinish& f) {
  if (!job_) return;
  std::unique_ptr<Job> job = std::move(job_);
  const Hash found = std::move(*digest_).finalize();
  digest_.reset();
  const auto fail = [&](LoadFailure lf) { send(RcLoaded{job->hash, job->decoded, std::move(lf)}); };
  // The order of these tests matters. An abandoned or failed read leaves a partial digest that
  // would look like corruption, so both come first; a digest mismatch outranks a decode error that
  // damaged bytes may have caused.
  if (f.abandoned) return fail(LoadFailure::cancelled());
  if (f.read_error) return fail(LoadFailure::io(*f.read_error));
  if (found != job->hash) return fail(LoadFailure::corrupt(found));
  if (decode_error_) return fail(LoadFailure::undecodable(*decode_error_));
  // Data that ends early need not raise a decode error, but it fills too few frames, for example
  // 900 of 1000.
  if (job->decoder.written() < job->header.frames)
    return fail(LoadFailure::undecodable(decode::DecodeError::truncated(job->header.frames, job->decoder.written())));
  Wiring wiring = Wiring::Wired;
  int err = 0;
  if (!job->region.empty()) {
    std::optional<Reservation> r;
    // Loads other than a Zone bring no reservation and ask for one only now that the content has
    // passed. Failing to wire doesn't fail the load: the buffer is sent with its wiring state.
    // Without keep, r gives its bytes back at the end of the scope.
    if (job->reservation && job->reservation->bytes() == job->region.len()) r = std::move(job->reservation);
    else r = Reservation::take(wired_, job->region.len(), wire_budget_);
    job->reservation.reset();
    if (!r) {
      wiring = Wiring::OverBudget;
    } else if (auto l = job->region.lock(); l) {
      r->keep();
    } else {
      wiring = Wiring::Refused;
      err = l.error().errnum;
    }
  }
  auto buf = std::make_shared<AudioBuffer>(std::move(job->region), job->hash, job->header.fmt.sample_rate,
                                           job->header.frames, job->kept);
  const std::uint64_t nonfinite = job->decoder.nonfinite();
  send(RcLoaded{job->hash, job->decoded, LoadedOk{job->header, job->file_len, std::move(buf), wiring, err, nonfinite}});
}

}  // namespace qor_audio::store
