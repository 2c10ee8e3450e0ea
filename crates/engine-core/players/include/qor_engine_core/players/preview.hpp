#pragma once
// File preview's loads: a file checked and hashed by the file-load worker,
// then held by the audio store, and the load's answer (the preview's own,
// or the performance deck's); the player is the playback library's.
// Control thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qor_engine_core/playback/preview.hpp"
#include "qor_engine_core/players/desk.hpp"
#include "qor_engine_core/render/bounce.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::preview {

using players::PlayersDesk;

/// A finished read of a preview file (posted by the reading thread).
struct Read {
  std::uint64_t token = 0;
  std::string path;
  std::expected<qor_audio::store::Hash, std::string> hash;
};

/// "preview.loadFile".
control::Result load_file(control::Session& s, PlayersDesk& d, control::Cx& cx, control::Call& c);
/// Starts the load of a file: the file-load worker checks and hashes it, then
/// the audio store is asked for it; the completion answers the reply.
void start_load(control::Session& s, PlayersDesk& d, std::string path, control::Reply reply,
                std::optional<render::PerfLoad> perf);
/// The failure answer of a load {"success": false, "errorCode", "errorMessage"}.
qor_json::Value load_failure(std::string code, std::string message);
/// The file-load worker's result of the load with that number.
void load_result(control::Session& s, PlayersDesk& d, control::Cx& cx, std::uint64_t number,
                 std::expected<bounce::Loaded, bounce::LoadFail> result);
/// A preview file's hash is known: the store is asked to hold it.
void read_done(control::Session& s, PlayersDesk& d, control::Cx& cx, Read r);
/// Answers the loads whose files the store now has.
void pump(control::Session& s, PlayersDesk& d, control::Cx& cx);

}  // namespace qor_engine_core::preview
