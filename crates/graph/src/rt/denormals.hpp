#pragma once
// Flush-to-zero for the length of one block: denormal products in long
// decays would otherwise cost a hundred cycles each.

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace qor_graph::rt::detail {

class FlushToZero {
 public:
  FlushToZero() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | kFtzDaz);
#elif defined(__aarch64__)
    std::uint64_t v;
    asm volatile("mrs %0, fpcr" : "=r"(v));
    saved_ = v;
    v |= std::uint64_t{1} << 24;
    asm volatile("msr fpcr, %0" : : "r"(v));
#endif
  }
  ~FlushToZero() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(static_cast<unsigned>(saved_));
#elif defined(__aarch64__)
    std::uint64_t v = saved_;
    asm volatile("msr fpcr, %0" : : "r"(v));
#endif
  }
  FlushToZero(const FlushToZero&) = delete;
  FlushToZero& operator=(const FlushToZero&) = delete;

 private:
  /// MXCSR: flush-to-zero (bit 15) and denormals-are-zero (bit 6).
  static constexpr unsigned kFtzDaz = 0x8040;
  std::uint64_t saved_ = 0;
};

}  // namespace qor_graph::rt::detail
