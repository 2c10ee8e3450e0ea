#pragma once
// The import desk's rows of the method table: each method's handler beside
// the rules that admit its requests. Control thread only.

#include <span>

#include "qor_engine_core/import/desk.hpp"
#include "qor_engine_core/import/imports.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::import {

/// A handler of the desk: the session, the desk and the request.
using Handler = control::Result (*)(control::Session&, ImportDesk&, qor_wire::service::Cx&, control::Call&);
using MethodRow = method::Row<Handler>;

/// The desk's rows, one per method it serves (the requests that import a
/// file first, and the clip, sampler-chain and unfreeze edits beside them);
/// the control binds each handler to the desk its record holds.
inline constexpr MethodRow kMethods[] = {
    {.name = "audio.addClip", .handler = &add_clip, .admit = method::Group | method::Edit, .held = method::Held::Track},
    {.name = "audio.addClipAtSample",
     .handler = &add_clip_at_sample,
     .admit = method::Group | method::Edit,
     .held = method::Held::Track},
    {.name = "audio.clearClips",
     .handler = &clear_clips,
     .admit = method::Group | method::Edit,
     .held = method::Held::Track},
    {.name = "audio.import", .handler = &import_audio, .admit = method::Group},
    {.name = "audioClip.setPlacement", .handler = &set_placement, .admit = method::Group | method::Edit},
    {.name = "sampler.setMultiZone", .handler = &set_multi_zone, .admit = method::Group | method::Edit},
    {.name = "sampler.setSingleSound", .handler = &set_single_sound, .admit = method::Group | method::Edit},
    {.name = "track.freezeSwap",
     .handler = &freeze_swap,
     .admit = method::Group | method::ReservedMeta | method::Edit,
     .held = method::Held::Track},
    {.name = "track.setSoundChainEnabled", .handler = &set_sound_chain, .admit = method::Group | method::Edit},
    {.name = "track.unfreezeSwap",
     .handler = &unfreeze_swap,
     .admit = method::Group | method::ReservedMeta | method::Edit,
     .held = method::Held::Track},
};

inline std::span<const MethodRow> methods() { return kMethods; }

}  // namespace qor_engine_core::import
