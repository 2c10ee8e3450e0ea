#include "qor_ffi/thread_name.hpp"

#include <pthread.h>

#include <cstring>

namespace qor_ffi::os {
namespace {

thread_local char t_name[kThreadNameMax + 1];
thread_local std::size_t t_len = 0;
thread_local bool t_named = false;

// The longest prefix of at most `max` bytes that does not split a UTF-8 sequence.
std::size_t cut_at_char(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The kernel's copy: at most 15 bytes, cut at a character boundary.
void kernel_name(pthread_t thread, std::string_view name) noexcept {
  char k[16];
  const std::size_t kn = cut_at_char(name, 15);
  std::memcpy(k, name.data(), kn);
  k[kn] = '\0';
  ::pthread_setname_np(thread, k);
}

}  // namespace

void set_kernel_thread_name(pthread_t thread, std::string_view name) noexcept {
  if (auto z = name.find('\0'); z != std::string_view::npos) name = name.substr(0, z);
  kernel_name(thread, name.substr(0, cut_at_char(name, kThreadNameMax)));
}

void set_thread_name(std::string_view name) noexcept {
  if (auto z = name.find('\0'); z != std::string_view::npos) name = name.substr(0, z);
  std::size_t n = cut_at_char(name, kThreadNameMax);
  std::memcpy(t_name, name.data(), n);
  t_name[n] = '\0';
  t_len = n;
  t_named = true;
  kernel_name(::pthread_self(), name.substr(0, n));
}

std::optional<std::string_view> thread_name() noexcept {
  if (!t_named) return std::nullopt;
  return std::string_view(t_name, t_len);
}

}  // namespace qor_ffi::os
