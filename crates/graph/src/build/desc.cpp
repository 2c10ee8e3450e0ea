/*
 * Builds two separate things: a description of an audio graph, and an index that finds the notes
 * held at a given frame. The description grows through chained calls that append nodes and edges
 * to flat lists, with parts recorded as start offsets into them; sample data is checked once, when
 * its buffer is made, and shared as const afterwards. The note index turns on/off events into
 * sorted spans and lays marks over them, so that a lookup starts from the nearest mark instead of
 * scanning from the beginning.
 */
#include "qor_graph/desc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "qor_ffi/programming_fault.hpp"

namespace qor_graph::desc {

namespace {
// Digits come out lowest first and are reversed at the end. Zero needs its own return because the
// loop would leave the string empty. With hi = 1 and lo = 0 the result is 18446744073709551616.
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

// An index past the end falls back to the last channel, so mono data answers index 1 with channel
// 0. Only data without channels gives an empty span.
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

// Takes ownership of data, which must not be null as it is read at once. Every channel has to be
// exactly frames() long.
std::shared_ptr<const SampleBuffer> SampleBuffer::shared(std::uint64_t id, std::unique_ptr<SampleData> data,
                                                         SampleRate rate) {
  const ChannelCount ch = data->channels();
  if (ch < 1 || ch > 2) qor_ffi::programming_fault("1 or 2 channels");
  const FrameCount frames = data->frames();
  bool hot = false;
  for (ChannelCount c = 0; c < ch; ++c) {
    auto s = data->channel(c);
    if (s.size() != frames) qor_ffi::programming_fault("equal channel lengths");
    // One channel whose first sample exceeds 0.01 in magnitude is enough to mark the whole buffer
    // as starting hot.
    if (!s.empty() && std::fabs(s[0]) > 0.01f) hot = true;
  }
  auto b = std::make_shared<SampleBuffer>();
  b->data = std::move(data);
  b->id = id;
  b->sample_rate = rate;
  b->hot_start = hot;
  // The ramp follows 1 - cos(pi * i / 60): 0 at i = 0, 0.5 at i = 20.
  for (std::size_t i = 0; i < kFadeInFrames; ++i)
    b->fade_in[i] = static_cast<float>(1.0 - std::cos(M_PI * static_cast<double>(i) / 60.0));
  return b;
}

// Amplitude scale: 0 dB gives 1.0 and -20 dB gives 0.1.
float ClipPlace::gain_of_db(double db) { return std::pow(10.0f, 0.05f * static_cast<float>(db)); }

std::string_view kind_name(KindTag t) {
  // Indexed by the tag's numeric value, so the order here must follow KindTag.
  static constexpr std::string_view names[kKindCount] = {
      "Sampler", "Fader",    "Meter",      "Vca",   "Sum",     "SumUnaligned", "Output",     "Latency", "Bridge",
      "Silent",  "Clip",     "Clock",      "Placed", "LoopPlayer", "OneShot",  "LaneGain",   "Mute",    "Hold",
      "Ducker",  "Motion",   "Compressor", "Mix",   "Handover", "Rotor",        "RotorGate"};
  return names[static_cast<std::size_t>(t)];
}

std::uint32_t param_count(const Kind& k) {
  // Indexed by the variant's alternative, so entries must keep the order of Kind. The Bridge entry
  // is never read, since its count comes from its link, or is 0 without one.
  static constexpr std::uint32_t counts[kKindCount] = {0, 2, 1, 1, 0, 0, 0, 0, 0, 0, 2, 4, 0,
                                                       1, 5, 1, 1, 2, 3, 1, 6, 2, 0, 5, 1};
  if (const auto* b = std::get_if<kind::Bridge>(&k)) return b->link ? b->link->param_count : 0;
  return counts[k.index()];
}

// Stores the current list sizes as the new part's start, so call it before adding that part's
// nodes and edges.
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

// Linear search on uuid and role together. Adding does not reject duplicates, and the first match
// wins.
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

// A second put under the same hash replaces the earlier buffer.
void StemMap::put(const std::array<std::uint8_t, 32>& hash, SampleRef buf) { entries_[hash] = std::move(buf); }

SampleRef StemMap::get(const std::array<std::uint8_t, 32>& hash) const {
  auto it = entries_.find(hash);
  return it == entries_.end() ? nullptr : it->second;
}

}  // namespace qor_graph::desc

namespace qor_graph::chase {

namespace {
constexpr FrameCount kMarkFrames = 16384;
constexpr std::size_t kMarkSpans = 256, kActiveCap = 128;
}  // namespace

// Each mark stores its frame, the index of the first span starting at or after it, and a slice of
// active_ listing spans begun earlier that still sound there. A span 0 to 20000 is thus in the
// slice of a mark at 16384.
ChaseIndex::ChaseIndex(std::vector<NoteSpan> spans) : spans_(std::move(spans)) {
  std::erase_if(spans_, [](const NoteSpan& s) { return s.end <= s.start; });
  std::stable_sort(spans_.begin(), spans_.end(), [](const NoteSpan& a, const NoteSpan& b) { return a.start < b.start; });
  const std::size_t n = spans_.size();
  const FrameCount last_start = n == 0 ? 0 : spans_.back().start;
  FrameCount f = 0;
  std::size_t first = 0;
  std::vector<std::uint32_t> active;
  for (;;) {
    marks_.push_back({f, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(active_.size()),
                      static_cast<std::uint32_t>(active.size())});
    active_.insert(active_.end(), active.begin(), active.end());
    // Marks are 16384 frames apart, or closer where more than 256 spans would start between them.
    // The step saturates rather than wrapping, and the f + 1 minimum keeps the loop moving when
    // many spans share one start.
    FrameCount next = f > ~FrameCount{0} - kMarkFrames ? ~FrameCount{0} : f + kMarkFrames;
    if (first + kMarkSpans < n) next = std::min(next, spans_[first + kMarkSpans].start);
    next = std::max(next, f + 1);
    std::size_t after = first;
    while (after < n && spans_[after].start < next) ++after;
    // Largest number of candidates a single lookup can visit; collect reserves this much.
    bound_ = std::max<std::uint64_t>(bound_, active.size() + (after - first));
    if (n == 0 || next > last_start) break;
    std::vector<std::uint32_t> nact;
    for (std::uint32_t i : active)
      if (spans_[i].end > next) nact.push_back(i);
    for (std::size_t i = first; i < after; ++i)
      if (spans_[i].end > next) nact.push_back(static_cast<std::uint32_t>(i));
    // Keeps the earliest-started spans, as the list is in start order.
    if (nact.size() > kActiveCap) nact.resize(kActiveCap);
    active = std::move(nact);
    first = after;
    f = next;
  }
}

// Events must be in frame order. Any event for a note closes its open span, and a note-on then
// opens another: on at 100, on at 400, off at 900 gives 100 to 400 and 400 to 900.
std::shared_ptr<const ChaseIndex> ChaseIndex::from_events(const std::vector<Event>& events) {
  std::vector<NoteSpan> spans;
  std::array<std::size_t, 128> open;
  open.fill(~std::size_t{0});
  for (const Event& e : events) {
    std::size_t& o = open[e.note & 0x7F];
    if (o != ~std::size_t{0}) {
      spans[o].end = e.frame;
      o = ~std::size_t{0};
    }
    if (e.on) {
      o = spans.size();
      spans.push_back({e.frame, 0, static_cast<std::uint8_t>(e.note & 0x7F), e.velocity});
    }
  }
  // Spans still open at the end never sound.
  std::vector<NoteSpan> closed;
  // After the loop, open holds just the indices of spans that were never closed.
  for (std::size_t i = 0; i < spans.size(); ++i)
    if (std::find(open.begin(), open.end(), i) == open.end()) closed.push_back(spans[i]);
  return std::make_shared<const ChaseIndex>(std::move(closed));
}

// Reports notes that began strictly before a and end strictly after a + window. With a = 1000 and
// window = 100, a span 900 to 1101 is reported, but 900 to 1100 is not.
void ChaseIndex::sounding(FrameCount a, FrameCount window, void* context, Report report) const noexcept {
  if (marks_.empty()) return;
  const FrameCount e = a > ~FrameCount{0} - window ? ~FrameCount{0} : a + window;
  const auto it =
      std::upper_bound(marks_.begin(), marks_.end(), a, [](FrameCount v, const Mark& m) { return v < m.frame; });
  // Stepping back is valid because the first mark sits at frame 0, so upper_bound never returns
  // begin().
  const Mark& m = *(it - 1);
  for (std::uint32_t k = 0; k < m.length; ++k) {
    const NoteSpan& s = spans_[active_[m.offset + k]];
    if (s.start < a && s.end > e) report(context, s.note, s.velocity);
  }
  for (std::size_t i = m.first; i < spans_.size() && spans_[i].start < a; ++i)
    if (spans_[i].end > e) report(context, spans_[i].note, spans_[i].velocity);
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> ChaseIndex::collect(FrameCount a, FrameCount window) const {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
  out.reserve(static_cast<std::size_t>(bound_));
  sounding(a, window, &out, [](void* c, std::uint8_t note, std::uint8_t vel) noexcept {
    auto* v = static_cast<std::vector<std::pair<std::uint8_t, std::uint8_t>>*>(c);
    // Pushing only within the reserved capacity means no reallocation, which could throw inside a
    // noexcept callback.
    if (v->size() < v->capacity()) v->emplace_back(note, vel);
  });
  return out;
}

// Includes a span ending exactly at f, unlike releases_at: for a span 0 to 480, frame 480 matches
// here but not there.
std::vector<std::uint8_t> ChaseIndex::loop_end_release(FrameCount f) const {
  std::vector<std::uint8_t> out;
  for (const auto& s : spans_)
    if (s.start < f && f <= s.end) out.push_back(s.note);
  return out;
}

std::vector<std::uint8_t> ChaseIndex::releases_at(FrameCount frame) const {
  std::vector<std::uint8_t> out;
  for (const auto& s : spans_)
    if (s.start < frame && s.end > frame) out.push_back(s.note);
  return out;
}

}  // namespace qor_graph::chase
