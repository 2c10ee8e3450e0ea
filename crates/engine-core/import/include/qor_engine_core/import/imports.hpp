#pragma once
// The import desk's side of audio imports: requests that need a file in the
// package become import jobs and wait as parked adds; the import thread's
// reports and the writer's adoption receipts complete them; other requests
// touching the same tracks and scenes are held meanwhile. What the desk asks
// of the control above it goes through the session's hooks (`importing`,
// `redispatch`). Control thread only.

#include <chrono>
#include <optional>
#include <set>

#include "qor_engine_core/import/desk.hpp"
#include "qor_engine_core/import/park.hpp"
#include "qor_engine_core/persistence/writer.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::import {

using control::Call;
using control::Result;
using control::Session;
using qor_wire::service::Cx;

// Handlers of the method table.
Result import_audio(Session& s, ImportDesk& d, Cx& cx, Call& c);
/// "audio.addClip" and "audio.addClipAtSample".
Result add_clip(Session& s, ImportDesk& d, Cx& cx, Call& c);
Result add_clip_at_sample(Session& s, ImportDesk& d, Cx& cx, Call& c);
/// "sampler.setSingleSound" and "sampler.setMultiZone".
Result set_single_sound(Session& s, ImportDesk& d, Cx& cx, Call& c);
Result set_multi_zone(Session& s, ImportDesk& d, Cx& cx, Call& c);
/// "track.freezeSwap": the frozen file is imported first.
Result freeze_swap(Session& s, ImportDesk& d, Cx& cx, Call& c);
/// "track.unfreezeSwap", answered at once.
Result unfreeze_swap(Session& s, ImportDesk& d, Cx& cx, Call& c);
/// "track.setSoundChainEnabled", answered at once beside the sampler's requests.
Result set_sound_chain(Session& s, ImportDesk& d, Cx& cx, Call& c);
Result clear_clips(Session& s, ImportDesk& d, Cx& cx, Call& c);
Result set_placement(Session& s, ImportDesk& d, Cx& cx, Call& c);

/// Control thread: parks the request on an import of its purpose's file.
void start_import(Session& s, ImportDesk& d, Cx& cx, Call& c, park::Purpose purpose);
/// Control thread: offers the add's job to the import thread, or answers it.
void send_add(Session& s, ImportDesk& d, Cx& cx, park::Add add);
/// Control thread: one report of the import thread.
void import_done(Session& s, ImportDesk& d, Cx& cx, ImportDone done);
/// Control thread: the writer's answer to an adoption that wanted one.
void blob_adopted(Session& s, ImportDesk& d, Cx& cx, writer::rc::BlobAdopted r);
/// Control thread: deadlines of parked adds and the stall notice.
void import_tick(Session& s, ImportDesk& d, Cx& cx);
/// Control thread: a collection ended; the jobs held behind it go to the
/// import thread in order (an add whose job cannot go is answered).
void send_held_jobs(Session& s, ImportDesk& d, Cx& cx);
/// Control thread: the open project is replaced or closed.
void cancel_imports(Session& s, ImportDesk& d, Cx& cx);

/// Whether the request must wait behind the pending imports now.
bool import_parks(const Session& s, const ImportDesk& d, const qor_wire::service::Request& rq, bool held,
                  bool earlier_waits);
/// The probe of the entities pending adds hold; nothing when none.
std::optional<request::Hold> probe_of(const Session& s, const ImportDesk& d);
/// Control thread: dispatches the request (the session's `redispatch`), or
/// holds it behind the imports.
void dispatch_or_hold(Session& s, ImportDesk& d, Cx& cx, qor_wire::service::Request rq);
/// Control thread: holds a request its handler handed back (CORE_PARKED).
void hold_request(ImportDesk& d, Cx& cx, qor_wire::service::Request rq);
/// Control thread: answers with `error`, in queue order, the held requests
/// that belong to a hold of `ids` (an undo or a redo, or a mutating request
/// whose "trackId", "sourceTrackId" or "panelBusId" names one).
void answer_held_by(const Session& s, ImportDesk& d, Cx& cx, const std::set<qor_model::uuid::Uuid>& ids,
                    const qor_wire::codes::RpcError& error);
/// Control thread: dispatches the held requests that no longer wait, in order.
void unpark_imports(Session& s, ImportDesk& d, Cx& cx);
/// Control thread, at the engine's stop: the import thread goes first;
/// false when it did not end in time.
bool stop_imports(ImportDesk& d);

}  // namespace qor_engine_core::import
