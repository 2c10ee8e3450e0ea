// Prepare + commit of one edit on a maximal project, with the bytes the edit
// allocates beside those of a deep copy of the project; and replay of a
// 10,000-line journal (parse, strict line decode, application) beside
// nlohmann json parsing the same lines.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor_json/read.hpp"
#include "qor_model/journal/document.hpp"
#include "qor_model/journal/replay.hpp"
#include "qor_package/canon.hpp"

namespace {

// Bytes the allocator holds for the process (small and mapped chunks): what
// a document kept alive costs. The operation measured runs alone, on the
// benchmark thread.
std::size_t held_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

namespace {

using namespace qor_model;
using uuid::Uuid;

Uuid id(std::uint64_t kind, std::uint64_t n) { return Uuid(kind << 56, n); }

const std::string kBlobSha(64, 'a');

types::SlotPtr slot(std::uint64_t n) {
  types::External e;
  e.identifier = "vst3:bench";
  e.state_ref = types::BlobRef::parse("plugin-state/" + kBlobSha + ".vststate", "plugin-state");
  return std::make_shared<const types::Slot>(types::Slot{id(5, n), true, e});
}

types::Chain chain(std::uint64_t& next) {
  types::Chain c;
  for (int i = 0; i < 8; ++i) c.push_back(slot(next++));
  return c;
}

// 128 scenes (64 a deck), one bus and four tracks each: 512 tracks with 8
// slots, a 64-note clip and one audio clip each; 128 buses with 8 slots.
types::ProjectPtr maximal_song() {
  std::uint64_t next = 1;
  auto p = std::make_shared<types::Project>();
  p->id = id(7, 1);
  p->name = "maximal";
  for (int d = 0; d < 2; ++d) {
    auto deck = std::make_shared<types::Deck>();
    deck->id = types::DeckId{d == 0 ? types::DeckId::LoopA : types::DeckId::LoopB};
    for (int s = 0; s < 64; ++s) {
      auto scene = std::make_shared<types::Scene>();
      scene->id = id(1, next++);
      scene->name = "scene";
      auto bus = std::make_shared<types::Bus>();
      bus->id = id(2, next++);
      bus->chain = chain(next);
      scene->buses.push_back(bus);
      for (int t = 0; t < 4; ++t) {
        auto track = std::make_shared<types::Track>();
        track->id = id(3, next++);
        track->name = "track";
        auto clip = std::make_shared<types::Clip>();
        clip->id = id(4, next++);
        std::vector<types::Note> notes;
        for (std::uint32_t i = 0; i < 64; ++i) notes.push_back({i * 48, 24, static_cast<std::uint8_t>(36 + i % 48), 100});
        clip->notes = std::make_shared<const std::vector<types::Note>>(std::move(notes));
        track->clip = clip;
        track->chain = chain(next);
        track->audio_clips.push_back(std::make_shared<const types::AudioClip>(
            types::AudioClip{id(6, next++), *types::BlobRef::parse("audio/" + kBlobSha + ".wav", "audio")}));
        track->volume_automation = {{0, -6}, {4, 0}};
        scene->tracks.push_back(track);
      }
      deck->scenes.push_back(scene);
    }
    p->decks[d] = deck;
  }
  return p;
}

// Every record copied anew, as a document without sharing would have to.
types::ProjectPtr deep_copy(const types::Project& p) {
  auto out = std::make_shared<types::Project>(p);
  for (auto& deck : out->decks) {
    auto d = std::make_shared<types::Deck>(*deck);
    for (auto& scene : d->scenes) {
      auto s = std::make_shared<types::Scene>(*scene);
      for (auto& bus : s->buses) {
        auto b = std::make_shared<types::Bus>(*bus);
        for (auto& sl : b->chain) sl = std::make_shared<const types::Slot>(*sl);
        bus = b;
      }
      for (auto& track : s->tracks) {
        auto t = std::make_shared<types::Track>(*track);
        for (auto& sl : t->chain) sl = std::make_shared<const types::Slot>(*sl);
        for (auto& a : t->audio_clips) a = std::make_shared<const types::AudioClip>(*a);
        auto c = std::make_shared<types::Clip>(*t->clip);
        c->notes = std::make_shared<const std::vector<types::Note>>(*c->notes);
        t->clip = c;
        track = t;
      }
      scene = s;
    }
    deck = d;
  }
  return out;
}

const apply::BlobSet& known() {
  static const apply::BlobSet k{"audio/" + kBlobSha + ".wav", "plugin-state/" + kBlobSha + ".vststate"};
  return k;
}
const arrangement::ArrangementRefs kNoRefs{};

void BM_PrepareCommitOneEdit(benchmark::State& state) {
  journal::Document doc{{}, maximal_song(), 0};
  const Uuid target = doc.project->decks[1]->scenes[40]->tracks[2]->id;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const command::Command c = command::MixSetLevel{target, (n++ % 2) ? -1.0 : -2.0};
    auto prepared = doc.prepare(c, "bench", 1000 + n, known(), kNoRefs);
    auto entry = doc.commit(*std::move(prepared));
    benchmark::DoNotOptimize(entry);
    // Keep the history small: the benchmark measures the edit, not a growing history.
    if (doc.history.entries().size() > 64) doc.prune(doc.seq - 1);
  }
  // What one more edit keeps alive while the previous document is held (as
  // undo and readers hold it), beside what a deep copy of the project costs.
  const types::ProjectPtr before = doc.project;
  const std::size_t base = held_bytes();
  auto prepared = doc.prepare(command::Command(command::MixSetLevel{target, -3.0}), "bench", 1, known(), kNoRefs);
  auto entry = doc.commit(*std::move(prepared));
  const std::size_t edit = held_bytes() - base;
  auto copy = deep_copy(*before);
  const std::size_t copied = held_bytes() - base - edit;
  benchmark::DoNotOptimize(copy);
  benchmark::DoNotOptimize(entry);
  state.counters["edit_bytes"] = static_cast<double>(edit);
  state.counters["deep_copy_bytes"] = static_cast<double>(copied);
}

// A 10,000-line journal of mix, tempo and note edits with undos and redos.
struct JournalText {
  types::ProjectPtr start;
  std::vector<std::string> lines;
};

const JournalText& journal() {
  static const JournalText j = [] {
    JournalText out;
    // A mid-size song: one deck's worth of the maximal one.
    auto p = std::make_shared<types::Project>(*maximal_song());
    auto half = std::make_shared<types::Deck>(*p->decks[1]);
    half->scenes.resize(8);
    p->decks[1] = half;
    out.start = p;
    journal::Document doc{{}, p, 0};
    const auto tracks = p->tracks();
    for (std::uint64_t i = 0; doc.seq < 10000; ++i) {
      std::optional<journal::Logged> op;
      if (i % 11 == 5) op.emplace(journal::Logged::Undo{0});
      else if (i % 11 == 7) op.emplace(journal::Logged::Redo{0});
      else if (i % 3 == 0) op.emplace(command::Command(command::ProjectSetTempo{static_cast<double>(60 + i % 200)}));
      else if (i % 3 == 1)
        op.emplace(command::Command(command::MixSetLevel{tracks[i % tracks.size()]->id, -static_cast<double>(i % 60)}));
      else
        op.emplace(command::Command(command::ClipEditNotes{
            tracks[i % tracks.size()]->clip->id, {}, {types::Note{static_cast<std::uint32_t>(4000 + i), 12, 60, 90}}}));
      auto prepared = doc.prepare(*op, "bench", 1000 + i, known(), kNoRefs);
      if (!prepared) continue;
      auto e = doc.commit(*std::move(prepared));
      auto draft = (*e)->draft();
      auto line = draft->finish(std::nullopt, std::nullopt);
      out.lines.push_back(*qor_package::canon::compact(*line));
    }
    return out;
  }();
  return j;
}

void BM_ReplayJournal10k(benchmark::State& state) {
  const JournalText& j = journal();
  std::size_t bytes = 0;
  for (const auto& l : j.lines) bytes += l.size() + 1;
  const journal::BlobReader no_blobs = [](std::string_view) { return std::optional<qor_json::Value>(); };
  for (auto _ : state) {
    std::vector<journal::Line> lines;
    lines.reserve(j.lines.size());
    for (const auto& text : j.lines) {
      auto v = qor_json::parse(text);
      auto e = journal::decode_line(*v, no_blobs);
      lines.push_back(journal::Line{journal::Line::Entry{*std::move(e), false}});
    }
    arrangement::HeldMap held;
    auto out = journal::replay_lines(j.start, 0, std::move(lines), known(), held, nullptr, true);
    if (out.stop) state.SkipWithError(out.stop->message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ReplayNlohmannParse10k(benchmark::State& state) {
  const JournalText& j = journal();
  std::size_t bytes = 0;
  for (const auto& l : j.lines) bytes += l.size() + 1;
  for (auto _ : state) {
    std::vector<nlohmann::json> parsed;
    parsed.reserve(j.lines.size());
    for (const auto& text : j.lines) parsed.push_back(nlohmann::json::parse(text));
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK(BM_PrepareCommitOneEdit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplayJournal10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayNlohmannParse10k)->Unit(benchmark::kMillisecond);
