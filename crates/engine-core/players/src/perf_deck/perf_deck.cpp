// The performance deck's requests. The deck itself lives in the playback
// owner; loads go through the file-load road of the previews and finish here.
#include "qor_engine_core/players/perf_deck.hpp"

#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/players/preview.hpp"
#include "qor_engine_core/render/desk.hpp"
#include "qor_engine_core/render/renders_serve.hpp"
#include "qor_engine_core/surface/recompile.hpp"

namespace qor_engine_core::perf_deck {

using control::Call;
using control::Cx;
using control::Result;
using qor_json::Object;
using qor_json::Value;

namespace {

constexpr std::string_view kNoPlayer = "Performance player not available";

// Keeps the low 32 bits and reads them as signed: 4294967300 becomes 4, and 2147483648 becomes
// -2147483648, which the setters below turn down as not positive.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Deck B's active scene, or nothing without a project. A load remembers it at the start and loaded
// compares it at the end, to notice that the user moved on.
std::optional<qor_model::uuid::Uuid> deck_b_scene(const Session& e) {
  return e.proj ? e.proj->session.decks[1].active_scene : std::nullopt;
}

// Takes the next id from the deck's counter, so loading the same file twice still gives two
// different loops.
play::LoadedLoop new_loop(play::PerfDeck& deck, qor_graph::desc::SampleRef buffer, std::string path, std::string scene,
                          double bpm, std::int32_t bars, std::int32_t num, std::int32_t den) {
  return play::LoadedLoop{
      std::move(path), std::move(scene), std::move(buffer), deck.next_loop_id++, bpm, bars, num, den};
}

/// The deck is heard playing: clock 1 runs and a device thread runs the graph.
bool audibly_playing(const play::Play& p) { return p.clock_running(1) && p.device_started() && !p.holds_realtime(); }

// With value false it tells that the named file did not end up queued.
Value queued_event(bool value, const std::string& path, const std::string& scene) {
  return Value(Object{{"filePath", Value(path)},
                      {"property", Value("queuedLoop")},
                      {"sceneId", Value(scene)},
                      {"value", Value(value)}});
}

// Puts a decoded loop behind the heard one, or reports why it could not. The event and the answer
// go out in both cases, so a failed load does not leave the request open.
void finish_queue(Session& e, PlayersDesk& d, Cx& cx, players::PreviewWait& w,
                  std::expected<qor_graph::desc::SampleRef, Value> got) {
  const auto& q = *w.perf;
  if (got && d.play->owner) {
    auto& deck = d.play->owner->perf();
    auto loop = new_loop(deck, *got, w.path, q.scene_id, q.bpm, q.bar_count, q.num, q.den);
    // Taken out first, because current is about to hold the new loop. A deck that had none is
    // fresh: there is nothing to wait behind.
    auto taken = std::exchange(deck.current, std::nullopt);
    const bool fresh = !taken;
    std::string from;
    // Example: A is heard and B is queued, so current is B, outgoing is A and pending is (A, B).
    // Queueing C drops B, keeps A as outgoing and makes pending (A, C).
    if (deck.pending) {
      // The earlier queued loop is dropped; the heard one stays outgoing.
      from = deck.outgoing ? deck.outgoing->scene_id : std::string();
    } else {
      deck.outgoing = std::move(taken);
      from = deck.outgoing ? deck.outgoing->scene_id : std::string();
    }
    // Must come before the loop is moved into current, since it still reads the loop's scene id.
    deck.pending = std::pair(std::move(from), loop.scene_id);
    deck.current = std::move(loop);
    deck.deck_b_scene = deck_b_scene(e);
    deck.fresh = fresh;
    // A loop queued behind another while the deck is not heard is marked as waiting; settle clears
    // the mark once the deck is audibly playing.
    deck.waiting = fresh ? false : !audibly_playing(*d.play->owner);
    control::recompile(e, *d.surface);
  }
  // Read from the deck, not from this load's result: after a failed load it is still true if an
  // earlier loop is queued.
  const bool queued = d.play->owner && d.play->owner->perf().pending.has_value();
  cx.publish("performanceDeckStateChanged", queued_event(queued, w.path, q.scene_id));
  Object answer{{"barCount", Value(q.bar_count)},
                {"bpm", Value(q.bpm)},
                {"filePath", Value(w.path)},
                {"sceneId", Value(q.scene_id)},
                {"success", Value(got && d.play->owner)},
                {"timeSigDenominator", Value(q.den)},
                {"timeSigNumerator", Value(q.num)}};
  // Details are copied only from failures that carry a code. A stale load has just a message, so
  // its answer is success false without further keys.
  if (!got && got.error().find("errorCode"))
    for (auto key : {"errorMessage", "errorCode", "decodedBytes", "limit"})
      if (const Value* v = got.error().find(key)) answer.insert_or_assign(key, *v);
  cx.answer(std::move(w.reply), Value(std::move(answer)));
}

// Completes a scene render whose file was then loaded into the deck. The answer is the render's
// own outcome, corrected by what the load gave.
void finish_render(Session& e, PlayersDesk& d, Cx& cx, players::PreviewWait& w,
                   std::expected<qor_graph::desc::SampleRef, Value> got) {
  render::Outcome o = w.perf->outcome ? std::move(*w.perf->outcome) : render::Outcome{};
  // A missing player is turned into a failed load, so that one branch below answers both.
  if (got && !d.play->owner)
    got = std::unexpected(Value(Object{{"errorMessage", Value(kNoPlayer)}, {"success", Value(false)}}));
  if (!got) {
    o.success = false;
    o.error_message = "Failed to load rendered WAV into player";
    // The outcome's own error code stays as it is when the load failure names none.
    if (const Value* code = got.error().find("errorCode"); code && code->is_string())
      o.error_code = std::string(code->as_string());
    return cx.answer(std::move(w.reply), o.json());
  }
  o.duration_seconds = load_now(e, d, *got, o.output_path, w.perf->scene_id);
  cx.publish("performanceDeckLoaded", Value(Object{{"durationSeconds", Value(o.duration_seconds)},
                                                   {"outputPath", Value(o.output_path)},
                                                   {"sceneId", Value(w.perf->scene_id)}}));
  cx.answer(std::move(w.reply), o.json());
}

/// Starts the load with the request's reply; the completion answers it.
Result start(Session& e, PlayersDesk& d, Call& c, std::string path, std::string scene, render::PerfLoad load) {
  // Without a reply there is nobody to answer later, so no load is started.
  if (!c.reply) return Value();
  load.scene_id = std::move(scene);
  // The scene and the player generation are noted now and compared in loaded. Both callers have
  // checked that the owner exists, which the generation read relies on.
  load.deck_b_scene = deck_b_scene(e);
  load.generation = d.play->owner->player_generation();
  preview::start_load(e, d, std::move(path), std::move(*c.reply), std::move(load));
  // A moved-from optional still counts as holding a value, so it is reset to show that the reply
  // now belongs to the waiting load.
  c.reply.reset();
  return Value();
}

}  // namespace

// Replaces whatever the deck holds with this loop at once and returns its length in seconds. The
// tempo, bars and time signature are the deck's present ones, not the file's. The owner must
// exist; both callers test it first.
double load_now(Session& e, PlayersDesk& d, qor_graph::desc::SampleRef buffer, std::string file_path,
                std::string scene_id) {
  auto& p = *d.play->owner;
  auto& deck = p.perf();
  // Length and rate are read before the buffer is moved into the loop.
  const double frames = static_cast<double>(buffer->len());
  const double rate = buffer->sample_rate;
  auto loop = new_loop(deck, std::move(buffer), std::move(file_path), std::move(scene_id), deck.bpm, deck.bar_count,
                       deck.num, deck.den);
  // Must be read before the reset below. A start that is still owed counts as running, so a load
  // during that wait does not lose it.
  const bool was_running = p.clock_running(1) || p.run_owed(1);
  p.deck_stop_and_reset(1);
  // The heard loop, the queued one and the marks of a change in progress all go, so that settle
  // does not report a change that belonged to the old loops.
  deck.current.reset();
  deck.outgoing.reset();
  deck.pending.reset();
  deck.waiting = false;
  deck.changed = false;
  deck.current = std::move(loop);
  deck.gain = 1.0f;
  deck.deck_b_scene = deck_b_scene(e);
  deck.fresh = true;
  p.perf_load_now();
  control::recompile(e, *d.surface);
  // The owner is looked at again after the recompile before its clock is started.
  if (was_running && d.play->owner) {
    // B starts from its first frame only once its plan is the one heard.
    p.run_with_plan(1);
    // Asks for the device when the start is still pending or no device thread has been started.
    if (p.start_pending() || !p.device_started()) p.want_device();
  }
  // For example, 96000 frames at 48000 Hz give 2.0.
  return frames / rate;
}

// The end of each deck load, whichever request began it. It first decides whether the load still
// matters, then passes it on by purpose; a plain file load is finished here.
void loaded(Session& e, PlayersDesk& d, Cx& cx, players::PreviewWait w,
            std::expected<qor_graph::desc::SampleRef, Value> got) {
  const auto& q = *w.perf;
  const std::uint64_t generation = d.play->owner ? d.play->owner->player_generation() : 0;
  // If the player generation or deck B's scene changed while the file was read, the result is
  // replaced by a stale failure, even a good one. A load begun with scene X active and finished
  // with Y active therefore leaves the deck as it is.
  if (generation != q.generation || deck_b_scene(e) != q.deck_b_scene)
    got = std::unexpected(Value(Object{{"errorMessage", Value("stale")}, {"success", Value(false)}}));
  if (q.what == render::PerfLoad::For::Queue) return finish_queue(e, d, cx, w, std::move(got));
  if (q.what == render::PerfLoad::For::Render) return finish_render(e, d, cx, w, std::move(got));
  if (!got) return cx.answer(std::move(w.reply), std::move(got.error()));
  if (!d.play->owner)
    return cx.answer(std::move(w.reply), Value(Object{{"errorMessage", Value(kNoPlayer)}, {"success", Value(false)}}));
  auto& deck = d.play->owner->perf();
  std::string scene = q.scene_id;
  // A scene given with the request becomes the deck's current scene. Without one, the new loop
  // takes over the scene of the loop now heard, if there is one.
  if (!scene.empty()) {
    deck.current_scene_id = scene;
  } else if (const auto& heard = deck.audible()) {
    scene = heard->scene_id;
  }
  const double duration = load_now(e, d, *got, w.path, std::move(scene));
  // sceneId repeats the request's value, not a scene taken over from the heard loop.
  cx.answer(std::move(w.reply), Value(Object{{"durationSeconds", Value(duration)},
                                             {"filePath", Value(w.path)},
                                             {"sceneId", Value(q.scene_id)},
                                             {"success", Value(true)}}));
}

Result load_scene(Session& e, PlayersDesk& d, Cx& cx, Call& c) {
  auto scene = facade::p_str(c.params, "sceneId", "");
  if (!scene) return std::unexpected(scene.error());
  if (scene->empty()) return std::unexpected(facade::internal("sceneId is required"));
  // The dispatch held the render behind the plugin states that moved.
  return render::render_scene(e, *d.render, cx, c, true);
}

Result load_file(Session& e, PlayersDesk& d, Cx&, Call& c) {
  auto path = facade::p_str(c.params, "filePath", "");
  if (!path) return std::unexpected(path.error());
  auto scene = facade::p_str(c.params, "sceneId", "");
  if (!scene) return std::unexpected(scene.error());
  if (path->empty()) return std::unexpected(facade::internal("filePath is required"));
  if (auto refused = facade::not_absolute(*path)) return std::unexpected(std::move(*refused));
  // A missing player is an ordinary answer with success false here, whereas queue_loop and the
  // setters return an error for it.
  if (!d.play->owner) return Value(Object{{"errorMessage", Value(kNoPlayer)}, {"success", Value(false)}});
  render::PerfLoad load;
  // Tempo and bar values are not filled in, because load_now takes them from the deck.
  load.what = render::PerfLoad::For::File;
  return start(e, d, c, std::move(*path), std::move(*scene), std::move(load));
}

Result queue_loop(Session& e, PlayersDesk& d, Cx&, Call& c) {
  auto path = facade::p_str(c.params, "filePath", "");
  if (!path) return std::unexpected(path.error());
  if (path->empty()) return std::unexpected(facade::internal("filePath is required"));
  if (auto refused = facade::not_absolute(*path)) return std::unexpected(std::move(*refused));
  auto scene = facade::p_str(c.params, "sceneId", "");
  if (!scene) return std::unexpected(scene.error());
  auto bpm = facade::p_f64(c.params, "bpm", 120);
  if (!bpm) return std::unexpected(bpm.error());
  render::PerfLoad load;
  load.what = render::PerfLoad::For::Queue;
  load.bpm = *bpm;
  // The three whole numbers share one path: each defaults to 4, and the pointer says which field
  // of the load receives it.
  for (auto [key, into] : {std::pair{"barCount", &load.bar_count}, std::pair{"timeSigNumerator", &load.num},
                           std::pair{"timeSigDenominator", &load.den}}) {
    auto v = facade::p_i64(c.params, key, 4);
    if (!v) return std::unexpected(v.error());
    *into = low32(*v);
  }
  // Checked after the parameters, so a malformed request gets its parameter error even when there
  // is no player.
  if (!d.play->owner) return std::unexpected(facade::internal(std::string(kNoPlayer)));
  return start(e, d, c, std::move(*path), std::move(*scene), std::move(load));
}

// Takes back a queued loop. With A heard and B queued, A becomes current again and B is dropped;
// if B was queued into an empty deck, outgoing is empty and the deck is empty afterwards.
Result clear_queue(Session& e, PlayersDesk& d, Cx& cx, Call&) {
  if (!d.play->owner) return std::unexpected(facade::internal(std::string(kNoPlayer)));
  auto& deck = d.play->owner->perf();
  std::string cleared;
  if (auto pending = std::exchange(deck.pending, std::nullopt)) {
    deck.current = std::exchange(deck.outgoing, std::nullopt);
    deck.waiting = false;
    cleared = pending->second;
    if (!cleared.empty()) control::recompile(e, *d.surface);
  }
  // Sent also when nothing was queued, so repeating the request does no harm; clearedSceneId then
  // names no scene.
  cx.publish("performanceDeckStateChanged", Value(Object{{"property", Value("queuedLoop")}, {"value", Value(false)}}));
  return Value(Object{{"clearedSceneId", Value(cleared)}, {"success", Value(true)}});
}

namespace {

// Selects which value set_setting reads, checks and answers, so that the three set requests share
// one body.
enum class Setting : std::uint8_t { BarCount, Bpm, TimeSignature };

// A value out of its range keeps the deck's; the answer gives what the deck has.
Result set_setting(Session& e, PlayersDesk& d, Call& c, Setting setting) {
  if (!d.play->owner) return std::unexpected(facade::internal(std::string(kNoPlayer)));
  auto& deck = d.play->owner->perf();
  // Held by reference so that the change reaches the loop being heard as well as the deck's
  // values, which later loads start from.
  auto& heard = deck.audible();
  Object answer{{"success", Value(true)}};
  if (setting == Setting::BarCount) {
    auto v = facade::p_i64(c.params, "barCount", 4);
    if (!v) return std::unexpected(v.error());
    // Tested after the cut to 32 bits, so the value checked is the one stored. Zero and negative
    // counts change nothing.
    if (const auto bars = low32(*v); bars > 0) {
      deck.bar_count = bars;
      if (heard) heard->bar_count = bars;
    }
    answer.insert_or_assign("barCount", Value(deck.bar_count));
  } else if (setting == Setting::Bpm) {
    auto v = facade::p_f64(c.params, "bpm", 120);
    if (!v) return std::unexpected(v.error());
    // Both ends are allowed: 20 and 960 are taken, 19.9 is not. NaN fails both comparisons and so
    // keeps the old tempo too.
    if (*v >= 20 && *v <= 960) {
      deck.bpm = *v;
      if (heard) heard->bpm = *v;
    }
    answer.insert_or_assign("bpm", Value(deck.bpm));
  } else {
    auto num = facade::p_i64(c.params, "timeSigNumerator", 4);
    if (!num) return std::unexpected(num.error());
    auto den = facade::p_i64(c.params, "timeSigDenominator", 4);
    if (!den) return std::unexpected(den.error());
    // Both numbers must pass or neither is stored: 3 over 0 leaves a 4/4 deck at 4/4. Inside this
    // branch d is the denominator and hides the desk.
    if (const auto n = low32(*num), d = low32(*den); n >= 1 && d > 0) {
      deck.num = n;
      deck.den = d;
      if (heard) heard->num = n, heard->den = d;
    }
    answer.insert_or_assign("timeSigDenominator", Value(deck.den));
    answer.insert_or_assign("timeSigNumerator", Value(deck.num));
  }
  if (deck.current) control::recompile(e, *d.surface);
  return Value(std::move(answer));
}

}  // namespace

Result set_bar_count(Session& e, PlayersDesk& d, Cx&, Call& c) { return set_setting(e, d, c, Setting::BarCount); }
Result set_bpm(Session& e, PlayersDesk& d, Cx&, Call& c) { return set_setting(e, d, c, Setting::Bpm); }
Result set_time_signature(Session& e, PlayersDesk& d, Cx&, Call& c) {
  return set_setting(e, d, c, Setting::TimeSignature);
}

// Reading a transition uses it up: the first call after a change reports it with both scenes, the
// next one answers occurred false.
Result check_transition(Session&, PlayersDesk& d, Cx&, Call&) {
  if (!d.play->owner) return std::unexpected(facade::internal(std::string(kNoPlayer)));
  if (auto t = std::exchange(d.play->owner->perf().transition, std::nullopt))
    return Value(Object{{"loopCount", Value(1)},
                        {"newSceneId", Value(t->next)},
                        {"occurred", Value(true)},
                        {"previousSceneId", Value(t->previous)}});
  return Value(Object{
      {"loopCount", Value(0)}, {"newSceneId", Value("")}, {"occurred", Value(false)}, {"previousSceneId", Value("")}});
}

// Tells whether the deck's state moved since the last call: either a change was flagged, or a
// waiting loop found the deck audibly playing.
bool settle(PlayersDesk& d) {
  if (!d.play->owner) return false;
  auto& deck = d.play->owner->perf();
  // Cleared before the waiting test, so the early return below does not leave the flag set for a
  // second report.
  const bool changed = std::exchange(deck.changed, false);
  if (deck.waiting && audibly_playing(*d.play->owner)) {
    deck.waiting = false;
    return true;
  }
  return changed;
}

}  // namespace qor_engine_core::perf_deck
