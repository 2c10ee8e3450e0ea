// The lab-hook guard of the engine starter: an engine given a lab variable
// that the test (or the suite's set-up) starting it did not ask for fails
// that test, wherever the engine lives on, and a hook asked for does not
// stand for another.
#include <gtest/gtest-spi.h>

#include "engine.hpp"

namespace lab_hook_guard_test {

using namespace engine_test;

/// The failures the guard reports while `start` runs (they are kept from
/// the test), one text each.
template <class F>
std::vector<std::string> failures_of(F&& start) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    start();
  }
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i)
    if (results.GetTestPartResult(i).failed()) out.emplace_back(results.GetTestPartResult(i).message());
  return out;
}

/// An engine given `vars` (each with a value the engine reads harmlessly)
/// that prints its version and ends: the guard judges at the start.
Options given(const std::vector<std::string>& vars) {
  Options o;
  for (const auto& v : vars) o.env.emplace_back(v, "1");
  return o;
}

/// Whether one failure was reported and it names just `vars`, in order.
bool names_just(const std::vector<std::string>& failures, const std::vector<std::string>& vars) {
  std::string names;
  for (const auto& v : vars) names += (names.empty() ? "" : ", ") + v;
  return failures.size() == 1 && failures[0].find("the engine was given " + names + " without ") != std::string::npos;
}

std::string joined(const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& f : failures) out += f + "\n";
  return out.empty() ? "no failure" : out;
}

// An engine in the test's body: the hooks asked for are matched variable by
// variable, an optional one (the respawn wait) needs none.
TEST(LabHookGuard, AnEngineInTheBodyIsJudgedByEachVariableGivenAgainstTheHooksAsked) {
  if (!kLabHooks) GTEST_SKIP() << "a build without lab hooks has no guard to judge";
  struct Row {
    const char* what;
    std::vector<std::string> asked;  // each a text as a test asks for it
    std::vector<std::string> vars;
    std::vector<std::string> unasked;
  };
  const Row rows[] = {
      {"nothing asked", {}, {"QOR_LAB_WRITER_DELAY_MS"}, {"QOR_LAB_WRITER_DELAY_MS"}},
      {"another hook asked", {"QOR_LAB_IMPORT_DELAY_MS"}, {"QOR_LAB_WRITER_DELAY_MS"}, {"QOR_LAB_WRITER_DELAY_MS"}},
      {"one of two asked",
       {"QOR_LAB_WRITER_DELAY_MS"},
       {"QOR_LAB_WRITER_DELAY_MS", "QOR_LAB_WRITER_QUEUE"},
       {"QOR_LAB_WRITER_QUEUE"}},
      {"a hook whose name holds the given one's",
       {"QOR_LAB_WRITER_DELAY_MS_X"},
       {"QOR_LAB_WRITER_DELAY_MS"},
       {"QOR_LAB_WRITER_DELAY_MS"}},
      {"that hook asked", {"QOR_LAB_WRITER_DELAY_MS"}, {"QOR_LAB_WRITER_DELAY_MS"}, {}},
      {"both asked in one text",
       {"QOR_LAB_WRITER_QUEUE and QOR_LAB_WRITER_DELAY_MS"},
       {"QOR_LAB_WRITER_DELAY_MS", "QOR_LAB_WRITER_QUEUE"},
       {}},
      {"an optional one", {}, {"QOR_LAB_HOST_RESTART_MS"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row as a test of its own: what an earlier row asked for is not asked here.
    asked_hooks().hooks.clear();
    for (const auto& a : row.asked) ASSERT_TRUE(lab_hook(a));
    const auto failures = failures_of([&] { (void)run_to_end({"--version"}, given(row.vars)); });
    if (row.unasked.empty()) {
      EXPECT_TRUE(failures.empty()) << joined(failures);
    } else {
      EXPECT_TRUE(names_just(failures, row.unasked)) << joined(failures);
    }
  }
  asked_hooks().hooks.clear();
}

// An engine started in one test and kept past it (a later test ends it):
// the test that started it fails at the start, not whenever it ends.
class LabHookGuardKept : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { kept.reset(); }
  static inline std::optional<Engine> kept;
};

TEST_F(LabHookGuardKept, AnEngineKeptPastItsTestFailsTheTestThatStartedIt) {
  if (!kLabHooks) GTEST_SKIP() << "a build without lab hooks has no guard to judge";
  const auto failures =
      failures_of([] { kept.emplace(std::vector<std::string>{"--version"}, given({"QOR_LAB_WRITER_DELAY_MS"})); });
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(names_just(failures, {"QOR_LAB_WRITER_DELAY_MS"})) << joined(failures);
}

TEST_F(LabHookGuardKept, ItsEndInALaterTestIsNoFailureOfThatTest) {
  if (!kLabHooks) GTEST_SKIP() << "a build without lab hooks has no guard to judge";
  const auto failures = failures_of([] { kept.reset(); });
  EXPECT_TRUE(failures.empty()) << joined(failures);
}

// Engines started in a suite's set-up for all its tests: judged against the
// hooks the set-up asked for, not those its tests ask.
class LabHookGuardSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kLabHooks) return;
    const Options opts = given({"QOR_LAB_WRITER_DELAY_MS"});
    unasked = failures_of([&] { unasked_engine.emplace(std::vector<std::string>{"--version"}, opts); });
    (void)lab_hook("QOR_LAB_WRITER_DELAY_MS");
    asked = failures_of([&] { asked_engine.emplace(std::vector<std::string>{"--version"}, opts); });
  }
  static void TearDownTestSuite() {
    unasked_engine.reset();
    asked_engine.reset();
  }
  static inline std::optional<Engine> unasked_engine, asked_engine;
  static inline std::vector<std::string> unasked, asked;
};

TEST_F(LabHookGuardSuite, AnEngineForTheSuiteIsJudgedByTheHooksItsSetUpAsked) {
  if (!kLabHooks) GTEST_SKIP() << "a build without lab hooks has no guard to judge";
  ASSERT_TRUE(unasked_engine.has_value() && asked_engine.has_value());
  EXPECT_TRUE(names_just(unasked, {"QOR_LAB_WRITER_DELAY_MS"})) << "not asked: " << joined(unasked);
  EXPECT_TRUE(asked.empty()) << "asked: " << joined(asked);
}

// What a suite's set-up asked for does not stand for a test of it.
TEST_F(LabHookGuardSuite, AHookTheSetUpAskedIsNotAskedByItsTests) {
  if (!kLabHooks) GTEST_SKIP() << "a build without lab hooks has no guard to judge";
  const auto failures = failures_of([] { (void)run_to_end({"--version"}, given({"QOR_LAB_WRITER_DELAY_MS"})); });
  EXPECT_TRUE(names_just(failures, {"QOR_LAB_WRITER_DELAY_MS"})) << joined(failures);
}

}  // namespace lab_hook_guard_test
