// Audio files put on tracks over JSON-RPC: imports into the package's blob
// store, the clips they become, their refusals, the requests that wait for
// them, and an engine killed in the middle of a copy.
#include <fmt/ranges.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "control_fixture.hpp"
#include "qor_package/hash.hpp"

namespace control_import_test {

using namespace control_fixture;

// The text comes back as a JSON string with its quotation marks, so the request templates below
// insert it bare, as in "filePath":{}; tone uses the same form as one word of its shell command.
std::string quoted(const fs::path& p) { return text_of(Value(p.string())); }

/// A tone written by sox with the given format options; its bytes.
std::string tone(const fs::path& out, const std::string& options, double seconds = 0.25) {
  // With -n sox reads no input file, and the format options stand before the output path because
  // they describe that file's encoding. Error output is dropped, so a failure shows only as a
  // non-zero status, reported with the command.
  const std::string cmd = fmt::format("sox -n {} {} synth {} sine 440 2>/dev/null", options, quoted(out), seconds);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return slurp(out);
}

/// A package with one scene and two tracks.
struct Song {
  fs::path pkg;
  // The ids that track.create answered, or empty strings if an answer was not a string.
  std::string t1, t2;
};

// Builds the package through the same RPC calls a client would use and leaves it as the open
// project. The directory must exist already.
Song song(Client& c, const fs::path& dir) {
  Song s{dir / "song.qorproject", "", ""};
  EXPECT_EQ(at(c.ok("project.new", fmt::format(R"({{"path":{}}})", quoted(s.pkg))), "success"), Value(true));
  c.ok("scene.create", R"({"name":"Verse"})");
  s.t1 = std::string(c.ok("track.create", R"({"sceneId":"Verse","name":"Bass"})").get_string().value_or(""));
  s.t2 = std::string(c.ok("track.create", R"({"sceneId":"Verse","name":"Keys"})").get_string().value_or(""));
  // A uuid is 32 hex digits and 4 dashes. A failed track.create leaves the empty string, which is
  // caught here and not as a confusing refusal in a later request.
  EXPECT_EQ(s.t1.size(), 36u);
  // Drops the events of the set-up, so that a test which reads events, or their order, sees those
  // of its own requests.
  c.events.clear();
  return s;
}

// The extra text lands directly before the closing brace, so it must bring its own leading comma:
// ,"position":2 ends the object as "filePath":"...","position":2}.
std::string add_params(const std::string& track, const fs::path& file, std::string_view extra = "") {
  return fmt::format(R"({{"trackId":"{}","filePath":{}{}}})", track, quoted(file), extra);
}

// Every audio clip the snapshot holds, by id.
void clips_in(const Value& v, std::map<std::string, Value>& out) {
  // Searches objects and arrays at any depth, so the tests do not depend on where the snapshot
  // nests its tracks. If an id occurred twice, emplace would keep the first clip found.
  if (const auto* o = v.get_object()) {
    for (const auto& [k, m] : *o) {
      if (k == "audioClips")
        if (const auto* a = m.get_array())
          for (const auto& clip : *a) out.emplace(std::string(at(clip, "id").get_string().value_or("")), clip);
      clips_in(m, out);
    }
  } else if (const auto* a = v.get_array()) {
    for (const auto& m : *a) clips_in(m, out);
  }
}

// Asks for a new snapshot at each call, so a map taken earlier does not follow later edits. It is
// sorted by id and says nothing about the order of clips on a track.
std::map<std::string, Value> clips(Client& c) {
  std::map<std::string, Value> out;
  clips_in(c.ok("project.snapshot"), out);
  return out;
}

/// The size of the copy's staged part, once one is there within 30 s (a slow
/// start on a loaded machine included).
std::optional<std::uintmax_t> staged_part(const fs::path& pkg) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The folder is looked at before the deadline is checked, so even a late call gets one look.
  for (;;) {
    for (const auto& f : files_under(pkg / ".cache" / "tmp"))
      if (f.ends_with(".part")) {
        // The part can disappear between the listing and the size query. The error_code overload
        // keeps that from throwing, and the answer is then 0, which still tells the caller that a
        // part was seen; nullopt is kept for the timeout.
        std::error_code ec;
        const auto size = fs::file_size(pkg / ".cache" / "tmp" / f, ec);
        return ec ? 0 : size;
      }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

// The paths have the form of a clip's "source", relative to the package, so the two can be
// compared as text.
std::vector<std::string> blobs(const fs::path& pkg) {
  std::vector<std::string> out;
  for (auto& f : files_under(pkg / "audio")) out.push_back("audio/" + f);
  return out;
}

// Follows each file from the request through the answer, the event and the snapshot to the bytes
// on disk, then imports one of them a second time to show that nothing is stored twice.
TEST(ControlImport, WavAndAiffFilesBecomeClipsWithTheirBlobs) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Song s = song(c, core.dir.path);
  struct Format {
    std::string name;
    std::string options;
    std::string ext;
    std::uint32_t rate;
  };
  const std::vector<Format> formats = {
      {"s16.wav", "-r 48000 -c 2 -b 16", "wav", 48000},
      {"s24.wav", "-r 44100 -c 1 -b 24", "wav", 44100},
      {"f32.wav", "-r 96000 -c 2 -e floating-point -b 32", "wav", 96000},
      {"u8.wav", "-r 22050 -c 1 -b 8 -e unsigned-integer", "wav", 22050},
      {"s16.aiff", "-r 44100 -c 2 -b 16", "aiff", 44100},
      {"s24.aiff", "-r 32000 -c 1 -b 24", "aiff", 32000},
  };
  // A set, because the comparison after the loop needs the names sorted and because equal contents
  // would share one name.
  std::set<std::string> want_blobs;
  for (const auto& f : formats) {
    const fs::path file = core.dir.path / f.name;
    const std::string bytes = tone(file, f.options);
    const std::string sha = qor_package::hash::sha256(bytes);
    // A blob is named by the SHA-256 of its bytes plus the extension, which is why a second import
    // of the same bytes cannot add a file.
    const std::string source = fmt::format("audio/{}.{}", sha, f.ext);
    want_blobs.insert(source);
    Value r = c.ok("audio.addClip", add_params(s.t1, file, R"(,"position":0.5,"gainDb":-6)"));
    const std::string id(at(r, "clipId").get_string().value_or(""));
    // The id is taken from the answer itself, so this pins down everything except the id; the
    // lookup in the snapshot below shows that the id is real. Comparing the whole text also
    // rejects extra members.
    ASSERT_EQ(text_of(r), fmt::format(R"({{"clipId":"{}","sourceOffsetSamples":0,"success":true}})", id)) << f.name;
    auto ev = c.event("intentApplied");
    ASSERT_TRUE(ev) << f.name;
    EXPECT_EQ(at(*ev, "command"), Value("audioClip.insert"));
    const auto all = clips(c);
    ASSERT_TRUE(all.contains(id)) << f.name;
    const Value& clip = all.at(id);
    // The tone lasts a quarter of a second: 48000 gives 12000 frames, and 22050 gives 5512, since
    // the integer division drops the half frame.
    const std::uint64_t frames = f.rate / 4;
    EXPECT_EQ(at(clip, "source"), Value(source)) << f.name;
    EXPECT_EQ(at(clip, "rate"), Value(f.rate)) << f.name;
    // Positions are counted in frames at the file's own rate, so 0.5 s is 24000 for the 48000 file
    // but 11025 for the 22050 one.
    EXPECT_EQ(at(clip, "startFrames"), Value(std::uint64_t{f.rate / 2})) << f.name;
    EXPECT_EQ(at(clip, "offsetFrames"), Value(0)) << f.name;
    EXPECT_EQ(at(clip, "lengthFrames"), Value(frames)) << f.name;
    EXPECT_EQ(at(clip, "gainDb").get_double(), std::optional<double>(-6.0)) << f.name;
    // The blob must equal the source byte for byte: an import neither converts nor rewrites the
    // audio.
    EXPECT_EQ(slurp(s.pkg / source), bytes) << f.name;
  }
  EXPECT_EQ(blobs(s.pkg), std::vector<std::string>(want_blobs.begin(), want_blobs.end()));
  // A finished import leaves no staged part behind.
  EXPECT_TRUE(files_under(s.pkg / ".cache" / "tmp").empty());

  // The same file again is served from the import index: one blob, one
  // index row, and a second clip of the same source appended last.
  const fs::path again = core.dir.path / "s16.wav";
  // Read before the repeated import, so that the comparison below would notice an added or
  // rewritten row.
  const std::string index = slurp(s.pkg / ".cache" / "import-index");
  // Sample 44100 at a rate of 44100 is one second, which becomes frame 48000 at the file's rate of
  // 48000. The gainDb given here has no effect: the clip is expected at 0.0 dB.
  Value r = c.ok("audio.addClipAtSample", add_params(s.t2, again, R"(,"samplePosition":44100,"sampleRate":44100,"gainDb":-6)"));
  EXPECT_EQ(at(r, "success"), Value(true));
  const auto all = clips(c);
  const Value& second = all.at(std::string(at(r, "clipId").get_string().value_or("")));
  EXPECT_EQ(at(second, "startFrames"), Value(48000));
  EXPECT_EQ(at(second, "gainDb").get_double(), std::optional<double>(0.0));
  EXPECT_EQ(blobs(s.pkg).size(), formats.size());
  EXPECT_EQ(slurp(s.pkg / ".cache" / "import-index"), index);

  // "audio.import" answers what it imported without placing a clip.
  const std::string bytes = slurp(again);
  EXPECT_EQ(text_of(c.ok("audio.import", fmt::format(R"({{"filePath":{}}})", quoted(again)))),
            fmt::format(R"({{"channels":2,"frames":12000,"rate":48000,"source":"audio/{}.wav","success":true}})",
                        qor_package::hash::sha256(bytes)));

  // Clearing removes the track's clips, last first, in one intent.
  EXPECT_EQ(text_of(c.ok("audio.clearClips", fmt::format(R"({{"trackId":"{}"}})", s.t1))),
            fmt::format(R"({{"deleted":{},"success":true}})", formats.size()));
  // A track without clips answers 0 and an unknown track answers -1, both with success true, so a
  // caller has to read the count to tell them apart.
  EXPECT_EQ(text_of(c.ok("audio.clearClips", fmt::format(R"({{"trackId":"{}"}})", s.t1))), R"({"deleted":0,"success":true})");
  EXPECT_EQ(text_of(c.ok("audio.clearClips", R"({"trackId":"nope"})")), R"({"deleted":-1,"success":true})");
  // What remains is the clip on the second track: clearing touched only the first one, and
  // audio.import added none.
  EXPECT_EQ(clips(c).size(), 1u);
}

TEST(ControlImport, PlacementMovesAClipInPlace) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Song s = song(c, core.dir.path);
  const fs::path file = core.dir.path / "a.wav";
  // One second at 48000, so the full length in the answers below is 48000 frames.
  tone(file, "-r 48000 -c 1 -b 16", 1.0);
  const std::string first(at(c.ok("audio.addClip", add_params(s.t1, file)), "clipId").get_string().value_or(""));
  const std::string second(at(c.ok("audio.addClip", add_params(s.t1, file, R"(,"position":2)")), "clipId").get_string().value_or(""));
  const std::string set = fmt::format(R"({{"clipId":"{}"}})", first);
  // A request that names only the clip changes nothing and answers the current placement with
  // changed false.
  EXPECT_EQ(text_of(c.ok("audioClip.setPlacement", set)),
            fmt::format(R"({{"changed":false,"clipId":"{}","lengthFrames":48000,"offsetFrames":0,"startFrames":0,"success":true}})", first));
  // The null lengthFrames is accepted and the length stays at 48000, while the start and the
  // offset take their new values.
  EXPECT_EQ(text_of(c.ok("audioClip.setPlacement",
                         fmt::format(R"({{"clipId":"{}","startFrames":96000,"offsetFrames":100,"lengthFrames":null}})", first))),
            fmt::format(R"({{"changed":true,"clipId":"{}","lengthFrames":48000,"offsetFrames":100,"startFrames":96000,"success":true}})", first));
  struct Case {
    std::string params;
    std::string error;
  };
  // The lower bound differs by member: a length starts at 1, a start at 0. The number 2.0 is
  // refused although it is whole. A missing clipId is an invalid parameter (-32602), but an id
  // that matches no clip is NOT_FOUND (-32603).
  const std::vector<Case> refusals = {
      {"{}", R"({"code":-32602,"data":{"details":{"pointer":"/clipId","why":"a clip uuid is required"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /clipId: a clip uuid is required"})"},
      {fmt::format(R"({{"clipId":"{}","lengthFrames":0}})", first),
       R"({"code":-32602,"data":{"details":{"pointer":"/lengthFrames","why":"expected an integer in [1, 2^48), got 0"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /lengthFrames: expected an integer in [1, 2^48), got 0"})"},
      {fmt::format(R"({{"clipId":"{}","startFrames":2.0}})", first),
       R"({"code":-32602,"data":{"details":{"pointer":"/startFrames","why":"expected an integer in [0, 2^48), got 2.0"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /startFrames: expected an integer in [0, 2^48), got 2.0"})"},
      {R"({"clipId":"nope"})", R"({"code":-32603,"data":{"details":{"id":"nope","kind":"audioClip"},"errorCode":"NOT_FOUND"},"message":"NOT_FOUND {\"id\":\"nope\",\"kind\":\"audioClip\"}"})"},
  };
  for (const auto& r : refusals) EXPECT_EQ(error_of(c.call_text("audioClip.setPlacement", r.params)), r.error) << r.params;
  // The moved clip keeps its id and its place before the second one.
  const auto all = clips(c);
  EXPECT_EQ(at(all.at(first), "startFrames"), Value(96000));
  Value snap = c.ok("project.snapshot");
  const std::string t = text_of(snap);
  // Both clips now start at frame 96000, so their order cannot be read from the positions, and the
  // map from clips is sorted by id. The first occurrence of each id in the snapshot's text shows
  // the order instead.
  EXPECT_LT(t.find(first), t.find(second));
}

TEST(ControlImport, RefusalsCarryTheirExactTexts) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path file = core.dir.path / "a.wav";
  tone(file, "-r 48000 -c 1 -b 16");
  // The start-up project has no package: nothing to import into.
  EXPECT_EQ(error_of(c.call_text("audio.import", fmt::format(R"({{"filePath":{}}})", quoted(file)))),
            R"({"code":-32603,"data":{"details":{"why":"an audio clip needs a package: its blob lives in audio/"},"errorCode":"READ_ONLY"},"message":"The project is read-only: an audio clip needs a package: its blob lives in audio/"})");
  // From here on a package is open, so the refusals below come from the file, the track or the
  // placement and no longer from READ_ONLY.
  const Song s = song(c, core.dir.path);
  fs::create_directory(core.dir.path / "folder");
  {
    // The temporary streams close at the end of their statements, so both files are complete on
    // disk before any request names them.
    std::ofstream(core.dir.path / "notes.txt") << "not audio, only words";
    std::ofstream(core.dir.path / "song.mp3") << "ID3\x04 tags then frames";
  }
  // Builds the expected -32603 error. Details bring their own trailing comma and vanish altogether
  // when empty; the message passes through Value so that characters in a path are escaped as the
  // engine would escape them.
  auto typed = [](std::string_view code, const std::string& message, std::string_view details = "") {
    return fmt::format(R"({{"code":-32603,"data":{{{}"errorCode":"{}"}},"message":{}}})",
                       details.empty() ? "" : fmt::format(R"("details":{},)", details), code, text_of(Value(message)));
  };
  const auto p = [&](std::string_view name) { return (core.dir.path / name).string(); };
  struct Case {
    std::string params;
    std::string error;
  };
  // A folder is refused with the same words as an absent file. The last two cases sit on the
  // limit: an offset of 12000 in a file of 12000 frames leaves nothing to play, and -0.25 s at
  // 48000 puts all 12000 frames before 0. Their texts contain a parenthesis followed by a
  // quotation mark, hence the x delimiter of the raw strings.
  const std::vector<Case> cases = {
      {add_params(s.t1, p("absent.wav")), typed("INTERNAL_ERROR", "Audio file not found: " + p("absent.wav"))},
      {add_params(s.t1, p("folder")), typed("INTERNAL_ERROR", "Audio file not found: " + p("folder"))},
      {add_params(s.t1, p("notes.txt")),
       typed("INTERNAL_ERROR", "Could not determine audio file duration: " + p("notes.txt"))},
      {add_params(s.t1, p("song.mp3")),
       typed("AUDIO_FORMAT_UNSUPPORTED", "mp3 is not imported by the core (transcode it first): " + p("song.mp3"),
             fmt::format(R"({{"format":"mp3","path":{}}})", text_of(Value(p("song.mp3")))))},
      {add_params("00000000-0000-4000-8000-00000000dead", file),
       typed("INTERNAL_ERROR", "Track not found: 00000000-0000-4000-8000-00000000dead")},
      {add_params(s.t1, file, R"(,"sourceOffsetSamples":12000)"),
       R"x({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"sourceOffsetSamples (12000) must be less than the clip file's length (12000 frames)"})x"},
      {add_params(s.t1, file, R"(,"position":-0.25)"),
       R"x({"code":-32602,"data":{"details":{"pointer":"/position","why":"the clip lies wholly before 0: 12000 frames before 0 and a source offset of 0, the file holds 12000 (clip-before-zero)"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /position: the clip lies wholly before 0: 12000 frames before 0 and a source offset of 0, the file holds 12000 (clip-before-zero)"})x"},
  };
  for (const auto& k : cases) EXPECT_EQ(error_of(c.call_text("audio.addClip", k.params)), k.error) << k.params;
  // Nothing refused became a blob or a clip.
  EXPECT_EQ(blobs(s.pkg).size(), 1u);  // the file whose placement was refused after its import
  EXPECT_TRUE(clips(c).empty());
}

TEST(ControlImport, OverTheVolumesRoomAndPastTheWait) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_IMPORT_DELAY_MS and QOR_LAB_IMPORT_FREE_BYTES");
  {
    // The engine is told that the volume has 1000 bytes free, so the refusal does not depend on
    // the real disk.
    Core core({}, {{"QOR_LAB_IMPORT_FREE_BYTES", "1000"}});
    ASSERT_TRUE(core.started);
    Client c(core.port());
    const Song s = song(c, core.dir.path);
    const fs::path file = core.dir.path / "a.wav";
    const std::string bytes = tone(file, "-r 48000 -c 1 -b 16");
    // An import asks for the file's size plus 1 GiB (1073741824 bytes), so even this small file is
    // far over the 1000 bytes free.
    const std::uint64_t need = bytes.size() + 1073741824;
    EXPECT_EQ(error_of(c.call_text("audio.addClip", add_params(s.t1, file))),
              fmt::format(R"({{"code":-32603,"data":{{"details":{{"free":1000,"need":{},"path":{},"retryable":true,"why":"noSpace"}},"errorCode":"IMPORT_FAILED"}},"message":"The import of {} failed: noSpace; retry"}})",
                          need, quoted(file), file.string()));
    // The refusal must come before anything reaches audio/.
    EXPECT_TRUE(blobs(s.pkg).empty());
  }
  {
    // Each copy step sleeps past the 4 s wait.
    Core core({}, {{"QOR_LAB_IMPORT_DELAY_MS", "4500"}});
    ASSERT_TRUE(core.started);
    Client c(core.port());
    const Song s = song(c, core.dir.path);
    const fs::path file = core.dir.path / "a.wav";
    tone(file, "-r 48000 -c 1 -b 16");
    Value env = c.call_text("audio.addClip", add_params(s.t1, file));
    const Value& err = at(env, "error");
    // The members are compared one by one because waitedMs varies from run to run; only its lower
    // bound is certain.
    EXPECT_EQ(at(at(err, "data"), "errorCode"), Value("IMPORT_TIMEOUT")) << text_of(env);
    EXPECT_EQ(at(err, "message"), Value(fmt::format("The import of {} did not finish within 4000 ms; retry", file.string())));
    EXPECT_GE(at(at(at(err, "data"), "details"), "waitedMs").get_u64().value_or(0), 4000u);
    // The copy still lands; the retry reuses it without copying again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (blobs(s.pkg).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Stops the test if the copy never landed, since the retry below would then prove nothing.
    ASSERT_EQ(blobs(s.pkg).size(), 1u);
    // The delay of 4500 ms still applies, so a second copy would run past the 4000 ms wait again.
    // Success therefore shows that the blob was reused.
    Value retry = c.ok("audio.addClip", add_params(s.t1, file));
    EXPECT_EQ(at(retry, "success"), Value(true));
  }
}

TEST(ControlImport, EditsOfAPendingTrackWaitForItsImport) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_IMPORT_DELAY_MS");
  // The delay has to be long enough for the next three requests to arrive while the import is
  // pending, yet well below the 4 s wait after which the add would fail.
  Core core({}, {{"QOR_LAB_IMPORT_DELAY_MS", "800"}});
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Song s = song(c, core.dir.path);
  const fs::path file = core.dir.path / "a.wav";
  tone(file, "-r 48000 -c 1 -b 16");
  // post returns the request's id without waiting for the answer, which lets the requests below
  // overlap with this one.
  const auto add = c.post("audio.addClip", qor_json::parse(add_params(s.t1, file)).value());
  // An edit of another track runs at once; one of the pending track is held
  // by the probe (its edit touches that track), and the undo behind it.
  const auto other = c.post("track.setName", qor_json::parse(fmt::format(R"({{"trackId":"{}","name":"High"}})", s.t2)).value());
  const auto rename = c.post("track.setName", qor_json::parse(fmt::format(R"({{"trackId":"{}","name":"Low"}})", s.t1)).value());
  const auto undo = c.post("intent.undo");
  Value other_answer = c.answer(other);
  EXPECT_NE(other_answer.find("result"), nullptr) << text_of(other_answer);
  // Must come before the test waits for the add: answers that arrived while it waited for the
  // other track's edit are already collected here.
  EXPECT_EQ(c.answers.count(add), 0u) << "the add was answered before the other track's edit";
  EXPECT_NE(c.answer(add).find("result"), nullptr);
  EXPECT_NE(c.answer(rename).find("result"), nullptr);
  EXPECT_NE(c.answer(undo).find("result"), nullptr);
  // Commit order: the other track's edit, the clip, the held rename, then
  // the undo of that rename.
  std::vector<std::string> order;
  // Read only after all four answers are in. The events carry the name of the edit, not of the
  // method: track.setName appears as track.rename.
  for (const auto& ev : c.events)
    if (at(ev, "method") == Value("event.intentApplied")) order.emplace_back(at(at(ev, "params"), "command").get_string().value_or("?"));
  EXPECT_EQ(order, (std::vector<std::string>{"track.rename", "audioClip.insert", "track.rename", "intent.undo"}));
  // The undo took back the held rename and not the clip.
  EXPECT_EQ(clips(c).size(), 1u);
}

TEST(ControlImport, AnEngineKilledDuringACopyOpensWhole) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_IMPORT_DELAY_MS");
  // The package lives in a folder of its own, outside the block of the first engine, so the second
  // engine still finds it.
  TempDir songs;
  Song s;
  const fs::path file = songs.path / "a.wav";
  const std::string bytes = tone(file, "-r 44100 -c 2 -b 16");
  {
    Core core({}, {{"QOR_LAB_IMPORT_DELAY_MS", "5000"}});
    ASSERT_TRUE(core.started);
    Client c(core.port());
    s = song(c, songs.path);
    // Puts the tracks on disk before the kill; the retry at the end names one of them in the
    // reopened project.
    EXPECT_EQ(at(c.ok("project.save"), "success"), Value(true));
    c.post("audio.addClip", qor_json::parse(add_params(s.t1, file)).value());
    // Waits until the copy has really begun. The delay of 5000 ms then leaves time to kill the
    // engine before the blob lands.
    ASSERT_TRUE(staged_part(s.pkg));
    // SIGKILL cannot be caught, so the engine gets no chance to tidy up. Waiting for the process
    // makes sure it is gone before another one opens the package.
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  Value opened = c.ok("project.open", fmt::format(R"({{"path":{}}})", quoted(s.pkg)));
  EXPECT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
  // The dead engine must leave nothing behind that makes the package open read-only.
  EXPECT_EQ(at(opened, "mode"), Value("readWrite"));
  EXPECT_TRUE(clips(c).empty());
  EXPECT_TRUE(blobs(s.pkg).empty());
  for (const auto& f : files_under(s.pkg))
    if (f.ends_with(".part")) {
      // A leftover part is allowed, but only in the cache's staging folder, never among the
      // package's own files.
      EXPECT_TRUE(f.starts_with(".cache/tmp/")) << f;
    }
  // The retry imports the file whole.
  Value r = c.ok("audio.addClip", add_params(s.t1, file));
  ASSERT_EQ(at(r, "success"), Value(true));
  EXPECT_EQ(blobs(s.pkg), std::vector<std::string>{fmt::format("audio/{}.wav", qor_package::hash::sha256(bytes))});
}

TEST(ControlImport, AStopDuringALongCopyLeavesTheImportThreadUnjoined) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_IMPORT_DELAY_MS");
  // The delay must exceed the 6 s limit on the stop below by a clear margin: after the short waits
  // of this test more than 7 s of the sleep should remain, so a stop that joined the thread would
  // miss the limit.
  Core core({}, {{"QOR_LAB_IMPORT_DELAY_MS", "8000"}});
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Song s = song(c, core.dir.path);
  const fs::path file = core.dir.path / "a.wav";
  tone(file, "-r 48000 -c 1 -b 16");
  c.post("audio.addClip", qor_json::parse(add_params(s.t1, file)).value());
  ASSERT_TRUE(staged_part(s.pkg));
  // Past its first chunk, the copy sleeps in its step: the part holds the
  // whole file once the chunk is written; its hash follows at once.
  const auto written = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The part may still be growing, or briefly absent, which value_or turns into 0 so that the loop
  // looks again.
  while (staged_part(s.pkg).value_or(0) < fs::file_size(file) && std::chrono::steady_clock::now() < written)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(staged_part(s.pkg), fs::file_size(file));
  // Gives the hash time to finish, so that the stop meets the thread asleep in its step and not at
  // work.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = std::chrono::steady_clock::now();
  // Leaving the thread unjoined still has to count as a clean exit, with status 0.
  EXPECT_EQ(core.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(6));
  // The engine must say on its error output that it gave up on the thread. If the line does not
  // come within 2 s, the lines that did come are printed.
  EXPECT_TRUE(core.engine().wait_err(
      [](const std::string& l) { return l == "qor-core: qor-audio-import is held by a read; not joined"; },
      std::chrono::seconds(2)).has_value())
      << fmt::format("{}", fmt::join(core.engine().err_lines(), " | "));
  // An import cut off by the stop must not leave a blob, even though its part was already
  // complete.
  EXPECT_TRUE(blobs(s.pkg).empty());
}

// A save as, an export or an identity resolution while an import is pending
// would move the package under the import's staged part: each is refused,
// retryable, until the import has landed.
TEST(ControlImport, PackageWideJobsWaitForAPendingImport) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_IMPORT_DELAY_MS");
  // Long enough for the three refusals to be asked for during the import, and short enough that
  // the add stays inside the 4 s wait and succeeds.
  Core core({}, {{"QOR_LAB_IMPORT_DELAY_MS", "1500"}});
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Song s = song(c, core.dir.path);
  c.ok("project.save");
  const fs::path file = core.dir.path / "a.wav";
  tone(file, "-r 48000 -c 1 -b 16");
  const auto add = c.post("audio.addClip", qor_json::parse(add_params(s.t1, file)).value());
  // The three requests share one text, so a client can handle them alike; retryable tells it that
  // the same request may work later.
  const std::string busy =
      R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"ENGINE_BUSY"},"message":"An import or an arrangement request is in flight; retry"})";
  const fs::path copy = core.dir.path / "copy.qorproject", out = core.dir.path / "out.qorproject";
  EXPECT_EQ(text_of(at(c.call_text("project.saveAs", fmt::format(R"({{"path":{}}})", quoted(copy))), "error")), busy);
  EXPECT_EQ(text_of(at(c.call_text("project.export", fmt::format(R"({{"dest":{}}})", quoted(out))), "error")), busy);
  const Value resolve = c.call_text("project.resolveIdentity", R"({"keep":true})");
  // With no identity question open the engine may answer IDENTITY_SETTLED instead, and that is
  // accepted. Any other answer has to be the busy refusal.
  if (at(at(at(resolve, "error"), "data"), "errorCode") != Value("IDENTITY_SETTLED")) {
    EXPECT_EQ(text_of(at(resolve, "error")), busy);
  }
  // Shows that the refusals came while the import was pending. It must stand before the next line,
  // which waits for the add's answer.
  EXPECT_EQ(c.answers.count(add), 0u) << "the import landed before the jobs were asked for";
  EXPECT_NE(c.answer(add).find("result"), nullptr);
  // The same request that was refused above goes through once the import has landed.
  const Value saved = c.ok("project.saveAs", fmt::format(R"({{"path":{}}})", quoted(copy)));
  EXPECT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
  EXPECT_EQ(at(c.ok("project.save"), "success"), Value(true));
  EXPECT_EQ(blobs(copy).size(), 1u);
  // Nothing of the import is lost: the copy and the package it came from
  // each open read-write with the clip and its audio.
  EXPECT_EQ(clips(c).size(), 1u);
  // Each round closes the open project first, so what is checked comes from the package on disk
  // and not from the state left in memory.
  for (const fs::path& pkg : {copy, s.pkg}) {
    SCOPED_TRACE(pkg.filename().string());
    EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
    const Value opened = c.ok("project.open", fmt::format(R"({{"path":{}}})", quoted(pkg)));
    EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
    EXPECT_EQ(clips(c).size(), 1u);
    EXPECT_EQ(blobs(pkg).size(), 1u);
  }
}

}  // namespace control_import_test
