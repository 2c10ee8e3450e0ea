// Hosted plugins caught where the sound leaves the engine: qor-core runs its
// plugin host over the test plugins and plays on an ALSA default device that
// writes to a file. A reference track without plugins clicks at a known
// frame, so every hosted sound is measured from that click: the chain's
// latency (its own and the blocks it runs behind) is compensated on the
// reference path, so the distance stays what the timeline says.
#include "control_fixture.hpp"
#include "file_device.hpp"

namespace heard_hosted {

using namespace control_fixture;

#if defined(QOR_ALSA_HAL_LIBRARY) && defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

constexpr std::size_t kClick = 24000;  // the reference click's frame
constexpr float kRef = 0.5f;

/// A stereo float file of `frames`, silent but for `at` = level pairs; from
/// `from` on (when not 0) it holds `level` to its end.
std::string clicks(std::size_t frames, std::vector<std::pair<std::size_t, float>> at, std::size_t from = 0,
                   float level = 0) {
  std::vector<float> s(2 * frames, 0.0f);
  for (auto [f, v] : at) s[2 * f] = s[2 * f + 1] = v;
  for (std::size_t f = from; from != 0 && f < frames; ++f) s[2 * f] = s[2 * f + 1] = level;
  return float_wav(s, 2, 48000);
}

class HeardHosted : public file_device::Song {
 protected:
  HeardHosted() : Song({"QorGain", "QorSine"}) {}
  void SetUp() override {
    ASSERT_TRUE(core.started);
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
    open("Hosted");
    const std::string ref = track("Ref");
    add_clip(ref, file("ref.wav", clicks(48000, {{kClick, kRef}})), 0.0);
    const std::optional<pid_t> up = child_up(core.engine(), {});
    ASSERT_TRUE(up);
    child = *up;
    // The host's depth changes, each a move of the exchange, are logged at debug.
    c.ok("system.setLog", R"({"levels":{"bridge":"debug"},"expiresInSec":3600})");
    block = at(c.ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
    ASSERT_GT(block, 0u);
  }
  std::string load(const std::string& on, std::string_view plugin) {
    const Value r = c.call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"{}"}})", on, plugin));
    EXPECT_NE(r.find("result"), nullptr) << text_of(r);
    return on;
  }
  std::string at0(const std::string& on, std::string_view more) {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0,{}}})", on, more);
  }
  /// Waits until the child hosts the chain (a parameter read answers from
  /// the plugin) and the graph that plays it is ready.
  void hosted(const std::string& on) {
    const Value v = c.call_text("plugin.getParameter", at0(on, R"("paramIndex":2)"));
    ASSERT_NE(v.find("result"), nullptr) << text_of(v);
    activate();
  }
  /// The reference click's frame in what was heard from `from` on, after
  /// `moves` moves of the exchange.
  static std::size_t ref_click(const std::vector<float>& s, std::size_t from, std::uint64_t moves) {
    const std::size_t f = first_sound(s, from);
    EXPECT_LT(2 * f + 1, s.size()) << "nothing heard";
    if (2 * f + 1 < s.size()) {
      EXPECT_EQ(s[2 * f], kRef) << "the first sound, " << f - from << " frames into the play, after " << moves
                                << " moves of the exchange";
    }
    return f;
  }
  static bool silent(const std::vector<float>& s, std::size_t from, std::size_t to) {
    for (std::size_t f = from; f < to && 2 * f + 1 < s.size(); ++f)
      if (s[2 * f] != 0.0f || s[2 * f + 1] != 0.0f) return false;
    return true;
  }

  /// One play of the song from its start, as the device wrote it.
  struct Played {
    std::vector<float> s;
    std::size_t from = 0;     // the play's first frame in `s`
    std::size_t ref = 0;      // the reference click's frame
    std::uint64_t opens = 0;  // breaker openings meanwhile
  };
  /// Plays the song from its start for `frames`. On the late row the child
  /// is held stopped, as a busy machine may hold it, from `before` frames
  /// ahead of the reference click's distance `due` until a result it owes
  /// comes late, so that the breaker opens close to what is measured.
  /// With `stop` false the song plays on.
  Played play_from_start(std::uint64_t frames, bool late, std::size_t due, std::size_t before, bool stop = true) {
    Played p;
    // A play before this one ends with the chains' latency played out: a
    // tenth of a second of silence with no result late meanwhile (behind
    // an open breaker the chain may still owe the end of that play). The
    // device writes nothing before the first play.
    std::uint64_t quiet_from = written(), owed = exchange("bridgeLate");
    EXPECT_TRUE(quiet_from == 0 ||
                eventually(
                    [&] {
                      const std::vector<float> s = file_device::samples(played);
                      const std::uint64_t now = exchange("bridgeLate");
                      const bool quiet =
                          std::all_of(s.begin() + static_cast<std::ptrdiff_t>(std::min(2 * quiet_from, s.size())),
                                      s.end(), [](float v) { return v == 0.0f; });
                      if (!quiet || now != owed) {
                        quiet_from = s.size() / 2;
                        owed = now;
                        return false;
                      }
                      return s.size() / 2 >= quiet_from + 4800;
                    },
                    std::chrono::seconds(60)));
    p.from = static_cast<std::size_t>(written());
    c.ok("transport.setPosition", R"({"seconds":0})");
    activate();
    const std::uint64_t opened = exchange("bridgeBreakerOpens");
    c.ok("transport.play");
    if (late) {
      std::size_t ref = 0;
      EXPECT_TRUE(eventually(
          [&] {
            const std::vector<float> s = file_device::samples(played);
            ref = first_sound(s, p.from);
            return 2 * ref + 1 < s.size();
          },
          std::chrono::seconds(60)));
      const std::uint64_t hold_at = ref + due - std::min(due, before);
      EXPECT_TRUE(eventually([&] { return written() >= hold_at; }, std::chrono::seconds(60)));
      hold_child_until_late(child);
    }
    const std::uint64_t until = p.from + frames;
    EXPECT_TRUE(eventually([&] { return written() >= until; }, std::chrono::seconds(60)));
    p.opens = exchange("bridgeBreakerOpens") - opened;
    if (!stop) return p;
    c.ok("transport.stop");
    p.s = file_device::samples(played);
    p.ref = first_sound(p.s, p.from);
    return p;
  }
  /// The moves of the exchange the host made (its depth changes); stops the
  /// engine, so that its log holds all it wrote.
  std::uint64_t moves_logged() {
    EXPECT_EQ(core.stop(), 0);
    return file_device::depth_changes_logged(core.dir.path / "logs");
  }

  pid_t child = 0;
  std::uint64_t block = 0;  // the device's block
};

/// What the breaker and the moves of the exchange may have done to a play.
struct Late {
  std::uint64_t opens = 0, moves = 0, block = 0;
};

/// Walks frames [from, to) of `s` against what the track should play: the
/// host mix's dry part `dry(f)` and the chain's part `wet(f)` of heard frame
/// f, due at the timeline's distance. A frame the chain played is their sum
/// on both channels. One it did not play has the dry part and, of the wet
/// one, nothing, a share of it (the breaker's fade-in) or a share of the
/// frame before (its hold and fade-out). After a move of the exchange each
/// part may be heard a block later. Silence the chain plays and silence of
/// the breaker look alike: such frames count as played and neither end nor
/// start a stretch the chain did not play.
template <class Dry, class Wet>
file_device::ChainHeard walk_parts(const std::vector<float>& s, std::size_t from, std::size_t to, Dry&& dry, Wet&& wet,
                                   const Late& late, file_device::ChainHeard h = {}) {
  std::vector<std::size_t> shifts{0};
  if (late.moves > 0) shifts.push_back(late.block);
  constexpr double kWithin = 1e-6;
  const auto kind = [&](std::size_t f) {
    const double v = s[2 * f];
    if (s[2 * f + 1] != s[2 * f]) return file_device::Frame::wrong;
    bool off = false, either = false;
    for (const std::size_t dd : shifts) {
      const double d = f >= dd ? dry(f - dd) : 0.0;
      const double r = v - d;
      for (const std::size_t dw : shifts) {
        const double w = f >= dw ? wet(f - dw) : 0.0;
        if (std::abs(r - w) <= kWithin) {
          if (std::abs(d + w) > kWithin) return file_device::Frame::chain;
          either = true;
        }
        off = off || std::abs(r) <= kWithin || (r * w > 0 && std::abs(r) <= std::abs(w) + kWithin);
      }
      const double before = s[2 * (f - 1)] - (f - 1 >= dd ? dry(f - 1 - dd) : 0.0);
      off = off || (r * before > 0 && std::abs(r) <= std::abs(before) + kWithin);
    }
    if (either) return file_device::Frame::either;
    return off ? file_device::Frame::off : file_device::Frame::wrong;
  };
  return file_device::chain_heard(from, to, 0, {}, kind, [](std::size_t) { return std::optional<double>(); }, h);
}

// The gain plugin at a gain of 1.5: a click on its track is heard at the
// timeline's distance from the reference, scaled exactly; while the song
// plays, a parameter set and a bypass are heard as steps from a block on.
TEST_F(HeardHosted, AGainPluginIsHeardAtItsGainWithItsLatencyCompensated) {
  const std::string fx = load(track("Fx"), "Qor Gain");
  add_clip(fx, file("fx.wav", clicks(48000 * 20, {{kClick + 12000, 0.25f}}, 2 * 48000, 0.25f)), 0.0);
  hosted(fx);
  c.ok("plugin.setParameter", at0(fx, R"("paramIndex":2,"value":0.75)"));
  struct Row {
    const char* method;
    std::string params;
    float level;        // the constant's level once the edit is heard
    std::size_t blend;  // frames the host takes to cross over (0: a step)
  };
  // The host crosses a bypass over within a block; a parameter takes a
  // block's start. The last edit leaves the chain as the play began.
  const Row rows[] = {
      {"plugin.setParameter", at0(fx, R"("paramIndex":2,"value":0.25)"), 0.125f, 0},
      {"plugin.setEnabled", at0(fx, R"("enabled":false)"), 0.25f, 512},
      {"plugin.setEnabled", at0(fx, R"("enabled":true)"), 0.125f, 512},
      {"plugin.setParameter", at0(fx, R"("paramIndex":2,"value":0.75)"), 0.375f, 0},
  };
  // Second play: the child is held stopped as the click comes.
  struct Play {
    Played start;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    std::uint64_t opens = 0;  // breaker openings over the whole play
  };
  std::vector<Play> plays;
  // Waits until `level` is heard from frame `from` on (two frames in a row
  // on both channels, which no fade of the breaker holds), and then for
  // the tenth of a second and a few blocks past it that each stretch is
  // judged to show its level over.
  const auto heard_from = [&](std::size_t from, float level) {
    std::size_t f = from;
    EXPECT_TRUE(eventually(
        [&] {
          const std::vector<float> s = file_device::samples(played);
          for (; 2 * f + 3 < s.size(); ++f)
            if (s[2 * f] == level && s[2 * f + 1] == level && s[2 * f + 2] == level && s[2 * f + 3] == level)
              return true;
          return false;
        },
        std::chrono::seconds(60)))
        << level << " is never heard";
    hear_to(f + 4800 + 4 * block);
  };
  for (const bool late : {false, true}) {
    Play p;
    const std::uint64_t opened = exchange("bridgeBreakerOpens");
    p.start = play_from_start(kClick, late, 12000, 6 * block, false);
    std::size_t ref = 0;
    EXPECT_TRUE(eventually(
        [&] {
          const std::vector<float> s = file_device::samples(played);
          ref = first_sound(s, p.start.from);
          return 2 * ref + 1 < s.size();
        },
        std::chrono::seconds(60)));
    heard_from(ref + 2 * 48000 - kClick, 0.375f);
    for (const Row& r : rows) {
      const std::uint64_t from = written();
      const Value env = c.call_text(r.method, r.params);
      EXPECT_NE(env.find("result"), nullptr) << r.method << " " << text_of(env);
      heard_from(from, r.level);
      p.spans.emplace_back(from, written());
    }
    p.opens = exchange("bridgeBreakerOpens") - opened;
    c.ok("transport.stop");
    plays.push_back(std::move(p));
  }
  const std::uint64_t moves = moves_logged();
  const std::vector<float> s = file_device::samples(played);
  for (std::size_t i = 0; i < plays.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "on time" : "a late child block");
    const Play& p = plays[i];
    const std::size_t ref = ref_click(s, p.start.from, moves);
    const auto& spans = p.spans;
    ASSERT_LE(2 * (spans.front().first + 1), s.size());
    // The click: silence around it, the exact gain at the timeline's
    // distance; then the constant from its frame on.
    const std::size_t click = ref + 12000, constant = ref + 2 * 48000 - kClick;
    ASSERT_LT(constant, spans.front().first);
    file_device::ChainHeard walked = walk_parts(
        s, ref + 1, spans.front().first, [](std::size_t) { return 0.0; },
        [&](std::size_t f) { return f == click || f >= constant ? 0.375 : 0.0; }, Late{p.opens, moves, block});
    ASSERT_EQ(walked.fault, "");
    float before = 0.375f;
    for (std::size_t j = 0; j < std::size(rows); ++j) {
      // Up to the next edit's first frame, so that no stretch is walked twice.
      const std::uint64_t from = spans[j].first, to = j + 1 < spans.size() ? spans[j + 1].first : spans[j].second;
      ASSERT_LE(2 * (to + 1), s.size());
      const Row& r = rows[j];
      const float low = std::min(before, r.level), high = std::max(before, r.level);
      // Each frame the chain played is the old level until the edit is heard,
      // then (after the crossing over, between the two) the new one, on both
      // channels. A fade of the breaker passes through a level for one frame
      // at most, while a level the chain plays stays.
      std::size_t step = to;
      const auto levels = [&](std::size_t f) {
        const float v = s[2 * f];
        const bool stays = s[2 * f + 2] == v;
        if (v != s[2 * f + 1] || v < 0.0f || v > high) return file_device::Frame::wrong;
        if (step == to) {
          if (v == before) return file_device::Frame::chain;
          std::size_t g = f;
          while (g < f + r.blend && g + 1 < to && s[2 * g] >= low - 1e-6f && s[2 * g] <= high + 1e-6f &&
                 s[2 * g] != r.level)
            ++g;
          if (s[2 * g] == r.level && s[2 * g + 2] == r.level) {
            step = f;
            return file_device::Frame::chain;
          }
          return file_device::Frame::off;
        }
        if (v == r.level || (f < step + r.blend && v >= low - 1e-6f && v <= high + 1e-6f))
          return file_device::Frame::chain;
        return v == before && stays ? file_device::Frame::wrong : file_device::Frame::off;
      };
      walked = file_device::chain_heard(
          from, to, 0, {}, levels, [](std::size_t) { return std::optional<double>(); }, walked);
      ASSERT_EQ(walked.fault, "") << r.method << " " << r.params;
      ASSERT_LT(step, to - 4800) << r.method << " " << r.params << " not heard";
      before = r.level;
    }
    file_device::expect_chain_played(walked, p.opens + moves, spans.back().second - (ref + 1));
  }
}

// The host mix while the song plays: the dry side waits for the plugin's
// latency (its own and the blocks it runs behind), so a click is heard once,
// as dry plus wet of the same frame, at the timeline's distance.
TEST_F(HeardHosted, TheHostMixHearsItsDrySideWithThePluginsOutput) {
  const std::string fx = load(track("Fx"), "Qor Gain");
  add_clip(fx, file("fx.wav", clicks(48000, {{kClick + 12000, 0.25f}})), 0.0);
  hosted(fx);
  for (const char* p : {R"("paramIndex":2,"value":0.75)", R"("paramIndex":0,"value":0.5)"})
    c.ok("plugin.setParameter", at0(fx, p));
  // Second row: the child is held stopped as the click comes.
  std::vector<Played> plays;
  for (const bool late : {false, true}) plays.push_back(play_from_start(2 * 48000, late, 12000, 6 * block));
  const std::uint64_t moves = moves_logged();
  for (std::size_t i = 0; i < plays.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "on time" : "a late child block");
    const Played& p = plays[i];
    ASSERT_EQ(ref_click(p.s, p.from, moves), p.ref);
    const std::size_t click = p.ref + 12000;
    ASSERT_LT(2 * (p.ref + 24000), p.s.size());
    // 0.5 × 0.25 dry and 1.5 × 0.25 wet, of the same frame; nothing of the
    // click early or late.
    const file_device::ChainHeard h = walk_parts(
        p.s, p.ref + 1, p.ref + 24000, [&](std::size_t f) { return f == click ? 0.125 : 0.0; },
        [&](std::size_t f) { return f == click ? 0.375 : 0.0; }, Late{p.opens, moves, block});
    file_device::expect_chain_played(h, p.opens + moves, 24000 - 1);
  }
}

// The instrument: a note at 1.5 quarter notes (36,000 frames at 120 bpm)
// starts its sine at that frame, measured from the reference click.
TEST_F(HeardHosted, AnInstrumentPluginSoundsAMidiClipAtItsFrames) {
  const std::string keys = load(track("Keys"), "Qor Sine");
  const Value r =
      c.ok("midi.createClip",
           fmt::format(R"({{"trackId":"{}","notes":[{{"startQn":1.5,"durationQn":0.5,"pitch":69,"velocity":100}}]}})",
                       keys));
  ASSERT_EQ(at(r, "inserted"), Value(std::uint64_t{1})) << text_of(r);
  hosted(keys);
  // Second row: the child is held stopped as the note comes.
  std::vector<Played> plays;
  for (const bool late : {false, true}) plays.push_back(play_from_start(2 * 48000, late, 36000 - kClick, 2 * block));
  const std::uint64_t moves = moves_logged();
  for (std::size_t i = 0; i < plays.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "on time" : "a late child block");
    const Played& p = plays[i];
    ASSERT_EQ(ref_click(p.s, p.from, moves), p.ref);
    const std::size_t on = p.ref + 36000 - kClick, off = p.ref + 48000 - kClick;
    ASSERT_LT(2 * (p.ref + 60000 - kClick), p.s.size());
    const Late late{p.opens, moves, block};
    const auto none = [](std::size_t) { return 0.0; };
    // Silence up to its note, then the sine from its first frame.
    const auto sine = [&](std::size_t f) {
      const std::size_t t = f > on ? f - on : 0;
      return t >= 1 && t < 2000 ? 0.1 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(t) / 48000.0) : 0.0;
    };
    file_device::ChainHeard h = walk_parts(p.s, p.ref + 1, on + 2000, none, sine, late);
    // The note-off ends it at 2 quarter notes.
    h = walk_parts(p.s, off + (moves > 0 ? block : 0), p.ref + 60000 - kClick, none, none, late, h);
    file_device::expect_chain_played(h, p.opens + moves, 2000 + 12000);
  }
}

/// The engine with its plugin host, whose chains' depth rises as soon as the
/// host looks at their loads (a lab setting), so that a play hears the
/// exchange move a block further behind and the recompile that follows.
class HeardDepth : public file_device::Song {
 protected:
  HeardDepth()
      : Song(Plugins{{"QorGain"}, hooked("QOR_LAB_HOST_DEPTH_BUCKET", {{"QOR_LAB_HOST_DEPTH_BUCKET", "0"}})}) {}
};

// A track without plugins beside one whose chain loads while the song plays:
// its path waits for the chain's latency on a new line, then for the block
// more of the raised depth on a longer one that takes over what the first
// held. It keeps sounding through both at its level and ends in line at the
// whole latency.
TEST_F(HeardDepth, ATrackBesideAChainKeepsSoundingAsItsDepthRises) {
  ASSERT_TRUE(core.started);
  ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
  open("Depth");
  constexpr std::size_t kFrames = 48000 * 12;
  constexpr double kScale = 1 << 21;
  std::vector<float> ramp(2 * kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    ramp[2 * i] = static_cast<float>(static_cast<double>(i + 1) / kScale);
    ramp[2 * i + 1] = 0.25f;
  }
  add_clip(track("Ref"), file("ramp.wav", float_wav(ramp, 2, 48000)), 0.0);
  const std::string fx = track("Fx");
  c.ok("system.setLog", R"({"levels":{"bridge":"debug"},"expiresInSec":3600})");
  const std::uint64_t block = at(c.ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
  ASSERT_GT(block, 0u);
  activate();
  c.ok("transport.play");
  hear(24000);
  const Value r = c.call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", fx));
  ASSERT_NE(r.find("result"), nullptr) << text_of(r);
  ASSERT_TRUE(eventually([&] {
    const Value v =
        c.call_text("plugin.getParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":2}})", fx));
    return v.find("result") != nullptr;
  }));
  hear(48000 * 5);
  const std::uint64_t stopped = written();
  c.ok("transport.stop");
  ASSERT_EQ(core.stop(), 0);
  ASSERT_GE(file_device::depth_changes_logged(core.dir.path / "logs"), 1u) << "the depth never rose";
  const std::vector<float> s = file_device::samples(played);
  ASSERT_GE(s.size(), 2 * stopped);
  const std::size_t first = first_sound(s);
  ASSERT_LT(first, stopped);
  const auto frame_at = [&](std::size_t f) { return static_cast<double>(s[2 * f]) / s[2 * f + 1] * 0.25 * kScale - 1; };
  // Never silent, and at the ramp's own level throughout.
  for (std::size_t f = first; f < stopped; ++f)
    ASSERT_NEAR(s[2 * f + 1], 0.25f, 1e-6f) << "silent or off at " << f - first;
  // In line at the chain's latency, its own 16 frames and two blocks, at the end.
  const double lag = 16.0 + 2.0 * static_cast<double>(block);
  for (std::size_t f = stopped - 24000; f < stopped; ++f)
    ASSERT_NEAR(frame_at(f), static_cast<double>(f - first) - lag, 0.05) << f - first;
}

#endif

}  // namespace heard_hosted
