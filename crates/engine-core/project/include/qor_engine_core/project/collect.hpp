#pragma once
// The control's side of the package's collections: starting one on the
// schedule, at close and at stop, and settling the writer's receipt. Control
// thread only.

#include "qor_engine_core/persistence/gc.hpp"
#include "qor_engine_core/persistence/writer.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::control {

/// Control thread: offers the writer a collection of the given kind with the
/// document's live blobs, the stored-data state's share, the undo horizon, a
/// budget and a fresh cancel flag. Nothing happens (and nothing is said)
/// without a packaged project or when the writer does not take it.
void start_gc(Session& e, gc::Kind kind);
/// Control thread, every tick: starts the collection the schedule names,
/// when nothing excludes one.
void gc_tick(Session& e);
/// Control thread, at close and at stop after the flush: the closing
/// collection, when the package may be written and nothing is pending.
void closing_gc(Session& e);
/// Control thread: the writer's collection receipt.
void gc_done(Session& e, Cx& cx, writer::rc::Collected r);

}  // namespace qor_engine_core::control
