/*
 * Turns an older saved plugin state into one QORP container, or gives a single Refusal that says
 * why it can't. Each text entry point peels one layer: the value tree text is base64 around XML
 * whose state attribute holds a state text, and a state text is base64 in either JUCE's or the
 * standard alphabet. They all end in from_state_bytes, which picks the form by its leading bytes,
 * compares it with the slot format and encodes the payload. Empty input and size caps are tested
 * before a layer is decoded. The functions share only constants; errors travel up as return
 * values.
 */
#include "qor_legacy_state/state.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

namespace qor_legacy_state {

namespace {

namespace qorp = qor_bridge::qorp;
using K = Refusal::Kind;

// The values after the kind are fillers. too_large, of_container, mismatch and state_attr
// overwrite the ones their kind needs, and text() picks fields by kind, so the filler slot is
// never printed for a kind such as Empty.
Refusal refuse(K k) { return Refusal{k, 0, {}, SlotFormat::Vst3, {}, {}, std::nullopt}; }
Refusal too_large(std::uint64_t n) {
  Refusal r = refuse(K::TooLarge);
  r.bytes = n;
  return r;
}
Refusal of_container(qorp::Refusal c) {
  Refusal r = refuse(K::Qorp);
  r.container = c;
  return r;
}
Refusal mismatch(K k, SlotFormat slot, std::string_view found) {
  Refusal r = refuse(k);
  r.slot = slot;
  r.found = std::string(found);
  return r;
}

bool leads(std::span<const std::byte> b, std::string_view tag) {
  return b.size() >= tag.size() && std::memcmp(b.data(), tag.data(), tag.size()) == 0;
}

std::string_view as_text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

constexpr std::string_view kVc2 = "VC2!";
// read_vst3 compares these strings byte for byte and relies on their lengths: the 39 bytes of
// prolog, final space included, put the root tag at 8 + 39 = 47, and the 17 bytes of kOpen put the
// content at 64.
constexpr std::string_view kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";
constexpr std::string_view kOpen = "<VST3PluginState>";
constexpr std::string_view kEmpty = "<VST3PluginState/>";
constexpr std::string_view kClose = "</VST3PluginState>";
// A character's index is its six-bit value; juce_value is the inverse, so the two have to change
// together.
constexpr std::string_view kJuceAlphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

int juce_value(char c) {
  if (c == '.') return 0;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
  if (c >= 'a' && c <= 'z') return c - 'a' + 27;
  if (c >= '0' && c <= '9') return c - '0' + 53;
  if (c == '+') return 63;
  return -1;
}

// Not interchangeable with juce_value: 'A' is 0 here and 1 there, and '/' exists only here. '='
// gives -1, which is why decode handles padding before it asks for a value.
int std_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string_view slot_word(SlotFormat f) noexcept { return f == SlotFormat::Au ? "au" : "vst3"; }

std::string_view kind_word(qorp::Kind k) noexcept {
  switch (k) {
    case qorp::Kind::Vst3: return "vst3";
    case qorp::Kind::AuPlist: return "au";
    case qorp::Kind::Opaque: break;
  }
  return "builtin";
}

std::string_view Refusal::word() const noexcept {
  switch (kind) {
    case K::Empty: return "empty";
    case K::TooLarge: return "tooLarge";
    case K::Base64: return "base64";
    case K::JuceBase64: return "juceBase64";
    case K::Qorp: return "qorp";
    case K::UnknownForm: return "unknownForm";
    case K::FormatMismatchForm:
    case K::FormatMismatchContainer: return "formatMismatch";
    case K::Vc2Length: return "vc2Length";
    case K::Vc2Terminator: return "vc2Terminator";
    case K::Vc2Text: return "vc2Text";
    case K::ValueTreeXml: return "valueTreeXml";
    case K::NotExternal: return "notExternal";
    case K::NoState: return "noState";
    case K::UnknownEncoding: return "unknownEncoding";
    case K::EncodingMismatch: return "encodingMismatch";
  }
  return "unknownForm";
}

std::string Refusal::text() const {
  switch (kind) {
    case K::TooLarge: return fmt::format("legacy state refused (tooLarge): {} bytes", bytes);
    case K::Qorp: return fmt::format("legacy state refused (qorp): {}", container.text());
    case K::FormatMismatchForm:
      return fmt::format("legacy state refused (formatMismatch): a {} state on a {} slot", found, slot_word(slot));
    case K::FormatMismatchContainer:
      return fmt::format("legacy state refused (formatMismatch): a QORP {} blob on a {} slot", found, slot_word(slot));
    case K::ValueTreeXml:
      return fmt::format("legacy state refused (valueTreeXml): {}", xml ? xml->text() : std::string());
    case K::EncodingMismatch:
      return fmt::format("legacy state refused (encodingMismatch): declared {}, found {}", declared, found);
    default: break;
  }
  return fmt::format("legacy state refused ({})", word());
}

// Takes the buffer by value, so a QORP input can move into the result unchanged and a VC2 input
// can be freed before its chunks are encoded again.
std::expected<ConvertedState, Refusal> from_state_bytes(SlotFormat format, Bytes bytes) {
  if (bytes.empty()) return std::unexpected(refuse(K::Empty));
  if (bytes.size() > kMaxStateBytes) return std::unexpected(too_large(bytes.size()));
  if (bytes.size() < 4) return std::unexpected(refuse(K::UnknownForm));
  if (leads(bytes, "QORP")) {
    auto c = qorp::check(bytes);
    if (!c) return std::unexpected(of_container(c.error()));
    // Each slot format accepts exactly one container kind, so an Opaque container is refused on
    // both.
    const auto want = format == SlotFormat::Au ? qorp::Kind::AuPlist : qorp::Kind::Vst3;
    if (c->kind != want) return std::unexpected(mismatch(K::FormatMismatchContainer, format, kind_word(c->kind)));
    return ConvertedState{std::move(bytes), "qorp"};
  }
  if (leads(bytes, kVc2)) {
    // The slot is compared before the payload is decoded, so a VC2 state on an AU slot is a format
    // mismatch even when its text is damaged too.
    if (format == SlotFormat::Au) return std::unexpected(mismatch(K::FormatMismatchForm, format, "vst3-vc2"));
    auto chunks = juce::read_vst3(bytes, kMaxStateBytes);
    if (!chunks) {
      // The error number of read_vst3 indexes this table, so the order is a contract between the
      // two: 0 base64, 1 length, 2 terminator, 3 text.
      constexpr K kCodes[] = {K::JuceBase64, K::Vc2Length, K::Vc2Terminator, K::Vc2Text};
      return std::unexpected(refuse(kCodes[std::min(chunks.error(), 3)]));
    }
    bytes = {};  // the chunks hold what is needed; the input goes now
    // The spans assigned below point into chunks, which has to stay alive through encode. An
    // absent chunk is not assigned at all; one with zero bytes is assigned an empty span.
    qorp::Vst3Chunks v;
    if (chunks->component) v.component = std::span<const std::byte>(*chunks->component);
    if (chunks->controller) v.controller = std::span<const std::byte>(*chunks->controller);
    auto out = qorp::encode(v);
    if (!out) return std::unexpected(of_container(out.error()));
    return ConvertedState{std::move(*out), "vst3-vc2"};
  }
  if (leads(bytes, "bplist00")) {
    if (format == SlotFormat::Vst3) return std::unexpected(mismatch(K::FormatMismatchForm, format, "au-classinfo"));
    auto out = qorp::encode(qorp::AuPlist{bytes});
    if (!out) return std::unexpected(of_container(out.error()));
    return ConvertedState{std::move(*out), "au-classinfo"};
  }
  return std::unexpected(refuse(K::UnknownForm));
}

std::expected<ConvertedState, Refusal> from_raw_text(SlotFormat format, std::string_view text) {
  if (text.empty()) return std::unexpected(refuse(K::Empty));
  if (text.size() > kMaxStateText) return std::unexpected(too_large(text.size()));
  // Past this cap the refusal gives the decoded size, not the text's: four characters carry three
  // bytes, so 4000 characters are reported as 3000 bytes.
  if (text.size() > kMaxRawText) return std::unexpected(too_large(text.size() / 4 * 3));
  auto bytes = b64::decode(text);
  if (!bytes) return std::unexpected(refuse(K::Base64));
  return from_state_bytes(format, std::move(*bytes));
}

std::expected<ConvertedState, Refusal> from_state_text(SlotFormat format, std::string_view text) {
  if (text.empty()) return std::unexpected(refuse(K::Empty));
  if (text.size() > kMaxStateText) return std::unexpected(too_large(text.size()));
  // The dot decides the encoding: the JUCE form needs one after its byte count, and the standard
  // alphabet has none.
  if (text.find('.') == std::string_view::npos) return from_raw_text(format, text);
  auto bytes = juce::from_base64(text, kMaxStateBytes);
  if (!bytes) return std::unexpected(refuse(K::JuceBase64));
  return from_state_bytes(format, std::move(*bytes));
}

std::expected<ConvertedState, Refusal> from_value_tree_text(SlotFormat format, std::string_view text) {
  if (text.empty()) return std::unexpected(refuse(K::Empty));
  if (text.size() > kMaxStateText) return std::unexpected(too_large(text.size()));
  auto xml_bytes = b64::decode(text);
  if (!xml_bytes) return std::unexpected(refuse(K::Base64));
  auto state = valuetree::state_attr(*xml_bytes);
  if (!state) return std::unexpected(std::move(state.error()));
  // state is a copy of the attribute, so the decoded document can go before from_state_text
  // allocates the next layer. That call repeats the empty and size checks on the inner text.
  xml_bytes = std::nullopt;
  return from_state_text(format, *state);
}

// ------------------------------------------------------------- base64 ----

std::optional<Bytes> b64::decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[g + static_cast<std::size_t>(k)];
      if (c == '=') {
        // Padding only in the last group's last two places, and only at its end.
        if (!last || k < 2) return std::nullopt;
        ++pads;
        v[k] = 0;
        continue;
      }
      if (pads > 0) return std::nullopt;
      v[k] = std_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Bits left over in a short group must be zero, so a byte sequence has one accepted spelling.
    // In "TQ==" Q is 16, whose low four bits are 0, and the byte is 0x4D; in "TR==" R is 17 and
    // the text is refused.
    if (pads == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    if (pads == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    const std::uint32_t n = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<std::byte>(n >> 16));
    if (pads < 2) out.push_back(static_cast<std::byte>(n >> 8));
    if (pads < 1) out.push_back(static_cast<std::byte>(n));
  }
  return out;
}

// --------------------------------------------------------------- JUCE ----

std::optional<Bytes> juce::from_base64(std::string_view text, std::uint64_t cap) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 20) return std::nullopt;
  const std::string_view digits = text.substr(0, dot);
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  // The count is checked against the cap digit by digit, so it never overflows.
  std::uint64_t count = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (d > cap || count > (cap - d) / 10) return std::nullopt;
    count = count * 10 + d;
  }
  const std::string_view chars = text.substr(dot + 1);
  // (8 * count + 4) / 6, without the overflow of 8 * count
  const std::uint64_t want = count / 3 * 4 + (count % 3 * 8 + 4) / 6;
  // The count fixes the number of characters: 4 bytes need 4 + 2 = 6, and 5 bytes need 4 + 3 = 7.
  // Because this comes before reserve, a large count in a short text allocates nothing.
  if (chars.size() != want) return std::nullopt;
  Bytes out;
  out.reserve(static_cast<std::size_t>(count));
  std::uint32_t pending = 0;
  int bits = 0;
  for (const char c : chars) {
    const int v = juce_value(c);
    if (v < 0) return std::nullopt;
    // Bits fill from the low end, unlike standard base64. In "1.+C" the '+' is 63 and C is 3, so
    // 63 | 3 << 6 = 255 leaves as the byte 0xFF, with four zero bits over.
    pending |= static_cast<std::uint32_t>(v) << bits;
    bits += 6;
    if (bits >= 8) {
      out.push_back(static_cast<std::byte>(pending & 0xFF));
      pending >>= 8;
      bits -= 8;
    }
  }
  // Bits left over must be zero here as well: "1.+G" has G = 7, and 63 | 7 << 6 = 511 leaves a 1
  // in pending after the byte is taken.
  if (out.size() != count || pending != 0) return std::nullopt;
  return out;
}

std::string juce::to_base64(std::span<const std::byte> bytes) {
  const std::string count = fmt::format("{}.", bytes.size());
  // Sized once and written by index: a state of 64 MiB makes 89 M characters.
  const std::size_t n = bytes.size();
  // One or two trailing bytes take (8 + 5) / 6 = 2 or (16 + 5) / 6 = 3 characters. The code below
  // writes through a raw pointer, so this size has to match exactly what it writes.
  std::string out(count.size() + n / 3 * 4 + (n % 3 * 8 + 5) / 6, '\0');
  std::memcpy(out.data(), count.data(), count.size());
  char* o = out.data() + count.size();
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = b[i] | std::uint32_t{b[i + 1]} << 8 | std::uint32_t{b[i + 2]} << 16;
    *o++ = kJuceAlphabet[v & 0x3F];
    *o++ = kJuceAlphabet[v >> 6 & 0x3F];
    *o++ = kJuceAlphabet[v >> 12 & 0x3F];
    *o++ = kJuceAlphabet[v >> 18 & 0x3F];
  }
  std::uint32_t pending = 0;
  int bits = 0;
  for (; i < n; ++i) {
    pending |= std::uint32_t{b[i]} << bits;
    bits += 8;
    while (bits >= 6) {
      *o++ = kJuceAlphabet[pending & 0x3F];
      pending >>= 6;
      bits -= 6;
    }
  }
  if (bits > 0) *o++ = kJuceAlphabet[pending & 0x3F];
  return out;
}

// Reads one optional element at the very front of text. Absence is no error: content stays empty
// and rest is the whole text, so the caller can try the next name. Error 3 is a missing close tag,
// 0 is bad or oversized content. '<' is not in the JUCE alphabet, so the first close tag found
// ends the element.
std::expected<juce::Found, int> juce::element(std::string_view text, std::string_view name, std::uint64_t cap) {
  const std::string open = fmt::format("<{}>", name);
  if (!text.starts_with(open)) return Found{std::nullopt, text};
  const std::string close = fmt::format("</{}>", name);
  const std::size_t end = text.find(close, open.size());
  if (end == std::string_view::npos) return std::unexpected(3);
  auto content = from_base64(text.substr(open.size(), end - open.size()), cap);
  if (!content) return std::unexpected(0);
  return Found{std::move(*content), text.substr(end + close.size())};
}

std::expected<juce::Vst3Chunks, int> juce::read_vst3(std::span<const std::byte> bytes, std::uint64_t cap) {
  const std::size_t n = bytes.size();
  // The stored length leaves out the 8 header bytes and the final zero, hence n - 9. The test for
  // n <= 8 comes first because the subtraction would wrap.
  if (n <= 8 || qor_bridge::qorp::u32_at(bytes, 4) != n - 9) return std::unexpected(1);
  if (bytes[n - 1] != std::byte{0}) return std::unexpected(2);
  const std::string_view all = as_text(bytes);
  if (n <= 47 || all.substr(8, kProlog.size()) != kProlog) return std::unexpected(3);
  // 8 header bytes, 39 of prolog, 18 of kEmpty and the final zero make 66. Only this spelling
  // stands for a state without chunks; an open and close pair around nothing is refused below.
  if (n == 66 && all.substr(47, kEmpty.size()) == kEmpty) return Vst3Chunks{};
  if (n < 65 || all.substr(47, kOpen.size()) != kOpen) return std::unexpected(3);
  std::string_view inner = all.substr(64, n - 1 - 64);
  Vst3Chunks out;
  auto component = element(inner, "IComponent", cap);
  if (!component) return std::unexpected(component.error());
  out.component = std::move(component->content);
  // The search goes on where the component ended, so the order is fixed and nothing may stand
  // between. If the two are swapped, the component counts as absent, rest still begins with
  // <IComponent>, and the comparison with kClose fails.
  auto controller = element(component->rest, "IEditController", cap);
  if (!controller) return std::unexpected(controller.error());
  out.controller = std::move(controller->content);
  if (!out.component && !out.controller) return std::unexpected(3);
  if (controller->rest != kClose) return std::unexpected(3);
  return out;
}

// Writes the layout read_vst3 expects. A chunk that is present but empty becomes "0." and reads
// back as present, while two absent chunks give kEmpty and 66 bytes in all.
Bytes juce::write_vst3(std::optional<std::span<const std::byte>> component,
                       std::optional<std::span<const std::byte>> controller) {
  std::string text(kProlog);
  if (component || controller) {
    text += kOpen;
    if (component) text += fmt::format("<IComponent>{}</IComponent>", to_base64(*component));
    if (controller) text += fmt::format("<IEditController>{}</IEditController>", to_base64(*controller));
    text += kClose;
  } else {
    text += kEmpty;
  }
  Bytes out(9 + text.size());
  std::memcpy(out.data(), kVc2.data(), 4);
  const auto len = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::byte>(len >> (8 * i));
  std::memcpy(out.data() + 8, text.data(), text.size());
  out.back() = std::byte{0};
  return out;
}

// ---------------------------------------------------------- value tree ----

std::expected<std::string, Refusal> valuetree::state_attr(std::span<const std::byte> xml_bytes) {
  auto root = xml::parse(xml_bytes, kValueTreeLimits);
  if (!root) {
    Refusal r = refuse(K::ValueTreeXml);
    r.xml = std::move(root.error());
    return std::unexpected(std::move(r));
  }
  const std::string* type = root->attribute("type");
  // A wrong root name or type is reported before the state attribute is looked at; a missing and
  // an empty state are the same refusal.
  if (root->name != "PLUGIN" || type == nullptr || *type != "vst") return std::unexpected(refuse(K::NotExternal));
  const std::string* state = root->attribute("state");
  if (state == nullptr || state->empty()) return std::unexpected(refuse(K::NoState));
  return *state;
}

}  // namespace qor_legacy_state
