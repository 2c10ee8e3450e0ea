// The read view and the reads built from it.
#include "qor_engine_core/surface/reads.hpp"
#include "qor_model/document/clip.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/surface/methods.hpp"
#include "qor_engine_core/surface/surface.hpp"
#include "qor_graph/lane.hpp"

namespace qor_engine_core::reads {

using qor_json::Array;
using qor_json::Object;
using qor_json::Value;
using qor_model::types::DeckId;
using qor_model::types::Project;
using qor_model::types::Scene;
using qor_model::types::ScenePtr;
using qor_model::types::Track;
using qor_model::uuid::Uuid;
using qor_wire::codes::RpcError;

namespace {

// track_volume compares levels with this bound: a level at or below it gives volume 0, and so does
// a NaN level, because the test there is a negated greater-than.
constexpr double kSilentDb = -99.99999618530273;

// An absent id becomes a null scene, so deck_state tests one pointer instead of the optional and
// the lookup separately.
ScenePtr scene_by_id(const Project& p, const std::optional<Uuid>& id) { return id ? p.scene(*id) : nullptr; }

// Frames over the sample rate, so frame 96000 at a rate of 48000 gives 2.0 seconds. track_list and
// track_info pass the result to track_row as the time at which volume automation is read.
double counted_seconds(const ClockView& c) { return static_cast<double>(c.frame) / c.sample_rate; }

/// The deck a scene counts on: loop-b is searched first.
std::size_t read_deck_of(const Project& p, const Uuid& scene) {
  // Only deck 1 is really looked through. Any other id, even one that belongs to no scene, ends as
  // deck 0, so callers pass the id of a scene they have already found.
  for (const auto& s : p.decks[1]->scenes)
    if (s->id == scene) return 1;
  return 0;
}

// The result of a track search. The scene is kept because a track row names it as parent when the
// track has no bus, and because the scene decides which deck clock applies. The index counts
// tracks over the decks in document order, the same numbering as the rows of track_list.
struct Found {
  Uuid scene;
  std::uint64_t index = 0;
  qor_model::types::TrackPtr track;
};

// Text that does not parse as an id and an id that no track carries both end as nullopt, so the
// callers report them with the same "Track not found" error.
std::optional<Found> find_track(const Project& p, std::string_view text) {
  const auto id = Uuid::parse(text);
  if (!id) return std::nullopt;
  std::uint64_t index = 0;
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes)
      for (const auto& t : s->tracks) {
        // The index is raised only after a track that does not match. With a first scene of two
        // tracks and a second of three, the second track of the second scene is found with index
        // 3.
        if (t->id == *id) return Found{s->id, index, t};
        ++index;
      }
  return std::nullopt;
}

// Builds the state in layers: fixed defaults without a view, then the tempo and meter of the
// project, then the meter and length of the deck's active scene. A deck without an active scene
// therefore reports the project's meter with 4 bars. The tempo has no scene layer.
Value deck_state(const View* v, std::size_t deck) {
  double bpm = 120;
  std::uint64_t num = 4, den = 4, bars = 4;
  DeckHeard heard;
  bool playing = false, muted = false;
  if (v) {
    const Project& p = *v->project;
    bpm = p.tempo;
    num = p.meter.num;
    den = p.meter.den;
    if (auto s = scene_by_id(p, v->session.decks[deck].active_scene)) {
      num = s->meter.num;
      den = s->meter.den;
      bars = s->length_bars;
    }
    heard = v->heard[deck];
    playing = v->clocks[deck].playing;
    muted = v->session.decks[deck].muted;
  }
  // Quarter notes per bar, times bars, times seconds per quarter note. Four bars of 3/4 at 90 bpm
  // are 12 quarters, which is 8 seconds. The casts come before the division because 7/8 is 3.5
  // quarters per bar, and integer division would cut that to 3.
  const double length =
      ((static_cast<double>(num) * 4.0) / static_cast<double>(den)) * static_cast<double>(bars) * 60.0 / bpm;
  return Value(Object{{"bpm", Value(bpm)},
                      {"currentBar", Value(heard.bar)},
                      {"currentBeat", Value(heard.beat)},
                      {"isMuted", Value(muted)},
                      {"isPlaying", Value(playing)},
                      {"loopBars", Value(bars)},
                      {"loopCount", Value(heard.loop_count)},
                      {"loopLengthSeconds", Value(length)},
                      {"phase", Value(heard.phase)},
                      {"timeSigDenominator", Value(den)},
                      {"timeSigNumerator", Value(num)}});
}

// One deck as the clients see it, shared by the deck list and the single-deck reader. Without a
// view the row is still complete: no track ids, an empty output device and the default state.
Value deck_row(const View* v, std::size_t deck) {
  Array ids;
  if (v)
    for (const auto& s : v->project->decks[deck]->scenes)
      for (const auto& t : s->tracks) ids.emplace_back(t->id.str());
  // The ids were gathered in document order, so after this the last track of the last scene comes
  // first. track_list does not reverse its rows, so a position in trackIds is not a track index.
  std::reverse(ids.begin(), ids.end());
  return Value(Object{{"id", Value(deck == 0 ? "loop-a" : "loop-b")},
                      {"name", Value(deck == 0 ? "Deck A" : "Deck B")},
                      {"outputDeviceId", Value(v ? v->output_device_id : std::string())},
                      {"quantizeMode", Value("bar")},
                      {"state", deck_state(v, deck)},
                      {"trackIds", Value(std::move(ids))},
                      {"type", Value("loop")}});
}

// Mute and solo are derived here from the deck's active scene as well as the stored flag. With
// scene A active and scene B not muted, B reads as muted and not solo, while A reads as solo with
// its own mute flag. With no active scene, each scene shows its stored flag.
Value scene_row(const View& v, std::size_t deck, const Scene& s) {
  const auto& active = v.session.decks[deck].active_scene;
  // The id is wrapped in an optional for the comparison, so a deck without an active scene matches
  // no scene.
  const bool solo = active == std::optional<Uuid>(s.id);
  const bool muted = active ? (s.muted || !solo) : s.muted;
  Array ids;
  for (const auto& t : s.tracks) ids.emplace_back(t->id.str());
  return Value(Object{{"id", Value(s.id.str())},
                      {"muted", Value(muted)},
                      {"name", Value(s.name)},
                      {"solo", Value(solo)},
                      {"trackIds", Value(std::move(ids))}});
}

// The match is exact, case included. The number returned is used to index the project's decks, the
// session decks and the heard values of the view.
std::optional<std::size_t> deck_index(std::string_view text) {
  if (text == "loop-a") return 0;
  if (text == "loop-b") return 1;
  return std::nullopt;
}

/// "deckId": absent, not text or empty is "deckId is required"; not a deck word "Deck not found: ".
std::expected<std::size_t, RpcError> deck_param(const Value& params) {
  const Value* d = facade::param(params, "deckId");
  if (d == nullptr || !d->is_string() || d->as_string().empty())
    return std::unexpected(facade::internal("deckId is required"));
  if (auto i = deck_index(d->as_string())) return *i;
  return std::unexpected(facade::internal(fmt::format("Deck not found: {}", d->as_string())));
}

}  // namespace

// Takes the document and session through still, then adds what the desk knows. Without an open
// project there is no view, and the readers fall back to their defaults or a not-found error.
// Without a playback owner, the clocks, heard values and performance fields keep their initial
// values. desk.play itself must be set, since only its owner is tested.
std::optional<View> View::of(const control::Session& e, const surface::SurfaceDesk& desk) {
  if (!e.proj) return std::nullopt;
  const auto& p = *e.proj;
  View v = still(p.document.project, p.session);
  v.output_device_id = desk.output_device_id;
  v.file_path = p.path;
  // Either sign is enough. A last committed sequence of 7 against a document at 9 means modified;
  // when both are 9, unsaved_since alone decides.
  v.modified = p.committed_last_seq < p.document.seq || p.unsaved_since.has_value();
  if (desk.play->owner) {
    // The clocks as counted, for the track rows and the performance deck's scene-mode bars; the musical
    // values as the listener hears them.
    for (std::uint32_t d = 0; d < 2; ++d) {
      // The clock is read once per deck and the same reading is handed to deck_heard, so the
      // counted and the heard values start from one clock position.
      const auto cv = desk.play->owner->clock_view(d);
      const auto h = desk.play->owner->deck_heard(d, cv);
      v.clocks[d] = ClockView{cv.position, desk.play->owner->rate_hz(), cv.running};
      v.heard[d] = DeckHeard{h.phase, h.bar, h.beat, h.frame, h.wraps};
    }
    // A deck-B scene switch that waits for its boundary: the scene heard until then, and the one queued.
    if (const auto waiting = desk.play->owner->waiting_switch(1)) {
      // Overwrites the scene that still took from the session. scene_activate changes the session
      // at once, so while a switch waits the session already names the scene to come, not the one
      // being heard.
      v.current_scene = waiting->playing;
      v.next_scene = waiting->next;
    }
    v.position_s = desk.play->owner->position();
    // The transport counts as playing when deck 0 runs, so this line has to follow the loop that
    // fills the clocks.
    v.playing = v.clocks[0].playing;
    // The performance deck: the loop heard now, and the queued one.
    const auto& deck = desk.play->owner->perf();
    // Copies the fields of a loaded loop into the view's own type. A loop whose file pointer is
    // null reports length 0 and sample rate 0.0.
    const auto loop_of = [](const play::LoadedLoop& l) {
      return LoadedLoop{
          l.file_path, l.scene_id, l.file ? l.file->len() : 0, l.file ? l.file->sample_rate : 0.0, l.bpm, l.bar_count,
          l.num,       l.den};
    };
    if (const auto& heard = deck.audible()) v.perf_loop = loop_of(*heard);
    // Both conditions are needed: current is the queued loop only while a change is pending, and
    // it may be null.
    if (deck.pending && deck.current) v.perf_queued = loop_of(*deck.current);
    v.perf_bpm = deck.bpm;
    v.perf_bars = deck.bar_count;
    v.perf_num = deck.num;
    v.perf_den = deck.den;
    v.perf_scene_id = deck.current_scene_id;
  }
  return v;
}

// A view of a document and a session alone, without playback. of builds on it; whatever is not set
// here keeps the initial value that View gives it.
View View::still(qor_model::types::ProjectPtr project, qor_model::session::Session session) {
  View v;
  v.project = std::move(project);
  v.session = std::move(session);
  // Read through v.session because the session argument has just been moved from.
  v.current_scene = v.session.decks[1].active_scene;
  return v;
}

// Gives the volume at x seconds. Automation goes first: once the lane can be made and has points,
// the track's own level is not consulted. With no automation, a lane that cannot be made or a lane
// without points, the level decides.
double track_volume(const Track& t, double x) {
  if (!t.volume_automation.empty()) {
    std::vector<std::pair<double, double>> pts;
    pts.reserve(t.volume_automation.size());
    for (const auto& p : t.volume_automation) pts.emplace_back(p.time, p.db);
    const auto lane = qor_graph::lane::LaneDesc::make(qor_graph::lane::LaneSpace::FaderPosition, pts);
    if (lane && !lane->points().empty()) {
      const auto& lp = lane->points();
      // Before the first point its value holds. The comparison is strict, so a position exactly on
      // the first point goes on to the search below.
      if (x < lp.front().t) return lp.front().curve;
      // The first point whose time is not below x (a NaN position stops at the first).
      std::size_t i = 0;
      while (i < lp.size() && lp[i].t < x) ++i;
      // j is the last point before x, or the first point when the search stopped at once. With
      // points at 1, 2 and 4 seconds, x = 3 gives i = 2 and j = 1, the segment from 2 to 4. For x
      // = 5, i is 3 and j is 2, no point follows, and the last value holds.
      const std::size_t j = i == 0 ? 0 : i - 1;
      if (j + 1 >= lp.size()) return lp.back().curve;
      const auto& a = lp[j];
      const auto& b = lp[j + 1];
      // Equal times would make the division below divide by zero. This can happen when the search
      // stops at the first point and the second has the same time; the second value is then taken.
      if (a.t == b.t) return b.curve;
      const double ratio = (x - a.t) / (b.t - a.t);
      // Linear between the two points: halfway from 0.4 to 0.8 gives 0.6. The ratio is narrowed to
      // float before it is applied, and the result is widened again for the caller.
      return static_cast<double>(a.curve + (b.curve - a.curve) * static_cast<float>(ratio));
    }
  }
  if (!(t.level_db > kSilentDb)) return 0.0;
  // An exponential curve worked out in float. A level of 6 dB gives exp(0) = 1.0, 0 dB gives
  // exp(-0.3), about 0.74, and -14 dB gives exp(-1), about 0.37.
  return static_cast<double>(std::exp((static_cast<float>(t.level_db) - 6.0f) * 0.05f));
}

// The parent is the bus when the track sits in one, otherwise the scene, so the caller must pass
// the scene that holds the track. position_s affects only the volume, through the automation, and
// id and qorTrackId carry the same text.
Value track_row(const Track& t, const Uuid& scene, std::uint64_t index, double position_s) {
  return Value(Object{{"id", Value(t.id.str())},
                      {"index", Value(index)},
                      {"muted", Value(t.muted)},
                      {"name", Value(t.name)},
                      {"pan", Value(t.pan)},
                      {"parentId", Value(t.bus_id ? t.bus_id->str() : scene.str())},
                      {"qorTrackId", Value(t.id.str())},
                      {"solo", Value(t.soloed)},
                      {"volume", Value(track_volume(t, position_s))}});
}

// The sample rate is a fixed 44100 in both branches and does not follow the playback rate. A
// project without a path reports a null filePath, as does the answer for no project.
Value project_info(const View* v) {
  if (!v)
    return Value(Object{{"bpm", Value(120.0)},
                        {"filePath", Value()},
                        {"modified", Value(false)},
                        {"name", Value("No Project")},
                        {"sampleRate", Value(44100)},
                        {"trackCount", Value(0)}});
  return Value(Object{{"bpm", Value(v->project->tempo)},
                      {"filePath", v->file_path ? Value(v->file_path->string()) : Value()},
                      {"modified", Value(v->modified)},
                      {"name", Value(v->project->name)},
                      {"sampleRate", Value(44100)},
                      {"trackCount", Value(v->project->counts().tracks)}});
}

Value deck_list(const View* v) {
  return Value(Object{{"decks", Value(Array{deck_row(v, 0), deck_row(v, 1)})},
                      {"globalBPM", Value(v ? v->project->tempo : 120.0)}});
}

// Takes a reference because a project must be open. The rows are numbered as in track_list, but
// their volumes are read at position 0 and not at the deck clocks.
Value project_loaded(const View& v) {
  Array rows;
  std::uint64_t index = 0;
  for (const auto& deck : v.project->decks)
    for (const auto& s : deck->scenes)
      for (const auto& t : s->tracks) rows.push_back(track_row(*t, s->id, index++, 0.0));
  Value info = project_info(&v);
  // The path is copied before info is moved into the answer below. The lookup can be dereferenced
  // because project_info puts filePath into both of its answers.
  Value path = *info.find("filePath");
  return Value(Object{{"decks", deck_list(&v)},
                      {"filePath", std::move(path)},
                      {"project", std::move(info)},
                      {"tracks", Value(std::move(rows))}});
}

// Finds the method's row in the surface table and runs its reader. An unknown method or a row
// without a reader gives an empty optional instead of an error, so the caller can tell "not a
// read" from a read that failed. The view may be null, and each reader handles that itself.
Answer read(const View* v, std::string_view method, const Value& params) {
  const surface::Row* row = surface::row(method);
  if (row == nullptr || row->read == nullptr) return std::optional<Value>();
  return row->read(v, params);
}

namespace readers {

Read deck_list(const View* v, const Value&) { return reads::deck_list(v); }

// The deck is checked before the view, so a wrong deckId is an error even with no project open,
// while a valid one then gets the values of a default DeckHeard.
Read deck_phase(const View* v, const Value& params) {
  auto d = deck_param(params);
  if (!d) return std::unexpected(d.error());
  const DeckHeard h = v ? v->heard[*d] : DeckHeard{};
  return Value(Object{{"currentBar", Value(h.bar)},
                      {"currentBeat", Value(h.beat)},
                      {"loopCount", Value(h.loop_count)},
                      {"phase", Value(h.phase)}});
}

// Answers with the whole deck row, in which the state object is one member, and not with the state
// alone.
Read deck_state(const View* v, const Value& params) {
  auto d = deck_param(params);
  if (!d) return std::unexpected(d.error());
  return deck_row(v, *d);
}

Read jobs_list(const View*, const Value&) { return Value(Object{{"jobs", Value::array()}}); }

// Lists the notes of the track's clip as one clip entry. The clip bounds are in seconds, while the
// notes are in quarter-note beats.
Read midi_track_notes(const View* v, const Value& params) {
  auto text = facade::p_str(params, "trackId", "");
  if (!text) return std::unexpected(text.error());
  // Checked for its type only; the value is not used, because the beats below are quarter notes
  // whatever the meter. The check comes before the trackId tests, so its error is reported first.
  if (auto den = facade::p_i64(params, "timeSigDenominator", 4); !den) return std::unexpected(den.error());
  if (text->empty()) return std::unexpected(facade::internal("trackId is required"));
  std::optional<Found> found = v ? find_track(*v->project, *text) : std::nullopt;
  if (!found) return std::unexpected(facade::internal(fmt::format("Track not found: {}", *text)));
  Array clips;
  const auto& clip = found->track->clip;
  // A track with no clip and a track with an empty clip give the same answer: success with an
  // empty clip list.
  if (clip && clip->size() > 0) {
    double end = 0.0;
    // The clip ends where its scene ends, not at its last note. Eight bars of 4/4 at 120 bpm are
    // 32 quarters, so endTime is 16 seconds. If the scene lookup gives null, the end stays 0.
    if (auto s = v->project->scene(found->scene))
      end = static_cast<double>(s->length_bars) * static_cast<double>(s->meter.num) * 4.0 /
            static_cast<double>(s->meter.den) * 60.0 / v->project->tempo;
    Array notes;
    // Ticks are turned to double before the division, so parts of a beat survive: a note of one
    // and a half quarters has durationBeats 1.5.
    for (const auto& n : *clip->notes)
      notes.push_back(
          Value(Object{{"channel", Value(0)},
                       {"durationBeats", Value(static_cast<double>(n.dur) / qor_model::types::kTicksPerQuarter)},
                       {"pitch", Value(n.pitch)},
                       {"startBeat", Value(static_cast<double>(n.start) / qor_model::types::kTicksPerQuarter)},
                       {"velocity", Value(n.vel)}}));
    clips.push_back(
        Value(Object{{"endTime", Value(end)}, {"notes", Value(std::move(notes))}, {"startTime", Value(0.0)}}));
  }
  return Value(Object{{"clips", Value(std::move(clips))}, {"success", Value(true)}});
}

// Only a sceneId that required rejects is an error. Text that is no id, an unknown scene and a
// closed project all give an empty list.
Read bus_list(const View* v, const Value& params) {
  auto text = facade::required(params, "sceneId");
  if (!text) return std::unexpected(text.error());
  Array rows;
  const auto id = Uuid::parse(*text);
  const ScenePtr s = v && id ? v->project->scene(*id) : nullptr;
  if (s)
    for (const auto& b : s->buses) {
      // Membership is stored on the tracks, so the scene's tracks are scanned once for each bus.
      // The bus id is wrapped in an optional, so a track without a bus matches none.
      Array ids;
      for (const auto& t : s->tracks)
        if (t->bus_id == std::optional<Uuid>(b->id)) ids.emplace_back(t->id.str());
      rows.push_back(Value(Object{{"engineFolderId", Value(b->id.str())},
                                  {"generatorType", Value(b->generator_type)},
                                  {"panelBusId", Value(b->id.str())},
                                  {"trackIds", Value(std::move(ids))}}));
    }
  return Value(std::move(rows));
}

Read performance_current_scene(const View* v, const Value&) { return current_scene_id(v); }

// Uses the same builder as performance_state; the flag is the only difference between the two
// calls.
Read performance_position(const View* v, const Value&) { return performance_deck(v, false); }

Read performance_queued_loop(const View* v, const Value&) { return queued_loop_info(v); }

Read performance_state(const View* v, const Value&) { return performance_deck(v, true); }

Read project_info(const View* v, const Value&) { return reads::project_info(v); }

// The deck has to be found as well as the scene, since the derived mute and solo depend on that
// deck's active scene. No project and an unresolved scene give the same error.
Read scene_info(const View* v, const Value& params) {
  auto text = facade::required(params, "sceneId");
  if (!text) return std::unexpected(text.error());
  if (v)
    if (auto id = facade::scene_of(*v->project, *text))
      if (auto s = v->project->scene(*id)) return scene_row(*v, read_deck_of(*v->project, *id), *s);
  return std::unexpected(facade::internal(fmt::format("Scene not found: {}", *text)));
}

Read scene_list(const View* v, const Value&) {
  Array rows;
  if (v)
    for (std::size_t d = 0; d < 2; ++d)
      for (const auto& s : v->project->decks[d]->scenes) rows.push_back(scene_row(*v, d, *s));
  return Value(std::move(rows));
}

// Uses the same typed error codes and the same rounding as scene_set_volume, so a read straight
// after a set returns the number the set answered with.
Read scene_volume(const View* v, const Value& params) {
  const Value* s = facade::param(params, "sceneId");
  if (s == nullptr || !s->is_string() || s->as_string().empty())
    return std::unexpected(RpcError::typed("INVALID_PARAMS", "sceneId is required"));
  const std::string text(s->as_string());
  if (v)
    if (auto id = facade::scene_of(*v->project, text))
      if (auto scene = v->project->scene(*id))
        return Value(Object{{"volumeDb", Value(facade::round4(scene->level_db))}});
  return std::unexpected(RpcError::typed("SCENE_NOT_FOUND", fmt::format("No scene '{}'", text)));
}

// Gives the same row as track_list for that track: the index comes from the same document order,
// and the volume is read at the clock of the scene's own deck.
Read track_info(const View* v, const Value& params) {
  auto text = facade::required(params, "trackId");
  if (!text) return std::unexpected(text.error());
  std::optional<Found> f = v ? find_track(*v->project, *text) : std::nullopt;
  if (!f) return std::unexpected(facade::internal(fmt::format("Track not found: {}", *text)));
  return track_row(*f->track, f->scene, f->index, counted_seconds(v->clocks[read_deck_of(*v->project, f->scene)]));
}

// One index runs on across both decks, but each deck uses its own clock. With deck 0 at 2 seconds
// and deck 1 at 6, automation is read at 2 for the first deck's tracks and at 6 for the second's.
Read track_list(const View* v, const Value&) {
  Array rows;
  if (!v) return Value(std::move(rows));
  std::uint64_t index = 0;
  for (std::size_t d = 0; d < 2; ++d)
    for (const auto& s : v->project->decks[d]->scenes)
      for (const auto& t : s->tracks) rows.push_back(track_row(*t, s->id, index++, counted_seconds(v->clocks[d])));
  return Value(std::move(rows));
}

Read transport_bpm(const View* v, const Value&) { return Value(v ? v->project->tempo : 120.0); }

Read transport_position(const View* v, const Value&) { return Value(v ? v->position_s : 0.0); }

// Paused is inferred, not stored: stopped with a position above 0 counts as paused, stopped at 0
// as neither paused nor playing. Looping is true whenever a project is open.
Read transport_state(const View* v, const Value&) {
  if (!v)
    return Value(Object{{"bpm", Value(120.0)},
                        {"isPaused", Value(false)},
                        {"isPlaying", Value(false)},
                        {"isRecording", Value(false)},
                        {"looping", Value(false)},
                        {"position", Value(0.0)},
                        {"timeSignatureDenominator", Value(4)},
                        {"timeSignatureNumerator", Value(4)}});
  return Value(Object{{"bpm", Value(v->project->tempo)},
                      {"isPaused", Value(!v->playing && v->position_s > 0)},
                      {"isPlaying", Value(v->playing)},
                      {"isRecording", Value(false)},
                      {"looping", Value(true)},
                      {"position", Value(v->position_s)},
                      {"timeSignatureDenominator", Value(v->project->meter.den)},
                      {"timeSignatureNumerator", Value(v->project->meter.num)}});
}

}  // namespace readers

}  // namespace qor_engine_core::reads
