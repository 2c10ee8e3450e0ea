#include "window.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

namespace qor_editor {
namespace {

constexpr std::uint32_t kIconicState = 3;
// How long a window manager gets to iconify or restore a window (some
// animate it first).
constexpr auto kIconifyWait = std::chrono::seconds(1);

template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
ReplyPtr<Reply> own(Reply* r) {
  return ReplyPtr<Reply>(r, &std::free);
}

bool ok(const Connection& c) { return xcb_connection_has_error(c.conn) == 0; }

// Window operations finish before they return, as the caller and other
// clients expect: the server has handled the requests.
bool finish(const Connection& c) { return xcb_flush(c.conn) > 0 && settle(c); }

// A 32-bit client message to the root window, as the window manager expects
// requests about a client window.
void send_to_root(const Connection& c, xcb_window_t w, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = type;
  std::memcpy(ev.data.data32, data.data(), sizeof(ev.data.data32));
  std::array<char, 32> raw{};
  std::memcpy(raw.data(), &ev, sizeof(ev));
  xcb_send_event(c.conn, 0, c.screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 raw.data());
}

bool viewable(const Connection& c, xcb_window_t w) {
  auto r = own(xcb_get_window_attributes_reply(c.conn, xcb_get_window_attributes(c.conn, w), nullptr));
  return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool iconic(const Connection& c, const Win& w) {
  if (w.iconified) return true;
  const std::vector<std::uint32_t> state = get_cardinals(c, w.window, c.atoms.wm_state, c.atoms.wm_state);
  return !state.empty() && state[0] == kIconicState;
}

// Waits a little for the window manager to iconify or restore the window;
// whether it did.
bool await_state(const Connection& c, const Win& w, bool iconified) {
  const auto until = std::chrono::steady_clock::now() + kIconifyWait;
  while (iconic(c, w) != iconified) {
    if (!ok(c) || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A point in a window's coordinates.
struct Point {
  xcb_window_t window;
  std::int16_t x, y;
};

std::pair<std::int16_t, std::int16_t> on_root(const Connection& c, Point p) {
  auto r =
      own(xcb_translate_coordinates_reply(c.conn, xcb_translate_coordinates(c.conn, p.window, c.screen->root, p.x, p.y),
                                          nullptr));
  if (!r) return {p.x, p.y};
  return {r->dst_x, r->dst_y};
}

// The innermost mapped window under the point, and the point in it.
Point deepest(const Connection& c, Point p) {
  for (int depth = 0; depth < 32; ++depth) {
    auto r =
        own(xcb_translate_coordinates_reply(c.conn, xcb_translate_coordinates(c.conn, p.window, p.window, p.x, p.y),
                                            nullptr));
    if (!r || r->child == XCB_WINDOW_NONE) return p;
    auto inner =
        own(xcb_translate_coordinates_reply(c.conn, xcb_translate_coordinates(c.conn, p.window, r->child, p.x, p.y),
                                            nullptr));
    if (!inner) return p;
    p = {r->child, inner->dst_x, inner->dst_y};
  }
  return p;
}

// A left press and release at the point.
void send_click(const Connection& c, Point at, std::int16_t root_x, std::int16_t root_y, std::uint32_t mask) {
  for (const std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
    xcb_button_press_event_t ev{};
    ev.response_type = type;
    ev.detail = 1;
    ev.time = XCB_CURRENT_TIME;
    ev.root = c.screen->root;
    ev.event = at.window;
    ev.child = XCB_WINDOW_NONE;
    ev.root_x = root_x;
    ev.root_y = root_y;
    ev.event_x = at.x;
    ev.event_y = at.y;
    ev.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
    ev.same_screen = 1;
    std::array<char, 32> raw{};
    std::memcpy(raw.data(), &ev, sizeof(ev));
    xcb_send_event(c.conn, 0, at.window,
                   type == XCB_BUTTON_PRESS ? mask : (mask != 0 ? XCB_EVENT_MASK_BUTTON_RELEASE : 0), raw.data());
  }
}

// Maps and raises the window; with `activate`, also asks for the input focus
// (through the window manager when one runs).
void order_front(const Connection& c, Win& w, bool activate) {
  xcb_map_window(c.conn, w.window);
  const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c.conn, w.window, XCB_CONFIG_WINDOW_STACK_MODE, above);
  w.iconified = false;
  if (!activate) return;
  if (wm_running(c)) {
    // Source 1: a request from an application; no timestamp; no active window.
    send_to_root(c, w.window, c.atoms.net_active_window, {1, XCB_CURRENT_TIME, 0, 0, 0});
  } else {
    xcb_set_input_focus(c.conn, XCB_INPUT_FOCUS_PARENT, w.window, XCB_CURRENT_TIME);
  }
}

void set_title(const Connection& c, xcb_window_t w, const char* title) {
  std::string_view text = title == nullptr ? std::string_view{} : std::string_view{title};
  if (!valid_utf8(text)) text = {};
  const auto n = static_cast<std::uint32_t>(text.size());
  set_property(c, w, c.atoms.net_wm_name, c.atoms.utf8_string, 8, n, text.data());
  set_property(c, w, XCB_ATOM_WM_NAME, c.atoms.utf8_string, 8, n, text.data());
}

}  // namespace

Win* open_window(bool resizable, const char* title, double width, double height) {
  const std::optional<std::uint16_t> w_px = pixels(width), h_px = pixels(height);
  if (!w_px || !h_px) return nullptr;
  Connection* c = connect_();
  if (c == nullptr) return nullptr;

  auto w = std::make_unique<Win>();
  w->resizable = resizable;
  w->width = *w_px;
  w->height = *h_px;
  w->window = xcb_generate_id(c->conn);
  w->content = xcb_generate_id(c->conn);
  // Centred on the screen.
  const auto x = static_cast<std::int16_t>(std::max(0, (c->screen->width_in_pixels - w->width) / 2));
  const auto y = static_cast<std::int16_t>(std::max(0, (c->screen->height_in_pixels - w->height) / 2));

  const std::uint32_t top_values[] = {c->screen->black_pixel, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS |
                                                                  XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_void_cookie_t made =
      xcb_create_window_checked(c->conn, XCB_COPY_FROM_PARENT, w->window, c->screen->root, x, y, w->width, w->height, 0,
                                XCB_WINDOW_CLASS_INPUT_OUTPUT, c->screen->root_visual,
                                XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, top_values);
  const std::uint32_t content_values[] = {c->screen->white_pixel,
                                          XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(c->conn, XCB_COPY_FROM_PARENT, w->content, w->window, 0, 0, w->width, w->height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, c->screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                    content_values);
  xcb_map_window(c->conn, w->content);

  set_property(*c, w->window, c->atoms.wm_protocols, XCB_ATOM_ATOM, 32, 1, &c->atoms.wm_delete_window);
  set_title(*c, w->window, title);
  // Floating: above the ordinary windows.
  set_property(*c, w->window, c->atoms.net_wm_state, XCB_ATOM_ATOM, 32, 1, &c->atoms.net_wm_state_above);
  set_size_hints(*c, *w, std::pair{x, y});

  if (xcb_generic_error_t* error = xcb_request_check(c->conn, made)) {
    std::free(error);
    return nullptr;
  }
  if (!finish(*c)) return nullptr;
  windows().push_back(w.get());
  return w.release();
}

bool show(Win& w, bool activate) { return front(w, activate); }

bool front(Win& w, bool activate) {
  Connection* c = connection();
  if (c == nullptr) return false;
  // Mapping an iconified window is also how it is restored; a window manager
  // restores it in its own time.
  const bool was_iconic = iconic(*c, w);
  order_front(*c, w, activate);
  if (!finish(*c)) return false;
  if (was_iconic && wm_running(*c)) await_state(*c, w, false);
  return ok(*c);
}

bool is_front(const Win& w) {
  Connection* c = connection();
  if (c == nullptr) return false;
  auto tree = own(xcb_query_tree_reply(c->conn, xcb_query_tree(c->conn, c->screen->root), nullptr));
  if (!tree) return false;
  const xcb_window_t* stack = xcb_query_tree_children(tree.get());  // bottom to top
  const int n = xcb_query_tree_children_length(tree.get());
  // The frontmost of the library's windows on screen.
  int best = -1;
  const Win* frontmost = nullptr;
  for (const Win* other : windows()) {
    if (!viewable(*c, other->window)) continue;
    const xcb_window_t top = top_of(*c, other->window);
    const auto at = std::find(stack, stack + n, top);
    if (at != stack + n && at - stack > best) {
      best = static_cast<int>(at - stack);
      frontmost = other;
    }
  }
  return frontmost == &w;
}

bool minimize(Win& w) {
  Connection* c = connection();
  if (c == nullptr) return false;
  if (iconic(*c, w)) return true;
  send_to_root(*c, w.window, c->atoms.wm_change_state, {kIconicState, 0, 0, 0, 0});
  if (!wm_running(*c)) {
    // Nobody to ask: the library takes the window off the screen itself.
    xcb_unmap_window(c->conn, w.window);
    w.iconified = true;
    return finish(*c);
  }
  return finish(*c) && await_state(*c, w, true);
}

bool post_click(const Win& w, bool title_bar) {
  Connection* c = connection();
  if (c == nullptr) return false;
  // The middle of the content, or of the strip above it that the window
  // manager's title bar covers (at least a pixel above the content when
  // there is no frame).
  Point at{w.content, static_cast<std::int16_t>(w.width / 2), static_cast<std::int16_t>(w.height / 2)};
  if (title_bar) {
    const std::vector<std::uint32_t> extents =
        get_cardinals(*c, w.window, c->atoms.net_frame_extents, XCB_ATOM_CARDINAL);
    const std::uint32_t top = extents.size() == 4 ? extents[2] : 0;
    at = {w.window, at.x, static_cast<std::int16_t>(-static_cast<int>(std::clamp<std::uint32_t>(top, 2, 32767) / 2))};
  }
  const auto [root_x, root_y] = on_root(*c, at);
  // Sent with no event mask, the events go to the window's creator only (the
  // library), behind the events already queued for it.
  send_click(*c, at, root_x, root_y, XCB_EVENT_MASK_NO_EVENT);
  // A plugin's window under the point gets the click too, as the user's
  // would reach it.
  if (!title_bar) {
    const Point inner = deepest(*c, at);
    if (inner.window != w.content) send_click(*c, inner, root_x, root_y, XCB_EVENT_MASK_BUTTON_PRESS);
  }
  return finish(*c);
}

bool set_size(Win& w, double width, double height) {
  Connection* c = connection();
  const std::optional<std::uint16_t> w_px = pixels(width), h_px = pixels(height);
  if (c == nullptr || !w_px || !h_px) return false;
  // Recorded as asked for, so its configure notice never reaches the hook.
  resize(*c, w, *w_px, *h_px);
  return finish(*c);
}

bool get_size(const Win& w, double& width, double& height) {
  Connection* c = connection();
  if (c == nullptr) return false;
  auto r = own(xcb_get_geometry_reply(c->conn, xcb_get_geometry(c->conn, w.content), nullptr));
  if (!r) return false;
  width = r->width;
  height = r->height;
  return true;
}

bool close_window(Win* w) {
  std::unique_ptr<Win> owned(w);
  std::vector<Win*>& all = windows();
  all.erase(std::remove(all.begin(), all.end(), w), all.end());
  w->hook = nullptr;
  Connection* c = connection();
  if (c == nullptr) return false;
  xcb_unmap_window(c->conn, w->window);
  xcb_destroy_window(c->conn, w->window);  // and the content window inside it
  return finish(*c);
}

}  // namespace qor_editor
