/*
 * Decodes, checks and writes back the JSON records for meta maps, musical keys, scene kinds and
 * chords. Decoders work on an already parsed value and stop at the first fault. A meta map has its
 * keys put through `check_meta_key` and its values through `normalise::walk` before
 * `Meta::from_map` stores them with their total byte size. The `_value` functions produce the JSON
 * form of a decoded record. `check_grid` is a separate step after `de_chords`, since it needs the
 * meter and length of a scene, and `remap_uuids` rewrites text inside an arbitrary value.
 */
#include "qor_model/document/app_data.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qor_json/number.hpp"
#include "qor_json/read.hpp"
#include "qor_package/canon.hpp"

#include "document/json_build.hpp"
#include "qor_model/document/clip.hpp"

namespace qor_model::app_data {

namespace {

// 2^53 - 1: up to this magnitude a double holds every integer exactly, beyond it neighbouring
// integers start to share one value.
constexpr std::int64_t kJsSafe = 9007199254740991;

// One static object, so `Meta::map` can return a reference even when a `Meta` holds no map of its
// own.
const qor_json::Object& empty_object() {
  static const qor_json::Object e;
  return e;
}

// Length in bytes of the canonical text, which is the measure used for both the per-value and the
// whole-map limit.
std::size_t compact_size(const qor_json::Value& v) {
  auto s = qor_package::canon::compact(v);
  return s ? s->size() : 0;  // normalised values always write
}

bool is_name(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The size test comes before `s[1]` is read, so a one-letter tonic never indexes past its end.
// "C", "F#" and "Bb" pass; "H", "c" and "C##" do not.
bool is_tonic(std::string_view s) {
  if (s.empty() || s.size() > 2 || s[0] < 'A' || s[0] > 'G') return false;
  return s.size() == 1 || s[1] == '#' || s[1] == 'b';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `s` is folded to lower case, so `prefix` must already be given in lower case or it can
// never match.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}

std::string replace_all(std::string s, const std::map<std::string, std::string>& map) {
  for (const auto& [from, to] : map) {
    // An empty pattern is found at every position, so the loop below would not end.
    if (from.empty()) continue;
    std::size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
      s.replace(at, from.size(), to);
      // Moves past the inserted text. Searching from the old position would loop forever when `to`
      // contains `from`.
      at += to.size();
    }
  }
  return s;
}

}  // namespace

namespace normalise {

// Returns a normalised copy of `v`, or the first fault found depth first. `path` is one buffer
// shared by the whole recursion: each child appends its step and the parent cuts it off again, so
// an error can name its place without building a string per node. `depth` counts the enclosing
// containers and is tested only on entering another one. With a limit of 1, `[1]` passes, while
// `[[1]]` fails at the inner array, which is entered at depth 1.
de::Decoded<qor_json::Value> walk(const qor_json::Value& v, std::string& path, std::size_t depth, std::size_t limit) {
  using qor_json::Type;
  switch (v.type()) {
    case Type::Null:
    case Type::Boolean:
    case Type::String: return v;
    case Type::Number: {
      const auto n = v.as_number();
      if (n.rep == qor_json::NumberRep::U64) {
        if (n.u > static_cast<std::uint64_t>(kJsSafe))
          return de::fail(de::DeErr::at(path, "an integer is within \xC2\xB1(2^53 \xE2\x88\x92 1)"));
        return v;
      }
      if (n.rep == qor_json::NumberRep::I64) {
        if (n.i < -kJsSafe) return de::fail(de::DeErr::at(path, "an integer is within \xC2\xB1(2^53 \xE2\x88\x92 1)"));
        return v;
      }
      const double d = n.d;
      // The comparison also holds for -0.0, so both zeros end up as the integer 0 and have one
      // written form.
      if (d == 0) return qor_json::Value(0);
      const double a = std::fabs(d);
      // Written as a negated range so that NaN is refused too: both comparisons are false for it.
      // Infinity fails the upper bound.
      if (!(a >= 1e-6 && a < 1e15))
        return de::fail(de::DeErr::at(path, "a non-integer is 0 or 1e-6 <= |x| < 1e15"));
      // The value its canonical text reads back as: whole values become integers.
      auto text = qor_json::canon_text(d);
      auto back = text ? qor_json::parse(*text) : std::unexpected(qor_json::ParseError{});
      // Reached both when no text could be made and when the text did not parse; the double is
      // then kept as it is.
      if (!back) return qor_json::Value(d);
      return *std::move(back);
    }
    case Type::Array: {
      if (depth >= limit)
        return de::fail(de::DeErr::at(path, fmt::format("a meta value nests at most {} levels", limit)));
      qor_json::Array out;
      out.reserve(v.as_array().size());
      for (std::size_t i = 0; i < v.as_array().size(); ++i) {
        const std::size_t keep = path.size();
        path += '/';
        qor_json::append_u64(path, i);
        auto e = walk(v.as_array()[i], path, depth + 1, limit);
        // The early return leaves `path` extended, so a caller must not reuse the buffer after a
        // failure.
        if (!e) return e;
        path.resize(keep);
        out.push_back(*std::move(e));
      }
      return qor_json::Value(std::move(out));
    }
    case Type::Object: {
      if (depth >= limit)
        return de::fail(de::DeErr::at(path, fmt::format("a meta value nests at most {} levels", limit)));
      std::vector<qor_json::Member> members;
      members.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) {
        const std::size_t keep = path.size();
        qor_json::append_pointer(path, m.key);
        auto e = walk(m.value, path, depth + 1, limit);
        if (!e) return e;
        path.resize(keep);
        members.push_back({m.key, *std::move(e)});
      }
      return qor_json::Value(qor_json::Object::from_members(std::move(members)));
    }
  }
  return v;
}

}  // namespace normalise

// Stores the map as given, with no check of keys, values or limits; that is up to the caller. The
// size is taken before the object is moved out of `v`, because afterwards there would be nothing
// left to measure.
Meta Meta::from_map(qor_json::Object map) {
  Meta m;
  qor_json::Value v(std::move(map));
  m.size_ = compact_size(v);
  m.map_ = std::make_shared<const qor_json::Object>(std::move(v.as_object()));
  return m;
}

// A default `Meta` has a null `map_` and reads as an empty object.
const qor_json::Object& Meta::map() const noexcept { return map_ ? *map_ : empty_object(); }

const qor_json::Value* Meta::get(std::string_view key) const noexcept { return map_ ? map_->find(key) : nullptr; }

qor_json::Value Meta::to_value() const { return qor_json::Value(map()); }

// Works on a copy, so this `Meta` and others sharing its map stay unchanged. Removal runs first: a
// key named in both lists ends up with the value from `set`. The byte size is computed anew by
// `from_map`, but no limit is enforced here.
Meta Meta::patched(const qor_json::Object& set, const std::vector<std::string>& remove) const {
  qor_json::Object next = map();
  for (const auto& k : remove) next.erase(k);
  for (const auto& m : set) next.insert_or_assign(m.key, m.value);
  return from_map(std::move(next));
}

// Returns nothing when the id is acceptable, otherwise the reason it is not. `check_meta_key`
// follows the same convention.
std::optional<std::string> plugin_id_ok(std::string_view id) {
  const bool shape = !id.empty() && id.size() <= 121 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("@/._:+-").find(c) != std::string_view::npos;
  });
  if (!shape) return std::string("a plugin id matches [A-Za-z0-9@/._:+-]{1,121}");
  // Case is ignored for both reserved forms, but "app" is reserved only as the whole id: "App" and
  // "QOR:x" are refused, "apple" passes.
  if ((id.size() == 3 && iequals_prefix(id, "app")) || iequals_prefix(id, "qor:"))
    return std::string("app and qor:* are reserved plugin ids");
  return std::nullopt;
}

std::optional<std::string> check_meta_key(std::string_view key) {
  if (key.size() > kMetaKeyMax) return fmt::format("a meta key is at most {} bytes", kMetaKeyMax);
  if (key.starts_with("app.")) {
    if (!is_name(key.substr(4))) return std::string("app.<name>: <name> matches [A-Za-z0-9_-]{1,64}");
    return std::nullopt;
  }
  if (key.starts_with("plugin.")) {
    const std::string_view rest = key.substr(7);
    // The last dot is the separator, because a plugin id may contain dots and a name may not. For
    // "plugin.com.x.state" the rest is "com.x.state", which splits into the id "com.x" and the
    // name "state".
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::string("plugin.<pluginId>.<name>");
    if (auto why = plugin_id_ok(rest.substr(0, dot))) return why;
    if (!is_name(rest.substr(dot + 1)))
      return std::string("plugin.<pluginId>.<name>: <name> matches [A-Za-z0-9_-]{1,64}");
    return std::nullopt;
  }
  return std::string("a meta key is app.<name> or plugin.<pluginId>.<name>");
}

de::Decoded<qor_json::Value> de_meta_value(const qor_json::Value& v, std::string_view path) {
  // Only a null at the top is refused. One nested inside an array or object passes through `walk`
  // unchanged.
  if (v.is_null()) return de::fail(de::DeErr::at(path, "null is not a meta value: remove the key instead"));
  std::string p(path);
  auto n = normalise::walk(v, p, 0, kMetaDepth);
  if (!n) return n;
  // Measured after normalising, since that can change the text: a whole-valued double is written
  // as an integer afterwards.
  const std::size_t size = compact_size(*n);
  if (size > kMetaValueMax) return de::fail(de::LimitExcess{de::ModelLimit::Meta, kMetaValueMax, size});
  return n;
}

de::Decoded<Meta> de_meta(const qor_json::Value& v, std::string_view path) {
  const auto* o = v.get_object();
  if (!o) return de::fail(de::DeErr::at(path, "expected an object"));
  // An empty object gives the default `Meta`, which allocates no map.
  if (o->empty()) return Meta();
  std::vector<qor_json::Member> members;
  members.reserve(o->size());
  for (const auto& m : *o) {
    const std::string at = de::child(path, m.key);
    if (auto why = check_meta_key(m.key)) return de::fail(de::DeErr{at, std::move(*why)});
    auto val = de_meta_value(m.value, at);
    if (!val) return std::unexpected(std::move(val.error()));
    members.push_back({m.key, *std::move(val)});
  }
  Meta meta = Meta::from_map(qor_json::Object::from_members(std::move(members)));
  // Each value has passed its own limit by now, but many of them, together with their keys, can
  // still exceed the limit for the map.
  if (meta.size_bytes() > kMetaMapMax)
    return de::fail(de::LimitExcess{de::ModelLimit::Meta, kMetaMapMax, meta.size_bytes()});
  return meta;
}

// Absent mode never looks at the member, and Optional accepts that it is missing. In any other
// case the member is fetched and decoded, and a failed fetch is an error.
de::Decoded<Meta> take_meta(de::Obj& o, types::Mode mode) {
  if (mode == types::Mode::Absent || (mode == types::Mode::Optional && !o.has("meta"))) return Meta();
  auto v = o.get("meta");
  if (!v) return de::fail(std::move(v.error()));
  return de_meta(**v, o.at("meta"));
}

// Null is a valid input meaning that there is no key, so success with an empty optional differs
// from a decoding error.
de::De<std::optional<Key>> de_key(const qor_json::Value& v, std::string_view path) {
  if (v.is_null()) return std::optional<Key>();
  auto o = de::Obj::open(v, std::string(path));
  if (!o) return std::unexpected(std::move(o.error()));
  auto tonic = o->str("tonic");
  if (!tonic) return std::unexpected(std::move(tonic.error()));
  if (!is_tonic(*tonic)) return std::unexpected(o->err("tonic", "a tonic matches ^[A-G](#|b)?$"));
  auto mode = o->str("mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (mode->empty() || mode->size() > 16 ||
      !std::all_of(mode->begin(), mode->end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::unexpected(o->err("mode", "a mode matches [a-z]{1,16}"));
  if (auto f = o->finish(); !f) return std::unexpected(std::move(f.error()));
  return std::optional<Key>(Key{std::string(*tonic), std::string(*mode)});
}

qor_json::Value key_value(const Key& k) { return qor_json::Value(qor_json::Object{{"mode", k.mode}, {"tonic", k.tonic}}); }

de::De<SceneKind> de_kind(const qor_json::Value& v, std::string_view path) {
  auto o = de::Obj::open(v, std::string(path));
  if (!o) return std::unexpected(std::move(o.error()));
  auto type = o->one_of("type", {"scene", "transition"});
  if (!type) return std::unexpected(std::move(type.error()));
  SceneKind k;
  // `one_of` yields the position in the list given to it, so 1 stands for "transition" and the
  // order of that list matters. The two ids are read only in this branch.
  if (*type == 1) {
    k.transition = true;
    auto from = o->opt_uuid("from");
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = o->opt_uuid("to");
    if (!to) return std::unexpected(std::move(to.error()));
    k.from = *from;
    k.to = *to;
  }
  if (auto f = o->finish(); !f) return std::unexpected(std::move(f.error()));
  return k;
}

qor_json::Value kind_value(const SceneKind& k) {
  if (!k.transition) return qor_json::Value(qor_json::Object{{"type", "scene"}});
  // A transition writes both members even when an id is unset, using null for it.
  auto id = [](const std::optional<uuid::Uuid>& u) { return u ? qor_json::Value(u->str()) : qor_json::Value(); };
  return qor_json::Value(qor_json::Object{{"from", id(k.from)}, {"to", id(k.to)}, {"type", "transition"}});
}

// Builds a list that is sorted, free of overlaps and without touching segments of equal root and
// quality. `merge` decides what happens to such neighbours: C over [0, 480) followed by C over
// [480, 960) becomes one segment [0, 960) when it is true, and is an error when it is false. Order
// and overlap faults are errors either way.
de::Decoded<Chords> de_chords(const qor_json::Value& v, std::string_view path, bool merge) {
  auto o = de::Obj::open(v, std::string(path));
  if (!o) return de::fail(std::move(o.error()));
  Chords c;
  auto locked = o->boolean("locked");
  if (!locked) return de::fail(std::move(locked.error()));
  c.locked = *locked;
  auto seed = o->get("seed");
  if (!seed) return de::fail(std::move(seed.error()));
  // A null seed leaves `c.seed` unset, which `chords_value` writes as null again.
  if (!(*seed)->is_null()) {
    const auto n = (*seed)->get_number();
    if (!n) return de::fail(o->err("seed", "a seed is an integer or null"));
    if (n->rep == qor_json::NumberRep::U64 && n->u <= static_cast<std::uint64_t>(kJsSafe)) c.seed = static_cast<std::int64_t>(n->u);
    else if (n->rep == qor_json::NumberRep::I64 && n->i >= -kJsSafe) c.seed = n->i;
    else return de::fail(o->err("seed", "a seed is an integer within \xC2\xB1(2^53 \xE2\x88\x92 1), or null"));
  }
  auto segs = o->arr("segments");
  if (!segs) return de::fail(std::move(segs.error()));
  if ((*segs)->size() > 1024) return de::fail(de::LimitExcess{de::ModelLimit::Chords, 1024, (*segs)->size()});
  const std::string spath = o->at("segments");
  std::vector<Segment> out;
  out.reserve((*segs)->size());
  for (std::size_t i = 0; i < (*segs)->size(); ++i) {
    auto so = de::Obj::open((**segs)[i], de::index(spath, i));
    if (!so) return de::fail(std::move(so.error()));
    Segment s;
    auto start = so->uint("start", 0, 4294967295u);
    if (!start) return de::fail(std::move(start.error()));
    // Ends are exclusive, so the largest one is 2^32, one more than the largest start. It does not
    // fit in 32 bits, which is why only `start` is narrowed below.
    auto end = so->uint("end", 1, 4294967296u);
    if (!end) return de::fail(std::move(end.error()));
    auto root = so->str("root");
    if (!root) return de::fail(std::move(root.error()));
    if (!is_tonic(*root)) return de::fail(so->err("root", "a root matches ^[A-G](#|b)?$"));
    auto quality = so->str("quality");
    if (!quality) return de::fail(std::move(quality.error()));
    // An empty quality is allowed. The lower bound also refuses bytes above 127 where `char` is
    // signed, as they compare as negative.
    if (quality->size() > 16 || !std::all_of(quality->begin(), quality->end(), [](char ch) { return ch >= 32 && ch <= 126; }))
      return de::fail(so->err("quality", "a quality is 0-16 bytes of printable ASCII"));
    if (auto f = so->finish(); !f) return de::fail(std::move(f.error()));
    s.start = static_cast<std::uint32_t>(*start);
    s.end = *end;
    s.root = std::string(*root);
    s.quality = std::string(*quality);
    if (s.start >= s.end) return de::fail(so->err("end", "start < end"));
    if (!out.empty()) {
      // Comparing with the last kept segment is enough, because earlier ones end before it. After
      // a merge its end has grown, so a whole run of equal neighbours folds into one entry.
      Segment& prev = out.back();
      if (s.start < prev.end) return de::fail(de::DeErr{so->path(), "segments are sorted by start and never overlap"});
      if (s.start == prev.end && s.root == prev.root && s.quality == prev.quality) {
        if (!merge) return de::fail(de::DeErr{so->path(), "touching equal neighbours are merged"});
        prev.end = s.end;
        continue;
      }
    }
    out.push_back(std::move(s));
  }
  if (auto f = o->finish(); !f) return de::fail(std::move(f.error()));
  // An empty list stays a null pointer, so code that reads `segments` has to test it first.
  if (!out.empty()) c.segments = std::make_shared<const std::vector<Segment>>(std::move(out));
  return c;
}

qor_json::Value segment_value(const Segment& s) {
  return qor_json::Value(qor_json::Object{
      {"end", qor_json::Value::u64(s.end)}, {"quality", s.quality}, {"root", s.root}, {"start", qor_json::Value::u64(s.start)}});
}

qor_json::Value chords_value(const Chords& c) {
  qor_json::Array segs;
  segs.reserve(c.count());
  if (c.segments)
    for (const auto& s : *c.segments) segs.push_back(segment_value(s));
  return qor_json::Value(json_build::object_of(
      json_build::member("locked", c.locked),
      json_build::member("seed", c.seed ? qor_json::Value(*c.seed) : qor_json::Value()),
      json_build::member("segments", qor_json::Value(std::move(segs)))));
}

// Checks segments against the meter and returns the first fault. In 6/8 a beat is half a quarter,
// so two bars give 12 beats, or 6 quarters, as the largest allowed end.
std::optional<de::DeErr> check_grid(const Chords& c, std::uint32_t num, std::uint32_t den, std::uint32_t length_bars) {
  // With no segments there is nothing to check, and the test on `den` keeps the division below
  // defined.
  if (!c.segments || den == 0) return std::nullopt;
  // A beat of the meter: a whole note (four quarters) over the denominator.
  const std::uint64_t beat = std::uint64_t{4} * types::kTicksPerQuarter / den;
  // `beat` is 64 bits wide, so the product is computed in 64 bits and not in the 32 bits of the
  // other factors.
  const std::uint64_t length = beat * num * length_bars;
  for (std::size_t i = 0; i < c.segments->size(); ++i) {
    const auto& s = (*c.segments)[i];
    const std::string at = de::index("/segments", i);
    if (s.start % beat != 0 || s.end % beat != 0)
      return de::DeErr{at, fmt::format("a segment lies on the scene's beat grid: multiples of {} ticks", beat)};
    if (s.end > length) return de::DeErr{at + "/end", fmt::format("a segment ends inside the scene: at most {} ticks", length)};
  }
  return std::nullopt;
}

// Rewrites each string and each object key at any depth and copies other values as they are.
// Matching is by substring, so an id embedded in a longer text is replaced as well. The recursion
// has no depth limit of its own.
qor_json::Value remap_uuids(const qor_json::Value& v, const std::map<std::string, std::string>& map) {
  using qor_json::Type;
  switch (v.type()) {
    case Type::String: return qor_json::Value(replace_all(std::string(v.as_string()), map));
    case Type::Array: {
      qor_json::Array out;
      out.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) out.push_back(remap_uuids(e, map));
      return qor_json::Value(std::move(out));
    }
    case Type::Object: {
      // Members in their original key order: a later one wins a collision.
      std::vector<qor_json::Member> members;
      members.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) members.push_back({replace_all(m.key, map), remap_uuids(m.value, map)});
      return qor_json::Value(qor_json::Object::from_members(std::move(members)));
    }
    default: return v;
  }
}

}  // namespace qor_model::app_data
