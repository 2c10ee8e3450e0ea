// Commit latency of a one-clip change in a package of 1,000 listed files and
// a 10,000-line journal, beside an SQLite transaction with synchronous=FULL
// on the same disk and the floor of one write + fsync + rename + folder
// fsync; and the open of that package. Every figure is bound by fsync.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#ifdef QOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "qor_json/read.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_package;

constexpr int kClips = 997;  // with project.json, README.txt and the ledger: 1,000 files
constexpr int kJournal = 10000;

// The scratch folder, removed when the program ends.
struct BenchDir {
  fs::path path;
  BenchDir() {
    const char* env = std::getenv("QOR_BENCH_DIR");
    fs::path base = env ? fs::path(env) : fs::temp_directory_path();
    path = base / ("qor-pkg-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path bench_dir() {
  static BenchDir d;
  return d.path;
}

package::OpenOptions opts() {
  package::OpenOptions o;
  o.app_version = "1.0.0";
  o.core_version = "1.0.0";
  o.undo_horizon = 0;  // steady state: no compaction inside the measured commits
  return o;
}

std::string clip_body(int i, int rev) {
  return "{\"id\":\"clip-" + std::to_string(i) + "\",\"notes\":[" + std::to_string(rev) + ",60,64,67],\"rev\":" +
         std::to_string(rev) + "}\n";
}

// The document as the writer holds it: every clip at its latest revision.
package::TruthFiles snapshot(const std::vector<int>& revs) {
  package::TruthFiles t;
  t.bytes["project.json"] = "{\"name\":\"bench\"}\n";
  for (int i = 0; i < kClips; ++i) t.bytes["clips/c" + std::to_string(i) + ".json"] = clip_body(i, revs[i]);
  return t;
}

fs::path make_package(const fs::path& at) {
  const std::vector<int> revs(kClips, 0);
  auto pkg = package::Package::create(at, opts(), snapshot(revs));
  if (!pkg) std::abort();
  for (int i = 0; i < kJournal; ++i)
    if (!pkg->append("intents.jsonl", qor_json::Value(qor_json::Object{{"op", qor_json::Value("clip.edit")}})))
      std::abort();
  if (!pkg->try_commit_with_horizon(snapshot(revs), pkg->heads(), {})) std::abort();
  return at;
}

const fs::path& package_path() {
  static fs::path p = make_package(bench_dir() / "bench.qorproject");
  return p;
}

// The same package, never committed to by a benchmark: what each block of
// `BM_CommitBesideItsFloors` copies.
const fs::path& pristine_path() {
  static fs::path p = make_package(bench_dir() / "pristine.qorproject");
  return p;
}

// QOR_BENCH_ITERATIONS fixes the number of iterations of the commit, the
// open and their floors (one run each), so that counts taken under callgrind
// at two numbers give the cost of one iteration apart from the run's first.
void counted(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("QOR_BENCH_ITERATIONS")) b->Iterations(std::atoll(n));
  else b->MinTime(2.0);
}

void BM_CommitOneClip(benchmark::State& state) {
  auto pkg = package::Package::open(package_path(), opts());
  if (!pkg) {
    state.SkipWithError(pkg.error().message().c_str());
    return;
  }
  // Each round changes exactly one clip (the next one) to a new revision.
  std::vector<int> revs(kClips, 0);
  int rev = 1;
  // Where a commit's time goes: each phase ends at the step the observer sees.
  using Clock = std::chrono::steady_clock;
  constexpr int kPhases = 7;
  static constexpr const char* kNames[kPhases] = {"validate+stage", "keep", "prev+manifest+barrier", "renames", "durable",
                                                  "prune", "update"};
  double spent[kPhases] = {};
  Clock::time_point mark;
  auto observer = [&](const package::CommitStep& s) {
    int phase = -1;
    switch (s.kind) {
      case package::CommitStepKind::Staged: phase = 0; break;
      case package::CommitStepKind::PreviousKept: phase = 1; break;
      case package::CommitStepKind::BarrierPassed: phase = 2; break;
      case package::CommitStepKind::CommitPoint: phase = 3; break;
      case package::CommitStepKind::Durable: phase = 4; break;
      case package::CommitStepKind::Pruned: phase = 5; break;
      default: return;
    }
    auto now = Clock::now();
    spent[phase] += std::chrono::duration<double, std::milli>(now - mark).count();
    mark = now;
  };
  for (auto _ : state) {
    if (!pkg->append("intents.jsonl", qor_json::Value(qor_json::Object{{"op", qor_json::Value("clip.edit")}}))) std::abort();
    revs[rev % kClips] = rev;
    // The writer's encoding of its document is not the commit's work.
    state.PauseTiming();
    auto request = snapshot(revs);
    state.ResumeTiming();
    mark = Clock::now();
    auto r = pkg->try_commit_with_horizon(request, pkg->heads(), observer);
    spent[6] += std::chrono::duration<double, std::milli>(Clock::now() - mark).count();
    if (!r || !r->written) std::abort();
    ++rev;
  }
  for (int i = 0; i < kPhases; ++i)
    state.counters[kNames[i]] = benchmark::Counter(spent[i] / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CommitOneClip)->Unit(benchmark::kMillisecond)->Apply(counted);

// Validation alone (the gate, the rules and the file list of the next
// manifest): the CPU a commit spends before it writes anything.
void BM_ValidateOneClip(benchmark::State& state) {
  auto pkg = package::Package::open(package_path(), opts());
  if (!pkg) {
    state.SkipWithError(pkg.error().message().c_str());
    return;
  }
  // As in the writer's steady state: a commit since the open, so the last
  // commit's bytes are known. Each run of this function commits anew.
  static int round = 0;
  std::vector<int> revs(kClips, 0);
  revs[7] = 1000000 + ++round;  // never a revision the commit benchmark wrote
  if (auto r = pkg->try_commit_with_horizon(snapshot(revs), pkg->heads(), {}); !r || !r->written) std::abort();
  revs[8] = round;
  const auto next = snapshot(revs);
  const auto seqs = pkg->heads();
  for (auto _ : state) {
    auto v = pkg->gate_and_validate(next, seqs);
    if (!v) std::abort();
    benchmark::DoNotOptimize(v->files.size());
  }
}
BENCHMARK(BM_ValidateOneClip)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_OpenWriter(benchmark::State& state) {
  for (auto _ : state) {
    auto pkg = package::Package::open(package_path(), opts());
    if (!pkg) std::abort();
    benchmark::DoNotOptimize(pkg->manifest().generation);
  }
}
BENCHMARK(BM_OpenWriter)->Unit(benchmark::kMillisecond)->Apply(counted);

// The floor of the open: what it cannot skip, as plain calls on the same
// package: read and hash every file the manifest lists, read the journal,
// hash it and parse each of its lines. No lock, no volume check, no manifest parse.
struct OpenFloor {
  fs::path at = package_path();
  std::vector<std::string> listed = {"project.json", "README.txt", "schema/ledger.json"};
  OpenFloor() {
    for (int i = 0; i < kClips; ++i) listed.push_back("clips/c" + std::to_string(i) + ".json");
  }
  static std::string slurp(const fs::path& p) {
    std::string out;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }
  void once() const {
    std::size_t bytes = 0;
    for (const auto& f : listed) {
      const auto body = slurp(at / f);
      bytes += body.size();
      benchmark::DoNotOptimize(hash::sha256(body));
    }
    // The open checks the journal's committed prefix against its digest too.
    const auto journal = slurp(at / "intents.jsonl");
    benchmark::DoNotOptimize(hash::sha256(journal));
    std::size_t from = 0, lines = 0;
    while (from < journal.size()) {
      auto end = journal.find('\n', from);
      if (end == std::string::npos) end = journal.size();
      auto v = qor_json::parse(std::string_view(journal).substr(from, end - from));
      if (!v) std::abort();
      ++lines;
      from = end + 1;
    }
    benchmark::DoNotOptimize(bytes + lines);
  }
};

void BM_FloorOfTheOpen(benchmark::State& state) {
  const OpenFloor floor;
  for (auto _ : state) floor.once();
}
BENCHMARK(BM_FloorOfTheOpen)->Unit(benchmark::kMillisecond)->Apply(counted);

// The floor: one file written beside its target, fsynced, renamed, folder fsynced.
void BM_FloorWriteFsyncRename(benchmark::State& state) {
  fs::path d = bench_dir() / "floor";
  fs::create_directories(d);
  int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
  int rev = 0;
  for (auto _ : state) {
    std::string body = clip_body(1, ++rev);
    int fd = ::openat(dfd, ".c.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()) || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    if (::renameat(dfd, ".c.tmp", dfd, "c.json") != 0 || ::fsync(dfd) != 0) std::abort();
  }
  ::close(dfd);
}
BENCHMARK(BM_FloorWriteFsyncRename)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor of the commit protocol itself: the file operations a one-clip
// commit makes, in its order, as bare system calls on a folder of the same
// shape (1,000 clips, a 133 KB manifest), with none of the package's work.
// Eight syncs (each a device-cache flush on Linux) and two files freed. The
// protocol must also look before it links a file into the commit journal (a
// name already there is checked, never trusted) and list the journal before
// it prunes it (a crash can leave entries no manifest names): one lstat and
// one listing.
//
// With `gate`, the floor also makes the calls the commit's gate and its
// journal sync cannot do without, in their cheapest form: the package folder's
// identity (an lstat of its path: a moved or replaced package is refused), the
// volume check as a poll of the mount table and a read of a watch on the folder
// and each one above it (a sync client can mark a parent at any time), and the
// journal synced through a descriptor opened by its name (the file the
// manifest describes is the one at the name) instead of its append handle.
struct ProtocolFloor {
  bool gate = false;
  fs::path d;
  int root = -1, clips = -1, prev = -1, log = -1, mounts = -1, watch = -1;
  int rev = 0;
  std::string manifest = std::string(133000, 'm');
  alignas(8) char listing[16384];
  alignas(inotify_event) char events[4096];

  static void must(bool ok) {
    if (!ok) std::abort();
  }
  static int put(int at, const char* name, const std::string& body) {
    int fd = ::openat(at, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    must(fd >= 0 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()));
    return fd;
  }

  ProtocolFloor(fs::path at, bool with_gate) : gate(with_gate), d(std::move(at)) {
    fs::remove_all(d);  // each run starts afresh
    fs::create_directories(d / "clips");
    fs::create_directories(d / "prev");
    root = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
    clips = ::openat(root, "clips", O_RDONLY | O_DIRECTORY);
    prev = ::openat(root, "prev", O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kClips; ++i) ::close(put(clips, ("c" + std::to_string(i) + ".json").c_str(), clip_body(i, 0)));
    ::close(put(root, "manifest.json", manifest));
    log = ::openat(root, "intents.jsonl", O_WRONLY | O_CREAT | O_APPEND, 0644);
    must(log >= 0 && ::fsync(root) == 0 && ::fsync(clips) == 0);
    if (gate) {
      mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
      watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      must(mounts >= 0 && watch >= 0);
      constexpr std::uint32_t kMask =
          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
      for (fs::path up = fs::absolute(d);; up = up.parent_path()) {
        must(::inotify_add_watch(watch, up.c_str(), kMask | IN_DONT_FOLLOW | IN_ONLYDIR) >= 0);
        if (up == up.parent_path()) break;
      }
    }
  }
  ProtocolFloor(const ProtocolFloor&) = delete;
  ProtocolFloor& operator=(const ProtocolFloor&) = delete;
  ~ProtocolFloor() {
    for (int fd : {log, prev, clips, root, mounts, watch})
      if (fd >= 0) ::close(fd);
  }

  // One commit's file operations, with the journal append before it.
  void step() {
    ++rev;
    const std::string clip = "c" + std::to_string(rev % kClips) + ".json";
    const std::string kept = "k" + std::to_string(rev);
    must(::write(log, "{\"op\":\"clip.edit\"}\n", 18) == 18);
    if (gate) {
      struct stat self{};
      must(::fstatat(AT_FDCWD, d.c_str(), &self, AT_SYMLINK_NOFOLLOW) == 0);
      pollfd p{mounts, POLLPRI, 0};
      must(::poll(&p, 1, 0) == 0);
      must(::read(watch, events, sizeof events) > 0 || errno == EAGAIN);
      int by_name = ::openat(root, "intents.jsonl", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      must(by_name >= 0 && ::fsync(by_name) == 0);
      ::close(by_name);
    } else {
      must(::fsync(log) == 0);
    }
    int tmp = put(clips, ".c.tmp", clip_body(rev % kClips, rev));
    must(::fsync(tmp) == 0);
    ::close(tmp);
    struct stat st{};
    must(::fstatat(prev, kept.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0);
    must(::linkat(clips, clip.c_str(), prev, kept.c_str(), 0) == 0 && ::fsync(prev) == 0);
    must(::linkat(root, "manifest.json", root, ".prev.tmp", 0) == 0);
    must(::renameat(root, ".prev.tmp", root, "manifest.prev.json") == 0);
    int mtmp = put(root, ".manifest.tmp", manifest);
    must(::fsync(root) == 0 && ::fsync(clips) == 0 && ::fsync(mtmp) == 0);
    ::close(mtmp);
    must(::renameat(clips, ".c.tmp", clips, clip.c_str()) == 0);
    must(::renameat(root, ".manifest.tmp", root, "manifest.json") == 0);
    must(::fsync(clips) == 0 && ::fsync(root) == 0);
    must(::lseek(prev, 0, SEEK_SET) == 0);
    for (long n; (n = ::syscall(SYS_getdents64, prev, listing, sizeof listing)) != 0;) must(n > 0);
    if (rev > 2) must(::unlinkat(prev, ("k" + std::to_string(rev - 2)).c_str(), 0) == 0);
  }
};

void protocol_floor(benchmark::State& state, bool gate) {
  ProtocolFloor floor(bench_dir() / (gate ? "gated-floor" : "protocol-floor"), gate);
  for (auto _ : state) floor.step();
}
void BM_FloorOfTheProtocol(benchmark::State& state) { protocol_floor(state, false); }
BENCHMARK(BM_FloorOfTheProtocol)->Unit(benchmark::kMillisecond)->Apply(counted);
void BM_FloorOfTheProtocolAndGate(benchmark::State& state) { protocol_floor(state, true); }
BENCHMARK(BM_FloorOfTheProtocolAndGate)->Unit(benchmark::kMillisecond)->Apply(counted);

// Timing in turns: an operation's thread CPU time (user and kernel, and the
// two as the thread's accounting splits them, which is sampled: only their
// means over many operations tell) and its wall time, in ms.
struct Took {
  double cpu = 0, wall = 0, user = 0, kernel = 0;
};
template <class Op>
Took timed(Op&& op) {
  using Clock = std::chrono::steady_clock;
  timespec c0{}, c1{};
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_THREAD, &r0);
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
  const auto w0 = Clock::now();
  op();
  const auto w1 = Clock::now();
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
  ::getrusage(RUSAGE_THREAD, &r1);
  auto ms = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_usec - a.tv_usec) / 1e3;
  };
  return Took{static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e3 + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e6,
              std::chrono::duration<double, std::milli>(w1 - w0).count(), ms(r0.ru_utime, r1.ru_utime),
              ms(r0.ru_stime, r1.ru_stime)};
}
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}
// The median of the per-round ratios of `a` to `b` and their quartiles, as
// the counters `name`, `name`_p25 and `name`_p75.
void put_ratios(benchmark::State& state, const std::string& name, const std::vector<Took>& a,
                const std::vector<Took>& b, double Took::* field) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i].*field / (b[i].*field));
  state.counters[name] = quantile(r, 0.5);
  state.counters[name + "_p25"] = quantile(r, 0.25);
  state.counters[name + "_p75"] = quantile(r, 0.75);
}
double median_cpu(const std::vector<Took>& v) {
  std::vector<double> cpu;
  for (const auto& t : v) cpu.push_back(t.cpu);
  return quantile(cpu, 0.5);
}
double mean(const std::vector<Took>& v, double Took::* field) {
  double sum = 0;
  for (const auto& t : v) sum += t.*field;
  return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}
void rounds(benchmark::internal::Benchmark* b) {
  const char* n = std::getenv("QOR_BENCH_ROUNDS");
  b->Iterations(n ? std::atoll(n) : 120);
}

// The writer's open, its release included as in BM_OpenWriter, and its floor,
// timed in turns on the same package, the order swapped every round. The
// counters give the median of the per-round ratios with their quartiles, the
// median CPU time of each in ms and the means of their user and kernel parts.
// QOR_BENCH_ROUNDS (default 120) sets the rounds.
void BM_OpenBesideItsFloor(benchmark::State& state) {
  const OpenFloor floor;
  std::vector<Took> o_took, f_took;
  long round = 0;
  auto open = [] {
    auto pkg = package::Package::open(package_path(), opts());
    if (!pkg) std::abort();
    benchmark::DoNotOptimize(pkg->manifest().generation);
  };
  open();  // the package is made at its first use
  for (auto _ : state) {
    for (int side : {0, 1}) {
      if ((side ^ static_cast<int>(round & 1)) == 0) o_took.push_back(timed(open));
      else f_took.push_back(timed([&] { floor.once(); }));
    }
    ++round;
  }
  put_ratios(state, "cpu/floor", o_took, f_took, &Took::cpu);
  put_ratios(state, "wall/floor", o_took, f_took, &Took::wall);
  state.counters["open_cpu_ms"] = median_cpu(o_took);
  state.counters["floor_cpu_ms"] = median_cpu(f_took);
  state.counters["open_user_ms"] = mean(o_took, &Took::user);
  state.counters["open_kernel_ms"] = mean(o_took, &Took::kernel);
  state.counters["floor_user_ms"] = mean(f_took, &Took::user);
  state.counters["floor_kernel_ms"] = mean(f_took, &Took::kernel);
}
BENCHMARK(BM_OpenBesideItsFloor)->Unit(benchmark::kMillisecond)->Apply(rounds);

// A one-clip commit and both floors of its protocol, measured in turns: each
// round times one of each in an order that rotates through all six, so that
// the three meet the same state of the machine and of the disk and each ratio
// is taken within its round. Every block of rounds starts in fresh folders of
// the same shape (a copy of an untouched package beside two new floor
// folders), so that no side runs in a folder whose inode group it churned for
// longer than the others did theirs. An operation's time is the thread's CPU
// time, user and kernel, and its wall time. The counters give the median of
// the per-round ratios with their 25th and 75th percentiles, and the median
// CPU time of each operation in ms. QOR_BENCH_ROUNDS (default 120) and
// QOR_BENCH_BLOCK (rounds per block, default 12) set the sizes.
void BM_CommitBesideItsFloors(benchmark::State& state) {
  const char* block_env = std::getenv("QOR_BENCH_BLOCK");
  const int per_block = block_env ? std::max(1, std::atoi(block_env)) : 12;
  std::optional<package::Package> pkg;
  std::unique_ptr<ProtocolFloor> floor, gated;
  std::vector<int> revs;
  int rev = 0, block = 0;
  long round = 0;
  auto commit = [&] {
    revs[rev % kClips] = rev;
    auto request = snapshot(revs);  // the writer's encoding is not the commit's work
    return timed([&] {
      if (!pkg->append("intents.jsonl", qor_json::Value(qor_json::Object{{"op", qor_json::Value("clip.edit")}})))
        std::abort();
      auto r = pkg->try_commit_with_horizon(request, pkg->heads(), {});
      if (!r || !r->written) std::abort();
    });
  };
  std::vector<Took> c_took, f_took, g_took;
  for (auto _ : state) {
    if (round % per_block == 0) {
      state.PauseTiming();
      const fs::path at = bench_dir() / "rounds" / std::to_string(block++);
      fs::create_directories(at);
      fs::copy(pristine_path(), at / "bench.qorproject", fs::copy_options::recursive);
      pkg.reset();
      auto opened = package::Package::open(at / "bench.qorproject", opts());
      if (!opened) std::abort();
      pkg.emplace(std::move(*opened));
      revs.assign(kClips, 0);
      rev = 1;
      (void)commit();  // the first commit after an open hashes every file: not a round
      ++rev;
      floor = std::make_unique<ProtocolFloor>(at / "floor", false);
      gated = std::make_unique<ProtocolFloor>(at / "gated-floor", true);
      floor->step();
      gated->step();
      state.ResumeTiming();
    }
    // The six orders of commit (0), floor (1) and floor with the gate (2).
    static constexpr int kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
    for (int op : kOrders[round % 6]) {
      if (op == 0) c_took.push_back(commit()), ++rev;
      else if (op == 1) f_took.push_back(timed([&] { floor->step(); }));
      else g_took.push_back(timed([&] { gated->step(); }));
    }
    ++round;
  }
  pkg.reset();
  put_ratios(state, "cpu/floor", c_took, f_took, &Took::cpu);
  put_ratios(state, "cpu/gated", c_took, g_took, &Took::cpu);
  put_ratios(state, "wall/floor", c_took, f_took, &Took::wall);
  put_ratios(state, "wall/gated", c_took, g_took, &Took::wall);
  // The kernel's share, as the thread's accounting splits it.
  state.counters["commit_user_ms"] = mean(c_took, &Took::user);
  state.counters["commit_kernel_ms"] = mean(c_took, &Took::kernel);
  state.counters["floor_user_ms"] = mean(f_took, &Took::user);
  state.counters["floor_kernel_ms"] = mean(f_took, &Took::kernel);
  state.counters["gated_user_ms"] = mean(g_took, &Took::user);
  state.counters["gated_kernel_ms"] = mean(g_took, &Took::kernel);
  state.counters["commit_cpu_ms"] = median_cpu(c_took);
  state.counters["floor_cpu_ms"] = median_cpu(f_took);
  state.counters["gated_cpu_ms"] = median_cpu(g_took);
}
BENCHMARK(BM_CommitBesideItsFloors)->Unit(benchmark::kMillisecond)->Apply(rounds);

#ifdef QOR_HAVE_SQLITE
// The same change as one SQLite transaction: a journal row and one clip row.
void BM_SqliteFullSync(benchmark::State& state) {
  fs::path db = bench_dir() / "bench.sqlite";
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) std::abort();
  auto exec = [&](const std::string& sql) {
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  };
  exec("PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE;");
  exec("CREATE TABLE IF NOT EXISTS files(path TEXT PRIMARY KEY, body BLOB); CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY, line TEXT);");
  exec("BEGIN");
  for (int i = 0; i < kClips; ++i) exec("INSERT OR REPLACE INTO files VALUES('clips/c" + std::to_string(i) + ".json','" + clip_body(i, 0) + "')");
  for (int i = 0; i < kJournal; ++i) exec("INSERT INTO journal(line) VALUES('{\"op\":\"clip.edit\"}')");
  exec("COMMIT");
  int rev = 1;
  for (auto _ : state) {
    exec("BEGIN");
    exec("INSERT INTO journal(line) VALUES('{\"op\":\"clip.edit\"}')");
    exec("UPDATE files SET body='" + clip_body(rev % kClips, rev) + "' WHERE path='clips/c" + std::to_string(rev % kClips) + ".json'");
    exec("COMMIT");
    ++rev;
  }
  sqlite3_close(h);
}
BENCHMARK(BM_SqliteFullSync)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

}  // namespace

BENCHMARK_MAIN();
