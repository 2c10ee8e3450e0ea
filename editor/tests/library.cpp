/*
 * Binds the editor library by name, and gives the window tests an X server, a second client and a
 * small window manager to check it against. The suite starts one server, points DISPLAY at it and
 * connects one Peer, and every test then shares these. Test actions go through the function table,
 * while results are read back over the Peer's own connection, so they show the server's state and
 * not the library's belief. Peer methods that change something end in a round trip, which puts
 * their effect before whatever the test does next. Events reach the library only when it is
 * pumped, hence pump_until.
 */
#include "library.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace qor_editor::testing {

// The position matters, not just the spelling: library() copies the address found for entry i into
// the i-th member of Library. The size assertion there would not notice two swapped names, which
// would bind each function under the other's signature.
const std::vector<std::string> kExportedNames = {
    "qor_ed_init",
    "qor_ed_pump",
    "qor_ed_window_open",
    "qor_ed_au_window_open",
    "qor_ed_set_activate",
    "qor_ed_window_show",
    "qor_ed_window_front",
    "qor_ed_window_is_front",
    "qor_ed_window_minimize",
    "qor_ed_window_took_input",
    "qor_ed_window_post_click",
    "qor_ed_window_view",
    "qor_ed_window_set_size",
    "qor_ed_window_get_size",
    "qor_ed_window_set_hook",
    "qor_ed_window_take_close",
    "qor_ed_window_perform_close",
    "qor_ed_window_close",
    "qor_ed_window_count",
};

const Library& library(std::vector<std::string>* missing) {
  // Declared before `lib` because the initializer below fills it. Both are set up once, so later
  // calls report the same list without loading again.
  static std::vector<std::string> absent;
  static const Library lib = [] {
    Library out{};
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call, and RTLD_LOCAL
    // keeps the library's symbols out of the program's global lookup. The handle is never closed,
    // so the pointers stay valid for the whole process.
    void* handle = dlopen(QOR_EDITOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      absent = kExportedNames;
      return out;
    }
    // Library's members are function pointers in the order of the names.
    static_assert(sizeof(Library) == 19 * sizeof(void*));
    std::array<void*, 19> slots{};
    for (std::size_t i = 0; i < kExportedNames.size(); ++i) {
      slots[i] = dlsym(handle, kExportedNames[i].c_str());
      if (slots[i] == nullptr) absent.push_back(kExportedNames[i]);
    }
    // Copying the bytes avoids casting each void* to its own function type. It relies on both
    // kinds of pointer having the same size and representation, as POSIX systems with dlsym
    // provide.
    std::memcpy(&out, slots.data(), sizeof(out));
    return out;
  }();
  if (missing != nullptr) *missing = absent;
  return lib;
}

bool xvfb_installed() {
  const bool there = access("/usr/bin/Xvfb", X_OK) == 0;
  // Where the test command installed it (QOR_REQUIRE_XVFB set), its absence
  // fails the test that needs it instead of letting it skip.
  if (!there && std::getenv("QOR_REQUIRE_XVFB") != nullptr)
    ADD_FAILURE() << "Xvfb is missing after the test command's set-up";
  // ADD_FAILURE records a failure without leaving the function, so callers still get false and
  // take their usual path.
  return there;
}

// Runs the server as a child and learns its display through a pipe. If fork or exec fails, no
// write end stays open, the read meets end of file, and the empty number leads to false.
bool Xvfb::start() {
  if (!xvfb_installed()) return false;
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid = fork();
  if (pid == 0) {
    // The server ends with the test program, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Only the read end is closed: the write end has to survive the exec, since the server reports
    // its display number there.
    close(fds[0]);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    const std::string fd = std::to_string(fds[1]);
    // With -displayfd the server picks a free display itself, so parallel runs do not collide. The
    // 1024x768 screen is what the centring test computes with, and -noreset keeps the server's
    // state when its last client leaves.
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
          "-noreset", static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers copied from the test program, which must not
    // run or be written twice.
    _exit(127);
  }
  // While the parent held a write end, a child that died early would never produce end of file,
  // and the poll below would wait out its full time.
  close(fds[1]);
  // The server writes its display number once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // The 20 s limit applies to each byte, not to the whole start. Reading "97" and a newline gives
  // the display ":97".
  while (poll(&p, 1, 20'000) > 0) {
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    stop();
    return false;
  }
  display = ":" + number;
  return true;
}

// Can be repeated, as the destructor does after an explicit stop: pid is -1 by then. A test that
// reaps the server itself has to set pid to -1 too, or this would signal a process id that is no
// longer its own.
void Xvfb::stop() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    // A server that has not ended 10 s after its SIGTERM (seen once under
    // ASan on a loaded machine, the suite then hanging in its teardown) is
    // killed: the tests only need it gone.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || poll(&p, 1, 10'000) != 1) kill(pid, SIGKILL);
    if (fd >= 0) close(fd);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
  display.clear();
}

Peer::Peer(const std::string& display) {
  int screen = 0;
  conn_ = xcb_connect(display.c_str(), &screen);
  // xcb_connect returns an object even on failure, and that object must be disconnected as well. A
  // null conn_ then marks the failure for connected(); the other methods need a live connection.
  if (xcb_connection_has_error(conn_) != 0) {
    xcb_disconnect(conn_);
    conn_ = nullptr;
    return;
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
}

Peer::~Peer() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

// Creates the atom if the server does not know it yet, so XCB_ATOM_NONE means that the request
// itself failed.
xcb_atom_t Peer::atom(const std::string& name) {
  auto* r =
      xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                            nullptr);
  const xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

// The server handles one connection's requests in order, so any reply proves the earlier ones were
// processed. The focus itself is not used.
void Peer::sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

Peer::Geometry Peer::geometry(xcb_window_t w) {
  Geometry g;
  auto* r = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
  if (r != nullptr) g = {r->x, r->y, r->width, r->height};
  std::free(r);
  return g;
}

// For a destroyed window the server answers with an error, which arrives here as a null reply.
bool Peer::exists(xcb_window_t w) {
  auto* r = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
  std::free(r);
  return r != nullptr;
}

int Peer::map_state(xcb_window_t w) {
  auto* r = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
  // -1 lies outside the X map states, so a failed query equals neither unmapped nor viewable.
  const int state = r != nullptr ? r->map_state : -1;
  std::free(r);
  return state;
}

xcb_window_t Peer::parent(xcb_window_t w) {
  auto* r = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
  const xcb_window_t p = r != nullptr ? r->parent : xcb_window_t{XCB_WINDOW_NONE};
  std::free(r);
  return p;
}

xcb_window_t Peer::focus() {
  auto* r = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
  const xcb_window_t f = r != nullptr ? r->focus : xcb_window_t{XCB_WINDOW_NONE};
  std::free(r);
  return f;
}

std::string Peer::text_property(xcb_window_t w, const std::string& name) {
  // The length counts 4-byte units, so up to 4096 bytes are read. A missing property gives an
  // empty string, just like an empty title.
  auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                                   nullptr);
  std::string out;
  if (r != nullptr) {
    out.assign(static_cast<const char*>(xcb_get_property_value(r)),
               static_cast<std::size_t>(xcb_get_property_value_length(r)));
  }
  std::free(r);
  return out;
}

std::vector<std::uint32_t> Peer::cardinals(xcb_window_t w, const std::string& name, xcb_atom_t type) {
  auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, atom(name), type, 0, 64), nullptr);
  std::vector<std::uint32_t> out;
  if (r != nullptr && r->format == 32) {
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
    // The value length is in bytes: size hints of 72 bytes become 18 values. A missing property or
    // one of another type yields an empty vector.
    out.assign(v, v + xcb_get_property_value_length(r) / 4);
  }
  std::free(r);
  return out;
}

// `event` must point to at least 32 bytes, the fixed size of an X event. The server marks events
// sent this way with the top bit of the response type, so receivers mask it off.
void Peer::send(xcb_window_t w, const void* event) {
  std::array<char, 32> raw{};
  std::memcpy(raw.data(), event, 32);
  // No event mask: delivered to the window's creator, as a window manager
  // sends its protocol messages.
  xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, raw.data());
  sync();
}

void Peer::send_close_button(xcb_window_t w) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = atom("WM_PROTOCOLS");
  ev.data.data32[0] = atom("WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  send(w, &ev);
}

// Goes straight to `w` whatever has the focus, which is how a test delivers a key to an unfocused
// window. user_key instead follows the focus.
void Peer::send_key(xcb_window_t w) {
  xcb_key_press_event_t ev{};
  ev.response_type = XCB_KEY_PRESS;
  ev.detail = 38;  // a letter key
  ev.root = root_;
  ev.event = w;
  ev.event_x = ev.event_y = 10;
  ev.same_screen = 1;
  send(w, &ev);
}

void Peer::send_button(xcb_window_t w, int button, int x, int y) {
  xcb_button_press_event_t ev{};
  ev.response_type = XCB_BUTTON_PRESS;
  ev.detail = static_cast<std::uint8_t>(button);
  ev.root = root_;
  ev.event = w;
  ev.event_x = static_cast<std::int16_t>(x);
  ev.event_y = static_cast<std::int16_t>(y);
  ev.same_screen = 1;
  send(w, &ev);
}

void Peer::resize(xcb_window_t w, int width, int height) {
  const std::uint32_t values[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  xcb_configure_window(conn_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  sync();
}

// The window must be viewable, or the server refuses the request; that error is not reported here.
void Peer::set_focus(xcb_window_t w) {
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
  sync();
}

// Sits at the root's top left corner, clear of the editor windows: a centred 320 by 240 one starts
// at (352, 264). It lasts until the peer disconnects.
xcb_window_t Peer::own_window() {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  const xcb_window_t w = xcb_generate_id(conn_);
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_map_window(conn_, w);
  sync();
  return w;
}

WindowManager::WindowManager(const std::string& display) {
  conn_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(conn_) != 0) return;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  root_ = screen->root;
  // Atoms belong to the server and not to a connection, so a short-lived Peer can look them up for
  // this one.
  Peer names(display);
  wm_state_ = names.atom("WM_STATE");
  change_state_ = names.atom("WM_CHANGE_STATE");
  active_window_ = names.atom("_NET_ACTIVE_WINDOW");
  const xcb_atom_t selection = names.atom("WM_S0");
  owner_ = xcb_generate_id(conn_);
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, owner_, root_, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(conn_, owner_, selection, XCB_CURRENT_TIME);
  const std::uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
  // The server grants the root's redirect to one client at a time. The checked request waits for
  // the verdict, so running() is already settled when the constructor returns.
  xcb_generic_error_t* refused =
      xcb_request_check(conn_, xcb_change_window_attributes_checked(conn_, root_, XCB_CW_EVENT_MASK, mask));
  running_ = refused == nullptr;
  std::free(refused);
  // Started last, when all the fields it reads are set. From here on only the thread uses conn_,
  // until the destructor has joined it.
  if (running_) thread_ = std::thread([this] { run(); });
}

WindowManager::~WindowManager() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (conn_ != nullptr) xcb_disconnect(conn_);  // gives up the selection and the redirect
}

void WindowManager::run() {
  while (!stop_) {
    pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
    // The short timeout bounds how long the destructor waits for stop_ to be noticed. The queue is
    // drained whatever poll says, because xcb may already have read events while waiting for a
    // reply.
    poll(&p, 1, 10);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      handle(*ev);
      std::free(ev);
    }
    // Requests made by handle() sit in xcb's buffer until this flush; without it, clients would
    // wait for a map or resize that was never sent.
    xcb_flush(conn_);
    if (xcb_connection_has_error(conn_) != 0) return;
  }
}

void WindowManager::set_state(xcb_window_t w, std::uint32_t state) {
  const std::uint32_t value[] = {state, XCB_WINDOW_NONE};
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, wm_state_, wm_state_, 32, 2, value);
}

void WindowManager::handle(const xcb_generic_event_t& ev) {
  switch (ev.response_type & 0x7F) {
    case XCB_MAP_REQUEST: {
      const auto& map = reinterpret_cast<const xcb_map_request_event_t&>(ev);
      // The state last, so that a client that sees it finds the window mapped.
      xcb_map_window(conn_, map.window);
      set_state(map.window, 1);
      break;
    }
    case XCB_CONFIGURE_REQUEST: {
      const auto& req = reinterpret_cast<const xcb_configure_request_event_t&>(ev);
      // The values in the order of their mask bits.
      const std::array<std::pair<std::uint16_t, std::uint32_t>, 7> fields{{
          {XCB_CONFIG_WINDOW_X, static_cast<std::uint32_t>(req.x)},
          {XCB_CONFIG_WINDOW_Y, static_cast<std::uint32_t>(req.y)},
          {XCB_CONFIG_WINDOW_WIDTH, req.width},
          {XCB_CONFIG_WINDOW_HEIGHT, req.height},
          {XCB_CONFIG_WINDOW_BORDER_WIDTH, req.border_width},
          {XCB_CONFIG_WINDOW_SIBLING, req.sibling},
          {XCB_CONFIG_WINDOW_STACK_MODE, req.stack_mode},
      }};
      std::vector<std::uint32_t> values;
      // The server expects values only for the bits set, packed in bit order. A request for width
      // and height alone gives {width, height}; a stray entry would shift the rest.
      for (const auto& [bit, value] : fields) {
        if ((req.value_mask & bit) != 0) values.push_back(value);
      }
      xcb_configure_window(conn_, req.window, req.value_mask, values.data());
      break;
    }
    case XCB_CLIENT_MESSAGE: {
      const auto& msg = reinterpret_cast<const xcb_client_message_event_t&>(ev);
      // Unmapped first and marked second, so a client that sees the iconic state finds the window
      // already off the screen.
      if (msg.type == change_state_ && msg.data.data32[0] == 3) {
        xcb_unmap_window(conn_, msg.window);
        set_state(msg.window, 3);
      } else if (msg.type == active_window_) {
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_PARENT, msg.window, XCB_CURRENT_TIME);
      }
      break;
    }
    default: break;
  }
}

xcb_window_t Peer::child_window(xcb_window_t parent, int width, int height) {
  const xcb_window_t w = xcb_generate_id(conn_);
  // Selecting presses here stops them from propagating to the parent, so the library's content
  // window does not receive them in the ordinary way.
  const std::uint32_t mask[] = {XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, parent, 0, 0, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_EVENT_MASK, mask);
  xcb_map_window(conn_, w);
  sync();
  return w;
}

// Events that do not match are dropped, so a later call cannot find them. The position is relative
// to `w`: a press at (160, 120) in the content reaches a child placed at (100, 20) as (60, 100).
std::pair<int, int> Peer::next_press(xcb_window_t w) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(ev);
      const bool found = (ev->response_type & 0x7F) == XCB_BUTTON_PRESS && press->event == w;
      const std::pair<int, int> at{press->event_x, press->event_y};
      std::free(ev);
      if (found) return at;
    }
    pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
    poll(&p, 1, 50);
  }
  return {-1, -1};
}

// The server does the sum through all parents: (160, 120) in a window filling a centred 320 by 240
// editor is (512, 384) on the root.
std::pair<int, int> Peer::on_root(xcb_window_t w, int x, int y) {
  auto* r = xcb_translate_coordinates_reply(conn_,
                                            xcb_translate_coordinates(conn_, w, root_, static_cast<std::int16_t>(x),
                                                                      static_cast<std::int16_t>(y)),
                                            nullptr);
  std::pair<int, int> out{-1, -1};
  if (r != nullptr) out = {r->dst_x, r->dst_y};
  std::free(r);
  return out;
}

void Peer::user_click(int root_x, int root_y, int button) {
  // The motion comes first because the server delivers the press to whatever lies under the
  // pointer. Unlike send_button, this takes the normal route through event selection and
  // propagation.
  xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(root_x),
                      static_cast<std::int16_t>(root_y), 0);
  xcb_test_fake_input(conn_, XCB_BUTTON_PRESS, static_cast<std::uint8_t>(button), XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0,
                      0, 0);
  xcb_test_fake_input(conn_, XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button), XCB_CURRENT_TIME, XCB_WINDOW_NONE,
                      0, 0, 0);
  sync();
}

void Peer::user_key() {
  constexpr std::uint8_t kLetter = 38;
  xcb_test_fake_input(conn_, XCB_KEY_PRESS, kLetter, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
  // The release keeps the key from staying down on the shared server and affecting later tests.
  xcb_test_fake_input(conn_, XCB_KEY_RELEASE, kLetter, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
  sync();
}

// Each pump waits at most 20 ms, so a condition that changes without a library event is still
// noticed. Once `done` gives true it is not asked again, which lets it consume a flag as
// window_take_close does. After a failed pump it gets one last look.
bool pump_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (library().pump(0.02) != 0) return done();
  }
  return true;
}

bool WindowTest::installed_ = false;
Xvfb* WindowTest::server_ = nullptr;
Peer* WindowTest::peer_ = nullptr;

void WindowTest::SetUpTestSuite() {
  installed_ = xvfb_installed();
  // Created even when Xvfb is absent, since SetUp and TearDownTestSuite use it without a null
  // check.
  server_ = new Xvfb;
  if (!installed_ || !server_->start()) return;
  setenv("DISPLAY", server_->display.c_str(), 1);
  peer_ = new Peer(server_->display);
}

void WindowTest::TearDownTestSuite() {
  delete peer_;
  peer_ = nullptr;
  server_->stop();
  delete server_;
  server_ = nullptr;
}

void WindowTest::SetUp() {
  if (!installed_) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb): no X server to test on";
  // Has to precede the use of peer_, which is null when the server did not start.
  ASSERT_FALSE(server_->display.empty()) << "Xvfb did not start";
  ASSERT_TRUE(peer_->connected());
  ASSERT_EQ(lib().init(), 0);
  // The activation flag lives in the library across tests, so one that turned it off would
  // otherwise affect the next.
  lib().set_activate(true);
}

void WindowTest::TearDown() {
  for (void* w : open_) lib().window_close(w);
  open_.clear();
}

void* WindowTest::open(bool resizable, const char* title, double width, double height) {
  void* w = lib().window_open(resizable, title, width, height);
  if (w != nullptr) open_.push_back(w);
  return w;
}

int WindowTest::close(void* win) {
  // Forgotten before closing, because the handle is freed even when the close fails and TearDown
  // must not close it again.
  std::erase(open_, win);
  return lib().window_close(win);
}

xcb_window_t WindowTest::view(void* win) {
  // The library hands out the X window id as a pointer value; it is converted back and never
  // dereferenced.
  return static_cast<xcb_window_t>(reinterpret_cast<std::uintptr_t>(lib().window_view(win)));
}

xcb_window_t WindowTest::top_level(void* win) { return peer_->parent(view(win)); }

}  // namespace qor_editor::testing
