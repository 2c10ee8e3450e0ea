// Event dispatch: close requests, the input watcher and interactive resizes.

#include <poll.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "window.hpp"

namespace qor_editor {
namespace {

// A longer wait is as good as forever and keeps the deadline arithmetic finite.
constexpr double kLongestWait = 1e6;

// Whether the input focus is this window or inside it.
bool has_focus(const Connection& c, const Win& w) {
  xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c.conn, xcb_get_input_focus(c.conn), nullptr);
  if (r == nullptr) return false;
  xcb_window_t at = r->focus;
  std::free(r);
  for (int depth = 0; depth < 32 && at != XCB_WINDOW_NONE && at != c.screen->root; ++depth) {
    if (at == w.window || at == w.content) return true;
    xcb_query_tree_reply_t* t = xcb_query_tree_reply(c.conn, xcb_query_tree(c.conn, at), nullptr);
    if (t == nullptr) return false;
    at = t->parent;
    std::free(t);
  }
  return false;
}

void on_button(const xcb_button_press_event_t& ev, Win& w) {
  // The content window lies at the origin of the top-level one, so both
  // report content coordinates. A press outside the content (the title
  // strip) does not count.
  const bool inside = ev.event_x >= 0 && ev.event_y >= 0 && ev.event_x < w.width && ev.event_y < w.height;
  if (inside) w.took_input.store(true, std::memory_order_release);
}

// A press of a button of the user's pointer, wherever it went: input to the
// window under the pointer when that is inside one's content (a plugin's own
// window there included).
void on_raw_button(const Connection& c) {
  xcb_query_pointer_reply_t* p = xcb_query_pointer_reply(c.conn, xcb_query_pointer(c.conn, c.screen->root), nullptr);
  if (p == nullptr) return;
  const xcb_window_t under = p->same_screen != 0 ? p->child : xcb_window_t{XCB_WINDOW_NONE};
  const std::int16_t x = p->root_x, y = p->root_y;
  std::free(p);
  if (under == XCB_WINDOW_NONE) return;
  for (Win* w : windows()) {
    if (top_of(c, w->window) != under) continue;
    xcb_translate_coordinates_reply_t* at =
        xcb_translate_coordinates_reply(c.conn, xcb_translate_coordinates(c.conn, c.screen->root, w->content, x, y),
                                        nullptr);
    if (at == nullptr) return;
    const bool inside = at->dst_x >= 0 && at->dst_y >= 0 && at->dst_x < w->width && at->dst_y < w->height;
    std::free(at);
    if (inside) w->took_input.store(true, std::memory_order_release);
    return;
  }
}

// A key of the user's keyboard: input to the window that has the focus.
void on_raw_key(const Connection& c) {
  for (Win* w : windows()) {
    if (has_focus(c, *w)) {
      w->took_input.store(true, std::memory_order_release);
      return;
    }
  }
}

void on_configure(const Connection& c, const xcb_configure_notify_event_t& ev, Win& w) {
  const std::pair<std::uint16_t, std::uint16_t> size{ev.width, ev.height};
  const auto asked = std::find(w.requested.begin(), w.requested.end(), size);
  if (asked != w.requested.end()) {
    w.requested.erase(w.requested.begin(), asked + 1);
    return;
  }
  // Made before the server took the library's last resize (a restack queued
  // before a set-size, say): that resize replaced the size it tells of.
  if (w.resize_seq && static_cast<std::int16_t>(static_cast<std::uint16_t>(ev.sequence - *w.resize_seq)) < 0) return;
  if (size == std::pair{w.width, w.height}) return;  // moved, or restacked

  // An interactive resize: the hook may change or refuse it.
  double width = ev.width, height = ev.height;
  const bool accepted = w.resizable && (w.hook == nullptr || w.hook(w.hook_ctx, 0, &width, &height) != 0);
  if (!accepted) {
    resize(c, w, w.width, w.height);  // back to the size it had
    return;
  }
  const std::uint16_t new_w = pixels(width).value_or(ev.width), new_h = pixels(height).value_or(ev.height);
  if (std::pair{new_w, new_h} == size) {
    w.width = new_w;
    w.height = new_h;
    const std::uint32_t values[] = {new_w, new_h};
    xcb_configure_window(c.conn, w.content, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  } else {
    resize(c, w, new_w, new_h);
  }
  if (w.hook != nullptr) {
    double did_w = w.width, did_h = w.height;
    w.hook(w.hook_ctx, 1, &did_w, &did_h);
  }
}

}  // namespace

void dispatch(const Connection& c, const xcb_generic_event_t& ev) {
  switch (ev.response_type & 0x7F) {  // the top bit marks a sent event
    case XCB_CLIENT_MESSAGE: {
      const auto& msg = reinterpret_cast<const xcb_client_message_event_t&>(ev);
      Win* w = find_window(msg.window);
      if (w != nullptr && msg.type == c.atoms.wm_protocols && msg.format == 32 &&
          msg.data.data32[0] == c.atoms.wm_delete_window) {
        // The close button: the window stays open until the caller closes it.
        w->close_requested.store(true, std::memory_order_release);
      }
      break;
    }
    case XCB_BUTTON_PRESS: {
      const auto& press = reinterpret_cast<const xcb_button_press_event_t&>(ev);
      if (Win* w = find_window(press.event)) on_button(press, *w);
      break;
    }
    case XCB_KEY_PRESS: {
      const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(ev);
      Win* w = find_window(key.event);
      if (w != nullptr && has_focus(c, *w)) w->took_input.store(true, std::memory_order_release);
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      const auto& conf = reinterpret_cast<const xcb_configure_notify_event_t&>(ev);
      Win* w = find_window(conf.window);
      if (w != nullptr && conf.window == w->window) on_configure(c, conf, *w);
      break;
    }
    case XCB_GE_GENERIC: {
      const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(ev);
      if (c.input_opcode == 0 || generic.extension != c.input_opcode) break;
      if (generic.event_type == XCB_INPUT_RAW_BUTTON_PRESS) on_raw_button(c);
      if (generic.event_type == XCB_INPUT_RAW_KEY_PRESS) on_raw_key(c);
      break;
    }
    default: break;  // errors of requests nobody waits for, and events of no interest
  }
}

bool pump(double seconds) {
  const double wait = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, kLongestWait);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  Connection* c = connection();
  if (c == nullptr) {
    // No events will come; the wait still paces a caller's loop.
    std::this_thread::sleep_until(deadline);
    return false;
  }
  xcb_flush(c->conn);

  xcb_generic_event_t* ev = xcb_poll_for_event(c->conn);
  while (ev == nullptr && xcb_connection_has_error(c->conn) == 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd fd{xcb_get_file_descriptor(c->conn), POLLIN, 0};
    if (ppoll(&fd, 1, &timeout, nullptr) > 0) ev = xcb_poll_for_event(c->conn);
  }
  // After the first event, only those already queued: the wait bounds the
  // pump, not a flood of events.
  while (ev != nullptr) {
    dispatch(*c, *ev);
    std::free(ev);
    ev = xcb_poll_for_queued_event(c->conn);
  }
  xcb_flush(c->conn);
  return xcb_connection_has_error(c->conn) == 0;
}

}  // namespace qor_editor
