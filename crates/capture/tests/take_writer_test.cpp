// The take writer: chunk names, boundaries cut exactly or late, future
// boundaries, the finaliser's backlog, stop padding, clock resets, folder
// refusals, and the journal entries of the chunks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "capture_fixture.hpp"
#include "qor_capture/finalizer.hpp"
#include "qor_capture/journal.hpp"
#include "qor_capture/take.hpp"

namespace {

using namespace capture_test;
using namespace qor_capture;
using namespace qor_capture::take;
namespace input = qor_graph::input;

// At this rate a block of 480 frames lasts exactly 10 ms, which is what feed() adds to the clock.
constexpr std::uint32_t kRate = 48000;

// Exact in 16-bit PCM.
float take_pattern(std::uint64_t frame, unsigned ch) {
  // The numerator runs from -1000 to 999, so no value reaches ±1, and a step of 1/1024 is 32 steps
  // of 16-bit PCM. Frame 0 on channel 0 gives -1000/1024, stored as -32000. The pattern repeats
  // every 2000 frames, so a shift by a multiple of that would go unnoticed.
  return static_cast<float>(static_cast<int>((frame * 7 + ch * 13) % 2000) - 1000) / 1024.0f;
}

// Host nanoseconds of a device sample time (the fixture's timebase is 1/1).
std::uint64_t ns_at(std::uint64_t sample) { return sample * 1'000'000'000ull / kRate; }

// Events in order, as the capture thread's outbox receives them.
struct Events {
  // The poster and the readers below hold this lock while they use `got`, since events can arrive
  // while a test is looking.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<Event, std::optional<inflight::Tell>>> got;

  // The returned function keeps a pointer to this object, so the Events must outlive the finaliser
  // that posts through it. In the fixture it does: the box is a member, the finaliser a local of
  // the test.
  EventPoster poster() {
    return [this](Event e, std::optional<inflight::Tell> t) {
      if (t) t->mark_handed_over();  // a client will be told later
      std::lock_guard l(m);
      got.emplace_back(std::move(e), std::move(t));
      cv.notify_all();
      // Every event is accepted, so these tests do not cover an outbox that refuses one.
      return true;
    };
  }
  // Copies the events of one kind in arrival order, so the caller can go through them without
  // holding the lock.
  template <class T>
  std::vector<T> all() {
    std::lock_guard l(m);
    std::vector<T> out;
    for (auto& [e, t] : got) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }
  // Events without a Tell are skipped, so the result does not line up by index with all().
  std::vector<inflight::Tell> tells() {
    std::lock_guard l(m);
    std::vector<inflight::Tell> out;
    for (auto& [e, t] : got) {
      if (t) out.push_back(*t);
    }
    return out;
  }
  bool wait_ended() {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] {
      for (auto& [e, t] : got) {
        if (std::holds_alternative<Ended>(e)) return true;
      }
      return false;
    });
  }
};

class TakeWriting : public ::testing::Test {
 protected:
  // A take cannot be opened on a journal until recovery is done for its generation; the last part
  // of OutputFolderRefusals shows the refusal.
  void SetUp() override { recovered(journal); }

  TempDir dir;
  // Declaration order matters from here: folder is built from dir, and journal from gate and
  // folder.
  fs::path folder = inflight::canonical(dir.path);
  inflight::GateRef gate = inflight::Gate::next();
  inflight::Journal journal = inflight::claim(gate, folder);
  Events box;
  cap::CaptureEnds ends = std::move(*cap::capture_rings(1 << 18, 2, 1024));
  // Starting at 1000 and not at 0 keeps device time apart from take position: frame 0 of the take
  // is sample 1000, so code that mixes the two up fails.
  std::uint64_t next_sample = 1000;  // the device's sample time of the next block
  std::uint64_t next_frame = 0;      // the take position of the next block's first frame
  // Moved on by hand in feed(), so the tests need no sleeping.
  Clock::time_point now = Clock::now();

  TakeOptions options(std::uint16_t channels = 2) {
    TakeOptions o;
    o.output_dir = folder;
    o.created = "20260101-120000";
    o.boot_session = "boot-1";
    o.rate = kRate;
    o.channels = channels;
    o.sample = wav::SampleFormat::Pcm16;
    // Must equal the first field of the stamps that block() pushes.
    o.take_id = 1;
    o.prealloc_step = 1 << 16;
    return o;
  }

  // A block of the pattern, stamped for take 1.
  void block(std::uint32_t frames, std::uint32_t flags = 0) {
    std::vector<float> s(2 * std::size_t{frames});
    for (std::uint32_t f = 0; f < frames; ++f) {
      for (unsigned c = 0; c < 2; ++c) s[2 * f + c] = take_pattern(next_frame + f, c);
    }
    ends.producer.write_interleaved(s.data(), frames);
    // Samples are published before their stamp is pushed, so a consumer that sees the stamp finds
    // its frames already in the ring.
    ends.producer.publish_written();
    // next_sample has not advanced yet, so both times in the stamp belong to the first frame of
    // the block.
    input::Stamp st{1, flags, next_sample, ns_at(next_sample), frames, 0};
    ASSERT_TRUE(ends.producer.push_stamp(st.pack()));
    next_sample += frames;
    next_frame += frames;
  }
  // `blocks` blocks of 480 frames, pumped after each.
  void feed(TakeWriter& w, unsigned blocks) {
    for (unsigned i = 0; i < blocks; ++i) {
      block(480);
      now += std::chrono::milliseconds(10);
      w.pump(ends.consumer, now);
    }
  }

  // Members are destroyed in reverse order, so the writer, which holds a handle from the
  // finaliser, goes first. Keep `fin` above `w`.
  struct Run {
    std::optional<Finalizer> fin;
    std::optional<TakeWriter> w;
  };
  Run open(TakeOptions o) {
    Run r;
    auto f = Finalizer::start(box.poster(), gate);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
    // has to return a Run.
    EXPECT_TRUE(f);
    r.fin.emplace(std::move(*f));
    auto w = TakeWriter::open_with(std::move(o), r.fin->handle(), journal);
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    if (w) r.w.emplace(std::move(*w));
    return r;
  }
  // The writer stops first, as that may still hand over its last chunk, and only then is the
  // finaliser finished. Tests read the events straight after this call and rely on all of them
  // having been posted.
  void stop(Run& r, std::optional<StopPoint> at = std::nullopt) {
    EXPECT_TRUE(r.w->stop(ends.consumer, now, at).empty());
    std::move(*r.fin).finish();
  }

  // The finished chunks' frames in order; each chunk checked against the pattern.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const Finished& f : box.all<Finished>()) {
      out.emplace_back(f.start_frame, f.end_frame);
#ifdef QOR_HAVE_SNDFILE
      // Without libsndfile only the frame ranges are compared, not the audio.
      const Read rd = sndfile_read(f.final_path);
      EXPECT_TRUE(rd.ok) << rd.error;
      EXPECT_EQ(static_cast<std::uint64_t>(rd.frames), f.end_frame - f.start_frame);
      for (std::size_t i = 0; i < rd.samples.size(); ++i) {
        const std::uint64_t frame = f.start_frame + i / 2;
        // Sample i of a stereo chunk is frame start + i / 2 on channel i % 2. Frames from
        // next_frame on were never fed, so they must be the silence that a stop point adds.
        const float want = frame < next_frame ? take_pattern(frame, static_cast<unsigned>(i % 2)) : 0.0f;
        if (rd.samples[i] != want) {
          ADD_FAILURE() << f.final_path << " differs at frame " << frame;
          break;
        }
      }
#endif
    }
    return out;
  }
};

TEST_F(TakeWriting, ChunkNamesAvoidTakenNamesAndTheirTemporaries) {
  const std::string stem = "take-20260101-120000-001";
  struct Case {
    std::vector<std::string> present;
    std::string want;
  };
  // A name counts as taken if either the file or its temporary exists. In the last case the plain
  // name is held by a .wav and -2 by another temporary, so -3 is the first free one.
  for (const Case& c : std::vector<Case>{{{}, stem + ".wav"},
                                         {{stem + ".wav"}, stem + "-2.wav"},
                                         {{stem + ".wav.tmp"}, stem + "-2.wav"},
                                         {{stem + ".wav", stem + "-2.wav.tmp"}, stem + "-3.wav"}}) {
    TempDir d;
    const fs::path f = inflight::canonical(d.path);
    for (const auto& p : c.present) write_file(f / p, std::string("x"));
    auto g = inflight::Gate::next();
    auto j = inflight::claim(g, f);
    recovered(j);
    auto o = options();
    o.output_dir = f;
    // An empty finaliser handle will do, since no chunk is closed in this test.
    auto w = TakeWriter::open_with(o, FinalizerHandle{}, j);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(std::vector<float>(8, 0.5f)));
    EXPECT_EQ(w->current_tmp(), f / (c.want + ".tmp"));
    EXPECT_TRUE(fs::exists(f / (c.want + ".tmp.json"))) << "the sidecar sits beside it";
    auto sc = journal::Sidecar::decode(file_text(f / (c.want + ".tmp.json")));
    ASSERT_TRUE(sc);
    // The sidecar's take id comes from the creation time alone. A -2 or -3 added to the file name
    // changes neither the id nor the chunk index.
    EXPECT_EQ(sc->take_id, "take-20260101-120000");
    EXPECT_EQ(sc->chunk_index, 1u);
    EXPECT_EQ(sc->bit_depth, 16u);
    EXPECT_EQ(sc->boot_session, "boot-1");
    // The newline in the search shows that an entry ends right after the temporary's name.
    EXPECT_NE(file_text(f / "takes-in-flight").find(c.want + ".tmp\n"), std::string::npos);
  }
}

TEST_F(TakeWriting, MarksWithoutHostTimeCloseAtTheCurrentPosition) {
  Run r = open(options());
  feed(*r.w, 10);
  // A time of -1 means none is known, so the cut falls where writing stands: 10 blocks of 480
  // frames, frame 4800. The second mark falls at the same place and must not make an empty chunk.
  r.w->mark(1, -1);
  r.w->mark(2, -1);  // no audio in between: only the next chunk's opening boundary
  feed(*r.w, 10);
  stop(r);
  EXPECT_EQ(chunks(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4800}, {4800, 9600}}));
  // This list hides the fs namespace until the end of the test.
  const auto fs = box.all<Finished>();
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].late_frames, 0u);
  EXPECT_EQ(fs[0].closing_boundary, kNoTime);
  EXPECT_EQ(fs[1].opening_boundary, kNoTime);
  EXPECT_TRUE(fs[1].last);
  EXPECT_TRUE(fs[1].bounds_unknown) << "stopped without a stop point";
  EXPECT_FALSE(fs[1].end_reason);
  ASSERT_EQ(box.all<Ended>().size(), 1u);
  EXPECT_FALSE(box.all<Ended>()[0].reason);
  ASSERT_TRUE(box.all<Ended>()[0].drift_ppm);
  // The stamps follow the nominal rate apart from rounding to whole nanoseconds, so the measured
  // drift is close to zero.
  EXPECT_NEAR(*box.all<Ended>()[0].drift_ppm, 0.0, 1.0);
}

TEST_F(TakeWriting, PastMarksAreCutExactlyWithinTheTailElseLate) {
  // The tail of 250 ms is 12000 frames. With 19200 written, a mark 4800 back cuts at 14400 with
  // nothing late. A mark 14400 back wanted frame 4800, which is out of reach, so the cut falls at
  // 19200 and is 14400 frames late.
  struct Case {
    std::uint64_t back_frames;  // how far behind the written position the mark lies
    std::uint64_t split;
    std::uint64_t late;
  };
  // 100 ms back is cut exactly; 300 ms back lies beyond the 250 ms tail.
  for (const Case& c : {Case{4800, 14400, 0}, Case{14400, 19200, 14400}}) {
    SCOPED_TRACE(c.back_frames);
    TempDir d;
    // Each case is a new take in a new folder. The frame and sample counters go back as well,
    // because chunks() expects the pattern to begin at the take's frame 0.
    folder = inflight::canonical(d.path);
    gate = inflight::Gate::next();
    journal = inflight::claim(gate, folder);
    recovered(journal);
    box.got.clear();
    next_frame = 0;
    next_sample = 1000;
    Run r = open(options());
    feed(*r.w, 40);  // 19200 frames
    const std::int64_t t = static_cast<std::int64_t>(ns_at(1000 + 19200 - c.back_frames));
    r.w->mark(1, t);
    feed(*r.w, 10);
    stop(r);
    EXPECT_EQ(chunks(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, c.split}, {c.split, 24000}}));
    const auto fs = box.all<Finished>();
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].late_frames, c.late);
    // Both chunks keep the time that was asked for, even when the cut came late; late_frames alone
    // tells the difference.
    EXPECT_EQ(fs[0].closing_boundary, t);
    EXPECT_EQ(fs[1].opening_boundary, t);
  }
}

TEST_F(TakeWriting, FutureMarksSplitExactlyWhenTheAudioArrives) {
  Run r = open(options());
  feed(*r.w, 2);
  // Only 960 frames are written, and the mark asks for frame 3000. That lies 120 frames into the
  // seventh block, which starts at 2880, so the split must fall inside a block.
  const std::int64_t t = static_cast<std::int64_t>(ns_at(1000 + 3000));
  r.w->mark(1, t);  // not captured yet: waits
  feed(*r.w, 10);
  stop(r);
  EXPECT_EQ(chunks(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3000}, {3000, 5760}}));
  EXPECT_EQ(box.all<Finished>()[0].late_frames, 0u);
}

TEST_F(TakeWriting, StopPointPadsTheLastChunkWithSilence) {
  Run r = open(options());
  feed(*r.w, 10);
  // Both points are device sample times. The audio ends at 1000 + 4800 and the stop lies one
  // second later, so 48000 frames of silence are added.
  stop(r, StopPoint{1000, 1000 + 4800 + kRate});
  EXPECT_EQ(chunks(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4800 + kRate}}));
  EXPECT_FALSE(box.all<Finished>()[0].bounds_unknown);
}

TEST_F(TakeWriting, AFullBacklogEndsTheTakeAndLeavesTheHeldChunk) {
  Run r = open(options());
  // The count is shared through the handle, so the writer sees this figure as if sixteen chunks
  // were really queued.
  r.fin->handle().backlog->store(16);  // sixteen finalisations still pending
  feed(*r.w, 4);
  r.w->mark(1, -1);
  feed(*r.w, 2);
  EXPECT_EQ(r.w->end_reason(), "diskTooSlow");
  r.fin->handle().backlog->store(0);
  stop(r);
  const auto left = box.all<Left>();
  ASSERT_EQ(left.size(), 1u);
  // The chunk closed by the mark is the last one: nothing is listed for the audio fed after it.
  EXPECT_EQ(left[0].chunk_index, 1u);
  EXPECT_TRUE(left[0].last);
  EXPECT_EQ(left[0].reason, "the finalize backlog is full (the disk is too slow): the .tmp is left for recovery");
  EXPECT_TRUE(fs::exists(left[0].tmp)) << "left for recovery";
  EXPECT_TRUE(fs::exists(sidecar_path(left[0].tmp)));
  EXPECT_TRUE(box.all<Finished>().empty());
  ASSERT_EQ(box.all<Ended>().size(), 1u);
  EXPECT_EQ(box.all<Ended>()[0].reason, "diskTooSlow");
}

TEST_F(TakeWriting, AClockResetEndsTheTake) {
  Run r = open(options());
  feed(*r.w, 3);
  // The device clock jumps by 100000 samples, about two seconds, while the take position stays.
  // The flag on the next block announces the break.
  next_sample += 100000;
  block(480, input::kDiscontinuity);
  r.w->pump(ends.consumer, now);
  EXPECT_EQ(r.w->end_reason(), "clockReset");
  const auto e = r.w->append(std::vector<float>(2, 0.0f));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "the take has ended");
  stop(r);
  ASSERT_EQ(box.all<Finished>().size(), 1u);
  EXPECT_EQ(box.all<Finished>()[0].end_reason, "clockReset");
  // Three blocks of 480 frames. The block after the jump is not part of the take.
  EXPECT_EQ(box.all<Finished>()[0].end_frame, 1440u);
  ASSERT_EQ(box.all<Ended>().size(), 1u);
  EXPECT_EQ(box.all<Ended>()[0].reason, "clockReset");
}

TEST_F(TakeWriting, OutputFolderRefusals) {
  write_file(folder / "a-file", std::string("x"));
  auto o = options();
  o.output_dir = folder / "a-file";
  auto e = TakeWriter::open_with(o, FinalizerHandle{}, journal);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "outputDir");
  EXPECT_EQ(e.error().kind, IoKind::NotADirectory);

  o = options();
  // The check returns a reason to refuse the folder, and DirRefused::of must give that same text
  // back from the error.
  o.folder_check = [](const Path&) { return std::optional<std::string>("outputDirNotWritable: read-only"); };
  e = TakeWriter::open_with(o, FinalizerHandle{}, journal);
  ASSERT_FALSE(e);
  EXPECT_EQ(DirRefused::of(e.error()), "outputDirNotWritable: read-only");

  // A first file that cannot be made refuses the take at its opening and
  // leaves nothing behind: here a folder name the journal cannot hold.
  const fs::path lined = folder / "two\nlines";
  fs::create_directories(lined);
  o = options();
  o.output_dir = lined;
  e = TakeWriter::open_with(o, FinalizerHandle{}, journal);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "a journal path is absolute, one line, a take-\u2026.wav.tmp");
  EXPECT_TRUE(fs::is_empty(lined));

  // Before recovery finished for this generation.
  auto g = inflight::Gate::next();
  // recovered() is not called for this journal on purpose. The claim also takes the folder over
  // from the fixture's journal, so this part stays last.
  auto j = inflight::claim(g, folder);
  e = TakeWriter::open_with(options(), FinalizerHandle{}, j);
  ASSERT_FALSE(e);
  EXPECT_TRUE(inflight::is_recovery_pending(e.error()));
}

TEST_F(TakeWriting, ATakeStoppedBeforeItsFirstAudioLeavesNothing) {
  Run r = open(options());
  const auto tmp = r.w->current_tmp();
  ASSERT_TRUE(tmp) << "the first chunk's file is made at the opening";
  EXPECT_TRUE(fs::exists(*tmp));
  stop(r);
  EXPECT_TRUE(box.all<Finished>().empty());
  EXPECT_TRUE(box.all<Left>().empty());
  // The end is reported even though there was no chunk to report, so a listener waiting for it is
  // not left hanging.
  ASSERT_EQ(box.all<Ended>().size(), 1u);
  EXPECT_FALSE(box.all<Ended>()[0].reason);
  EXPECT_FALSE(fs::exists(*tmp));
  EXPECT_FALSE(fs::exists(sidecar_path(*tmp)));
  EXPECT_EQ(file_text(folder / "takes-in-flight"), "");
}

TEST_F(TakeWriting, JournalEntriesStayUntilToldThenArePruned) {
  Run r = open(options());
  feed(*r.w, 4);
  r.w->mark(1, -1);
  feed(*r.w, 4);
  stop(r);
  const auto fs = box.all<Finished>();
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].final_path, folder / "take-20260101-120000-001.wav");
  EXPECT_EQ(fs[1].final_path, folder / "take-20260101-120000-002.wav");
  // Finishing the files does not remove their entries. They stay until each Tell is marked written
  // and the journal is pruned, while the sidecars are already gone by then.
  const std::string listed = file_text(folder / "takes-in-flight");
  EXPECT_NE(listed.find("-001.wav.tmp"), std::string::npos);
  EXPECT_NE(listed.find("-002.wav.tmp"), std::string::npos);
  for (const auto& t : box.tells()) t.written();
  for (const auto& f : fs) EXPECT_FALSE(fs::exists(sidecar_path(Path(f.final_path.string() + ".tmp"))));
  ASSERT_TRUE(inflight::journal_prune_told(journal));
  EXPECT_EQ(file_text(folder / "takes-in-flight"), "");
}

TEST_F(TakeWriting, ASupersededGenerationAbandonsTheTakeAndKeepsItsFiles) {
  Run r = open(options());
  feed(*r.w, 4);
  const auto tmp = r.w->current_tmp();
  ASSERT_TRUE(tmp);
  // Claiming the folder for a newer gate is enough to displace the running take; the new journal
  // is not needed. The writer notices at its next pump.
  auto newer = inflight::Gate::next();
  (void)inflight::claim(newer, folder);
  feed(*r.w, 1);
  EXPECT_EQ(r.w->end_reason(), "superseded");
  stop(r);
  EXPECT_TRUE(box.all<Finished>().empty());
  ASSERT_EQ(box.all<Ended>().size(), 1u);
  EXPECT_EQ(box.all<Ended>()[0].reason, "superseded");
  // File, sidecar and journal entry all stay, because the folder now belongs to the newer
  // generation and this one may no longer finish or delete anything there.
  EXPECT_TRUE(fs::exists(*tmp));
  EXPECT_TRUE(fs::exists(sidecar_path(*tmp)));
  EXPECT_NE(file_text(folder / "takes-in-flight").find(tmp->string()), std::string::npos);
}

}  // namespace
