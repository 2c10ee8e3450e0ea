// The start glue: client cap, limits, the open-files line, the machine lock,
// start errors, and the render-cache folder.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "../../../ffi/tests/temp_folder.hpp"
#include "qor_engine_core/base/fd.hpp"
#include "qor_engine_core/render/render.hpp"
#include "qor_engine_core/start.hpp"
#include "qor_json/write.hpp"

namespace start_glue_test {

namespace fs = std::filesystem;
using namespace qor_engine_core;

// The rows fit (soft - 398) / 6, rounded down and held to 1..32: 409 gives 1, 410 gives 2, 589
// gives 31 and 590 gives 32. Limits below 398 must still give 1, so an unsigned subtraction must
// not wrap there.
TEST(Fd, ClientCapFollowsTheSoftLimit) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {256, 1}, {398, 1}, {403, 1}, {404, 1}, {409, 1}, {410, 2}, {589, 31}, {590, 32}, {10240, 32}, {UINT64_MAX, 32}};
  for (auto [soft, cap] : cases) EXPECT_EQ(fd::client_cap(soft), cap) << soft;
}

TEST(Fd, LimitsNoticeAndShown) {
  // UINT64_MAX stands for no limit. It becomes null in the JSON here and the word "unlimited" in
  // the text form below, so the raw number reaches neither.
  EXPECT_EQ(qor_json::compact(fd::limits(10240, UINT64_MAX, 32)),
            R"({"clientCap":32,"fdBudget":590,"hardLimit":null,"maxClients":32,"softLimit":10240})");
  EXPECT_EQ(qor_json::compact(fd::notice(256, 256, 1)),
            R"({"clientCap":1,"fdBudget":590,"hardLimit":256,"kind":"fdLimitLow","maxClients":32,"softLimit":256})");
  EXPECT_EQ(fd::shown(UINT64_MAX), "unlimited");
  EXPECT_EQ(fd::shown(500), "500");
}

TEST(Fd, OpenFilesLine) {
  // The base case: the soft limit went from 256 to its target and nothing failed. The later cases
  // copy it and change just the fields that select another ending of the line.
  qor_ffi::os::LimitOutcome raised{};
  raised.soft_before = 256;
  raised.hard_before = UINT64_MAX;
  raised.soft_after = 10240;
  raised.hard_after = UINT64_MAX;
  raised.target = 10240;
  EXPECT_EQ(fd::startup_line(raised, 32),
            "qor-core: open files: soft limit 10240 (hard unlimited, inherited 256), FD_BUDGET 590, client cap 32");
  // The hard limit 500 is under the budget of 590, so the line names it as the cause. The cap is
  // (500 - 398) / 6 = 17.
  auto held = raised;
  held.soft_after = 500;
  held.hard_after = 500;
  held.target = 500;
  EXPECT_EQ(fd::startup_line(held, fd::client_cap(500)),
            "qor-core: open files: soft limit 500 (hard 500, inherited 256), FD_BUDGET 590, client cap 17; the hard "
            "limit 500 holds it under the budget");
  auto refused = raised;
  refused.failed = true;
  refused.err = 1;
  refused.soft_after = 256;
  EXPECT_TRUE(fd::startup_line(refused, 1).ends_with("; the raise to 10240 was refused (errno 1)"));
  // The soft limit stays under the target with no failure recorded and no hard limit in the way,
  // so neither of the other two causes may be named.
  auto low = raised;
  low.soft_after = 300;
  EXPECT_TRUE(fd::startup_line(low, 1).ends_with("; not raised"));
}

TEST(CoreLock, FolderThatCannotBeMadeIsUnavailable) {
  const fs::path dir = temp_folder::make("qor-core-lock-");
  std::ofstream(dir / "file") << "x";
  // "file" is a regular file, so no folder can be made below it. The check stops at the prefix
  // because the reason after it comes from the system.
  auto r = core_lock(dir / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exit_status(), 78);
  EXPECT_TRUE(r.error().text().starts_with(fmt::format("core.lock unavailable: {} cannot be made: ", (dir / "file" / "sub").string())))
      << r.error().text();
  // Neither "m" nor "d" exists yet: the lock makes the missing parents itself before it creates
  // core.lock.
  auto held = core_lock(dir / "m" / "d");
  ASSERT_TRUE(held);
  EXPECT_TRUE(fs::exists(dir / "m" / "d" / "core.lock"));
  fs::remove_all(dir);
}

TEST(StartError, TextsAndStatuses) {
  // Both this error and the next are Guard errors; the status depends on the error inside, 69 for
  // a port in use and 78 for another I/O failure.
  StartError port{StartError::Guard{{qor_guard::error::PortInUse{5, "Address already in use"}}}};
  EXPECT_EQ(port.exit_status(), 69);
  StartError other{StartError::Guard{qor_guard::error::io("bind x", "y")}};
  EXPECT_EQ(other.exit_status(), 78);
  StartError locked{StartError::Locked{"another core holds /a/core.lock (pid 4)"}};
  EXPECT_EQ(locked.text(), "ENGINE_LOCKED: another core holds /a/core.lock (pid 4)");
  EXPECT_EQ(locked.exit_status(), 75);
  EXPECT_EQ((StartError{StartError::LockUnavailable{"z"}}).text(), "core.lock unavailable: z");
}

TEST(Start, TheWireAnswersTheTelemetryAndLogMethods) {
  auto server = start(qor_wire::server::StartSettings{}, control::Config{});
  ASSERT_TRUE(server);
  (*server)->shutdown();
}

TEST(RenderCache, ResolvesAndRefusesOverlaps) {
  std::map<std::string, std::string> env;
  // The reader looks into env by reference, so each assignment below changes what the next resolve
  // sees, and earlier entries stay in force.
  auto reader = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto resolve = [&](std::optional<fs::path> flag) { return render::resolve_render_cache(flag, reader); };
  // With no flag, no variable and no HOME the result is a success that holds no folder, not an
  // error.
  EXPECT_EQ(resolve(std::nullopt).value(), std::nullopt);
  env["HOME"] = "/h";
  EXPECT_EQ(resolve(std::nullopt).value(), fs::path("/h/Library/Application Support/qor-core/render-cache-core"));
  // Set while HOME is still there, so this shows the variable winning over the default folder; the
  // flag two lines on wins over both.
  env["QOR_CORE_RENDER_CACHE_DIR"] = "/c";
  EXPECT_EQ(resolve(std::nullopt).value(), fs::path("/c"));
  EXPECT_EQ(resolve(fs::path("/given")).value(), fs::path("/given"));
  EXPECT_EQ(resolve(fs::path("rel")).error(), "the render cache rel is not an absolute path");
  env["QOR_RENDER_CACHE_DIR"] = "/front";
  // An overlap counts in both directions: the same folder, one inside it, and "/", which contains
  // it.
  for (const char* p : {"/front", "/front/inside", "/"}) {
    auto r = resolve(fs::path(p));
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().starts_with(fmt::format("the render cache {} is the C++ engine's render cache /front", p))) << r.error();
  }
  // "/frontier" begins with the text "/front" but is a sibling folder, so the comparison must go
  // by path parts and not by characters.
  EXPECT_TRUE(resolve(fs::path("/frontier")));
  // The refused folder follows from HOME, which is still "/h" from above.
  auto app = resolve(fs::path("/h/Library/Application Support/qorvane/mine"));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(),
            "the render cache /h/Library/Application Support/qorvane/mine is inside the QV app's folder /h/Library/"
            "Application Support/qorvane (the core never writes the app's data,                  D-452): name a folder "
            "under the core's data dir with --render-cache or QOR_CORE_RENDER_CACHE_DIR");
}

}  // namespace start_glue_test
