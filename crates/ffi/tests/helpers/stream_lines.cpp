// Writes 200 lines from each of two threads to standard output, each line
// "<tag>:<n>:<tag letters>" of at most 1023 bytes, so that a test can check
// that lines of several processes sharing one pipe never interleave.
#include <string>
#include <thread>

#include "qor_ffi/console.hpp"

int main(int argc, char** argv) {
  std::string tag = argc > 1 ? argv[1] : "z";
  auto run = [&](int base) {
    for (int i = 0; i < 200; ++i) {
      std::size_t len = 1 + static_cast<std::size_t>((i * 37 + base) % 1000);
      qor_ffi::console::out("{}:{}:{}", tag, base + i, std::string(len, tag[0]));
    }
  };
  std::thread t(run, 1000);
  run(0);
  t.join();
  return 0;
}
