// Properties of the lowering and the geometry over random arrangements:
// lanes of a track never overlap, runs of a stem never overlap, passes and
// fades stay inside their run and their block, tails stop at loop
// boundaries, and j15 frames tile every run.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "lower_fixture.hpp"
#include "qor_contract/time.hpp"

namespace lower_property_test {

using namespace qor_contract;
using namespace lower_fixture;

// Draws random lanes from one engine, so each draw depends on all those before it: adding,
// removing or reordering a call changes every later case. The distribution's algorithm is left to
// the standard library, so the same seed may give different cases on another platform.
struct Gen {
  std::mt19937 rng;
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  // pick covers 0 to 99, so 70 is true for 70 of 100 values.
  bool chance(int percent) { return pick(0, 99) < percent; }

  std::string mask(int bars) {
    std::string m;
    for (int i = 0; i < bars; ++i) m += chance(70) ? '1' : '0';
    return m;
  }

  // Builds one layer of a variant with the given bars, where q is the bar length in quarter notes.
  // Optional members are often left unset, so defaults are exercised as well as values.
  types::LayerLane lane(int bars, double q) {
    types::LayerLane l;
    // The outcome is a mask in 60 percent of lanes, a word in 20 percent and no play setting in
    // the remaining 20.
    if (chance(60)) l.play = types::LayerPlay{types::LayerPlay::Mask{mask(bars)}};
    else if (chance(50)) l.play = types::LayerPlay{std::string(chance(80) ? "on" : "off")};
    if (chance(30)) l.fade_in_beats = pick(1, 8) * 0.5;
    if (chance(30)) l.fade_out_beats = pick(1, 8) * 0.5;
    if (chance(30)) l.fade_in_curve = chance(50) ? "linear" : "sCurve";
    if (chance(30)) l.gain_db = pick(-12, 6);
    if (chance(30)) l.phase = chance(50) ? "host" : "run";
    if (chance(20)) l.phase_offset_beats = pick(0, 7) * 0.5;
    if (chance(25)) {
      std::vector<types::GainPoint> pts;
      double beat = 0;
      for (int i = pick(1, 4); i > 0; --i) {
        pts.push_back({beat, static_cast<double>(pick(-18, 3))});
        // Advancing by at least 1 keeps the points in strictly rising order. They can run past the
        // end of a short lane, which exercises cutting the envelope to a run.
        beat += pick(1, 12);
      }
      l.gain_envelope = pts;
    }
    if (chance(25)) {
      std::vector<double> splits;
      // Starts at bar 2 because a lane begins at bar 1 anyway. If no bar is drawn, the member is
      // still set, to an empty list.
      for (int b = 2; b <= bars; ++b)
        if (chance(30)) splits.push_back(b);
      l.splits = splits;
    }
    if (chance(30)) {
      types::SubBarLane sb;
      if (chance(60)) {
        types::Map<std::string> play;
        int b = pick(1, bars);
        // The mask has four characters whatever the meter, so in bars of 3 or 3.5 quarter notes a
        // step is shorter than a beat.
        play.insert(std::to_string(b), chance(50) ? "0110" : "1101");
        sb.play = play;
      }
      // In a bar of 3 quarter notes, beat 3 falls on the bar line and so outside the bar, a case
      // the lowering must cope with.
      if (chance(60)) sb.splits = std::vector<types::SubBarPoint>{{static_cast<double>(pick(1, bars)), pick(1, 3) * 1.0}};
      if (chance(40))
        sb.phase_segments =
            std::vector<types::SubBarPhaseSegment>{{static_cast<double>(pick(1, bars)), pick(1, 3) * 1.0, pick(0, 7) * 1.0}};
      l.sub_bar = sb;
    }
    if (chance(30)) {
      std::vector<types::ClipSettings> clips;
      for (int b = 1; b <= bars; ++b)
        if (chance(25)) {
          types::ClipSettings c;
          c.bar = b;
          // Truncation keeps the point inside the bar: 3.5 becomes 3 and allows beats 1 to 2. q
          // must be at least 2, since the distribution needs its lower bound not to exceed the
          // upper.
          c.at_beats = chance(50) ? 0 : pick(1, static_cast<int>(q) - 1);
          if (chance(50)) c.gain_db = pick(-12, 0);
          if (chance(40)) c.fade_in_beats = 0.5;
          if (chance(30)) c.fade_out_beats = 1;
          clips.push_back(c);
        }
      l.clips = clips;
    }
    if (chance(35)) {
      static const char* types_[] = {"stutter", "gap", "loop", "hp_sweep", "crash_wash", "reverse_bar", "asset_riser"};
      types::Treatment t;
      t.id = "x" + std::to_string(pick(0, 99));
      // The upper bound is the last index of the table above; the two must change together.
      t.type = types_[pick(0, 6)];
      t.bar = pick(1, bars);
      if (t.type == "loop" || t.type == "hp_sweep") {
        // The optional map has to exist before the insert. Up to 3 bars may be asked for from any
        // bar, so a range can reach past the end of the variant.
        t.params = types::Map<types::Param>{};
        t.params->insert("bars", types::Param{static_cast<double>(pick(1, 3))});
      }
      l.treatments = std::vector<types::Treatment>{t};
    }
    return l;
  }
};

// The two halves are tied by ids alone: a variant's layers are keyed by the catalogue's track ids.
struct World {
  types::ArrangementDoc doc;
  types::SceneCatalog cat;
};

// Builds the catalogue first, then variants that refer to its scenes and tracks, then instances
// that refer to variants. The order matters, since a lane needs the meter of its scene.
World world(Gen& g) {
  World w;
  static const char* meters[] = {"4/4", "3/4", "6/8", "7/8"};
  int scenes = g.pick(1, 3);
  for (int s = 0; s < scenes; ++s) {
    types::CatalogScene cs{"s" + std::to_string(s), "Scene", meters[g.pick(0, 3)], static_cast<double>(g.pick(1, 4))};
    w.cat.scenes.push_back(cs);
    for (int t = g.pick(1, 3); t > 0; --t) {
      types::CatalogTrack ct;
      ct.track_id = cs.id + "t" + std::to_string(t);
      ct.scene_id = cs.id;
      w.cat.tracks.push_back(ct);
    }
  }
  int variants = g.pick(1, 4);
  for (int v = 0; v < variants; ++v) {
    types::Variant var;
    var.id = "v" + std::to_string(v);
    // pick includes its upper bound, so drawing the value of scenes names one past the last scene;
    // variants are treated the same way for instances below.
    var.scene_id = "s" + std::to_string(g.pick(0, scenes));  // sometimes a missing scene
    var.length_bars = g.pick(1, 8);
    var.new_layers = g.chance(70) ? "on" : "off";
    // Stays at 4 for a variant whose scene is missing, so lanes can still be generated.
    double q = 4;
    for (const auto& s : w.cat.scenes)
      if (s.id == var.scene_id) q = qor_contract::time::qn_per_bar(s.meter);
    // Goes through the tracks of every scene, so a variant may also carry layers for tracks that
    // are not in its own scene.
    for (const auto& t : w.cat.tracks)
      if (g.chance(60)) var.layers.insert(t.track_id, g.lane(static_cast<int>(var.length_bars), q));
    w.doc.variants.insert(var.id, var);
  }
  // Zero is possible, which covers an arrangement with no blocks.
  int instances = g.pick(0, 6);
  for (int i = 0; i < instances; ++i) {
    types::Instance inst;
    inst.id = "i" + std::to_string(i);
    inst.order_key = "a" + std::to_string(i);
    inst.variant_id = "v" + std::to_string(g.pick(0, variants));  // sometimes a deleted variant
    w.doc.instances.insert(inst.id, inst);
  }
  if (g.chance(30)) w.doc.pickup_bars = g.pick(1, 2);
  return w;
}

// Slack for rounding in positions that are products and sums of doubles.
constexpr double kEps = 1e-6;

TEST(LowerProperty, LanesRunsPassesAndFadesStayInPlace) {
  // The fixed seed makes a run repeatable, and the trace below adds the iteration number to each
  // failure message.
  Gen g{std::mt19937(20261217)};
  for (int iter = 0; iter < 400; ++iter) {
    SCOPED_TRACE(iter);
    auto w = world(g);
    auto l = lower::lower_literal(w.doc, w.cat);

    // Markers tile the timeline; lanes of one stem in a block never overlap.
    double qn = l.pickup ? l.pickup->qn : 0;
    // Markers and blocks run in parallel, so index i addresses both.
    for (size_t i = 0; i < l.markers.size(); ++i) {
      // Exact comparison is workable because the generated meters have bars of 4, 3, 3 and 3.5
      // quarter notes, and doubles add multiples of 0.5 at this size without rounding.
      EXPECT_EQ(l.markers[i].start_qn, qn);
      qn += l.markers[i].length_qn;
      const auto& b = l.blocks[i];
      const double q = qor_contract::time::qn_per_bar(b.meter);
      // Holds where the latest lane of each stem ended. The overlap check relies on the lanes of
      // one stem being listed in time order.
      std::map<std::string, double> reach;
      for (const auto& lane : b.lanes) {
        const double start = q * (lane.from_bar - 1) + lane.start_offset_beats.value_or(0);
        // end_bar is one-based and exclusive: with 4 quarter notes per bar, 3 ends the lane at 8,
        // where bar 3 starts. Without it the lane runs to the end of the block, less any trim.
        const double end = lane.end_bar ? q * (*lane.end_bar - 1) - lane.end_trim_beats.value_or(0)
                                        : q * b.bars - lane.end_trim_beats.value_or(0);
        EXPECT_GE(lane.from_bar, 1);
        EXPECT_LT(start, end + kEps);
        EXPECT_LE(end, q * b.bars + kEps);
        if (reach.count(lane.stem_key)) {
          EXPECT_GE(start, reach[lane.stem_key] - kEps) << lane.stem_key;
        }
        reach[lane.stem_key] = end;
        EXPECT_TRUE(l.stems.contains(lane.stem_key));
      }
    }
    // The running sum began after the pickup, so the total must include it.
    EXPECT_EQ(l.total_qn, qn);

    for (const char* law : {"j15", "compiler"}) {
      // The same lowered result is planned under both laws, so a failure in only one of them
      // points to the planning step.
      auto geo = geometry::plan_geometry(l, w.cat, geometry::GeometryTiming{44100, 97},
                                         geometry::GeometryOptions{"all", std::string(law), {}});
      std::map<std::string, std::pair<double, double>> blocks;
      for (const auto& b : geo.blocks) blocks[b.id] = {b.start_qn, b.start_qn + b.length_qn};
      // The pickup is kept apart from the blocks but can own runs, and at() below throws for an id
      // that is not in the map.
      if (geo.pickup) blocks[geo.pickup->id] = {geo.pickup->start_qn, geo.pickup->start_qn + geo.pickup->length_qn};
      for (const auto& layer : geo.layers) {
        // Lower than any real position, so the first run of a layer always passes the overlap
        // check.
        double last_end = -1e300;
        for (const auto& r : layer.runs) {
          const auto [bs, be] = blocks.at(r.block_id);
          const double end = r.start_qn + r.length_qn;
          EXPECT_GE(r.start_qn, last_end - kEps) << layer.stem_key << " runs overlap";
          last_end = end;
          EXPECT_GE(r.start_qn, bs - kEps);
          EXPECT_LE(end, be + kEps);
          double covered = 0;
          // Each pass is held to the block and to one loop length; the sum below then shows that
          // the passes together fill the run, neither short nor over.
          for (const auto& p : r.passes) {
            EXPECT_GE(p.start_qn, bs - kEps);
            EXPECT_LE(p.start_qn + p.length_qn, be + kEps);
            EXPECT_LE(p.length_qn, r.loop_qn + kEps);
            covered += p.length_qn;
          }
          EXPECT_NEAR(covered, r.length_qn, kEps);
          // Under "compiler" envelope positions sit on whole frames.
          const double slack = std::string(law) == "compiler" ? 97.0 / 60 / 44100 : kEps;
          // A bar loop's runs all carry the window's envelope; a lane run
          // carries only its own stretch.
          if (r.envelope && r.kind == "lane")
            for (const auto& pt : *r.envelope) {
              // One frame at 97 beats per minute and 44100 frames per second is 97 / 60 / 44100,
              // about 3.7e-5 quarter notes, which is wider than kEps.
              EXPECT_GE(pt.qn, r.start_qn - slack) << law;
              EXPECT_LE(pt.qn, end + slack) << law;
              // The generated envelope values go down to -18, so one passed through unconverted
              // would fail here.
              EXPECT_GE(pt.gain, 0);
            }
          if (r.exit == std::optional<std::string>("tail")) {
            // A remainder near 0 or near the loop length both mean a boundary. With a loop of 16,
            // source 4 and length 12 give 0, but rounding could just as well leave 15.9999999.
            double x = std::fmod(r.source_qn + r.length_qn, r.loop_qn);
            EXPECT_LT(std::min(x, r.loop_qn - x), 1e-6) << "a tail rings on from a loop boundary only";
          }
          if (std::string(law) == "j15" && r.start_frame) {
            double f = *r.start_frame;
            for (const auto& p : r.passes) {
              // Frames are whole numbers, so passes must join exactly, with neither a gap nor an
              // overlap of even one frame.
              EXPECT_EQ(*p.start_frame, f);
              f += *p.length_frames;
            }
            // A run that continues may play beyond its end by at most one loop; other runs must
            // stop by end_frame.
            EXPECT_LE(f, *r.end_frame + (r.exit == std::optional<std::string>("continue") ? *r.loop_frames : 0));
          }
        }
      }
      if (geo.treatment_jobs)
        for (const auto& j : *geo.treatment_jobs) {
          // Treatment jobs are held to the span of their block, so one asking for more bars than
          // remain has to be cut short.
          const auto [bs, be] = blocks.at(j.block_id);
          EXPECT_GE(j.start_qn, bs - kEps);
          EXPECT_LE(j.start_qn + j.length_qn, be + kEps);
        }
    }
  }
}

}  // namespace lower_property_test
