// Crash safety: a fault at every durable operation of a commit and of an
// open that heals, both as a failed operation and as the end of the process,
// must leave a package that opens to the previous or the new generation,
// whole. Plus a kill -9 loop against a child that commits without pause.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;

// One generation's content, as the test wrote it.
struct Gen {
  std::string project;
  std::map<std::string, std::string> clips;
  std::uint64_t journal_last;
};

const Gen kOld{"{\"name\":\"a\"}\n", {{"clips/c1.json", "1\n"}, {"clips/c2.json", "2\n"}}, 3};
const Gen kNew{"{\"name\":\"b\"}\n", {{"clips/c2.json", "2x\n"}, {"clips/c3.json", "3\n"}}, 5};

TruthFiles files_of(const Gen& g) {
  TruthFiles t;
  t.bytes["project.json"] = g.project;
  for (const auto& [p, b] : g.clips) t.bytes[p] = b;
  return t;
}

// A package at the old generation, with two journal lines appended but not committed.
void make_base(const fs::path& at) {
  auto p = Package::create(at, options(), files_of(kOld));
  ASSERT_TRUE(p) << p.error().message();
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(p->append("intents.jsonl", line("op", i)));
  ASSERT_TRUE(p->try_commit_with_horizon(files_of(kOld), p->heads(), {}));
}

// The commit under test: from the old generation to the new one.
std::string run_commit(Package& p) {
  for (std::uint64_t i = 4; i <= 5; ++i)
    if (!p.append("intents.jsonl", line("op", i))) return "append";
  auto r = p.try_commit_with_horizon(files_of(kNew), p.heads(), {});
  return r ? "" : "commit";
}

// Opens the package as a writer (healing it) and checks it is one of the
// generations whole; gives which, and proves the package still commits.
std::optional<std::string> check_whole(const fs::path& at) {
  auto p = Package::open(at, options());
  if (!p) return "open: " + p.error().message();
  if (!std::holds_alternative<package::ReadWrite>(p->mode())) return "not a writer after open";
  auto proj = p->read("project.json");
  if (!proj) return "project.json: " + proj.error().message();
  const Gen* g = *proj == kOld.project ? &kOld : *proj == kNew.project ? &kNew : nullptr;
  if (g == nullptr) return "project.json holds neither generation: " + *proj;
  std::map<std::string, std::string> clips;
  for (const auto& [path, e] : p->manifest().files)
    if (path.starts_with("clips/")) {
      auto b = p->read(path);
      if (!b) return path + ": " + b.error().message();
      clips[path] = *b;
    }
  if (clips != g->clips) return "the clips do not match the generation of project.json";
  if (slurp(at / "project.json") != g->project) return "project.json is not back at its place";
  auto entry = p->manifest().logs.find("intents.jsonl");
  if (entry == p->manifest().logs.end() || entry->second.last_seq != g->journal_last) return "journal not at its generation";
  auto again = p->try_commit_with_horizon(project("c"), p->heads(), {});
  if (!again) return "a later commit fails";
  return std::optional<std::string>(g == &kOld ? "old" : "new");
}

// Counts the operations a hooked run goes through, without failing any.
template <class F>
int count_ops(const fs::path& template_dir, const fs::path& at, F&& run) {
  fs::remove_all(at);
  fs::copy(template_dir, at, fs::copy_options::recursive);
  int n = 0;
  auto io = io::Io::hooked();
  io.set_fault([&](const io::Op&) { ++n; return false; });
  run(at, io);
  return n;
}

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    base = s.pkg("base.qorproject");
    make_base(base);
    ASSERT_FALSE(HasFatalFailure());
    at = s.pkg("work.qorproject");
  }
  void fresh(const fs::path& from) {
    std::error_code ec;
    fs::remove_all(at, ec);
    fs::copy(from, at, fs::copy_options::recursive);
  }
  Scratch s;
  fs::path base, at;
};

// The commit, with its I/O from a hooked `Io`.
void commit_with(const fs::path& at, const io::Io& io) {
  auto p = Package::open(at, options(io));
  if (!p) return;
  (void)run_commit(*p);
}

TEST_F(Crash, EveryFailedOperationOfACommitLeavesAWholeGeneration) {
  // The fault counts from the open on, so it covers the open's own writes too.
  const int total = count_ops(base, at, commit_with);
  ASSERT_GT(total, 20);
  std::set<std::string> seen;
  for (int n = 1; n <= total; ++n) {
    fresh(base);
    {
      int k = 0;
      auto io = io::Io::hooked();
      io.set_fault([&](const io::Op&) { return ++k == n; });
      commit_with(at, io);
    }
    auto r = check_whole(at);
    ASSERT_TRUE(r && (*r == "old" || *r == "new")) << "fault at operation " << n << ": " << r.value_or("?");
    seen.insert(*r);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

TEST_F(Crash, TheProcessEndingAtAnyOperationOfACommitLeavesAWholeGeneration) {
  const int total = count_ops(base, at, commit_with);
  std::set<std::string> seen;
  for (int n = 1; n <= total + 1; ++n) {
    fresh(base);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int k = 0;
      auto io = io::Io::hooked();
      io.set_fault([&](const io::Op&) {
        if (++k == n) ::_exit(0);
        return false;
      });
      commit_with(at, io);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto r = check_whole(at);
    ASSERT_TRUE(r && (*r == "old" || *r == "new")) << "end at operation " << n << ": " << r.value_or("?");
    seen.insert(*r);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

// A commit cut at its commit point: the targets hold the new bytes while
// manifest.json still names the old ones, which only the journal holds.
void make_needs_heal(const fs::path& base, const fs::path& at) {
  fs::copy(base, at, fs::copy_options::recursive);
  auto io = io::Io::hooked();
  io.set_fault([](const io::Op& op) { return op.kind == io::Op::Kind::Rename && op.to.filename() == "manifest.json"; });
  auto p = Package::open(at, options(io));
  ASSERT_TRUE(p);
  ASSERT_EQ(run_commit(*p), "commit");
}

void open_with(const fs::path& at, const io::Io& io) { (void)Package::open(at, options(io)); }

TEST_F(Crash, EveryFaultOfAHealingOpenLeavesTheOldGenerationWhole) {
  const fs::path torn = s.pkg("torn.qorproject");
  make_needs_heal(base, torn);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(slurp(torn / "project.json"), kNew.project);  // out of place for manifest.json
  const int total = count_ops(torn, at, open_with);
  ASSERT_GT(total, 5);
  for (int n = 1; n <= total; ++n) {
    for (bool end_process : {false, true}) {
      fresh(torn);
      pid_t pid = end_process ? ::fork() : 0;
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int k = 0;
        auto io = io::Io::hooked();
        io.set_fault([&](const io::Op&) {
          if (++k == n && end_process) ::_exit(0);
          return k == n;
        });
        open_with(at, io);
        if (end_process) ::_exit(0);
      } else {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      }
      auto r = check_whole(at);
      ASSERT_TRUE(r && *r == "old") << (end_process ? "end" : "fault") << " at operation " << n << ": " << r.value_or("?");
    }
  }
}

TEST(KillLoop, AChildKilledMidCommitLeavesAWholeGeneration) {
  Scratch s;
  const fs::path at = s.pkg();
  const std::string helper = std::string(QOR_HELPER_DIR) + "/qor_package_helper_commit_loop";
  std::uint64_t last_reported = 0;
  for (int round = 0; round < 30; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(helper.c_str(), helper.c_str(), at.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Wait for a few finished commits, then kill at a point that drifts
    // from round to round.
    FILE* f = ::fdopen(out[0], "r");
    ASSERT_NE(f, nullptr);
    unsigned long long seq = 0;
    for (int i = 0; i < 1 + round % 3 && std::fscanf(f, "%llu", &seq) == 1; ++i) last_reported = seq;
    ::usleep(static_cast<useconds_t>((round * 397) % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::fclose(f);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own in round " << round;

    auto p = Package::open_reader(at, options());
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(std::holds_alternative<package::Reader>(p->mode())) << "round " << round;
    auto project = p->read("project.json");
    ASSERT_TRUE(project) << project.error().message();
    const std::uint64_t committed = p->manifest().logs.at("intents.jsonl").last_seq;
    EXPECT_EQ(*project, "{\"round\":" + std::to_string(committed) + "}\n") << "round " << round;
    EXPECT_GE(committed, last_reported) << "a reported commit was lost in round " << round;
    for (const auto& [path, e] : p->manifest().files) EXPECT_TRUE(p->read(path)) << path << " in round " << round;
  }
}

}  // namespace
}  // namespace qor_package
