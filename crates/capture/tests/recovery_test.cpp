// Recovery of interrupted takes: what each journal entry's files say
// happened, bad and unreadable journals, busy and idle generations, failures
// inside the run, and takes cut short by a killed capture process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include <fmt/core.h>

#include "capture_fixture.hpp"
#include "qor_capture/journal.hpp"
#include "qor_capture/recovery.hpp"
#include "qor_capture/thread.hpp"

namespace {

using namespace capture_test;
using namespace qor_capture;
using namespace qor_capture::inflight;

// Plays the receiving side of recovery: it stores each outcome with its Tell and lets a test
// decide when, or whether, the client is told. Setting `accept` to false acts as a receiver that
// takes nothing. The function from emit() holds a pointer to this object, which must outlive it.
struct Emitted {
  std::vector<std::pair<RecoveryOutcome, std::optional<Tell>>> got;
  bool accept = true;
  Emit emit() {
    return [this](RecoveryOutcome o, std::optional<Tell> t) {
      // Marking comes before the move into `got`, while `t` still holds the Tell. An outcome
      // refused here stays unmarked, and the next run judges its entry again.
      if (t && accept) t->mark_handed_over();  // the control thread fires it later
      got.emplace_back(std::move(o), std::move(t));
      return accept;
    };
  }
  // "kind:detail" per outcome.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& [o, t] : got) {
      out.push_back(std::visit(
          [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, outcome::Recovered>)
              return "recovered:" + x.take->take.path.filename().string();
            if constexpr (std::is_same_v<T, outcome::Unrecoverable>) return "unrecoverable:" + x.why;
            if constexpr (std::is_same_v<T, outcome::Lost>) return "lost:" + x.path.filename().string();
            if constexpr (std::is_same_v<T, outcome::Unreachable>) return "unreachable:" + x.why;
            if constexpr (std::is_same_v<T, outcome::JournalUnreadable>) return "unreadable:" + x.why;
            if constexpr (std::is_same_v<T, outcome::JournalBadLine>) return "badLine:" + x.line;
            if constexpr (std::is_same_v<T, outcome::RecoveryFailed>) return "failed:" + x.why;
          },
          o));
    }
    return out;
  }
  // written() says the outcome has reached a client. That releases the sidecar, after which the
  // journal entry can be pruned. Outcomes without a Tell are passed over.
  void tell_all() {
    for (auto& [o, t] : got) {
      if (t) t->written();
    }
  }
};

// Members are initialised in the order declared: the journal is claimed with the gate and the
// folder, which needs `dir`. A test that wants a new generation must replace both `gate` and
// `journal`, or accepts() would go on asking the old one.
class Recovery : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path folder = inflight::canonical(dir.path);
  GateRef gate = Gate::next();
  Journal journal = claim(gate, folder);
  Emitted out;

  // `poll` returning true lets the run go on. The session "boot-1" is the one that take() writes
  // into its sidecars.
  void run(const Poll& poll = [] { return true; }) { recover_with(folder, gate, "boot-1", out.emit(), poll); }
  bool accepts() { return ready(journal).has_value(); }

  // A temporary take file of `frames` frames with its sidecar, checkpointed.
  fs::path take(const std::string& stem, std::size_t frames, bool sidecar = true) {
    const fs::path tmp = folder / (stem + ".wav.tmp");
    auto w = wav::WavWriter::create_logged(tmp, {48000, 2, wav::SampleFormat::Pcm16});
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->append(std::vector<float>(frames * 2, 0.25f)));
    EXPECT_TRUE(w->checkpoint());
    if (sidecar) {
      // Rate and channels keep their defaults, which have to match the 48000 Hz stereo file above,
      // since repair refuses a sidecar that disagrees with its header. The volume is read from the
      // real folder, so the sidecar is right wherever the temporary directory lies.
      journal::Sidecar sc;
      sc.take_id = "take-x";
      sc.created_at = "x";
      sc.bit_depth = 16;
      sc.boot_session = "boot-1";
      sc.volume = recover::volume_identity(folder);
      sc.chunk_index = 3;
      EXPECT_TRUE(journal::write_sidecar(take::sidecar_path(tmp), sc));
    }
    return tmp;
  }
  // Replaces the whole journal, one path to a line. Going round journal_add lets a test put in
  // lines that would not come from a capture thread.
  void list(const std::string& text) { write_file(folder / "takes-in-flight", text); }
};

TEST_F(Recovery, AMissingOrEmptyJournalFinishesQuietly) {
  // A fresh generation refuses takes until recovery has finished, even if there is nothing to
  // recover.
  EXPECT_FALSE(accepts());
  run();
  EXPECT_TRUE(out.got.empty());
  EXPECT_TRUE(accepts());
}

TEST_F(Recovery, EachEntryIsJudgedByWhatItsFilesSay) {
  const fs::path present = take("take-a-001", 4800);
  const fs::path bare = take("take-b-001", 480, false);
  // Linked before the crash, outcome not told: the final file and its sidecar remain.
  const fs::path linked = take("take-c-001", 960);
  // The sidecar stays under the temporary's name. That leftover is the sign that the outcome was
  // not told, and it is what separates this take from take-d below, which has none.
  fs::rename(linked, folder / "take-c-001.wav");
  // Linked and told: only the final file remains.
  const fs::path done = take("take-d-001", 960, false);
  fs::rename(done, folder / "take-d-001.wav");
  const fs::path gone = folder / "take-e-001.wav.tmp";
  list(fmt::format("{}\n{}\n{}\n{}\n{}\nrelative/take-f-001.wav.tmp\n", present.string(), bare.string(),
                   linked.string(), done.string(), gone.string()));
  run();
  // The bad line comes first although it was listed last, and the other outcomes follow the order
  // of the journal. take-d gives no outcome at all: a final file with no sidecar is a finished
  // matter.
  EXPECT_EQ(out.kinds(), (std::vector<std::string>{"badLine:relative/take-f-001.wav.tmp", "recovered:take-a-001.wav",
                                                   "recovered:take-b-001.wav", "recovered:take-c-001.wav",
                                                   "lost:take-e-001.wav.tmp"}));
  // Index 1, because the bad line holds 0. The chunk number comes from the sidecar, and the 64
  // characters of the hash are SHA-256 in hex.
  const auto& a = std::get<outcome::Recovered>(out.got[1].first).take;
  EXPECT_EQ(a->take.frames, 4800u);
  EXPECT_EQ(a->take.chunk_index, 3u);
  EXPECT_EQ(a->hash.sha256.size(), 64u);
  EXPECT_EQ(a->hash.frames, 4800u);
  EXPECT_TRUE(fs::exists(take::sidecar_path(bare))) << "an empty sidecar marks the outcome as untold";
  EXPECT_EQ(std::get<outcome::Recovered>(out.got[2].first).take->take.frames, 480u);
  const auto& c = std::get<outcome::Recovered>(out.got[3].first).take;
  // Nothing is repaired here: the final file was in place, so the result takes its 960 frames from
  // the file and its chunk number from the sidecar left behind.
  EXPECT_TRUE(c->take.already_final);
  EXPECT_EQ(c->take.frames, 960u);
  EXPECT_EQ(c->take.chunk_index, 3u);
  EXPECT_TRUE(accepts());
  // The bad line and the complete entry are gone; the others wait for their tells.
  std::string left = file_text(folder / "takes-in-flight");
  EXPECT_EQ(left.find("relative"), std::string::npos);
  EXPECT_EQ(left.find("take-d-001"), std::string::npos);
  EXPECT_NE(left.find("take-a-001"), std::string::npos);

  // Tells go first and pruning second. While a sidecar exists its entry still stands for an
  // outcome nobody has heard, so pruning earlier would leave entries in the journal.
  out.tell_all();
  EXPECT_FALSE(fs::exists(take::sidecar_path(present)));
  EXPECT_FALSE(fs::exists(take::sidecar_path(linked)));
  ASSERT_TRUE(journal_prune_told(journal));
  EXPECT_EQ(file_text(folder / "takes-in-flight"), "");
}

TEST_F(Recovery, AnOutcomeThatWasNotHandedOverIsJudgedAgain) {
  list(folder.string() + "/take-e-001.wav.tmp\nrelative.wav.tmp\n");
  out.accept = false;
  run();
  EXPECT_EQ(out.got.size(), 2u);
  // Clearing drops the outcomes along with their unmarked Tells. The second run gives the same two
  // again, so a refused bad line stays in the journal as well.
  out.got.clear();
  out.accept = true;
  run();
  EXPECT_EQ(out.kinds(), (std::vector<std::string>{"badLine:relative.wav.tmp", "lost:take-e-001.wav.tmp"}));
}

TEST_F(Recovery, GenerationsThatStillHoldTheirEntries) {
  const fs::path tmp = take("take-a-001", 480);
  // An older capture thread listed it and timed out inside a system call.
  auto older = Gate::next();
  auto their = claim(older, folder);
  // The older generation must have finished its own recovery before it may list a take, just like
  // a live capture thread.
  recovered(their);
  ASSERT_TRUE(journal_add(their, tmp.string()));
  gate = Gate::next();
  journal = claim(gate, folder);
  // enter() makes the older gate busy, as a thread stuck in a system call would be. Its file might
  // still be written to, so the new generation reports the entry as unreachable and leaves the
  // repair alone, yet goes on to accept new takes.
  older->enter();
  run();
  EXPECT_EQ(out.kinds(), (std::vector<std::string>{"unreachable:" + std::string(kBusyGeneration)}));
  EXPECT_TRUE(accepts());
  // Once it has let go, the next generation adopts the entry.
  older->leave();
  out.got.clear();
  // The generation that reported the entry as unreachable does not try it again in this test; a
  // later one, claimed after leave(), adopts it and repairs the file.
  gate = Gate::next();
  journal = claim(gate, folder);
  run();
  EXPECT_EQ(out.kinds(), (std::vector<std::string>{"recovered:take-a-001.wav"}));
}

TEST_F(Recovery, UnreadableJournalsKeepRefusingTakes) {
  // A directory under the journal's name exists but cannot be read as text. Accepting takes now
  // could lose track of those already listed, so accepts() stays false until a run has read the
  // journal or found it missing.
  fs::create_directory(folder / "takes-in-flight");
  run();
  ASSERT_EQ(out.got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<outcome::JournalUnreadable>(out.got[0].first));
  EXPECT_FALSE(accepts());
  fs::remove(folder / "takes-in-flight");
  out.got.clear();
  run();
  EXPECT_TRUE(out.got.empty());
  EXPECT_TRUE(accepts());
}

TEST_F(Recovery, AFailureInsideTheRunIsReportedAndTakesAreAccepted) {
  list(folder.string() + "/take-e-001.wav.tmp\n");
  bool thrown = false;
  recover_with(
      folder, gate, "boot-1",
      [&](RecoveryOutcome o, std::optional<Tell> t) {
        // The flag is set before the throw, so the second call, which carries the failure report,
        // gets through. The exception stands for any error inside the run: the entry's own outcome
        // is lost this time, but takes are accepted, unlike with an unreadable journal.
        if (!thrown) {
          thrown = true;
          throw std::runtime_error("boom");
        }
        return out.emit()(std::move(o), std::move(t));
      },
      [] { return true; });
  EXPECT_EQ(out.kinds(), (std::vector<std::string>{"failed:boom"}));
  EXPECT_TRUE(accepts());
}

TEST_F(Recovery, AStoppedRunDoesNotFinish) {
  list(folder.string() + "/take-e-001.wav.tmp\n");
  // A poll of false ends the run before the entry is judged. Since the journal has not been worked
  // through, the generation must not count as ready.
  run([] { return false; });
  EXPECT_TRUE(out.got.empty());
  EXPECT_FALSE(accepts());
}

// A folder directly under the volumes root that has the root's own device number is a mount point
// with no disk on it. A different number means a mounted disk, an unknown one proves nothing, and
// deeper or unrelated folders are not judged. The device lookup is passed in, so no real volume is
// needed.
TEST(RecoveryVolumes, EmptyMountPointsUnderTheVolumesRoot) {
  struct Case {
    std::string folder;
    std::optional<std::uint64_t> dev_folder, dev_root;
    bool unmounted;
  };
  for (const Case& c : {Case{"/Volumes/Disk", 1, 1, true}, Case{"/Volumes/Disk", 2, 1, false},
                        Case{"/Volumes/Disk", std::nullopt, 1, false}, Case{"/Volumes/Disk/sub", 1, 1, false},
                        Case{"/Other/Disk", 1, 1, false}}) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(unmounted_volume_root_with(c.folder, "/Volumes",
                                         [&](const Path& p) { return p == "/Volumes" ? c.dev_root : c.dev_folder; }),
              c.unmounted);
  }
}

TEST(RecoveryEntryState, PresentAbsentAndUnknown) {
  TempDir d;
  write_file(d / "here.wav.tmp", std::string("x"));
  EXPECT_EQ(entry_state(d / "here.wav.tmp").kind, EntryState::Kind::Present);
  EXPECT_EQ(entry_state(d / "gone.wav.tmp").kind, EntryState::Kind::Absent);
  // A missing file counts as Absent only if its directory can be looked at. With the directory
  // gone too, the disk may merely be away, and calling the take lost would be wrong.
  const EntryState s = entry_state(d / "no-such-folder" / "gone.wav.tmp");
  EXPECT_EQ(s.kind, EntryState::Kind::Unknown);
  EXPECT_TRUE(s.why.starts_with("its directory: ")) << s.why;
}

// ------------------------------------------------------------------ the capture thread

namespace cap = qor_ffi::handoff::capture;
namespace th = qor_capture::thread;

// Tries `f` every 2 ms up to the limit, then once more, for a condition that came true during the
// last sleep or on a slow machine. `f` runs many times, so it may have effects, such as draining
// replies, but must stand being repeated.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

// Holds the producer end of the rings and plays the audio side, while the capture thread owns the
// consumer end. `replies` collects what drain() receives until a test clears it, so counts run
// from the last clear. `sample` is the running frame position, carried on from take to take.
class Capture : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path folder = inflight::canonical(dir.path);
  cap::CaptureEnds ends = std::move(*cap::capture_rings(1 << 14, 2, 256));
  std::vector<th::Reply> replies;
  std::uint64_t sample = 0;

  // Moves the consumer out of `ends`, so this can be called once per test. Starting a further
  // thread takes the consumer handed back by join(), or new rings.
  th::CaptureThread spawn() {
    auto t = th::spawn_deferred(std::move(ends.consumer), folder, "boot-1");
    EXPECT_TRUE(t);
    return std::move(*t);
  }
  // Counts a reply also when it comes wrapped in Told, which is how outcomes that wait for a
  // client arrive. The inner look is limited to Event and Recovery at compile time, because
  // std::holds_alternative does not compile for a type the variant lacks.
  template <class T>
  std::size_t count() const {
    return static_cast<std::size_t>(std::count_if(replies.begin(), replies.end(), [](const th::Reply& r) {
      if (std::holds_alternative<T>(r)) return true;
      if constexpr (std::is_same_v<T, th::reply::Event> || std::is_same_v<T, th::reply::Recovery>) {
        if (const auto* t = std::get_if<th::reply::Told>(&r)) return std::holds_alternative<T>(t->reply);
      }
      return false;
    }));
  }
  template <class E>
  std::vector<E> events() const {
    std::vector<E> out;
    for (const auto& r : replies) {
      const th::reply::Event* e = std::get_if<th::reply::Event>(&r);
      // For a Told reply this replaces the null from the line above with the event inside it, or
      // with null again if it carries a recovery outcome.
      if (const auto* t = std::get_if<th::reply::Told>(&r)) e = std::get_if<th::reply::Event>(&t->reply);
      if (e) {
        if (const auto* x = std::get_if<E>(&e->event)) out.push_back(*x);
      }
    }
    return out;
  }
  void drain(th::CaptureThread& t) {
    while (auto r = t.try_recv()) replies.push_back(std::move(*r));
  }
  // Drains before testing the condition, so `f` can look at `replies` alone. Replies stay stored
  // after the wait, whether it succeeds or runs out of time.
  bool wait_for(th::CaptureThread& t, const std::function<bool()>& f) {
    return eventually([&] {
      drain(t);
      return f();
    });
  }
  // `created` becomes part of the file name: id 1 gives "t1" and the file take-t1-001.wav.tmp. The
  // preallocation step is 65536.
  take::TakeOptions options(take::TakeId id) {
    take::TakeOptions o;
    o.output_dir = folder;
    o.created = fmt::format("t{}", id);
    o.rate = 48000;
    o.channels = 2;
    o.sample = wav::SampleFormat::Pcm16;
    o.take_id = id;
    o.prealloc_step = 1 << 16;
    return o;
  }
  // Blocks of take `id`, waiting for room.
  void blocks(std::uint32_t id, unsigned n) {
    std::vector<float> s(2 * 480, 0.5f);
    for (unsigned i = 0; i < n; ++i) {
      // The audio is written and published before its stamp is pushed, so the thread cannot meet a
      // stamp for frames that are not there yet. A failed ASSERT in here leaves this helper, not
      // the calling test.
      ASSERT_TRUE(eventually([&] { return ends.producer.has_room(480); }));
      ends.producer.write_interleaved(s.data(), 480);
      ends.producer.publish_written();
      qor_graph::input::Stamp st{id, 0, sample, sample * 20833, 480, 0};
      ASSERT_TRUE(eventually([&] { return ends.producer.push_stamp(st.pack()); }));
      sample += 480;
    }
  }
};

TEST_F(Capture, TakesAreOpenedMarkedStoppedAndToldOnce) {
  th::CaptureThread t = spawn();
  ASSERT_TRUE(wait_for(t, [&] { return count<th::reply::RecoveryDone>() == 1; }));
  // Nothing is open: the rings are drained all the same, far past their size.
  blocks(1, 200);
  EXPECT_EQ(t.send(th::command::OpenTake{options(3), 3}), qor_ffi::chan::SendResult::Sent);
  ASSERT_TRUE(wait_for(t, [&] { return count<th::reply::Opened>() == 1; }));
  // Works because the wait ends on the drain that brought in Opened, with no later reply expected
  // while nothing has been fed to the take.
  EXPECT_FALSE(std::get<th::reply::Opened>(replies.back()).error);
  blocks(3, 10);
  // A mark without a host time cuts at what has been written when it is handled.
  ASSERT_TRUE(eventually([&] { return ends.producer.shared()->read_pos() == sample; }));
  // The wait above makes sure all 10 blocks have been read, so the cut falls after them. Blocks
  // still in the ring would end up in the next chunk.
  ASSERT_EQ(t.send(th::command::Mark{1, -1}), qor_ffi::chan::SendResult::Sent);
  blocks(3, 10);
  ASSERT_TRUE(wait_for(t, [&] { return events<take::Finished>().size() == 1; }));
  // A second open stops the first take.
  EXPECT_EQ(t.send(th::command::OpenTake{options(5), 5}), qor_ffi::chan::SendResult::Sent);
  ASSERT_TRUE(wait_for(t, [&] { return count<th::reply::Opened>() == 2; }));
  blocks(5, 4);
  ASSERT_TRUE(eventually([&] { return ends.producer.shared()->read_pos() == sample; }));
  EXPECT_EQ(t.send(th::command::StopTake{}), qor_ffi::chan::SendResult::Sent);
  // Take 3 gives two chunks, one cut by the mark and one closed when take 5 opens, and take 5
  // gives one: three Finished in all, but two Ended.
  ASSERT_TRUE(wait_for(t, [&] { return events<take::Ended>().size() == 2 && events<take::Finished>().size() == 3; }));
  EXPECT_EQ(count<th::reply::Told>(), 3u) << "each finished chunk waits for a client";
  for (auto& r : replies) {
    if (auto* told = std::get_if<th::reply::Told>(&r)) told->tell.written();
  }
  // The clean-up runs on the finaliser thread.
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : events<take::Finished>()) {
      if (fs::exists(take::sidecar_path(Path(f.final_path.string() + ".tmp")))) return false;
    }
    return true;
  }));
  // join() gives the consumer back, so the next generation can go on with the same rings. Told
  // outcomes have had their sidecars removed by now, which is why that generation must stay
  // silent.
  auto joined = std::move(t).join(std::chrono::seconds(5));
  EXPECT_TRUE(joined.consumer);
  // The next generation finds nothing to report.
  auto again = th::spawn_deferred(std::move(*joined.consumer), folder, "boot-1");
  ASSERT_TRUE(again);
  replies.clear();
  ASSERT_TRUE(wait_for(*again, [&] { return count<th::reply::RecoveryDone>() == 1; }));
  EXPECT_EQ(count<th::reply::Recovery>(), 0u);
  (void)std::move(*again).join(std::chrono::seconds(5));
}

TEST_F(Capture, ANewGenerationRecoversTheTakeOfAnAbandonedOne) {
  th::CaptureThread first = spawn();
  ASSERT_TRUE(wait_for(first, [&] { return count<th::reply::RecoveryDone>() == 1; }));
  ASSERT_EQ(first.send(th::command::OpenTake{options(1), 1}), qor_ffi::chan::SendResult::Sent);
  ASSERT_TRUE(wait_for(first, [&] { return count<th::reply::Opened>() == 1; }));
  blocks(1, 20);
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    // On failure the overload with an error code returns the largest std::uintmax_t, which is more
    // than 80, so the size alone would pass for a file that does not exist yet.
    return fs::file_size(folder / "take-t1-001.wav.tmp", ec) > 80 && !ec;
  }));
  // Taken before the thread is moved from. The gate is the one way left to see when the abandoned
  // thread has stopped working.
  const GateRef old = first.gate();
  (void)std::move(first).abandon();
  // Past its last turn the abandoned thread touches no take file.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return old->busy() == 0; }));
  // The old consumer went with the abandoned thread, so the second one needs rings of its own.
  // Both share the folder and therefore the journal, where the first thread's entry is still
  // listed.
  auto rings = cap::capture_rings(1 << 14, 2, 256);
  auto second = th::spawn_deferred(std::move(rings->consumer), folder, "boot-1");
  ASSERT_TRUE(second);
  replies.clear();
  ASSERT_TRUE(wait_for(*second, [&] { return count<th::reply::RecoveryDone>() == 1; }));
  ASSERT_EQ(count<th::reply::Told>(), 1u);
  const auto& told = std::get<th::reply::Told>(replies.front());
  const auto& rec = std::get<th::reply::Recovery>(told.reply);
  ASSERT_TRUE(std::holds_alternative<outcome::Recovered>(rec.outcome))
      << "the abandoned generation's entry is adopted once it is idle";
  EXPECT_EQ(std::get<outcome::Recovered>(rec.outcome).take->take.path, folder / "take-t1-001.wav");
  (void)std::move(*second).join(std::chrono::seconds(5));
}

TEST_F(Capture, AbandonReturnsAtOnceAndLateRepliesAreDropped) {
  th::CaptureThread t = spawn();
  ASSERT_TRUE(wait_for(t, [&] { return count<th::reply::RecoveryDone>() == 1; }));
  ASSERT_EQ(t.send(th::command::OpenTake{options(1), 1}), qor_ffi::chan::SendResult::Sent);
  auto left = std::move(t).abandon();
  // Whatever arrived before the abandon is handed back; nothing after.
  EXPECT_LE(left.size(), 1u);
}

// A capture process killed mid-take: the next process recovers the take once.
TEST_F(Capture, ATakeOfAKilledProcessIsRecoveredAndReportedOnce) {
  // The journal and the takes lie in separate folders, so recovery has to find the file by the
  // path in the journal and not by looking beside it.
  const fs::path journal_dir = folder / "machine";
  const fs::path takes = folder / "takes";
  fs::create_directories(journal_dir);
  fs::create_directories(takes);
  int pipe_fd[2];
  ASSERT_EQ(::pipe(pipe_fd), 0);
  const std::string helper = std::string(QOR_HELPER_DIR) + "/qor_capture_helper_capture_take";
  const pid_t pid = ::fork();
  // As with the other helper, the child only redirects its output and calls exec. The parent
  // closes its own write end, so a helper that fails to start ends the read below instead of
  // leaving it waiting.
  if (pid == 0) {
    ::dup2(pipe_fd[1], 1);
    ::execl(helper.c_str(), helper.c_str(), journal_dir.c_str(), takes.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipe_fd[1]);
  char buf[8] = {};
  // Ready once a checkpoint has made more than a second durable.
  ASSERT_EQ(::read(pipe_fd[0], buf, 6), 6) << "the helper never got ready";
  ::close(pipe_fd[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const fs::path tmp = takes / "take-kill-001.wav.tmp";
  ASSERT_TRUE(fs::exists(tmp));

  auto t = th::spawn_deferred(std::move(ends.consumer), journal_dir, "boot-kill");
  ASSERT_TRUE(t);
  ASSERT_TRUE(wait_for(*t, [&] { return count<th::reply::RecoveryDone>() == 1; }));
  ASSERT_EQ(count<th::reply::Told>(), 1u);
  auto& told = std::get<th::reply::Told>(replies.front());
  const auto& rec = std::get<th::reply::Recovery>(told.reply);
  ASSERT_TRUE(std::holds_alternative<outcome::Recovered>(rec.outcome));
  const auto& r = std::get<outcome::Recovered>(rec.outcome).take;
  EXPECT_EQ(r->take.path, takes / "take-kill-001.wav");
  // 48000 frames are one second at 48 kHz, the least that the helper has made durable before it
  // reports ready.
  EXPECT_GE(r->take.frames, 48000u);
#ifdef QOR_HAVE_SNDFILE
  const Read rd = sndfile_read(r->take.path);
  ASSERT_TRUE(rd.ok) << rd.error;
  EXPECT_EQ(static_cast<std::uint64_t>(rd.frames), r->take.frames);
  for (std::size_t i = 0; i < rd.samples.size(); ++i) {
    const std::uint64_t f = i / 2;
    // The helper's own signal, worked out again from the position: sample i of the interleaved
    // stereo is frame i / 2, channel i % 2. Comparing with != is exact because the values are
    // multiples of 1/1024. The loop stops at the first difference, as one shift would otherwise
    // report thousands.
    const float want = static_cast<float>(static_cast<int>((f * 7 + (i % 2) * 13) % 2000) - 1000) / 1024.0f;
    if (rd.samples[i] != want) {
      ADD_FAILURE() << "frame " << f << " differs";
      break;
    }
  }
#endif
  // This stands for the client having the outcome. The sidecar is removed on another thread, hence
  // the wait; joining and starting again before that could get the take reported twice.
  told.tell.written();
  ASSERT_TRUE(eventually([&] { return !fs::exists(take::sidecar_path(tmp)); }));
  auto joined = std::move(*t).join(std::chrono::seconds(5));
  ASSERT_TRUE(joined.consumer);
  replies.clear();
  auto again = th::spawn_deferred(std::move(*joined.consumer), journal_dir, "boot-kill");
  ASSERT_TRUE(again);
  ASSERT_TRUE(wait_for(*again, [&] { return count<th::reply::RecoveryDone>() == 1; }));
  EXPECT_EQ(count<th::reply::Recovery>(), 0u) << "reported once";
  // The new generation has also dropped the finished entry, so the journal ends up empty and not
  // merely silent.
  EXPECT_EQ(file_text(journal_dir / "takes-in-flight"), "");
  (void)std::move(*again).join(std::chrono::seconds(5));
}

}  // namespace
