// Export: the committed generation of the open package, written as a
// separate package folder beside the target and renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_package/fsx.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"
#include "shared.hpp"
#include "text.hpp"

namespace qor_package::package {

using qor_ffi::os::Error;

namespace export_ {
namespace {

constexpr const char* kExportNoParent = "EXPORT_NO_PARENT";
constexpr const char* kExportExists = "EXPORT_EXISTS";
constexpr const char* kReserved = "OUTPUT_DIR_RESERVED";
constexpr const char* kFailed = "EXPORT_FAILED";
constexpr const char* kTimeout = "EXPORT_TIMEOUT";
constexpr const char* kSyncFailed = "EXPORT_SYNC_FAILED";
constexpr const char* kTimeoutWhy = "the export ran past its deadline (the temp is removed)";

std::vector<std::u32string> lowered_components(const fs::path& p) {
  std::vector<std::u32string> out;
  for (const auto& c : p) {
    // A trailing separator shows up as an empty component; it names nothing.
    if (c.native().empty()) continue;
    out.push_back(c == "/" ? std::u32string(U"/") : text::lower32(c.native()));
  }
  return out;
}

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool past(const Deadline& d) { return d && std::chrono::steady_clock::now() >= *d; }

Result<std::pair<std::uint64_t, std::string>> sha_of_fd(int fd, const std::string& shown) {
  hash::Sha256 h;
  std::uint64_t total = 0;
  std::string buf(std::size_t{1} << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::io("read " + shown, Error::last()));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  return std::pair{total, h.hex()};
}

Result<std::pair<std::uint64_t, std::string>> sha_beneath(const io::Root& r, std::string_view rel) {
  const std::string shown = r.full(rel).string();
  auto fd = io::open_read(r, rel);
  if (!fd) return std::unexpected(error::io("open " + shown, fd.error()));
  return sha_of_fd(fd->get(), shown);
}

}  // namespace

PackageError refused(std::string code, fs::path path, std::string why) {
  return PackageError{error::Target{std::move(code), std::move(path), std::move(why)}};
}

bool within(const fs::path& path, const fs::path& folder) {
  auto f = lowered_components(folder);
  if (f.empty()) return false;
  auto p = lowered_components(path);
  if (f.size() > p.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (f[i] != p[i]) return false;
  return true;
}

bool inside_lexically(const fs::path& path, const fs::path& folder) {
  const std::u32string p = text::decode_lossy(path.native()), f = text::decode_lossy(folder.native());
  if (p.size() <= f.size() + 1 || p.compare(0, f.size(), f) != 0 || p[f.size()] != U'/') return false;
  std::u32string_view rest(p);
  rest.remove_prefix(f.size() + 1);
  for (;;) {
    auto slash = rest.find(U'/');
    auto c = rest.substr(0, slash);
    if (c.empty() || c == U"." || c == U"..") return false;
    if (slash == std::u32string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool is_package_dir(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext.size() > 1 && ascii_ieq(std::string_view(ext).substr(1), "qorproject");
}

Result<std::pair<std::uint64_t, std::string>> sha_of_file(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(error::io("open " + path.string(), Error::os(EINVAL)));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(error::io("open " + path.string(), Error::last()));
  qor_ffi::Fd owned(fd);
  return sha_of_fd(fd, path.string());
}

Result<void> check_export_key(std::string_view key, bool is_log) {
  bool ok = is_plain_rel(key);
  std::size_t start = 0;
  while (ok) {
    std::size_t slash = key.find('/', start);
    if (key.substr(start, 1) == ".") ok = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  ok = ok && (check_rel(key).has_value() || (is_log && (key == "intents.jsonl" || is_arrangement_log(key))));
  if (ok) return {};
  return std::unexpected(refused(
      kFailed, std::string(key),
      fmt::format("the manifest names {} {}, which is not a plain path inside the package: nothing is exported",
                  is_log ? "the log" : "the file", error::quoted(key))));
}

std::optional<std::string> remove_own_temp(const fs::path& temp, const fs::path& folder) {
  const fs::path parent = temp.parent_path();
  if (std::vector<fs::path>(parent.begin(), parent.end()) != std::vector<fs::path>(folder.begin(), folder.end()))
    return fmt::format("{} is not directly in the export's folder {}", temp.string(), folder.string());
  auto pid = save_as::save_as_temp_pid(temp.filename().string());
  if (!pid || *pid != static_cast<std::uint32_t>(::getpid()))
    return fmt::format("{} is not an export temp of this process", temp.string());
  struct stat st{};
  if (::lstat(temp.c_str(), &st) != 0) return fmt::format("{}: {}", temp.string(), Error::last().text());
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a real folder", temp.string());
  std::error_code ec;
  fs::remove_all(temp, ec);
  if (ec) return fmt::format("remove {}: {}", temp.string(), Error::os(ec.value()).text());
  return std::nullopt;
}

TempGuard::~TempGuard() {
  if (armed_) (void)remove_own_temp(temp_, folder_);
}

}  // namespace export_

// One export as named steps: the target checked and refused where it may not
// go, the items gathered and verified, then written into a temp folder beside
// the target that is made durable and renamed into place. Every refusal comes
// before the temp exists; the temp is removed on every failure after.
struct Package::ExportRun {
  const Package& p;
  const export_::ExportOptions& opts;
  std::optional<qor_guard::path::LivePathGuard> made;
  const qor_guard::path::LivePathGuard* guard = nullptr;
  /// The checked target, its folder, and whether an empty folder is replaced.
  fs::path target;
  fs::path parent;
  bool replace_empty = false;
  std::vector<export_::Item> items;
  /// The digests the exported logs name: the blobs that go with them.
  std::set<std::string> named;
  /// The temp folder, by path and by its name in `parent`.
  fs::path temp;
  std::string tname;
  std::vector<std::string> to_sync;
  std::set<fs::path> folders;
  /// The listed plug-in states the export does not hold (lost, or damaged).
  std::set<std::string> left_out;
  /// The damaged op logs it could not read as plain files, and the audio
  /// files and line blobs it may not read, each named by a mark in its trash.
  std::vector<std::string> not_copied;
  export_::ExportReport report;

  ExportRun(const Package& package, const export_::ExportOptions& options) : p(package), opts(options) {}

  Result<export_::ExportReport> run(const fs::path& target_in) {
    using export_::past;
    if (auto r = check_target(target_in); !r) return std::unexpected(r.error());
    if (auto r = refuse_reserved(); !r) return std::unexpected(r.error());
    if (auto r = check_target_place(); !r) return std::unexpected(r.error());
    if (auto r = check_keys(); !r) return std::unexpected(r.error());
    if (auto r = gather_files(); !r) return std::unexpected(r.error());
    if (auto r = gather_logs(); !r) return std::unexpected(r.error());
    if (auto r = gather_blobs(); !r) return std::unexpected(r.error());
    if (auto r = gather_left_out(); !r) return std::unexpected(r.error());
    if (past(opts.deadline)) return std::unexpected(export_::refused(export_::kTimeout, target, export_::kTimeoutWhy));

    // What a crashed copy into this folder left is swept first.
    (void)save_as::sweep_save_as_temps(parent);
    auto dst = io::Root::open(parent);
    if (!dst) return std::unexpected(dst.error());
    temp = fsx::temp_beside(target);
    tname = temp.filename().string();
    if (auto m = p.io_.mkdir_new(*dst, tname); !m) return std::unexpected(m.error());
    export_::TempGuard guard_temp(temp, parent);
    folders.insert(fs::path(tname));
    if (auto r = write_items(*dst); !r) return std::unexpected(r.error());
    if (auto r = write_marks(*dst); !r) return std::unexpected(r.error());
    if (auto r = write_manifest(*dst); !r) return std::unexpected(r.error());
    if (past(opts.deadline)) return std::unexpected(export_::refused(export_::kTimeout, temp, export_::kTimeoutWhy));
    if (auto r = make_durable(*dst); !r) return std::unexpected(r.error());
    if (auto r = rename_into_place(*dst); !r) return std::unexpected(r.error());
    guard_temp.disarm();
    if (auto r = sync_target_folder(*dst); !r) return std::unexpected(r.error());
    report.target = target;
    report.generation = p.manifest_.generation;
    return std::move(report);
  }

  // A whole generation to export, and a target at a real path the guard
  // allows, with a folder and a name.
  Result<void> check_target(const fs::path& target_in) {
    using namespace export_;
    if (const auto* r = std::get_if<Recovery>(&p.mode_))
      return std::unexpected(error::read_only(fmt::format("recovery mode: {}; no whole generation to export", r->why)));
    if (!target_in.has_parent_path() || !target_in.has_filename())
      return std::unexpected(refused(kExportNoParent, target_in, "the target has no folder and name"));
    if (!p.guard_) {
      auto g = qor_guard::path::LivePathGuard::make();
      if (!g) return std::unexpected(PackageError{error::Guard{g.error()}});
      made.emplace(std::move(*g));
    }
    guard = p.guard_ ? &*p.guard_ : &*made;

    auto parent_ok = guard->check(target_in.parent_path());
    if (!parent_ok) return std::unexpected(PackageError{error::Guard{parent_ok.error()}});
    const fs::path joined = *parent_ok / target_in.filename();
    struct stat st{};
    if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(
          refused(kExportExists, target_in, "the target is a link: an export is written at a real path"));
    auto checked = check_root(joined, *guard, false);
    if (!checked) return std::unexpected(checked.error());
    if (*checked != joined)
      return std::unexpected(
          refused(kExportExists, joined,
                  "the target changed while it was checked (now a link): an export is written at a real path"));
    target = *checked;
    return {};
  }

  // Not inside this package or any other, nor under a cache, nor inside a
  // folder the core keeps for itself.
  Result<void> refuse_reserved() const {
    using namespace export_;
    if (within(target, p.root_) || within(p.root_, target))
      return std::unexpected(
          refused(kReserved, target,
                  fmt::format("{} is inside the package {} (or holds it): an export is a separate folder",
                              target.string(), p.root_.string())));
    for (fs::path up = target.parent_path();; up = up.parent_path()) {
      if (is_package_dir(up))
        return std::unexpected(
            refused(kReserved, target, fmt::format("{} is inside the package {}", target.string(), up.string())));
      if (!up.has_relative_path() || up == up.parent_path()) break;
    }
    for (const auto& c : target)
      if (c != "/" && ascii_ieq(c.native(), ".cache"))
        return std::unexpected(
            refused(kReserved, target, fmt::format("{} is under a .cache/ directory", target.string())));
    for (const auto& folder : opts.reserved) {
      std::error_code ec;
      fs::path canon = fs::canonical(folder, ec);
      if (ec) canon = folder;
      if (within(target, folder) || within(target, canon))
        return std::unexpected(
            refused(kReserved, target,
                    fmt::format("{} is inside the core's reserved directory {}", target.string(), folder.string())));
    }
    return {};
  }

  // The target is absent or an empty folder, in a folder that exists.
  Result<void> check_target_place() {
    using namespace export_;
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return std::unexpected(refused(kExportExists, target, "the target exists and is not a folder"));
      std::error_code ec;
      fs::directory_iterator it(target, ec);
      if (ec || it != fs::directory_iterator())
        return std::unexpected(refused(kExportExists, target, "the target exists and is not empty"));
      replace_empty = true;
    }
    if (!target.has_parent_path()) return std::unexpected(refused(kExportNoParent, target, "the target has no folder"));
    parent = target.parent_path();
    std::error_code ec;
    if (!fs::is_directory(parent, ec))
      return std::unexpected(refused(kExportNoParent, target, "the target's folder does not exist"));
    return {};
  }

  // Every path the manifest names is a plain path inside the package.
  Result<void> check_keys() const {
    for (const auto& [key, e] : p.manifest_.files)
      if (auto k = export_::check_export_key(key, false); !k) return std::unexpected(k.error());
    for (const auto& [key, e] : p.manifest_.logs)
      if (auto k = export_::check_export_key(key, true); !k) return std::unexpected(k.error());
    return {};
  }

  // Whether the bytes at `place` may be opened for reading.
  bool readable(const fs::path& place) const {
    auto rr = root_and_rel(place);
    return rr && io::open_read(rr->first, rr->second).has_value();
  }

  // Where an item's bytes are read from, refused when it is a link or the
  // guard will not have it.
  Result<fs::path> source_of(const std::string& key, const std::string& rel) const {
    fs::path place = p.root_ / rel;
    if (auto it = p.located_.find(key); it != p.located_.end()) place = it->second;
    if (auto s = fsx::refuse_symlink(place); !s) return std::unexpected(s.error());
    if (auto g = guard->check(place); !g) return std::unexpected(PackageError{error::Guard{g.error()}});
    return place;
  }

  Result<std::pair<io::Root, std::string>> root_and_rel(const fs::path& place) const { return p.beneath_(place); }

  Result<void> gather_files() {
    for (const auto& [key, e] : p.manifest_.files) {
      if (std::binary_search(p.unreadable_states_.begin(), p.unreadable_states_.end(), key)) {
        left_out.insert(key);
        continue;
      }
      auto src = source_of(key, key);
      if (!src) return std::unexpected(src.error());
      if (p.audio_closed_(key, *src)) {
        left_out.insert(key);
        not_copied.push_back(key);
        continue;
      }
      export_::Item it;
      it.kind = export_::Item::Kind::File;
      it.rel = key;
      it.source = *src;
      it.size = e.size;
      auto sha = blob_sha(key);
      it.sha256 = is_blob_path(key) && sha ? *sha : e.sha256;
      it.state = key.starts_with("plugin-state/") && is_blob_path(key);
      items.push_back(std::move(it));
    }
    return {};
  }

  // Each log's committed bytes, read and verified now, and the blob digests
  // their lines name.
  Result<void> gather_logs() {
    for (const auto& [key, e] : p.manifest_.logs) {
      auto src = source_of("log:" + key, key);
      if (!src) return std::unexpected(src.error());
      auto rr = root_and_rel(*src);
      if (!rr) return std::unexpected(PackageError{error::Missing{key}});
      // An op log open found damaged, which is no plain file it may read (a
      // fifo, a folder, one it may not open), is left out: the export's
      // arrangement goes on after what was committed, as at an open that
      // finds its log gone.
      if (p.damaged_arr_logs_.contains(key)) {
        auto st = io::lstat(rr->first, rr->second);
        if (!st || !*st || !(*st)->is_file || !io::open_read(rr->first, rr->second)) {
          not_copied.push_back(key);
          continue;
        }
      }
      auto bytes = io::read(rr->first, rr->second);
      if (!bytes) return std::unexpected(PackageError{error::Missing{key}});
      if (bytes->size() < e.size || hash::sha256(std::string_view(*bytes).substr(0, e.size)) != e.sha256)
        return std::unexpected(PackageError{error::Corrupt{key}});
      bytes->resize(e.size);
      for (std::size_t at = 0; at < bytes->size();) {
        std::size_t nl = bytes->find('\n', at);
        std::string_view line =
            std::string_view(*bytes).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (auto v = qor_json::parse(line)) shas_in(*v, named);
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
      export_::Item it;
      it.kind = export_::Item::Kind::Log;
      it.rel = key;
      it.source = *src;
      it.size = e.size;
      it.sha256 = e.sha256;
      it.bytes = std::move(*bytes);
      items.push_back(std::move(it));
    }
    return {};
  }

  // The blobs no manifest entry lists that the logs name.
  Result<void> gather_blobs() {
    static constexpr std::string_view kStores[] = {"plugin-state", "audio", "freezes", "intent-data", "data", "stems"};
    for (auto store : kStores) {
      auto names = io::list(p.dir_, store);
      // A store folder it may not list may hold blobs the lines name: it is
      // named, as a save as names it. None there, or a file there, holds none.
      if (!names && !names.error().is(ENOENT) && !names.error().is(ENOTDIR)) not_copied.emplace_back(store);
      if (!names) continue;
      std::set<std::string> found;
      for (const auto& n : *names) {
        std::string rel = fmt::format("{}/{}", store, n);
        if (!is_blob_path(rel) || p.manifest_.files.contains(rel) || !named.contains(*blob_sha(rel))) continue;
        found.insert(std::move(rel));
      }
      for (const auto& rel : found) {
        auto src = source_of(rel, rel);
        if (!src) return std::unexpected(src.error());
        // A line's blob it may not read is left out and named: the line
        // stays, as a save as keeps it.
        if (!readable(*src)) {
          not_copied.push_back(rel);
          continue;
        }
        export_::Item it;
        it.kind = export_::Item::Kind::Blob;
        it.rel = rel;
        it.source = *src;
        it.sha256 = *blob_sha(rel);
        items.push_back(std::move(it));
      }
    }
    return {};
  }

  // The op logs of the arrangements this package was copied without go
  // along in the trash: each copy made from it names them as it does.
  Result<void> gather_left_out() {
    for (const auto& [folder, rel] : p.left_out_arrangements()) {
      auto src = source_of(rel, rel);
      if (!src) return std::unexpected(src.error());
      auto bytes = io::read(p.dir_, rel);
      if (!bytes) return std::unexpected(error::io(fmt::format("read {}", rel), bytes.error()));
      export_::Item it;
      it.kind = export_::Item::Kind::Log;
      it.rel = rel;
      it.source = *src;
      it.size = bytes->size();
      it.sha256 = hash::sha256(*bytes);
      it.bytes = std::move(*bytes);
      items.push_back(std::move(it));
    }
    return {};
  }

  // Each item into the temp: a log's verified bytes written, a file or blob
  // cloned and its copy's digest (and a file's size) checked.
  Result<void> write_items(const io::Root& dst) {
    using namespace export_;
    for (const auto& it : items) {
      if (past(opts.deadline)) return std::unexpected(refused(kTimeout, temp, kTimeoutWhy));
      const fs::path dest = temp / it.rel;
      if (!inside_lexically(dest, temp))
        return std::unexpected(
            refused(kFailed, dest, fmt::format("{} escapes the export's temp {}", it.rel, temp.string())));
      const std::string drel = tname + "/" + it.rel;
      const fs::path dparent = fs::path(drel).parent_path();
      if (auto m = p.io_.mkdir_all(dst, dparent.string()); !m) return std::unexpected(m.error());
      for (fs::path up = dparent; !up.empty() && up != fs::path(tname); up = up.parent_path()) folders.insert(up);
      std::uint64_t bytes = 0;
      if (it.kind == Item::Kind::Log) {
        if (auto w = p.io_.write_new(dst, drel, it.bytes); !w) return std::unexpected(w.error());
        bytes = it.bytes.size();
      } else {
        auto rr = root_and_rel(it.source);
        if (!rr) return std::unexpected(rr.error());
        if (auto c = p.io_.clone_file(rr->first, rr->second, dst, drel); !c) return std::unexpected(c.error());
        auto got = sha_beneath(dst, drel);
        if (!got) return std::unexpected(got.error());
        if (got->second != it.sha256 || (it.kind == Item::Kind::File && got->first != it.size)) {
          // A listed audio file whose bytes are not its name's goes into the
          // export's trash as found, listed nowhere: the clips that play it
          // open as missing.
          if (it.kind == Item::Kind::File && it.rel.starts_with("audio/") && is_blob_path(it.rel)) {
            if (auto r = into_trash(dst, drel, it.rel); !r) return std::unexpected(r.error());
            left_out.insert(it.rel);
            continue;
          }
          if (!it.state) return std::unexpected(PackageError{error::Corrupt{it.rel}});
          if (auto r = p.io_.remove(dst, drel); !r) return std::unexpected(r.error());
          left_out.insert(it.rel);
          continue;
        }
        bytes = got->first;
        if (it.kind == Item::Kind::Blob) report.line_blobs.push_back(it.rel);
      }
      to_sync.push_back(drel);
      report.written.push_back(it.rel);
      report.total_bytes += bytes;
    }
    return {};
  }

  // Where the export's trash names `rel` left out: the folder made first.
  Result<std::string> mark_of(const io::Root& dst, const std::string& rel) {
    const std::string trash = tname + "/trash";
    if (auto m = p.io_.mkdir_all(dst, trash); !m) return std::unexpected(m.error());
    folders.insert(fs::path(trash));
    return trash + "/" + trash_name(not_copied_entry_label(rel), trash_stamp());
  }

  // The bytes written at `drel` kept as the mark of `rel`.
  Result<void> into_trash(const io::Root& dst, const std::string& drel, const std::string& rel) {
    auto mark = mark_of(dst, rel);
    if (!mark) return std::unexpected(mark.error());
    if (auto r = p.io_.rename_new(dst, drel, *mark); !r) return r;
    to_sync.push_back(*mark);
    return {};
  }

  // A mark in the export's trash for each entry it could not read as a
  // plain file: its opens name each, as they do a save as's.
  Result<void> write_marks(const io::Root& dst) {
    for (const auto& rel : not_copied) {
      auto mark = mark_of(dst, rel);
      if (!mark) return std::unexpected(mark.error());
      if (auto w = p.io_.write_new(dst, *mark, ""); !w) return std::unexpected(w.error());
      to_sync.push_back(*mark);
    }
    return {};
  }

  // The package's manifest, less what the copy does not hold: a lost state
  // stays named by its slot's reference, not by a listing of nothing.
  Result<void> write_manifest(const io::Root& dst) {
    manifest::Manifest m = p.manifest_;
    for (const auto& rel : left_out) m.files.erase(rel);
    auto mbytes = m.to_bytes();
    if (!mbytes) return std::unexpected(mbytes.error());
    const std::string mrel = tname + "/manifest.json";
    if (auto w = p.io_.write_new(dst, mrel, *mbytes); !w) return std::unexpected(w.error());
    to_sync.push_back(mrel);
    report.written.emplace_back("manifest.json");
    report.total_bytes += mbytes->size();
    return {};
  }

  // Every file and folder written synced, then a barrier over the temp.
  Result<void> make_durable(const io::Root& dst) const {
    for (const auto& f : to_sync)
      if (auto s = p.io_.fsync(dst, f); !s) return std::unexpected(s.error());
    for (const auto& d : folders)
      if (auto s = p.io_.fsync(dst, d.string()); !s) return std::unexpected(s.error());
    return p.io_.barrier(dst, tname);
  }

  // The temp becomes the target: over the empty folder, or where nothing is.
  Result<void> rename_into_place(const io::Root& dst) const {
    const std::string leaf = target.filename().string();
    return replace_empty ? p.io_.rename(dst, tname, leaf) : p.io_.rename_new(dst, tname, leaf);
  }

  // The rename made durable in the target's folder; a failure here leaves a
  // whole copy in place, and says so.
  Result<void> sync_target_folder(const io::Root& dst) const {
    auto s = p.io_.fsync(dst, "");
    if (s) s = p.io_.barrier(dst, "");
    if (!s)
      return std::unexpected(
          export_::refused(export_::kSyncFailed, target,
                           fmt::format("the copy exists but its folder's sync failed: {}", s.error().message())));
    return {};
  }
};

Result<export_::ExportReport> Package::export_with(const fs::path& target_in,
                                                   const export_::ExportOptions& opts) const {
  return ExportRun(*this, opts).run(target_in);
}

}  // namespace qor_package::package
