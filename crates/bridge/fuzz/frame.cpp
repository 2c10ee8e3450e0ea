// Feeds arbitrary bytes to both decoders in arbitrary cuts; every delivered
// frame is re-encoded and must decode to itself, and its meta goes through
// the engine's check and the correlation readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "qor_bridge/codec/messages.hpp"

using namespace qor_bridge::codec;

namespace {

void run(std::span<const std::byte> in, Direction dir, std::size_t cut) {
  Decoder d(dir);
  std::vector<Frame> frames;
  const auto sink = [&](Frame&& f) { frames.push_back(std::move(f)); };
  // Small caps on what the admission hook lets through keep memory bounded.
  const auto admit = [](const FrameHeader& h) { return h.blob_len <= (1u << 20); };
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), cut);
    if (!d.feed_admitting(in.first(n), admit, sink)) break;
    in = in.subspan(n);
  }
  if (d.error()) (void)d.oversized_header();
  for (const auto& f : frames) {
    (void)check_to_core(f);
    (void)corr_of_meta(f.meta);
    std::string m = f.meta;
    (void)with_corr(m, "fz.1");
    const auto again = encode(f.kind, f.flags, f.id, f.meta, f.blob);
    Decoder e(dir);
    int delivered = 0;
    if (!e.feed(again, [&](Frame&& g) {
          ++delivered;
          if (g.kind != f.kind || g.flags != f.flags || g.id != f.id || g.meta != f.meta || g.blob != f.blob)
            std::abort();
        }) ||
        delivered != 1)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = 1 + data[0] % 64;
  const auto in = std::as_bytes(std::span(data + 1, size - 1));
  run(in, Direction::Requests, cut);
  run(in, Direction::RepliesAndEvents, cut);
  return 0;
}
