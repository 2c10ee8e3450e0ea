// The probe with a heap tripwire: any allocation between the start and the
// end of its run aborts it. Under a sanitizer, which owns malloc, it is the
// plain probe and the tests that rely on the tripwire skip.

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "qor_lineage_probe/probe.hpp"

#if !defined(QOR_SANITIZED)

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
bool g_armed = false;

void trip() {
  static const char message[] = "heap allocation during the probe's run\n";
  (void)!write(2, message, sizeof message - 1);
  std::abort();
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  if (g_armed) trip();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  if (g_armed) trip();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  if (g_armed) trip();
  return __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
  if (g_armed) trip();
  return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  if (g_armed) trip();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (g_armed) trip();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}

int main(int argc, char** argv) {
  g_armed = true;
  if (argc == 2 && std::strcmp(argv[1], "--allocate") == 0) {
    // Shows the tripwire is live: this must abort.
    void* p = std::malloc(16);
    asm volatile("" : : "r"(p) : "memory");
    std::free(p);
  }
  const int status = qor_lineage_probe::run_program(argc, argv);
  g_armed = false;
  return status;
}

#else

int main(int argc, char** argv) { return qor_lineage_probe::run_program(argc, argv); }

#endif
