// The process's one X connection and what the editor windows share: the
// screen, the atoms they use, and the list of live handles (events are
// routed to windows through it).
//
// Main thread only (the thread that calls qor_ed_pump), like every window
// operation.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_editor/qor_ed.hpp"

namespace qor_editor {

struct Atoms {
  xcb_atom_t wm_protocols = 0;
  xcb_atom_t wm_delete_window = 0;
  xcb_atom_t wm_state = 0;
  xcb_atom_t wm_change_state = 0;
  xcb_atom_t wm_selection = 0;  // WM_S<screen>: owned while a window manager runs
  xcb_atom_t utf8_string = 0;
  xcb_atom_t net_wm_name = 0;
  xcb_atom_t net_wm_state = 0;
  xcb_atom_t net_wm_state_above = 0;
  xcb_atom_t net_active_window = 0;
  xcb_atom_t net_frame_extents = 0;
};

struct Connection {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  Atoms atoms;
  // The input extension's major opcode when the server sends the library
  // every press of the user's devices (0 without): input that lands in a
  // plugin's own window inside an editor is seen through it.
  std::uint8_t input_opcode = 0;
};

// One editor window: a top-level window and the content window inside it
// that fills it (the "view" a plugin's editor embeds into).
struct Win {
  xcb_window_t window = 0;
  xcb_window_t content = 0;
  bool resizable = false;
  std::atomic<bool> close_requested{false};
  QorEdResizeHook hook = nullptr;
  void* hook_ctx = nullptr;
  bool shown = false;  // counted in the open-window count
  std::atomic<bool> took_input{false};
  bool iconified = false;   // iconified by the library itself (no window manager)
  std::uint16_t width = 1;  // current content size
  std::uint16_t height = 1;
  // Sizes the library asked for whose configure notices are still to come:
  // they are not interactive resizes.
  std::deque<std::pair<std::uint16_t, std::uint16_t>> requested;
  // The sequence number of the library's last resize of the window: a
  // configure notice the server made before handling it tells of a size that
  // resize replaced, not of the user's.
  std::optional<unsigned int> resize_seq;
};

// The connection, opened when there is none (or the old one broke and no
// window uses it any more); null without a reachable display.
Connection* connect_();
// The connection when it is open and healthy, else null.
Connection* connection();
// Waits until the server has handled every request sent so far, so that
// other clients see their effect; false when the connection is lost.
bool settle(const Connection& c);
// Whether a window manager holds the screen's manager selection.
bool wm_running(const Connection& c);

// The child of the root that holds `w`: the window itself, or the frame a
// reparenting window manager put around it; none when `w` is gone.
xcb_window_t top_of(const Connection& c, xcb_window_t w);

std::vector<Win*>& windows();
Win* find_window(xcb_window_t id);

// A size in pixels for a requested size: rounded and clamped to what X
// accepts; none when not finite.
std::optional<std::uint16_t> pixels(double v);

// Window properties.
void set_property(const Connection& c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type, std::uint8_t format,
                  std::uint32_t count, const void* data);
std::vector<std::uint32_t> get_cardinals(const Connection& c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type);
// The normal size hints: the size (and position, when given) chosen by the
// program; a window that is not resizable is held at its size.
void set_size_hints(const Connection& c, const Win& w, std::optional<std::pair<std::int16_t, std::int16_t>> at);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Sets the content size of the window (top-level and content window), keeps
// it as the current size and records it as one the library asked for.
void resize(const Connection& c, Win& w, std::uint16_t width, std::uint16_t height);

// Dispatches one event to the window it belongs to.
void dispatch(const Connection& c, const xcb_generic_event_t& ev);

}  // namespace qor_editor
