// The outcome of a render as its answer object, and the tally of a scene's
// audio clips that explains a digitally silent render.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "qor_engine_core/render/render_options.hpp"

namespace qor_engine_core::render {

namespace {

// Non-finite figures are written null; finite ones keep their fraction.
Value number(double x) { return std::isfinite(x) ? Value::f64(x) : Value(); }

Value array_of(const std::vector<Value>& items) { return Value(qor_json::Array(items.begin(), items.end())); }

}  // namespace

// Base of the three constructors: typed() adds a code to it and cancelled_at() adds the flag to
// typed(), so a change here reaches all of them.
Outcome Outcome::failed(std::string output_path, std::string message) {
  Outcome o;
  o.output_path = std::move(output_path);
  o.error_message = std::move(message);
  return o;
}

Outcome Outcome::typed(std::string output_path, std::string code, std::string message) {
  Outcome o = failed(std::move(output_path), std::move(message));
  o.error_code = std::move(code);
  return o;
}

Outcome Outcome::cancelled_at(std::string output_path) {
  Outcome o = typed(std::move(output_path), "RENDER_CANCELLED", "Render cancelled");
  o.cancelled = true;
  return o;
}

// The keys of the first list are written for each outcome, failed or not. "cut" and "passes" are
// null and "tailPath" is an empty string here, so a reader finds the same keys either way.
Value Outcome::json() const {
  qor_json::Array missing;
  for (const auto& m : missing_source_files) missing.emplace_back(m);
  qor_json::Object o{
      {"appliedTrimDb", number(applied_trim_db)},
      {"cancelled", Value(cancelled)},
      {"clippedSamplesBefore", Value::i64(clipped_samples_before)},
      {"cut", Value()},
      {"durationSeconds", number(duration_seconds)},
      {"errorCode", Value(error_code)},
      {"errorMessage", Value(error_message)},
      {"fileSizeBytes", Value::u64(file_size_bytes)},
      {"missingSourceFiles", Value(std::move(missing))},
      {"outputPath", Value(output_path)},
      {"passes", Value()},
      {"peakDb", number(peak_db)},
      {"peakLimitApplied", Value(peak_limit_applied)},
      {"rmsDb", number(rms_db)},
      {"success", Value(success)},
      {"tailPath", Value("")},
  };
  // These lists get a key only when they hold something, so an absent key means there was nothing
  // to report.
  if (!not_compiled.empty()) o.insert_or_assign("notCompiled", array_of(not_compiled));
  if (!plugin_notices.empty()) o.insert_or_assign("pluginNotices", array_of(plugin_notices));
  if (!notices.empty()) o.insert_or_assign("notices", array_of(notices));
  // The chains hang on the time: without warmup_ms they are left out even if warmup_chains has
  // entries, and with it an empty list is still written.
  if (warmup_ms) {
    o.insert_or_assign("warmupMs", number(*warmup_ms));
    o.insert_or_assign("warmupChains", array_of(warmup_chains));
  }
  return Value(std::move(o));
}

// A scene without audio clips gives no notice, since the tally then has nothing to explain.
std::optional<Value> ClipTally::notice(std::string_view scene_id) const {
  if (clips == 0) return std::nullopt;
  // The three counts do not overlap, because clip_tally puts a clip under one of them at most;
  // that is why they can be added up.
  const std::uint64_t left = alt_excluded + missing + outside_window;
  // The counts are unsigned, so a tally whose parts exceed its clips gives 0 here instead of
  // wrapping to a huge number.
  const std::uint64_t played = clips > left ? clips - left : 0;
  std::string_view reason = "unknown";
  // A reason is named only when no clip played, and a missing file outranks the window, which
  // outranks the alternates. With 3 clips, 2 excluded and 1 missing, nothing played and the reason
  // is "missingSourceFiles"; with 4 clips and the same counts, one played and the reason stays
  // "unknown".
  if (played == 0)
    reason = missing > 0 ? "missingSourceFiles" : outside_window > 0 ? "outsideRenderWindow" : "altExcluded";
  return Value(qor_json::Object{
      {"clipCount", Value::u64(clips)},
      {"kind", Value("renderSilent")},
      {"reason", Value(reason)},
      {"sceneId", Value(scene_id)},
      {"why", Value(fmt::format("the render is digitally silent with {} audio clip(s): {} left out by the alt-group "
                                "bake, {} whose file never loaded, {} outside the render window, {} played",
                                clips, alt_excluded, missing, outside_window, played))},
  });
}

// Sorts each clip of the chosen tracks into excluded, missing, outside the window or none of
// these, by comparing the selection before the alternates' bake with the tracks in `kept`.
// `seconds` is the end of the window on the clips' own time line.
ClipTally clip_tally(const qor_model::types::Scene& scene, std::string_view scene_id, const RenderOptions& options,
                     const qor_model::types::Scene& kept, const qor_compile::samples::SampleSource& samples,
                     double seconds) {
  namespace samples_ns = qor_compile::samples;
  ClipTally t;
  auto whole = std::make_shared<const qor_model::types::Scene>(scene);
  // Selecting with the same options but without the bake leaves the excluded alternates in, so a
  // track found here and not in `kept` is one the bake took out. If this selection fails, the
  // tracks of `kept` are counted and none shows as excluded.
  auto all = select_with(whole, scene_id, options, false);
  const auto& tracks = all ? (*all)->tracks : kept.tracks;
  const auto* never = dynamic_cast<const RenderSamples*>(&samples);
  for (const auto& track : tracks) {
    // Matched by id, not by pointer: select_with copies a track when it clears its bus or flattens
    // its controls, so the pointers can differ for the same track.
    const bool kept_track =
        std::any_of(kept.tracks.begin(), kept.tracks.end(), [&](const auto& k) { return k->id == track->id; });
    for (const auto& clip : track->audio_clips) {
      // Counted before the tests below, so the total includes the clips of excluded tracks.
      ++t.clips;
      if (!kept_track) {
        ++t.alt_excluded;
        continue;
      }
      const auto entry = samples.entry(clip->source);
      bool missing = entry && std::holds_alternative<samples_ns::entry::Unavailable>(*entry);
      if (!entry && never)
        if (auto sha = samples_ns::blob_sha(clip->source); sha && never->never_loaded().contains(*sha)) missing = true;
      // Missing is tested first, so a missing clip beyond the window counts once. Only the start
      // matters, and the end is exclusive: start frame 480000 at rate 48000 is 10 s, which is
      // outside a 10 s render. A rate of 0 skips the division and the clip counts as played.
      if (missing) ++t.missing;
      else if (clip->rate != 0 && static_cast<double>(clip->start_frames) / clip->rate >= seconds) ++t.outside_window;
    }
  }
  return t;
}

// The table's answer wins; the never-loaded set is asked only for a blob the table does not know.
// Unavailable says the file is known to be missing, while an empty result says nothing is known
// about it.
std::optional<qor_compile::samples::SampleEntry> RenderSamples::entry(const qor_model::types::BlobRef& blob) const {
  if (auto e = table_.entry(blob)) return e;
  if (auto sha = qor_compile::samples::blob_sha(blob); sha && never_.contains(*sha))
    return qor_compile::samples::entry::Unavailable{};
  return std::nullopt;
}

// A stream needs both its source and its chunk index. If either is absent, or the stored index is
// null, the result is empty, so a caller never gets half a pair.
std::optional<std::pair<qor_audio::stream::SourceRef, qor_audio::store::ChunkIndexRef>> RenderSamples::stream(
    const qor_compile::samples::Key& key) const {
  auto source = table_.streamed(key);
  const auto it = indexes_.find(key);
  if (!source || it == indexes_.end() || !it->second) return std::nullopt;
  return std::pair(std::move(source), it->second);
}

}  // namespace qor_engine_core::render
