// File preview's loads: the file-load worker checks and hashes a file, the
// audio store is asked for it, and the completion answers the load.
#include "preview/preview.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

#include "arr_play/arr_play.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/render/renders_serve.hpp"
#include "qor_package/hash.hpp"
#include "surface/perf_deck.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::preview {

using control::Engine;
using control::Result;
using qor_json::Object;
using qor_json::Value;

namespace {

/// The completion of one load: the preview's own answer, or the performance deck's.
void finish(Engine& e, control::Cx& cx, control::PreviewWait& w, std::expected<qor_graph::desc::SampleRef, Value> got) {
  // A load made for the performance deck leaves here with success and failure alike, before any
  // preview field is touched. The whole wait moves along, so its reply is answered on that side.
  if (w.perf) return perf_deck::loaded(e, cx, std::move(w), std::move(got));
  // A failed load returns before the fields below change, so the preview keeps the file it had.
  if (!got) return cx.answer(std::move(w.reply), std::move(got.error()));
  // The owner is dereferenced without a check: a buffer arrives here from pump alone, which tests
  // the owner first, while load_result and read_done pass errors.
  auto& pv = e.playback.owner->preview();
  // Read before the fields below change, so a new file takes over the playing state the preview
  // has at this moment.
  const bool playing = e.playback.owner->preview_now().second;
  const auto buf = *got;
  pv.file = buf;
  pv.path = w.path;
  pv.tone = false;
  ++pv.command;
  ++pv.reset;
  pv.playing = playing;
  // Runs after the file, tone, counters and playing state are all set, so the recompile sees the
  // complete new state.
  control::play_recompile(e, e.playback);
  // Keeps the division away from zero. A length of 96000 at 48000 answers 2.0 seconds; with a rate
  // of 0 the divisor is 1.0 and the length itself is answered.
  const double rate = buf->sample_rate > 0 ? buf->sample_rate : 1.0;
  cx.answer(std::move(w.reply), Value(Object{{"success", Value(true)},
                                             {"durationSeconds", Value(static_cast<double>(buf->len()) / rate)},
                                             {"filePath", Value(w.path)}}));
}

}  // namespace

// The value travels as the error arm into finish, which sends it as an ordinary answer. That
// differs from the parameter errors of load_file, which are RpcErrors.
Value load_failure(std::string code, std::string message) {
  return Value(Object{{"success", Value(false)}, {"errorCode", Value(std::move(code))}, {"errorMessage", Value(std::move(message))}});
}

void start_load(Engine& e, std::string path, control::Reply reply, std::optional<control::PerfLoad> perf) {
  // Loads and scene renders share one job counter.
  const std::uint64_t token = ++e.render.renders.jobs;
  // The path is copied here because the job below takes the original by move. The empty hash marks
  // a load still being read, which pump skips.
  e.preview_waits.push_back(control::PreviewWait{token, path, std::nullopt, std::move(reply), std::move(perf)});
  render::send_load(e, e.render, bounce::LoadJob{std::move(path), token});
}

void load_result(Engine& e, control::Cx& cx, std::uint64_t number,
                 std::expected<bounce::Loaded, bounce::LoadFail> result) {
  // A good read still has to pass through the store, so its wait stays queued; a failed one is
  // taken out and answered below.
  if (result) return read_done(e, cx, Read{number, std::move(result->path), result->digest});
  auto it =
      std::find_if(e.preview_waits.begin(), e.preview_waits.end(), [&](const auto& w) { return w.token == number; });
  // A number with no wait is dropped silently, as there is no reply left to answer.
  if (it == e.preview_waits.end()) return;
  auto w = std::move(*it);
  e.preview_waits.erase(it);
  finish(e, cx, w, std::unexpected(result.error().reply()));
}

Result load_file(Engine& e, control::Cx&, control::Call& c) {
  auto path = facade::p_str(c.params, "filePath", "");
  if (!path) return std::unexpected(path.error());
  // An absent filePath becomes the empty default above, so absent and empty give the same error.
  if (path->empty()) return std::unexpected(qor_wire::codes::RpcError::typed("INVALID_PARAMS", "filePath is required"));
  if (auto refused = facade::not_absolute(*path)) return std::unexpected(std::move(*refused));
  if (!e.playback.owner)
    return Value(Object{{"success", Value(false)}, {"errorMessage", Value("Preview player not available")}});
  // Without a reply there is nobody to tell about the completion, so no load is started.
  if (!c.reply) return Value();
  start_load(e, *path, std::move(*c.reply), std::nullopt);
  // The optional would still hold a moved-from reply. Emptying it shows that the reply was taken
  // and that the empty result is not the answer.
  c.reply.reset();
  return Value();
}

void read_done(Engine& e, control::Cx& cx, Read r) {
  auto it = std::find_if(e.preview_waits.begin(), e.preview_waits.end(), [&](const auto& w) { return w.token == r.token; });
  if (it == e.preview_waits.end()) return;
  if (!r.hash) {
    auto w = std::move(*it);
    e.preview_waits.erase(it);
    finish(e, cx, w, std::unexpected(load_failure("FILE_UNREADABLE", r.hash.error())));
    return;
  }
  // A missing owner and a refused acquire end the same way: the wait is removed and answered with
  // LOAD_FAILED.
  if (!e.playback.owner || !e.playback.owner->player_acquire(*r.hash, r.path)) {
    auto w = std::move(*it);
    e.preview_waits.erase(it);
    finish(e, cx, w, std::unexpected(load_failure("LOAD_FAILED", "no audio store")));
    return;
  }
  // Set only after the acquire succeeded, so a wait with a hash is one the store was asked to
  // hold.
  it->hash = *r.hash;
  // Pumped at once, so a buffer the store can already give is answered without another wake-up.
  pump(e, cx);
}

void pump(Engine& e, control::Cx& cx) {
  if (!e.playback.owner) return;
  std::vector<qor_audio::store::Hash> pending;
  for (auto it = e.preview_waits.begin(); it != e.preview_waits.end();) {
    if (!it->hash) {
      ++it;
      continue;
    }
    // Three outcomes: nothing yet keeps the wait and lists its hash, an error answers LOAD_FAILED,
    // and a buffer completes the load.
    auto got = e.playback.owner->player_buffer(*it->hash);
    if (!got) {
      pending.push_back(*it->hash);
      ++it;
      continue;
    }
    // The wait is moved out and erased before finish runs, and erase returns the next position, so
    // the loop goes on without skipping an entry.
    auto w = std::move(*it);
    it = e.preview_waits.erase(it);
    if (!*got) finish(e, cx, w, std::unexpected(load_failure("LOAD_FAILED", got->error())));
    else finish(e, cx, w, **got);
    // Tested again after each completion, because the next round and the reconcile below both
    // dereference the owner.
    if (!e.playback.owner) return;
  }
  // Gets the hashes still waited for, including an empty list when none are. Two loads of one file
  // list its hash twice.
  e.playback.owner->reconcile_player_files(pending);
}

}  // namespace qor_engine_core::preview

namespace qor_engine_core::control {

Result preview_load(Engine& e, Cx& cx, Call& c) { return preview::load_file(e, cx, c); }

}  // namespace qor_engine_core::control
