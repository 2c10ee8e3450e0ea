/*
 * Works through the journal of takes left open in one folder, finds out what became of each
 * pending take's audio and reports it through emit. recover_with guards recover_entries, which
 * loads the journal, adopts entries of closed, idle generations and passes a snapshot of them one
 * at a time to judge. judge asks entry_state about the temporary file, then repairs it or reads
 * the file already at its final name. An entry is dropped once its told flag is set or judge has
 * nothing to report; others stay for a later run. File work and emit run outside with_dir, so
 * state is checked again afterwards.
 */
#include "qor_capture/recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "qor_capture/finalizer.hpp"
#include "qor_capture/journal.hpp"
#include "qor_capture/panics.hpp"
#include "qor_capture/wav.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/fd.hpp"

namespace qor_capture::inflight {

namespace {

constexpr std::size_t kHeaderRead = 128;

// Uses lstat, so a symbolic link counts as existing even when its target is gone; any lstat
// failure reads as absent.
bool exists_nofollow(const Path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// The temporary path without the ".tmp" at the end of its file name.
Path stem_of(const std::string& tmp) {
  constexpr std::string_view ext = ".tmp";
  // "/x/a.wav.tmp" gives "/x/a.wav". A string that is just ".tmp" is kept, since cutting it would
  // leave no path.
  if (tmp.size() > ext.size() && tmp.ends_with(ext)) return Path(tmp.substr(0, tmp.size() - ext.size()));
  return Path(tmp);
}

std::string sidecar_text(const Path& sc) {
  // A sidecar that can't be read gives empty text, so callers can't tell a missing one from an
  // unreadable one.
  auto b = journal::read_bounded(sc, journal::kSidecarMaxBytes);
  return b ? std::move(*b) : std::string();
}

IoResult<take::HashReceipt> hash_of(const Path& p, std::uint64_t frames) {
  // The flag stays false, so the hash runs to the end of the file; recover_entries can stop only
  // between entries, not during a hash.
  const std::atomic<bool> never{false};
  return take::hash_receipt_until(p, frames, never);
}

// Why a step failed; a cause that may pass (a folder closed for now, a
// read-only or full volume, a quota) leaves the take listed, so that every
// later start tries it again, instead of giving it up.
struct Failed {
  std::string why;
  bool passes = false;
};
using Judged = std::expected<RecoveredTake, Failed>;

// Any other code, such as EIO or ELOOP, counts as lasting, and judge then reports the take as
// Unrecoverable.
bool may_pass(int code) { return code == EACCES || code == EPERM || code == EROFS || code == ENOSPC || code == EDQUOT; }
std::unexpected<Failed> failed(const IoError& e) { return std::unexpected(Failed{e.text(), may_pass(e.code)}); }
std::unexpected<Failed> failed(const recover::RecoverError& e) {
  return std::unexpected(Failed{e.message(), may_pass(e.code)});
}

// A take whose temporary file is still there: repaired into a free final name.
Judged repair(const Path& folder, const GateRef& gate, const Entry& e, std::string_view boot) {
  const Path tmp(e.tmp);
  const Path sc = take::sidecar_path(tmp);
  // judge takes a final file without a sidecar as already told. The marker must therefore exist
  // before the take gets its final name, or a second crash in between would hide the take.
  if (!exists_nofollow(sc)) (void)journal::write_marker(sc);
  const std::string side = sidecar_text(sc);
  const Path stem = stem_of(e.tmp);
  const Path wanted = e.final_path ? Path(*e.final_path) : stem;
  auto name = wav::free_name(wanted, stem, tmp);
  if (!name) return failed(name.error());
  // The journal learns the new name before the file gets it. In the other order, a crash in
  // between would make judge look for the take under the old name.
  if (*name != wanted) {
    if (auto r = set_final(folder, gate, e.tmp, name->string()); !r) return failed(r.error());
  }
  auto rec = recover::recover_inner(tmp, side, boot, *name);
  if (!rec) return failed(rec.error());
  auto hash = hash_of(rec->path, rec->frames);
  if (!hash) return failed(hash.error());
  return RecoveredTake{std::move(*rec), std::move(*hash)};
}

// A take linked to its final name before the crash, whose outcome was not told.
Judged read_final(const Path& final_path, const Entry& e) {
  // O_NOFOLLOW makes a symbolic link at the final name fail here, although exists_nofollow has
  // counted it as present.
  const int raw = ::open(final_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return failed(IoError::last());
  qor_ffi::Fd fd(raw);
  std::array<std::uint8_t, kHeaderRead> head{};
  const auto n = ::pread(fd.get(), head.data(), head.size(), 0);
  if (n < 0) return failed(IoError::last());
  // The span covers just the bytes read, so the parser sees a file shorter than the buffer at its
  // true length.
  auto parsed = recover::parse_take_header(std::span<const std::uint8_t>(head.data(), static_cast<std::size_t>(n)));
  if (!parsed) return failed(parsed.error());
  std::uint64_t chunk = 0;
  // The chunk index is known only from the sidecar; when that doesn't decode, 0 is reported.
  if (auto sc = journal::Sidecar::decode(sidecar_text(take::sidecar_path(Path(e.tmp))))) chunk = sc->chunk_index;
  auto hash = hash_of(final_path, parsed->frames);
  if (!hash) return failed(hash.error());
  recover::Recovered r;
  r.path = final_path;
  r.original = Path(e.tmp);
  r.frames = parsed->frames;
  r.chunk_index = chunk;
  r.rate = parsed->spec.rate;
  r.channels = parsed->spec.channels;
  r.trusted = false;
  r.already_final = true;
  return RecoveredTake{std::move(r), std::move(*hash)};
}

// No outcome means there is nothing to report and the entry can go. An outcome without a tell
// leaves the entry listed, because nothing here will mark it as told.
struct Verdict {
  std::optional<RecoveryOutcome> outcome;
  std::optional<Tell> tell;
};

Verdict judge(const Path& folder, const GateRef& gate, const Entry& e, std::string_view boot) {
  const Path tmp(e.tmp);
  const Path sc = take::sidecar_path(tmp);
  auto tell = [&](std::optional<Path> file) { return Tell(e.told, gate, std::move(file)); };
  const EntryState st = entry_state(tmp);
  switch (st.kind) {
    case EntryState::Kind::Unknown: return {outcome::Unreachable{tmp, st.why}, std::nullopt};
    case EntryState::Kind::Present: {
      auto r = repair(folder, gate, e, boot);
      // A passing cause carries no tell, so the take stays in the journal and is tried again.
      if (!r && r.error().passes) return {outcome::Unreachable{tmp, r.error().why}, std::nullopt};
      if (!r) return {outcome::Unrecoverable{tmp, r.error().why}, tell(std::nullopt)};
      return {outcome::Recovered{std::make_shared<const RecoveredTake>(std::move(*r))}, tell(sc)};
    }
    case EntryState::Kind::Absent: break;
  }
  const Path final_path = e.final_path ? Path(*e.final_path) : stem_of(e.tmp);
  // With neither the temporary nor the final file there, the audio is gone. entry_state has
  // already ruled out a folder that can't be opened.
  if (!exists_nofollow(final_path)) return {outcome::Lost{tmp}, tell(sc)};
  if (!exists_nofollow(sc)) return {};  // complete: told before the crash
  auto r = read_final(final_path, e);
  if (!r && r.error().passes) return {outcome::Unreachable{tmp, r.error().why}, std::nullopt};
  if (!r) return {outcome::Unrecoverable{tmp, r.error().why}, tell(sc)};
  return {outcome::Recovered{std::make_shared<const RecoveredTake>(std::move(*r))}, tell(sc)};
}

void recover_entries(const Path& folder, const GateRef& gate, std::string_view boot, const Emit& emit,
                     const Poll& poll) {
  // Load.
  bool loaded = false;
  with_dir(folder, [&](DirState& d) { loaded = std::holds_alternative<Loaded>(d.load); });
  if (!loaded) {
    auto text = read_text(folder);
    std::optional<std::string> unreadable;
    with_dir(folder, [&](DirState& d) {
      // The text was read outside with_dir, so another run may have loaded the entries meanwhile;
      // replacing them would lose its changes.
      if (std::holds_alternative<Loaded>(d.load)) return;
      if (!text) {
        unreadable = text.error().text();
        d.load = Unreadable{*unreadable};
        return;
      }
      Parsed p = parse(*text);
      d.bad_lines_on_disk = !p.bad_lines.empty();
      d.bad_lines = std::move(p.bad_lines);
      d.load = Loaded{std::move(p.entries)};
    });
    if (unreadable) {
      (void)emit(outcome::JournalUnreadable{*unreadable}, std::nullopt);
      return;
    }
  }

  // Adopt the entries of idle, closed generations, and take a snapshot.
  std::vector<Entry> entries;
  std::vector<std::string> bad;
  with_dir(folder, [&](DirState& d) {
    if (auto* l = std::get_if<Loaded>(&d.load)) {
      if (gate) {
        for (Entry& e : l->entries) {
          // A generation that is open or still busy keeps its entries; the loop below skips or
          // reports them.
          const bool idle_other =
              e.gate && e.gate->generation() != gate->generation() && e.gate->closed() && e.gate->busy() == 0;
          if (!e.gate || idle_other) e.gate = gate;
        }
      }
      entries = l->entries;
    }
    // The bad lines are taken out so that a second run doesn't report them too; those that emit
    // refuses are put back below.
    bad.swap(d.bad_lines);
  });

  std::vector<std::string> unsent;
  for (std::string& line : bad) {
    if (!emit(outcome::JournalBadLine{line}, std::nullopt)) unsent.push_back(std::move(line));
  }
  if (!unsent.empty()) {
    with_dir(folder, [&](DirState& d) {
      for (auto& l : unsent) d.bad_lines.push_back(std::move(l));
    });
  }

  std::vector<std::string> told;
  bool stopped = false;
  for (const Entry& e : entries) {
    // Told by an earlier run or by a receiver that fired its Tell later, so it needs no second
    // report, just removal.
    if (e.told && e.told->load(std::memory_order_acquire)) {
      told.push_back(e.tmp);
      continue;
    }
    const bool ours = !e.gate || (gate && e.gate->generation() == gate->generation());
    if (!ours) {
      if (!e.gate->closed()) continue;  // a live generation owns it
      if (e.gate->busy() != 0) {
        (void)emit(outcome::Unreachable{Path(e.tmp), std::string(kBusyGeneration)}, std::nullopt);
        continue;
      }
    }
    if (!poll()) {
      stopped = true;
      break;
    }
    // The scope is entered before the gate is checked. The other way round, the gate could close
    // between the check and the entry, and work would start under a closed gate.
    GateScope busy(gate);
    if (gate && gate->closed()) {
      stopped = true;
      break;
    }
    Verdict v = judge(folder, gate, e, boot);
    if (!v.outcome) {
      told.push_back(e.tmp);
    } else {
      const bool sent = emit(std::move(*v.outcome), v.tell);
      // When nobody took over the tell, sending was the last step and it is fired here. Otherwise
      // the receiver fires it, and until the told flag is set the entry stays listed.
      if (sent && v.tell && !v.tell->handed_over()) v.tell->written();
      if (e.told && e.told->load(std::memory_order_acquire)) told.push_back(e.tmp);
    }
  }

  // Rewrite without the told entries; let takes in once the run is through.
  with_dir(folder, [&](DirState& d) {
    // Once the gate is closed or the folder has another owner, the journal is no longer this run's
    // to rewrite.
    if (gate && (gate->closed() || d.owner != gate)) return;
    if (auto* l = std::get_if<Loaded>(&d.load)) {
      std::vector<Entry> keep;
      // Filters the present list, not the snapshot, so that entries added and names changed by
      // set_final during the run are kept.
      for (const Entry& e : l->entries) {
        if (std::find(told.begin(), told.end(), e.tmp) == told.end()) keep.push_back(e);
      }
      // Bad lines on disk call for a rewrite even when no entry was told.
      if (keep.size() < l->entries.size() || d.bad_lines_on_disk) (void)store(d, std::move(keep));
    }
    // A run that was stopped early doesn't count as recovered.
    if (!stopped && gate) d.recovered = gate->generation();
  });
}

}  // namespace

EntryState entry_state(const Path& tmp) {
  struct stat st{};
  if (::lstat(tmp.c_str(), &st) == 0) return {EntryState::Kind::Present, {}};
  // Only ENOENT may mean that the file is gone; with any other error it could still be there.
  if (errno != ENOENT) return {EntryState::Kind::Unknown, IoError::last().text()};
  const Path folder = wav::parent_dir(tmp);
  // ENOENT also comes back when the folder itself is missing, so the folder must open before the
  // file is called absent.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return {EntryState::Kind::Unknown, "its directory: " + IoError::last().text()};
  ::closedir(d);
  // A plain directory left at a mount point opens normally but is empty of the volume's files;
  // calling the take absent there would report it as lost.
  if (unmounted_volume_root(inflight::canonical(folder))) return {EntryState::Kind::Unknown, std::string(kUnmounted)};
  return {EntryState::Kind::Absent, {}};
}

bool unmounted_volume_root_with(const Path& folder, const Path& volumes_root,
                                const std::function<std::optional<std::uint64_t>(const Path&)>& device_of) {
  // Just direct children are tested: "/Volumes/Disk" goes on to the device check,
  // "/Volumes/Disk/Takes" returns false.
  if (folder.parent_path() != volumes_root) return false;
  const auto a = device_of(folder);
  const auto b = device_of(volumes_root);
  // A mounted volume has a device number of its own, so equal numbers mean nothing is mounted
  // there. If either lookup fails, the answer is false.
  return a && b && *a == *b;
}

bool unmounted_volume_root(const Path& folder) {
  return unmounted_volume_root_with(folder, Path("/Volumes"), [](const Path& p) -> std::optional<std::uint64_t> {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
  });
}

void recover_with(const Path& folder, const GateRef& gate, std::string_view boot_session, const Emit& emit,
                  const Poll& poll) {
  try {
    recover_entries(folder, gate, boot_session, emit, poll);
  } catch (...) {
    qor_ffi::crash_log::caught("qor-audio-capture.recovery");
    (void)emit(outcome::RecoveryFailed{panics::message(std::current_exception())}, std::nullopt);
    // A failed run still counts as recovered, under the same gate and owner conditions as a normal
    // one, so an exception doesn't keep new takes out.
    with_dir(folder, [&](DirState& d) {
      if (gate && !gate->closed() && d.owner == gate) d.recovered = gate->generation();
    });
  }
}

}  // namespace qor_capture::inflight
