// The import thread: its queue, the copy of one job into a staged part, the
// joining of repeated jobs and the messages that cancel, drop and forget.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "qor_engine_core/import/import.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/files.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_guard/content.hpp"
#include "qor_guard/path.hpp"
#include "qor_package/chunk_index.hpp"

namespace qor_engine_core::import {

namespace {

using qor_audio::decode::DecodeError;
using qor_audio::decode::Header;
using qor_package::chunk_index::BlobPart;
using qor_package::chunk_index::PartWriter;

// The sum is formed in 128 bits, so the multiplication cannot overflow before the clamp is
// applied. A tv_sec of 2 with a tv_nsec of 5 gives 2000000005.
std::int64_t ns_of(const struct timespec& t) {
  // Saturating: a time far outside the 64-bit range never wraps.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const __int128 v = static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<std::int64_t>(v);
}

// Keys made from a descriptor and keys made from a path both go through here, so they can be
// compared field by field. The path is recorded as given, with links left unresolved.
Key key_of(const struct stat& st, std::string path) {
  return Key{std::move(path),
             static_cast<std::uint64_t>(st.st_dev),
             static_cast<std::uint64_t>(st.st_ino),
             static_cast<std::uint64_t>(st.st_size),
             ns_of(st.st_mtim),
             ns_of(st.st_ctim)};
}

Fail fail(Fail::Kind k, std::string text = {}) { return Fail{k, std::move(text), std::nullopt}; }

// A full disk is reported as the bare word "noSpace", the same text errno_reason and the free
// space check in one() use, so the desk sees one reason for it. Other errors keep their message
// behind "part: ".
std::string part_reason(const qor_package::error::PackageError& e) {
  if (const auto* io = e.get<qor_package::error::Io>(); io && io->err.is(ENOSPC)) return "noSpace";
  return fmt::format("part: {}", e.message());
}

std::string errno_reason(int err) { return err == ENOSPC ? "noSpace" : fmt::format("part: {}", qor_ffi::os::errno_text(err)); }

// Compares the text alone and never touches the disk: "/a/./b" equals "/a/b", but a link to the
// same folder counts as another folder.
bool same_folder(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

// Describes the file that is open, whatever the path names by now; the path is only stored in the
// key.
std::optional<Key> Key::of(int fd, std::string path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return key_of(st, std::move(path));
}

// stat follows links, so a link gets the device, inode, size and times of its target.
std::optional<Key> Key::at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return key_of(st, path);
}

// Names a compressed format from the leading bytes. No result means only that none of these marks
// was found; whether the data can be imported is decided later by the header parser and
// check_header.
std::optional<std::string_view> compressed_format(std::span<const std::uint8_t> b) {
  auto starts = [&](std::string_view magic) {
    return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin(),
                                                  [](char m, std::uint8_t c) { return static_cast<std::uint8_t>(m) == c; });
  };
  // The last test below reads b[0] and b[1] directly, so two bytes must exist; starts() checks its
  // own length.
  if (b.size() < 2) return std::nullopt;
  if (starts("fLaC")) return "flac";
  if (starts("OggS")) return "ogg";
  if (starts("caff")) return "caf";
  if (starts("ID3")) return "mp3";
  // An MP3 stream without a tag begins with eleven set bits: FF FB matches here, while FF D8 does
  // not.
  if (b[0] == 0xFF && b[1] >= 0xE0) return "mp3";
  return std::nullopt;
}

// Returns the extension the blob is stored under, or nothing when the header cannot be accepted.
std::optional<std::string_view> check_header(const Header& h) {
  const double r = h.fmt.sample_rate;
  // The range test is written as a negation so that NaN fails it too, and it stands first because
  // casting an out-of-range double to an integer is undefined. A rate of 44100.5 casts to 44100,
  // differs from itself and is refused.
  if (!(r >= 1000.0 && r <= 768000.0) || r != static_cast<double>(static_cast<std::uint32_t>(r))) return std::nullopt;
  if (h.frames == 0) return std::nullopt;
  using qor_audio::decode::Container;
  switch (h.fmt.container) {
    case Container::Wav:
    case Container::Rf64: return "wav";
    case Container::Aiff:
    case Container::Aifc: return "aiff";
  }
  return std::nullopt;
}

// Bounds what a DropPart message can delete, by the shape of the path: "/p/.cache/tmp/x.part"
// passes, "/p/tmp/x.part" and "/p/.cache/tmp/x.wav" do not.
bool droppable(const fs::path& p) {
  if (p.extension() != ".part") return false;
  const auto parent = p.parent_path();
  return parent.filename() == "tmp" && parent.parent_path().filename() == ".cache";
}

// ------------------------------------------------------------ the thread ----

struct Importer::Impl {
  struct Snapshot {
    std::optional<Key> key;  ///< nothing: the file could not be examined
  };
  // An empty snap means the file has not been examined yet; a snap with an empty key means it was
  // examined and could not be read. The difference lets poll() examine a waiting job's file once
  // instead of before every chunk.
  struct Queued {
    Job job;
    std::optional<Snapshot> snap;
  };
  // The state of the copy in progress that poll() may change: joined jobs add their ids and can
  // move the deadline later. The epoch and the package stay as the first job set them.
  struct Running {
    std::vector<std::uint64_t> ids;
    Key key;
    fs::path package;
    Clock::time_point deadline;
    std::uint64_t epoch = 0;
  };

  std::shared_ptr<Channel<ToImport>> channel;
  Report report;
  ImportFaults faults;
  std::shared_ptr<ImportStats> stats;
  Clock::time_point started;
  std::deque<Queued> queue;
  // Allocated by the first real copy and kept for the following ones.
  std::vector<std::uint8_t> buffer;
  // Empty when the guard could not be built; guard_check then refuses every path.
  std::optional<qor_guard::path::LivePathGuard> guard;
  // The index of one package at a time, the one asked for last.
  std::optional<Index> index;
  // The highest epoch cancelled so far; a job whose epoch is not above it is answered as
  // cancelled. As it starts at 0, jobs need an epoch of at least 1 to run.
  std::uint64_t cancelled = 0;
  // Set when the channel is found closed during a copy; run() returns once the queue is empty.
  bool stop = false;

  // Stamps progress as milliseconds since the start. import_tick compares the stamp with its own
  // elapsed time to notice a copy that no longer moves.
  void beat() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    stats->heartbeat.store(static_cast<std::uint64_t>(ms < 0 ? 0 : ms), std::memory_order_relaxed);
  }

  void answer(std::variant<Imported, Fail> outcome, std::vector<std::uint64_t> ids, std::uint64_t epoch) {
    report(ImportDone{std::move(outcome), std::move(ids), epoch});
  }

  // The reference holds only until a call for another package replaces the cached index. A Forget
  // taken during a copy can do that, which is why one() asks again after the copy instead of
  // keeping its first reference.
  Index& index_for(const fs::path& package) {
    if (!index || !same_folder(index->package, package)) index = Index::load(package);
    return *index;
  }

  // Called by run() when idle and by poll() during a copy. A Cancel answers the queued jobs here,
  // but the running copy is not in the queue: it stops only when poll() compares its epoch.
  void take(ToImport m) {
    if (auto* j = std::get_if<Job>(&m)) {
      queue.push_back(Queued{std::move(*j), std::nullopt});
    } else if (auto* c = std::get_if<msg::Cancel>(&m)) {
      // The maximum keeps a lower epoch arriving later from bringing cancelled jobs back: after 5,
      // a Cancel of 3 leaves 5.
      cancelled = std::max(cancelled, c->epoch);
      std::deque<Queued> rest;
      for (auto& q : queue) {
        // Each dropped job still gets its answer, because the desk keeps its id in in_flight until
        // one comes.
        if (q.job.epoch <= cancelled) answer(fail(Fail::Kind::Cancelled), {q.job.id}, q.job.epoch);
        else rest.push_back(std::move(q));
      }
      queue = std::move(rest);
    } else if (auto* d = std::get_if<msg::DropPart>(&m)) {
      if (droppable(d->path)) ::unlink(d->path.c_str());
    } else if (auto* f = std::get_if<msg::Forget>(&m)) {
      auto& idx = index_for(f->package);
      if (idx.forget(f->shas)) idx.save();
    }
  }

  /// Before every chunk of a copy: a failure ends the copy with it.
  std::optional<Fail> poll(Running& run) {
    // The channel is emptied before the epoch is compared, so a Cancel already waiting there stops
    // the copy before another chunk is read.
    for (;;) {
      bool closed = false;
      auto m = channel->try_recv(closed);
      if (closed) {
        stop = true;
        return fail(Fail::Kind::Cancelled);
      }
      if (!m) break;
      take(std::move(*m));
    }
    if (run.epoch <= cancelled) return fail(Fail::Kind::Cancelled);
    const auto now = Clock::now();
    bool others = false;
    std::deque<Queued> rest;
    for (auto& q : queue) {
      // Waiting jobs expire here as well, so a long copy does not delay their timeout answers
      // until it ends.
      if (now >= q.job.deadline) {
        answer(fail(Fail::Kind::TimedOut), {q.job.id}, q.job.epoch);
        continue;
      }
      if (!q.snap) q.snap = Snapshot{Key::at(q.job.path)};
      // A queued job for the same path, unchanged file, package and epoch joins this copy: the
      // file is copied once and the single answer carries both ids. Two different paths to one
      // file are not joined.
      if (q.job.epoch == run.epoch && same_folder(q.job.package, run.package) && q.snap->key &&
          q.snap->key->same_file(run.key) && q.job.path == run.key.path) {
        run.ids.push_back(q.job.id);
        // The copy may run as long as its most patient job allows: one due at 10 s that is joined
        // by one due at 14 s is measured against 14 s.
        run.deadline = std::max(run.deadline, q.job.deadline);
        continue;
      }
      others = true;
      rest.push_back(std::move(q));
    }
    queue = std::move(rest);
    // A lone copy runs to its end however long it takes.
    if (others && now >= run.deadline) return fail(Fail::Kind::TimedOut);
    return std::nullopt;
  }

  // Without a guard the answer is a refusal, never a pass. Only a LivePath error is reported as
  // Refused; other guard errors become Missing.
  std::optional<Fail> guard_check(const fs::path& p) {
    if (!guard) return fail(Fail::Kind::Refused, "the live-data guard could not be built");
    auto r = guard->check(p);
    if (r) return std::nullopt;
    if (std::holds_alternative<qor_guard::error::LivePath>(r.error().v)) return fail(Fail::Kind::Refused, r.error().message());
    return fail(Fail::Kind::Missing);
  }

  bool listed_dataless(const fs::path& p) const {
    for (const auto& d : faults.dataless)
      if (d.lexically_normal() == p.lexically_normal()) return true;
    return false;
  }

  // Imports one file. The path is checked and looked up in the index first; if that finds no
  // usable blob, the file is opened, checked again through its descriptor and copied chunk by
  // chunk with poll() before each. The row is written only after the source proved unchanged and
  // the header was accepted. Every outcome is returned, and run() sends it for all ids in run.ids,
  // including those joined on the way.
  std::variant<Imported, Fail> one(Running& run, const Job& job) {
    if (auto f = guard_check(job.path)) return *f;
    auto first = Key::at(job.path);
    if (!first) return fail(Fail::Kind::Missing);
    struct stat st {};
    if (::stat(job.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto& idx = index_for(job.package);
      if (const Row* row = idx.find(*first)) {
        std::error_code ec;
        // The index row alone is not enough: the blob must still lie in audio/, otherwise the file
        // is copied again. A reused result carries neither part nor header, and blob_adopted tells
        // it from a fresh copy by the missing part.
        if (fs::is_regular_file(job.package / "audio" / fmt::format("{}.{}", row->sha, row->ext), ec)) {
          Imported reuse;
          reuse.sha = row->sha;
          reuse.ext = row->ext;
          reuse.frames = row->frames;
          reuse.rate = row->rate;
          reuse.channels = row->channels;
          return reuse;
        }
      }
    }
    if (faults.before_copy) faults.before_copy(job.path);
    // Set before the first poll(), which compares the queued jobs with this key.
    run.key = *first;

    // The one descriptor everything is read through. A link is followed to
    // its file: the guard checks the opened file's real path below.
    auto fd = qor_ffi::os::open_read_nonblocking(job.path);
    if (!fd) return fail(Fail::Kind::Missing);
    struct stat fst {};
    // The path may name something else since the stat above, so the opened file itself is tested.
    // Opening without blocking keeps a pipe that has no writer from hanging the thread before this
    // line turns it away.
    if (::fstat(fd->get(), &fst) != 0 || !S_ISREG(fst.st_mode)) return fail(Fail::Kind::Missing);
    if (listed_dataless(job.path)) return fail(Fail::Kind::NotLocal);
    auto real = qor_ffi::os::fd_path(fd->get());
    if (!real) return fail(Fail::Kind::Refused, "the opened file's path could not be read (F_GETPATH)");
    // The second check takes the path of the file really opened, so a link in an allowed folder
    // that leads to a guarded file is refused as well.
    if (auto f = guard_check(*real)) return *f;
    if (auto r = qor_guard::content::refuse_sqlite_file(fd->get(), job.path); !r) return fail(Fail::Kind::Database);
    // Undone before the read loop, which treats every errno except EINTR as a failure, EAGAIN
    // included.
    if (auto r = qor_ffi::os::clear_nonblocking(fd->get()); !r) return fail(Fail::Kind::Io, fmt::format("fcntl: {}", r.error().text()));
    // The reference for the rest of the copy: its size sets the space needed, and its identity and
    // times are compared again once the last byte is read.
    auto key = Key::of(fd->get(), job.path);
    if (!key) return fail(Fail::Kind::Missing);

    // Saturates instead of wrapping. With a size of 5 and a margin of UINT64_MAX - 2, only 2 bytes
    // of range are left, so the need becomes UINT64_MAX; a wrapped sum would be 2 and pass the
    // check.
    const std::uint64_t need = key->size > UINT64_MAX - job.margin ? UINT64_MAX : key->size + job.margin;
    const auto free = faults.free_bytes ? faults.free_bytes : qor_ffi::os::fs_free_bytes(job.package);
    // When the free space cannot be measured, the copy is tried and a full disk shows up as a
    // write error.
    if (free && *free < need) {
      Fail f = fail(Fail::Kind::Io, "noSpace");
      f.space = std::pair{*free, need};
      return f;
    }
    auto writer = PartWriter::create(job.package);
    if (!writer) return fail(Fail::Kind::Io, part_reason(writer.error()));
    if (buffer.empty()) buffer.resize(kBuffer);
    // The exchange takes the injected error out, so it strikes one copy and not the next.
    int write_fault = faults.write_errno ? faults.write_errno->exchange(0) : 0;

    std::uint64_t copied = 0;
    bool first_chunk = true;
    std::optional<Header> header;
    for (;;) {
      if (auto f = poll(run)) return *f;
      std::size_t got = 0;
      // Short reads are gathered until the buffer is full or the file ends. The first chunk is
      // thus as large as it can be, which gives the header parser below the best chance.
      while (got < buffer.size()) {
        const ssize_t n = ::read(fd->get(), buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Fail::Kind::Io, fmt::format("read: {}", qor_ffi::os::errno_text(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == 0) break;
      const std::span<const std::uint8_t> chunk(buffer.data(), got);
      if (first_chunk) {
        first_chunk = false;
        if (auto name = compressed_format(chunk)) return fail(Fail::Kind::Unsupported, std::string(*name));
        // The source knows the full file size but holds only this chunk. A header reaching beyond
        // it comes back as a WouldBlock read error; `header` then stays empty and is parsed from
        // the finished part after the copy.
        qor_audio::decode::MemorySource src(chunk, key->size);
        auto h = qor_audio::decode::parse_header(src);
        if (h) {
          // An unusable header ends the job here, before any byte is written to the part.
          if (!check_header(*h)) return fail(Fail::Kind::NoHeader);
          header = *h;
        } else if (!(h.error().code == DecodeError::Code::Read && h.error().kind == qor_audio::IoKind::WouldBlock)) {
          return fail(Fail::Kind::NoHeader);
        }
      }
      if (write_fault != 0) return fail(Fail::Kind::Io, errno_reason(std::exchange(write_fault, 0)));
      if (auto w = writer->write(chunk); !w) return fail(Fail::Kind::Io, part_reason(w.error()));
      beat();
      copied += got;
      if (faults.chunk_delay) std::this_thread::sleep_for(*faults.chunk_delay);
    }
    auto last = Key::of(fd->get(), job.path);
    // The copy counts only if the file stayed the same under it. A file that grew from 100 to 120
    // bytes gives 120 copied against a key size of 100; a rewrite of equal length is left to the
    // key comparison.
    if (!last || copied != key->size || !last->same_file(*key)) return fail(Fail::Kind::Changed);
    auto part = std::move(*writer).finish();
    if (!part) return fail(Fail::Kind::Io, part_reason(part.error()));
    if (!header) {
      auto h = header_of_part(*part);
      if (auto* f = std::get_if<Fail>(&h)) return *f;
      header = std::get<Header>(h);
    }
    // Needed even when the first chunk was already checked: a header read from the part has not
    // been, and the extension comes from here.
    const auto ext = check_header(*header);
    if (!ext) {
      ::unlink(part->path.c_str());
      return fail(Fail::Kind::NoHeader);
    }
    Imported done;
    done.sha = part->sha_hex;
    done.ext = std::string(*ext);
    done.frames = header->frames;
    done.rate = static_cast<std::uint32_t>(header->fmt.sample_rate);
    done.channels = header->fmt.channels;
    auto& idx = index_for(job.package);
    // The row is saved before the writer has adopted the blob. If the adoption never happens, the
    // next lookup finds the row but no file in audio/ and copies again.
    idx.insert(Row{*key, done.sha, done.ext, done.frames, 0, done.rate, done.channels});
    idx.save();
    // The header and the part are moved last, because the lines above still read from them.
    done.header = std::move(header);
    done.part = std::move(*part);
    return done;
  }

  // Reads the header from the staged part when the first chunk was too short for it. Inode and
  // size must match what finish() reported, so a file put in its place is not read. A header that
  // cannot be parsed deletes the part; an I/O failure leaves it on disk.
  std::variant<Header, Fail> header_of_part(const BlobPart& part) {
    auto fd = qor_ffi::os::open_read_nofollow_nonblocking(part.path);
    if (!fd) return fail(Fail::Kind::Io, errno_reason(fd.error().code));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(Fail::Kind::Io, errno_reason(errno));
    if (static_cast<std::uint64_t>(st.st_ino) != part.inode || static_cast<std::uint64_t>(st.st_size) != part.size)
      return fail(Fail::Kind::Io, "part: replaced after it was finished");
    qor_audio::decode::PrefixFileSource src(fd->get(), {}, part.size);
    auto h = qor_audio::decode::parse_header(src);
    if (!h) {
      ::unlink(part.path.c_str());
      return fail(Fail::Kind::NoHeader);
    }
    return *h;
  }

  // Serves the queue until it is empty and only then blocks on the channel; during a copy,
  // messages come in through poll(). It ends when the channel yields nothing more, or with an
  // empty queue once `stop` is set.
  void run() {
    for (;;) {
      if (queue.empty()) {
        if (stop) return;
        auto m = channel->recv();
        if (!m) return;
        take(std::move(*m));
        continue;
      }
      // Taken off the queue before it runs; otherwise poll() would find the job there and join it
      // to itself.
      Queued q = std::move(queue.front());
      queue.pop_front();
      const Job& job = q.job;
      // take() answers the jobs queued when a Cancel arrives; this test catches one whose message
      // came after its own cancellation.
      if (job.epoch <= cancelled) {
        answer(fail(Fail::Kind::Cancelled), {job.id}, job.epoch);
        continue;
      }
      if (Clock::now() >= job.deadline) {
        answer(fail(Fail::Kind::TimedOut), {job.id}, job.epoch);
        continue;
      }
      stats->current.store(job.id, std::memory_order_relaxed);
      // Without this stamp, the time spent idle before the job would count as silence of the job
      // and could look like a stall.
      beat();
      // The key holds only the path for now; one() fills in the rest before its first poll().
      Running run{{job.id}, Key{job.path}, job.package, job.deadline, job.epoch};
      auto outcome = one(run, job);
      answer(std::move(outcome), std::move(run.ids), job.epoch);
      // 0 stands for idle, and import_tick skips the stall check for it.
      stats->current.store(0, std::memory_order_relaxed);
    }
  }
};

Importer::Importer(std::shared_ptr<Channel<ToImport>> channel, Report report, ImportFaults faults,
                   std::shared_ptr<ImportStats> stats, Clock::time_point started)
    : impl_(std::make_unique<Impl>()) {
  impl_->channel = std::move(channel);
  impl_->report = std::move(report);
  impl_->faults = std::move(faults);
  impl_->stats = std::move(stats);
  impl_->started = started;
  // A guard that cannot be built does not stop the thread from starting: the field stays empty and
  // each import is refused with that reason.
  if (auto g = qor_guard::path::LivePathGuard::make()) impl_->guard.emplace(std::move(*g));
}

Importer::~Importer() = default;

void Importer::run() { impl_->run(); }

// Starts the import thread and hands back its channel, counters and an `ended` future. The future
// becomes ready when the thread's work is over, after an exception too, so a caller can wait for
// the end with a time limit, which a plain join does not offer.
std::expected<Spawned, std::string> spawn(qor_wire::service::Waker waker, ImportFaults faults) {
  Spawned s;
  s.channel = std::make_shared<Channel<ToImport>>(kChannelRoom);
  s.stats = std::make_shared<ImportStats>();
  s.started = Clock::now();
  auto done = std::make_shared<std::promise<void>>();
  s.ended = done->get_future();
  try {
    s.thread = qor_ffi::os::start_thread("qor-audio-import", [ch = s.channel, stats = s.stats, started = s.started,
                                                              waker = std::move(waker), faults = std::move(faults),
                                                              done]() mutable {
      (void)qor_ffi::os::set_thread_no_dataless_materialization();
      try {
        // The waker is captured by reference from the enclosing lambda, which owns it and outlives
        // the importer.
        Importer imp(ch, [&waker](ImportDone d) { (void)waker.wake(std::move(d)); }, std::move(faults), stats, started);
        imp.run();
      } catch (...) {
        // A failure inside the thread ends it; the control sees the channel gone.
        ch->close();
      }
      done->set_value();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return s;
}

}  // namespace qor_engine_core::import
