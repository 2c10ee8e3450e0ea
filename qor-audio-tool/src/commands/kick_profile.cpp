// The kick-profile command: the job file the front-end names with --spec,
// each scene's analysis in order, and the result line or file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common.hpp"
#include "kick/kick.hpp"
#include "qor_audio_tool/atomic_file.hpp"
#include "qor_audio_tool/commands.hpp"

namespace qor::kick {
namespace {

using nlohmann::json;

// Turns a JSON job into one result per scene. kick_profile reads the flags and the job, then
// passes each scene in array order to analyze_scene, which checks the timing, reads and sorts the
// layers, works out the loop length, hashes the inputs and then runs the analysis steps. The
// scenes share one KickNames object. The helpers report trouble by throwing, and kick_profile
// turns that into an error code, so the first bad scene ends the run and no partial result is
// emitted.
std::string printf_text(const char* format, auto... args) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// An integer field with the JSON library's truncating conversion, kept from
// overflowing: values far outside any range come out as 0 and are refused.
int int_field(const json& scene, const char* key, int fallback) {
  const auto it = scene.find(key);
  if (it == scene.end()) return fallback;
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // 4.9 becomes 4, while 1e12 and NaN become 0. The test has to come before the cast, because
    // casting a double that does not fit an int is undefined. Both callers require at least 1, so
    // the 0 is then refused.
    return (d > -1e9 && d < 1e9) ? static_cast<int>(d) : 0;
  }
  // A string or null here makes the JSON library throw, which kick_profile reports as
  // INVALID_SPEC. The fallback covers an absent key only.
  const auto v = it->get<std::int64_t>();
  return (v > -1'000'000'000 && v < 1'000'000'000) ? static_cast<int>(v) : 0;
}

Layer read_layer(const json& j, const std::string& scene_id) {
  Layer l;
  l.track_id = jstr(j, "track_id");
  l.path = jstr(j, "path");
  l.content_hash = jstr(j, "content_hash");
  l.role = jstr(j, "role");
  l.category = jstr(j, "category");
  l.family = jstr(j, "family");
  l.name = jstr(j, "name");
  l.cold_path = jstr(j, "cold_path");
  l.tail_path = jstr(j, "tail_path");
  l.kind = lower_ascii(jstr(j, "kind"));
  if (l.track_id.empty() || l.path.empty()) throw std::runtime_error(scene_id + ": every layer needs track_id and path");
  l.gain_db = j.value("gain_db", 0.0);
  if (!std::isfinite(l.gain_db)) throw std::runtime_error(scene_id + ": non-finite gain_db");
  // Absent and null both leave the pan gains at the Layer defaults; anything else must be a pair.
  if (const auto pan = j.find("pan_gains"); pan != j.end() && !pan->is_null()) {
    if (!pan->is_array() || pan->size() != 2) throw std::runtime_error(scene_id + ": pan_gains must be [L, R]");
    l.pan_l = (*pan)[0].get<double>();
    l.pan_r = (*pan)[1].get<double>();
  }
  if (const auto midi = j.find("midi_kick_onsets_qn"); midi != j.end() && midi->is_array()) {
    // Set even for an empty array, so "MIDI known, no onsets" stays distinct from "no MIDI given".
    // inputs_hash keeps the two apart as well, with an empty field against "-".
    l.has_midi = true;
    for (const json& v : *midi) l.midi_onsets_qn.push_back(v.get<double>());
  }
  // An explicit kind decides by itself; the category counts only when kind is empty. A layer of
  // kind "midi" with a category is therefore not a loop.
  l.is_loop = l.kind == "audio" || l.kind == "sample" || (l.kind.empty() && !l.category.empty());
  return l;
}

std::string inputs_hash(const Scene& sc) {
  Sha256 h;
  auto field = [&](const std::string& s) {
    h.update(s.data(), s.size());
    // Ends every field with a separator byte, so "ab" then "c" does not hash like "a" then "bc".
    const char sep = 0x1F;
    h.update(&sep, 1);
  };
  // The same version string that the result carries, so changing it here changes every hash.
  field("kp-2");
  field(sc.id);
  // Fixed formats keep the hash independent of how the spec wrote a number: 120 and 120.0 both
  // give "120". A typical field is "120|4|8|0".
  field(printf_text("%.9g|%d|%d|%d", sc.bpm, sc.qn_per_bar, sc.bars, sc.nonlinear_after_kick ? 1 : 0));
  for (const Layer& l : sc.layers) {
    field(l.track_id);
    // A content hash from the spec is used as given; the file is read for hashing only when there
    // is none.
    field(!l.content_hash.empty() ? l.content_hash : file_sha256(l.path));
    field(printf_text("%.6f|%.6f|%.6f", l.gain_db, l.pan_l, l.pan_r));
    field(l.role);
    field(l.category);
    field(l.family);
    field(l.name);
    field(l.is_loop ? "loop" : "track");
    if (l.has_midi) {
      std::string m;
      for (double v : l.midi_onsets_qn) m += printf_text("%.6f,", v);
      field(m);
    } else {
      field("-");
    }
    // The spec has no hash field for these two files, so they are hashed from disk whenever they
    // are named.
    field(l.cold_path.empty() ? "-" : file_sha256(l.cold_path));
    field(l.tail_path.empty() ? "-" : file_sha256(l.tail_path));
  }
  return h.hex();
}

}  // namespace

json analyze_scene(const json& scene, KickNames& names) {
  Scene sc;
  sc.id = jstr(scene, "scene_id");
  if (sc.id.empty()) throw std::runtime_error("a scene needs \"scene_id\"");
  sc.bpm = scene.value("bpm", 0.0);
  sc.qn_per_bar = int_field(scene, "qn_per_bar", 4);
  sc.bars = int_field(scene, "bars", 0);
  // bpm and bars default to 0 and so are required in practice, while qn_per_bar may be left out
  // and becomes 4. The negated bpm test refuses NaN too.
  if (!(sc.bpm > 0 && sc.bpm <= 999) || sc.qn_per_bar < 1 || sc.qn_per_bar > 16 || sc.bars < 1 || sc.bars > 512) {
    throw std::runtime_error(sc.id + ": bpm in (0, 999], qn_per_bar in [1, 16] and bars in [1, 512] are required");
  }
  const auto layers = scene.find("layers");
  if (layers == scene.end() || !layers->is_array() || layers->empty()) {
    throw std::runtime_error(sc.id + ": \"layers\" must be a non-empty array");
  }
  sc.nonlinear_after_kick = scene.value("nonlinear_after_kick", false);
  for (const json& l : *layers) sc.layers.push_back(read_layer(l, sc.id));
  // Sorting makes the hash and the choice of the first layer independent of the order in the spec.
  // Layers with equal ids keep their spec order.
  std::stable_sort(sc.layers.begin(), sc.layers.end(),
                   [](const Layer& a, const Layer& b) { return a.track_id < b.track_id; });
  // The first layer after sorting sets the sample rate for the scene, so the sort must come before
  // this.
  sc.fs = static_cast<double>(wav::read(sc.layers.front().path).sample_rate);
  // Frames per quarter note: 44100 Hz at 120 bpm gives 22050. Two bars of 4 then make n = 176400.
  sc.spq = sc.fs * 60 / sc.bpm;
  sc.n = static_cast<std::int64_t>(std::round(sc.spq * sc.bars * sc.qn_per_bar));
  if (sc.n < ms_frames(sc.fs, 500)) throw std::runtime_error(sc.id + ": the loop is shorter than 0.5 s");
  // Taken from the scene as read, before analyze_layers works on it.
  const std::string hash = inputs_hash(sc);
  analyze_layers(sc);
  const Kick kick = rebuild_kick(sc);
  return scene_result(sc, kick, hash, names);
}

}  // namespace qor::kick

namespace qor::cmd {

int kick_profile(int argc, char** argv) {
  if (argc == 0) fail("MISSING_INPUT", "--spec is required");
  std::string spec, kick_folder, output;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--spec" || a == "--write-kick" || a == "--output") {
      // The nested conditional picks which of the three strings is assigned. A repeated flag
      // overwrites the earlier value.
      const std::string v = take_value(i, argc, argv, a + " needs a value");
      (a == "--spec" ? spec : a == "--write-kick" ? kick_folder : output) = v;
    } else {
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (spec.empty()) fail("MISSING_INPUT", "--spec is required");
  std::ifstream in(spec, std::ios::binary);
  if (!in) fail("AUDIO_FILE_ERROR", "cannot read the spec: " + spec);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    fail("INVALID_SPEC", std::string("spec is not valid JSON: ") + e.what());
  }
  const auto scenes = root.is_object() ? root.find("scenes") : root.end();
  if (!root.is_object() || scenes == root.end() || !scenes->is_array() || scenes->empty()) {
    fail("INVALID_SPEC", "\"scenes\" must be a non-empty array");
  }
  nlohmann::json result = {{"type", "kick-profile"}, {"success", true}, {"version", "kp-2"},
                           {"scenes", nlohmann::json::array()}};
  // Created once, outside the loop, so it spans all scenes. The folder is empty when --write-kick
  // was not given.
  kick::KickNames names(kick_folder);
  for (const nlohmann::json& scene : *scenes) {
    try {
      result["scenes"].push_back(kick::analyze_scene(scene, names));
    } catch (const nlohmann::json::exception& e) {
      // JSON errors, such as a field of the wrong type, are caught first as INVALID_SPEC. The
      // checks that throw runtime_error, such as bpm out of range, end up in the handler below as
      // KICK_PROFILE_FAILED.
      fail("INVALID_SPEC", e.what());
    } catch (...) {
      fail("KICK_PROFILE_FAILED", current_exception_text());
    }
  }
  // Without --output the full result goes out through emit; with it, the result goes to the file
  // and emit gets a short summary.
  if (output.empty()) {
    json_out::emit(result);
    return 0;
  }
  // Written as peaks writes its file: a link planted at the temporary's name
  // is never followed, and a failed run leaves no temporary behind.
  const std::string file_text = result.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // An empty return means the write succeeded. The replace handler used for the dump substitutes
  // invalid UTF-8 instead of throwing.
  if (!fileio::write_text_atomic(output + ".tmp", output, file_text).empty())
    fail("AUDIO_FILE_ERROR", "cannot write " + output);
  json_out::emit({{"output", output},
                  {"scenes", result["scenes"].size()},
                  {"success", true},
                  {"type", "kick-profile"},
                  {"version", "kp-2"}});
  return 0;
}

}  // namespace qor::cmd
