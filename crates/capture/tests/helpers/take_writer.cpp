// Records a take the way the capture thread does, until it is killed:
// take_writer <temporary path> <boot session>. Writes the sidecar, then
// appends blocks of a known pattern with a checkpoint every few blocks, and
// says "ready" on standard output after the first checkpoint.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qor_capture/journal.hpp"
#include "qor_capture/recover.hpp"
#include "qor_capture/wav.hpp"

namespace {

// The pattern the tests check: exact in 16-bit PCM.
float pattern(std::uint64_t frame, unsigned ch) {
  return static_cast<float>(static_cast<int>((frame * 7 + ch * 13) % 2000) - 1000) / 1024.0f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path tmp = argv[1];
  using namespace qor_capture;
  const wav::WavFormat f{48000, 2, wav::SampleFormat::Pcm16};
  auto w = wav::WavWriter::create_logged(tmp, f);
  if (!w) return 3;
  w->set_prealloc_step(1 << 20);
  journal::Sidecar sc;
  sc.take_id = "take-kill";
  sc.created_at = "kill";
  sc.rate = f.rate;
  sc.channels = f.channels;
  sc.bit_depth = 16;
  sc.core_pid = static_cast<std::uint64_t>(::getpid());
  sc.boot_session = argv[2];
  sc.volume = recover::volume_identity(wav::parent_dir(tmp));
  if (!journal::write_sidecar(tmp.string() + ".json", sc)) return 4;
  std::vector<float> block(480 * 2);
  std::uint64_t frame = 0;
  for (unsigned n = 0;; ++n) {
    for (std::size_t i = 0; i < 480; ++i) {
      for (unsigned c = 0; c < 2; ++c) block[i * 2 + c] = pattern(frame + i, c);
    }
    if (!w->append(block)) return 5;
    frame += 480;
    if (n % 4 == 3) {
      if (!w->checkpoint()) return 6;
      if (n == 3) {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
      }
    }
  }
}
