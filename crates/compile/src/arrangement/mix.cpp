/*
 * Turns JSON mix records into bus and layer structs, and gathers finished structs into a snapshot
 * that is looked up by key. Each reader builds a table of fields whose callbacks write straight
 * into a local struct, then hands the table to one shared routine that walks the JSON. A record
 * may be an object or a positional array, so the order of the table rows is part of the input
 * format. The first problem found ends the read and comes back as text.
 */
#include "qor_compile/arrangement/plan/mix.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

namespace qor_compile::arrangement::plan::mix {

// Layers are keyed by track_id and buses by bus_key. An absent scene_levels stays absent, while an
// empty list becomes a present but empty map.
MixSnapshot MixSnapshot::from_parts(std::vector<LayerMix> layers, std::vector<BusMix> buses,
                                    std::optional<std::vector<std::pair<std::string, double>>> scene_levels,
                                    bool within_limit) {
  MixSnapshot m;
  for (auto& l : layers) {
    // The key is copied out first because the record that holds it is moved in the same call.
    auto key = l.track_id;
    m.layers.insert(std::move(key), std::move(l));
  }
  for (auto& b : buses) {
    auto key = b.bus_key;
    m.buses.insert(std::move(key), std::move(b));
  }
  if (scene_levels) {
    m.scene_levels.emplace();
    for (auto& [k, v] : *scene_levels) m.scene_levels->insert(std::move(k), v);
  }
  m.within_limit = within_limit;
  return m;
}

namespace {

using qor_json::Value;
using Err = std::string;

/// One field of a record: its key, whether it is required, and its reader.
struct Field {
  std::string_view key;
  bool required;
  // Holds a reference to the struct member it fills, so a table must not outlive the struct it was
  // built for.
  std::function<std::optional<Err>(const Value&)> read;
};

// Returns nothing on success and the error text on failure. Fields read before a failure have
// already been written, so a caller must drop the struct when an error comes back.
std::optional<Err> read_record(const Value& v, std::string_view name, std::vector<Field>& fields) {
  // Read by position, every field up to the last required one must be there.
  std::size_t required = 0;
  // Ends as one past the last required row. For BusMix volumeDb is the fourth row, so an array of
  // 4 to 6 elements passes. For LayerMix pan is the eighth of 11, so the optional fields before it
  // still need a placeholder such as null.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required) required = i + 1;
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() < required) return fmt::format("invalid length {}, expected {} with {} elements", a.size(), name, fields.size());
    if (a.size() > fields.size()) return fmt::format("invalid length {}, expected {} with {} elements", a.size(), name, fields.size());
    // A short array leaves the trailing optional fields at their defaults.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto e = fields[i].read(a[i])) return e;
    return std::nullopt;
  }
  if (!v.is_object()) return fmt::format("invalid type, expected {}", name);
  std::vector<bool> seen(fields.size(), false);
  // A key that matches no row is passed over without an error, so extra members in an object do no
  // harm.
  for (const auto& [key, value] : v.as_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      // A repeated key is an error instead of letting the later value win.
      if (seen[i]) return fmt::format("duplicate field `{}`", key);
      seen[i] = true;
      if (auto e = fields[i].read(value)) return e;
    }
  }
  // Runs after all values are read, so a wrong type is reported before a missing field, and the
  // first gap in table order is the one named.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return fmt::format("missing field `{}`", fields[i].key);
  return std::nullopt;
}

auto text(std::string& out) {
  return [&out](const Value& v) -> std::optional<Err> {
    if (!v.is_string()) return Err("invalid type, expected a string");
    out = std::string(v.as_string());
    return std::nullopt;
  };
}
auto opt_text(std::optional<std::string>& out) {
  return [&out](const Value& v) -> std::optional<Err> {
    // Null is accepted and leaves the target untouched, which makes it equal to leaving the key
    // out.
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return Err("invalid type, expected a string");
    out = std::string(v.as_string());
    return std::nullopt;
  };
}
auto number(double& out) {
  return [&out](const Value& v) -> std::optional<Err> {
    // Null fails here, unlike in opt_number, because it is not a number.
    if (!v.is_number()) return Err("invalid type, expected f64");
    out = v.as_number().to_double();
    return std::nullopt;
  };
}
auto opt_number(std::optional<double>& out) {
  return [&out](const Value& v) -> std::optional<Err> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_number()) return Err("invalid type, expected f64");
    out = v.as_number().to_double();
    return std::nullopt;
  };
}

}  // namespace

std::expected<BusMix, std::string> read_bus_mix(const Value& v) {
  BusMix b;
  std::vector<Field> fields{
      {"busKey", true, text(b.bus_key)},
      {"sceneId", true, text(b.scene_id)},
      {"pluginId", true, text(b.plugin_id)},
      {"volumeDb", true, number(b.volume_db)},
      {"sceneLevelDb", false, opt_number(b.scene_level_db)},
      {"fx", false, [&b](const Value& x) -> std::optional<Err> {
         // The field may be left out, but an explicit null is an error, unlike for the other
         // optional fields. The elements are kept as raw JSON and not checked here.
         if (!x.is_array()) return Err("invalid type, expected a sequence");
         b.fx = x.as_array();
         return std::nullopt;
       }},
  };
  if (auto e = read_record(v, "struct BusMix", fields)) return std::unexpected(*e);
  return b;
}

std::expected<LayerMix, std::string> read_layer_mix(const Value& v) {
  LayerMix l;
  std::vector<Field> fields{
      {"trackId", true, text(l.track_id)},
      {"sceneId", true, text(l.scene_id)},
      {"trackKey", true, text(l.track_key)},
      {"engineTrackId", false, opt_text(l.engine_track_id)},
      {"panelId", false, opt_text(l.panel_id)},
      {"busKey", false, opt_text(l.bus_key)},
      {"faderDb", true, number(l.fader_db)},
      {"pan", true, number(l.pan)},
      {"sceneLevelDb", false, opt_number(l.scene_level_db)},
      {"arrangerSilent", false, [&l](const Value& x) -> std::optional<Err> {
         if (x.is_null()) return std::nullopt;
         if (!x.is_bool()) return Err("invalid type, expected a boolean");
         l.arranger_silent = x.as_bool();
         return std::nullopt;
       }},
      {"companionTrackKey", false, opt_text(l.companion_track_key)},
  };
  if (auto e = read_record(v, "struct LayerMix", fields)) return std::unexpected(*e);
  return l;
}

}  // namespace qor_compile::arrangement::plan::mix
