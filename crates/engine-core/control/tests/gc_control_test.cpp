// The control's side of collections on a record without threads: what a
// collection message carries, what keeps the tick from starting one, the
// imports held behind a running one, and what its receipt forgets.
#include "qor_engine_core/import/imports.hpp"
#include "qor_engine_core/project/collect.hpp"
#include "service_fixture.hpp"

namespace gc_control_test {

using namespace svc_test;
namespace imp = qor_engine_core::import;
namespace gc = qor_engine_core::gc;
using namespace std::chrono_literals;

// The receipt test expects this path in the messages that tell the import side what to forget.
const std::string kPkg = "/nowhere/song.qorproject";

// blob('a') is the path of the hash made of 64 times "a", so tests can write std::string(64, 'a')
// for the same blob's hash.
std::string blob(char c) { return "audio/" + std::string(64, c) + ".wav"; }

// The import channel has no thread behind it, so what the control offers stays there until a test
// looks. The two look functions drain what they read.
struct Rig {
  Rig() {
    b.open_package();
    b.engine.imports.channel = std::make_shared<imp::Channel<imp::ToImport>>(imp::kChannelRoom);
    client = b.client(1);
  }
  std::vector<imp::ToImport> offered() {
    std::vector<imp::ToImport> out;
    bool closed = false;
    while (auto m = b.engine.imports.channel->try_recv(closed)) out.push_back(std::move(*m));
    return out;
  }
  /// The collection messages the writer was sent.
  std::vector<w::msg::Gc> collections() {
    // This takes everything the writer was sent and keeps the collections, so other messages
    // waiting at that moment are lost to later checks.
    std::vector<w::msg::Gc> out;
    for (auto& m : b.sent())
      if (auto* g = std::get_if<w::msg::Gc>(&m)) out.push_back(std::move(*g));
    return out;
  }
  /// Starts a collection and gives the message sent.
  w::msg::Gc started() {
    // The start is called directly and skips the tick's conditions. The empty message at the end
    // keeps a failed expectation from indexing an empty vector.
    ctl::start_gc(b.engine, gc::Kind::First);
    auto sent = collections();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? w::msg::Gc{} : std::move(sent[0]);
  }
  // The ticket is a parameter so that a test can also deliver the receipt of some other
  // collection.
  void collected(w::Ticket ticket, std::expected<qor_package::package::GcReport, std::string> result) {
    ctl::receipt(b.engine, b.cx, w::Receipt{w::rc::Collected{std::move(result), 3.5, ticket}});
  }
  /// A clip on a new track that plays `blob('a')`, adopted through an import.
  void clip_on_a() {
    b.call(client, 1, "scene.create", R"({"name":"Verse"})");
    b.call(client, 2, "track.create", R"({"sceneId":"Verse","name":"A"})");
    // The track's id is made by the engine, so it has to be read from the answer to request 2
    // before the clip can be added.
    std::string track;
    for (const auto& l : Bench::lines(*client))
      if (auto v = qor_json::parse(l); v && v->find("id") && v->find("id")->get_u64() == 2u)
        track = std::string(v->find("result")->get_string().value_or(""));
    b.call(client, 3, "audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":"/in/a.wav"}})", track));
    imp::Imported im;
    im.sha = std::string(64, 'a');
    im.ext = "wav";
    im.frames = im.rate = 48000;
    im.channels = 2;
    // The report names the last job and the present epoch, as a real one would. The import has to
    // be reported before the adoption receipt, since the receipt carries the adoption number
    // counted by then.
    ctl::import_done(b.engine, b.cx, imp::ImportDone{im, {b.engine.imports.last_job}, b.engine.imports.epoch});
    ctl::receipt(b.engine, b.cx, w::Receipt{w::rc::BlobAdopted{std::nullopt, b.engine.imports.adoptions}});
    (void)offered();
    (void)b.sent();
    (void)Bench::lines(*client);
  }

  Bench b;
  std::shared_ptr<Client> client;
};

TEST(GcControl, TheMessageCarriesTheLiveDataTheHorizonTheBudgetAndTheShiftedWallTime) {
  Rig r;
  // Two days in milliseconds, 172800000, shared with the clock so that its wall time runs ahead of
  // the system's.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(2 * 86400 * 1000);
  r.b.engine.gc_sched.clock = gc::GcClock(offset);
  auto& data = r.b.engine.proj->data;
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(r.b.engine.gc_sched.clock.wall().time_since_epoch());
  // The ages are taken from the shifted clock. Measured from the system's time instead, both
  // entries would look two days different. One hour is kept and 25 hours is pruned, so the grace
  // lies between them.
  data.known["data/fresh.json"] = {{blob('r')}, {}, now - 1h};
  data.known["data/stale.json"] = {{blob('s')}, {}, now - 25h};
  data.jobs[9] = {};
  r.b.edit(3);
  const auto seq_before = r.b.engine.open_seq;

  const auto m = r.started();
  EXPECT_EQ(m.ticket, seq_before + 1);
  EXPECT_EQ(r.b.engine.open_seq, m.ticket);
  // A fresh data file protects itself and also the blob it refers to; the stale one protects
  // neither.
  EXPECT_EQ(m.keep, (std::set<std::string>{blob('r'), "data/fresh.json"}));
  EXPECT_FALSE(data.known.contains("data/stale.json")) << "pruned past the grace";
  EXPECT_EQ(m.holds, std::vector<std::uint64_t>{9});
  EXPECT_EQ(m.budget, std::optional<std::chrono::steady_clock::duration>(250ms));
  EXPECT_EQ(m.journal_floor, r.b.engine.proj->document.history.horizon_cut(r.b.engine.proj->document.seq, 1000));
  ASSERT_TRUE(m.wall);
  // The system clock is read a little after the message was made, so the shift is compared with a
  // minute's tolerance.
  EXPECT_NEAR(std::chrono::duration<double>(*m.wall - std::chrono::system_clock::now()).count(), 2 * 86400.0, 60.0);
  ASSERT_TRUE(m.cancel);
  EXPECT_FALSE(m.cancel->load());
  ASSERT_TRUE(r.b.engine.gc_sched.running);
  EXPECT_EQ(r.b.engine.gc_sched.running->seq, m.ticket);
  EXPECT_TRUE(r.b.engine.gc_sched.first_done);
}

TEST(GcControl, ACollectionTheWriterDoesNotTakeLeavesNoTrace) {
  Rig r;
  // A queue of one, already full.
  auto [tx, rx] = w::make_queue(1);
  r.b.engine.writer_tx.emplace(std::move(tx));
  ASSERT_TRUE(r.b.engine.writer_tx->try_send(w::msg::SyncLogs{}));
  // Taken after the queue is full, so the check below shows that the failed start did not use up a
  // number.
  const auto seq = r.b.engine.open_seq;
  ctl::start_gc(r.b.engine, gc::Kind::Idle);
  EXPECT_FALSE(r.b.engine.gc_sched.running);
  EXPECT_FALSE(r.b.engine.gc_sched.last_start);
  EXPECT_EQ(r.b.engine.open_seq, seq);
  EXPECT_TRUE(r.b.engine.gc_notes.empty());
}

TEST(GcControl, TheTickStartsTheDueCollectionOnlyWhenNothingExcludesIt) {
  struct Case {
    const char* name;
    std::function<void(ctl::Engine&)> setup;
    bool starts;
  };
  // The first row is the control case: it shows that the opening time set below is enough to make
  // a collection due, so the other rows can be held back only by their own setup.
  const Case cases[] = {
      {"nothing pending", [](ctl::Engine&) {}, true},
      {"an import in flight", [](ctl::Engine& e) { e.imports.in_flight.emplace(1, "/in/a.wav"); }, false},
      {"a render in flight", [](ctl::Engine& e) { e.gc_sched.renders = 1; }, false},
      {"a project operation", [](ctl::Engine& e) { e.busy = std::make_unique<ctl::Busy>(); }, false},
      {"a read-only package", [](ctl::Engine& e) { e.proj->write_failure = "disk gone"; }, false},
      {"no package", [](ctl::Engine& e) { e.proj->path.reset(); }, false},
      {"a collection running",
       [](ctl::Engine& e) {
         e.gc_sched.running = gc::Running{std::make_shared<std::atomic<bool>>(false), 1, gc::Kind::First};
       },
       false},
  };
  for (const auto& c : cases) {
    Rig r;
    r.b.engine.gc_sched.opened_at = r.b.engine.gc_sched.clock.now() - 61s;
    c.setup(r.b.engine);
    ctl::gc_tick(r.b.engine);
    EXPECT_EQ(r.collections().size(), c.starts ? 1u : 0u) << c.name;
  }
}

TEST(GcControl, AnImportWhileACollectionRunsWaitsForItsReceiptAndAsksItToStop) {
  Rig r;
  const auto m = r.started();
  // The import is neither refused nor passed on. It is held, and the shared cancel flag, which the
  // writer's message also carries, asks the running collection to end early.
  r.b.call(r.client, 10, "audio.import", R"({"filePath":"/in/a.wav"})");
  EXPECT_TRUE(r.offered().empty());
  EXPECT_TRUE(m.cancel->load());
  // Held work keeps the next collection away.
  r.collected(m.ticket + 7, std::unexpected(std::string("not this one")));
  EXPECT_TRUE(r.offered().empty()) << "a receipt of another collection sends nothing";

  // A failed collection has to release the held import too, or it would wait for a receipt that
  // has already come.
  r.collected(m.ticket, std::unexpected(std::string("the package takes no writes")));
  auto sent = r.offered();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<imp::Job>(sent[0]).path, "/in/a.wav");
  EXPECT_FALSE(r.b.engine.gc_sched.running);
  EXPECT_TRUE(Bench::lines(*r.client).empty()) << "the import still waits for its report";
}

TEST(GcControl, AHeldImportTheImportThreadCannotTakeIsAnswered) {
  Rig r;
  const auto m = r.started();
  r.b.call(r.client, 10, "audio.import", R"({"filePath":"/in/a.wav"})");
  // Closing the channel before the receipt means the held job can no longer be handed over when
  // its turn comes.
  r.b.engine.imports.channel->close();
  r.collected(m.ticket, qor_package::package::GcReport{});
  const auto lines = Bench::lines(*r.client);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the import thread is gone"), std::string::npos) << lines[0];
  // An entry left here would do harm beyond this request, as an import in flight keeps the tick
  // from starting a collection.
  EXPECT_TRUE(r.b.engine.imports.in_flight.empty());
  EXPECT_TRUE(r.b.engine.imports.adds.empty());
}

TEST(GcControl, TheReceiptForgetsCollectedBlobsUnlessReferencedOrPutAgain) {
  struct Case {
    const char* name;
    bool fail;
    bool project_changed;
    std::set<std::string> known_after;
    std::vector<std::string> forgotten_hashes;
  };
  // In the first row "a" stays because a clip uses it and "b" because it was put again; "c" and
  // the plugin state go. Just the hash of "c" is sent on, as the plugin state is not an audio
  // import. The other rows forget nothing.
  const Case cases[] = {
      {"a report", false, false, {blob('a'), blob('b')}, {std::string(64, 'c')}},
      {"a failure", true, false, {blob('a'), blob('b'), blob('c'), "plugin-state/s.bin"}, {}},
      {"a project change since the start", false, true, {blob('a'), blob('b'), blob('c'), "plugin-state/s.bin"}, {}},
  };
  for (const auto& k : cases) {
    Rig r;
    r.clip_on_a();
    auto& e = r.b.engine;
    for (const auto& p : {blob('b'), blob('c'), std::string("plugin-state/s.bin")}) e.proj->known_blobs.insert(p);
    // Both blobs have a put from before the start. The later one for "b" gives it a higher number
    // than the collection started with, and that is what tells the two apart.
    e.imports.latest_puts[std::string(64, 'b')] = ++e.imports.puts;
    e.imports.latest_puts[std::string(64, 'c')] = ++e.imports.puts;
    const auto m = r.started();
    // Adopted again while the collection ran.
    e.imports.latest_puts[std::string(64, 'b')] = ++e.imports.puts;
    // Raising the epoch makes the receipt belong to an earlier project, so its report must not
    // touch the present one's blobs.
    if (k.project_changed) ++e.imports.epoch;
    qor_package::package::GcReport report;
    // The report names all four blobs as trashed, so what survives was spared by the control and
    // not by the report.
    report.trashed = {blob('a'), blob('b'), blob('c'), "plugin-state/s.bin"};
    r.collected(m.ticket, k.fail ? std::expected<qor_package::package::GcReport, std::string>(std::unexpected("no"))
                                 : std::expected<qor_package::package::GcReport, std::string>(report));

    const auto& paths = e.proj->known_blobs.paths();
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), k.known_after) << k.name;
    std::vector<std::string> forgotten;
    for (auto& msg : r.offered())
      if (auto* f = std::get_if<imp::msg::Forget>(&msg)) {
        EXPECT_EQ(f->package, kPkg);
        forgotten.insert(forgotten.end(), f->shas.begin(), f->shas.end());
      }
    EXPECT_EQ(forgotten, k.forgotten_hashes) << k.name;
    // The notes kept for the receipt are dropped in each case, also after a failure or a project
    // change.
    EXPECT_TRUE(e.gc_notes.empty()) << k.name;
    EXPECT_FALSE(e.gc_sched.running) << k.name;
  }
}

}  // namespace gc_control_test
