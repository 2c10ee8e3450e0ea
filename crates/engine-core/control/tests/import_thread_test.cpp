// The import thread driven directly: copies, reuses through the index,
// refusals, joined jobs, cancels and deadlines; and the index file itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "audio_bytes.hpp"
#include "qor_engine_core/import/import.hpp"
#include "qor_engine_core/import/park.hpp"
#include "qor_package/hash.hpp"
#include "qor_wire/server.hpp"

namespace import_thread_test {

namespace imp = qor_engine_core::import;
namespace fs = std::filesystem;
using Kind = imp::Fail::Kind;
using namespace std::chrono_literals;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A scratch folder with an empty package inside. The process id and a random number keep test
// processes that run side by side apart. Declare it before the import thread in a test: locals are
// destroyed in reverse order, so the thread is joined before its folder is deleted.
struct Dir {
  Dir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("qor-import-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    // Creates the audio folder but no .cache, so the staging folder has to come from the import
    // thread itself.
    fs::create_directories(path / "song.qorproject" / "audio");
  }
  ~Dir() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path pkg() const { return path / "song.qorproject"; }
  fs::path path;
};

// Lists whatever lies in the staging folder, under any name. If the folder does not exist yet, the
// error code overload yields an empty range, so "no parts" also holds before the first copy.
std::vector<fs::path> parts_of(const fs::path& pkg) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(pkg / ".cache" / "tmp", ec)) out.push_back(e.path());
  return out;
}

/// One import thread with its reports collected.
class Thread {
 public:
  // The importer is built and run on the worker thread, and it lives as long as run() does. The
  // lambda is mutable so that the captured faults can be moved on into the importer.
  explicit Thread(imp::ImportFaults faults = {})
      : channel(std::make_shared<imp::Channel<imp::ToImport>>(imp::kChannelRoom)),
        stats(std::make_shared<imp::ImportStats>()) {
    worker_ = std::thread([this, faults = std::move(faults)]() mutable {
      // Reports arrive here while the test's thread takes them out in next(), so both sides hold
      // the mutex when they touch the list.
      imp::Importer imp(channel, [this](imp::ImportDone d) {
        std::lock_guard lock(m_);
        done_.push_back(std::move(d));
        cv_.notify_all();
      }, std::move(faults), stats, imp::Clock::now());
      imp.run();
    });
  }
  // Closing comes first because it is what lets run() return; a join on an open channel would wait
  // forever. Messages already queued are still handled before the thread ends, which the DropPart
  // test relies on.
  ~Thread() {
    channel->close();
    worker_.join();
  }
  // A refused offer fails the test, but ASSERT returns from this function alone, so the calling
  // test goes on.
  void send(imp::ToImport m) { ASSERT_EQ(channel->offer(std::move(m)), imp::Channel<imp::ToImport>::Offer::Sent); }
  // The deadline starts to run when the job is built, not when it is sent.
  imp::Job job(std::uint64_t id, const fs::path& file, const fs::path& pkg, std::chrono::milliseconds wait = 10s,
               std::uint64_t epoch = 1) {
    return imp::Job{file.string(), pkg, imp::Clock::now() + wait, id, epoch, 0};
  }
  /// The next report, waiting at most 30 s.
  imp::ImportDone next() {
    std::unique_lock lock(m_);
    // The predicate covers a report that came before the wait began. After 30 s without one, a
    // made-up failure with no ids is returned, so a stuck import shows up as a failed check and
    // does not hang the test run.
    if (!cv_.wait_for(lock, 30s, [&] { return !done_.empty(); })) return imp::ImportDone{imp::Fail{Kind::Missing, "no report"}, {}, 0};
    auto d = std::move(done_.front());
    // Taking from the front hands the reports out in the order they arrived.
    done_.erase(done_.begin());
    return d;
  }

  std::shared_ptr<imp::Channel<imp::ToImport>> channel;
  std::shared_ptr<imp::ImportStats> stats;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<imp::ImportDone> done_;
  std::thread worker_;
};

// The pointer leads into the report passed in, so keep that report in a variable if the result is
// used beyond the same expression.
const imp::Imported* ok(const imp::ImportDone& d) { return std::get_if<imp::Imported>(&d.outcome); }
// Returns a copy, so unlike ok() its result may outlive a temporary report, as in
// failed(t.next()).
std::optional<imp::Fail> failed(const imp::ImportDone& d) {
  if (const auto* f = std::get_if<imp::Fail>(&d.outcome)) return *f;
  return std::nullopt;
}

// Follows one file through its states: first copy, copy repeated because nothing was adopted,
// reuse after adoption, and a new copy once its times change.
TEST(ImportThread, CopiesOnceThenReusesWhileTheFileAndItsBlobStay) {
  Dir d;
  const fs::path file = d.path / "kick.wav";
  const std::string bytes = audio_bytes::wav(48000, 2, 4800);
  audio_bytes::write(file, bytes);
  Thread t;
  t.send(t.job(1, file, d.pkg()));
  auto first = t.next();
  // The streamed part is evaluated just when the assertion fails, so reading the failure there is
  // valid.
  ASSERT_TRUE(ok(first)) << static_cast<int>(failed(first)->kind) << failed(first)->text;
  const auto& im = *ok(first);
  EXPECT_EQ(first.ids, std::vector<std::uint64_t>{1});
  EXPECT_EQ(im.sha, qor_package::hash::sha256(bytes));
  EXPECT_EQ(im.ext, "wav");
  EXPECT_EQ(im.frames, 4800u);
  EXPECT_EQ(im.rate, 48000u);
  EXPECT_EQ(im.channels, 2u);
  // A real copy brings both the parsed header and the staged part; a reuse brings neither, which
  // is how the two are told apart below.
  ASSERT_TRUE(im.header && im.part);
  EXPECT_EQ(im.part->path.parent_path(), d.pkg() / ".cache" / "tmp");
  EXPECT_EQ(slurp(im.part->path), bytes);

  // Not yet adopted: the index names a blob the package does not hold, so
  // the file is copied again.
  t.send(t.job(2, file, d.pkg()));
  auto again = t.next();
  ASSERT_TRUE(ok(again));
  EXPECT_TRUE(ok(again)->part);

  // Adopted (as the writer would), the next job is a reuse and leaves the
  // index file as it was.
  fs::rename(ok(again)->part->path, d.pkg() / "audio" / (im.sha + ".wav"));
  const std::string index = slurp(imp::Index::file_of(d.pkg()));
  t.send(t.job(3, file, d.pkg()));
  auto reuse = t.next();
  ASSERT_TRUE(ok(reuse));
  EXPECT_FALSE(ok(reuse)->part);
  EXPECT_FALSE(ok(reuse)->header);
  EXPECT_EQ(ok(reuse)->sha, im.sha);
  // The length is known without a header because an index row stores frames, rate and channels
  // next to the file's key.
  EXPECT_EQ(ok(reuse)->frames, 4800u);
  EXPECT_EQ(slurp(imp::Index::file_of(d.pkg())), index);

  // A touched file is copied again.
  struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
  // Sets the modification time to one second after the epoch and leaves the bytes and the size
  // alone. A fixed old time differs from the recorded one for certain, which a second write within
  // the clock's resolution might not.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  t.send(t.job(4, file, d.pkg()));
  auto touched = t.next();
  ASSERT_TRUE(ok(touched));
  EXPECT_TRUE(ok(touched)->part);
}

TEST(ImportThread, RefusesWhatTheStoreWouldRefuseAndLeavesNoPart) {
  Dir d;
  // Writes the file and returns its path, so a case can create its own input inside the table.
  auto put = [&](const std::string& name, const std::string& bytes) {
    audio_bytes::write(d.path / name, bytes);
    return d.path / name;
  };
  const fs::path good = put("good.wav", audio_bytes::wav(44100, 1, 100));
  fs::create_directory(d.path / "folder");
  fs::create_symlink(good, d.path / "link.wav");
  fs::create_symlink(d.path / "absent.wav", d.path / "dangling.wav");
  struct Case {
    fs::path file;
    Kind kind;
    std::string text;
  };
  // The verdict follows the first bytes, not the name: db.wav is refused as a database. Strings
  // with zero bytes are built with an explicit length, since a plain literal would end at the
  // first one. The last cases have a valid container but a rate of 800, 1000000 or 44100.5, or no
  // frames.
  const std::vector<Case> cases = {
      {d.path / "absent.wav", Kind::Missing, ""},
      {d.path / "folder", Kind::Missing, ""},
      {d.path / "dangling.wav", Kind::Missing, ""},
      {put("notes.txt", "just some words, not audio at all"), Kind::NoHeader, ""},
      {put("tiny.wav", "RIFF"), Kind::NoHeader, ""},
      {put("id3.mp3", "ID3\x04rest of an mp3"), Kind::Unsupported, "mp3"},
      {put("sync.mp3", std::string("\xFF\xFB\x90\x00", 4) + "frames"), Kind::Unsupported, "mp3"},
      {put("a.flac", "fLaC...."), Kind::Unsupported, "flac"},
      {put("a.ogg", "OggS...."), Kind::Unsupported, "ogg"},
      {put("a.caf", "caff...."), Kind::Unsupported, "caf"},
      {put("db.wav", std::string("SQLite format 3\0", 16) + std::string(100, 'x')), Kind::Database, ""},
      {put("r800.wav", audio_bytes::wav(800, 1, 100)), Kind::NoHeader, ""},
      {put("r1m.wav", audio_bytes::wav(1000000, 1, 100)), Kind::NoHeader, ""},
      {put("empty.wav", audio_bytes::wav(48000, 1, 0)), Kind::NoHeader, ""},
      {put("half.aiff", audio_bytes::aiff(44100.5, 1, 100)), Kind::NoHeader, ""},
  };
  Thread t;
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    t.send(t.job(++id, c.file, d.pkg()));
    auto r = t.next();
    auto f = failed(r);
    ASSERT_TRUE(f) << c.file;
    EXPECT_EQ(f->kind, c.kind) << c.file << " " << f->text;
    // The text is compared just for the cases that name one, here the compressed formats.
    if (!c.text.empty()) {
      EXPECT_EQ(f->text, c.text) << c.file;
    }
    // A refusal must leave the staging folder empty, checked after every case so that a leftover
    // is blamed on the right file.
    EXPECT_TRUE(parts_of(d.pkg()).empty()) << c.file;
  }
  // The bounds of the rate are accepted, AIFF as well.
  for (const auto& bytes : {audio_bytes::wav(1000, 1, 10), audio_bytes::wav(768000, 1, 10), audio_bytes::aiff(22050, 2, 30)}) {
    // The names, such as ok-16, carry no extension, so the format has to be found from the
    // content.
    const fs::path f = put("ok-" + std::to_string(++id), bytes);
    t.send(t.job(id, f, d.pkg()));
    auto r = t.next();
    ASSERT_TRUE(ok(r)) << f;
  }
  // A link is followed to its file.
  t.send(t.job(++id, d.path / "link.wav", d.pkg()));
  auto linked = t.next();
  ASSERT_TRUE(ok(linked));
  // The hash and the frame count are those of the link's target.
  EXPECT_EQ(ok(linked)->sha, qor_package::hash::sha256(slurp(good)));
  EXPECT_EQ(ok(linked)->frames, 100u);
}

TEST(ImportThread, TheSpaceCheckCountsTheMarginAndFailsWithBothFigures) {
  Dir d;
  const fs::path file = d.path / "a.wav";
  audio_bytes::write(file, audio_bytes::wav(48000, 1, 1000));
  const auto size = fs::file_size(file);
  imp::ImportFaults faults;
  // With a margin of 100 the copy needs size + 100 bytes, so size + 99 is exactly one byte short.
  faults.free_bytes = size + 99;
  Thread t(faults);
  auto job = t.job(1, file, d.pkg());
  job.margin = 100;
  t.send(job);
  auto f = failed(t.next());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Io);
  EXPECT_EQ(f->text, "noSpace");
  // The pair is free space first, then needed space, the order in which the wire error prints
  // them.
  EXPECT_EQ(f->space, (std::pair<std::uint64_t, std::uint64_t>{size + 99, size + 100}));
  job.id = 2;
  // Now need and free space are both size + 99: an exact fit is accepted.
  job.margin = 99;
  t.send(job);
  EXPECT_TRUE(ok(t.next()));
}

// Three jobs for the same file and package are sent while the first is held at its start. They end
// in a single report that lists the ids in the order they were sent.
TEST(ImportThread, RepeatedJobsJoinTheRunningCopyAndOneReportNamesThemAll) {
  Dir d;
  const fs::path file = d.path / "a.wav";
  audio_bytes::write(file, audio_bytes::wav(48000, 2, 1000));
  imp::ImportFaults faults;
  faults.chunk_delay = 300ms;
  // Held at the copy's start until all three are queued.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  // The hook blocks on a shared future. It can be copied along with the faults, and once the gate
  // is open later waits return at once.
  faults.before_copy = [opened](const std::string&) { opened.wait(); };
  Thread t(faults);
  t.send(t.job(1, file, d.pkg()));
  t.send(t.job(2, file, d.pkg()));
  t.send(t.job(3, file, d.pkg()));
  std::this_thread::sleep_for(50ms);
  gate->set_value();
  auto r = t.next();
  ASSERT_TRUE(ok(r));
  EXPECT_EQ(r.ids, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(ImportThread, AFileThatGrowsDuringTheCopyEndsChangedWithoutAPart) {
  Dir d;
  const fs::path file = d.path / "long.wav";
  // Two copy steps, so that the file changes between them.
  audio_bytes::write(file, audio_bytes::wav(48000, 2, (imp::kBuffer / 4) + 1000));
  imp::ImportFaults faults;
  // The delay keeps the copy running long enough for the 5 ms polling below to see the part and
  // append to the source in time.
  faults.chunk_delay = 400ms;
  Thread t(faults);
  t.send(t.job(1, file, d.pkg()));
  // The part exists once the file's identity is taken: change it then.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (parts_of(d.pkg()).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // Separates a copy that did not start within 30 s from one that missed the change.
  ASSERT_FALSE(parts_of(d.pkg()).empty()) << "the copy never started";
  {
    // The block closes the stream, which flushes the added bytes to the file while the copy is
    // still under way.
    std::ofstream f(file, std::ios::binary | std::ios::app);
    f << "more";
  }
  // The control reads the statistics while the copy writes them.
  EXPECT_EQ(t.stats->current.load(std::memory_order_relaxed), 1u);
  auto f = failed(t.next());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Changed);
  // The part has to be gone by the time the report arrives, as nothing waits between the two.
  EXPECT_TRUE(parts_of(d.pkg()).empty());
}

// The first half cancels by epoch while one job runs and two are queued. The second half shows
// that a passed deadline ends a copy just when another job is waiting behind it.
TEST(ImportThread, CancelsAnswerOldEpochsAndDeadlinesOnlyCutACopyOthersWaitFor) {
  Dir d;
  const fs::path file = d.path / "a.wav", other = d.path / "b.wav";
  audio_bytes::write(file, audio_bytes::wav(48000, 1, 100));
  audio_bytes::write(other, audio_bytes::wav(44100, 1, 100));
  imp::ImportFaults faults;
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto entered = std::make_shared<std::atomic<int>>(0);
  // Counting before blocking tells the test that the worker is inside the copy, so the cancel is
  // sure to meet a running job.
  faults.before_copy = [opened, entered](const std::string&) {
    entered->fetch_add(1);
    opened.wait();
  };
  faults.chunk_delay = 200ms;
  {
    Thread t(faults);
    t.send(t.job(1, file, d.pkg(), 30s, 1));  // runs, held at its start
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (entered->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    const bool reached = entered->load() == 1;
    // The gate must open before the assertion can leave the test: the destructor of the import
    // thread joins the worker, which would otherwise stay blocked in the hook.
    if (!reached) gate->set_value();
    ASSERT_TRUE(reached) << "job 1 never reached its copy";
    t.send(t.job(2, other, d.pkg(), 30s, 1));  // queued, epoch 1
    t.send(t.job(3, other, d.pkg(), 30s, 3));  // queued, epoch 3
    // Cancels the epochs below 2: jobs 1 and 2 have epoch 1 and end cancelled, job 3 has epoch 3
    // and is copied, although it names the same file as job 2.
    t.send(imp::msg::Cancel{2});
    gate->set_value();
    // The running copy ends cancelled at its first poll; job 2 is answered
    // as the cancel is taken; job 3 runs.
    std::map<std::uint64_t, std::optional<Kind>> got;
    // Results are filed by id because the order of the three reports is not part of the check. An
    // empty entry stands for success.
    for (int i = 0; i < 3; ++i) {
      auto r = t.next();
      ASSERT_EQ(r.ids.size(), 1u);
      auto f = failed(r);
      got[r.ids[0]] = f ? std::optional(f->kind) : std::nullopt;
    }
    EXPECT_EQ(got[1], Kind::Cancelled);
    EXPECT_EQ(got[2], Kind::Cancelled);
    EXPECT_EQ(got[3], std::nullopt);
  }
  {
    // Each copy of `file` is held at its start until its deadline has passed:
    // the deadline passes during the copy, never before a thread that a
    // loaded machine wakes late has started it.
    auto due = std::make_shared<std::atomic<imp::Clock::rep>>(0);
    imp::ImportFaults slow;
    // The hook is handed over before any job exists, so the deadline reaches it through the shared
    // atomic. It sleeps until 10 ms past that deadline, and for `file` alone; `other` passes
    // without delay.
    slow.before_copy = [due, file](const std::string& p) {
      if (p == file.string())
        std::this_thread::sleep_until(imp::Clock::time_point(imp::Clock::duration(due->load())) + 10ms);
    };
    Thread t(slow);
    // Stores the deadline before returning the job, so it is in place before the job can be sent
    // and the hook can read it.
    const auto held = [&](std::uint64_t id) {
      auto j = t.job(id, file, d.pkg(), 1s);
      due->store(j.deadline.time_since_epoch().count());
      return j;
    };
    // Alone, a copy past its deadline still completes.
    t.send(held(10));
    EXPECT_TRUE(ok(t.next()));
    // Clears the staged part that job 10 left behind, so job 11 starts from an empty cache.
    fs::remove_all(d.pkg() / ".cache");
    // With another job queued behind it, it ends timed out at its next step.
    t.send(held(11));
    // Job 12 names another file so that it cannot join job 11, and has 30 s so that its own
    // deadline plays no part. It is queued while job 11 is still held.
    t.send(t.job(12, other, d.pkg(), 30s));
    auto cut = t.next();
    ASSERT_EQ(cut.ids, std::vector<std::uint64_t>{11});
    ASSERT_TRUE(failed(cut));
    EXPECT_EQ(failed(cut)->kind, Kind::TimedOut);
    EXPECT_TRUE(ok(t.next()));
  }
}

// A drop is carried out when both the folder and the ending fit: abc.part in the audio folder has
// the wrong place, abc.wav in the staging folder the wrong ending, and both survive.
TEST(ImportThread, DropPartDeletesOnlyStagedParts) {
  Dir d;
  fs::create_directories(d.pkg() / ".cache" / "tmp");
  const fs::path part = d.pkg() / ".cache" / "tmp" / "abc.part";
  const fs::path outside = d.pkg() / "audio" / "abc.part";
  const fs::path other = d.pkg() / ".cache" / "tmp" / "abc.wav";
  for (const auto& p : {part, outside, other}) audio_bytes::write(p, "x");
  {
    // Drops send no report to wait for. Leaving the block closes the channel and joins the thread,
    // so the three messages are done before the files are checked.
    Thread t;
    for (const auto& p : {part, outside, other}) t.send(imp::msg::DropPart{p});
  }
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(other));
}

// Here the import thread is started through the control's own handle, and its report travels
// through a waker into the server's message channel.
TEST(ImportThread, TheControlsHandleStartsReportsThroughTheWakerAndStops) {
  Dir d;
  const fs::path file = d.path / "a.wav";
  audio_bytes::write(file, audio_bytes::wav(48000, 1, 100));
  auto channel = std::make_shared<qor_wire::server::Channel>(16);
  channel->add_sender();
  qor_engine_core::park::Imports imports;
  imports.start(qor_wire::service::Waker(channel), {}, std::chrono::milliseconds(1500));
  EXPECT_EQ(imports.wait, std::chrono::milliseconds(1500));
  ASSERT_TRUE(imports.send(imp::Job{file.string(), d.pkg(), imp::Clock::now() + 10s, 1, 1, 0}));
  qor_wire::server::Msg m;
  ASSERT_EQ(channel->recv(m, 10s), qor_wire::server::Channel::Recv::Got);
  auto* wake = std::get_if<qor_wire::server::WakeMsg>(&m);
  ASSERT_NE(wake, nullptr);
  // The report is carried in a std::any. The pointer form of any_cast gives null for another type
  // where the reference form would throw.
  auto* done = std::any_cast<imp::ImportDone>(&wake->value);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->ids, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(ok(*done));
  imports.stop(2s);
  // After a stop, send reports false, so a caller learns that its message was not taken.
  EXPECT_FALSE(imports.send(imp::msg::Cancel{1}));
  imports.stop(2s);  // a second stop does nothing
}

// ---------------------------------------------------------------- index ----

imp::Row row(std::string path, std::uint64_t tick, char sha = 'a') {
  // In order: the key with path, dev, ino, size, mtimeNs and ctimeNs, then sha, ext, frames, tick,
  // rate and channels. The negative time covers files dated before 1970. A key used for a lookup
  // has to repeat these numbers.
  return imp::Row{{std::move(path), 1, 2, 3, -4, 5}, std::string(64, sha), "wav", 6, tick, 48000, 2};
}

// The exact line is compared because keys are written in byte order with a closing line feed, so
// equal rows give equal bytes.
TEST(ImportIndex, RowsRoundTripInByteOrderAndOneBadLineEmptiesTheFile) {
  imp::Index idx;
  idx.rows = {row("/a.wav", 1)};
  const std::string line = idx.to_bytes();
  EXPECT_EQ(line, std::string(R"({"channels":2,"ctimeNs":5,"dev":1,"ext":"wav","frames":6,"ino":2,"mtimeNs":-4,)"
                              R"("path":"/a.wav","rate":48000,"sha":")") +
                      std::string(64, 'a') + R"(","size":3,"tick":1})" + "\n");
  // Drops the line feed so that the cases can choose their own line ends.
  std::string body = line.substr(0, line.size() - 1);
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::size_t> rows;
  };
  // Replaces the first match in the valid line. If the text is not found, replace throws
  // std::out_of_range, so a mistyped case cannot pass as an unchanged line.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string b = body;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  // No value means that the whole file is rejected: in "not json" a valid row comes first and is
  // lost with the bad one. An empty file is different, a valid list of 0 rows. The figures
  // 4294967296 and 65536 are 2^32 and 2^16, one more than 32 and 16 bits hold.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"crlf and no final line feed", body + "\r\n" + body, 2},
      {"extra keys ignored", with(R"("tick":1)", R"("tick":1,"more":true)"), 1},
      {"not json", body + "\n{", std::nullopt},
      {"bad ext", with(R"("ext":"wav")", R"("ext":"WAV")"), std::nullopt},
      {"short sha", with(std::string(64, 'a'), std::string(63, 'a')), std::nullopt},
      {"upper-case sha", with(std::string(64, 'a'), std::string(64, 'A')), std::nullopt},
      {"rate too big", with(R"("rate":48000)", R"("rate":4294967296)"), std::nullopt},
      {"channels too big", with(R"("channels":2)", R"("channels":65536)"), std::nullopt},
      {"negative size", with(R"("size":3)", R"("size":-3)"), std::nullopt},
      {"fractional time", with(R"("mtimeNs":-4)", R"("mtimeNs":-4.5)"), std::nullopt},
      {"missing path", with(R"("path":"/a.wav",)", ""), std::nullopt},
  };
  for (const auto& c : cases) {
    auto rows = imp::Index::parse_rows(c.bytes);
    EXPECT_EQ(rows.has_value(), c.rows.has_value()) << c.name;
    if (rows && c.rows) {
      EXPECT_EQ(rows->size(), *c.rows) << c.name;
    }
  }
  EXPECT_EQ(imp::Index::parse_rows(line)->front(), row("/a.wav", 1));
}

TEST(ImportIndex, LoadSortsByTickAndInsertEvictsTheLeastRecentlyUsedAtTheBound) {
  Dir d;
  imp::Index idx;
  idx.package = d.pkg();
  // Saved out of order on purpose, so the sorted result below shows the effect of the ticks 10, 20
  // and 30.
  idx.rows = {row("/c", 30), row("/a", 10), row("/b", 20)};
  idx.save();
  auto loaded = imp::Index::load(d.pkg());
  ASSERT_EQ(loaded.rows.size(), 3u);
  EXPECT_EQ(loaded.rows[0].key.path, "/a");
  EXPECT_EQ(loaded.rows[2].key.path, "/c");
  // The use counter resumes at the highest stored tick, here 30.
  EXPECT_EQ(loaded.uses, 30u);

  // A lookup renews a row's tick; the insert at the bound then evicts the
  // oldest one left.
  imp::Index full;
  // The rows are passed in with tick 0; their age follows from the order of the inserts, which
  // makes /f0 the oldest.
  for (std::size_t i = 0; i < imp::kIndexRows; ++i) full.insert(row("/f" + std::to_string(i), 0));
  ASSERT_EQ(full.rows.size(), imp::kIndexRows);
  imp::Key k{"/f0", 1, 2, 3, -4, 5};
  // The lookup is also a use: it makes /f0 recent, so /f1 becomes the oldest and is the one to go.
  ASSERT_NE(full.find(k), nullptr);
  full.insert(row("/new", 0));
  ASSERT_EQ(full.rows.size(), imp::kIndexRows);
  auto has = [&](std::string_view p) {
    return std::any_of(full.rows.begin(), full.rows.end(), [&](const imp::Row& r) { return r.key.path == p; });
  };
  EXPECT_TRUE(has("/f0"));
  EXPECT_FALSE(has("/f1"));
  EXPECT_TRUE(has("/new"));
  // The same file again replaces its row.
  full.insert(row("/new", 0, 'b'));
  // A second row with the same key takes the place of the first, so the count stays at 1 although
  // the hash differs.
  EXPECT_EQ(std::count_if(full.rows.begin(), full.rows.end(), [](const imp::Row& r) { return r.key.path == "/new"; }), 1);

  // Rows are forgotten by content hash, and the result says whether one was dropped. Just /new
  // carries the hash of b's, which also shows that the replacement stored the new hash.
  EXPECT_TRUE(full.forget({std::string(64, 'b')}));
  EXPECT_FALSE(has("/new"));
  EXPECT_FALSE(full.forget({std::string(64, 'c')}));

  // A broken file reads as empty.
  audio_bytes::write(imp::Index::file_of(d.pkg()), "{\n");
  EXPECT_TRUE(imp::Index::load(d.pkg()).rows.empty());
}

TEST(ImportChecks, HeaderRatesAndCompressedMagic) {
  qor_audio::decode::Header h;
  // One frame is enough to pass, so the rate alone decides the cases below.
  h.frames = 1;
  struct Rate {
    double rate;
    bool ok;
  };
  // Both bounds, 1000 and 768000, are allowed, and a rate has to be a whole number.
  for (const auto& [rate, good] : {Rate{999, false}, Rate{1000, true}, Rate{44100.5, false}, Rate{768000, true}, Rate{768001, false}}) {
    h.fmt.sample_rate = rate;
    EXPECT_EQ(imp::check_header(h).has_value(), good) << rate;
  }
  h.fmt.sample_rate = 44100;
  h.fmt.container = qor_audio::decode::Container::Aifc;
  // The result is the file extension for the store; an AIFF-C file is filed under "aiff" too.
  EXPECT_EQ(imp::check_header(h), "aiff");
  h.frames = 0;
  // No frames means no extension, even with a rate that just passed.
  EXPECT_FALSE(imp::check_header(h));

  auto magic = [](std::string_view s) {
    return imp::compressed_format(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(magic("\xFF"), std::nullopt);
  // An MP3 frame starts with eleven set bits: 0xFF and the top three of the next byte. 0xE0 is
  // 11100000 and fits, 0xDF is 11011111 and does not, and a lone 0xFF is too short to tell.
  EXPECT_EQ(magic("\xFF\xE0"), "mp3");
  EXPECT_EQ(magic("\xFF\xDF"), std::nullopt);
  EXPECT_EQ(magic("ID"), std::nullopt);
  EXPECT_EQ(magic("RIFF"), std::nullopt);
}

}  // namespace import_thread_test
