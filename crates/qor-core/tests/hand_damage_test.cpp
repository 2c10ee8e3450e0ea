// A saved song damaged by hand while closed, opened as a user meets it: the
// engine runs with its real plugin host and the gain test plugin (whose
// "Gain", index 2 over the wire, lives in its stored state), each case on a
// fresh engine so that the chain reads its state from the package. The song
// as saved is shown, only the damaged part is lost and a notice names it, a
// save as and an export rescue the rest, and the next open shows the same.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <set>

#include "../../ffi/tests/as_user.hpp"
#include "control_fixture.hpp"
#include "qor_package/package.hpp"

namespace hand_damage {

using namespace control_fixture;

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

std::string arrangement_of(std::string_view project_id) {
  return fmt::format(R"({{"command":"arrangement.insert","params":{{"arrangementId":"a1","doc":{{"schema":)"
                     R"("qor-arrangement/1","id":"a1","projectId":"{}","name":"Song","instances":{{}},)"
                     R"("variants":{{}}}}}}}})",
                     project_id);
}

/// The parts of the song a damage may cost, as the engine shows them.
struct View {
  std::string mode;
  double tempo = 0;
  std::string arrangement;  ///< a1's name, or the error's code
  std::size_t notes = 0;    ///< on the Keys track's clip
  std::size_t audio = 0;    ///< clips on the Drums track
  std::string state_ref;    ///< of the gain slot
  std::string gain;         ///< as the hosted plugin reads it
  friend bool operator==(const View&, const View&) = default;
};

void PrintTo(const View& v, std::ostream* os) {
  *os << fmt::format("mode {} tempo {} arrangement {} notes {} audio {} stateRef {} gain {}", v.mode, v.tempo,
                     v.arrangement, v.notes, v.audio, v.state_ref, v.gain);
}

class HandDamage : public ::testing::Test {
 protected:
  HandDamage() {
    fs::create_directories(host.dir.path / "home/Library/Application Support/qor-core");
    fs::copy(fs::path(QOR_VST3_BUNDLES) / "QorGain.vst3", host.dir.path / "plugins" / "VST3" / "QorGain.vst3",
             fs::copy_options::recursive);
    fs::create_directories(songs);
  }
  /// A fresh engine (a fresh plugin host) and a client on it.
  void restart() {
    c.reset();
    host.stop();
    const std::uint16_t port = host.start(QOR_HOST_CHILD_BIN, {{"QOR_LAB_HOST_RESTART_MS", "50"}});
    ASSERT_NE(port, 0);
    c.emplace(port);
    ASSERT_TRUE(child_up(host.engine(), {}));
  }
  /// The saved song: a gain slot set to 0.25 (stored at the save), a MIDI
  /// clip of one note, an audio clip, a tempo and an arrangement.
  void make_song() {
    restart();
    ASSERT_EQ(at(scan_plugins(*c), "phase").get_string(), "done");
    c->ok("project.new", fmt::format(R"({{"path":"{}","name":"Damage"}})", pristine.string()));
    scene = std::string(c->ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    auto track = [&](const char* name) {
      return std::string(c->ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"{}"}})", scene, name))
                             .get_string()
                             .value_or(""));
    };
    fx = track("Fx");
    keys = track("Keys");
    drums = track("Drums");
    const Value loaded = c->call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", fx));
    ASSERT_NE(loaded.find("result"), nullptr) << text_of(loaded);
    ASSERT_EQ(text_of(c->ok("plugin.setParameter", at0(R"(,"paramIndex":2,"value":0.25)"))), R"({"success":true})");
    c->ok("midi.createClip",
          fmt::format(R"({{"trackId":"{}","notes":[{{"startQn":0,"durationQn":1,"pitch":36,"velocity":110}}]}})",
                      keys));
    const fs::path wav = songs / "kick.wav";
    std::ofstream(wav, std::ios::binary) << sine_wav(0.25, 0.6, 60.0);
    ASSERT_EQ(at(c->ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":"{}"}})", drums, wav.string())),
                 "success"),
              Value(true));
    c->ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":131}})");
    const Value snap = c->ok("project.snapshot");
    c->ok("intent.submit", arrangement_of(at(at(snap, "project"), "id").get_string().value_or("")));
    ASSERT_EQ(at(c->ok("project.save"), "success"), Value(true));
    const Value saved = at(c->ok("project.snapshot"), "project");
    slot = std::string(at(chain_of(saved, fx), "id").get_string().value_or(""));
    state = std::string(at(chain_of(saved, fx), "stateRef").get_string().value_or(""));
    clip = std::string(at(*with_id(saved, keys), "clipId").get_string().value_or(""));
    source =
        std::string(at(at(*with_id(saved, drums), "audioClips").as_array().at(0), "source").get_string().value_or(""));
    ASSERT_TRUE(state.starts_with("plugin-state/")) << state;
    ASSERT_TRUE(source.starts_with("audio/")) << source;
    c->ok("project.close");
  }
  /// What a package's manifest lists that the package does not hold as listed.
  static std::vector<std::string> listed_not_held(const fs::path& pkg) {
    const auto m = qor_json::parse(slurp(pkg / "manifest.json"));
    if (!m) return {"manifest.json"};
    std::vector<std::string> out;
    for (const auto& [rel, e] : at(*m, "files").as_object()) {
      std::error_code ec;
      if (!fs::is_regular_file(pkg / rel, ec) ||
          qor_package::hash::sha256(slurp(pkg / rel)) != at(e, "sha256").get_string().value_or(""))
        out.push_back(rel);
    }
    return out;
  }
  /// The notices of an open's answer.
  static std::vector<Value> answered(const Value& opened) {
    const Value& n = at(at(opened, "result"), "notices");
    return n.is_array() ? std::vector<Value>(n.as_array().begin(), n.as_array().end()) : std::vector<Value>{};
  }
  static const Value& chain_of(const Value& project, const std::string& track) {
    return with_id(project, track) ? at(*with_id(project, track), "chain").as_array().at(0) : at(project, "<none>");
  }
  std::string at0(std::string_view more = "") const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0{}}})", fx, more);
  }
  /// The gain as the hosted plugin reads it: each ask waits a while for the
  /// chain, and a loaded machine may want a few more.
  std::string gain() {
    Value env;
    for (int ask = 0; ask < 8; ++ask) {
      env = c->call_text("plugin.getParameter", at0(R"(,"paramIndex":2)"));
      if (at(at(at(at(env, "error"), "data"), "details"), "reason") != Value("slotNotLive")) break;
    }
    return env.find("result") ? text_of(at(at(env, "result"), "currentValue")) : text_of(env);
  }
  /// Opens a package: its answer, with the notices published until the
  /// gain slot's chain answered (the open's own come before its answer, a
  /// chain's after it).
  std::pair<Value, View> open(const fs::path& pkg, std::vector<Value>& notices) {
    c->events.clear();
    const std::size_t told_before = host.engine().err_lines().size();
    const Value env = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    View v;
    if (!env.find("result")) return {env, v};
    const Value& opened = at(env, "result");
    v.mode = std::string(at(opened, "mode").get_string().value_or(""));
    v.gain = gain();
    // A missing file is given a few tries by design; anything else that
    // stands in the state's place is lost at once.
    retried = 0;
    const auto told = host.engine().err_lines();
    for (std::size_t i = told_before; i < told.size(); ++i)
      if (told[i].find("a state read failed (") != std::string::npos &&
          told[i].find("No such file or directory") == std::string::npos)
        ++retried;
    const Value project = at(c->ok("project.snapshot"), "project");
    v.tempo = num(at(project, "tempo"));
    const Value arr = c->call_text("arrangement.getDoc", R"({"arrangementId":"a1"})");
    v.arrangement = arr.find("result") ? std::string(at(at(at(arr, "result"), "doc"), "name").get_string().value_or(""))
                                       : code_word(arr);
    const Value clips = c->ok("project.clips");
    for (const auto& k : at(clips, "clips").as_array())
      if (at(k, "id") == Value(clip)) v.notes = at(k, "notes").as_array().size();
    if (const Value* d = with_id(project, drums)) v.audio = at(*d, "audioClips").as_array().size();
    v.state_ref = std::string(at(chain_of(project, fx), "stateRef").get_string().value_or("<none>"));
    notices.clear();
    for (const auto& e : c->events)
      if (at(e, "method") == Value("event.projectNotice")) notices.push_back(at(e, "params"));
    return {env, v};
  }

  HostedCore host{true};
  std::optional<Client> c;
  /// The state reads the engine said it retried from the last open's
  /// request to its gain slot's first answer (a missing file's left out).
  std::size_t retried = 0;
  const fs::path songs = host.dir.path / "songs";
  const fs::path pristine = songs / "pristine.qorproject";
  std::string scene, fx, keys, drums, slot, state, clip, source;
};

// A render reads the stored state as the live chain does: a state file
// whose bytes are not its name's, or a link in its place (even to the very
// bytes), fails the render, which names it, rather than rendering the slot
// from damage or from outside the package.
TEST_F(HandDamage, ARenderOfAGarbledOrLinkedStateFailsNamingIt) {
  make_song();
  if (HasFatalFailure()) return;
  const fs::path outside = songs / "outside state.bin";
  std::ofstream(outside, std::ios::binary) << slurp(pristine / state);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    std::string why;
  };
  const Case cases[] = {
      {"garbled",
       [&](const fs::path& p) {
         std::string b = slurp(p / state);
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x55);
         std::ofstream(p / state, std::ios::binary | std::ios::trunc) << b;
       },
       "its bytes do not match its name"},
      {"linked",
       [&](const fs::path& p) {
         fs::remove(p / state);
         fs::create_symlink(outside, p / state);
       },
       "a symbolic link, not the state (not followed)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path pkg = songs / fmt::format("{} state.qorproject", k.what);
    fs::copy(pristine, pkg, fs::copy_options::recursive);
    k.damage(pkg);
    restart();
    if (HasFatalFailure()) return;
    c->ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    const Value out =
        c->call_text("scene.renderOnly", fmt::format(R"({{"sceneId":"{}","options":{{"loopBars":1}}}})", scene));
    EXPECT_NE(text_of(out).find(fmt::format("{}: {}", state, k.why)), std::string::npos) << text_of(out);
    EXPECT_NE(at(at(out, "result"), "success"), Value(true)) << text_of(out);
    c->ok("project.close");
  }
}

TEST_F(HandDamage, OnlyTheDamagedPartIsLostNamedAndRescued) {
  make_song();
  if (HasFatalFailure()) return;
  const View saved{"readWrite", 131.0, "Song", 1, 1, state, "0.25"};
  const auto generation = at(*qor_json::parse(slurp(pristine / "manifest.json")), "generation").get_u64().value_or(0);
  const std::string journal = slurp(pristine / "intents.jsonl");
  const auto journal_lines = static_cast<std::uint64_t>(std::count(journal.begin(), journal.end(), '\n'));
  auto garble = [](const fs::path& f) {
    std::string b = slurp(f);
    b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x55);
    std::ofstream(f, std::ios::binary | std::ios::trunc) << b;
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    std::function<void(View&)> lost;  ///< what the song shows without the damaged part
    /// The notice that names the damage: its kind, and a member and its value.
    std::string kind, key;
    Value value;
    bool named_in_copies = false;  ///< a copy still lacks it, and says so
    bool named_again = true;       ///< the next open still finds it
    std::function<void(View&)> copied = [](View&) {};  ///< what a copy shows unlike the damaged song
    /// An export refuses the damage, naming this path (else it rescues the rest).
    std::string export_names = {};
    bool live_at_once = false;        ///< each open loads the slot without the state at once, never retrying it
    std::string names_in = {};        ///< the notice's member holds this text (instead of equalling `value`)
    std::string kept_in_copies = {};  ///< each copy's trash keeps this file of the song as saved
    /// What the notice naming it says: at the damaged song's opens, and at a copy's.
    std::string says = {}, copy_says = {};
  };
  const auto default_gain = [&](View& v) { v.gain = "0.5"; };
  // Nothing lists the files: the song is read from the folder as it lies.
  const auto unlisted = [](const fs::path& p) {
    std::ofstream(p / "manifest.json", std::ios::binary | std::ios::trunc) << "{garbage";
    std::ofstream(p / "manifest.prev.json", std::ios::binary | std::ios::trunc);
  };
  // A state's bytes, byte for byte, kept outside the package.
  const fs::path outside = songs / "outside state.bin";
  std::ofstream(outside, std::ios::binary) << slurp(pristine / state);
  const std::vector<Case> cases = {
      {"the state file a link to its own bytes outside",
       [&](const fs::path& p) {
         fs::remove(p / state);
         fs::create_symlink(outside, p / state);
       },
       default_gain, "pluginStateUnreadable", "slotId", slot, true, true, [](View&) {}, "", false, "", "", "",
       state + " is missing or does not match its name"},
      {"the state file a folder",
       [&](const fs::path& p) {
         fs::remove(p / state);
         fs::create_directories(p / state / "inside");
       },
       default_gain, "pluginStateUnreadable", "slotId", slot, true, true, [](View&) {}, "", true},
      {"the state file grown to 1 GiB", [&](const fs::path& p) { fs::resize_file(p / state, std::uintmax_t{1} << 30); },
       default_gain, "pluginStateUnreadable", "slotId", slot, true, true, [](View&) {}, "", true},
      {"the state file grown to 1 GiB and both manifests damaged",
       [&](const fs::path& p) {
         fs::resize_file(p / state, std::uintmax_t{1} << 30);
         unlisted(p);
       },
       [](View& v) {
         v.mode = "recovery";
         v.gain = "0.5";
       },
       "pluginStateUnreadable", "slotId", slot, true, true, [](View&) {}, "", true, "", "",
       state + " is no plain file within the state cap"},
      {"the audio file a link to its own bytes outside",
       [&](const fs::path& p) {
         fs::rename(p / source, songs / "outside audio.wav");
         fs::create_symlink(songs / "outside audio.wav", p / source);
       },
       [](View& v) {
         v.mode = "recovery";
         v.audio = 0;
       },
       "audioSourceMissing", "ref", source, false, true, [](View&) {}, source},
      {"the journal a folder",
       [](const fs::path& p) {
         fs::remove(p / "intents.jsonl");
         fs::create_directories(p / "intents.jsonl");
       },
       [](View& v) { v.mode = "recovery"; }, "recovery", "why", Value(), false, true, [](View&) {}, "", false,
       "intents.jsonl"},
      {"the arrangement's folder a link to its own copy outside",
       [&](const fs::path& p) {
         fs::rename(p / "arrangement/a1", songs / "outside a1");
         fs::create_symlink(songs / "outside a1", p / "arrangement/a1");
       },
       [](View& v) {
         v.mode = "recovery";
         v.arrangement = "READ_ONLY";
       },
       "projectInvalid", "arrangementId", "a1", true, true, [](View& v) { v.arrangement = "NOT_FOUND"; },
       "arrangement/a1", false, "", "", "", "its folder could not be copied when the song was copied"},
      {"the state file removed", [&](const fs::path& p) { fs::remove(p / state); }, default_gain,
       "pluginStateUnreadable", "slotId", slot, true},
      {"the state file emptied", [&](const fs::path& p) { fs::resize_file(p / state, 0); }, default_gain,
       "pluginStateUnreadable", "slotId", slot, true},
      {"the state file garbled", [&](const fs::path& p) { garble(p / state); }, default_gain, "pluginStateUnreadable",
       "slotId", slot, true},
      {"the clip file removed", [&](const fs::path& p) { fs::remove(p / "clips" / (clip + ".json")); },
       [](View& v) {
         v.mode = "recovery";
         v.notes = 0;
       },
       "audioSourceMissing", "ref", "clips/" + clip + ".json"},
      {"the audio file removed", [&](const fs::path& p) { fs::remove(p / source); },
       [](View& v) {
         v.mode = "recovery";
         v.audio = 0;
       },
       "audioSourceMissing", "ref", source},
      {"the clip file removed and both manifests damaged",
       [&](const fs::path& p) {
         fs::remove(p / "clips" / (clip + ".json"));
         unlisted(p);
       },
       [](View& v) {
         v.mode = "recovery";
         v.notes = 0;
       },
       "audioSourceMissing", "ref", "clips/" + clip + ".json"},
      {"the audio file removed and both manifests damaged",
       [&](const fs::path& p) {
         fs::remove(p / source);
         unlisted(p);
       },
       [](View& v) {
         v.mode = "recovery";
         v.audio = 0;
       },
       "audioSourceMissing", "ref", source},
      {"the journal's last committed line cut mid-line",
       [](const fs::path& p) { fs::resize_file(p / "intents.jsonl", fs::file_size(p / "intents.jsonl") - 30); },
       [](View& v) { v.mode = "recovery"; }, "recovery", "why",
       fmt::format("generation {}: log intents.jsonl does not hold its committed prefix", generation)},
      {"a line torn mid-append after the committed ones",
       [](const fs::path& p) {
         std::ofstream(p / "intents.jsonl", std::ios::binary | std::ios::app) << R"({"seq":12,"command":"pro)";
       },
       [](View&) {}, "tornTail", "path", "intents.jsonl", false, false},
      {"an op line torn mid-append after the committed ones",
       [](const fs::path& p) {
         std::ofstream(p / "arrangement/a1/ops.jsonl", std::ios::binary | std::ios::app)
             << R"({"applied":[{"arrangementId":"a1","na)";
       },
       [](View&) {}, "tornTail", "path", "arrangement/a1/ops.jsonl", false, false},
      {"both manifests damaged", unlisted, [](View& v) { v.mode = "recovery"; }, "recovery", "journalLinesNotReplayed",
       Value(journal_lines)},
      {"the arrangement's document garbled and both manifests damaged",
       [&](const fs::path& p) {
         std::ofstream(p / "arrangement/a1/doc.json", std::ios::binary | std::ios::trunc) << "{garbage";
         unlisted(p);
       },
       [](View& v) {
         v.mode = "recovery";
         v.arrangement = "NOT_FOUND";
       },
       "projectInvalid", "arrangementId", "a1"},
      {"the arrangement's doc.json removed and both manifests damaged",
       [&](const fs::path& p) {
         fs::remove(p / "arrangement/a1/doc.json");
         unlisted(p);
       },
       [](View& v) {
         v.mode = "recovery";
         v.arrangement = "NOT_FOUND";
       },
       "projectInvalid", "arrangementId", "a1", true, true, [](View&) {}, "", false, "", "arrangement/a1/ops.jsonl", "",
       "its doc.json was gone when the song was copied"},
      {"the arrangement's doc.json removed", [](const fs::path& p) { fs::remove(p / "arrangement/a1/doc.json"); },
       [](View& v) {
         v.mode = "recovery";
         v.arrangement = "READ_ONLY";
       },
       "projectInvalid", "arrangementId", "a1", true, true, [](View& v) { v.arrangement = "NOT_FOUND"; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name(k.what);
    const fs::path pkg = songs / (name + ".qorproject");
    fs::copy(pristine, pkg, fs::copy_options::recursive);
    k.damage(pkg);
    const std::string damaged_manifest = slurp(pkg / "manifest.json");
    View want = saved;
    k.lost(want);
    restart();
    if (HasFatalFailure()) return;
    // Named once, never resolved while the damage stands.
    const auto named = [&](const std::vector<Value>& notices) {
      std::size_t n = 0;
      for (const auto& x : notices) {
        const Value& member = at(x, k.key);
        const bool matches =
            k.names_in.empty() ? member == k.value
                               : member.is_string() && member.get_string()->find(k.names_in) != std::string_view::npos;
        if (at(x, "kind") == Value(k.kind) && matches) ++n;
        EXPECT_NE(at(x, "kind"), Value("pluginResolved")) << text_of(x);
      }
      return n;
    };
    // The open's answer names it in these words, where the row gives them.
    const auto says = [&](const Value& opened, const std::string& words) {
      if (words.empty()) return true;
      for (const auto& x : answered(opened))
        if (at(x, "kind") == Value(k.kind) && text_of(x).find(words) != std::string::npos) return true;
      return false;
    };
    std::vector<Value> notices;
    auto [env, shown] = open(pkg, notices);
    ASSERT_NE(env.find("result"), nullptr) << text_of(env);
    EXPECT_EQ(shown, want);
    if (k.live_at_once) {
      EXPECT_EQ(retried, 0u) << "the state was read again rather than lost at once";
    }
    EXPECT_EQ(named(notices), 1u) << text_of(Value(qor_json::Array(notices)));
    // The open's own answer names it, not a slot's chain later.
    EXPECT_EQ(named(answered(env)), 1u) << text_of(env);
    EXPECT_TRUE(says(env, k.says)) << k.says << " in " << text_of(env);
    if (want.mode == "recovery") {
      // The open's first notice; the playing graph's "clipsUnheard" is left out, since the
      // compile of the song before the open can send it after the open began, and so is
      // what the machine's memory monitor says whenever a busy machine runs short.
      const auto first = std::find_if(notices.begin(), notices.end(), [](const Value& x) {
        const Value& kind = at(x, "kind");
        return kind != Value("clipsUnheard") && kind != Value("memoryPressure") && kind != Value("memoryPressureLevel");
      });
      ASSERT_NE(first, notices.end());
      EXPECT_EQ(at(*first, "kind"), Value("recovery")) << text_of(Value(qor_json::Array(notices)));
    }
    // The rescue: a save as and an export, each a package that opens
    // writable and shows the song as this open did. An export that refuses
    // the damage says where it is, and leaves nothing.
    const fs::path copy = songs / (name + " saved as.qorproject"), exported = songs / (name + " exported.qorproject");
    if (!k.export_names.empty()) {
      const Value refused = c->call_text("project.export", fmt::format(R"({{"dest":"{}"}})", exported.string()));
      EXPECT_NE(at(at(refused, "result"), "success"), Value(true)) << text_of(refused);
      EXPECT_NE(text_of(refused).find(k.export_names), std::string::npos) << text_of(refused);
      EXPECT_FALSE(fs::exists(exported));
    }
    const Value saved_as = c->call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
    ASSERT_EQ(at(at(saved_as, "result"), "success"), Value(true)) << text_of(saved_as);
    if (k.export_names.empty()) {
      const Value export_env = c->call_text("project.export", fmt::format(R"({{"dest":"{}"}})", exported.string()));
      ASSERT_EQ(at(at(export_env, "result"), "success"), Value(true)) << text_of(export_env);
    }
    c->ok("project.close");
    // A package in recovery is read, never written.
    if (want.mode == "recovery") {
      EXPECT_EQ(slurp(pkg / "manifest.json"), damaged_manifest);
    }
    for (const auto& rescued : {copy, exported}) {
      SCOPED_TRACE(rescued.filename().string());
      if (!k.export_names.empty() && rescued == exported) continue;
      // A copy lists only what it holds.
      EXPECT_EQ(listed_not_held(rescued), std::vector<std::string>{});
      auto [again, view] = open(rescued, notices);
      if (k.live_at_once) {
        EXPECT_EQ(retried, 0u) << "the state was read again rather than lost at once";
      }
      View as_rescued = want;
      as_rescued.mode = "readWrite";
      k.copied(as_rescued);
      EXPECT_EQ(view, as_rescued);
      EXPECT_EQ(named(notices), k.named_in_copies ? 1u : 0u) << text_of(Value(qor_json::Array(notices)));
      EXPECT_EQ(named(answered(again)), k.named_in_copies ? 1u : 0u) << text_of(again);
      EXPECT_TRUE(says(again, k.copy_says)) << k.copy_says << " in " << text_of(again);
      if (!k.kept_in_copies.empty()) {
        const std::string held = slurp(pristine / k.kept_in_copies);
        std::size_t kept = 0;
        if (fs::is_directory(rescued / "trash"))
          for (const auto& e : fs::directory_iterator(rescued / "trash")) kept += slurp(e.path()) == held;
        EXPECT_EQ(kept, 1u) << k.kept_in_copies << " in the trash of " << rescued;
      }
      c->ok("project.close");
    }
    // The damaged package, opened again on a fresh engine, shows the same.
    restart();
    if (HasFatalFailure()) return;
    auto [next, next_view] = open(pkg, notices);
    EXPECT_EQ(next_view, want);
    if (k.live_at_once) {
      EXPECT_EQ(retried, 0u) << "the state was read again rather than lost at once";
    }
    EXPECT_EQ(named(notices), k.named_again ? 1u : 0u) << text_of(Value(qor_json::Array(notices)));
    EXPECT_EQ(named(answered(next)), k.named_again ? 1u : 0u) << text_of(next);
    EXPECT_TRUE(says(next, k.says)) << k.says << " in " << text_of(next);
    c->ok("project.close");
    // A row's songs go with it: the grown states' copies would otherwise add
    // up on a disk other tests share.
    for (const auto& p : {pkg, copy, exported}) fs::remove_all(p);
  }
}

/// An engine that runs as the ordinary user where root may start one so (a
/// file's mode then binds it as it binds a user), with a client on it; its
/// folders, "songs" among them, belong to that user.
struct AsUser {
  AsUser() {
    for (auto d : {"home", "home/Library/Application Support/qor-core", "crash", "logs", "t", "songs"}) {
      fs::create_directories(dir.path / d);
      if (other) as_user::give(dir.path / d);
    }
    if (other) as_user::give(dir.path);
  }
  ~AsUser() { stop(); }
  /// A fresh engine and a client on it, `more` its further arguments; false
  /// when it did not come up.
  bool start(std::vector<std::pair<std::string, std::string>> env = {}, std::vector<std::string> more = {}) {
    stop();
    Options o;
    o.env = std::move(env);
    if (other) o.prefix = as_user::prefix();
    const auto port = start_on_own_machine(engine, dir.path, {"--use-dummy-device"}, more, o);
    if (port == 0) return false;
    // An engine serves only its own user's clients.
    if (other && (::setegid(as_user::kUid) != 0 || ::seteuid(as_user::kUid) != 0)) return false;
    c.emplace(port);
    if (other && (::seteuid(0) != 0 || ::setegid(0) != 0)) return false;
    return true;
  }
  void stop(int sig = SIGTERM) {
    c.reset();
    if (!engine) return;
    engine->signal(sig);
    engine->wait();
    engine.reset();
  }
  /// The end of a test with rows of modes: the engine stopped, and the test
  /// marked skipped when rows were `skipped` (a mode binds no root).
  void finish(const std::vector<std::string>& skipped) {
    stop();
    if (skipped.empty()) return;
    std::string names;
    for (const auto& n : skipped) names += (names.empty() ? "" : ", ") + n;
    [&] { GTEST_SKIP() << names << ": not run, since root reads any file and " << why_not.value_or(""); }();
  }
  /// Gives a package copied by the test to the engine's user.
  void give_all(const fs::path& p) const {
    if (other) {
      ASSERT_EQ(std::system(fmt::format("chown -R {0}:{0} '{1}'", as_user::kUid, p.string()).c_str()), 0);
    }
  }

  TempDir dir;
  const std::optional<std::string> why_not = as_user::unavailable(QOR_CORE_BIN);
  const bool other = ::geteuid() == 0 && !why_not;
  /// A mode keeps this engine out of what it does not allow.
  const bool modes_bind = ::geteuid() != 0 || other;
  const fs::path songs = dir.path / "songs";
  std::optional<Engine> engine;
  std::optional<Client> c;
};

/// The song the plug-in state rows damage: at `pkg`, a scene of two tracks,
/// each through ZaM's compressor with its threshold set to `values` and
/// saved. The engine's first live threshold, each slot's after the sets,
/// and each slot's id and stored state as the saved song has them.
struct TwoCompressors {
  static constexpr int kThreshold = 7;
  std::vector<std::string> tracks;
  std::string defaults;
  std::vector<std::string> set, slots, states;
  std::string slot(std::size_t t, std::string_view more = "") const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0{}}})", tracks[t], more);
  }
  /// The slot's threshold once its chain is hosted.
  std::string live(Client& c, std::size_t t) const {
    Value env;
    const bool answered = eventually(
        [&] {
          env = c.call_text("plugin.getParameter", slot(t, fmt::format(R"(,"paramIndex":{})", kThreshold)));
          return env.find("result") != nullptr;
        },
        std::chrono::seconds(20));
    return answered ? text_of(at(at(env, "result"), "currentValue")) : text_of(env);
  }
  std::string set_threshold(Client& c, std::size_t t, std::string_view v) const {
    return text_of(c.ok("plugin.setParameter", slot(t, fmt::format(R"(,"paramIndex":{},"value":{})", kThreshold, v))));
  }
};
inline void make_two_compressors(Client& c, const fs::path& pkg, const std::vector<std::string>& values,
                                 TwoCompressors& song) {
  c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pkg.string()));
  const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  for (const char* name : {"One", "Two"})
    song.tracks.emplace_back(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"{}"}})", scene, name)).get_string().value_or(""));
  for (const auto& t : song.tracks) {
    const Value loaded =
        c.call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"ZamComp","index":0}})", t));
    ASSERT_NE(loaded.find("result"), nullptr) << text_of(loaded);
  }
  song.defaults = song.live(c, 0);
  for (std::size_t t = 0; t < song.tracks.size(); ++t)
    ASSERT_EQ(song.set_threshold(c, t, values[t]), R"({"success":true})");
  for (std::size_t t = 0; t < song.tracks.size(); ++t) {
    song.set.push_back(song.live(c, t));
    ASSERT_NE(song.set.back(), song.defaults);
  }
  ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
  const Value saved = at(c.ok("project.snapshot"), "project");
  for (const auto& t : song.tracks) {
    const Value& s = at(*with_id(saved, t), "chain").as_array().at(0);
    song.slots.emplace_back(at(s, "id").get_string().value_or(""));
    song.states.emplace_back(at(s, "stateRef").get_string().value_or(""));
    ASSERT_TRUE(song.states.back().starts_with("plugin-state/")) << text_of(s);
  }
}

// A stored plug-in state the engine may not read (its file, or the whole
// plugin-state folder, closed to the engine's user) is no lost content: the
// open names each slot it costs once, with the read's cause, the song is
// saved in place around it, the slot loads at its defaults at once
// instead of waiting on a read that cannot succeed, and the file and the
// slot's reference stay. A save as and an export are written without it and
// their opens name it; once it can be read again, the next open brings the
// stored settings back. ZaM compressors in two slots, each threshold set.
// A mode binds no root: the engine runs as the ordinary user where the
// machine lets it.
TEST(HandDamageRepair, AStateTheEngineMayNotReadLoadsItsSlotAtItsDefaultsAndStays) {
  AsUser user;
  if (!user.modes_bind)
    GTEST_SKIP() << "states at mode 000: not run, since root reads any file and " << user.why_not.value_or("");
  if (!zam_installed({"ZamComp"}))
    GTEST_SKIP() << "zam-plugins is not installed in /usr/lib/vst3 (scripts/setup.sh installs it)";
  auto& c = user.c;
  const auto start = [&] {
    if (!user.start({}, {"--plugin-host", QOR_HOST_CHILD_BIN})) return false;
    return at(scan_plugins(*c), "phase").get_string() == std::optional<std::string_view>("done");
  };
  const fs::path pristine = user.songs / "pristine.qorproject";
  ASSERT_TRUE(start());
  TwoCompressors song;
  make_two_compressors(*c, pristine, {"0.25", "0.75"}, song);
  if (HasFatalFailure()) return;
  const auto& [tracks, defaults, set, slots, states] = song;
  const auto slot = [&](std::size_t t, std::string_view more = "") { return song.slot(t, more); };
  ASSERT_NE(states[0], states[1]);
  c->ok("project.close");

  struct Case {
    const char* what;
    const char* closed;       ///< what is closed to the engine's user
    std::vector<bool> costs;  ///< the slots it costs their stored state
  };
  const Case cases[] = {
      {"the state file unreadable", nullptr, {true, false}},
      {"the plugin-state folder unreadable", "plugin-state", {true, true}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name(k.what);
    const fs::path pkg = user.songs / (name + ".qorproject"), copy = user.songs / (name + " saved as.qorproject"),
                   exported = user.songs / (name + " exported.qorproject");
    fs::copy(pristine, pkg, fs::copy_options::recursive);
    const fs::path closed = k.closed ? pkg / k.closed : pkg / states[0];
    user.give_all(pkg);
    if (HasFatalFailure()) return;
    fs::permissions(closed, fs::perms::none);
    ASSERT_TRUE(start());
    // The notices naming each slot's state, over the whole session.
    const auto naming = [&](const std::vector<Value>& notices, std::size_t t) {
      std::size_t n = 0;
      for (const auto& x : notices) {
        const Value& v = at(x, "method") == Value("event.projectNotice") ? at(x, "params") : x;
        n += at(v, "kind") == Value("pluginStateUnreadable") && at(v, "slotId") == Value(slots[t]);
      }
      return n;
    };
    // The engine's log lines so far, where an open's own begin.
    const auto told = [&] { return user.engine->err_lines().size(); };
    // The slot's first answer; the open loaded it at once, without reading
    // the state again (each try is a "retried" line; a missing file, as in
    // a copy made without it, is given a few tries by design).
    const auto live = [&](std::size_t t, std::size_t told_before) {
      Value env;
      const bool answered = eventually(
          [&] {
            env = c->call_text("plugin.getParameter",
                               slot(t, fmt::format(R"(,"paramIndex":{})", TwoCompressors::kThreshold)));
            return env.find("result") != nullptr;
          },
          std::chrono::seconds(20));
      EXPECT_TRUE(answered) << text_of(env);
      const auto lines = user.engine->err_lines();
      std::size_t retried = 0;
      for (std::size_t i = told_before; i < lines.size(); ++i)
        retried += lines[i].find("a state read failed (") != std::string::npos &&
                   lines[i].find("No such file or directory") == std::string::npos;
      EXPECT_EQ(retried, 0u) << "slot " << t << ": the state was read again rather than loaded without at once";
      return answered ? text_of(at(at(env, "result"), "currentValue")) : text_of(env);
    };
    c->events.clear();
    const auto asked = told();
    const Value opened = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_NE(opened.find("result"), nullptr) << text_of(opened);
    EXPECT_EQ(at(at(opened, "result"), "mode"), Value("readWrite")) << text_of(opened);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      SCOPED_TRACE(fmt::format("slot {}", t));
      EXPECT_EQ(live(t, asked), k.costs[t] ? defaults : set[t]);
      EXPECT_EQ(naming(at(at(opened, "result"), "notices").as_array(), t), k.costs[t] ? 1u : 0u) << text_of(opened);
      // The reason is the read's: the file is there, its mode keeps it out.
      for (const auto& n : at(at(opened, "result"), "notices").as_array())
        if (at(n, "kind") == Value("pluginStateUnreadable") && at(n, "slotId") == Value(slots[t])) {
          EXPECT_NE(text_of(at(n, "reason")).find("Permission denied"), std::string::npos) << text_of(n);
        }
    }
    // Each reference stays as saved, and the song is saved in place with
    // them: what it may not read is left where it is.
    const auto saves_in_place = [&] {
      c->ok("scene.create", R"({"name":"B","deckId":"loop-a"})");
      const Value saved = c->call_text("project.save", "{}");
      EXPECT_EQ(at(at(saved, "result"), "success"), Value(true)) << text_of(saved);
    };
    saves_in_place();
    const Value project = at(c->ok("project.snapshot"), "project");
    for (std::size_t t = 0; t < tracks.size(); ++t)
      EXPECT_EQ(at(at(*with_id(project, tracks[t]), "chain").as_array().at(0), "stateRef"), Value(states[t]));
    const Value saved_as = c->call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
    EXPECT_EQ(at(at(saved_as, "result"), "success"), Value(true)) << text_of(saved_as);
    for (std::size_t t = 0; t < tracks.size(); ++t)
      EXPECT_EQ(naming(c->events, t), k.costs[t] ? 1u : 0u) << "named once, slot " << t;
    c->ok("project.close");
    c->ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    saves_in_place();
    const Value export_env = c->call_text("project.export", fmt::format(R"({{"dest":"{}"}})", exported.string()));
    EXPECT_EQ(at(at(export_env, "result"), "success"), Value(true)) << text_of(export_env);
    c->ok("project.close");
    for (const auto& rescued : {copy, exported}) {
      SCOPED_TRACE(rescued.filename().string());
      if (!fs::exists(rescued)) continue;
      const auto again_asked = told();
      const Value again = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", rescued.string()));
      ASSERT_NE(again.find("result"), nullptr) << text_of(again);
      EXPECT_EQ(at(at(again, "result"), "mode"), Value("readWrite")) << text_of(again);
      for (std::size_t t = 0; t < tracks.size(); ++t) {
        EXPECT_EQ(live(t, again_asked), k.costs[t] ? defaults : set[t]) << "slot " << t;
        EXPECT_EQ(naming(at(at(again, "result"), "notices").as_array(), t), k.costs[t] ? 1u : 0u) << text_of(again);
      }
      c->ok("project.close");
    }
    // The state was never lost: read again, it is the slot's once more.
    fs::permissions(closed, fs::perms::owner_all);
    EXPECT_EQ(slurp(pkg / states[0]), slurp(pristine / states[0]));
    ASSERT_TRUE(start());
    const auto restored_asked = told();
    const Value restored = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_NE(restored.find("result"), nullptr) << text_of(restored);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      EXPECT_EQ(live(t, restored_asked), set[t]) << "slot " << t;
      EXPECT_EQ(naming(at(at(restored, "result"), "notices").as_array(), t), 0u) << text_of(restored);
    }
    c->ok("project.close");
  }
  user.stop();
}

// A slot opened at its defaults, its stored state missing, garbled or
// closed to the engine (its file, or the whole plugin-state folder), and
// then set is a live slot like any other: the save reads its state and
// stores it as a new file, the tempo edit after it saves too, a save as
// holds both, and the close answers what it did. The damaged file stays
// where it was, and a slot left at its defaults keeps its reference, so its
// state is back once the file is. With the plugin-state folder closed no new
// state can be written: the set slot is given up, named once with the
// cause, and the rest of the song saves. ZaM compressors on two tracks,
// each threshold set and saved; only the first is set again.
TEST(HandDamageRepair, ASlotOpenedAtItsDefaultsAndThenSetSavesLikeAnyOther) {
  AsUser user;
  if (!zam_installed({"ZamComp"}))
    GTEST_SKIP() << "zam-plugins is not installed in /usr/lib/vst3 (scripts/setup.sh installs it)";
  auto& c = user.c;
  const auto start = [&] {
    if (!user.start({}, {"--plugin-host", QOR_HOST_CHILD_BIN})) return false;
    return at(scan_plugins(*c), "phase").get_string() == std::optional<std::string_view>("done");
  };
  const fs::path pristine = user.songs / "pristine.qorproject";
  ASSERT_TRUE(start());
  TwoCompressors song;
  make_two_compressors(*c, pristine, {"0.33", "0.75"}, song);
  if (HasFatalFailure()) return;
  const auto& [tracks, defaults, saved_values, slots, states] = song;
  const auto set_threshold = [&](std::size_t t, std::string_view v) { return song.set_threshold(*c, t, v); };
  const auto live = [&](std::size_t t) { return song.live(*c, t); };
  const auto chain_slot = [&](const Value& project, std::size_t t) -> const Value& {
    return at(*with_id(project, tracks[t]), "chain").as_array().at(0);
  };
  c->ok("project.close");
  user.stop();

  enum class Damage { Removed, Garbled, Closed, FolderClosed };
  struct Case {
    const char* what;
    Damage damage;
  };
  const Case cases[] = {
      {"the state files removed", Damage::Removed},
      {"the state files garbled", Damage::Garbled},
      {"the state files closed", Damage::Closed},
      {"the plugin-state folder closed", Damage::FolderClosed},
  };
  std::vector<std::string> skipped;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const bool closes = k.damage == Damage::Closed || k.damage == Damage::FolderClosed;
    if (closes && !user.modes_bind) {
      skipped.emplace_back(k.what);
      continue;
    }
    // The folder closed, no new state can be stored: the set is given up.
    const bool stores = k.damage != Damage::FolderClosed;
    const std::string name(k.what);
    const fs::path pkg = user.songs / (name + ".qorproject"), copy = user.songs / (name + " saved as.qorproject");
    fs::copy(pristine, pkg, fs::copy_options::recursive);
    user.give_all(pkg);
    if (HasFatalFailure()) return;
    switch (k.damage) {
      case Damage::Removed:
        for (const auto& st : states) fs::remove(pkg / st);
        break;
      case Damage::Garbled:
        for (const auto& st : states) std::ofstream(pkg / st, std::ios::binary | std::ios::trunc) << "not a state";
        break;
      case Damage::Closed:
        for (const auto& st : states) fs::permissions(pkg / st, fs::perms::none);
        break;
      case Damage::FolderClosed: fs::permissions(pkg / "plugin-state", fs::perms::none); break;
    }
    // What the song holds and plays, on an engine of its own.
    const auto reopen = [&](const fs::path& p, std::vector<std::string> want, double tempo) {
      SCOPED_TRACE(p.filename().string());
      ASSERT_TRUE(start());
      const Value opened = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", p.string()));
      ASSERT_NE(opened.find("result"), nullptr) << text_of(opened);
      EXPECT_EQ(at(at(opened, "result"), "mode"), Value("readWrite")) << text_of(opened);
      EXPECT_EQ(num(at(at(c->ok("project.snapshot"), "project"), "tempo")), tempo);
      for (std::size_t t = 0; t < tracks.size(); ++t) EXPECT_EQ(live(t), want[t]) << "slot " << t;
      c->ok("project.close");
    };
    ASSERT_TRUE(start());
    c->events.clear();
    const Value opened = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_NE(opened.find("result"), nullptr) << text_of(opened);
    EXPECT_EQ(at(at(opened, "result"), "mode"), Value("readWrite")) << text_of(opened);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      EXPECT_EQ(live(t), defaults) << "slot " << t;
      std::size_t named = 0;
      for (const auto& n : at(at(opened, "result"), "notices").as_array())
        named += at(n, "kind") == Value("pluginStateUnreadable") && at(n, "slotId") == Value(slots[t]);
      EXPECT_EQ(named, 1u) << "slot " << t << ": " << text_of(opened);
      // The host was given no state to confirm.
      const Value digests = c->ok("plugin.getStateDigests", fmt::format(R"({{"trackIds":["{}"]}})", tracks[t]));
      EXPECT_EQ(at(at(at(digests, "tracks").as_array().at(0), "plugins").as_array().at(0), "applyVerified"), Value())
          << text_of(digests);
    }
    EXPECT_EQ(set_threshold(0, "0.6"), R"({"success":true})");
    const std::string set = live(0);
    EXPECT_NE(set, defaults);
    const auto saves = [&] {
      const Value saved = c->call_text("project.save", "{}");
      EXPECT_EQ(at(at(saved, "result"), "success"), Value(true)) << text_of(saved);
    };
    saves();
    const Value project = at(c->ok("project.snapshot"), "project");
    // The set slot points at a new state; the other keeps its reference.
    if (stores) {
      const std::string now = text_of(at(chain_slot(project, 0), "stateRef"));
      EXPECT_NE(now, fmt::format("\"{}\"", states[0]));
      EXPECT_NE(now, "null");
    } else {
      EXPECT_EQ(at(chain_slot(project, 0), "stateRef"), Value(states[0]));
    }
    EXPECT_EQ(at(chain_slot(project, 1), "stateRef"), Value(states[1]));
    c->ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":140}})");
    saves();
    const Value saved_as = c->call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
    EXPECT_EQ(at(at(saved_as, "result"), "success"), Value(true)) << text_of(saved_as);
    // The copy goes on as the song, and stores a set of its own.
    EXPECT_EQ(set_threshold(0, "0.45"), R"({"success":true})");
    const std::string set_in_copy = live(0);
    saves();
    const Value closed = c->call_text("project.close", "{}");
    EXPECT_EQ(at(at(closed, "result"), "saved"), Value(true)) << text_of(closed);
    EXPECT_EQ(at(at(closed, "result"), "unsavedCount"), Value(0)) << text_of(closed);
    // Stored, nothing is named lost; given up, the slot is named once, with the cause.
    std::vector<Value> lost;
    for (const auto& x : c->events)
      if (at(x, "method") == Value("event.projectNotice") && at(at(x, "params"), "kind") == Value("pluginStateLost"))
        lost.push_back(at(x, "params"));
    if (stores) {
      EXPECT_EQ(lost.size(), 0u) << text_of(Value(qor_json::Array(lost)));
    } else {
      ASSERT_EQ(lost.size(), 1u) << text_of(Value(qor_json::Array(lost)));
      EXPECT_EQ(at(lost[0], "slotId"), Value(slots[0]));
      EXPECT_NE(text_of(at(lost[0], "reason")).find("Permission denied"), std::string::npos) << text_of(lost[0]);
    }
    // The package says which slot's live state it lacks.
    const auto manifest = qor_json::parse(slurp(pkg / "manifest.json"));
    ASSERT_TRUE(manifest);
    const Value* stale = manifest->find("staleState");
    EXPECT_EQ(stale != nullptr && stale->find(slots[0]) != nullptr, !stores) << slurp(pkg / "manifest.json");
    const std::string first = stores ? set : defaults;
    reopen(pkg, {first, defaults}, 140);
    reopen(copy, {set_in_copy, defaults}, 140);
    // The damage mended, the untouched slot's state is back.
    switch (k.damage) {
      case Damage::Removed:
      case Damage::Garbled:
        for (const auto& st : states) fs::copy_file(pristine / st, pkg / st, fs::copy_options::overwrite_existing);
        user.give_all(pkg);
        break;
      case Damage::Closed:
        for (const auto& st : states) fs::permissions(pkg / st, fs::perms::owner_read | fs::perms::owner_write);
        break;
      case Damage::FolderClosed: fs::permissions(pkg / "plugin-state", fs::perms::owner_all); break;
    }
    reopen(pkg, {stores ? set : saved_values[0], saved_values[1]}, 140);
    user.stop();
    for (const auto& p : {pkg, copy}) fs::remove_all(p);
  }
  user.finish(skipped);
}

// A song whose package holds no second copy of project.json (nothing in
// the commit journal, and the generation before lists it as it stood then)
// loses that file to a folder, to a mode its engine's user may not read, or
// to its removal, after an edit was journaled and the engine killed. With
// every journal line from the first one on, the open rebuilds the song from
// a fresh one by replaying them, says so, keeps what stood there whole in
// the trash, and the song is writable; with a journal a commit compacted,
// the song is rebuilt as far as its lines go and opens read-only, naming
// project.json. With manifest.json damaged too (unreadable, emptied,
// garbage, a folder or removed), the open falls back to the generation
// before, whose project.json no file holds either, rebuilds the song the
// same way and names both; a folder with neither manifest file is still no
// package. A save as and an export write copies that open, and a second
// open adds no file.
TEST(HandDamageRepair, ASongWithNoCopyOfItsProjectFileIsRebuiltFromItsJournal) {
  AsUser user;
  const fs::path songs = user.songs;
  auto& c = user.c;
  const auto tree = [](const fs::path& pkg) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(pkg); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), pkg).generic_string();
      if (rel != ".lock" && !rel.starts_with(".cache")) out.insert(rel);
    }
    return out;
  };
  // A song saved once with an arrangement, an edit journaled after the save,
  // the engine killed once the line is in the journal; with `compacted`, a
  // save cut the journal's first lines first.
  const auto make = [&](const fs::path& pkg, bool compacted) {
    ASSERT_TRUE(user.start());
    c->ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pkg.string()));
    const std::string scene(c->ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    c->ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Keys"}})", scene));
    c->ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":97}})");
    if (compacted) {
      ASSERT_EQ(at(c->ok("project.save"), "success"), Value(true));
      // Twice the undo horizon in lines: the next commit compacts the journal.
      for (int i = 0; i < 2100; ++i)
        c->ok("intent.submit", fmt::format(R"({{"command":"project.setTempo","params":{{"bpm":{}}}}})", 60 + i % 100));
    }
    c->ok("intent.submit",
          arrangement_of(at(at(c->ok("project.snapshot"), "project"), "id").get_string().value_or("")));
    ASSERT_EQ(at(c->ok("project.save"), "success"), Value(true));
    if (compacted) {
      ASSERT_NE(at(journal_lines(pkg).front(), "seq"), Value(1)) << "the journal was not compacted";
    }
    const std::uint64_t answered =
        at(c->ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":131}})"), "seq")
            .get_u64()
            .value_or(0);
    ASSERT_TRUE(eventually(
        [&] {
          return std::ranges::any_of(journal_lines(pkg),
                                     [&](const Value& l) { return at(l, "seq") == Value(answered); });
        },
        std::chrono::seconds(60)));
    user.stop(SIGKILL);
    // No second copy: the commit journal holds nothing.
    for (const auto& e : fs::directory_iterator(pkg / ".commit" / "prev")) fs::remove_all(e.path());
  };
  const fs::path whole = songs / "whole.qorproject", compacted = songs / "compacted.qorproject";
  make(whole, false);
  if (HasFatalFailure()) return;
  make(compacted, true);
  if (HasFatalFailure()) return;
  // With manifest.json damaged too, the open falls back to manifest.prev.json,
  // which lists the generation project.new committed, whose project.json no
  // file holds either.
  struct Case {
    const char* what;
    enum Damage { None, Folder, Unreadable, Removed, Emptied, Garbage } damage, manifest = None;
    bool compacted = false;
  };
  const Case cases[] = {
      {"project.json a folder", Case::Folder},
      {"project.json unreadable", Case::Unreadable},
      {"project.json removed", Case::Removed},
      {"project.json removed, the journal compacted", Case::Removed, Case::None, true},
      {"project.json and manifest.json unreadable", Case::Unreadable, Case::Unreadable},
      {"project.json and manifest.json emptied", Case::Emptied, Case::Emptied},
      {"project.json removed, manifest.json garbage", Case::Removed, Case::Garbage},
      {"project.json and manifest.json folders", Case::Folder, Case::Folder},
      {"project.json a folder, manifest.json removed", Case::Folder, Case::Removed},
      {"project.json and manifest.json garbage", Case::Garbage, Case::Garbage},
  };
  constexpr std::string_view kGarbage = "{garbage";
  const auto damage = [&](const fs::path& f, Case::Damage d) {
    if (d == Case::Folder) {
      fs::remove(f);
      fs::create_directories(f / "inside");
      std::ofstream(f / "inside" / "note.txt") << "kept";
    } else if (d == Case::Removed) {
      fs::remove(f);
    } else if (d == Case::Emptied || d == Case::Garbage) {
      std::ofstream(f, std::ios::binary | std::ios::trunc) << (d == Case::Garbage ? kGarbage : "");
    }
  };
  // What the trash keeps of a file the open moved or copied there.
  const auto kept_in_trash = [](const fs::path& pkg, std::string_view rel) {
    std::vector<std::string> kept;
    if (fs::is_directory(pkg / "trash"))
      for (const auto& e : fs::directory_iterator(pkg / "trash")) {
        const auto parsed = qor_package::package::trash_parse(e.path().filename().string());
        if (parsed && parsed->first == rel) kept.push_back(e.path().filename().string());
      }
    return kept;
  };
  // What a file held as damaged, as the trash should keep it.
  const auto check_kept = [&](const fs::path& pkg, const Value& opened, std::string_view rel, Case::Damage d,
                              const std::string& held) {
    SCOPED_TRACE(rel);
    const auto kept = kept_in_trash(pkg, rel);
    if (d == Case::Removed) {
      EXPECT_EQ(kept.size(), 0u);
      return;
    }
    ASSERT_EQ(kept.size(), 1u) << text_of(opened);
    EXPECT_NE(text_of(opened).find("trash/" + kept.front()), std::string::npos) << text_of(opened);
    const fs::path in_trash = pkg / "trash" / kept.front();
    if (d == Case::Folder) {
      EXPECT_EQ(slurp(in_trash / "inside" / "note.txt"), "kept");
    } else if (d == Case::Unreadable) {
      fs::permissions(in_trash, fs::perms::owner_read, fs::perm_options::add);
      EXPECT_EQ(slurp(in_trash), held);
    } else {
      EXPECT_EQ(slurp(in_trash), d == Case::Garbage ? std::string(kGarbage) : std::string());
    }
  };
  std::vector<std::string> skipped;
  ASSERT_TRUE(user.start());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if ((k.damage == Case::Unreadable || k.manifest == Case::Unreadable) && !user.modes_bind) {
      skipped.emplace_back(k.what);
      continue;
    }
    const std::string name(k.what);
    const fs::path pkg = songs / (name + ".qorproject"), copy = songs / (name + " saved as.qorproject"),
                   exported = songs / (name + " exported.qorproject");
    fs::copy(k.compacted ? compacted : whole, pkg, fs::copy_options::recursive);
    const std::string held = slurp(pkg / "project.json"), held_manifest = slurp(pkg / "manifest.json");
    damage(pkg / "project.json", k.damage);
    damage(pkg / "manifest.json", k.manifest);
    user.give_all(pkg);
    if (HasFatalFailure()) return;
    if (k.damage == Case::Unreadable) fs::permissions(pkg / "project.json", fs::perms::none);
    if (k.manifest == Case::Unreadable) fs::permissions(pkg / "manifest.json", fs::perms::none);
    const Value env = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_NE(env.find("result"), nullptr) << text_of(env);
    const Value& opened = at(env, "result");
    const double tempo = num(at(at(c->ok("project.snapshot"), "project"), "tempo"));
    std::size_t naming = 0;
    for (const auto& n : at(opened, "notices").as_array())
      naming += text_of(n).find("project.json") != std::string::npos;
    EXPECT_GE(naming, 1u) << text_of(opened);
    if (!k.compacted) {
      // Every journaled edit: the scene and its track, the arrangement, the tempo.
      EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
      EXPECT_EQ(tempo, 131.0);
      const Value project = at(c->ok("project.snapshot"), "project");
      EXPECT_NE(text_of(project).find(R"("name":"Keys")"), std::string::npos) << text_of(project);
      EXPECT_NE(c->call_text("arrangement.getDoc", R"({"arrangementId":"a1"})").find("result"), nullptr);
      const Value edited = c->call_text("intent.submit", R"({"command":"project.setTempo","params":{"bpm":120}})");
      EXPECT_NE(at(at(edited, "result"), "seq"), Value()) << text_of(edited);
      const Value saved = c->call_text("project.save", "{}");
      EXPECT_EQ(at(at(saved, "result"), "success"), Value(true)) << text_of(saved);
      // What stood there is kept whole in the trash, and the open named it;
      // so is a damaged manifest.json, and the fallback from it.
      check_kept(pkg, opened, "project.json", k.damage, held);
      if (k.manifest != Case::None) {
        EXPECT_NE(text_of(opened).find(R"("kind":"fellBack")"), std::string::npos) << text_of(opened);
        check_kept(pkg, opened, "manifest.json", k.manifest, held_manifest);
      }
    } else {
      EXPECT_EQ(at(opened, "mode"), Value("recovery")) << text_of(opened);
      EXPECT_NE(text_of(at(opened, "notices").as_array().at(0)).find("project.json"), std::string::npos)
          << text_of(opened);
    }
    const double shown = num(at(at(c->ok("project.snapshot"), "project"), "tempo"));
    const Value saved_as = c->call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
    ASSERT_EQ(at(at(saved_as, "result"), "success"), Value(true)) << text_of(saved_as);
    c->ok("project.close");
    c->ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    const Value export_env = c->call_text("project.export", fmt::format(R"({{"dest":"{}"}})", exported.string()));
    ASSERT_EQ(at(at(export_env, "result"), "success"), Value(true)) << text_of(export_env);
    c->ok("project.close");
    for (const auto& rescued : {copy, exported}) {
      SCOPED_TRACE(rescued.filename().string());
      const Value again = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", rescued.string()));
      ASSERT_NE(again.find("result"), nullptr) << text_of(again);
      EXPECT_EQ(at(at(again, "result"), "mode"), Value("readWrite")) << text_of(again);
      EXPECT_EQ(num(at(at(c->ok("project.snapshot"), "project"), "tempo")), shown);
      c->ok("project.close");
    }
    // The next open finds nothing more to do.
    const auto before = tree(pkg);
    const Value again = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_NE(again.find("result"), nullptr) << text_of(again);
    EXPECT_EQ(at(at(again, "result"), "mode"), at(opened, "mode")) << text_of(again);
    c->ok("project.close");
    EXPECT_EQ(tree(pkg), before);
  }
  // A folder with neither manifest file is no package, whatever else it holds.
  {
    const fs::path pkg = songs / "no manifest.qorproject";
    fs::copy(whole, pkg, fs::copy_options::recursive);
    fs::remove(pkg / "manifest.json");
    fs::remove(pkg / "manifest.prev.json");
    user.give_all(pkg);
    if (HasFatalFailure()) return;
    const Value env = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    EXPECT_EQ(code_word(env), "NOT_A_PACKAGE") << text_of(env);
    EXPECT_NE(text_of(env).find("no manifest"), std::string::npos) << text_of(env);
  }
  user.finish(skipped);
}

// A truth file of a song saved and then edited (the engine killed once its
// last edit was journaled, before the autosave committed it or after) is
// replaced by a folder, or made unreadable to the engine's user: the open
// falls back to a copy it can verify and puts it back, keeping every
// journaled edit, the thing that stood there is kept whole in the trash, no
// try leaves a temporary, and the next open finds nothing more to do.
// Unreadable files need an engine that is not root: it runs as the ordinary
// user where the machine lets it.
TEST(HandDamageRepair, AFolderOrAnUnreadableFileInPlaceOfATruthFileIsKeptAndHealed) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_DELAY_MS");
  AsUser user;
  const bool unreadable_ok = user.modes_bind;
  const fs::path songs = user.songs;
  auto& c = user.c;
  // Every file and folder below the package but its lock and cache, with
  // each file's bytes.
  const auto tree = [](const fs::path& pkg) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(pkg); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), pkg).generic_string();
      if (rel == ".lock" || rel.starts_with(".cache")) continue;
      out[rel] = it->is_regular_file() ? slurp(it->path()) : std::string("<folder>");
    }
    return out;
  };
  struct Case {
    const char* what;
    const char* file;
    bool folder;  ///< else the file is kept but nobody may read it
  };
  std::vector<std::string> skipped;
  for (const bool autosaved : {false, true}) {
    SCOPED_TRACE(autosaved ? "killed after the autosave committed the edit" : "killed before the autosave");
    const fs::path pristine = songs / (autosaved ? "autosaved.qorproject" : "pristine.qorproject");
    // A slow writer takes each journal line well after its edit was answered.
    ASSERT_TRUE(user.start({{"QOR_LAB_WRITER_DELAY_MS", "100"}}));
    c->ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pristine.string()));
    c->ok("scene.create", R"({"name":"A","deckId":"loop-a"})");
    c->ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":97}})");
    ASSERT_EQ(at(c->ok("project.save"), "success"), Value(true));
    const std::uint64_t answered =
        at(c->ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":131}})"), "seq")
            .get_u64()
            .value_or(0);
    ASSERT_NE(answered, 0u);
    // An edit is answered when the writer is handed its line, not when the
    // line is written: the kill waits for the line to reach the journal.
    ASSERT_TRUE(eventually(
        [&] {
          return std::ranges::any_of(journal_lines(pristine),
                                     [&](const Value& l) { return at(l, "seq") == Value(answered); });
        },
        std::chrono::seconds(60)))
        << "seq " << answered << " never reached the journal";
    if (autosaved) {
      std::optional<Value> landed;
      while ((landed = c->event("projectCommitted", std::chrono::seconds(60))))
        if (at(*landed, "lastSeq").get_u64() >= answered) break;
      ASSERT_TRUE(landed) << "no autosave commit";
    }
    user.stop(SIGKILL);
    ASSERT_TRUE(user.start());

    for (const Case& k :
         {Case{"project.json a folder", "project.json", true}, Case{"manifest.json a folder", "manifest.json", true},
          Case{"project.json unreadable", "project.json", false},
          Case{"manifest.json unreadable", "manifest.json", false}}) {
      SCOPED_TRACE(k.what);
      if (!k.folder && !unreadable_ok) {
        if (!autosaved) skipped.emplace_back(k.what);
        continue;
      }
      const fs::path pkg = songs / fmt::format("{}{}.qorproject", autosaved ? "autosaved " : "", k.what);
      fs::copy(pristine, pkg, fs::copy_options::recursive);
      const std::string held = slurp(pkg / k.file);
      if (k.folder) {
        fs::remove(pkg / k.file);
        fs::create_directories(pkg / k.file / "inside");
        std::ofstream(pkg / k.file / "inside" / "note.txt") << "kept";
      } else {
        fs::permissions(pkg / k.file, fs::perms::none);
      }
      user.give_all(pkg);
      if (HasFatalFailure()) return;
      const Value env = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
      ASSERT_NE(env.find("result"), nullptr) << text_of(env);
      const Value& opened = at(env, "result");
      if (at(opened, "mode") == Value("recovery")) {
        EXPECT_NE(text_of(opened).find(k.file), std::string::npos) << text_of(opened);
      } else {
        EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
        EXPECT_EQ(at(at(c->ok("project.snapshot"), "project"), "tempo"), Value(131.0));
        const Value edited = c->call_text("intent.submit", R"({"command":"project.setTempo","params":{"bpm":120}})");
        EXPECT_NE(at(at(edited, "result"), "seq"), Value()) << text_of(edited);
      }
      c->ok("project.close");
      // Kept whole in the trash, under its name, and named by the open.
      std::vector<std::string> kept;
      for (const auto& e : fs::directory_iterator(pkg / "trash")) {
        const auto parsed = qor_package::package::trash_parse(e.path().filename().string());
        if (parsed && parsed->first == k.file) kept.push_back(e.path().filename().string());
      }
      ASSERT_EQ(kept.size(), 1u) << text_of(opened);
      const fs::path in_trash = pkg / "trash" / kept.front();
      if (k.folder) {
        EXPECT_EQ(slurp(in_trash / "inside" / "note.txt"), "kept");
      } else {
        fs::permissions(in_trash, fs::perms::owner_read, fs::perm_options::add);
        EXPECT_EQ(slurp(in_trash), held);
      }
      EXPECT_NE(text_of(opened).find("trash/" + kept.front()), std::string::npos) << text_of(opened);
      if (!k.folder) fs::permissions(in_trash, fs::perms::none);
      const auto after = tree(pkg);
      for (const auto& [rel, bytes] : after)
        EXPECT_EQ(fs::path(rel).filename().string().find(".tmp-"), std::string::npos) << rel;
      // The next open finds the package whole: it adds and changes nothing.
      const Value again = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
      ASSERT_NE(again.find("result"), nullptr) << text_of(again);
      EXPECT_EQ(at(at(again, "result"), "mode"), at(opened, "mode")) << text_of(again);
      c->ok("project.close");
      EXPECT_EQ(tree(pkg), after);
    }
  }
  user.finish(skipped);
}

// A commit compacts a long journal (the commit journal keeps it as it was),
// one more edit is journaled after it and the engine is killed; then that
// commit's project.json is a folder. The open falls back to the generation
// before, puts the journal's copy back, and keeps the line journaled after
// the commit: the song holds every journaled edit, and so does the next open.
TEST(HandDamageRepair, AFallbackPastACommitThatCompactedTheJournalKeepsTheLinesAfterIt) {
  TempDir songs;
  const fs::path pkg = songs.path / "song.qorproject";
  std::uint64_t journaled = 0;
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pkg.string()));
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":97}})");
    ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
    // Twice the undo horizon in lines: the next commit compacts the journal.
    for (int i = 0; i < 2100; ++i)
      c.ok("intent.submit", fmt::format(R"({{"command":"project.setTempo","params":{{"bpm":{}}}}})", 60 + i % 100));
    ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
    ASSERT_NE(at(journal_lines(pkg).front(), "seq"), Value(1)) << "the journal was not compacted";
    journaled = at(c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":131}})"), "seq")
                    .get_u64()
                    .value_or(0);
    ASSERT_TRUE(eventually(
        [&] {
          return std::ranges::any_of(journal_lines(pkg),
                                     [&](const Value& l) { return at(l, "seq") == Value(journaled); });
        },
        std::chrono::seconds(60)));
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  const std::string live = slurp(pkg / "intents.jsonl");
  fs::remove(pkg / "project.json");
  fs::create_directories(pkg / "project.json" / "inside");
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
  EXPECT_NE(text_of(opened).find(R"("kind":"fellBack")"), std::string::npos) << text_of(opened);
  EXPECT_EQ(at(opened, "seq"), Value(journaled)) << text_of(opened);
  EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(131.0));
  // The journal that stood there is kept in the trash, as it was.
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(pkg / "trash"))
    if (e.path().filename().string().starts_with("intents.jsonl.")) kept.push_back(slurp(e.path()));
  EXPECT_EQ(kept, std::vector<std::string>{live});
  c.ok("project.close");
  const Value again = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_EQ(at(again, "seq"), Value(journaled)) << text_of(again);
  EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(131.0));
  c.ok("project.close");
}

// The song's audio folder is closed to the engine's user (mode 000): the
// open names the audio it cannot reach, and a save as and an export each
// make the copy without what they cannot list (and without the clips that
// play it, as the open showed the song). A mode binds no root:
// the engine runs as the ordinary user where the machine lets it.
TEST(HandDamageRepair, AnAudioFolderTheEngineCannotListIsLeftOutOfASaveAs) {
  AsUser user;
  if (!user.modes_bind)
    GTEST_SKIP() << "audio/ at mode 000: not run, since root reads any folder and " << user.why_not.value_or("");
  const fs::path pkg = user.songs / "song.qorproject", copy = user.songs / "copy.qorproject",
                 exported = user.songs / "exported.qorproject";
  auto& c = user.c;
  ASSERT_TRUE(user.start());
  c->ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pkg.string()));
  const std::string scene(c->ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  const std::string drums(
      c->ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Drums"}})", scene)).get_string().value_or(""));
  const fs::path wav = user.songs / "kick.wav";
  std::ofstream(wav, std::ios::binary) << sine_wav(0.25, 0.6, 60.0);
  ASSERT_EQ(at(c->ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":"{}"}})", drums, wav.string())),
               "success"),
            Value(true));
  ASSERT_EQ(at(c->ok("project.save"), "success"), Value(true));
  // Saved twice: the generation before the last lists the audio too, so no
  // fallback finds a song without it.
  c->ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":131}})");
  ASSERT_EQ(at(c->ok("project.save"), "success"), Value(true));
  const Value saved = at(c->ok("project.snapshot"), "project");
  const std::string source(
      at(at(*with_id(saved, drums), "audioClips").as_array().at(0), "source").get_string().value_or(""));
  ASSERT_TRUE(source.starts_with("audio/")) << source;
  c->ok("project.close");
  fs::permissions(pkg / "audio", fs::perms::none);

  // The notices naming the audio, and the song as an open shows it.
  const auto naming = [&](const Value& opened) {
    std::size_t n = 0;
    for (const auto& x : at(at(opened, "result"), "notices").as_array())
      n += at(x, "kind") == Value("audioSourceMissing") && at(x, "ref") == Value(source);
    return n;
  };
  const auto clips = [&] {
    const Value snap = c->ok("project.snapshot");
    const Value* d = with_id(at(snap, "project"), drums);
    return d ? at(*d, "audioClips").as_array().size() : 99u;
  };
  const Value opened = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  ASSERT_NE(opened.find("result"), nullptr) << text_of(opened);
  EXPECT_EQ(at(at(opened, "result"), "mode"), Value("recovery")) << text_of(opened);
  EXPECT_EQ(naming(opened), 1u) << text_of(opened);
  EXPECT_EQ(clips(), 0u);
  // The export, like the save as, is written without the folder it cannot list.
  const Value exp = c->call_text("project.export", fmt::format(R"({{"dest":"{}"}})", exported.string()));
  EXPECT_EQ(at(at(exp, "result"), "success"), Value(true)) << text_of(exp);
  const Value saved_as = c->call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
  ASSERT_EQ(at(at(saved_as, "result"), "success"), Value(true)) << text_of(saved_as);
  c->ok("project.close");
  const Value again = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", copy.string()));
  ASSERT_NE(again.find("result"), nullptr) << text_of(again);
  EXPECT_EQ(at(at(again, "result"), "mode"), Value("readWrite")) << text_of(again);
  EXPECT_EQ(at(at(c->ok("project.snapshot"), "project"), "tempo"), Value(131.0));
  EXPECT_EQ(clips(), 0u);
  c->ok("project.close");
  const Value exported_open = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", exported.string()));
  ASSERT_NE(exported_open.find("result"), nullptr) << text_of(exported_open);
  EXPECT_EQ(at(at(c->ok("project.snapshot"), "project"), "tempo"), Value(131.0));
  EXPECT_EQ(clips(), 0u);
  c->ok("project.close");
}

// A line after the last commit names an audio file that is gone (the engine
// died after it appended the line, and the file was lost): the open sets the
// line aside and commits the rest, and that commit keeps the arrangement
// with its history.
TEST(HandDamageRepair, TheCommitThatSetsALineAsideKeepsTheArrangements) {
  TempDir songs;
  const fs::path pkg = songs.path / "song.qorproject", later = songs.path / "later.qorproject";
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pkg.string()));
    const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    const std::string drums(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Drums"}})", scene)).get_string().value_or(""));
    c.ok("intent.submit", arrangement_of(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or("")));
    c.ok("arrangement.applyOps",
         R"({"arrangementId":"a1","baseSeq":0,"source":"edit","label":"Name","ops":[{"op":"rename_arrangement",)"
         R"("arrangementId":"a1","name":"Renamed"}]})");
    c.ok("project.close");
    // The same song with one more line, an audio clip: what a crash right
    // after that line was appended leaves is the song as closed, with it.
    fs::copy(pkg, later, fs::copy_options::recursive);
    c.ok("project.open", fmt::format(R"({{"path":"{}"}})", later.string()));
    const fs::path wav = songs.path / "kick.wav";
    std::ofstream(wav, std::ios::binary) << sine_wav(0.25, 0.6, 60.0);
    ASSERT_EQ(at(c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":"{}"}})", drums, wav.string())),
                 "success"),
              Value(true));
    c.ok("project.close");
  }
  const std::string journal = slurp(pkg / "intents.jsonl"), longer = slurp(later / "intents.jsonl");
  ASSERT_TRUE(longer.starts_with(journal));
  ASSERT_EQ(std::count(longer.begin() + static_cast<std::ptrdiff_t>(journal.size()), longer.end(), '\n'), 1);
  std::ofstream(pkg / "intents.jsonl", std::ios::binary | std::ios::trunc) << longer;
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const auto name = [&] {
    const Value env = c.call_text("arrangement.getDoc", R"({"arrangementId":"a1"})");
    return env.find("result") ? text_of(at(at(at(env, "result"), "doc"), "name")) : code_word(env);
  };
  const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  ASSERT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
  ASSERT_EQ(at(at(opened, "notices").as_array().at(0), "kind"), Value("setAside")) << text_of(opened);
  EXPECT_EQ(name(), R"("Renamed")");
  const fs::path copy = songs.path / "copy.qorproject";
  const Value saved_as = c.call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
  EXPECT_EQ(at(at(saved_as, "result"), "success"), Value(true)) << text_of(saved_as);
  c.ok("project.close");
  for (const auto& p : {pkg, copy}) {
    SCOPED_TRACE(p.filename().string());
    const Value again = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", p.string()));
    EXPECT_EQ(at(again, "mode"), Value("readWrite")) << text_of(again);
    EXPECT_EQ(name(), R"("Renamed")");
    c.ok("project.close");
  }
}

// The newest generation lists an arrangement the one before it does not,
// and its op log holds a line after the committed one; manifest.json is
// damaged. The open falls back, and the replay of the arrangement's insert
// writes a fresh op log at that path: the file that stood there goes to the
// trash first, named, and the song opens with the arrangement as inserted.
TEST(HandDamageRepair, AFallbackKeepsTheOpLogItsGenerationDoesNotList) {
  TempDir songs;
  const fs::path pkg = songs.path / "song.qorproject", before = songs.path / "before.qorproject",
                 later = songs.path / "later.qorproject";
  const fs::path log = pkg / "arrangement" / "a1" / "ops.jsonl";
  const auto rename = [](int base, std::string_view name) {
    return fmt::format(R"({{"arrangementId":"a1","baseSeq":{},"source":"edit","label":"Name","ops":[{{"op":)"
                       R"("rename_arrangement","arrangementId":"a1","name":"{}"}}]}})",
                       base, name);
  };
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pkg.string()));
    c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})");
    c.ok("project.close");
    // The generation before the arrangement, as the commit that adds it keeps
    // it: whatever the engine commits meanwhile, the fallback finds no a1.
    fs::copy(pkg, before, fs::copy_options::recursive);
    c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    c.ok("intent.submit", arrangement_of(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or("")));
    c.ok("arrangement.applyOps", rename(0, "Saved"));
    c.ok("project.close");
    // One more op line, which no commit lists: what a crash right after it
    // was appended leaves.
    fs::copy(pkg, later, fs::copy_options::recursive);
    c.ok("project.open", fmt::format(R"({{"path":"{}"}})", later.string()));
    c.ok("arrangement.applyOps", rename(1, "Late"));
    c.ok("project.close");
  }
  fs::copy_file(before / "manifest.json", pkg / "manifest.prev.json", fs::copy_options::overwrite_existing);
  const std::string committed = slurp(log), uncommitted = slurp(later / "arrangement" / "a1" / "ops.jsonl");
  ASSERT_TRUE(uncommitted.starts_with(committed));
  ASSERT_EQ(std::count(committed.begin(), committed.end(), '\n'), 1);
  ASSERT_EQ(std::count(uncommitted.begin(), uncommitted.end(), '\n'), 2);
  std::ofstream(log, std::ios::binary | std::ios::trunc) << uncommitted;
  std::ofstream(pkg / "manifest.json", std::ios::binary | std::ios::trunc) << "{garbage";

  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
  EXPECT_NE(text_of(opened).find(R"("kind":"fellBack")"), std::string::npos) << text_of(opened);
  std::vector<fs::path> kept;
  if (fs::is_directory(pkg / "trash"))
    for (const auto& e : fs::directory_iterator(pkg / "trash"))
      if (e.path().filename().string().starts_with("arrangement%2Fa1%2Fops.jsonl")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u) << text_of(opened);
  EXPECT_EQ(slurp(kept.front()), uncommitted);
  const std::string named = fs::relative(kept.front(), pkg).generic_string();
  std::size_t naming = 0;
  for (const auto& n : at(opened, "notices").as_array()) naming += text_of(n).find(named) != std::string::npos;
  EXPECT_EQ(naming, 1u) << named << " in " << text_of(opened);
  const Value doc = c.call_text("arrangement.getDoc", R"({"arrangementId":"a1"})");
  EXPECT_EQ(at(at(at(doc, "result"), "doc"), "name"), Value("Song")) << text_of(doc);
  c.ok("project.close");
}

// What stands where the commit journal's folder should be (a file in place
// of .commit/prev or of .commit, or a link at .commit/prev) would leave the
// song unsaveable: the open keeps it whole in the trash, names it, makes
// the folder again, and the next save lands with no temporary left behind.
// A save as and an export of the song open, and the next open adds nothing.
TEST(HandDamageRepair, WhatStandsInPlaceOfTheCommitJournalIsKeptAndTheFolderMadeAgain) {
  TempDir songs;
  const fs::path pristine = songs.path / "pristine.qorproject";
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pristine.string()));
    c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})");
    c.ok("intent.submit", arrangement_of(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or("")));
    ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
    c.ok("project.close");
  }
  const fs::path outside = songs.path / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* what;
    const char* rel;  ///< what the open moves to the trash
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"a file in place of .commit/prev", ".commit/prev",
       [](const fs::path& p) {
         fs::remove_all(p / ".commit/prev");
         std::ofstream(p / ".commit/prev") << "kept";
       }},
      {"a file in place of .commit", ".commit",
       [](const fs::path& p) {
         fs::remove_all(p / ".commit");
         std::ofstream(p / ".commit") << "kept";
       }},
      {"a link in place of .commit/prev", ".commit/prev",
       [&](const fs::path& p) {
         fs::remove_all(p / ".commit/prev");
         fs::create_directory_symlink(outside, p / ".commit/prev");
       }},
  };
  const auto tree = [](const fs::path& pkg) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(pkg); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), pkg).generic_string();
      if (rel != ".lock" && !rel.starts_with(".cache")) out.insert(rel);
    }
    return out;
  };
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The case's words hold a slash: the package is named by its place in the table.
    const fs::path pkg = songs.path / fmt::format("damaged {}.qorproject", &k - cases);
    fs::copy(pristine, pkg, fs::copy_options::recursive);
    k.damage(pkg);
    const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
    std::vector<std::string> kept;
    if (fs::is_directory(pkg / "trash"))
      for (const auto& e : fs::directory_iterator(pkg / "trash")) {
        const auto parsed = qor_package::package::trash_parse(e.path().filename().string());
        if (parsed && parsed->first == k.rel) kept.push_back(e.path().filename().string());
      }
    ASSERT_EQ(kept.size(), 1u) << text_of(opened);
    std::size_t naming = 0;
    for (const auto& n : at(opened, "notices").as_array())
      naming += at(n, "kind") == Value("repaired") && text_of(n).find("trash/" + kept.front()) != std::string::npos;
    EXPECT_EQ(naming, 1u) << text_of(opened);
    EXPECT_TRUE(fs::is_directory(pkg / ".commit/prev") && !fs::is_symlink(pkg / ".commit/prev"));
    // Only that went: the song is as saved, and its next edit is saved.
    EXPECT_EQ(at(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})"), "doc").find("name") != nullptr, true);
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":131}})");
    const Value saved = c.call_text("project.save", "{}");
    EXPECT_EQ(at(at(saved, "result"), "success"), Value(true)) << text_of(saved);
    for (const auto& rel : tree(pkg)) EXPECT_EQ(rel.find(".tmp-"), std::string::npos) << rel;
    const fs::path copy = songs.path / fmt::format("damaged {} saved as.qorproject", &k - cases),
                   exported = songs.path / fmt::format("damaged {} exported.qorproject", &k - cases);
    const Value exp = c.call_text("project.export", fmt::format(R"({{"dest":"{}"}})", exported.string()));
    EXPECT_EQ(at(at(exp, "result"), "success"), Value(true)) << text_of(exp);
    const Value as = c.call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
    EXPECT_EQ(at(at(as, "result"), "success"), Value(true)) << text_of(as);
    c.ok("project.close");
    for (const auto& p : {copy, exported}) {
      SCOPED_TRACE(p.filename().string());
      const Value again = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", p.string()));
      EXPECT_EQ(at(again, "mode"), Value("readWrite")) << text_of(again);
      EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(131.0));
      c.ok("project.close");
    }
    // The next open finds the package whole and adds nothing.
    const auto before = tree(pkg);
    const Value again = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    EXPECT_EQ(at(again, "mode"), Value("readWrite")) << text_of(again);
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(131.0));
    c.ok("project.close");
    EXPECT_EQ(tree(pkg), before);
  }
}

/// What a song shows of the edits a recovery may cost: the tempo, the
/// tracks' names and the arrangement's name (or the error's code).
struct Shown {
  double tempo = 0;
  std::vector<std::string> names;
  std::string arrangement;
  friend bool operator==(const Shown&, const Shown&) = default;
};

void PrintTo(const Shown& v, std::ostream* os) {
  std::string names;
  for (const auto& n : v.names) names += (names.empty() ? "" : ",") + n;
  *os << fmt::format("tempo {} tracks {} arrangement {}", v.tempo, names, v.arrangement);
}

// One bit flipped inside a committed line of the journal, with edits after
// the last commit still in it (the tempo, the tracks' names, the
// arrangement's name): the song opens in recovery, its history cut at the
// broken line, and shows every edit. A save as keeps them all. An export,
// whose copy is made without the journal that did not verify, would stop at
// the commit: it is refused as read-only, naming the recovery, and leaves
// nothing. With no edits after the commit the export holds what the open
// shows.
namespace {

// How one bit flipped damages a journal line.
enum class Damage {
  Undecodable,   ///< "command" becomes "Command": the line parses and no longer decodes
  NoJson,        ///< the key's opening quote becomes '#': the line no longer parses
  NoSeq,         ///< "seq" becomes "sEq": the line parses and names no seq
  SeqOutOfTurn,  ///< the seq's last digit flips: the line names a neighbour's seq
};

// What the open names as the cause of a damaged line ("" where the decoding
// says it).
const char* cause_of(Damage d) {
  switch (d) {
    case Damage::Undecodable: return "";
    case Damage::NoJson: return "the line is not JSON";
    case Damage::NoSeq: return "the line names no seq";
    case Damage::SeqOutOfTurn: return "was due";
  }
  return "";
}

// Damages the journal line holding `at`, past its seq; gives the seq it held.
Value damage_line(std::string& journal, std::size_t at_pos, Damage d) {
  const std::size_t from = journal.rfind('\n', at_pos) + 1, end = journal.find('\n', at_pos);
  const Value seq = at(*qor_json::parse(journal.substr(from, end - from)), "seq");
  const std::size_t key = journal.find("\"command\"", from), seq_key = journal.find("\"seq\":", from);
  EXPECT_LT(key, end);
  EXPECT_LT(seq_key, end);
  std::size_t digit = seq_key + 6;
  while (digit + 1 < end && journal[digit + 1] >= '0' && journal[digit + 1] <= '9') ++digit;
  switch (d) {
    case Damage::Undecodable: journal[key + 1] = static_cast<char>(journal[key + 1] ^ 0x20); break;
    case Damage::NoJson: journal[key] = static_cast<char>(journal[key] ^ 0x01); break;
    case Damage::NoSeq: journal[seq_key + 2] = static_cast<char>(journal[seq_key + 2] ^ 0x20); break;
    case Damage::SeqOutOfTurn: journal[digit] = static_cast<char>(journal[digit] ^ 0x01); break;
  }
  return seq;
}

}  // namespace

TEST(HandDamageRepair, AnExportOfASongInRecoveryHoldsWhatItsOpenShowsOrIsRefused) {
  TempDir songs;
  const fs::path base = songs.path / "base.qorproject", edited = songs.path / "edited.qorproject";
  std::vector<std::string> tracks;
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const auto shown = [&] {
    Shown v;
    const Value project = at(c.ok("project.snapshot"), "project");
    v.tempo = num(at(project, "tempo"));
    for (const auto& t : tracks)
      v.names.emplace_back(with_id(project, t) ? at(*with_id(project, t), "name").get_string().value_or("") : "");
    const Value arr = c.call_text("arrangement.getDoc", R"({"arrangementId":"a1"})");
    v.arrangement = arr.find("result") ? std::string(at(at(at(arr, "result"), "doc"), "name").get_string().value_or(""))
                                       : code_word(arr);
    return v;
  };
  c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", edited.string()));
  const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  for (int i = 0; i < 4; ++i)
    tracks.emplace_back(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene, i)).get_string().value_or(""));
  c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":97}})");
  c.ok("intent.submit", arrangement_of(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or("")));
  ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
  const Shown saved = shown();
  c.ok("project.close");
  fs::copy(edited, base, fs::copy_options::recursive);
  // The same song edited on and saved again: its journal and op log hold the
  // base's committed lines, then the edits.
  c.ok("project.open", fmt::format(R"({{"path":"{}"}})", edited.string()));
  c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":140}})");
  for (std::size_t i = 0; i < tracks.size(); ++i)
    c.ok("track.setName", fmt::format(R"({{"trackId":"{}","name":"J{}"}})", tracks[i], i));
  c.ok("arrangement.applyOps",
       R"({"arrangementId":"a1","baseSeq":0,"source":"edit","label":"Name","ops":[{"op":"rename_arrangement",)"
       R"("arrangementId":"a1","name":"Renamed"}]})");
  const Shown all = shown();
  ASSERT_EQ(all, (Shown{140.0, {"J0", "J1", "J2", "J3"}, "Renamed"}));
  ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
  c.ok("project.close");
  const auto committed_size =
      at(at(at(*qor_json::parse(slurp(base / "manifest.json")), "logs"), "intents.jsonl"), "size")
          .get_u64()
          .value_or(0);
  ASSERT_GT(committed_size, 0u);
  struct Case {
    const char* what;
    int percent;       ///< of the committed lines, where the bit flips
    bool edits_after;  ///< the journal and op log hold the edits past the commit
    Damage damage;
  };
  const Case cases[] = {
      {"a bit flipped at 10 % with edits after the commit", 10, true, Damage::Undecodable},
      {"a bit flipped at 30 % with edits after the commit", 30, true, Damage::Undecodable},
      {"a bit flipped at 60 % with edits after the commit", 60, true, Damage::Undecodable},
      {"a bit flipped at 30 % with no edit after the commit", 30, false, Damage::Undecodable},
      {"a line unparsed at 10 % with edits after the commit", 10, true, Damage::NoJson},
      {"a line unparsed at 30 % with edits after the commit", 30, true, Damage::NoJson},
      {"a line unparsed at 60 % with edits after the commit", 60, true, Damage::NoJson},
      {"a line unparsed at 30 % with no edit after the commit", 30, false, Damage::NoJson},
      {"a seq key flipped at 30 % with edits after the commit", 30, true, Damage::NoSeq},
      {"a seq key flipped at 60 % with no edit after the commit", 60, false, Damage::NoSeq},
      {"a seq digit flipped at 10 % with edits after the commit", 10, true, Damage::SeqOutOfTurn},
      {"a seq digit flipped at 60 % with edits after the commit", 60, true, Damage::SeqOutOfTurn},
      {"a seq digit flipped at 30 % with no edit after the commit", 30, false, Damage::SeqOutOfTurn},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path pkg = songs.path / (std::string(k.what) + ".qorproject"),
                   copy = songs.path / (std::string(k.what) + " saved as.qorproject"),
                   exported = songs.path / (std::string(k.what) + " exported.qorproject");
    fs::copy(base, pkg, fs::copy_options::recursive);
    if (k.edits_after)
      for (const char* rel : {"intents.jsonl", "arrangement/a1/ops.jsonl"})
        fs::copy_file(edited / rel, pkg / rel, fs::copy_options::overwrite_existing);
    std::string journal = slurp(pkg / "intents.jsonl");
    const std::size_t key = journal.find("\"command\"", committed_size * static_cast<std::size_t>(k.percent) / 100);
    ASSERT_LT(key, committed_size);
    const Value hit_seq = damage_line(journal, key, k.damage);
    std::ofstream(pkg / "intents.jsonl", std::ios::binary | std::ios::trunc) << journal;
    const Shown want = k.edits_after ? all : saved;

    const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    EXPECT_EQ(at(opened, "mode"), Value("recovery")) << text_of(opened);
    std::size_t recovery = 0, cut = 0;
    for (const auto& n : at(opened, "notices").as_array()) {
      recovery += at(n, "kind") == Value("recovery") &&
                  text_of(n).find("log intents.jsonl does not hold its committed prefix") != std::string::npos;
      if (at(n, "kind") != Value("historyCut")) continue;
      ++cut;
      EXPECT_EQ(at(n, "seq"), hit_seq) << text_of(n);
      EXPECT_NE(text_of(n).find(cause_of(k.damage)), std::string::npos) << text_of(n);
    }
    EXPECT_EQ(recovery, 1u) << text_of(opened);
    EXPECT_EQ(cut, 1u) << text_of(opened);
    EXPECT_EQ(shown(), want) << text_of(opened);
    // A song in recovery is not saved over: its journal stays as found.
    const Value save = c.call_text("project.save", "{}");
    EXPECT_EQ(at(at(save, "result"), "success"), Value(false)) << text_of(save);
    EXPECT_TRUE(std::string(at(at(save, "result"), "why").get_string().value_or("")).starts_with("recovery mode: "))
        << text_of(save);
    EXPECT_EQ(slurp(pkg / "intents.jsonl"), journal);
    const Value exp = c.call_text("project.export", fmt::format(R"({{"dest":"{}"}})", exported.string()));
    if (k.edits_after) {
      EXPECT_EQ(code_word(exp), "READ_ONLY") << text_of(exp);
      const std::string why(at(at(at(at(exp, "error"), "data"), "details"), "why").get_string().value_or(""));
      EXPECT_TRUE(why.starts_with("recovery mode: ") && why.ends_with("; no whole generation to export"))
          << text_of(exp);
      EXPECT_NE(text_of(exp).find("project.saveAs"), std::string::npos) << text_of(exp);
      EXPECT_FALSE(fs::exists(exported));
    } else {
      EXPECT_EQ(at(at(exp, "result"), "success"), Value(true)) << text_of(exp);
    }
    const Value as = c.call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
    ASSERT_EQ(at(at(as, "result"), "success"), Value(true)) << text_of(as);
    c.ok("project.close");
    for (const auto& rescued : {copy, exported}) {
      if (!fs::exists(rescued)) continue;
      SCOPED_TRACE(rescued.filename().string());
      const Value again = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", rescued.string()));
      EXPECT_EQ(at(again, "mode"), Value("readWrite")) << text_of(again);
      EXPECT_EQ(shown(), want);
      c.ok("project.close");
    }
    for (const auto& p : {pkg, copy, exported}) fs::remove_all(p);
  }
  // Past a committed line that does not decode, a tail line that is no JSON,
  // names no seq or names one out of turn: the tail replays up to it and is
  // set aside from it, named.
  for (const Damage damage : {Damage::NoJson, Damage::NoSeq, Damage::SeqOutOfTurn}) {
    SCOPED_TRACE(cause_of(damage));
    const fs::path pkg = songs.path / "tail.qorproject", copy = songs.path / "tail saved as.qorproject",
                   exported = songs.path / "tail exported.qorproject";
    fs::copy(base, pkg, fs::copy_options::recursive);
    for (const char* rel : {"intents.jsonl", "arrangement/a1/ops.jsonl"})
      fs::copy_file(edited / rel, pkg / rel, fs::copy_options::overwrite_existing);
    std::string journal = slurp(pkg / "intents.jsonl");
    const std::size_t key = journal.find("\"command\"", committed_size * 30 / 100);
    ASSERT_LT(key, committed_size);
    journal[key + 1] = static_cast<char>(journal[key + 1] ^ 0x20);
    const std::size_t j2 = journal.find("\"J2\"", committed_size);
    ASSERT_NE(j2, std::string::npos);
    const Value seq = damage_line(journal, j2, damage);
    std::ofstream(pkg / "intents.jsonl", std::ios::binary | std::ios::trunc) << journal;
    const Shown want{140.0, {"J0", "J1", "T2", "T3"}, "Renamed"};

    const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    EXPECT_EQ(at(opened, "mode"), Value("recovery")) << text_of(opened);
    std::size_t aside = 0;
    for (const auto& n : at(opened, "notices").as_array()) {
      if (at(n, "kind") != Value("setAside")) continue;
      ++aside;
      EXPECT_EQ(at(n, "seq"), seq) << text_of(n);
      const std::string why(at(n, "why").get_string().value_or(""));
      EXPECT_TRUE(why.starts_with("undecodable: ") && why.find(cause_of(damage)) != std::string::npos) << why;
      EXPECT_EQ(at(n, "saved"), Value()) << text_of(n);
    }
    EXPECT_EQ(aside, 1u) << text_of(opened);
    EXPECT_EQ(shown(), want);
    const Value exp = c.call_text("project.export", fmt::format(R"({{"dest":"{}"}})", exported.string()));
    EXPECT_EQ(code_word(exp), "READ_ONLY") << text_of(exp);
    EXPECT_FALSE(fs::exists(exported));
    const Value as = c.call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
    ASSERT_EQ(at(at(as, "result"), "success"), Value(true)) << text_of(as);
    c.ok("project.close");
    const Value again = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", copy.string()));
    EXPECT_EQ(at(again, "mode"), Value("readWrite")) << text_of(again);
    EXPECT_EQ(shown(), want);
    c.ok("project.close");
    for (const auto& p : {pkg, copy, exported}) fs::remove_all(p);
  }
}

// An arrangement's insert waits on the writer for its document to be
// stored; a save asked meanwhile commits the song as it stood before the
// insert. That commit lands after the insert stored the arrangement's op
// log, and must keep it: the commit that lists the arrangement and the
// rename appended after it find the log, and the song stays writable.
TEST(HandDamageRepair, ASaveWhileAnArrangementIsInsertedKeepsItsLog) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_HOLD_OP");
  WriterHold hold;
  ASSERT_TRUE(hold.ready());
  Core core({}, hold.env("arrangement"));
  const auto end_hold = hold.end_on_exit();
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "song.qorproject";
  c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pkg.string()));
  const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Keys"}})", scene));
  const auto insert =
      c.post("intent.submit", *qor_json::parse(arrangement_of(
                                  at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""))));
  ASSERT_TRUE(hold.await_taken("arrangement"));
  // The save's commit is queued behind the held job once the control has
  // answered a request read after it.
  const auto save = c.post("project.save");
  c.ok("system.ping");
  hold.end();
  EXPECT_NE(c.answer(insert).find("result"), nullptr);
  EXPECT_EQ(at(at(c.answer(save), "result"), "success"), Value(true));
  const Value renamed = c.call_text(
      "arrangement.applyOps",
      R"({"arrangementId":"a1","baseSeq":0,"source":"edit","label":"Name","ops":[{"op":"rename_arrangement",)"
      R"("arrangementId":"a1","name":"Renamed"}]})");
  EXPECT_EQ(at(at(renamed, "result"), "headSeq"), Value(1)) << text_of(renamed);
  const Value saved = c.call_text("project.save", "{}");
  EXPECT_EQ(at(at(saved, "result"), "success"), Value(true)) << text_of(saved);
  const Value edited = c.call_text("intent.submit", R"({"command":"project.setTempo","params":{"bpm":131}})");
  EXPECT_NE(at(at(edited, "result"), "seq"), Value()) << text_of(edited);
  c.ok("project.close");
  const Value again = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_EQ(at(again, "mode"), Value("readWrite")) << text_of(again);
  EXPECT_EQ(at(at(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})"), "doc"), "name"), Value("Renamed"));
  c.ok("project.close");
}

// What a copy cannot read as a plain file, it is made without: a truth file
// the open healed into the trash while nobody may read it, a fifo in the
// trash or in the commit journal, the trash a link, the journal a fifo or
// unreadable, an audio file, a clip document or an arrangement's op log a
// fifo, an audio file or a journal line's blob the engine may not read, the
// folder of the lines' blobs, the commit journal's folder or an
// arrangement's folder it may not enter (the song then saved in place where
// it opens writable). The open names the
// damage, a save as and an export each write a
// copy that opens writable and names what it left out by its path (an
// export, which holds no trash, only what it left out of the song), and a
// second open of the copy adds no file. Unreadable files need an engine that
// is not root: it runs as the ordinary user where the machine lets it.
TEST(HandDamageCopies, ACopyLeavesOutWhatItCannotReadAsAPlainFileAndNamesIt) {
  AsUser user;
  auto& c = user.c;
  const fs::path pristine = user.songs / "pristine.qorproject", outside = user.songs / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(user.start());
  c->ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pristine.string()));
  const std::string scene(c->ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  const auto track = [&](const char* name) {
    return std::string(
        c->ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"{}"}})", scene, name)).get_string().value_or(""));
  };
  const std::string keys = track("Keys"), drums = track("Drums");
  c->ok("midi.createClip",
        fmt::format(R"({{"trackId":"{}","notes":[{{"startQn":0,"durationQn":1,"pitch":36,"velocity":110}}]}})", keys));
  const fs::path wav = user.songs / "kick.wav";
  std::ofstream(wav, std::ios::binary) << sine_wav(0.25, 0.6, 60.0);
  ASSERT_EQ(at(c->ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":"{}"}})", drums, wav.string())),
               "success"),
            Value(true));
  c->ok("intent.submit", arrangement_of(at(at(c->ok("project.snapshot"), "project"), "id").get_string().value_or("")));
  c->ok("arrangement.applyOps",
        R"({"arrangementId":"a1","baseSeq":0,"source":"edit","label":"Name","ops":[{"op":"rename_arrangement",)"
        R"("arrangementId":"a1","name":"Renamed"}]})");
  ASSERT_EQ(at(c->ok("project.save"), "success"), Value(true));
  // Saved twice: the generation before the last lists every file too, so no
  // fallback finds a song without the one a row damages.
  c->ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":131}})");
  ASSERT_EQ(at(c->ok("project.save"), "success"), Value(true));
  const Value saved = at(c->ok("project.snapshot"), "project");
  const std::string clip(at(*with_id(saved, keys), "clipId").get_string().value_or(""));
  const std::string source(
      at(at(*with_id(saved, drums), "audioClips").as_array().at(0), "source").get_string().value_or(""));
  ASSERT_TRUE(source.starts_with("audio/")) << source;
  c->ok("project.close");
  const auto fifo = [](const fs::path& p) {
    fs::remove_all(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
  };
  const auto names = [](const fs::path& pkg) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(pkg); it != fs::recursive_directory_iterator(); ++it)
      out.insert(fs::relative(it->path(), pkg).generic_string());
    return out;
  };
  // A blob a journal line names, which no manifest lists.
  std::string line_blob;
  for (const auto& e : fs::directory_iterator(pristine / "intent-data"))
    if (line_blob.empty() || "intent-data/" + e.path().filename().string() < line_blob)
      line_blob = "intent-data/" + e.path().filename().string();
  ASSERT_FALSE(line_blob.empty());
  const auto closed = [](std::string rel) {
    return [rel](const fs::path& p) { fs::permissions(p / rel, fs::perms::none); };
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    std::string left_out;  ///< the path the copies name (a prefix where the heal picks the name)
    std::string mode;      ///< of the damaged song's open
    bool needs_modes = false;
    /// The song is saved in place, and its open names this (when given).
    bool saves = false;
    std::string open_names = {};
    /// The copies name an arrangement they were made without, by its id.
    bool arrangement = false;
  };
  const std::vector<Case> cases = {
      {"project.json unreadable, healed into the trash",
       [](const fs::path& p) { fs::permissions(p / "project.json", fs::perms::none); }, "trash/project.json.",
       "readWrite", true},
      {"a fifo in the trash",
       [&](const fs::path& p) {
         fs::create_directories(p / "trash");
         fifo(p / "trash" / "project.json.7");
       },
       "trash/project.json.7", "readWrite"},
      {"a fifo in the commit journal",
       [&](const fs::path& p) {
         fs::create_directories(p / ".commit" / "prev");
         fifo(p / ".commit" / "prev" / "stray.json");
       },
       ".commit/prev/stray.json", "readWrite"},
      {"the trash a link",
       [&](const fs::path& p) {
         fs::remove_all(p / "trash");
         fs::create_symlink(outside, p / "trash");
       },
       "trash", "readWrite"},
      {"the journal a fifo", [&](const fs::path& p) { fifo(p / "intents.jsonl"); }, "intents.jsonl", "recovery"},
      {"the audio file a fifo", [&](const fs::path& p) { fifo(p / source); }, source, "recovery"},
      {"the clip document a fifo", [&](const fs::path& p) { fifo(p / "clips" / (clip + ".json")); },
       "clips/" + clip + ".json", "recovery"},
      {"the arrangement op log a fifo", [&](const fs::path& p) { fifo(p / "arrangement/a1/ops.jsonl"); },
       "arrangement/a1/ops.jsonl", "readWrite"},
      {"the journal unreadable", [](const fs::path& p) { fs::permissions(p / "intents.jsonl", fs::perms::none); },
       "intents.jsonl", "recovery", true},
      {"the audio file unreadable", closed(source), source, "readWrite", true, true},
      {"a journal line blob unreadable", closed(line_blob), line_blob, "readWrite", true, true},
      // The blobs the lines name in it are left out of the export unseen.
      {"the intent-data folder unreadable", closed("intent-data"), "intent-data", "readWrite", true, true},
      // A folder without rights cannot move into trash/: it is kept beside
      // the folder made again.
      {"the commit journal folder unenterable", closed(".commit/prev"), ".commit/prev", "readWrite", true, true,
       ".commit/prev"},
      {"the commit folder unenterable", closed(".commit"), ".commit", "readWrite", true, true, ".commit"},
      {"an arrangement folder unenterable", closed("arrangement/a1"), "a1", "recovery", true, false, "", true},
  };
  std::vector<std::string> skipped;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.needs_modes && !user.modes_bind) {
      skipped.emplace_back(k.what);
      continue;
    }
    const std::string name(k.what);
    const fs::path pkg = user.songs / (name + ".qorproject"), copy = user.songs / (name + " saved as.qorproject"),
                   exported = user.songs / (name + " exported.qorproject");
    fs::copy(pristine, pkg, fs::copy_options::recursive);
    k.damage(pkg);
    user.give_all(pkg);
    if (HasFatalFailure()) return;
    const Value opened = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_NE(opened.find("result"), nullptr) << text_of(opened);
    EXPECT_EQ(at(at(opened, "result"), "mode"), Value(k.mode)) << text_of(opened);
    EXPECT_EQ(at(at(c->ok("project.snapshot"), "project"), "tempo"), Value(131.0));
    if (!k.open_names.empty()) {
      EXPECT_NE(text_of(at(at(opened, "result"), "notices")).find(k.open_names), std::string::npos) << text_of(opened);
    }
    if (k.saves) {
      c->ok("scene.create", R"({"name":"B","deckId":"loop-a"})");
      const Value in_place = c->call_text("project.save", "{}");
      EXPECT_EQ(at(at(in_place, "result"), "success"), Value(true)) << text_of(in_place);
    }
    const Value saved_as = c->call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
    ASSERT_EQ(at(at(saved_as, "result"), "success"), Value(true)) << text_of(saved_as);
    // The song now lives in the copy; the damaged package is opened again
    // for its export.
    c->ok("project.close");
    c->ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    const Value export_env = c->call_text("project.export", fmt::format(R"({{"dest":"{}"}})", exported.string()));
    ASSERT_EQ(at(at(export_env, "result"), "success"), Value(true)) << text_of(export_env);
    c->ok("project.close");
    for (const auto& rescued : {copy, exported}) {
      SCOPED_TRACE(rescued.filename().string());
      const Value again = c->call_text("project.open", fmt::format(R"({{"path":"{}"}})", rescued.string()));
      ASSERT_NE(again.find("result"), nullptr) << text_of(again);
      EXPECT_EQ(at(at(again, "result"), "mode"), Value("readWrite")) << text_of(again);
      EXPECT_EQ(at(at(c->ok("project.snapshot"), "project"), "tempo"), Value(131.0));
      // An export holds no trash or commit journal: only what it could not
      // read of the song itself is named.
      const bool named_here =
          rescued == copy || !(k.left_out.starts_with("trash") || k.left_out.starts_with(".commit"));
      std::size_t naming = 0;
      for (const auto& n : at(at(again, "result"), "notices").as_array())
        naming += k.arrangement
                      ? at(n, "kind") == Value("projectInvalid") && at(n, "arrangementId") == Value(k.left_out) &&
                            text_of(n).find("could not be copied") != std::string::npos
                      : at(n, "kind") == Value("notCopied") && at(n, "path").is_string() &&
                            at(n, "path").get_string()->starts_with(k.left_out);
      EXPECT_EQ(naming, named_here ? 1u : 0u) << text_of(again);
      c->ok("project.close");
      const auto after = names(rescued);
      c->ok("project.open", fmt::format(R"({{"path":"{}"}})", rescued.string()));
      c->ok("project.close");
      EXPECT_EQ(names(rescued), after);
    }
  }
  user.finish(skipped);
}

// A commit journal folder the engine may not enter is kept beside itself
// (".commit/prev.<stamp>", ".commit.<stamp>"). Once the engine may enter it
// again, the next open moves what it holds into the trash, named by its
// path and a stamp, removes the folder and says so; a save as then carries
// no such folder, and emptying the trash removes its files. The engine runs
// as the ordinary user where the machine lets it: a mode binds no root.
TEST(HandDamageRepair, AFolderKeptBesideItselfGoesToTheTrashOnceTheEngineMayEnterIt) {
  AsUser user;
  if (!user.modes_bind)
    GTEST_SKIP() << "folders at mode 000: not run, since root enters any folder and " << user.why_not.value_or("");
  auto& c = user.c;
  const fs::path pristine = user.songs / "pristine.qorproject";
  ASSERT_TRUE(user.start());
  c->ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pristine.string()));
  c->ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":131}})");
  ASSERT_EQ(at(c->ok("project.save"), "success"), Value(true));
  c->ok("project.close");
  struct Case {
    const char* closed;  ///< the folder closed to the engine
    const char* within;  ///< where the kept folder lies ("" the package folder)
    const char* leaf;    ///< its name before the stamp
    const char* file;    ///< a file in it, below the kept folder
  };
  const Case cases[] = {
      {".commit/prev", ".commit", "prev", "stray.json"},
      {".commit", "", ".commit", "prev/stray.json"},
  };
  const auto kept_in = [](const fs::path& pkg, const Case& k) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(pkg / k.within)) {
      const auto parsed = qor_package::package::trash_parse(e.path().filename().string());
      if (parsed && parsed->first == k.leaf) out.push_back(fs::relative(e.path(), pkg).generic_string());
    }
    return out;
  };
  // The trash entries whose path lies under `rel`.
  const auto trashed = [](const fs::path& pkg, const std::string& rel) {
    std::vector<std::pair<std::string, std::string>> out;
    if (fs::is_directory(pkg / "trash"))
      for (const auto& e : fs::directory_iterator(pkg / "trash")) {
        const auto parsed = qor_package::package::trash_parse(e.path().filename().string());
        if (parsed && parsed->first.starts_with(rel + "/")) out.emplace_back(parsed->first, slurp(e.path()));
      }
    return out;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.closed);
    const fs::path pkg = user.songs / fmt::format("closed {}.qorproject", &k - cases),
                   copy = user.songs / fmt::format("closed {} saved as.qorproject", &k - cases);
    fs::copy(pristine, pkg, fs::copy_options::recursive);
    fs::create_directories(pkg / ".commit/prev");
    std::ofstream(pkg / ".commit/prev/stray.json") << "kept";
    fs::permissions(pkg / k.closed, fs::perms::none);
    user.give_all(pkg);
    if (HasFatalFailure()) return;
    const Value first = c->ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    EXPECT_EQ(at(first, "mode"), Value("readWrite")) << text_of(first);
    c->ok("project.close");
    const auto kept = kept_in(pkg, k);
    ASSERT_EQ(kept.size(), 1u);
    fs::permissions(pkg / kept.front(), fs::perms::owner_all);
    const Value opened = c->ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
    std::size_t naming = 0;
    for (const auto& n : at(opened, "notices").as_array())
      naming += at(n, "kind") == Value("repaired") && text_of(n).find(kept.front()) != std::string::npos;
    EXPECT_EQ(naming, 1u) << text_of(opened);
    EXPECT_EQ(kept_in(pkg, k), std::vector<std::string>{});
    // With the commit journal's own copies it held.
    const auto held = trashed(pkg, kept.front());
    EXPECT_EQ(std::ranges::count(held, std::pair<std::string, std::string>{kept.front() + "/" + k.file, "kept"}), 1)
        << held.size();
    EXPECT_EQ(at(at(c->ok("project.snapshot"), "project"), "tempo"), Value(131.0));
    const Value as = c->call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
    ASSERT_EQ(at(at(as, "result"), "success"), Value(true)) << text_of(as);
    c->ok("project.close");
    const Value again = c->ok("project.open", fmt::format(R"({{"path":"{}"}})", copy.string()));
    EXPECT_EQ(at(again, "mode"), Value("readWrite")) << text_of(again);
    for (const auto& n : at(again, "notices").as_array()) EXPECT_NE(at(n, "kind"), Value("notCopied")) << text_of(n);
    EXPECT_EQ(kept_in(copy, k), std::vector<std::string>{});
    // Emptying the trash removes what the folder held.
    const Value emptied = c->ok("project.emptyTrash", R"({"confirm":true})");
    EXPECT_GE(at(emptied, "files").get_u64().value_or(0), 1u) << text_of(emptied);
    EXPECT_EQ(trashed(copy, kept.front()).size(), 0u);
    c->ok("project.close");
    c->ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    c->ok("project.emptyTrash", R"({"confirm":true})");
    c->ok("project.close");
    EXPECT_EQ(trashed(pkg, kept.front()).size(), 0u);
    EXPECT_EQ(kept_in(pkg, k), std::vector<std::string>{});
  }
  user.finish({});
}

// One bit of a saved audio file flipped: the song opens writable (the file
// is hashed only when it is played), and a copy lists only what it holds as
// it is. A save as and an export each keep the file in the copy's trash as
// it was found, list it nowhere, and name it; the copy opens writable with
// the clips that play it missing, named, and a second open adds no file.
TEST(HandDamageCopies, ACorruptAudioFileGoesToTheCopysTrashUnlisted) {
  TempDir songs;
  const fs::path pkg = songs.path / "song.qorproject", copy = songs.path / "copy.qorproject",
                 exported = songs.path / "exported.qorproject";
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pkg.string()));
  const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  const std::string drums(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Drums"}})", scene)).get_string().value_or(""));
  const fs::path wav = songs.path / "kick.wav";
  std::ofstream(wav, std::ios::binary) << sine_wav(0.25, 0.6, 60.0);
  ASSERT_EQ(at(c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":"{}"}})", drums, wav.string())),
               "success"),
            Value(true));
  c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":131}})");
  ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
  const Value saved = at(c.ok("project.snapshot"), "project");
  const std::string source(
      at(at(*with_id(saved, drums), "audioClips").as_array().at(0), "source").get_string().value_or(""));
  ASSERT_TRUE(source.starts_with("audio/")) << source;
  c.ok("project.close");
  std::string bytes = slurp(pkg / source);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  std::ofstream(pkg / source, std::ios::binary | std::ios::trunc) << bytes;

  const auto clips = [&] {
    const Value snap = c.ok("project.snapshot");
    const Value* d = with_id(at(snap, "project"), drums);
    return d ? at(*d, "audioClips").as_array().size() : 99u;
  };
  const auto names = [](const fs::path& p) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(p); it != fs::recursive_directory_iterator(); ++it)
      out.insert(fs::relative(it->path(), p).generic_string());
    return out;
  };
  const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
  EXPECT_EQ(clips(), 1u);
  const Value saved_as = c.call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
  ASSERT_EQ(at(at(saved_as, "result"), "success"), Value(true)) << text_of(saved_as);
  c.ok("project.close");
  c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  const Value export_env = c.call_text("project.export", fmt::format(R"({{"dest":"{}"}})", exported.string()));
  ASSERT_EQ(at(at(export_env, "result"), "success"), Value(true)) << text_of(export_env);
  c.ok("project.close");
  for (const auto& rescued : {copy, exported}) {
    SCOPED_TRACE(rescued.filename().string());
    // Listed nowhere, held as found in the trash, and nowhere else.
    const Value manifest = *qor_json::parse(slurp(rescued / "manifest.json"));
    EXPECT_EQ(at(at(manifest, "files"), source), Value()) << text_of(manifest);
    EXPECT_FALSE(fs::exists(rescued / source));
    std::size_t kept = 0;
    if (fs::is_directory(rescued / "trash"))
      for (const auto& e : fs::directory_iterator(rescued / "trash")) kept += slurp(e.path()) == bytes;
    EXPECT_EQ(kept, 1u);
    const Value again = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", rescued.string()));
    EXPECT_EQ(at(again, "mode"), Value("readWrite")) << text_of(again);
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(131.0));
    EXPECT_EQ(clips(), 0u);
    std::size_t naming = 0;
    for (const auto& n : at(again, "notices").as_array())
      naming += at(n, "kind") == Value("audioSourceMissing") && at(n, "ref") == Value(source);
    EXPECT_EQ(naming, 1u) << text_of(again);
    c.ok("project.close");
    const auto after = names(rescued);
    c.ok("project.open", fmt::format(R"({{"path":"{}"}})", rescued.string()));
    c.ok("project.close");
    EXPECT_EQ(names(rescued), after);
  }
}

#endif

}  // namespace hand_damage
