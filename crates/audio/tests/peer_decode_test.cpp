// Decoding checked against libsndfile on files that sox and libsndfile write
// in every accepted format, through the audio-cases runner.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef QOR_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "../../ffi/tests/temp_folder.hpp"
#include "file_bytes.hpp"

namespace fs = std::filesystem;
using namespace qor_audio::testing;

namespace {

// The status stays -1 when the command could not be started or did not exit normally, a value that
// no test here expects.
struct Outcome {
  int status = -1;
  std::string out;
};

// Drops the command's stderr and reads its stdout to the end before pclose, so a command with much
// output can't block on a full pipe while it is being waited for.
Outcome run(const std::string& cmd) {
  Outcome r;
  std::FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Reads the runner's raw samples in the host's byte order, so the host must be little-endian.
// Bytes after the last whole float are dropped, and a file that can't be opened gives an empty
// vector. The copy through memcpy avoids reading floats through a char pointer.
std::vector<float> read_floats(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), {});
  std::vector<float> v(raw.size() / 4);
  std::memcpy(v.data(), raw.data(), v.size() * 4);
  return v;
}

// Each test gets its own folder, removed with all its files afterwards, so cases can reuse file
// names without meeting another test's output.
class PeerDecode : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_folder::make("qor-audio-peer-"); }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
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
  if (!f) return std::nullopt;
  // The buffer is sized from the frame count in the header, then cut to the frames libsndfile
  // really read, so samples.size() is always frames * channels.
  Peer r{info.channels, info.samplerate, info.frames, std::vector<float>(info.frames * info.channels)};
  r.frames = sf_readf_float(f, r.samples.data(), info.frames);
  r.samples.resize(r.frames * info.channels);
  sf_close(f);
  return r;
}

/// A deterministic signal of `frames` × `channels`, within ±0.9.
std::vector<double> signal(int frames, int channels) {
  std::vector<double> v(std::size_t(frames) * channels);
  std::uint32_t x = 12345;
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) {
      // Unsigned arithmetic wraps at 32 bits, which gives the same sequence on every run and
      // platform.
      x = x * 1664525u + 1013904223u;
      // The top 24 bits give a value in [0, 1), so the noise lies in [-0.1, 0.1). Added to a sine
      // of height 0.7 it stays below full scale, and integer formats don't clip.
      const double noise = (double(x >> 8) / double(1u << 24) - 0.5) * 0.2;
      // The factor c + 1 gives each channel its own frequency, so swapped or repeated channels
      // would show as differing samples.
      v[std::size_t(f) * channels + c] = 0.7 * std::sin(0.01 * f * (c + 1)) + noise;
    }
  return v;
}

// Returns false when libsndfile refuses the format or writes fewer frames than asked. Samples are
// handed over as doubles, and libsndfile converts them to the file's own encoding.
bool peer_write(const fs::path& p, int format, int channels, int rate, int frames) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const auto s = signal(frames, channels);
  const bool ok = sf_writef_double(f, s.data(), frames) == frames;
  sf_close(f);
  return ok;
}

/// Decodes `file` with audio-cases and with libsndfile and compares all.
void expect_same(const fs::path& file, const fs::path& dir, const std::string& label) {
  SCOPED_TRACE(label);
  const fs::path out = dir / "out.f32";
  // Every case in a test shares this output name. Without the removal, a run that wrote nothing
  // could be judged on the samples of the case before it.
  fs::remove(out);
  // The paths are quoted because case names such as "wav u8" put spaces in them.
  const Outcome r = run(std::string(QOR_AUDIO_CASES) + " '" + file.string() + "' '" + out.string() + "'");
  // A failed ASSERT leaves this function but not the caller's loop, so the remaining cases still
  // run.
  ASSERT_EQ(r.status, 0) << r.out;
  auto peer = peer_read(file);
  ASSERT_TRUE(peer) << sf_strerror(nullptr);
  char want[128];
  // The rate is formatted as an integer, which matches the runner's output since it prints whole
  // rates without a fraction.
  std::snprintf(want, sizeof want, "{\"channels\":%d,\"sampleRate\":%d,\"frames\":%lld}\n", peer->channels, peer->rate,
                static_cast<long long>(peer->frames));
  EXPECT_EQ(r.out, want);
  const auto got = read_floats(out);
  ASSERT_EQ(got.size(), peer->samples.size());
  // Samples must be equal to the last bit, with no tolerance. Differences are counted so that a
  // wrong file gives one failure instead of thousands.
  std::size_t differ = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != peer->samples[i]) ++differ;
  // The message is built only on failure, when at least one sample differs, so index 0 exists.
  EXPECT_EQ(differ, 0u) << "first sample " << got[0] << " vs " << peer->samples[0];
}

// libsndfile is both writer and judge here: it writes the signal in each format, and the runner's
// decoding must equal what libsndfile reads back. This covers the sample conversion of each
// encoding and byte order without any stored expected values.
TEST_F(PeerDecode, FilesLibsndfileWritesDecodeAsItReadsThem) {
  struct Case {
    const char* name;
    int format;
    int channels;
  };
  const Case cases[] = {
      {"wav u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1},
      {"wav 16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
      {"wav 24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2},
      {"wav 32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1},
      {"wav float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2},
      {"wav double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2},
      {"wavex 16 six channels", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 6},
      {"wavex 24", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 2},
      {"wavex 32", SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, 2},
      {"wavex float", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 8},
      {"rf64 16", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2},
      {"rf64 24", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 1},
      {"rf64 float", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, 2},
      {"rf64 double", SF_FORMAT_RF64 | SF_FORMAT_DOUBLE, 2},
      {"aiff s8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1},
      {"aiff 16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2},
      {"aiff 24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2},
      {"aiff 32", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, 6},
      {"aifc fl32", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 2},
      {"aifc fl64", SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, 1},
      {"aifc sowt 16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 2},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / (std::string(c.name) + ".snd");
    // The odd frame count makes some data chunks odd in length: 3001 mono frames take 3001 bytes
    // at 8 bits and 9003 at 24 bits, so the padding byte is exercised too.
    ASSERT_TRUE(peer_write(p, c.format, c.channels, 44100, 3001)) << c.name;
    expect_same(p, dir_, c.name);
  }
  // Little-endian 24-bit AIFF-C is written with a compression type outside
  // the accepted ones, and is refused by name.
  const fs::path in24 = dir_ / "in24.aifc";
  // Ten frames are enough, as the file is refused and no samples are compared.
  ASSERT_TRUE(peer_write(in24, SF_FORMAT_AIFF | SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE, 2, 44100, 10));
  const Outcome r = run(std::string(QOR_AUDIO_CASES) + " '" + in24.string() + "' '" + (dir_ / "o").string() + "'");
  EXPECT_EQ(r.status, 1);
  // Checks the error's name alone and leaves the message's fields open.
  EXPECT_NE(r.out.find("\"error\":\"UnsupportedEncoding\""), std::string::npos) << r.out;
}

TEST_F(PeerDecode, FilesSoxWritesDecodeAsLibsndfileReadsThem) {
  // A shell that can't find sox exits with a nonzero status, so this one check covers both a
  // missing and a broken sox.
  if (run("sox --version").status != 0) {
    // The test command installed it (scripts/setup.sh): missing, it fails.
    if (std::getenv("QOR_REQUIRE_SOX") != nullptr) FAIL() << "sox is missing after the test command's set-up";
    GTEST_SKIP() << "sox is not installed (scripts/setup.sh)";
  }
  struct Case {
    const char* name;
    const char* args;  // output options
    const char* ext;
  };
  // The args follow the default `-c 2` on the command line, so a `-c 1` or `-c 6` in them replaces
  // it.
  const Case cases[] = {
      {"wav u8", "-b 8 -e unsigned-integer", "wav"},
      {"wav 16 mono", "-c 1 -b 16 -e signed-integer", "wav"},
      {"wav 24", "-b 24 -e signed-integer", "wav"},
      {"wav 32", "-b 32 -e signed-integer", "wav"},
      {"wav float", "-b 32 -e floating-point", "wav"},
      {"wav double", "-b 64 -e floating-point", "wav"},
      {"wav 16 six channels", "-c 6 -b 16 -e signed-integer", "wav"},
      {"aiff 8", "-b 8 -e signed-integer", "aiff"},
      {"aiff 16", "-b 16 -e signed-integer", "aiff"},
      {"aiff 24", "-b 24 -e signed-integer", "aiff"},
      {"aiff 32", "-b 32 -e signed-integer", "aiff"},
      {"aifc 16", "-t aifc -b 16 -e signed-integer", "aifc"},
      {"aifc float", "-t aifc -b 32 -e floating-point", "aifc"},
      {"aifc double", "-t aifc -b 64 -e floating-point", "aifc"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / (std::string(c.name) + "." + c.ext);
    // -D turns off automatic dither and -n takes the null input, so synth makes all the sound:
    // 0.25 s at 48 kHz, or 12,000 frames. Six sines of different pitch are listed, one for each
    // channel of the widest case, which lets a channel mix-up show.
    const std::string cmd = std::string("sox -D -n -r 48000 -c 2 ") + c.args + " '" + p.string() +
                            "' synth 0.25 sine 440 sine 660 sine 880 sine 1000 sine 1200 sine 1500 gain -3";
    ASSERT_EQ(run(cmd).status, 0) << cmd;
    expect_same(p, dir_, c.name);
  }
}

// These files are built by hand to get chunk orders and sizes that the writers in the other tests
// don't produce.
TEST_F(PeerDecode, OddChunkLayoutsDecodeAsLibsndfileReadsThem) {
  Bytes pcm;
  // 200 values make 400 bytes: 100 stereo frames or 200 mono ones, the counts given to comm below.
  // Values above 32767, from i = 104 on, read as negative 16-bit samples, so both signs occur.
  for (int i = 0; i < 200; ++i) put_le(pcm, std::uint16_t(i * 317), 2);
  const Bytes fmt = chunk("fmt ", fmt16(1, 2, 22050, 16));
  struct Case {
    const char* name;
    Bytes file;
  };
  // Chunks of 7, 5 and 3 bytes each need a padding byte; a reader that missed it would look for
  // the next chunk id one byte early. In the extensible case two copies of pcm give 800 bytes,
  // which is 100 stereo frames of 32-bit containers with 24 valid bits.
  const Case cases[] = {
      {"odd LIST before data, odd chunk after",
       riff(cat({fmt, chunk("LIST", Bytes(7, 'x')), chunk("junk", Bytes(3, 0)), chunk("data", pcm),
                 chunk("note", Bytes(5, 'n'))}))},
      {"fact and cue around fmt", riff(cat({chunk("fact", Bytes(4, 0)), fmt, chunk("cue ", Bytes(4, 0)), chunk("data", pcm)}))},
      {"extensible 24 in 32",
       riff(cat({chunk("fmt ", fmt_ext(1, 2, 44100, 32, 24)), chunk("data", cat({pcm, pcm}))}))},
      {"aiff with comments and SSND offset",
       form(cat({chunk("ANNO", Bytes(5, 'a'), true), chunk("COMM", comm(2, 100, 16, 44100), true),
                 chunk("SSND", ssnd(pcm, 4), true), chunk("NAME", Bytes(3, 'q'), true)}))},
      {"aifc sowt with a name", form(cat({chunk("FVER", Bytes{0xA2, 0x80, 0x51, 0x40}, true),
                                          chunk("COMM", comm(1, 200, 16, 32000, "sowt"), true), chunk("SSND", ssnd(pcm), true)}),
                                     "AIFC")},
  };
  for (const auto& c : cases) {
    // One neutral name serves all layouts, and opening it for writing truncates the previous case.
    // The extension says nothing of the format, so it has to be found from the contents.
    const fs::path p = dir_ / "layout.bin";
    write_file(p, c.file);
    expect_same(p, dir_, c.name);
  }
}

#endif  // QOR_HAVE_SNDFILE

// Needs neither libsndfile nor sox, so it also runs in builds without them. It fixes the exact
// text of the error line, which a reworded or renamed error would change.
TEST_F(PeerDecode, RefusedFilesPrintTheDecodersErrorAndWriteNoOutput) {
  // A valid file of four silent stereo frames; the second case cuts it short.
  Bytes good = riff(cat({chunk("fmt ", fmt16(1, 2, 8000, 16)), chunk("data", Bytes(16, 0))}));
  struct Case {
    const char* name;
    Bytes file;
    const char* line;
  };
  // The fmt body starts at byte 20, after 12 bytes of RIFF header and 8 of chunk header. Cutting
  // at 30 leaves 10 of its 16 bytes, hence the offset 20. The four id numbers are the ASCII codes
  // of "fmt " with its space.
  const Case cases[] = {
      {"empty", {}, R"({"error":"NotAudio","message":"NotAudio"})"},
      {"cut inside fmt", Bytes(good.begin(), good.begin() + 30), R"({"error":"UnexpectedEof","message":"UnexpectedEof { offset: 20 }"})"},
      {"fmt too short", riff(cat({chunk("fmt ", Bytes(12, 0)), chunk("data", Bytes(4, 0))})),
       R"({"error":"BadChunk","message":"BadChunk { id: [102, 109, 116, 32], why: \"shorter than 16 bytes\" }"})"},
      {"mu-law", riff(cat({chunk("fmt ", fmt16(7, 1, 8000, 8)), chunk("data", Bytes(4, 0))})),
       R"({"error":"UnsupportedEncoding","message":"UnsupportedEncoding { tag: 7, bits: 8 }"})"},
  };
  for (const auto& c : cases) {
    const fs::path in = dir_ / "in.wav", out = dir_ / "out.f32";
    write_file(in, c.file);
    // Makes the check that no output exists speak for this case alone.
    fs::remove(out);
    const Outcome r = run(std::string(QOR_AUDIO_CASES) + " '" + in.string() + "' '" + out.string() + "'");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, std::string(c.line) + "\n") << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
  // This file fails at open, before any decoding, and is still reported in the same form as a
  // decoding error.
  const Outcome missing = run(std::string(QOR_AUDIO_CASES) + " '" + (dir_ / "none.wav").string() + "' '" + (dir_ / "o").string() + "'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "{\"error\":\"Read\",\"message\":\"Read(NotFound)\"}\n");
}

}  // namespace
