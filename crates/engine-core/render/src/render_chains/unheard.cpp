// The tracks whose audio clips a render does not hear, by the scanned
// descriptions of their hosted instruments.
#include <algorithm>

#include "qor_compile/compile.hpp"
#include "qor_engine_core/plugins/described.hpp"
#include "qor_engine_core/render/render_chains.hpp"

namespace qor_engine_core::render_chains {

namespace mt = qor_model::types;
using qor_model::uuid::Uuid;

std::vector<Unheard> clips_unheard(const scan_record::index::MachineView& view, const std::set<Uuid>& singles,
                                   const std::set<Uuid>& instruments, const std::vector<mt::TrackPtr>& tracks) {
  namespace ix = scan_record::index;
  // A render hears a slot's dry signal only where its chain is the slot alone.
  qor_compile::Bridges mixes;
  mixes.mix = singles;
  std::vector<Unheard> out;
  for (const auto& t : tracks) {
    if (t->chain.empty() || t->audio_clips.empty()) continue;
    const mt::Slot& head = *t->chain.front();
    const auto* x = std::get_if<mt::External>(&head.kind);
    if (x == nullptr || !head.enabled || !instruments.contains(head.id)) continue;
    if (qor_compile::head_dry_heard(head, &mixes)) continue;
    const bool vst3 = x->format == mt::PluginFormat::Vst3;
    const auto* ready = std::get_if<ix::Ready>(vst3 ? &view.vst3 : &view.au);
    if (ready == nullptr || !ready->index) continue;
    const auto& entries =
        ready->index->entries(vst3 ? scan_record::Format::Vst3 : scan_record::Format::Au, x->identifier);
    if (entries.empty() || !plugins::takes_no_audio(entries.front().description)) continue;
    out.push_back({head.id, t->id, static_cast<std::uint16_t>(std::min<std::size_t>(t->audio_clips.size(), 65535))});
  }
  return out;
}

}  // namespace qor_engine_core::render_chains
