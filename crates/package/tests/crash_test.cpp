// Crash safety: a fault at every durable operation of a commit and of an
// open that heals, both as a failed operation and as the end of the process,
// must leave a package that opens to the previous or the new generation,
// whole. Plus a kill -9 loop against a child that commits without pause.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

// What the commits run under: an undo horizon of 2 makes the commit under
// test rewrite the journal (5 lines, cut back to 2); `damaged` starts from a
// package that already holds damage the commit must not trust: wrong files
// under the commit journal names the commit needs, and a broken line in the
// journal's uncommitted tail.
struct Setting {
  const char* name;
  std::uint64_t horizon;
  bool damaged;
};

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

OpenOptions options_for(const Setting& s, io::Io io = {}) {
  auto o = options(std::move(io));
  o.undo_horizon = s.horizon;
  o.allow_short_horizon = s.horizon < 11;
  return o;
}

// A package at the old generation, with three journal lines committed.
void make_base(const fs::path& at, const Setting& s) {
  auto p = Package::create(at, options_for(s), files_of(kOld));
  ASSERT_TRUE(p) << p.error().message();
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(p->append("intents.jsonl", line("op", i)));
  ASSERT_TRUE(p->try_commit_with_horizon(files_of(kOld), p->heads(), {}));
  if (!s.damaged) return;
  const auto& m = p->manifest();
  const std::string project = m.files.at("project.json").sha256;
  spit(at / ".commit/prev" / project, std::string(kOld.project.size(), 'x'));
  const auto& journal = m.logs.at("intents.jsonl");
  spit(at / ".commit/prev" / ("log-" + journal.sha256), slurp(at / "intents.jsonl").substr(0, journal.size / 2));
  std::ofstream(at / "intents.jsonl", std::ios::app) << "garbage\n";
}

// The commit under test: from the old generation to the new one.
std::string run_commit(Package& p) {
  for (std::uint64_t i = 4; i <= 5; ++i)
    if (!p.append("intents.jsonl", line("op", i))) return "append";
  auto r = p.try_commit_with_horizon(files_of(kNew), p.heads(), {});
  return r ? "" : "commit";
}

// The journal's committed lines as the package holds them, each with its line feed.
std::string committed_journal(const Package& p) {
  const log::Log* l = p.log("intents.jsonl");
  auto e = p.manifest().logs.find("intents.jsonl");
  if (l == nullptr || e == p.manifest().logs.end()) return "?";
  std::string out;
  for (const auto& text : l->lines_from(0)) {
    auto seq = log::header(text);
    if (seq && *seq && **seq <= e->second.last_seq) out += text + "\n";
  }
  return out;
}

// The committed journal bytes of each generation, as a run without faults wrote them.
using Journals = std::map<const Gen*, std::string>;

// Which generation an opened package holds, whole and byte for byte.
std::expected<const Gen*, std::string> generation_of(const Package& p, const Journals& journals) {
  auto proj = p.read("project.json");
  if (!proj) return std::unexpected("project.json: " + proj.error().message());
  const Gen* g = *proj == kOld.project ? &kOld : *proj == kNew.project ? &kNew : nullptr;
  if (g == nullptr) return std::unexpected("project.json holds neither generation: " + *proj);
  std::map<std::string, std::string> clips;
  for (const auto& [path, e] : p.manifest().files)
    if (path.starts_with("clips/")) {
      auto b = p.read(path);
      if (!b) return std::unexpected(path + ": " + b.error().message());
      clips[path] = *b;
    }
  if (clips != g->clips) return std::unexpected("the clips do not match the generation of project.json");
  auto entry = p.manifest().logs.find("intents.jsonl");
  if (entry == p.manifest().logs.end() || entry->second.last_seq != g->journal_last)
    return std::unexpected("journal not at its generation");
  if (committed_journal(p) != journals.at(g)) return std::unexpected("the journal's committed lines differ: " + committed_journal(p));
  return g;
}

// Opens the package as a reader, then as a writer (healing it), and checks
// both see the same generation whole; gives which, and proves the package
// still commits.
std::optional<std::string> check_whole(const fs::path& at, const Setting& s, const Journals& journals) {
  const Gen* read = nullptr;
  {
    auto r = Package::open_reader(at, options_for(s));
    if (!r) return "open_reader: " + r.error().message();
    if (const auto* why = std::get_if<package::Recovery>(&r->mode())) return "a reader in recovery: " + why->why;
    auto g = generation_of(*r, journals);
    if (!g) return "reader: " + g.error();
    read = *g;
  }
  auto p = Package::open(at, options_for(s));
  if (!p) return "open: " + p.error().message();
  if (const auto* why = std::get_if<package::Recovery>(&p->mode())) return "a writer in recovery: " + why->why;
  auto g = generation_of(*p, journals);
  if (!g) return "writer: " + g.error();
  if (*g != read) return "the writer opens another generation than the reader";
  if (slurp(at / "project.json") != (*g)->project) return "project.json is not back at its place";
  auto again = p->try_commit_with_horizon(project("c"), p->heads(), {});
  if (!again) return "a later commit fails";
  return std::optional<std::string>(*g == &kOld ? "old" : "new");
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

class Crash : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    base = s.pkg("base.qorproject");
    make_base(base, GetParam());
    ASSERT_FALSE(HasFatalFailure());
    at = s.pkg("work.qorproject");
    // The journal bytes each generation commits, from a commit without faults.
    auto old_entry = manifest::Manifest::from_bytes(slurp(base / "manifest.json"))->logs.at("intents.jsonl");
    journals[&kOld] = slurp(base / "intents.jsonl").substr(0, old_entry.size);
    fresh(base);
    auto p = Package::open(at, opts());
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_EQ(run_commit(*p), "");
    ASSERT_EQ(p->manifest().logs.at("intents.jsonl").first_seq, GetParam().horizon == 2 ? 4u : 1u);
    journals[&kNew] = committed_journal(*p);
  }
  void fresh(const fs::path& from) {
    std::error_code ec;
    fs::remove_all(at, ec);
    fs::copy(from, at, fs::copy_options::recursive);
  }
  OpenOptions opts(io::Io io = {}) const { return options_for(GetParam(), std::move(io)); }
  // The commit, with its I/O from a hooked `Io`.
  void commit_with(const fs::path& where, const io::Io& io) const {
    auto p = Package::open(where, opts(io));
    if (!p) return;
    (void)run_commit(*p);
  }
  std::optional<std::string> whole() const { return check_whole(at, GetParam(), journals); }
  Scratch s;
  fs::path base, at;
  Journals journals;
};

TEST_P(Crash, EveryFailedOperationOfACommitLeavesAWholeGeneration) {
  // The fault counts from the open on, so it covers the open's own writes too.
  auto commit = [&](const fs::path& where, const io::Io& io) { commit_with(where, io); };
  const int total = count_ops(base, at, commit);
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
    auto r = whole();
    ASSERT_TRUE(r && (*r == "old" || *r == "new")) << "fault at operation " << n << ": " << r.value_or("?");
    seen.insert(*r);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

TEST_P(Crash, TheProcessEndingAtAnyOperationOfACommitLeavesAWholeGeneration) {
  auto commit = [&](const fs::path& where, const io::Io& io) { commit_with(where, io); };
  const int total = count_ops(base, at, commit);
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
    auto r = whole();
    ASSERT_TRUE(r && (*r == "old" || *r == "new")) << "end at operation " << n << ": " << r.value_or("?");
    seen.insert(*r);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

TEST_P(Crash, EveryFaultOfAHealingOpenLeavesTheOldGenerationWhole) {
  // A commit cut at its commit point: the targets (and, compacting, the
  // journal) hold the new bytes while manifest.json still names the old
  // ones, which only the commit journal holds.
  const fs::path torn = s.pkg("torn.qorproject");
  fs::copy(base, torn, fs::copy_options::recursive);
  {
    auto io = io::Io::hooked();
    io.set_fault([](const io::Op& op) { return op.kind == io::Op::Kind::Rename && op.to.filename() == "manifest.json"; });
    auto p = Package::open(torn, opts(io));
    ASSERT_TRUE(p);
    ASSERT_EQ(run_commit(*p), "commit");
  }
  ASSERT_EQ(slurp(torn / "project.json"), kNew.project);  // out of place for manifest.json
  auto open_with = [&](const fs::path& where, const io::Io& io) { (void)Package::open(where, opts(io)); };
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
      auto r = whole();
      ASSERT_TRUE(r && *r == "old") << (end_process ? "end" : "fault") << " at operation " << n << ": " << r.value_or("?");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, Crash,
                         ::testing::Values(Setting{"plain", 1000, false}, Setting{"compacting", 2, false},
                                           Setting{"compacting_over_damage", 2, true}),
                         [](const ::testing::TestParamInfo<Setting>& i) { return std::string(i.param.name); });

// The round an opened package of the commit loop holds (0 before its first
// commit), checked whole: project.json, the one clip and every committed
// journal line are those of that round.
std::expected<std::uint64_t, std::string> loop_round(const Package& p) {
  auto e = p.manifest().logs.find("intents.jsonl");
  const std::uint64_t round = e == p.manifest().logs.end() ? 0 : e->second.last_seq;
  std::map<std::string, std::string> want;
  if (round != 0) {
    want["project.json"] = "{\"round\":" + std::to_string(round) + "}\n";
    want["clips/c" + std::to_string(round % 3) + ".json"] = std::to_string(round) + "\n";
  }
  std::map<std::string, std::string> got;
  for (const auto& [path, entry] : p.manifest().files) {
    if (path != "project.json" && !path.starts_with("clips/")) continue;
    auto b = p.read(path);
    if (!b) return std::unexpected(path + ": " + b.error().message());
    got[path] = *b;
  }
  if (got != want) return std::unexpected("the files are not those of round " + std::to_string(round));
  std::string journal;
  if (round != 0)
    for (std::uint64_t k = e->second.first_seq; k <= round; ++k) journal += "{\"seq\":" + std::to_string(k) + "}\n";
  if (round != 0 && committed_journal(p) != journal) return std::unexpected("the journal is not that of round " + std::to_string(round));
  return round;
}

// Wrong bytes under the commit journal names that the next commit needs for
// project.json and, compacting, for the journal.
void plant_journal_damage(const fs::path& at) {
  auto m = manifest::Manifest::from_bytes(slurp(at / "manifest.json"));
  if (!m) return;
  if (auto f = m->files.find("project.json"); f != m->files.end() && !fs::exists(at / ".commit/prev" / f->second.sha256))
    spit(at / ".commit/prev" / f->second.sha256, std::string(f->second.size, 'x'));
  if (auto l = m->logs.find("intents.jsonl"); l != m->logs.end()) {
    const fs::path name = at / ".commit/prev" / ("log-" + l->second.sha256);
    if (!fs::exists(name)) spit(name, slurp(at / "intents.jsonl").substr(0, l->second.size / 2));
  }
}

struct LoopSetting {
  const char* name;
  std::uint64_t horizon;
  bool damaged;  ///< damage planted before every other child
};

void PrintTo(const LoopSetting& s, std::ostream* os) { *os << s.name; }

class KillLoop : public ::testing::TestWithParam<LoopSetting> {};

TEST_P(KillLoop, AChildKilledMidCommitLeavesTheAcknowledgedOrTheInFlightGeneration) {
  Scratch s;
  const fs::path at = s.pkg();
  const std::string helper = std::string(QOR_HELPER_DIR) + "/qor_package_helper_commit_loop";
  const std::string horizon = std::to_string(GetParam().horizon);
  const Setting opened{GetParam().name, GetParam().horizon, false};
  std::uint64_t committed = 0;
  for (int round = 0; round < 30; ++round) {
    if (GetParam().damaged && round % 2 == 1) plant_journal_damage(at);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(helper.c_str(), helper.c_str(), at.c_str(), horizon.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Wait for a few finished commits, then kill at a point that drifts
    // from round to round; what the child said after that is read too.
    FILE* f = ::fdopen(out[0], "r");
    ASSERT_NE(f, nullptr);
    std::uint64_t acked = committed, begun = committed;
    // Reads one report: false at the end of the output, else whether it was a "done".
    auto next = [&]() -> std::optional<bool> {
      char word[16];
      unsigned long long seq = 0;
      if (std::fscanf(f, "%15s %llu", word, &seq) != 2) return std::nullopt;
      const bool done = std::string(word) == "done";
      (done ? acked : begun) = seq;
      return done;
    };
    for (int done = 0; done < 1 + round % 3;) {
      auto r = next();
      if (!r) break;
      done += *r ? 1 : 0;
    }
    ::usleep(static_cast<useconds_t>((round * 397) % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    while (next()) {
    }
    ::fclose(f);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own in round " << round;

    std::uint64_t seen = 0;
    {
      auto p = Package::open_reader(at, options_for(opened));
      ASSERT_TRUE(p) << p.error().message();
      ASSERT_TRUE(std::holds_alternative<package::Reader>(p->mode())) << "round " << round;
      auto r = loop_round(*p);
      ASSERT_TRUE(r) << r.error() << " (reader, round " << round << ")";
      seen = *r;
    }
    EXPECT_TRUE(seen == acked || seen == begun)
        << "round " << round << ": generation of seq " << seen << ", acknowledged " << acked << ", in flight " << begun;
    auto p = Package::open(at, options_for(opened));
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(std::holds_alternative<package::ReadWrite>(p->mode())) << "round " << round;
    auto w = loop_round(*p);
    ASSERT_TRUE(w) << w.error() << " (writer, round " << round << ")";
    EXPECT_EQ(*w, seen) << "the writer opens another generation than the reader in round " << round;
    committed = seen;
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, KillLoop,
                         ::testing::Values(LoopSetting{"plain", 1000, false}, LoopSetting{"compacting_over_damage", 2, true}),
                         [](const ::testing::TestParamInfo<LoopSetting>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qor_package
