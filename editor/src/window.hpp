// The window operations behind the exported functions. Main thread only.
// Each returns false (or null) when the X connection is gone or the server
// refused the work; the exported layer turns that into its status.
#pragma once

#include "display.hpp"

namespace qor_editor {

Win* open_window(bool resizable, const char* title, double width, double height);
bool show(Win& w, bool activate);
bool front(Win& w, bool activate);
bool is_front(const Win& w);
bool minimize(Win& w);
bool post_click(const Win& w, bool title_bar);
bool set_size(Win& w, double width, double height);
bool get_size(const Win& w, double& width, double& height);
// Removes the window; the handle is freed in every case.
bool close_window(Win* w);

// Waits at most `seconds` for the first event, then dispatches it and the
// events already queued behind it.
bool pump(double seconds);

}  // namespace qor_editor
