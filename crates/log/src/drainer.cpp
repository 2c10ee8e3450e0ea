// The process-wide log: one State and one qor-log thread, set up once.
#include <fmt/core.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "drainer_core.hpp"
#include "platform.hpp"
#include "qor_ffi/clock.hpp"
#include "qor_ffi/dirfd.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_log/corr.hpp"
#include "qor_log/json.hpp"
#include "qor_log/salt.hpp"

namespace qor_log {

Hooks Hooks::system() {
  return Hooks{[] { return detail::mono_now_ns(); }, [] { return wall_now_ns(); },
               [](std::string_view s) { qor_ffi::os::write_stderr_raw(s); }};
}

std::uint64_t wall_now_ns() noexcept {
  timespec ts{};
  // A clock before the epoch has negative seconds, which the unsigned cast below would turn into a
  // huge time.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void emit(Area area, Level level, Text message, Fields fields) {
  Record r;
  r.wall = wall_now_ns();
  r.mono = qor_ffi::clock::now_ticks();
  r.thread = detail::thread_name();
  // Copied, not moved: corr_ref() refers to the thread's own id, which later records of the same
  // scope still need.
  r.corr = detail::corr_ref();
  r.message = std::move(message);
  r.fields = std::move(fields);
  r.level = level;
  r.area = area;
  drainer::submit(std::move(r));
}

namespace drainer {

namespace {

// Kept outside Global so that set_levels() and level_state() work before the log is installed.
LevelState g_levels;

// Created once by install_deferred() and, once published, not destroyed, because the qor-log
// thread and producers hold references into it without counting them.
struct Global {
  Global() : state(g_word, g_levels, g_queue_drops, g_total_drops) {}
  State state;
  std::mutex join_mu;
  std::thread thread;
};

// Null until an install succeeds, then set for good; shutdown() leaves it in place, so later
// records find a closed queue rather than no log.
std::atomic<Global*> g_global{nullptr};
std::mutex g_install_mu;
// True on the qor-log thread alone. flush_bounded() tests it because that thread would otherwise
// wait for a reply it has to give itself.
thread_local bool t_on_drainer = false;

// Guards both folders below; each can be set once and keeps its first value.
std::mutex g_child_dir_mu;
std::optional<std::string> g_child_dir, g_scan_dir;

using Clock = std::chrono::steady_clock;

// Pairs with the release store in install_deferred(): whoever sees the pointer also sees the
// finished State.
Global* global() noexcept { return g_global.load(std::memory_order_acquire); }

// Repeated non-blocking sends until the deadline, 1 ms apart while the queue is full.
bool send_until(State& st, Msg& m, Clock::time_point deadline) {
  // The send comes before the deadline test, so even a deadline already past gets one attempt. The
  // same message is offered again after Full, which relies on send() leaving it intact then.
  for (;;) {
    switch (st.send(m)) {
      case detail::SendResult::Sent: return true;
      case detail::SendResult::Closed: return false;
      case detail::SendResult::Full: break;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct SaltOutcome {
  std::string source;
  std::vector<std::string> notes;
};

// Picks the salt from the environment text first, then from the folder. A malformed text only adds
// a note and falls through to the folder. Source stays "process" when neither gives a salt or when
// one was already set; the notes travel to the drainer through the Config.
SaltOutcome settle_salt(const std::optional<std::string>& env_text, const std::optional<Folder>& folder) {
  SaltOutcome out{"process", {}};
  std::optional<Salt> candidate;
  std::string source;
  if (env_text) {
    if (const auto s = writer::parse_salt(*env_text)) {
      candidate = s;
      source = "env";
    } else {
      out.notes.emplace_back("QOR_LOG_SALT is not 32 hex digits (ignored)");
    }
  }
  if (!candidate && folder) {
    auto fs = writer::folder_salt(folder->fd.get());
    if (fs) {
      candidate = fs->salt;
      source = "file";
      if (fs->note) out.notes.push_back(*fs->note);
    } else {
      out.notes.push_back(fs.error().message);
    }
  }
  if (candidate) {
    // The first salt set wins: replacing it would give the same name two different hashes within
    // one process.
    if (set_process_salt(*candidate)) {
      out.source = source;
    } else {
      out.notes.emplace_back("a name was hashed before install: the process salt stays");
    }
  }
  return out;
}

void drainer_thread(std::unique_ptr<Drainer> d, State& st) {
  t_on_drainer = true;
  // Held back until the end of this function, so the answer to a stop is not given while the file
  // is still open.
  detail::ReplyPtr<bool> stop;
  // Nothing may escape the thread: a failure ends the drainer, and producers then fall
  // back to standard error.
  try {
    d->run();
    stop = d->take_stop();
  } catch (const std::exception& e) {
    qor_ffi::os::write_stderr_raw(fmt::format("qor-log: the qor-log thread failed: {}\n", e.what()));
  } catch (...) {
    qor_ffi::os::write_stderr_raw("qor-log: the qor-log thread failed\n");
  }
  // Closing comes before emptying: a message accepted after the loop below had finished would
  // leave its sender waiting until its timeout.
  st.queue.close();
  // Whoever still waits on a message that came too late is answered at once.
  while (auto m = st.queue.try_recv()) {
    if (auto* f = std::get_if<MsgFlush>(&*m)) f->reply->set(false);
    if (auto* s = std::get_if<MsgStop>(&*m)) s->reply->set(false);
    if (auto* o = std::get_if<MsgOpen>(&*m)) o->reply->set(std::unexpected(Error{"the diagnostic log has stopped"}));
  }
  d.reset();  // closes the file
  // Comes after the reset, so a caller woken by this reply finds the Drainer already destroyed.
  if (stop) stop->set(true);
}

}  // namespace

// Settles the salt, sets the levels, builds the state and starts the thread, and publishes the
// Global last. The mutex spans the whole sequence, so of two concurrent installs the second sees
// the first one's result and gets kAlreadyInstalled.
std::expected<void, Error> install_deferred(Settings settings) {
  std::lock_guard lock(g_install_mu);
  if (global()) return std::unexpected(Error{kAlreadyInstalled});
  Config cfg;
  cfg.install_wall = wall_now_ns();
  cfg.install_mono = detail::mono_now_ns();
  // Has to run while settings still owns the folder, which is moved into the Drainer further down.
  SaltOutcome salt = settle_salt(settings.salt_text, settings.folder);
  g_word.store(settings.levels, std::memory_order_relaxed);
  {
    std::lock_guard levels_lock(g_levels.mu);
    g_levels.launch = settings.levels;
  }
  auto g = std::make_unique<Global>();
  g->state.salt_source = salt.source;
  if (settings.folder) g->state.folder_path = settings.folder->path;
  cfg.flush_interval_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(settings.flush_interval).count());
  cfg.disk_check_interval_ns =
      static_cast<std::uint64_t>(std::chrono::nanoseconds(settings.disk_check_interval).count());
  cfg.caps = writer::Caps{settings.max_files, settings.max_total_bytes, settings.max_age_secs};
  cfg.component = settings.component;
#if QOR_LAB_HOOKS
  // Test builds: the tests' small volumes read as this many free bytes.
  if (const char* t = std::getenv("QOR_LAB_LOG_FREE_BYTES"); !settings.free_space && t && *t) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(t, &end, 10);
    // Accepted only when the whole text is a number: "5000" is used, while "5MB" stops at the M
    // and is ignored.
    if (*end == '\0') settings.free_space = [n](int) -> std::optional<std::uint64_t> { return n; };
  }
#endif
  cfg.free_space = settings.free_space ? std::move(settings.free_space)
                                       : [](int fd) { return qor_ffi::dirfd::free_bytes(fd); };
  cfg.file_size_cap = settings.file_size_cap;
  cfg.stop_below = settings.stop_below;
  cfg.resume_above = settings.resume_above;
  cfg.echo = settings.echo;
  cfg.pid = static_cast<std::uint64_t>(::getpid());
  cfg.notes = std::move(salt.notes);
  auto d = std::make_unique<Drainer>(g->state, std::move(cfg), std::move(settings.folder), Hooks::system());
  try {
    // The thread takes ownership of the Drainer but only refers to the State, which is why the
    // Global must outlive it.
    g->thread = qor_ffi::os::start_thread(
        "qor-log", [d = std::move(d), &state = g->state]() mutable { drainer_thread(std::move(d), state); });
  } catch (const std::system_error& e) {
    // Returning here destroys the unpublished Global and leaves g_global null, so installed()
    // stays false and a later install can try again.
    return std::unexpected(Error{fmt::format("the qor-log thread: {}", e.what())});
  }
  g_global.store(g.release(), std::memory_order_release);  // lives for the rest of the process
  return {};
}

bool installed() noexcept { return global() != nullptr; }

void to_stderr(const Record& record) {
  if (record.level != Level::Error && record.level != Level::Warn) return;
  std::string line = fmt::format("qor-log: {} {}: {} ", level_name(record.level), area_name(record.area),
                                 record.message.view());
  json::push_fields(line, record.fields);
  line.push_back('\n');
  qor_ffi::os::write_stderr_raw(line);
}

// Makes a single attempt and does not wait, which is what keeps emit() from blocking. A full queue
// costs the record and raises both drop counters; a closed one sends it to standard error, read
// back out of the message that send() did not take.
void submit_to(State& st, Record record) {
  Msg m{MsgRecord{std::move(record)}};
  switch (st.send(m)) {
    case detail::SendResult::Sent: return;
    case detail::SendResult::Full:
      st.queue_drops.fetch_add(1, std::memory_order_relaxed);
      st.total_drops.fetch_add(1, std::memory_order_relaxed);
      return;
    case detail::SendResult::Closed: to_stderr(std::get<MsgRecord>(m).record); return;
  }
}

void submit(Record record) {
  Global* g = global();
  if (!g) {
    to_stderr(record);
    return;
  }
  submit_to(g->state, std::move(record));
}

// One attempt only; false covers a missing install, a full queue and a closed one alike, and the
// reader is then destroyed with the message.
bool register_ring(rt::RtReader reader) {
  Global* g = global();
  if (!g) return false;
  Msg m{MsgRegister{std::move(reader)}};
  return g->state.send(m) == detail::SendResult::Sent;
}

// Waits until the drainer answers or the bound runs out, and does not tell the caller which. One
// deadline covers both phases: with a bound of 200 ms, 150 ms spent getting into the queue leaves
// 50 ms for the reply. Realtime threads and the qor-log thread return at once, since they must not
// wait here.
void flush_bounded(std::chrono::milliseconds bound) {
  Global* g = global();
  if (!g || t_on_drainer || detail::in_realtime() || detail::thread_name() == "qor-log") return;
  const auto deadline = Clock::now() + bound;
  // Shared, because this caller may give up and return while the drainer still holds the message
  // and answers later.
  auto reply = std::make_shared<detail::Reply<bool>>();
  Msg m{MsgFlush{reply}};
  if (!send_until(g->state, m, deadline)) return;
  (void)reply->wait_until(deadline);
}

std::expected<Installed, Error> open_file() {
  Global* g = global();
  if (!g) return std::unexpected(Error{"the diagnostic log is not installed"});
  auto reply = std::make_shared<detail::Reply<std::expected<Installed, Error>>>();
  Msg m{MsgOpen{reply}};
  // The two waits have separate limits, 2 s to enter the queue and 5 s for the answer, so a caller
  // can be held for about 7 s.
  if (!send_until(g->state, m, Clock::now() + std::chrono::seconds(2))) {
    return std::unexpected(Error{"the qor-log thread did not take the open"});
  }
  auto answer = reply->wait_until(Clock::now() + std::chrono::seconds(5));
  // Giving up does not withdraw the request: the message is already queued and the drainer may
  // still act on it.
  if (!answer) return std::unexpected(Error{"the qor-log thread did not answer the open"});
  return std::move(*answer);
}

void shutdown() {
  Global* g = global();
  if (!g) return;
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  auto reply = std::make_shared<detail::Reply<bool>>();
  Msg m{MsgStop{reply}};
  // The result of the wait is ignored; whether the queue is closed decides below, which also
  // covers a drainer that ended without answering this stop.
  if (send_until(g->state, m, deadline)) (void)reply->wait_until(deadline);
  if (!g->state.queue.closed()) return;  // a stuck drainer is left running
  // The drainer has ended (now, or after an earlier shutdown gave up on it): only its
  // last steps remain, so joining does not wait for long.
  std::lock_guard lock(g->join_mu);
  // A repeated or concurrent shutdown finds the thread already joined; joining it twice would
  // throw.
  if (g->thread.joinable()) g->thread.join();
}

void set_levels(std::uint64_t word, std::optional<std::chrono::nanoseconds> expiry) {
  // The change comes first and emit() does not test the level, so the record below is made even
  // when the new word turns the control area off.
  set_levels_in(g_word, g_levels, word, expiry, detail::mono_now_ns());
  // The expiry is cut to whole seconds and held at 0 or more: 1500 ms is logged as 1, a negative
  // one as 0, and none as null.
  emit(Area::Control, Level::Info, "log.levels",
       {{"levels", describe(word)},
        {"expiresInSec", expiry ? Value(static_cast<std::uint64_t>(std::max<std::int64_t>(
                                      std::chrono::duration_cast<std::chrono::seconds>(*expiry).count(), 0)))
                                : Value()}});
}

LevelStateView level_state() { return level_state_in(g_word, g_levels, detail::mono_now_ns()); }

// Usable before installation, when the folder, file and salt fields keep their defaults. The
// values are read one after another, so they need not all belong to the same instant.
Info info() {
  Info out;
  const LevelStateView lv = level_state();
  out.word = lv.word;
  out.launch = lv.launch;
  out.expires_in_ms = lv.remaining_ms;
  out.drops = g_total_drops.load(std::memory_order_relaxed);
  if (Global* g = global()) {
    out.dir = g->state.folder_path;
    out.file = g->state.published_path();
    out.stopped = g->state.disk_stopped.load(std::memory_order_relaxed);
    out.salt_source = g->state.salt_source;
  }
  return out;
}

ChildLogCounts child_log_set() {
  return {g_child_log_set.sent.load(std::memory_order_relaxed), g_child_log_set.applied.load(std::memory_order_relaxed),
          g_child_log_set.refused.load(std::memory_order_relaxed),
          g_child_log_set.mismatch.load(std::memory_order_relaxed)};
}

// Passes on the launch levels rather than the current ones, so a temporary change by set_levels()
// is not inherited. The salt goes along in the hex form parse_salt() reads, so that a child hashes
// a name to the same text as this process.
std::optional<std::vector<std::pair<std::string, std::string>>> child_env() {
  if (!installed()) return std::nullopt;
  const Salt salt = process_salt();
  return std::vector<std::pair<std::string, std::string>>{{"QOR_LOG", describe(level_state().launch)},
                                                          {"QOR_LOG_SALT", writer::to_hex(salt)}};
}

std::vector<std::pair<std::string, std::string>> with_child_env(std::vector<std::pair<std::string, std::string>> env) {
  auto add = child_env();
  if (!add) return env;
  // Entries already present are removed first, so each of the two names occurs exactly once in the
  // result; without an install the environment is returned unchanged.
  std::erase_if(env, [](const auto& kv) { return kv.first == "QOR_LOG" || kv.first == "QOR_LOG_SALT"; });
  for (auto& kv : *add) env.push_back(std::move(kv));
  return env;
}

bool set_child_log_dir(std::string path) {
  std::lock_guard lock(g_child_dir_mu);
  if (g_child_dir) return false;
  g_child_dir = std::move(path);
  return true;
}

// The folder may be set before the install, but the argument is given only once both have
// happened.
std::optional<std::pair<std::string, std::string>> child_args() {
  std::lock_guard lock(g_child_dir_mu);
  if (!g_child_dir || !installed()) return std::nullopt;
  return std::pair<std::string, std::string>("--log-dir", *g_child_dir);
}

bool set_scan_log_dir(std::string path) {
  std::lock_guard lock(g_child_dir_mu);
  if (g_scan_dir) return false;
  g_scan_dir = std::move(path);
  return true;
}

// Follows the same rules as child_args() with a folder of its own; setting one folder does not
// affect the other.
std::optional<std::pair<std::string, std::string>> scan_child_args() {
  std::lock_guard lock(g_child_dir_mu);
  if (!g_scan_dir || !installed()) return std::nullopt;
  return std::pair<std::string, std::string>("--log-dir", *g_scan_dir);
}

}  // namespace drainer
}  // namespace qor_log
