// ZamVerb's memory at each open of its module, measured with the C
// library's own heap figures: a program of its own, built and run where no
// sanitizer replaces the allocator (the plain build of the test command and
// the lab build), as a sanitizer's allocator does not count the heap as the
// C library does. Skipped where zam-plugins is not installed, unless the test
// command installed it.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../zam_support.hpp"
#include "qor_vst3_abi/abi.hpp"
#include "qor_vst3_shim/shim.hpp"

namespace zam_memory_test {
namespace {

namespace fs = std::filesystem;
namespace v3 = qor_vst3_abi;

using zam_support::in_child;
using zam_support::installed;
using zam_support::kRoot;

/// The bytes the process's heap hands out now.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

/// The first audio module class of an open module, made as the child makes
/// it (set up at 44.1 kHz, prepared at 48 kHz) and destroyed; false when it
/// could not be made.
bool make_and_destroy(qor_vst3_module* module) {
  char err[256] = {};
  for (int i = 0; i < qor_vst3_class_count(module); ++i) {
    qor_vst3_class_info info{};
    if (qor_vst3_class_get(module, i, &info) != 0 || std::string_view(info.category) != v3::kAudioModuleClass) continue;
    qor_vst3_plugin* p = nullptr;
    if (qor_vst3_plugin_create(module, info.cid, &p, err, sizeof err) != 0) return false;
    int ins = 0, outs = 0, events = 0;
    std::vector<std::byte> region(qor_vst3_rt_bytes(64, 64));
    const bool made = qor_vst3_plugin_buses(p, 2, 2, &ins, &outs, &events) == 0 &&
                      qor_vst3_plugin_setup_only(p, 1024, 44100.0) == 0 &&
                      qor_vst3_plugin_prepare(p, 1024, 64, 64, 0, region.data(), region.size(), 48000.0) == 0;
    qor_vst3_plugin_destroy(p);
    return made;
  }
  return false;
}

/// How much more heap is in use after `rounds` opens and closes of the
/// bundle's module (with nothing made from it), past the first round's; none
/// when the module would not open.
std::optional<std::size_t> module_rounds_keep(const fs::path& bundle, int rounds) {
  std::size_t first = 0;
  for (int i = 0; i <= rounds; ++i) {
    qor_vst3_module* module = nullptr;
    char err[256] = {};
    if (qor_vst3_module_open(bundle.c_str(), &module, err, sizeof err) != 0) return std::nullopt;
    qor_vst3_module_close(module);
    if (i == 0) first = heap_in_use();
  }
  const std::size_t now = heap_in_use();
  return now > first ? now - first : 0;
}

// ZamVerb keeps memory each time its module is opened and closed again, with
// no instance made at all: about 160 kB of heap a round that its ModuleExit
// and the unload do not give back, where ZamComp's module keeps none. Its
// instances keep nothing: 40 made and destroyed while the module stays open
// leave the heap as the first left it. So the child's growth over loads and
// removes of ZamVerb is the plug-in's own, paid at each reopen of its bundle
// after its last instance went; the host releases every instance and its
// module reference.
TEST(Zam, VerbKeepsMemoryAtEachOpenOfItsModuleAndNoneForAnInstance) {
  if (!installed("ZamVerb.vst3") || !installed("ZamComp.vst3"))
    GTEST_SKIP() << "zam-plugins is not installed in /usr/lib/vst3 (scripts/setup.sh installs it)";
  constexpr int kRounds = 40;
  constexpr std::size_t kNone = 64 * 1024;  // what a round's own bookkeeping may leave, all rounds together
  EXPECT_EQ(in_child([] {
              qor_vst3_module* module = nullptr;
              char err[256] = {};
              if (qor_vst3_module_open((kRoot / "ZamVerb.vst3").c_str(), &module, err, sizeof err) != 0) return 1;
              if (!make_and_destroy(module)) return 2;
              const std::size_t first = heap_in_use();
              for (int i = 0; i < kRounds; ++i)
                if (!make_and_destroy(module)) return 2;
              const std::size_t after = heap_in_use();
              qor_vst3_module_close(module);
              return after <= first + kNone ? 0 : 3;
            }),
            0)
      << "ZamVerb's instances keep memory while the module stays open";
  const struct {
    const char* bundle;
    bool keeps;
  } cases[] = {{"ZamVerb.vst3", true}, {"ZamComp.vst3", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bundle);
    EXPECT_EQ(in_child([&] {
                const auto kept = module_rounds_keep(kRoot / k.bundle, kRounds);
                if (!kept) return 1;
                std::printf("%s: %zu bytes kept over %d opens and closes\n", k.bundle, *kept, kRounds);
                std::fflush(stdout);
                return (k.keeps ? *kept >= kRounds * std::size_t{100 * 1024} : *kept <= kNone) ? 0 : 2;
              }),
              0);
  }
}

}  // namespace
}  // namespace zam_memory_test
