/*
 * Loads the editor library at run time and wraps its C functions in typed calls that return errors
 * as values. Loading resolves the functions by name into an Editor, then runs the library's init,
 * and an Editor is handed out only if all of that succeeds. Opening a window yields a Window
 * holding the library's handle, which the other calls pass back. Nothing here closes a window by
 * itself or unloads the library, so the caller must close what it opens.
 */
#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include "qor_bridge/codec/scan.hpp"
#include "qor_hc_sys/editor.hpp"

namespace qor_hc_sys::editor {
namespace {

// Drops NUL characters, since the C side would end the title at the first one: A, NUL, B becomes
// AB.
std::string c_title(std::string_view title) {
  std::string out;
  for (char c : title)
    if (c != '\0') out += c;
  return out;
}

// Turns the library's integer result into an expected: 0 is success, and any other code is kept in
// the error.
std::expected<void, Error> status(int code) {
  if (code != 0) return std::unexpected(Error::failed(code));
  return {};
}

}  // namespace

std::string Error::debug() const {
  if (kind == Kind::Failed) return fmt::format("Failed({})", code);
  return fmt::format("Load({})", qor_bridge::codec::debug_text(text));
}

std::uint32_t current_uid() noexcept { return static_cast<std::uint32_t>(::getuid()); }

std::expected<Editor, Error> Editor::load_from(std::string_view path) {
  // dlopen searches the system's library folders for a name without a slash, so a full path is
  // required.
  if (path.empty() || path.front() != '/')
    return std::unexpected(Error::load(fmt::format("not an absolute path: {}", path)));
  // The C string would end at the NUL and name a different file.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(Error::load("a NUL in the path"));
  const std::string p(path);
  // RTLD_NOW makes unresolved functions fail here rather than at a later call; RTLD_LOCAL keeps
  // the library's symbols from serving others.
  void* lib = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // Read once into a variable, because dlerror clears the message when it is called.
    const char* why = ::dlerror();
    return std::unexpected(Error::load(why != nullptr ? why : "dlopen failed"));
  }
  Editor e;
  std::string missing;
  const auto bind = [&](auto& fn, const char* name) {
    // After the first missing name the remaining lookups are skipped, so the error names that one.
    if (!missing.empty()) return;
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr) {
      missing = name;
      return;
    }
    // The cast takes its type from the field, and nothing checks it against the exported function,
    // so each name must be paired with the right field.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  bind(e.init, "qor_ed_init");
  bind(e.pump_fn, "qor_ed_pump");
  bind(e.window_open, "qor_ed_window_open");
  bind(e.au_window_open, "qor_ed_au_window_open");
  bind(e.window_show, "qor_ed_window_show");
  bind(e.window_view, "qor_ed_window_view");
  bind(e.window_set_size, "qor_ed_window_set_size");
  bind(e.window_get_size, "qor_ed_window_get_size");
  bind(e.window_set_hook, "qor_ed_window_set_hook");
  bind(e.window_take_close, "qor_ed_window_take_close");
  bind(e.window_perform_close, "qor_ed_window_perform_close");
  bind(e.window_close, "qor_ed_window_close");
  bind(e.window_count, "qor_ed_window_count");
  bind(e.window_front, "qor_ed_window_front");
  bind(e.window_is_front, "qor_ed_window_is_front");
  bind(e.window_minimize, "qor_ed_window_minimize");
  bind(e.window_took_input, "qor_ed_window_took_input");
  bind(e.window_post_click, "qor_ed_window_post_click");
  bind(e.set_activate_fn, "qor_ed_set_activate");
  // The library stays open after a refusal: its code may already be running.
  if (!missing.empty()) return std::unexpected(Error::load(fmt::format("no {} in the editor dylib", missing)));
  // Runs after every function is bound and before any other call into the library.
  if (const int rc = e.init(); rc != 0) return std::unexpected(Error::failed(rc));
  return e;
}

void* Window::content_view(const Editor& lib) const { return lib.window_view(handle); }

std::expected<Window, Error> Editor::open(bool resizable, std::string_view title, double width, double height) const {
  void* h = window_open(resizable, c_title(title).c_str(), width, height);
  // A null handle carries no code, so -1 stands in for one.
  if (h == nullptr) return std::unexpected(Error::failed(-1));
  return Window{h};
}

std::expected<std::pair<Window, bool>, Error> Editor::open_au(AudioUnit unit, std::string_view title) const {
  int generic = 0;
  void* h = au_window_open(unit, c_title(title).c_str(), &generic);
  if (h == nullptr) return std::unexpected(Error::failed(-1));
  return std::pair{Window{h}, generic == 1};
}

std::expected<void, Error> Editor::show(Window w) const { return status(window_show(w.handle)); }
std::expected<void, Error> Editor::front(Window w) const { return status(window_front(w.handle)); }
std::expected<void, Error> Editor::close(Window w) const { return status(window_close(w.handle)); }
std::expected<void, Error> Editor::pump(double seconds) const { return status(pump_fn(seconds)); }
std::uint32_t Editor::count() const {
  const int n = window_count();
  // A negative count becomes 0; cast directly, -1 would read as 4294967295.
  return n < 0 ? 0 : static_cast<std::uint32_t>(n);
}
bool Editor::take_close(Window w) const { return window_take_close(w.handle); }
bool Editor::took_input(Window w) const { return window_took_input(w.handle); }
bool Editor::is_front(Window w) const { return window_is_front(w.handle); }
void Editor::set_activate(bool activate) const { set_activate_fn(activate); }
void Editor::set_hook(Window w, ResizeHook hook, void* ctx) const { window_set_hook(w.handle, hook, ctx); }

}  // namespace qor_hc_sys::editor
