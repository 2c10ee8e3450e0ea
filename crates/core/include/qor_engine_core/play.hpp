#pragma once
// Least form: the output device choice the engine's start fills in.
#include <cstdint>
#include <string>
#include <variant>

namespace qor_engine_core::play {

/// The rate the dummy device plays at, and the plugin host's live rate
/// until a device says otherwise.
inline constexpr std::uint32_t kDefaultRate = 48000;

/// The dummy device, the system default output, or a device uid (any text).
struct DeviceChoice {
  struct Dummy {};
  struct Default {};
  struct Uid {
    std::string uid;
  };
  std::variant<Dummy, Default, Uid> v = Default{};

  /// "dummy" and "default" exactly; anything else (the empty text too) is a uid.
  static DeviceChoice from_resolved(const std::string& text);
  bool is_dummy() const { return std::holds_alternative<Dummy>(v); }
  /// "default" or the uid (not for the dummy device).
  std::string shown() const;
};

}  // namespace qor_engine_core::play
