// Repair of interrupted take files: header checks, the plan of what to keep,
// files cut at many points, backups, already-linked takes, takes rebuilt from
// their sidecar, RF64 repairs, and writers killed with SIGKILL mid-take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "capture_fixture.hpp"
#include "qor_capture/recover.hpp"
#include "qor_capture/wav.hpp"

namespace {

using namespace capture_test;
using namespace qor_capture;
using recover::RecoverError;
using K = RecoverError::Kind;
using wav::SampleFormat;

// Values are multiples of 1/1024 from -1000/1024 to 999/1024, which 16 and 24 bit samples hold
// exactly, so audio read back can be compared with ==. Frame 2 of channel 1 gives (14 + 13) % 2000
// - 1000 = -973, over 1024. The remainder is cast to int before the subtraction, which would wrap
// around in std::uint64_t. A channel repeats after 2000 frames, so a shift inside a 1500-frame
// take shows up.
float pattern(std::uint64_t frame, unsigned ch) {
  return static_cast<float>(static_cast<int>((frame * 7 + ch * 13) % 2000) - 1000) / 1024.0f;
}

// Interleaved samples starting at frame `from`, so appends can be split without a seam:
// patterned(0, 1000, 2) followed by patterned(1000, 500, 2) is the same audio as patterned(0,
// 1500, 2). Zero frames give an empty vector.
std::vector<float> patterned(std::uint64_t from, std::uint64_t frames, unsigned channels) {
  std::vector<float> v;
  for (std::uint64_t f = from; f < from + frames; ++f) {
    for (unsigned c = 0; c < channels; ++c) v.push_back(pattern(f, c));
  }
  return v;
}

// The boot session written into the sidecars here. Passing the same string to recover_inner is
// what lets a take be trusted; "" or another name makes the header's own count the limit.
const std::string kBoot = "boot-session-1";

// Rate, channels and depth come from the format, so the sidecar agrees with the header until a
// test edits it. Chunk index 3 differs from the 0 reported without a usable sidecar, which shows
// where a result got its number. The volume "boot" is the identity that volume_identity gives for
// "/".
journal::Sidecar sidecar_for(const wav::WavFormat& f, std::string volume = "boot") {
  journal::Sidecar s;
  s.take_id = "take-r";
  s.chunk_index = 3;
  s.rate = f.rate;
  s.channels = f.channels;
  s.bit_depth = wav::bits_per_sample(f.sample);
  s.created_at = "r";
  s.core_pid = 1;
  s.boot_session = kBoot;
  s.volume = std::move(volume);
  return s;
}

std::string sidecar_text(const wav::WavFormat& f) { return *sidecar_for(f).encode(); }

class Repair : public ::testing::Test {
 protected:
  TempDir dir;
  // Matching sessions are not enough for trust: the file must also lie on the volume the sidecar
  // names, here "boot". Tests skip their trusted cases when the temporary directory is elsewhere.
  // Declared after `dir`, since members are initialised in that order.
  bool boot_here = recover::on_boot_volume(dir.path);

  // A take of `frames` frames whose header vouches for the first `checkpointed`.
  fs::path take(const std::string& stem, const wav::WavFormat& f, std::uint64_t checkpointed, std::uint64_t frames) {
    const fs::path tmp = dir / (stem + ".wav.tmp");
    auto w = wav::WavWriter::create_logged(tmp, f);
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->append(patterned(0, checkpointed, f.channels)));
    // The checkpoint brings the sizes in the header up to the frames appended so far. What follows
    // reaches the file through barrier() without a header update, so take(stem, f, 1000, 1500)
    // leaves 1500 frames of data under a header that counts 1000.
    EXPECT_TRUE(w->checkpoint());
    EXPECT_TRUE(w->append(patterned(checkpointed, frames - checkpointed, f.channels)));
    EXPECT_TRUE(w->barrier());
    return tmp;
  }
};

// Works on a copy, so one good header can serve as the base of many broken ones. The length stays
// the same and there is no bounds check: `at` plus the number of bytes must fit inside the header.
Bytes with(Bytes b, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}
// Little-endian, as RIFF stores its numbers: 1536001 is 0x177001 and is written as 01 70 17 00.
Bytes with32(Bytes b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

TEST_F(Repair, HeaderChecksInOrder) {
  const Bytes stereo = wav::header({48000, 2, SampleFormat::Pcm16});
  const Bytes three = wav::header({48000, 3, SampleFormat::Pcm24});
  Bytes stereo_ext = three;
  // Offset 58 is the low byte of the channel count in both header forms. Changing just that byte
  // leaves a 40-byte fmt chunk for 2 channels, and below a 16-byte one for 3, so the sole fault is
  // that form and channel count do not match.
  stereo_ext[58] = 2;
  Bytes three_plain = stereo;
  three_plain[58] = 3;
  struct Case {
    const char* what;
    Bytes header;
    RecoverError error;
  };
  // Each header has one thing wrong, and the detail string tells which check refused it. Offsets
  // are those of the 80-byte header: JUNK at 12, fmt at 48, its body from 56, data at 72. The
  // extensible form has 24 more bytes of fmt and is 104 long, so 100 bytes of it are Short
  // although a plain header would fit.
  const Case cases[] = {
      {"79 bytes", Bytes(stereo.begin(), stereo.begin() + 79), {K::Short, ""}},
      {"riff", with(stereo, 0, {'R', 'I', 'F', 'X'}), {K::NotHeader, "RIFF"}},
      {"wave", with(stereo, 8, {'W', 'A', 'V', 'X'}), {K::NotHeader, "WAVE"}},
      {"junk", with(stereo, 12, {'J', 'U', 'N', 'X'}), {K::NotHeader, "JUNK/ds64"}},
      {"junk length", with32(stereo, 16, 24), {K::NotHeader, "JUNK/ds64 length"}},
      {"fmt", with(stereo, 48, {'f', 'm', 't', 'x'}), {K::NotHeader, "fmt"}},
      {"fmt length", with32(stereo, 52, 18), {K::NotHeader, "fmt length"}},
      {"extensible cut short", Bytes(three.begin(), three.begin() + 100), {K::Short, ""}},
      {"data", with(stereo, 72, {'d', 'a', 't', 'x'}), {K::NotHeader, "data"}},
      {"tag", with(stereo, 56, {2, 0}), {K::Unsupported, "format tag"}},
      {"float tag in 40 bytes", with(three, 56, {3, 0}), {K::Unsupported, "format tag"}},
      {"bits", with(stereo, 70, {8, 0}), {K::Unsupported, "bits"}},
      {"float 24", with(with(stereo, 56, {3, 0}), 70, {24, 0}), {K::Unsupported, "bits"}},
      {"rate 0", with32(stereo, 60, 0), {K::Unsupported, "channels or rate"}},
      {"rate 2^31", with32(stereo, 60, 0x80000000u), {K::Unsupported, "channels or rate"}},
      {"rate over", with32(stereo, 60, 1536001), {K::Unsupported, "channels or rate"}},
      {"9 channels", with(three, 58, {9, 0}), {K::Unsupported, "channels or rate"}},
      {"0 channels", with(stereo, 58, {0, 0}), {K::Unsupported, "channels or rate"}},
      {"stereo extensible", stereo_ext, {K::NotHeader, "EXTENSIBLE iff more than 2 channels"}},
      {"three plain", three_plain, {K::NotHeader, "EXTENSIBLE iff more than 2 channels"}},
  };
  for (const auto& c : cases) {
    auto r = recover::parse_take_header(c.header);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // NotHeader, Unsupported and Disagree end their message with the detail string; Short and
  // Unusable are made with an empty one.
  EXPECT_EQ(RecoverError(K::Short, "").message(), "the file is shorter than its header");
  EXPECT_EQ(RecoverError(K::NotHeader, "WAVE").message(), "not a take header: WAVE");
  EXPECT_EQ(RecoverError(K::Unsupported, "bits").message(), "unsupported format: bits");
  EXPECT_EQ(RecoverError(K::Disagree, "rate").message(), "sidecar and header disagree on rate");
  EXPECT_EQ(RecoverError(K::Unusable, "").message(), "neither the header nor the sidecar is usable");

  // A 24-bit extensible header whose sub-format starts with 1 is PCM; with 3 it is float.
  auto pcm = recover::parse_take_header(three);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->spec, (recover::Spec{48000, 3, SampleFormat::Pcm24}));
  const Bytes float_ext = wav::header({48000, 4, SampleFormat::Float32});
  EXPECT_EQ(recover::parse_take_header(float_ext)->spec.sample, SampleFormat::Float32);
  // A saturated 32-bit data size reads the 64-bit body, under JUNK too.
  Bytes sat = with32(stereo, 76, 0xFFFFFFFF);
  // The 64-bit data size sits at 28. Writing its low half is enough, as the high half is zero in a
  // fresh header: 4000 bytes at 4 bytes a frame are the 1000 frames expected below.
  sat = with32(sat, 28, 4000);
  auto s = recover::parse_take_header(sat);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->size64);
  EXPECT_EQ(s->frames, 1000u);
}

TEST_F(Repair, FilesCutAtManyPoints) {
  // Stereo 16-bit and mono 24-bit (odd data sizes); 1500 frames written, the
  // header vouching for 1000.
  struct Cut {
    const char* where;
    std::int64_t length;  // < 0: from the full length
    bool trusted;
    std::uint64_t frames;
    bool backup;
  };
  for (const wav::WavFormat f :
       {wav::WavFormat{48000, 2, SampleFormat::Pcm16}, wav::WavFormat{44100, 1, SampleFormat::Pcm24}}) {
    const std::int64_t hl = f.header_len(), fb = f.block_align();
    // Built inside the loop because offsets scale with the format. For mono 24 bit, 1200 frames
    // and a byte is 80 + 3600 + 1 = 3681 bytes. Untrusted, the header's 1000 frames win, the file
    // is cut to 3080 and a backup keeps the 3681. Trusted, the 1200 whole frames stay and the
    // stray byte is left behind them, so no backup is needed.
    const Cut cuts[] = {
        {"inside the header", 40, false, 0, false},
        {"inside the header, trusted", 40, true, 0, false},
        {"header only", hl, false, 0, false},
        {"inside a frame before the size update", hl + 500 * fb + 1, false, 500, false},
        {"inside a frame before the size update, trusted", hl + 500 * fb + 1, true, 500, false},
        {"at the size update", hl + 1000 * fb, false, 1000, false},
        {"inside a frame after the size update", hl + 1200 * fb + 1, false, 1000, true},
        {"inside a frame after the size update, trusted", hl + 1200 * fb + 1, true, 1200, false},
        {"whole file", -1, false, 1000, true},
        {"whole file, trusted", -1, true, 1500, false},
    };
    for (const auto& c : cuts) {
      SCOPED_TRACE(::testing::Message() << f.channels << " ch " << wav::bits_per_sample(f.sample) << " bit, "
                                        << c.where);
      if (c.trusted && !boot_here) continue;
      const fs::path tmp = take("take-cut-001", f, 1000, 1500);
      if (c.length >= 0) fs::resize_file(tmp, static_cast<std::uintmax_t>(c.length));
      // Measured after the cut and before the repair, because the temporary name is gone
      // afterwards and this length is what the backup must still have.
      const std::uint64_t len = fs::file_size(tmp);
      auto r =
          recover::recover_inner(tmp, sidecar_text(f), c.trusted ? kBoot : "another-boot", dir / "take-cut-001.wav");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->path, dir / "take-cut-001.wav");
      EXPECT_EQ(r->original, tmp);
      EXPECT_EQ(r->frames, c.frames);
      EXPECT_EQ(r->trusted, c.trusted);
      EXPECT_EQ(r->chunk_index, 3u);
      EXPECT_EQ(r->rate, f.rate);
      EXPECT_EQ(r->channels, f.channels);
      EXPECT_FALSE(r->already_final);
      EXPECT_FALSE(fs::exists(tmp));
      const std::uint64_t data = c.frames * f.block_align();
      if (c.backup) {
        ASSERT_EQ(r->backup, fs::path(tmp.string() + ".orig"));
        EXPECT_EQ(fs::file_size(*r->backup), len) << "the backup is the untouched file";
        // With a backup the file is cut to exactly header, data and pad. Without one it may only
        // grow: a 40-byte stub becomes the 80-byte header, while a file one byte past a whole
        // frame keeps that byte.
        EXPECT_EQ(fs::file_size(r->path), hl + data + data % 2);
      } else {
        EXPECT_FALSE(r->backup);
        EXPECT_FALSE(fs::exists(tmp.string() + ".orig"));
        EXPECT_EQ(fs::file_size(r->path), std::max(len, hl + data + data % 2)) << "nothing is cut without a backup";
      }
      const Bytes h = read_head(r->path, hl);
      ASSERT_EQ(h.size(), static_cast<std::size_t>(hl));
      EXPECT_EQ(tag(h, 0), "RIFF");
      // The RIFF size leaves out the first 8 bytes of the file. The 32-bit data size is the last
      // field of the header in both forms, hence hl - 4. The frame count at 36 belongs to the
      // 64-bit body, which is filled in even while the chunk is named JUNK.
      EXPECT_EQ(le32(h, 4), hl + data + data % 2 - 8);
      EXPECT_EQ(le32(h, hl - 4), data);
      EXPECT_EQ(le64(h, 36), c.frames);
#ifdef QOR_HAVE_SNDFILE
      if (c.frames > 0) {
        const Read s = sndfile_read(r->path);
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_EQ(s.frames, static_cast<std::int64_t>(c.frames));
        EXPECT_EQ(s.samples, patterned(0, c.frames, f.channels));
      }
#endif
      // The next cut uses the same names. A leftover final file would make its exact final name
      // taken, and a leftover .orig would push its backup to .orig-2.
      std::error_code ec;
      fs::remove(r->path, ec);
      fs::remove(tmp.string() + ".orig", ec);
    }
  }
}

TEST_F(Repair, BackupsTakeTheNextFreeNameAndStay) {
  const wav::WavFormat f{48000, 2, SampleFormat::Pcm16};
  const fs::path tmp = take("take-bk-001", f, 10, 20);
  write_file(tmp.string() + ".orig", std::string("older"));
  write_file(tmp.string() + ".orig-2", std::string("older still"));
  // An empty boot session means no trust, so the header's 10 frames are kept out of 20. Cutting
  // the other 40 bytes calls for a backup, and the two names already in use move it on to .orig-3.
  auto r = recover::recover_inner(tmp, sidecar_text(f), "", dir / "take-bk-001.wav");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->backup, fs::path(tmp.string() + ".orig-3"));
  EXPECT_EQ(file_text(tmp.string() + ".orig"), "older");
  EXPECT_EQ(r->frames, 10u);
  EXPECT_EQ(fs::file_size(r->path), 80u + 40);
}

TEST_F(Repair, TakesLinkedBeforeTheCrashAreReportedFinal) {
  const wav::WavFormat f{48000, 2, SampleFormat::Pcm16};
  const fs::path tmp = take("take-lf-001", f, 100, 100);
  // Both names now refer to one inode, the state left by a crash between linking the final name
  // and removing the temporary one. Repair must tell this from a final name held by some other
  // file, which the next test shows being refused.
  fs::create_hard_link(tmp, dir / "take-lf-001-2.wav");
  auto r = recover::recover_inner(tmp, sidecar_text(f), kBoot, dir / "take-lf-001-2.wav");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->already_final);
  EXPECT_EQ(r->path, dir / "take-lf-001-2.wav");
  EXPECT_EQ(r->frames, 100u);
  // The session matches, yet `trusted` stays false: an already linked take is reported with its
  // header's count. The temporary name is removed, which leaves a link count of 1.
  EXPECT_FALSE(r->trusted);
  EXPECT_FALSE(r->backup);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(fs::hard_link_count(r->path), 1u);
}

TEST_F(Repair, WithoutAFinalNameTheFirstFreeVariantIsLinked) {
  const wav::WavFormat f{48000, 1, SampleFormat::Pcm16};
  const fs::path tmp = take("take-nf-001", f, 50, 50);
  write_file(dir / "take-nf-001.wav", std::string("someone else's"));
  // With std::nullopt repair picks the name from the temporary one, and adds -2 when the plain
  // name is in use. The other file keeps its content.
  auto r = recover::recover_inner(tmp, "", "", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, dir / "take-nf-001-2.wav");
  EXPECT_EQ(r->chunk_index, 0u) << "no usable sidecar";
  EXPECT_EQ(file_text(dir / "take-nf-001.wav"), "someone else's");
  // An exact final name that is another file is refused, the temporary kept.
  const fs::path tmp2 = take("take-nf-002", f, 50, 50);
  write_file(dir / "take-nf-002.wav", std::string("taken"));
  // A caller that gives an exact name gets that name or an Io error, with no search for a variant.
  // The temporary must survive the refusal, as it is the one copy of the audio.
  auto e = recover::recover_inner(tmp2, "", "", dir / "take-nf-002.wav");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, K::Io);
  EXPECT_TRUE(fs::exists(tmp2));
}

TEST_F(Repair, BrokenHeadersFallBackOnTheSidecar) {
  const wav::WavFormat f{48000, 2, SampleFormat::Pcm16};
  // Spoils the RIFF tag alone; sizes and samples stay intact. The header as a whole is then
  // refused, so format and frame count must come from elsewhere.
  auto broken = [&](const std::string& stem) {
    const fs::path tmp = take(stem, f, 300, 300);
    const int fd = ::open(tmp.c_str(), O_WRONLY);
    ::pwrite(fd, "XXXX", 4, 0);
    ::close(fd);
    return tmp;
  };
  // Not trusted: a fresh header for 0 frames; no cut and no backup, the old data stays.
  const fs::path a = broken("take-bh-001");
  auto r = recover::recover_inner(a, sidecar_text(f), "", dir / "take-bh-001.wav");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->frames, 0u);
  EXPECT_FALSE(r->backup);
  // The 1200 bytes of audio remain in the file behind a data size of 0, so a wrong guess costs
  // nothing that could not still be dug out.
  EXPECT_EQ(fs::file_size(r->path), 80u + 1200);
  const Bytes h = read_head(r->path, 80);
  EXPECT_EQ(tag(h, 0), "RIFF");
  EXPECT_EQ(le32(h, 76), 0u);
  // Trusted: every whole frame of the file.
  if (boot_here) {
    const fs::path b = broken("take-bh-002");
    auto t = recover::recover_inner(b, sidecar_text(f), kBoot, dir / "take-bh-002.wav");
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->frames, 300u);
#ifdef QOR_HAVE_SNDFILE
    EXPECT_EQ(sndfile_read(t->path).samples, patterned(0, 300, 2));
#endif
  }
  // Neither usable: a sidecar with 0 channels does not decode.
  const fs::path c = broken("take-bh-003");
  std::string bad = sidecar_text(f);
  // The 12 characters replaced are the quoted key, its colon and one digit. This relies on
  // encode() putting no space after the colon; otherwise find() gives npos and replace() throws
  // std::out_of_range.
  bad.replace(bad.find("\"channels\":2"), 12, "\"channels\":0");
  EXPECT_EQ(recover::recover_inner(c, bad, kBoot, dir / "take-bh-003.wav").error(), RecoverError(K::Unusable, ""));
  EXPECT_TRUE(fs::exists(c));
}

TEST_F(Repair, SidecarAndHeaderMustAgree) {
  const wav::WavFormat f{48000, 2, SampleFormat::Pcm16};
  const Bytes h = wav::header(f);
  struct Case {
    void (*edit)(journal::Sidecar&);
    const char* what;
  };
  const Case cases[] = {
      {[](journal::Sidecar& s) { s.rate = 44100; }, "rate"},
      {[](journal::Sidecar& s) { s.channels = 1; }, "channels"},
      {[](journal::Sidecar& s) { s.bit_depth = 24; }, "bitDepth"},
  };
  // One field is changed at a time, so the name in the error proves which comparison failed.
  // plan() works on the header bytes and a file length alone, with no file behind them.
  for (const auto& c : cases) {
    auto s = sidecar_for(f);
    c.edit(s);
    EXPECT_EQ(recover::plan(h, 80, s, false).error(), RecoverError(K::Disagree, c.what));
  }
  // A sidecar spec keeps 0 frames unless trusted, and never asks for RF64.
  Bytes junk(80, 0);
  // An all-zero header is unreadable, which leaves the sidecar's format. The length then gives
  // 4000 / 4 = 1000 frames, counted just when trusted.
  auto p = recover::plan(junk, 80 + 4000, sidecar_for(f), false);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->from_sidecar);
  EXPECT_EQ(p->frames, 0u);
  EXPECT_FALSE(p->truncate);
  EXPECT_FALSE(p->rf64);
  EXPECT_EQ(recover::plan(junk, 80 + 4000, sidecar_for(f), true)->frames, 1000u);
  EXPECT_EQ(recover::plan(junk, 80, std::nullopt, true).error(), RecoverError(K::Unusable, ""));
  // Past the 32-bit limit the plan promotes.
  Bytes big = with32(with32(h, 76, 0xFFFFFFFF), 28, 0);
  // The fifth byte of the little-endian size at 28 is 2^32, so the header claims 4 GiB of data,
  // one more than 32 bits can hold. The length passed below agrees, giving 2^32 / 4 = 1073741824
  // frames without writing such a file.
  big = with(big, 28, {0x00, 0x00, 0x00, 0x00, 0x01});
  auto q = recover::plan(big, 80 + (1ull << 32), std::nullopt, false);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->rf64);
  EXPECT_EQ(q->frames, (1ull << 32) / 4);
}

TEST_F(Repair, ASaturatedSizeUnderJunkBecomesRf64) {
  const wav::WavFormat f{48000, 2, SampleFormat::Pcm16};
  const fs::path tmp = take("take-rf-001", f, 64, 64);
  // The 32-bit size saturated while the name at 12 still says JUNK.
  const int fd = ::open(tmp.c_str(), O_WRONLY);
  const std::uint8_t sat[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ::pwrite(fd, sat, 4, 76);
  ::close(fd);
  auto r = recover::recover_inner(tmp, sidecar_text(f), "", dir / "take-rf-001.wav");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->frames, 64u);
  const Bytes h = read_head(r->path, 80);
  EXPECT_EQ(tag(h, 0), "RF64");
  EXPECT_EQ(tag(h, 12), "ds64");
  // In RF64 the 32-bit sizes hold 0xFFFFFFFF and readers take the real ones from ds64. The data
  // size there is 64 frames of 4 bytes, or 256, as the checkpoint left it.
  EXPECT_EQ(le32(h, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le64(h, 28), 256u);
#ifdef QOR_HAVE_SNDFILE
  const Read s = sndfile_read(r->path);
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.samples, patterned(0, 64, 2));
#endif
}

TEST_F(Repair, AnOddDataEndGetsItsPadByte) {
  const wav::WavFormat f{48000, 1, SampleFormat::Pcm24};
  const fs::path tmp = take("take-pad-001", f, 5, 5);  // 15 data bytes, file ends there
  ASSERT_EQ(fs::file_size(tmp), 80u + 15);
  auto r = recover::recover_inner(tmp, sidecar_text(f), "", dir / "take-pad-001.wav");
  ASSERT_TRUE(r) << r.error().message();
  const Bytes b = read_file(r->path);
  // RIFF chunks are padded to an even length. The pad byte counts in the RIFF size, 96 - 8 = 88,
  // but not in the data size, which stays 15.
  ASSERT_EQ(b.size(), 80u + 16);
  EXPECT_EQ(b.back(), 0);
  EXPECT_EQ(le32(b, 4), 80u + 16 - 8);
  EXPECT_EQ(le32(b, 76), 15u);
}

TEST_F(Repair, WhatIsNotATakeFileIsRefused) {
  EXPECT_EQ(recover::recover_inner(dir / "take-x-001.wav", "", "", std::nullopt).error(),
            RecoverError(K::NotHeader, "a .tmp name"));
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // call has to come back with an error and not hang.
  ASSERT_EQ(::mkfifo((dir / "take-fifo.wav.tmp").c_str(), 0600), 0);
  EXPECT_EQ(recover::recover_inner(dir / "take-fifo.wav.tmp", "", "", std::nullopt).error(),
            RecoverError(K::Io, "not a regular file"));
  write_file(dir / "real", std::string(200, 'x'));
  // The link points at a regular file, so a check that followed links would let it through. The
  // link itself has to be refused.
  fs::create_symlink(dir / "real", dir / "take-ln.wav.tmp");
  auto l = recover::recover_inner(dir / "take-ln.wav.tmp", "", "", std::nullopt);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, K::Io);
  auto m = recover::recover_inner(dir / "take-missing.wav.tmp", "", "", std::nullopt);
  EXPECT_EQ(m.error().kind, K::Io);
}

TEST_F(Repair, VolumeIdentities) {
  EXPECT_EQ(recover::volume_identity(dir / "missing"), "");
  EXPECT_EQ(recover::volume_identity("/"), "boot");
  struct stat st{};
  // Needs a second mounted volume, so it is skipped where /dev/shm is missing or belongs to the
  // boot volume. There the identity is built from the device number.
  if (::stat("/dev/shm", &st) == 0 && !recover::on_boot_volume("/dev/shm")) {
    EXPECT_EQ(recover::volume_identity("/dev/shm"), "dev:" + std::to_string(static_cast<std::uint64_t>(st.st_dev)));
  }
}

// A writer killed at random points of a take: the header never claims more
// than reached the file, and repair keeps exactly what the rules say.
TEST_F(Repair, WritersKilledMidTakeLeaveRepairableFiles) {
  const std::string helper = std::string(QOR_HELPER_DIR) + "/qor_capture_helper_take_writer";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const fs::path tmp = dir / fmt::format("take-kill-{:03}.wav.tmp", round + 1);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // After fork() the child goes straight to exec. If that fails, _exit leaves without running
    // the test program's exit handlers a second time.
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execl(helper.c_str(), helper.c_str(), tmp.c_str(), kBoot.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[8] = {};
    // The parent has closed its write end, so a helper that dies early makes read() return 0 and
    // fails the round instead of blocking it.
    ASSERT_EQ(::read(out[0], buf, 6), 6);
    ASSERT_EQ(std::string(buf, 6), "ready\n");
    // From 2 ms in round 0 to 65 ms in round 7, to hit different stages of appending and
    // checkpointing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + 9 * round));
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(out[0]);
    ASSERT_TRUE(WIFSIGNALED(st));

    const std::uint64_t len = fs::file_size(tmp);
    const Bytes h = read_head(tmp, 80);
    ASSERT_EQ(h.size(), 80u);
    const std::uint64_t on_disk = len - 80;
    EXPECT_LE(le32(h, 76), on_disk) << "the 32-bit size never runs ahead of the data";
    EXPECT_LE(le64(h, 28), on_disk) << "nor does the 64-bit one";
    EXPECT_EQ(le32(h, 76) % 4, 0u);
    const std::uint64_t header_frames = le32(h, 76) / 4;
    // The helper has to checkpoint at least 1920 frames before it prints ready; otherwise a kill
    // this early could find a header with nothing in it.
    EXPECT_GE(header_frames, 480u * 4);

    // Odd rounds go through the trusted path and even ones through the header's count. Off the
    // boot volume every round is untrusted.
    const bool trusted = boot_here && round % 2 == 1;
    auto r = recover::recover_inner(tmp, file_text(tmp.string() + ".json"), trusted ? kBoot : "", std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->trusted, trusted);
    // Preallocated space reads as zeros past the data: whole frames of the
    // file's length are kept when trusted.
    EXPECT_EQ(r->frames, trusted ? on_disk / 4 : std::min(header_frames, on_disk / 4));
#ifdef QOR_HAVE_SNDFILE
    const Read s = sndfile_read(r->path, 0, static_cast<std::int64_t>(r->frames));
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_EQ(s.frames, static_cast<std::int64_t>(r->frames));
    // Only the frames the header counted are compared. A trusted repair may keep more, and those
    // can be preallocated zeros, not the pattern.
    const auto want = patterned(0, std::min<std::uint64_t>(r->frames, header_frames), 2);
    ASSERT_GE(s.samples.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), s.samples.begin())) << "the vouched-for audio is intact";
#endif
  }
}

}  // namespace
