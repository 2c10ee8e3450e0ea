// The import index ".cache/import-index": one JSON row per earlier import.
// A cache of the package's disposable .cache folder: a broken file reads as
// empty, and a failed write is ignored (losing the index only costs a copy).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include "qor_engine_core/import/import.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_package/hash.hpp"

namespace qor_engine_core::import {

namespace {

using qor_json::NumberRep;
using qor_json::Object;
using qor_json::Value;

// An absent member and one that does not read as an unsigned integer both give nullopt, so row_of
// can refuse either with a single test.
std::optional<std::uint64_t> u64_of(const Value& o, std::string_view k) {
  const Value* v = o.find(k);
  return v ? v->get_u64() : std::nullopt;
}

std::optional<std::int64_t> i64_of(const Value& o, std::string_view k) {
  const Value* v = o.find(k);
  if (!v) return std::nullopt;
  auto n = v->get_number();
  // A number held as a float is refused before get_i64 is asked, so a timestamp is taken from an
  // integer or not at all.
  if (!n || n->rep == NumberRep::F64) return std::nullopt;
  return v->get_i64();
}

// All or nothing: the twelve members that to_bytes writes must all be present and of the right
// type. One refused row makes parse_rows give up the whole file, so a new member added here as
// required empties every index written without it.
std::optional<Row> row_of(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  Row r;
  const Value* ext = v.find("ext");
  const Value* sha = v.find("sha");
  const Value* path = v.find("path");
  if (!ext || !sha || !path) return std::nullopt;
  auto e = ext->get_string();
  auto s = sha->get_string();
  auto p = path->get_string();
  if (!e || (*e != "wav" && *e != "aiff")) return std::nullopt;
  if (!s || !qor_package::hash::is_sha256(*s)) return std::nullopt;
  if (!p) return std::nullopt;
  auto dev = u64_of(v, "dev"), ino = u64_of(v, "ino"), size = u64_of(v, "size"), frames = u64_of(v, "frames"),
       tick = u64_of(v, "tick"), rate = u64_of(v, "rate"), ch = u64_of(v, "channels");
  auto mt = i64_of(v, "mtimeNs"), ct = i64_of(v, "ctimeNs");
  if (!dev || !ino || !size || !frames || !tick || !rate || !ch || !mt || !ct) return std::nullopt;
  // Checked before the narrowing casts below, which would wrap silently: 65537 channels would
  // become 1.
  if (*rate > std::numeric_limits<std::uint32_t>::max() || *ch > std::numeric_limits<std::uint16_t>::max())
    return std::nullopt;
  r.key.path = std::string(*p);
  r.key.dev = *dev;
  r.key.ino = *ino;
  r.key.size = *size;
  r.key.mtime_ns = *mt;
  r.key.ctime_ns = *ct;
  r.sha = std::string(*s);
  r.ext = std::string(*e);
  r.frames = *frames;
  r.tick = *tick;
  r.rate = static_cast<std::uint32_t>(*rate);
  r.channels = static_cast<std::uint16_t>(*ch);
  return r;
}

}  // namespace

fs::path Index::file_of(const fs::path& package) { return package / ".cache" / "import-index"; }

std::optional<std::vector<Row>> Index::parse_rows(std::string_view bytes) {
  std::vector<Row> rows;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    // The last line may lack its newline. Without the npos case, nl + 1 would wrap to 0 and the
    // same line would be read forever.
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto v = qor_json::parse(line);
    if (!v) return std::nullopt;
    auto r = row_of(*v);
    if (!r) return std::nullopt;
    rows.push_back(std::move(*r));
  }
  return rows;
}

Index Index::load(const fs::path& package) {
  Index idx;
  idx.package = package;
  std::ifstream in(file_of(package), std::ios::binary);
  if (!in) return idx;
  std::stringstream ss;
  ss << in.rdbuf();
  auto rows = parse_rows(ss.str());
  if (!rows) return idx;
  // Oldest use first, which the next two steps rely on: trimming cuts from the front and back()
  // holds the highest tick. Equal ticks keep their file order.
  std::stable_sort(rows->begin(), rows->end(), [](const Row& a, const Row& b) { return a.tick < b.tick; });
  // Keeps the most recently used rows. If the limit were 3 and the file held ticks 1, 4, 6, 8 and
  // 9, the rows with 1 and 4 would go.
  if (rows->size() > kIndexRows) rows->erase(rows->begin(), rows->begin() + static_cast<std::ptrdiff_t>(rows->size() - kIndexRows));
  // Counting resumes from the highest stored tick, so the next find or insert ranks as newer than
  // every loaded row.
  idx.uses = rows->empty() ? 0 : rows->back().tick;
  idx.rows = std::move(*rows);
  return idx;
}

std::string Index::to_bytes() const {
  std::string out;
  for (const Row& r : rows) {
    const Key& k = r.key;
    Value v(Object{{"channels", Value(r.channels)}, {"ctimeNs", Value(k.ctime_ns)}, {"dev", Value(k.dev)},
                   {"ext", Value(r.ext)},           {"frames", Value(r.frames)},    {"ino", Value(k.ino)},
                   {"mtimeNs", Value(k.mtime_ns)},  {"path", Value(k.path)},        {"rate", Value(r.rate)},
                   {"sha", Value(r.sha)},           {"size", Value(k.size)},        {"tick", Value(r.tick)}});
    qor_json::write_compact(out, v);
    out += '\n';
  }
  return out;
}

// A hit renews the row's tick, which protects it from eviction in insert. The counter advances on
// a miss too, so ticks may have gaps. The pointer refers into rows and must not be kept across an
// insert or a forget.
const Row* Index::find(const Key& key) {
  const std::uint64_t tick = ++uses;
  for (Row& r : rows)
    if (r.key == key) {
      r.tick = tick;
      return &r;
    }
  return nullptr;
}

void Index::insert(Row row) {
  row.tick = ++uses;
  // A row with the same key is replaced, not duplicated, and its removal comes before the size
  // test so that a replacement does not evict another row.
  std::erase_if(rows, [&](const Row& r) { return r.key == row.key; });
  if (rows.size() >= kIndexRows) {
    // The last row fills the evicted row's place, which avoids shifting the rest. Order in rows
    // therefore means nothing after this; only tick tells age, and load sorts again.
    auto oldest = std::min_element(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.tick < b.tick; });
    *oldest = std::move(rows.back());
    rows.pop_back();
  }
  rows.push_back(std::move(row));
}

// Several rows can share one sha under different keys, and all of them go. True means that rows
// changed.
bool Index::forget(const std::vector<std::string>& shas) {
  const auto before = rows.size();
  std::erase_if(rows, [&](const Row& r) { return std::find(shas.begin(), shas.end(), r.sha) != shas.end(); });
  return rows.size() != before;
}

void Index::save() const {
  std::error_code ec;
  const fs::path dir = package / ".cache";
  fs::create_directories(dir, ec);
  if (ec) return;
  // The temporary file sits in the same folder as the index, so the rename stays on one file
  // system and replaces the old index in one step.
  const fs::path tmp = dir / ".import-index.tmp";
  // O_TRUNC clears what an interrupted save left behind, and O_NOFOLLOW makes the open fail when
  // the name is a symbolic link.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  const std::string bytes = to_bytes();
  std::size_t done = 0;
  bool ok = true;
  // write may take fewer bytes than asked, so the loop goes on from done. An interrupted call is
  // simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // After a failed write the rename is skipped, so the previous index stays as it was.
  if (!ok) return;
  ::rename(tmp.c_str(), file_of(package).c_str());
}

}  // namespace qor_engine_core::import
