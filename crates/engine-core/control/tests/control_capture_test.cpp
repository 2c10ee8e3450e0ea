// The plugin-state capture's submission: blobs and entry in one writer
// message, and a refusal that leaves the document and the blob set as they were.
#include <gtest/gtest.h>

#include "control/state.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/intent/create.hpp"
#include "qor_wire/server.hpp"

namespace control_capture_test {

namespace ctl = qor_engine_core::control;
namespace w = qor_engine_core::writer;

// Ids come from ctl::mint, so a command builder that asks this source for one gets a real, fresh
// uuid in spite of the type's name.
struct NoIds final : qor_model::create::IdSource {
  qor_model::uuid::Uuid mint() override { return ctl::mint(); }
};

// Builds the command from JSON params through the model's own create step, so it passes the same
// parsing as a named command. std::to_string writes six decimals: 99 becomes {"bpm":99.000000}.
qor_model::command::Command tempo(double bpm) {
  NoIds ids;
  auto v = qor_json::parse(R"({"bpm":)" + std::to_string(bpm) + "}");
  auto c = qor_model::create::create("project.setTempo", *v, ids);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// The blobs all hold the same bytes, "state", so only their paths tell them apart; the tests
// compare paths for that reason.
std::vector<w::StateBlob> blobs(std::initializer_list<const char*> paths) {
  std::vector<w::StateBlob> out;
  for (const char* p : paths) out.push_back({std::make_shared<const std::string>("state"), p});
  return out;
}

/// An engine control record with a packaged project and a writer queue of
/// `room` messages that nothing drains.
struct Rig {
  // Optional so that a case can destroy the receiving end with reset(), which is how a writer that
  // has gone is played.
  std::optional<w::Receiver> rx;
  std::unique_ptr<ctl::Engine> e;
  explicit Rig(std::size_t room) {
    e = std::make_unique<ctl::Engine>(ctl::Config{}, qor_wire::service::Waker(std::make_shared<qor_wire::server::Channel>(4)));
    auto [tx, r] = w::make_queue(room);
    // The engine gets the sending end and the rig keeps the receiving end. With no thread reading,
    // a sent message stays in the queue until a test takes it out.
    e->writer_tx.emplace(std::move(tx));
    rx.emplace(std::move(r));
    e->proj = ctl::fresh(ctl::new_project("Song"));
    // The path is what makes the project a packaged one; with it reset, as in the last test, a
    // capture sends nothing to the writer. No writer thread runs here, so the rig itself never
    // writes to this folder.
    e->proj->path = "/nowhere/song.qorproject";
  }
  // Success becomes the text "ok", so the table can compare strings directly and a refusal that
  // did not happen shows up as a readable mismatch.
  std::string error(const std::expected<void, qor_wire::codes::RpcError>& r) {
    return r ? std::string("ok") : qor_json::compact(r.error().to_json());
  }
};

TEST(ControlCapture, BlobsAndEntryTravelTogetherAndTheDocumentMoves) {
  Rig rig(4);
  // The final argument is the barrier request: true here must come back as the barrier flag of the
  // message read below.
  auto r = ctl::submit_capture(*rig.e, nullptr, tempo(99), "core:autosave", blobs({"plugin-state/a.bin"}), true);
  ASSERT_TRUE(r) << rig.error(r);
  // The edit, the sent-line count and the known blob set move as soon as the submission is queued,
  // before the writer has read anything: seq goes from 0 to 1 while the message still sits in the
  // queue.
  EXPECT_EQ(rig.e->proj->document.seq, 1u);
  EXPECT_EQ(rig.e->lines_sent, 1u);
  EXPECT_TRUE(rig.e->proj->known_blobs.contains("plugin-state/a.bin"));
  EXPECT_TRUE(rig.e->proj->unsaved_since.has_value());
  std::optional<w::ToWriter> got;
  ASSERT_EQ(rig.rx->try_recv(got), w::Receiver::Got::Message);
  const auto* put = std::get_if<w::msg::PutStateBlobs>(&*got);
  ASSERT_NE(put, nullptr);
  EXPECT_TRUE(put->barrier);
  ASSERT_EQ(put->blobs.size(), 1u);
  EXPECT_EQ(put->blobs[0].path, "plugin-state/a.bin");
  EXPECT_EQ(put->entry->seq, 1u);
  EXPECT_EQ(put->entry->actor, "core:autosave");
}

// Each refusal has its own error, and after it the sequence number, the line count and the blob
// set must equal what they were before the call. A change made ahead of a failing send therefore
// has to be undone or put off.
TEST(ControlCapture, RefusalsLeaveTheDocumentAndTheBlobSetAsTheyWere) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"a full writer queue", [](Rig& r) { ASSERT_TRUE(r.e->writer_tx->try_send(w::msg::SyncLogs{})); },
       R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"WRITER_BUSY"},"message":"The package writer's queue is full; retry"})"},
      {"a project operation in flight", [](Rig& r) { r.e->busy = std::make_unique<ctl::Busy>(); },
       R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"ENGINE_BUSY"},"message":"A project operation is in flight; the capture waits"})"},
      {"a read-only project", [](Rig& r) { r.e->proj->write_failure = "disk full"; },
       R"({"code":-32603,"data":{"details":{"why":"a write failed: disk full"},"errorCode":"READ_ONLY"},"message":"The project is read-only: a write failed: disk full"})"},
      {"an arrangement request waiting for the writer", [](Rig& r) { r.e->arr.pending.emplace(); },
       R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"WRITER_BUSY"},"message":"An arrangement request is waiting for the package writer; retry"})"},
      {"a gone writer", [](Rig& r) { r.rx.reset(); },
       R"({"code":-32603,"data":{"details":{"why":"the writer thread is gone"},"errorCode":"READ_ONLY"},"message":"The project is read-only: the writer thread is gone"})"},
  };
  // A new rig per case, because each arrangement leaves its engine in a state that refuses
  // captures.
  for (const auto& c : cases) {
    // Room for one message: the single SyncLogs of the first case fills the queue, while the other
    // cases leave it empty and so must be refused for their own reason.
    Rig rig(1);
    // This path is known beforehand and is also part of the submission. Undoing a refused capture
    // by erasing all submitted paths would lose it; only new.bin may be absent afterwards.
    rig.e->proj->known_blobs.insert("plugin-state/kept.bin");
    c.arrange(rig);
    auto r = ctl::submit_capture(*rig.e, nullptr, tempo(98), "core:autosave",
                                 blobs({"plugin-state/kept.bin", "plugin-state/new.bin"}), false);
    EXPECT_EQ(rig.error(r), c.error) << c.what;
    EXPECT_EQ(rig.e->proj->document.seq, 0u) << c.what;
    EXPECT_EQ(rig.e->lines_sent, 0u) << c.what;
    EXPECT_TRUE(rig.e->proj->known_blobs.contains("plugin-state/kept.bin")) << c.what;
    EXPECT_FALSE(rig.e->proj->known_blobs.contains("plugin-state/new.bin")) << c.what;
  }
  // Checked outside the table, since the loop's checks read the project that this case removes.
  Rig none(1);
  none.e->proj.reset();
  EXPECT_EQ(none.error(ctl::submit_capture(*none.e, nullptr, tempo(97), "core:deck", {}, false)),
            R"({"code":-32603,"data":{"errorCode":"NO_PROJECT"},"message":"No project is open"})");
}

// Without a package the capture edits in memory and sends nothing.
TEST(ControlCapture, AProjectWithoutAPackageKeepsTheEditInMemory) {
  Rig rig(1);
  rig.e->proj->path.reset();
  ASSERT_TRUE(ctl::submit_capture(*rig.e, nullptr, tempo(96), "core:autosave:self", blobs({"plugin-state/b.bin"}), false));
  EXPECT_EQ(rig.e->proj->document.seq, 1u);
  std::optional<w::ToWriter> got;
  // Empty, and not just an unread message: the sequence number moved to 1 although the writer was
  // sent nothing.
  EXPECT_EQ(rig.rx->try_recv(got), w::Receiver::Got::Empty);
}

}  // namespace control_capture_test
