#pragma once
// What a scene render is asked for and what it answers: the options read
// from a request, the frames a render writes, the outcome object, the choice
// of the tracks and buses a render plays, and the sample source an offline
// compile reads. Nothing here keeps state; any thread may call it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_compile/samples.hpp"
#include "qor_engine_core/render/render_names.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/types.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::render {

using qor_json::Value;
using qor_wire::codes::RpcError;

/// The options of one render, one field per request key (those that name
/// its cache file come from `NameOptions`).
struct RenderOptions : NameOptions {
  double sample_rate = 44100;
  std::int32_t init_delay_ms = 0;
  bool pump_message_loop = false;
  std::int32_t message_loop_ms = 100;
  bool restore_plugin_state = false;
  std::string cancel_token;
  bool real_time_render = false;
  std::string layer_cut_kind;
  double layer_cut_to_beat = -1;
  /// A "passes" or "passTailBars" value outside its rule (the render is refused with it).
  std::string option_error;

  /// Reads the request's "options" value.
  static std::expected<RenderOptions, RpcError> from_json(const Value& options);
  /// The render's length in frames at `rate` (loop and end allowance), none
  /// under half a frame or when the tempo or meter gives no length.
  std::optional<std::uint64_t> frames_to_write(double rate) const;
  /// The loop's length in seconds (without the end allowance).
  double loop_seconds() const;
  /// The options that name the render's cache file.
  const NameOptions& name_options() const { return *this; }
};

/// Sets `passes`, `passes_given`, `passes_auto` or `option_error` from a "passes" value.
void parse_passes(const Value* value, RenderOptions& options);

/// For a registered render: RENDER_OPTIONS_STALE when a timing option the
/// request gave differs from the project's; else the four are the model's.
std::expected<void, RpcError> registered_options(RenderOptions& options, const Value* request_options,
                                                 const qor_model::types::Project& project,
                                                 const qor_model::types::Scene& scene);

/// The result of one render.
struct Outcome {
  std::optional<double> warmup_ms;
  std::string error_code;
  std::string error_message;
  std::string output_path;
  std::vector<Value> not_compiled;
  std::vector<std::string> missing_source_files;
  std::vector<Value> plugin_notices;
  std::vector<Value> warmup_chains;
  std::vector<Value> notices;
  double duration_seconds = 0;
  std::uint64_t file_size_bytes = 0;
  float peak_db = -100.0f;
  float rms_db = -100.0f;
  std::int32_t clipped_samples_before = 0;
  float applied_trim_db = 0.0f;
  bool success = false;
  bool cancelled = false;
  bool peak_limit_applied = false;
  /// The written pass's peak was exactly 0 (not part of the answer).
  bool silent = false;

  static Outcome failed(std::string output_path, std::string message);
  static Outcome typed(std::string output_path, std::string code, std::string message);
  static Outcome cancelled_at(std::string output_path);
  /// The answer object (keys in byte order).
  Value json() const;
};

/// Sets every key of `source` into `target` when both are objects.
void merge(Value& target, Value source);

/// A scene's audio clips as a render of `seconds` plays them.
struct ClipTally {
  std::uint64_t clips = 0, alt_excluded = 0, missing = 0, outside_window = 0;
  /// The "renderSilent" notice of a digitally silent render; none without clips.
  std::optional<Value> notice(std::string_view scene_id) const;
};
ClipTally clip_tally(const qor_model::types::Scene& scene, std::string_view scene_id, const RenderOptions& options,
                     const qor_model::types::Scene& kept_scene, const qor_compile::samples::SampleSource& samples,
                     double seconds);

/// The scene as the render plays it: the "trackIds" choice, the bake's
/// exclusions (when asked) and the flattened mix controls; or the failure text.
std::expected<qor_model::types::ScenePtr, std::string> select_with(const qor_model::types::ScenePtr& scene,
                                                                   std::string_view scene_id,
                                                                   const RenderOptions& options,
                                                                   bool exclude_alternates);
/// The scene a text names (id of either deck, else the first exact name, loop-a first).
qor_model::types::ScenePtr find_scene(const qor_model::types::ProjectPtr& project, std::string_view scene_id);
/// The blob references compiling that one scene needs.
std::set<qor_model::types::BlobRef> scene_refs(const qor_model::types::Project& project,
                                               const qor_model::types::Scene& scene);
/// The project with every scene of that id replaced by `scene`.
qor_model::types::ProjectPtr with_scene(const qor_model::types::ProjectPtr& project,
                                        const qor_model::types::ScenePtr& scene);

/// The sample source an offline render compiles against: a snapshot of the
/// audio store and the content of files that never load.
class RenderSamples final : public qor_compile::samples::SampleSource {
 public:
  RenderSamples() = default;
  RenderSamples(qor_compile::samples::StoreTable table, std::set<qor_compile::samples::Key> never_loaded)
      : table_(std::move(table)), never_(std::move(never_loaded)) {}
  std::optional<qor_compile::samples::SampleEntry> entry(const qor_model::types::BlobRef& blob) const override;
  qor_compile::samples::HeadEntry head(const qor_model::types::BlobRef&, std::uint64_t, std::uint64_t) const override {
    return qor_compile::samples::head::Pending{};
  }
  qor_compile::samples::StoreTable& table() { return table_; }
  std::set<qor_compile::samples::Key>& never_loaded() { return never_; }
  const std::set<qor_compile::samples::Key>& never_loaded() const { return never_; }
  /// The chunk index a render reader of a streamed file checks its reads against.
  std::map<qor_compile::samples::Key, qor_audio::store::ChunkIndexRef>& indexes() { return indexes_; }
  const std::map<qor_compile::samples::Key, qor_audio::store::ChunkIndexRef>& indexes() const { return indexes_; }
  /// A streamed file's source and chunk index; none when either is missing.
  std::optional<std::pair<qor_audio::stream::SourceRef, qor_audio::store::ChunkIndexRef>> stream(
      const qor_compile::samples::Key& key) const;

 private:
  qor_compile::samples::StoreTable table_;
  std::set<qor_compile::samples::Key> never_;
  std::map<qor_compile::samples::Key, qor_audio::store::ChunkIndexRef> indexes_;
};

}  // namespace qor_engine_core::render
