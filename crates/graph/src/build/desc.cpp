#include "qor_graph/desc.hpp"

#include <fmt/format.h>

#include <cmath>

#include "qor_ffi/programming_fault.hpp"

namespace qor_graph::desc {

namespace {
std::string u128_decimal(Uuid u) {
  unsigned __int128 v = (static_cast<unsigned __int128>(u.hi) << 64) | u.lo;
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return {s.rbegin(), s.rend()};
}
}  // namespace

std::string to_text(Role r) { return fmt::format("Role({})", r.v); }
std::string to_text(ClockId c) { return fmt::format("ClockId({})", c.v); }
std::string to_text(const NodeId& id) {
  return fmt::format("NodeId {{ uuid: {}, role: {} }}", u128_decimal(id.uuid), to_text(id.role));
}
std::string to_text(const Edge& e) {
  return fmt::format("Edge {{ from: {}, to: {}, control: {} }}", to_text(e.from), to_text(e.to), e.control);
}

std::string Planar::text() const { return fmt::format("Planar({} ch, {} frames)", channels(), frames()); }

std::span<const float> Planar::channel(ChannelCount index) const {
  if (ch_.empty()) return {};
  const std::size_t i = index < ch_.size() ? index : ch_.size() - 1;
  return ch_[i];
}

std::shared_ptr<const SampleBuffer> SampleBuffer::make(std::uint64_t id, std::vector<std::vector<float>> channels,
                                                       SampleRate rate) {
  if (channels.empty() || channels.size() > 2) qor_ffi::programming_fault("1 or 2 channels");
  return shared(id, std::make_unique<Planar>(std::move(channels)), rate);
}

std::shared_ptr<const SampleBuffer> SampleBuffer::shared(std::uint64_t id, std::unique_ptr<SampleData> data,
                                                         SampleRate rate) {
  const ChannelCount ch = data->channels();
  if (ch < 1 || ch > 2) qor_ffi::programming_fault("1 or 2 channels");
  const FrameCount frames = data->frames();
  bool hot = false;
  for (ChannelCount c = 0; c < ch; ++c) {
    auto s = data->channel(c);
    if (s.size() != frames) qor_ffi::programming_fault("equal channel lengths");
    if (!s.empty() && std::fabs(s[0]) > 0.01f) hot = true;
  }
  auto b = std::make_shared<SampleBuffer>();
  b->data = std::move(data);
  b->id = id;
  b->sample_rate = rate;
  b->hot_start = hot;
  for (std::size_t i = 0; i < kFadeInFrames; ++i)
    b->fade_in[i] = static_cast<float>(1.0 - std::cos(M_PI * static_cast<double>(i) / 60.0));
  return b;
}

float ClipPlace::gain_of_db(double db) { return std::pow(10.0f, 0.05f * static_cast<float>(db)); }

std::string_view kind_name(KindTag t) {
  static constexpr std::string_view names[kKindCount] = {
      "Sampler", "Fader",    "Meter",      "Vca",   "Sum",     "SumUnaligned", "Output",     "Latency", "Bridge",
      "Silent",  "Clip",     "Clock",      "Placed", "LoopPlayer", "OneShot",  "LaneGain",   "Mute",    "Hold",
      "Ducker",  "Motion",   "Compressor", "Mix",   "Handover", "Rotor",        "RotorGate"};
  return names[static_cast<std::size_t>(t)];
}

std::uint32_t param_count(const Kind& k) {
  static constexpr std::uint32_t counts[kKindCount] = {0, 2, 1, 1, 0, 0, 0, 0, 0, 0, 2, 4, 0,
                                                       1, 5, 1, 1, 2, 3, 1, 6, 2, 0, 5, 1};
  if (const auto* b = std::get_if<kind::Bridge>(&k)) return b->link ? b->link->param_count : 0;
  return counts[k.index()];
}

GraphDesc& GraphDesc::start_part() {
  parts.push_back({static_cast<std::uint32_t>(nodes.size()), static_cast<std::uint32_t>(edges.size())});
  return *this;
}

GraphDesc& GraphDesc::add(Uuid uuid, Role role, Kind kind, std::vector<double> params) {
  return add_on(uuid, role, std::move(kind), std::move(params), ClockId{1});
}

GraphDesc& GraphDesc::add_on(Uuid uuid, Role role, Kind kind, std::vector<double> params, ClockId clock) {
  nodes.push_back(NodeDesc{std::move(kind), NodeId{uuid, role}, std::move(params), nullptr, clock});
  return *this;
}

GraphDesc& GraphDesc::connect(Uuid from, Role from_role, Uuid to, Role to_role) {
  edges.push_back(Edge{{from, from_role}, {to, to_role}, false});
  return *this;
}

GraphDesc& GraphDesc::control(Uuid from, Role from_role, Uuid to, Role to_role) {
  edges.push_back(Edge{{from, from_role}, {to, to_role}, true});
  return *this;
}

const NodeDesc* GraphDesc::node(Uuid uuid, Role role) const {
  for (const auto& n : nodes)
    if (n.id == NodeId{uuid, role}) return &n;
  return nullptr;
}

NodeDesc* GraphDesc::node_mut(Uuid uuid, Role role) {
  for (auto& n : nodes)
    if (n.id == NodeId{uuid, role}) return &n;
  return nullptr;
}

void StemMap::put(const std::array<std::uint8_t, 32>& hash, SampleRef buf) { entries_[hash] = std::move(buf); }

SampleRef StemMap::get(const std::array<std::uint8_t, 32>& hash) const {
  auto it = entries_.find(hash);
  return it == entries_.end() ? nullptr : it->second;
}

}  // namespace qor_graph::desc

namespace qor_graph::chase {

std::vector<std::pair<std::uint8_t, std::uint8_t>> ChaseIndex::collect(FrameCount position, FrameCount window) const {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
  for (const auto& s : spans_)
    if (s.start <= position + window && s.end > position) out.emplace_back(s.note, s.velocity);
  return out;
}

std::vector<std::uint8_t> ChaseIndex::releases_at(FrameCount frame) const {
  std::vector<std::uint8_t> out;
  for (const auto& s : spans_)
    if (s.start < frame && s.end > frame) out.push_back(s.note);
  return out;
}

}  // namespace qor_graph::chase

