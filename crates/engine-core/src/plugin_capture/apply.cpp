// The checks a read of a plugin state passes before it is written, and the
// outcome of a state lost at a chain swap.
#include "plugin_capture/apply.hpp"

#include <algorithm>

#include "control/state.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_ffi/console.hpp"
#include "qor_package/hash.hpp"

namespace qor_engine_core::plugin_capture {

std::vector<Read> newest_reads(std::vector<Read> reads) {
  // Ties keep their arrival order: the index is the last key.
  std::vector<std::size_t> order(reads.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const Read &a = reads[x], &b = reads[y];
    if (a.key != b.key) return a.key < b.key;
    if (a.slot != b.slot) return a.slot < b.slot;
    if (a.seq != b.seq) return a.seq > b.seq;
    return x < y;
  });
  std::vector<Read> out;
  for (const std::size_t i : order)
    if (out.empty() || out.back().key != reads[i].key || out.back().slot != reads[i].slot)
      out.push_back(std::move(reads[i]));
  return out;
}

std::optional<std::uint8_t> state_parts(std::span<const std::byte> bytes) {
  const auto state = qor_bridge::qorp::decode(bytes);
  if (!state) return std::nullopt;
  const auto* vst3 = std::get_if<qor_bridge::qorp::Vst3Chunks>(&*state);
  if (vst3 == nullptr) return 1;
  const auto n = static_cast<std::uint8_t>((vst3->component ? 1 : 0) + (vst3->controller ? 1 : 0));
  if (n == 0) return std::nullopt;
  return n;
}

std::optional<qor_model::types::BlobRef> state_ref_of(const Read& read) {
  std::string digest = read.digest;
  if (digest.empty())
    digest = qor_package::hash::sha256(
        read.bytes ? std::string_view(reinterpret_cast<const char*>(read.bytes->data()), read.bytes->size())
                   : std::string_view());
  return qor_model::types::BlobRef::parse("plugin-state/" + digest + ".bin", "plugin-state");
}

std::string_view owner_tag(bool deck_clone, bool touched) {
  if (deck_clone) return "core:deck";
  return touched ? "core:autosave" : "core:autosave:self";
}

void state_lost(control::Engine& e, const Uuid& slot, std::string_view reason) {
  qor_ffi::console::err("qor-core: plugin slot {}: the edit since its last capture is lost at a chain swap: {}",
                        slot.str(), reason);
  if (!e.owner) return;
  using qor_json::Object, qor_json::Value;
  e.owner->push_notice(
      Value(Object{{"kind", Value("pluginStateLost")}, {"reason", Value(reason)}, {"slotId", Value(slot.str())}}));
}

}  // namespace qor_engine_core::plugin_capture
