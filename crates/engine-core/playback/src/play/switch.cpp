// A deck-A scene switch while it waits for its boundary. The switch is
// published due at the loop boundary; a later recompile that changes none of
// the inputs (samples that arrived, a stream rebound) rebuilds the scene that
// still plays from the project it played from, publishes that at once and
// re-arms the new graph at the same frame, so that what the recompile brought
// is heard now and the switch still lands where it was due.
#include <cmath>

#include "qor_compile/equal.hpp"
#include "qor_engine_core/playback/play.hpp"
#include "qor_ffi/crash_log.hpp"

namespace qor_engine_core::play {

namespace mt = qor_model::types;
namespace gd = qor_graph::desc;
using qor_json::Object;
using qor_json::Value;

namespace {

void shape_slots(std::vector<ShapeEntry>& out, const mt::Chain& chain) {
  for (const auto& slot : chain) {
    ShapeEntry e{ShapeEntry::What::Slot, slot->id, slot->enabled, std::nullopt};
    if (const auto* x = std::get_if<mt::External>(&slot->kind))
      e.plugin = std::tuple(static_cast<std::uint8_t>(x->format), x->identifier, x->dry != 0.0f || x->wet != 1.0f);
    out.push_back(std::move(e));
  }
}

std::set<qor_model::uuid::Uuid> scenes_of_report(const qor_compile::Report& r) {
  std::set<qor_model::uuid::Uuid> out;
  for (const auto& [d, id] : r.scenes) out.insert(id);
  return out;
}

}  // namespace

std::vector<ShapeEntry> chain_shape(const mt::Scene& s) {
  std::vector<ShapeEntry> out;
  for (const auto& t : s.tracks) {
    out.push_back({ShapeEntry::What::Track, t->id, t->dormant, std::nullopt});
    shape_slots(out, t->chain);
  }
  for (const auto& b : s.buses) {
    out.push_back({ShapeEntry::What::Bus, b->id, false, std::nullopt});
    shape_slots(out, b->chain);
  }
  return out;
}

FromScene Play::capture_from(mt::ProjectPtr project) const {
  FromScene f;
  f.project = std::move(project);
  for (const auto& n : graph_->model().nodes) {
    if (gd::tag_of(n.kind) == gd::KindTag::Clip) f.clips.insert(n.id);
    if (gd::tag_of(n.kind) == gd::KindTag::RotorGate) f.gates.emplace(n.id, n.params);
  }
  return f;
}

void Play::note_placed(std::uint64_t plan, std::set<qor_model::uuid::Uuid> scenes) {
  placed_.emplace_back(plan, std::move(scenes));
  if (placed_.size() > 8) placed_.erase(placed_.begin());
}

Outcome Play::publish_switching(gd::GraphDesc composed, const qor_compile::Report& report, const Doc& doc,
                                const qor_compile::samples::SampleSource& source,
                                const qor_compile::CompileOptions& opt, std::uint32_t deck, bool& rotation_told) {
  const auto plain = [&](gd::GraphDesc g) { return publish_on(std::move(g), false, deck); };
  // The graph the switch re-arms is what the new one replaces, when one waits.
  const gd::GraphDesc* rearm = graph_->rearm_model(0);
  const gd::GraphDesc& reference = rearm ? *rearm : graph_->model();
  if (std::holds_alternative<qor_compile::equal::change::Params>(qor_compile::equal::change_of(reference, composed)))
    return plain(std::move(composed));
  const std::uint64_t lead = static_cast<std::uint64_t>(std::trunc(rate_hz_ * 0.5));
  const auto& in_force = scenes_in_force_[0];
  const auto due = in_force ? graph_->join_due(0, lead) : std::nullopt;
  if (!due) return plain(std::move(composed));
  FromScene& from = *from_scene_;
  const mt::ScenePtr then = from.project ? from.project->scene(*in_force) : nullptr;
  if (!then) return plain(std::move(composed));
  const mt::ScenePtr now = doc.project->scene(*in_force);
  if (!now || (now != then && chain_shape(*now) != chain_shape(*then))) {
    // The playing scene vanished or its chains changed: rebuilding it from the
    // old project would host chains the live host no longer has.
    if (!from.deferred_told) {
      from.deferred_told = true;
      ++join_deferrals_;
      notices_.push_back(Value(Object{{"kind", Value("chainJoinDeferred")}, {"reason", Value("playingSceneEdited")},
                                      {"sceneId", Value(in_force->str())}, {"count", Value(join_deferrals_)}}));
    }
    return plain(std::move(composed));
  }

  // The session as it is, with the playing scene back on deck A: its loop
  // window and deck B stay those of the graph the switch goes to.
  qor_compile::DeckState decks = deck_state_of(doc.session);
  decks.decks[0].scene = *in_force;
  // The old scene plays on as it does now: the rotor plan in force and the
  // loop range it had.
  qor_compile::CompileOptions then_opt = opt;
  then_opt.rotors = rotation_.in_force();
  then_opt.scene_loop = from.deck_a_loop;
  auto joined = qor_compile::compile_memo(*from.project, decks, source, then_opt, join_memo_);
  if (!joined) return plain(std::move(composed));
  for (auto& n : joined->desc.nodes)
    if (gd::tag_of(n.kind) == gd::KindTag::RotorGate)
      if (auto it = from.gates.find(n.id); it != from.gates.end()) n.params = it->second;
  // The old scene goes out the way every graph does, with the decks' output
  // latency laid in; rebuilt bare it would differ from what plays in structure.
  gd::GraphDesc joined_graph = compose(std::move(joined->desc));

  const auto joined_scenes = scenes_of_report(joined->report);
  const auto tb = std::chrono::steady_clock::now();
  bind_joined(joined_graph, composed, from.clips);
  timing_[4] = since(tb);
  auto r = graph_->publish_joining(std::move(joined_graph), std::move(composed), 0, *due, lead);
  if (r && r->kind == qor_graph::control::JoinOutcome::Kind::Joined) {
    const std::uint64_t plan = r->published.kind == qor_graph::control::Published::Kind::Published
                                   ? r->published.plan
                                   : graph_->counters()->compile_count.get() + 1;
    note_placed(plan, joined_scenes);
    rearm_placing_ = scenes_of_report(report);
    if (r->published.kind == qor_graph::control::Published::Kind::Published)
      rotation_.published(r->published.plan, rotation_.in_force());
    rotor_plan_ = opt.rotors;
    // The switch may have gone out again at once behind the joined graph.
    if (auto rearmed = graph_->take_rearmed_plan()) {
      note_placed(*rearmed, std::exchange(rearm_placing_, {}));
      rotation_.published(*rearmed, opt.rotors);
    }
    rotation_told = true;
    (void)qor_ffi::crash_log::clear_realtime_poison();
    last_error_.reset();
    return Outcome::Published;
  }
  if (r && r->kind == qor_graph::control::JoinOutcome::Kind::NotJoined && r->handed_back)
    return publish_on(std::move(*r->handed_back), false, deck);
  if (const std::uint64_t current = graph_->current_plan(); current != 0) rotation_.published(current, opt.rotors);
  rotation_told = true;
  error("publishFailed", "PUBLISH_FAILED", "the playing scene's join did not publish; the switch stays at its boundary");
  return Outcome::Failed;
}

void Play::switch_tick(bool& ask) {
  // A re-armed switch went out: it lays the new graph's scenes.
  if (auto plan = graph_->take_rearmed_plan()) {
    note_placed(*plan, std::exchange(rearm_placing_, {}));
    rotation_.published(*plan, rotor_plan_);
  }
  if (from_scene_ && !clock_awaited(0)) {
    from_scene_.reset();
    join_memo_.clear();
    ask = true;
  }
  // The scene deck A makes audible.
  if (graph_->clock_record(0).running && (device_started_ || start_pending_)) {
    const auto& candidate = clock_awaited(0) ? scenes_in_force_[0] : plan_scenes_[0];
    if (candidate != heard_scene_) {
      const auto before = std::exchange(heard_scene_, candidate);
      if (before && (!plan_scenes_[0] || plan_scenes_[0] != before)) ask = true;
    }
  } else if (heard_scene_) {
    const auto before = std::exchange(heard_scene_, std::nullopt);
    if (!plan_scenes_[0] || plan_scenes_[0] != before) ask = true;
  }
  const std::uint64_t late = graph_->stats().late_boundary;
  if (late != last_rearm_late_) {
    last_rearm_late_ = late;
    notices_.push_back(Value(Object{{"kind", Value("switchLate")}, {"reason", Value("rearmLate")},
                                    {"deckId", Value("loop-a")}, {"count", Value(late)}}));
  }
}

}  // namespace qor_engine_core::play
