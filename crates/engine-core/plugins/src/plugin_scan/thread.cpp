// The scan thread: jobs, the probe hook, and the walk of the plugin folders.
#include <dirent.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "qor_engine_core/plugins/plugin_scan.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_ffi/utf8.hpp"

namespace fs = std::filesystem;

namespace qor_engine_core::plugin_scan {

namespace {

using Clock = std::chrono::steady_clock;
using qor_bridge::codec::Scan;
using qor_bridge::codec::ScanFormat;

// Counted over all roots of one walk, not per root. Hidden and non-UTF-8 names count too, while
// "." and ".." do not.
constexpr std::uint64_t kMaxWalkEntries = 65536;
constexpr std::size_t kMaxBundles = 16384;
// The root has depth 0, so folders down to depth 8 are read and a folder below those is noted and
// leaves the root incomplete.
constexpr std::uint32_t kMaxDepth = 8;

// Gives a root one spelling, so "/a//" and "/a" match when complete roots are looked up. A lone
// "/" is kept.
std::string strip_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

/// The path (links followed) does not exist: a missing root counts as walked.
bool missing(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// Compares text, so both paths should already be resolved. With root "/a/b", "/a/b/c" is inside,
// but "/a/bc" is not, because the character after the prefix is "c" and not a slash.
bool under(const fs::path& p, const fs::path& root) {
  const std::string& a = p.native();
  const std::string& r = root.native();
  return a == r || (a.size() > r.size() && a.starts_with(r) && (r.ends_with('/') || a[r.size()] == '/'));
}

// Walks the roots one after another into a single Walk. The entry count, the bundle limit and the
// set of listed paths carry over from root to root; root_name and real_root are set anew for each.
struct Walker {
  Walk out;
  std::optional<fs::path> lab;
  // The root being walked, as named and resolved: a bundle must resolve
  // inside it, so a link cannot hand a probe a module from elsewhere.
  std::string root_name;
  fs::path real_root;
  std::uint64_t entries = 0;
  bool cut_entries = false;
  // Keeps a bundle from being listed twice when roots overlap or one is named twice.
  std::set<std::string> listed;

  void note(std::string n) { out.notes.push_back(std::move(n)); }

  // False: the root stops here (incomplete).
  bool count_entry() {
    // Once the limit has been hit, each later root that has an entry stops at that entry with its
    // own note and is not reported complete.
    if (cut_entries) {
      note(fmt::format("the walk passed {} entries: cut", kMaxWalkEntries));
      return false;
    }
    if (++entries > kMaxWalkEntries) {
      cut_entries = true;
      note(fmt::format("the walk passed {} entries: cut", kMaxWalkEntries));
      return false;
    }
    return true;
  }

  // False: the root stops here.
  bool bundle(const fs::path& path, ScanFormat format, bool& complete) {
    // The lab is checked besides the root. A bundle dropped here returns true: the walk goes on
    // and the root can still be complete.
    if (lab) {
      std::error_code ec;
      auto c = fs::canonical(path, ec);
      if (ec || !under(c, *lab)) {
        note(fmt::format("{}: dropped: it resolves outside {} (D-265)", path.string(), lab->string()));
        return true;
      }
    }
    {
      std::error_code ec;
      auto c = fs::canonical(path, ec);
      // A link whose target does not exist fails to resolve and is dropped here as well.
      if (ec || !under(c, real_root)) {
        note(fmt::format("{}: dropped: it resolves outside {}", path.string(), root_name));
        return true;
      }
    }
    if (out.scans.size() >= kMaxBundles) {
      note(fmt::format("more than {} bundles: cut", kMaxBundles));
      // Unlike the drops above, this leaves bundles unseen, so the root must not be reported as
      // complete.
      complete = false;
      return false;
    }
    const std::string text = path.string();
    if (!qor_ffi::os::detail::valid_utf8(text)) {
      note(fmt::format("{}: {}", qor_ffi::os::detail::utf8_lossy(text), "not UTF-8"));
      return true;
    }
    auto scan = Scan::make(format, text);
    if (!scan) {
      note(fmt::format("{}: {}", text, scan.error()));
      return true;
    }
    if (listed.insert(text).second) out.scans.push_back(std::move(*scan));
    return true;
  }

  // Reads one root depth first with an explicit stack. The root is reported complete if every
  // folder could be read and no limit was met; callers can rely on the listing being full just for
  // those roots.
  void root(const fs::path& r) {
    const std::string raw = r.string();
    if (!qor_ffi::os::detail::valid_utf8(raw)) {
      note(fmt::format("{}: not UTF-8", qor_ffi::os::detail::utf8_lossy(raw)));
      return;
    }
    const std::string name = strip_slashes(raw);
    struct stat st{};
    // stat follows links, so the root itself may be a link to a folder. A root that does not exist
    // has nothing to list and counts as complete; other errors leave it out.
    if (::stat(raw.c_str(), &st) != 0) {
      if (errno == ENOENT) out.complete_roots.push_back(name);
      else note(fmt::format("{}: {}", name, qor_ffi::os::errno_text(errno)));
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      note(fmt::format("{}: not a directory", name));
      return;
    }
    root_name = name;
    real_root = canonical_or(name);
    bool complete = true;
    std::vector<std::pair<fs::path, std::uint32_t>> stack{{fs::path(name), 0}};
    while (!stack.empty()) {
      auto [folder, depth] = std::move(stack.back());
      stack.pop_back();
      DIR* d = ::opendir(folder.c_str());
      if (d == nullptr) {
        note(fmt::format("{}: {}", folder.string(), qor_ffi::os::errno_text(errno)));
        // An unreadable folder costs the root its completeness, but the remaining folders are
        // still walked for what they hold.
        complete = false;
        continue;
      }
      // A flag rather than a return, so that the folder is closed before the walk of this root
      // ends.
      bool stop = false;
      for (;;) {
        // readdir returns null both at the end and on an error. Clearing errno before each call is
        // what tells the two apart below.
        errno = 0;
        const dirent* ent = ::readdir(d);
        if (ent == nullptr) {
          if (errno != 0) complete = false;
          break;
        }
        const std::string n = ent->d_name;
        if (n == "." || n == "..") continue;
        if (!count_entry()) {
          complete = false;
          stop = true;
          break;
        }
        if (!qor_ffi::os::detail::valid_utf8(n)) {
          note(fmt::format("{}: a name that is not UTF-8", folder.string()));
          continue;
        }
        if (n.starts_with('.')) continue;
        const fs::path full = folder / n;
        struct stat est{};
        // lstat does not follow links, so a linked folder is not entered and a link can't lead the
        // walk in a circle. A link whose name ends like a bundle is still passed to bundle(),
        // which resolves it.
        if (::lstat(full.c_str(), &est) != 0) {
          complete = false;
          continue;
        }
        std::string lower = n;
        for (auto& c : lower)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // A name such as "Synth.VST3" gets a note and is not taken as a bundle. If it is a folder,
        // it is walked like any other.
        for (const std::string_view ext : {".vst3", ".component"})
          if (lower.ends_with(ext) && !n.ends_with(ext))
            note(fmt::format("{}: not listed: the extension is not lowercase {}", full.string(), ext));
        // Both length tests ask for at least one character before the extension: ".vst3" has 5 and
        // ".component" has 10.
        const bool vst3 = n.size() > 5 && n.ends_with(".vst3");
        const bool au = n.size() >= 11 && n.ends_with(".component");
        if (vst3 || au) {
          if (!bundle(full, vst3 ? ScanFormat::Vst3 : ScanFormat::Au, complete)) {
            stop = true;
            break;
          }
          // The name alone decides, and a bundle is not searched for further bundles inside it.
          continue;
        }
        if (S_ISDIR(est.st_mode)) {
          if (depth < kMaxDepth) {
            stack.emplace_back(full, depth + 1);
          } else {
            note(fmt::format("{}: deeper than {}", full.string(), kMaxDepth));
            complete = false;
          }
        }
      }
      ::closedir(d);
      if (stop) break;
    }
    if (complete) out.complete_roots.push_back(name);
  }
};

// One job's run. It holds references to what serve() owns, so it must not outlive the loop pass
// that made it.
struct JobRun {
  const ScanSetup& setup;
  const scan_record::owner::OwnerClient& client;
  scan_record::pedal::Prober& prober;
  const qor_wire::service::Waker& waker;
  const std::atomic<std::uint64_t>& cancel;
  Job job;
  // Started at construction, so elapsed() covers the walk too and can still be read by serve()
  // after run() has thrown.
  Clock::time_point began = Clock::now();

  std::chrono::nanoseconds elapsed() const { return Clock::now() - began; }

  Done run() {
    Done done;
    done.job = job.number;
    // With a lab set, each existing root must resolve inside it, or the job fails before anything
    // is cleared or walked. Missing roots are passed over because they can't be resolved.
    if (setup.lab_root) {
      const fs::path lab = canonical_or(*setup.lab_root);
      for (const auto& r : setup.roots) {
        if (missing(r)) continue;
        std::error_code ec;
        auto c = fs::canonical(r, ec);
        if (ec || !under(c, lab)) {
          done.outcome = Outcome{Outcome::Kind::Failed,
                                 fmt::format("the walk root {} is outside {} (D-265)", r.string(), lab.string())};
          return done;
        }
      }
    }
    (void)waker.wake(Progress{std::nullopt, elapsed(), "walking", job.number, 0, 0, 0});
    // Clearing comes before the walk and the probes. If the record owner refuses it, the job ends
    // there rather than scanning with the old blacklist.
    if (job.clear_blacklist)
      if (auto cleared = client.clear_blacklist(); !cleared) {
        done.outcome = Outcome{Outcome::Kind::Refused, cleared.error().message()};
        return done;
      }
    Walk w = walk(setup.roots, setup.lab_root);
    for (std::size_t i = 0; i < w.notes.size() && i < 8; ++i)
      qor_ffi::console::err("qor-core: plugin scan: walk: {}", w.notes[i]);
    std::set<std::string> listed;
    std::vector<scan_record::pedal::ScanItem> items;
    for (const auto& s : w.scans) {
      listed.insert(s.path);
      items.push_back({s, false});
    }
    bool all_complete = true;
    // The names in complete_roots had their trailing slashes removed, so the same is done here
    // before comparing. A root that is not UTF-8 is never listed there and makes the result
    // incomplete.
    for (const auto& r : setup.roots) {
      const std::string text = r.string();
      if (!qor_ffi::os::detail::valid_utf8(text) ||
          std::find(w.complete_roots.begin(), w.complete_roots.end(), strip_slashes(text)) == w.complete_roots.end())
        all_complete = false;
    }
    // The hook has just a bool to end the run with, so it leaves the reason here. If it never
    // stops the run, the default value stands.
    Outcome slot;
    std::uint64_t started = 0;
    std::optional<Clock::time_point> last_progress;
    const std::uint64_t total = items.size();
    auto hook = [&](std::size_t i, const Scan& scan) {
      // The mark covers its own number and those before it: a mark of 5 ends job 5 but lets job 6
      // run. This is looked at between items, so a probe under way is not cut short.
      if (job.number <= cancel.load(std::memory_order_relaxed)) {
        slot = Outcome{Outcome::Kind::Cancelled, {}};
        return false;
      }
      // With the 720 s bound set by start(), an item is let through up to 630 s after the job
      // began.
      if (elapsed() + std::chrono::seconds(90) > setup.bound) {
        slot = Outcome{Outcome::Kind::Stopped, {}};
        return false;
      }
      const auto now = Clock::now();
      // At most one message every 250 ms, however fast the items go by. The first item always
      // reports.
      if (!last_progress || now - *last_progress >= std::chrono::milliseconds(250)) {
        last_progress = now;
        (void)waker.wake(Progress{scan.path, elapsed(), "probing", job.number, i, total, started});
      }
      // Raised after the message, so progress shows how many items were let through before this
      // one.
      ++started;
      return true;
    };
    const scan_record::digest::Limits limits{100000, 8589934592ULL, 64};
    auto ran =
        scan_record::pedal::run_scan_walked(client, prober, items, limits,
                                            {std::move(w.complete_roots), std::move(listed)}, all_complete, hook);
    if (!ran) {
      done.outcome = Outcome{Outcome::Kind::Refused, ran.error().message()};
      done.total = total;
      return done;
    }
    done.outcome = slot;
    done.total = total;
    done.done = ran->results.size();
    // Results that carry no probe count as done but not as probed.
    done.probed = static_cast<std::uint64_t>(std::count_if(ran->results.begin(), ran->results.end(),
                                                           [](const auto& r) { return r.second.probed.has_value(); }));
    done.pruned = ran->pruned;
    return done;
  }
};

void serve(ScanSetup setup, scan_record::owner::OwnerClient client, qor_wire::service::Waker waker,
           qor_ffi::chan::Receiver<Job> rx, std::shared_ptr<std::atomic<std::uint64_t>> cancel) {
  // The prober is made on the scan thread and kept from job to job.
  auto prober = std::make_unique<ChildProber>(setup.config);
  for (;;) {
    std::optional<Job> job;
    // This is the thread's normal way out: ScanThread::stop() drops the sender, and the receive
    // then no longer yields a job.
    if (rx.recv(job) != qor_ffi::chan::RecvStatus::Got) return;
    JobRun run{setup, client, *prober, waker, *cancel, *job};
    Done done;
    try {
      done = run.run();
    } catch (const std::exception& e) {
      qor_ffi::crash_log::caught("qor-scan");
      // The prober that was in use when the exception came is replaced, so the next job starts
      // with a new one. The Failed result below still goes out, so the waiting requests need not
      // run to their deadline.
      prober = std::make_unique<ChildProber>(setup.config);
      done = Done{Outcome{Outcome::Kind::Failed, "the scan thread's job panicked"}, {}, job->number, 0, 0, 0, 0};
    }
    // Set here for every outcome, since run() leaves it unset.
    done.elapsed = run.elapsed();
    qor_ffi::console::err("qor-core: plugin scan {}: {}: {} bundles, {} probed, {} pruned, {} ms", done.job,
                          done.outcome.debug(), done.total, done.probed, done.pruned,
                          std::chrono::duration_cast<std::chrono::milliseconds>(done.elapsed).count());
    // A failed wake means the control thread no longer takes messages, so no later job could
    // report either.
    if (!waker.wake(std::move(done))) return;
  }
}

}  // namespace

// Text for the log line in serve(). Failed is handled after the switch, which gives the function a
// return on every path.
std::string Outcome::debug() const {
  switch (kind) {
    case Kind::Finished: return "Finished";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Stopped: return "Stopped";
    case Kind::Refused: return fmt::format("Refused({})", qor_bridge::codec::debug_text(reason));
    case Kind::Failed: break;
  }
  return fmt::format("Failed({})", qor_bridge::codec::debug_text(reason));
}

// Lists the bundles of all roots in a fixed order, VST3 first and then by path, so the result does
// not depend on the order in which folders return their entries.
Walk walk(const std::vector<fs::path>& roots, const std::optional<fs::path>& lab_root) {
  Walker w;
  if (lab_root) w.lab = canonical_or(*lab_root);
  for (const auto& r : roots) w.root(r);
  std::stable_sort(w.out.scans.begin(), w.out.scans.end(), [](const Scan& a, const Scan& b) {
    if (a.format != b.format) return a.format == ScanFormat::Vst3;
    return a.path < b.path;
  });
  // The move is written out because a member of a local is not moved by itself on return.
  return std::move(w.out);
}

namespace {

qor_bridge::scan::ScanConfig supervisor_config(const plugin_host::ScanConfig& c) {
  auto out = qor_bridge::scan::ScanConfig::make(c.program, c.env);
  out.step = std::chrono::milliseconds(c.step_ms);
  // An unset budget or an empty crash folder keeps whatever ScanConfig::make() put there.
  if (c.budget_ms) out.budget = std::chrono::milliseconds(*c.budget_ms);
  if (!c.crash_dir.empty()) out.crash_dir = c.crash_dir;
  return out;
}

/// The record's pedal as the supervisor calls it.
class RecordAdapter final : public qor_bridge::scan::Pedal {
 public:
  explicit RecordAdapter(scan_record::pedal::Pedal& pedal) : pedal_(pedal) {}
  std::expected<void, std::string> pending(const Scan& probe) override { return pedal_.pending(probe); }
  std::expected<void, std::string> settle(const qor_bridge::scan::ScanReport& r) override {
    return pedal_.settle(scan_record::pedal::ProbeEnd{r.probe, outcome_of(r.end), r.classes});
  }
  // Turns the way a scan ended into what the record stores. Only a ClassVerdict passes through as
  // a verdict on the plugin; an exit with code 3, for example, becomes an engine-side reason, "the
  // scan child exited 3". Static, so that ChildProber::scan() can use it on the final report too.
  static std::variant<scan_record::pedal::ClassVerdict, scan_record::record::EngineSide> outcome_of(
      const qor_bridge::scan::ScanEnd& end) {
    if (const auto* v = std::get_if<qor_bridge::scan::ClassVerdict>(&end)) return *v;
    if (const auto* x = std::get_if<qor_bridge::scan::EngineExit>(&end))
      return scan_record::record::EngineSide{fmt::format("the scan child exited {}", x->code)};
    if (const auto* e = std::get_if<qor_bridge::scan::EngineSide>(&end))
      return scan_record::record::EngineSide{e->reason};
    return scan_record::record::EngineSide{"not run: " + std::get<qor_bridge::scan::NotRun>(end).reason};
  }

 private:
  scan_record::pedal::Pedal& pedal_;
};

}  // namespace

ChildProber::ChildProber(const plugin_host::ScanConfig& config) : supervisor_(supervisor_config(config)) {}

bool ChildProber::child_answered() const {
  return supervisor_.counters()->last_protocol.load(std::memory_order_relaxed) != 0;
}

scan_record::pedal::ProbeReport ChildProber::scan(const Scan& scan, scan_record::pedal::Pedal& pedal) {
  // The adapter refers to the caller's pedal and lives just for this one call.
  RecordAdapter adapter(pedal);
  auto r = supervisor_.scan(scan, adapter);
  scan_record::pedal::ProbeReport report;
  report.outcome = RecordAdapter::outcome_of(r.end);
  // A failure to mark the path is recognised by the start of its text, so this prefix must stay
  // the same as the one the supervisor writes.
  if (const auto* n = std::get_if<qor_bridge::scan::NotRun>(&r.end);
      n != nullptr && n->reason.starts_with("the pedal could not mark the path pending: "))
    report.pedal_error = n->reason;
  // An error from settling takes the place of one set above.
  if (r.settle_error) report.pedal_error = *r.settle_error;
  return report;
}

std::expected<ScanThread, std::string> ScanThread::start(ScanSetup setup, scan_record::owner::OwnerClient client,
                                                         qor_wire::service::Waker waker) {
  // The channel holds one job, so offer() reports Busy instead of blocking the control thread.
  auto [tx, rx] = qor_ffi::chan::bounded<Job>(1);
  ScanThread t;
  // A copy stays here for stop(), which needs it to withdraw a mark while the thread is busy with
  // its own.
  t.client_ = client;
  t.tx_ = std::move(tx);
  t.cancel_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  try {
    // The thread owns its setup, client, waker and receiver and shares the cancel mark, so after a
    // detach it does not depend on this object.
    t.thread_ = qor_ffi::os::start_thread("qor-scan", [setup = std::move(setup), client = std::move(client),
                                                       waker = std::move(waker), rx = std::move(rx),
                                                       cancel = t.cancel_]() mutable {
      serve(std::move(setup), std::move(client), std::move(waker), std::move(rx), cancel);
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return t;
}

ScanThread::~ScanThread() {
  // Does nothing after an earlier stop() or a move, as the thread is then no longer joinable.
  // Otherwise it waits for the thread to end.
  if (thread_.joinable()) stop(false);
}

ScanThread::Offer ScanThread::offer(Job job) {
  switch (tx_.try_send(job)) {
    case qor_ffi::chan::SendResult::Sent: return Offer::Sent;
    case qor_ffi::chan::SendResult::Full: return Offer::Busy;
    case qor_ffi::chan::SendResult::Closed: break;
  }
  return Offer::Stopped;
}

void ScanThread::cancel(std::uint64_t job) {
  auto cur = cancel_->load(std::memory_order_relaxed);
  // Only ever raises the mark, so a late cancel of job 3 can't undo one of job 5 or the maximum
  // set by stop(). A failed exchange reloads cur, and the comparison is made again.
  while (cur < job && !cancel_->compare_exchange_weak(cur, job, std::memory_order_relaxed)) {}
}

void ScanThread::stop(bool probe_may_run) {
  // A moved-from object has no mark and nothing to stop.
  if (!cancel_) return;
  // The highest number covers every job, so the hook ends the current run before its next item.
  cancel_->store(UINT64_MAX, std::memory_order_relaxed);
  if (probe_may_run && client_ && client_->quiesce())
    qor_ffi::console::err("qor-core: plugin scan: the stop withdrew the in-flight probe's mark (no verdict)");
  // Dropping the sender ends serve()'s wait for a job. Without it, the join below would never
  // return on an idle thread.
  tx_.reset();
  if (!thread_.joinable()) return;
  if (probe_may_run) {
    qor_ffi::console::err(
        "qor-core: plugin scan: stopped with a probe in flight; the scan thread ends at the probe's end");
    // Joining here would hold up the shutdown for as long as the probe takes, so the thread is
    // left to end by itself.
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace qor_engine_core::plugin_scan
