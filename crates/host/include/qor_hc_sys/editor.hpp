#pragma once
// The binding of the editor window library libqor_hc_editor, which the child
// never links: it is opened by path on the first editor window and its 19
// plain functions are bound by name. The library keeps the windows; the
// child holds opaque handles.
//
// Threads: the message thread only. The binding holds the function
// addresses and nothing else; the library stays loaded for the process.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qor_hc_sys::editor {

/// An Audio Unit component instance (this platform has none).
using AudioUnit = struct ComponentInstanceRecord*;

/// The resize hook, as the library calls it: kind 0 while the user drags
/// (the hook may change the size; non-zero accepts it), kind 1 after the
/// size changed.
using ResizeHook = int (*)(void* ctx, int kind, double* width, double* height);

/// A window handle made by the library, valid until `close`.
struct Window {
  void* handle = nullptr;
  /// The content view: the parent of a plugin's own view.
  void* content_view(const struct Editor& lib) const;
  bool operator==(const Window&) const = default;
};

struct Error {
  enum class Kind { Load, Failed };
  Kind kind = Kind::Load;
  std::string text;       ///< Load
  std::int32_t code = 0;  ///< Failed
  /// Load("...") or Failed(code).
  std::string debug() const;
  static Error load(std::string t) { return Error{Kind::Load, std::move(t), 0}; }
  static Error failed(std::int32_t c) { return Error{Kind::Failed, {}, c}; }
};

/// The child's user id, compared with a library file's owner.
std::uint32_t current_uid() noexcept;

struct Editor {
  /// Opens the library at an absolute path (RTLD_NOW | RTLD_LOCAL), binds
  /// all 19 names and initialises it. A library once opened is never closed.
  static std::expected<Editor, Error> load_from(std::string_view path);

  std::expected<Window, Error> open(bool resizable, std::string_view title, double width, double height) const;
  /// The window and whether the library fell back to its generic view.
  std::expected<std::pair<Window, bool>, Error> open_au(AudioUnit unit, std::string_view title) const;
  std::expected<void, Error> show(Window w) const;
  std::expected<void, Error> front(Window w) const;
  std::expected<void, Error> close(Window w) const;
  std::expected<void, Error> pump(double seconds) const;
  /// Shown windows; 0 when the library answers a negative number.
  std::uint32_t count() const;
  bool take_close(Window w) const;
  bool took_input(Window w) const;
  bool is_front(Window w) const;
  void set_activate(bool activate) const;
  /// A null hook removes it.
  void set_hook(Window w, ResizeHook hook, void* ctx) const;

  // The library's functions, in the order they are bound.
  int (*init)() = nullptr;
  int (*pump_fn)(double) = nullptr;
  void* (*window_open)(bool, const char*, double, double) = nullptr;
  void* (*au_window_open)(AudioUnit, const char*, int*) = nullptr;
  int (*window_show)(void*) = nullptr;
  void* (*window_view)(void*) = nullptr;
  int (*window_set_size)(void*, double, double) = nullptr;
  int (*window_get_size)(void*, double*, double*) = nullptr;
  void (*window_set_hook)(void*, ResizeHook, void*) = nullptr;
  bool (*window_take_close)(void*) = nullptr;
  int (*window_perform_close)(void*) = nullptr;
  int (*window_close)(void*) = nullptr;
  int (*window_count)() = nullptr;
  int (*window_front)(void*) = nullptr;
  bool (*window_is_front)(void*) = nullptr;
  bool (*window_minimize)(void*) = nullptr;
  bool (*window_took_input)(void*) = nullptr;
  int (*window_post_click)(void*, bool) = nullptr;
  void (*set_activate_fn)(bool) = nullptr;
};

}  // namespace qor_hc_sys::editor
