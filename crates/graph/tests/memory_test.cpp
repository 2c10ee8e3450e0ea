// Scratch memory, the graveyard, and the seeded hash.
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <string>

#include "fixture.hpp"

namespace qor_graph::test {
namespace {

// The process's mapped address space (VmSize), in bytes.
rlim_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  }
  return 0;
}

TEST(Scratch, ZeroFillKeepsTheZeroedMappingAndAValueFillsEveryFloat) {
  auto z = schedule::Scratch::wired(10000, 0.0f);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->size(), 10000u);
  for (std::size_t i = 0; i < z->size(); ++i) ASSERT_EQ(std::bit_cast<std::uint32_t>(z->data()[i]), 0u);
  auto f = schedule::Scratch::wired(5000, 0.25f);
  ASSERT_TRUE(f);
  for (std::size_t i = 0; i < f->size(); ++i) ASSERT_EQ(f->data()[i], 0.25f);
  EXPECT_TRUE(schedule::Scratch::wired(0, 1.0f));
}

TEST(Scratch, ARefusedLockLeavesTheMemoryUsableAndARefusedMappingIsAnError) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_MEMLOCK, &none), 0);
  auto s = schedule::Scratch::wired(3000, 0.5f);
  ::setrlimit(RLIMIT_MEMLOCK, &old);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->is_locked());
  EXPECT_EQ(s->data()[2999], 0.5f);

  rlimit as{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &as), 0);
  // The limit sits 1 GiB above what the process has mapped (a sanitizer's
  // shadow can already pass 1 TiB), so the runtime's own small mappings in
  // that window still succeed and only the 16 TiB request is refused.
  rlimit small = as;
  small.rlim_cur = std::max<rlim_t>(1ull << 40, mapped_bytes() + (1ull << 30));
  if (as.rlim_max != RLIM_INFINITY && as.rlim_max < small.rlim_cur) GTEST_SKIP() << "address space limit too low";
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &small), 0);
  auto huge = schedule::Scratch::wired(std::size_t{1} << 42, 0.0f);  // 16 TiB
  ::setrlimit(RLIMIT_AS, &as);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message().rfind("qor-graph scratch: mmap of ", 0), 0u) << huge.error().message();
}

TEST(Graveyard, HasRoomAndNoEntries) {
  auto g = schedule::graveyard(1000);
  EXPECT_TRUE(g.empty());
  EXPECT_GE(g.capacity(), 1000u);
}

TEST(FxHash, SeededFoldsTellKeysApart) {
  const fxhash::FxBuild h;
  const auto node = schedule::StateKey::of_node(N(5, 1));
  const auto pdc = schedule::StateKey::pdc(N(5, 1), 0);
  EXPECT_NE(h.hash_one(node), h.hash_one(pdc));
  EXPECT_NE(h.hash_one(schedule::StateKey::pdc(N(5, 1), 1)), h.hash_one(pdc));
  EXPECT_NE(h.hash_one(N(5, 1)), h.hash_one(N(5, 2)));
  EXPECT_EQ(h.hash_one(N(5, 1)), fxhash::FxBuild{}.hash_one(N(5, 1)));
  // The documented fold: fold(fold(fold(k0 ^ lo) ^ hi) ^ role).
  const auto seed = fxhash::process_seed();
  const std::uint64_t m = seed.k1 | 1;
  auto fold = [m](std::uint64_t x) {
    const unsigned __int128 p = static_cast<unsigned __int128>(x) * m;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
  };
  EXPECT_EQ(h.hash_one(NodeId{Uuid{7, 9}, Role{3}}), fold(fold(fold(seed.k0 ^ 9) ^ 7) ^ 3));
}

}  // namespace
}  // namespace qor_graph::test
