// "track.copyFxFrom" against a running qor-core with its plugin host over the
// test plugins: the hosted effects of one track are appended to another with
// their latest states (read from the host when the last edit is not stored
// yet), built-ins and instruments are skipped and unscanned plugins missing;
// a copy that waits for a read holds both tracks, and one whose read does not
// come is refused together with the requests parked behind it; no more than
// 16 copies wait at once.
#include <csignal>

#include "control_fixture.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_engine_core/persistence/fx_state.hpp"

namespace copy_fx_test {

using namespace control_fixture;

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

/// The gain plugin's state container at gain `g`: its component chunk
/// (gain, latency, link) and its controller chunk (zoom).
std::string gain_state(double g) {
  std::string component = "QGC1";
  for (const double v : {g, 0.25, 0.5}) component.append(reinterpret_cast<const char*>(&v), sizeof v);
  std::string controller = "QGE1";
  const double zoom = 1.0;
  controller.append(reinterpret_cast<const char*>(&zoom), sizeof zoom);
  const auto bytes = [](const std::string& t) { return std::as_bytes(std::span<const char>(t.data(), t.size())); };
  const auto c = qor_bridge::qorp::encode(qor_bridge::qorp::Vst3Chunks{bytes(component), bytes(controller)}).value();
  return std::string(reinterpret_cast<const char*>(c.data()), c.size());
}

class CopyFx : public ::testing::Test, public HostedCore {
 protected:
  CopyFx() : HostedCore(true) {}
  void SetUp() override {
    fs::create_directories(dir.path / "home/Library/Application Support/qor-core");
    for (const char* b : {"QorGain", "QorSine"})
      fs::copy(fs::path(QOR_VST3_BUNDLES) / fmt::format("{}.vst3", b),
               dir.path / "plugins/VST3" / fmt::format("{}.vst3", b), fs::copy_options::recursive);
    ASSERT_NE(start(QOR_HOST_CHILD_BIN, env), 0);
    client_.emplace(port());
    const auto up = child_up(engine(), {});
    ASSERT_TRUE(up);
    child = *up;
    ASSERT_EQ(at(scan_plugins(c()), "phase").get_string(), "done");
    pkg = dir.path / "copy.qorproject";
    c().ok("project.new", fmt::format(R"({{"path":"{}","name":"Copy"}})", pkg.string()));
    scene = std::string(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    src = track("Src");
    dst = track("Dst");
  }
  void TearDown() override {
    if (child != 0) (void)engine().signal_child(child, SIGCONT);
    client_.reset();
    stop();
  }
  Client& c() { return *client_; }
  std::string track(std::string_view name) {
    return std::string(c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"{}"}})", scene, name))
                           .get_string()
                           .value_or(""));
  }
  void load(const std::string& on, std::string_view plugin) {
    const Value r = c().call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"{}"}})", on, plugin));
    ASSERT_NE(r.find("result"), nullptr) << text_of(r);
  }
  static std::string at_(const std::string& on, int index, std::string_view more = "") {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":{}{}}})", on, index, more);
  }
  /// The gain as the hosted plugin reports it (which waits until it is hosted).
  std::string gain(const std::string& on, int index) {
    return text_of(at(c().ok("plugin.getParameter", at_(on, index, R"(,"paramIndex":2)")), "currentValue"));
  }
  void set_gain(const std::string& on, int index, double value) {
    EXPECT_EQ(text_of(
                  c().ok("plugin.setParameter", at_(on, index, fmt::format(R"(,"paramIndex":2,"value":{})", value)))),
              R"({"success":true})");
  }
  Value chain(const std::string& of) {
    const Value snap = c().ok("project.snapshot");
    const Value* t = with_id(at(snap, "project"), of);
    return t ? at(*t, "chain") : Value("<no track>");
  }
  std::string copy_params() const { return fmt::format(R"({{"trackId":"{}","sourceTrackId":"{}"}})", dst, src); }

  /// The engine's environment besides the machine's.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<Client> client_;
  pid_t child = 0;
  fs::path pkg;
  std::string scene, src, dst;
};

// Source chain: an instrument, three gains (edited and not stored, stored,
// never given a state), a motion filter and a plugin the scan does not list.
// The gains land after the destination's own slot in source order, the edited
// one with the state just read from the host, and play as their sources do; a
// request on the destination waits behind the copy meanwhile.
TEST_F(CopyFx, AppendsTheHostedEffectsWithTheirLatestStatesAndReportsTheRest) {
  load(src, "Qor Sine");
  for (int i = 0; i < 3; ++i) load(src, "Qor Gain");
  c().ok("plugin.setMotion", fmt::format(R"({{"trackId":"{}"}})", src));
  c().ok("intent.submit",
         fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":5,"slot":{{"type":"external",)"
                     R"("enabled":true,"format":"vst3","identifier":"ABCD1234","stateRef":null}}}}}})",
                     src));
  c().ok("plugin.setMotion", fmt::format(R"({{"trackId":"{}"}})", dst));
  const std::string untouched = gain(src, 3);
  EXPECT_EQ(text_of(c().ok(
                "plugin.setRawState",
                at_(src, 2, fmt::format(R"(,"state":"{}")", qor_engine_core::fx_state::to_base64(gain_state(0.125)))))),
            R"({"success":true})");
  EXPECT_EQ(gain(src, 2), "0.125");
  set_gain(src, 1, 0.5);
  const Value from = chain(src);
  ASSERT_EQ(from.get_array()->size(), 6u) << text_of(from);
  const auto id_at = [](const Value& ch, std::size_t i) {
    return std::string(at(item(ch, i), "id").get_string().value_or(""));
  };

  // A load onto the destination right behind the copy waits until the copy is committed.
  const auto answers = c().pipeline({{"track.copyFxFrom", copy_params()},
                                     {"plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", dst)}});
  ASSERT_NE(answers[1].find("result"), nullptr) << text_of(answers[1]);
  const Value r = at(answers[0], "result");
  const Value to = chain(dst);
  ASSERT_EQ(to.get_array()->size(), 5u) << text_of(to);
  EXPECT_TRUE(at(r, "seq").get_u64()) << text_of(r);
  EXPECT_EQ(text_of(at(r, "missing")), R"(["ABCD1234"])");
  EXPECT_EQ(text_of(at(r, "skipped")),
            fmt::format(R"([{{"sourceSlotId":"{}","type":"instrument"}},{{"sourceSlotId":"{}","type":"motion"}}])",
                        id_at(from, 0), id_at(from, 4)));
  const char* states[] = {"live", "stored", "none"};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(states[k]);
    EXPECT_EQ(
        text_of(item(at(r, "copied"), k)),
        fmt::format(R"({{"enabled":true,"index":{},"name":"Qor Gain","slotId":"{}","sourceSlotId":"{}","state":"{}"}})",
                    k + 1, id_at(to, k + 1), id_at(from, k + 1), states[k]));
  }
  const auto ref = [](const Value& ch, std::size_t i) { return text_of(at(item(ch, i), "stateRef")); };
  // The fresh state is a blob of its own; the stored one is shared; none stays none.
  const std::string fresh(at(item(to, 1), "stateRef").get_string().value_or(""));
  ASSERT_TRUE(fresh.starts_with("plugin-state/")) << text_of(to);
  EXPECT_NE(ref(to, 1), ref(from, 1));
  EXPECT_EQ(ref(to, 2), ref(from, 2));
  EXPECT_EQ(ref(to, 3), "null");
  ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  EXPECT_EQ(fresh, fmt::format("plugin-state/{}.bin", qor_package::hash::sha256(slurp(pkg / fresh))));
  EXPECT_EQ(gain(dst, 1), "0.5");
  EXPECT_EQ(gain(dst, 2), "0.125");
  EXPECT_EQ(gain(dst, 3), untouched);
}

// The child is held stopped, so the edited plugin's read is not answered:
// the copy waits, holding both tracks, and a request on the destination
// parks behind it. When the copy's second runs out, or the project closes
// first, the copy is refused naming the plugin and the parked request is
// refused with it; nothing reaches the document.
TEST_F(CopyFx, ACopyWhoseReadDoesNotComeIsRefusedWithTheRequestsParkedBehindIt) {
  struct Row {
    const char* what;
    bool close;
    const char* code;
    const char* message;
    bool retryable;
    const char* behind_code;
    const char* behind_message;
  };
  const Row rows[] = {
      {"the read's second runs out", false, "ENGINE_BUSY",
       "An effect's latest edit is not captured yet (its chain is being rebuilt); nothing was copied; retry", true,
       "ENGINE_BUSY",
       "This request waited behind a copy that was refused (an effect's latest edit is not captured yet); nothing was "
       "applied; retry"},
      {"the project closes", true, "PROJECT_CHANGED_WHILE_WAITING",
       "The project was closed or replaced while an effect's latest edit was still uncaptured; nothing was copied",
       false, "PROJECT_CHANGED_WHILE_WAITING",
       "The project was closed or replaced while this request waited behind a copy that was refused; nothing was "
       "applied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Tracks of their own: the plugin was never read, so nothing of an earlier row's read is in flight.
    src = track(fmt::format("Src {}", row.what));
    dst = track(fmt::format("Dst {}", row.what));
    load(src, "Qor Gain");
    (void)gain(src, 0);
    const std::string edited(at(item(chain(src), 0), "id").get_string().value_or(""));
    set_gain(src, 0, 0.75);
    ASSERT_TRUE(engine().signal_child(child, SIGSTOP));
    const auto copy = c().post("track.copyFxFrom", qor_json::parse(copy_params()).value());
    const auto behind =
        c().post("plugin.setMotion", qor_json::parse(fmt::format(R"({{"trackId":"{}"}})", dst)).value());
    if (row.close) {
      EXPECT_NE(c().call("project.close").find("result"), nullptr);
    }
    const Value refused = c().answer(copy);
    EXPECT_EQ(code_word(refused), row.code) << text_of(refused);
    EXPECT_EQ(message_of(refused), row.message);
    EXPECT_EQ(text_of(at(at(at(refused, "error"), "data"), "details")),
              fmt::format(R"({{"retryable":{},"sourceSlotIds":["{}"]}})", row.retryable, edited));
    const Value parked = c().answer(behind);
    EXPECT_EQ(code_word(parked), row.behind_code) << text_of(parked);
    EXPECT_EQ(message_of(parked), row.behind_message);
    ASSERT_TRUE(engine().signal_child(child, SIGCONT));
    if (!row.close) {
      EXPECT_EQ(chain(dst).get_array()->size(), 0u);
    }
  }
}

// Copies that wait for as long as the test holds them: the child is stopped
// and a copy's wait for its states outlasts the test.
class CopyFxHeld : public CopyFx {
 protected:
  CopyFxHeld() {
    lab_hook("QOR_LAB_FX_COPY_WAIT_MS");
    env.emplace_back("QOR_LAB_FX_COPY_WAIT_MS", "3600000");
  }
};

// Sixteen copies of an edited plugin wait for its read, each onto a track of
// its own (a copy onto a held track would park instead), from two clients (a
// client has at most 16 requests in flight). The 17th that must read is
// refused at once while they all still wait; a copy that reads nothing is not
// held back by them. Closing the project ends the sixteen.
TEST_F(CopyFxHeld, ASeventeenthCopyThatMustReadIsRefusedWhileSixteenWait) {
  load(src, "Qor Gain");
  (void)gain(src, 0);
  const std::string edited(at(item(chain(src), 0), "id").get_string().value_or(""));
  const std::string plain_src = track("Plain");
  load(plain_src, "Qor Gain");
  (void)gain(plain_src, 0);
  std::vector<std::string> onto{dst};
  for (int k = 1; k < 18; ++k) onto.push_back(track(fmt::format("Dst {}", k)));
  // Set last: an edit after it would wait for its capture, and the copies
  // would find it stored.
  set_gain(src, 0, 0.75);
  const auto copy_onto = [](const std::string& to, const std::string& from) {
    return fmt::format(R"({{"trackId":"{}","sourceTrackId":"{}"}})", to, from);
  };
  Client more(port());
  ASSERT_TRUE(engine().signal_child(child, SIGSTOP));
  std::vector<std::pair<Client*, std::uint64_t>> waiting;
  for (int k = 0; k < 16; ++k) {
    Client& by = k % 2 == 0 ? c() : more;
    waiting.emplace_back(&by, by.post("track.copyFxFrom", qor_json::parse(copy_onto(onto[k], src)).value()));
  }

  const Value busy = c().call_text("track.copyFxFrom", copy_onto(onto[16], src));
  EXPECT_EQ(code_word(busy), "ENGINE_BUSY") << text_of(busy);
  EXPECT_EQ(message_of(busy), "Too many effect copies are waiting for their plugin states; retry");
  EXPECT_EQ(text_of(at(at(at(busy, "error"), "data"), "details")), R"({"retryable":true})");
  const Value plain = more.ok("track.copyFxFrom", copy_onto(onto[17], plain_src));
  ASSERT_EQ(at(plain, "copied").get_array()->size(), 1u) << text_of(plain);
  EXPECT_EQ(at(item(at(plain, "copied"), 0), "state"), Value("none")) << text_of(plain);
  // A client's answers come in the order they are given: none of the
  // sixteen came before these.
  for (const auto& [by, id] : waiting) EXPECT_FALSE(by->answers.contains(id)) << id;

  EXPECT_NE(c().call("project.close").find("result"), nullptr);
  for (const auto& [by, id] : waiting) {
    const Value ended = by->answer(id);
    EXPECT_EQ(code_word(ended), "PROJECT_CHANGED_WHILE_WAITING") << text_of(ended);
    EXPECT_EQ(text_of(at(at(at(ended, "error"), "data"), "details")),
              fmt::format(R"({{"retryable":false,"sourceSlotIds":["{}"]}})", edited));
  }
}

#endif

}  // namespace copy_fx_test
