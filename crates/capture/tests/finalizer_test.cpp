// The finaliser and hash threads: chunks finished in order under free final
// names, the acknowledgement that lets a journal entry go, superseded
// generations, retries, hashing and its shutdown, folder syncs and the poster.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "capture_fixture.hpp"
#include "qor_capture/finalizer.hpp"
#include "qor_capture/journal.hpp"
#include "qor_capture/sync.hpp"

namespace {

using namespace capture_test;
using namespace qor_capture;
using namespace qor_capture::take;

// The capture thread's outbox as the tests see it: every event in order,
// with its acknowledgement.
struct Outbox {
  // Guards got alone. hook and hand_over are read without it on the posting threads, so a test
  // sets both before it starts a finaliser.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<Event, std::optional<inflight::Tell>>> got;
  // Passed on to a client (the control thread fires the Tell later).
  bool hand_over = true;
  // Runs on the posting thread before its event is stored and while m is free. A hook that blocks
  // therefore keeps its own event out of got, yet other threads can still post.
  std::function<void(const Event&)> hook;

  // The closure holds a bare pointer to this Outbox, which must outlive every thread that posts, a
  // detached hash thread included. The Tell is marked as handed over before it is stored, so the
  // mark is set by the time the post returns true.
  EventPoster poster() {
    return [this](Event e, std::optional<inflight::Tell> t) {
      if (hook) hook(e);
      if (t && hand_over) t->mark_handed_over();
      std::lock_guard l(m);
      got.emplace_back(std::move(e), std::move(t));
      cv.notify_all();
      return true;
    };
  }
  // Copies the matching events out under the lock, so a test can go through them while another
  // thread is still posting.
  template <class T>
  std::vector<T> all() {
    std::lock_guard l(m);
    std::vector<T> out;
    for (auto& [e, t] : got) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }
  std::vector<inflight::Tell> tells() {
    std::lock_guard l(m);
    std::vector<inflight::Tell> out;
    for (auto& [e, t] : got) {
      if (t) out.push_back(*t);
    }
    return out;
  }
  // The kinds in order, hashes left out (they come from the other thread).
  std::string order() {
    // One letter per event: two finished chunks followed by the end of their take read "FFE". Any
    // other kind adds nothing.
    std::lock_guard l(m);
    std::string s;
    for (auto& [e, t] : got) {
      if (std::holds_alternative<Finished>(e)) s += 'F';
      if (std::holds_alternative<Left>(e)) s += 'L';
      if (std::holds_alternative<Ended>(e)) s += 'E';
    }
    return s;
  }
  // Counts events of every kind, not just one. After 20 seconds it returns without a word, so the
  // caller's next expectation has to catch the shortfall.
  void wait_for(std::size_t n) {
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return got.size() >= n; });
  }
};

class Finalise : public ::testing::Test {
 protected:
  // The journal refuses entries until its recovery has run, and chunk() adds one, so this has to
  // come first.
  void SetUp() override { recovered(journal); }
  // Failures armed through the seam live outside the fixture. Without the reset, unspent ones
  // would hit the next test.
  void TearDown() override { sync::seam::reset(); }

  // The order of these members matters: folder is built from dir, and journal from gate and
  // folder, and members are initialised in the order they are declared.
  TempDir dir;
  fs::path folder = inflight::canonical(dir.path);
  inflight::GateRef gate = inflight::Gate::next();
  inflight::Journal journal = inflight::claim(gate, folder);
  Outbox box;

  // Builds what the finaliser expects to receive: an open .wav.tmp holding audio, its sidecar
  // beside it and a journal entry whose told flag travels in the Chunk. Samples are interleaved
  // stereo, so 480 frames take 960 floats. The wanted name is the temporary one without its .tmp.
  std::unique_ptr<Chunk> chunk(const std::string& stem, std::uint32_t index, std::size_t frames) {
    const fs::path tmp = folder / (stem + ".wav.tmp");
    auto w = wav::WavWriter::create_logged(tmp, {48000, 2, wav::SampleFormat::Pcm16});
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->append(std::vector<float>(frames * 2, 0.25f)));
    journal::Sidecar sc;
    sc.take_id = "take-x";
    sc.created_at = "x";
    sc.bit_depth = 16;
    sc.boot_session = "b";
    sc.volume = "boot";
    sc.chunk_index = index;
    EXPECT_TRUE(journal::write_sidecar(sidecar_path(tmp), sc));
    auto told = inflight::journal_add(journal, tmp.string());
    EXPECT_TRUE(told);
    return std::make_unique<Chunk>(
        Chunk{std::move(*w), tmp, folder / (stem + ".wav"), sidecar_path(tmp), 0, kNoTime, journal, *told, index});
  }

  // Fills the job from the chunk before ownership moves into it; reading c after that move would
  // dereference null. For 960 frames at 48000 Hz the duration is 960 * 1000 / 48000 = 20 ms.
  static void send_finish(const FinalizerHandle& h, std::unique_ptr<Chunk> c, bool last = false) {
    Finish f;
    f.wanted = c->wanted;
    f.end_frame = c->writer.frames();
    f.duration_ms = static_cast<double>(f.end_frame) * 1000.0 / 48000;
    f.take_id = 7;
    f.chunk_index = c->chunk_index;
    f.rate = 48000;
    f.channels = 2;
    f.last = last;
    f.chunk = std::move(c);
    // Raised before the send: the finaliser may take the job at once, and its decrement must not
    // come before this increment on an unsigned count.
    h.backlog->fetch_add(1);
    ASSERT_TRUE(h.jobs.send(std::move(f)));
  }

  // Binds the finaliser to the fixture's gate, the same one that claimed the journal, so a later
  // claim by a newer gate supersedes both together.
  Finalizer start() {
    auto f = Finalizer::start(box.poster(), gate);
    EXPECT_TRUE(f);
    return std::move(*f);
  }
};

TEST_F(Finalise, ChunksFinishInOrderAndTheirEntriesGoOnceTold) {
  {
    Finalizer fin = start();
    FinalizerHandle h = fin.handle();
    send_finish(h, chunk("take-S-001", 1, 480));
    send_finish(h, chunk("take-S-002", 2, 960), true);
    // The end of the take goes through the same queue as the chunks, so it can't overtake them.
    // That is what the "FFE" below checks.
    ASSERT_TRUE(h.jobs.send(Relay{Ended{7, std::nullopt, 1.5}}));
    // Gives up this handle's sender before finish(); the handle itself stays for the look at
    // backlog.
    h.jobs.reset();
    std::move(fin).finish();
    EXPECT_EQ(h.backlog->load(), 0u);
  }
  EXPECT_EQ(box.order(), "FFE");
  const auto done = box.all<Finished>();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].final_path, folder / "take-S-001.wav");
  EXPECT_EQ(done[1].final_path, folder / "take-S-002.wav");
  EXPECT_EQ(done[1].end_frame, 960u);
  EXPECT_EQ(done[1].duration_ms, 20.0);
  EXPECT_TRUE(done[1].last);
  EXPECT_FALSE(fs::exists(folder / "take-S-001.wav.tmp"));
  // An 80-byte header, then 4 bytes a frame (two 16-bit samples): 80 + 960 * 4 = 3920.
  EXPECT_EQ(fs::file_size(folder / "take-S-002.wav"), 80u + 960 * 4);

  // Handed over: the sidecars stay until a client has been told.
  auto tells = box.tells();
  ASSERT_EQ(tells.size(), 2u);
  EXPECT_TRUE(fs::exists(folder / "take-S-001.wav.tmp.json"));
  // Firing the first Tell removes its sidecar and sets its told flag, but the journal line goes
  // only with the prune below. The second Tell is not fired, so its entry stays. That line has no
  // final name, because the wanted one was free.
  tells[0].written();
  EXPECT_FALSE(fs::exists(folder / "take-S-001.wav.tmp.json"));
  EXPECT_TRUE(tells[0].told()->load());
  ASSERT_TRUE(inflight::journal_prune_told(journal));
  EXPECT_EQ(file_text(folder / "takes-in-flight"), (folder / "take-S-002.wav.tmp").string() + "\n");

  // Every finished file hashed, as an independent tool hashes it.
  const auto hashes = box.all<Hashed>();
  ASSERT_EQ(hashes.size(), 2u);
  for (const auto& h : hashes) {
    const HashReceipt& r = h.receipt;
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.take_id, 7u);
    // sha256sum prints the 64 hex digits first and the file name after them, hence the substr.
    const Ran sum = run("sha256sum '" + r.path.string() + "'", false);
    EXPECT_EQ(sum.out.substr(0, 64), r.sha256);
    struct stat st{};
    ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
    // The receipt identifies the file as it stands under its final name, by inode and size as well
    // as by path.
    EXPECT_EQ(r.inode, st.st_ino);
    EXPECT_EQ(r.size, static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(r.frames, r.path.filename() == "take-S-001.wav" ? 480u : 960u);
  }
}

TEST_F(Finalise, AnOutcomeSentButNotHandedOverIsToldAtOnce) {
  // Nobody takes charge of the Tell here, so the finaliser must fire it itself. Otherwise the
  // sidecar and the journal entry would wait for an acknowledgement that never comes.
  box.hand_over = false;
  {
    Finalizer fin = start();
    send_finish(fin.handle(), chunk("take-T-001", 1, 10));
  }
  auto tells = box.tells();
  ASSERT_EQ(tells.size(), 1u);
  EXPECT_TRUE(tells[0].is_fired());
  EXPECT_TRUE(tells[0].told()->load());
  EXPECT_FALSE(fs::exists(folder / "take-T-001.wav.tmp.json"));
}

TEST_F(Finalise, ATakenNameIsJournaledBeforeTheLink) {
  // Occupies the wanted name with a foreign file. The finaliser must leave its content alone and
  // move on to the "-2" name.
  write_file(folder / "take-S-002.wav", std::string("unrelated"));
  {
    Finalizer fin = start();
    send_finish(fin.handle(), chunk("take-S-002", 2, 10));
  }
  const auto done = box.all<Finished>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].final_path, folder / "take-S-002-2.wav");
  EXPECT_EQ(file_text(folder / "take-S-002.wav"), "unrelated");
  // No Tell has been fired, so the entry is still listed, now with the name really used after a
  // NUL. The NUL is added as a char because a "\0" literal would append nothing.
  EXPECT_EQ(file_text(folder / "takes-in-flight"),
            (folder / "take-S-002.wav.tmp").string() + '\0' + (folder / "take-S-002-2.wav").string() + "\n");
}

TEST_F(Finalise, ASupersededGenerationLeavesEverythingForRecovery) {
  Finalizer fin = start();
  // Made before the newer claim: once the gate is closed, the journal would refuse this chunk's
  // entry.
  auto c = chunk("take-G-001", 1, 10);
  // The claim by a newer gate closes the fixture's gate. The finaliser started above still holds
  // that one and must now leave the temporary file and its sidecar as they are.
  inflight::claim(inflight::Gate::next(), folder);  // a newer capture thread
  ASSERT_TRUE(gate->closed());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  send_finish(fin.handle(), std::move(c));
  ASSERT_TRUE(fin.handle().jobs.send(SyncDir{folder, flag}));
  std::move(fin).finish();
  const auto left = box.all<Left>();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].reason, "superseded: a newer capture thread recovers it");
  EXPECT_EQ(left[0].tmp, folder / "take-G-001.wav.tmp");
  EXPECT_TRUE(fs::exists(folder / "take-G-001.wav.tmp"));
  EXPECT_TRUE(fs::exists(folder / "take-G-001.wav.tmp.json"));
  EXPECT_FALSE(fs::exists(folder / "take-G-001.wav"));
  EXPECT_TRUE(box.all<Hashed>().empty());
  // Even on the superseded path each use of the gate has to be given back; a count left above zero
  // would make the old generation look busy for good.
  EXPECT_EQ(gate->busy(), 0u);
}

TEST_F(Finalise, FailuresAreRetriedFourTimesThenLeft) {
  const std::string eio = qor_ffi::os::errno_text(EIO);
  struct Case {
    sync::seam::Flush flush;
    unsigned failures;
    bool finished;
  };
  const Case cases[] = {
      {sync::seam::Flush::Folder, 3, true},    // the fourth attempt succeeds
      {sync::seam::Flush::Folder, 4, false},   // no fifth
      {sync::seam::Flush::Barrier, 1, false},  // the writer's failure state: no retry can help
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // Each case needs its own stem because they share one folder. The increment comes after the
    // trace, so trace 0 belongs to take-R-001.
    const std::string stem = fmt::format("take-R-{:03}", ++n);
    box.got.clear();
    Finalizer fin = start();
    auto ch = chunk(stem, 1, 10);
    // Armed only after chunk() has done its own writes, so that these can't use up the failures
    // meant for the finaliser.
    sync::seam::fail_next(c.flush, EIO, c.failures);
    send_finish(fin.handle(), std::move(ch));
    // finish() comes before the reset, since the job runs on another thread. Resetting earlier
    // could disarm failures the finaliser has yet to meet.
    std::move(fin).finish();
    sync::seam::reset();
    EXPECT_EQ(box.order(), c.finished ? "F" : "L");
    if (!c.finished) {
      ASSERT_EQ(box.all<Left>().size(), 1u);
      EXPECT_EQ(box.all<Left>()[0].reason, eio);
    }
  }
}

TEST_F(Finalise, ShutdownReportsUnhashedFilesWithoutWaiting) {
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool release = false, hashing_blocked = false;
  // The hash thread is held inside its first report, so the rest queue up.
  box.hook = [&](const Event& e) {
    auto* h = std::get_if<Hashed>(&e);
    // Only a real hash blocks. Receipts with an error, such as those sent at shutdown, pass
    // straight through; if they waited for release too, shutdown() could not return before the
    // test sets it.
    if (!h || h->receipt.error) return;
    std::unique_lock l(gate_m);
    hashing_blocked = true;
    gate_cv.notify_all();
    gate_cv.wait(l, [&] { return release; });
  };
  Finalizer fin = start();
  {
    FinalizerHandle h = fin.handle();
    for (int i = 1; i <= 4; ++i) send_finish(h, chunk(fmt::format("take-H-{:03}", i), i, 100));
    std::unique_lock l(gate_m);
    // Waits until one hash is certain to be stuck, which makes the counts below exact.
    gate_cv.wait(l, [&] { return hashing_blocked; });
  }
  std::move(fin).shutdown();
  auto hashed = box.all<Hashed>();
  // Four files less the one held in the hook. The held receipt is missing because the hook runs
  // before its event is stored.
  ASSERT_EQ(hashed.size(), 3u);
  for (const auto& h : hashed) {
    EXPECT_EQ(h.receipt.error, "shutdown");
    EXPECT_EQ(h.receipt.sha256, "");
    EXPECT_EQ(h.receipt.size, 0u);
    // The frame count and take id come from the job, so they are known although the file was not
    // hashed. The size and digest stay empty.
    EXPECT_EQ(h.receipt.frames, 100u);
    EXPECT_EQ(h.receipt.take_id, 7u);
  }
  EXPECT_EQ(box.all<Finished>().size(), 4u);
  {
    std::lock_guard l(gate_m);
    release = true;
  }
  gate_cv.notify_all();
  // Four Finished and four Hashed events make eight. The last one arrives when the released hook
  // returns.
  box.wait_for(8);
  EXPECT_EQ(box.all<Hashed>().size(), 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the detached hash thread leave the hook
}

TEST_F(Finalise, AFileGoneBeforeHashingIsReportedReadFailed) {
  // Deletes the file inside the Finished post, so that the hash finds nothing to open. The receipt
  // still names the path and frames, but its inode stays 0.
  box.hook = [](const Event& e) {
    if (auto* f = std::get_if<Finished>(&e)) fs::remove(f->final_path);
  };
  {
    Finalizer fin = start();
    send_finish(fin.handle(), chunk("take-D-001", 1, 10));
  }
  const auto hashed = box.all<Hashed>();
  ASSERT_EQ(hashed.size(), 1u);
  EXPECT_EQ(hashed[0].receipt.error, "readFailed");
  EXPECT_EQ(hashed[0].receipt.path, folder / "take-D-001.wav");
  EXPECT_EQ(hashed[0].receipt.frames, 10u);
  EXPECT_EQ(hashed[0].receipt.inode, 0u);

  // With stop already set, even a three-byte file gives "interrupted" instead of a digest. The
  // same call succeeds once the flag is cleared.
  std::atomic<bool> stop{true};
  write_file(folder / "x", std::string("abc"));
  EXPECT_EQ(hash_receipt_until(folder / "x", 0, stop).error().message, "interrupted");
  stop = false;
  EXPECT_EQ(hash_receipt_until(folder / "x", 0, stop)->sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_receipt_until(folder / "missing", 0, stop).error().kind, IoKind::NotFound);
}

TEST_F(Finalise, FolderSyncFailuresMarkTheTake) {
  Finalizer fin = start();
  auto ok = std::make_shared<std::atomic<bool>>(false), bad = std::make_shared<std::atomic<bool>>(false);
  auto posted = fin.poster();
  ASSERT_TRUE(fin.handle().jobs.send(SyncDir{folder, ok}));
  // Armed by a closure in the finaliser's own queue, so it takes effect between the two syncs.
  // Armed from this thread, it could hit the first sync instead.
  ASSERT_TRUE(posted([&] { sync::seam::fail_next(sync::seam::Flush::Folder, EIO, 1); }));
  ASSERT_TRUE(fin.handle().jobs.send(SyncDir{folder, bad}));
  // finish() lets the queued jobs run to their end, so both flags are settled when they are read.
  std::move(fin).finish();
  EXPECT_FALSE(ok->load());
  EXPECT_TRUE(bad->load());
}

TEST_F(Finalise, ThePosterRunsClosuresOnTheFinaliserUntilItIsFinished) {
  Finalizer fin = start();
  auto post = fin.poster();
  std::thread::id ran_on;
  std::promise<void> ran;
  EXPECT_TRUE(post([&] {
    // A plain variable is enough: it is written before set_value(), and the test reads it only
    // after waiting on the future.
    ran_on = std::this_thread::get_id();
    ran.set_value();
  }));
  ran.get_future().wait();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  std::move(fin).finish();
  bool inline_run = false;
  // False says the finaliser did not take the closure, yet the closure has still run, on the
  // caller's thread. A caller must not run it again.
  EXPECT_FALSE(post([&] { inline_run = true; }));
  EXPECT_TRUE(inline_run) << "a finished finaliser runs the closure at once, here";
}

}  // namespace
