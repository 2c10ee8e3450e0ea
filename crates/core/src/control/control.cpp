// The control's construction, its service loop hooks and its stop.
#include <fmt/core.h>

#include "qor_ffi/stderr.hpp"
#include "state.hpp"

namespace qor_engine_core::control {

void dispatch(Engine& e, Cx& cx, qor_wire::service::Request request);

// The control takes sole ownership of the engine, and with_telemetry below hands it over only once
// the writer queue and the first project are set up.
Control::Control(std::unique_ptr<Engine> e) : e_(std::move(e)) {}
// Safe to run after an explicit stop: the first stop empties writer_tx, and the second returns at
// its first check.
Control::~Control() { stop(); }

const Config& Control::config() const { return e_->config; }

std::unique_ptr<Control> Control::with_telemetry(Config config, qor_wire::service::Waker waker,
                                                 qor_telemetry::writer::AudioWriter,
                                                 qor_telemetry::writer::InputWriter) {
  // The waker is copied here, not moved, because the writer thread is given it as well.
  auto e = std::make_unique<Engine>(std::move(config), waker);
  auto [tx, rx] = writer::make_queue(e->config.writer_queue);
  writer::WriterConfig wc;
  wc.identity = e->config.identity;
  wc.core_version = e->config.version;
  wc.socket_path = e->config.uds_path.value_or("");
  wc.faults = e->config.writer_faults;
  e->writer_tx.emplace(std::move(tx));
  // A writer that cannot start is reported but does not end construction. The queue's sending end
  // stays in place, and the missing writer_thread is what the code below and stop check for.
  if (auto t = writer::spawn(std::move(rx), waker, std::move(wc))) {
    e->writer_thread.emplace(std::move(*t));
  } else {
    qor_ffi::stderr::err("qor-core: cannot start the writer thread: {}", t.error());
  }
  // Without a path an untitled project exists at once. With one, proj stays unset here and the
  // open is queued to the writer under a new ticket.
  if (!e->config.project) {
    e->proj = fresh(new_project("Untitled"));
  } else if (e->writer_thread) {
    const auto ticket = ++e->open_seq;
    // Busy is set only when the queue took the message, so a refused send does not leave the
    // engine waiting for a receipt. While it is set, autosave does nothing.
    if (send(*e, writer::msg::Open{*e->config.project, ticket})) {
      e->busy = std::make_unique<Busy>();
      e->busy->ticket = ticket;
    }
  }
  return std::unique_ptr<Control>(new Control(std::move(e)));
}

void Control::wake(Cx& cx, std::any value) {
  // The pointer form of any_cast gives null on another type, so values that are not receipts are
  // dropped without an exception.
  if (auto* r = std::any_cast<writer::Receipt>(&value)) receipt(*e_, cx, std::move(*r));
}

void Control::call(Cx& cx, qor_wire::service::Request request) { dispatch(*e_, cx, std::move(request)); }

void Control::tick(Cx&) { tick_autosave(*e_); }

void Control::stop() {
  if (!e_ || !e_->writer_tx) return;
  // The last commit waits for room rather than being dropped on a full queue.
  std::optional<writer::ToWriter> last;
  // A last commit is due when the document is ahead of the commit (committed 40, document 42) or
  // when edits are marked unsaved. A project without a path or a read-only one is skipped.
  if (e_->proj && e_->proj->path && !e_->proj->read_only() &&
      (e_->proj->committed_last_seq < e_->proj->document.seq || e_->proj->unsaved_since))
    last = commit_message(*e_->proj, std::nullopt);
  // The exchange comes last so that the mark is cleared only for a writable project with a path.
  // The session is queued before the last commit is handed to stop.
  if (e_->proj && e_->proj->path && !e_->proj->read_only() && std::exchange(e_->proj->session_changed, std::nullopt))
    (void)send_session(*e_, *e_->proj);
  // An empty thread takes the writer's place when it never started, so the same stop call serves
  // both cases.
  std::thread none;
  writer::stop(std::move(*e_->writer_tx), e_->writer_thread ? *e_->writer_thread : none, std::move(last));
  e_->writer_tx.reset();
}

void tick_autosave(Engine& e) {
  if (e.busy || !e.proj) return;
  Proj& p = *e.proj;
  if (!p.path || p.read_only()) return;
  const auto now = Clock::now();
  // One commit is in flight at a time. Edits that keep arriving inside the quiet time would put it
  // off forever, so ten seconds after unsaved_since it goes out regardless.
  if (!p.commit_in_flight && p.unsaved_since) {
    const bool quiet = now - p.last_edit >= e.config.autosave_quiet;
    const bool overdue = now - *p.unsaved_since >= std::chrono::seconds(10);
    // A full queue keeps the decision: the next tick tries again.
    if ((quiet || overdue) && send(e, commit_message(p, std::nullopt))) {
      p.commit_in_flight = true;
      mark_committed(p);
    }
  }
  // The session has its own two-second delay, counted from session_changed and not held back by a
  // commit in flight. The mark is cleared only after a successful send, so a refused one is
  // retried.
  if (p.session_changed && now - *p.session_changed >= std::chrono::seconds(2) && send_session(e, p))
    p.session_changed.reset();
}

}  // namespace qor_engine_core::control
