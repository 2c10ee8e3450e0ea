#pragma once
// Older plugin-state forms, to and from the plugin-state container "QORP":
// the container itself, JUCE's VST3 state ("VC2!"), an Audio Unit's binary
// property list, their standard or JUCE base64 texts, and the value tree that
// carries such a text in its PLUGIN element. Pure functions, any thread; every
// size is checked before anything is allocated for it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_bridge/qorp.hpp"
#include "qor_legacy_state/xml.hpp"

namespace qor_legacy_state {

using Bytes = std::vector<std::byte>;

enum class SlotFormat : std::uint8_t { Vst3 = 0, Au = 1 };

/// State bytes, inclusive (64 MiB).
inline constexpr std::uint64_t kMaxStateBytes = 67108864;
/// Any state text, in characters.
inline constexpr std::uint64_t kMaxStateText = 134217728;
/// Standard base64 state text: the longest whose bytes could fit 64 MiB.
inline constexpr std::uint64_t kMaxRawText = 89478491;
/// A value tree's XML document.
inline constexpr std::uint64_t kMaxValueTreeXml = 100663296;

/// The value-tree reader's limits.
inline constexpr xml::XmlLimits kValueTreeLimits{kMaxValueTreeXml, 64, 1024, 1048576, 256};

struct ConvertedState {
  Bytes container;
  std::string_view encoding;  ///< "qorp", "vst3-vc2" or "au-classinfo"
};

/// Why a state could not be converted.
struct Refusal {
  enum class Kind : std::uint8_t {
    Empty,
    TooLarge,
    Base64,
    JuceBase64,
    Qorp,
    UnknownForm,
    FormatMismatchForm,
    FormatMismatchContainer,
    Vc2Length,
    Vc2Terminator,
    Vc2Text,
    ValueTreeXml,
    NotExternal,
    NoState,
    UnknownEncoding,
    EncodingMismatch,
  };
  Kind kind = Kind::Empty;
  std::uint64_t bytes = 0;                ///< TooLarge
  qor_bridge::qorp::Refusal container{};  ///< Qorp
  SlotFormat slot = SlotFormat::Vst3;     ///< FormatMismatch*
  std::string found;                      ///< FormatMismatch*: the encoding or kind; EncodingMismatch
  std::string declared;                   ///< EncodingMismatch
  std::optional<xml::XmlError> xml;       ///< ValueTreeXml

  /// "empty", "tooLarge", ... "formatMismatch" for both of its forms.
  std::string_view word() const noexcept;
  /// "legacy state refused ({word})", or the form's own text.
  std::string text() const;
};

/// "vst3" or "au".
std::string_view slot_word(SlotFormat f) noexcept;
/// "vst3", "au" or "builtin" for the container kinds.
std::string_view kind_word(qor_bridge::qorp::Kind k) noexcept;

[[nodiscard]] std::expected<ConvertedState, Refusal> from_state_bytes(SlotFormat format, Bytes bytes);
/// Standard base64 text of state bytes.
[[nodiscard]] std::expected<ConvertedState, Refusal> from_raw_text(SlotFormat format, std::string_view text);
/// JUCE base64 text (any text holding a ".") or standard base64 text.
[[nodiscard]] std::expected<ConvertedState, Refusal> from_state_text(SlotFormat format, std::string_view text);
/// Standard base64 of a value-tree XML document.
[[nodiscard]] std::expected<ConvertedState, Refusal> from_value_tree_text(SlotFormat format, std::string_view text);

namespace b64 {
/// Strict standard base64: no white space, padding only at the end, zero pad bits.
[[nodiscard]] std::optional<Bytes> decode(std::string_view text);
}  // namespace b64

namespace juce {

/// JUCE's base64: the byte count, ".", six-bit characters packed low bits first.
[[nodiscard]] std::optional<Bytes> from_base64(std::string_view text, std::uint64_t cap);
std::string to_base64(std::span<const std::byte> bytes);

struct Vst3Chunks {
  std::optional<Bytes> component;
  std::optional<Bytes> controller;
  bool operator==(const Vst3Chunks&) const = default;
};

/// Codes of a refused "VC2!" state: 0 a chunk's base64, 1 the length field,
/// 2 the terminator, 3 the text.
[[nodiscard]] std::expected<Vst3Chunks, int> read_vst3(std::span<const std::byte> bytes, std::uint64_t cap);
Bytes write_vst3(std::optional<std::span<const std::byte>> component,
                 std::optional<std::span<const std::byte>> controller);

/// One child element `name` at the start of `text`: its decoded content (or
/// none when the text does not begin with it) and the text after it.
struct Found {
  std::optional<Bytes> content;
  std::string_view rest;
};
[[nodiscard]] std::expected<Found, int> element(std::string_view text, std::string_view name, std::uint64_t cap);

}  // namespace juce

namespace valuetree {
/// The `state` attribute of the document's root PLUGIN element of type "vst".
[[nodiscard]] std::expected<std::string, Refusal> state_attr(std::span<const std::byte> xml_bytes);
}  // namespace valuetree

}  // namespace qor_legacy_state
