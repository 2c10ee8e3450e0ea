// Plugin-state capture: one intent and the blobs it names, in one writer message.
#include "qor_engine_core/project/capture.hpp"

#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_ffi/crash_log.hpp"

namespace qor_engine_core::control {

// The order is prepare, send, commit: a prepare or a send that fails leaves the document without
// the entry. `cx` may be null, and then no event is published.
std::expected<void, RpcError> submit_capture(Session& e, Cx* cx, qor_model::command::Command command,
                                             std::string_view actor, std::vector<writer::StateBlob> blobs,
                                             bool barrier) {
  if (e.busy) return std::unexpected(engine_busy("A project operation is in flight; the capture waits"));
  if (!e.proj) return std::unexpected(no_project());
  Proj& p = *e.proj;
  if (auto why = p.read_only()) return std::unexpected(read_only(*why));
  if (e.edit.arr_job_waiting()) return std::unexpected(held_busy());
  // The blobs count as on their way into the package; a refusal takes back
  // only the paths this capture added.
  std::vector<std::string> added;
  // Must run before the prepare, which is given known_blobs. With paths A and B where A is already
  // known, `added` holds only B, so a refusal forgets B and keeps A; a path listed twice is added
  // once.
  for (const auto& b : blobs)
    if (!p.known_blobs.contains(b.path)) {
      p.known_blobs.insert(b.path);
      added.push_back(b.path);
    }
  auto take_back = [&] {
    if (added.empty()) return;
    auto paths = p.known_blobs.paths();
    for (const auto& a : added) paths.erase(a);
    p.known_blobs = qor_model::apply::BlobSet(std::move(paths));
  };
  std::optional<qor_model::journal::Prepared> prepared;
  std::optional<RpcError> failed;
  // Anything thrown here becomes an internal error, so the take-back below still runs.
  try {
    const qor_model::arrangement::ArrangementRefs refs;
    const qor_model::journal::ApplyArgs args{p.known_blobs, refs};
    auto got =
        p.document.prepare_grouped(qor_model::journal::Logged(std::move(command)), actor, now_ms(), std::nullopt, args);
    if (!got) {
      failed = model_rpc(got.error());
    } else {
      prepared.emplace(std::move(*got));
      if (p.path) {
        // The entry and its blobs travel in one message, so the writer never gets one without the
        // other.
        if (auto s = send(e, writer::msg::PutStateBlobs{std::move(blobs), prepared->entry, barrier}); !s)
          failed = s.error();
        else ++e.lines_sent;
      }
    }
  } catch (...) {
    qor_ffi::crash_log::caught("control.capture");
    failed = RpcError::internal();
  }
  if (failed) {
    take_back();
    return std::unexpected(*failed);
  }
  auto entry = p.document.commit(std::move(*prepared));
  if (!entry) return std::unexpected(model_rpc(entry.error()));
  // A song without a package keeps them for the package its first save creates.
  if (!p.path)
    for (auto& b : blobs) p.owed_states.insert_or_assign(std::move(b.path), std::move(b.bytes));
  const auto now = Clock::now();
  // Keeps the time of the oldest unsaved edit: with none pending, captures at 10 s and 25 s leave
  // unsaved_since at 10 s and last_edit at 25 s.
  if (!p.unsaved_since) p.unsaved_since = now;
  p.last_edit = now;
  if (e.edit.recompile) e.edit.recompile();
  if (cx) cx->publish("intentApplied", applied_event(p, **entry));
  return {};
}

}  // namespace qor_engine_core::control
