#pragma once
// Streamed-audio capacity checks of edits: a scene may hold at most 128
// channels of audio clips streamed from disk. Pure; control thread.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "qor_model/document/types.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::stream_cap {

inline constexpr std::uint64_t kCap = 128;

/// What the audio store knows of a file: its channels, its class (1 streamed,
/// 255 not read yet, anything else not streamed) and its sample rate.
struct Probe {
  std::uint16_t channels = 0;
  std::uint8_t cls = 0;
  double rate = 0;
};
using ClassProbe = std::function<Probe(const std::array<std::uint8_t, 32>&)>;

struct Verdict {
  enum class Kind : std::uint8_t { Within, Over, Undecided };
  Kind kind = Kind::Within;
  std::uint64_t count = 0;
};

/// The verdict over every scene of `next` that gained a clip or whose clips
/// point at other files than before.
Verdict check(const qor_model::types::Project& old, const qor_model::types::Project& next, const ClassProbe& probe);
/// MODEL_LIMIT_EXCEEDED, ENGINE_BUSY (retryable) or nothing.
std::optional<qor_wire::codes::RpcError> refusal(const Verdict& v);
/// The check's refusal; a parked request that outlived its project gets PROJECT_CHANGED_WHILE_WAITING,
/// a caller that can park gets CORE_PARKED.
std::optional<qor_wire::codes::RpcError> precheck(const qor_model::types::Project& old,
                                                  const qor_model::types::Project& next, const ClassProbe& probe,
                                                  bool may_park, bool changed_while_waiting);
/// Whether the error is the park answer of `precheck`.
bool is_classify_park(const qor_wire::codes::RpcError& e);

}  // namespace qor_engine_core::stream_cap
