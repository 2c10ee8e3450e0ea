// The handle, the configuration, the child's command line and the blob gate.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "qor_bridge/params.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/digest.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_log/corr.hpp"
#include "qor_log/drainer.hpp"
#include "qor_log/salt.hpp"
#include "supervisor/supervisor.hpp"

// POSIX leaves it to the program to declare this variable; no header is bound to do it.
extern char** environ;

namespace qor_bridge::supervisor {

namespace {
// 272 above kMaxQueuedRequests, so requests held to their own limit still leave room in the
// channel for other items.
constexpr std::size_t kInboundBound = 1296;
constexpr std::uint64_t kMaxQueuedRequests = 1024;
constexpr std::uint64_t kTicketsPerReader = 256;
}  // namespace

// Takes a snapshot of the environment, so later changes in this process do not reach the config.
// Each entry is split at its first '=', so A=b=c gives A and b=c; an entry without '=' is skipped.
Config Config::create(std::filesystem::path program, double rate) {
  Config c;
  c.program = std::move(program);
  c.rate = rate;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    c.env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  c.clock = std::make_shared<clock::SystemClock>();
  return c;
}

// Packs both numbers low byte first whatever the host's byte order: child in bytes 0 to 3, engine
// in 4 to 7. A child of 0x0102 gives 02 01 00 00.
DeathReason DeathReason::incompatible(std::uint32_t child, std::uint32_t engine) {
  DeathReason r{Incompatible, {}};
  for (int i = 0; i < 4; ++i) {
    r.detail[i] = static_cast<std::uint8_t>(child >> (8 * i));
    r.detail[4 + i] = static_cast<std::uint8_t>(engine >> (8 * i));
  }
  return r;
}

// Several codes can share a word: a blocked write reads as a wedge, and a code without its own
// case reads as a crash. The word therefore cannot be mapped back to the code.
std::string_view DeathReason::word() const noexcept {
  switch (code) {
    case Crash: return "crash";
    case Wedge:
    case BlockedWrite: return "wedge";
    case Protocol: return "protocol";
    case Incompatible: return "incompatible";
    case Usage: return "usage";
    case Stop: return "stop";
    default: return "crash";
  }
}

std::string exit_text(const qor_ffi::os::ChildExit& exit) {
  return exit.kind == qor_ffi::os::ChildExit::Kind::Exited ? fmt::format("Exited({})", exit.code)
                                                           : fmt::format("Signaled({})", exit.code);
}

codec::ParamEntry clamp_entry(codec::ParamEntry row) {
  row.name = params::cut_chars(row.name, 1024);
  row.label = params::cut_chars(row.label, 64);
  row.defaultValue = unit_clamp(row.defaultValue);
  row.value = unit_clamp(row.value);
  return row;
}

// Tries the folder as it is, then creates it and tries once more. Failure is not an error for the
// spawn: it gives nullopt and a warning. The path returned is the resolver's, which callers should
// pass on instead of `dir`.
std::optional<std::string> crash_log_for_spawn(const std::filesystem::path& dir) {
  auto first = qor_ffi::crash_log::resolve_explicit_dir(dir.string());
  if (first) return first->path;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string made = ec ? ec.message() : "created";
  if (!ec) {
    if (auto again = qor_ffi::crash_log::resolve_explicit_dir(dir.string())) {
      qor_ffi::console::err("qor-bridge: WARNING: the crash-log folder {} was gone and was recreated before the spawn",
                            dir.string());
      return again->path;
    }
  }
  qor_ffi::console::err(
      "qor-bridge: WARNING: the crash-log folder {} cannot be passed ({}; recreate: {}): the child is spawned without "
      "--crash-log, and its crash reports are not read",
      dir.string(), first.error(), made);
  return std::nullopt;
}

// The configured arguments come first. The flag and its folder are added together or not at all,
// so the child never sees --crash-log without a value.
std::vector<std::string> own_args(const Config& config) {
  std::vector<std::string> args = config.args;
  if (config.crash_log_dir) {
    if (auto dir = crash_log_for_spawn(*config.crash_log_dir)) {
      args.emplace_back("--crash-log");
      args.push_back(*dir);
    }
  }
  return args;
}

std::vector<std::string> child_args(std::vector<std::string> args) {
  if (auto log = qor_log::drainer::child_args()) {
    args.push_back(log->first);
    args.push_back(log->second);
  }
  return args;
}

std::vector<std::pair<std::string, std::string>> child_env(const Config& config) {
  return qor_log::drainer::with_child_env(config.env);
}

std::string state_sha(std::span<const std::byte> bytes) {
  qor_ffi::digest::Sha256 h;
  h.update(bytes);
  const auto d = std::move(h).finalize();
  return qor_log::writer::to_hex(d);
}

// ---- blob gate ----

namespace {
// Lifts the value to at least v and never lowers it. A failed exchange reloads cur: with 5 stored
// and v 9, if another thread stores 12 first, cur becomes 12 and the loop ends without a write.
void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {}
}
}  // namespace

std::expected<BlobTicket, BlobGate::Refused> BlobGate::admit(const std::shared_ptr<GateReader>& reader,
                                                             std::uint64_t bytes) {
  // Checked before waiting, because a blob larger than the whole budget could never fit and would
  // block for good.
  if (bytes > budget_) return std::unexpected(Refused::TooLarge);
  std::unique_lock lock(m_);
  if (closed_) return std::unexpected(Refused::Closed);
  bool waited = false;
  // Waits until both the reader's ticket count and the shared byte budget allow it. With a budget
  // of 100 and 70 in use, a request for 40 waits until use falls to 60. Both are tested again
  // after each wake, since another waiter may have taken the room, and closed_ is too, so close()
  // ends the wait.
  while (reader->tickets >= per_reader_ || bytes_ + bytes > budget_) {
    waited = true;
    cv_.wait(lock);
    if (closed_) return std::unexpected(Refused::Closed);
  }
  bytes_ += bytes;
  ++tickets_;
  ++reader->tickets;
  // Updated while the lock is held, so the gauges follow the real totals in order. A wait counts
  // once per admission, however many wakes it took.
  auto& c = *counters_;
  c.gate_bytes.store(bytes_, std::memory_order_relaxed);
  raise_to(c.gate_bytes_peak, bytes_);
  c.gate_bytes_admitted.fetch_add(bytes, std::memory_order_relaxed);
  c.gate_tickets.store(tickets_, std::memory_order_relaxed);
  raise_to(c.gate_reader_tickets_peak, reader->tickets);
  c.gate_admissions.fetch_add(1, std::memory_order_relaxed);
  if (waited) c.gate_waits.fetch_add(1, std::memory_order_relaxed);
  // shared_from_this needs the gate to be owned by a shared_ptr. The ticket holds the gate and the
  // reader, so both outlive it.
  return BlobTicket(shared_from_this(), reader, bytes);
}

void BlobGate::free(GateReader& reader, std::uint64_t bytes) {
  {
    std::lock_guard lock(m_);
    // The subtraction is capped at what is in use, so the unsigned total stops at zero instead of
    // wrapping round.
    bytes_ -= std::min(bytes_, bytes);
    if (tickets_ > 0) --tickets_;
    if (reader.tickets > 0) --reader.tickets;
    counters_->gate_bytes.store(bytes_, std::memory_order_relaxed);
    counters_->gate_tickets.store(tickets_, std::memory_order_relaxed);
  }
  // Wakes all waiters, not one: a single wake could land on a waiter still held back by its own
  // reader's limit while another could go ahead.
  cv_.notify_all();
}

// Waiters and later callers of admit get Closed. Tickets already given out stay valid and are
// still freed as usual.
void BlobGate::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::uint64_t BlobGate::bytes_in_use() const {
  std::lock_guard lock(m_);
  return bytes_;
}

void BlobTicket::release() {
  if (!gate_) return;
  // Moving the gate out first makes a second release do nothing, and the local pointer keeps the
  // gate alive through free() even if this was the last owner.
  auto gate = std::move(gate_);
  auto reader = std::move(reader_);
  gate->free(*reader, bytes_);
}

// ---- the handle ----

std::expected<Bridge, qor_ffi::os::Error> Bridge::start(Config config, std::shared_ptr<EventChannel> events) {
  auto shared = std::make_shared<Shared>();
  shared->inbound = std::make_shared<InboundChannel>(kInboundBound);
  shared->counters = std::make_shared<ControlCounters>();
  shared->gate = std::make_shared<BlobGate>(shared->counters, config.blob_budget, kTicketsPerReader);
  if (!config.clock) config.clock = std::make_shared<clock::SystemClock>();
  auto sup = std::make_unique<Supervisor>(std::move(config), std::move(events), shared);
  InboundRx rx(shared->inbound, shared->gate);
  Bridge b;
  b.shared_ = shared;
  try {
    // The thread owns the supervisor and destroys it there before ending, so the join in stop()
    // returns only once the supervisor is gone.
    b.thread_ = qor_ffi::os::start_thread("qor-bridge-super", [sup = std::move(sup), rx = std::move(rx)]() mutable {
      sup->run(std::move(rx));
      sup.reset();
    });
  } catch (const std::system_error& e) {
    // No thread will read the channel or free blobs, so both are closed to keep anyone holding
    // them from waiting on it.
    shared->inbound->close();
    shared->gate->close();
    return std::unexpected(qor_ffi::os::Error::os(e.code().value()));
  }
  return b;
}

Bridge::Bridge(Bridge&&) noexcept = default;
Bridge& Bridge::operator=(Bridge&& o) noexcept {
  if (this != &o) {
    // The supervisor this handle already runs is stopped and joined before its thread object is
    // overwritten.
    stop();
    shared_ = std::move(o.shared_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}
Bridge::~Bridge() { stop(); }

// Returns nullopt when the command was queued and hands the command back when it was not, so the
// caller can retry or drop it.
std::optional<Command> Bridge::send(Command command) {
  if (!shared_) return command;
  // Reserves a place first and gives it back on refusal. With 1024 queued, the add returns 1024,
  // is undone, and the command is refused; the counter may briefly read above the limit.
  if (shared_->queued.fetch_add(1) >= kMaxQueuedRequests) {
    shared_->queued.fetch_sub(1);
    return command;
  }
  auto corr = qor_log::current_corr();
  // A malformed correlation id is dropped, but the request still goes through.
  if (corr && !qor_log::corr_ok(*corr)) corr.reset();
  Inbound item = in::Request{std::move(corr), std::move(command)};
  if (shared_->inbound->try_send(item)) return std::nullopt;
  shared_->queued.fetch_sub(1);
  // Relies on try_send leaving the item intact when it fails.
  return std::move(std::get<in::Request>(item).command);
}

// Can be called again, since a joined thread is no longer joinable. Stop skips the queued counter,
// so a full request quota does not refuse it. It must not run on the supervisor thread, which
// would then join itself.
void Bridge::stop() {
  if (!thread_.joinable()) return;
  (void)shared_->inbound->send(in::Request{std::nullopt, cmd::Stop{}, false});
  thread_.join();
}

// Needs a handle that still has its shared state. Unlike send(), these getters do not test for a
// moved-from one.
const ControlCounters& Bridge::counters() const noexcept { return *shared_->counters; }
std::shared_ptr<const ControlCounters> Bridge::counters_shared() const noexcept { return shared_->counters; }
std::uint64_t Bridge::queued() const noexcept { return shared_->queued.load(); }

}  // namespace qor_bridge::supervisor
