#pragma once
// Small projects built in code, a fixed sample table over in-memory buffers,
// and a one-line-per-node text of a description for golden checks.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "qor_compile/compile.hpp"
#include "qor_graph/desc.hpp"
#include "qor_model/document/types.hpp"

namespace ctest {

using namespace qor_compile;
namespace mt = qor_model::types;
using MU = qor_model::uuid::Uuid;

inline MU U(std::uint64_t n) { return MU{0, n}; }

/// "audio/" and 64 hex digits made from `n`.
inline mt::BlobRef blob(std::uint64_t n) {
  return *mt::BlobRef::parse(fmt::format("audio/{:064x}.wav", n), "audio");
}

inline std::shared_ptr<mt::Track> track(std::uint64_t id) {
  auto t = std::make_shared<mt::Track>();
  t->id = U(id);
  t->name = fmt::format("t{}", id);
  t->clip = std::make_shared<const mt::Clip>(mt::Clip{U(id + 0x1000), std::make_shared<const std::vector<mt::Note>>()});
  return t;
}

inline mt::AudioClipPtr audio_clip(std::uint64_t id, std::uint64_t blob_n, std::uint64_t start, std::uint64_t length,
                                   std::uint32_t rate = 48000) {
  return std::make_shared<const mt::AudioClip>(mt::AudioClip{U(id), blob(blob_n), rate, start, 0, length, 0, {}});
}

inline std::shared_ptr<mt::Scene> scene(std::uint64_t id, std::uint16_t bars = 1) {
  auto s = std::make_shared<mt::Scene>();
  s->id = U(id);
  s->name = fmt::format("s{}", id);
  s->length_bars = bars;
  return s;
}

inline std::shared_ptr<mt::Bus> bus(std::uint64_t id) {
  auto b = std::make_shared<mt::Bus>();
  b->id = U(id);
  return b;
}

inline mt::SlotPtr slot(std::uint64_t id, mt::SlotKind kind, bool enabled = true) {
  return std::make_shared<const mt::Slot>(mt::Slot{U(id), enabled, std::move(kind)});
}

/// A project whose decks hold the given scenes.
inline std::shared_ptr<mt::Project> project(std::vector<mt::ScenePtr> a, std::vector<mt::ScenePtr> b = {}) {
  auto p = std::make_shared<mt::Project>();
  p->id = U(0xfff);
  auto da = std::make_shared<mt::Deck>();
  da->id = mt::DeckId{mt::DeckId::LoopA};
  da->scenes = std::move(a);
  auto db = std::make_shared<mt::Deck>();
  db->id = mt::DeckId{mt::DeckId::LoopB};
  db->scenes = std::move(b);
  p->decks = {da, db};
  return p;
}

/// A stereo buffer of `frames` frames whose id is `id`.
inline qor_graph::desc::SampleRef buffer(std::uint64_t id, std::uint64_t frames, double rate = 48000) {
  return qor_graph::desc::SampleBuffer::make(id, {std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)},
                                             rate);
}

/// A table answering resident for every blob number listed.
inline samples::FixedTable table(std::vector<std::pair<std::uint64_t, qor_graph::desc::SampleRef>> entries) {
  std::map<std::string, samples::SampleEntry> m;
  for (auto& [n, b] : entries) m.emplace(blob(n).str(), samples::entry::Resident{b});
  return samples::FixedTable(std::move(m));
}

inline std::string id_text(const qor_graph::desc::Uuid& u) {
  return u.hi == 0 ? fmt::format("{:x}", u.lo) : fmt::format("{:x}:{:x}", u.hi, u.lo);
}
inline std::string id_text(const qor_graph::desc::NodeId& n) { return fmt::format("{}/{}", id_text(n.uuid), n.role.v); }

inline std::string params_text(const std::vector<double>& ps) {
  std::string out;
  for (double v : ps) out += fmt::format("{}{}", out.empty() ? "" : " ", v);
  return out;
}

/// One line per node ("id/role Kind [params] c<clock>"), then one per edge
/// ("from > to", "~>" for control), and "part <node> <edge>" where a part starts.
inline std::string dump(const qor_graph::desc::GraphDesc& g) {
  std::string out;
  std::size_t part = 0;
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    while (part < g.parts.size() && g.parts[part].node == i) out += fmt::format("part {}\n", part++ + 1);
    const auto& n = g.nodes[i];
    out += fmt::format("{} {} [{}] c{}{}\n", id_text(n.id), qor_graph::desc::kind_name(qor_graph::desc::tag_of(n.kind)),
                       params_text(n.params), n.clock.v, n.chase ? " chase" : "");
  }
  while (part < g.parts.size()) out += fmt::format("part {}\n", part++ + 1);
  for (const auto& e : g.edges) out += fmt::format("{} {} {}\n", id_text(e.from), e.control ? "~>" : ">", id_text(e.to));
  return out;
}

/// The description, failing the test on a compile error.
inline Compiled must(std::expected<Compiled, CompileError> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return std::move(*r);
}

inline DeckState playing(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b = std::nullopt) {
  DeckState d;
  if (a) d.decks[0].scene = U(*a);
  if (b) d.decks[1].scene = U(*b);
  return d;
}

}  // namespace ctest
