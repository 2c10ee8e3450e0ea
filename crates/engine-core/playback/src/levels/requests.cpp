// Level reads and level streams.
#include "qor_engine_core/playback/levels.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "qor_compile/compile.hpp"
#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/playback/arr_position.hpp"

namespace qor_engine_core::levels {

using control::Result;
using control::Session;
using playback::PlayDesk;
using qor_json::Object;
using qor_json::Value;
using SteadyClock = std::chrono::steady_clock;

namespace {

// NaN and the infinities have no JSON number, so they are sent as null.
Value level(float v) { return std::isfinite(v) ? Value(static_cast<double>(v)) : Value(); }

/// The project the playing meter layout was compiled from, else the open document.
qor_model::types::ProjectPtr layout_project(const Session& session, const PlayDesk& desk) {
  // Meter numbers have to come from the layout that fills the meters, which can lag behind the
  // open document after an edit. An owner without a layout falls through to the document; with no
  // project either, the result is null.
  if (desk.owner)
    if (auto p = desk.owner->layout_project()) return p;
  return session.proj ? session.proj->document.project : nullptr;
}

/// Track and bus meter numbers by id, and scene numbers, from the compile's numbering.
struct Numbers {
  // An id missing from its map has no live meter. Readers take that as zero level or as inactive,
  // not as an error.
  std::map<qor_model::uuid::Uuid, std::size_t> tracks, buses, scenes;
};

Numbers numbers_of(const PlayDesk& desk, const qor_model::types::Project* p) {
  Numbers n;
  if (!p) return n;
  const auto slots = qor_compile::MeterSlots::of(*p);
  for (const auto& [deck, scene] : p->scenes()) {
    const auto* m = slots.find(scene->id);
    // A scene without a slot is left out along with its tracks and buses.
    if (!m) continue;
    // A meter the plan in force does not lay holds no live level.
    if (!desk.owner || !desk.owner->laid(scene->id)) continue;
    n.scenes[scene->id] = m->scene_index;
    // Numbers run on from the scene's offset in list order: with a track offset of 4, the third
    // track gets 4 + 2 = 6. The order must be that of the compiled project, or levels land on the
    // wrong ids. An id seen twice keeps its first number, as emplace does not overwrite.
    for (std::size_t i = 0; i < scene->tracks.size(); ++i) n.tracks.emplace(scene->tracks[i]->id, m->track_offset + i);
    for (std::size_t i = 0; i < scene->buses.size(); ++i) n.buses.emplace(scene->buses[i]->id, m->bus_offset + i);
  }
  return n;
}

// The channel given is the left one and the right one follows it. Reading takes the held peak, so
// a pair should be read once per answer and its values reused. Without an owner both sides are
// zero.
std::pair<float, float> pair_at(PlayDesk& desk, std::size_t channel) {
  if (!desk.owner) return {0.0f, 0.0f};
  const float l = desk.owner->take_peak(channel);
  const float r = desk.owner->take_peak(channel + 1);
  return {l, r};
}

// The level reads call this once before they take peaks; poll_streams calls it once for all its
// streams together.
void tick(PlayDesk& desk) {
  if (desk.owner) desk.owner->telemetry_tick();
}

/// Deck loop-b first, then loop-a; each deck's scenes in order.
std::vector<qor_model::types::ScenePtr> tree_scenes(const qor_model::types::Project& p) {
  std::vector<qor_model::types::ScenePtr> out;
  // A deck that is null in the project is skipped.
  for (std::size_t d : {1u, 0u})
    if (p.decks[d])
      for (const auto& s : p.decks[d]->scenes) out.push_back(s);
  return out;
}

}  // namespace

Result bus_levels(Session& session, PlayDesk& desk, control::Cx&, control::Call& c) {
  auto text = facade::p_str(c.params, "panelBusId", "");
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(facade::internal("panelBusId is required"));
  if (!session.proj) return std::unexpected(control::no_project());
  // The bus is looked up in the open document, but its meter number comes from the playing layout.
  // A bus that exists in the document and is not laid yet therefore answers with zero level and
  // active false, while an unknown marker is an error.
  const auto bus = facade::bus_id_of(*session.proj->document.project, *text);
  if (!bus) return std::unexpected(facade::internal(fmt::format("PANEL_BUS_NOT_FOUND: no bus with marker {}", *text)));
  tick(desk);
  const auto layout = layout_project(session, desk);
  const auto n = numbers_of(desk, layout.get());
  float l = 0, r = 0;
  const auto it = n.buses.find(*bus);
  // Bus pairs start at channel 1040, two channels to a bus: bus number 3 reads 1040 + 6 = 1046 and
  // 1047.
  if (it != n.buses.end()) std::tie(l, r) = pair_at(desk, 1040 + 2 * it->second);
  return Value(Object{{"leftDb", level(db(l, -100))},
                      {"rightDb", level(db(r, -100))},
                      {"clipped", Value(clipped(l, r))},
                      {"active", Value(it != n.buses.end())}});
}

// Channels 1 and 2 are the left and right of deck 0, channels 3 and 4 those of deck 1. Each shows
// its loudest track, not a sum.
Result channel_levels(Session& session, PlayDesk& desk, control::Cx&, control::Call&) {
  tick(desk);
  // A channel that no meter raises stays at -120, which is also the whole answer when no project
  // is open and no performance deck is loaded.
  std::array<float, 4> ch{-120, -120, -120, -120};
  // A NaN level compares false inside std::max, so it leaves the value reached so far standing.
  auto raise = [&](std::size_t i, float v) { ch[i] = std::max(ch[i], v); };
  if (session.proj) {
    const auto layout = layout_project(session, desk);
    const auto n = numbers_of(desk, layout.get());
    const auto& p = *session.proj->document.project;
    for (std::size_t d = 0; d < 2; ++d) {
      if (!p.decks[d]) continue;
      for (const auto& s : p.decks[d]->scenes)
        for (const auto& t : s->tracks) {
          auto it = n.tracks.find(t->id);
          if (it == n.tracks.end()) continue;
          // Track pairs start at channel 16: track number 5 reads 26 and 27. On deck 1 the two
          // sides then raise entries 2 and 3.
          const auto [l, r] = pair_at(desk, 16 + 2 * it->second);
          raise(2 * d, db(l, -100));
          raise(2 * d + 1, db(r, -100));
        }
    }
  }
  // The performance deck plays on deck B's pair, with a meter of its own.
  if (desk.owner && desk.owner->perf_loaded()) {
    // Raises the pair instead of replacing it, so the louder of deck B's tracks and the
    // performance deck shows. It needs no open project.
    const auto [l, r] = pair_at(desk, 6);
    raise(2, db(l, -100));
    raise(3, db(r, -100));
  }
  return Value(Object{
      {"channel1", level(ch[0])}, {"channel2", level(ch[1])}, {"channel3", level(ch[2])}, {"channel4", level(ch[3])}});
}

// Each track of the open document gets a row, laid or not, so the list keeps its shape while a
// recompile is due; "active" tells the live ones apart.
Result all_meter_levels(Session& session, PlayDesk& desk, control::Cx&, control::Call&) {
  if (!session.proj) return Value(Object{{"tracks", Value::array()}});
  tick(desk);
  const auto layout = layout_project(session, desk);
  const auto n = numbers_of(desk, layout.get());
  qor_json::Array rows;
  for (const auto& s : tree_scenes(*session.proj->document.project))
    for (const auto& t : s->tracks) {
      float l = 0, r = 0;
      const auto it = n.tracks.find(t->id);
      if (it != n.tracks.end()) std::tie(l, r) = pair_at(desk, 16 + 2 * it->second);
      // std::max(NaN, r) would return NaN, so a NaN side is set aside first and the other side
      // used. With both sides NaN the peak is NaN too.
      const float peak = std::isnan(l) ? r : std::isnan(r) ? l : std::max(l, r);
      rows.push_back(Value(Object{{"trackId", Value(t->id.str())},
                                  {"peakDb", level(db(peak, -100))},
                                  {"clipped", Value(clipped(l, r))},
                                  {"active", Value(it != n.tracks.end())}}));
    }
  return Value(Object{{"tracks", Value(std::move(rows))}});
}

Result master_monitor_levels(Session&, PlayDesk& desk, control::Cx&, control::Call&) {
  // Needs no project: the master pair belongs to the playback owner.
  if (!desk.owner)
    return Value(Object{{"leftDb", Value(-120.0)}, {"rightDb", Value(-120.0)}, {"active", Value(false)}});
  // Active follows the device, not the level: a silent running device is active, and so is one
  // whose start is pending.
  const bool active = desk.owner->device_started() || desk.owner->start_pending();
  tick(desk);
  // The master pair sits at channels 0 and 1. Its levels are converted with -120, where the track
  // and bus reads pass -100.
  const auto [l, r] = pair_at(desk, 0);
  return Value(Object{{"leftDb", level(db(l, -120))}, {"rightDb", level(db(r, -120))}, {"active", Value(active)}});
}

namespace {

Result set_streaming(PlayDesk& desk, bool bus, const Value& params) {
  // Set by the first stream request and then kept, because the streams' poll times are
  // milliseconds counted from it; moving it would shift the time base under streams already
  // running.
  if (!desk.streams.origin) desk.streams.origin = SteadyClock::now();
  return (bus ? desk.streams.bus : desk.streams.scene).set(params);
}

}  // namespace

Result bus_level_streaming(Session&, PlayDesk& desk, control::Cx&, control::Call& c) {
  return set_streaming(desk, true, c.params);
}

Result scene_level_streaming(Session&, PlayDesk& desk, control::Cx&, control::Call& c) {
  return set_streaming(desk, false, c.params);
}

Result arrangement_level_streaming(Session&, PlayDesk& desk, control::Cx&, control::Call& c) {
  // The same origin as the bus and scene streams, so that poll_streams can hand one time to all
  // three.
  if (!desk.streams.origin) desk.streams.origin = SteadyClock::now();
  return desk.streams.arrangement.set_required(c.params);
}

namespace {

std::vector<Frame> stream_reads(const Session& session, PlayDesk& desk, bool bus) {
  std::vector<Frame> out;
  if (!session.proj) return out;
  const auto layout = layout_project(session, desk);
  const auto n = numbers_of(desk, layout.get());
  // The caller picks the number map and the first channel together, and they must belong to each
  // other. Scene number 2 with base 1296 reads 1300 and 1301. An id without a number still gives a
  // frame, with zero levels.
  auto frame = [&](const qor_model::uuid::Uuid& id, const std::map<qor_model::uuid::Uuid, std::size_t>& m,
                   std::size_t base) {
    float l = 0, r = 0;
    if (auto it = m.find(id); it != m.end()) std::tie(l, r) = pair_at(desk, base + 2 * it->second);
    out.push_back(Frame{id.str(), db(l, -100), db(r, -100), clipped(l, r)});
  };
  for (const auto& s : tree_scenes(*session.proj->document.project)) {
    // The bus stream gives one frame for each bus of a scene, the scene stream one for the scene
    // itself.
    if (bus)
      for (const auto& b : s->buses) frame(b->id, n.buses, 1040);
    else frame(s->id, n.scenes, 1296);
  }
  return out;
}

// The key is the field that holds the frame's id, "panelBusId" or "sceneId", as the caller's event
// needs it.
Value frames_json(const std::vector<Frame>& frames, std::string_view key) {
  qor_json::Array list;
  for (const auto& f : frames)
    list.push_back(Value(Object{{std::string(key), Value(f.name)},
                                {"leftDb", level(f.left_db)},
                                {"rightDb", level(f.right_db)},
                                {"clipped", Value(f.clipped)}}));
  return Value(std::move(list));
}

/// The arrangement meters: the master pair, then, when the cued plan's keys
/// match the compiled plan the meters were laid out from, one frame per key.
std::vector<Frame> arrangement_frames(PlayDesk& desk) {
  // Meter k has its pair at 1552 + 2k, and meter 0 is the master. The last meter read is 1280, at
  // channels 4112 and 4113.
  constexpr std::size_t kBase = 1552, kLastMeter = 1280;
  const auto [ml, mr] = pair_at(desk, kBase);
  const auto keys = arr_play::meter_keys(desk);
  const auto& c = desk.arr_play.cued;
  // Meters are found by list position alone, so lists of another length than the compiled plan's
  // would put levels under the wrong keys. In that case only a master frame at -120 goes out,
  // although the master pair has been taken by then.
  const bool usable = keys && c && keys->tracks.size() == c->arr_plan.tracks.size() &&
                      keys->buses.size() == c->arr_plan.buses.size() &&
                      keys->scenes.size() == c->arr_plan.scenes.size();
  if (!usable) return {Frame{"master", -120, -120, false}};
  std::vector<Frame> frames{Frame{"master", db(ml, -100), db(mr, -100), clipped(ml, mr)}};
  auto add = [&](std::string_view prefix, const std::vector<std::string>& list, std::size_t first) {
    // Collecting in a map puts the frames of a group in key order, whatever order the plan lists
    // them in.
    std::map<std::string, Frame> by_key;
    for (std::size_t j = 0; j < list.size(); ++j) {
      const std::size_t k = first + j;
      Frame f{fmt::format("{}{}", prefix, list[j]), -100, -100, false};
      // A meter past the last one is not read; its key still gets a frame, at -100 and not
      // clipped.
      if (k <= kLastMeter) {
        const auto [l, r] = pair_at(desk, kBase + 2 * k);
        f.left_db = db(l, -100);
        f.right_db = db(r, -100);
        f.clipped = clipped(l, r);
      }
      // A key listed twice ends up with one frame, that of its last meter.
      by_key.insert_or_assign(list[j], std::move(f));
    }
    for (auto& [key, f] : by_key) frames.push_back(std::move(f));
  };
  // Meters are numbered tracks first, then buses, then scenes. With 3 tracks and 2 buses, tracks
  // are meters 1 to 3, buses 4 and 5, and scenes start at 6, channel 1552 + 12 = 1564. The calls
  // below emit buses first, which changes the frame order but not the numbering.
  const std::size_t t = keys->tracks.size(), b = keys->buses.size();
  add("bus:", keys->buses, t + 1);
  add("track:", keys->tracks, 1);
  add("scene:", keys->scenes, t + b + 1);
  return frames;
}

/// The arrangement's heard position as its position read gives it, null when that lacks one.
Value stream_position_seconds(const PlayDesk& desk) {
  const Value position = arr_play::position_json(desk);
  const Value* seconds = position.find("positionSeconds");
  return seconds ? *seconds : Value();
}

}  // namespace

void poll_streams(const Session& session, PlayDesk& desk, control::Cx& cx, bool arrangement_renders) {
  auto& s = desk.streams;
  // Leaves before the telemetry tick, so with all streams off a poll takes no peaks.
  if (!s.bus.enabled && !s.scene.enabled && !s.arrangement.enabled) return;
  tick(desk);
  const auto now = SteadyClock::now();
  if (!s.origin) s.origin = now;
  const auto now_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.origin).count());
  // A poll that comes before the running device played another block (the
  // engine held up on a busy machine while its device's buffer plays on)
  // finds the meters' hold empty: that is no silence, and the stream reads
  // nothing then.
  const auto taken = desk.owner ? desk.owner->windows_taken() : std::nullopt;
  // The reads are passed as a callable because reading takes peaks: they are taken only if the
  // stream runs it. A poll that returns nothing publishes nothing.
  auto poll = [&](LevelStream& stream, auto&& reads) { return stream.poll(now_ms, taken, reads); };
  if (s.bus.enabled)
    if (auto f = poll(s.bus, [&] { return stream_reads(session, desk, true); }))
      cx.publish("panelBusLevels", Value(Object{{"buses", frames_json(*f, "panelBusId")}}));
  if (s.scene.enabled)
    if (auto f = poll(s.scene, [&] { return stream_reads(session, desk, false); }))
      cx.publish("sceneLevels", Value(Object{{"scenes", frames_json(*f, "sceneId")}}));
  // While an arrangement renders, its stream stands still and its peaks stay held.
  if (s.arrangement.enabled && !arrangement_renders) {
    // The frames come back as one flat list and are sorted by name prefix into objects keyed by
    // id, unlike the arrays of the other two streams. The prefixes keep a bus and a track with the
    // same key apart.
    if (auto f = poll(s.arrangement, [&] { return arrangement_frames(desk); })) {
      Object master{{"leftDb", Value(-120.0)}, {"rightDb", Value(-120.0)}};
      Object buses, tracks, scenes;
      for (const auto& fr : *f) {
        const std::string_view name = fr.name;
        if (name == "master") {
          master = Object{{"leftDb", level(fr.left_db)}, {"rightDb", level(fr.right_db)}};
        } else if (name.starts_with("bus:")) {
          // Cuts off the four characters of "bus:", so "bus:x" is filed under "x"; "scene:" and
          // "track:" are six characters long.
          buses.insert_or_assign(std::string(name.substr(4)), Value(Object{{"clipped", Value(fr.clipped)},
                                                                           {"leftDb", level(fr.left_db)},
                                                                           {"rightDb", level(fr.right_db)}}));
        } else if (name.starts_with("scene:")) {
          scenes.insert_or_assign(std::string(name.substr(6)), Value(Object{{"clipped", Value(fr.clipped)},
                                                                            {"leftDb", level(fr.left_db)},
                                                                            {"rightDb", level(fr.right_db)}}));
        } else if (name.starts_with("track:")) {
          // Tracks alone also carry peakDb, the louder of their two sides.
          tracks.insert_or_assign(std::string(name.substr(6)),
                                  Value(Object{{"clipped", Value(fr.clipped)},
                                               {"leftDb", level(fr.left_db)},
                                               {"peakDb", level(std::max(fr.left_db, fr.right_db))},
                                               {"rightDb", level(fr.right_db)}}));
        }
      }
      // When the keys did not match the plan, this still goes out, with the master at -120 and the
      // other three objects empty.
      cx.publish("arrangementLevels", Value(Object{{"master", Value(std::move(master))},
                                                   {"buses", Value(std::move(buses))},
                                                   {"tracks", Value(std::move(tracks))},
                                                   {"scenes", Value(std::move(scenes))},
                                                   {"positionSeconds", stream_position_seconds(desk)}}));
    }
  }
}

}  // namespace qor_engine_core::levels
