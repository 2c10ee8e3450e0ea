/*
 * Splits one audio file into four stem WAV files, with either a single network or four fine-tuned
 * ones. run_inference decodes the input first, then picks a runner by exact model name. The runner
 * finds its weights by file name and header, separates the audio and hands finish a tensor indexed
 * by source, channel and frame, which is resampled and written stem by stem. Progress is reported
 * at 5 and 15 around loading, from 25 to 85 while separating, at 85 for writing and at 100 when
 * done. Failures leave as exceptions for the caller to report.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qor_stem_splitter/audio.hpp"
#include "qor_stem_splitter/demucs.hpp"
#include "qor_stem_splitter/json_lines.hpp"
#include "qor_stem_splitter/split.hpp"

namespace qor_stem_splitter {
namespace {

namespace fs = std::filesystem;

/// A stem's position is its source index, its fine-tuned model's index and
/// its place in the result.
constexpr std::array<const char*, demucs::kSources> kStems = {"drums", "bass", "other", "vocals"};
// Serves as both search word and header name. As a search word it also matches names such as
// htdemucs_ft_drums, so load_weights needs the header to tell the models apart.
constexpr const char* kSingleWord = "htdemucs";
constexpr const char* kFineTunedPrefix = "htdemucs_ft_";

/// Maps the separation's fraction onto the percent range of one model run.
struct ProgressRecord {
  int base = 0;
  int span = 0;
  // The callback computes no negative percent from the bases and spans used here, so -1 makes its
  // first call print.
  int last = -1;
};

// The callback holds a reference to the record, so the record must outlive the separation that
// calls it. With base 40 and span 15, a fraction of 0.5 gives 40 + 7 = 47, because the product is
// cut down to a whole number.
demucs::Progress progress_into(ProgressRecord& record) {
  return [&record](float fraction, const std::string&) {
    int percent = record.base;
    // NaN would pass through both clamp comparisons, and converting it to int is undefined, so
    // base is reported instead.
    if (!std::isnan(fraction)) {
      const float f = fraction < 0.0f ? 0.0f : (fraction > 1.0f ? 1.0f : fraction);
      percent = record.base + static_cast<int>(f * static_cast<float>(record.span));
    }
    if (percent == record.last) return;
    emit_progress("separating", percent);
    record.last = percent;
  };
}

// Candidates are the regular files whose names hold the search word, in byte
// order of their names, so the choice does not hang on the listing order;
// the first whose header names the wanted model is loaded. A candidate whose
// header cannot be read is skipped, and reported if nothing loads; one that
// names the model but whose weights are refused ends the run.
void load_weights(const std::string& folder, const std::string& word, const std::string& model_name,
                  const std::string& not_found, demucs::Model& model) {
  if (!fs::is_directory(fs::status(folder))) {
    throw std::runtime_error("model directory does not exist: " + folder +
                             " \u2014 pass --model-path or set QOR_STEM_SPLITTER_MODEL_PATH to a directory "
                             "containing the ggml weights (htdemucs_ft_{drums,bass,other,vocals} or htdemucs). "
                             "See qor-stem-splitter/README.md for where to download them.");
  }
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(word) != std::string::npos && entry.is_regular_file()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string refused;
  for (const std::string& name : names) {
    const std::string path = (fs::path(folder) / name).string();
    const demucs::Candidate kind = demucs::examine(path, model_name);
    // Only the first unreadable path is kept. It matters once the loop ends without a load, where
    // it takes the place of the not_found message.
    if (kind == demucs::Candidate::Unreadable && refused.empty()) refused = path;
    if (kind != demucs::Candidate::Wanted) continue;
    if (!demucs::load_model(path, model)) throw std::runtime_error("load_demucs_model failed: " + path);
    return;
  }
  if (!refused.empty()) throw std::runtime_error("load_demucs_model failed: " + refused);
  throw std::runtime_error(not_found);
}

std::string stem_path(const std::string& folder, const std::string& stem) {
  const bool has_separator = !folder.empty() && folder.back() == '/';
  return folder + (has_separator ? "" : "/") + stem + ".wav";
}

InferenceResult write_stems(const SplitArgs& args, const demucs::SourceTensor& sources, FrameCount frames) {
  InferenceResult result;
  result.stem_names.assign(kStems.begin(), kStems.end());
  // A rate of 0 keeps the separation rate, not the rate the input file had.
  const SampleRate rate = args.output_sample_rate >= 1 ? args.output_sample_rate : kSeparationRate;
  for (int i = 0; i < demucs::kSources; ++i) {
    AudioMatrix stem(2, frames);
    for (int c = 0; c < 2; ++c) {
      for (FrameCount t = 0; t < frames; ++t) stem(c, t) = sources(i, c, t);
    }
    const AudioMatrix converted = resample_stereo(stem, kSeparationRate, rate);
    const std::string path = stem_path(args.output_dir, kStems[i]);
    write_wav_file(path, converted, rate);
    result.stems[kStems[i]] = path;
  }
  return result;
}

InferenceResult finish(const SplitArgs& args, const demucs::SourceTensor& sources, FrameCount frames) {
  emit_progress("writing_stems", 85);
  InferenceResult result = write_stems(args, sources, frames);
  emit_progress("complete", 100);
  return result;
}

}  // namespace

InferenceResult run_htdemucs_ft(const SplitArgs& args, const AudioMatrix& audio) {
  constexpr int kBase = 25;
  constexpr int kSpan = 15;
  emit_progress("loading_model", 5);
  // Every model is held until the run ends: all four load before the first
  // separation.
  std::array<demucs::Model, demucs::kSources> models;
  for (int i = 0; i < demucs::kSources; ++i) {
    const std::string word = std::string(kFineTunedPrefix) + kStems[i];
    load_weights(args.model_path, word, word,
                 "no fine-tuned weights for '" + std::string(kStems[i]) + "' found in " + args.model_path +
                     " (looked for *" + word + "*)",
                 models[i]);
  }
  emit_progress("loading_audio", 15);
  std::unique_ptr<demucs::SourceTensor> assembled;
  for (int i = 0; i < demucs::kSources; ++i) {
    // The four runs cover 25-40, 40-55, 55-70 and 70-85, so the last one ends where finish carries
    // on.
    ProgressRecord record{kBase + kSpan * i, kSpan, -1};
    const demucs::SourceTensor out = demucs::separate(models[i], audio, progress_into(record));
    // The first output sets the size. The later ones must match it, which is why every model is
    // given the same audio.
    if (!assembled) assembled = std::make_unique<demucs::SourceTensor>(out.dimensions());
    // Each model returns a full set of sources, and only the one at its own index is kept.
    assembled->chip(i, 0) = out.chip(i, 0);
  }
  return finish(args, *assembled, audio.cols());
}

InferenceResult run_htdemucs(const SplitArgs& args, const AudioMatrix& audio) {
  emit_progress("loading_model", 5);
  demucs::Model model;
  load_weights(args.model_path, kSingleWord, kSingleWord,
               std::string("no '") + kSingleWord + "' weights found in " + args.model_path, model);
  // The audio was decoded before this runner was called, so this line only marks the step from
  // loading weights to separating.
  emit_progress("loading_audio", 15);
  ProgressRecord record{25, 60, -1};
  const demucs::SourceTensor out = demucs::separate(model, audio, progress_into(record));
  return finish(args, out, audio.cols());
}

// Decoding comes first, so a bad input is reported ahead of an unsupported model name, and before
// any progress line.
InferenceResult run_inference(const SplitArgs& args) {
  const AudioMatrix audio = load_audio_file(args.input, kSeparationRate);
  if (args.model == "htdemucs_ft") return run_htdemucs_ft(args, audio);
  if (args.model == "htdemucs") return run_htdemucs(args, audio);
  throw std::runtime_error("unsupported model '" + args.model + "' (supported: htdemucs, htdemucs_ft)");
}

}  // namespace qor_stem_splitter
