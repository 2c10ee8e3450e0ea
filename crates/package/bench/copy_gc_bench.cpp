// The export and the garbage collection of a package of 200 clips, 64 blobs
// and a 2,000-line journal, each beside the bare file operations it cannot
// skip: the same bytes read, written and synced into a new folder for the
// export, one listing and stat of every file for the collection.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_package/package.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_package;

constexpr int kCopyClips = 200;
constexpr int kCopyBlobs = 64;
constexpr int kCopyLines = 2000;

// The scratch folder, removed when the program ends.
struct CopyBenchDir {
  fs::path path;
  CopyBenchDir() {
    const char* env = std::getenv("QOR_BENCH_DIR");
    const fs::path base = env ? fs::path(env) : fs::temp_directory_path();
    path = base / ("qor-copy-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~CopyBenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& copy_bench_dir() {
  static const CopyBenchDir d;
  return d.path;
}

package::OpenOptions copy_opts() {
  package::OpenOptions o;
  o.app_version = "1.0.0";
  o.core_version = "1.0.0";
  o.undo_horizon = 0;
  return o;
}

package::TruthFiles copy_snapshot(const std::vector<std::string>& blobs) {
  package::TruthFiles t;
  t.bytes["project.json"] = "{\"name\":\"bench\"}\n";
  for (int i = 0; i < kCopyClips; ++i)
    t.bytes["clips/c" + std::to_string(i) + ".json"] =
        "{\"id\":\"clip-" + std::to_string(i) + "\",\"notes\":[60,64,67,72],\"rev\":1}\n";
  t.blobs.insert(blobs.begin(), blobs.end());
  return t;
}

/// The package, committed once with every blob listed and the journal's lines.
const fs::path& copy_package() {
  static const fs::path p = [] {
    const fs::path at = copy_bench_dir() / "src.qorproject";
    auto pkg = package::Package::create(at, copy_opts(), copy_snapshot({}));
    if (!pkg) std::abort();
    std::vector<std::string> blobs;
    for (int i = 0; i < kCopyBlobs; ++i) {
      std::string bytes(64 * 1024, static_cast<char>('a' + i % 26));
      bytes += std::to_string(i);
      auto b = pkg->put_blob(package::BlobDir::PluginState, bytes, "bin");
      if (!b) std::abort();
      blobs.push_back(*b);
    }
    for (int i = 0; i < kCopyLines; ++i)
      if (!pkg->append("intents.jsonl", qor_json::Value(qor_json::Object{{"op", qor_json::Value("clip.edit")}}))) std::abort();
    if (!pkg->try_commit_with_horizon(copy_snapshot(blobs), pkg->heads(), {})) std::abort();
    return at;
  }();
  return p;
}

/// The export to a new folder (removed between runs, untimed).
void BM_Export(benchmark::State& state) {
  auto pkg = package::Package::open_reader(copy_package(), copy_opts());
  if (!pkg) {
    state.SkipWithError("the open failed");
    return;
  }
  const fs::path target = copy_bench_dir() / "export.qorproject";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
    auto r = pkg->export_with(target, {});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/// The export's floor: every file of the package read and written with a
/// sync into a fresh folder tree, each folder synced, nothing checked.
void BM_FloorOfTheExport(benchmark::State& state) {
  const fs::path& src = copy_package();
  std::vector<std::pair<fs::path, fs::path>> files;  // (source, relative)
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const auto rel = fs::relative(e.path(), src);
    if (rel.begin()->string() == ".cache" || rel.begin()->string() == ".commit" || rel == ".lock") continue;
    if (e.is_regular_file()) files.emplace_back(e.path(), rel);
  }
  const fs::path target = copy_bench_dir() / "floor.qorproject";
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
    std::vector<fs::path> dirs{target};
    fs::create_directory(target);
    for (const auto& [from, rel] : files) {
      const fs::path to = target / rel;
      if (!fs::exists(to.parent_path())) {
        fs::create_directories(to.parent_path());
        dirs.push_back(to.parent_path());
      }
      int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
      int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (in < 0 || out < 0) std::abort();
      for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
        if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) std::abort();
      if (::fsync(out) != 0) std::abort();
      ::close(in);
      ::close(out);
    }
    for (const auto& d : dirs) {
      int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) std::abort();
      ::close(fd);
    }
  }
}
BENCHMARK(BM_FloorOfTheExport)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/// A collection that finds every file still needed: the walk, the live set
/// and the census, with nothing to move.
void BM_Collect(benchmark::State& state) {
  copy_package();
  const fs::path at = copy_bench_dir() / "gc.qorproject";
  fs::remove_all(at);
  fs::copy(copy_package(), at, fs::copy_options::recursive);
  fs::remove(at / ".lock");
  auto pkg = package::Package::open(at, copy_opts());
  if (!pkg) {
    state.SkipWithError(pkg.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = pkg->gc_until_with({}, std::chrono::system_clock::now(), {}, {});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/// The collection's floor: every folder of the package listed and each of
/// its entries stat'ed, nothing decided.
void BM_FloorOfTheCollect(benchmark::State& state) {
  const fs::path& src = copy_package();
  std::vector<std::string> dirs;
  for (const auto& e : fs::recursive_directory_iterator(src))
    if (e.is_directory()) dirs.push_back(e.path().string());
  dirs.push_back(src.string());
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& d : dirs) {
      DIR* dir = ::opendir(d.c_str());
      if (!dir) std::abort();
      const int fd = ::dirfd(dir);
      while (const dirent* e = ::readdir(dir)) {
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
      }
      ::closedir(dir);
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FloorOfTheCollect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
