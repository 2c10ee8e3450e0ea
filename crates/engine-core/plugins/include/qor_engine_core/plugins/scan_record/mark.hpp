#pragma once
// The pending mark: a small durable file naming the bundle whose probe is in
// flight, so that a probe that took the engine or the machine down is
// counted against its bundle at the next start. Pure functions but `mint_id`.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qor_bridge/codec/scan.hpp"

namespace qor_engine_core::scan_record::mark {

inline constexpr std::uint64_t kMaxMarkBytes = 65536;

struct Mark {
  std::string id;
  std::string path;
  std::uint64_t at = 0;
  std::uint32_t pid = 0;
  qor_bridge::codec::ScanFormat format = qor_bridge::codec::ScanFormat::Vst3;
  bool operator==(const Mark&) const = default;

  /// The scan's path and format, the id and time, and this process's id.
  static Mark make(const qor_bridge::codec::Scan& scan, std::string id, std::uint64_t at);
  /// The scan request rebuilt with its path check, or the check's text.
  std::expected<qor_bridge::codec::Scan, std::string> scan() const;
  std::string encode() const;
  static std::expected<Mark, std::string> decode(std::string_view bytes);
};

/// Any thread: a random version-4 UUID text. The entropy source failing is a
/// fault of the calling thread (it ends the process with a message).
std::string mint_id();

}  // namespace qor_engine_core::scan_record::mark
