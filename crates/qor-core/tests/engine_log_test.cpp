// The engine's diagnostic log file as a person reads it after a session: the
// realtime thread's own lines, and the end of a session whose log stopped
// writing for a full disk.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "control_fixture.hpp"

namespace engine_log_test {

using namespace control_fixture;

/// The log lines of the session file `current` names in `logs`, parsed.
std::vector<Value> session_lines(const fs::path& logs) {
  std::error_code ec;
  const fs::path file = fs::read_symlink(logs / "current", ec);
  if (ec) return {};
  std::vector<Value> out;
  std::istringstream in(slurp(logs / file));
  for (std::string l; std::getline(in, l);)
    if (auto v = qor_json::parse(l)) out.push_back(std::move(*v));
  return out;
}

std::uint64_t field(const Value& line, std::string_view name) {
  return at(at(line, "fields"), name).get_u64().value_or(0);
}

bool is(const Value& line, std::string_view msg) { return at(line, "msg").get_string() == std::optional(msg); }

TEST(EngineLog, WithAudioAtTraceEveryBlockOfTheDeviceWritesOneAudioBlockLine) {
  Core core;
  ASSERT_TRUE(core.started);
  {
    Client c(core.port());
    c.ok("system.setLog", R"({"levels":{"audio":"trace"},"expiresInSec":3600})");
    c.ok("project.new",
         fmt::format(R"({{"path":"{}","name":"Blocks"}})", (core.dir.path / "blocks.qorproject").string()));
    const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
    c.ok("transport.play");
    const auto realtime = [&] { return at(at(c.ok("project.snapshot"), "schedule"), "realtime"); };
    ASSERT_TRUE(eventually([&] { return at(realtime(), "blocks").get_u64().value_or(0) >= 100; }))
        << text_of(realtime());
    // Logging inside the block allocated nothing.
    EXPECT_EQ(at(realtime(), "allocations"), Value(std::uint64_t{0})) << text_of(realtime());
    c.ok("transport.stop");
  }
  ASSERT_EQ(core.stop(), 0);

  const auto lines = session_lines(core.dir.path / "logs");
  ASSERT_FALSE(lines.empty());
  std::vector<const Value*> ring, block;
  for (const auto& l : lines) {
    // Nothing of the ring was lost.
    if (is(l, "log.dropped")) {
      EXPECT_NE(at(at(l, "fields"), "thread"), Value("audio")) << text_of(l);
    }
    if (at(l, "thread") != Value("audio")) continue;
    ring.push_back(&l);
    if (is(l, "audio.block")) block.push_back(&l);
  }
  ASSERT_GE(block.size(), 100u) << "audio lines: " << ring.size();
  // The ring's own counter runs without a gap from its first record.
  for (std::size_t i = 0; i < ring.size(); ++i) ASSERT_EQ(field(*ring[i], "rtSeq"), i + 1) << text_of(*ring[i]);
  // The device's frame count starts at 0 and each block's line moves it by
  // that block's frames: no block went without its line.
  EXPECT_EQ(field(*block[0], "frame"), field(*block[0], "frames"));
  for (std::size_t i = 1; i < block.size(); ++i) {
    ASSERT_EQ(field(*block[i], "frames"), 512u) << text_of(*block[i]);
    ASSERT_EQ(field(*block[i], "frame"), field(*block[i - 1], "frame") + 512u) << text_of(*block[i]);
  }
  EXPECT_EQ(text_of(at(*block[0], "level")), R"("trace")");
  EXPECT_EQ(text_of(at(*block[0], "area")), R"("audio")");
}

// A session whose log stopped writing for a full disk still ends with its
// "session.end" line, so the next session finds it ended cleanly.
TEST(EngineLog, ASessionStoppedForLowDiskStillEndsCleanly) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_LOG_FREE_BYTES");
  TempDir root;
  for (const char* free : {"1", "1000000000000000"}) {
    std::optional<Engine> e;
    Options o;
    o.env = {{"QOR_LAB_LOG_FREE_BYTES", free}};
    ASSERT_NE(start_on_own_machine(e, root.path, {"--use-dummy-device"}, {}, o), 0) << free;
    e->signal(SIGTERM);
    ASSERT_EQ(e->wait(), 0);
  }
  const auto lines = session_lines(root.path / "logs");
  ASSERT_FALSE(lines.empty());
  const Value& start = lines.front();
  ASSERT_TRUE(is(start, "session.start")) << text_of(start);
  EXPECT_EQ(at(at(start, "fields"), "previousClean"), Value(true)) << text_of(start);
  EXPECT_EQ(at(at(start, "fields"), "previousRunning"), Value(false)) << text_of(start);
  // The stopped session's file holds its stop notice and its end, nothing between.
  const auto previous = at(at(start, "fields"), "previous").get_string();
  ASSERT_TRUE(previous);
  std::vector<std::string> msgs;
  std::istringstream in(slurp(root.path / "logs" / std::string(*previous)));
  for (std::string l; std::getline(in, l);)
    if (auto v = qor_json::parse(l)) msgs.emplace_back(at(*v, "msg").get_string().value_or("?"));
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "session.end") << fmt::format("{}", fmt::join(msgs, " "));
  const auto stopped = std::find(msgs.begin(), msgs.end(), "log.stopped");
  ASSERT_NE(stopped, msgs.end()) << fmt::format("{}", fmt::join(msgs, " "));
  EXPECT_EQ(stopped + 2, msgs.end()) << fmt::format("{}", fmt::join(msgs, " "));
}

}  // namespace engine_log_test
