// The record owner thread: its state, start-up, publishing and message loop.
#include "qor_engine_core/plugins/scan_record/owner.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include <chrono>

#include "qor_ffi/console.hpp"
#include "qor_ffi/thread.hpp"
#include "scan_record/owner_state.hpp"

namespace qor_engine_core::scan_record {

// Wall-clock time, so a later call can return a smaller value if the clock is set back. A clock
// before 1970 gives 0, because the cast to unsigned would turn -1 into a huge number.
std::uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace qor_engine_core::scan_record

namespace qor_engine_core::scan_record::owner {

using record::Family;

// NotWritable leaves the switch and shares the return at the end, which also gives the function a
// result for a value outside the enum.
std::string ScanRefused::message() const {
  switch (kind) {
    case Kind::ReadOnly:
      return fmt::format("another qor-core (pid {}) owns the plugin scan record; this core is read-only for it",
                         pid ? std::to_string(*pid) : std::string("unknown"));
    case Kind::RecordNewer: return fmt::format("the plugin scan record was {}", text);
    case Kind::NoDir: return fmt::format("no plugin scan record directory: {}", text);
    case Kind::NotWritable: break;
  }
  return fmt::format("the plugin scan record cannot be written: {}", text);
}

State& Owner::state(Family f) { return f == Family::Vst3 ? vst3 : au; }

// Null when dir holds a text instead of a directory. Code that dereferences the result must have
// ruled that out first, as start does by returning early.
const dir::ScanRecordDir* Owner::folder() const { return std::get_if<dir::ScanRecordDir>(&dir); }

// The version passed to spawn applies to the VST3 record alone; the AU record stays at 1.
std::uint64_t Owner::version(Family f) const { return f == Family::Vst3 ? vst3_version : 1; }

// Both ways out publish, so a caller waiting in first_snapshot is released even when there is no
// directory or no lock.
void Owner::start() {
  if (const auto* t = std::get_if<std::string>(&dir)) {
    line("NO DATA DIR: {}; no record (Absent), every scan refused", *t);
    publish();
    return;
  }
  // ensure has three outcomes: an error, false for a missing parent, and true. The lock is tried
  // on true; the other two leave the record states as they were.
  auto made = dir::ensure(*folder(), io);
  if (!made) {
    line("NO DATA DIR: {}", made.error());
  } else if (!*made) {
    line(
        "NO DATA DIR: the parent of {} does not exist, and the core never creates an ancestor (ADR 0005 OQ-4); no "
        "record (Absent)",
        folder()->path.string());
  } else {
    try_lock();
  }
  publish();
}

// Tries to become the writer, then reads what is on disk. The repairs run only with the lock,
// since they write. begin_scan calls this again, so a core that started read-only can take over
// later.
void Owner::try_lock() {
  auto outcome = dir::take_lock(*folder());
  if (auto* t = std::get_if<dir::Taken>(&outcome)) {
    // load and migrate both reach checks of writer(), so the lock is stored before they run.
    lock = std::move(t->fd);
    holder.reset();
    // Leftover temps are cleared while the lock is held, because the writes in this class also
    // require it and none can be under way in another core. A failed removal is logged and does
    // not stop the start.
    for (const auto name : {"plugin-scan.json", "plugin-scan.pending.json", "plugin-choices.json",
                            "plugin-scan-au.json", "plugin-scan-au.pending.json"}) {
      auto root = qor_package::io::Root::open(folder()->path);
      auto ok = root ? io.remove(*root, std::string(name) + ".tmp")
                     : qor_package::Result<void>(std::unexpected(root.error()));
      if (!ok) line("a stray temp could not be removed: {}", ok.error().message());
    }
    // The order matters. migrate and apply_mark work on the states that load fills. migrate goes
    // before the marks: a mark applied first could create a fresh AU entry, and migrate would then
    // keep that one and drop the strikes of the old entry.
    load();
    migrate();
    apply_mark(Family::Vst3);
    apply_mark(Family::Au);
    return;
  }
  if (auto* h = std::get_if<dir::Held>(&outcome)) {
    // Kept so that begin_scan can name the holder when it refuses.
    holder = h->pid;
    line("READ-ONLY: another qor-core (pid {}) holds {}; this core reads and publishes and writes nothing",
         h->pid ? std::to_string(*h->pid) : std::string("unknown"), (folder()->path / "plugin-scan.lock").string());
  } else {
    holder.reset();
    line("READ-ONLY: the lock could not be taken: {}", std::get<dir::Failed>(outcome).text);
  }
  load();
}

// Rebuilds both record states and the choices from disk. It needs no lock and writes no file, so a
// read-only core can use it too. On a second call the earlier contents are replaced, apart from
// the choices made while read-only, which are replayed at the end.
void Owner::load() {
  for (const Family f : {Family::Vst3, Family::Au}) {
    const std::string_view name = record::file_name(f);
    auto read = dir::read_bounded(folder()->path / name, record::kMaxRecordBytes);
    State& s = state(f);
    if (std::holds_alternative<dir::Absent>(read)) {
      s = AbsentRecord{};
    } else if (auto* r = std::get_if<dir::Refused>(&read)) {
      // A refused read, for instance, ends in the same Invalid state as bytes that do not decode,
      // so later code treats the two alike.
      counters->records_refused++;
      line("INVALID RECORD {}: {}; every {} External is scanRecordInvalid until a rescan", name, r->text,
           record::label(f));
      s = Invalid{r->text};
    } else {
      auto decoded = record::decode_family(f, std::get<dir::Bytes>(read).bytes, version(f));
      if (auto* d = std::get_if<record::Decoded>(&decoded)) {
        if (d->older)
          line("{} is at formatVersion {}: upgraded in memory, written at the next write", name, d->format_version);
        s = Loaded{std::move(d->entries)};
      } else if (auto* c = std::get_if<record::Corrupt>(&decoded)) {
        counters->records_refused++;
        line("INVALID RECORD {}: {}; left untouched until a scan sets it aside", name, c->message);
        s = Invalid{c->message};
      } else {
        const auto& n = std::get<record::Newer>(decoded);
        const std::string r = fmt::format("written by a newer qor-core (found {}, supported {})", n.found, n.supported);
        counters->records_refused++;
        line("INVALID RECORD {}: {}; this core never writes it", name, r);
        // Kept apart from Invalid because the two are handled differently later: begin_scan moves
        // an invalid file aside, while a newer one is refused by record_for_write and write_record
        // and stays in place.
        s = NewerRecord{r};
      }
    }
  }
  // Reset before reading, so a missing choices file simply leaves empty choices with status Ok.
  choices_status = ChoicesStatus::Ok;
  choices = choices::MachineChoices{};
  auto refuse_choices = [&](ChoicesStatus st, const std::string& t) {
    counters->choices_refused++;
    choices_status = st;
    line("INVALID CHOICES ({}): empty choices (lenient by design, ADR 0005 SR6; never a refusal)", t);
  };
  if (std::holds_alternative<NewerRecord>(vst3)) {
    // With a newer VST3 record the choices file is not opened, and flush_choices will not write it
    // either.
    choices_status = ChoicesStatus::NotRead;
  } else {
    auto read = dir::read_bounded(folder()->path / "plugin-choices.json", record::kMaxRecordBytes);
    if (auto* r = std::get_if<dir::Refused>(&read)) {
      refuse_choices(ChoicesStatus::Invalid, r->text);
    } else if (auto* b = std::get_if<dir::Bytes>(&read)) {
      auto decoded = choices::MachineChoices::decode(b->bytes);
      if (auto* c = std::get_if<choices::MachineChoices>(&decoded)) choices = std::move(*c);
      else if (auto* x = std::get_if<record::Corrupt>(&decoded)) refuse_choices(ChoicesStatus::Invalid, x->message);
      else {
        const auto& n = std::get<record::Newer>(decoded);
        // NotRead, not Invalid: flush_choices sets an invalid file aside and replaces it, but
        // leaves one marked NotRead untouched.
        refuse_choices(ChoicesStatus::NotRead,
                       fmt::format("written by a newer qor-core (found {}, supported {})", n.found, n.supported));
      }
    }
  }
  // Choices made while read-only exist in memory alone, and the reload above has just dropped them
  // from the main set. They are laid over what the file held, with their original times. Once this
  // core is the writer, the side list is emptied and the dirty flag makes the next flush save
  // them.
  if (read_only_choices.size() > 0) {
    for (const auto& [key, c] : read_only_choices.all())
      (void)choices.set(key.first == "au" ? Format::Au : Format::Vst3, key.second, c.path, c.at);
    if (writer()) {
      read_only_choices = choices::MachineChoices{};
      choices_dirty = true;
    }
  }
}

// Hands out a copy, so a caller that gives up midway leaves the state unchanged. A missing record
// counts as an empty one once a scan has begun; before that it is an error.
std::expected<record::Entries, std::string> Owner::record_for_write(Family f) {
  const State& s = state(f);
  if (writer()) {
    if (const auto* i = std::get_if<Invalid>(&s))
      return std::unexpected(fmt::format("the {} record {} was {}", record::label(f), record::file_name(f), i->text));
    if (const auto* n = std::get_if<NewerRecord>(&s))
      return std::unexpected(fmt::format("the {} record {} was {}", record::label(f), record::file_name(f), n->text));
    if (const auto* l = std::get_if<Loaded>(&s)) return l->entries;
    if (scan_begun) return record::Entries{};
  }
  return std::unexpected(std::string("no scan was begun on this owner (read-only, newer or corrupt)"));
}

// Memory follows the disk: the state is swapped after the file has been replaced, so a failed
// encode or write leaves the previous record in both places. On success the old Loaded value is
// gone, and pointers or iterators into it must not be used afterwards. An Invalid state is not
// tested here, because the callers rule it out.
std::expected<void, std::string> Owner::write_record(Family f, record::Entries entries) {
  if (const auto* t = std::get_if<std::string>(&dir)) return std::unexpected(*t);
  if (!writer()) return std::unexpected(std::string("read-only: another core holds the lock"));
  if (const auto* n = std::get_if<NewerRecord>(&state(f)))
    return std::unexpected(fmt::format("the record was {}", n->text));
  auto bytes = record::encode_family(f, entries, version(f));
  if (!bytes) {
    counters->writes_refused++;
    const std::string m = bytes.error().message();
    line("WRITE REFUSED: {}; the previous record stays", m);
    return std::unexpected(m);
  }
  const dir::StepObserver* obs = observer ? &*observer : nullptr;
  if (auto ok = dir::durable_replace(io, *folder(), record::file_name(f), *bytes, false, obs); !ok) return ok;
  counters->record_writes++;
  state(f) = Loaded{std::move(entries)};
  return {};
}

// The flag is cleared first, so a write that is skipped or fails is not repeated at the next
// flush. The choices stay in memory and go out with the next change that sets the flag.
void Owner::flush_choices() {
  if (!choices_dirty) return;
  choices_dirty = false;
  if (!folder() || std::holds_alternative<NewerRecord>(vst3) || choices_status == ChoicesStatus::NotRead || !writer())
    return;
  // The unreadable file is moved aside before a new one takes its name. If that move fails,
  // nothing is written and the status stays Invalid, so the old bytes survive.
  if (choices_status == ChoicesStatus::Invalid) {
    if (::access((folder()->path / "plugin-choices.json").c_str(), F_OK) == 0) {
      if (auto ok = dir::set_aside(io, *folder(), "plugin-choices.json", "plugin-choices.corrupt.json"); !ok) {
        line("the corrupt choices could not be set aside: {}", ok.error());
        return;
      }
    }
    choices_status = ChoicesStatus::Ok;
  }
  const dir::StepObserver* obs = observer ? &*observer : nullptr;
  if (auto ok = dir::durable_replace(io, *folder(), "plugin-choices.json", choices.encode(), false, obs); !ok)
    line("the choices could not be written: {}; kept in memory", ok.error());
  else counters->choices_writes++;
}

// Builds a snapshot of the current states under a new generation number and passes it on. The
// number rises with each call, even if nothing has changed since the last one.
std::uint64_t Owner::publish() {
  ++generation;
  index::MachineSnapshot snap;
  const auto* v = std::get_if<Loaded>(&vst3);
  const auto* a = std::get_if<Loaded>(&au);
  std::shared_ptr<const index::ScanIndex> ix;
  // One index serves both families, with null standing for the one that is not loaded. Both Ready
  // states then share the same pointer. ix stays null only when neither is loaded, and in that
  // case state_of does not return Ready.
  if (v || a) {
    ix = std::make_shared<const index::ScanIndex>(
        index::ScanIndex::build_pair(v ? &v->entries : nullptr, a ? &a->entries : nullptr, generation));
    const auto& left = ix->left_out();
    // At most eight entries are named. With 11 left out, the log gets eight lines and "3 more",
    // while the counter grows by the full 11.
    for (std::size_t i = 0; i < left.size() && i < 8; ++i)
      line("LEFT OUT OF THE INDEX: {}: {}", left[i].first, left[i].second);
    if (left.size() > 8) line("... and {} more left out", left.size() - 8);
    counters->left_out += left.size();
  }
  auto state_of = [&](const State& s) -> index::IndexState {
    if (std::holds_alternative<Loaded>(s)) return index::Ready{ix};
    if (const auto* i = std::get_if<Invalid>(&s)) return index::Unreadable{i->text};
    if (const auto* n = std::get_if<NewerRecord>(&s)) return index::Unreadable{n->text};
    return index::AbsentState{};
  };
  snap.vst3 = state_of(vst3);
  snap.au = state_of(au);
  // A copy, because the owner goes on changing its own choices while readers hold the snapshot.
  snap.choices = std::make_shared<const choices::MachineChoices>(choices);
  snap.generation = generation;
  counters->snapshots++;
  // The first waiter must get its copy before the next line moves the snapshot away.
  if (!first_given) give_first(snap);
  if (publish_fn) publish_fn(std::move(snap));
  return generation;
}

// A promise accepts one value and throws on a second, so callers test first_given beforehand. An
// empty value tells the waiter that the owner ended without publishing.
void Owner::give_first(std::optional<index::MachineSnapshot> snap) {
  first_given = true;
  first.set_value(std::move(snap));
}

// Waits for one message, then drains whatever else is queued without blocking, and flushes the
// choices once for the whole batch: five queued choices cost one write. The loop ends on the stop
// message or when receiving fails, and both ways flush a last time.
void Owner::run(qor_ffi::chan::Receiver<Msg>& rx) {
  start();
  for (;;) {
    std::optional<Msg> m;
    if (rx.recv(m) != qor_ffi::chan::RecvStatus::Got) break;
    if (!handle(std::move(*m))) {
      flush_choices();
      return;
    }
    bool stop = false;
    for (;;) {
      std::optional<Msg> more;
      if (rx.try_recv(more) != qor_ffi::chan::RecvStatus::Got) break;
      if (!handle(std::move(*more))) {
        stop = true;
        break;
      }
    }
    flush_choices();
    if (stop) return;
  }
  flush_choices();
}

std::expected<OwnerHandle, std::string> OwnerHandle::spawn(DirOrText dir, qor_package::io::Io io, Publish publish,
                                                           std::uint64_t vst3_version,
                                                           std::optional<dir::StepObserver> observer) {
  // The queue is bounded. ChoiceSender drops a choice when it cannot enqueue at once, while the
  // request clients use the plain send.
  auto [tx, rx] = qor_ffi::chan::bounded<Msg>(1024);
  OwnerHandle h;
  h.tx_ = std::move(tx);
  h.counters_ = std::make_shared<RecordCounters>();
  auto owner = std::make_shared<Owner>();
  owner->dir = std::move(dir);
  owner->io = std::move(io);
  owner->publish_fn = std::move(publish);
  owner->vst3_version = vst3_version;
  owner->observer = std::move(observer);
  owner->counters = h.counters_;
  // Taken before the thread starts, as the handle does not keep the owner itself; the thread's
  // closure holds it.
  h.first_ = owner->first.get_future();
  try {
    h.thread_ = qor_ffi::os::start_thread("qor-scan-record", [owner, rx = std::move(rx)]() mutable {
      // A fault of the owner must not take the engine down: the record is
      // then simply not written any more.
      try {
        owner->run(rx);
      } catch (const std::exception& e) {
        qor_ffi::console::err("qor-core: scan record: the owner thread ended on a fault: {}", e.what());
      }
      // A start that never published still lets its waiter go on.
      if (!owner->first_given) owner->give_first(std::nullopt);
      rx.close();
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return h;
}

// The thread this handle already runs is stopped and joined before its members are overwritten, so
// the old owner still gets its last flush. Without the self-check, assigning a handle to itself
// would stop its own thread.
OwnerHandle& OwnerHandle::operator=(OwnerHandle&& o) noexcept {
  if (this != &o) {
    stop();
    tx_ = std::move(o.tx_);
    counters_ = std::move(o.counters_);
    first_ = std::move(o.first_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

OwnerHandle::~OwnerHandle() { stop(); }

// Blocks until the owner has published once or has ended. Empty means that the owner ended before
// publishing, or that this handle has no future to wait on, as after a move.
std::optional<index::MachineSnapshot> OwnerHandle::first_snapshot() {
  if (!first_.valid()) return std::nullopt;
  try {
    return first_.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

// Does nothing without a running thread, so the destructor may follow an explicit stop. The stop
// message is needed because clients can hold senders of their own, and dropping this one need not
// close the channel.
void OwnerHandle::stop() {
  if (!thread_.joinable()) return;
  (void)tx_.send(Msg{msg::Stop{}});
  tx_.reset();
  // An exception must not escape, since the destructor and the noexcept move assignment both come
  // through here.
  try {
    thread_.join();
  } catch (...) {}
}

}  // namespace qor_engine_core::scan_record::owner
