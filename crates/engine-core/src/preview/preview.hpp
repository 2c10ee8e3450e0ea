#pragma once
// File preview and the test tone: one player node of the graph, fed with a
// decoded file or a generated tone and steered by parameters. Control thread.
#include <filesystem>
#include <string>

#include "control/state.hpp"

namespace qor_engine_core::preview {

/// A finished read of a preview file (posted by the reading thread).
struct Read {
  std::uint64_t token = 0;
  std::string path;
  std::expected<qor_audio::store::Hash, std::string> hash;
};

control::Result load_file(control::Engine& e, control::Cx& cx, control::Call& c);
/// Starts the load of a file: the file-load worker checks and hashes it, then
/// the audio store is asked for it; the completion answers the reply.
void start_load(control::Engine& e, std::string path, control::Reply reply, std::optional<control::PerfLoad> perf);
/// The failure answer of a load {"success": false, "errorCode", "errorMessage"}.
qor_json::Value load_failure(std::string code, std::string message);
/// The file-load worker's result of the load with that number.
void load_result(control::Engine& e, control::Cx& cx, std::uint64_t number,
                 std::expected<bounce::Loaded, bounce::LoadFail> result);
/// A preview file's hash is known: the store is asked to hold it.
void read_done(control::Engine& e, control::Cx& cx, Read r);
/// Answers the loads whose files the store now has.
void pump(control::Engine& e, control::Cx& cx);
/// What a preview verb does to the player.
enum class Verb : std::uint8_t { Play, Stop, StopAndReset };
control::Result verb(control::Engine& e, Verb verb);
control::Result get_state(control::Engine& e);
/// `method` names the request in the texts of a refused hand-back.
control::Result test_tone(control::Engine& e, control::Cx& cx, std::string_view method, const qor_json::Value& params);
void stop_tone(control::Engine& e);
/// The tone's buffer id: FNV-1a over frequency, level and rate.
std::uint64_t tone_id(double frequency, double level, double rate);

}  // namespace qor_engine_core::preview

namespace qor_engine_core::control {

// The handlers of the preview's methods and of the test tone.
Result preview_load(Engine& e, Cx& cx, Call& c);
Result preview_state(Engine& e, Cx& cx, Call& c);
Result preview_play(Engine& e, Cx& cx, Call& c);
Result preview_stop(Engine& e, Cx& cx, Call& c);
Result preview_stop_and_reset(Engine& e, Cx& cx, Call& c);
Result tone_method(Engine& e, Cx& cx, Call& c);

}  // namespace qor_engine_core::control
