// The realtime scope and, in the same translation unit so that any program
// that uses the scope links them, the replacements of the global operator
// new/delete that catch allocations made inside a scope. A caught allocation
// is counted and then served by malloc exactly as outside a scope.

#include "qor_ffi/alloc_guard.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace qor_ffi::alloc_guard {
namespace {

// initial-exec: the flags are read inside operator new, where a lazy TLS
// lookup (which may itself allocate) must not happen.
#define QOR_TLS [[gnu::tls_model("initial-exec")]] constinit thread_local
QOR_TLS bool t_in_realtime = false;
QOR_TLS bool t_faulted = false;
QOR_TLS bool t_primed = false;
QOR_TLS std::uint64_t t_allocs = 0;
QOR_TLS std::uint64_t t_frees = 0;
#undef QOR_TLS

constinit std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

RealtimeScope RealtimeScope::enter() noexcept {
  bool was = t_in_realtime;
  t_in_realtime = true;
  return RealtimeScope(was);
}

RealtimeScope::~RealtimeScope() {
  t_in_realtime = was_;
  if (!was_) t_faulted = false;
}

bool in_realtime() noexcept { return t_in_realtime; }
bool realtime_faulted() noexcept { return t_faulted; }

bool note_realtime_fault() noexcept {
  if (!t_in_realtime) return false;
  t_in_realtime = false;
  t_faulted = true;
  return true;
}

void prime_thread() noexcept { t_primed = true; }
bool thread_primed() noexcept { return t_primed; }

std::uint64_t thread_rt_allocations() noexcept { return t_allocs; }
std::uint64_t thread_rt_frees() noexcept { return t_frees; }
std::uint64_t process_rt_allocations() noexcept { return g_allocs.load(std::memory_order_relaxed); }

namespace detail {
inline void on_alloc() noexcept {
  if (t_in_realtime) [[unlikely]] {
    ++t_allocs;
    g_allocs.fetch_add(1, std::memory_order_relaxed);
  }
}
inline void on_free(void* p) noexcept {
  if (p != nullptr && t_in_realtime) [[unlikely]]
    ++t_frees;
}
}  // namespace detail

}  // namespace qor_ffi::alloc_guard

namespace {

using qor_ffi::alloc_guard::detail::on_alloc;
using qor_ffi::alloc_guard::detail::on_free;

void* alloc_plain(std::size_t n) noexcept {
  on_alloc();
  return std::malloc(n == 0 ? 1 : n);
}

void* alloc_aligned(std::size_t n, std::align_val_t a) noexcept {
  on_alloc();
  std::size_t al = static_cast<std::size_t>(a);
  if (al < sizeof(void*)) al = sizeof(void*);
  void* p = nullptr;
  if (::posix_memalign(&p, al, n == 0 ? 1 : n) != 0) return nullptr;
  return p;
}

// The throwing forms retry through the new-handler as the standard ones do.
void* alloc_or_throw(std::size_t n) {
  for (;;) {
    if (void* p = alloc_plain(n)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void* alloc_aligned_or_throw(std::size_t n, std::align_val_t a) {
  for (;;) {
    if (void* p = alloc_aligned(n, a)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void release(void* p) noexcept {
  on_free(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return alloc_or_throw(n); }
void* operator new[](std::size_t n) { return alloc_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return alloc_plain(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return alloc_plain(n); }
void* operator new(std::size_t n, std::align_val_t a) { return alloc_aligned_or_throw(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return alloc_aligned_or_throw(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return alloc_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return alloc_aligned(n, a); }

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
