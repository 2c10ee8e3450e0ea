// Plan records: what the control keeps of every plan it publishes while
// records are switched on, and their text form. Control thread only.

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "qor_graph/control.hpp"

namespace qor_graph::control {

namespace {

// Sort key for state keys: std::tuple compares node first, then form, then input, so form decides
// between two keys of one node before input is looked at.
auto rec_order(const schedule::StateKey& k) { return std::tuple(k.node, k.form, k.input); }

template <class T, class F>
std::string rec_join(const std::vector<T>& items, F&& text) {
  std::string out;
  for (const T& x : items) {
    // The space goes in once out holds text, so {1, 2} gives "1 2" with no space at either end,
    // and an empty list gives an empty string.
    if (!out.empty()) out += ' ';
    out += text(x);
  }
  return out;
}

// The marker kAtOnce is printed as a word, so it does not show up as an ordinary number.
std::string rec_due(std::optional<std::uint64_t> due) {
  if (!due) return "none";
  return *due == kAtOnce ? std::string("once") : fmt::format("{}", *due);
}

}  // namespace

// Uses records_ without a check, so it must be set before the call. Retiring nodes, map, spares
// and stream keys are sorted; values, installs and handovers keep the order they came in.
void Control::record_plan(const rt::Payload& p, const compile::Plan& plan, std::uint64_t due, bool staging) {
  PlanRecord r;
  r.plan = p.plan;
  r.due = due;
  for (const Retiring& x : retiring_) r.retiring.push_back({x.node.id, x.edges, x.due});
  std::sort(r.retiring.begin(), r.retiring.end(),
            [](const PlanRecord::RetiringNode& a, const PlanRecord::RetiringNode& b) { return a.id < b.id; });
  r.values = p.values;
  r.retire = p.retire;
  // An install without a cell still adds an empty signature, so entry i here stays entry i of the
  // payload's installs.
  for (const schedule::Install& inst : p.installs)
    r.installs.push_back(inst.cell ? compile::install_sig(inst) : compile::Sig{});
  // A staging plan records no handovers, whatever its history holds.
  r.handovers = staging ? compile::Lingering{} : plan.history;
  // The recorded map is worked out from the plan's change together with map_, into a separate
  // value; map_ itself is not assigned here.
  const compile::SlotMap after = compile::MapChange::materialize(plan.map_change, map_);
  r.map.assign(after.begin(), after.end());
  std::sort(r.map.begin(), r.map.end(),
            [](const auto& a, const auto& b) { return rec_order(a.first) < rec_order(b.first); });
  r.figures = {plan.grow_bytes,        plan.shared_states, plan.handover_fresh, plan.bridges_without_source,
               plan.settle_frames,     plan.forget_refreshes, staging};
  r.reason = reason_;
  r.free_slots = pool_.free_slots();
  for (const schedule::Install& inst : pool_.spares())
    r.cached.push_back(fmt::format("{} {} {} {}", schedule::to_text(inst.key), schedule::to_text(inst.mode),
                                   inst.cell ? compile::to_text(compile::install_sig(inst)) : "-", inst.slot));
  // Whole lines are compared as text, so with equal text before it slot 10 sorts ahead of slot 9.
  std::sort(r.cached.begin(), r.cached.end());
  for (const auto& [key, reader] : streams_) r.streams.push_back(key);
  std::sort(r.streams.begin(), r.streams.end());
  records_->push_back(std::move(r));
}

// A list that is empty still leaves its label on a line, except the spares: they take one "cached"
// line each, so none at all when there are no spares.
std::string PlanRecord::to_text() const {
  std::string out = fmt::format("plan {} due {}\n", plan, rec_due(due));
  out += "retiring " + rec_join(retiring, [](const RetiringNode& n) {
           std::string edges = rec_join(n.edges, [](const desc::Edge& e) { return desc::to_text(e); });
           return fmt::format("{}@{}[{}]", desc::to_text(n.id), rec_due(n.due), edges);
         }) + "\n";
  out += "values " + rec_join(values, [](double v) { return fmt::format("{}", v); }) + "\n";
  out += "retire " + rec_join(retire, [](std::uint32_t s) { return fmt::format("{}", s); }) + "\n";
  out += "installs " + rec_join(installs, [](const compile::Sig& s) { return compile::to_text(s); }) + "\n";
  out += "handovers " + rec_join(handovers, [](const compile::HandoverRequest& h) {
           return fmt::format("{}:{}", schedule::to_text(h.key), h.slot);
         }) + "\n";
  out += "map " + rec_join(map, [](const std::pair<schedule::StateKey, compile::SlotEntry>& e) {
           return fmt::format("{}={}:{}:{}", schedule::to_text(e.first), e.second.slot, compile::to_text(e.second.sig),
                              e.second.aux);
         }) + "\n";
  out += fmt::format("figures grow {} shared {} handovers {} unsourced {} settle {} refreshes {} staging {}\n",
                     figures.grow_bytes, figures.shared_states, figures.handover_fresh,
                     figures.bridges_without_source, figures.settle_frames, figures.forget_refreshes,
                     figures.staging ? 1 : 0);
  out += fmt::format("reason {}\n", static_cast<unsigned>(reason));
  out += "free " + rec_join(free_slots, [](std::uint32_t s) { return fmt::format("{}", s); }) + "\n";
  for (const std::string& line : cached) out += "cached " + line + "\n";
  out += "streams " + rec_join(streams, [](std::uint64_t k) { return fmt::format("{}", k); }) + "\n";
  return out;
}

}  // namespace qor_graph::control
