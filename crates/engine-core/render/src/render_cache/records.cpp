/*
 * Turns cache records into JSON and back, and does the file work under them. Record::decode parses
 * bytes and from_value accepts just the shape that to_value writes, so the two have to change
 * together. write_record_at goes through a temporary and a rename, which shows a reader the old
 * record or the new one but no half. holds compares the WAV on disk with the recorded identity,
 * and delete_entry asks it before it unlinks the WAV. Nothing is kept in memory between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "qor_engine_core/render/render_cache.hpp"
#include "qor_ffi/process.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"

namespace fs = std::filesystem;

namespace qor_engine_core::render_cache {

using qor_json::Object;
using qor_json::Value;

namespace {

// Digits come out last first and are reversed at the end: -120 builds "021", then "021-", then
// "-120".
std::string i128_text(__int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // Work in the unsigned magnitude so that the smallest value has one.
  unsigned __int128 m = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  while (m != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

// Reads an optional sign and decimal digits, nothing else. A lone sign, a space or a value outside
// the 128-bit range gives nullopt, while "+5" and "007" are accepted.
std::optional<__int128> i128_of(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The negative side reaches one further than the positive, so the limit depends on the sign.
  const unsigned __int128 limit =
      neg ? (static_cast<unsigned __int128>(1) << 127) : (static_cast<unsigned __int128>(1) << 127) - 1;
  unsigned __int128 m = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so m cannot pass the limit. With a limit of 127, 12 followed by 8
    // is refused because (127 - 8) / 10 is 11.
    if (m > (limit - d) / 10) return std::nullopt;
    m = m * 10 + d;
  }
  if (!neg) return static_cast<__int128>(m);
  // The smallest value has no positive counterpart to negate, so it is returned directly.
  return m == (static_cast<unsigned __int128>(1) << 127) ? std::numeric_limits<__int128>::min()
                                                         : -static_cast<__int128>(m);
}

// An integer token from 0 to 2^64-1 (a fraction or exponent is refused).
std::optional<std::uint64_t> u64_member(const Value* v) {
  if (v == nullptr) return std::nullopt;
  const auto n = v->get_number();
  if (!n) return std::nullopt;
  if (n->rep == qor_json::NumberRep::U64) return n->u;
  return std::nullopt;
}

std::optional<std::string> str_member(const Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Upper-case digits are refused: bases are compared as text, so one basis must have one spelling.
bool hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// from_value wants just these keys and all of them. A key added to to_value but not here would
// make load refuse, and delete, the records written with it.
constexpr std::string_view kRecordKeys[] = {"basis",        "documentId", "durationSeconds", "file",   "fileSizeBytes",
                                            "identity",     "mastering",  "options",         "recipe", "renderLaw",
                                            "renderedAtMs", "sceneId",    "schema",          "stale"};

// The time is widened to 128 bits before the multiplication, since 64-bit seconds times 1000000000
// may not fit in 64 bits.
Identity identity_of(const struct stat& st) {
  Identity id;
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

// A symbolic link is refused as not a regular file, even if it points to a WAV.
std::expected<Identity, std::string> Identity::of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return identity_of(st);
}

std::optional<Identity> Identity::from_value(const Value& v) {
  const Object* o = v.get_object();
  // A size of four together with four successful lookups rules out unknown members.
  if (o == nullptr || o->size() != 4) return std::nullopt;
  auto dev = u64_member(o->find("dev"));
  auto ino = u64_member(o->find("ino"));
  auto size = u64_member(o->find("size"));
  auto mtime = str_member(o->find("mtimeNs"));
  if (!dev || !ino || !size || !mtime) return std::nullopt;
  auto ns = i128_of(*mtime);
  if (!ns) return std::nullopt;
  // The values are matched by position, mtime_ns first. The other three share a type, so a swap
  // among them would compile unnoticed.
  return Identity{*ns, *dev, *ino, *size};
}

// The time is written as text because it may exceed what a 64-bit JSON integer holds; from_value
// reads it back with i128_of.
Value Identity::to_value() const {
  return Value(
      Object{{"dev", Value(dev)}, {"ino", Value(ino)}, {"mtimeNs", Value(i128_text(mtime_ns))}, {"size", Value(size)}});
}

// The device is not part of the token: inode 7, time 5000000000 and size 44 give
// "7:5000000000:44".
std::string token_of(const Identity& id) { return fmt::format("{}:{}:{}", id.ino, i128_text(id.mtime_ns), id.size); }

// Without a slash the name cannot lead out of the cache folder, and a NUL would cut it short in
// system calls that take a C string.
bool plain_wav(std::string_view t) noexcept {
  return t.size() >= 4 && t.size() <= 255 && t.ends_with(".wav") && t.find('/') == std::string_view::npos &&
         t.find('\0') == std::string_view::npos;
}

std::optional<Record> Record::from_value(const Value& v) {
  const Object* o = v.get_object();
  if (o == nullptr || o->size() != std::size(kRecordKeys)) return std::nullopt;
  // After this loop each key is known to be there, which is why the lookups further down
  // dereference find without a null test.
  for (auto k : kRecordKeys)
    if (!o->contains(k)) return std::nullopt;
  Record r;
  if (str_member(o->find("schema")) != std::optional<std::string>(kSchema)) return std::nullopt;
  auto basis = str_member(o->find("basis"));
  auto file = str_member(o->find("file"));
  auto doc = str_member(o->find("documentId"));
  auto scene = str_member(o->find("sceneId"));
  auto recipe = str_member(o->find("recipe"));
  if (!basis || !hex64(*basis) || !file || !plain_wav(*file) || !doc || !scene || !recipe) return std::nullopt;
  const Value& mastering = *o->find("mastering");
  const Value& options = *o->find("options");
  if (!(mastering.is_null() || mastering.is_object()) || !options.is_object()) return std::nullopt;
  auto law = u64_member(o->find("renderLaw"));
  auto size = u64_member(o->find("fileSizeBytes"));
  auto at = u64_member(o->find("renderedAtMs"));
  auto duration = o->find("durationSeconds")->get_double();
  auto identity = Identity::from_value(*o->find("identity"));
  auto stale = o->find("stale")->get_bool();
  if (!law || !size || !at || !duration || !identity || !stale) return std::nullopt;
  r.basis = std::move(*basis);
  r.document_id = std::move(*doc);
  r.duration_seconds = *duration;
  r.file = std::move(*file);
  r.file_size_bytes = *size;
  r.identity = *identity;
  // A JSON null leaves mastering unset, and to_value writes an unset one as null again, so the key
  // is present either way.
  if (mastering.is_object()) r.mastering = mastering;
  r.options = options;
  r.recipe = std::move(*recipe);
  r.render_law = *law;
  r.rendered_at_ms = *at;
  r.scene_id = std::move(*scene);
  r.stale = *stale;
  return r;
}

// The size is checked before parsing to bound the work. Repeated keys are refused, so a record
// cannot carry two values for one member.
std::optional<Record> Record::decode(std::string_view bytes) {
  if (bytes.size() > kRecordMaxBytes) return std::nullopt;
  qor_json::ReadOptions opts;
  opts.refuse_repeated_keys = true;
  auto v = qor_json::parse(bytes, opts);
  if (!v) return std::nullopt;
  return from_value(*v);
}

Value Record::to_value() const {
  return Value(Object{{"basis", Value(basis)},
                      {"documentId", Value(document_id)},
                      {"durationSeconds", Value(duration_seconds)},
                      {"file", Value(file)},
                      {"fileSizeBytes", Value(file_size_bytes)},
                      {"identity", identity.to_value()},
                      {"mastering", mastering ? *mastering : Value()},
                      {"options", options},
                      {"recipe", Value(recipe)},
                      {"renderLaw", Value(render_law)},
                      {"renderedAtMs", Value(rendered_at_ms)},
                      {"sceneId", Value(scene_id)},
                      {"schema", Value(kSchema)},
                      {"stale", Value(stale)}});
}

fs::path record_dir(const fs::path& folder, std::string_view document_id) {
  return folder / "records" / std::string(document_id);
}

namespace {

// Climbs to the nearest directory that exists and creates the rest on the way back, outermost
// first. EEXIST is no error, since another process may have made the directory after the check.
std::expected<void, std::string> make_dirs_0700(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (auto up = make_dirs_0700(dir.parent_path()); !up) return up;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> write_all(const fs::path& p, std::string_view bytes) {
  // The cache's records are the engine's own, private whatever the umask.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // The mode given to open applies only when the file is created, and the umask can narrow it.
  // This sets it for a leftover file too.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  // write may take part of the data: if 60 of 100 bytes went out, the next round sends the other
  // 40. An interrupted call is repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO is reported in its place.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(errno_text(e));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can be the first call to report a failed write, so its error keeps the record from being
  // renamed into place.
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> write_record_at(const fs::path& folder, const Record& r, Fault fault) {
  const fs::path dir = record_dir(folder, r.document_id);
  if (auto made = make_dirs_0700(dir); !made) return made;
  const fs::path target = dir / (r.file + ".json");
  // The temporary lies beside its target, since a rename cannot cross file systems. The process id
  // keeps two writers apart, and load knows leftovers by the ".json.tmp." part.
  const fs::path tmp = dir / fmt::format("{}.json.tmp.{}", r.file, qor_ffi::os::self_pid());
  std::string line = qor_json::compact(r.to_value());
  line.push_back('\n');
  if (auto w = write_all(tmp, line); !w) return w;
  // Leaves the temporary behind, as a process that died at this point would; the next load of the
  // document removes it.
  if (fault == Fault::RecordBeforeRename) return std::unexpected(std::string(kFaultText));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(e));
  }
  // Here the new record is already in place although an error is returned.
  if (fault == Fault::RecordAfterRename) return std::unexpected(std::string(kFaultText));
  return {};
}

// A record that is already gone is no failure, and other errors are dropped as well.
void remove_record(const fs::path& folder, std::string_view document_id, std::string_view file) {
  std::error_code ec;
  fs::remove(record_dir(folder, document_id) / (std::string(file) + ".json"), ec);
}

// A WAV rewritten under the same name has another time, size or inode, so the old record no longer
// holds. A missing file does not hold either.
bool holds(const fs::path& folder, const Record& r) {
  auto now = Identity::of(folder / r.file);
  return now && *now == r.identity;
}

std::uint64_t delete_entry(const fs::path& folder, const Record& r) {
  std::uint64_t freed = 0;
  // The WAV is unlinked only while it is the recorded one, so a newer file under the same name
  // survives. The record goes in either case.
  if (holds(folder, r) && ::unlink((folder / r.file).c_str()) == 0) freed = r.identity.size;
  remove_record(folder, r.document_id, r.file);
  return freed;
}

}  // namespace qor_engine_core::render_cache
