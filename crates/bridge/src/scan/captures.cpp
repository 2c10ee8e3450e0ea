// The bounded captures of a scan child (its standard error and its crash
// log), the late reaper, and the duration text the scan's lines use.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <thread>

#include "qor_bridge/scan.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/fd.hpp"
#include "qor_ffi/programming_fault.hpp"
#include "qor_ffi/thread.hpp"

namespace qor_bridge::scan {

namespace {

// Held back from the capacity for the cut marker. Its fixed text is 58 bytes and a 64-bit count
// adds at most 20 digits, so a cut capture stays within the capacity.
constexpr std::size_t kMarkerRoom = 128;
constexpr std::size_t kReadChunk = 8192;
// 16 MiB. A log that is huge, or still growing, ends the read loop here.
constexpr std::uint64_t kCrashLogReadCap = 16777216;

// Nine decimals, then trailing zeros and a bare point go: 1.5 prints as 1.500000000 and becomes
// "1.5", 10 becomes "10". The point stops the zero loop before it can eat into the whole part.
std::string trimmed(double v) {
  std::string s = fmt::format("{:.9f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// The largest unit that gives at least 1 is chosen by magnitude, so negatives scale alike: 1500000
// is "1.5ms", 999999 is "999.999µs".
std::string duration_text(Duration d) {
  const auto ns = d.count();
  if (ns == 0) return "0ns";
  const double v = static_cast<double>(ns);
  if (std::llabs(ns) >= 1000000000) return trimmed(v / 1e9) + "s";
  if (std::llabs(ns) >= 1000000) return trimmed(v / 1e6) + "ms";
  if (std::llabs(ns) >= 1000) return trimmed(v / 1e3) + "\u00b5s";
  return fmt::format("{}ns", ns);
}

// Keeps the first `head` bytes and a ring of the latest `capacity - head`. The check leaves at
// least one tail byte to keep after the marker is paid for.
Bounded::Bounded(std::size_t capacity, std::size_t head) : capacity_(capacity), head_cap_(head) {
  if (head + kMarkerRoom >= capacity) qor_ffi::programming_fault("Bounded: the head leaves no room for the tail");
  ring_.assign(capacity - head, '\0');
}

// Fills the head first, and only the overflow reaches the ring. The total counts all bytes, kept
// or not, because finish derives the cut from it.
void Bounded::push(std::string_view bytes) {
  total_ += bytes.size();
  const std::size_t to_head = std::min(bytes.size(), head_cap_ - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  const std::size_t n = ring_.size();
  // A chunk at least as long as the ring replaces it whole. Its last n bytes are then in order
  // from index 0, so the write position restarts there.
  if (bytes.size() >= n) {
    bytes.remove_prefix(bytes.size() - n);
    ring_.assign(bytes);
    ring_at_ = 0;
    ring_full_ = true;
    return;
  }
  // ring_at_ is the next slot to write and, once the ring is full, also the oldest byte.
  for (const char c : bytes) {
    ring_[ring_at_] = c;
    if (++ring_at_ == n) {
      ring_at_ = 0;
      ring_full_ = true;
    }
  }
}

// Consumes the head, so a Bounded is finished once.
Captured Bounded::finish(bool grace_ended) && {
  std::string tail;
  // Unrolls a full ring from its oldest byte. Before the first wrap only the part in front of
  // ring_at_ was written.
  if (ring_full_) tail = ring_.substr(ring_at_) + ring_.substr(0, ring_at_);
  else tail = ring_.substr(0, ring_at_);
  Captured c;
  c.total = total_;
  c.grace_ended = grace_ended;
  if (total_ <= capacity_) {
    c.bytes = std::move(head_) + tail;
    return c;
  }
  c.cut = true;
  // With capacity 1000, head 200 and total 5000: keep is 672, left_out is 4128, and the marker
  // stands between the two kept parts.
  const std::size_t keep = capacity_ - head_cap_ - kMarkerRoom;
  const std::uint64_t left_out = total_ - head_cap_ - keep;
  c.bytes = std::move(head_);
  c.bytes += fmt::format("\n[qor-bridge: {} bytes of the scan child's stderr cut here]\n", left_out);
  c.bytes += tail.substr(tail.size() - keep);
  return c;
}

// Reads until end of file, a hard error, or `grace` after `stop` is first seen. The 50 ms poll
// bounds how late the flag is noticed on a silent pipe.
Captured read_bounded(int fd, const std::atomic<bool>& stop, Duration grace) {
  Bounded b;
  std::optional<Instant> stop_seen;
  char buf[kReadChunk];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return std::move(b).finish(false);
    if (r > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return std::move(b).finish(false);
      if (n == 0) return std::move(b).finish(false);
      if (n > 0) b.push(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    if (stop.load(std::memory_order_acquire)) {
      const auto now = std::chrono::steady_clock::now();
      if (!stop_seen) stop_seen = now;
      // Tested even while data flows, so a process that still holds the write end cannot keep this
      // thread alive.
      if (now - *stop_seen >= grace) return std::move(b).finish(true);
    }
  }
}

std::optional<Captured> read_crash_log(const std::filesystem::path& dir, pid_t pid) {
  const auto path = dir / fmt::format("qor-plugin-host-crash-{}.log", pid);
  // Neither a planted link nor a FIFO may redirect or block the read: the
  // open does not follow a final link and does not wait for a writer, and
  // only a regular file is read.
  qor_ffi::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st{};
  // Checks the opened descriptor, not the path, so the file tested is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  Bounded b;
  std::uint64_t read_total = 0;
  char buf[kReadChunk];
  while (read_total < kCrashLogReadCap) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, kCrashLogReadCap - read_total));
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the capture like end of file: what was gathered is still returned.
    if (n <= 0) break;
    read_total += static_cast<std::uint64_t>(n);
    b.push(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return std::move(b).finish(false);
}

void reap_later(qor_ffi::os::GroupLeader leader) {
  struct Slot {
    std::mutex mu;
    std::optional<qor_ffi::os::GroupLeader> leader;
  };
  // The thread shares this slot instead of owning the leader, so a failed thread start leaves the
  // handle here for the catch block.
  auto slot = std::make_shared<Slot>();
  const pid_t pid = leader.pid();
  slot->leader.emplace(std::move(leader));
  try {
    auto t = qor_ffi::os::start_thread("qor-scan-reap-late", [slot] {
      // Takes the handle out under the lock and reaps after releasing it.
      std::optional<qor_ffi::os::GroupLeader> mine;
      {
        std::lock_guard l(slot->mu);
        if (slot->leader) mine.emplace(std::move(*slot->leader));
        slot->leader.reset();
      }
      if (mine) (void)std::move(*mine).reap();
    });
    t.detach();
  } catch (const std::exception&) {
    std::lock_guard l(slot->mu);
    if (slot->leader) {
      qor_ffi::console::err("qor-bridge: scan: no reaper thread for leader {}: left unreaped", pid);
      // Neither killed again nor reaped: the handle is let go without its drop.
      static std::mutex kept_mu;
      // Heap-allocated and never freed, so no handle's destructor runs, not even at process exit.
      static auto* kept = new std::vector<qor_ffi::os::GroupLeader>();
      std::lock_guard k(kept_mu);
      kept->push_back(std::move(*slot->leader));
      slot->leader.reset();
    }
  }
}

}  // namespace qor_bridge::scan
