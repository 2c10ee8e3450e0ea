// The machine lock: one holder per folder, the holder's pid for the others.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../../ffi/tests/temp_folder.hpp"
#include "qor_capture/machine.hpp"

namespace fs = std::filesystem;
using qor_capture::machine::CoreLock;

// Both holders live in this process, so the pid reported to the second is the test's own.
TEST(CoreLock, SecondHolderWaitsThenNamesTheFirst) {
  const fs::path dir = temp_folder::make("qor-lock-");
  auto first = CoreLock::acquire(dir, std::chrono::milliseconds(0));
  ASSERT_TRUE(first);
  std::ifstream in(dir / "core.lock");
  long pid = 0;
  in >> pid;
  EXPECT_EQ(pid, ::getpid());
  // Another open file description of the same file conflicts (as another process would).
  const auto t0 = std::chrono::steady_clock::now();
  auto second = CoreLock::acquire(dir, std::chrono::milliseconds(120));
  ASSERT_FALSE(second);
  // The second attempt must use up its whole 120 ms before giving up, while a wait of 0 tries
  // without waiting.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(120));
  EXPECT_TRUE(second.error().held_by_other);
  EXPECT_EQ(second.error().text(), fmt::format("pid {}", ::getpid()));
  // Assigning an error destroys the held CoreLock, which releases it, so the next acquire succeeds
  // without waiting.
  first = std::unexpected(qor_capture::machine::LockError{});  // release
  EXPECT_TRUE(CoreLock::acquire(dir, std::chrono::milliseconds(0)));
  fs::remove_all(dir);
}

TEST(CoreLock, ALinkInPlaceOfTheFileIsNotFollowed) {
  const fs::path dir = temp_folder::make("qor-lock-");
  std::ofstream(dir / "target") << "keep";
  fs::create_symlink(dir / "target", dir / "core.lock");
  // Following the link would write the pid over "keep". The refusal is not reported as another
  // holder, so a caller can tell it from a busy lock.
  auto r = CoreLock::acquire(dir, std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().held_by_other);
  std::ifstream in(dir / "target");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  fs::remove_all(dir);
}
