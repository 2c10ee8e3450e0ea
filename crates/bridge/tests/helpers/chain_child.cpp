// A stand-in for a chain thread of the plugin-host child: opens the region
// (descriptor 3) and the status page (descriptor 4), records an operation on
// the page, then serves blocks: waits on its ring group's doorbell, doubles
// input channel c mod chIn into each output channel, adds the first parameter
// record's value, and completes the block, waking the engine's waiter.
// Arguments: maxFrames chIn chOut chainKey group blocks.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qor_bridge/region.hpp"
#include "qor_ffi/sync_cell.hpp"

using namespace qor_bridge;

int main(int argc, char** argv) {
  if (argc != 7) return 64;
  layout::Geometry g{static_cast<std::uint32_t>(std::stoul(argv[1])), static_cast<std::uint32_t>(std::stoul(argv[2])),
                     static_cast<std::uint32_t>(std::stoul(argv[3])), 16, 4, layout::kNoTap};
  const std::uint64_t key = std::stoull(argv[4]);
  const auto group = static_cast<std::uint32_t>(std::stoul(argv[5]));
  const std::uint64_t blocks = std::stoull(argv[6]);
  auto region = region::Region::open(qor_ffi::Fd(3), g, key);
  if (!region) {
    std::fprintf(stderr, "open: %s\n", region.error().text().c_str());
    return 2;
  }
  auto page = region::ChildPage::open(qor_ffi::Fd(4));
  if (!page) return 3;
  page->write_status(layout::Operation::Prepare, key, 2, "Helper Synth", 77);
  region->ring_group().store(group, std::memory_order_release);
  auto& bell = page->doorbell(group);
  std::uint64_t done = region->completed().load(std::memory_order_acquire);
  while (done < blocks) {
    const std::uint64_t rung = bell.load(std::memory_order_acquire);
    if (region->posted().load(std::memory_order_acquire) == done) {
      if (qor_ffi::bridge::sync::wait_timeout(bell, rung, timespec{5, 0})) return 4;  // the engine went quiet
      continue;
    }
    const std::uint64_t n = done + 1;
    const auto half = region->half(n);
    const auto head = half.read_head();
    std::uint32_t word = layout::kResultProcessed;
    if (head.sequence != n || !head.fits(g)) {
      word = layout::kResultNotProcessed;
      for (std::uint32_t c = 0; c < g.chOut; ++c)
        for (auto& x : half.output(c)) x = 0;
    } else {
      const float add = head.paramCount > 0 ? half.params()[0].value : 0.0f;
      for (std::uint32_t c = 0; c < g.chOut; ++c) {
        const auto out = half.output(c);
        if (g.chIn == 0) {
          for (std::uint32_t i = 0; i < head.frames; ++i) out[i] = add;
          continue;
        }
        const auto in = half.input(c % g.chIn);
        for (std::uint32_t i = 0; i < head.frames; ++i) out[i] = 2 * in[i] + add;
      }
    }
    half.write_result({n, word, 0});
    region->blocks_done().fetch_add(1, std::memory_order_relaxed);
    region->completed().store(n, std::memory_order_seq_cst);
    (void)qor_ffi::bridge::sync::wake_one(region->completed());
    done = n;
  }
  page->clear_status();
  return 0;
}
