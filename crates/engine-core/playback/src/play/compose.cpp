// The cued arrangement laid over the compiled project, the output latencies
// of the two paths, the playback reset of a replaced document with its
// output fade, and the audio-store holds of the arrangement and of render jobs.
#include <algorithm>

#include "qor_compile/ids.hpp"
#include "qor_compile/owners.hpp"
#include "qor_engine_core/playback/play.hpp"
#include "qor_graph/owners.hpp"

namespace qor_engine_core::play {

namespace desc = qor_graph::desc;
namespace ids = qor_compile::ids;
using qor_audio::store::SampleKind;

namespace {

constexpr desc::Role kLatency{6};
constexpr std::uint64_t kDeckLatencyBase = 0x57440000;

/// The part a node index lies in (0 before the first part start).
std::uint32_t part_of(const desc::GraphDesc& g, std::size_t index) {
  std::uint32_t part = 0;
  for (const auto& p : g.parts)
    if (p.node <= index) ++part;
  return part;
}

/// Routes every audio edge into `to` through a new Latency node of `frames`.
void delay_into(desc::GraphDesc& g, desc::NodeId to, desc::NodeId latency, std::uint32_t frames) {
  std::size_t at = g.nodes.size();
  for (std::size_t i = 0; i < g.nodes.size(); ++i)
    if (g.nodes[i].id == to) at = i;
  if (at == g.nodes.size()) return;
  const std::uint32_t part = part_of(g, at);
  const desc::ClockId clock = g.nodes[at].clock;
  for (auto& e : g.edges)
    if (!e.control && e.to == to) e.to = latency;
  qor_graph::owners::insert_node_in(g, part, latency.uuid, latency.role, desc::kind::Latency{frames}, {}, clock);
  qor_graph::owners::insert_edge_in(g, part, latency.uuid, latency.role, to.uuid, to.role);
}

}  // namespace

qor_compile::arrangement::ArrPlan with_bus_chains(
    const qor_compile::arrangement::ArrPlan& plan,
    const std::map<qor_model::uuid::Uuid, qor_compile::BridgeSlot>& slots) {
  namespace arr = qor_compile::arrangement;
  // A chain's first slot plays through its link (while it loads the bus
  // passes on; silent while its host is down); the chain's other slots are
  // covered by it.
  const auto place = [&](const qor_model::uuid::Uuid& id) -> arr::PlaceAnswer {
    const auto it = slots.find(id);
    if (it == slots.end()) return std::monostate{};
    const auto& b = it->second;
    if (b.state == 0 && b.link) return arr::place::Live{b.link, b.phase, std::nullopt};
    // The chain whose first slots were removed plays on at the first slot
    // it still has, under its own first slot's node, until its replacement
    // takes over.
    if (b.state == 1 && b.head)
      if (const auto h = slots.find(*b.head); h != slots.end() && h->second.state == 0 && h->second.link)
        return arr::place::Live{h->second.link, h->second.phase, *b.head};
    if (b.state == 1) return arr::place::Covered{};
    return arr::place::Silent{b.latency, !b.down};
  };
  arr::ArrPlan out = plan;
  for (auto& bus : out.buses) bus = bus.host_places(place);
  return out;
}

desc::GraphDesc Play::compose(desc::GraphDesc g) {
  const auto arr_frames = static_cast<std::uint32_t>(compose_setting_ & 0xffffffffu);
  const auto deck_frames = static_cast<std::uint32_t>(compose_setting_ >> 32);
  compose_failed_ = false;
  if (!cue_) {
    if (deck_frames == 0) return g;
    std::vector<desc::NodeId> outputs;
    for (const auto& n : g.nodes)
      if (std::holds_alternative<desc::kind::Output>(n.kind)) outputs.push_back(n.id);
    for (std::size_t i = 0; i < outputs.size(); ++i)
      delay_into(g, outputs[i], desc::NodeId{desc::Uuid{0, kDeckLatencyBase + i}, kLatency}, deck_frames);
    return g;
  }
  // The gates as the handoff leaves them: closed on both sides while one
  // is open, else open on the owner's side only. The holds of the side that
  // does not own are armed, as the handoff arms them.
  const bool open = handoff_.open();
  const std::uint8_t owner = handoff_.owner();
  qor_compile::owners::ComposeSettings settings;
  settings.live_level = !open && owner == 0 ? 1.0 : 0.0;
  settings.arrangement_level = !open && owner == 1 ? 1.0 : 0.0;
  settings.deck_hold = owner == 1 ? 1.0 : 0.0;
  settings.arrangement_hold = owner == 0 ? 1.0 : 0.0;
  desc::GraphDesc out = g;
  const qor_compile::arrangement::MapStems stems(cue_->stems);
  std::optional<qor_compile::arrangement::ArrPlan> hosted;
  if (arr_bridges_ && !arr_bridges_->empty()) hosted = with_bus_chains(cue_->plan, *arr_bridges_);
  auto composed = qor_compile::owners::compose(out, hosted ? *hosted : cue_->plan, stems, settings, rate_hz_);
  if (!composed) {
    error("compileFailed", "ARRANGEMENT", composed.error().debug());
    compose_failed_ = true;
    return g;
  }
  if (arr_frames != 0) {
    // Only the arrangement's link into the join goes through the delay.
    const desc::Edge link{composed->arrangement_output, composed->join, false};
    const desc::NodeId latency{ids::kArrangement, kLatency};
    if (auto it = std::find(out.edges.begin(), out.edges.end(), link); it != out.edges.end()) {
      it->to = latency;
      const auto part = static_cast<std::uint32_t>(out.parts.size());
      qor_graph::owners::insert_node_in(out, part, latency.uuid, latency.role, desc::kind::Latency{arr_frames}, {},
                                        desc::ClockId{3});
      qor_graph::owners::insert_edge_in(out, part, latency.uuid, latency.role, composed->join.uuid,
                                        composed->join.role);
    }
  }
  if (arr_loop_) {
    out.clocks[2].loop_start = arr_loop_->first;
    out.clocks[2].loop_frames = arr_loop_->second;
  }
  return out;
}

Outcome Play::cue_arrangement(ArrCue cue, const std::optional<Doc>& doc) {
  cue_ = std::move(cue);
  return recompile(doc);
}

Outcome Play::uncue_arrangement(const std::optional<Doc>& doc) {
  cue_.reset();
  reset_handoff();
  return recompile(doc);
}

std::uint64_t Play::forget_states() {
  auto& c = *graph_->counters();
  const std::uint64_t mark = c.fade_request.get() + 1;
  c.fade_request.set(mark);
  return mark;
}

bool Play::output_faded(std::uint64_t mark) const { return graph_->counters()->fade_done.get() >= mark; }

void Play::document_replaced() {
  if (telemetry_) {
    std::fill(telemetry_->reader.peak_hold.begin(), telemetry_->reader.peak_hold.end(), 0.0f);
    telemetry_->reader.layout_id = ~std::uint64_t{0};
  }
  ++document_generation_;
  owed_boundary_.reset();
  run_owed_ = {};
  preview_.file.reset();
  preview_.path.clear();
  preview_.playing = false;
  ++preview_.command;
  ++preview_.reset;
  perf_.current.reset();
  perf_.outgoing.reset();
  perf_.pending.reset();
  perf_.transition.reset();
  perf_.waiting = false;
  perf_.changed = false;
  cue_.reset();
  reset_handoff();
  last_unheard_.reset();
  unheard_basis_ = {};
  for (std::uint32_t c = 0; c < 3; ++c) graph_->clock_stop_and_reset(c);
  graph_->flush();
  const std::uint64_t mark = forget_states();
  reset_on_start_ = true;
  pending_repositions_ = {};
  if (!device_started_) return;
  // The old document fades out before the device stops; the tick ends the
  // fade at its mark (or after 100 ms) and restarts a start owed meanwhile.
  start_pending_ = false;
  fade_ = std::pair(mark, std::chrono::steady_clock::now());
  if (output_faded(mark)) {
    fade_.reset();
    stop_device();
  }
}

// ------------------------------------------------------------------ holds

void Play::acquire_arr_files(const std::map<Hash, std::filesystem::path>& files) {
  for (const auto& [h, path] : files) {
    if (arr_files_.contains(h) || !store_) continue;
    if (store_->acquire_urgent(h, path, SampleKind::Clip)) arr_files_.emplace(h, path);
  }
}

void Play::release_arr_files_except(const std::map<Hash, std::filesystem::path>& keep) {
  for (auto it = arr_files_.begin(); it != arr_files_.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    if (store_) store_->release(it->first);
    it = arr_files_.erase(it);
  }
}

void Play::acquire_job_files(const std::map<Hash, std::filesystem::path>& files) {
  if (!store_) return;
  for (const auto& [h, path] : files)
    if (store_->acquire_urgent(h, path, SampleKind::Clip)) job_files_.push_back(h);
}

void Play::release_job_files() {
  const auto taken = std::exchange(job_files_, {});
  if (!store_) return;
  for (const auto& h : taken) store_->release(h);
}

}  // namespace qor_engine_core::play
