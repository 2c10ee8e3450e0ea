/*
 * Keeps, per machine folder, the list of temporary take files in flight, in memory and in a
 * journal file rewritten whole on each change. A generation first claims the folder through its
 * gate; adding, removing and pruning then need that gate to be the open owner and the list to be
 * loaded. All folder states share one mutex. A Tell sets the flag it shares with an entry once its
 * reply is written and any file it carries is gone, and later rewrites by add or prune drop the
 * flagged entries.
 */
#include "qor_capture/inflight.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>

#include "qor_capture/journal.hpp"
#include "qor_ffi/utf8.hpp"

namespace qor_capture::inflight {

namespace {

std::atomic<std::uint64_t> g_next_gate{1};

// The process-wide journal state: one entry per machine data folder ever
// named; the list never shrinks.
std::mutex g_state_mutex;
// Call with g_state_mutex held. The states sit behind unique_ptr so that a DirState reference
// stays valid when the vector grows.
std::vector<std::unique_ptr<DirState>>& dir_states() {
  static std::vector<std::unique_ptr<DirState>> v;
  return v;
}

// Folders match by path comparison alone, so two spellings of one folder would get two states;
// claim canonicalises the folder first for that reason.
DirState& dir_locked(const Path& folder) {
  auto& v = dir_states();
  for (auto& d : v) {
    if (d->folder == folder) return *d;
  }
  v.push_back(std::make_unique<DirState>());
  v.back()->folder = folder;
  return *v.back();
}

constexpr std::string_view kStale = "a stale capture generation may not write the journal";
constexpr std::string_view kPendingText = "RECOVERY_PENDING: the machine journal's recovery has not finished; retry";

IoError named(IoKind k, std::string_view m) { return IoError::named(k, std::string(m)); }

IoError unreadable(const Unreadable& u) {
  return named(IoKind::Other,
               fmt::format("the machine journal is unreadable ({}): recording is refused until it is readable",
                           u.reason));
}

IoResult<void> owner_check(const DirState& d, const GateRef& gate) {
  // A missing gate, a closed gate, an unclaimed folder and a differing generation all get the same
  // stale error.
  if (!gate || gate->closed() || !d.owner || d.owner->generation() != gate->generation()) {
    return std::unexpected(named(IoKind::PermissionDenied, kStale));
  }
  return {};
}

// The returned pointer leads into d.load, which store replaces; callers build their new list as a
// separate vector before storing it.
IoResult<std::vector<Entry>*> load_check(DirState& d) {
  if (std::holds_alternative<Pending>(d.load)) return std::unexpected(named(IoKind::WouldBlock, kPendingText));
  if (auto* u = std::get_if<Unreadable>(&d.load)) return std::unexpected(unreadable(*u));
  return &std::get<Loaded>(d.load).entries;
}

// The path's normal components: empty and "." pieces dropped.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The bound includes p.size(), where the piece is empty and dropped. "/a//./b" gives a and b;
  // ".." is kept as a component.
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// The last normal component; none when the path ends in "..".
std::optional<std::string_view> file_name(std::string_view p) {
  auto c = components(p);
  if (c.empty() || c.back() == "..") return std::nullopt;
  return c.back();
}

bool one_absolute_line(std::string_view p) {
  return !p.empty() && p.front() == '/' && p.find('\0') == std::string_view::npos &&
         p.find('\n') == std::string_view::npos;
}

// The minimum lengths demand at least one character between prefix and extension: "take-" and
// ".wav.tmp" take 13 bytes, so 14 is asked for, and "take-" with ".wav" takes 9, so 10.
bool named_take(std::string_view p, std::size_t min_len, std::string_view ext) {
  auto n = file_name(p);
  return n && n->size() >= min_len && n->starts_with("take-") && n->ends_with(ext);
}

// Expects a sequence already checked to be n bytes long. The bytes E2 80 A6 give 0x2000 + 0 + 0x26
// = U+2026.
std::uint32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  if (n == 1) return b(0);
  if (n == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (n == 3) return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

}  // namespace

ToldFlag new_told_flag() { return std::make_shared<std::atomic<bool>>(false); }

std::shared_ptr<Gate> Gate::next() {
  // Numbers rise from 1, and claim takes the larger one as the newer generation. Relaxed order is
  // enough, since nothing but the number itself is passed on.
  return std::make_shared<Gate>(g_next_gate.fetch_add(1, std::memory_order_relaxed));
}

Path canonical(const Path& p) {
  std::error_code ec;
  Path c = std::filesystem::canonical(p, ec);
  // When the path can't be resolved, it is used as given.
  return ec ? p : c;
}

// Runs f with the process-wide mutex held, journal writes included. The mutex is not recursive, so
// f must not call anything that enters with_dir again.
void with_dir(const Path& folder, const std::function<void(DirState&)>& f) {
  std::lock_guard lock(g_state_mutex);
  f(dir_locked(folder));
}

Journal claim(const GateRef& gate, const Path& folder) {
  const Path c = inflight::canonical(folder);
  with_dir(c, [&](DirState& d) {
    // The highest generation wins whatever the order of the calls: a newer claimer closes the
    // former owner's gate, an older one has its own gate closed, and a repeated claim changes
    // nothing. A Journal is returned in each case, so a loser learns of it from ready or its first
    // write.
    if (!d.owner || d.owner->generation() < gate->generation()) {
      if (d.owner) d.owner->close();
      d.owner = gate;
      // Clearing this makes ready answer "pending" until recovery is recorded for the new
      // generation.
      d.recovered.reset();
    } else if (d.owner->generation() > gate->generation()) {
      gate->close();
    }
  });
  return Journal{c, gate};
}

IoResult<void> ready(const Journal& j) {
  IoResult<void> out;
  with_dir(j.folder, [&](DirState& d) {
    if (auto* u = std::get_if<Unreadable>(&d.load)) {
      out = std::unexpected(unreadable(*u));
      return;
    }
    // This must come before the recovery test, which dereferences the gate; owner_check has then
    // ruled out a null one.
    if (auto r = owner_check(d, j.gate); !r) {
      out = r;
      return;
    }
    if (d.recovered != j.gate->generation() || !std::holds_alternative<Loaded>(d.load)) {
      out = std::unexpected(named(IoKind::WouldBlock, kPendingText));
    }
  });
  return out;
}

bool is_recovery_pending(const IoError& e) {
  // The kind alone is not enough: a would-block error from elsewhere lacks the prefix.
  return e.kind == IoKind::WouldBlock && e.message.size() > 15 && e.message.starts_with(kRecoveryPending);
}

bool valid_tmp(std::string_view tmp) { return one_absolute_line(tmp) && named_take(tmp, 14, ".wav.tmp"); }

bool valid_final(std::string_view tmp, std::string_view final_path) {
  if (!one_absolute_line(final_path) || !named_take(final_path, 10, ".wav")) return false;
  // Folders are compared as text components, so "/a//b" equals "/a/b", but ".." and symbolic links
  // are not resolved.
  auto a = components(tmp), b = components(final_path);
  if (a.empty() || b.empty()) return false;
  a.pop_back();
  b.pop_back();
  return a == b;
}

// Refuses newline and NUL through valid_tmp, because the journal uses them to end a line and to
// separate the two paths.
IoResult<std::string> line_of(std::string_view bytes) {
  if (!qor_ffi::os::detail::valid_utf8(bytes))
    return std::unexpected(named(IoKind::InvalidInput, "a journal path must be UTF-8"));
  if (!valid_tmp(bytes)) {
    return std::unexpected(named(IoKind::InvalidInput, "a journal path is absolute, one line, a take-\u2026.wav.tmp"));
  }
  return std::string(bytes);
}

std::string escape_line(std::string_view line) {
  std::string out;
  std::size_t i = 0, bad = 0;
  while (i < line.size()) {
    std::size_t n = qor_ffi::os::detail::utf8_seq(line, i, &bad);
    if (n == 0) {
      // Not reached for text read through `read_text`; kept lossless anyway.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(line[i]));
      ++i;
      continue;
    }
    const std::uint32_t c = code_point(line, i, n);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Printable: ASCII graphic and space, and everything from U+00A0 on.
        if ((c >= 0x20 && c < 0x7F) || c >= 0xA0) {
          out.append(line.substr(i, n));
        } else {
          out += fmt::format("\\u{{{:x}}}", c);
        }
    }
    i += n;
  }
  return out;
}

// A line is a temporary path, optionally followed by NUL and a final path. Entries read here start
// untold and without a gate.
Parsed parse(std::string_view text) {
  Parsed p;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed, but only a terminated line loses a trailing
    // carriage return.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t nul = line.find('\0');
    const std::string_view tmp = line.substr(0, nul);
    if (!valid_tmp(tmp)) {
      p.bad_lines.push_back(escape_line(line));
      continue;
    }
    Entry e{std::string(tmp), std::nullopt, new_told_flag(), nullptr};
    if (nul != std::string_view::npos) {
      const std::string_view fin = line.substr(nul + 1);
      if (valid_final(tmp, fin)) {
        e.final_path = std::string(fin);
      } else {
        // A bad final name costs only that name: the line is reported, yet the entry is kept so
        // that its temporary file stays listed.
        p.bad_lines.push_back(escape_line(line));
      }
    }
    p.entries.push_back(std::move(e));
  }
  return p;
}

IoResult<void> store(DirState& d, std::vector<Entry> entries) {
  std::string text;
  for (const auto& e : entries) {
    text += e.tmp;
    if (e.final_path) {
      text += '\0';
      text += *e.final_path;
    }
    text += '\n';
  }
  // The file is written first; if that fails, the list in memory stays as it was and still matches
  // the last successful store.
  if (auto r = journal::write_atomically(d.folder / kJournalFile, text); !r) return r;
  d.load = Loaded{std::move(entries)};
  // The rewrite holds nothing but valid entries, so rejected lines are gone from the file.
  d.bad_lines_on_disk = false;
  return {};
}

IoResult<std::string> read_text(const Path& folder) {
  auto bytes = journal::read_bounded(folder / kJournalFile, kJournalMaxBytes);
  if (!bytes) {
    // A missing file counts as an empty journal; other read failures are passed on.
    if (bytes.error().kind == IoKind::NotFound) return std::string();
    return std::unexpected(bytes.error());
  }
  if (!qor_ffi::os::detail::valid_utf8(*bytes))
    return std::unexpected(named(IoKind::InvalidData, "the journal is not UTF-8"));
  return std::move(*bytes);
}

namespace {

// Under STATE: the owner check (skipped without a gate when `owner_optional`),
// the load check, then `f` with the folder state and its current list.
template <class F>
IoResult<void> write_checked(const Path& folder, const GateRef& gate, bool owner_optional, F&& f) {
  IoResult<void> out;
  with_dir(folder, [&](DirState& d) {
    if (gate || !owner_optional) {
      if (out = owner_check(d, gate); !out) return;
    }
    auto list = load_check(d);
    if (!list) {
      out = std::unexpected(list.error());
      return;
    }
    out = f(d, **list);
  });
  return out;
}

std::vector<Entry> untold(const std::vector<Entry>& list) {
  std::vector<Entry> next;
  for (const auto& e : list) {
    // The acquire load pairs with the release store in Tell::complete, so a set flag also means
    // the unlink before it has been done.
    if (!e.told->load(std::memory_order_acquire)) next.push_back(e);
  }
  return next;
}

}  // namespace

IoResult<ToldFlag> journal_add(const Journal& j, std::string_view tmp) {
  auto line = line_of(tmp);
  if (!line) return std::unexpected(line.error());
  ToldFlag told = new_told_flag();
  auto r = write_checked(j.folder, j.gate, false, [&](DirState& d, const std::vector<Entry>& list) {
    // Told entries are dropped in the same rewrite. The new entry shares its flag with the caller,
    // who gets it only if the store succeeded.
    std::vector<Entry> next = untold(list);
    next.push_back(Entry{std::move(*line), std::nullopt, told, j.gate});
    return store(d, std::move(next));
  });
  if (!r) return std::unexpected(r.error());
  return told;
}

IoResult<void> journal_remove(const Journal& j, std::string_view tmp) {
  auto line = line_of(tmp);
  if (!line) return std::unexpected(line.error());
  return write_checked(j.folder, j.gate, false, [&](DirState& d, const std::vector<Entry>& list) {
    std::vector<Entry> next;
    for (const auto& e : list) {
      // Removes each entry with this path; finding none is no error, and the file is rewritten all
      // the same.
      if (e.tmp != *line) next.push_back(e);
    }
    return store(d, std::move(next));
  });
}

IoResult<void> journal_prune_told(const Journal& j) {
  return write_checked(j.folder, j.gate, false, [&](DirState& d, const std::vector<Entry>& list) -> IoResult<void> {
    std::vector<Entry> next = untold(list);
    // With nothing told, the disk write is skipped.
    if (next.size() == list.size()) return {};
    return store(d, std::move(next));
  });
}

IoResult<void> set_final(const Path& folder, const GateRef& gate, std::string_view tmp, std::string_view final_path) {
  auto line = line_of(tmp);
  if (!line) return std::unexpected(line.error());
  if (!qor_ffi::os::detail::valid_utf8(final_path) || !valid_final(*line, final_path)) {
    return std::unexpected(named(IoKind::InvalidInput, "a final name beside its .tmp"));
  }
  // A null gate passes without the owner check here, but the list must still be loaded. An unknown
  // temporary path gives NotFound and writes nothing.
  return write_checked(folder, gate, true, [&](DirState& d, const std::vector<Entry>& list) -> IoResult<void> {
    std::vector<Entry> next = list;
    auto it = std::find_if(next.begin(), next.end(), [&](const Entry& e) { return e.tmp == *line; });
    if (it == next.end()) return std::unexpected(named(IoKind::NotFound, "no journal entry"));
    it->final_path = std::string(final_path);
    return store(d, std::move(next));
  });
}

// ---- Tell ----

struct Tell::State {
  ToldFlag told;
  GateRef gate;
  std::mutex file_mutex;
  // The file to delete before the entry counts as told. Copies of a Tell share this state, so
  // whichever copy fires first acts for them all.
  std::optional<Path> file;
  std::mutex executor_mutex;
  std::shared_ptr<Executor> executor;
  std::atomic<bool> handed_over{false};
  std::atomic<bool> fired{false};
};

Tell::Tell(ToldFlag told, GateRef gate, std::optional<Path> file) : s_(std::make_shared<State>()) {
  // A null flag is replaced by a fresh one, so complete can store to it without a check.
  s_->told = told ? std::move(told) : new_told_flag();
  s_->gate = std::move(gate);
  s_->file = std::move(file);
}

void Tell::written() const {
  // Only the first call gets past this exchange; an executor set afterwards is not used.
  if (s_->fired.exchange(true, std::memory_order_acq_rel)) return;
  std::shared_ptr<Executor> ex;
  {
    std::lock_guard lock(s_->executor_mutex);
    // The pointer is copied so that the executor runs outside the lock and may run the closure at
    // once. The closure holds its own copy of the Tell, which keeps the state alive until it has
    // run.
    ex = s_->executor;
  }
  if (ex && *ex) {
    (*ex)([copy = *this] { copy.complete(); });
  } else {
    complete();
  }
}

void Tell::complete() const {
  std::optional<Path> file;
  {
    std::lock_guard lock(s_->file_mutex);
    // Takes the file out of the state, so an executor must run its closure at most once: a second
    // run would find no file and set the flag even if the unlink had failed.
    file.swap(s_->file);
  }
  if (!file) {
    s_->told->store(true, std::memory_order_release);
    return;
  }
  // A newer generation recovers the entry again; leave its files alone.
  GateScope scope(s_->gate);
  if (s_->gate && s_->gate->closed()) return;
  // A file that is already gone counts as deleted. On other errors the flag stays unset, which
  // keeps the entry in the journal.
  if (::unlink(file->c_str()) == 0 || errno == ENOENT) s_->told->store(true, std::memory_order_release);
}

bool Tell::is_fired() const { return s_->fired.load(std::memory_order_acquire); }

Tell Tell::defer_via(Executor ex) const {
  {
    std::lock_guard lock(s_->executor_mutex);
    // Call this before written for it to matter; a second call replaces the executor for every
    // copy.
    s_->executor = std::make_shared<Executor>(std::move(ex));
  }
  mark_handed_over();
  return *this;
}

void Tell::mark_handed_over() const { s_->handed_over.store(true, std::memory_order_release); }
bool Tell::handed_over() const { return s_->handed_over.load(std::memory_order_acquire); }
const ToldFlag& Tell::told() const { return s_->told; }

}  // namespace qor_capture::inflight
