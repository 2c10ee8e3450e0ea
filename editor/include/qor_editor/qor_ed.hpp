// The editor window library's interface: 19 plain C functions that the
// plugin-host child binds by name (dlopen from its own folder, then dlsym of
// every name; a missing name refuses the library). Names, argument orders,
// types and results are fixed.
//
// Windowing layer: X11 over one XCB connection per process, opened by
// qor_ed_init (or by the first open). Sizes are content sizes in pixels (the
// window without the frame the window manager draws around it).
//
// Threads: every function that touches windows runs on the one thread that
// also calls qor_ed_pump; window events are dispatched only inside
// qor_ed_pump, and the library never runs an event loop of its own. Any
// thread: qor_ed_set_activate, qor_ed_window_count, qor_ed_window_took_input.
//
// Status results: 0 on success, -2 when the work failed (no display, a lost
// connection, a refused argument, or an exception caught inside). Under the
// same conditions the open functions return null and qor_ed_window_is_front
// and qor_ed_window_minimize return false. Nothing is logged.
#pragma once

#include <stdbool.h>

// The library builds with hidden visibility; only these names leave it.
#define QOR_ED_API __attribute__((visibility("default")))

extern "C" {

// An Audio Unit component instance. This platform has no Audio Units: the
// type only keeps the binding's signature.
typedef struct ComponentInstanceRecord* AudioUnit;

// Resize hook. kind 0 (will resize): *width and *height hold the content size
// an interactive resize proposes; the hook may change them; non-zero accepts
// the (changed) size, zero refuses and the window keeps its size. kind 1 (did
// resize): they hold the content view's new size; the result is ignored.
typedef int (*QorEdResizeHook)(void* ctx, int kind, double* width, double* height);

QOR_ED_API int qor_ed_init(void);
// Dispatches the queued window events: waits at most `seconds` for the first
// one, then takes only those already queued. Without a display it waits
// `seconds` all the same and fails.
QOR_ED_API int qor_ed_pump(double seconds);
// A hidden, uncounted window with an empty content view; null on failure.
QOR_ED_API void* qor_ed_window_open(bool resizable, const char* title, double width, double height);
// Always null here (no Audio Unit views nor generic parameter view); sets
// *usedGenericView to 1.
QOR_ED_API void* qor_ed_au_window_open(AudioUnit unit, const char* title, int* usedGenericView);
QOR_ED_API void qor_ed_set_activate(bool activate);
QOR_ED_API int qor_ed_window_show(void* win);
QOR_ED_API int qor_ed_window_front(void* win);
QOR_ED_API bool qor_ed_window_is_front(void* win);
QOR_ED_API bool qor_ed_window_minimize(void* win);
QOR_ED_API bool qor_ed_window_took_input(void* win);
QOR_ED_API int qor_ed_window_post_click(void* win, bool titleBar);
// The content view: the X window id of the child window a plugin's editor
// embeds into, as a pointer. The window owns it.
QOR_ED_API void* qor_ed_window_view(void* win);
QOR_ED_API int qor_ed_window_set_size(void* win, double width, double height);
QOR_ED_API int qor_ed_window_get_size(void* win, double* width, double* height);
QOR_ED_API void qor_ed_window_set_hook(void* win, QorEdResizeHook hook, void* ctx);
QOR_ED_API bool qor_ed_window_take_close(void* win);
QOR_ED_API int qor_ed_window_perform_close(void* win);
// Removes the window and frees the handle in every case.
QOR_ED_API int qor_ed_window_close(void* win);
QOR_ED_API int qor_ed_window_count(void);

}  // extern "C"
