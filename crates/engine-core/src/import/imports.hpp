#pragma once
// The engine control's side of audio imports: requests that need a file in
// the package become import jobs and wait as parked adds; the import
// thread's reports and the writer's adoption receipts complete them; other
// requests touching the same tracks and scenes are held meanwhile. Control
// thread only.

#include <optional>

#include "control/state.hpp"
#include "qor_engine_core/park.hpp"

namespace qor_engine_core::control {

// Handlers of the method table.
Result import_audio(Engine& e, Cx& cx, Call& c);
Result add_clip(Engine& e, Cx& cx, Call& c);
/// "sampler.setSingleSound" and "sampler.setMultiZone".
Result set_sound(Engine& e, Cx& cx, Call& c);
/// "track.freezeSwap": the frozen file is imported first.
Result freeze_swap(Engine& e, Cx& cx, Call& c);
/// "track.unfreezeSwap", answered at once.
Result unfreeze_swap(Engine& e, Cx& cx, Call& c);
/// "track.setSoundChainEnabled", answered at once beside the sampler's requests.
Result set_sound_chain(Engine& e, Cx& cx, Call& c);
Result clear_clips(Engine& e, Cx& cx, Call& c);
Result set_placement(Engine& e, Cx& cx, Call& c);

/// Control thread: parks the request on an import of its purpose's file.
void start_import(Engine& e, Cx& cx, Call& c, park::Purpose purpose);
/// Control thread: offers the add's job to the import thread, or answers it.
void send_add(Engine& e, Cx& cx, park::Add add);
/// Control thread: one report of the import thread.
void import_done(Engine& e, Cx& cx, import::ImportDone d);
/// Control thread: the writer's answer to an adoption that wanted one.
void blob_adopted(Engine& e, Cx& cx, writer::rc::BlobAdopted r);
/// Control thread: deadlines of parked adds and the stall notice.
void import_tick(Engine& e, Cx& cx);
/// Control thread: a collection ended; the jobs held behind it go to the
/// import thread in order (an add whose job cannot go is answered).
void send_held_jobs(Engine& e, Cx& cx);
/// Control thread: the open project is replaced or closed.
void cancel_imports(Engine& e, Cx& cx);

/// Whether the request must wait behind the pending imports now.
bool import_parks(const Engine& e, const qor_wire::service::Request& rq, bool held, bool earlier_waits);
/// The probe of the entities pending adds hold; nothing when none.
std::optional<request::Hold> probe_of(const Engine& e);
/// Control thread: dispatches the request, or holds it behind the imports.
void dispatch_or_hold(Engine& e, Cx& cx, qor_wire::service::Request rq);
/// Control thread: holds a request its handler handed back (CORE_PARKED).
void hold_request(Engine& e, Cx& cx, qor_wire::service::Request rq);
/// Control thread: dispatches the held requests that no longer wait, in order.
void unpark_imports(Engine& e, Cx& cx);
/// Control thread, at the engine's stop: the import thread goes first;
/// false when it did not end in time.
bool stop_imports(Engine& e);

}  // namespace qor_engine_core::control
