/*
 * Reports facts about the host, such as mounts, volume identity, free space, memory and its
 * pressure, user home and boot identity, from /proc, /sys and system calls. Mount queries share
 * one process-wide table that is read again after the kernel flags a change and is handed out as
 * an immutable snapshot, so a reader can go on using its copy during a refresh. Memory figures
 * start from the whole machine and are then cut to the cgroup limit. Apart from that table and its
 * read counter, nothing is kept between calls.
 */
#include "qor_ffi/machine.hpp"

#include <blkid.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "qor_ffi/fd.hpp"
#include "qor_ffi/process.hpp"

#include "qor_ffi/utf8.hpp"

namespace qor_ffi::os {
namespace {

using detail::utf8_lossy;

// A file that cannot be opened reads as empty. The limit is checked before each chunk, so the
// result can exceed it: with max 64, one read may still bring 4096 bytes.
std::string read_text(const char* path, std::size_t max = 1 << 20) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return {};
  std::string s;
  char buf[4096];
  std::size_t n;
  while (s.size() < max && (n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// c_str() ends at the first NUL for a system call, which would then act on a different, shorter
// path.
bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits
      // after it is copied as it is.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The pieces are views into `s`, which must outlive them. Runs of spaces produce no empty pieces.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool is_remote_type(std::string_view t) {
  // FUSE types count as remote as a group, since the type name alone does not tell where the data
  // is kept.
  if (t == "fuse" || t == "fuseblk" || t.starts_with("fuse.")) return true;
  static constexpr std::string_view kNet[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph",
                                              "glusterfs", "9p", "lustre", "gfs2", "ocfs2", "coda", "davfs"};
  for (auto n : kNet)
    if (t == n) return true;
  return false;
}

template <class T>
bool parse_num(std::string_view s, T& out) {
  // The whole text must be one number: an empty string, "12x", a leading space or a value too
  // large for T all fail.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The 128-bit product of two 64-bit numbers cannot overflow, so the clamp sees the true result.
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(p);
}

// The cgroup memory limit and usage of this process, when one is set.
struct CgroupMemory {
  std::uint64_t limit;
  // Empty when the usage file cannot be read; available_memory() then counts it as 0.
  std::optional<std::uint64_t> usage;
};

std::optional<std::uint64_t> read_u64_file(const std::string& path) {
  // These kernel files end in a newline, which parse_num() would reject.
  std::string s = read_text(path.c_str(), 64);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  std::uint64_t v = 0;
  if (!parse_num(std::string_view(s), v)) return std::nullopt;
  return v;
}

// Each line reads id:controllers:path. "0::/app" has an empty controller list, so it is taken as
// v2 with the path "/app"; "5:cpu,memory:/app" is taken as v1. The first line that yields a usable
// limit decides.
std::optional<CgroupMemory> cgroup_memory() {
  std::string groups = read_text("/proc/self/cgroup");
  std::string_view g(groups);
  while (!g.empty()) {
    std::string_view line = g.substr(0, g.find('\n'));
    // The last line may have no newline after it; min() keeps the cut within the text.
    g.remove_prefix(std::min(g.size(), line.size() + 1));
    // Without a first colon, c1 + 1 wraps to 0 and the second search starts at the front, which is
    // harmless because the next line rejects the entry.
    std::size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    if (c1 == std::string_view::npos || c2 == std::string_view::npos) continue;
    std::string_view ctrl = line.substr(c1 + 1, c2 - c1 - 1);
    std::string rel(line.substr(c2 + 1));
    // A namespaced container sees its own group at the root of the hierarchy.
    const bool v2 = ctrl.empty();
    if (!v2 && ctrl.find("memory") == std::string_view::npos) continue;
    const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    const char* limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usage_file = v2 ? "/memory.current" : "/memory.usage_in_bytes";
    // The process's own group is tried first, then the root of the hierarchy.
    for (const std::string& dir : {root + rel, root}) {
      auto lim = read_u64_file(dir + limit_file);  // "max" does not parse: no limit
      if (!lim) continue;
      // cgroup v1 reports "no limit" as a huge page-rounded number.
      if (*lim >= (std::uint64_t{1} << 62)) break;
      return CgroupMemory{*lim, read_u64_file(dir + usage_file)};
    }
  }
  return std::nullopt;
}

}  // namespace

// For "40 1 8:2 / /data ro,noatime shared:5 - ext4 /dev/sdb2 rw" the dash is field 7, the type
// field 8 and the source field 9. The result is device 8:2 mounted read-only at /data.
std::optional<MountInfo> mount_from_mountinfo_line(std::string_view line) {
  auto f = split_ws(line);
  // id parent major:minor root mount-point options [optional...] - type source super-options
  std::size_t dash = 0;
  // Zero or more optional fields start at index 6, so the separator has no fixed place and cannot
  // come earlier.
  for (std::size_t i = 6; i < f.size(); ++i)
    if (f[i] == "-") {
      dash = i;
      break;
    }
  // Index 0 can stand for "no separator" because the search starts at 6. The type after it is
  // required, while a lacking source becomes an empty string.
  if (f.size() < 7 || dash == 0 || dash + 1 >= f.size()) return std::nullopt;
  std::string_view devs = f[2];
  std::size_t colon = devs.find(':');
  unsigned maj = 0, min = 0;
  if (colon == std::string_view::npos || !parse_num(devs.substr(0, colon), maj) ||
      !parse_num(devs.substr(colon + 1), min))
    return std::nullopt;
  MountInfo m;
  m.mount_point = unescape(f[4]);
  m.fs_type = utf8_lossy(unescape(f[dash + 1]));
  m.source = dash + 2 < f.size() ? utf8_lossy(unescape(f[dash + 2])) : std::string();
  // Built in the form of st_dev, so mount_of() and mount_is_current() can compare the two
  // directly.
  m.fsid = makedev(maj, min);
  m.local = !is_remote_type(m.fs_type);
  // These are the options of this mount, not the super-options at the end of the line: a read-only
  // bind mount of a writable file system counts as read-only.
  std::string_view opts = f[5];
  while (!opts.empty()) {
    std::string_view o = opts.substr(0, opts.find(','));
    if (o == "ro") m.read_only = true;
    opts.remove_prefix(std::min(opts.size(), o.size() + 1));
  }
  return m;
}

namespace {

using Table = std::shared_ptr<const std::vector<MountInfo>>;

// Lines that do not parse are left out, and the rest of the table is still used.
Table parse_table(std::string_view t) {
  auto out = std::make_shared<std::vector<MountInfo>>();
  while (!t.empty()) {
    std::string_view line = t.substr(0, t.find('\n'));
    t.remove_prefix(std::min(t.size(), line.size() + 1));
    if (auto m = mount_from_mountinfo_line(line)) out->push_back(std::move(*m));
  }
  return out;
}

std::atomic<std::uint64_t> g_table_reads{0};

// The parsed table, read again only after the kernel flags a change: an open
// /proc/self/mountinfo polls POLLPRI|POLLERR once after each mount, unmount or
// remount in its namespace. The flag is taken before the text is read, so a
// change during a read is seen on the next call.
class MountTable {
 public:
  // The lock is held through poll, read and parse, so threads that call during a refresh wait for
  // it and then find the new table.
  Table get() {
    std::lock_guard g(mu_);
    // A forked child shares the open file (and so its change flag) with its
    // parent, and may have moved to a mount namespace of its own.
    if (const pid_t pid = self_pid(); pid != pid_ || !fd_) {
      fd_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
      pid_ = pid;
      // The old table may describe the parent's mount namespace, so it goes along with the old
      // descriptor.
      table_.reset();
      // fd_ stays empty after a failed open, so the next call tries to open it again.
      if (!fd_) return std::make_shared<const std::vector<MountInfo>>();
    }
    if (table_) {
      pollfd p{fd_.get(), POLLPRI, 0};
      // Anything but a quiet answer (a change, an interrupted or failed poll) reads again.
      if (::poll(&p, 1, 0) == 0) return table_;
    }
    std::string text;
    // The descriptor stays open to receive change flags, so each new read must go back to the
    // start. If the seek fails, the text stays empty and the table is not kept.
    if (::lseek(fd_.get(), 0, SEEK_SET) == 0) {
      char buf[4096];
      ssize_t n;
      while (text.size() < kMax && (n = ::read(fd_.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    }
    g_table_reads.fetch_add(1, std::memory_order_relaxed);
    Table t = parse_table(text);
    // An unreadable table is not kept: the next call tries again.
    if (t->empty()) table_.reset();
    else table_ = t;
    return t;
  }

 private:
  static constexpr std::size_t kMax = 64 << 20;
  std::mutex mu_;
  Fd fd_;
  pid_t pid_ = 0;
  Table table_;
};

Table mount_table() {
  static MountTable* const cache = new MountTable;  // never destroyed: usable from other statics' destructors
  return cache->get();
}

}  // namespace

// Copies the snapshot, so the caller's vector is its own and later refreshes do not alter it.
std::vector<MountInfo> mounts() { return *mount_table(); }

namespace mount_table_seam {
std::uint64_t reads() noexcept { return g_table_reads.load(std::memory_order_relaxed); }
}  // namespace mount_table_seam

std::uint64_t mount_table_version() {
  // Every read of the table follows a change flag (or a failed read, which is
  // not kept), so the count of reads changes with the table.
  (void)mount_table();
  return g_table_reads.load(std::memory_order_relaxed);
}

std::optional<MountInfo> mount_of(const std::filesystem::path& path) {
  if (has_nul(path)) return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::error_code ec;
  // Mount points are compared as text, so symbolic links and ".." must be resolved first.
  std::string real = std::filesystem::canonical(path, ec).string();
  if (ec) return std::nullopt;
  // The slash check stops "/data" from claiming "/database". The root needs its own case because
  // in "/data" the character after "/" is "d", not another slash.
  auto under = [&](const std::string& mp) {
    if (mp == "/") return true;
    return real == mp || (real.size() > mp.size() && real.compare(0, mp.size(), mp) == 0 && real[mp.size()] == '/');
  };
  // Several mounts can share a device (bind mounts): the deepest one that
  // holds the path wins; later entries shadow earlier ones at the same point.
  std::optional<MountInfo> best, by_path;
  const Table table = mount_table();
  for (const auto& m : *table) {
    if (!under(m.mount_point)) continue;
    if (!by_path || m.mount_point.size() >= by_path->mount_point.size()) by_path = m;
    // Needs the device to match as well as the path, while by_path goes by the path alone.
    if (m.fsid == st.st_dev && (!best || m.mount_point.size() >= best->mount_point.size())) best = m;
  }
  // Some file systems (btrfs subvolumes) report a device of their own per
  // subvolume: fall back to the deepest mount that holds the path.
  return best ? best : by_path;
}

bool mount_is_current(const MountInfo& m) {
  if (m.mount_point.find('\0') != std::string::npos) return false;
  struct stat st{};
  // After an unmount the directory is usually still there but belongs to the parent file system,
  // so its device number no longer matches.
  if (::stat(m.mount_point.c_str(), &st) != 0 || st.st_dev != m.fsid) return false;
  const Table table = mount_table();
  for (const auto& now : *table)
    if (now.fsid == m.fsid && now.mount_point == m.mount_point) return true;
  return false;
}

std::optional<std::string> fs_type_name(const std::filesystem::path& path) {
  auto m = mount_of(path);
  if (!m) return std::nullopt;
  return m->fs_type;
}

std::optional<std::array<std::uint8_t, 16>> volume_uuid(const std::filesystem::path& path) {
  auto m = mount_of(path);
  // Only a source under /dev/ names a device that can be probed; network and virtual mounts end
  // here.
  if (!m || !m->source.starts_with("/dev/")) return std::nullopt;
  // A direct superblock probe: no cache file, and no device scan.
  blkid_probe pr = ::blkid_new_probe_from_filename(m->source.c_str());
  if (pr == nullptr) return std::nullopt;
  ::blkid_probe_enable_superblocks(pr, 1);
  ::blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_UUID);
  std::string u;
  const char* val = nullptr;
  // The value belongs to the probe, so it is copied into `u` before the probe is freed.
  if (::blkid_do_safeprobe(pr) == 0 && ::blkid_probe_lookup_value(pr, "UUID", &val, nullptr) == 0 && val != nullptr)
    u = val;
  ::blkid_free_probe(pr);
  std::array<std::uint8_t, 16> out{};
  std::size_t n = 0;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Only a full 128-bit UUID counts (FAT serials and the like do not).
  if (u.size() != 36) return std::nullopt;
  // Hyphens are skipped and the other characters are taken in pairs: "3f" gives 3 * 16 + 15 = 63.
  for (std::size_t i = 0; i < u.size();) {
    if (u[i] == '-') {
      ++i;
      continue;
    }
    // Stops a pair from reading past the text and a 17th byte from being written past the array.
    if (i + 1 >= u.size() || n == 16) return std::nullopt;
    int hi = hexval(u[i]), lo = hexval(u[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  if (n != 16) return std::nullopt;
  bool zero = true;
  for (auto b : out) zero = zero && b == 0;
  // Sixteen zero bytes tell no volume from another, so they count as having no UUID.
  if (zero) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> fs_free_bytes(const std::filesystem::path& path) {
  if (has_nul(path)) return std::nullopt;
  struct statvfs s{};
  if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for the superuser, and it is counted in units of f_frsize.
  return saturating_mul(s.f_bavail, s.f_frsize);
}

// Not supported here: each call fails with EOPNOTSUPP, whatever its arguments.
std::expected<std::string, Error> path_of_inode(const MountInfo&, std::uint64_t) {
  return std::unexpected(Error::os(EOPNOTSUPP));
}

std::vector<std::string> xattr_names(const std::filesystem::path& path) {
  std::vector<std::string> out;
  if (has_nul(path)) return out;
  // Most lists fit on the stack and take one call; a longer one is sized first.
  char small[1024];
  std::string big;
  // The l form does not follow a symbolic link in the last path component, so the names are those
  // of the link itself.
  ssize_t got = ::llistxattr(path.c_str(), small, sizeof small);
  if (got < 0 && errno == ERANGE) {
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return out;
    big.assign(static_cast<std::size_t>(size), '\0');
    // The list can change after it was sized. If it no longer fits, the call fails and the result
    // is empty.
    got = ::llistxattr(path.c_str(), big.data(), big.size());
  }
  if (got <= 0) return out;
  std::string_view v = big.empty() ? std::string_view(small, static_cast<std::size_t>(got))
                                   : std::string_view(big.data(), std::min(big.size(), static_cast<std::size_t>(got)));
  while (!v.empty()) {
    std::string_view name = v.substr(0, v.find('\0'));
    v.remove_prefix(std::min(v.size(), name.size() + 1));
    // "user.tag" is reported as "tag"; names from other namespaces, such as "security.selinux",
    // keep their prefix.
    if (name.starts_with("user.")) name.remove_prefix(5);
    if (!name.empty()) out.push_back(utf8_lossy(name));
  }
  return out;
}

std::string hostname() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return {};
  // A name cut to fit may come without a closing NUL, so the buffer size is passed as a bound.
  return utf8_lossy(detail::until_nul(buf, sizeof buf));
}

std::string boot_id() {
  std::string s = read_text("/proc/sys/kernel/random/boot_id", 64);
  std::string_view v = detail::until_nul(s.data(), s.size());
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  return utf8_lossy(v);
}

// Asks the password database for the real user ID and does not consult HOME, so the environment
// cannot redirect the result.
std::expected<std::filesystem::path, std::string> real_home() {
  const uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    // The buffer doubles from 16384 up to 1048576 bytes. If that is still too small, ERANGE falls
    // through to the error below.
    if (rc == ERANGE && buf.size() <= 1'048'575) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return std::unexpected(fmt::format("getpwuid_r failed for uid {} (errno {})", uid, rc));
    break;
  }
  // An unknown user is not an error code: getpwuid_r returns 0 and leaves `res` null.
  if (res == nullptr || pw.pw_dir == nullptr) return std::unexpected(fmt::format("no password entry for uid {}", uid));
  if (pw.pw_dir[0] == '\0') return std::unexpected(fmt::format("empty home directory for uid {}", uid));
  // pw_dir points into `buf`, so the path must be copied out before the function returns.
  return std::filesystem::path(pw.pw_dir);
}

std::optional<std::uint64_t> physical_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  std::uint64_t mem = saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
  // Under a 2 GiB cgroup limit, a 16 GiB machine reports 2 GiB.
  if (auto cg = cgroup_memory()) mem = std::min(mem, cg->limit);
  if (mem == 0) return std::nullopt;
  return mem;
}

std::optional<std::uint64_t> available_memory() {
  std::string info = read_text("/proc/meminfo");
  std::size_t at = info.find("MemAvailable:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view v(info);
  // 13 is the length of "MemAvailable:". From "MemAvailable:   2048 kB" the next lines leave
  // "2048", which becomes 2097152 bytes.
  v.remove_prefix(at + 13);
  v.remove_prefix(std::min(v.size(), v.find_first_not_of(' ')));
  v = v.substr(0, v.find(' '));
  std::uint64_t kb = 0;
  if (!parse_num(v, kb)) return std::nullopt;
  std::uint64_t avail = saturating_mul(kb, 1024);
  if (auto cg = cgroup_memory()) {
    std::uint64_t used = cg->usage.value_or(0);
    // Usage can stand above the limit, and the unsigned subtraction would then wrap to a huge
    // number, so the room left is 0.
    avail = std::min(avail, cg->limit > used ? cg->limit - used : 0);
  }
  return avail;
}

// Grades the 10-second averages of the "some" and "full" lines. With some at 12.50 and full at
// 3.00 the result is 2; full at 10 or more, or some at 40 or more, gives 4. A text without a
// readable "some" value has no level, while an absent "full" counts as 0.
std::optional<int> pressure_level_from_psi(std::string_view text) {
  auto avg10 = [&](std::string_view kind) -> std::optional<double> {
    std::size_t at = text.find(kind);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view v = text.substr(at + kind.size());
    std::size_t a = v.find("avg10=");
    if (a == std::string_view::npos) return std::nullopt;
    v.remove_prefix(a + 6);
    v = v.substr(0, v.find_first_of(" \n"));
    double d = 0;
    // from_chars ignores the locale, so the decimal point is read the same way under any language
    // setting.
    auto r = std::from_chars(v.data(), v.data() + v.size(), d);
    if (r.ec != std::errc{}) return std::nullopt;
    return d;
  };
  auto some = avg10("some ");
  if (!some) return std::nullopt;
  double full = avg10("full ").value_or(0.0);
  if (full >= 10.0 || *some >= 40.0) return 4;
  if (*some >= 10.0) return 2;
  return 1;
}

std::optional<int> memory_pressure_level() {
  std::string text = read_text("/proc/pressure/memory", 4096);
  // The file is absent on kernels without pressure accounting, which gives no level instead of a
  // low one.
  if (text.empty()) return std::nullopt;
  return pressure_level_from_psi(text);
}

std::expected<void, Error> getentropy(std::span<std::uint8_t> buf) {
  // The system call takes at most 256 bytes at a time, so a larger buffer is refused before
  // anything is written to it.
  if (buf.size() > 256) return std::unexpected(Error::os(EINVAL));
  if (::getentropy(buf.data(), buf.size()) != 0) return std::unexpected(Error::last());
  return {};
}

std::string local_stamp(std::int64_t unix_seconds) {
  constexpr const char* kFallback = "19700101T000000";
  // Matters where time_t is narrower than 64 bits: the cast below would otherwise turn the value
  // into another date.
  if (unix_seconds < std::numeric_limits<time_t>::min() || unix_seconds > std::numeric_limits<time_t>::max())
    return kFallback;
  time_t t = static_cast<time_t>(unix_seconds);
  tm lt{};
  if (::localtime_r(&t, &lt) == nullptr) return kFallback;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 stand for January 2024. The sum is
  // done in long because tm_year may be close to the largest int.
  long year = static_cast<long>(lt.tm_year) + 1900;
  if (year < 0 || year > 9999) return kFallback;  // four digits of year or nothing
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", year, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                     lt.tm_sec);
}

}  // namespace qor_ffi::os
