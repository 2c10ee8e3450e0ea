/*
 * Judges paths, ports and open files before the engine uses them, and returns each refusal as a
 * GuardError whose text comes from one visitor. A path is first resolved link by link, then its
 * resolved and its given spelling are judged by name and by place, and last the inodes on the way
 * up to the root are compared with those recorded when the guard was built. explicit_dir adds
 * stricter rules on top of check, while never_walked looks at the spelling alone. The port
 * functions turn numeric addresses into sockets, and the content check reads the first 16 bytes of
 * a descriptor that is already open.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/core.h>

#include "qor_ffi/files.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_guard/content.hpp"
#include "qor_guard/error.hpp"
#include "qor_guard/path.hpp"
#include "qor_guard/port.hpp"
#include "qor_guard/profile.hpp"

namespace fs = std::filesystem;

namespace qor_guard::error {

// The moves stay what the variant's own would be.
static_assert(std::is_nothrow_move_constructible_v<GuardError::Form> &&
              std::is_nothrow_move_assignable_v<GuardError::Form>);
GuardError::GuardError(const GuardError& o) = default;
GuardError::GuardError(GuardError&& o) noexcept = default;
GuardError& GuardError::operator=(const GuardError& o) = default;
GuardError& GuardError::operator=(GuardError&& o) noexcept = default;
GuardError::~GuardError() = default;

// The visitor has one overload for each alternative of Form, so a new alternative without its own
// overload does not compile.
std::string GuardError::message() const {
  struct V {
    std::string operator()(const LivePath& e) const {
      return fmt::format("live path: {} (resolves to {}) is {}; the lab never reads or writes Orlan's live QV data",
                         e.given, e.resolved, e.rule);
    }
    std::string operator()(const LivePort& e) const {
      return fmt::format(
          "live port: {} is one of the live app's ports (engine 9998-10010, API 7655, MCP 19100); the lab uses 12xxx",
          e.port);
    }
    std::string operator()(const Address& e) const { return fmt::format("address {}: {}", e.addr, e.why); }
    std::string operator()(const NotIsolated& e) const {
      // An unset variable and an empty one read differently: no value gives "is unset", an empty
      // string is printed as a value outside the lab root.
      if (!e.value) return fmt::format("not isolated: {} is unset; it must point inside the lab root {}", e.var, e.lab_root);
      return fmt::format("not isolated: {}={} is not inside the lab root {}", e.var, *e.value, e.lab_root);
    }
    std::string operator()(const BadLabRoot& e) const { return fmt::format("lab root {}: {}", e.lab_root, e.why); }
    std::string operator()(const Resolve& e) const { return fmt::format("cannot resolve {}: {}", e.given, e.why); }
    std::string operator()(const RealHome& e) const {
      return fmt::format("cannot read the real home from the password database: {}", e.why);
    }
    std::string operator()(const Io& e) const { return fmt::format("{}: {}", e.what, e.err); }
    std::string operator()(const PortInUse& e) const {
      return fmt::format(
          "port in use: 127.0.0.1:{} is taken ({}); another listener holds it, and the core never shares a port",
          e.port, e.err);
    }
    std::string operator()(const BadDir& e) const { return fmt::format("folder {}: {}", e.given, e.why); }
    std::string operator()(const DatabaseFile& e) const {
      return fmt::format(
          "database file: {} starts with the SQLite 3 header; a database file is never imported or read as media",
          e.path);
    }
  };
  return std::visit(V{}, v);
}

}  // namespace qor_guard::error

namespace qor_guard::path {
namespace {

// These names serve only to record inodes in for_home. The refusal by name uses the wider patterns
// of is_live_db_name, so a change to the live files' names has to be made in both places.
const char* const kLiveDbNames[] = {
    "qor-music-engine.db",      "qor-music-engine.db-wal",      "qor-music-engine.db-shm",
    "qor-music-engine.db-journal", "plugin-states-shadow.db",   "plugin-states-shadow.db-wal",
    "plugin-states-shadow.db-shm", "plugin-states-shadow.db-journal", "index.sqlite",
    "index.sqlite-wal",         "index.sqlite-shm",             "index.sqlite-journal"};

// Compared with the output of components(), so the entries must stay lower case. The last entry is
// also what allows_entry compares a leaf with.
const std::vector<std::string> kBackups = {"library", "application support", "qorvane", "backups"};
const char* const kBackupsSpelled = "Library/Application Support/qorvane/backups";
const char* const kBackupsRole = "the app's database backups (a restore copies one over the live database)";

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char can hold for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// True when prefix stands in a from index at onward. The length test comes first so that the
// iterator range stays inside a: with 4 components, at = 2 and a prefix of 3, 4 < 5 gives false.
// An empty prefix matches at any index up to the end.
bool starts_with_list(const std::vector<std::string>& a, const std::vector<std::string>& prefix, std::size_t at = 0) {
  if (a.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), a.begin() + static_cast<std::ptrdiff_t>(at));
}

// Gives the path as it is and, below the data volume, also without its first three components:
// system/volumes/data/users/x is judged as users/x too, so both spellings meet the same rules.
std::vector<std::vector<std::string>> candidates(const std::vector<std::string>& comps) {
  std::vector<std::vector<std::string>> out{comps};
  if (starts_with(comps)) out.emplace_back(comps.begin() + 3, comps.end());
  return out;
}

// The lengths of the homes a candidate lies in; every "users/<name>" is one.
std::vector<std::size_t> home_offsets(const std::vector<std::string>& cand,
                                      const std::vector<std::vector<std::string>>& homes) {
  std::vector<std::size_t> offsets;
  // The guard's own home may also match the users rule below and then gives the same offset twice,
  // which only repeats a test. A home outside /Users is found by this loop alone.
  for (const auto& h : homes)
    if (starts_with_list(cand, h)) offsets.push_back(h.size());
  if (cand.size() >= 2 && cand.front() == "users") offsets.push_back(2);
  return offsets;
}

// The live installation's folders below a home, other than the backups
// (which lie inside the data folder).
const std::vector<std::vector<std::string>> kLiveFolders = {
    {"library", "application support", "qorvane"},
    {"library", "qor audio engine"},
    {"library", "qorvane"},
    {"qor-platform"},
    {"desktop", "qorvane-masters"},
};

// Only puts the current folder in front: links, "." and ".." stay in the path. When the current
// folder cannot be read, the relative path comes back unchanged.
fs::path lexical_absolute(const fs::path& p) {
  if (p.is_absolute()) return p;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? p : cwd / p;
}

}  // namespace

// A ".." is dropped without removing the name before it: /a/../b gives a, b. Callers that need the
// real location pass a resolved path, and explicit_dir looks for ".." itself.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    auto s = part.string();
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    out.push_back(lower(std::move(s)));
  }
  return out;
}

bool starts_with(const std::vector<std::string>& comps) {
  static const std::vector<std::string> data = {"system", "volumes", "data"};
  return starts_with_list(comps, data);
}

// Matches patterns rather than a fixed list, so copies and side files count too:
// "Qor-Music-Engine-old.db.gz" matches by its start and the ".db" inside it,
// "x.db.before-restore-1" by its middle. Lower-casing here lets allows_entry pass a raw leaf.
bool is_live_db_name(const std::string& component) {
  const auto c = lower(component);
  return (c.starts_with("qor-music-engine") && c.find(".db") != std::string::npos) ||
         c.starts_with("plugin-states-shadow.db") || c.starts_with("index.sqlite") ||
         c.find(".db.before-restore-") != std::string::npos;
}

std::expected<LivePathGuard, error::GuardError> LivePathGuard::make() {
  auto home = qor_ffi::os::real_home();
  if (!home) return std::unexpected(error::GuardError{error::RealHome{home.error()}});
  return for_home(*home);
}

LivePathGuard LivePathGuard::for_home(const fs::path& home) {
  // Reading an evicted file's metadata must never download it.
  const auto scope = qor_ffi::os::no_dataless_materialization_scope();
  LivePathGuard g;
  g.home_ = home;
  g.homes_.push_back(components(home));
  // When the home is reached through a link, both spellings are kept, since a path may come in
  // either form. A home that cannot be resolved leaves just the given spelling.
  if (auto r = resolve::resolve(home); r && components(*r) != g.homes_.front()) g.homes_.push_back(components(*r));
  const fs::path data = home / "Library" / "Application Support" / "qorvane";
  for (const char* name : kLiveDbNames) {
    struct stat st {};
    // stat follows links, so the identity recorded is that of the file itself. A missing file is
    // skipped, and the set is not refreshed: a database created later is recognised by its name,
    // not by its inode.
    if (::stat((data / name).c_str(), &st) == 0)
      g.live_ids_.emplace(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  }
  return g;
}

std::expected<fs::path, error::GuardError> LivePathGuard::check(const fs::path& p) const {
  auto resolved = resolve::resolve(p);
  if (!resolved) return std::unexpected(resolved.error());
  return check_resolved(p, *resolved);
}

// Relies on resolved being the link-free form of p; it does not resolve again. The order of the
// rules decides which reason is reported: name, then backups folder, then inode.
std::expected<fs::path, error::GuardError> LivePathGuard::check_resolved(const fs::path& p,
                                                                         const fs::path& resolved) const {
  const fs::path lexical = lexical_absolute(p);
  auto refuse = [&](std::string rule) {
    return std::unexpected(error::GuardError{error::LivePath{p.string(), resolved.string(), std::move(rule)}});
  };
  // Both spellings are needed. The resolved one catches a harmless-looking link that leads into
  // the backups, the lexical one a path spelled through them whose links lead elsewhere.
  for (const fs::path* form : {&resolved, &lexical}) {
    const auto comps = components(*form);
    // Each component is tested, not just the last, so a folder that bears a live database name
    // refuses everything below it.
    for (const auto& c : comps)
      if (is_live_db_name(c)) return refuse(fmt::format("named {}, a live database file name (refused anywhere)", c));
    for (const auto& cand : candidates(comps)) {
      // For /Users/x/Library/Application Support/qorvane/backups/a the offset is 2, and the four
      // components from there on equal kBackups, so the path is refused. The users rule makes this
      // hold for other users' homes as well.
      for (auto off : home_offsets(cand, homes_))
        if (starts_with_list(cand, kBackups, off)) return refuse(fmt::format("under ~/{}: {}", kBackupsSpelled, kBackupsRole));
    }
  }
  if (!live_ids_.empty()) {
    // Catches a hard link to a live file under another name, which neither the name nor the place
    // gives away. A component that does not exist fails stat and counts as no match, and the walk
    // goes on with its parent. The root is its own parent, which ends the loop.
    for (fs::path at = resolved;; at = at.parent_path()) {
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0 &&
          live_ids_.contains({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}))
        return refuse(fmt::format("the same file as live QV data (inode of {})", at.string()));
      if (at == at.parent_path()) break;
    }
  }
  return resolved;
}

bool LivePathGuard::allows_entry(const fs::path& folder, const fs::path& resolved, std::string_view leaf,
                                 std::uint64_t dev, std::uint64_t ino) const {
  // Appending one name to an allowed folder's path can only newly match the
  // backups folder when that name is its last component; judge that rare
  // case whole.
  const std::string& backups = kBackups.back();
  // Only the leaf is lower-cased, as the stored name already is. "Backups" therefore takes the
  // full check, while the other names need just the two tests below and no system call.
  if (std::equal(leaf.begin(), leaf.end(), backups.begin(), backups.end(),
                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
    return check_resolved(folder / leaf, resolved / leaf).has_value();
  if (is_live_db_name(std::string(leaf))) return false;
  // The folder and everything above it were judged with the folder.
  return !live_ids_.contains({dev, ino});
}

bool LivePathGuard::never_walked(const fs::path& folder) const {
  // Judges the spelling alone: no link is followed, so a link that leads to such a folder is not
  // recognised here by its target.
  const auto comps = components(lexical_absolute(folder));
  static const std::vector<std::string> data = {"system", "volumes", "data"};
  // The arguments are the other way round than usual: this asks whether the folder is a beginning
  // of system/volumes/data. It holds for the root (no components), /System, /System/Volumes and
  // the data volume itself, but not for folders below it.
  if (starts_with_list(data, comps)) return true;
  for (const auto& cand : candidates(comps)) {
    // Keeps the calls to cand.front() below valid, as front() on an empty vector is undefined.
    if (cand.empty()) return true;
    // Reversed as well: true for the home itself and the folders above it, false for a folder
    // inside the home.
    for (const auto& h : homes_)
      if (starts_with_list(h, cand)) return true;
    if (cand.front() == "users" && cand.size() <= 2) return true;
    // Just the folder of mounts is barred; a volume below it, such as /Volumes/disk, has two
    // components and passes this rule.
    if (cand.size() == 1 && cand.front() == "volumes") return true;
    for (auto off : home_offsets(cand, homes_)) {
      for (const auto& live : kLiveFolders)
        if (starts_with_list(cand, live, off)) return true;
      // The size test must come first, since it keeps cand[off] and cand[off + 1] in range.
      // Folders below such a desktop folder match too.
      if (cand.size() >= off + 2 && cand[off] == "desktop" && cand[off + 1].starts_with("qorvane-")) return true;
    }
  }
  return false;
}

// The tests run from the spelling to the disk, so a live path is reported as LivePath even when it
// is also not canonical or does not exist.
std::expected<fs::path, error::GuardError> LivePathGuard::explicit_dir(const fs::path& p) const {
  auto bad = [&](std::string why) { return std::unexpected(error::GuardError{error::BadDir{p.string(), std::move(why)}}); };
  if (p.is_relative()) return bad("not an absolute path");
  auto r = check(p);
  if (!r) return r;
  // components() ignores letter case, so a path that differs from the real one just in case
  // passes. It also drops "..", hence the separate search: /../a resolves to /a and both give the
  // single component a, yet the path is refused.
  if (components(*r) != components(p) || std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; }))
    return bad(fmt::format("not canonical (it resolves to {}: a link or `..` on the path)", r->string()));
  struct stat st {};
  // resolve keeps missing tails without complaint, so existence has to be tested here.
  if (::lstat(r->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return bad("not an existing folder");
  return *r;
}

}  // namespace qor_guard::path

namespace qor_guard::resolve {

// The parts are gathered first because a path iterates from front to back, while the stack needs
// its first part on top: /a/b leaves b, a, "/" with "/" at the back. A trailing slash yields an
// empty part, which is dropped.
void push_parts(std::vector<std::string>& stack, const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p) {
    auto s = c.string();
    if (s.empty() || s == ".") continue;
    parts.push_back(std::move(s));
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(std::move(*it));
}

std::expected<fs::path, error::GuardError> resolve(const fs::path& given) {
  auto fail = [&](std::string why) { return std::unexpected(error::GuardError{error::Resolve{given.string(), std::move(why)}}); };
  // The system calls end a path at its first zero byte: the path judged here
  // would not be the path they touch.
  if (given.native().find('\0') != std::string::npos) return fail("the path holds a zero byte");
  fs::path p = given;
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return fail(fmt::format("no current directory: {}", ec.message()));
    p = cwd / p;
  }
  std::vector<std::string> stack;
  push_parts(stack, p);
  // Throughout the loop, result is the part already walked, free of the links that lstat could
  // see, and the stack holds what is still to be walked.
  fs::path result = "/";
  int links = 0;
  while (!stack.empty()) {
    auto top = std::move(stack.back());
    stack.pop_back();
    if (top == "/") {
      // Besides the start of the path, this is reached when a link has an absolute target: what
      // was walked so far no longer counts.
      result = "/";
      continue;
    }
    if (top == "..") {
      // The links before the ".." are already resolved, so this steps to the parent of the link's
      // target, as the system does, and not to the folder that holds the link. At the root it
      // stays there.
      if (result != "/") result = result.parent_path();
      continue;
    }
    fs::path cand = result / top;
    struct stat st {};
    // A name that lstat cannot look at is kept like an ordinary one, which is how a file still to
    // be created gets a resolved path.
    if (::lstat(cand.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      result = cand;
      continue;
    }
    // Counts the links of the whole walk, not of one component: the 40th is still followed, the
    // 41st fails. This also ends links that point at each other.
    if (++links > 40) return fail(fmt::format("more than {} symlinks", 40));
    std::vector<char> buf(4096);
    const auto n = ::readlink(cand.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(fmt::format("cannot read the symlink {}: {}", cand.string(), qor_ffi::os::errno_text(errno)));
    // readlink writes no closing zero, so the length comes from n. The target goes on top of the
    // remaining parts and is walked before them: in /a/l/c with l pointing to ../b, result is
    // still /a, then becomes /, /b and /b/c.
    push_parts(stack, fs::path(std::string(buf.data(), static_cast<std::size_t>(n))));
  }
  return result;
}

}  // namespace qor_guard::resolve

namespace qor_guard::port {

std::string SocketAddr::text() const {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

bool is_loopback(const std::string& ip) {
  in_addr a4{};
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

namespace {

// Takes numeric addresses only and looks no name up. ss and len are meant for use only when it
// returns true; clearing ss first leaves the fields not set here, such as the IPv6 scope, at zero.
bool to_sockaddr(const SocketAddr& a, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, a.ip.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, a.ip.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

// Asks the socket rather than trusting the requested address: after a bind to port 0 this gives
// the port the system chose. fd must be an IPv4 or IPv6 socket.
std::expected<SocketAddr, error::GuardError> local_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(error::io("local_addr", qor_ffi::os::errno_text(errno)));
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
    return SocketAddr{buf, ntohs(s4->sin_port)};
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
  return SocketAddr{buf, ntohs(s6->sin6_port)};
}

std::expected<qor_ffi::Fd, error::GuardError> PortGuard::listen(const SocketAddr& addr) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Tested before a socket exists, so a refused address never reaches bind. The || also ensures
  // that ss and len are filled in before they are used below.
  if (!is_loopback(addr.ip) || !to_sockaddr(addr, ss, len))
    return std::unexpected(error::address(addr.text(), "the lab listens on loopback only"));
  qor_ffi::Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(error::io(fmt::format("bind {}", addr.text()), qor_ffi::os::errno_text(errno)));
  // The ordinary listener setup: reuse an address in TIME_WAIT, never a live one.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 128) != 0) {
    // Saved at once because later calls may change errno, and the value both picks the refusal and
    // supplies its text. ::listen runs only after a successful bind, so the error belongs to the
    // call that failed.
    const int e = errno;
    if (e == EADDRINUSE) return std::unexpected(error::GuardError{error::PortInUse{addr.port, qor_ffi::os::errno_text(e)}});
    return std::unexpected(error::io(fmt::format("bind {}", addr.text()), qor_ffi::os::errno_text(e)));
  }
  // The address itself is not used; a socket whose address cannot be read is given up here, and Fd
  // closes it on return.
  if (auto la = local_addr(fd.get()); !la) return std::unexpected(la.error());
  return fd;
}

std::expected<qor_ffi::Fd, error::GuardError> PortGuard::connect(const SocketAddr& addr) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!to_sockaddr(addr, ss, len))
    return std::unexpected(error::io(fmt::format("connect {}", addr.text()), "could not resolve to any addresses"));
  qor_ffi::Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // When no socket could be made, connect is skipped and errno still holds the reason from
  // socket().
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return std::unexpected(error::io(fmt::format("connect {}", addr.text()), qor_ffi::os::errno_text(errno)));
  return fd;
}

}  // namespace qor_guard::port

namespace qor_guard::content {

std::expected<void, error::GuardError> refuse_sqlite_file(int fd, const std::string& path) {
  struct stat st {};
  // Ruled out before reading: pipes and devices, and files too short to hold the header. Passing
  // means "not recognised as a database", not that the file can be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 16) return {};
  const auto scope = qor_ffi::os::no_dataless_materialization_scope();
  char head[16];
  std::size_t got = 0;
  while (got < sizeof head) {
    // pread leaves the descriptor's file position alone, so the caller can go on reading from
    // where it was. The loop collects short reads, and a file that shrank meanwhile returns 0 and
    // passes.
    const auto n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};  // an unreadable file passes
    got += static_cast<std::size_t>(n);
  }
  // Spelled as single characters so that the closing zero is visibly the 16th byte. memcmp
  // compares it too, so text that merely starts with the same 15 characters does not match.
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  if (std::memcmp(head, kHeader, sizeof head) == 0) return std::unexpected(error::GuardError{error::DatabaseFile{path}});
  return {};
}

}  // namespace qor_guard::content

namespace qor_guard::profile {

std::expected<std::string, std::string> resolve_audio_device(const std::optional<std::string>& device, bool use_dummy) {
  if (!device) return std::string(use_dummy ? "dummy" : "default");
  // Asking for the dummy twice is no conflict: the flag together with the device "dummy" gives
  // "dummy". Without the flag the device text is returned as given, even when empty.
  if (!use_dummy || *device == "dummy") return *device;
  return std::unexpected(fmt::format("--use-dummy-device cannot be used with --audio-device {}", *device));
}

}  // namespace qor_guard::profile
