// The arrangement render job's own rules: the words of each way a job can
// fail, the verdict on its hosted chains, the spacing of progress events,
// the output record of a silent file, and the ledger of temporaries swept at
// the next start.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>

#include "../../../ffi/tests/temp_folder.hpp"
#include "qor_engine_core/render/arr_render_job.hpp"
#include "qor_engine_core/render/arr_render_request.hpp"
#include "qor_json/write.hpp"

namespace arr_render_job_test {

namespace ar = qor_engine_core::arr_render;
namespace fs = std::filesystem;
using qor_json::Value;
using namespace std::chrono_literals;

TEST(ArrRenderJobWords, EveryFailureHasItsStatusCodeAndText) {
  using K = ar::Fail::Kind;
  const auto silenced = [](std::string bus, std::string plugin, std::uint64_t blocks) {
    return Value(qor_json::Object{{"blocks", Value::u64(blocks)},
                                  {"busKey", Value(std::move(bus))},
                                  {"plugin", Value(std::move(plugin))},
                                  {"silenced", Value(1)}});
  };
  struct Row {
    ar::Fail fail;
    std::string status, code, error;
  };
  const Row rows[] = {
      {{K::Cancelled, {}, {}}, "cancelled", "JOB_CANCELLED", "cancelled"},
      {{K::Deadline, {}, {}}, "failed", "RENDER_FAILED", "the render passed its deadline and was abandoned"},
      {{K::Graph, "no plan", {}}, "failed", "RENDER_FAILED", "could not create the render graph: no plan"},
      {{K::Write, "ENOSPC", {}}, "failed", "WRITE_FAILED", "could not write /o/mix.wav"},
      {{K::Prepare, "chain 0 did not confirm", {}}, "failed", "RENDER_PREPARE_UNCONFIRMED", "chain 0 did not confirm"},
      {{K::Silenced, {}, {silenced("s|b", "fx.a", 100), silenced("s|c", "", 3)}},
       "failed",
       "RENDER_SANDBOX_SILENCED",
       "The plugin sandbox silenced bus s|b (fx.a): 1 of 100 blocks; bus s|c (): 1 of 3 blocks - retry the render"},
  };
  for (const auto& r : rows) {
    const auto w = ar::failed_by(r.fail, "/o/mix.wav");
    EXPECT_EQ(w.status, r.status) << r.error;
    EXPECT_EQ(w.code, r.code) << r.error;
    EXPECT_EQ(w.error, r.error);
  }
}

namespace rj = qor_engine_core::render_job;
namespace sv = qor_bridge::supervisor;
using qor_model::uuid::Uuid;

/// A job's channel whose events are scripted.
class ScriptedPort final : public rj::JobPort {
 public:
  std::deque<rj::JobEvent> events;
  bool gone = false;
  std::optional<rj::JobEvent> recv_for(std::chrono::nanoseconds) override {
    if (events.empty()) return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }
  bool closed() const override { return gone && events.empty(); }
  void post(rj::ToControl) override {}
};

/// Three ready chains of one slot each, none faulted, on a scripted port.
struct ThreeChains {
  static constexpr std::uint64_t kKeys[] = {(std::uint64_t{1} << 63) | 1, (std::uint64_t{1} << 63) | 2,
                                            (std::uint64_t{1} << 63) | 3};
  rj::JobPlugins plugins;
  ScriptedPort* port = nullptr;
  ar::Hosted hosted;
  ar::HostedMap map;

  ThreeChains() {
    auto p = std::make_unique<ScriptedPort>();
    port = p.get();
    plugins.port = std::move(p);
    plugins.keys.assign(std::begin(kKeys), std::end(kKeys));
    plugins.chains.resize(3);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    for (std::size_t i = 0; i < 3; ++i) {
      const Uuid slot(0, 0xa0 + i);
      plugins.chains[i].slots = {slot};
      hosted.ready.jobs.push_back(qor_bridge::render::RenderJob::create({}, cancel, 0));
      hosted.ready.chain_slots.push_back({slot});
      map[slot] = ar::HostedFx{fmt::format("bus{}", i), static_cast<std::uint32_t>(i), fmt::format("fx{}", i)};
    }
  }
  static sv::Event down(std::size_t chain) {
    return sv::ev::ChainDown{kKeys[chain], sv::DeathReason::of(sv::DeathReason::Crash), std::nullopt};
  }
  /// The slots of the silenced records, in order; none when the verdict held.
  std::vector<std::string> silenced(std::size_t output, std::vector<Value>* records = nullptr) {
    auto v = hosted.verdict(plugins, map, output);
    if (v) return {};
    EXPECT_EQ(v.error().kind, ar::Fail::Kind::Silenced);
    std::vector<std::string> out;
    for (const auto& r : v.error().records) out.emplace_back(r.find("slotId")->get_string().value_or(""));
    if (records) *records = v.error().records;
    return out;
  }
};

// One chain's down event marks that chain alone; the host letting the job
// go (told, or its channel closed) marks every chain; other events and the
// downs of chains of other jobs mark none.
TEST(ArrRenderJobVerdict, ADownChainIsSilencedAloneAndAGoneHostSilencesEveryChain) {
  const std::string a = Uuid(0, 0xa0).str(), b = Uuid(0, 0xa1).str(), c = Uuid(0, 0xa2).str();
  const struct {
    const char* what;
    std::vector<rj::JobEvent> events;
    bool closed;
    std::vector<std::string> silenced;
  } rows[] = {
      {"the second chain went down", {ThreeChains::down(1)}, false, {b}},
      {"the host restarted", {rj::JobEvent{std::string("the plugin host restarted (crash)")}}, false, {a, b, c}},
      {"the channel closed", {}, true, {a, b, c}},
      {"other events",
       {sv::Event{sv::ev::ChainDown{(std::uint64_t{1} << 63) | 9, sv::DeathReason::of(sv::DeathReason::Crash), 0}},
        sv::Event{sv::ev::ChildUp{}}},
       false,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ThreeChains j;
    for (const auto& e : row.events) j.port->events.push_back(e);
    j.port->gone = row.closed;
    EXPECT_EQ(j.silenced(2), row.silenced);
  }

  ThreeChains j;
  j.port->events.push_back(ThreeChains::down(1));
  std::vector<Value> records;
  ASSERT_EQ(j.silenced(2, &records), std::vector<std::string>{b});
  EXPECT_EQ(qor_json::compact(records[0]),
            fmt::format(R"({{"blocks":1,"busKey":"bus1","error":"the plugin host's chain went down","fraction":1.0,)"
                        R"("fxIndex":1,"output":2,"plugin":"fx1","reasons":{{"breaker":0,"bridge":0,"childGone":1,)"
                        R"("detached":0,"timeout":0}},"respawns":0,"silenced":1,"slotId":"{}","trackSilenced":true}})",
                        b));
  // Marks are the verdict's own: the next one drains nothing new.
  EXPECT_EQ(j.silenced(3), std::vector<std::string>{});
  // The reason the job failed stays the down chain's.
  EXPECT_EQ(j.plugins.host_failure(), fmt::format("render chain 0x{:x} went down (crash)", ThreeChains::kKeys[1]));
}

// A fresh prepare the host did not confirm says what the render wrote
// before it: nothing, or the outputs written and kept and those not written,
// by their index in the results.
TEST(ArrRenderJobWords, AnUnconfirmedRefreshNamesTheOutputsWrittenBeforeIt) {
  const struct {
    std::size_t written, outputs;
    std::string text;
  } rows[] = {
      {0, 0, "nothing was rendered"},
      {0, 3, "nothing was rendered"},
      {1, 2, "output 0 was written and kept, output 1 was not written"},
      {2, 3, "outputs 0 and 1 were written and kept, output 2 was not written"},
      {1, 4, "output 0 was written and kept, outputs 1, 2 and 3 were not written"},
      {3, 3, "outputs 0, 1 and 2 were written and kept"},
  };
  for (const auto& r : rows) EXPECT_EQ(rj::written_text(r.written, r.outputs), r.text) << r.written << "/" << r.outputs;

  // The refresh before output 1 of two, the host gone: the text names output
  // 0 where a first refresh (nothing written yet) keeps its own words.
  const std::string stopped = fmt::format(
      "The plugin host did not confirm a fresh prepare of render chain 0x{:x} (the plugin host stopped) within "
      "10000 ms; ",
      ThreeChains::kKeys[0]);
  for (const auto& [written, tail] : {std::pair<std::size_t, std::string>{0, "nothing was rendered (retryable)"},
                                      {1, "output 0 was written and kept, output 1 was not written (retryable)"}}) {
    ThreeChains j;
    j.port->gone = true;
    const std::atomic<bool> cancel{false};
    const auto r = j.hosted.refresh(j.plugins, cancel, written, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ar::Fail::Kind::Prepare);
    EXPECT_EQ(r.error().text, stopped + tail);
  }
}

TEST(ArrRenderJobProgress, EventsComeAtLeastAHundredMillisecondsApart) {
  const std::chrono::steady_clock::time_point t0{};
  EXPECT_FALSE(ar::progress_due(t0, t0));
  EXPECT_FALSE(ar::progress_due(t0, t0 + 99ms));
  EXPECT_TRUE(ar::progress_due(t0, t0 + 100ms));
  EXPECT_TRUE(ar::progress_due(t0, t0 + 5s));
}

TEST(ArrRenderJobRecord, ASilentOrEmptyOutputReadsMinusOneHundredAndStaysFinite) {
  ar::Figures none;
  const Value empty = ar::output_record("/o/x.wav", 0, 48000, 16, none.peak_db(), none.rms_db(), 0.0);
  EXPECT_EQ(qor_json::compact(empty),
            R"({"bitDepth":16,"durationSeconds":0.0,"frames":0,"missingSourceFiles":[],"outputPath":"/o/x.wav",)"
            R"("peakDb":-100.0,"realtimeFactor":0.0,"renderMs":0.0,"rmsDb":-100.0,"sampleRate":48000.0})");
  ar::Figures full;
  const std::vector<float> block{-1.0f, 1.0f, -1.0f, 1.0f};
  full.add(block);
  const Value loud = ar::output_record("/o/x.wav", full.frames, 48000, 32, full.peak_db(), full.rms_db(), 2.0);
  EXPECT_EQ(loud.find("peakDb")->get_double(), 0.0);
  EXPECT_EQ(loud.find("rmsDb")->get_double(), 0.0);
  EXPECT_TRUE(std::isfinite(loud.find("realtimeFactor")->get_double().value_or(NAN)));
}

class ArrRenderLedger : public ::testing::Test {
 protected:
  void SetUp() override { dir = temp_folder::make("qor-arr-ledger-"); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path touch(const std::string& name) {
    std::ofstream(dir / name) << "x";
    return dir / name;
  }
  fs::path dir;
};

TEST_F(ArrRenderLedger, TheTemporariesOfGoneProcessesGoAndLinksAreNeverFollowed) {
  // A process that has ended: a child reaped before the sweep.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);

  const fs::path ledger = dir / "ledger";
  const fs::path stale = touch(fmt::format("mix.wav.tmp.{}.7", gone));
  const fs::path mine = ar::temp_of(dir / "own.wav", 3);
  std::ofstream(mine) << "x";
  const fs::path target = touch("kept.wav");
  const fs::path link = dir / fmt::format("link.wav.tmp.{}.8", gone);
  fs::create_symlink(target, link);
  const fs::path named_wrongly = touch(fmt::format("mix.wav.{}.7", gone));
  for (const auto& p : {stale, mine, link, named_wrongly, dir / fmt::format("missing.wav.tmp.{}.9", gone)})
    ASSERT_TRUE(ar::ledger_note(ledger, p));

  EXPECT_EQ(ar::ledger_sweep(ledger), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(mine)) << "this process's own temporary stays";
  EXPECT_TRUE(fs::is_symlink(link)) << "a link is no temporary the job made";
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(named_wrongly));
  // Only the live process's entry is left for a later sweep.
  std::ifstream in(ledger);
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, mine.string() + "\n");
  EXPECT_EQ(ar::ledger_sweep(dir / "no-ledger"), 0u);
}

}  // namespace arr_render_job_test
