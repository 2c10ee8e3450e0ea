// The package writer's journal appends, commits under a stream of edits, and
// open with replay, each beside the floor of the same work done bare.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "qor_engine_core/base/line.hpp"
#include "qor_engine_core/persistence/writer/writer_state.hpp"
#include "qor_json/read.hpp"
#include "qor_model/apply/apply.hpp"
#include "qor_model/journal/document.hpp"
#include "../tests/writer_song.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = qor_engine_core::writer;
using qor_model::journal::Logged;

/// This run's folder, removed at exit whichever benchmarks made packages in it.
struct BenchDir {
  fs::path path;
  BenchDir() = default;
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};
BenchDir g_writer_bench_dir;

fs::path bench_dir() {
  if (g_writer_bench_dir.path.empty()) {
    auto p = fs::temp_directory_path() / ("qor-writer-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    g_writer_bench_dir.path = p;
  }
  return g_writer_bench_dir.path;
}

/// A writer on this thread with a fresh package, and the document it edits.
struct Rig {
  std::unique_ptr<w::Writer> writer;
  qor_model::journal::Document doc;
  qor_model::apply::BlobSet known;
  qor_model::arrangement::ArrangementRefs refs;
  std::uint64_t n = 0;

  explicit Rig(const std::string& name) {
    const fs::path p = bench_dir() / name;
    fs::remove_all(p);
    writer = std::make_unique<w::Writer>(w::WriterConfig{}, [](std::any) {});
    w::msg::Create c{p, {}, wtest::song(), 1, 0};
    auto r = writer->create(c);
    if (!r) std::abort();
    doc = (*r)->document;
  }
  qor_model::journal::EntryPtr edit() {
    ++n;
    auto p = doc.prepare(Logged(wtest::tempo(60.0 + static_cast<double>(n % 180))), "user", 1, known, refs);
    if (!p) std::abort();
    return *doc.commit(std::move(*p));
  }
  void commit() {
    auto r = writer->commit_classified(doc.project, doc.seq, {}, nullptr, true);
    if (!r) std::abort();
  }
};

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

/// One journal line appended by the writer (built, numbered, written; no sync).
void BM_JournalAppend(benchmark::State& state) {
  Rig rig("append.qorproject");
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    auto e = rig.edit();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    rig.writer->append_or_hold(e);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (rig.writer->pkg().failed) state.SkipWithError("the append failed");
  state.SetItemsProcessed(state.iterations());
  percentiles(state, us);
}
BENCHMARK(BM_JournalAppend)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

/// The bytes of one such line.
std::string sample_line() {
  Rig rig("sample.qorproject");
  auto e = rig.edit();
  qor_engine_core::line::PackageBlobs blobs(*rig.writer->package());
  return *qor_engine_core::line::build_line(*e, blobs);
}

/// The same bytes with write(2) alone, and with write(2) and fdatasync.
void BM_WriteLine(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const std::string line = sample_line();
  const fs::path p = bench_dir() / (sync ? "floor-sync.jsonl" : "floor.jsonl");
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    if (sync && ::fdatasync(fd) != 0) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  percentiles(state, us);
}
BENCHMARK(BM_WriteLine)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

/// A commit after every ten edits: the commit alone is timed. By the wall
/// clock, as its floor: both wait on the disk far more than they compute.
void BM_CommitUnderEdits(benchmark::State& state) {
  Rig rig("commit.qorproject");
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10; ++i) rig.writer->append_or_hold(rig.edit());
    state.ResumeTiming();
    rig.commit();
  }
}
BENCHMARK(BM_CommitUnderEdits)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

/// The floor of that commit: its file operations as bare system calls on a
/// folder of the same shape (project.json changed, two clips kept, the
/// journal synced), with none of the writer's or the package's work. Like
/// the package store's floor it looks (lstat) at the journal name before the
/// link (a name already there is checked, never trusted) and lists the
/// journal before it prunes (a crash can leave entries no manifest names).
class CommitFloor {
 public:
  /// `rig` gives the project's bytes and a journal line of one of its edits.
  CommitFloor(Rig& rig, const std::string& name) {
    project_ = *rig.doc.project->to_json_bytes();
    const fs::path d = bench_dir() / name;
    fs::remove_all(d);
    fs::create_directories(d / "prev");
    root_ = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
    prev_ = ::openat(root_, "prev", O_RDONLY | O_DIRECTORY);
    ::close(put(root_, "project.json", project_));
    ::close(put(root_, "manifest.json", manifest_));
    log_ = ::openat(root_, "intents.jsonl", O_WRONLY | O_CREAT | O_APPEND, 0644);
    must(log_ >= 0 && ::fsync(root_) == 0);
    rig.writer->append_or_hold(rig.edit());
    std::ifstream in(rig.writer->package()->root() / "intents.jsonl");
    std::string l;
    while (std::getline(in, l)) line_ = l;
    line_ += '\n';
    must(line_.size() > 100);
  }
  ~CommitFloor() {
    for (int fd : {log_, prev_, root_}) ::close(fd);
  }
  CommitFloor(const CommitFloor&) = delete;
  CommitFloor& operator=(const CommitFloor&) = delete;

  /// Ten journal lines of an edit's size, as the commit's edits leave them.
  void add_edits() const {
    for (int i = 0; i < 10; ++i) must(::write(log_, line_.data(), line_.size()) == static_cast<ssize_t>(line_.size()));
  }
  /// One commit's system calls.
  void round() {
    ++rev_;
    const std::string kept = "k" + std::to_string(rev_);
    must(::fsync(log_) == 0);
    int tmp = put(root_, ".project.tmp", project_);
    must(::fsync(tmp) == 0);
    ::close(tmp);
    struct stat st{};
    must(::fstatat(prev_, kept.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0);
    must(::linkat(root_, "project.json", prev_, kept.c_str(), 0) == 0 && ::fsync(prev_) == 0);
    must(::linkat(root_, "manifest.json", root_, ".prev.tmp", 0) == 0);
    must(::renameat(root_, ".prev.tmp", root_, "manifest.prev.json") == 0);
    int mtmp = put(root_, ".manifest.tmp", manifest_);
    must(::fsync(root_) == 0 && ::fsync(mtmp) == 0);
    ::close(mtmp);
    must(::renameat(root_, ".project.tmp", root_, "project.json") == 0);
    must(::renameat(root_, ".manifest.tmp", root_, "manifest.json") == 0);
    must(::fsync(root_) == 0);
    must(::lseek(prev_, 0, SEEK_SET) == 0);
    for (long n; (n = ::syscall(SYS_getdents64, prev_, listing_, sizeof listing_)) != 0;) must(n > 0);
    if (rev_ > 2) must(::unlinkat(prev_, ("k" + std::to_string(rev_ - 2)).c_str(), 0) == 0);
  }

 private:
  static void must(bool ok) {
    if (!ok) std::abort();
  }
  static int put(int at, const char* name, const std::string& body) {
    int fd = ::openat(at, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    must(fd >= 0 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()));
    return fd;
  }
  std::string project_;
  std::string manifest_ = std::string(2000, 'm');
  std::string line_;
  int root_ = -1, prev_ = -1, log_ = -1;
  int rev_ = 0;
  alignas(8) char listing_[16384];
};

/// With 1, the journal is given ten lines of an edit's size before each
/// commit (untimed, as the commit's edits are), so that its sync writes what
/// the commit's sync writes; with 0 it syncs a journal that never grows.
void BM_FloorOfTheCommit(benchmark::State& state) {
  const bool edits = state.range(0) != 0;
  Rig rig("shape.qorproject");
  CommitFloor floor(rig, "commit-floor");
  for (auto _ : state) {
    if (edits) {
      state.PauseTiming();
      floor.add_edits();
      state.ResumeTiming();
    }
    floor.round();
  }
}
BENCHMARK(BM_FloorOfTheCommit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

/// The commit under edits and its floor taken in turns, each after its ten
/// edits, so that both meet the same disk: the disk's pace, which others
/// share, moves within seconds, and two benchmarks run one after the other
/// compare two different disks. The time is the commit's mean; "floor_ms"
/// the floor's in the same turns; "ratio" the ratio of their medians (a
/// stall of the shared disk lands in one of the two, and would weigh in a
/// mean as the disk's, not the commit's), "ratio_mean" that of their means
/// and "ratio_p50" the median of the turns' own ratios. The order within a
/// turn alternates, so that neither always follows the other.
void BM_CommitBesideItsFloor(benchmark::State& state) {
  Rig rig("paired.qorproject");
  Rig shape("paired-shape.qorproject");
  CommitFloor floor(shape, "paired-floor");
  double commit_s = 0, floor_s = 0;
  std::vector<double> ratios, commits, floors;
  bool floor_first = false;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) rig.writer->append_or_hold(rig.edit());
    floor.add_edits();
    auto time = [](auto&& f) {
      const auto t0 = Clock::now();
      f();
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double f = 0, c = 0;
    if (floor_first) f = time([&] { floor.round(); });
    c = time([&] { rig.commit(); });
    if (!floor_first) f = time([&] { floor.round(); });
    floor_first = !floor_first;
    commit_s += c;
    floor_s += f;
    ratios.push_back(c / f);
    commits.push_back(c);
    floors.push_back(f);
    state.SetIterationTime(c);
  }
  if (ratios.empty()) return;
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const auto n = static_cast<double>(ratios.size());
  state.counters["floor_ms"] = floor_s / n * 1e3;
  state.counters["commit_p50_ms"] = median(commits) * 1e3;
  state.counters["floor_p50_ms"] = median(floors) * 1e3;
  state.counters["ratio"] = median(commits) / median(floors);
  state.counters["ratio_mean"] = commit_s / floor_s;
  state.counters["ratio_p50"] = median(ratios);
}
BENCHMARK(BM_CommitBesideItsFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();

/// A round of stored values as the writer carries out the data puts queued
/// together: N new values of a few bytes put into the data store in one call
/// (each file written and synced, then all renamed, then the folder synced).
/// Timed by the wall clock: a round waits on the disk, hardly on the CPU.
void BM_PutRound(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Rig rig("puts.qorproject");
  std::uint64_t n = 0;
  std::vector<std::string> values(count);
  std::vector<std::string_view> views(count);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < count; ++i) {
      values[i] = "{\"n\":" + std::to_string(++n) + "}";
      views[i] = values[i];
    }
    state.ResumeTiming();
    const auto out = rig.writer->package()->put_blobs(qor_package::package::BlobDir::Data, views, "json");
    if (!std::all_of(out.begin(), out.end(), [](const auto& o) { return o && o->has_value(); })) {
      state.SkipWithError("a put failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_PutRound)->Arg(1)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

/// The floor of that round: its durable steps as bare system calls (each
/// file created, written and synced, then each renamed into place, then the
/// folder synced once), with none of the package's work.
void BM_FloorOfThePutRound(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path d = bench_dir() / "put-floor";
  fs::remove_all(d);
  fs::create_directories(d);
  const int dir = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) std::abort();
  std::uint64_t n = 0;
  std::vector<std::string> values(count), temps(count), names(count);
  std::vector<int> fds(count);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < count; ++i) {
      values[i] = "{\"n\":" + std::to_string(++n) + "}";
      temps[i] = ".v" + std::to_string(n) + ".tmp";
      names[i] = "v" + std::to_string(n) + ".json";
    }
    state.ResumeTiming();
    for (std::size_t i = 0; i < count; ++i) {
      fds[i] = ::openat(dir, temps[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fds[i] < 0 || ::write(fds[i], values[i].data(), values[i].size()) != static_cast<ssize_t>(values[i].size()))
        std::abort();
    }
    for (const int fd : fds)
      if (::fsync(fd) != 0) std::abort();
    for (std::size_t i = 0; i < count; ++i) {
      ::close(fds[i]);
      if (::renameat(dir, temps[i].c_str(), dir, names[i].c_str()) != 0) std::abort();
    }
    if (::fsync(dir) != 0) std::abort();
  }
  ::close(dir);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_FloorOfThePutRound)->Arg(1)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

/// The floor of 16 stored values in flight, each answered once durable, as
/// bare system calls in a closed loop: the values free are created, written
/// (their write-back started) and synced, then renamed into place; the
/// folder's sync that makes them durable frees them again. Arg 0: that sync
/// ends each round, which takes every free value, as a writer doing all on
/// one thread at best would; arg 1: it runs on a second thread (one sync for
/// the rounds waiting) while the next round, of at most half the values, is
/// written, as a writer with a thread for the folder's syncs would. Items are
/// values made durable.
void BM_FloorOfSixteenInFlight(benchmark::State& state) {
  const bool beside = state.range(0) == 1;
  const fs::path d = bench_dir() / (beside ? "floor-16-beside" : "floor-16");
  fs::remove_all(d);
  fs::create_directories(d);
  const int dir = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) std::abort();
  constexpr int kInFlight = 16, kValues = 2000;
  std::mutex mu;
  std::condition_variable cv;
  int free = kInFlight, owed = 0;  // values free to write; values renamed, their sync owed
  bool stop = false;
  std::uint64_t n = 0;
  std::thread syncer;
  if (beside) {
    syncer = std::thread([&] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return stop || owed > 0; });
        if (owed == 0) return;
        const int taken = std::exchange(owed, 0);
        lk.unlock();
        if (::fsync(dir) != 0) std::abort();
        lk.lock();
        free += taken;
        cv.notify_all();
      }
    });
  }
  std::vector<int> fds;
  std::vector<std::string> temps, names;
  for (auto _ : state) {
    int stored = 0;
    while (stored < kValues) {
      int take;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return free > 0; });
        take = std::min(free, beside ? kInFlight / 2 : kInFlight);
        free -= take;
      }
      fds.assign(static_cast<std::size_t>(take), -1);
      temps.assign(static_cast<std::size_t>(take), {});
      names.assign(static_cast<std::size_t>(take), {});
      for (int i = 0; i < take; ++i) {
        const std::string v = "{\"n\":" + std::to_string(++n) + "}";
        temps[i] = ".v" + std::to_string(n) + ".tmp";
        names[i] = "v" + std::to_string(n) + ".json";
        fds[i] = ::openat(dir, temps[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fds[i] < 0 || ::write(fds[i], v.data(), v.size()) != static_cast<ssize_t>(v.size())) std::abort();
        (void)::sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
      }
      for (const int fd : fds)
        if (::fsync(fd) != 0) std::abort();
      for (int i = 0; i < take; ++i) {
        ::close(fds[i]);
        if (::renameat(dir, temps[i].c_str(), dir, names[i].c_str()) != 0) std::abort();
      }
      stored += take;
      if (!beside) {
        if (::fsync(dir) != 0) std::abort();
        std::lock_guard lk(mu);
        free += take;
      } else {
        std::lock_guard lk(mu);
        owed += take;
        cv.notify_all();
      }
    }
    // The values still owed are settled before the next iteration counts.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return free == kInFlight; });
  }
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  if (syncer.joinable()) syncer.join();
  ::close(dir);
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_FloorOfSixteenInFlight)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kLines = 10000;

/// A package whose journal holds 10,000 uncommitted edits over its first commit.
const fs::path& replay_package() {
  static const fs::path p = [] {
    Rig rig("replay.qorproject");
    for (int i = 0; i < kLines; ++i) rig.writer->append_or_hold(rig.edit());
    if (rig.writer->pkg().failed || rig.writer->package()->sync_logs().has_value() == false) std::abort();
    auto root = rig.writer->package()->root();
    rig.writer.reset();
    return root;
  }();
  return p;
}

/// Open with the replay of every line.
void BM_OpenReplay10k(benchmark::State& state) {
  const fs::path& p = replay_package();
  for (auto _ : state) {
    w::Writer writer(w::WriterConfig{}, [](std::any) {});
    auto r = writer.open(p);
    if (!r || (*r)->document.seq != kLines) {
      state.SkipWithError("the open failed");
      break;
    }
    benchmark::DoNotOptimize(r);
    writer.pkg().package.reset();  // no sync at release: the package is read back unchanged
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_OpenReplay10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/// The package store's share of that open, alone: the same package opened as
/// the writer opens it (the journal read, hashed and held as parsed lines)
/// and released, with nothing decoded or replayed.
void BM_PackageOpenRelease10k(benchmark::State& state) {
  const fs::path& p = replay_package();
  const w::Writer writer(w::WriterConfig{}, [](std::any) {});
  for (auto _ : state) {
    auto pkg = qor_package::package::Package::open(p, writer.options());
    if (!pkg || pkg->log("intents.jsonl") == nullptr) {
      state.SkipWithError("the package open failed");
      break;
    }
    benchmark::DoNotOptimize(pkg);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_PackageOpenRelease10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/// The floor: reading the same journal and parsing its lines, nothing else.
void BM_ParseLines10k(benchmark::State& state) {
  const fs::path& p = replay_package();
  for (auto _ : state) {
    int fd = ::open((p / "intents.jsonl").c_str(), O_RDONLY);
    std::string bytes;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t start = 0, count = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != '\n') continue;
      auto v = qor_json::parse(std::string_view(bytes).substr(start, i - start));
      benchmark::DoNotOptimize(v);
      count += v.has_value();
      start = i + 1;
    }
    if (count != kLines) state.SkipWithError("the lines did not parse");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ParseLines10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
