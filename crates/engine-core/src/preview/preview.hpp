#pragma once
// File preview's loads: a file checked and hashed by the file-load worker,
// then held by the audio store, and the load's answer (the preview's own,
// or the performance deck's); the player is the playback library's.
// Control thread.
#include <filesystem>
#include <string>

#include "control/state.hpp"
#include "qor_engine_core/playback/preview.hpp"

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

}  // namespace qor_engine_core::preview

namespace qor_engine_core::control {

/// "preview.loadFile".
Result preview_load(Engine& e, Cx& cx, Call& c);

}  // namespace qor_engine_core::control
