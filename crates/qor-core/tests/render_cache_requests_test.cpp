// The render-cache requests over JSON-RPC on a cache folder the test fills
// with WAVs and records the way a render leaves them, and the refusals of
// cache folders at start.
#include <sys/stat.h>
#include <unistd.h>

#include "control_fixture.hpp"
#include "qor_engine_core/render/media.hpp"
#include "qor_engine_core/render/render_cache.hpp"

namespace {

using namespace control_fixture;
namespace rc = qor_engine_core::render_cache;

// Fixed ids, so records and JSON can be written before any answer is read. Tests get ids of scenes
// that do not exist by changing the tail: one ends in ff, another is kSceneB with its last
// character replaced by f.
const std::string kSceneA = "00000000-0000-4000-8000-0000000000a1";
const std::string kSceneB = "00000000-0000-4000-8000-0000000000b1";

// Walks error, data, errorCode and gives "" as soon as a step is absent or the code is not a
// string. An answer that succeeded therefore fails the comparison with an expected code instead of
// crashing the test.
std::string error_code_of(const Value& env) {
  const Value* e = env.find("error");
  const Value* d = e ? e->find("data") : nullptr;
  const Value* c = d ? d->find("errorCode") : nullptr;
  return c && c->is_string() ? std::string(c->as_string()) : "";
}
// Uses scene.insert because it takes the scene's id from the caller. Both scenes go in at index 0.
// The doubled braces are fmt escapes for single ones in the JSON.
void add_scene(Client& c, const std::string& id, const std::string& name) {
  c.ok(
      "intent.submit",
      fmt::format(
          R"({{"command":"scene.insert","params":{{"deckId":"loop-a","index":0,"clips":[],"scene":{{"id":"{}",)"
          R"("name":"{}","lengthBars":4,"meter":{{"num":4,"den":4}},"levelDb":0,"muted":false,"buses":[],"tracks":[]}}}}}})",
          id, name));  // A scene without tracks renders nothing and has no basis: each gets one.
  c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", id));
}

/// An engine with a render cache folder and a song of two scenes, and the
/// render options and basis keys its records are written with.
struct CacheCore {
  /// Removes the folder once the engine that loads and writes it has stopped
  /// (members end in reverse order): removed beside a running engine, a
  /// record it had just dropped made the removal throw and the test abort.
  struct Removal {
    fs::path path;
    ~Removal() {
      // With an error_code, remove_all reports a failure instead of throwing; an exception leaving
      // a destructor would end the whole test program.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  fs::path cache;
  // Initialised from cache, so it has to be declared after that member and before core.
  Removal removal{cache};
  Core core;
  Client client;
  std::string doc;
  Value options;
  // Basis by scene id, read once in the constructor. It is not refreshed after an edit, so a
  // record put after changing a scene would carry an outdated basis even with `fresh` true.
  std::map<std::string, std::string> basis;

  // The process id keeps test programs running side by side apart, and the counter does the same
  // for several instances within one program. `env` goes to the engine as extra variables, for
  // example to set a fault point.
  explicit CacheCore(std::vector<std::pair<std::string, std::string>> env = {})
      : cache(fs::temp_directory_path() / fmt::format("qor-rc-engine-{}-{}", ::getpid(), ++made())),
        core({"--render-cache", cache.string()}, env),
        client(core.port()) {
    fs::create_directories(cache);
    add_scene(client, kSceneA, "Verse");
    add_scene(client, kSceneB, "Chorus");
    doc = std::string(at(at(client.ok("project.snapshot"), "project"), "id").as_string());
    const double rate = num(at(client.ok("audio.getEngineSampleRate"), "sampleRate"));
    // The options that follow from an empty request at the engine's own sample rate. The basis
    // request below and put() share this value, so a record's basis and its options belong
    // together.
    options = *qor_engine_core::media::options_value(Value::object(), rate);
    const Value bases =
        client.ok("scene.renderBasis",
                  fmt::format(R"({{"items":[{{"sceneId":"{}","options":{}}},{{"sceneId":"{}","options":{}}}]}})",
                              kSceneA, text_of(options), kSceneB, text_of(options)));
    // The answers come in the order of the items sent: index 0 is scene A, index 1 is scene B.
    basis[kSceneA] = std::string(at(item(at(bases, "bases"), 0), "basis").as_string());
    basis[kSceneB] = std::string(at(item(at(bases, "bases"), 1), "basis").as_string());
  }
  // The counter lives in a function so that the struct needs no definition outside it. It is
  // raised before use, so the first folder ends in 1.
  static int& made() {
    static int n = 0;
    return n;
  }

  /// A WAV of `bytes` bytes and its record; `fresh` false gives it a basis its scene no longer has.
  rc::Record put(const std::string& file, const std::string& scene, std::uint64_t at, bool fresh = true,
                 std::size_t bytes = 100) {
    // The stream is a temporary, closed at the end of this statement. The bytes must be on disk
    // before the identity is taken below, or the record would describe an unfinished file.
    std::ofstream(cache / file, std::ios::binary) << std::string(bytes, 'w');
    rc::Record r;
    // Only the two scenes of the constructor have an entry here; operator[] would quietly add an
    // empty basis for any other id.
    r.basis = fresh ? basis[scene] : std::string(64, '0');
    r.document_id = doc;
    r.file = file;
    // The size is taken from the same identity, so the two cannot disagree within the record.
    r.identity = *rc::Identity::of(cache / file);
    r.file_size_bytes = r.identity.size;
    r.options = options;
    r.recipe = "scene";
    // The caller's time decides the place in the listing, where the newest comes first, and which
    // file markStale deletes.
    r.rendered_at_ms = at;
    r.scene_id = scene;
    // This goes straight to disk without telling the engine, which reads the records at its first
    // listing. Tests therefore call put() before their first render.list.
    EXPECT_TRUE(rc::write_record_at(cache, r, rc::Fault::None));
    return r;
  }
  // The record's name is the WAV's full name with .json added, so a1.wav has a1.wav.json in the
  // folder of this document.
  fs::path record(const std::string& file) const { return rc::record_dir(cache, doc) / (file + ".json"); }
  Value list(std::string_view params = "{}") { return client.ok("render.list", params); }
  // Keeps the order of the listing, so comparing the result checks the sorting too.
  std::vector<std::string> names(const Value& listing) {
    std::vector<std::string> out;
    for (const auto& e : at(listing, "entries").as_array()) out.emplace_back(at(e, "name").as_string());
    return out;
  }
};

// Up to 500 tries 10 ms apart, plus the time f itself takes. The last call after the loop catches
// a change that came during the final sleep.
bool settles_within_5s(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace

// A refused start has to end with status 78 and give its reason as the first line on stderr.
// Relative paths, folders within the app's own folder and folders overlapping the other render
// cache are tried.
TEST(RenderCacheStart, RefusesFoldersThatAreNotTheCoresOwn) {
  TempDir t;
  const fs::path home = t.path / "home";
  const fs::path front = t.path / "front";
  fs::create_directories(home);
  fs::create_directories(front);
  // Built from the HOME that the runs below are given, so the engine arrives at the same folder
  // without touching the real one.
  const std::string app = (home / "Library/Application Support/qorvane").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  };
  // The first case also shows that the flag wins over the variable: the variable holds an absolute
  // path, yet the message names rel/cache.
  const Case cases[] = {
      {{"--render-cache", "rel/cache"},
       {{"QOR_CORE_RENDER_CACHE_DIR", (t.path / "abs").string()}},
       "the render cache rel/cache is not an absolute path"},
      {{}, {{"QOR_CORE_RENDER_CACHE_DIR", "also-relative"}}, "the render cache also-relative is not an absolute path"},
      {{},
       {{"QOR_CORE_RENDER_CACHE_DIR", app + "/mine"}},
       fmt::format(
           "the render cache {0}/mine is inside the QV app's folder {0} (the core never writes the app's data,  "
           "                D-452): name a folder under the core's data dir with --render-cache or "
           "QOR_CORE_RENDER_CACHE_DIR",
           app)},
      {{},
       {{"QOR_CORE_RENDER_CACHE_DIR", app + "/render-cache"}},
       fmt::format(
           "the render cache {0}/render-cache is the C++ engine's render cache {0}/render-cache (equal, inside or "
           "containing it): the core keeps its own (D-452); name another with --render-cache or "
           "QOR_CORE_RENDER_CACHE_DIR",
           app)},
  };
  // The three ways to overlap, in order: the same folder, one inside it, and t.path, which
  // contains it.
  for (const auto& overlap : {front, front / "inside", t.path}) {
    std::vector<std::string> args{"--render-cache", overlap.string()};
    auto r = run_to_end(
        [&] {
          std::vector<std::string> a{"--port", "0", "--use-dummy-device", "--crash-log", (t.path).string()};
          a.insert(a.end(), args.begin(), args.end());
          return a;
        }(),
        Options{{{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"QOR_RENDER_CACHE_DIR", front.string()}}});
    EXPECT_EQ(r.status, 78) << overlap;
    // An ASSERT, because the next check reads err[0], which an empty list does not have.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err[0],
              fmt::format("qor-core: REFUSED: the render cache {} is the C++ engine's render cache {} (equal, "
                          "inside or containing it): the core keeps its own (D-452); name another with "
                          "--render-cache or QOR_CORE_RENDER_CACHE_DIR",
                          overlap.string(), front.string()));
  }
  for (const auto& c : cases) {
    std::vector<std::string> a{"--port", "0", "--use-dummy-device", "--crash-log", t.path.string()};
    a.insert(a.end(), c.args.begin(), c.args.end());
    Options o;
    o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
    o.env.insert(o.env.end(), c.env.begin(), c.env.end());
    auto r = run_to_end(a, o);
    EXPECT_EQ(r.status, 78) << c.message;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err[0], "qor-core: REFUSED: " + c.message);
  }
  // A sibling whose name merely starts with the front-end's folder is the core's own.
  Core sibling({"--render-cache", (t.path / "front2").string()}, {{"QOR_RENDER_CACHE_DIR", front.string()}});
  EXPECT_TRUE(sibling.started);
}

TEST(RenderCacheRequests, TheFirstListLoadsChecksAndDropsWhatNoLongerMatches) {
  CacheCore k;
  k.put("a1.wav", kSceneA, 100);
  k.put("a2.wav", kSceneA, 200);
  // Same time as a2.wav, to pin the order of a tie: a2 is expected before a3.
  k.put("a3.wav", kSceneA, 200);
  k.put("b1.wav", kSceneB, 300, false);
  k.put("gone.wav", kSceneB, 50);
  // Leaves a record whose WAV is missing.
  fs::remove(k.cache / "gone.wav");
  // Not valid JSON, so it cannot be decoded. The record folder already exists because put() has
  // written into it.
  std::ofstream(k.record("junk.wav")) << "{";

  const Value all = k.list();
  EXPECT_EQ(k.names(all), (std::vector<std::string>{"a2.wav", "a3.wav", "a1.wav"}));
  // Five records were put and one broken one added. b1, gone and junk drop out, which leaves 3
  // files of 100 bytes, 300 in all.
  EXPECT_EQ(text_of(at(all, "stats")), R"({"staleCount":0,"staleSizeBytes":0,"totalCount":3,"totalSizeBytes":300})");
  const Value& first = item(at(all, "entries"), 0);
  EXPECT_EQ(at(first, "fresh"), Value(true));
  EXPECT_EQ(at(first, "outputPath"), Value((k.cache / "a2.wav").string()));
  EXPECT_EQ(at(first, "basis"), Value(k.basis[kSceneA]));
  // The token is computed again from the record on disk, so the listing must agree with what is
  // stored there.
  EXPECT_EQ(at(first, "token"), Value(rc::Record::decode(slurp(k.record("a2.wav")))->token()));
  // The record that no longer matches its scene goes with its WAV; unreadable records go alone.
  // (That deletion answers nobody: wait for it.)
  EXPECT_TRUE(settles_within_5s([&] { return !fs::exists(k.cache / "b1.wav") && !fs::exists(k.record("b1.wav")); }));
  EXPECT_FALSE(fs::exists(k.record("junk.wav")));
  EXPECT_FALSE(fs::exists(k.record("gone.wav")));

  // By scene (its name resolves to its id), and the parameter's type.
  EXPECT_EQ(k.names(k.list(R"({"sceneId":"Chorus"})")), std::vector<std::string>{});
  // The id works as well as the name, and all three remaining records belong to scene A.
  EXPECT_EQ(k.names(k.list(fmt::format(R"({{"sceneId":"{}"}})", kSceneA))).size(), 3u);
  // A null is refused as a wrong type; it does not count as leaving the parameter out.
  const Value bad = k.client.call_text("render.list", R"({"sceneId":null})");
  EXPECT_EQ(error_code_of(bad), "INVALID_PARAMS");
  EXPECT_EQ(message_of(bad), "sceneId is a string");
  EXPECT_EQ(text_of(at(at(at(bad, "error"), "data"), "details")), R"({"pointer":"/sceneId"})");

  // An edit that changes scene A's sound leaves its renders listed but not fresh.
  k.client.ok("intent.submit",
              fmt::format(R"({{"command":"scene.setLength","params":{{"sceneId":"{}","bars":8}}}})", kSceneA));
  const Value after = k.list();
  // The records keep the basis they were written with, while the scene's own has changed. Unlike
  // b1.wav, which already failed to match at load, a record that falls behind later stays until
  // render.cleanupStale.
  EXPECT_EQ(at(item(at(after, "entries"), 0), "fresh"), Value(false));
  // Nobody called markStale here: records that are merely no longer fresh count as stale as well.
  EXPECT_EQ(at(at(after, "stats"), "staleCount"), Value(3));
  const Value cleaned = k.client.ok("render.cleanupStale");
  EXPECT_EQ(text_of(cleaned), R"({"deletedCount":3,"freedBytes":300})");
  EXPECT_FALSE(fs::exists(k.cache / "a1.wav"));
  EXPECT_TRUE(k.names(k.list()).empty());
}

TEST(RenderCacheRequests, MarkStaleMarksTheScenesRecordsAndDeletesOnlyTheNewest) {
  CacheCore k;
  k.put("a1.wav", kSceneA, 100);
  k.put("a2.wav", kSceneA, 200);
  k.put("b1.wav", kSceneB, 300);
  // This listing also loads the records; while they load, markStale would answer ENGINE_BUSY.
  EXPECT_EQ(k.names(k.list()).size(), 3u);
  const Value bad = k.client.call_text("render.markStale", R"({"sceneId":"","deleteFile":true})");
  EXPECT_EQ(message_of(bad), "sceneId is required");
  EXPECT_EQ(message_of(k.client.call_text("render.markStale",
                                          fmt::format(R"({{"sceneId":"{}","deleteFile":"yes"}})", kSceneA))),
            "deleteFile is a boolean");
  // A well-formed id that no scene has is no error; it simply marks nothing.
  EXPECT_EQ(text_of(k.client.ok("render.markStale",
                                R"({"sceneId":"00000000-0000-4000-8000-0000000000ff","deleteFile":true})")),
            R"({"deleted":false,"markedCount":0})");

  // Both records of scene A count as marked, including a2.wav, which is then deleted as the newer
  // one (200 against 100). Scene B is left alone.
  EXPECT_EQ(text_of(k.client.ok("render.markStale", fmt::format(R"({{"sceneId":"{}","deleteFile":true}})", kSceneA))),
            R"({"deleted":true,"markedCount":2})");
  EXPECT_FALSE(fs::exists(k.cache / "a2.wav"));
  EXPECT_TRUE(fs::exists(k.cache / "a1.wav"));
  // Read from disk, to show that the mark was stored and is not just held in memory.
  EXPECT_TRUE(rc::Record::decode(slurp(k.record("a1.wav")))->stale);
  const Value listed = k.list();
  EXPECT_EQ(k.names(listed), (std::vector<std::string>{"b1.wav", "a1.wav"}));
  // Index 1 is a1.wav. Its basis still matches the scene, so it is the mark alone that makes it
  // not fresh.
  EXPECT_EQ(at(item(at(listed, "entries"), 1), "stale"), Value(true));
  EXPECT_EQ(at(item(at(listed, "entries"), 1), "fresh"), Value(false));
  // A record already marked is not counted again; the newest is deleted even when stale.
  EXPECT_EQ(text_of(k.client.ok("render.markStale", fmt::format(R"({{"sceneId":"{}"}})", kSceneA))),
            R"({"deleted":false,"markedCount":0})");
  // With a2.wav gone, a1.wav is the newest left. The two fields are independent: nothing is newly
  // marked, yet a file is deleted.
  EXPECT_EQ(text_of(k.client.ok("render.markStale", fmt::format(R"({{"sceneId":"{}","deleteFile":true}})", kSceneA))),
            R"({"deleted":true,"markedCount":0})");
  EXPECT_FALSE(fs::exists(k.cache / "a1.wav"));
  EXPECT_EQ(k.names(k.list()), std::vector<std::string>{"b1.wav"});
}

TEST(RenderCacheRequests, SetMasteringSwapsTheFileOnlyForTheCurrentToken) {
  CacheCore k;
  k.put("a1.wav", kSceneA, 100);
  const Value listed = k.list();
  const std::string token(at(item(at(listed, "entries"), 0), "token").as_string());
  // `mastering` is pasted in as raw JSON without quotes, so a test can pass an array or an
  // oversized object.
  auto master = [&](std::string_view name, std::string_view tok, std::string_view part,
                    std::string_view mastering = R"({"lufs":-9})") {
    return k.client.call_text("render.setMastering",
                              fmt::format(R"({{"name":"{}","token":"{}","part":"{}","mastering":{}}})", name, tok, part,
                                          mastering));
  };
  // An empty string counts as missing.
  EXPECT_EQ(message_of(master("a1.wav", token, "")), "name, token and part are required strings");
  EXPECT_EQ(message_of(master("a1.wav", token, "p", "[]")), "mastering is an object");
  // The frame {"k":""} takes 8 bytes, and 8 + 1017 = 1025, one byte over the limit.
  EXPECT_EQ(message_of(master("a1.wav", token, "p", fmt::format(R"({{"k":"{}"}})", std::string(1017, 'x')))),
            "mastering is at most 1024 bytes compact, got 1025");
  const Value unknown = master("zz.wav", token, "zz.wav.mastering-5.tmp");
  EXPECT_EQ(error_code_of(unknown), "NOT_FOUND");
  EXPECT_EQ(message_of(unknown), R"(no render record "zz.wav")");
  const Value refused = master("a1.wav", token, "a1.wav.mastering-0.tmp");
  EXPECT_EQ(error_code_of(refused), "RENDER_PATH_REFUSED");

  std::ofstream(k.cache / "a1.wav.mastering-77.tmp", std::ios::binary) << "mastered audio";
  // The conflict hands back the current token, so a caller can try again without another listing.
  const Value outdated = master("a1.wav", "1:2:3", "a1.wav.mastering-77.tmp");
  EXPECT_EQ(error_code_of(outdated), "RENDER_RECORD_CONFLICT");
  EXPECT_EQ(text_of(at(at(at(outdated, "error"), "data"), "details")), fmt::format(R"({{"token":"{}"}})", token));
  // A refused call leaves the mastered part where it is; the successful call below uses this same
  // file.
  EXPECT_TRUE(fs::exists(k.cache / "a1.wav.mastering-77.tmp"));

  const Value done = k.client.ok(
      "render.setMastering",
      fmt::format(R"({{"name":"a1.wav","token":"{}","part":"a1.wav.mastering-77.tmp","mastering":{{"lufs":-9}}}})",
                  token));
  // "mastered audio" is 14 bytes long, so the size comes from the new file and not from the 100
  // bytes put at first.
  EXPECT_EQ(at(done, "fileSizeBytes"), Value(14));
  const auto rec = rc::Record::decode(slurp(k.record("a1.wav")));
  ASSERT_TRUE(rec);
  EXPECT_EQ(at(done, "token"), Value(rec->token()));
  EXPECT_EQ(slurp(k.cache / "a1.wav"), "mastered audio");
  // Copied by value, because the listing is a temporary that ends with this statement.
  const Value entry = item(at(k.list(), "entries"), 0);
  EXPECT_EQ(text_of(at(entry, "mastering")), R"({"lufs":-9})");
  EXPECT_EQ(at(entry, "token"), at(done, "token"));
  // Mastering changes the file and its token but not the scene, so the basis still matches.
  EXPECT_EQ(at(entry, "fresh"), Value(true));

  // The WAV replaced behind the engine's back: the record goes and the listing forgets it.
  fs::remove(k.cache / "a1.wav");
  // This text is also 14 bytes long, like the mastered one, so a comparison of sizes alone would
  // not notice the swap.
  std::ofstream(k.cache / "a1.wav", std::ios::binary) << "someone else's";
  std::ofstream(k.cache / "a1.wav.mastering-78.tmp", std::ios::binary) << "again";
  // The token is the current one this time; the conflict comes from the WAV no longer being the
  // file that the record describes.
  const Value gone = master("a1.wav", std::string(at(done, "token").as_string()), "a1.wav.mastering-78.tmp");
  EXPECT_EQ(error_code_of(gone), "RENDER_RECORD_CONFLICT");
  const Value gone_details = at(at(at(gone, "error"), "data"), "details");
  EXPECT_EQ(gone_details.find("recordGone"), nullptr);
  EXPECT_TRUE(k.names(k.list()).empty());
  EXPECT_FALSE(fs::exists(k.record("a1.wav")));
}

TEST(RenderCacheRequests, TheFaultPointStopsMasteringAfterItsRename) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_CACHE_FAULT");
  CacheCore k(std::vector<std::pair<std::string, std::string>>{{"QOR_LAB_RENDER_CACHE_FAULT", "3"}});
  k.put("a1.wav", kSceneA, 100);
  const std::string token(at(item(at(k.list(), "entries"), 0), "token").as_string());
  std::ofstream(k.cache / "a1.wav.mastering-77.tmp", std::ios::binary) << "mastered";
  const Value env = k.client.call_text(
      "render.setMastering",
      fmt::format(R"({{"name":"a1.wav","token":"{}","part":"a1.wav.mastering-77.tmp","mastering":{{}}}})", token));
  EXPECT_EQ(error_code_of(env), "FAULT_INJECTED");
  EXPECT_EQ(message_of(env), "fault injected");
  // The state between the two steps: the WAV already has the new bytes, while the record on disk
  // has not yet received its mastering.
  EXPECT_EQ(slurp(k.cache / "a1.wav"), "mastered");
  EXPECT_EQ(rc::Record::decode(slurp(k.record("a1.wav")))->mastering, std::nullopt);
}

TEST(RenderCacheRequests, RenderBasisChecksItsItemsAndAnswersInOrder) {
  CacheCore k;
  // Builds n items that all name the same scene, with a comma before each but the first. Repeated
  // scenes are accepted, as the full-size request below shows.
  auto items = [](std::size_t n, std::string_view scene) {
    std::string s = R"({"items":[)";
    for (std::size_t i = 0; i < n; ++i) s += fmt::format(R"({}{{"sceneId":"{}"}})", i ? "," : "", scene);
    return s + "]}";
  };
  EXPECT_EQ(at(k.client.ok("scene.renderBasis", items(256, kSceneA)), "bases").as_array().size(), 256u);
  // The counts just outside the allowed range on either side; 256 itself passed above.
  for (std::size_t n : {0u, 257u}) {
    const Value env = k.client.call_text("scene.renderBasis", items(n, kSceneA));
    EXPECT_EQ(message_of(env), fmt::format("items holds 1-256 entries, got {}", n));
    EXPECT_EQ(text_of(at(at(at(env, "error"), "data"), "details")), R"({"pointer":"/items"})");
  }
  EXPECT_EQ(message_of(k.client.call_text("scene.renderBasis", "{}")), "items is an array");
  // The pointer names the second item, the one with the wrong type. The unknown scene "x" before
  // it raises no error.
  const Value not_text = k.client.call_text("scene.renderBasis", R"({"items":[{"sceneId":"x"},{"sceneId":3}]})");
  EXPECT_EQ(text_of(at(at(at(not_text, "error"), "data"), "details")), R"({"pointer":"/items/1/sceneId"})");
  // A null option is refused and not read as absent. The message carries the JSON library's own
  // wording, so it has to match to the letter.
  EXPECT_EQ(message_of(
                k.client.call_text("scene.renderBasis", R"({"items":[{"sceneId":"x","options":{"bpm":null}}]})")),
            "Invalid params: [json.exception.type_error.302] type must be number, but is null");
  // One item found by name, one with an id no scene has, and one with an option that changes the
  // sound. The second id keeps 35 of kSceneB's 36 characters and ends in f.
  const Value bases = k.client.ok(
      "scene.renderBasis",
      fmt::format(
          R"({{"items":[{{"sceneId":"Verse"}},{{"sceneId":"{}"}},{{"sceneId":"{}","options":{{"normaliseToLevelDb":-9}}}}]}})",
          kSceneB.substr(0, 35) + "f", kSceneA));
  const auto& b = at(bases, "bases").as_array();
  ASSERT_EQ(b.size(), 3u);
  // Leaving out the options gives the same basis as the full options sent by the constructor, so
  // the defaults agree on both routes.
  EXPECT_EQ(text_of(b[0]), fmt::format(R"({{"basis":"{}","renderLaw":1}})", k.basis[kSceneA]));
  // An unknown scene keeps its place as null, so callers can match answers to items by position.
  EXPECT_TRUE(b[1].is_null());
  EXPECT_NE(at(b[2], "basis"), at(b[0], "basis"));
}

TEST(RenderCacheRequests, WithoutAProjectOrAfterASwitch) {
  CacheCore k;
  k.put("a1.wav", kSceneA, 100);
  EXPECT_EQ(k.names(k.list()).size(), 1u);
  k.client.ok("project.close");
  // One text of parameters serves all three methods; the items are there for scene.renderBasis.
  for (const char* m : {"render.list", "render.cleanupStale", "scene.renderBasis"})
    EXPECT_EQ(error_code_of(k.client.call_text(m, R"({"items":[{"sceneId":"x"}]})")), "NO_PROJECT") << m;
  // A new project has its own (empty) records.
  k.client.ok("project.new", R"({"name":"Other"})");
  EXPECT_TRUE(k.names(k.list()).empty());
  EXPECT_EQ(text_of(k.client.ok("render.cleanupStale")), R"({"deletedCount":0,"freedBytes":0})");
  // Listing and cleanup work on the open project's records, so the file of the project closed
  // before is still there.
  EXPECT_TRUE(fs::exists(k.cache / "a1.wav"));
}

TEST(RenderCacheRequests, WithoutACacheFolderTheAnswersAreEmpty) {
  // Neither flag, variable nor HOME: the engine runs without a render cache.
  TempDir t;
  std::optional<Engine> served;
  const auto port = start_serving(
      served,
      [&](std::uint16_t p) {
        return std::vector<std::string>{"--port", std::to_string(p), "--use-dummy-device", "--crash-log",
                                        t.path.string()};
      },
      Options{{{"PATH", "/usr/bin:/bin"}, {"TMPDIR", t.path.string()}}});
  // Port 0 means that no engine came up, and there would be nothing to connect to.
  ASSERT_NE(port, 0);
  Client c(port);
  EXPECT_EQ(text_of(c.ok("render.list")),
            R"({"entries":[],"stats":{"staleCount":0,"staleSizeBytes":0,"totalCount":0,"totalSizeBytes":0}})");
  // Without a cache, marking and cleaning succeed with zero counts. Only setMastering, which needs
  // one particular record, reports an error below.
  EXPECT_EQ(text_of(c.ok("render.markStale", R"({"sceneId":"s","deleteFile":true})")),
            R"({"deleted":false,"markedCount":0})");
  EXPECT_EQ(text_of(c.ok("render.cleanupStale")), R"({"deletedCount":0,"freedBytes":0})");
  const Value m = c.call_text("render.setMastering", R"({"name":"a.wav","token":"t","part":"p","mastering":{}})");
  EXPECT_EQ(error_code_of(m), "NOT_FOUND");
  EXPECT_EQ(message_of(m), "no render cache: no such record");
  // The basis needs no cache folder.
  EXPECT_EQ(text_of(c.ok("scene.renderBasis", R"({"items":[{"sceneId":"nothing"}]})")), R"({"bases":[null]})");
  // A polite stop has to end with status 0 in this setup too.
  served->signal(SIGTERM);
  EXPECT_EQ(served->wait(), 0);
}

TEST(RenderCacheRequests, WhileTheRecordsLoadListsWaitAndOtherRequestsAreBusy) {
  CacheCore k;
  // Enough records that their load outlasts the requests sent with the first
  // listing (they arrive with it, microseconds apart), and few enough that it
  // ends inside the listing's 5 s wait on a loaded machine: 1,500 did not,
  // eight of these tests at once on four cores.
  constexpr int kRecords = 300;
  // Names are padded to four digits and times rise with i, so the newest is the last one written.
  // One byte per WAV keeps the setup short.
  for (int i = 0; i < kRecords; ++i)
    k.put(fmt::format("a{:04}.wav", i), kSceneA, static_cast<std::uint64_t>(i), true, 1);
  // All four requests go out together, and the answers are checked by the position of their
  // request.
  const auto answers = k.client.pipeline({{"render.list", "{}"},
                                          {"render.markStale", fmt::format(R"({{"sceneId":"{}"}})", kSceneA)},
                                          {"render.cleanupStale", "{}"},
                                          {"render.list", R"({"sceneId":"Chorus"})"}});
  ASSERT_EQ(answers.size(), 4u);
  ASSERT_TRUE(at(answers[0], "result").is_object()) << text_of(answers[0]);
  // The first listing is held back until the load is done, so it must report the full number and
  // not a part of it.
  EXPECT_EQ(at(at(at(answers[0], "result"), "stats"), "totalCount"), Value(kRecords));
  ASSERT_FALSE(at(at(answers[0], "result"), "entries").as_array().empty()) << text_of(answers[0]);
  // With 300 records, i ends at 299, so a0299.wav has the latest time and leads the listing.
  EXPECT_EQ(at(item(at(at(answers[0], "result"), "entries"), 0), "name"),
            Value(fmt::format("a{:04}.wav", kRecords - 1)));
  for (const auto& busy : {answers[1], answers[2]}) {
    EXPECT_EQ(error_code_of(busy), "ENGINE_BUSY") << text_of(busy);
    EXPECT_EQ(message_of(busy), "Engine busy: the render cache's records are still loading; retry");
    EXPECT_EQ(text_of(at(at(at(busy, "error"), "data"), "details")), R"({"retryable":true})");
  }
  // The waiting listing by scene is answered from the loaded records too.
  EXPECT_TRUE(at(at(answers[3], "result"), "entries").as_array().empty());
  // The scene filter narrows the entries but not the stats: scene B has no entry, while the total
  // still counts all 300 records.
  EXPECT_EQ(at(at(at(answers[3], "result"), "stats"), "totalCount"), Value(kRecords));
}
