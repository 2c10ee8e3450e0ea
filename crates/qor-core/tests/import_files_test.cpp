// Audio files that other programs wrote, imported over JSON-RPC: what the
// answers say of each file against what libsndfile reads in it, the blob the
// package's audio store holds against sha256sum, the layouts, paths and file
// kinds met outside, the compressed formats refused, and what the engine
// plays from a few of them against libsndfile's decode.
#include <sys/stat.h>

#include <cstdio>
#include <set>

#ifdef QOR_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "control_fixture.hpp"
#include "file_device.hpp"

namespace import_files {

using namespace control_fixture;
using namespace std::chrono_literals;

std::string quoted(const fs::path& p) { return text_of(Value(p.string())); }

/// What a shell command printed, its status beside it.
std::pair<int, std::string> shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int st = ::pclose(p);
  return {st, out};
}

/// The hash sha256sum prints for a file.
std::string sha256sum(const fs::path& p) { return shell("sha256sum " + quoted(p)).second.substr(0, 64); }

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

std::string typed(std::string_view code, const std::string& message, std::string_view details = "") {
  return fmt::format(R"({{"code":-32603,"data":{{{}"errorCode":"{}"}},"message":{}}})",
                     details.empty() ? "" : fmt::format(R"("details":{},)", details), code, text_of(Value(message)));
}

// --------------------------------------------------------- made by hand ----

std::string le32(std::uint32_t x) { return std::string(reinterpret_cast<const char*>(&x), 4); }
std::string le16(std::uint16_t x) { return std::string(reinterpret_cast<const char*>(&x), 2); }
std::string be32(std::uint32_t x) { return {char(x >> 24), char(x >> 16), char(x >> 8), char(x)}; }
std::string be16(std::uint16_t x) { return {char(x >> 8), char(x)}; }

/// A chunk with its pad byte after an odd payload.
std::string chunk(std::string_view id, const std::string& payload, bool big = false) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string(id) + (big ? be32(n) : le32(n)) + payload + (n % 2 ? std::string(1, '\0') : "");
}
std::string riff(const std::string& chunks) {
  return "RIFF" + le32(4 + static_cast<std::uint32_t>(chunks.size())) + "WAVE" + chunks;
}
std::string fmt16(std::uint16_t channels, std::uint32_t rate) {
  return le16(1) + le16(channels) + le32(rate) + le32(rate * channels * 2) + le16(channels * 2) + le16(16);
}
/// `frames` of 16-bit PCM over `channels`, every sample distinct.
std::string pcm16(std::uint32_t frames, std::uint16_t channels) {
  std::string d;
  for (std::uint32_t i = 0; i < frames * channels; ++i) d += le16(static_cast<std::uint16_t>(i * 37 + 1));
  return d;
}
/// An AIFF of 16-bit samples at 44.1 kHz whose COMM names `frames`.
std::string aiff16(std::uint16_t channels, std::uint32_t frames, const std::string& ssnd_data, bool with_ssnd = true) {
  const std::string rate = std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10);  // 44100 as an 80-bit extended
  std::string body = "AIFF" + chunk("COMM", be16(channels) + be32(frames) + be16(16) + rate, true);
  if (with_ssnd) body += chunk("SSND", be32(0) + be32(0) + ssnd_data, true);
  return "FORM" + be32(static_cast<std::uint32_t>(body.size())) + body;
}

class ImportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    pkg = core.dir.path / "song.qorproject";
    ASSERT_EQ(at(c.ok("project.new", fmt::format(R"({{"path":{}}})", quoted(pkg))), "success"), Value(true));
    c.ok("scene.create", R"({"name":"Verse"})");
    track = std::string(c.ok("track.create", R"({"sceneId":"Verse","name":"Bass"})").get_string().value_or(""));
    ASSERT_EQ(track.size(), 36u);
    c.events.clear();
  }
  Value import(const fs::path& p) {
    return c.call_text("audio.import", fmt::format(R"({{"filePath":{}}})", quoted(p)));
  }
  /// The answer an import of `p` must give: its blob named by sha256sum.
  std::string imported(const fs::path& p, std::string_view ext, std::uint64_t frames, std::uint32_t rate,
                       std::uint16_t channels) {
    return fmt::format(R"({{"result":{{"channels":{},"frames":{},"rate":{},"source":"audio/{}.{}","success":true}}}})",
                       channels, frames, rate, sha256sum(p), ext);
  }
  std::string result_of(const Value& env) {
    if (const Value* r = env.find("result")) return fmt::format(R"({{"result":{}}})", text_of(*r));
    return fmt::format(R"({{"error":{}}})", text_of(at(env, "error")));
  }
  /// The package's audio blobs, each with what sha256sum says of its bytes.
  std::map<std::string, std::string> blobs() {
    std::map<std::string, std::string> out;
    for (const auto& f : files_under(pkg / "audio")) out.emplace(f, sha256sum(pkg / "audio" / f));
    return out;
  }

  Core core;
  Client c{core.port()};
  fs::path pkg;
  std::string track;
};

#ifdef QOR_HAVE_SNDFILE

struct Peer {
  int channels = 0, rate = 0;
  sf_count_t frames = 0;
  std::vector<float> samples;  // interleaved
};

std::optional<Peer> peer_read(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (f == nullptr) return std::nullopt;
  Peer r{info.channels, info.samplerate, info.frames, std::vector<float>(std::size_t(info.frames * info.channels))};
  r.frames = sf_readf_float(f, r.samples.data(), info.frames);
  r.samples.resize(std::size_t(r.frames * info.channels));
  sf_close(f);
  return r;
}

// Files sox and ffmpeg write in every accepted encoding, container, channel
// count and rate: each answer names the blob by the file's SHA-256 and says
// what libsndfile reads in the file; the blob holds the file's bytes.
TEST_F(ImportFiles, WhatSoxAndFfmpegWriteImportsAsLibsndfileReadsIt) {
  if (!file_device::have_sox() || shell("ffmpeg -version").first != 0) GTEST_SKIP() << "no sox or ffmpeg";
  struct Case {
    std::string name, make, ext;  // make: a command with {} for the file
  };
  const std::string sox = "sox -D -n -r {r} -c {c} {o} {} synth 0.3 sine 300 sine 500 vol 0.5";
  const std::string ff =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
      "'aevalsrc=0.4*sin(2*PI*300*t)|0.3*sin(2*PI*500*t)|0.2*sin(2*PI*700*t)|0.1*sin(2*PI*900*t)|0.3*sin(2*PI*100*t)|"
      "0.2*sin(2*PI*200*t):s={r}:d=0.3' -af '{c}' {o} {}";
  auto s = [&](std::string r, std::string ch, std::string o) {
    std::string m = sox;
    m.replace(m.find("{r}"), 3, r);
    m.replace(m.find("{c}"), 3, ch);
    m.replace(m.find("{o}"), 3, o);
    return m;
  };
  auto f = [&](std::string r, std::string ch, std::string o) {
    std::string m = ff;
    m.replace(m.find("{r}"), 3, r);
    m.replace(m.find("{c}"), 3,
              ch == "1"   ? "pan=mono|c0=c0"
              : ch == "2" ? "pan=stereo|c0=c0|c1=c1"
                          : "pan=5.1|c0=c0|c1=c1|c2=c2|c3=c3|c4=c4|c5=c5");
    m.replace(m.find("{o}"), 3, o);
    return m;
  };
  const std::vector<Case> cases = {
      {"sox u8 8k mono.wav", s("8000", "1", "-b 8 -e unsigned-integer"), "wav"},
      {"sox s16 44k stereo.wav", s("44100", "2", "-b 16"), "wav"},
      {"sox s24 96k mono.wav", s("96000", "1", "-b 24"), "wav"},
      {"sox s32 192k stereo.wav", s("192000", "2", "-b 32"), "wav"},
      {"sox f32 48k six.wav", s("48000", "6", "-e floating-point -b 32"), "wav"},
      {"sox f64 22k stereo.wav", s("22050", "2", "-e floating-point -b 64"), "wav"},
      {"sox s8 8k mono.aiff", s("8000", "1", "-b 8"), "aiff"},
      {"sox s16 44k stereo.aiff", s("44100", "2", "-b 16"), "aiff"},
      {"sox s24 48k six.aiff", s("48000", "6", "-b 24"), "aiff"},
      {"sox s32 192k mono.aiff", s("192000", "1", "-b 32"), "aiff"},
      {"sox fl32 48k stereo.aifc", s("48000", "2", "-t aifc -e floating-point -b 32"), "aiff"},
      {"sox fl64 16k mono.aifc", s("16000", "1", "-t aifc -e floating-point -b 64"), "aiff"},
      {"ffmpeg u8 11k mono.wav", f("11025", "1", "-c:a pcm_u8"), "wav"},
      {"ffmpeg s16 48k six.wav", f("48000", "6", "-c:a pcm_s16le"), "wav"},
      {"ffmpeg s24 junk 88k stereo.wav", f("88200", "2", "-c:a pcm_s24le -rf64 auto"), "wav"},
      {"ffmpeg s32 48k stereo.wav", f("48000", "2", "-c:a pcm_s32le"), "wav"},
      {"ffmpeg f64 32k six.wav", f("32000", "6", "-c:a pcm_f64le"), "wav"},
      {"ffmpeg rf64 s24 192k mono.wav", f("192000", "1", "-c:a pcm_s24le -rf64 always"), "wav"},
      {"ffmpeg rf64 f32 48k six.wav", f("48000", "6", "-c:a pcm_f32le -rf64 always"), "wav"},
      {"ffmpeg bext s16 44k stereo.wav", f("44100", "2", "-c:a pcm_s16le -write_bext 1 -metadata title=Take"), "wav"},
      {"ffmpeg sowt 48k stereo.aiff", f("48000", "2", "-c:a pcm_s16le -f aiff"), "aiff"},
      {"ffmpeg fl32 96k six.aiff", f("96000", "6", "-c:a pcm_f32be -f aiff"), "aiff"},
      {"ffmpeg s24 8k mono.aiff", f("8000", "1", "-c:a pcm_s24be -f aiff"), "aiff"},
  };
  std::set<std::string> want;
  for (const auto& k : cases) {
    const fs::path file = core.dir.path / k.name;
    std::string cmd = k.make;
    cmd.replace(cmd.find("{}"), 2, quoted(file));
    ASSERT_EQ(shell(cmd).first, 0) << cmd;
    const auto peer = peer_read(file);
    ASSERT_TRUE(peer) << k.name << ": " << sf_strerror(nullptr);
    const std::string sha = sha256sum(file);
    ASSERT_EQ(result_of(import(file)), imported(file, k.ext, std::uint64_t(peer->frames), std::uint32_t(peer->rate),
                                                std::uint16_t(peer->channels)))
        << k.name;
    want.insert(fmt::format("{}.{}", sha, k.ext));
    const fs::path blob = pkg / "audio" / fmt::format("{}.{}", sha, k.ext);
    EXPECT_EQ(sha256sum(blob), sha) << k.name;
    EXPECT_EQ(slurp(blob), slurp(file)) << k.name;
  }
  // Each blob's name is its bytes' hash, and the copies left no part behind.
  const auto held = blobs();
  EXPECT_EQ(held.size(), want.size());
  for (const auto& [name, sha] : held) {
    EXPECT_TRUE(want.contains(name)) << name;
    EXPECT_EQ(name.substr(0, 64), sha) << name;
  }
  EXPECT_TRUE(files_under(pkg / ".cache" / "tmp").empty());
  // A slow run can meet the autosave's commit of the new blobs; nothing else may be told.
  std::vector<std::string> told = c.take_names();
  std::erase(told, "event.projectCommitted");
  std::string names;
  for (const auto& n : told) names += n + " ";
  EXPECT_TRUE(told.empty()) << "an import alone changes nothing in the song: " << names;
}

// The engine plays what libsndfile decodes: clips of several encodings at
// 48 kHz, one a second on their own tracks, caught on a file device.
TEST(ImportFilesHeard, ClipsPlayAsLibsndfileDecodesTheirFiles) {
#if !defined(QOR_ALSA_HAL_LIBRARY)
  GTEST_SKIP() << "no ALSA device library";
#else
  if (!file_device::have_sox() || shell("ffmpeg -version").first != 0) GTEST_SKIP() << "no sox or ffmpeg";
  TempDir out;
  const fs::path played = out.path / "played.raw", conf = out.path / "asound.conf";
  std::ofstream(conf) << file_device::asound_conf(played);
  Core core({"--audio-device", "default"},
            {{"QOR_VHAL_PATH", QOR_ALSA_HAL_LIBRARY}, {"ALSA_CONFIG_PATH", conf.string()}}, false);
  ASSERT_TRUE(core.started);
  Client c(core.port());
  c.ok("project.new", fmt::format(R"({{"path":{}}})", quoted(core.dir.path / "heard.qorproject")));
  const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  c.ok("transport.setBPM", R"({"bpm":60})");  // a bar of four seconds: five clips fit in two
  // A signal that sounds from its first frame on both channels.
  std::vector<float> raw(2 * 24000);
  for (std::size_t i = 0; i < 24000; ++i) {
    raw[2 * i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440.0 * double(i) / 48000 + 1.0));
    raw[2 * i + 1] = static_cast<float>(0.3 * std::cos(2 * M_PI * 660.0 * double(i) / 48000));
  }
  const fs::path src = out.path / "src.f32";
  put(src, std::string(reinterpret_cast<const char*>(raw.data()), raw.size() * 4));
  const std::string in_sox = fmt::format("sox -D -t raw -e floating-point -b 32 -c 2 -r 48000 {}", quoted(src));
  const std::string in_ff =
      fmt::format("ffmpeg -hide_banner -loglevel error -y -f f32le -ar 48000 -ac 2 -i {}", quoted(src));
  const std::vector<std::pair<std::string, std::string> > files = {
      {"s24.aiff", in_sox + " -b 24 {}"},
      {"sowt.aiff", in_ff + " -c:a pcm_s16le -f aiff {}"},
      {"rf64.wav", in_ff + " -c:a pcm_f32le -rf64 always {}"},
      {"u8 mono.wav", in_sox + " -b 8 -e unsigned-integer -c 1 {}"},
      {"s32 extensible.wav", in_ff + " -c:a pcm_s32le -af 'pan=5.1|c0=c0|c1=c1' {}"},
  };
  std::vector<Peer> peers;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path file = out.path / files[i].first;
    std::string cmd = files[i].second;
    cmd.replace(cmd.find("{}"), 2, quoted(file));
    ASSERT_EQ(shell(cmd).first, 0) << cmd;
    auto peer = peer_read(file);
    ASSERT_TRUE(peer) << file;
    peers.push_back(std::move(*peer));
    const std::string t(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene, i)).get_string().value_or(""));
    const Value added =
        c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":{}}})", t, quoted(file), i));
    ASSERT_EQ(at(added, "success"), Value(true)) << files[i].first << " " << text_of(added);
  }
  c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  ASSERT_TRUE(
      eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  c.ok("transport.play");
  auto written = [&] {
    std::error_code ec;
    const auto n = fs::file_size(played, ec);
    return ec ? 0 : n / 8;
  };
  ASSERT_TRUE(eventually([&] { return written() >= 48000 * 6; }, 60s)) << "the device stopped";
  c.ok("transport.stop");
  const std::vector<float> s = file_device::samples(played);
  std::size_t first = 0;
  while (2 * first + 1 < s.size() && s[2 * first + 1] == 0.0f) ++first;
  ASSERT_LT(2 * (first + 48000 * files.size()), s.size()) << "nothing heard";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Peer& p = peers[i];
    ASSERT_EQ(p.frames, 24000) << files[i].first;
    std::size_t differ = 0, at_frame = 0;
    for (std::size_t k = 0; k < 24000; ++k)
      for (int ch = 0; ch < 2; ++ch) {
        // A mono file sounds on both sides; of more channels the first two.
        const float want = p.samples[k * std::size_t(p.channels) + std::size_t(p.channels == 1 ? 0 : ch)];
        if (std::abs(s[2 * (first + 48000 * i + k) + std::size_t(ch)] - want) > 1e-6f && differ++ == 0) at_frame = k;
      }
    EXPECT_EQ(differ, 0u) << files[i].first << ": first at frame " << at_frame;
    // Silence between the clips.
    for (std::size_t k = 24000; k < 48000; ++k)
      ASSERT_TRUE(s[2 * (first + 48000 * i + k)] == 0.0f && s[2 * (first + 48000 * i + k) + 1] == 0.0f)
          << files[i].first << " " << k;
  }
#endif
}

#endif

// Layouts met in the wild, made byte for byte: what the answer says, or the
// refusal when no audio can be found.
TEST_F(ImportFiles, OddLayoutsImportWhatTheyHoldAndEmptyOrCutFilesAreRefused) {
  const std::string fmt2 = chunk("fmt ", fmt16(2, 48000));
  const std::string data = chunk("data", pcm16(1000, 2));
  struct Case {
    std::string name, bytes;
    std::uint64_t frames;  // 0: refused as having no duration
    std::uint16_t channels = 2;
    std::string ext = "wav";
  };
  const std::string bext = chunk("bext", std::string(602, 'b'));
  std::string cut_data = riff(fmt2 + chunk("data", pcm16(1000, 2)));
  cut_data.resize(cut_data.size() - 1001);  // 749 whole frames and three bytes of the next
  std::string cut_fmt = riff(fmt2 + data);
  cut_fmt.resize(30);
  const std::vector<Case> cases = {
      {"list and bext before fmt.wav",
       riff(chunk("LIST", "INFOISFT" + le32(5) + std::string("sox\0\0\0", 6)) + bext + fmt2 + data), 1000},
      {"odd junk between.wav", riff(fmt2 + chunk("junk", "abc") + chunk("fact", le32(1000)) + data), 1000},
      {"data before fmt.wav", riff(data + fmt2), 1000},
      {"nine MiB before fmt.wav", riff(chunk("LIST", std::string(9 << 20, 'x')) + fmt2 + data), 1000},
      {"trailing partial frame.wav", riff(fmt2 + chunk("data", pcm16(1000, 2) + "xyz")), 1000},
      {"riff size past the end.wav", cut_data, 749},
      {"comm longer than ssnd.aiff", aiff16(1, 500, pcm16(300, 1)), 300, 1, "aiff"},
      {"ssnd longer than comm.aiff", aiff16(1, 200, pcm16(300, 1)), 200, 1, "aiff"},
      {"zero-length data.wav", riff(fmt2 + chunk("data", "")), 0},
      {"comm of no frames.aiff", aiff16(2, 0, "", false), 0},
      {"cut inside fmt.wav", cut_fmt, 0},
      {"no bytes at all.wav", "", 0},
      {"header only.wav", "RIFF", 0},
  };
  for (const auto& k : cases) {
    const fs::path file = core.dir.path / k.name;
    put(file, k.bytes);
    const std::string got = result_of(import(file));
    if (k.frames == 0) {
      EXPECT_EQ(got, fmt::format(R"({{"error":{}}})",
                                 typed("INTERNAL_ERROR", "Could not determine audio file duration: " + file.string())))
          << k.name;
    } else {
      EXPECT_EQ(got, imported(file, k.ext, k.frames, k.ext == "wav" ? 48000 : 44100, k.channels)) << k.name;
    }
  }
  // Refused files left neither a blob nor a part.
  EXPECT_EQ(blobs().size(), 8u);
  EXPECT_TRUE(files_under(pkg / ".cache" / "tmp").empty());
}

// The paths and file kinds a user's folder holds: names in any script and
// with spaces, links, folders and devices; the same file or the same bytes
// twice make one blob.
TEST_F(ImportFiles, PathsLinksAndTheSameBytesTwice) {
  const std::string wav = riff(chunk("fmt ", fmt16(1, 44100)) + chunk("data", pcm16(441, 1)));
  const fs::path dir = core.dir.path / "Mélodie für Klavier – 和音 🎹";
  fs::create_directories(dir);
  const fs::path named = dir / "take one (final).wav";
  put(named, wav);
  const std::string want = imported(named, "wav", 441, 44100, 1);
  EXPECT_EQ(result_of(import(named)), want);
  const std::string index = slurp(pkg / ".cache" / "import-index");
  EXPECT_NE(index.find(text_of(Value(named.string()))), std::string::npos) << index;
  // Again: served from the index, which stays as it was.
  EXPECT_EQ(result_of(import(named)), want);
  EXPECT_EQ(slurp(pkg / ".cache" / "import-index"), index);
  // The same bytes under another name: copied, found in the store, one blob.
  const fs::path copy = core.dir.path / "copy.wav";
  put(copy, wav);
  EXPECT_EQ(result_of(import(copy)), want);
  // A link is followed to its file; the blob is the file's.
  fs::create_symlink(named, core.dir.path / "link.wav");
  EXPECT_EQ(result_of(import(core.dir.path / "link.wav")), want);
  EXPECT_EQ(blobs().size(), 1u);
  EXPECT_TRUE(files_under(pkg / ".cache" / "tmp").empty());
  // A link to a live database's name is judged by where it leads.
  const fs::path live = core.dir.path / "qor-music-engine.db", to_live = core.dir.path / "to live.wav";
  put(live, wav);
  fs::create_symlink(live, to_live);
  EXPECT_EQ(
      result_of(import(to_live)),
      fmt::format(R"({{"error":{}}})",
                  typed("PATH_REFUSED",
                        fmt::format("REFUSED: live path: {} (resolves to {}) is named qor-music-engine.db, a live "
                                    "database file name (refused anywhere); the lab never reads or writes "
                                    "Orlan's live QV data",
                                    to_live.string(), live.string()),
                        fmt::format(R"({{"path":{}}})", quoted(to_live)))));
  // What is no regular file is not found.
  fs::create_symlink(core.dir.path / "absent.wav", core.dir.path / "dangling.wav");
  fs::create_directory_symlink(dir, core.dir.path / "folder link");
  ASSERT_EQ(::mkfifo((core.dir.path / "fifo.wav").c_str(), 0600), 0);
  for (const fs::path& p : {core.dir.path / "absent.wav", core.dir.path / "dangling.wav", core.dir.path / "folder link",
                            dir, core.dir.path / "fifo.wav", fs::path("/dev/zero")})
    EXPECT_EQ(result_of(import(p)),
              fmt::format(R"({{"error":{}}})", typed("INTERNAL_ERROR", "Audio file not found: " + p.string())))
        << p;
  // A clip of the linked file, and of the unicode path, on the track.
  for (const fs::path& p : {core.dir.path / "link.wav", named}) {
    Value r = c.ok("audio.addClipAtSample",
                   fmt::format(R"({{"trackId":"{}","filePath":{},"samplePosition":48000,"sampleRate":48000}})", track,
                               quoted(p)));
    EXPECT_EQ(at(r, "success"), Value(true)) << p;
  }
  EXPECT_EQ(blobs().size(), 1u);
  // Clearing the track and placing nothing leaves the blob for the next import.
  EXPECT_EQ(text_of(c.ok("audio.clearClips", fmt::format(R"({{"trackId":"{}"}})", track))),
            R"({"deleted":2,"success":true})");
}

// Compressed files as their encoders write them are refused after their
// first bytes, with the format's name.
TEST_F(ImportFiles, CompressedFilesAreRefusedWithTheirFormatsName) {
  if (shell("ffmpeg -version").first != 0) GTEST_SKIP() << "no ffmpeg";
  const std::string in = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=f=440:r=44100:d=0.3";
  struct Case {
    std::string name, options, format;
  };
  const std::vector<Case> cases = {
      {"tagged.mp3", "-c:a libmp3lame", "mp3"},
      {"bare.mp3", "-c:a libmp3lame -write_id3v2 0 -write_xing 0", "mp3"},
      {"song.flac", "-c:a flac", "flac"},
      {"song.ogg", "-c:a libvorbis", "ogg"},
      {"song.opus", "-ar 48000 -c:a libopus", "ogg"},
      {"song.caf", "-c:a pcm_s16be -f caf", "caf"},
      {"flac named.wav", "-c:a flac -f flac", "flac"},
  };
  for (const auto& k : cases) {
    const fs::path file = core.dir.path / k.name;
    ASSERT_EQ(shell(fmt::format("{} {} {}", in, k.options, quoted(file))).first, 0) << k.name;
    const Value env =
        c.call_text("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{}}})", track, quoted(file)));
    EXPECT_EQ(error_of(env),
              typed("AUDIO_FORMAT_UNSUPPORTED",
                    fmt::format("{} is not imported by the core (transcode it first): {}", k.format, file.string()),
                    fmt::format(R"({{"format":"{}","path":{}}})", k.format, quoted(file))))
        << k.name;
  }
  EXPECT_TRUE(blobs().empty());
  EXPECT_TRUE(files_under(pkg / ".cache" / "tmp").empty());
  // The seven encodes take long enough to meet the autosave of the fixture's
  // own edits; a refusal must tell nothing else.
  std::vector<std::string> told = c.take_names();
  std::erase(told, "event.projectCommitted");
  std::string names;
  for (const auto& n : told) names += n + " ";
  EXPECT_TRUE(told.empty()) << names;
}

namespace {

std::string wav_of(std::uint32_t frames) { return riff(chunk("fmt ", fmt16(2, 48000)) + chunk("data", pcm16(frames, 2))); }

// An engine whose every chunk of copy takes `delay_ms`, with one track in a
// new package.
struct SlowImports {
  explicit SlowImports(const char* delay_ms) : core({}, {{"QOR_LAB_IMPORT_DELAY_MS", delay_ms}}) {
    if (!core.started) return;
    c.emplace(core.port());
    c->ok("project.new", fmt::format(R"({{"path":{}}})", quoted(pkg())));
    c->ok("scene.create", R"({"name":"Verse"})");
    track = std::string(c->ok("track.create", R"({"sceneId":"Verse","name":"Bass"})").get_string().value_or(""));
  }
  fs::path pkg() const { return core.dir.path / "song.qorproject"; }
  auto add(const fs::path& p) {
    return c->post("audio.addClip",
                   qor_json::parse(fmt::format(R"({{"trackId":"{}","filePath":{}}})", track, quoted(p))).value());
  }
  Core core;
  std::optional<Client> c;
  std::string track;
};

}  // namespace

// A file deleted or rewritten while its request waits behind another copy is
// taken as it is when its turn comes. The delay only has to outlast the few
// lines between the posts and the changes: the third request waits two
// chunks, well inside the import's 4 s wait even under a sanitizer.
TEST(ImportFilesWhileTheyChange, AFileIsTakenAsItIsWhenItsCopyStarts) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_IMPORT_DELAY_MS");
  SlowImports s("700");
  ASSERT_TRUE(s.core.started);
  Client& c = *s.c;
  const fs::path& dir = s.core.dir.path;
  const fs::path slow = dir / "slow.wav", gone = dir / "gone.wav", redone = dir / "redone.wav";
  put(slow, wav_of(100));
  put(gone, wav_of(200));
  put(redone, wav_of(300));
  const auto a = s.add(slow), b = s.add(gone), d = s.add(redone);
  fs::remove(gone);
  put(redone, wav_of(400));
  EXPECT_NE(c.answer(a).find("result"), nullptr);
  EXPECT_EQ(error_of(c.answer(b)), typed("INTERNAL_ERROR", "Audio file not found: " + gone.string()));
  const Value r = c.answer(d);
  ASSERT_NE(r.find("result"), nullptr) << text_of(r);
  Value snap = c.ok("project.snapshot");
  EXPECT_NE(text_of(snap).find(fmt::format(R"("lengthFrames":400)")), std::string::npos);
  EXPECT_NE(text_of(snap).find(sha256sum(redone)), std::string::npos);
  EXPECT_EQ(files_under(s.pkg() / "audio").size(), 2u);
}

// One that grows between its two chunks of copy is refused as changed and
// leaves nothing behind. The long chunk is the window the test writes in.
TEST(ImportFilesWhileTheyChange, AFileThatGrowsDuringItsCopyIsRefusedAndLeavesNothing) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_IMPORT_DELAY_MS");
  SlowImports s("1500");
  ASSERT_TRUE(s.core.started);
  Client& c = *s.c;
  const fs::path pkg = s.pkg();
  const fs::path grows = s.core.dir.path / "grows.wav";
  put(grows, wav_of(3 << 20));  // 12 MiB: two chunks
  const auto g = s.add(grows);
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : files_under(pkg / ".cache" / "tmp"))
      if (f.ends_with(".part")) return true;
    return false;
  }));
  std::ofstream(grows, std::ios::binary | std::ios::app) << "more";
  EXPECT_EQ(error_of(c.answer(g)),
            typed("AUDIO_FILE_CHANGED",
                  fmt::format("The audio file changed during its import: {}; retry", grows.string()),
                  fmt::format(R"({{"path":{},"retryable":true}})", quoted(grows))));
  EXPECT_TRUE(files_under(pkg / ".cache" / "tmp").empty());
  EXPECT_TRUE(files_under(pkg / "audio").empty());
}

}  // namespace import_files
