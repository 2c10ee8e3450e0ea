/*
 * Keeps a table of audio samples by hash, with hold counts, and leaves the slow work to a loader,
 * a hasher and a stream thread. A call such as acquire_on changes the table, queues a command and
 * calls flush, which moves the outboxes into bounded channels as far as there is room. Results
 * come back as receipts and reach the table only when poll applies them, so poll has to be called
 * regularly. Buffers that leave the table wait in retired_ for flush to send them to the loader.
 * The tables have no lock here, so calls must not overlap.
 */
#include "qor_audio/store/store.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "qor_ffi/thread.hpp"
#include "qor_ffi/thread_name.hpp"
#include "workers.hpp"

namespace qor_audio::store {

namespace {

// Channel capacities, counted in messages. When 1024 commands are waiting, the next try_send
// reports Full and flush leaves the rest in the outbox, so a full channel delays a command but
// does not lose it.
constexpr std::size_t kCommandRoom = 1024;
constexpr std::size_t kUrgentRoom = 64;
constexpr std::size_t kReceiptRoom = 4096;
constexpr std::size_t kHashRoom = 3;

// Joins several lambdas into one callable, so that std::visit picks the handler by receipt type. A
// receipt type added to the variant without a handler in apply stops the build.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

/// The lower-cased ASCII extension when it is letters and digits only, else "wav".
std::string blob_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  // extension() keeps the leading dot, so "kick.WAV" gives ".WAV" here and "wav" at the end. A
  // name ending in a bare dot becomes empty and falls back to "wav".
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.empty()) return "wav";
  for (char& c : ext) {
    // isalnum follows the current locale and may accept bytes above 127, so those are refused
    // separately. One bad character rejects the whole extension: "take.wa~" gives "wav", not "wa".
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 127) return "wav";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ext;
}

}  // namespace

// Uses the first bytes of the hash as they are, without further mixing. memcpy is used because the
// byte array need not be aligned for a size_t.
std::size_t HashOf::operator()(const Hash& h) const noexcept {
  std::size_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}

// A zero wire_budget or stream_channels means "use the default", so zero cannot be used to forbid
// wiring or streaming. wired_ is shared, since the worker threads and every Reservation taken from
// it count against the same number.
AudioStore::AudioStore(StoreConfig config)
    : config_(std::move(config)), wired_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  if (config_.wire_budget == 0) config_.wire_budget = default_wire_budget();
  if (config_.stream_channels == 0) config_.stream_channels = kDefaultStreamChannels;
  if (!config_.clock) config_.clock = [] { return Clock::now(); };
}

// Builds the channels, then starts the hasher, the loader and the stream thread. Returns a running
// store, or the system error number if a thread could not be started.
std::expected<std::unique_ptr<AudioStore>, int> AudioStore::start_notifying(StoreConfig config, Waker waker) {
  std::unique_ptr<AudioStore> s(new AudioStore(std::move(config)));
  s->waker_ = waker;
  auto [cmd_tx, cmd_rx] = chan::bounded<LoadCmd>(kCommandRoom);
  auto [urg_tx, urg_rx] = chan::bounded<LoadRequest>(kUrgentRoom);
  auto [rc_tx, rc_rx] = chan::bounded<Receipt>(kReceiptRoom);
  // Loader and hasher form a loop: HashMsg goes from loader to hasher and Piece comes back. Both
  // write to the one receipt channel, so its sender is copied for the hasher and moved into the
  // loader.
  auto [hm_tx, hm_rx] = chan::bounded<HashMsg>(kHashRoom);
  auto [ret_tx, ret_rx] = chan::bounded<Piece>(kMaxPieces);
  // Set before any thread starts, because stop returns early while commands_ is empty. A start
  // that fails halfway can then still join the threads that did start.
  s->commands_ = std::move(cmd_tx);
  s->urgent_ = std::move(urg_tx);
  s->receipts_ = std::move(rc_rx);
  s->hasher_done_ = std::make_shared<std::atomic<bool>>(false);
  s->loader_done_ = std::make_shared<std::atomic<bool>>(false);
  try {
    auto hasher = std::make_shared<Hasher>(std::move(hm_rx), std::move(ret_tx), rc_tx, s->wired_,
                                           s->config_.wire_budget, waker);
    s->hasher_ = qor_ffi::os::start_thread("qor-audio-hash", [hasher, done = s->hasher_done_]() mutable {
      hasher->run();
      // The thread gives up its reference to the worker before it raises the flag, since stop
      // takes the flag to mean that this thread has finished its work.
      hasher.reset();
      done->store(true);
    });
    // The loader keeps a bare pointer to config_. It stays valid because the store lives on the
    // heap behind a unique_ptr and stop joins the loader before the members go away.
    auto loader = std::make_shared<Loader>(Loader::Setup{std::move(cmd_rx), std::move(urg_rx), std::move(ret_rx),
                                                         std::move(rc_tx), std::move(hm_tx), s->wired_, waker,
                                                         &s->config_});
    s->loader_ = qor_ffi::os::start_thread("qor-audio-load", [loader, done = s->loader_done_]() mutable {
      loader->run();
      loader.reset();
      done->store(true);
    });
    s->stream_ = stream::StreamThread::start(waker, s->config_.before_stream_read);
  } catch (const std::system_error& e) {
    s->stop();
    return std::unexpected(e.code().value());
  }
  return s;
}

AudioStore::~AudioStore() { stop(); }

// Claims bytes from the shared wired counter, or gives nothing when the claim would pass the
// budget.
std::optional<Reservation> AudioStore::reserve(std::uint64_t bytes) {
  return Reservation::take(wired_, bytes, config_.wire_budget);
}

// ---------------------------------------------------------------- holds

std::expected<void, TooLarge> AudioStore::acquire_on(const Hash& h, const fs::path& path, SampleKind kind,
                                                     bool urgent) {
  const auto size = sizes_.find(h);
  // Tested before anything is counted, so a refused zone leaves no hold to release. It works only
  // when an earlier load has recorded the size; otherwise a size failure arrives later as a
  // receipt.
  if (kind == SampleKind::Zone && size != sizes_.end() && size->second > config_.resident_limit)
    return std::unexpected(TooLarge{config_.resident_limit, size->second});
  if (auto it = entries_.find(h); it != entries_.end()) {
    Entry& e = it->second;
    ++e.holds;
    // The kind only grows stronger here, from Clip to Pinned to Zone. A later Clip hold on a Zone
    // entry leaves it a Zone.
    if (kind == SampleKind::Zone) {
      e.kind = SampleKind::Zone;
    } else if (kind == SampleKind::Pinned && e.kind == SampleKind::Clip) {
      e.kind = SampleKind::Pinned;
      // A demoted sample is streaming at the moment, so pinning it asks for a full load again.
      // promoting blocks a second request and tells on_loaded that a streamed entry stands behind
      // the receipt.
      if (e.demoted && !e.promoting && std::holds_alternative<StateStreamed>(e.state)) {
        e.promoting = true;
        queue(CmdLoad{h, e.path, SampleKind::Clip, std::nullopt});
        flush();
      }
    }
    return {};
  }
  Entry e;
  e.path = path;
  e.state = StatePending{};
  e.holds = 1;
  e.kind = kind;
  entries_.emplace(h, std::move(e));
  std::optional<Reservation> r;
  // Only a zone of known size claims wired bytes ahead of its load. If the budget has no room, r
  // stays empty and the load is queued all the same.
  if (kind == SampleKind::Zone && size != sizes_.end() && size->second > 0) r = reserve(size->second);
  CmdLoad load{h, path, kind, std::move(r)};
  if (urgent) urgent_outbox_.push_back(std::move(load));
  else queue(std::move(load));
  flush();
  return {};
}

// Gives back one hold. An unknown hash is ignored, and the count does not go below zero.
void AudioStore::release(const Hash& h) {
  auto it = entries_.find(h);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  const std::uint32_t was = e.holds;
  if (e.holds > 0) --e.holds;
  if (was >= 2) return;
  // A receipt is still due for such an entry, so it stays in the table with zero holds and the
  // receipt's handler deals with it. A pending sample released now is erased by on_loaded, while
  // an acquire before that simply finds the entry again.
  if (std::holds_alternative<StatePending>(e.state) || std::holds_alternative<StateCollecting>(e.state) ||
      e.promoting || e.verifying)
    return;
  drop_entry(h);
  flush();
}

// Removes the entry whatever its hold count, so callers check that first. A resident buffer moves
// to retired_ instead of being dropped, as others may still be using it, and the caller has to
// flush to send it on.
void AudioStore::drop_entry(const Hash& h) {
  auto it = entries_.find(h);
  if (it == entries_.end()) return;
  if (it->second.demoted && demoted_count_ > 0) --demoted_count_;
  if (auto* r = std::get_if<StateResident>(&it->second.state)) retired_.push_back(std::move(r->buffer));
  entries_.erase(it);
}

// Stamps the listed resident buffers with a new generation number. If the count goes from 7 to 8,
// listed buffers carry 8 and the others keep 7 or less, so nothing has to be cleared between
// calls.
void AudioStore::mark_wanted(std::span<const Hash> hashes) {
  ++wanted_generation_;
  for (const Hash& h : hashes) {
    auto it = entries_.find(h);
    if (it == entries_.end()) continue;
    if (auto* r = std::get_if<StateResident>(&it->second.state)) r->buffer->wanted.store(wanted_generation_);
  }
}

// Queues a verify at most once at a time, and not at all once a chunk index exists. It does not
// flush; on_streamed relies on the flush at the end of poll.
void AudioStore::start_verify(const Hash& h) {
  auto it = entries_.find(h);
  if (it == entries_.end() || it->second.chunk_index || it->second.verifying) return;
  it->second.verifying = true;
  queue(CmdVerify{h, it->second.path, package_root_});
}

// Queues a new load for a held sample whose failure was "not found". Other failures are left
// alone, and true means the load was queued, not that the file is back.
bool AudioStore::retry_missing(const Hash& h) {
  auto it = entries_.find(h);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  const auto* f = std::get_if<StateFailed>(&e.state);
  if (e.holds == 0 || e.promoting || e.verifying || !f || !f->failure.is_not_found()) return false;
  e.state = StatePending{};
  std::optional<Reservation> r;
  if (auto s = sizes_.find(h); e.kind == SampleKind::Zone && s != sizes_.end() && s->second > 0) r = reserve(s->second);
  queue(CmdLoad{h, e.path, e.kind, std::move(r)});
  flush();
  return true;
}

// ---------------------------------------------------------------- queries

const Entry* AudioStore::entry(const Hash& h) const {
  auto it = entries_.find(h);
  return it == entries_.end() ? nullptr : &it->second;
}

const EntryState* AudioStore::state(const Hash& h) const {
  const Entry* e = entry(h);
  return e ? &e->state : nullptr;
}

// A settled entry answers from its state, with failed and collecting ones Unavailable. A pending
// or unknown sample is judged from its header, if one is known: a decoded size equal to the limit
// still counts as Resident, one byte more as Streamed.
std::optional<SampleClass> AudioStore::class_of(const Hash& h) const {
  if (const Entry* e = entry(h)) {
    if (std::holds_alternative<StateResident>(e->state)) return SampleClass::Resident;
    if (std::holds_alternative<StateStreamed>(e->state)) return SampleClass::Streamed;
    if (!std::holds_alternative<StatePending>(e->state)) return SampleClass::Unavailable;
  }
  const auto header = known_header(h);
  if (!header) return std::nullopt;
  const auto size = decoded_size(*header);
  if (!size) return SampleClass::Unavailable;
  return *size > config_.resident_limit ? SampleClass::Streamed : SampleClass::Resident;
}

// An empty result means "not known yet" (no entry, or still pending), whereas TableUnavailable
// means there is an entry that cannot be played now, either failed or collecting.
std::optional<SampleTableEntry> AudioStore::table_entry(const Hash& h) const {
  const Entry* e = entry(h);
  if (!e) return std::nullopt;
  if (auto* r = std::get_if<StateResident>(&e->state)) return TableResident{r->buffer};
  if (auto* s = std::get_if<StateStreamed>(&e->state)) return TableStreamed{s->source};
  if (std::holds_alternative<StatePending>(e->state)) return std::nullopt;
  return TableUnavailable{};
}

// Has three answers. Empty means the question does not apply: not a zone, not resident, or already
// wired. Otherwise the zone is unwired, and the value tells whether a refused lock is recorded for
// it.
std::optional<bool> AudioStore::zone_unwired(const Hash& h) const {
  const Entry* e = entry(h);
  if (!e || e->kind != SampleKind::Zone) return std::nullopt;
  const auto* r = std::get_if<StateResident>(&e->state);
  if (!r || r->buffer->is_wired()) return std::nullopt;
  return e->mlock_refused;
}

ChunkIndexRef AudioStore::chunk_index(const Hash& h) const {
  const Entry* e = entry(h);
  return e ? e->chunk_index : nullptr;
}

bool AudioStore::in_package_store(const fs::path& path) const {
  if (!package_root_) return false;
  const fs::path folder = path.parent_path();
  // Compares the paths as written, without asking the disk, and accepts only direct children:
  // audio/a.wav is inside, audio/x/a.wav is not.
  return folder == *package_root_ / "audio" || folder == *package_root_ / "freezes";
}

// ---------------------------------------------------------------- flush and poll

void AudioStore::flush() {
  for (std::size_t i = 0; i < retired_.size();) {
    // A count of one means that only retired_ still holds the buffer, so it can go to the loader.
    if (retired_[i].use_count() == 1) {
      queue(CmdRelease{std::move(retired_[i])});
      // The last element fills the gap and i stays put, so the moved element is tested next.
      retired_[i] = std::move(retired_.back());
      retired_.pop_back();
    } else {
      ++i;
    }
  }
  // Stream commands go in order; a full channel keeps the rest for later.
  while (!stream_outbox_.empty()) {
    const auto r = stream_.commands().try_send(stream_outbox_.front());
    if (r == chan::SendResult::Full) break;
    stream_outbox_.pop_front();
  }
  bool sent_urgent = false;
  while (!urgent_outbox_.empty()) {
    const auto r = urgent_.try_send(urgent_outbox_.front());
    if (r == chan::SendResult::Full) break;
    sent_urgent |= r == chan::SendResult::Sent;
    urgent_outbox_.pop_front();
  }
  // Urgent loads travel in a channel of their own, so one CmdWake on the ordinary channel
  // announces the whole batch.
  if (sent_urgent) (void)commands_.try_send(LoadCmd{CmdWake{}});
  while (!command_outbox_.empty()) {
    const auto r = commands_.try_send(command_outbox_.front());
    if (r == chan::SendResult::Full) break;
    command_outbox_.pop_front();
  }
}

// Applies the waiting receipts, then runs the pressure steps on the updated totals, then flushes
// what both have queued. Returns the number of receipts handled.
std::size_t AudioStore::poll() {
  std::size_t n = 0;
  std::optional<Receipt> r;
  while (receipts_.try_recv(r) == chan::RecvStatus::Got) {
    apply(std::move(*r));
    r.reset();
    ++n;
  }
  std::optional<stream::StreamReceipt> sr;
  while (stream_.running() && stream_.receipts().try_recv(sr) == chan::RecvStatus::Got) {
    apply_stream(std::move(*sr));
    sr.reset();
    ++n;
  }
  pressure_steps(config_.clock());
  flush();
  // However many loads went over budget since the last poll, one notice goes out, with the totals
  // as they stand now.
  if (over_budget_pending_) {
    over_budget_pending_ = false;
    Notice nt{Notice::Kind::AudioOverBudget};
    nt.bytes = unwired_bytes_;
    nt.limit = config_.wire_budget;
    notices_.push_back(std::move(nt));
  }
  return n;
}

// ---------------------------------------------------------------- receipts

void AudioStore::account_loaded(const Hash& h, const LoadedOk& ok) {
  const ByteCount b = ok.buffer->bytes();
  resident_bytes_ += b;
  (ok.buffer->is_wired() ? wired_bytes_ : unwired_bytes_) += b;
  if (ok.wiring == Wiring::OverBudget) over_budget_pending_ = true;
  if (ok.wiring == Wiring::Refused) {
    Notice n{Notice::Kind::MlockRefused};
    n.hash = h;
    n.bytes = b;
    n.errnum = ok.lock_errno;
    notices_.push_back(std::move(n));
  }
  if (ok.nonfinite > 0) {
    Notice n{Notice::Kind::NonFiniteSamples};
    n.hash = h;
    n.bytes = ok.nonfinite;
    notices_.push_back(std::move(n));
  }
}

// Turns a load failure into a notice for the user of the store. Codes without a case of their own
// produce no notice.
void AudioStore::account_failed(const Hash& h, const fs::path& path, const LoadFailure& f) {
  Notice n{Notice::Kind::BlobCorrupt};
  n.path = path;
  n.hash = h;
  switch (f.code) {
    case LoadFailure::Code::Corrupt:
    case LoadFailure::Code::Corrupt2: break;
    case LoadFailure::Code::Io:
      n.kind = Notice::Kind::AudioUnavailable;
      n.io = f.kind;
      break;
    case LoadFailure::Code::Undecodable:
      n.kind = Notice::Kind::AudioUndecodable;
      n.error = f.error;
      break;
    case LoadFailure::Code::TooLarge:
      n.kind = Notice::Kind::ZoneTooLarge;
      n.bytes = f.bytes;
      n.limit = f.limit;
      break;
    default: return;
  }
  notices_.push_back(std::move(n));
}

void AudioStore::apply(Receipt receipt) {
  std::visit(Overload{
                 [this](RcLoaded& r) { on_loaded(r); },
                 [this](RcFreed& r) { on_freed(r); },
                 [this](RcPressure& r) { on_pressure(r); },
                 [this](RcPressureUnreadable&) { on_pressure_unreadable(); },
                 [this](RcStreamed& r) { on_streamed(r); },
                 [this](RcVerified& r) { on_verified(r); },
                 [this](RcHead& r) { on_head(r); },
                 [this](RcCollected& r) { on_collected(r); },
                 [this](RcStillWanted& r) { changed_hashes_.push_back(r.hash); },
                 [this](RcWired& r) { on_wired(r); },
             },
             receipt);
}

void AudioStore::on_loaded(RcLoaded& r) {
  // The size is kept even if the load failed or the entry has gone, so that a later acquire_on can
  // check the limit and reserve bytes up front.
  if (r.decoded) sizes_[r.hash] = *r.decoded;
  auto it = entries_.find(r.hash);
  auto* ok = std::get_if<LoadedOk>(&r.result);
  // The sample was dropped while it loaded. Its buffer is still counted and then retired, so the
  // totals balance when it is freed.
  if (it == entries_.end()) {
    if (ok) {
      account_loaded(r.hash, *ok);
      retired_.push_back(std::move(ok->buffer));
    }
    return;
  }
  Entry& e = it->second;
  const bool promotion = std::exchange(e.promoting, false);
  if (!ok) {
    // A failed promotion is no failure of the sample: the streamed state stays as it is, no notice
    // is sent, and no_promote records the failed try.
    if (promotion) {
      e.no_promote = true;
      if (e.holds == 0) drop_entry(r.hash);
      return;
    }
    const auto& f = std::get<LoadFailure>(r.result);
    account_failed(r.hash, e.path, f);
    e.mlock_refused = false;
    if (e.holds > 0) e.state = StateFailed{f};
    else entries_.erase(it);
    return;
  }
  e.header = ok->header;
  e.file_len = ok->file_len;
  if (promotion) {
    // The entry changes from streamed to resident before its holds are looked at, so that with
    // zero holds drop_entry finds the buffer and retires it.
    e.state = StateResident{ok->buffer};
    e.demoted = false;
    if (demoted_count_ > 0) --demoted_count_;
    account_loaded(r.hash, *ok);
    if (e.holds == 0) drop_entry(r.hash);
    changed_hashes_.push_back(r.hash);
    return;
  }
  if (!ok->buffer->is_wired() && e.kind == SampleKind::Zone) changed_ = true;
  account_loaded(r.hash, *ok);
  if (e.holds > 0) {
    e.state = StateResident{ok->buffer};
    e.mlock_refused = ok->wiring == Wiring::Refused;
  } else {
    retired_.push_back(std::move(ok->buffer));
    entries_.erase(it);
  }
}

// Subtraction stops at zero, because an unsigned total would otherwise wrap to a huge value. Freed
// wired bytes leave room in the budget, so rewiring is asked for.
void AudioStore::on_freed(const RcFreed& r) {
  resident_bytes_ -= std::min(resident_bytes_, r.bytes);
  auto& total = r.wired ? wired_bytes_ : unwired_bytes_;
  total -= std::min(total, r.bytes);
  if (r.wired) changed_ = rewire_wanted_ = true;
}

// Only a change of level makes a notice, and only the return to Normal asks for rewiring.
void AudioStore::on_pressure(const RcPressure& r) {
  if (r.level != level_) {
    Notice n{Notice::Kind::MemoryPressureLevel};
    n.level = r.level;
    notices_.push_back(std::move(n));
    if (r.level == PressureLevel::Normal) changed_ = rewire_wanted_ = true;
  }
  level_ = r.level;
}

// Posts a notice the first time only, and carries on as if the pressure were Normal.
void AudioStore::on_pressure_unreadable() {
  if (unreadable_count_++ == 0) notices_.push_back(Notice{Notice::Kind::PressureUnreadable});
  level_ = PressureLevel::Normal;
}

void AudioStore::on_streamed(const RcStreamed& r) {
  auto it = entries_.find(r.hash);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.header = r.header;
  e.file_len = r.file_len;
  if (e.holds == 0) {
    entries_.erase(it);
    return;
  }
  // A file already in the package, or any file when there is no package, streams from where it is.
  // Any other file is collected first, and the entry is unavailable until then.
  if (in_package_store(e.path) || !package_root_) {
    e.state = StateStreamed{std::make_shared<stream::StreamSource>(r.header, e.path, r.hash, r.file_len)};
    issue_waiting_heads(r.hash, e);
    start_verify(r.hash);
  } else {
    e.state = StateCollecting{};
    Notice n{Notice::Kind::AudioCollecting};
    n.hash = r.hash;
    n.path = e.path;
    n.bytes = r.file_len;
    notices_.push_back(std::move(n));
    queue(CmdCollect{r.hash, e.path, *package_root_, r.file_len});
  }
}

void AudioStore::on_verified(const RcVerified& r) {
  auto it = entries_.find(r.hash);
  if (it == entries_.end()) return;
  it->second.verifying = false;
  if (auto* index = std::get_if<ChunkIndexRef>(&r.result)) {
    it->second.chunk_index = *index;
    queue_stream(stream::CmdIndex{*index, r.hash});
  } else {
    fail_streamed(r.hash, std::get<LoadFailure>(r.result), false, 0);
  }
  it = entries_.find(r.hash);
  // release keeps an entry while it is being verified, so one whose last hold went in the meantime
  // is dropped here.
  if (it != entries_.end() && it->second.holds == 0) drop_entry(r.hash);
}

void AudioStore::on_head(RcHead& r) {
  auto slot = heads_.find(r.key);
  if (auto* f = std::get_if<LoadFailure>(&r.result)) {
    if (slot == heads_.end()) return;
    // The failed head gives its granted bytes back. Setting the slot's own count to zero keeps the
    // same bytes from being given back twice.
    granted_head_bytes_ -= std::min(granted_head_bytes_, slot->second.bytes);
    slot->second.bytes = 0;
    slot->second.state = HeadFailed{*f};
    return;
  }
  auto& ok = std::get<HeadOk>(r.result);
  const ByteCount b = ok.buffer->bytes();
  resident_bytes_ += b;
  (ok.buffer->is_wired() ? wired_bytes_ : unwired_bytes_) += b;
  if (ok.wiring == Wiring::Refused) {
    Notice n{Notice::Kind::MlockRefused};
    n.hash = r.key.hash;
    n.bytes = b;
    n.errnum = ok.lock_errno;
    notices_.push_back(std::move(n));
  }
  if (slot == heads_.end()) retired_.push_back(std::move(ok.buffer));
  else slot->second.state = HeadReady{std::move(ok.buffer)};
}

void AudioStore::on_collected(const RcCollected& r) {
  auto it = entries_.find(r.hash);
  if (it == entries_.end()) {
    if (auto* part = std::get_if<fs::path>(&r.result)) {
      // Nobody waits for this file any more, so the collected part is deleted; an error in doing
      // so is ignored.
      std::error_code ec;
      fs::remove(*part, ec);
    }
    return;
  }
  if (auto* part = std::get_if<fs::path>(&r.result)) {
    adoptions_.push_back(Adoption{*part, r.hash, blob_extension(it->second.path)});
  } else {
    const auto& f = std::get<LoadFailure>(r.result);
    it->second.state = StateFailed{f};
    account_failed(r.hash, it->second.path, f);
  }
}

void AudioStore::on_wired(const RcWired& r) {
  auto it = entries_.find(r.hash);
  if (r.refused) {
    // One refusal is reported per entry until a later change of wiring succeeds and clears the
    // flag.
    if (it != entries_.end() && it->second.mlock_refused) return;
    if (it != entries_.end()) it->second.mlock_refused = true;
    Notice n{Notice::Kind::MlockRefused};
    n.hash = r.hash;
    n.bytes = r.bytes;
    n.errnum = *r.refused;
    notices_.push_back(std::move(n));
    return;
  }
  if (it != entries_.end()) it->second.mlock_refused = false;
  auto& from = r.wired ? unwired_bytes_ : wired_bytes_;
  auto& to = r.wired ? wired_bytes_ : unwired_bytes_;
  // The buffer stays resident, so its bytes only change sides. With 300 wired and 100 unwired,
  // wiring 100 more gives 400 and 0.
  from -= std::min(from, r.bytes);
  to += r.bytes;
  if (!r.wired) over_budget_pending_ = changed_ = rewire_wanted_ = true;
  changed_hashes_.push_back(r.hash);
}

// While stopping, only receipts that carry a buffer or change the byte totals matter. New buffers
// are counted and retired, and the remaining kinds are dropped.
void AudioStore::apply_on_stop(Receipt receipt) {
  if (auto* r = std::get_if<RcLoaded>(&receipt)) {
    if (auto* ok = std::get_if<LoadedOk>(&r->result)) {
      account_loaded(r->hash, *ok);
      retired_.push_back(std::move(ok->buffer));
    }
  } else if (std::holds_alternative<RcFreed>(receipt) || std::holds_alternative<RcWired>(receipt)) {
    apply(std::move(receipt));
  } else if (auto* h = std::get_if<RcHead>(&receipt)) {
    if (auto* ok = std::get_if<HeadOk>(&h->result)) {
      const ByteCount b = ok->buffer->bytes();
      resident_bytes_ += b;
      (ok->buffer->is_wired() ? wired_bytes_ : unwired_bytes_) += b;
      retired_.push_back(std::move(ok->buffer));
    }
  }
}

// ---------------------------------------------------------------- stop

void AudioStore::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (!commands_) return;
  // Streams first: every stream closed, the pool emptied, the thread joined.
  if (stream_.running()) {
    for (auto it = streams_.begin(); it != streams_.end();) {
      // The iterator moves on before the call, because close_stream erases this element.
      const std::uint32_t id = it++->first;
      close_stream(id, std::nullopt);
    }
    for (auto& [shape, rings] : pool_)
      for (auto& r : rings) queue_stream(stream::CmdRetire{std::move(r)});
    pool_.clear();
    queue_stream(stream::CmdStop{});
    while (!stream_outbox_.empty()) {
      flush();
      std::optional<stream::StreamReceipt> sr;
      while (stream_.receipts().try_recv(sr) == chan::RecvStatus::Got) apply_stream(std::move(*sr)), sr.reset();
      if (!stream_outbox_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stream_.join();
    std::optional<stream::StreamReceipt> sr;
    while (stream_.receipts().try_recv(sr) == chan::RecvStatus::Got) apply_stream(std::move(*sr)), sr.reset();
  }
  for (auto& [h, e] : entries_)
    if (auto* r = std::get_if<StateResident>(&e.state)) retired_.push_back(std::move(r->buffer));
  entries_.clear();
  for (auto& [k, slot] : heads_)
    if (auto* r = std::get_if<HeadReady>(&slot.state)) retired_.push_back(std::move(r->buffer));
  heads_.clear();
  granted_head_bytes_ = 0;
  // Work not yet sent is pointless now, but releases must still reach the loader.
  std::erase_if(command_outbox_, [](const LoadCmd& c) { return !std::holds_alternative<CmdRelease>(c); });
  urgent_outbox_.clear();
  urgent_.reset();
  bool close_sent = false;
  for (;;) {
    std::optional<Receipt> r;
    while (receipts_.try_recv(r) == chan::RecvStatus::Got) apply_on_stop(std::move(*r)), r.reset();
    for (auto& b : retired_) queue(CmdRelease{std::move(b)});
    retired_.clear();
    flush();
    // CmdClose goes out only when the outbox is empty, so it stands behind the releases queued so
    // far. If the loader has ended or never started, the check below leaves the loop instead.
    if (command_outbox_.empty() && !close_sent) close_sent = commands_.try_send(LoadCmd{CmdClose{}}) == chan::SendResult::Sent;
    if (close_sent && command_outbox_.empty() && (hasher_done_->load() || !hasher_.joinable())) break;
    if (!close_sent && (loader_done_->load() || !loader_.joinable())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  commands_.reset();
  if (loader_.joinable()) loader_.join();
  if (hasher_.joinable()) hasher_.join();
  std::optional<Receipt> r;
  while (receipts_.try_recv(r) == chan::RecvStatus::Got) apply_on_stop(std::move(*r)), r.reset();
  // Late receipts may still hand back buffers; they go with the store, on this
  // thread, since the loader has ended.
  retired_.clear();
}

}  // namespace qor_audio::store
