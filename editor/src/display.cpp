/*
 * Holds the process's one X connection and the list of its windows, and wraps the X requests made
 * for them. connect_ opens the connection, finds the screen, interns the atoms and asks for raw
 * input; connection() then hands it out for as long as it shows no error. A dead connection is
 * replaced only while the window list is empty. The property, size and tree helpers work on a
 * connection passed in by the caller. Neither global has a lock, so use has to stay on one thread.
 */
#include "display.hpp"

#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qor_editor {
namespace {

// A null conn means none is open. A broken connection stays here until connect_ may replace it.
Connection g_connection;
std::vector<Win*> g_windows;

// Each requested size is remembered until its configure notice arrives; a
// window manager that answers with other sizes must not grow the list.
constexpr std::size_t kRequestedLimit = 16;

xcb_atom_t intern_reply(xcb_connection_t* conn, xcb_intern_atom_cookie_t cookie) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(conn, cookie, nullptr);
  if (r == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = r->atom;
  std::free(r);
  return atom;
}

bool intern_atoms(xcb_connection_t* conn, int screen_number, Atoms& atoms) {
  // The window manager's selection is named per screen: screen 0 gives WM_S0. The string must
  // outlive `names`, which holds a view of it.
  const std::string wm_selection = "WM_S" + std::to_string(screen_number);
  const std::array<std::pair<std::string_view, xcb_atom_t*>, 11> names{{
      {"WM_PROTOCOLS", &atoms.wm_protocols},
      {"WM_DELETE_WINDOW", &atoms.wm_delete_window},
      {"WM_STATE", &atoms.wm_state},
      {"WM_CHANGE_STATE", &atoms.wm_change_state},
      {wm_selection, &atoms.wm_selection},
      {"UTF8_STRING", &atoms.utf8_string},
      {"_NET_WM_NAME", &atoms.net_wm_name},
      {"_NET_WM_STATE", &atoms.net_wm_state},
      {"_NET_WM_STATE_ABOVE", &atoms.net_wm_state_above},
      {"_NET_ACTIVE_WINDOW", &atoms.net_active_window},
      {"_NET_FRAME_EXTENTS", &atoms.net_frame_extents},
  }};
  // All requests first, then the replies: one round trip.
  std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The 0 lets the server create atoms it does not know yet, so XCB_ATOM_NONE later means a
    // failed request, not an absent window manager.
    cookies[i] = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(names[i].first.size()), names[i].first.data());
  }
  bool ok = true;
  // Runs on after a failure, so the reply to every request is collected and none stays queued in
  // the connection.
  for (std::size_t i = 0; i < names.size(); ++i) {
    *names[i].second = intern_reply(conn, cookies[i]);
    ok = ok && *names[i].second != XCB_ATOM_NONE;
  }
  return ok;
}

// Asks for the raw presses of every master device at the root window: the
// server sends them whichever window takes the press. Version 2.2, so that
// they come even while another client holds a grab.
std::uint8_t watch_raw_input(xcb_connection_t* conn, xcb_window_t root) {
  // xcb caches this data and owns it, so unlike the replies below it must not be freed.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_input_id);
  if (ext == nullptr || ext->present == 0) return 0;
  xcb_input_xi_query_version_reply_t* version =
      xcb_input_xi_query_version_reply(conn, xcb_input_xi_query_version(conn, 2, 2), nullptr);
  const bool usable = version != nullptr &&
                      (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 2));
  std::free(version);
  if (!usable) return 0;
  // The mask word has to follow the head directly, because the request sends both from &mask.head.
  // The 1 in the head counts 32-bit mask words.
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
  // The checked form brings a refusal back here instead of leaving it as an error in the event
  // queue.
  xcb_generic_error_t* refused = xcb_request_check(conn, xcb_input_xi_select_events_checked(conn, root, 1, &mask.head));
  const bool watching = refused == nullptr;
  std::free(refused);
  // Extension opcodes start at 128, so 0 is free to mean that raw input is not watched.
  return watching ? ext->major_opcode : 0;
}

}  // namespace

// Tests xcb's local error flag without a round trip, so a server that has just gone may go
// unnoticed until the next exchange.
Connection* connection() {
  if (g_connection.conn == nullptr || xcb_connection_has_error(g_connection.conn) != 0) return nullptr;
  return &g_connection;
}

// The server handles a client's requests in order, so once this reply is in, the earlier requests
// have been processed. The focus itself does not matter.
bool settle(const Connection& c) {
  std::free(xcb_get_input_focus_reply(c.conn, xcb_get_input_focus(c.conn), nullptr));
  return xcb_connection_has_error(c.conn) == 0;
}

Connection* connect_() {
  // A connection learns that its server went away only when it next talks
  // to it: ask before relying on one that no window uses.
  if (g_connection.conn != nullptr && g_windows.empty() && !settle(g_connection)) {
    xcb_disconnect(g_connection.conn);
    g_connection = Connection{};
  }
  // With windows still open, a broken connection gives null here and no second one is opened,
  // since their ids belong to the old one.
  if (g_connection.conn != nullptr) return connection();

  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  // xcb_connect reports failure through the error flag, not by returning null, and even a failed
  // connection has to be disconnected to free it.
  if (xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  Atoms atoms;
  if (it.rem == 0 || !intern_atoms(conn, screen_number, atoms)) {
    xcb_disconnect(conn);
    return nullptr;
  }
  // it.data points into the setup data that conn owns, so the screen is valid only until the
  // disconnect. Missing raw input does not fail the open.
  g_connection = Connection{conn, it.data, atoms, watch_raw_input(conn, it.data->root)};
  return &g_connection;
}

// A failed request also counts as no window manager.
bool wm_running(const Connection& c) {
  xcb_get_selection_owner_reply_t* r =
      xcb_get_selection_owner_reply(c.conn, xcb_get_selection_owner(c.conn, c.atoms.wm_selection), nullptr);
  if (r == nullptr) return false;
  const bool owned = r->owner != XCB_WINDOW_NONE;
  std::free(r);
  return owned;
}

// Climbs to the ancestor directly below the root: for a window inside a frame inside the root it
// returns the frame. Every level costs a round trip. A failed query, or 32 levels without reaching
// the root, gives XCB_WINDOW_NONE.
xcb_window_t top_of(const Connection& c, xcb_window_t w) {
  for (int depth = 0; depth < 32; ++depth) {
    xcb_query_tree_reply_t* r = xcb_query_tree_reply(c.conn, xcb_query_tree(c.conn, w), nullptr);
    if (r == nullptr) return XCB_WINDOW_NONE;
    const xcb_window_t parent = r->parent;
    std::free(r);
    if (parent == c.screen->root || parent == XCB_WINDOW_NONE) return w;
    w = parent;
  }
  return XCB_WINDOW_NONE;
}

std::vector<Win*>& windows() { return g_windows; }

// Events may name the outer window or the content window; both lead to the same Win.
Win* find_window(xcb_window_t id) {
  for (Win* w : g_windows) {
    if (w->window == id || w->content == id) return w;
  }
  return nullptr;
}

// Rounds, then clamps: 0.4 becomes 1, 639.5 becomes 640 and 40000 becomes 32767. NaN and
// infinities are refused first, as lround has no defined result for them.
std::optional<std::uint16_t> pixels(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  // X sizes are 16-bit and never 0; coordinates past 32767 overflow.
  return static_cast<std::uint16_t>(std::clamp(std::lround(v), 1L, 32767L));
}

// `count` is in units of `format` bits, not bytes: 18 items of format 32 are 72 bytes.
void set_property(const Connection& c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type, std::uint8_t format,
                  std::uint32_t count, const void* data) {
  xcb_change_property(c.conn, XCB_PROP_MODE_REPLACE, w, name, type, format, count, data);
}

// Reads at most 64 values, as the length in the request counts 32-bit units. A missing property,
// another type and a failed request all give an empty list, so callers cannot tell them apart.
std::vector<std::uint32_t> get_cardinals(const Connection& c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
  std::vector<std::uint32_t> out;
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c.conn, xcb_get_property(c.conn, 0, w, name, type, 0, 64), nullptr);
  if (r == nullptr) return out;
  if (r->format == 32 && r->type == type) {
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
    const int n = xcb_get_property_value_length(r) / 4;
    out.assign(values, values + n);
  }
  std::free(r);
  return out;
}

void set_size_hints(const Connection& c, const Win& w, std::optional<std::pair<std::int16_t, std::int16_t>> at) {
  // WM_SIZE_HINTS: flags, x, y, width, height, min w/h, max w/h, increments,
  // aspects, base size, gravity.
  constexpr std::uint32_t kProgramPosition = 4, kProgramSize = 8, kMinSize = 16, kMaxSize = 32;
  std::array<std::uint32_t, 18> hints{};
  hints[0] = kProgramSize;
  if (at) {
    hints[0] |= kProgramPosition;
    // A negative position keeps its sign when widened: -5 is stored as 0xFFFFFFFB, which reads
    // back as -5 in a signed 32-bit field.
    hints[1] = static_cast<std::uint32_t>(at->first);
    hints[2] = static_cast<std::uint32_t>(at->second);
  }
  hints[3] = w.width;
  hints[4] = w.height;
  if (!w.resizable) {
    hints[0] |= kMinSize | kMaxSize;
    // Equal minimum and maximum tell the window manager that the size is fixed.
    hints[5] = hints[7] = w.width;
    hints[6] = hints[8] = w.height;
  }
  set_property(c, w.window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, hints.size(), hints.data());
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07;
    } else {
      return false;
    }
    // The lead byte is part of what remains, so a two-byte lead in last place has 1 >= 1 and is
    // refused before anything past the end is read.
    if (extra >= bytes.size() - i) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(bytes[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with cp 3 and ends as 3 * 64 + 0x29 =
      // 0xE9.
      cp = (cp << 6) | (cont & 0x3F);
    }
    constexpr std::array<std::uint32_t, 4> kSmallest{0, 0x80, 0x800, 0x10000};
    // Refuses code points written longer than needed (C0 80 decodes to 0, below 0x80), surrogates,
    // and values past the Unicode range.
    if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

void resize(const Connection& c, Win& w, std::uint16_t width, std::uint16_t height) {
  const std::uint32_t size[] = {width, height};
  const std::uint16_t mask = XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
  // The server may say nothing of a size the window already has; a record
  // of it would later hide a user's resize to that size.
  const bool changes = std::pair{width, height} != std::pair{w.width, w.height};
  // Stored after `changes` has compared the old size and before set_size_hints, which reads the
  // new one from w.
  w.width = width;
  w.height = height;
  // Goes out before the configure request; otherwise the old fixed minimum and maximum could hold
  // the window manager to the previous size.
  if (!w.resizable) set_size_hints(c, w, std::nullopt);
  w.resize_seq = xcb_configure_window(c.conn, w.window, mask, size).sequence;
  xcb_configure_window(c.conn, w.content, mask, size);
  if (!changes) return;
  // At the limit of 16 the oldest size is dropped, so the newest requests are the ones remembered.
  if (w.requested.size() == kRequestedLimit) w.requested.pop_front();
  w.requested.emplace_back(width, height);
}

}  // namespace qor_editor
