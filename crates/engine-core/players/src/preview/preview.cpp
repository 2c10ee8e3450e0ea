// File preview's loads: the file-load worker checks and hashes a file, the
// audio store is asked for it, and the completion answers the load.
#include "qor_engine_core/players/preview.hpp"
#include "qor_engine_core/base/params.hpp"

#include <algorithm>
#include <vector>

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/players/perf_deck.hpp"
#include "qor_engine_core/render/desk.hpp"
#include "qor_engine_core/render/renders_serve.hpp"

namespace qor_engine_core::preview {

using control::Result;
using control::Session;
using qor_json::Object;
using qor_json::Value;

namespace {

/// The completion of one load: the preview's own answer, or the performance deck's.
void finish(Session& e, PlayersDesk& d, control::Cx& cx, players::PreviewWait& w,
            std::expected<qor_graph::desc::SampleRef, Value> got) {
  // Deck loads leave here, before the owner is used, because loaded makes its own check for it.
  if (w.perf) return perf_deck::loaded(e, d, cx, std::move(w), std::move(got));
  if (!got) return cx.answer(std::move(w.reply), std::move(got.error()));
  // The owner exists here: a successful result comes only from pump, which checks it before each
  // wait it finishes.
  auto& pv = d.play->owner->preview();
  // Read before the file is replaced and written back below, so loading another file does not
  // change whether the preview plays.
  const bool playing = d.play->owner->preview_now().second;
  const auto buf = *got;
  pv.file = buf;
  pv.path = w.path;
  pv.tone = false;
  ++pv.command;
  ++pv.reset;
  pv.playing = playing;
  control::play_recompile(e, *d.play);
  // A rate of zero or less would spoil the division; the duration is then simply the number of
  // frames.
  const double rate = buf->sample_rate > 0 ? buf->sample_rate : 1.0;
  cx.answer(std::move(w.reply), Value(Object{{"success", Value(true)},
                                             {"durationSeconds", Value(static_cast<double>(buf->len()) / rate)},
                                             {"filePath", Value(w.path)}}));
}

}  // namespace

// The shared shape of a failed load. The performance deck looks for errorCode in it to decide what
// to pass on.
Value load_failure(std::string code, std::string message) {
  return Value(Object{{"success", Value(false)},
                      {"errorCode", Value(std::move(code))},
                      {"errorMessage", Value(std::move(message))}});
}

void start_load(Session& e, PlayersDesk& d, std::string path, control::Reply reply,
                std::optional<render::PerfLoad> perf) {
  // Loads and scene renders share one job counter.
  const std::uint64_t token = ++d.render->renders.jobs;
  // The wait is stored before the job is sent, so the result finds it by its token. The path is
  // copied here because the next line moves it away.
  d.preview_waits.push_back(players::PreviewWait{token, path, std::nullopt, std::move(reply), std::move(perf)});
  render::send_load(e, *d.render, bounce::LoadJob{std::move(path), token});
}

// A file the worker could read goes on to read_done with its hash; a failure ends the wait here.
void load_result(Session& e, PlayersDesk& d, control::Cx& cx, std::uint64_t number,
                 std::expected<bounce::Loaded, bounce::LoadFail> result) {
  if (result) return read_done(e, d, cx, Read{number, std::move(result->path), result->digest});
  auto it =
      std::find_if(d.preview_waits.begin(), d.preview_waits.end(), [&](const auto& w) { return w.token == number; });
  // A number that no wait has is dropped without an answer.
  if (it == d.preview_waits.end()) return;
  auto w = std::move(*it);
  // The wait is taken out of the list before it is finished, so finish works on its own object and
  // not through an iterator into a list that could change.
  d.preview_waits.erase(it);
  finish(e, d, cx, w, std::unexpected(result.error().reply()));
}

Result load_file(Session& e, PlayersDesk& d, control::Cx&, control::Call& c) {
  auto path = facade::p_str(c.params, "filePath", "");
  if (!path) return std::unexpected(path.error());
  if (path->empty()) return std::unexpected(qor_wire::codes::RpcError::typed("INVALID_PARAMS", "filePath is required"));
  if (auto refused = facade::not_absolute(*path)) return std::unexpected(std::move(*refused));
  if (!d.play->owner)
    return Value(Object{{"success", Value(false)}, {"errorMessage", Value("Preview player not available")}});
  // With no reply to answer, the load is not started.
  if (!c.reply) return Value();
  start_load(e, d, *path, std::move(*c.reply), std::nullopt);
  c.reply.reset();
  return Value();
}

// Second step of a load: the store is asked for the hashed file, and the wait is marked with the
// hash so that pump looks after it.
void read_done(Session& e, PlayersDesk& d, control::Cx& cx, Read r) {
  auto it =
      std::find_if(d.preview_waits.begin(), d.preview_waits.end(), [&](const auto& w) { return w.token == r.token; });
  if (it == d.preview_waits.end()) return;
  if (!r.hash) {
    auto w = std::move(*it);
    d.preview_waits.erase(it);
    finish(e, d, cx, w, std::unexpected(load_failure("FILE_UNREADABLE", r.hash.error())));
    return;
  }
  if (!d.play->owner || !d.play->owner->player_acquire(*r.hash, r.path)) {
    auto w = std::move(*it);
    d.preview_waits.erase(it);
    finish(e, d, cx, w, std::unexpected(load_failure("LOAD_FAILED", "no audio store")));
    return;
  }
  // pump skips waits without a hash, so this must be set before the call. Pumping at once answers
  // right away if the store already has the buffer.
  it->hash = *r.hash;
  pump(e, d, cx);
}

// Answers each wait whose buffer has arrived or failed, and leaves the others in the list for a
// later call.
void pump(Session& e, PlayersDesk& d, control::Cx& cx) {
  if (!d.play->owner) return;
  std::vector<qor_audio::store::Hash> pending;
  for (auto it = d.preview_waits.begin(); it != d.preview_waits.end();) {
    if (!it->hash) {
      ++it;
      continue;
    }
    auto got = d.play->owner->player_buffer(*it->hash);
    // Two layers: an empty result means still loading, and the wait stays. A filled one holds
    // either the buffer or the store's error, and ends the wait.
    if (!got) {
      pending.push_back(*it->hash);
      ++it;
      continue;
    }
    auto w = std::move(*it);
    it = d.preview_waits.erase(it);
    if (!*got) finish(e, d, cx, w, std::unexpected(load_failure("LOAD_FAILED", got->error())));
    else finish(e, d, cx, w, **got);
    // Finishing a wait may take the owner away, and both the next round and the reconcile below
    // need it.
    if (!d.play->owner) return;
  }
  // Hands over the hashes still waited for; finished waits are no longer among them.
  d.play->owner->reconcile_player_files(pending);
}

}  // namespace qor_engine_core::preview
