/*
 * Checks how JSON text becomes typed document parts and how those parts become JSON again, down to
 * the exact wording of decode errors. Most tests send literal text through the parser and then
 * decode_as, and compare either the fields or the error message. The later tests turn to order
 * keys, which sort instances on the timeline, to the encoding of treatment steps that job keys are
 * built from, and to equality of catalog rows. Messages and encoded text are compared as whole
 * strings, so a change of wording, member order or number format fails here.
 */
#include <gtest/gtest.h>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"

#include <string>

#include "qor_contract/canonical.hpp"
#include "qor_contract/order.hpp"
#include "qor_contract/types.hpp"

namespace {

using namespace qor_contract;
using namespace qor_contract::types;
using json = qor_json::Value;

// Parses test text. A parse failure is recorded with the text, and a default value is returned so
// that the calling test can carry on instead of reading an empty result.
qor_json::Value V(std::string_view text) {
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : qor_json::Value();
}

// Gives the decode error's message, or the word decoded when decoding succeeds. A case that
// wrongly passes then shows up as a plain string mismatch, and the error is never read from a
// successful result.
template <class T>
std::string error_of(const char* text) {
  auto r = decode_as<T>(V(text));
  if (r) return "decoded";
  return r.error().message;
}

// Mixes the accepted forms on purpose: an explicit null label, splits and envelope points as
// arrays, another point as an object, and members the types do not know (x inside play, extra at
// the top), which must not make decoding fail.
const char* kDoc = R"({
  "schema": "qor-arrangement/1", "id": "arr1", "projectId": "p1", "name": "Song",
  "instances": {"i2": {"id": "i2", "orderKey": "a1", "variantId": "v1"},
                "i1": {"id": "i1", "orderKey": "a0", "variantId": "v1", "label": null, "altPicks": {"g": 2}}},
  "variants": {"v1": {"id": "v1", "sceneId": "s1", "lengthBars": 8, "newLayers": "on",
                      "layers": {"t1": {"play": {"mask": "1101", "x": 1}, "gainDb": -3,
                                        "treatments": [{"id": "tr", "type": "tape_stop", "bar": 2,
                                                        "params": {"rate": 2, "shape": "exp"}}],
                                        "subBar": {"play": {"2": "1010"}, "splits": [[1, 0.5]]},
                                        "gainEnvelope": [[4, -6], {"beat": 8, "db": 0}]},
                                 "t2": {}}}},
  "extra": {"anything": [1, 2]}
})";

TEST(ArrangementDoc, DecodesTheTypedView) {
  auto r = decode_as<ArrangementDoc>(V(kDoc));
  ASSERT_TRUE(r) << r.error().message;
  const ArrangementDoc& d = *r;
  EXPECT_EQ(d.schema, "qor-arrangement/1");
  EXPECT_EQ(d.project_id, "p1");
  EXPECT_FALSE(d.track_states || d.scene_gains || d.layout || d.pickup_bars);
  ASSERT_EQ(d.instances.len(), 2u);
  const Instance* i1 = d.instances.get("i1");
  ASSERT_TRUE(i1);
  // The text has "label": null, which reads the same as a missing label.
  EXPECT_FALSE(i1->label);
  EXPECT_EQ(*i1->alt_picks->get("g"), 2.0);
  const Variant& v = *d.variants.get("v1");
  EXPECT_EQ(v.length_bars, 8.0);
  EXPECT_FALSE(v.name);
  const LayerLane& t1 = *v.layers.get("t1");
  ASSERT_TRUE(t1.play);
  // The play value holds one of several shapes, and std::get throws if it holds another, so this
  // also checks that the object form was chosen.
  EXPECT_EQ(std::get<LayerPlay::Mask>(t1.play->v).mask, "1101");
  EXPECT_EQ(*t1.gain_db, -3.0);
  EXPECT_EQ(std::get<double>(t1.treatments->at(0).params->get("rate")->v), 2.0);
  EXPECT_EQ(std::get<std::string>(t1.treatments->at(0).params->get("shape")->v), "exp");
  // The split was written as [1, 0.5], which fills the fields by position: bar 1, then atBeats
  // 0.5.
  EXPECT_EQ(t1.sub_bar->splits->at(0).at_beats, 0.5);
  // Point 0 was written as the array [4, -6] and point 1 as an object, so one list may mix both
  // forms.
  EXPECT_EQ(t1.gain_envelope->at(0).db, -6.0);
  EXPECT_EQ(t1.gain_envelope->at(1).beat, 8.0);
  // An empty object still makes an entry for the track; only its members are absent.
  const LayerLane& t2 = *v.layers.get("t2");
  EXPECT_FALSE(t2.play || t2.gain_db || t2.clips);

  // Null for the optional members decodes as absent.
  json j = V(kDoc);
  for (const char* k : {"trackStates", "sceneGains", "layout", "pickupBars"}) j.as_object()[k] = nullptr;
  auto n = decode_as<ArrangementDoc>(j);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->track_states || n->scene_gains || n->layout || n->pickup_bars);
}

// When several things are wrong, one message comes back: with a numeric id and a numeric name, the
// id is reported. A required string does not accept null, unlike the optional members above.
TEST(ArrangementDoc, ReportsTheFirstFaultWithItsMessage) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"schema":"s","id":"a","projectId":"p","name":"n"})", "missing field `instances`"},
      {R"({"schema":"s","id":1,"projectId":"p","name":2,"instances":{},"variants":{}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"schema":"s","id":"a","projectId":"p","name":null,"instances":{},"variants":{}})",
       "invalid type: null, expected a string"},
      {"5", "invalid type: integer `5`, expected struct ArrangementDoc"},
      {R"({"schema":"s","id":"a","projectId":"p","name":"n","instances":[],"variants":{}})",
       "invalid type: sequence, expected a JSON object"},
      {R"({"schema":"s","id":"a","projectId":"p","name":"n","instances":{},"variants":{},"pickupBars":"2"})",
       "invalid type: string \"2\", expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<ArrangementDoc>(c.text), c.message) << c.text;
}

// Every field, each in its object form, so the JSON form must give back the text.
TEST(ArrangementDoc, ItsJsonFormDecodesToTheSameDocument) {
  // Points and splits must stay objects in this text. An array such as [4, -6] would decode, but
  // the encoder writes {"beat":4,"db":-6}, and the comparison would fail. A field added to the
  // types should be added here too, or its encoding goes untested.
  const char* full = R"({"id":"arr1","instances":{"i1":{"altPicks":{"g":2},"color":"red","id":"i1","label":"A",
    "orderKey":"a0","variantId":"v1"}},"layout":{"sceneOrder":["s1"],"trackOrder":{"s1":["t1","t2"]}},"name":"Song",
    "pickupBars":1.5,"projectId":"p1","sceneGains":{"s1":{"gainDb":-2,"match":{"x":[1,null]},"source":"auto"}},
    "schema":"qor-arrangement/1","trackStates":{"t1":{"muted":true,"soloed":false}},"variants":{"v1":{"id":"v1",
    "inLibrary":true,"layers":{"t1":{"clips":[{"atBeats":0.5,"bar":1,"fadeInBeats":1,"fadeInCurve":"lin",
    "fadeOutBeats":2,"fadeOutCurve":"exp","gainDb":-1}],"fadeInBeats":1,"fadeInCurve":"s","fadeOutBeats":2,
    "fadeOutCurve":"e","gainDb":-3,"gainEnvelope":[{"beat":4,"db":-6}],"phase":"p","phaseOffsetBeats":0.25,
    "phaseSegments":[{"fromBar":2,"offsetBeats":1}],"play":{"mask":"1101"},"splits":[2,3],"subBar":{"phaseSegments":
    [{"atBeats":1,"fromBar":2,"offsetBeats":0.5}],"play":{"2":"1010"},"splits":[{"atBeats":0.5,"bar":1}]},
    "treatments":[{"bar":2,"id":"tr","params":{"rate":2,"shape":"exp"},"type":"tape_stop"}]},"t2":{"play":"off"}},
    "lengthBars":8,"name":"V","newLayers":"on","sceneId":"s1"}}})";
  auto d = decode_as<ArrangementDoc>(V(full));
  ASSERT_TRUE(d) << d.error().message;
  // Both sides go through canonical text because the literal contains line breaks and spaces that
  // carry no meaning.
  EXPECT_EQ(qor_contract::canonical::canonical_json(to_value(*d)), qor_contract::canonical::canonical_json(V(full)));
  // Absent optional fields stay absent.
  auto bare = decode_as<ArrangementDoc>(V(R"({"id":"a","instances":{},"name":"n","projectId":"p","schema":"s",
    "variants":{}})"));
  ASSERT_TRUE(bare);
  // This compares the encoder's own output, so an absent field written as null would be caught.
  EXPECT_EQ(qor_json::compact(to_value(*bare)),
            R"({"id":"a","instances":{},"name":"n","projectId":"p","schema":"s","variants":{}})");
}

// Structs decode from an object or from an array that lists the fields in order. These cases fix
// how each form treats missing, extra and wrongly typed values.
TEST(DocumentParts, ArrayFormAndFieldKinds) {
  auto g = decode_as<GainPoint>(V("[4, -6]"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->beat, 4.0);
  EXPECT_EQ(g->db, -6.0);

  EXPECT_EQ(error_of<GainPoint>("[4, -6, 0]"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error_of<GainPoint>("[4]"), "invalid length 1, expected struct GainPoint with 2 elements");
  EXPECT_EQ(error_of<GainPoint>(R"({"beat": 4})"), "missing field `db`");
  // The message says 3 although the array has two elements. Position 2 is the optional name, which
  // may be left out, so decoding goes on and stops at position 3, the required lengthBars. For
  // GainPoint the second element is itself required, so [4] reports 1.
  EXPECT_EQ(error_of<Variant>(R"(["v1", "s1"])"), "invalid length 3, expected struct Variant with 7 elements");
  EXPECT_EQ(error_of<ClipSettings>(R"({"bar": "3", "atBeats": 0})"), "invalid type: string \"3\", expected f64");
  EXPECT_EQ(error_of<ClipSettings>(R"({"bar": 1.5, "atBeats": true})"), "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(error_of<TrackState>(R"({"muted": 1.5})"), "invalid type: floating point `1.5`, expected a boolean");
  EXPECT_EQ(error_of<LayerLane>(R"({"splits": {}})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of<Instance>("\"i\""), "invalid type: string \"i\", expected struct Instance");

  // Six of the seven elements are given. The null holds the place of the name so that 8 lands on
  // lengthBars, and the missing last element leaves in_library absent.
  auto v = decode_as<Variant>(V(R"(["v1", "s1", null, 8, "on", {}])"));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->name);
  EXPECT_EQ(v->length_bars, 8.0);
  EXPECT_EQ(v->new_layers, "on");
  EXPECT_TRUE(v->layers.empty());
  EXPECT_FALSE(v->in_library);

  // These types have no required member, so both an empty object and an empty array must decode.
  for (const char* empty : {"{}", "[]"}) {
    EXPECT_TRUE(decode_as<LayerLane>(V(empty)));
    EXPECT_TRUE(decode_as<SubBarLane>(V(empty)));
    EXPECT_TRUE(decode_as<TrackState>(V(empty)));
    EXPECT_TRUE(decode_as<ArrangementLayout>(V(empty)));
  }
}

// An untagged value carries no marker for its shape, so the content decides. A string is taken
// whatever it says, even "abc"; an object needs a mask that is a string. When no shape fits, the
// message names the type and not the inner fault.
TEST(DocumentParts, UntaggedShapes) {
  for (const char* w : {R"("on")", R"("off")", R"("abc")"}) {
    auto p = decode_as<LayerPlay>(V(w));
    ASSERT_TRUE(p) << w;
    EXPECT_TRUE(std::holds_alternative<std::string>(p->v));
  }
  EXPECT_TRUE(decode_as<LayerPlay>(V(R"({"mask":"1101"})")));
  for (const char* bad : {R"({"x":1})", R"({"mask":5})", R"(["1101"])", "5"})
    EXPECT_EQ(error_of<LayerPlay>(bad), "data did not match any variant of untagged enum LayerPlay") << bad;
  // Null for an optional play means absent, although null itself is not one of the shapes a play
  // can have.
  auto lane = decode_as<LayerLane>(V(R"({"play": null})"));
  ASSERT_TRUE(lane);
  EXPECT_FALSE(lane->play);

  // A parameter may be a number or a string, so true fits neither. The message names Param, the
  // innermost type that failed, not Treatment.
  EXPECT_EQ(error_of<Treatment>(R"({"id":"t","type":"x","bar":1,"params":{"on":true}})"),
            "data did not match any variant of untagged enum Param");
}

// A dropped op records its index, the op itself, a reason and an optional detail. The encoder
// leaves detail out when it is not set, while the decoder accepts it as missing or null.
TEST(DroppedOps, EncodeAndDecode) {
  DroppedOp d{2, js::J::from_json(V(R"({"op":"x"})")), DropReason::UnknownInstance, std::nullopt};
  EXPECT_EQ(qor_json::compact(to_json(d)), R"({"index":2,"op":{"op":"x"},"reason":"unknown_instance"})");
  d.detail = js::J("why");
  EXPECT_EQ(qor_json::compact(to_json(d)), R"({"detail":"why","index":2,"op":{"op":"x"},"reason":"unknown_instance"})");
  // The display name is the enumerator's spelling, while the JSON form of the same reason is
  // variant_in_use. The two must not be swapped.
  EXPECT_EQ(display_name(DropReason::VariantInUse), "VariantInUse");

  for (const char* t : {R"({"index":0,"op":null,"reason":"invalid"})",
                        R"({"index":0,"op":null,"reason":"invalid","detail":null})"}) {
    auto r = decode_as<DroppedOp>(V(t));
    ASSERT_TRUE(r) << t;
    // For op a null is a real value and is kept, but for detail it means absent.
    EXPECT_TRUE(r->op.is_null());
    EXPECT_FALSE(r->detail);
    EXPECT_EQ(r->reason, DropReason::Invalid);
  }
  // Three elements are enough, because detail comes last and is optional.
  auto arr = decode_as<DroppedOp>(V(R"([3, {"op":"x"}, "invalid"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->index, 3u);
  // A reason may also be written as an object with the reason as its single key and null as its
  // value; the error cases below show that 1 in place of null, or an empty object, is refused.
  auto mapped = decode_as<DroppedOp>(V(R"({"index":1,"op":1,"reason":{"variant_in_use":null}})"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->reason, DropReason::VariantInUse);
  auto list = decode_as<std::vector<DroppedOp>>(V(R"([[0,1,"invalid"],{"index":1,"op":2,"reason":"no_arrangement"}])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(to_json(*list).as_array().size(), 2u);

  // Reason names are matched by exact case, so Invalid is refused and the message lists the
  // accepted names in order. Adding or reordering a reason changes that text. An index must be a
  // whole number that is not negative: -1 is a bad value, while 1.5 is a bad type.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"index":0,"op":{},"reason":"Invalid"})",
       "unknown variant `Invalid`, expected one of `no_arrangement`, `arrangement_exists`, `wrong_arrangement`, "
       "`unknown_instance`, `instance_exists`, `unknown_variant`, `variant_exists`, `variant_in_use`, "
       "`unknown_track`, `unknown_scene`, `invalid`"},
      {R"({"index":0,"op":{},"reason":{"variant_in_use":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"index":0,"op":{},"reason":{}})", "invalid value: map, expected map with a single key"},
      {R"({"index":0,"op":{},"reason":7})", "invalid type: integer `7`, expected string or map"},
      {R"({"index":-1,"op":{},"reason":"invalid"})", "invalid value: integer `-1`, expected usize"},
      {R"({"index":1.5,"op":{},"reason":"invalid"})", "invalid type: floating point `1.5`, expected usize"},
      {R"([3, {"op":"x"}])", "invalid length 2, expected struct DroppedOp with 4 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct DroppedOp"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<DroppedOp>(c.text), c.message) << c.text;
  EXPECT_EQ(error_of<std::vector<DroppedOp>>("{}"), "invalid type: map, expected a sequence");

  // J decodes from any value, also inside typed containers.
  auto js_list = decode_as<std::vector<js::J>>(V(R"([{"b":1,"a":2},null,"x"])"));
  ASSERT_TRUE(js_list);
  // The first object was written with b before a and comes out with its keys sorted.
  EXPECT_EQ(js::stringify(js::J(*js_list)), R"([{"a":2,"b":1},null,"x"])");
}

// The head letter fixes how long the whole part of a key is: a and Z take one more character, b
// and Y take two. What follows is the fraction, which may be empty, as in a0, but may not end in
// 0, as in a00.
TEST(OrderKeys, Validation) {
  for (const char* k : {"a0", "a0V", "Zz", "A000000000000000000000000001", "zzzzzzzzzzzzzzzzzzzzzzzzzzz"})
    EXPECT_TRUE(order::assert_key(k)) << k;
  // Length is counted in characters, not bytes: b followed by an accented letter takes three bytes
  // but is one character short of what b needs. A bad head is quoted in the message, with two
  // special cases: an empty key gives undefined, and an emoji gives the replacement character,
  // since its first UTF-16 unit cannot stand alone.
  struct Case {
    const char* key;
    const char* message;
  } cases[] = {
      {"a00", "invalid order key: a00"},
      {"A00000000000000000000000000", "invalid order key: A00000000000000000000000000"},
      {"a", "invalid order key: a"},
      {"", "invalid order key head: undefined"},
      {"0a", "invalid order key head: 0"},
      {"-a0", "invalid order key head: -"},
      {"a0-", "invalid order key: a0-"},
      {"a0 x", "invalid order key: a0 x"},
      {"a0\u00e9", "invalid order key: a0\u00e9"},
      {"\U0001F600a0", "invalid order key head: \uFFFD"},
      {"\u00e9a0", "invalid order key head: \u00e9"},
      {"b\u00e9", "invalid order key: b\u00e9"},
  };
  for (const auto& c : cases) {
    auto r = order::assert_key(c.key);
    // This has to be fatal, because the next line reads the error, which exists only when the key
    // was refused.
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message, c.message);
  }
  // b takes two more characters, so x belongs to the fraction. Y also takes two, since lengths
  // grow away from the a and Z boundary in both directions.
  EXPECT_EQ(*order::integer_part("b12x"), "b12");
  EXPECT_EQ(*order::integer_part("Yabc"), "Yab");
}

// Keys compare by character code, so upper case sorts before lower case: Zz, a0, a0V, a1.
// Instances b and y share the key a0, and the tie is settled by id.
TEST(OrderKeys, TimelineOrderOfInstances) {
  auto d = decode_as<ArrangementDoc>(V(R"({"schema":"s","id":"a","projectId":"p","name":"n","variants":{},
    "instances":{"w":{"id":"w","orderKey":"a1","variantId":"v"},"x":{"id":"x","orderKey":"a0V","variantId":"v"},
                 "y":{"id":"y","orderKey":"a0","variantId":"v"},"z":{"id":"z","orderKey":"Zz","variantId":"v"},
                 "b":{"id":"b","orderKey":"a0","variantId":"v"}}})"));
  ASSERT_TRUE(d);
  std::vector<std::string> ids;
  for (const Instance* i : order::ordered_instances(*d)) ids.push_back(i->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "b", "y", "x", "w"}));
}

// The encoded text feeds the job key, so two encodings of one step would give two keys. An unset
// reverse is left out while an explicit false is written, which makes them different texts.
TEST(TreatmentSteps, EncodingIsPartOfTheJobKey) {
  TrimRange t{"in", "out", 120, 4, 2, std::nullopt};
  EXPECT_EQ(qor_json::compact(to_json(TreatmentStep{t})),
            R"({"bpm":120.0,"duration_beats":2.0,"input":"in","op":"trim-range","output":"out","start_beat":4.0})");
  t.reverse = false;
  EXPECT_EQ(qor_json::compact(to_json(TreatmentStep{t})),
            R"({"bpm":120.0,"duration_beats":2.0,"input":"in","op":"trim-range","output":"out","reverse":false,"start_beat":4.0})");
  // JSON has no infinity, so the encoder writes null.
  t.bpm = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(to_json(TreatmentStep{t}).find("bpm")->is_null());
  EXPECT_EQ(qor_json::compact(to_json(TreatmentStep{Concat{{"a", "b"}, "c"}})), R"({"inputs":["a","b"],"op":"concat","output":"c"})");
  // The key wraps the steps in order together with a version member. Numbers take their short form
  // here, with wet_level as 1, whereas the compact form above writes 120.0.
  EXPECT_EQ(treatments::treatment_job_key({Concat{{"a"}, "c"}, Reverb{"c", "d", 0.5, 0.25, 1}}),
            R"({"steps":[{"inputs":["a"],"op":"concat","output":"c"},{"damping":0.25,"input":"c","op":"reverb",)"
            R"("output":"d","room_size":0.5,"wet_level":1}],"v":1})");
}

TEST(CatalogRows, EqualityByFieldsAndOrder) {
  CatalogTrack a{"t1", "s1", TriText::second(), TriText::of("kick"), TriText::of("Kick")};
  CatalogTrack b = a;
  b.track_id = "t2";
  // x and y hold the same two rows in opposite order and must differ; z repeats the order of x and
  // must be equal.
  std::vector<CatalogTrack> x{a, b}, y{b, a}, z{a, b};
  EXPECT_FALSE(x == y);
  EXPECT_TRUE(x == z);
  a.alt_order = {TriNumber::State::Value, 1.5};
  CatalogTrack c = a;
  // Only the number changes while the state stays Value, so equality has to look at both.
  c.alt_order.value = 2.5;
  EXPECT_FALSE(a == c);
  c.alt_order.value = 1.5;
  EXPECT_TRUE(a == c);
}

}  // namespace
