/*
 * Turns the classes of one scanned bundle into plugin descriptions. describe_bundle takes them in
 * order and sends VST3 classes to vst3_class and the others to au_class, either of which may drop
 * a class by returning nothing. The list of names already seen lives for one such call and is
 * shared by its VST3 classes, so input order decides which of two equal names is kept.
 * describe_classes then removes the refusals, and describe_verdict applies it to a scan verdict.
 */
#include "qor_plugin_compat/describe.hpp"

#include "code_points.hpp"
#include "qor_ffi/utf8.hpp"
#include "qor_plugin_compat/identity.hpp"

namespace qor_plugin_compat::describe {

namespace {

using qor_bridge::plugin::ScanClass;

// Takes code points, not bytes: the second byte of "à" in UTF-8 is 0xA0, which would pass for a
// no-break space if bytes were tested.
bool is_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::pair<char32_t, std::size_t> at(std::string_view s, std::size_t i) { return detail::code_point_at(s, i); }

// Scans forward only, as characters vary in length, and remembers the end of the last one that is
// not a space: " a b " gives begin 1 and last 4, so "a b". A text of spaces gives an empty result,
// and invalid bytes decode to U+FFFD and are kept.
std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, n] = at(s, begin);
    if (!is_space(c)) break;
    begin += n;
  }
  std::size_t end = begin, last = begin;
  while (end < s.size()) {
    auto [c, n] = at(s, end);
    end += n;
    if (!is_space(c)) last = end;
  }
  return std::string(s.substr(begin, last - begin));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// {"Fx", "EQ"} gives "Fx|EQ"; a missing list and an empty one both give an empty text.
std::string join(const std::optional<std::vector<std::string>>& parts) {
  std::string out;
  if (!parts) return out;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    if (i) out += '|';
    out += (*parts)[i];
  }
  return out;
}

PluginDescription checked(description::Fields f) {
  PluginDescription d;
  static_cast<description::Fields&>(d) = std::move(f);
  return d;
}

std::optional<Result> vst3_class(const ScanClass& c, std::vector<std::string>& seen) {
  if (c.category.value_or("") != "Audio Module Class") return std::nullopt;
  const std::string class_id = c.classId.value_or("");
  description::Fields f;
  f.pluginFormatName = "VST3";
  f.fileOrIdentifier = c.path;
  f.classId = class_id;
  // Classes from this source are taken as written: no trimming, no check for equal names or
  // instantiation, an id that cannot be read becomes 0, and the channel counts stay 0.
  if (c.source == qor_bridge::plugin::ScanSource::ModuleInfo) {
    f.name = f.descriptiveName = c.name.value_or("");
    f.category = join(c.categories);
    f.manufacturer = c.vendor.value_or("");
    f.version = c.version.value_or("");
    f.uniqueId = vst3::unique_id(class_id).value_or(0);
    f.deprecatedUid = vst3::deprecated_uid(class_id).value_or(0);
    if (c.categories)
      for (const auto& s : *c.categories)
        if (s == "Instrument") f.isInstrument = true;
    return checked(std::move(f));
  }
  const std::string name = trim(c.name.value_or(""));
  const std::string folded = ascii_lower(name);
  for (const auto& s : seen)
    if (s == folded) return std::nullopt;
  // Recorded before the checks below, so a class dropped by them still claims its name, and a
  // later one that differs only in ASCII case or outer spaces is dropped as well.
  seen.push_back(folded);
  if (!c.instantiated.value_or(false)) return std::nullopt;
  const auto uid = vst3::unique_id(class_id);
  if (!uid || *uid == 0) return std::nullopt;
  f.name = f.descriptiveName = name;
  f.category = trim(join(c.categories));
  if (f.category.empty()) f.category = "Audio Module Class";
  f.manufacturer = trim(c.vendor.value_or(""));
  if (f.manufacturer.empty()) f.manufacturer = trim(c.classVendor.value_or(""));
  f.version = trim(c.version.value_or(""));
  f.uniqueId = *uid;
  f.deprecatedUid = vst3::deprecated_uid(class_id).value_or(0);
  // Looks for the word anywhere in the joined text and in any case, whereas the branch above needs
  // a category that is exactly "Instrument".
  f.isInstrument = ascii_lower(f.category).find("instrument") != std::string::npos;
  f.numInputChannels = c.inputs.value_or(0);
  f.numOutputChannels = c.outputs.value_or(0);
  return checked(std::move(f));
}

std::optional<Result> au_class(const ScanClass& c) {
  const std::string codes_text = c.auCodes.value_or("");
  auto codes = qor_bridge::codec::check_au_codes(codes_text);
  if (!codes) return std::nullopt;
  auto [name, prefix] = split_name(c.componentName.value_or(""));
  // The order matters: bad codes drop the class even when it was refused, while a refusal is still
  // reported when the version is missing.
  if (c.refused) return Result{Refusal{}};
  if (!c.auVersion) return std::nullopt;
  description::Fields f;
  f.name = f.descriptiveName = name;
  f.pluginFormatName = "AudioUnit";
  f.manufacturer = prefix;
  if (f.manufacturer.empty()) {
    std::string raw;
    // Writes the code's bytes from the most significant down, so 0x61626364 becomes "abcd". They
    // need not form valid UTF-8, hence the lossy conversion.
    for (int shift = 24; shift >= 0; shift -= 8)
      raw.push_back(static_cast<char>((codes->manufacturer >> shift) & 0xFF));
    f.manufacturer = qor_ffi::os::detail::utf8_lossy(raw);
  }
  using au::code;
  const std::uint32_t t = codes->type;
  // A type outside this list leaves the category empty.
  if (t == code("aufx") || t == code("aumf")) f.category = "Effect";
  else if (t == code("augn")) f.category = "Generator";
  else if (t == code("aupn")) f.category = "Panner";
  else if (t == code("aumi")) f.category = "MidiEffects";
  else if (t == code("aumu")) f.category = "Synth";
  else if (t == code("aumx")) f.category = "Mixer";
  f.version = qor_bridge::codec::au_version_string(*c.auVersion);
  f.fileOrIdentifier = au::identifier(codes->type, codes->subtype, codes->manufacturer);
  // Both ids are the XOR of the three codes, so a type equal to its subtype leaves just the
  // manufacturer. The value turns negative when the top bit is set.
  f.uniqueId = f.deprecatedUid = static_cast<std::int32_t>(codes->type ^ codes->subtype ^ codes->manufacturer);
  f.isInstrument = t == code("aumu");
  f.numInputChannels = c.inputs.value_or(0);
  f.numOutputChannels = c.outputs.value_or(0);
  f.auCodes = codes_text;
  f.auVersion = c.auVersion;
  return checked(std::move(f));
}

}  // namespace

// Splits at the first colon only: "Acme: Verb: XL" gives the name "Verb: XL" and the prefix
// "Acme". Without a colon the text is kept untrimmed with an empty prefix, and "Acme:" gives the
// name "<Unknown>".
std::pair<std::string, std::string> split_name(std::string_view text) {
  std::string name, prefix;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    prefix = trim(text.substr(0, colon));
    name = trim(text.substr(colon + 1));
  } else {
    name = std::string(text);
  }
  if (name.empty()) name = "<Unknown>";
  return {std::move(name), std::move(prefix)};
}

std::vector<Result> describe_bundle(const std::vector<ScanClass>& classes) {
  std::vector<Result> out;
  std::vector<std::string> seen;
  for (const auto& c : classes) {
    auto r = c.format == qor_bridge::plugin::PluginFormat::Vst3 ? vst3_class(c, seen) : au_class(c);
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace qor_plugin_compat::describe

namespace qor_plugin_compat {

std::vector<PluginDescription> describe_classes(const std::vector<qor_bridge::plugin::ScanClass>& classes) {
  std::vector<PluginDescription> out;
  for (auto& r : describe::describe_bundle(classes))
    if (auto* d = std::get_if<PluginDescription>(&r)) out.push_back(std::move(*d));
  return out;
}

qor_bridge::codec::ScanVerdict<PluginDescription> describe_verdict(
    const qor_bridge::codec::ScanVerdict<qor_bridge::plugin::ScanClass>& verdict) {
  return qor_bridge::codec::map_classes<PluginDescription>(verdict, describe_classes);
}

}  // namespace qor_plugin_compat
