// The engine control's writer link and the small rules every handler leans on.
#include <gtest/gtest.h>

#include "control/state.hpp"
#include "qor_engine_core/persistence/project_export.hpp"
#include "qor_engine_core/surface/methods.hpp"
#include "qor_json/write.hpp"
#include "service/service.hpp"
#include "test_values.hpp"

namespace control_link_test {

namespace ctl = qor_engine_core::control;
namespace w = qor_engine_core::writer;

using qor_engine_core_testing::envelope;

// A full queue is a passing state that leaves the gone flag alone, while a destroyed receiver sets
// it. Confusing the two would turn a short backlog into a read-only project.
TEST(ControlLink, AFullQueueIsWriterBusyAndAGoneWriterIsReadOnlyForGood) {
  auto [tx, rx] = w::make_queue(1);
  std::optional<w::Sender> link(std::move(tx));
  // Wrapped in an optional so that reset() can destroy the receiving end halfway through the test.
  std::optional<w::Receiver> writer(std::move(rx));
  bool gone = false;
  ASSERT_TRUE(ctl::offer(link, gone, w::msg::SyncLogs{}));
  auto full = ctl::offer(link, gone, w::msg::SyncLogs{});
  ASSERT_FALSE(full);
  EXPECT_EQ(envelope(full.error()),
            R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"WRITER_BUSY"},"message":"The package writer's queue is full; retry"})");
  EXPECT_FALSE(gone);
  // Once the writer drained the queue the next send goes through.
  std::optional<w::ToWriter> got;
  ASSERT_EQ(writer->try_recv(got), w::Receiver::Got::Message);
  EXPECT_TRUE(ctl::offer(link, gone, w::msg::SyncLogs{}));
  writer.reset();
  const std::string read_only =
      R"({"code":-32603,"data":{"details":{"why":"the writer thread is gone"},"errorCode":"READ_ONLY"},"message":"The project is read-only: the writer thread is gone"})";
  // The first round discovers the loss and sets the flag; the second starts with the flag set and
  // must give the very same error.
  for (int i = 0; i < 2; ++i) {
    auto r = ctl::offer(link, gone, w::msg::SyncLogs{});
    ASSERT_FALSE(r);
    EXPECT_EQ(envelope(r.error()), read_only);
    EXPECT_TRUE(gone);
  }
}

// A read-write project has no reason unless a write failed. Recovery and reader modes put their
// name before the stored reason, while the plain read-only mode passes it on as it is.
TEST(ControlLink, ReadOnlyReasonsByMode) {
  using K = w::OpenedMode::Kind;
  struct Case {
    K kind;
    std::optional<std::string> failure;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {K::ReadWrite, std::nullopt, std::nullopt},
      {K::ReadWrite, "disk full", "a write failed: disk full"},
      {K::Recovery, std::nullopt, "recovery mode: why"},
      {K::Reader, std::nullopt, "reader mode: why"},
      {K::ReadOnly, std::nullopt, "why"},
  };
  for (const auto& c : cases) {
    ctl::Proj p;
    // The reason text is left empty for read-write, so an answer there can come only from the
    // write failure.
    p.mode = w::OpenedMode{c.kind, c.kind == K::ReadWrite ? "" : "why"};
    p.write_failure = c.failure;
    EXPECT_EQ(p.read_only(), c.want) << static_cast<int>(c.kind);
  }
}

// In the 8-4-4-4-12 text form of a uuid, index 14 is the version digit and index 19 carries the
// variant, one of 8, 9, a or b. The values are random, so 64 rounds make a wrong bit unlikely to
// slip through.
TEST(ControlLink, MintedIdsAreVersionFourAndEpochsSixteenHexDigits) {
  for (int i = 0; i < 64; ++i) {
    const std::string id = ctl::mint().str();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    const std::string epoch = ctl::new_epoch();
    EXPECT_EQ(epoch.size(), 16u);
    EXPECT_EQ(epoch.find_first_not_of("0123456789abcdef"), std::string::npos) << epoch;
  }
}

// A params error maps to -32602 and keeps its pointer and reason in the details; NothingToRedo
// maps to -32603 with its own error code and empty details.
TEST(ControlLink, ModelErrorsOnTheWire) {
  using qor_model::error::ModelError;
  EXPECT_EQ(envelope(ctl::model_rpc(ModelError::params("/group", "a group is 1-64 bytes of [A-Za-z0-9._:-]"))),
            R"({"code":-32602,"data":{"details":{"pointer":"/group","why":"a group is 1-64 bytes of [A-Za-z0-9._:-]"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /group: a group is 1-64 bytes of [A-Za-z0-9._:-]"})");
  EXPECT_EQ(envelope(ctl::model_rpc(ModelError(qor_model::error::NothingToRedo{}))),
            R"({"code":-32603,"data":{"details":{},"errorCode":"NOTHING_TO_REDO"},"message":"NOTHING_TO_REDO {}"})");
}

// A trailing slash is ignored, but case counts, the extension must end the name, and the dot is
// required: "qorproject" alone is no package.
TEST(ControlLink, PackagePathsAreJudgedByTheirLastComponentExactly) {
  EXPECT_TRUE(ctl::is_package("/a/song.qorproject"));
  EXPECT_TRUE(ctl::is_package("/a/song.qorproject/"));
  EXPECT_FALSE(ctl::is_package("/a/song.QORPROJECT"));
  EXPECT_FALSE(ctl::is_package("/a/song.qorproject.bak"));
  EXPECT_FALSE(ctl::is_package("/a/qorproject"));
}

// The root and the relative path go, and a repeat goes only when it directly follows its equal.
// The last /a comes after /c and stays, so six paths become three.
TEST(ControlLink, ReservedFoldersDropTheRootRelativePathsAndRepeats) {
  namespace fs = std::filesystem;
  const std::vector<fs::path> given{"/", "/a", "/a", "rel/b", "/c", "/a"};
  EXPECT_EQ(qor_engine_core::project_export::cleaned(given), (std::vector<fs::path>{"/a", "/c", "/a"}));
}

TEST(ControlLink, EveryImplementedMethodHasItsHandler) {
  const auto& names = ctl::implemented_methods();
  // Sorted order is a rule of the list, so a new method has to be entered at its place and not
  // appended.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const auto& n : names)
    EXPECT_TRUE(ctl::handler_of(n) != nullptr || ctl::answered_here(n) || qor_engine_core::surface::serves(n) ||
                qor_engine_core::recording::serves(n))
        << n;
  // Every handler serves a listed method.
  const auto& served = ctl::methods();
  for (const char* n : {"intent.submit", "project.snapshot", "deck.play", "transport.stop"}) {
    EXPECT_NE(ctl::handler_of(n), nullptr) << n;
    // The binary search relies on this list being sorted too; an entry out of place could be
    // missed even though it is present.
    EXPECT_TRUE(std::binary_search(served.begin(), served.end(), std::string(n))) << n;
  }
  // Lookup is by the whole name: a known method name with extra letters after it finds nothing.
  EXPECT_EQ(ctl::handler_of("project.snapshotX"), nullptr);
}

}  // namespace control_link_test
