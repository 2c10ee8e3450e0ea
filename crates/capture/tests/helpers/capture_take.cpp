// Records a take through a capture thread until it is killed:
// capture_take <journal folder> <output folder>. Plays the input device's
// part itself (blocks of a known pattern into the capture rings, take 1) and
// says "ready" on standard output once the take's first chunk has been
// checkpointed with audio in it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "qor_capture/thread.hpp"
#include "qor_graph/input.hpp"

namespace {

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
    std::error_code ec;
    // The header's data size is non-zero once a checkpoint covered audio.
    if (!told && frame > 48000 && std::filesystem::file_size(first, ec) > 80) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
      told = true;
    }
  }
}
