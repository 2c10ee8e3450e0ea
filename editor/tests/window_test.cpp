// Editor windows on a real X server, looked at and acted on by a second
// client as a window manager or a user would.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "library.hpp"

namespace qor_editor::testing {
namespace {

constexpr int kUnmapped = XCB_MAP_STATE_UNMAPPED;
constexpr int kViewable = XCB_MAP_STATE_VIEWABLE;

bool contains(const std::vector<std::uint32_t>& values, std::uint32_t v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

TEST_F(WindowTest, OpensHiddenCentredAndSized) {
  struct Case {
    bool resizable;
    double width, height;
  };
  for (const Case& c : {Case{false, 320, 240}, Case{true, 641.4, 479.6}}) {
    SCOPED_TRACE(c.resizable ? "resizable" : "fixed");
    void* win = open(c.resizable, "Editor", c.width, c.height);
    ASSERT_NE(win, nullptr);
    const int w = static_cast<int>(std::lround(c.width)), h = static_cast<int>(std::lround(c.height));
    double got_w = 0, got_h = 0;
    ASSERT_EQ(lib().window_get_size(win, &got_w, &got_h), 0);
    EXPECT_EQ(got_w, w);
    EXPECT_EQ(got_h, h);

    const xcb_window_t top = top_level(win);
    EXPECT_EQ(peer().parent(top), peer().root());
    EXPECT_EQ(peer().map_state(top), kUnmapped);
    const Peer::Geometry g = peer().geometry(top);
    EXPECT_EQ(g.width, w);
    EXPECT_EQ(g.height, h);
    EXPECT_EQ(g.x, (1024 - w) / 2);
    EXPECT_EQ(g.y, (768 - h) / 2);
    const Peer::Geometry content = peer().geometry(view(win));
    EXPECT_EQ(content.x, 0);
    EXPECT_EQ(content.width, w);
    EXPECT_EQ(content.height, h);

    // The close button asks the program instead of killing the window, and
    // the window floats above ordinary ones.
    EXPECT_TRUE(contains(peer().cardinals(top, "WM_PROTOCOLS", XCB_ATOM_ATOM), peer().atom("WM_DELETE_WINDOW")));
    EXPECT_TRUE(contains(peer().cardinals(top, "_NET_WM_STATE", XCB_ATOM_ATOM), peer().atom("_NET_WM_STATE_ABOVE")));
    // Size hints: min and max size (flags 16 and 32) hold a fixed window.
    const std::vector<std::uint32_t> hints = peer().cardinals(top, "WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS);
    ASSERT_EQ(hints.size(), 18U);
    EXPECT_EQ((hints[0] & 48U) == 48U, !c.resizable);
    if (!c.resizable) {
      EXPECT_EQ(hints[5], static_cast<std::uint32_t>(w));
      EXPECT_EQ(hints[8], static_cast<std::uint32_t>(h));
    }
    EXPECT_EQ(lib().window_count(), 0);
  }
}

TEST_F(WindowTest, RefusesSizesThatAreNotNumbers) {
  EXPECT_EQ(open(false, "Editor", std::nan(""), 200), nullptr);
  EXPECT_EQ(open(false, "Editor", 200, HUGE_VAL), nullptr);
  void* win = open();
  ASSERT_NE(win, nullptr);
  EXPECT_EQ(lib().window_set_size(win, std::nan(""), 100), -2);
  // Sizes X cannot hold are clamped to what it can.
  ASSERT_EQ(lib().window_set_size(win, 0, 1e9), 0);
  double w = 0, h = 0;
  ASSERT_EQ(lib().window_get_size(win, &w, &h), 0);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 32767);
}

TEST_F(WindowTest, TitleIsUtf8OrEmpty) {
  struct Case {
    const char* title;
    std::string shown;
  };
  const Case cases[] = {
      {"Synth \xE2\x9C\x93 Editor", "Synth \xE2\x9C\x93 Editor"},
      {nullptr, ""},
      {"bad \xFF byte", ""},
      {"cut \xE2\x9C", ""},            // a sequence cut short at the end
      {"overlong \xC0\xAF", ""},       // '/' in two bytes
      {"surrogate \xED\xA0\x80", ""},  // U+D800
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    void* win = open(false, c.title);
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(peer().text_property(top_level(win), "_NET_WM_NAME"), c.shown);
    EXPECT_EQ(peer().text_property(top_level(win), "WM_NAME"), c.shown);
  }
}

TEST_F(WindowTest, ShowCountsEachWindowOnceUntilClosed) {
  void* a = open();
  void* b = open();
  void* never_shown = open();
  ASSERT_TRUE(a && b && never_shown);
  ASSERT_EQ(lib().window_show(a), 0);
  ASSERT_EQ(lib().window_show(a), 0);
  EXPECT_EQ(lib().window_count(), 1);
  EXPECT_EQ(peer().map_state(top_level(a)), kViewable);
  ASSERT_EQ(lib().window_show(b), 0);
  EXPECT_EQ(lib().window_count(), 2);

  const xcb_window_t top_a = top_level(a);
  EXPECT_EQ(close(never_shown), 0);
  EXPECT_EQ(lib().window_count(), 2);
  EXPECT_EQ(close(a), 0);
  EXPECT_EQ(lib().window_count(), 1);
  EXPECT_FALSE(peer().exists(top_a));
  EXPECT_EQ(close(b), 0);
  EXPECT_EQ(lib().window_count(), 0);
}

TEST_F(WindowTest, FrontAndIsFront) {
  void* a = open();
  void* b = open();
  void* c = open();
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(lib().window_is_front(a));  // nothing on screen yet
  ASSERT_EQ(lib().window_show(a), 0);
  EXPECT_TRUE(lib().window_is_front(a));
  ASSERT_EQ(lib().window_show(b), 0);
  EXPECT_TRUE(lib().window_is_front(b));
  EXPECT_FALSE(lib().window_is_front(a));
  ASSERT_EQ(lib().window_front(a), 0);
  EXPECT_TRUE(lib().window_is_front(a));
  EXPECT_FALSE(lib().window_is_front(b));

  // Fronting a window never shown puts it on screen without counting it.
  ASSERT_EQ(lib().window_front(c), 0);
  EXPECT_EQ(peer().map_state(top_level(c)), kViewable);
  EXPECT_TRUE(lib().window_is_front(c));
  EXPECT_EQ(lib().window_count(), 2);
}

TEST_F(WindowTest, ActivationGivesTheFocusOnlyWhenOn) {
  void* a = open();
  void* b = open();
  ASSERT_TRUE(a && b);
  const xcb_window_t elsewhere = peer().own_window();
  peer().set_focus(elsewhere);
  lib().set_activate(false);
  ASSERT_EQ(lib().window_show(a), 0);
  ASSERT_EQ(lib().window_front(a), 0);
  peer().sync();
  EXPECT_EQ(peer().map_state(top_level(a)), kViewable);
  EXPECT_TRUE(lib().window_is_front(a));
  EXPECT_EQ(peer().focus(), elsewhere);

  lib().set_activate(true);
  ASSERT_EQ(lib().window_show(b), 0);
  peer().sync();
  EXPECT_EQ(peer().focus(), top_level(b));
  ASSERT_EQ(lib().window_front(a), 0);
  peer().sync();
  EXPECT_EQ(peer().focus(), top_level(a));
}

TEST_F(WindowTest, MinimiseAndRestore) {
  void* win = open();
  ASSERT_NE(win, nullptr);
  ASSERT_EQ(lib().window_show(win), 0);
  EXPECT_TRUE(lib().window_minimize(win));
  EXPECT_TRUE(lib().window_minimize(win));  // already
  EXPECT_EQ(peer().map_state(top_level(win)), kUnmapped);
  EXPECT_FALSE(lib().window_is_front(win));
  EXPECT_EQ(lib().window_count(), 1);

  ASSERT_EQ(lib().window_front(win), 0);
  EXPECT_EQ(peer().map_state(top_level(win)), kViewable);
  EXPECT_TRUE(lib().window_is_front(win));
  EXPECT_TRUE(lib().window_minimize(win));
}

TEST_F(WindowTest, CloseButtonIsCollectedAndTheWindowStays) {
  void* win = open();
  ASSERT_NE(win, nullptr);
  ASSERT_EQ(lib().window_show(win), 0);
  EXPECT_FALSE(lib().window_take_close(win));
  peer().send_close_button(top_level(win));
  EXPECT_FALSE(lib().window_take_close(win));  // seen only by a pump
  bool taken = false;
  ASSERT_TRUE(pump_until([&] { return taken = lib().window_take_close(win); }));
  EXPECT_TRUE(taken);
  EXPECT_FALSE(lib().window_take_close(win));
  EXPECT_EQ(peer().map_state(top_level(win)), kViewable);
  EXPECT_EQ(lib().window_count(), 1);

  ASSERT_EQ(lib().window_perform_close(win), 0);
  EXPECT_TRUE(lib().window_take_close(win));
  EXPECT_FALSE(lib().window_take_close(win));
  EXPECT_EQ(peer().map_state(top_level(win)), kViewable);
}

TEST_F(WindowTest, SyntheticClickInsideTheContentIsInput) {
  void* win = open();
  void* title_clicked = open();
  ASSERT_TRUE(win && title_clicked);
  ASSERT_EQ(lib().window_show(win), 0);
  ASSERT_EQ(lib().window_show(title_clicked), 0);
  ASSERT_EQ(lib().window_post_click(title_clicked, true), 0);
  ASSERT_EQ(lib().window_post_click(win, false), 0);
  EXPECT_FALSE(lib().window_took_input(win));  // the events wait for the pump
  // Both were posted on one connection, in order: once the second counted,
  // the first was seen too.
  ASSERT_TRUE(pump_until([&] { return lib().window_took_input(win); }));
  EXPECT_FALSE(lib().window_took_input(title_clicked));
  ASSERT_EQ(lib().pump(0), 0);
  EXPECT_TRUE(lib().window_took_input(win));  // never cleared
}

TEST_F(WindowTest, SyntheticClickReachesAPluginsWindow) {
  void* win = open(false, "Editor", 320, 240);
  ASSERT_NE(win, nullptr);
  ASSERT_EQ(lib().window_show(win), 0);
  // The plugin's view lies off the content's origin, over its middle.
  const xcb_window_t plugin = peer().child_window(view(win), 200, 200);
  const std::uint32_t offset[] = {100, 20};
  xcb_configure_window(peer().conn(), plugin, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, offset);
  peer().sync();
  ASSERT_EQ(lib().window_post_click(win, false), 0);
  EXPECT_EQ(peer().next_press(plugin), (std::pair{60, 100}));
  ASSERT_TRUE(pump_until([&] { return lib().window_took_input(win); }));
}

TEST_F(WindowTest, ClicksScrollsAndKeysFromTheUser) {
  struct Case {
    const char* what;
    int button;  // 0: a key
    int x, y;
    bool focused;
    bool counts;
  };
  const Case cases[] = {
      {"left click", 1, 10, 10, false, true},
      {"middle click", 2, 10, 10, false, true},
      {"right click", 3, 319, 239, false, true},
      {"scroll", 4, 100, 100, false, true},
      {"click above the content", 1, 10, -5, false, false},
      {"key while focused", 0, 0, 0, true, true},
      {"key while another window has the focus", 0, 0, 0, false, false},
  };
  const xcb_window_t elsewhere = peer().own_window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* win = open();
    ASSERT_NE(win, nullptr);
    lib().set_activate(c.focused);
    ASSERT_EQ(lib().window_show(win), 0);
    if (!c.focused) peer().set_focus(elsewhere);
    const xcb_window_t target = c.y < 0 ? top_level(win) : view(win);
    if (c.button == 0) {
      peer().send_key(target);
    } else {
      peer().send_button(target, c.button, c.x, c.y);
    }
    // A close request sent after it by the same client marks it as handled.
    peer().send_close_button(top_level(win));
    ASSERT_TRUE(pump_until([&] { return lib().window_take_close(win); }));
    EXPECT_EQ(lib().window_took_input(win), c.counts);
    close(win);
  }
}

// The user's own devices, with a plugin's window filling the content: the
// plugin takes the presses, and the library still learns of them.
TEST_F(WindowTest, UserInputIntoAPluginsWindowIsSeen) {
  enum class Where { Plugin, Elsewhere };
  struct Case {
    const char* what;
    int button;     // 0: a key
    Where pointer;  // for a button: where the pointer is; for a key: the focus
    bool counts;
  };
  const Case cases[] = {
      {"left click", 1, Where::Plugin, true},
      {"right click", 3, Where::Plugin, true},
      {"scroll", 5, Where::Plugin, true},
      {"click on another window", 1, Where::Elsewhere, false},
      {"key with the focus in the plugin", 0, Where::Plugin, true},
      {"key with the focus elsewhere", 0, Where::Elsewhere, false},
  };
  const xcb_window_t elsewhere = peer().own_window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* win = open();
    ASSERT_NE(win, nullptr);
    lib().set_activate(false);
    ASSERT_EQ(lib().window_show(win), 0);
    const xcb_window_t plugin = peer().child_window(view(win), 320, 240);
    if (c.button == 0) {
      peer().set_focus(c.pointer == Where::Plugin ? plugin : elsewhere);
      peer().user_key();
    } else {
      const auto [x, y] =
          c.pointer == Where::Plugin ? peer().on_root(plugin, 160, 120) : peer().on_root(elsewhere, 5, 5);
      peer().user_click(x, y, c.button);
    }
    peer().send_close_button(top_level(win));
    ASSERT_TRUE(pump_until([&] { return lib().window_take_close(win); }));
    EXPECT_EQ(lib().window_took_input(win), c.counts);
    close(win);
  }
}

struct HookCall {
  int kind;
  double width, height;
};

struct HookScript {
  int answer = 1;
  double width = 0, height = 0;  // 0: leave the proposed size
  std::vector<HookCall> calls;
};

int scripted_hook(void* ctx, int kind, double* width, double* height) {
  auto* script = static_cast<HookScript*>(ctx);
  script->calls.push_back({kind, *width, *height});
  if (kind == 0 && script->width > 0) {
    *width = script->width;
    *height = script->height;
  }
  return script->answer;
}

// A user (through the peer, as a window manager would) resizes a 320 by 240
// window to 500 by 400.
TEST_F(WindowTest, InteractiveResizeGoesThroughTheHook) {
  struct Case {
    const char* what;
    bool resizable;
    bool hooked;
    HookScript script;
    int width, height;  // the content size afterwards
    std::vector<std::pair<int, std::pair<int, int>>> calls;
  };
  const Case cases[] = {
      {"no hook", true, false, {}, 500, 400, {}},
      {"hook accepts", true, true, {1, 0, 0, {}}, 500, 400, {{0, {500, 400}}, {1, {500, 400}}}},
      {"hook changes the size", true, true, {1, 450, 350, {}}, 450, 350, {{0, {500, 400}}, {1, {450, 350}}}},
      {"hook refuses", true, true, {0, 0, 0, {}}, 320, 240, {{0, {500, 400}}}},
      {"not resizable", false, true, {1, 0, 0, {}}, 320, 240, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HookScript script = c.script;
    void* win = open(c.resizable, "Editor", 320, 240);
    ASSERT_NE(win, nullptr);
    ASSERT_EQ(lib().window_show(win), 0);
    if (c.hooked) lib().window_set_hook(win, scripted_hook, &script);
    ASSERT_EQ(lib().pump(0), 0);
    const xcb_window_t top = top_level(win);
    peer().resize(top, 500, 400);
    const auto settled = [&] {
      const Peer::Geometry outer = peer().geometry(top), inner = peer().geometry(view(win));
      return outer.width == c.width && outer.height == c.height && inner.width == c.width && inner.height == c.height &&
             script.calls.size() == c.calls.size();
    };
    ASSERT_TRUE(pump_until(settled));
    ASSERT_EQ(lib().pump(0.05), 0);
    double w = 0, h = 0;
    ASSERT_EQ(lib().window_get_size(win, &w, &h), 0);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    ASSERT_EQ(script.calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(script.calls[i].kind, c.calls[i].first);
      EXPECT_EQ(script.calls[i].width, c.calls[i].second.first);
      EXPECT_EQ(script.calls[i].height, c.calls[i].second.second);
    }
    close(win);
  }
}

TEST_F(WindowTest, SetSizeNeverReachesTheHook) {
  HookScript script;
  void* win = open(true, "Editor", 320, 240);
  ASSERT_NE(win, nullptr);
  ASSERT_EQ(lib().window_show(win), 0);
  lib().window_set_hook(win, scripted_hook, &script);
  // Two sizes before one pump: the notice of the first is not mistaken for
  // the user's.
  ASSERT_EQ(lib().window_set_size(win, 600, 500), 0);
  ASSERT_EQ(lib().window_set_size(win, 610, 510), 0);
  double w = 0, h = 0;
  ASSERT_EQ(lib().window_get_size(win, &w, &h), 0);
  EXPECT_EQ(w, 610);
  EXPECT_EQ(h, 510);
  ASSERT_TRUE(pump_until([&] { return peer().geometry(top_level(win)).width == 610; }));
  ASSERT_EQ(lib().pump(0.05), 0);
  EXPECT_TRUE(script.calls.empty());

  // A fixed window takes a new size too, and its hints follow.
  void* fixed = open(false, "Editor", 320, 240);
  ASSERT_NE(fixed, nullptr);
  ASSERT_EQ(lib().window_set_size(fixed, 200, 100), 0);
  const std::vector<std::uint32_t> hints =
      peer().cardinals(top_level(fixed), "WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS);
  ASSERT_EQ(hints.size(), 18U);
  EXPECT_EQ(hints[5], 200U);
  EXPECT_EQ(hints[8], 100U);
  ASSERT_EQ(lib().pump(0.05), 0);
  ASSERT_EQ(lib().window_get_size(fixed, &w, &h), 0);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 100);

  // Removing the hook: the user's resizes are no longer asked about.
  lib().window_set_hook(win, nullptr, nullptr);
  peer().resize(top_level(win), 300, 300);
  ASSERT_TRUE(pump_until([&] { return peer().geometry(view(win)).width == 300; }));
  EXPECT_TRUE(script.calls.empty());
}

// With another window open, showing one restacks it, and the server tells
// of that (at the old size) before it takes a set-size sent right after.
TEST_F(WindowTest, SetSizeRightAfterShowWithAnotherWindowOpenNeverReachesTheHook) {
  void* other = open(true, "Other", 200, 150);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(lib().window_show(other), 0);
  ASSERT_EQ(lib().pump(0), 0);
  HookScript script;
  void* win = open(true, "Editor", 320, 240);
  ASSERT_NE(win, nullptr);
  lib().window_set_hook(win, scripted_hook, &script);
  ASSERT_EQ(lib().window_show(win), 0);
  ASSERT_EQ(lib().window_show(other), 0);
  ASSERT_EQ(lib().window_show(win), 0);
  ASSERT_EQ(lib().window_set_size(win, 600, 500), 0);
  ASSERT_TRUE(pump_until([&] { return peer().geometry(view(win)).width == 600; }));
  ASSERT_EQ(lib().pump(0.05), 0);
  EXPECT_TRUE(script.calls.empty()) << script.calls.size() << " calls, the first of kind " << script.calls[0].kind;
  const Peer::Geometry inner = peer().geometry(view(win));
  EXPECT_EQ(inner.width, 600);
  EXPECT_EQ(inner.height, 500);
  double w = 0, h = 0;
  ASSERT_EQ(lib().window_get_size(win, &w, &h), 0);
  EXPECT_EQ(w, 600);
  EXPECT_EQ(h, 500);
  close(win);
  close(other);
}

TEST_F(WindowTest, ViewIsTheContentWindowAPluginEmbedsInto) {
  void* win = open(false, "Editor", 300, 200);
  ASSERT_NE(win, nullptr);
  const xcb_window_t content = view(win);
  ASSERT_NE(content, XCB_WINDOW_NONE);
  EXPECT_EQ(lib().window_view(win), lib().window_view(win));
  EXPECT_NE(top_level(win), peer().root());
  EXPECT_EQ(peer().parent(top_level(win)), peer().root());
  // A plugin's own window made inside it shows with the editor.
  const xcb_window_t plugin = xcb_generate_id(peer().conn());
  xcb_create_window(peer().conn(), XCB_COPY_FROM_PARENT, plugin, content, 0, 0, 300, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(peer().conn(), plugin);
  peer().sync();
  ASSERT_EQ(lib().window_show(win), 0);
  EXPECT_EQ(peer().map_state(plugin), kViewable);
  const xcb_window_t top = top_level(win);
  EXPECT_EQ(close(win), 0);
  EXPECT_FALSE(peer().exists(plugin));
  EXPECT_FALSE(peer().exists(top));
}

TEST_F(WindowTest, PumpWaitsOnlyForTheFirstEvent) {
  using Clock = std::chrono::steady_clock;
  void* win = open();
  ASSERT_NE(win, nullptr);
  ASSERT_EQ(lib().window_show(win), 0);
  ASSERT_EQ(lib().pump(0.05), 0);  // drain what showing the window brought

  auto start = Clock::now();
  ASSERT_EQ(lib().pump(0), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  start = Clock::now();
  ASSERT_EQ(lib().pump(0.3), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // With an event coming, a long wait ends as soon as it is there.
  ASSERT_EQ(lib().window_post_click(win, false), 0);
  start = Clock::now();
  ASSERT_EQ(lib().pump(60), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(lib().window_took_input(win));

  for (const double odd : {-1.0, std::nan("")}) {
    start = Clock::now();
    EXPECT_EQ(lib().pump(odd), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
}

// The flags the other threads of the child may read or set while the window
// thread works.
TEST_F(WindowTest, AnyThreadReadsCountAndInputAndSetsActivation) {
  void* win = open();
  ASSERT_NE(win, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<bool> saw_input{false};
  std::thread other([&] {
    while (!stop.load()) {
      lib().set_activate(true);
      EXPECT_GE(lib().window_count(), 0);
      if (lib().window_took_input(win)) saw_input = true;
    }
  });
  ASSERT_EQ(lib().window_show(win), 0);
  ASSERT_EQ(lib().window_post_click(win, false), 0);
  ASSERT_TRUE(pump_until([&] { return saw_input.load(); }));
  stop = true;
  other.join();
  EXPECT_EQ(lib().window_count(), 1);
}

// The same operations when a window manager carries them out in its own
// time: the library waits for it where the caller expects the result.
TEST_F(WindowTest, UnderAWindowManager) {
  WindowManager wm(server_->display);
  ASSERT_TRUE(wm.running());
  HookScript script;
  void* win = open(true, "Editor", 320, 240);
  ASSERT_NE(win, nullptr);
  lib().window_set_hook(win, scripted_hook, &script);
  const xcb_window_t top = top_level(win);

  ASSERT_EQ(lib().window_show(win), 0);
  ASSERT_TRUE(pump_until([&] { return peer().map_state(top) == kViewable && peer().focus() == top; }));
  EXPECT_TRUE(lib().window_is_front(win));
  EXPECT_EQ(lib().window_count(), 1);

  EXPECT_TRUE(lib().window_minimize(win));
  EXPECT_EQ(peer().map_state(top), kUnmapped);
  EXPECT_TRUE(lib().window_minimize(win));
  ASSERT_EQ(lib().window_front(win), 0);
  EXPECT_EQ(peer().map_state(top), kViewable);
  // Restored before the call returned: a new request is not taken for done.
  EXPECT_TRUE(lib().window_minimize(win));
  EXPECT_EQ(peer().map_state(top), kUnmapped);
  ASSERT_EQ(lib().window_show(win), 0);
  EXPECT_EQ(peer().map_state(top), kViewable);
  EXPECT_EQ(lib().window_count(), 1);

  // Sizes go through the manager too, and still never reach the hook.
  ASSERT_EQ(lib().window_set_size(win, 400, 300), 0);
  ASSERT_TRUE(pump_until([&] { return peer().geometry(top).width == 400 && peer().geometry(top).height == 300; }));
  ASSERT_EQ(lib().pump(0.05), 0);
  EXPECT_TRUE(script.calls.empty());
  double w = 0, h = 0;
  ASSERT_EQ(lib().window_get_size(win, &w, &h), 0);
  EXPECT_EQ(w, 400);
  EXPECT_EQ(h, 300);

  peer().send_close_button(top);
  ASSERT_TRUE(pump_until([&] { return lib().window_take_close(win); }));
  EXPECT_EQ(peer().map_state(top), kViewable);
}

// The server goes away under open windows: every call fails, closing still
// frees the handles, and a later server is reached once they are gone.
TEST(EditorLostServer, CallsFailAndCloseStillFrees) {
  const Library& lib = library();
  if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb): no X server to test on";
  Xvfb first;
  ASSERT_TRUE(first.start());
  setenv("DISPLAY", first.display.c_str(), 1);
  const int counted = lib.window_count();
  void* win = lib.window_open(true, "Editor", 320, 240);
  ASSERT_NE(win, nullptr);
  ASSERT_EQ(lib.window_show(win), 0);
  ASSERT_EQ(lib.window_count(), counted + 1);
  kill(first.pid, SIGKILL);
  waitpid(first.pid, nullptr, 0);
  first.pid = -1;

  // The first to learn of it writes to the dead server (no SIGPIPE).
  EXPECT_EQ(lib.window_show(win), -2);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(lib.pump(0.2), -2);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(190));
  EXPECT_EQ(lib.window_front(win), -2);
  EXPECT_FALSE(lib.window_is_front(win));
  EXPECT_FALSE(lib.window_minimize(win));
  EXPECT_EQ(lib.window_post_click(win, false), -2);
  EXPECT_EQ(lib.window_set_size(win, 100, 100), -2);
  double w = -1, h = -1;
  EXPECT_EQ(lib.window_get_size(win, &w, &h), -2);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(lib.window_perform_close(win), 0);  // only a flag
  EXPECT_TRUE(lib.window_take_close(win));
  EXPECT_EQ(lib.window_open(false, "Editor", 100, 100), nullptr);  // the old connection still has a window
  EXPECT_EQ(lib.window_close(win), -2);
  EXPECT_EQ(lib.window_count(), counted);

  Xvfb second;
  ASSERT_TRUE(second.start());
  setenv("DISPLAY", second.display.c_str(), 1);
  EXPECT_EQ(lib.init(), 0);
  void* again = lib.window_open(false, "Editor", 100, 100);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(lib.window_show(again), 0);
  EXPECT_EQ(lib.pump(0), 0);
  EXPECT_EQ(lib.window_close(again), 0);
  EXPECT_EQ(lib.window_count(), counted);
  second.stop();
}

}  // namespace
}  // namespace qor_editor::testing
