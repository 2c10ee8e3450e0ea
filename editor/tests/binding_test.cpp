// The library as the child binds it, and every call without an X display.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "library.hpp"

namespace qor_editor::testing {
namespace {

TEST(EditorBinding, BindsEveryNameTheChildLooksUp) {
  std::vector<std::string> missing;
  library(&missing);
  EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
}

TEST(EditorBinding, ExportsExactlyTheNineteenFunctions) {
  const std::string command = std::string("nm -D --defined-only ") + QOR_EDITOR_LIBRARY;
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    char kind = 0;
    char name[256];
    if (std::sscanf(line, "%*s %c %255s", &kind, name) == 2) exported.insert(name);
  }
  ASSERT_EQ(pclose(out), 0) << command;
  EXPECT_EQ(exported, std::set<std::string>(kExportedNames.begin(), kExportedNames.end()));
}

// Without a reachable display nothing opens and nothing crashes: the status
// calls fail with -2, the opens give null, the answers are false.
TEST(EditorBinding, EveryCallFailsSafelyWithoutADisplay) {
  const char* const displays[] = {nullptr, ":4093", ""};
  const Library& lib = library();
  for (const char* display : displays) {
    SCOPED_TRACE(display == nullptr ? "DISPLAY unset" : display);
    if (display == nullptr) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display, 1);
    }
    EXPECT_EQ(lib.init(), -2);
    EXPECT_EQ(lib.pump(0), -2);
    // The wait still holds, so that a caller's loop does not spin.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(lib.pump(0.2), -2);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(190));
    EXPECT_EQ(lib.window_open(true, "Editor", 300, 200), nullptr);
    EXPECT_EQ(lib.window_open(false, nullptr, 300, 200), nullptr);
    int generic = 7;
    EXPECT_EQ(lib.au_window_open(nullptr, "Unit", &generic), nullptr);
    EXPECT_EQ(generic, 1);
    lib.set_activate(false);
    lib.set_activate(true);
    EXPECT_EQ(lib.window_count(), 0);
  }
}

// The handle calls are only defined on open handles; a null one (what a
// failed open gave) is refused rather than followed.
TEST(EditorBinding, NullHandleIsRefused) {
  const Library& lib = library();
  double w = -1, h = -1;
  EXPECT_EQ(lib.window_show(nullptr), -2);
  EXPECT_EQ(lib.window_front(nullptr), -2);
  EXPECT_FALSE(lib.window_is_front(nullptr));
  EXPECT_FALSE(lib.window_minimize(nullptr));
  EXPECT_FALSE(lib.window_took_input(nullptr));
  EXPECT_EQ(lib.window_post_click(nullptr, false), -2);
  EXPECT_EQ(lib.window_view(nullptr), nullptr);
  EXPECT_EQ(lib.window_set_size(nullptr, 10, 10), -2);
  EXPECT_EQ(lib.window_get_size(nullptr, &w, &h), -2);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(h, -1);
  lib.window_set_hook(nullptr, nullptr, nullptr);
  EXPECT_FALSE(lib.window_take_close(nullptr));
  EXPECT_EQ(lib.window_perform_close(nullptr), -2);
  EXPECT_EQ(lib.window_close(nullptr), -2);
  EXPECT_EQ(lib.window_count(), 0);
  int* no_int = nullptr;
  EXPECT_EQ(lib.au_window_open(nullptr, nullptr, no_int), nullptr);
}

}  // namespace
}  // namespace qor_editor::testing
