// Package-wide jobs: save as (the project moves to a new package), export (a
// clean copy beside it) and the resolution of an unconfirmed identity; each
// is sent to the writer and answered by its receipt.
#include "qor_engine_core/project/copies.hpp"

#include <fmt/core.h>

#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/persistence/project_export.hpp"
#include "qor_engine_core/project/data.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::project {

using control::Busy;
using control::Call;
using control::Clock;
using control::Proj;
using control::Result;
using control::Session;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;
using qor_wire::service::Reply;
namespace fs = std::filesystem;

namespace {

using qor_json::Object;
namespace idn = qor_package::identity;

constexpr auto kCopyDeadline = std::chrono::seconds(600);

// The reader mode a read-only volume gives: the package itself is sound and
// this engine's own format, so it is copied out like a writable one.
constexpr std::string_view kReadOnlyVolume = "the volume is read-only";
// So is a package this user may not write.
constexpr std::string_view kNotWritable = "the package folder is not writable by this user";

RpcError no_package_yet(std::string_view code) {
  return RpcError::typed(code, "The document has no package yet: project.save {path} creates one");
}

// The folders of this engine's own an export may not write into.
std::vector<std::filesystem::path> reserved_dirs(const ProjectDesk& d) {
  return project_export::cleaned(d.settings.reserved);
}

bool settled(idn::IdentityState s) {
  return s == idn::IdentityState::Ok || s == idn::IdentityState::Duplicate || s == idn::IdentityState::Busy;
}

// A save as, an export or a resolution moves the package that an import
// (its staged part) or an arrangement request is about to land in; they wait.
std::optional<RpcError> jobs_in_flight(const Session& e) {
  if (!e.collect.imports_pending() && !e.edit.arr_job_waiting()) return std::nullopt;
  return RpcError::typed("ENGINE_BUSY", "An import or an arrangement request is in flight; retry",
                         Value(Object{{"retryable", Value(true)}}));
}

// After a save as or a resolution the lines journaled meanwhile are synced.
void sync_held_lines(Session& e) {
  const auto mark = std::exchange(e.held_lines, std::nullopt);
  if (!mark || e.lines_sent <= *mark) return;
  if (!control::send(e, writer::msg::SyncLogs{}))
    qor_ffi::console::err(
        "qor-core: control: the writer's queue is full: the lines sent during the project operation are synced by the "
        "next commit");
}

// A duplicate or busy identity leaves the package read-only.
void identity_mode(Proj& p) {
  const auto s = p.identity.state;
  if (s == idn::IdentityState::Duplicate || s == idn::IdentityState::Busy)
    p.mode = writer::OpenedMode{writer::OpenedMode::Kind::ReadOnly, fmt::format("identity {}", idn::state_name(s))};
}

std::unique_ptr<Busy> take_busy(Session& e, Busy::Kind kind, writer::Ticket ticket) {
  if (!e.busy || e.busy->kind != kind || e.busy->ticket != ticket) return nullptr;
  return std::move(e.busy);
}

void answer_busy(Cx& cx, Busy& busy, Result v) {
  if (busy.reply) cx.answer(std::move(*busy.reply), std::move(v));
}

/// The start of a save-as or identity receipt: the operation it finishes
/// (left empty for a ticket nothing waits on), the lines journaled meanwhile
/// synced, and a failed job or a closed project answered. The open project
/// when the receipt goes on, else nothing.
template <class R>
Proj* copy_landed(Session& e, Cx& cx, Busy::Kind kind, const R& r, std::unique_ptr<Busy>& busy) {
  busy = take_busy(e, kind, r.ticket);
  if (!busy) return nullptr;
  sync_held_lines(e);
  if (!r.result) {
    answer_busy(cx, *busy, std::unexpected(control::open_rpc(r.result.error())));
    return nullptr;
  }
  if (!e.proj) {
    answer_busy(cx, *busy, std::unexpected(control::no_project()));
    return nullptr;
  }
  return e.proj.get();
}

}  // namespace

Result project_save_as(Session& e, ProjectDesk& d, Cx& cx, Call& c) {
  const auto path = control::path_param(c.params, {"path"});
  if (!path) return std::unexpected(RpcError::invalid_params("path is required"));
  if (auto refused = facade::not_absolute(*path)) return std::unexpected(std::move(*refused));
  auto got = control::proj(e);
  if (!got) return std::unexpected(got.error());
  Proj& p = **got;
  if (!p.path) return std::unexpected(no_package_yet("SAVE_AS_NO_PACKAGE"));
  if (!control::is_package(*path)) return std::unexpected(control::not_a_package(*path));
  using Kind = writer::OpenedMode::Kind;
  // A package in recovery is saved as a whole new one (the writer mends the
  // copy): that is how its song is rescued.
  if (p.mode.kind == Kind::Reader && p.mode.why != kReadOnlyVolume && p.mode.why != kNotWritable)
    return std::unexpected(control::read_only(fmt::format("reader mode: {}", p.mode.why)));
  if (auto busy = jobs_in_flight(e)) return std::unexpected(std::move(*busy));
  // The song moves to the new package under the transport: a playing one
  // stops, and tells where.
  d.stop_transport(cx);
  // What the journal holds past the last commit lands in the source first,
  // so the copy starts from the whole document.
  if (control::uncommitted(p) && p.mode.kind == Kind::ReadWrite && !p.write_failure)
    if (auto s = control::commit_now(e, p); !s) return std::unexpected(s.error());
  auto copy = std::make_shared<qor_model::types::Project>(*p.document.project);
  copy->id = control::mint();
  const auto ticket = ++e.open_seq;
  writer::msg::SaveAs m{fs::path(*path),          ticket,       Clock::now() + kCopyDeadline, copy, p.document.seq,
                        control::arr_snapshot(p), p.stale_state};
  if (auto s = control::send(e, std::move(m)); !s) return std::unexpected(s.error());
  auto b = std::make_unique<Busy>();
  b->kind = Busy::Kind::SavingAs;
  if (c.reply) b->reply.emplace(std::move(*std::exchange(c.reply, std::nullopt)));
  b->ticket = ticket;
  b->copy = std::move(copy);
  b->seq = p.document.seq;
  e.busy = std::move(b);
  e.held_lines = e.lines_sent;
  return Value();
}

Result project_export(Session& e, ProjectDesk& d, Cx&, Call& c) {
  auto dest = project_export::params(c.params);
  if (!dest) return std::unexpected(dest.error());
  // The package it would copy is about to close.
  if (auto held = control::stored::switch_held(d)) return std::unexpected(std::move(*held));
  auto got = control::proj(e);
  if (!got) return std::unexpected(got.error());
  Proj& p = **got;
  if (!p.path) return std::unexpected(no_package_yet("EXPORT_NO_PACKAGE"));
  using Kind = writer::OpenedMode::Kind;
  if (auto busy = jobs_in_flight(e)) return std::unexpected(std::move(*busy));
  // A package in recovery exports what it committed, made whole (the writer
  // mends the copy).
  if (control::uncommitted(p) && p.mode.kind != Kind::Recovery) {
    if (p.mode.kind == Kind::ReadWrite && !p.write_failure) {
      if (auto s = control::commit_now(e, p); !s) return std::unexpected(s.error());
    } else {
      return std::unexpected(control::open_rpc(
          project_export::behind("notCommittable", p.write_failure.value_or("the document is not open read-write"))));
    }
  }
  const auto ticket = ++e.open_seq;
  writer::msg::Export m{*dest, reserved_dirs(d), Clock::now() + kCopyDeadline, p.document.seq, ticket};
  if (auto s = control::send(e, std::move(m)); !s) return std::unexpected(s.error());
  // Exports are not exclusive: each waits under its own ticket.
  if (c.reply)
    e.export_replies.insert_or_assign(ticket,
                                      std::make_unique<Reply>(std::move(*std::exchange(c.reply, std::nullopt))));
  return Value();
}

Result project_resolve_identity(Session& e, ProjectDesk&, Cx&, Call& c) {
  const Value* k = c.params.find("keep");
  const auto keep = k ? k->get_bool() : std::nullopt;
  if (!keep) return std::unexpected(RpcError::invalid_params("keep (a boolean) is required"));
  auto got = control::proj(e);
  if (!got) return std::unexpected(got.error());
  Proj& p = **got;
  if (settled(p.identity.state)) {
    const std::string word(idn::state_name(p.identity.state));
    return std::unexpected(RpcError::typed("IDENTITY_SETTLED",
                                           fmt::format("The project's identity is {}: nothing to resolve", word),
                                           Value(Object{{"state", Value(word)}})));
  }
  if (!p.path) return std::unexpected(control::read_only("the document has no package"));
  if (auto why = p.read_only()) return std::unexpected(control::read_only(*why));
  if (auto busy = jobs_in_flight(e)) return std::unexpected(std::move(*busy));
  const auto ticket = ++e.open_seq;
  writer::msg::ResolveIdentity m;
  m.ticket = ticket;
  m.document = p.document.project;
  m.keep = *keep;
  m.state = p.identity.state;
  m.seq = p.document.seq;
  m.stale = p.stale_state;
  m.arrangements = control::arr_snapshot(p);
  if (auto s = control::send(e, std::move(m)); !s) return std::unexpected(s.error());
  auto b = std::make_unique<Busy>();
  b->kind = Busy::Kind::ResolvingIdentity;
  if (c.reply) b->reply.emplace(std::move(*std::exchange(c.reply, std::nullopt)));
  b->ticket = ticket;
  b->seq = p.document.seq;
  e.busy = std::move(b);
  e.held_lines = e.lines_sent;
  return Value();
}

void saved_as(Session& e, Cx& cx, writer::rc::SavedAs r) {
  std::unique_ptr<Busy> busy;
  Proj* open = copy_landed(e, cx, Busy::Kind::SavingAs, r, busy);
  if (!open) return;
  Proj& p = *open;
  const writer::SavedAs& s = *r.result;
  // The document continues under the copy's new id; edits wait while the
  // save as runs, so the copy is the document unless something moved it.
  if (p.document.seq == busy->seq) {
    p.document.project = busy->copy;
  } else {
    auto moved = std::make_shared<qor_model::types::Project>(*p.document.project);
    moved->id = busy->copy->id;
    p.document.project = std::move(moved);
  }
  const std::optional<fs::path> from = std::exchange(p.path, s.path);
  // The scene loop ranges live on under both packages.
  if (from && e.package_moved) e.package_moved(*from, s.path);
  // The copy is a writable package: whatever kept the source from writes
  // (a failed write, a read-only volume, an identity state) stays behind.
  p.mode = writer::OpenedMode{};
  p.write_failure.reset();
  p.refused.reset();
  p.states_closed.reset();
  p.committed_last_seq = std::max(p.committed_last_seq, s.committed.seq);
  p.committed_generation = s.committed.generation;
  if (s.committed.horizon) p.document.prune(*s.committed.horizon);
  // The new package gets the session file too.
  p.session_changed = Clock::now();
  p.identity = s.identity;
  identity_mode(p);
  const std::string id = p.document.project->id.str();
  cx.publish("projectCommitted", Value(Object{{"generation", Value(s.committed.generation)},
                                              {"lastSeq", Value(s.committed.seq)},
                                              {"openEpoch", Value(p.epoch)}}));
  cx.publish("projectNotice", Value(Object{{"from", from ? Value(from->string()) : Value()},
                                           {"kind", Value("savedAs")},
                                           {"path", Value(s.path.string())},
                                           {"projectId", Value(id)}}));
  answer_busy(cx, *busy,
              Value(Object{{"committed", Value(Object{{"generation", Value(p.committed_generation)},
                                                      {"lastSeq", Value(p.committed_last_seq)}})},
                           {"fallback", Value(s.committed.listed)},
                           {"identity", writer::identity_json(p.identity)},
                           {"path", Value(s.path.string())},
                           {"projectId", Value(id)},
                           {"success", Value(true)}}));
}

void identity_resolved(Session& e, Cx& cx, writer::rc::IdentityResolved r) {
  std::unique_ptr<Busy> busy;
  Proj* open = copy_landed(e, cx, Busy::Kind::ResolvingIdentity, r, busy);
  if (!open) return;
  Proj& p = *open;
  writer::Resolved& res = *r.result;
  p.identity = res.identity;
  if (res.document) {
    p.document.project = res.document;
    if (res.committed) {
      p.committed_last_seq = std::max(p.committed_last_seq, res.committed->seq);
      p.committed_generation = res.committed->generation;
      if (res.committed->horizon) p.document.prune(*res.committed->horizon);
    } else {
      p.committed_last_seq = std::max(p.committed_last_seq, busy->seq);
    }
    if (p.committed_last_seq >= p.document.seq) p.unsaved_since.reset();
    control::mark_committed(p);
    cx.publish("projectCommitted", Value(Object{{"generation", Value(p.committed_generation)},
                                                {"lastSeq", Value(p.committed_last_seq)},
                                                {"openEpoch", Value(p.epoch)}}));
  }
  identity_mode(p);
  if (auto n = writer::identity_notice(p.identity)) {
    Value notice = std::move(*n);
    const Value* kind = notice.find("kind");
    if (kind && kind->get_string() == std::optional<std::string_view>("reidentifyFailed"))
      notice = writer::refusal_fields(std::move(notice), res.refused);
    cx.publish("projectNotice", std::move(notice));
  }
  answer_busy(cx, *busy,
              Value(Object{{"identity", writer::identity_json(p.identity)},
                           {"projectId", Value(p.document.project->id.str())},
                           {"success", Value(true)}}));
}

void exported(Session& e, Cx& cx, writer::rc::Exported r) {
  auto it = e.export_replies.find(r.ticket);
  if (it == e.export_replies.end()) return;
  auto reply = std::move(it->second);
  e.export_replies.erase(it);
  cx.answer(std::move(*reply), project_export::reply(r.result));
}

}  // namespace qor_engine_core::project
