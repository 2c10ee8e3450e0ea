// Crash safety of export and save-as: a failure, or the end of the process,
// at any one file operation of a copy leaves the source package exactly as
// it was, and at the target either nothing (at most a temporary that its
// name marks as such and the sweep removes) or the whole copy.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "copy_fixture.hpp"
#include "qor_ffi/process.hpp"
#include "qor_package/copy.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;

// A small package: a document, a blob a committed line names and an
// uncommitted journal tail.
void make_small(const fs::path& at) {
  auto p = Package::create(at, options(), project("small"));
  ASSERT_TRUE(p) << p.error().message();
  fs::create_directories(at / "data");
  spit(at / kCommittedLine.rel(), kCommittedLine.bytes);
  ASSERT_TRUE(p->append("intents.jsonl", ref_line(1, kCommittedLine.rel())));
  ASSERT_TRUE(p->try_commit_with_horizon(project("small"), p->heads(), {}));
  ASSERT_TRUE(p->append("intents.jsonl", ref_line(2, kUnnamed.rel())));
}

std::map<std::string, std::string> without_lock(std::map<std::string, std::string> t) {
  t.erase(".lock");
  return t;
}

enum class CopyKind { Export, SaveAs };

// Runs one copy with `io`; the fault predicate counts only the copy's operations.
void run_copy(CopyKind kind, const fs::path& src, const fs::path& target, const io::Io& io, const std::function<bool(const io::Op&)>& fault) {
  auto p = Package::open(src, options(io));
  if (!p) return;
  io.set_fault(fault);
  if (kind == CopyKind::Export) (void)p->export_with(target, {});
  else (void)p->save_as_copy_until(target, std::nullopt);
  io.set_fault({});
}

// A scratch folder in memory where the machine has one: the copies sync
// every file, which on a disk makes each of the many runs slow; the
// ordering under test is the same.
class MemScratch {
 public:
  MemScratch() {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                        : fs::temp_directory_path();
    dir_ = base / ("qor-pkg-crash-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  ~MemScratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  fs::path pkg(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

class CopyCrash : public ::testing::TestWithParam<CopyKind> {
 protected:
  void SetUp() override {
    base = s.pkg("base.qorproject");
    make_small(base);
    ASSERT_FALSE(HasFatalFailure());
    src = s.pkg("src.qorproject");
    out = s.dir() / "out";
    target = out / "copy.qorproject";
    // The copy as a run without faults makes it, and how many operations it takes.
    reset();
    auto io = io::Io::hooked();
    run_copy(GetParam(), src, target, io, [&](const io::Op&) {
      ++total;
      return false;
    });
    ASSERT_TRUE(fs::exists(target / "manifest.json"));
    whole = tree(target);
    source = without_lock(tree(src));
  }
  void reset() {
    std::error_code ec;
    fs::remove_all(src, ec);
    fs::remove_all(out, ec);
    fs::copy(base, src, fs::copy_options::recursive);
    fs::create_directories(out);
  }
  // What must hold after any interrupted copy; empty when it holds.
  std::string check(bool process_ended) {
    if (without_lock(tree(src)) != source) return "the source changed";
    {
      auto p = Package::open(src, options());
      if (!p) return "the source does not open: " + p.error().message();
      for (const auto& [rel, e] : p->manifest().files)
        if (!p->read(rel)) return "the source's " + rel + " does not read";
    }
    std::vector<fs::path> temps;
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path() == target) continue;
      auto pid = package::save_as::save_as_temp_pid(e.path().filename().string());
      if (!pid) return "an unrecognised entry beside the target: " + e.path().string();
      if (!process_ended) return "a failed copy left its temporary: " + e.path().string();
      auto g = qor_guard::path::LivePathGuard::make();
      if (g && Package::check_root(e.path(), *g, false)) return "a temporary passes as a package: " + e.path().string();
      temps.push_back(e.path());
    }
    if (fs::exists(target)) {
      if (tree(target) != whole) return "the target exists but is not the whole copy";
      auto p = Package::open_reader(target, options());
      if (!p) return "the copy does not open: " + p.error().message();
    }
    // A temporary of a process that is gone is swept whatever its age; one
    // whose pid another process took meanwhile (a busy machine wraps the pid
    // space) is rightly kept as live. Liveness is judged after the sweep: a
    // pid taken between a count made before it and the sweep's own look
    // would otherwise pass for a temporary the sweep forgot.
    (void)package::save_as::sweep_save_as_temps(out);
    for (const auto& t : temps) {
      if (!fs::exists(t)) continue;
      auto pid = package::save_as::save_as_temp_pid(t.filename().string());
      if (!pid || !qor_ffi::os::pid_alive(static_cast<pid_t>(*pid))) return "the sweep did not remove every temporary";
    }
    return {};
  }
  MemScratch s;
  fs::path base, src, out, target;
  int total = 0;
  std::map<std::string, std::string> whole, source;
};

TEST_P(CopyCrash, AFailedOperationLeavesTheSourceWholeAndTheTargetWholeOrAbsent) {
  ASSERT_GT(total, 10);
  int absent = 0, present = 0;
  for (int n = 1; n <= total; ++n) {
    reset();
    int k = 0;
    auto io = io::Io::hooked();
    run_copy(GetParam(), src, target, io, [&](const io::Op&) { return ++k == n; });
    ASSERT_EQ(check(false), "") << "fault at operation " << n << " of " << total;
    (fs::exists(target) ? present : absent)++;
  }
  EXPECT_GT(absent, 0);
  EXPECT_GT(present, 0);  // the folder syncs after the rename fail with the copy in place
}

TEST_P(CopyCrash, TheProcessEndingAtAnyOperationLeavesTheSourceWholeAndTheTargetWholeOrAbsent) {
  for (int n = 1; n <= total + 1; ++n) {
    reset();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int k = 0;
      auto io = io::Io::hooked();
      run_copy(GetParam(), src, target, io, [&](const io::Op&) {
        if (++k == n) ::_exit(0);
        return false;
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(check(true), "") << "end at operation " << n << " of " << total;
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, CopyCrash, ::testing::Values(CopyKind::Export, CopyKind::SaveAs),
                         [](const auto& info) { return info.param == CopyKind::Export ? "Export" : "SaveAs"; });

}  // namespace
}  // namespace qor_package
