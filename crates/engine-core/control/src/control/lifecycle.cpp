// The project lifecycle: new, open, save and close, and the open result that
// finishes new, open and the save of a project without a package.
#include <fmt/core.h>

#include "qor_engine_core/arrangement/arrangement.hpp"
#include "qor_engine_core/import/imports.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/playback/scene_loops.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/plugins/copy_fx.hpp"
#include "qor_engine_core/project/collect.hpp"
#include "qor_engine_core/project/side_files.hpp"
#include "qor_engine_core/surface/reads.hpp"
#include "qor_engine_core/surface/surface.hpp"
#include "qor_ffi/console.hpp"
#include "state.hpp"

namespace qor_engine_core::control {

namespace {

using qor_json::Object;

Value success_with(Object o) {
  o.insert_or_assign("success", Value(true));
  return Value(std::move(o));
}

Value failure_word(std::string_view code, std::optional<std::string_view> why = std::nullopt) {
  Object o{{"errorCode", Value(code)}, {"success", Value(false)}};
  if (why) o.insert_or_assign("why", Value(*why));
  return Value(std::move(o));
}

Value stale_json(const std::map<std::string, std::string>& stale) {
  Object o;
  for (const auto& [k, v] : stale) o.insert_or_assign(k, Value(v));
  return Value(std::move(o));
}

Value open_answer(const Proj& p, std::uint64_t replayed, const std::vector<Value>& notices) {
  return success_with(Object{
      {"committed", Value(Object{{"generation", Value(p.committed_generation)}, {"lastSeq", Value(p.committed_last_seq)}})},
      {"identity", writer::identity_json(p.identity)},
      {"mode", Value(p.mode.word())},
      {"notices", Value(qor_json::Array(notices.begin(), notices.end()))},
      {"openEpoch", Value(p.epoch)},
      {"path", p.path ? Value(p.path->string()) : Value()},
      {"replayed", Value(replayed)},
      {"seq", Value(p.document.seq)},
      {"stale", stale_json(p.stale_state)},
  });
}

// A name is used when it is 1-256 bytes without a control character
// (C0, DEL and C1); anything else makes an "Untitled" project.
std::string project_name(const Value& params) {
  const Value* v = params.find("name");
  auto s = v ? v->get_string() : std::nullopt;
  if (!s || s->empty() || s->size() > 256) return "Untitled";
  for (std::size_t i = 0; i < s->size(); ++i) {
    const auto c = static_cast<unsigned char>((*s)[i]);
    if (c < 0x20 || c == 0x7F) return "Untitled";
    if (c == 0xC2 && i + 1 < s->size()) {
      const auto n = static_cast<unsigned char>((*s)[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return "Untitled";
    }
  }
  return std::string(*s);
}

// The project goes away: its record is dropped (the document is replaced).
void drop_project(Engine& e, Cx& cx) {
  stored::document_switch(e, e.project, cx);
  e.proj.reset();
  // The live plugins' parameter sets belong to the document that goes.
  e.plugins.host_params.clear();
  live_chains::forget_notices(e.plugins);
  arrangement::session_replaced(e.arr);
  arr_play::document_replaced(e.players, cx);
  plugin_capture::opened(e, e.plugins);
}

void set_busy(Engine& e, Busy::Kind kind, Call& c, writer::Ticket ticket, bool legacy, std::unique_ptr<Proj> kept = {}) {
  auto b = std::make_unique<Busy>();
  b->kind = kind;
  if (c.reply) {
    b->reply.emplace(std::move(*c.reply));
    c.reply.reset();
  }
  b->ticket = ticket;
  b->legacy = legacy;
  b->kept = std::move(kept);
  e.busy = std::move(b);  // an operation in flight is superseded; its reply answers "Internal error"
}

bool same_package(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec1, ec2;
  const auto ca = fs::canonical(a, ec1), cb = fs::canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

}  // namespace

Result project_new(Engine& e, Cx& cx, Call& c) {
  const auto path = path_param(c.params, {"path", "filePath"});
  if (path)
    if (auto refused = facade::not_absolute(*path)) return std::unexpected(std::move(*refused));
  if (path && !is_package(*path)) return std::unexpected(not_a_package(*path));
  auto doc = new_project(project_name(c.params));
  // Drawn before anything is let go: a failed draw leaves the open song.
  std::unique_ptr<Proj> next = path ? nullptr : fresh(doc);
  // Copies waiting for states end before the switch reaches the writer.
  copy_fx::project_changing(e, e.plugins, cx);
  flush(e);
  if (path) {
    const auto ticket = ++e.open_seq;
    if (auto s = send(e, writer::msg::Create{*path, {}, doc, ticket, 0}); !s) return std::unexpected(s.error());
    import::cancel_imports(e, e.imports, cx);
    drop_project(e, cx);
    set_busy(e, Busy::Kind::Creating, c, ticket, false);
    return Value();
  }
  if (e.proj && e.proj->path) {
    const auto ticket = ++e.open_seq;
    if (auto s = send(e, writer::msg::Close{ticket}); !s)
      qor_ffi::console::err("qor-core: project.new: closing the previous package: {}", s.error().message);
  }
  import::cancel_imports(e, e.imports, cx);
  stored::document_switch(e, e.project, cx);
  e.playback.scene_loops.drop_unsaved();
  e.proj = std::move(next);
  e.plugins.host_params.clear();
  bridge_router::project_opened(e.plugins.live_host);
  arrangement::session_replaced(e.arr);
  arr_play::document_replaced(e.players, cx);
  plugin_capture::opened(e, e.plugins);
  return success_with(Object{{"identity", writer::identity_json(e.proj->identity)}});
}

namespace {

// The legacy form reads "filePath" only and answers its refusals as failures.
Result open_package(Engine& e, Cx& cx, Call& c, bool legacy) {
  const auto path = legacy ? path_param(c.params, {"filePath"}) : path_param(c.params, {"path", "filePath"});
  if (!path) return std::unexpected(RpcError::invalid_params(legacy ? "filePath is required" : "path is required"));
  if (auto refused = facade::not_absolute(*path)) return std::unexpected(std::move(*refused));
  if (!is_package(*path)) {
    if (legacy) return failure_word("PROJECT_FORMAT_UNSUPPORTED");
    return std::unexpected(not_a_package(*path));
  }
  copy_fx::project_changing(e, e.plugins, cx);
  flush(e);
  const auto ticket = ++e.open_seq;
  if (auto s = send(e, writer::msg::Open{*path, ticket}); !s) return std::unexpected(s.error());
  import::cancel_imports(e, e.imports, cx);
  drop_project(e, cx);
  set_busy(e, Busy::Kind::Opening, c, ticket, legacy);
  return Value();
}

}  // namespace

Result project_load(Engine& e, Cx& cx, Call& c) { return open_package(e, cx, c, true); }
Result project_open(Engine& e, Cx& cx, Call& c) { return open_package(e, cx, c, false); }

Result project_save(Engine& e, Cx& cx, Call& c) {
  const auto ticket = ++e.open_seq;
  const auto path = path_param(c.params, {"path", "filePath"});
  if (path)
    if (auto refused = facade::not_absolute(*path)) return std::unexpected(std::move(*refused));
  if (!e.proj) return failure_word("SAVE_NOTHING_TO_SAVE");
  Proj& p = *e.proj;
  if (p.path) {
    if (path && !same_package(*path, *p.path)) return failure_word("SAVE_AS_UNSUPPORTED");
    if (auto why = p.read_only()) return failure_word("SAVE_WRITE_FAILED", *why);
    if (auto s = send(e, commit_message(p, ticket)); !s) return std::unexpected(s.error());
    mark_committed(p);
    if (c.reply) {
      e.save_replies.insert_or_assign(ticket, std::make_unique<Reply>(std::move(*c.reply)));
      c.reply.reset();
    }
    return Value();
  }
  if (!path) return failure_word("SAVE_NOTHING_TO_SAVE");
  if (!is_package(*path)) return failure_word("NOT_A_PACKAGE");
  std::vector<qor_model::journal::EntryPtr> entries;
  for (const auto& [seq, entry] : p.document.history.entries()) entries.push_back(entry);
  writer::msg::Create m{*path, std::move(entries), p.document.project, ticket, p.document.seq};
  // The states the song's captures named go into the package from its first commit.
  for (const auto& [at, bytes] : p.owed_states) m.blobs.push_back(writer::StateBlob{bytes, at});
  if (auto s = send(e, std::move(m)); !s) return std::unexpected(s.error());
  set_busy(e, Busy::Kind::Creating, c, ticket, false, std::move(e.proj));
  arrangement::session_replaced(e.arr);
  arr_play::document_replaced(e.players, cx);
  // The same song goes on in the package: the capture keeps what it knows
  // of the live plugins, so that their later edits are still taken.
  return Value();
}

Result project_close(Engine& e, Cx& cx, Call& c) {
  if (!e.proj) return success_with({});
  if (!e.proj->path) {
    import::cancel_imports(e, e.imports, cx);
    drop_project(e, cx);
    return success_with({});
  }
  copy_fx::project_changing(e, e.plugins, cx);
  flush(e);
  closing_gc(e);
  Ended ended;
  ended.generation = e.proj->committed_generation;
  for (const auto& [seq, entry] : e.proj->document.history.entries())
    if (seq > e.proj->committed_last_seq) ended.unsaved.push_back(seq);
  const auto ticket = ++e.open_seq;
  if (auto s = send(e, writer::msg::Close{ticket}); !s) return std::unexpected(s.error());
  import::cancel_imports(e, e.imports, cx);
  drop_project(e, cx);
  set_busy(e, Busy::Kind::Closing, c, ticket, false);
  e.busy->ended = std::move(ended);
  return Value();
}

Result project_empty_trash(Engine& e, Cx&, Call& c) {
  // Emptying the trash deletes set-aside work for good: only the explicit object.
  const auto* o = c.params.get_object();
  if (o == nullptr || o->size() != 1 || c.params.find("confirm") == nullptr ||
      c.params.find("confirm")->get_bool() != std::optional<bool>(true))
    return std::unexpected(RpcError::invalid_params("confirm: true is required: emptying the trash deletes set-aside work for good"));
  auto got = proj(e);
  if (!got) return std::unexpected(got.error());
  if (!(*got)->path) return std::unexpected(read_only("the document has no package"));
  if (auto why = (*got)->read_only()) return std::unexpected(read_only(*why));
  const auto ticket = ++e.open_seq;
  if (auto s = send(e, writer::msg::EmptyTrash{ticket}); !s) return std::unexpected(s.error());
  set_busy(e, Busy::Kind::EmptyingTrash, c, ticket, false);
  return Value();
}

void opened(Engine& e, Cx& cx, writer::Ticket ticket, writer::OpenResult result) {
  if (!e.busy || e.busy->ticket != ticket ||
      (e.busy->kind != Busy::Kind::Opening && e.busy->kind != Busy::Kind::Creating))
    return;
  auto busy = std::move(e.busy);
  // The first save of a song without a package: the song itself goes on.
  const bool first_save = busy->kind == Busy::Kind::Creating && busy->kept;
  if (!result) {
    const auto& err = result.error();
    if (first_save) {
      e.proj = std::move(busy->kept);
      arrangement::session_replaced(e.arr);
      arr_play::document_replaced(e.players, cx);
      plugin_capture::continued(e, e.plugins);
      arrangement::opened(e, e.arr);
    }
    if (!busy->reply) qor_ffi::console::err("qor-core: open failed: {}: {}", err.code, err.message);
    else if (busy->legacy) cx.answer(std::move(*busy->reply), failure_word(err.code, err.message));
    else cx.answer(std::move(*busy->reply), std::unexpected(open_rpc(err)));
    return;
  }
  const writer::Opened& o = **result;
  auto p = std::make_unique<Proj>();
  p->path = o.path;
  p->mode = o.mode;
  p->document = o.document;
  if (o.session) {
    p->session = qor_model::session::Session::decode_lenient(*o.session, *p->document.project);
  } else if (busy->kept) {
    // The new package has no session file yet: the unsaved song's session
    // is still owed to it.
    p->session = busy->kept->session;
    p->session_changed = busy->kept->session_changed;
  }
  // An opened song starts without a transport loop; the session file is
  // rewritten without it.
  if (busy->kind == Busy::Kind::Opening && p->session.transport_loop) {
    p->session.transport_loop.reset();
    p->session_changed = Clock::now();
  }
  std::erase_if(p->session.arrangement_loops, [&](const auto& kv) { return !o.arrangements.contains(kv.first); });
  p->identity = o.identity;
  p->stale_state = o.stale_state;
  p->states_closed = o.states_closed;
  p->arrangements = o.arrangements;
  // The first save of an unsaved song keeps its sync rows; the new package has none.
  if (busy->kind == Busy::Kind::Creating && busy->kept) {
    p->sync = busy->kept->sync;
    p->sync_dirty = busy->kept->sync_dirty;
  } else {
    p->sync = sync::SyncState::decode_lenient(o.sync, p->document.project->id.str());
  }
  if (o.refused) p->refused = RefusedAt{*o.refused, o.generation};
  p->committed_generation = o.generation;
  p->committed_last_seq = o.committed_seq;
  p->known_blobs = qor_model::apply::BlobSet(o.present);
  if (const auto* m = std::get_if<std::shared_ptr<const qor_model::media::MediaIndex>>(&o.media)) {
    if (*m) p->media = *m;
  } else {
    p->media_refused = std::get<std::string>(o.media);
  }
  p->data.sizes = o.data_sizes;
  p->actions_pending = o.actions_beyond;
  p->side = side::SideState::opened(o.side_files);
  p->goals_head = o.goals;
  p->actions_head = o.actions;
  try {
    renew_batches(*p);
  } catch (const EntropyFault& f) {
    // Without an epoch the package is not taken: the writer lets it go and
    // the song that was open stays.
    (void)send(e, writer::msg::Close{++e.open_seq});
    if (first_save) {
      e.proj = std::move(busy->kept);
      arrangement::session_replaced(e.arr);
      arr_play::document_replaced(e.players, cx);
      plugin_capture::continued(e, e.plugins);
      arrangement::opened(e, e.arr);
    }
    if (!busy->reply) qor_ffi::console::err("qor-core: open failed: {}", f.text);
    else cx.answer(std::move(*busy->reply), std::unexpected(RpcError::typed("INTERNAL_ERROR", f.text)));
    return;
  }
  p->last_edit = Clock::now();
  if (p->document.seq > o.committed_seq || o.goals_beyond) p->unsaved_since = p->last_edit;
  for (const auto& n : o.notices) cx.publish("projectNotice", n);
  // The first save of an unsaved document carries its scene loop ranges
  // into the package; any other open replaces the unsaved document.
  if (busy->kind == Busy::Kind::Creating && busy->kept && p->path) {
    e.playback.scene_loops.rekey(scene_loops::DocKey::unsaved(),
                                 scene_loops::DocKey::of_path(*p->path, e.playback.scene_loops.memo()));
  } else {
    e.playback.scene_loops.drop_unsaved();
    // Another document: the live plugins' parameter sets were the old one's.
    e.plugins.host_params.clear();
  }
  e.proj = std::move(p);
  // The song plays on in its package: its chains stay as they play.
  if (first_save) play_carried_on(e, e.playback, busy->kept.get());
  live_chains::forget_notices(e.plugins);
  {
    // The slots the open named for a stored state it could not find are
    // not named again when their chains load without it.
    std::vector<qor_model::uuid::Uuid> unreadable;
    for (const auto& n : o.notices)
      if (const auto* k = n.find("kind");
          k && k->get_string() == std::optional<std::string_view>("pluginStateUnreadable"))
        if (const auto* id = n.find("slotId"); id && id->get_string())
          if (auto slot = qor_model::uuid::Uuid::parse(*id->get_string())) unreadable.push_back(*slot);
    live_chains::named_unreadable(e.plugins, unreadable);
  }
  bridge_router::project_opened(e.plugins.live_host);
  side_files::opened(e, e.project, cx);
  if (e.proj->mode.writable()) e.gc_sched.opened();
  scene_loops::reconcile(e, e.playback, cx, false);
  arrangement::session_replaced(e.arr);
  arr_play::document_replaced(e.players, cx);
  if (first_save) plugin_capture::continued(e, e.plugins);
  else plugin_capture::opened(e, e.plugins);
  arrangement::opened(e, e.arr);
  // Playback follows before the answer: a play request right behind it must
  // meet the opened song, not the one it replaced.
  play_follow(e, e.playback, cx);
  if (!busy->reply) return;
  // The legacy load announces the opened project in the front-end's read forms.
  if (busy->legacy) {
    if (auto view = reads::View::of(e, e.surface)) cx.publish("projectLoaded", reads::project_loaded(*view));
    cx.publish("transportStateChanged",
               Value(Object{{"property", Value("graphReady")}, {"value", Value(graph_ready(e, e.playback))}}));
    cx.answer(std::move(*busy->reply), success_with({}));
    return;
  }
  cx.answer(std::move(*busy->reply), open_answer(*e.proj, o.applied, o.notices));
}

}  // namespace qor_engine_core::control
