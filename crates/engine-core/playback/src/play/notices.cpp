// The owner's notices: the audio store's notices and the items of what did
// not compile, as the front-end reads them.
#include <fmt/core.h>

#include "qor_engine_core/playback/play.hpp"
#include "qor_model/document/slot.hpp"

namespace qor_engine_core::play {

using qor_json::Object;
using qor_json::Value;
using K = qor_audio::store::Notice::Kind;

namespace {

// Each byte gives two lower-case digits with its leading zero kept, so the byte 0x0a becomes "0a"
// and the text is twice as long as the hash has bytes.
std::string notice_hex(const Hash& h) {
  std::string s;
  for (auto b : h) s += fmt::format("{:02x}", b);
  return s;
}

}  // namespace

// The object starts with its kind alone, and the switch adds the fields that kind carries. `bytes`
// and `limit` of the notice are shared storage whose meaning depends on the kind, so each case
// names them anew and neither can be read without looking at the kind first.
Value notice_json(const qor_audio::store::Notice& n) {
  Object o{{"kind", Value(qor_audio::store::kind_word(n.kind))}};
  // The two helpers write into `o` by reference, so they may only run before it is moved into the
  // returned value.
  const auto sha = [&] { o.insert_or_assign("sha", Value(notice_hex(n.hash))); };
  const auto path = [&] { o.insert_or_assign("path", Value(n.path.string())); };
  switch (n.kind) {
    case K::BlobCorrupt: sha(); path(); break;
    case K::AudioUnavailable: sha(); path(); o.insert_or_assign("error", Value(qor_audio::io_kind_name(n.io))); break;
    case K::AudioUndecodable: sha(); path(); o.insert_or_assign("error", Value(n.error.debug())); break;
    case K::ZoneTooLarge:
      sha(); path();
      o.insert_or_assign("bytes", Value(n.bytes));
      o.insert_or_assign("limit", Value(n.limit));
      break;
    // No sample is named here: `bytes` goes out as the unwired amount and `limit` as the budget.
    case K::AudioOverBudget:
      o.insert_or_assign("unwiredBytes", Value(n.bytes));
      o.insert_or_assign("budget", Value(n.limit));
      break;
    case K::MlockRefused:
      sha();
      o.insert_or_assign("bytes", Value(n.bytes));
      // Doubled braces are fmt's escape for a literal one: 4096 bytes with errno 12 reads
      // "LockError { bytes: 4096, errno: 12 }".
      o.insert_or_assign("error", Value(fmt::format("LockError {{ bytes: {}, errno: {} }}", n.bytes, n.errnum)));
      break;
    case K::MemoryPressureLevel: o.insert_or_assign("level", Value(qor_audio::store::level_name(n.level))); break;
    case K::PressureUnreadable: break;
    // The number of bad samples travels in `bytes`; it is a count and no size.
    case K::NonFiniteSamples: sha(); o.insert_or_assign("count", Value(n.bytes)); break;
    // Here `limit` holds how many were demoted, not a limit.
    case K::MemoryPressure:
      o.insert_or_assign("demoted", Value(n.limit));
      o.insert_or_assign("wiredBytes", Value(n.bytes));
      break;
    case K::AudioCollecting: sha(); path(); o.insert_or_assign("bytes", Value(n.bytes)); break;
    case K::AudioCollected: sha(); path(); break;
  }
  return Value(std::move(o));
}

// Four kinds become items for the front-end. The others that `item_key` knows, such as a disabled
// instrument or an unwired clip, give nullopt, so a caller must expect no item for them.
std::optional<Value> raised(const qor_compile::NotCompiled& n) {
  namespace s = qor_compile::silent;
  if (const auto* e = std::get_if<s::External>(&n))
    return Value(Object{{"what", Value("external")}, {"slotId", Value(e->slot.str())}, {"ownerId", Value(e->owner.str())},
                        {"instrument", Value(e->instrument)},
                        {"reason", Value("external: the plugin bridge is not hosted yet")}});
  if (const auto* e = std::get_if<s::Streamed>(&n))
    return Value(Object{{"what", Value("streamed")}, {"sample", Value(e->sample.str())}, {"slotId", Value(e->slot.str())},
                        {"trackId", Value(e->track.str())},
                        {"reason", Value("streamed zone: sampler zones are resident only (ADR 0007 C1), so the zone plays silence")}});
  if (const auto* e = std::get_if<s::TracktionFx>(&n)) {
    // An index past the end of the word table takes entry 0, so the table is not read out of
    // bounds.
    const std::size_t k = e->builtin < std::size(qor_model::types::words::kBuiltin) ? e->builtin : 0;
    return Value(Object{{"what", Value("tracktionFx")}, {"slotId", Value(e->slot.str())},
                        {"ownerId", Value(e->owner.str())}, {"builtin", Value(qor_model::types::words::kBuiltin[k])},
                        {"reason", Value("tracktion built-in: modelled, not rendered yet (the chain passes through it)")}});
  }
  if (const auto* e = std::get_if<s::StreamedClip>(&n))
    return Value(Object{{"what", Value("streamedClip")}, {"clipId", Value(e->clip.str())}, {"trackId", Value(e->track.str())},
                        {"reason", Value("streamed audio clip: over the 32 MiB resident limit, silent until S-513 (D-388)")}});
  return std::nullopt;
}

// The leading number tells the kinds apart, so a `StreamedClip` (7) and a `ClipUnwired` (8) on the
// same clip and track keep separate keys. A new kind needs an overload with a number not yet used
// here; without a matching overload the visit does not compile.
ItemKey item_key(const qor_compile::NotCompiled& n) {
  namespace s = qor_compile::silent;
  using U = qor_model::uuid::Uuid;
  struct Keys {
    ItemKey operator()(const s::External& e) const { return {0, e.slot, e.owner, {}}; }
    // The sample is part of the key, so two streamed samples in one slot and track stay two items.
    ItemKey operator()(const s::Streamed& e) const { return {3, e.slot, e.track, e.sample.str()}; }
    ItemKey operator()(const s::DisabledInstrument& e) const { return {4, e.slot, e.track, {}}; }
    // There is no slot to name, so a default Uuid fills its place and the track alone tells these
    // items apart.
    ItemKey operator()(const s::NoInstrument& e) const { return {5, U{}, e.track, {}}; }
    ItemKey operator()(const s::TracktionFx& e) const { return {6, e.slot, e.owner, {}}; }
    ItemKey operator()(const s::StreamedClip& e) const { return {7, e.clip, e.track, {}}; }
    ItemKey operator()(const s::ClipUnwired& e) const { return {8, e.clip, e.track, {}}; }
    // One clip can mismatch in several header fields; the field name keeps one key for each.
    ItemKey operator()(const s::ClipHeaderMismatch& e) const { return {10, e.clip, e.track, e.field}; }
    ItemKey operator()(const s::ZoneUnwired& e) const { return {11, e.slot, e.track, e.sample.str()}; }
    // A scene whose timing gives no loop: keyed apart from every other kind.
    ItemKey operator()(const s::BadTiming& e) const { return {12, e.scene, U{}, e.what}; }
  };
  return std::visit(Keys{}, n);
}

}  // namespace qor_engine_core::play
