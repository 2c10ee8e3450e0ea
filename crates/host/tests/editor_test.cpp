// Editor windows of qor-host-child, watched from a second X client on a
// private Xvfb server, and the editor library's refusals.
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <fstream>

#include "child_fixture.hpp"
#include "library.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_hc_sys/editor.hpp"

namespace host_test {
namespace {

namespace ed_test = qor_editor::testing;

std::string with_corr(std::string meta, std::string_view corr) {
  (void)codec::with_corr(meta, corr);
  return meta;
}

/// Every occurrence of `needle` in `hay`.
std::size_t count_of(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

/// The value of parameter 0 of a slot, through param.list.
float gain_value(Child& c, std::uint64_t key, std::uint32_t slot) {
  c.request_msg(kind::kParamList, codec::ParamList{key, slot, 0, 1});
  auto r = codec::meta_as<codec::ParamListReply>(c.expect_next());
  EXPECT_TRUE(r && r->params.size() == 1);
  return r && !r->params.empty() ? r->params[0].value : -1.0f;
}

/// One Xvfb server and a peer for the suite; the child reaches the server through DISPLAY.
class ChildEditor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ed_test::Xvfb;
    if (ed_test::xvfb_installed() && server_->start()) peer_ = new ed_test::Peer(server_->display);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!ed_test::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
    ASSERT_TRUE(peer_ != nullptr && peer_->connected()) << "Xvfb did not start";
  }
  Spawn spawn(std::vector<std::string> args = {}) const {
    return Spawn{std::move(args), true, {"DISPLAY=" + server_->display}};
  }

  /// The top-level window titled `title`, or 0.
  static xcb_window_t window_titled(const std::string& title) {
    peer_->sync();
    auto* tree = xcb_query_tree_reply(peer_->conn(), xcb_query_tree(peer_->conn(), peer_->root()), nullptr);
    xcb_window_t found = 0;
    if (tree != nullptr) {
      const xcb_window_t* kids = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
        if (peer_->text_property(kids[i], "WM_NAME") == title) found = kids[i];
      free(tree);
    }
    return found;
  }
  /// Whether a window titled `title` is shown, within 5 s.
  static bool shown(const std::string& title) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      const xcb_window_t w = window_titled(title);
      if (w != 0 && peer_->map_state(w) == XCB_MAP_STATE_VIEWABLE) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static bool gone(const std::string& title) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (window_titled(title) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static ed_test::Xvfb* server_;
  static ed_test::Peer* peer_;
};
ed_test::Xvfb* ChildEditor::server_ = nullptr;
ed_test::Peer* ChildEditor::peer_ = nullptr;

codec::EditorClosed closed_event(Child& c, std::optional<std::string_view> corr) {
  auto f = c.expect_next();
  EXPECT_EQ(f.kind, kind::kEditorClosed) << f.meta;
  EXPECT_EQ(f.flags, codec::kFlagEvent);
  const auto got = codec::corr_of_meta(f.meta);
  if (corr) {
    const auto* v = std::get_if<codec::CorrValid>(&got);
    EXPECT_TRUE(v != nullptr && v->id == *corr) << f.meta;
  } else {
    EXPECT_FALSE(std::holds_alternative<codec::CorrValid>(got)) << f.meta;
  }
  // The slot's state goes with it.
  EXPECT_TRUE(qor_bridge::qorp::decode(f.blob).has_value());
  auto r = codec::meta_as<codec::EditorClosed>(f);
  EXPECT_TRUE(r.has_value()) << f.meta;
  return r ? *r : codec::EditorClosed{};
}

TEST_F(ChildEditor, WindowsOpenCloseAndReportTheirCloses) {
  TempDir dir;
  const auto counters = dir.path / "counters.txt";
  Served s({slot(R"({"format":"fake","fake":{}})"), slot(R"({"format":"fake","fake":{}})")}, 7,
           spawn({"--counters", counters.string()}));
  const auto open = [&](std::uint32_t slot) {
    const auto id = s.c.request_msg(kind::kEditorOpen, codec::EditorRef{7, slot, false});
    EXPECT_EQ(s.c.expect_next().id, id);
  };
  open(0);
  ASSERT_TRUE(shown("fake0")) << s.c.stderr_text();
  // The window shows before the message loop marks the slot; the reader
  // answers state.generations at once, so a request the loop answers comes
  // first: it is taken after the open.
  EXPECT_FLOAT_EQ(gain_value(s.c, 7, 0), 0.5f);
  s.c.request(kind::kStateGenerations, "{}");
  // The open is the plug-in's own change: the engine holds no set for it.
  EXPECT_EQ(s.c.expect_next().meta, R"({"slots":[{"chainKey":7,"slot":0,"childGen":2,"editorOpen":true,"ownGen":2},)"
                                    R"({"chainKey":7,"slot":1,"childGen":1,"editorOpen":false}]})");
  // A second open only brings the window forward.
  open(0);
  open(1);
  ASSERT_TRUE(shown("fake1"));
  EXPECT_FALSE(s.c.next(200ms).has_value());

  // editor.close naming no slot closes each open editor, in slot order, with the request's corr.
  const auto id =
      s.c.request(kind::kEditorClose, with_corr(codec::write_meta(codec::EditorRef{7, std::nullopt, false}), "req-1"));
  EXPECT_EQ(s.c.expect_next().id, id);
  EXPECT_EQ(closed_event(s.c, "req-1").slot, 0u);
  const auto second = closed_event(s.c, "req-1");
  EXPECT_EQ(second.slot, 1u);
  EXPECT_EQ(second.childGen, 2u);
  EXPECT_TRUE(gone("fake0"));
  EXPECT_TRUE(gone("fake1"));
  // Nothing is open any more: a second close sends nothing.
  s.c.request_msg(kind::kEditorClose, codec::EditorRef{7, 0, false});
  (void)s.c.expect_next();
  EXPECT_FALSE(s.c.next(200ms).has_value());

  // The close button of another client is the user's close: editor.closed without corr.
  open(0);
  ASSERT_TRUE(shown("fake0"));
  peer_->send_close_button(window_titled("fake0"));
  peer_->sync();
  EXPECT_EQ(closed_event(s.c, std::nullopt).slot, 0u);
  EXPECT_TRUE(gone("fake0"));

  // chain.unload closes its windows silently.
  open(1);
  ASSERT_TRUE(shown("fake1"));
  const auto un = s.c.request_msg(kind::kChainUnload, codec::ChainRef{7, false});
  EXPECT_EQ(s.c.expect_next().id, un);
  EXPECT_EQ(s.c.expect_next().kind, kind::kChainUnloaded);
  EXPECT_TRUE(gone("fake1"));
  EXPECT_FALSE(s.c.next(100ms).has_value());

  s.c.request(kind::kShutdown, "{}");
  (void)s.c.expect_next();
  EXPECT_EQ(s.c.wait_exit(), 0);
  const std::string text = slurp(counters);
  for (const char* line : {"\neditor_windows opened 4 closed 4 on_screen 0 generic 0\n", "\neditor_closed sent 3\n",
                           "\neditor_guard restored 0 armed 0\n", "\neditor_windows refronted 1 minimized 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
}

TEST_F(ChildEditor, AVst3ViewThatAsksForAnotherSizeGetsIt) {
  const std::string ref = std::string(R"({"format":"vst3","path":")") + QOR_VST3_BUNDLES +
                          R"(/QorView.vst3","classId":"514f5256494557000000000000000001","name":"Qor View"})";
  Served s({slot(ref)}, 7, spawn());
  ASSERT_TRUE(s.loaded.slots.at(0).ok) << s.c.stderr_text();
  const auto id = s.c.request_msg(kind::kEditorOpen, codec::EditorRef{7, 0, false});
  EXPECT_EQ(s.c.expect_next().id, id);
  ASSERT_TRUE(shown("Qor View")) << s.c.stderr_text();
  // The view reported 5 x 2000 (made 10 x 2000), then asked its frame for 320 x 240 once attached.
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::pair<int, int> size{0, 0};
  while (std::chrono::steady_clock::now() < until) {
    auto* g =
        xcb_get_geometry_reply(peer_->conn(), xcb_get_geometry(peer_->conn(), window_titled("Qor View")), nullptr);
    if (g != nullptr) size = {g->width, g->height};
    free(g);
    if (size == std::pair<int, int>{320, 240}) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(size, (std::pair<int, int>{320, 240})) << s.c.stderr_text();
  const auto close = s.c.request_msg(kind::kEditorClose, codec::EditorRef{7, 0, false});
  EXPECT_EQ(s.c.expect_next().id, close);
  EXPECT_EQ(closed_event(s.c, std::nullopt).slot, 0u);
  EXPECT_TRUE(gone("Qor View"));
}

/// A child that reads the guard clock from the file below: a build with the
/// lab hooks (-DQOR_LAB_HOOKS=ON); the tests that drive it skip in others.
#if defined(QOR_LAB_HOOKS) && QOR_LAB_HOOKS
constexpr bool kGuardClock = true;
#else
constexpr bool kGuardClock = false;
#endif

/// The child's guard clock, driven by the test: the guards look at the time
/// the file holds when the message thread next turns, and each request that
/// thread serves is answered after such a turn (state.generations is not: the
/// reader thread answers it).
struct GuardClock {
  TempDir dir;
  std::filesystem::path file = dir.path / "guard-clock";
  GuardClock() { set(0); }
  /// Whole or not at all: the child may read it at any moment.
  void set(std::uint64_t ms) const {
    const auto part = dir.path / "guard-clock.part";
    std::ofstream(part, std::ios::trunc) << ms << "\n";
    std::filesystem::rename(part, file);
  }
  std::string env() const { return "QOR_LAB_GUARD_CLOCK_FILE=" + file.string(); }
  /// Moves the clock and waits for the child's guards to have looked at it.
  void advance_to(Child& c, std::uint64_t ms) const {
    set(ms);
    c.request_msg(kind::kParamList, codec::ParamList{7, 0, 0, 1});
    EXPECT_EQ(c.expect_next().kind, kind::kParamList);
  }
};

TEST_F(ChildEditor, ResetGuardRestoresOnlyAResetNobodyAskedFor) {
  if (!kGuardClock) GTEST_SKIP() << "a build without lab hooks has no QOR_LAB_GUARD_CLOCK_FILE";
  TempDir dir;
  const GuardClock clock;
  const auto counters = dir.path / "counters.txt";
  Spawn sp = spawn({"--counters", counters.string()});
  sp.env.push_back(clock.env());
  // Slot 0 resets itself when its editor opens; slot 1 does not; slot 2
  // resets too, but the engine sets a parameter while its guard is armed.
  Served s({slot(R"({"format":"fake","fake":{"resetOnEditor":true}})"), slot(R"({"format":"fake","fake":{}})"),
            slot(R"({"format":"fake","fake":{"resetOnEditor":true}})")},
           7, sp);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto id = s.c.request_msg(kind::kEditorOpen, codec::EditorRef{7, i, true});
    EXPECT_EQ(s.c.expect_next().id, id);
  }
  s.c.request_msg(kind::kParamSet, codec::ParamSet{7, 2, 1000, 0.25f});
  EXPECT_EQ(s.c.expect_next().kind, kind::kParamSet);
  // The reset is seen at 100 ms and again at 300 ms, and restored then;
  // the length is that of the framed state of one parameter.
  const std::vector<std::byte> one_param(4);
  const auto framed = qor_bridge::qorp::encode(qor_bridge::qorp::Opaque{one_param});
  ASSERT_TRUE(framed.has_value());
  const std::string restored =
      fmt::format("chain 7 slot 0: editor-open reset detected; restored the pre-editor state ({} bytes)",
                  framed->size());
  clock.advance_to(s.c, 99);
  clock.advance_to(s.c, 100);
  EXPECT_EQ(count_of(s.c.stderr_text(), "editor-open reset detected"), 0u) << "restored at its first look";
  clock.advance_to(s.c, 300);
  EXPECT_TRUE(s.c.stderr_shows(restored)) << s.c.stderr_text();
  // Past every guard's last check.
  clock.advance_to(s.c, 700);
  clock.advance_to(s.c, 1500);
  clock.advance_to(s.c, 1600);
  EXPECT_FLOAT_EQ(gain_value(s.c, 7, 0), 0.5f);
  EXPECT_FLOAT_EQ(gain_value(s.c, 7, 1), 0.5f);
  EXPECT_FLOAT_EQ(gain_value(s.c, 7, 2), 0.25f);
  EXPECT_EQ(count_of(s.c.stderr_text(), "editor-open reset detected"), 1u) << s.c.stderr_text();
  s.c.request(kind::kStateGenerations, "{}");
  // Slot 0: 1 at load, 2 at the open, 3 at the restore; slot 2: the open and the param.set.
  // Each open is the plug-in's own change; the restore and the set are not.
  EXPECT_EQ(s.c.expect_next().meta, R"({"slots":[{"chainKey":7,"slot":0,"childGen":3,"editorOpen":true,"ownGen":2},)"
                                    R"({"chainKey":7,"slot":1,"childGen":2,"editorOpen":true,"ownGen":2},)"
                                    R"({"chainKey":7,"slot":2,"childGen":3,"editorOpen":true,"ownGen":2}]})");
  s.c.request(kind::kShutdown, "{}");
  (void)s.c.expect_next();
  EXPECT_EQ(s.c.wait_exit(), 0);
  EXPECT_NE(slurp(counters).find("\neditor_guard restored 1 armed 3\n"), std::string::npos) << slurp(counters);
}

TEST_F(ChildEditor, NoGuardWithoutGuardReset) {
  if (!kGuardClock) GTEST_SKIP() << "a build without lab hooks has no QOR_LAB_GUARD_CLOCK_FILE";
  const GuardClock clock;
  Spawn sp = spawn();
  sp.env.push_back(clock.env());
  Served s({slot(R"({"format":"fake","fake":{"resetOnEditor":true}})")}, 7, sp);
  const auto id = s.c.request_msg(kind::kEditorOpen, codec::EditorRef{7, 0, false});
  EXPECT_EQ(s.c.expect_next().id, id);
  for (const std::uint64_t ms : {100, 300, 700, 1500, 1700}) clock.advance_to(s.c, ms);
  EXPECT_FLOAT_EQ(gain_value(s.c, 7, 0), 0.0f);
  EXPECT_EQ(s.c.stderr_text().find("editor-open reset detected"), std::string::npos);
}

TEST(EditorBinding, LoadRefusalsInTheirDebugForm) {
  struct Case {
    std::string path;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {"lib/x.so", R"(Load("not an absolute path: lib/x.so"))"},
      {"", R"(Load("not an absolute path: "))"},
      {std::string("/tmp/a\0b.so", 12), R"(Load("a NUL in the path"))"},
      {QOR_EDITOR_STUB, R"(Load("no qor_ed_set_activate in the editor dylib"))"},
  };
  for (const auto& c : cases) {
    auto r = qor_hc_sys::editor::Editor::load_from(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().debug(), c.debug);
  }
}

/// The child executable copied into a folder of its own, with what the
/// folder holds as its editor library.
struct LonelyChild {
  TempDir dir;
  std::filesystem::path exe = dir.path / "qor-host-child";
  explicit LonelyChild(std::optional<std::filesystem::path> library) {
    std::filesystem::copy_file(QOR_HOST_CHILD_BIN, exe);
    if (library) std::filesystem::copy_file(*library, dir.path / "libqor_hc_editor.so");
  }
};

TEST(ChildEditorLibrary, RefusalsAreRememberedAndReportedAtEachOpen) {
  const std::string beside = (std::filesystem::path(QOR_HOST_CHILD_BIN).parent_path() / "libqor_hc_editor.so").string();
  struct Case {
    const char* what;
    std::optional<std::filesystem::path> library;  ///< copied beside a copy of the child; none: the built child
    std::string reason;                            ///< after "the editor dylib {path}: "
  };
  const std::vector<Case> cases = {
      {"no display", std::nullopt, "Failed(-2)"},
      {"no library file", std::filesystem::path(), "Load(\""},
      {"a library missing one name", std::filesystem::path(QOR_EDITOR_STUB),
       "Load(\"no qor_ed_set_activate in the editor dylib\")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::optional<LonelyChild> lonely;
    if (tc.library) lonely.emplace(tc.library->empty() ? std::nullopt : tc.library);
    const std::string path = lonely ? (lonely->dir.path / "libqor_hc_editor.so").string() : beside;
    Spawn sp{{}, true, {"DISPLAY="}};
    if (lonely) sp.program = lonely->exe.string();
    std::optional<Served> s;
    s.emplace(std::vector<codec::SlotDesc>{slot(R"({"format":"fake","fake":{}})")}, 7, sp);
    for (int round = 0; round < 2; ++round) {
      const auto id = s->c.request_msg(kind::kEditorOpen, codec::EditorRef{7, 0, false});
      const auto av = ack_then_event<codec::Availability>(s->c, id, kind::kEditorAvailability);
      EXPECT_FALSE(av.available);
    }
    const std::string line =
        fmt::format("[qor-host-child] editor.open slot 0: the editor dylib {}: {}", path, tc.reason);
    EXPECT_TRUE(s->c.stderr_shows(line)) << s->c.stderr_text();
    EXPECT_EQ(count_of(s->c.stderr_text(), line), 2u) << s->c.stderr_text();
    // Nothing was opened and the slot still answers.
    s->c.request(kind::kStateGenerations, "{}");
    EXPECT_EQ(s->c.expect_next().meta, R"({"slots":[{"chainKey":7,"slot":0,"childGen":1,"editorOpen":false}]})");
  }
}

}  // namespace
}  // namespace host_test
