/*
 * Reads, writes, links, renames and removes files named relative to an open folder descriptor, the
 * Root. `walk` turns a relative path into a parent descriptor and a last name, and the system
 * calls act on that pair, so links met along the path are not followed. Io methods such as append,
 * rename and remove share one sequence: op_of describes the operation, injected may fail it before
 * the work, and note records it after success. Those three steps do nothing unless the Io came
 * from hooked. Root::full supplies the paths for messages and records.
 */
#include "qor_package/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "qor_ffi/dirfd.hpp"
#include "qor_ffi/files.hpp"
#include "qor_package/error.hpp"

namespace qor_package::io {
namespace {

using qor_ffi::os::Error;

// The folder that holds the last component of `rel`, reached one component
// at a time without following links, and that last component.
struct Parent {
  // The deepest folder opened by walk, held open as long as the Parent lives; it stays empty when
  // the path has a single component.
  Fd owned;
  // Either the root's descriptor or the one in `owned`, borrowed in both cases, so the Root and
  // this Parent must outlive its use.
  int fd = -1;
  std::string leaf;
};

// For "a/b/c" this opens a, then b beneath it, and returns b's descriptor with leaf "c"; for "c"
// it opens nothing and returns the root's descriptor. The leaf is not looked up, so it may be
// missing or be a link, and the caller's own system call must refuse to follow it.
std::expected<Parent, Error> walk(const Root& r, std::string_view rel) {
  Parent p;
  p.fd = r.fd();
  // c_str() would end at the NUL, and the system call would then see a shorter name than the one
  // checked here.
  if (rel.find('\0') != std::string_view::npos) return std::unexpected(Error::invalid_input("a path holds a NUL byte"));
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string_view comp = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty component comes from "", "/a", "a//b" or "a/", so absolute paths fail here as well.
    // Refusing ".." keeps the walk from climbing above the root.
    if (comp.empty() || comp == "." || comp == "..") return std::unexpected(Error::os(EINVAL));
    if (slash == std::string_view::npos) {
      p.leaf = std::string(comp);
      return p;
    }
    int fd = ::openat(p.fd, std::string(comp).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::last());
    // The reset has to come after the openat above, which still works through the previous
    // folder's descriptor.
    p.owned.reset(fd);
    p.fd = fd;
    start = slash + 1;
  }
}

// Opens `rel` (or the root itself for "") with `flags`, never following a link.
std::expected<Fd, Error> open_at(const Root& r, std::string_view rel, int flags, mode_t mode = 0) {
  // walk refuses an empty path, so the root is reopened as ".". That yields a new open file
  // description with its own read position, apart from the one held by Root.
  if (rel.empty()) {
    int fd = ::openat(r.fd(), ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(Error::last());
    return Fd(fd);
  }
  auto p = walk(r, rel);
  if (!p) return std::unexpected(p.error());
  // walk covers the folders before the leaf; O_NOFOLLOW extends the rule to the leaf, so a link
  // there makes the open fail. The mode matters only when the flags can create a file.
  int fd = ::openat(p->fd, p->leaf.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(Error::last());
  return Fd(fd);
}

// A write may take only part of the bytes: if 4 of 10 are accepted, the view drops those 4 and the
// next round sends the other 6. An interrupted call is repeated with the view unchanged. After an
// error, the bytes already accepted stay in the file.
std::expected<void, Error> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string show(const fs::path& p) { return p.string(); }

void debug_str(std::string& out, const fs::path& p) { out += error::quoted(p.string()); }

}  // namespace

// Links in this path are followed, unlike those in paths given later relative to the Root.
Result<Root> Root::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error::io(fmt::format("open {}", show(path)), Error::last()));
  Root r;
  // Shared ownership lets copies of a Root use one descriptor, which stays open until the last
  // copy is gone.
  r.fd_ = std::make_shared<Fd>(fd);
  r.path_ = path;
  return r;
}

// An empty path returns a copy sharing the same descriptor; otherwise the new Root holds a
// descriptor of its own and stays usable after `r` is destroyed.
std::expected<Root, OsError> Root::below(const Root& r, std::string_view rel) {
  if (rel.empty()) return r;
  auto fd = open_at(r, rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  Root out;
  out.fd_ = std::make_shared<Fd>(std::move(*fd));
  out.path_ = r.full(rel);
  return out;
}

// The empty case is separate because joining an empty path would add a trailing slash, turning
// "/x" into "/x/".
fs::path Root::full(std::string_view rel) const { return rel.empty() ? path_ : path_ / fs::path(rel); }

std::string Op::text() const {
  // Indexed by the numeric value of Kind, so the names must stay in the order of that enum.
  static constexpr const char* kNames[] = {"Write", "Append", "Truncate", "Fsync", "Barrier",
                                           "Rename", "Link", "Remove", "MkdirAll"};
  std::string out = kNames[static_cast<int>(kind)];
  out += " { ";
  switch (kind) {
    case Kind::Write:
    case Kind::Append: {
      out += "path: ";
      debug_str(out, path);
      out += ", bytes: [";
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        // The cast keeps bytes above 127 from printing as negative numbers where char is signed:
        // the byte 0xff gives 255, not -1.
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
      }
      out += "]";
      break;
    }
    case Kind::Truncate:
      out += "path: ";
      debug_str(out, path);
      out += fmt::format(", len: {}", len);
      break;
    case Kind::Rename:
    case Kind::Link:
      out += "from: ";
      debug_str(out, path);
      out += ", to: ";
      debug_str(out, to);
      break;
    default:
      out += "path: ";
      debug_str(out, path);
  }
  out += " }";
  return out;
}

// The only place here that creates the hooks; an Io without them neither injects faults nor
// records operations.
Io Io::hooked() {
  Io io;
  io.hooks_ = std::make_shared<Hooks>();
  return io;
}

// Has no effect without hooks. An empty Fault switches injection off again, since injected tests
// for one before calling it.
void Io::set_fault(Fault f) const {
  if (!hooks_) return;
  std::lock_guard g(hooks_->fault_mu);
  hooks_->fault = std::move(f);
}

// Returns a copy taken under the lock, so the caller can read it while other threads go on
// recording.
std::vector<Op> Io::recorded() const {
  if (!hooks_) return {};
  std::lock_guard g(hooks_->rec_mu);
  return hooks_->rec;
}

void Io::clear_recorded() const {
  if (!hooks_) return;
  std::lock_guard g(hooks_->rec_mu);
  hooks_->rec.clear();
}

// Without hooks this returns before building the Op, which spares ordinary calls a copy of the
// whole content in `bytes`. For Rename and Link, `to` is taken as relative to the same root as
// `rel`.
std::optional<Op> Io::op_of(Op::Kind k, const Root& r, std::string_view rel, std::string_view to,
                            std::string_view bytes, std::uint64_t len) const {
  if (!hooks_) return std::nullopt;
  Op op{k, r.full(rel), {}, std::string(bytes), len};
  if (k == Op::Kind::Rename || k == Op::Kind::Link) op.to = r.full(to);
  return op;
}

// Asks the fault callback about the operation and turns a true answer into an error. Callers do
// this before their own system calls, so an injected failure normally leaves the disk unchanged;
// append is the exception.
std::optional<PackageError> Io::injected(const std::optional<Op>& op) const {
  if (!hooks_ || !op) return std::nullopt;
  // The lock is held while the callback runs, so set_fault on another thread waits until it
  // returns.
  std::lock_guard g(hooks_->fault_mu);
  if (!hooks_->fault || !hooks_->fault(*op)) return std::nullopt;
  return error::io(fmt::format("injected fault at {}", op->text()), Error::other("injected"));
}

// Moves the Op into the record, so callers must be done with it. They call this after the work has
// succeeded, which keeps the record in order of completion.
void Io::note(std::optional<Op>& op) const {
  if (!hooks_ || !op) return;
  std::lock_guard g(hooks_->rec_mu);
  hooks_->rec.push_back(std::move(*op));
}

Result<void> Io::write_new(const Root& r, std::string_view rel, std::string_view bytes) const {
  auto fd = write_new_held(r, rel, bytes);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

// Returns the descriptor still open, so the caller can go on to sync the very file it wrote
// through the overloads that take one. If a write fails, the new name stays in the folder and no
// operation is recorded.
Result<Fd> Io::write_new_held(const Root& r, std::string_view rel, std::string_view bytes) const {
  auto op = op_of(Op::Kind::Write, r, rel, {}, bytes);
  if (auto f = injected(op)) return std::unexpected(*f);
  // O_EXCL makes the create fail with EEXIST when the name is taken, so existing content is not
  // overwritten.
  auto fd = open_at(r, rel, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return std::unexpected(error::io(fmt::format("create {}", show(r.full(rel))), fd.error()));
  if (auto w = write_all(fd->get(), bytes); !w)
    return std::unexpected(error::io(fmt::format("write {}", show(r.full(rel))), w.error()));
  note(op);
  return std::move(*fd);
}

// Unlike write_new, this empties and rewrites a file that already exists. The mode 0600 gives a
// newly created file access for its owner only.
Result<void> Io::write_private(const Root& r, std::string_view rel, std::string_view bytes) const {
  auto op = op_of(Op::Kind::Write, r, rel, {}, bytes);
  if (auto f = injected(op)) return std::unexpected(*f);
  auto fd = open_at(r, rel, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return std::unexpected(error::io(fmt::format("create {}", show(r.full(rel))), fd.error()));
  if (auto w = write_all(fd->get(), bytes); !w)
    return std::unexpected(error::io(fmt::format("write {}", show(r.full(rel))), w.error()));
  note(op);
  return {};
}

// Opens or creates the log-style target for append. The open itself is neither recorded nor
// subject to faults; only the later append calls are.
Result<Fd> Io::open_append(const Root& r, std::string_view rel) const {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader; the S_ISREG test below
  // then turns away whatever is not a regular file.
  auto fd = open_at(r, rel, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
  if (!fd) return std::unexpected(error::io(fmt::format("open {}", show(r.full(rel))), fd.error()));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(error::io(fmt::format("open {}", show(r.full(rel))), Error::last()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(error::io(fmt::format("open {}", show(r.full(rel))), Error::os(EPERM)));
  int fl = ::fcntl(fd->get(), F_GETFL);
  // The flag was needed only for the open, so the caller gets a descriptor in blocking mode.
  if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
  return std::move(*fd);
}

// Writes through `fd`; `rel` only names the file in records and messages, so the caller must pass
// the pair that belongs together.
Result<void> Io::append(int fd, const Root& r, std::string_view rel, std::string_view bytes) const {
  auto op = op_of(Op::Kind::Append, r, rel, {}, bytes);
  // An injected fault imitates a torn append: half of the bytes, rounded down, reach the file
  // before the error returns. With 7 bytes, 3 are written.
  if (auto f = injected(op)) {
    (void)write_all(fd, bytes.substr(0, bytes.size() / 2));
    return std::unexpected(*f);
  }
  if (auto w = write_all(fd, bytes); !w)
    return std::unexpected(error::io(fmt::format("append {}", show(r.full(rel))), w.error()));
  note(op);
  return {};
}

// There is no O_CREAT, so a missing file is an error. A length beyond the current size extends the
// file with zero bytes.
Result<void> Io::truncate(const Root& r, std::string_view rel, std::uint64_t len) const {
  auto op = op_of(Op::Kind::Truncate, r, rel, {}, {}, len);
  if (auto f = injected(op)) return std::unexpected(*f);
  auto fd = open_at(r, rel, O_WRONLY);
  if (!fd) return std::unexpected(error::io(fmt::format("open {}", show(r.full(rel))), fd.error()));
  if (::ftruncate(fd->get(), static_cast<off_t>(len)) != 0)
    return std::unexpected(error::io(fmt::format("truncate {}", show(r.full(rel))), Error::last()));
  note(op);
  return {};
}

// The folder itself is synced through the root's own descriptor: it is the
// folder every operation beneath the root reached, as "." opened from it is.
Result<void> Io::fsync(const Root& r, std::string_view rel) const {
  // Returning here, before op_of, lets the other overload make the single record and the single
  // fault check.
  if (rel.empty()) return fsync(r.fd(), r, rel);
  auto op = op_of(Op::Kind::Fsync, r, rel);
  if (auto f = injected(op)) return std::unexpected(*f);
  auto fd = open_at(r, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(error::io(fmt::format("open {}", show(r.full(rel))), fd.error()));
  if (!qor_ffi::os::fsync(fd->get()))
    return std::unexpected(error::io(fmt::format("fsync {}", show(r.full(rel))), Error::last()));
  note(op);
  return {};
}

Result<void> Io::barrier(const Root& r, std::string_view rel) const {
  if (rel.empty()) return barrier(r.fd(), r, rel);
  auto op = op_of(Op::Kind::Barrier, r, rel);
  if (auto f = injected(op)) return std::unexpected(*f);
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO.
  auto fd = open_at(r, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(error::io(fmt::format("open {}", show(r.full(rel))), fd.error()));
  if (!qor_ffi::os::full_fsync(fd->get())) {
    if (auto again = qor_ffi::os::full_fsync_result(fd->get()); !again)
      return std::unexpected(error::io(fmt::format("sync {}", show(r.full(rel))), again.error()));
  }
  note(op);
  return {};
}

// Syncs a descriptor the caller already holds, without looking the path up again; `r` and `rel`
// serve the record and the message.
Result<void> Io::fsync(int fd, const Root& r, std::string_view rel) const {
  auto op = op_of(Op::Kind::Fsync, r, rel);
  if (auto f = injected(op)) return std::unexpected(*f);
  if (!qor_ffi::os::fsync(fd))
    return std::unexpected(error::io(fmt::format("fsync {}", show(r.full(rel))), Error::last()));
  note(op);
  return {};
}

Result<void> Io::barrier(int fd, const Root& r, std::string_view rel) const {
  auto op = op_of(Op::Kind::Barrier, r, rel);
  if (auto f = injected(op)) return std::unexpected(*f);
  if (!qor_ffi::os::full_fsync(fd)) {
    if (auto again = qor_ffi::os::full_fsync_result(fd); !again)
      return std::unexpected(error::io(fmt::format("sync {}", show(r.full(rel))), again.error()));
  }
  note(op);
  return {};
}

namespace {
// Both parents are resolved before the rename, so a bad target path fails with nothing moved. `a`
// and `b` must live until the call returns, because they keep the folder descriptors open.
std::expected<void, Error> rename_at(const Root& r, std::string_view from, std::string_view to, unsigned flags) {
  auto a = walk(r, from);
  if (!a) return std::unexpected(a.error());
  auto b = walk(r, to);
  if (!b) return std::unexpected(b.error());
  if (::renameat2(a->fd, a->leaf.c_str(), b->fd, b->leaf.c_str(), flags) != 0) return std::unexpected(Error::last());
  return {};
}
}  // namespace

// Flags of 0 give the ordinary rename, which replaces an existing file at the target in one step.
Result<void> Io::rename(const Root& r, std::string_view from, std::string_view to) const {
  auto op = op_of(Op::Kind::Rename, r, from, to);
  if (auto f = injected(op)) return std::unexpected(*f);
  if (auto rc = rename_at(r, from, to, 0); !rc)
    return std::unexpected(error::io(fmt::format("rename {} -> {}", show(r.full(from)), show(r.full(to))), rc.error()));
  note(op);
  return {};
}

// RENAME_NOREPLACE makes the kernel refuse a target that exists, with no gap between test and
// rename. The operation is recorded as a plain Rename, so a fault callback cannot tell the two
// methods apart.
Result<void> Io::rename_new(const Root& r, std::string_view from, std::string_view to) const {
  auto op = op_of(Op::Kind::Rename, r, from, to);
  if (auto f = injected(op)) return std::unexpected(*f);
  if (auto rc = rename_at(r, from, to, RENAME_NOREPLACE); !rc)
    return std::unexpected(
        error::io(fmt::format("rename {} -> {} (no replace)", show(r.full(from)), show(r.full(to))), rc.error()));
  note(op);
  return {};
}

Result<void> Io::link_or_copy(const Root& r, std::string_view from, std::string_view to) const {
  return link_or_copy(r, from, r, to);
}

// Tries a hard link first and falls back to copying, for instance when the two roots lie on
// different file systems. The fallback goes through write_new and fsync, so it is recorded as a
// Write and a Fsync instead of a Link, and each of them can meet a fault of its own.
Result<void> Io::link_or_copy(const Root& from_dir, std::string_view from, const Root& to_dir,
                              std::string_view to) const {
  auto op = op_of(Op::Kind::Link, from_dir, from);
  // op_of joined its paths to from_dir, so the target has to be set from the other root.
  if (op) op->to = to_dir.full(to);
  if (auto f = injected(op)) return std::unexpected(*f);
  auto a = walk(from_dir, from);
  auto b = walk(to_dir, to);
  if (a && b) {
    if (::linkat(a->fd, a->leaf.c_str(), b->fd, b->leaf.c_str(), 0) == 0) {
      note(op);
      return {};
    }
    // errno still belongs to linkat here, so no other call may come between. A name already at the
    // target ends the call with success and no record.
    if (errno == EEXIST) return {};
  }
  // A failed walk also arrives here, and the read or the write then reports the error for its
  // side.
  auto bytes = io::read(from_dir, from);
  if (!bytes) return std::unexpected(error::io(fmt::format("read {}", show(from_dir.full(from))), bytes.error()));
  if (auto w = write_new(to_dir, to, *bytes); !w) return w;
  return fsync(to_dir, to);
}

// The operation is recorded as a Write to the target. A fault callback sees it with empty bytes,
// because the content is filled in only after the copy.
Result<void> Io::clone_file(const Root& src, std::string_view from, const Root& dst, std::string_view to) const {
  auto op = op_of(Op::Kind::Write, dst, to);
  const std::string what = fmt::format("clone {} -> {}", show(src.full(from)), show(dst.full(to)));
  if (auto f = injected(op)) return std::unexpected(*f);
  auto b = walk(dst, to);
  if (!b) return std::unexpected(error::io(what, b.error()));
  struct stat st{};
  // The no-follow flag makes a link at the target count as present too, even one that points
  // nowhere.
  if (::fstatat(b->fd, b->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(error::io(what, Error::os(EEXIST)));
  // Only ENOENT means the name is free; other failures of fstatat are passed on.
  if (errno != ENOENT) return std::unexpected(error::io(what, Error::last()));
  auto in = open_at(src, from, O_RDONLY | O_NONBLOCK);
  if (!in) return std::unexpected(error::io(what, in.error()));
  // The OS layer's copy takes paths: the /proc/self/fd names keep both ends
  // on the descriptors reached above without following any link.
  const fs::path from_path = fmt::format("/proc/self/fd/{}", in->get());
  // Both names refer to open descriptors, so `in` and `b` must stay alive until the copy returns.
  // With folder descriptor 7 and leaf "x" the path is /proc/self/fd/7/x.
  const fs::path to_path = fs::path(fmt::format("/proc/self/fd/{}", b->fd)) / b->leaf;
  if (auto c = qor_ffi::os::clonefile(from_path, to_path); !c) return std::unexpected(error::io(what, c.error()));
  // The content is read back only for the record, so an Io without hooks skips that cost.
  if (op) {
    auto back = io::read(dst, to);
    if (!back) return std::unexpected(error::io(fmt::format("read {}", show(dst.full(to))), back.error()));
    op->bytes = std::move(*back);
  }
  note(op);
  return {};
}

// A missing file, or a missing folder on the way to it, counts as success but is not recorded. The
// flag 0 on unlinkat means folders are not removed.
Result<void> Io::remove(const Root& r, std::string_view rel) const {
  auto op = op_of(Op::Kind::Remove, r, rel);
  if (auto f = injected(op)) return std::unexpected(*f);
  auto p = walk(r, rel);
  if (!p) {
    if (p.error().is(ENOENT)) return {};
    return std::unexpected(error::io(fmt::format("remove {}", show(r.full(rel))), p.error()));
  }
  if (::unlinkat(p->fd, p->leaf.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(error::io(fmt::format("remove {}", show(r.full(rel))), Error::last()));
  }
  note(op);
  return {};
}

// Creates each missing folder along the path and records one operation for the full path if at
// least one was made. With "a" present and "b" missing, "a/b" finds EEXIST for a, creates b and
// records a/b once.
Result<void> Io::mkdir_all(const Root& r, std::string_view rel) const {
  if (rel.empty()) return {};
  // A folder already there returns before the fault check. An lstat error is not reported here;
  // the loop below runs into the problem and reports it.
  if (auto st = lstat(r, rel); st && *st && (*st)->is_dir) return {};
  auto op = op_of(Op::Kind::MkdirAll, r, rel);
  const std::string at = show(r.full(rel));
  if (auto f = injected(op)) return std::unexpected(*f);
  Fd owned;
  int cur = r.fd();
  bool made = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string comp(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (comp.empty() || comp == "." || comp == "..")
      return std::unexpected(error::io(fmt::format("mkdir {}", at), Error::os(EINVAL)));
    // EEXIST is accepted because the folder may be older or may have just been made by another
    // process.
    if (::mkdirat(cur, comp.c_str(), 0777) == 0) made = true;
    else if (errno != EEXIST) return std::unexpected(error::io(fmt::format("mkdir {}", at), Error::last()));
    // This open also settles what EEXIST left unclear: a regular file or a link under that name
    // fails here.
    int fd = ::openat(cur, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error::io(fmt::format("mkdir {}", at), Error::last()));
    owned.reset(fd);
    cur = fd;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (made) note(op);
  return {};
}

// Creates one folder whose parent must exist, and fails with EEXIST if the name is taken. Its
// record has the same kind as that of mkdir_all.
Result<void> Io::mkdir_new(const Root& r, std::string_view rel) const {
  auto op = op_of(Op::Kind::MkdirAll, r, rel);
  if (auto f = injected(op)) return std::unexpected(*f);
  auto p = walk(r, rel);
  if (!p) return std::unexpected(error::io(fmt::format("mkdir {}", show(r.full(rel))), p.error()));
  if (::mkdirat(p->fd, p->leaf.c_str(), 0777) != 0)
    return std::unexpected(error::io(fmt::format("mkdir {}", show(r.full(rel))), Error::last()));
  note(op);
  return {};
}

// Like mkdir_new but with owner-only mode, and a folder already present counts as success without
// a record.
Result<void> Io::mkdir_private(const Root& r, std::string_view rel) const {
  auto op = op_of(Op::Kind::MkdirAll, r, rel);
  if (auto f = injected(op)) return std::unexpected(*f);
  auto p = walk(r, rel);
  if (!p) return std::unexpected(error::io(fmt::format("mkdir {}", show(r.full(rel))), p.error()));
  if (::mkdirat(p->fd, p->leaf.c_str(), 0700) != 0) {
    // Saved because fstatat may overwrite errno, and the message must carry the reason mkdirat
    // failed.
    int e = errno;
    struct stat st{};
    if (e == EEXIST && ::fstatat(p->fd, p->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      return {};
    return std::unexpected(error::io(fmt::format("mkdir {}", show(r.full(rel))), Error::os(e)));
  }
  note(op);
  return {};
}

// Two levels of result: an error means the lookup failed, while an empty optional means the name,
// or a folder leading to it, does not exist. A link at the end is described itself, not its
// target.
std::expected<std::optional<Stat>, OsError> lstat(const Root& r, std::string_view rel) {
  struct stat st{};
  if (rel.empty()) {
    if (::fstat(r.fd(), &st) != 0) return std::unexpected(Error::last());
  } else {
    auto p = walk(r, rel);
    if (!p) {
      if (p.error().is(ENOENT)) return std::optional<Stat>{};
      return std::unexpected(p.error());
    }
    if (::fstatat(p->fd, p->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::optional<Stat>{};
      return std::unexpected(Error::last());
    }
  }
  Stat s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.nlink = st.st_nlink;
  s.is_file = S_ISREG(st.st_mode);
  s.is_dir = S_ISDIR(st.st_mode);
  s.is_symlink = S_ISLNK(st.st_mode);
  return std::optional<Stat>(s);
}

// The descriptor keeps O_NONBLOCK, unlike the one from open_append.
std::expected<Fd, OsError> open_read(const Root& r, std::string_view rel) {
  return open_at(r, rel, O_RDONLY | O_NONBLOCK);
}

std::expected<std::string, OsError> read(const Root& r, std::string_view rel) { return read_up_to(r, rel, UINT64_MAX); }

// Returns at most limit + 1 bytes, and a result longer than `limit` means the file was longer, so
// the caller has to compare sizes. With limit 10, a file of 25 bytes yields 11, and one of 10
// bytes yields 10.
std::expected<std::string, OsError> read_up_to(const Root& r, std::string_view rel, std::uint64_t limit) {
  auto fd = open_at(r, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    // One byte past the limit tells a longer file apart.
    const std::uint64_t left = limit - out.size();
    // The comparison comes before the addition, so the + 1 cannot overflow when read passes
    // UINT64_MAX, and `want` stays within the buffer.
    const std::size_t want = left >= sizeof buf ? sizeof buf : static_cast<std::size_t>(left) + 1;
    ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::vector<std::string>, OsError> list(const Root& r, std::string_view rel) {
  auto fd = open_at(r, rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return qor_ffi::dirfd::list(fd->get());
}

}  // namespace qor_package::io
