// Decode + canonical encode of a maximal project and of a 65,536-note clip,
// beside nlohmann json's parse + dump of the same bytes.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qor_model/document/types.hpp"

namespace {

using qor_model::uuid::Uuid;

// Puts n in the last 12 hex digits, so id(0x100) ends in 000000000100. Different n give different
// ids, while the fixed 4 and 8 keep the version and variant positions of a valid UUID.
std::string id(std::uint64_t n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// Sixty-four hex characters, shared by the plugin-state and audio references.
const std::string kSha(64, 'a');

// Doubled braces are fmt's escape for a single one; a bare {} takes an argument. The kind cycles
// through four types, so an eight-slot chain holds each of them twice.
std::string slot(std::uint64_t n, int kind) {
  switch (kind % 4) {
    case 0:
      return fmt::format(R"({{"type":"external","id":"{}","enabled":true,"format":"vst3","identifier":"com.example.Plugin{}","stateRef":"plugin-state/{}.bin","wet":0.5}})",
                         id(n), n, kSha);
    case 1:
      return fmt::format(R"({{"type":"tracktion","id":"{}","enabled":true,"builtin":"eq4","params":[80,0,0.5,3000,0,0.5,5000,0,0.5,17000,0,0.5],"settings":{{"phaseInvert":false}}}})",
                         id(n));
    case 2:
      return fmt::format(R"({{"type":"ducker","id":"{}","enabled":true,"amount":0.75,"preset":"hard","onsetsTicks":[0,48000,96000,144000],"onsetVelocities":[],"duckLengthTicks":12000}})",
                         id(n));
    default:
      return fmt::format(R"({{"type":"motion","id":"{}","enabled":true,"amount":0.5,"target":"filter","mode":"lfo","filter":"lp","shape":"sine","rateTicks":24000,"patternTicks":[],"phase":0.25,"baseHz":440,"depthOct":2,"resonance":0.5,"sweepFromHz":200,"sweepToHz":8000,"sweepCurve":"lin"}})",
                         id(n));
  }
}

// Advances the caller's counter by one per slot, so ids stay unique across the whole document.
std::string chain(std::uint64_t& next, int slots) {
  std::string s = "[";
  for (int i = 0; i < slots; ++i) {
    // JSON allows no trailing comma, so the separator goes before each item except the first; the
    // loops below do the same.
    if (i) s += ',';
    s += slot(next++, i);
  }
  return s + "]";
}

// 128 scenes (64 a deck), one bus and four tracks each: 512 tracks, 128
// buses; eight slots per chain keeps the charged nodes under 8192.
struct Maximal {
  std::string bytes;
  // Clip texts by id. The project text carries only a clipId, and the decoder gets the body
  // through a ClipReader.
  std::map<Uuid, std::string> clips;
};

const Maximal& maximal() {
  // Built on the first call and shared by both project benchmarks. They fetch it before their
  // timed loops, so the building is not measured.
  static const Maximal m = [] {
    Maximal out;
    // Starts above id(1), which the project itself takes. A track uses 11 ids (clip, track, eight
    // slots, audio clip) and a scene 54 with its four tracks, so 128 scenes take 6912 ids, ending
    // at 0x1bff.
    std::uint64_t next = 0x100;
    std::string decks;
    for (int d = 0; d < 2; ++d) {
      std::string scenes;
      for (int s = 0; s < 64; ++s) {
        // Drawn before the tracks, since each of them names it as busId.
        const std::string bus = id(next++);
        std::string tracks;
        for (int t = 0; t < 4; ++t) {
          const std::string clip = id(next++);
          // The notes are empty, so the project benchmarks measure structure; the load of many
          // notes is left to the clip benchmarks.
          out.clips[*Uuid::parse(clip)] = R"({"id":")" + clip + R"(","notes":[],"schema":"qor-clip/1"})";
          const std::string track_id = id(next++);
          const std::string slots = chain(next, 8);
          const std::string audio_id = id(next++);
          if (t) tracks += ',';
          tracks += fmt::format(R"({{"id":"{}","name":"Track {}","role":null,"kind":"midi","busId":"{}","levelDb":-6,"pan":0.25,"muted":false,"soloed":false,"clipId":"{}","chain":{},"audioClips":[{{"id":"{}","source":"audio/{}.wav","rate":48000,"startFrames":0,"offsetFrames":0,"lengthFrames":96000,"gainDb":-3.5,"meta":{{}}}}],"meta":{{"app.color":"#123456"}},"data":{{}},"volumeAutomation":[{{"time":0,"db":0}},{{"time":4,"db":-6}}]}})",
                                track_id, t, bus, clip, slots, audio_id, kSha);
        }
        const std::string scene_id = id(next++);
        const std::string bus_chain = chain(next, 8);
        if (s) scenes += ',';
        scenes += fmt::format(R"({{"id":"{}","name":"Scene {}","lengthBars":8,"meter":{{"num":4,"den":4}},"levelDb":0,"muted":false,"buses":[{{"id":"{}","generatorType":"","levelDb":0,"muted":false,"soloed":false,"chain":{}}}],"tracks":[{}],"meta":{{}},"chords":{{"locked":false,"seed":null,"segments":[{{"start":0,"end":192000,"root":"A","quality":"min"}}]}},"key":{{"tonic":"A","mode":"minor"}},"kind":{{"type":"scene"}},"data":{{}}}})",
                              scene_id, s, bus, bus_chain, tracks);
      }
      if (d) decks += ',';
      decks += fmt::format(R"({{"id":"{}","vcaDb":0,"scenes":[{}]}})", d ? "loop-b" : "loop-a", scenes);
    }
    const std::string doc = fmt::format(
        R"({{"schema":"qor-project/1","id":"{}","name":"Maximal","tempo":124,"meter":{{"num":4,"den":4}},"decks":[{}],"meta":{{}},"data":{{}}}})",
        id(1), decks);
    // at() throws for an id that is not in the map, so a mismatch between the project text and the
    // clips stops the set-up.
    const qor_model::types::ClipReader reader = [&](const Uuid& u) { return std::optional<std::string>(out.clips.at(u)); };
    // The benchmark reads the canonical bytes the engine itself writes.
    out.bytes = qor_model::types::decode_project_at(doc, 15, reader).value().to_json_bytes().value();
    return out;
  }();
  return m;
}

std::string notes_clip() {
  std::string s = R"({"id":"00000000-0000-4000-8000-0000000000c1","notes":[)";
  // Notes start 120 apart and last 96 to 102, so they come in ascending order without overlap.
  // Pitches run from 36 to 83 and velocities from 1 to 127.
  for (int i = 0; i < 65536; ++i) {
    if (i) s += ',';
    s += fmt::format(R"({{"dur":{},"pitch":{},"start":{},"vel":{}}})", 96 + i % 7, 36 + i % 48, i * 120, 1 + i % 127);
  }
  s += R"(],"schema":"qor-clip/1"})";
  // The id passed here repeats the one in the text. Decoding and encoding once turns the
  // hand-built text into the engine's own form, which both clip benchmarks then read.
  return qor_model::types::decode_clip(s, *Uuid::parse("00000000-0000-4000-8000-0000000000c1")).value().to_json_bytes().value();
}

void BM_ProjectDecodeEncode(benchmark::State& state) {
  const Maximal& m = maximal();
  // Each call copies the clip's text out of the map, so that copy is part of the timed decode.
  const qor_model::types::ClipReader reader = [&](const Uuid& u) { return std::optional<std::string>(m.clips.at(u)); };
  for (auto _ : state) {
    auto p = qor_model::types::decode_project_at(m.bytes, 15, reader);
    auto out = p->to_json_bytes();
    benchmark::DoNotOptimize(out);
  }
  // Only the project's bytes count towards the rate, not those of the clips.
  // BM_ProjectNlohmannParseDump counts the same way, which keeps the two rates comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes.size()));
}

void BM_ProjectNlohmannParseDump(benchmark::State& state) {
  const Maximal& m = maximal();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(m.bytes);
    auto out = j.dump(2);
    // nlohmann reads no clip files: parse each clip too so both read the same bytes.
    for (const auto& [u, c] : m.clips) benchmark::DoNotOptimize(nlohmann::json::parse(c).dump());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes.size()));
}

void BM_ClipDecodeEncode(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the clip is built once, outside the timed loop.
  static const std::string bytes = notes_clip();
  const auto cid = *Uuid::parse("00000000-0000-4000-8000-0000000000c1");
  for (auto _ : state) {
    auto c = qor_model::types::decode_clip(bytes, cid);
    auto out = c->to_json_bytes();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ClipNlohmannParseDump(benchmark::State& state) {
  // A separate copy from the one in BM_ClipDecodeEncode, with the same text, since notes_clip()
  // takes no input.
  static const std::string bytes = notes_clip();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(bytes);
    auto out = j.dump(2);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

// The unit only sets how times are shown; it does not change how long a benchmark runs.
BENCHMARK(BM_ProjectDecodeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectNlohmannParseDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClipDecodeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClipNlohmannParseDump)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
