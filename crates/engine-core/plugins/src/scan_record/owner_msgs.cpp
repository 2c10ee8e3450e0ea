// The record owner's messages, its two repairs at taking the lock, and the
// clients that send the messages.
#include <unistd.h>

#include <fmt/core.h>

#include <bit>

#include "qor_engine_core/plugins/scan_record/mark.hpp"
#include "scan_record/owner_state.hpp"

namespace qor_engine_core::scan_record::owner {

using record::Family;

namespace {

// False means that the file could not be reached, which includes a folder that may not be searched
// as well as a missing file.
bool exists(const dir::ScanRecordDir& d, std::string_view name) { return ::access((d.path / name).c_str(), F_OK) == 0; }

// The result is ignored and the send does not wait, so an asker that has gone away cannot hold up
// the owner thread.
template <class T>
void answer(Reply<T>& r, T v) {
  (void)r.try_send(std::move(v));
}

}  // namespace

// Moves AU entries out of the VST3 record into the AU record. The AU file is written first and the
// VST3 file is trimmed second, so a cut between the two leaves the entries in both files. The next
// run then finds them already there, keeps the AU copy and repeats just the trimming.
void Owner::migrate() {
  auto* v = std::get_if<Loaded>(&vst3);
  if (v == nullptr) return;
  // These point into the loaded VST3 entries. They survive the AU write below, which replaces the
  // other state, but not the VST3 write at the end.
  std::vector<const record::Entry*> aus;
  for (const auto& [_, e] : v->entries)
    if (e.format == Format::Au) aus.push_back(&e);
  if (aus.empty()) return;
  if (std::holds_alternative<Invalid>(au) || std::holds_alternative<NewerRecord>(au)) {
    line(
        "{} AU entries in plugin-scan.json are NOT migrated: plugin-scan-au.json is unusable; they stay, and the index "
        "never keys them",
        aus.size());
    return;
  }
  record::Entries au_copy;
  if (auto* a = std::get_if<Loaded>(&au)) au_copy = a->entries;
  std::uint64_t migrated = 0, there = 0;
  for (const auto* e : aus) {
    // The AU file's own entry wins, since it may have gained counts after an earlier migration
    // that was cut short.
    if (au_copy.contains(e->path)) {
      ++there;
      continue;
    }
    if (au_copy.size() >= record::kMaxEntries) {
      counters->writes_refused++;
      line("{}: not migrated: plugin-scan-au.json holds its 16384 entries", e->path);
      continue;
    }
    record::Entry s;
    s.path = e->path;
    s.format = Format::Au;
    s.probe.level = 1;
    s.stamp = e->stamp;
    s.strikes = e->strikes;
    s.unsettled = e->unsettled;
    // Carried over so that apply_mark can still recognise a mark that was already counted against
    // this entry.
    s.lastPendingId = e->lastPendingId;
    au_copy.emplace(s.path, std::move(s));
    ++migrated;
  }
  // When the AU file already holds the entries, there is nothing to add and it is not rewritten;
  // the VST3 file still has to be trimmed.
  if (migrated > 0) {
    if (auto ok = write_record(Family::Au, std::move(au_copy)); !ok) {
      line("the AU migration could not write plugin-scan-au.json: {}; plugin-scan.json is unchanged", ok.error());
      return;
    }
  }
  record::Entries kept;
  for (const auto& [path, e] : std::get<Loaded>(vst3).entries)
    if (e.format == Format::Vst3) kept.emplace(path, e);
  if (kept.size() != std::get<Loaded>(vst3).entries.size()) {
    if (auto ok = write_record(Family::Vst3, std::move(kept)); !ok) {
      line("the AU migration could not rewrite plugin-scan.json: {}; the next start dedups and retries", ok.error());
      return;
    }
  }
  if (there > 0)
    line(
        "MIGRATED {} AU entries from plugin-scan.json into plugin-scan-au.json as stale (strikes and unsettled kept); "
        "{} already "
        "there (a cut migration) kept the AU file's copy",
        migrated, there);
  else
    line("MIGRATED {} AU entries from plugin-scan.json into plugin-scan-au.json as stale (strikes and unsettled kept)",
         migrated);
}

// Handles a mark left on disk by a core that ended during a probe: adds one to the path's
// unsettled count, writes the record, then removes the mark. If that is cut after the write, the
// next run finds lastPendingId equal to the mark's id and just removes the file, so one mark
// counts once.
void Owner::apply_mark(Family named) {
  const std::string_view n = record::pending_name(named);
  if (std::holds_alternative<NewerRecord>(state(named))) return;
  // The count has nowhere to go while the record is unusable. The mark stays on disk, and
  // marks_waiting lets begin_scan try again once the record has been set aside.
  if (std::holds_alternative<Invalid>(state(named))) {
    if (exists(*folder(), n)) marks_waiting = true;
    return;
  }
  auto read = dir::read_bounded(folder()->path / n, mark::kMaxMarkBytes);
  if (std::holds_alternative<dir::Absent>(read)) return;
  std::expected<mark::Mark, std::string> m = std::unexpected(std::string());
  if (auto* r = std::get_if<dir::Refused>(&read)) m = std::unexpected(r->text);
  else m = mark::Mark::decode(std::get<dir::Bytes>(read).bytes);
  auto remove = [&](std::string_view what) {
    if (auto ok = dir::remove_durably(io, *folder(), n); !ok) line("{}: {}", what, ok.error());
  };
  // A refused read and a mark that does not decode end up here alike. With no path to trust,
  // nothing is counted, and the file is removed so that it does not come back at each start.
  if (!m) {
    counters->invalid_marks++;
    line("INVALID PENDING MARK ({}): it credits no path; removed", m.error());
    remove("the invalid mark could not be removed");
    return;
  }
  // The family to count in comes from the format inside the mark, which need not match the file it
  // was found in. That is why the state checks are repeated for r.
  const Family r = record::family_of(m->format);
  if (std::holds_alternative<NewerRecord>(state(r))) return;
  if (std::holds_alternative<Invalid>(state(r))) {
    marks_waiting = true;
    return;
  }
  record::Entries copy;
  if (auto* l = std::get_if<Loaded>(&state(r))) copy = l->entries;
  auto it = copy.find(m->path);
  const bool counted = it != copy.end() && it->second.lastPendingId == m->id;
  if (!counted) {
    // The limit concerns new paths only; a path already in a full record is still counted. A mark
    // that cannot be counted is still removed at the end.
    if (it == copy.end() && copy.size() >= record::kMaxEntries) {
      counters->writes_refused++;
      line("the mark for {} cannot be counted: the record is at its 16384 entries", m->path);
    } else {
      if (it == copy.end()) {
        // A path without an entry gets one here, so that an end during its very first probe is
        // remembered too.
        record::Entry e;
        e.path = m->path;
        e.format = m->format;
        e.probe.level = m->format == Format::Vst3 ? 1 : 2;
        it = copy.emplace(e.path, std::move(e)).first;
      }
      it->second.unsettled += 1;
      it->second.lastPendingId = m->id;
      // Read before the copy is moved into write_record, after which the iterator is no longer
      // usable.
      const std::uint64_t count = it->second.unsettled;
      // The mark is kept when the write fails, so a later run can still count it.
      if (auto ok = write_record(r, std::move(copy)); !ok) {
        line("the unsettled mark for {} could not be recorded: {}; kept", m->path, ok.error());
        return;
      }
      counters->unsettled_counted++;
      line(
          "UNSETTLED: the core or the machine ended during the probe of {} (mark {}, pid {}); unsettled = {}, no "
          "strike, no verdict{}",
          m->path, m->id, m->pid, count, count >= 2 ? "; skipped until a scan names it" : "");
    }
  }
  remove("the mark could not be removed");
}

// Decides whether this owner may scan, and prepares the states for it. An empty result means yes.
// The checks run from directory to lock to record version, and files are set aside after those
// have passed. clear_blacklist uses the same gate.
std::optional<ScanRefused> Owner::begin_scan() {
  using K = ScanRefused::Kind;
  if (const auto* t = std::get_if<std::string>(&dir)) return ScanRefused{K::NoDir, {}, *t};
  auto made = dir::ensure(*folder(), io);
  if (!made) return ScanRefused{K::NoDir, {}, made.error()};
  if (!*made)
    return ScanRefused{K::NoDir,
                       {},
                       fmt::format("the parent of {} does not exist (the core never creates an ancestor)",
                                   folder()->path.string())};
  // Another core may have released the lock since the last attempt, so it is tried again at each
  // scan. try_lock reloads the records, and publish shows the result to readers even if the lock
  // is still held elsewhere.
  if (!writer()) {
    try_lock();
    publish();
    if (!writer()) return ScanRefused{K::ReadOnly, holder, {}};
  }
  // A newer VST3 record stops the scan. A newer AU record does not: VST3 work can go on, and
  // record_for_write refuses the AU writes.
  if (const auto* n = std::get_if<NewerRecord>(&vst3)) return ScanRefused{K::RecordNewer, {}, n->text};
  bool set_aside = false;
  for (const Family f : {Family::Vst3, Family::Au}) {
    const auto* i = std::get_if<Invalid>(&state(f));
    if (i == nullptr) continue;
    const std::string_view name = record::file_name(f), aside = record::corrupt_name(f);
    line(
        "the corrupt record {} ({}) is set aside as {}; the scan starts from an empty record (strikes and unsettled "
        "counts are lost with it)",
        name, i->text, aside);
    // The file may have vanished since it was read, in which case resetting the state is enough.
    // If the move fails, the function returns before the state changes, so the record still counts
    // as invalid.
    if (exists(*folder(), name))
      if (auto ok = dir::set_aside(io, *folder(), name, aside); !ok) return ScanRefused{K::NotWritable, {}, ok.error()};
    // AU goes back to absent and not to an empty record, because ensure_au_record writes its empty
    // file only from that state.
    state(f) = f == Family::Vst3 ? State{Loaded{}} : State{AbsentRecord{}};
    set_aside = true;
  }
  // Runs after both families are done, because a mark found under one family's name can belong to
  // the other.
  if (set_aside && marks_waiting) {
    marks_waiting = false;
    apply_mark(Family::Vst3);
    apply_mark(Family::Au);
  }
  // An empty record in memory only; the file appears with the first write. prune needs this state,
  // since it takes a VST3 record that is not loaded as a sign that no scan was begun.
  if (std::holds_alternative<AbsentRecord>(vst3)) vst3 = Loaded{};
  scan_begun = true;
  return std::nullopt;
}

// Records the outcome of one probe and then withdraws its mark. The mark goes last: removed first,
// an end before the write would leave no trace of the probe. A failed write returns with the mark
// still on disk.
std::expected<Settled, std::string> Owner::settle(const record::Settlement& s) {
  if (const auto* t = std::get_if<std::string>(&dir)) return std::unexpected(*t);
  const Family f = record::family_of(s.format);
  const std::string_view n = record::pending_name(f);
  auto entries = record_for_write(f);
  if (!entries) return std::unexpected(std::string("no scan was begun on this owner"));
  // Tested after record_for_write, so an owner that could not write reports that first. An outcome
  // that arrives after quiesce is dropped.
  if (stopping) return std::unexpected(std::string("the core is stopping: the probe's mark was withdrawn, no verdict"));
  auto it = entries->find(s.path);
  // A null entry tells apply_settle that the path has no record yet.
  auto made = record::apply_settle(it == entries->end() ? nullptr : &it->second, s, child);
  // The exits that use this withdraw the mark even when nothing was recorded, since the probe
  // itself has finished. The caller gets an error in place of the result if the mark cannot be
  // removed.
  auto removed = [&](Settled r) -> std::expected<Settled, std::string> {
    if (auto ok = dir::remove_durably(io, *folder(), n); !ok) return std::unexpected(ok.error());
    return r;
  };
  if (!made) return removed(Settled::NotRecorded);
  if (made->detail_cut) {
    const auto& v = std::get<Verdict>(s.outcome);
    line("{}: failed.detail cut to 1 KiB in the record; the full text: {}", s.path,
         std::get<qor_bridge::codec::VerdictFailed>(v.v).detail);
  }
  // Measured before the entry goes into the copy, so one oversized result costs its own path an
  // update and leaves the rest of the record writable.
  if (const std::uint64_t len = record::entry_line_len(made->entry); len > record::kMaxEntryLine) {
    counters->entries_over_bound++;
    line(
        "ENGINE-SIDE ERROR: {}: the entry would be {} bytes, over the per-entry bound 8388608 (OQ-W3): no verdict "
        "recorded, no "
        "strike; the previous entry is kept and the rest of the record settles",
        s.path, len);
    return removed(Settled::TooLarge);
  }
  // Only a new path can hit the limit: with 16384 entries, a known path still settles, while an
  // unknown one would be number 16385.
  if (it == entries->end() && entries->size() >= record::kMaxEntries) {
    counters->writes_refused++;
    line("WRITE REFUSED: {} would be entry {} of at most 16384; the previous record stays", s.path,
         entries->size() + 1);
    if (auto ok = dir::remove_durably(io, *folder(), n); !ok) return std::unexpected(ok.error());
    return std::unexpected(std::string("the record holds its 16384 entries"));
  }
  (*entries)[s.path] = std::move(made->entry);
  if (auto ok = write_record(f, std::move(*entries)); !ok) return std::unexpected(ok.error());
  return removed(Settled::Recorded);
}

// Clears strikes and unsettled counts in both families and returns how many entries changed. Going
// through begin_scan means that it can be refused for the same reasons as a scan, and that it also
// sets corrupt records aside. The families are written one after the other, so an error from the
// second leaves the first cleared.
std::expected<std::uint64_t, ScanRefused> Owner::clear_blacklist() {
  if (auto r = begin_scan()) return std::unexpected(*r);
  std::uint64_t total = 0;
  for (const Family f : {Family::Vst3, Family::Au}) {
    auto* l = std::get_if<Loaded>(&state(f));
    if (l == nullptr) continue;
    record::Entries copy = l->entries;
    std::uint64_t n = 0;
    for (auto& [_, e] : copy)
      if (e.strikes != 0 || e.unsettled != 0) {
        e.strikes = e.unsettled = 0;
        // The old stamp goes as well, so that it can no longer match when Decide compares the
        // entry with the bundle's current stamp.
        e.stamp = Stamp{};
        ++n;
      }
    // A family without counts to clear is not rewritten.
    if (n > 0)
      if (auto ok = write_record(f, std::move(copy)); !ok)
        return std::unexpected(ScanRefused{ScanRefused::Kind::NotWritable, {}, ok.error()});
    total += n;
  }
  return total;
}

// Removes entries that lie under one of the walked roots but were not listed by the walk. An entry
// outside those roots stays, because the walk says nothing about it.
std::expected<std::uint64_t, std::string> Owner::prune(const std::vector<std::string>& roots,
                                                       const std::set<std::string>& listed) {
  if (!std::holds_alternative<Loaded>(vst3)) return std::unexpected(std::string("no scan was begun on this owner"));
  std::uint64_t total = 0;
  for (const Family f : {Family::Vst3, Family::Au}) {
    auto* l = std::get_if<Loaded>(&state(f));
    if (l == nullptr) continue;
    std::vector<std::string> doomed;
    for (const auto& [path, _] : l->entries) {
      // The slash test keeps sibling folders apart: root /a/VST covers /a/VST/x but not /a/VST3/x.
      // The root itself does not count as under it. Roots must come without a trailing slash, or
      // the character tested would be the one after it.
      const bool under = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
        return path.size() > r.size() + 1 && path.starts_with(r) && path[r.size()] == '/';
      });
      if (under && !listed.contains(path)) doomed.push_back(path);
    }
    if (doomed.empty()) continue;
    // l points into the state that write_record replaces, so the work is done on a copy, and the
    // log lines below read from doomed, which owns its strings.
    record::Entries copy = l->entries;
    for (const auto& p : doomed) copy.erase(p);
    if (auto ok = write_record(f, std::move(copy)); !ok) return std::unexpected(ok.error());
    for (const auto& p : doomed) line("{}: no longer under its walk root: its entry is removed (R7)", p);
    total += doomed.size();
  }
  return total;
}

// Writes an empty AU record if there is none yet, so that a finished walk without AU bundles can
// be told from no walk at all. True means that the file was written; false means that the record
// was loaded already or is unusable.
std::expected<bool, std::string> Owner::ensure_au_record() {
  if (!writer() || !scan_begun)
    return std::unexpected(std::string("no scan was begun on this owner (read-only, newer or corrupt)"));
  if (!std::holds_alternative<AbsentRecord>(au)) return false;
  if (auto ok = write_record(Family::Au, {}); !ok) return std::unexpected(ok.error());
  line("plugin-scan-au.json written empty: the walk finished, listed every root and probed no AU bundle");
  return true;
}

// Withdraws the mark of a running probe, so that an orderly stop is not counted as unsettled at
// the next start. Once stopping is set, new marks and late outcomes are refused. True says that a
// mark was found, even if its removal failed; a second call finds nothing in flight and returns
// false.
bool Owner::quiesce() {
  stopping = true;
  const auto family = std::exchange(in_flight, std::nullopt);
  if (!family || !writer() || !folder()) return false;
  const std::string_view n = record::pending_name(*family);
  if (!exists(*folder(), n)) return false;
  if (auto ok = dir::remove_durably(io, *folder(), n); !ok)
    line("the stop could not withdraw the pending mark: {}", ok.error());
  return true;
}

// A bad identifier or path is logged and dropped here, before it can reach the choices file. The
// write itself waits for the flush after the current batch of messages.
void Owner::choice_made(Format format, const std::string& identifier, const std::string& path) {
  if (auto ok = choices::check_identifier(format, identifier); !ok) {
    line("a choice with a bad identifier was dropped: {}", ok.error());
    return;
  }
  if (auto ok = qor_bridge::codec::Scan::make(format, path); !ok) {
    line("a choice with a bad path was dropped: {}", ok.error());
    return;
  }
  const std::uint64_t at = now_ms();
  if (choices.set(format, identifier, path, at)) {
    choices_dirty = true;
    // A reload clears the main set, so a read-only core keeps a second copy for load to replay.
    // Both copies carry the same time.
    if (!writer()) (void)read_only_choices.set(format, identifier, path, at);
  }
}

// Runs one message on the owner thread and answers on the channel it brought. Messages run one at
// a time, which is why the state here needs no mutex. The stop message matches none of the
// branches and returns false, which ends the loop in run.
bool Owner::handle(Msg m) {
  if (auto* b = std::get_if<msg::BeginScanFor>(&m)) {
    // Stored because later Decide and Settle messages compare and record against it without
    // carrying it themselves.
    child = b->child;
    answer(b->reply, begin_scan());
  } else if (auto* d = std::get_if<msg::Decide>(&m)) {
    Decision code = Decision::NoEntry;
    const auto* l = std::get_if<Loaded>(&state(record::family_of(d->scan.format)));
    const record::Entry* e = nullptr;
    if (l)
      if (auto it = l->entries.find(d->scan.path); it != l->entries.end()) e = &it->second;
    // The order sets the priority. A path without an entry stays NoEntry even when forced; force
    // then overrides strikes and counts. One strike is enough for Struck, whereas unsettled must
    // reach 2: with one unsettled end and no strike, the stamp decides between Stale and Fresh.
    if (e) {
      if (d->force) code = Decision::Forced;
      else if (e->strikes >= 1) code = Decision::Struck;
      else if (e->unsettled >= 2) code = Decision::Unsettled;
      else code = e->is_stale(d->stamp, child) ? Decision::Stale : Decision::Fresh;
    }
    answer(d->reply, code);
  } else if (auto* p = std::get_if<msg::Pending>(&m)) {
    // Empty means that the mark is on disk; a text gives the refusal.
    std::optional<std::string> out;
    const Family f = record::family_of(p->scan.format);
    if (const auto* t = std::get_if<std::string>(&dir)) {
      out = *t;
    } else if (auto r = record_for_write(f); !r) {
      out = r.error();
    } else if (stopping) {
      out = "the core is stopping: no new probe";
    } else {
      // The answer is sent after the mark has been written, so a caller that waits for it before
      // probing is covered if the core ends during the probe.
      const auto bytes = mark::Mark::make(p->scan, p->id, now_ms()).encode();
      const dir::StepObserver* obs = observer ? &*observer : nullptr;
      if (auto ok = dir::durable_replace(io, *folder(), record::pending_name(f), bytes, true, obs); !ok) {
        out = ok.error();
      } else {
        // Set after a successful write, so quiesce looks for a mark only where one was made.
        in_flight = f;
        counters->marks_written++;
      }
    }
    answer(p->reply, std::move(out));
  } else if (auto* s = std::get_if<msg::Settle>(&m)) {
    auto r = settle(s->settlement);
    // Kept on an error, because the mark may still be on disk and quiesce can then withdraw it.
    if (r) in_flight.reset();
    answer(s->reply, std::move(r));
  } else if (auto* e = std::get_if<msg::EndScan>(&m)) {
    answer(e->reply, publish());
  } else if (auto* c = std::get_if<msg::ChoiceMade>(&m)) {
    choice_made(c->format, c->identifier, c->path);
  } else if (auto* cb = std::get_if<msg::ClearBlacklist>(&m)) {
    answer(cb->reply, clear_blacklist());
  } else if (auto* pr = std::get_if<msg::Prune>(&m)) {
    answer(pr->reply, prune(pr->roots, pr->listed));
  } else if (auto* au_m = std::get_if<msg::EnsureAuRecord>(&m)) {
    answer(au_m->reply, ensure_au_record());
  } else if (auto* q = std::get_if<msg::Quiesce>(&m)) {
    answer(q->reply, quiesce());
  } else {
    return false;
  }
  return true;
}

// ---- clients ----

namespace {

constexpr std::string_view kGone = "the scan record's owner thread has stopped";

// Sends a request built around a fresh reply channel and waits for its answer.
template <class T, class Make>
std::optional<T> ask(const qor_ffi::chan::Sender<Msg>& tx, Make make) {
  // Empty means that the request could not be sent or that no answer came. The wait blocks the
  // caller, so this must not be called on the owner thread, which would be waiting for itself. One
  // slot is enough, since one request gets one answer.
  auto [reply_tx, reply_rx] = qor_ffi::chan::bounded<T>(1);
  auto sender = tx;
  if (!sender.send(make(std::move(reply_tx)))) return std::nullopt;
  std::optional<T> out;
  if (reply_rx.recv(out) != qor_ffi::chan::RecvStatus::Got) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ScanRefused> OwnerClient::begin_scan_for(std::optional<std::string> child) const {
  auto r = ask<std::optional<ScanRefused>>(tx_, [&](auto reply) {
    return Msg{msg::BeginScanFor{std::move(child), std::move(reply)}};
  });
  // An owner that has gone counts as a refusal, because an empty result would tell the caller that
  // it may scan.
  if (!r) return ScanRefused{ScanRefused::Kind::NotWritable, {}, std::string(kGone)};
  return std::move(*r);
}

Decision OwnerClient::decide(const qor_bridge::codec::Scan& scan, bool force, const Stamp& stamp) const {
  auto r = ask<Decision>(tx_, [&](auto reply) { return Msg{msg::Decide{scan, force, stamp, std::move(reply)}}; });
  // Without an owner no outcome could be recorded, so the answer is the same as for a struck path
  // and not NoEntry or Stale.
  return r.value_or(Decision::Struck);
}

std::optional<std::string> OwnerClient::pending(const qor_bridge::codec::Scan& scan, std::string id) const {
  auto r = ask<std::optional<std::string>>(tx_, [&](auto reply) {
    return Msg{msg::Pending{scan, std::move(id), std::move(reply)}};
  });
  // Two layers of optional: the outer one is empty when the owner has gone, the inner one when the
  // mark was written. They must not be merged, as the caller would take a lost owner for success.
  if (!r) return std::string(kGone);
  return std::move(*r);
}

std::expected<Settled, std::string> OwnerClient::settle(record::Settlement s) const {
  auto r = ask<std::expected<Settled, std::string>>(tx_, [&](auto reply) {
    return Msg{msg::Settle{std::move(s), std::move(reply)}};
  });
  if (!r) return std::unexpected(std::string(kGone));
  return std::move(*r);
}

std::uint64_t OwnerClient::end_scan() const {
  // 0 stands for an owner that did not answer.
  return ask<std::uint64_t>(tx_, [&](auto reply) { return Msg{msg::EndScan{std::move(reply)}}; }).value_or(0);
}

std::expected<std::uint64_t, ScanRefused> OwnerClient::clear_blacklist() const {
  auto r = ask<std::expected<std::uint64_t, ScanRefused>>(tx_, [&](auto reply) {
    return Msg{msg::ClearBlacklist{std::move(reply)}};
  });
  if (!r) return std::unexpected(ScanRefused{ScanRefused::Kind::NotWritable, {}, std::string(kGone)});
  return std::move(*r);
}

std::expected<std::uint64_t, std::string> OwnerClient::prune(std::vector<std::string> roots,
                                                             std::set<std::string> listed) const {
  // Both collections are moved into the message, so the owner thread works on data that the caller
  // no longer touches.
  auto r = ask<std::expected<std::uint64_t, std::string>>(tx_, [&](auto reply) {
    return Msg{msg::Prune{std::move(roots), std::move(listed), std::move(reply)}};
  });
  if (!r) return std::unexpected(std::string(kGone));
  return std::move(*r);
}

std::expected<bool, std::string> OwnerClient::ensure_au_record() const {
  auto r = ask<std::expected<bool, std::string>>(tx_, [&](auto reply) {
    return Msg{msg::EnsureAuRecord{std::move(reply)}};
  });
  if (!r) return std::unexpected(std::string(kGone));
  return std::move(*r);
}

bool OwnerClient::quiesce() const {
  // False covers two cases: there was no mark to withdraw, or the owner has already stopped.
  return ask<bool>(tx_, [&](auto reply) { return Msg{msg::Quiesce{std::move(reply)}}; }).value_or(false);
}

// Unlike the requests above, this neither waits for room in the queue nor for an answer, so the
// caller is not held up by a slow disk write. False means that the choice was dropped.
bool ChoiceSender::choice_made(Format format, std::string identifier, std::string path) const {
  auto sender = tx_;
  Msg m{msg::ChoiceMade{format, std::move(identifier), std::move(path)}};
  if (sender.try_send(m) == qor_ffi::chan::SendResult::Sent) return true;
  const std::uint64_t n = ++counters_->choices_dropped;
  // Logs drops number 1, 2, 4, 8 and so on, so a long run stays readable: 1000 drops give ten
  // lines.
  if (std::has_single_bit(n))
    qor_ffi::console::err(
        "qor-core: scan record: CHOICE DROPPED ({} so far): the owner's channel is full; a later first resolution may "
        "pick again, "
        "with D16's notice (ADR 0005 SR5)",
        n);
  return false;
}

}  // namespace qor_engine_core::scan_record::owner
