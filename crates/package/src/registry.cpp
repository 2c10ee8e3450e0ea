// The machine document registry: strict decoding, canonical encoding,
// eviction, the advisory lock, atomic installs and recovery.
#include "qor_package/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "qor_ffi/files.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_json/read.hpp"
#include "qor_json/scan.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/error.hpp"

namespace qor_package::registry {
namespace {

using qor_json::Value;
constexpr std::string_view kDocs = "documents.json";
constexpr std::string_view kPrev = "documents.prev.json";
constexpr std::string_view kLock = "documents.lock";
// Its presence says the registry was set up before. That is how a first run, with no documents
// file and no marker, is told from a documents file that has gone missing.
constexpr std::string_view kMarkerFile = "machine.json";

// Shared by the whole process, so two temp names made by one process differ in this part.
std::atomic<std::uint64_t> g_temp_counter{0};

// ---- strict shape readers: every key known, every required key there ----

struct Shape {
  // A reference, so the parsed Value must outlive the Shape.
  const qor_json::Object& o;
  // Holds the first failure only. Callers can therefore read several fields in a row and test this
  // once, and the message names the earliest problem.
  std::string err;
  const Value* need(std::string_view k) {
    const Value* v = o.find(k);
    if (v == nullptr && err.empty()) err = fmt::format("missing field `{}`", k);
    return v;
  }
  std::optional<std::string> text(std::string_view k) {
    const Value* v = need(k);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) {
      if (err.empty()) err = fmt::format("`{}` is not a string", k);
      return std::nullopt;
    }
    return std::string(v->as_string());
  }
  std::optional<std::uint64_t> u64(std::string_view k) {
    const Value* v = need(k);
    if (v == nullptr) return std::nullopt;
    auto n = v->get_u64();
    if (!n && err.empty()) err = fmt::format("`{}` is not an unsigned 64-bit number", k);
    return n;
  }
  std::optional<bool> flag(std::string_view k) {
    const Value* v = need(k);
    if (v == nullptr) return std::nullopt;
    auto b = v->get_bool();
    if (!b && err.empty()) err = fmt::format("`{}` is not a boolean", k);
    return b;
  }
  // Present and null, or absent, is none; a text is some; anything else is refused.
  std::optional<std::string> opt_text(std::string_view k, bool& bad) {
    const Value* v = o.find(k);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      bad = true;
      if (err.empty()) err = fmt::format("`{}` is not a string", k);
      return std::nullopt;
    }
    return std::string(v->as_string());
  }
  // Refuses unknown keys, so a document with additional fields is rejected whole and not rewritten
  // later without them.
  bool only(std::initializer_list<std::string_view> keys) {
    for (const auto& m : o) {
      if (std::find(keys.begin(), keys.end(), m.key) == keys.end()) {
        if (err.empty()) err = fmt::format("unknown field `{}`", m.key);
        return false;
      }
    }
    return true;
  }
};

std::expected<Loc, std::string> loc_of(const Value& v) {
  if (!v.is_object()) return std::unexpected("a location is not an object");
  Shape s{v.as_object(), {}};
  Loc l;
  if (!s.only({"volumeUuid", "inode"})) return std::unexpected(s.err);
  auto u = s.text("volumeUuid");
  auto i = s.u64("inode");
  // An empty err means every needed field was found with the right type, which is what makes the
  // dereferences below valid.
  if (!s.err.empty()) return std::unexpected(s.err);
  l.volume_uuid = *u;
  l.inode = *i;
  return l;
}

std::expected<Entry, std::string> entry_of(const Value& v) {
  if (!v.is_object()) return std::unexpected("an entry is not an object");
  Shape s{v.as_object(), {}};
  if (!s.only({"volumeUuid", "inode", "path", "seen", "from", "verified", "pending", "mustReidentify", "why"}))
    return std::unexpected(s.err);
  Entry e;
  bool bad = false;
  auto u = s.text("volumeUuid");
  auto i = s.u64("inode");
  auto p = s.text("path");
  auto seen = s.u64("seen");
  e.from = s.opt_text("from", bad);
  auto ver = s.flag("verified");
  auto pen = s.flag("pending");
  const Value* must = s.need("mustReidentify");
  // Unlike `from`, this field may be absent but not null; entry_value leaves it out when there is
  // none.
  if (const Value* w = v.find("why"); w != nullptr) {
    if (!w->is_string()) return std::unexpected(std::string("`why` is not a string"));
    e.why = std::string(w->as_string());
  }
  // Must come before `must` is dereferenced: a missing list leaves that pointer null and sets err.
  if (!s.err.empty() || bad) return std::unexpected(s.err);
  if (!must->is_array()) return std::unexpected(std::string("`mustReidentify` is not a list"));
  for (const auto& l : must->as_array()) {
    auto loc = loc_of(l);
    if (!loc) return std::unexpected(loc.error());
    e.must_reidentify.push_back(std::move(*loc));
  }
  e.volume_uuid = *u;
  e.inode = *i;
  e.path = *p;
  e.seen = *seen;
  e.verified = *ver;
  e.pending = *pen;
  return e;
}

Value loc_value(const Loc& l) {
  return Value(qor_json::Object{{"inode", Value::u64(l.inode)}, {"volumeUuid", Value(l.volume_uuid)}});
}

Value entry_value(const Entry& e) {
  qor_json::Array must;
  for (const auto& l : e.must_reidentify) must.push_back(loc_value(l));
  qor_json::Object o{{"volumeUuid", Value(e.volume_uuid)},
                     {"inode", Value::u64(e.inode)},
                     {"path", Value(e.path)},
                     {"seen", Value::u64(e.seen)},
                     {"from", e.from ? Value(*e.from) : Value()},
                     {"verified", Value(e.verified)},
                     {"pending", Value(e.pending)},
                     {"mustReidentify", Value(std::move(must))}};
  // Added only when set, since entry_of would refuse a null here. `from` is written as null
  // instead, which opt_text reads back as none.
  if (e.why) o.insert_or_assign("why", Value(*e.why));
  return Value(std::move(o));
}

bool bounded(std::string_view s, std::size_t lo, std::size_t hi) { return s.size() >= lo && s.size() <= hi; }

// A regular file at the path, links followed.
bool regular(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A rename changes the directory, not the file, so the directory needs its own flush for the new
// name to survive a crash.
std::expected<void, IoError> fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  qor_ffi::Fd owned(fd);
  return qor_ffi::os::full_fsync_result(fd);
}

// One write may take only part of the bytes, so the rest is retried from where it stopped. A call
// interrupted by a signal is simply repeated.
std::expected<void, IoError> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Doc empty_doc(std::uint64_t generation, std::optional<std::uint64_t> recovered) {
  Doc d;
  d.generation = generation;
  d.recovered_at = recovered;
  return d;
}

}  // namespace

Entry Entry::make(const Loc& loc, const fs::path& path, std::uint64_t seen) {
  Entry e;
  e.volume_uuid = loc.volume_uuid;
  e.inode = loc.inode;
  // Empty when path_text can't represent the path; decode accepts an empty path, so such an entry
  // still round-trips.
  e.path = path_text(path);
  e.seen = seen;
  return e;
}

// Removes one entry per round, the one with the lowest `seen`, until the cap holds. With a seen at
// 5, b at 3 but pending, and c at 5, the first pass skips b and removes a, because c ties and
// comes later.
void Doc::evict() {
  while (ids.size() > kMaxIds) {
    // The first pass looks only at entries that are not pending; the second,
    // reached only when every entry is pending, at all of them.
    for (bool any : {false, true}) {
      auto victim = ids.end();
      for (auto it = ids.begin(); it != ids.end(); ++it) {
        if (it->second.pending && !any) continue;
        // Ids are visited in ascending order, so a strict test keeps the smallest on ties.
        if (victim == ids.end() || it->second.seen < victim->second.seen) victim = it;
      }
      if (victim != ids.end()) {
        ids.erase(victim);
        // Leaves the pass loop so the size is tested again and the next round starts with entries
        // that are not pending.
        break;
      }
    }
  }
}

std::expected<std::string, std::string> Doc::encode() const {
  qor_json::Object map;
  for (const auto& [id, e] : ids) map.insert_or_assign(id, entry_value(e));
  Value v(qor_json::Object{{"schema", Value(schema)},
                           {"generation", Value::u64(generation)},
                           {"recoveredAt", recovered_at ? Value::u64(*recovered_at) : Value()},
                           {"ids", Value(std::move(map))}});
  auto bytes = canon::to_bytes_with_line_arrays(v, {});
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

std::expected<Doc, std::string> decode(std::string_view bytes) {
  // The cap is applied before parsing, so an oversized text costs no parsing work.
  if (bytes.size() > kMaxBytes) return std::unexpected(fmt::format("over {} bytes", kMaxBytes));
  qor_json::ReadOptions ro;
  // Without this, one of two equal keys would have to win silently, and an id could lose its
  // entry.
  ro.refuse_repeated_keys = true;
  auto v = qor_json::parse(bytes, ro);
  if (!v) return std::unexpected(v.error().message());
  if (!v->is_object()) return std::unexpected(std::string("the document is not an object"));
  Shape s{v->as_object(), {}};
  if (!s.only({"schema", "generation", "recoveredAt", "ids"})) return std::unexpected(s.err);
  Doc d;
  auto schema = s.text("schema");
  auto gen = s.u64("generation");
  const Value* ids = s.need("ids");
  if (!s.err.empty()) return std::unexpected(s.err);
  // May be absent or null, both meaning that no recovery was recorded; encode writes null.
  if (const Value* r = v->find("recoveredAt"); r != nullptr && !r->is_null()) {
    auto n = r->get_u64();
    if (!n) return std::unexpected(std::string("`recoveredAt` is not an unsigned 64-bit number"));
    d.recovered_at = *n;
  }
  if (!ids->is_object()) return std::unexpected(std::string("`ids` is not a map"));
  for (const auto& m : ids->as_object()) {
    auto e = entry_of(m.value);
    if (!e) return std::unexpected(e.error());
    d.ids.emplace(m.key, std::move(*e));
  }
  if (*schema != kSchema)
    return std::unexpected(fmt::format("schema {} is not {}", error::quoted(*schema), kSchema));
  if (d.ids.size() > kMaxIds) return std::unexpected(fmt::format("{} ids, over {}", d.ids.size(), kMaxIds));
  for (const auto& [id, e] : d.ids) {
    // Lengths are in bytes. Ids, volume names, `from` and `why` may not be empty, while a path
    // may, as path_text yields an empty one for a path it can't store.
    if (!bounded(id, 1, 64)) return std::unexpected(std::string("an id out of bounds"));
    if (!bounded(e.volume_uuid, 1, 64) || e.path.size() > 4096) return std::unexpected(std::string("an entry out of bounds"));
    if (e.from && !bounded(*e.from, 1, 64)) return std::unexpected(std::string("a from out of bounds"));
    if (e.why && !bounded(*e.why, 1, 32)) return std::unexpected(std::string("a why out of bounds"));
    bool locs_ok = e.must_reidentify.size() <= kMaxMustReidentify;
    for (const auto& l : e.must_reidentify) locs_ok = locs_ok && bounded(l.volume_uuid, 1, 64);
    if (!locs_ok) return std::unexpected(std::string("mustReidentify out of bounds"));
  }
  d.schema = *schema;
  d.generation = *gen;
  return d;
}

// Refuses links and anything that isn't a regular file. The file may change between lstat and
// open, so O_NOFOLLOW repeats the link test and O_NONBLOCK keeps the open from hanging on a FIFO.
std::expected<Doc, std::string> read_doc(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last().text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) return std::unexpected(std::string("too big"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::last().text());
  qor_ffi::Fd owned(fd);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last().text());
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Tested again while reading, because the file can grow after its size was taken.
    if (bytes.size() > kMaxBytes) return std::unexpected(std::string("too big"));
  }
  return decode(bytes);
}

// JSON text has to be valid UTF-8, so other paths become empty, as do those over 4096 bytes, the
// same limit decode applies.
std::string path_text(const fs::path& path) {
  const std::string& s = path.native();
  if (s.empty() || s.size() > 4096 || !qor_json::check_utf8(s)) return {};
  return s;
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- Registry ----

std::optional<Doc> Registry::read() const {
  // Without the marker the result is none even if the documents file is valid; view and ready deal
  // with that case themselves.
  if (!regular(file(kMarkerFile))) return std::nullopt;
  auto d = read_doc(file(kDocs));
  if (!d) return std::nullopt;
  return std::move(*d);
}

// Answers without the lock where it can. A recovered document is built in memory only and the
// damaged files stay as they are; Held::ready is what repairs them on disk. Only the first-run
// case goes on to Registry::ready, which takes the lock and creates the files.
std::expected<std::pair<Doc, RegistryState>, LockFailure> Registry::view() const {
  if (auto d = read()) return std::pair{std::move(*d), RegistryState::Intact};
  const bool marker = regular(file(kMarkerFile));
  // Reached with a valid document when the marker is missing, which read() refuses.
  if (auto d = read_doc(file(kDocs))) return std::pair{std::move(*d), RegistryState::Intact};
  struct stat st{};
  if (!marker && ::stat(file(kDocs).c_str(), &st) != 0) return ready();
  const std::uint64_t t = now_ms();
  if (auto prev = read_doc(file(kPrev))) {
    // The generation stays that of the previous file here, unlike in Held::ready, which raises it
    // before writing.
    prev->recovered_at = t;
    return std::pair{std::move(*prev), RegistryState::RestoredFromPrevious};
  }
  return std::pair{empty_doc(0, t), RegistryState::StartedEmpty};
}

// Tries without the lock first. Once the lock is held, Held::ready looks at the files afresh,
// since another process may have created or repaired them during the wait. The document is then
// read back from disk, so the caller gets what was really installed.
std::expected<std::pair<Doc, RegistryState>, LockFailure> Registry::ready() const {
  if (auto d = read()) return std::pair{std::move(*d), RegistryState::Intact};
  auto held = lock_for(lock_timeout);
  if (!held) return std::unexpected(held.error());
  auto state = held->ready();
  if (!state) return std::unexpected(LockFailure::Failed);
  auto d = held->read();
  if (!d) return std::unexpected(LockFailure::Failed);
  return std::pair{std::move(*d), *state};
}

std::expected<Held, LockFailure> Registry::lock_for(std::chrono::milliseconds timeout) const {
  // Taken before the folder and lock file are prepared, so `waited` and the timeout include that
  // work.
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(LockFailure::Failed);
  const fs::path lock = file(kLock);
  struct stat st{};
  if (::lstat(lock.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(LockFailure::Failed);
  auto fd = qor_ffi::os::open_lock_private_nofollow(lock);
  if (!fd) return std::unexpected(LockFailure::Failed);
  for (;;) {
    // Polls instead of blocking, so the timeout can be kept. Even a zero timeout gets one try.
    // With 50 ms, the sleeps are about 20, 20 and 10 ms, followed by a last try before Busy.
    if (qor_ffi::os::flock_exclusive_nonblocking(fd->get())) {
      Held h(*this, std::move(*fd));
      h.acquired_at = std::chrono::steady_clock::now();
      h.waited = h.acquired_at - start;
      return h;
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= timeout) return std::unexpected(LockFailure::Busy);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(timeout - spent, std::chrono::milliseconds(20)));
  }
}

// ---- Held ----

Held::~Held() { release(); }

// Can be called more than once: after the first call the descriptor is empty and the destructor
// does nothing. The lock file stays on disk, because removing it would let two processes hold
// locks on different files of the same name.
void Held::release() {
  if (!lock_file_) return;
  (void)qor_ffi::os::flock_unlock(lock_file_.get());
  lock_file_.reset();
}

std::expected<Doc, std::string> Held::read() const { return read_doc(registry.file(kDocs)); }

// Writes a copy whose generation is one higher, so pass the document with the generation it was
// read with. The caller's object keeps the old number.
std::expected<void, IoError> Held::install(const Doc& doc) const {
  Doc next = doc;
  next.generation += 1;
  return install_raw(next, true);
}

// Expects the lock to be held. The sweep removes leftover temp files from interrupted installs,
// and without the lock it could delete one that another process is still writing. Its errors are
// ignored, as a leftover doesn't stop the install.
std::expected<void, IoError> Held::install_raw(const Doc& doc, bool keep_previous) const {
  {
    std::error_code ec;
    fs::directory_iterator it(registry.dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      for (auto base : {kDocs, kPrev, kMarkerFile})
        if (name.starts_with(fmt::format(".{}.tmp-", base))) {
          std::error_code rm;
          fs::remove(it->path(), rm);
        }
    }
  }
  // Eviction works on this copy, so the caller's document may still hold ids that were not
  // written.
  Doc d = doc;
  d.schema = std::string(kSchema);
  d.evict();
  auto bytes = d.encode();
  if (!bytes) return std::unexpected(IoError::other(bytes.error()));
  // Size and encoding are settled before the current or previous file is touched, so a refusal
  // here leaves both in place.
  if (bytes->size() > kMaxBytes) return std::unexpected(IoError::other("the registry is over its byte cap"));
  // A hard link keeps the current file under its own name while it also becomes the previous one,
  // so documents.json is never missing. The link gets a temp name first because link() fails on an
  // existing target, whereas rename replaces it. The final write then swaps in a new file and
  // leaves the old content under the previous name.
  if (keep_previous && regular(registry.file(kDocs))) {
    const fs::path t = temp(kPrev);
    if (::link(registry.file(kDocs).c_str(), t.c_str()) != 0) return std::unexpected(IoError::last());
    if (::rename(t.c_str(), registry.file(kPrev).c_str()) != 0) {
      IoError e = IoError::last();
      ::unlink(t.c_str());
      return std::unexpected(e);
    }
  }
  return write_atomic(kDocs, *bytes);
}

// Readers see either the old content or the new, never a part: the bytes go to a temp file, are
// flushed, and only then take the real name. Flushing after the rename could leave an empty or
// partial file under that name after a crash.
std::expected<void, IoError> Held::write_atomic(std::string_view name, std::string_view bytes) const {
  const fs::path t = temp(name);
  int fd = ::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(IoError::last());
  qor_ffi::Fd owned(fd);
  auto fail = [&](IoError e) -> std::expected<void, IoError> {
    owned.reset();
    ::unlink(t.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_fd(fd, bytes); !w) return fail(w.error());
  if (auto b = qor_ffi::os::barrier_fsync(fd); !b) {
    // These codes mean the file system doesn't support the barrier, so a full flush is used
    // instead; any other error ends the write.
    if (!(b.error().is(EINVAL) || b.error().is(ENOTTY) || b.error().is(ENOTSUP))) return fail(b.error());
    if (auto f = qor_ffi::os::full_fsync_result(fd); !f) return fail(f.error());
  }
  owned.reset();
  if (::rename(t.c_str(), registry.file(name).c_str()) != 0) return fail(IoError::last());
  // On an error here the new file already has its real name, so there is no temp file to remove.
  if (auto s = fsync_dir(registry.dir); !s) return std::unexpected(s.error());
  return {};
}

// Held::ready calls this after a valid documents file is in place. If it came first, a crash in
// between would make a first run look like a lost document.
std::expected<void, IoError> Held::write_marker() const {
  Value v(qor_json::Object{{"schema", Value(kMarkerSchema)}, {"bornAt", Value::u64(now_ms())}});
  auto bytes = canon::to_bytes_with_line_arrays(v, {});
  if (!bytes) return std::unexpected(IoError::other(bytes.error().message()));
  return write_atomic(kMarkerFile, *bytes);
}

// The ".<name>.tmp-" start must match the prefix install_raw sweeps. With process 41 and counter
// 0, documents.json gives ".documents.json.tmp-41-0-" and 16 hex digits.
fs::path Held::temp(std::string_view name) const {
  std::array<std::uint8_t, 8> rnd{};
  (void)qor_ffi::os::getentropy(rnd);
  std::string hex;
  for (auto b : rnd) hex += fmt::format("{:02x}", b);
  return registry.file(fmt::format(".{}.tmp-{}-{}-{}", name, ::getpid(),
                                   g_temp_counter.fetch_add(1, std::memory_order_relaxed), hex));
}

// Renames a damaged file instead of deleting it: "documents.json" at 1700 becomes
// "documents.corrupt-1700.json". A file that isn't there counts as success, since recovery also
// runs when documents.json is missing.
std::expected<void, IoError> Held::set_aside(std::string_view name, std::uint64_t ms) const {
  const fs::path from = registry.file(name);
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return {};
  std::string_view stem = name;
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  const fs::path to = registry.file(fmt::format("{}.corrupt-{}.json", stem, ms));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
  return {};
}

// Brings the files to a usable state under the lock: keep a valid document, create a first one,
// restore the previous one, or start empty. Each path that installs or adopts a document without a
// marker ends by writing it.
std::expected<RegistryState, IoError> Held::ready() const {
  const bool marker = regular(registry.file(kMarkerFile));
  auto current = read();
  if (marker && current) return RegistryState::Intact;
  if (!marker && current) {
    if (auto m = write_marker(); !m) return std::unexpected(m.error());
    return RegistryState::Intact;
  }
  struct stat st{};
  // Only ENOENT counts as a first run. Any other lookup error goes on to recovery, so a file that
  // merely can't be reached isn't taken for one that never existed. Installing generation 0 stores
  // generation 1.
  if (!marker && ::lstat(registry.file(kDocs).c_str(), &st) != 0 && errno == ENOENT) {
    if (auto i = install(empty_doc(0, std::nullopt)); !i) return std::unexpected(i.error());
    if (auto m = write_marker(); !m) return std::unexpected(m.error());
    return RegistryState::Created;
  }
  const std::uint64_t t = now_ms();
  if (auto prev = read_doc(registry.file(kPrev))) {
    if (auto a = set_aside(kDocs, t); !a) return std::unexpected(a.error());
    // The previous file is normally one generation behind the lost one, so adding two passes both:
    // previous 6, lost 7, restored 8. install_raw is used because install would add another.
    prev->generation += 2;
    prev->recovered_at = t;
    // The false keeps the good previous file as it is.
    if (auto i = install_raw(*prev, false); !i) return std::unexpected(i.error());
    if (auto m = write_marker(); !m) return std::unexpected(m.error());
    return RegistryState::RestoredFromPrevious;
  }
  if (auto a = set_aside(kDocs, t); !a) return std::unexpected(a.error());
  if (auto a = set_aside(kPrev, t); !a) return std::unexpected(a.error());
  // Neither file gives a generation to continue from, so the time in milliseconds is used, a
  // number far above what counting installs would reach. If the clock reads 0 or 1, the generation
  // is 2.
  if (auto i = install_raw(empty_doc(std::max<std::uint64_t>(t, 2), t), false); !i) return std::unexpected(i.error());
  if (auto m = write_marker(); !m) return std::unexpected(m.error());
  return RegistryState::StartedEmpty;
}

}  // namespace qor_package::registry
