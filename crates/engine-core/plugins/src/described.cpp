// A slot's plugin as the machine's scan describes it.
#include "qor_engine_core/plugins/described.hpp"

#include <variant>
#include <vector>

#include "qor_plugin_compat/identity.hpp"

namespace qor_engine_core::plugins {

namespace {

namespace types = qor_model::types;
namespace index = scan_record::index;

// The order is fixed by use: name_in indexes this table with the effect's kind(), so kind 1 gives
// "Delay". A new kind needs its name at the matching position.
constexpr std::string_view kFxNames[] = {"Reverb", "Delay", "Chorus", "Phaser", "Compressor", "4-Band Equaliser"};

// The control thread's published scan view, for `describe`; set for the
// life of the scan state.
const index::MachineView* g_view = nullptr;

// The two plugin families become ready separately, so one can be described while the other is not.
// A format other than Vst3 is judged by the au side.
bool family_ready(const index::MachineView& v, types::PluginFormat f) {
  return std::holds_alternative<index::Ready>(f == types::PluginFormat::Vst3 ? v.vst3 : v.au);
}

}  // namespace

// Entries of a family that is not ready are dropped before the text is matched, so they cannot
// count as hits. Of several hits the first is taken.
std::optional<Found> resolve_app_id(const index::MachineView& v, std::string_view text) {
  const auto* ix = v.current();
  if (ix == nullptr) return std::nullopt;
  std::vector<index::ScanIndex::Hit> kept;
  for (auto& h : ix->all())
    if (family_ready(v, h.format == scan_record::Format::Vst3 ? types::PluginFormat::Vst3 : types::PluginFormat::Au))
      kept.push_back(h);
  const auto hits = index::app_id_hits(kept, text);
  if (hits.hits.empty()) return std::nullopt;
  const auto& h = hits.hits.front();
  return Found{h.identifier,
               h.format == scan_record::Format::Vst3 ? types::PluginFormat::Vst3 : types::PluginFormat::Au,
               h.entry->description.isInstrument, h.entry->description.name};
}

// Both conditions are needed: an instrument with two input channels gives false, and so does an
// effect with none.
bool takes_no_audio(const qor_plugin_compat::PluginDescription& d) { return d.isInstrument && d.numInputChannels == 0; }

// Only the pointer is kept, so the view must outlive its use here. Passing null makes describe
// return nothing.
void read_scan_view(const scan_record::index::MachineView* view) { g_view = view; }

std::optional<Described> describe(const types::External& x) {
  if (g_view == nullptr || !family_ready(*g_view, x.format)) return std::nullopt;
  const auto* ix = g_view->current();
  if (ix == nullptr) return std::nullopt;
  const auto& list =
      ix->entries(x.format == types::PluginFormat::Vst3 ? scan_record::Format::Vst3 : scan_record::Format::Au,
                  x.identifier);
  // An identifier may have several entries; the first one supplies the whole description.
  if (list.empty()) return std::nullopt;
  const auto& d = list.front().description;
  return Described{
      d.name,          d.manufacturer,   qor_plugin_compat::app_id(d), d.fileOrIdentifier, d.isInstrument, d.uniqueId,
      d.deprecatedUid, takes_no_audio(d)};
}

// The cases follow the order of the alternatives in the slot's variant. An external plugin that
// the scan cannot describe is named by its identifier.
std::string name_in(const types::Slot& s) {
  switch (s.kind.index()) {
    case 0: {
      const auto& x = std::get<types::External>(s.kind);
      if (const auto found = describe(x)) return found->name;
      return x.identifier;
    }
    case 1: return "Sampler";
    case 2: return "Sidechain Ducker";
    case 3: return "Motion Filter";
    default: break;
  }
  // Reached for an index above 3, where std::get throws unless the slot holds a Tracktion effect.
  return std::string(kFxNames[std::get<types::Tracktion>(s.kind).fx.kind()]);
}

}  // namespace qor_engine_core::plugins
