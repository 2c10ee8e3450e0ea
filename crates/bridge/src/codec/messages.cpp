#include "qor_bridge/codec/messages.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qor_bridge/codec/scanned.hpp"

namespace qor_bridge::codec {

std::string_view wire_word(Role r) noexcept { return r == Role::Live ? "live" : "render"; }
std::optional<Role> read_word(std::string_view s, Role*) noexcept {
  if (s == "live") return Role::Live;
  if (s == "render") return Role::Render;
  return std::nullopt;
}

std::string_view wire_word(StateMode m) noexcept { return m == StateMode::Qorp ? "qorp" : "unknown"; }
std::optional<StateMode> read_word(std::string_view s, StateMode*) noexcept {
  return s == "qorp" ? StateMode::Qorp : StateMode::Unknown;
}

std::expected<LogSetChecked, std::string> LogSet::check() const {
  bool verbose = false;
  for (int area = 0; area < 16; ++area) {
    const auto level = (levels >> (4 * area)) & 0xf;
    if (level > 5) return std::unexpected(std::string("log.set: a levels nibble is not a known level"));
    if (level >= 4) verbose = true;
  }
  if (expiresInMs && (*expiresInMs < 1 || *expiresInMs > 86400000))
    return std::unexpected(std::string("log.set: expiresInMs must be in 1..=86400000"));
  if (verbose && !expiresInMs)
    return std::unexpected(std::string("log.set: debug or trace levels need expiresInMs (S7)"));
  LogSetChecked out{levels, std::nullopt};
  if (expiresInMs)
    out.expiry = std::pair{*expiresInMs / 1000, static_cast<std::uint32_t>((*expiresInMs % 1000) * 1000000)};
  return out;
}

namespace {

template <class R>
std::expected<void, ProtoError> reads_as(const Frame& f) {
  auto r = meta_as<R>(f);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

std::expected<void, ProtoError> check_to_core(const Frame& f) {
  if (f.flags & kFlagError) return reads_as<ErrorReply>(f);
  switch (f.kind) {
    case kind::kHello: return reads_as<HelloReply>(f);
    case kind::kStateGenerations: return reads_as<Generations>(f);
    case kind::kLogSet: return reads_as<LogSetReply>(f);
    case kind::kStateGet: return reads_as<StateGetReply>(f);
    case kind::kParamList: return reads_as<ParamListReply>(f);
    case kind::kSlotSetEnabled: return reads_as<SlotEnabledReply>(f);
    case kind::kParamSet: return reads_as<ParamSetReply>(f);
    case kind::kChainLoaded: return reads_as<ChainLoaded>(f);
    case kind::kChainUnloaded:
    case kind::kChainParked: return reads_as<ChainRef>(f);
    case kind::kChainPrepared: return reads_as<ChainPrepared>(f);
    case kind::kChainUnparked: return reads_as<ChainUnpark>(f);
    case kind::kStateApplied:
    case kind::kStateVerified: return reads_as<StateApplied>(f);
    case kind::kLatencyChanged: return reads_as<LatencyChanged>(f);
    case kind::kEditorClosed: return reads_as<EditorClosed>(f);
    case kind::kEditorAvailability: return reads_as<EditorRef>(f);
    case kind::kLog: return reads_as<Log>(f);
    case kind::kWorkgroupAttached: return reads_as<WorkgroupAttached>(f);
    case kind::kSlotReactivated: return reads_as<SlotReactivated>(f);
    case kind::kChainPreparedFresh: return reads_as<ChainPreparedFresh>(f);
    case kind::kScanned: {
      auto m = form_b::parse_scanned_meta(f.meta);
      if (!m) return std::unexpected(ProtoError::bad_meta(m.error().debug()));
      return {};
    }
    default: {
      // Every other reply carries any JSON object.
      auto obj = parse_meta_object(f.meta);
      if (!obj) return std::unexpected(std::move(obj.error()));
      return {};
    }
  }
}

std::string refusal_text(const Frame& f, const ProtoError& e) {
  const std::string_view what = (f.flags & kFlagError) ? "error reply" : (f.flags & kFlagReply) ? "reply" : "event";
  return fmt::format("a {} {} (id {}) the core refuses: {}", kind_name(f.kind).value_or("?"), what, f.id, e.text());
}

std::vector<ParamEntry> page_within(std::vector<ParamEntry> rows, std::size_t budget) {
  std::size_t size = 128;
  std::size_t keep = 0;
  for (; keep < rows.size(); ++keep) {
    size += write_meta(rows[keep]).size() + 1;
    if (keep > 0 && size > budget) break;
  }
  rows.resize(keep);
  return rows;
}

std::vector<std::string> slot_notices_clamped(const std::vector<std::string>& notices) {
  std::vector<std::string> kept;
  for (const auto& n : notices) {
    if (kept.size() == 8) break;
    if (n.empty() || n.size() > 64) continue;
    const bool plain = std::all_of(n.begin(), n.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (!plain || std::find(kept.begin(), kept.end(), n) != kept.end()) continue;
    kept.push_back(n);
  }
  return kept;
}

}  // namespace qor_bridge::codec
