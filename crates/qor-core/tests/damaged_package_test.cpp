// Saved songs whose package was damaged while closed, as a user meets them:
// each opens showing the song as it was saved (writable, or in recovery),
// its open destroys no bytes the package held, and a save as writes the song
// into a whole new package that opens writable in a fresh engine.
#include "control_fixture.hpp"

using namespace control_fixture;

namespace damaged_package {

// Building the object as a Value leaves the quoting and escaping of the path to the JSON writer,
// so a path with spaces or quotes still gives valid parameters.
std::string path_of(const fs::path& p) { return text_of(Value(qor_json::Object{{"path", Value(p.string())}})); }

std::string sha_of(const std::string& bytes) { return qor_package::hash::sha256(bytes); }

/// The hash of every regular file under `dir` but the lock.
std::set<std::string> contents_under(const fs::path& dir) {
  // A set of hashes without names: a file that is moved or renamed still counts as present, and
  // two files with equal bytes count as one.
  std::set<std::string> out;
  for (const auto& rel : files_under(dir))
    if (rel != ".lock") out.insert(sha_of(slurp(dir / rel)));
  return out;
}

// Accepts the reply as a bare array or as an object with a "tracks" array. Any other shape gives
// 0, which fails the comparisons with kTracks instead of passing unnoticed.
std::size_t track_count(Client& c) {
  const Value tracks = c.ok("track.list");
  if (const auto* a = tracks.get_array()) return a->size();
  if (const auto* a = at(tracks, "tracks").get_array()) return a->size();
  return 0;
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the next
// reader of the file sees the new bytes.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Used both to create the tracks and to check them after each open. It must stay above 0, the
// value track_count falls back to.
constexpr std::size_t kTracks = 10;

// One engine makes an undamaged base package, then damages, opens and rescues a fresh copy of it
// for each case. A second engine then opens the rescued copies.
TEST(DamagedPackage, EachDamageShowsTheSongAsSavedLosesNothingAndASaveAsRescuesIt) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path songs = core.dir.path / "songs", base = songs / "base.qorproject";
  // Also creates the parent "songs", where the base and the case packages go.
  fs::create_directories(songs / "rescued");
  ASSERT_EQ(at(c.ok("project.new", path_of(base)), "success"), Value(true));
  const Value scene = c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})");
  // The reply may be the id itself or an object holding it under "sceneId".
  const std::string scene_id(scene.get_string().value_or(at(scene, "sceneId").get_string().value_or("")));
  ASSERT_FALSE(scene_id.empty()) << text_of(scene);
  for (std::size_t i = 0; i < kTracks; ++i)
    c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene_id, i));
  // The cases copy the base as plain files, so the song must be saved and the project closed
  // before the first copy is taken.
  ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
  c.ok("project.close");

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> tamper;
  };
  // `where` is a fraction of the file's size: with 0.3 and 8, a 1000-byte file has bytes 300 to
  // 307 changed. The XOR value is not zero, so each byte touched really differs, while the length
  // stays the same. The run is cut at the end of the file.
  const auto flip = [](const fs::path& f, double where, std::size_t n) {
    std::string b = slurp(f);
    const auto at_byte = static_cast<std::size_t>(static_cast<double>(b.size()) * where);
    for (std::size_t i = at_byte; i < std::min(b.size(), at_byte + n); ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
    write_file(f, b);
  };
  const std::vector<Case> cases = {
      {"the journal missing", [](const fs::path& p) { fs::remove(p / "intents.jsonl"); }},
      {"the journal emptied", [](const fs::path& p) { fs::resize_file(p / "intents.jsonl", 0); }},
      {"one flipped committed run of bytes", [&](const fs::path& p) { flip(p / "intents.jsonl", 0.3, 8); }},
      {"a garbage format ledger", [](const fs::path& p) { write_file(p / "schema" / "ledger.json", "garbage\n"); }},
      {"manifest.json missing", [](const fs::path& p) { fs::remove(p / "manifest.json"); }},
      {"manifest.json garbage", [](const fs::path& p) { write_file(p / "manifest.json", "{\"gar"); }},
      {"manifest.prev.json missing", [](const fs::path& p) { fs::remove(p / "manifest.prev.json"); }},
      {"manifest.prev.json garbage", [](const fs::path& p) { write_file(p / "manifest.prev.json", "[1,"); }},
      {"project.json half",
       [](const fs::path& p) { fs::resize_file(p / "project.json", fs::file_size(p / "project.json") / 2); }},
      {"project.json empty", [](const fs::path& p) { fs::resize_file(p / "project.json", 0); }},
      {"project.json deleted", [](const fs::path& p) { fs::remove(p / "project.json"); }},
      {"project.json huge",
       [](const fs::path& p) {
         // Appends 8 MiB of spaces. Whitespace after a JSON document is allowed, so the content
         // stays valid and only the size changes.
         std::ofstream(p / "project.json", std::ios::binary | std::ios::app) << std::string(8 << 20, ' ');
       }},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path pkg = songs / fmt::format("case {}.qorproject", ++n);
    fs::copy(base, pkg, fs::copy_options::recursive);
    k.tamper(pkg);
    // Taken after the damage and before the open, so the damaged bytes themselves must survive,
    // while bytes the damage removed are not asked for.
    const std::set<std::string> held = contents_under(pkg);
    const Value env = c.call("project.open", Value(qor_json::Object{{"path", Value(pkg.string())}}));
    const Value opened = at(env, "result");
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(env);
    const std::string mode(at(opened, "mode").get_string().value_or(""));
    EXPECT_TRUE(mode == "readWrite" || mode == "recovery") << mode;
    EXPECT_EQ(track_count(c), kTracks) << text_of(opened);
    // Whatever the package held, damaged or not, is still in it.
    const std::set<std::string> after = contents_under(pkg);
    // The check goes one way: the open may add files, but each hash held before must still turn up
    // under some name.
    for (const auto& h : held)
      EXPECT_TRUE(after.contains(h)) << "a file's bytes are gone: " << h << " " << text_of(opened);
    const fs::path copy = songs / "rescued" / fmt::format("case {}.qorproject", n);
    const Value saved_as = c.call("project.saveAs", Value(qor_json::Object{{"path", Value(copy.string())}}));
    ASSERT_EQ(at(at(saved_as, "result"), "success"), Value(true)) << text_of(saved_as);
    c.ok("project.close");
  }

  // Each rescued copy opens writable with the song, in an engine that never saw the damage.
  Core fresh;
  ASSERT_TRUE(fresh.started);
  Client f(fresh.port());
  // Cases are numbered from 1, so package i belongs to cases[i - 1]. The edit below reuses the
  // scene id from the first engine, so the rescued song must have kept it.
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE(cases[static_cast<std::size_t>(i - 1)].what);
    const fs::path copy = songs / "rescued" / fmt::format("case {}.qorproject", i);
    const Value env = f.call("project.open", Value(qor_json::Object{{"path", Value(copy.string())}}));
    const Value opened = at(env, "result");
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(env);
    // Stricter than the open of the damaged package: recovery is not accepted here.
    EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
    EXPECT_EQ(track_count(f), kTracks);
    // It takes edits and saves them.
    f.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"after"}})", scene_id));
    EXPECT_EQ(at(f.ok("project.save"), "success"), Value(true));
    f.ok("project.close");
  }
}

// The same damage exported instead: the copy of a package in recovery is a
// whole package holding the song as saved.
TEST(DamagedPackage, APackageInRecoveryExportsAWholeCopy) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path songs = core.dir.path / "songs", pkg = songs / "song.qorproject", out = songs / "out.qorproject";
  fs::create_directories(songs);
  ASSERT_EQ(at(c.ok("project.new", path_of(pkg)), "success"), Value(true));
  const Value scene = c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})");
  const std::string scene_id(scene.get_string().value_or(at(scene, "sceneId").get_string().value_or("")));
  for (std::size_t i = 0; i < kTracks; ++i)
    c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene_id, i));
  c.ok("project.save");
  c.ok("project.close");
  // Removed only after the close, so the engine meets the loss when it opens the package. The mode
  // check that follows makes sure the export really starts from recovery.
  fs::remove(pkg / "intents.jsonl");
  const Value opened = c.ok("project.open", path_of(pkg));
  EXPECT_EQ(at(opened, "mode"), Value("recovery"));
  const Value env = c.call("project.export", Value(qor_json::Object{{"dest", Value(out.string())}}));
  ASSERT_NE(env.find("result"), nullptr) << text_of(env);
  // The same engine opens the export next, so the damaged project is closed first and the track
  // count below comes from the exported package.
  c.ok("project.close");
  const Value back = c.ok("project.open", path_of(out));
  EXPECT_EQ(at(back, "mode"), Value("readWrite")) << text_of(back);
  EXPECT_EQ(track_count(c), kTracks);
}

}  // namespace damaged_package
