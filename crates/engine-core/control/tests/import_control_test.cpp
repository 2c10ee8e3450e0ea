// The control's side of imports on a record without threads: the jobs it
// offers, the reports and receipts that complete parked adds, the tick's
// deadlines and stall notice, held requests, and a project change.
#include "qor_engine_core/import/imports.hpp"
#include "service_fixture.hpp"

namespace import_control_test {

using namespace svc_test;
namespace imp = qor_engine_core::import;
using namespace std::chrono_literals;

struct Rig {
  Rig() {
    b.open_package();
    b.engine.imports.channel = std::make_shared<imp::Channel<imp::ToImport>>(imp::kChannelRoom);
    client = b.client(1);
    b.call(client, 1, "scene.create", R"({"name":"Verse"})");
    b.call(client, 2, "track.create", R"({"sceneId":"Verse","name":"A"})");
    b.call(client, 3, "track.create", R"({"sceneId":"Verse","name":"B"})");
    auto got = Bench::lines(*client);
    for (const auto& l : got)
      if (auto v = qor_json::parse(l); v && v->find("result") && v->find("result")->is_string()) {
        const auto id = v->find("id")->get_u64();
        if (id == 2) t1 = std::string(*v->find("result")->get_string());
        if (id == 3) t2 = std::string(*v->find("result")->get_string());
      }
    (void)b.sent();
  }
  /// The jobs and other messages offered to the import thread.
  std::vector<imp::ToImport> offered() {
    std::vector<imp::ToImport> out;
    bool closed = false;
    while (auto m = b.engine.imports.channel->try_recv(closed)) out.push_back(std::move(*m));
    return out;
  }
  std::vector<std::string> answers() { return Bench::lines(*client); }
  void add(std::uint64_t id, const std::string& track, const std::string& file = "/in/a.wav") {
    b.call(client, id, "audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":"{}"}})", track, file));
  }
  imp::Imported imported(char sha = 'a') {
    imp::Imported im;
    im.sha = std::string(64, sha);
    im.ext = "wav";
    im.frames = 48000;
    im.rate = 48000;
    im.channels = 2;
    qor_package::chunk_index::BlobPart part;
    part.path = "/nowhere/song.qorproject/.cache/tmp/x.part";
    im.part = part;
    return im;
  }
  void report(std::vector<std::uint64_t> ids, std::variant<imp::Imported, imp::Fail> outcome, std::uint64_t epoch = 1) {
    ctl::import_done(b.engine, b.cx, imp::ImportDone{std::move(outcome), std::move(ids), epoch});
  }
  /// The adoptions the writer was asked for.
  std::vector<w::msg::AdoptBlob> adoptions() {
    std::vector<w::msg::AdoptBlob> out;
    for (auto& m : b.sent())
      if (auto* a = std::get_if<w::msg::AdoptBlob>(&m)) out.push_back(std::move(*a));
    return out;
  }
  void adopted(std::uint64_t number, std::optional<std::string> error = std::nullopt) {
    ctl::receipt(b.engine, b.cx, w::Receipt{w::rc::BlobAdopted{std::move(error), number}});
  }

  Bench b;
  std::shared_ptr<Client> client;
  std::string t1, t2;
};

bool has(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(ImportControl, AClipAddIsAJobThenAnAdoptionThenOneInsert) {
  Rig r;
  ASSERT_EQ(r.t1.size(), 36u);
  r.add(10, r.t1);
  auto jobs = r.offered();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& job = std::get<imp::Job>(jobs[0]);
  EXPECT_EQ(job.id, 1u);
  EXPECT_EQ(job.path, "/in/a.wav");
  EXPECT_EQ(job.package, "/nowhere/song.qorproject");
  EXPECT_EQ(job.margin, 1073741824u);
  EXPECT_EQ(job.deadline, r.b.clock + 4s);
  EXPECT_TRUE(r.answers().empty());

  r.report({1}, r.imported());
  auto adopt = r.adoptions();
  ASSERT_EQ(adopt.size(), 1u);
  EXPECT_TRUE(adopt[0].reply);
  EXPECT_EQ(adopt[0].ticket, 1u);
  EXPECT_EQ(adopt[0].sha, std::string(64, 'a'));
  EXPECT_TRUE(r.answers().empty());
  r.adopted(1);
  auto lines = r.answers();
  EXPECT_TRUE(has(lines, R"("id":10,"jsonrpc":"2.0","result":{"clipId":")")) << lines.back();
  EXPECT_TRUE(has(lines, R"("command":"audioClip.insert")"));
  const auto track = r.b.engine.proj->document.project->track(*qor_model::uuid::Uuid::parse(r.t1));
  ASSERT_EQ(track->audio_clips.size(), 1u);
  EXPECT_EQ(track->audio_clips[0]->source.str(), "audio/" + std::string(64, 'a') + ".wav");
}

TEST(ImportControl, RefusalsBeforeAnyJob) {
  Rig r;
  // 64 in flight, then the 65th is refused and no job is made.
  for (std::uint64_t i = 0; i < 64; ++i) r.b.call(r.client, 100 + i, "audio.import", R"({"filePath":"/in/x.wav"})");
  EXPECT_EQ(r.offered().size(), 64u);
  r.b.call(r.client, 200, "audio.import", R"({"filePath":"/in/x.wav"})");
  EXPECT_EQ(r.answers(), (std::vector<std::string>{
                             R"({"error":{"code":-32603,"data":{"details":{"retryable":true},"errorCode":"ENGINE_BUSY"},"message":"64 imports are queued; retry"},"id":200,"jsonrpc":"2.0"})"}));
  EXPECT_TRUE(r.offered().empty());

  // A read-only package answers at once.
  r.b.engine.proj->write_failure = "disk gone";
  r.b.call(r.client, 201, "audio.import", R"({"filePath":"/in/x.wav"})");
  EXPECT_TRUE(has(r.answers(), R"("errorCode":"READ_ONLY")"));
  EXPECT_TRUE(r.offered().empty());
}

TEST(ImportControl, ReportsAnswerInJobOrderAndFailuresCarryTheRequestsPath) {
  Rig r;
  r.add(10, r.t1, "/in/a.wav");
  r.add(11, r.t2, "/in/a.wav");
  r.b.call(r.client, 12, "audio.import", R"({"filePath":"/in/b.wav"})");
  (void)r.offered();
  // One copy shared by two adds: one adoption, both answered in id order.
  r.report({2, 1}, r.imported());
  ASSERT_EQ(r.adoptions().size(), 1u);
  r.adopted(1);
  auto lines = r.answers();
  std::vector<std::uint64_t> order;
  for (const auto& l : lines)
    if (auto v = qor_json::parse(l); v && v->find("id")) order.push_back(*v->find("id")->get_u64());
  EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 11}));
  r.report({3}, imp::Fail{imp::Fail::Kind::Missing, "", std::nullopt});
  EXPECT_EQ(r.answers(), (std::vector<std::string>{
                             R"({"error":{"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"Audio file not found: /in/b.wav"},"id":12,"jsonrpc":"2.0"})"}));
  // A reuse the writer no longer finds: BLOB_MISSING, and the index forgets it.
  r.b.call(r.client, 13, "audio.import", R"({"filePath":"/in/c.wav"})");
  (void)r.offered();
  auto reuse = r.imported('c');
  reuse.part.reset();
  r.report({4}, reuse);
  ASSERT_EQ(r.adoptions().size(), 1u);
  r.adopted(2, "audio/cc... is missing");
  EXPECT_TRUE(has(r.answers(), R"("errorCode":"BLOB_MISSING")"));
  auto forget = r.offered();
  ASSERT_EQ(forget.size(), 1u);
  EXPECT_EQ(std::get<imp::msg::Forget>(forget[0]).shas, std::vector<std::string>{std::string(64, 'c')});
  EXPECT_FALSE(r.b.engine.proj->known_blobs.contains("audio/" + std::string(64, 'c') + ".wav"));
  // A fresh part the writer refuses while the project stays writable (one
  // staged in the package a save as left): that import fails, retryable.
  r.b.call(r.client, 14, "audio.import", R"({"filePath":"/in/d.wav"})");
  (void)r.offered();
  r.report({5}, r.imported('d'));
  const auto fresh = r.adoptions();
  ASSERT_EQ(fresh.size(), 1u);
  r.adopted(fresh[0].ticket, "a part is adopted only from .cache/tmp");
  const auto refused = r.answers();
  EXPECT_TRUE(has(refused, R"("errorCode":"IMPORT_FAILED")"));
  EXPECT_TRUE(has(refused, R"("why":"a part is adopted only from .cache/tmp")"));
  EXPECT_FALSE(r.b.engine.proj->read_only());
}

TEST(ImportControl, TheTickAnswersLateAddsAndNoticesAStalledJobOnce) {
  Rig r;
  r.add(10, r.t1);
  (void)r.offered();
  auto& im = r.b.engine.imports;
  im.stats->current = 1;
  im.stats->heartbeat = 0;
  im.started = std::chrono::steady_clock::now() - 9s;
  r.b.clock += 4100ms;
  ctl::tick(r.b.engine, r.b.cx);
  auto lines = r.answers();
  EXPECT_TRUE(has(lines, R"({"error":{"code":-32603,"data":{"details":{"path":"/in/a.wav","retryable":true,"waitedMs":4100},"errorCode":"IMPORT_TIMEOUT"},"message":"The import of /in/a.wav did not finish within 4000 ms; retry"},"id":10)"));
  EXPECT_TRUE(has(lines, R"({"jsonrpc":"2.0","method":"event.projectNotice","params":{"kind":"importStalled","path":"/in/a.wav"}})"));
  ctl::tick(r.b.engine, r.b.cx);
  EXPECT_FALSE(has(r.answers(), "importStalled"));
  // Its report finds nobody waiting; the blob still enters the package.
  r.report({1}, r.imported());
  auto adopt = r.adoptions();
  ASSERT_EQ(adopt.size(), 1u);
  EXPECT_FALSE(adopt[0].reply);
  EXPECT_FALSE(im.stalled);
}

TEST(ImportControl, EditsOfThePendingTrackAreHeldAndReleasedInOrder) {
  Rig r;
  r.add(10, r.t1);
  (void)r.offered();
  // The probe refuses the rename of the pending track: it is held, and the
  // edits behind it wait in their turn, whatever track they name.
  r.b.call(r.client, 11, "track.setName", fmt::format(R"({{"trackId":"{}","name":"X"}})", r.t1));
  r.b.call(r.client, 12, "track.setName", fmt::format(R"({{"trackId":"{}","name":"Y"}})", r.t2));
  r.b.call(r.client, 13, "intent.undo");
  r.b.call(r.client, 14, "project.snapshot");  // a read goes through
  EXPECT_TRUE(has(r.answers(), R"("id":14,"jsonrpc":"2.0","result")"));
  EXPECT_EQ(r.b.engine.imports.held.size(), 3u);
  r.report({1}, r.imported());
  r.adopted(1);
  std::vector<std::uint64_t> order;
  for (const auto& l : r.answers())
    if (auto v = qor_json::parse(l); v && v->find("id") && v->find("result")) order.push_back(*v->find("id")->get_u64());
  EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 11, 12, 13}));
  EXPECT_TRUE(r.b.engine.imports.held.empty());
}

TEST(ImportControl, AProjectChangeAnswersEveryWaiterAndDropsLateParts) {
  Rig r;
  r.add(10, r.t1);
  r.add(11, r.t2);
  r.b.call(r.client, 12, "intent.undo");
  (void)r.offered();
  (void)r.answers();
  // A new project without a package replaces the record at once.
  r.b.call(r.client, 13, "project.new", R"({"name":"Other"})");
  auto lines = r.answers();
  for (auto id : {10, 11})
    EXPECT_TRUE(has(lines, fmt::format(R"("why":"projectClosed"}},"errorCode":"IMPORT_FAILED"}},"message":"The import of /in/a.wav failed: projectClosed; retry"}},"id":{})", id)));
  // The held undo is released into the old project before it goes.
  EXPECT_TRUE(has(lines, R"("id":12,"jsonrpc":"2.0","result")")) << lines.front();
  auto msgs = r.offered();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<imp::msg::Cancel>(msgs[0]).epoch, 1u);
  // A report of the old epoch only releases its part.
  r.report({1, 2}, r.imported(), 1);
  msgs = r.offered();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<imp::msg::DropPart>(msgs[0]).path, "/nowhere/song.qorproject/.cache/tmp/x.part");
}

}  // namespace import_control_test
