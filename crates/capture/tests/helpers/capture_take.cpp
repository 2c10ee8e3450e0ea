// Records a take through a capture thread until it is killed:
// capture_take <journal folder> <output folder>. Plays the input device's
// part itself (blocks of a known pattern into the capture rings, take 1) and
// says "ready" on standard output once a checkpoint has made more than a
// second of audio durable (the header's data size covers it).
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "qor_capture/thread.hpp"
#include "qor_graph/input.hpp"

namespace {

// The data size a checkpoint wrote into the take's header (its data chunk
// follows the JUNK and fmt chunks); 0 while none is readable.
std::uint64_t checkpointed_bytes(const std::filesystem::path& tmp) {
  std::ifstream f(tmp, std::ios::binary);
  std::array<unsigned char, 128> h{};
  f.read(reinterpret_cast<char*>(h.data()), h.size());
  const auto got = static_cast<std::size_t>(f.gcount());
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(h[at] | h[at + 1] << 8 | h[at + 2] << 16 |
                                      static_cast<std::uint32_t>(h[at + 3]) << 24);
  };
  if (got < 60) return 0;
  const std::size_t tag = 56 + u32(52);
  if (tag + 8 > got || std::memcmp(h.data() + tag, "data", 4) != 0) return 0;
  return u32(tag + 4);
}

float pattern(std::uint64_t frame, unsigned ch) {
  return static_cast<float>(static_cast<int>((frame * 7 + ch * 13) % 2000) - 1000) / 1024.0f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  namespace cap = qor_ffi::handoff::capture;
  using namespace qor_capture;
  auto ends = cap::capture_rings(1 << 16, 2, 1024);
  if (!ends) return 3;
  auto t = thread::spawn_with(std::move(ends->consumer), argv[1], "boot-kill", false);
  if (!t) return 4;
  for (;;) {
    auto r = t->try_recv();
    if (r && std::holds_alternative<thread::reply::RecoveryDone>(*r)) break;
    if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  take::TakeOptions o;
  o.output_dir = argv[2];
  o.created = "kill";
  o.boot_session = "boot-kill";
  o.rate = 48000;
  o.channels = 2;
  o.sample = wav::SampleFormat::Pcm16;
  o.take_id = 1;
  o.prealloc_step = 1 << 16;
  if (t->send(thread::command::OpenTake{o, 1}) != qor_ffi::chan::SendResult::Sent) return 5;
  // Blocks that reach the thread before the take is open are dropped, as a
  // device's are: the pattern's first frame goes only once the take is open.
  for (;;) {
    auto r = t->try_recv();
    if (r && std::holds_alternative<thread::reply::Opened>(*r)) {
      if (std::get<thread::reply::Opened>(*r).error) return 6;
      break;
    }
    if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<float> block(480 * 2);
  std::uint64_t frame = 0;
  const auto first = std::filesystem::path(argv[2]) / "take-kill-001.wav.tmp";
  bool told = false;
  for (;;) {
    while (!ends->producer.has_room(480)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (std::size_t i = 0; i < 480; ++i) {
      for (unsigned c = 0; c < 2; ++c) block[i * 2 + c] = pattern(frame + i, c);
    }
    ends->producer.write_interleaved(block.data(), 480);
    ends->producer.publish_written();
    qor_graph::input::Stamp st{1, 0, 1000 + frame, (1000 + frame) * 20833, 480, 0};
    while (!ends->producer.push_stamp(st.pack())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    frame += 480;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Pcm16, two channels: 4 bytes a frame.
    if (!told && checkpointed_bytes(first) > 48000u * 4) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
      told = true;
    }
  }
}
