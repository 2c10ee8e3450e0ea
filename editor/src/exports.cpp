// The 19 exported functions: the guards, the open-window count and the
// activation switch around the window operations.

#include <atomic>
#include <cstdint>
#include <exception>

#include "window.hpp"

namespace qor_editor {
namespace {

constexpr int kFailed = -2;

// Whether showing and fronting a window also ask for the input focus.
std::atomic<bool> g_activate{true};
// Live handles that were shown.
std::atomic<std::int32_t> g_open{0};

// Runs `work` (returning success) and gives 0 or kFailed; nothing thrown
// inside leaves the library.
template <class Work>
int status(Work&& work) noexcept {
  try {
    return work() ? 0 : kFailed;
  } catch (...) {
    return kFailed;
  }
}

template <class T, class Work>
T guarded(T failed, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    return failed;
  }
}

Win* as_win(void* handle) { return static_cast<Win*>(handle); }

}  // namespace
}  // namespace qor_editor

using qor_editor::as_win;
using qor_editor::g_activate;
using qor_editor::g_open;
using qor_editor::guarded;
using qor_editor::kFailed;
using qor_editor::status;
using qor_editor::Win;

extern "C" {

QOR_ED_API int qor_ed_init(void) {
  return status([] { return qor_editor::connect_() != nullptr; });
}

QOR_ED_API int qor_ed_pump(double seconds) {
  return status([&] { return qor_editor::pump(seconds); });
}

QOR_ED_API void* qor_ed_window_open(bool resizable, const char* title, double width, double height) {
  return guarded<void*>(nullptr, [&] { return qor_editor::open_window(resizable, title, width, height); });
}

// No Audio Unit has a view of its own here, and the generic parameter view
// that stands in for one does not exist either: the open fails.
QOR_ED_API void* qor_ed_au_window_open(AudioUnit /*unit*/, const char* /*title*/, int* usedGenericView) {
  if (usedGenericView != nullptr) *usedGenericView = 1;
  return nullptr;
}

QOR_ED_API void qor_ed_set_activate(bool activate) { g_activate.store(activate, std::memory_order_release); }

QOR_ED_API int qor_ed_window_show(void* win) {
  return status([&] {
    Win* w = as_win(win);
    if (w == nullptr || !qor_editor::show(*w, g_activate.load(std::memory_order_acquire))) return false;
    if (!w->shown) {
      w->shown = true;
      g_open.fetch_add(1, std::memory_order_acq_rel);
    }
    return true;
  });
}

QOR_ED_API int qor_ed_window_front(void* win) {
  return status([&] {
    Win* w = as_win(win);
    return w != nullptr && qor_editor::front(*w, g_activate.load(std::memory_order_acquire));
  });
}

QOR_ED_API bool qor_ed_window_is_front(void* win) {
  return guarded(false, [&] { return win != nullptr && qor_editor::is_front(*as_win(win)); });
}

QOR_ED_API bool qor_ed_window_minimize(void* win) {
  return guarded(false, [&] { return win != nullptr && qor_editor::minimize(*as_win(win)); });
}

QOR_ED_API bool qor_ed_window_took_input(void* win) {
  return win != nullptr && as_win(win)->took_input.load(std::memory_order_acquire);
}

QOR_ED_API int qor_ed_window_post_click(void* win, bool titleBar) {
  return status([&] { return win != nullptr && qor_editor::post_click(*as_win(win), titleBar); });
}

QOR_ED_API void* qor_ed_window_view(void* win) {
  if (win == nullptr) return nullptr;
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(as_win(win)->content));
}

QOR_ED_API int qor_ed_window_set_size(void* win, double width, double height) {
  return status([&] { return win != nullptr && qor_editor::set_size(*as_win(win), width, height); });
}

QOR_ED_API int qor_ed_window_get_size(void* win, double* width, double* height) {
  return status([&] {
    double w = 0, h = 0;
    if (win == nullptr || width == nullptr || height == nullptr || !qor_editor::get_size(*as_win(win), w, h)) {
      return false;
    }
    *width = w;
    *height = h;
    return true;
  });
}

QOR_ED_API void qor_ed_window_set_hook(void* win, QorEdResizeHook hook, void* ctx) {
  if (win == nullptr) return;
  as_win(win)->hook_ctx = ctx;
  as_win(win)->hook = hook;
}

QOR_ED_API bool qor_ed_window_take_close(void* win) {
  return win != nullptr && as_win(win)->close_requested.exchange(false, std::memory_order_acq_rel);
}

// As a click on the close button: a close request, and the window stays.
QOR_ED_API int qor_ed_window_perform_close(void* win) {
  if (win == nullptr) return kFailed;
  as_win(win)->close_requested.store(true, std::memory_order_release);
  return 0;
}

QOR_ED_API int qor_ed_window_close(void* win) {
  if (win == nullptr) return kFailed;
  Win* w = as_win(win);
  if (w->shown) {
    w->shown = false;
    g_open.fetch_sub(1, std::memory_order_acq_rel);
  }
  return status([&] { return qor_editor::close_window(w); });
}

QOR_ED_API int qor_ed_window_count(void) { return g_open.load(std::memory_order_acquire); }

}  // extern "C"
