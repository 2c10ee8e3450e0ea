// The treatment catalogue: the fixed table of treatment types with their
// modes, sources, anchors, labels, short codes and parameter specifications.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_contract/lowered.hpp"
#include "qor_contract/types.hpp"

namespace qor_contract::treatments {

struct ParamSpec {
  enum class Kind : unsigned char { Number, Whole, NumberInclusive, Choice };
  std::string_view key;
  std::string_view label;
  Kind kind = Kind::Number;
  std::optional<double> default_number;
  std::optional<double> step;
  double min = 0, max = 0;
  bool min_exclusive = false;
  std::span<const std::string_view> options;  // Choice only
  std::string_view default_option;            // Choice only
};

struct TreatmentSpec {
  std::string_view type;
  std::string_view mode;    // "replace" or "add"
  std::string_view source;  // "layer" or "asset"
  std::string_view anchor;  // "start" or "end"
  std::string_view label;
  std::string_view short_code;
  std::span<const ParamSpec> params;
};

/// Any thread: the catalogue row of a type, or null for an unknown type.
const TreatmentSpec* treatment_spec(std::string_view type) noexcept;

/// The fifteen rows in catalogue order.
std::span<const TreatmentSpec> catalogue() noexcept;

/// JavaScript's Number(x.toFixed(6)), negative zero as zero.
double round6(double x);

/// Whether a code point is JavaScript white space (trimmed by ToNumber).
bool js_space(char32_t c) noexcept;
/// JavaScript's ToNumber of a text: trimmed, empty 0, "0x"/"0o"/"0b"
/// prefixes, a signed "Infinity" or a decimal literal; anything else NaN.
double js_string_number(std::string_view text) noexcept;
/// A param read as a number: a finite number, or a text that reads as a
/// finite number; otherwise the fallback.
double num(const std::optional<types::Map<types::Param>>& params, std::string_view key, double fallback);
/// A param's own number: a number as it is, a text through js_string_number.
double param_number(const types::Param& p) noexcept;

/// A lane treatment placed on a block, or none when its bar lies outside
/// the variant (an hp/lp sweep's "bars" is cut to the bars left).
std::optional<types::ContractTreatment> lower_treatment(const types::Treatment& t, const std::string& stem_key,
                                                        bool has_gain, double length_bars, double gain_db);

/// One drafted piece of a treatment, relative to the treatment's start.
struct DraftClip {
  std::string source;
  std::vector<double> segments;
  double at_qn = 0, length_qn = 0, gain = 1;
  bool round_gain = false;
  uint8_t fade = 255;  // 0 in and out, 1 in only, 255 none, other out only
};

/// A draft of one segment: `source` played from `start` for `length` at
/// `gain`, with a fade code and whether the job rounds its final gain.
DraftClip clip(std::string source, bool round_gain, uint8_t fade, double start, double length, double gain);

struct TreatmentJobContext {
  enum class Timing : uint8_t { None, Beats, Frames };
  Timing timing = Timing::None;
  double origin = 0;
  double frames_per_qn = 0;
  double sample_rate = 0;
  double end_frame = 0;
  std::string block_id;
  std::optional<std::string> track_id, scene_id;
  std::string scope = "section";
  int64_t block_index = 0;
  double start_qn = 0, bars = 0, qn_per_bar = 4, loop_bars = 0, tempo = 120;
};

/// The recipe, key and timed clips of one treatment in one block; none when
/// the treatment cannot be rendered (a bar loop, an unknown type, no loop).
std::optional<types::TreatmentJob> build_treatment_job(const types::ContractTreatment& t,
                                                       const TreatmentJobContext& cx);

/// A trim-range of "stem" to `output`, positions rounded to six decimals.
types::TreatmentStep trim(std::string output, bool reverse, double bpm, double start, double duration);

/// The stable top-down merge sort every ordering of the geometry uses: an
/// item of the second half goes first only when cmp(first, second) > 0.
template <class T, class Cmp>
void js_sort(std::vector<T>& list, Cmp&& cmp) {
  const size_t n = list.size();
  if (n < 2) return;
  std::vector<T> work(list);
  auto rec = [&](auto& self, size_t lo, size_t hi) -> void {
    if (hi - lo < 2) return;
    size_t mid = lo + (hi - lo) / 2;
    self(self, lo, mid);
    self(self, mid, hi);
    size_t i = lo, j = mid, o = lo;
    while (i < mid && j < hi) work[o++] = cmp(list[i], list[j]) > 0 ? list[j++] : list[i++];
    while (i < mid) work[o++] = list[i++];
    while (j < hi) work[o++] = list[j++];
    for (size_t k = lo; k < hi; ++k) list[k] = work[k];
  };
  rec(rec, 0, n);
}

}  // namespace qor_contract::treatments
