// Streamed-audio capacity checks of edits.
#include "qor_engine_core/base/stream_cap.hpp"

#include <fmt/core.h>

#include <cmath>
#include <map>
#include <set>

#include "qor_compile/samples.hpp"

namespace qor_engine_core::stream_cap {

namespace mt = qor_model::types;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

namespace {

/// A scene's clips as (clip id, source): a clip pointed at another file
/// counts as a new clip, so the larger file is checked too.
std::set<std::pair<qor_model::uuid::Uuid, std::string>> clips_of(const mt::Scene& s) {
  // The set keeps its pairs sorted, which std::includes in check() depends on.
  std::set<std::pair<qor_model::uuid::Uuid, std::string>> out;
  for (const auto& t : s.tracks)
    for (const auto& c : t->audio_clips) out.emplace(c->id, c->source.str());
  return out;
}

}  // namespace

// Judges the scenes of `next` that gained a clip or a source compared with `old`. A scene that
// only lost clips is passed over even if it is above the cap, so removing clips is not refused.
// Over outranks Undecided: a scene over the cap ends the check even when an earlier one was
// undecided.
Verdict check(const mt::Project& old, const mt::Project& next, const ClassProbe& probe) {
  std::map<qor_model::uuid::Uuid, std::set<std::pair<qor_model::uuid::Uuid, std::string>>> before;
  for (const auto& [d, s] : old.scenes()) before.emplace(s->id, clips_of(*s));
  bool undecided = false;
  for (const auto& [d, s] : next.scenes()) {
    const auto now = clips_of(*s);
    auto it = before.find(s->id);
    // If the scene held (a, f1) and (b, f2), then (a, f1) alone is skipped, while (a, f3) is a new
    // pair and makes all clips of the scene count, old ones included.
    if (it != before.end() && std::includes(it->second.begin(), it->second.end(), now.begin(), now.end())) continue;
    if (it == before.end() && now.empty()) continue;
    std::uint64_t total = 0, unclassified = 0;
    for (const auto& t : s->tracks)
      for (const auto& c : t->audio_clips) {
        const auto h = qor_compile::samples::blob_sha(c->source);
        if (!h) {
          ++unclassified;
          continue;
        }
        const Probe p = probe(*h);
        // Class 255 is counted with the clips whose source gives no hash, class 1 can add its
        // channels, and other classes add nothing.
        if (p.cls == 255) {
          ++unclassified;
        } else if (p.cls == 1) {
          const double two = 2.0 * p.rate;
          // The limit is two seconds at the file's rate, rounded up: at 44100 a clip of 88200
          // frames adds nothing and one of 88201 adds its channels. A NaN or negative rate gives a
          // limit of 0, so a clip of any length counts.
          const double limit = std::isnan(two) || two < 0 ? 0.0 : std::ceil(two);
          if (static_cast<double>(c->length_frames) > limit) total += p.channels;
        }
      }
    if (total > kCap) return Verdict{Verdict::Kind::Over, total};
    // Each unclassified clip is reckoned as 8 channels. Were the cap 64, a total of 60 with one
    // such clip would give 68 and stay undecided, while a total of 50 would give 58 and pass
    // without its class being known.
    if (total + 8 * unclassified > kCap) undecided = true;
  }
  return undecided ? Verdict{Verdict::Kind::Undecided, 0} : Verdict{};
}

std::optional<RpcError> refusal(const Verdict& v) {
  if (v.kind == Verdict::Kind::Over)
    return RpcError::typed("MODEL_LIMIT_EXCEEDED",
                           fmt::format("A scene holds at most {} channels of streamed audio clips (this would make {}): "
                                       "more could not be read from disk in time",
                                       kCap, v.count),
                           Value(Object{{"kind", Value("streamsPerScene")}, {"limit", Value(kCap)}, {"count", Value(v.count)}}));
  if (v.kind == Verdict::Kind::Undecided)
    return RpcError::typed("ENGINE_BUSY", "An audio file's class is still being read; retry",
                           Value(Object{{"retryable", Value(true)}, {"reason", Value("audioClassifying")}}));
  return std::nullopt;
}

// An undecided check has three answers, tried in this order: a project that changed during the
// wait gets a final error, a request that may park gets CORE_PARKED, and otherwise refusal() gives
// the retryable ENGINE_BUSY. The two flags have no effect on the other verdicts.
std::optional<RpcError> precheck(const mt::Project& old, const mt::Project& next, const ClassProbe& probe,
                                 bool may_park, bool changed_while_waiting) {
  const Verdict v = check(old, next, probe);
  if (v.kind == Verdict::Kind::Undecided && changed_while_waiting)
    return RpcError::typed("PROJECT_CHANGED_WHILE_WAITING",
                           "The project was closed or replaced while this request waited for an audio file's class; "
                           "nothing was applied",
                           Value(Object{{"retryable", Value(false)}, {"reason", Value("audioClassifying")}}));
  if (v.kind == Verdict::Kind::Undecided && may_park)
    return RpcError::typed("CORE_PARKED", "parked", Value(Object{{"reason", Value("audioClassifying")}}));
  return refusal(v);
}

// Matches the parked error that precheck() makes. Both parts must agree, so CORE_PARKED with
// another reason is not taken for this one; the reason is looked up under details, one level below
// errorCode.
bool is_classify_park(const RpcError& e) {
  if (!e.data) return false;
  const Value* code = e.data->find("errorCode");
  const Value* details = e.data->find("details");
  const Value* reason = details ? details->find("reason") : nullptr;
  return code && code->get_string() == std::optional<std::string_view>("CORE_PARKED") && reason &&
         reason->get_string() == std::optional<std::string_view>("audioClassifying");
}

}  // namespace qor_engine_core::stream_cap
