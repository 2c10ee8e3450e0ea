// The editor library as the plugin-host child sees it: loaded with dlopen
// and bound by name, never linked. Plus a second X client (the peer) that
// looks at the library's windows and acts on them as a window manager or a
// user would, and an Xvfb server per test suite.
#pragma once

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qor_editor/qor_ed.hpp"

namespace qor_editor::testing {

// The 19 functions, bound by name.
struct Library {
  int (*init)();
  int (*pump)(double);
  void* (*window_open)(bool, const char*, double, double);
  void* (*au_window_open)(AudioUnit, const char*, int*);
  void (*set_activate)(bool);
  int (*window_show)(void*);
  int (*window_front)(void*);
  bool (*window_is_front)(void*);
  bool (*window_minimize)(void*);
  bool (*window_took_input)(void*);
  int (*window_post_click)(void*, bool);
  void* (*window_view)(void*);
  int (*window_set_size)(void*, double, double);
  int (*window_get_size)(void*, double*, double*);
  void (*window_set_hook)(void*, QorEdResizeHook, void*);
  bool (*window_take_close)(void*);
  int (*window_perform_close)(void*);
  int (*window_close)(void*);
  int (*window_count)();
};

// Every exported name, in the order of Library's members.
extern const std::vector<std::string> kExportedNames;

// The library loaded once per process; the names it lacks are listed in
// `missing` (and their members stay null).
const Library& library(std::vector<std::string>* missing = nullptr);

/// Whether Xvfb is installed; where QOR_REQUIRE_XVFB is set, its absence is
/// also a test failure.
bool xvfb_installed();

// An Xvfb server on a free display; `display` is empty when it could not
// start (not installed).
struct Xvfb {
  Xvfb() = default;
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool start();
  void stop();

  pid_t pid = -1;
  std::string display;
};

// A second client of the server.
class Peer {
 public:
  explicit Peer(const std::string& display);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return conn_ != nullptr; }
  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t atom(const std::string& name);
  // Waits until the server has handled every request sent so far.
  void sync();

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The position of a top-level window is relative to the root.
  Geometry geometry(xcb_window_t w);
  bool exists(xcb_window_t w);
  int map_state(xcb_window_t w);
  xcb_window_t parent(xcb_window_t w);
  xcb_window_t focus();
  std::string text_property(xcb_window_t w, const std::string& name);
  std::vector<std::uint32_t> cardinals(xcb_window_t w, const std::string& name, xcb_atom_t type);

  // Acting as the window manager or the user.
  void send_close_button(xcb_window_t w);
  void send_key(xcb_window_t w);
  void send_button(xcb_window_t w, int button, int x, int y);
  void resize(xcb_window_t w, int width, int height);
  void set_focus(xcb_window_t w);
  xcb_window_t own_window();
  // A window of the peer's inside `parent` that takes presses itself, as a
  // plugin's editor window does.
  xcb_window_t child_window(xcb_window_t parent, int width, int height);
  // Waits up to 10 seconds for a button press in `w` (a window of the
  // peer's); where it was, or (-1, -1).
  std::pair<int, int> next_press(xcb_window_t w);
  // Where a window's point (x, y) lies on the root.
  std::pair<int, int> on_root(xcb_window_t w, int x, int y);
  // The user's devices, through the test extension: the pointer moves to the
  // root point, then a button is pressed and released; or a key.
  void user_click(int root_x, int root_y, int button);
  void user_key();

 private:
  void send(xcb_window_t w, const void* event);

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

// A small window manager on its own connection and thread: it maps and
// configures windows as asked, iconifies on WM_CHANGE_STATE (keeping
// WM_STATE), and gives the focus on _NET_ACTIVE_WINDOW. It does not reparent.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  // Whether it holds the screen's manager selection and the root's redirect.
  bool running() const { return running_; }

 private:
  void run();
  void handle(const xcb_generic_event_t& ev);
  void set_state(xcb_window_t w, std::uint32_t state);

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0, owner_ = 0;
  xcb_atom_t wm_state_ = 0, change_state_ = 0, active_window_ = 0;
  bool running_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Pumps the library until `done` holds or 10 seconds pass; whether it held.
bool pump_until(const std::function<bool()>& done);

// A server and a peer for the suite; each test starts with the library
// connected and no window open, and its windows are closed after it.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Opens a window that TearDown closes unless the test did.
  void* open(bool resizable = false, const char* title = "Editor", double width = 320, double height = 240);
  int close(void* win);
  // The top-level window that holds the handle's content view.
  xcb_window_t top_level(void* win);
  xcb_window_t view(void* win);

  const Library& lib() const { return library(); }
  Peer& peer() { return *peer_; }

  static bool installed_;
  static Xvfb* server_;
  static Peer* peer_;
  std::vector<void*> open_;
};

}  // namespace qor_editor::testing
