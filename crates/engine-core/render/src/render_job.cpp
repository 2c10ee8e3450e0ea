// The runs of external slots a render would host, and the answer of an
// opening while no plugin host runs.
#include "qor_engine_core/render/render_job.hpp"

namespace qor_engine_core::render_job {

namespace mt = qor_model::types;

qor_json::Value SlotNotice::json() const {
  const auto id = [](const std::optional<qor_model::uuid::Uuid>& u) {
    return u ? qor_json::Value(u->str()) : qor_json::Value();
  };
  return qor_json::Value(qor_json::Object{{"code", qor_json::Value(code)},
                                          {"ownerId", id(owner)},
                                          {"reason", qor_json::Value(reason)},
                                          {"slotId", id(slot)}});
}

void runs(const qor_model::uuid::Uuid& owner, const mt::Chain& slots, bool is_track, std::vector<ChainPlan>& plans) {
  std::optional<ChainPlan> current;
  const auto close = [&] {
    if (current) plans.push_back(std::move(*current));
    current.reset();
  };
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& s = slots[i];
    if (!s->enabled) continue;
    const auto* ext = std::get_if<mt::External>(&s->kind);
    if (!ext) {
      close();
      continue;
    }
    const bool plain_mix = ext->dry == 0.0f && ext->wet == 1.0f;
    if (!plain_mix) close();
    if (current && current->entries.size() >= kChainMax) close();
    if (!current) current = ChainPlan{owner, {}, is_track && i == 0};
    current->entries.emplace_back(s->id, s);
    // A slot with its own host mix is a chain by itself.
    if (!plain_mix) close();
  }
  close();
}

std::vector<ChainPlan> plan(const mt::Scene& scene) {
  std::vector<ChainPlan> out;
  for (const auto& t : scene.tracks) runs(t->id, t->chain, true, out);
  for (const auto& b : scene.buses) runs(b->id, b->chain, false, out);
  return out;
}

std::string NotReady::message() const {
  switch (kind) {
    case Kind::Load: return "the render's plugins could not be loaded: " + text;
    case Kind::Failed: return text + " during the render; render again";
    case Kind::Cancelled: break;
  }
  return "the render was cancelled";
}

Opened open_for(bool host_configured, const mt::Scene& scene) {
  if (!host_configured) return std::monostate{};
  if (plan(scene).empty()) return std::monostate{};
  // No child process is started by this engine.
  return std::string("the plugin host is not running; the render's plugins cannot be rendered");
}

}  // namespace qor_engine_core::render_job
