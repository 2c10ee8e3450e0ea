// A scene render of 16 tracks, each a 4-second clip, over JSON-RPC against a
// running qor-core ("scene.renderOnly", 2 bars at 120 bpm: 192,000 frames at
// 48 kHz, normalised, limited and written as 24-bit WAV), beside the floor
// measured in the same run: the same 16-track graph's block loop at the
// render's block size into a null writer (no file, no finals); and beside
// the peer: sox mixing the same 16 files into one 24-bit WAV. Beside it too,
// an arrangement render of the same 16 clips as registered stems.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/engine.hpp"
#include "../tests/wire_client.hpp"
#include "maximal_song.hpp"
#include "qor_compile/compile.hpp"
#include "qor_graph/control.hpp"
#include "qor_graph/render.hpp"
#include "qor_json/read.hpp"

namespace {

using namespace engine_test;
namespace mt = qor_model::types;

constexpr std::size_t kTracks = 16;
constexpr std::size_t kClipFrames = 4 * 48000;
constexpr std::uint64_t kBlock = 2048;

std::vector<float> clip_plane(std::size_t track, bool right) {
  std::vector<float> s(kClipFrames);
  for (std::size_t i = 0; i < kClipFrames; ++i)
    // The right channel a half period later, not negated: a one-channel plug-in
    // hears the mean of both, which for opposite channels is silence.
    s[i] = 0.01f * static_cast<float>((i + track * 7 + (right ? 48 : 0)) % 97) / 97.0f;
  return s;
}

/// A 32-bit float stereo WAV of the track's clip.
std::string clip_wav(std::size_t track) {
  const auto l = clip_plane(track, false), r = clip_plane(track, true);
  std::vector<float> frames(2 * kClipFrames);
  for (std::size_t i = 0; i < kClipFrames; ++i) {
    frames[2 * i] = l[i];
    frames[2 * i + 1] = r[i];
  }
  const std::uint32_t data = static_cast<std::uint32_t>(frames.size() * 4);
  std::string out = "RIFF";
  const auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(3);
  u16(2);
  u32(48000);
  u32(48000 * 8);
  u16(8);
  u16(32);
  out += "data";
  u32(data);
  out.append(reinterpret_cast<const char*>(frames.data()), data);
  return out;
}

std::string render_request(std::uint64_t id, std::string_view method, std::string_view params) {
  return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" + std::string(method) +
         "\",\"params\":" + std::string(params) + "}\n";
}

/// One blocking client: a request and the wait for its answer line.
class RenderLine {
 public:
  explicit RenderLine(std::uint16_t port) : fd_(wire_client::connect_tcp(port)), reader_(fd_.get()) {}
  std::string answer(std::string_view method, std::string_view params) {
    const std::uint64_t id = ++next_;
    if (!wire_client::send_all(fd_.get(), render_request(id, method, params))) return {};
    const std::string mark = "\"id\":" + std::to_string(id) + ",";
    for (;;) {
      auto l = reader_.line(std::chrono::seconds(120));
      if (!l) return {};
      if (l->find(mark) != std::string::npos) return *l;
    }
  }
  /// The next line holding `needle` (an event), "" when none comes.
  std::string until(std::string_view needle) {
    for (;;) {
      auto l = reader_.line(std::chrono::seconds(120));
      if (!l) return {};
      if (l->find(needle) != std::string::npos) return *l;
    }
  }
  /// The string result of an answer ("" when it has none).
  std::string text(std::string_view method, std::string_view params) {
    const std::string a = answer(method, params);
    const auto at = a.find("\"result\":\"");
    if (at == std::string::npos) return {};
    const auto from = at + 10;
    return a.substr(from, a.find('"', from) - from);
  }

 private:
  qor_ffi::Fd fd_;
  wire_client::Reader reader_;
  std::uint64_t next_ = 0;
};

struct RenderCore {
  TempDir dir;
  std::optional<Engine> engine;
  std::uint16_t port = 0;
  std::vector<fs::path> clips;
  /// `host`: the live plugin host to start, with `bundle` in the lab scan root.
  explicit RenderCore(std::string_view host = {}, const fs::path& bundle = {}) {
    for (auto d : {"cache", "clips", "plugins/VST3", "plugins/Components"}) fs::create_directories(dir.path / d);
    for (std::size_t t = 0; t < kTracks; ++t) {
      clips.push_back(dir.path / "clips" / ("t" + std::to_string(t) + ".wav"));
      std::ofstream(clips.back(), std::ios::binary) << clip_wav(t);
    }
    Options o;
    std::vector<std::string> more{"--render-cache", (dir.path / "cache").string()};
#if defined(QOR_VST3_BUNDLES)
    if (!host.empty()) {
      fs::copy(bundle, dir.path / "plugins/VST3" / bundle.filename(), fs::copy_options::recursive);
      o.env.emplace_back("QOR_LAB_SCAN_ROOT", (dir.path / "plugins").string());
      more.push_back("--plugin-host");
      more.emplace_back(host);
    }
#endif
    port = start_on_own_machine(engine, dir.path, {"--use-dummy-device"}, more, o);
  }
  ~RenderCore() {
    engine->signal(SIGTERM);
    engine->wait();
  }
};

/// A track "T<t>" of `scene` playing clip `t` from its start; its id, empty
/// when the clip was refused.
std::string clip_track(RenderLine& c, const RenderCore& core, const std::string& scene, std::size_t t) {
  const std::string track =
      c.text("track.create", "{\"sceneId\":\"" + scene + "\",\"name\":\"T" + std::to_string(t) + "\"}");
  const std::string added = c.answer("audio.addClip", "{\"trackId\":\"" + track + "\",\"filePath\":\"" +
                                                          core.clips[t].string() + "\",\"position\":0}");
  return added.find("\"success\":true") == std::string::npos ? std::string() : track;
}

/// The 16-track song; with a plugin, each track's clip plays through its own
/// instance of it, hosted (a render chain each, at most 512 frames a block).
void render_16(benchmark::State& state, std::string_view plugin = {}, const fs::path& bundle = {}) {
  const bool hosted = !plugin.empty();
  if (hosted && !fs::exists(bundle)) return state.SkipWithError("the plugin is not installed");
#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)
  RenderCore core(hosted ? QOR_HOST_CHILD_BIN : "", bundle);
#else
  if (hosted) return state.SkipWithError("no plugin host");
  RenderCore core;
#endif
  RenderLine c(core.port);
  if (hosted && c.answer("plugin.scan", "{}").find("\"result\"") == std::string::npos)
    return state.SkipWithError("plugin.scan failed");
  const std::string pkg = (core.dir.path / "bench.qorproject").string();
  if (c.answer("project.new", "{\"path\":\"" + pkg + "\"}").find("\"result\"") == std::string::npos)
    return state.SkipWithError("project.new failed");
  const std::string scene = c.text("scene.create", R"({"name":"A","deckId":"loop-a"})");
  for (std::size_t t = 0; t < kTracks; ++t) {
    const std::string track = clip_track(c, core, scene, t);
    if (track.empty()) return state.SkipWithError("audio.addClip failed");
    if (hosted && c.answer("plugin.load",
                           "{\"trackId\":\"" + track + "\",\"pluginId\":\"" + std::string(plugin) + "\",\"index\":0}")
                          .find("\"result\"") == std::string::npos)
      return state.SkipWithError("plugin.load failed");
  }
  c.answer("intent.submit", "{\"command\":\"scene.setLength\",\"params\":{\"sceneId\":\"" + scene + "\",\"bars\":2}}");
  const std::string params = "{\"sceneId\":\"" + scene + "\",\"options\":{\"loopBars\":2}}";
  // The first render waits for the samples to load.
  if (c.answer("scene.renderOnly", params).find("\"success\":true") == std::string::npos)
    return state.SkipWithError("the render failed");
  for (auto _ : state) {
    if (c.answer("scene.renderOnly", params).find("\"success\":true") == std::string::npos)
      return state.SkipWithError("the render failed");
  }
  state.counters["frames"] = 192000;
}

void BM_SceneRender16Tracks(benchmark::State& state) { render_16(state); }
BENCHMARK(BM_SceneRender16Tracks)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(QOR_VST3_BUNDLES)
/// The same render with every track's clip through a hosted gain plugin:
/// 16 render chains loaded, warmed up, prepared fresh and released per render.
void BM_SceneRender16TracksHosted(benchmark::State& state) {
  render_16(state, "Qor Gain", fs::path(QOR_VST3_BUNDLES) / "QorGain.vst3");
}
BENCHMARK(BM_SceneRender16TracksHosted)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

/// The same with a real plugin on every track: Debian's ZaM compressor.
void BM_SceneRender16TracksHostedZamComp(benchmark::State& state) {
  render_16(state, "ZamComp", "/usr/lib/vst3/ZamComp.vst3");
}
BENCHMARK(BM_SceneRender16TracksHostedZamComp)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The same 16 clips as stems of an arrangement: each track rendered and
/// registered as its stem, one 2-bar instance of the scene, rendered as a
/// 24-bit WAV by "arrangement.renderStart" (its completion event awaited).
void BM_ArrRender16Stems(benchmark::State& state) {
  RenderCore core;
  RenderLine c(core.port);
  const std::string pkg = (core.dir.path / "bench.qorproject").string();
  if (c.answer("project.new", "{\"path\":\"" + pkg + "\"}").find("\"result\"") == std::string::npos)
    return state.SkipWithError("project.new failed");
  c.answer("intent.submit", R"({"command":"project.setTempo","params":{"bpm":120}})");
  const std::string project = [&] {
    const auto a = qor_json::parse(c.answer("project.snapshot", "{}"));
    const auto* r = a ? a->find("result") : nullptr;
    const auto* p = r ? r->find("project") : nullptr;
    const auto* id = p ? p->find("id") : nullptr;
    return id && id->is_string() ? std::string(id->as_string()) : std::string();
  }();
  if (project.empty()) return state.SkipWithError("no project id");
  const std::string scene = c.text("scene.create", R"({"name":"A","deckId":"loop-a"})");
  c.answer("intent.submit", "{\"command\":\"scene.setLength\",\"params\":{\"sceneId\":\"" + scene + "\",\"bars\":2}}");
  for (std::size_t t = 0; t < kTracks; ++t) {
    const std::string track = clip_track(c, core, scene, t);
    if (track.empty()) return state.SkipWithError("audio.addClip failed");
    const std::string stem =
        c.answer("scene.renderOnly", "{\"sceneId\":\"" + scene + "\",\"options\":{\"trackIds\":[\"" + track +
                                         "\"]},\"register\":{\"kind\":\"stem\",\"sceneId\":\"" + scene +
                                         "\",\"trackId\":\"" + track + "\",\"recipe\":\"mix\"}}");
    if (stem.find("\"registered\":{") == std::string::npos) return state.SkipWithError("a stem was not registered");
  }
  c.answer("intent.submit",
           "{\"command\":\"arrangement.insert\",\"params\":{\"arrangementId\":\"arr\",\"doc\":{\"schema\":"
           "\"qor-arrangement/1\",\"id\":\"arr\",\"projectId\":\"" +
               project +
               "\",\"name\":\"Song\",\"instances\":{\"i1\":{\"id\":\"i1\",\"orderKey\":\"a0\",\"variantId\":"
               "\"v1\"}},\"variants\":{\"v1\":{\"id\":\"v1\",\"sceneId\":\"" +
               scene + "\",\"lengthBars\":2,\"newLayers\":\"on\",\"layers\":{}}}}}}");
  // A play is answered once the stems are resident.
  if (const std::string played = c.answer("arrangement.play", R"({"arrangementId":"arr"})");
      played.find("\"playing\":true") == std::string::npos)
    return state.SkipWithError(("the arrangement did not play: " + played).c_str());
  c.answer("arrangement.stop", "{}");
  const std::string params = "{\"bitDepth\":24,\"path\":\"" + (core.dir.path / "t" / "arr.wav").string() + "\"}";
  for (auto _ : state) {
    if (c.answer("arrangement.renderStart", params).find("\"jobId\"") == std::string::npos)
      return state.SkipWithError("the render did not start");
    if (c.until("arrangementRenderComplete").find("\"status\":\"done\"") == std::string::npos)
      return state.SkipWithError("the render failed");
  }
  state.counters["frames"] = 192000;
}
BENCHMARK(BM_ArrRender16Stems)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The floor: the same 16 tracks' graph run block by block for the render's
/// frames, offline, its output dropped.
void BM_FloorBlockLoopNullWriter(benchmark::State& state) {
  qor_compile::bench::SongBuilder b;
  std::vector<mt::BlobRef> samples;
  for (std::size_t t = 0; t < kTracks; ++t) samples.push_back(b.sample({clip_plane(t, false), clip_plane(t, true)}));
  auto song = b.build(
      2, [](mt::Scene&) {},
      [&](mt::Track& track, int t) {
        const auto& sample = samples[static_cast<std::size_t>(t) % kTracks];
        track.audio_clips.push_back(std::make_shared<const mt::AudioClip>(
            mt::AudioClip{qor_model::uuid::Uuid{0, b.id()}, sample, 48000, 0, 0, kClipFrames, 0, {}}));
      });
  // Deck A's first scene cut down to the render's 16 tracks.
  auto scene = std::make_shared<mt::Scene>(*song.project->decks[0]->scenes[0]);
  scene->tracks.resize(kTracks);
  auto deck = std::make_shared<mt::Deck>(*song.project->decks[0]);
  deck->scenes[0] = scene;
  song.project->decks[0] = deck;
  qor_compile::CompileOptions o;
  o.target = qor_compile::target::Scene{scene->id};
  o.sample_rate = 48000;
  auto compiled = qor_compile::compile(*song.project, {}, song.table, o);
  if (!compiled) return state.SkipWithError(compiled.error().message().c_str());
  qor_graph::render::RenderOptions ropt;
  ropt.sample_rate = 48000;
  ropt.block_frames = static_cast<qor_graph::BlockFrames>(kBlock);
  const auto desc = qor_graph::render::with_render_preroll(compiled->desc, ropt);
  auto eopt = qor_graph::control::EngineOptions::make(kBlock, 48000);
  eopt.offline = true;
  std::vector<float> out(2 * kBlock);
  for (auto _ : state) {
    auto made = qor_graph::control::Control::create(eopt, desc);
    if (!made) return state.SkipWithError(made.error().message().c_str());
    auto& [control, cell] = *made;
    for (std::uint64_t done = 0; done < 192000; done += kBlock) {
      std::fill(out.begin(), out.end(), 0.0f);
      if (auto hold = cell->try_realtime()) hold->process_guarded(std::span<float>(out));
      benchmark::DoNotOptimize(out.data());
      control->tick();
    }
  }
}
BENCHMARK(BM_FloorBlockLoopNullWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The peer: sox mixing the 16 files into one 24-bit WAV.
void BM_PeerSoxMix16Files(benchmark::State& state) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) return state.SkipWithError("no sox");
  RenderCore core;
  std::string cmd = "sox -m";
  for (const auto& p : core.clips) cmd += " " + p.string();
  cmd += " -b 24 " + (core.dir.path / "t" / "mix.wav").string() + " 2>/dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("sox failed");
}
BENCHMARK(BM_PeerSoxMix16Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
