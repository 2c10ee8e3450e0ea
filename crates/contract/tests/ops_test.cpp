/*
 * Feeds JSON ops to ops::apply_ops and compares what comes back (new document, applied ops,
 * dropped ops, inverse) as canonical JSON text. A table of single ops covers both outcomes: a drop
 * must leave the base document alone, while an applied op must give a document that validates and
 * an inverse that restores the base. Separate tests cover what one op can't show: batches with
 * drops, failures that end a whole batch, creation without a document, the exact inverse of a
 * shortening, id lengths, validate_doc's messages and round6. The fixture header supplies the base
 * document, the environment and the parse and print helpers.
 */
#include <gtest/gtest.h>

#include "ops_fixture.hpp"
#include "qor_contract/ops.hpp"
#include <fmt/format.h>

#include <cctype>
#include <cmath>

namespace {

using namespace contract_test;
using qor_contract::js::J;
namespace ops = qor_contract::ops;
using qor_contract::types::DropReason;
using qor_contract::types::wire_name;

// One row of the table, in aggregate form: a row may stop early, and the pointers it leaves out
// are null, which turns off the matching check. A row ending after a null reason therefore still
// tests that the op applies, that the result validates and that the inverse restores the base.
struct OpCase {
  // Becomes the test's name once characters other than letters and digits turn into underscores,
  // so two rows must still differ after that change. op_text also picks two rows by this exact
  // text; renaming one of them here means renaming it there.
  const char* name;
  // Null for the two rows whose op is too long to write out; op_text builds those from the row's
  // name.
  const char* op;
  // Chooses the half of AppliesOrDrops that runs. When set, the op must come back in dropped under
  // this wire name; when null, it must come back in applied and be reversible.
  const char* reason;   // a drop's reason; null when the op applies
  // Parsed as JSON before comparing, so a string detail needs its own quotes inside the C++
  // literal. A missing id shows up as the text undefined: renaming without an arrangementId is a
  // wrong_arrangement with that detail.
  const char* detail;   // a drop's detail (JSON text; null for none)
  // The op as reported after applying, which can differ from the op sent. An empty label and
  // pickupBars 0 both come back as null, and put_layer with a lane of nothing but neutral values
  // (gain 0, fade 0, equalPower) comes back with lane null.
  const char* applied;  // the applied form, when checked
  // Slash-separated steps from the document's root, with a number for a place in an array, as in
  // /variants/v1/layers/t1/treatments/0/id. Leave it null for an op that deletes the document,
  // since the test requires a document before following a path.
  const char* path;     // a part of the new document, when checked
  // Must be set whenever path is, because the test builds a std::string_view from it and a null
  // pointer is not allowed there.
  const char* part;     // ... its JSON ("absent" for a removed part)
};

// Every case runs on the base document with the catalogue; an applied op's
// inverse must bring the base document back byte for byte.
const OpCase kCases[] = {
    // Envelope.
    {"not an object", R"("move_instance")", "invalid", R"("an op must be an object with an `op` name")"},
    {"numeric op", R"({"op": 3})", "invalid", R"("an op must be an object with an `op` name")"},
    {"prototype key", R"({"op": "move_instance", "x": {"toString": 1}})", "invalid",
     R"("the op's key toString at /x/toString is an Object.prototype member name")"},
    {"letter case", R"({"op": "Move_instance"})", "invalid", R"("unknown op \"Move_instance\"")"},
    {"empty name", R"({"op": ""})", "invalid", R"("unknown op \"\"")"},
    // Arrangement.
    {"create on a document", R"({"op": "create_arrangement", "arrangementId": "a2", "projectId": "p1", "name": ""})",
     "arrangement_exists", R"("a1")"},
    {"rename", R"({"op": "rename_arrangement", "arrangementId": "a1", "name": "New"})", nullptr, nullptr,
     R"({"op": "rename_arrangement", "arrangementId": "a1", "name": "New"})", "/name", R"("New")"},
    {"rename another", R"({"op": "rename_arrangement", "arrangementId": "zz", "name": "x"})", "wrong_arrangement",
     R"("zz")"},
    {"rename without id", R"({"op": "rename_arrangement", "name": "x"})", "wrong_arrangement", R"("undefined")"},
    {"rename long name", nullptr, "invalid", R"("name must be a string")"},
    // Instances.
    {"insert by variant id",
     R"({"op": "insert_instance", "instanceId": "i3", "orderKey": "a2", "variantId": "v2", "label": "", "extra": {"note": 1, "id": "zz"}})",
     nullptr, nullptr,
     R"({"op": "insert_instance", "instanceId": "i3", "orderKey": "a2", "variantId": "v2", "extra": {"note": 1}})",
     "/instances/i3", R"({"id": "i3", "orderKey": "a2", "variantId": "v2", "note": 1})"},
    {"insert new variant from the catalogue",
     R"({"op": "insert_instance", "instanceId": "i3", "orderKey": "a2", "newVariant": {"variantId": "v3", "sceneId": "s2", "color": "red"}})",
     nullptr, nullptr, nullptr, "/variants/v3",
     R"({"id": "v3", "sceneId": "s2", "lengthBars": 2, "newLayers": "on", "layers": {}, "color": "red"})"},
    {"insert new library variant",
     R"({"op": "insert_instance", "instanceId": "i3", "orderKey": "a2", "newVariant": {"variantId": "v3", "sceneId": "s9", "lengthBars": 3, "inLibrary": true}})",
     nullptr},
    {"insert new variant, scene without a loop",
     R"({"op": "insert_instance", "instanceId": "i3", "orderKey": "a2", "newVariant": {"variantId": "v3", "sceneId": "s9"}})",
     "unknown_scene", R"("s9: no lengthBars and no catalog loop length")"},
    {"insert new variant, inLibrary false",
     R"({"op": "insert_instance", "instanceId": "i3", "orderKey": "a2", "newVariant": {"variantId": "v3", "sceneId": "s1", "inLibrary": false}})",
     "invalid", R"("newVariant.inLibrary must be true or absent")"},
    {"insert taken id", R"({"op": "insert_instance", "instanceId": "i1", "orderKey": "a2", "variantId": "v2"})",
     "instance_exists", R"("i1")"},
    {"insert both", R"({"op": "insert_instance", "instanceId": "i3", "orderKey": "a2", "variantId": null, "newVariant": {}})",
     "invalid", R"("insert_instance needs exactly one of variantId or newVariant")"},
    {"insert taken variant id",
     R"({"op": "insert_instance", "instanceId": "i3", "orderKey": "a2", "newVariant": {"variantId": "v1", "sceneId": "s1"}})",
     "variant_exists", R"("v1")"},
    {"move", R"({"op": "move_instance", "instanceId": "i1", "orderKey": "a0V"})", nullptr, nullptr,
     R"({"op": "move_instance", "instanceId": "i1", "orderKey": "a0V"})", "/instances/i1/orderKey", R"("a0V")"},
    {"move, numeric key", R"({"op": "move_instance", "instanceId": "i1", "orderKey": 5})", "invalid",
     R"("invalid order key 5")"},
    {"move, no key", R"({"op": "move_instance", "instanceId": "i1"})", "invalid", R"("invalid order key undefined")"},
    {"move, trailing zero key", R"({"op": "move_instance", "instanceId": "i1", "orderKey": "a00"})", "invalid",
     R"("invalid order key \"a00\"")"},
    {"move unknown", R"({"op": "move_instance", "instanceId": "nope", "orderKey": "a0"})", "unknown_instance",
     R"("nope")"},
    {"move, prototype id", R"({"op": "move_instance", "instanceId": "constructor", "orderKey": "a0"})", "invalid",
     R"("instanceId constructor is an Object.prototype member name")"},
    {"delete the last user of a variant", R"({"op": "delete_instance", "instanceId": "i1"})", nullptr, nullptr,
     nullptr, "/variants/v1", "absent"},
    {"delete keeps extras", R"({"op": "delete_instance", "instanceId": "i2"})", nullptr},
    {"duplicate linked",
     R"({"op": "duplicate_instance", "sourceInstanceId": "i2", "newInstanceId": "i3", "orderKey": "a2", "linked": true})",
     nullptr, nullptr, nullptr, "/instances/i3",
     R"({"id": "i3", "orderKey": "a2", "variantId": "v2", "label": "Chorus", "note": "x"})"},
    {"duplicate unlinked",
     R"({"op": "duplicate_instance", "sourceInstanceId": "i1", "newInstanceId": "i3", "orderKey": "a2", "linked": false, "newVariantId": "v9"})",
     nullptr, nullptr, nullptr, "/variants/v9/layers/t1/gainDb", "-3"},
    {"duplicate without linked",
     R"({"op": "duplicate_instance", "sourceInstanceId": "i1", "newInstanceId": "i3", "orderKey": "a2"})", "invalid",
     R"("linked must be true or false")"},
    {"duplicate unlinked without id",
     R"({"op": "duplicate_instance", "sourceInstanceId": "i1", "newInstanceId": "i3", "orderKey": "a2", "linked": false})",
     "invalid", R"("newVariantId (an independent copy needs one) must be a non-empty string")"},
    {"duplicate bad source", R"({"op": "duplicate_instance", "sourceInstanceId": 7})", "invalid",
     R"("instanceId must be a non-empty string")"},
    {"make unique", R"({"op": "make_unique", "instanceId": "i1", "newVariantId": "v9"})", nullptr, nullptr, nullptr,
     "/variants/v1", "absent"},
    {"make unique, taken id", R"({"op": "make_unique", "instanceId": "i1", "newVariantId": "v2"})", "variant_exists",
     R"("v2")"},
    {"set variant", R"({"op": "set_instance_variant", "instanceId": "i1", "variantId": "lib"})", nullptr, nullptr,
     nullptr, "/variants/v1", "absent"},
    {"set the same variant", R"({"op": "set_instance_variant", "instanceId": "i1", "variantId": "v1"})", nullptr},
    {"set unknown variant", R"({"op": "set_instance_variant", "instanceId": "i1", "variantId": "vx"})",
     "unknown_variant", R"("vx")"},
    {"clear label", R"({"op": "set_instance_label", "instanceId": "i2", "label": ""})", nullptr, nullptr,
     R"({"op": "set_instance_label", "instanceId": "i2", "label": null})", "/instances/i2/label", "absent"},
    {"set color", R"({"op": "set_instance_color", "instanceId": "i1", "color": "#fff"})", nullptr, nullptr, nullptr,
     "/instances/i1/color", R"("#fff")"},
    {"alt pick", R"({"op": "set_instance_alt_pick", "instanceId": "i1", "groupId": "g", "order": 1023})", nullptr,
     nullptr, nullptr, "/instances/i1/altPicks", R"({"g": 1023})"},
    {"alt pick too high", R"({"op": "set_instance_alt_pick", "instanceId": "i1", "groupId": "g", "order": 1024})",
     "invalid", "\"order must be a whole number 0\u20131023\""},
    {"alt pick fraction", R"({"op": "set_instance_alt_pick", "instanceId": "i1", "groupId": "g", "order": 2.5})",
     "invalid", "\"order must be a whole number 0\u20131023\""},
    // Variants.
    {"put variant ordered",
     R"({"op": "put_variant", "variant": {"color": "b", "layers": null, "newLayers": "off", "lengthBars": 2, "sceneId": "s1", "id": "v3", "inLibrary": true}})",
     nullptr, nullptr,
     R"({"op": "put_variant", "variant": {"id": "v3", "sceneId": "s1", "lengthBars": 2, "newLayers": "off", "layers": {}, "inLibrary": true, "color": "b"}})"},
    {"put variant over one", R"({"op": "put_variant", "variant": {"id": "v2", "sceneId": "s1", "lengthBars": 2, "newLayers": "on"}})",
     nullptr},
    {"put variant 4097 bars", R"({"op": "put_variant", "variant": {"id": "v3", "sceneId": "s1", "lengthBars": 4097, "newLayers": "on"}})",
     "invalid", R"("lengthBars must be a whole number of bars from 1 to 4096")"},
    {"put variant no newLayers", R"({"op": "put_variant", "variant": {"id": "v3", "sceneId": "s1", "lengthBars": 4}})",
     "invalid", R"("newLayers must be 'on' or 'off'")"},
    {"put variant string inLibrary",
     R"({"op": "put_variant", "variant": {"id": "v3", "sceneId": "s1", "lengthBars": 4, "newLayers": "on", "inLibrary": "yes"}})",
     "invalid", R"("inLibrary must be true or absent")"},
    {"delete unknown variant", R"({"op": "delete_variant", "variantId": "vx"})", nullptr},
    {"delete placed variant", R"({"op": "delete_variant", "variantId": "v1"})", "variant_in_use", R"("v1")"},
    {"delete library variant", R"({"op": "delete_variant", "variantId": "lib"})", nullptr, nullptr, nullptr,
     "/variants/lib", "absent"},
    {"rename variant without name", R"({"op": "rename_variant", "variantId": "v1"})", nullptr, nullptr,
     R"({"op": "rename_variant", "variantId": "v1", "name": null})", "/variants/v1/name", "absent"},
    {"new layers upper case", R"({"op": "set_variant_new_layers", "variantId": "v1", "newLayers": "ON"})", "invalid",
     R"("newLayers must be 'on' or 'off'")"},
    {"new layers", R"({"op": "set_variant_new_layers", "variantId": "v1", "newLayers": "off"})", nullptr},
    {"save with null name", R"({"op": "save_variant_to_library", "variantId": "v1", "name": null})", nullptr, nullptr,
     R"({"op": "save_variant_to_library", "variantId": "v1"})", "/variants/v1/name", "absent"},
    {"remove unplaced from library", R"({"op": "remove_variant_from_library", "variantId": "lib"})", nullptr, nullptr,
     nullptr, "/variants/lib", "absent"},
    {"remove placed, not in library", R"({"op": "remove_variant_from_library", "variantId": "v1"})", nullptr},
    // Variant length.
    {"shorten", R"({"op": "set_variant_length", "variantId": "v1", "lengthBars": 1})", nullptr, nullptr, nullptr,
     "/variants/v1/layers/t1",
     R"({"play": "on", "gainDb": -3, "treatments": [{"id": "tr1", "type": "gap", "bar": 2, "params": {"beats": 2}}],
         "subBar": {"play": {"1": "1010"}}, "clips": [{"bar": 2, "atBeats": 0, "gainDb": -6}]})"},
    {"lengthen", R"({"op": "set_variant_length", "variantId": "v1", "lengthBars": 6})", nullptr, nullptr, nullptr,
     "/variants/v1/layers/t1/play", R"({"mask": "110000"})"},
    // Lanes.
    {"play off fits sub-bar", R"({"op": "set_layer_play", "variantId": "v1", "trackId": "t1", "play": "off"})", nullptr,
     nullptr, nullptr, "/variants/v1/layers/t1/subBar", "absent"},
    {"play for an unknown track", R"({"op": "set_layer_play", "variantId": "v1", "trackId": "tx", "play": 7})",
     "unknown_track", R"("tx")"},
    {"play mask fitted", R"({"op": "set_layer_play", "variantId": "v2", "trackId": "t2", "play": {"mask": "1101", "x": 1}})",
     nullptr, nullptr, nullptr, "/variants/v2/layers/t2", R"({"play": {"mask": "11011111"}})"},
    {"bad play", R"({"op": "set_layer_play", "variantId": "v2", "trackId": "t2", "play": {"mask": "12"}})", "invalid",
     R"("play must be 'on', 'off' or { mask: '0'/'1' per bar }")"},
    {"fade needs a key", R"({"op": "set_layer_fade", "variantId": "v1", "trackId": "t1"})", "invalid",
     R"("set_layer_fade needs a fade length or shape")"},
    {"fade in", R"({"op": "set_layer_fade", "variantId": "v1", "trackId": "t1", "fadeInBeats": 65536, "fadeOutCurve": "sCurve"})",
     nullptr},
    {"fade too long", R"({"op": "set_layer_fade", "variantId": "v1", "trackId": "t1", "fadeInBeats": 65536.5})",
     "invalid", "\"fadeInBeats must be a finite number of beats \u2265 0\""},
    {"fade unknown curve", R"({"op": "set_layer_fade", "variantId": "v1", "trackId": "t1", "fadeInCurve": "wobble"})",
     "invalid", R"("fadeInCurve must be one of equalPower, linear, exponential, sCurve or null")"},
    {"gain clamped", R"({"op": "set_layer_gain", "variantId": "v1", "trackId": "t1", "gainDb": 30})", nullptr, nullptr,
     nullptr, "/variants/v1/layers/t1/gainDb", "24"},
    {"gain 0 for an unknown track", R"({"op": "set_layer_gain", "variantId": "v2", "trackId": "tx", "gainDb": 0})",
     nullptr},
    {"gain as text", R"({"op": "set_layer_gain", "variantId": "v1", "trackId": "t1", "gainDb": "3"})", "invalid",
     R"("gainDb must be a finite number")"},
    {"envelope sorted", R"({"op": "set_layer_gain_envelope", "variantId": "v1", "trackId": "t1", "points": [{"beat": 4, "db": 1}, {"beat": 0, "db": -30}, {"beat": 2, "db": 0}]})",
     nullptr, nullptr, nullptr, "/variants/v1/layers/t1/gainEnvelope",
     R"([{"beat": 0, "db": -24}, {"beat": 2, "db": 0}, {"beat": 4, "db": 1}])"},
    {"envelope two at one beat", R"({"op": "set_layer_gain_envelope", "variantId": "v1", "trackId": "t1", "points": [{"beat": 1, "db": 1}, {"beat": 1, "db": 2}]})",
     "invalid", R"("two gain envelope points at beat 1")"},
    {"splits sorted", R"({"op": "set_layer_splits", "variantId": "v1", "trackId": "t1", "splits": [8, 4]})", nullptr,
     nullptr, nullptr, "/variants/v1/layers/t1/splits", "[4, 8]"},
    {"splits twice", R"({"op": "set_layer_splits", "variantId": "v1", "trackId": "t1", "splits": [8, 4, 8]})",
     "invalid", R"("two splits at one bar")"},
    {"splits fraction", R"({"op": "set_layer_splits", "variantId": "v1", "trackId": "t1", "splits": [2.5]})",
     "invalid", "\"a split must be a whole bar \u2265 1\""},
    {"sub-bar one beat", R"({"op": "set_layer_sub_bar", "variantId": "v1", "trackId": "t1", "subBar": {"play": {"1": "1"}}})",
     "invalid", "\"subBar.play must be '0'/'1' per beat (2 \u2026 64)\""},
    {"sub-bar all on", R"({"op": "set_layer_sub_bar", "variantId": "v1", "trackId": "t1", "subBar": {"play": {"1": "1111"}}})",
     "invalid", R"j("subBar.play must change inside its bar (all-0 / all-1 is the bar mask)")j"},
    {"sub-bar key", R"({"op": "set_layer_sub_bar", "variantId": "v1", "trackId": "t1", "subBar": {"play": {"04": "10"}}})",
     "invalid", "\"subBar.play keys must be whole bars \u2265 1\""},
    {"sub-bar split points merge", R"({"op": "set_layer_sub_bar", "variantId": "v1", "trackId": "t1", "subBar": {"splits": [{"bar": 2, "atBeats": 1.0000004}, {"bar": 2, "atBeats": 1.0000001}]}})",
     "invalid", R"("two sub-bar splits at one point")"},
    {"sub-bar fitted to the mask", R"({"op": "set_layer_sub_bar", "variantId": "v1", "trackId": "t1", "subBar": {"play": {"2": "01", "3": "10"}, "x": 1}})",
     nullptr, nullptr, nullptr, "/variants/v1/layers/t1/subBar", R"({"play": {"2": "01"}})"},
    {"phase offset only", R"({"op": "set_layer_phase", "variantId": "v1", "trackId": "t1", "offsetBeats": 2})", nullptr,
     nullptr, R"({"op": "set_layer_phase", "variantId": "v1", "trackId": "t1", "phase": null, "offsetBeats": 2})"},
    {"phase capital", R"({"op": "set_layer_phase", "variantId": "v1", "trackId": "t1", "phase": "Host"})", "invalid",
     R"("phase must be 'host', 'run' or null")"},
    {"phase segments sorted", R"({"op": "set_layer_phase", "variantId": "v1", "trackId": "t1", "phase": "run", "segments": [{"fromBar": 5, "offsetBeats": 1}, {"fromBar": 2, "offsetBeats": 0}]})",
     nullptr, nullptr, nullptr, "/variants/v1/layers/t1/phaseSegments",
     R"([{"fromBar": 2, "offsetBeats": 0}, {"fromBar": 5, "offsetBeats": 1}])"},
    {"clear layer", R"({"op": "clear_layer", "variantId": "v1", "trackId": "t1"})", nullptr, nullptr, nullptr,
     "/variants/v1/layers/t1", "absent"},
    {"clear missing layer", R"({"op": "clear_layer", "variantId": "v1", "trackId": "t9"})", nullptr},
    {"put empty layer", R"({"op": "put_layer", "variantId": "v1", "trackId": "t1", "lane": {"gainDb": 0, "fadeInBeats": 0, "subBar": null, "fadeInCurve": "equalPower"}})",
     nullptr, nullptr, R"({"op": "put_layer", "variantId": "v1", "trackId": "t1", "lane": null})",
     "/variants/v1/layers/t1", "absent"},
    {"put layer, 65 treatments", nullptr, "invalid", R"("at most 64 treatments on one lane")"},
    // Clips.
    {"clip gain", R"({"op": "set_clip_gain", "variantId": "v1", "trackId": "t1", "bar": 3, "atBeats": 1.0000004, "gainDb": -30})",
     nullptr, nullptr, nullptr, "/variants/v1/layers/t1/clips",
     R"([{"bar": 2, "atBeats": 0, "gainDb": -6}, {"bar": 3, "atBeats": 1, "gainDb": -24}])"},
    {"clip gain cleared", R"({"op": "set_clip_gain", "variantId": "v1", "trackId": "t1", "bar": 2, "atBeats": 0, "gainDb": null})",
     nullptr, nullptr, nullptr, "/variants/v1/layers/t1/clips", "absent"},
    {"clip gain missing", R"({"op": "set_clip_gain", "variantId": "v1", "trackId": "t1", "bar": 2, "atBeats": 0})",
     "invalid", R"j("set_clip_gain needs gainDb (null clears it)")j"},
    {"clip at the end", R"({"op": "set_clip_fade", "variantId": "v1", "trackId": "t1", "bar": 5, "atBeats": 0, "fadeInBeats": 1})",
     nullptr},
    {"clip past the end", R"({"op": "set_clip_fade", "variantId": "v1", "trackId": "t1", "bar": 5, "atBeats": 1, "fadeInBeats": 1})",
     "invalid", R"j("5+1 is past the variant's end (4 bars)")j"},
    {"clip unknown track", R"({"op": "set_clip_fade", "variantId": "v1", "trackId": "tx", "bar": 1, "atBeats": 0, "fadeInCurve": "linear"})",
     "unknown_track", R"("tx")"},
    // Treatments.
    {"treatment replaced", R"({"op": "set_treatment", "variantId": "v1", "trackId": "t1", "treatment": {"id": "tr1", "type": "stutter", "bar": 1, "params": {"repeats": 16}}})",
     nullptr},
    {"treatment added", R"({"op": "set_treatment", "variantId": "v1", "trackId": "t1", "treatment": {"id": "tr0", "type": "crash_wash", "bar": 2}})",
     nullptr, nullptr, nullptr, "/variants/v1/layers/t1/treatments/0/id", R"("tr0")"},
    {"treatment overlap", R"({"op": "set_treatment", "variantId": "v1", "trackId": "t1", "treatment": {"id": "tr2", "type": "lp_sweep", "bar": 1, "params": {"bars": 2}}})",
     "invalid", R"j("treatment tr1 (gap) overlaps tr2 (lp_sweep)")j"},
    {"treatment range", R"({"op": "set_treatment", "variantId": "v1", "trackId": "t1", "treatment": {"id": "tr2", "type": "gap", "bar": 3, "params": {"beats": 0}}})",
     "invalid", R"("gap.beats must be in (0, 16]")"},
    {"treatment whole", R"({"op": "set_treatment", "variantId": "v1", "trackId": "t1", "treatment": {"id": "tr2", "type": "stutter", "bar": 3, "params": {"repeats": 8.5}}})",
     "invalid", R"("stutter.repeats must be a whole number")"},
    {"treatment choice", R"({"op": "set_treatment", "variantId": "v1", "trackId": "t1", "treatment": {"id": "tr2", "type": "hp_sweep", "bar": 3, "params": {"curve": 1}}})",
     "invalid", R"("hp_sweep.curve must be one of exp, linear")"},
    {"treatment type", R"({"op": "set_treatment", "variantId": "v1", "trackId": "t1", "treatment": {"id": "tr2", "type": 7, "bar": 3}})",
     "invalid", R"("unknown treatment type 7")"},
    {"treatment unknown track", R"({"op": "set_treatment", "variantId": "v1", "trackId": "t9", "treatment": {}})",
     "unknown_track", R"("t9")"},
    {"treatment cleared", R"({"op": "clear_treatment", "variantId": "v1", "trackId": "t1", "treatmentId": "tr1"})",
     nullptr, nullptr, nullptr, "/variants/v1/layers/t1/treatments", "absent"},
    {"treatment not held", R"({"op": "clear_treatment", "variantId": "v1", "trackId": "t9", "treatmentId": "tr1"})",
     nullptr},
    // Document-wide parts.
    {"mute again", R"({"op": "set_track_mute", "trackId": "t1", "muted": true})", nullptr},
    {"unmute the last", R"({"op": "set_track_mute", "trackId": "t1", "muted": false})", nullptr, nullptr, nullptr,
     "/trackStates", "absent"},
    {"solo unknown", R"({"op": "set_track_solo", "trackId": "tx", "soloed": true})", "unknown_track", R"("tx")"},
    {"mute null", R"({"op": "set_track_mute", "trackId": "t1", "muted": null})", "invalid",
     R"("muted must be true or false")"},
    {"scene gain rounded", R"({"op": "set_scene_gain", "sceneId": "s1", "gain": {"gainDb": -3.25, "source": "user"}})",
     nullptr, nullptr, nullptr, "/sceneGains/s1", R"({"gainDb": -3.2, "source": "user"})"},
    {"scene gain halves up", R"({"op": "set_scene_gain", "sceneId": "s1", "gain": {"gainDb": 3.25, "source": "user", "match": {}}})",
     nullptr, nullptr, nullptr, "/sceneGains/s1/gainDb", "3.3"},
    {"scene gain null match", R"({"op": "set_scene_gain", "sceneId": "s1", "gain": {"gainDb": 1, "source": "u", "match": null}})",
     "invalid", R"("match must be an object")"},
    {"scene gain unknown scene", R"({"op": "set_scene_gain", "sceneId": "sx", "gain": {"gainDb": 1, "source": "u"}})",
     "unknown_scene", R"("sx")"},
    {"scene order", R"({"op": "set_scene_order", "order": ["s2", "s1"]})", nullptr, nullptr, nullptr,
     "/layout", R"({"sceneOrder": ["s2", "s1"]})"},
    {"scene order twice", R"({"op": "set_scene_order", "order": ["s1", "s1"]})", "invalid",
     R"("order names an id twice")"},
    {"track order", R"({"op": "set_track_order", "sceneId": "s1", "order": ["t2", "t1"]})", nullptr, nullptr, nullptr,
     "/layout/trackOrder/s1", R"(["t2", "t1"])"},
    {"pickup cleared", R"({"op": "set_pickup_bars", "pickupBars": 0})", nullptr, nullptr,
     R"({"op": "set_pickup_bars", "pickupBars": null})", "/pickupBars", "absent"},
    {"pickup too many", R"({"op": "set_pickup_bars", "pickupBars": 65})", "invalid",
     R"("pickupBars must be a whole number of bars from 0 to 64")"},
    // Deletion.
    {"delete arrangement", R"({"op": "delete_arrangement", "arrangementId": "a1"})", nullptr},
};

// Gives the JSON text of a row's op. The two generated rows are matched by name first, since their
// op pointer is null and turning a null pointer into a std::string is undefined behaviour.
std::string op_text(const OpCase& c) {
  std::string name = c.name;
  // A name of 513 characters must be refused with the same detail as a name that isn't a string,
  // so the expected message in the table says nothing about length.
  if (name == "rename long name")
    return R"({"op": "rename_arrangement", "arrangementId": "a1", "name": ")" + std::string(513, 'n') + "\"}";
  // Builds 65 treatments, one more than the 64 the expected message allows. They all sit at bar 1,
  // yet the expected detail is the one about the count, so a change that reports another problem
  // first would fail this row.
  if (name == "put layer, 65 treatments") {
    std::string list;
    // The comma goes before each entry but the first, which keeps the list valid JSON. Doubled
    // braces are fmt's escape for literal ones, so i = 0 gives an object with id x0 and i = 64
    // gives one with id x64.
    for (int i = 0; i < 65; ++i) list += (i ? "," : "") + fmt::format(R"({{"id": "x{}", "type": "crash_wash", "bar": 1}})", i);
    return R"({"op": "put_layer", "variantId": "v1", "trackId": "t1", "lane": {"treatments": [)" + list + "]}}";
  }
  // Needs a non-null op, so a new row without op text must get its own branch above.
  return c.op;
}

// Holds no state of its own; the class only ties the test body to the OpCase parameter, and each
// row starts from a freshly parsed base document.
class OpTable : public ::testing::TestWithParam<OpCase> {};

// Runs one row in two stages. The op is applied to the base; a row with a reason then checks the
// drop and returns, while the others check the applied form and the chosen part, validate the new
// document, and apply the inverse to it to get back to the base.
TEST_P(OpTable, AppliesOrDrops) {
  const OpCase& c = GetParam();
  J base = parse_j(kBaseDoc);
  // Some rows depend on the environment: inserting a new variant of scene s2 sends no lengthBars
  // and still expects 2, and one of scene s9 without lengthBars is dropped for having no catalog
  // loop length.
  auto env = test_env();
  J op = parse_j(op_text(c));
  auto r = ops::apply_ops(&base, {op}, &env);
  // A false result means the whole batch failed with an error. A refused op is not such a failure:
  // it leaves the result true and is listed in dropped, so this must hold for the rows that expect
  // a drop too.
  ASSERT_TRUE(r) << r.error();
  if (c.reason) {
    // Checked with ASSERT because the next line reads the first entry. The message prints the
    // applied ops, which shows at once when an op that should have been refused went through.
    ASSERT_EQ(r->dropped.size(), 1u) << text_of(r->applied);
    const auto& d = r->dropped[0];
    EXPECT_EQ(wire_name(d.reason), c.reason);
    // A dropped op is reported as it was sent, without the normalising that applied ops get.
    EXPECT_EQ(canon(d.op), canon(op));
    if (c.detail) {
      EXPECT_EQ(canon(d.detail), canon(parse_j(c.detail)));
    } else {
      // A row with a reason but no detail asserts that there is none; leaving it out is not the
      // same as skipping the check.
      EXPECT_FALSE(d.detail);
    }
    // A drop must have no partial effect. This matters most for ops with several steps, such as an
    // insert that also creates a variant and may be refused on either part.
    EXPECT_EQ(canon(r->doc), canon(base));
    return;
  }
  // An op expected to apply must not be dropped, and on failure the message shows the drop's
  // detail, which usually tells which rule refused it.
  ASSERT_TRUE(r->dropped.empty()) << (r->dropped.empty() ? "" : canon(r->dropped[0].detail));
  // Counts ops that change nothing as well: muting a track that is already muted or deleting a
  // variant that doesn't exist is still expected in applied.
  ASSERT_EQ(r->applied.size(), 1u);
  if (c.applied) {
    EXPECT_EQ(canon(r->applied[0]), canon(parse_j(c.applied)));
  }
  if (c.path) {
    ASSERT_TRUE(r->doc);
    // The result points into the new document and is null when the path leads nowhere, which is
    // what the rows with an absent part rely on.
    const J* part = at_path(*r->doc, c.path);
    // Wrapping the part in a string_view compares the characters; comparing the two pointers
    // directly would not. A part that is really the JSON string "absent" would carry quotes and so
    // can't be confused with this marker.
    if (std::string_view(c.part) == "absent") {
      // The message must test the pointer before using it, because printing the part makes sense
      // only in the failing case where it still exists.
      EXPECT_EQ(part, nullptr) << (part ? canon(*part) : "");
    } else {
      ASSERT_NE(part, nullptr) << canon(*r->doc);
      // Shows how values are normalised on the way in. A layer gain of 30 is stored as 24, and
      // scene gains are rounded to one decimal with halves going up: 3.25 becomes 3.3, but -3.25
      // becomes -3.2, not -3.3.
      EXPECT_EQ(canon(*part), canon(parse_j(c.part)));
    }
  }
  // The new document stays normalised, and the inverse restores the old one.
  if (r->doc) {
    // An empty list of messages means that the document is valid. The check is skipped after
    // delete_arrangement, which leaves no document to validate.
    EXPECT_EQ(ops::validate_doc(&*r->doc), std::vector<std::string>{}) << canon(*r->doc);
  }
  // Passes a null pointer when the op removed the document, so the inverse of a deletion has to
  // build the arrangement again from nothing.
  const J* after = r->doc ? &*r->doc : nullptr;
  // The same environment goes in as for the first run, so both directions see the same catalogue
  // and tracks. The inverse is a list, since undoing one op can take several, as when deleting the
  // last user of a variant also removed the variant.
  auto back = ops::apply_ops(after, r->inverse, &env);
  ASSERT_TRUE(back) << back.error();
  // A dropped inverse op gets its own check here, with the inverse printed, so that it isn't seen
  // only as a difference between two long documents.
  EXPECT_TRUE(back->dropped.empty()) << text_of(r->inverse);
  EXPECT_EQ(canon(back->doc), canon(base)) << text_of(r->inverse);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// "move, no key" runs as move__no_key. The cast to unsigned char is needed because std::isalnum is
// undefined for negative values other than EOF.
INSTANTIATE_TEST_SUITE_P(Ops, OpTable, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

// Sends a good op, a bad one and a good one. Both good ops must take effect, and the bad one must
// be reported by its place in the batch.
TEST(OpBatch, DroppedOpsKeepTheirPlaceAndTheBatchGoesOn) {
  J base = parse_j(kBaseDoc);
  auto batch = parse_ops(R"([
    {"op": "rename_arrangement", "arrangementId": "a1", "name": "One"},
    {"op": "move_instance", "instanceId": "nope", "orderKey": "a0"},
    {"op": "set_pickup_bars", "pickupBars": 3}])");
  // Runs without an environment, which these ops must allow: a rename, a move and a pickup change
  // look nothing up in the catalogue here.
  auto r = ops::apply_ops(&base, batch, nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->dropped.size(), 1u);
  // The index counts from zero in the batch as sent, not among the dropped ops, so the middle op
  // is 1 even though it is the only drop.
  EXPECT_EQ(r->dropped[0].index, 1u);
  EXPECT_EQ(canon(r->dropped[0].op), canon(batch[1]));
  EXPECT_EQ(canon(*at_path(*r->doc, "/name")), "\"One\"");
  EXPECT_EQ(canon(*at_path(*r->doc, "/pickupBars")), "3");
  // The last applied op's inverse comes first.
  EXPECT_EQ(text_of(r->inverse),
            canon(parse_j(R"([{"op": "set_pickup_bars", "pickupBars": 2},
                              {"op": "rename_arrangement", "arrangementId": "a1", "name": "Song"}])")));
}

// Covers the other kind of failure, where apply_ops returns an error and no result at all. The
// exact texts are compared, so a reworded message needs a change here too.
TEST(OpBatch, FatalFailuresFailTheWholeBatch) {
  J base = parse_j(kBaseDoc);
  struct Case {
    const char* doc;
    const char* ops;
    const char* error;
  };
  // The first two documents fail with an empty batch, so the names in a document are checked even
  // when there is no op to run. The checks cover values as well as keys: a variantId of
  // constructor is refused. In the fourth case the rename before the failing move could have
  // applied, yet the whole batch fails with it.
  const Case cases[] = {
      {R"({"__proto__": 1})", "[]", "malformed document: __proto__ at /__proto__ is an Object.prototype member name"},
      {R"({"instances": {"i1": {"variantId": "constructor"}}})", "[]",
       "malformed document: constructor at /instances/i1/variantId is an Object.prototype member name"},
      {R"("x")", R"([{"op": "move_instance", "instanceId": "i1", "orderKey": "a0"}])",
       "TypeError: the arrangement is not an object"},
      {R"({"id": "a1", "instances": 3})", R"([{"op": "rename_arrangement", "arrangementId": "a1", "name": "n"},
          {"op": "move_instance", "instanceId": "i1", "orderKey": "a0"}])",
       "TypeError: instances is not an object"},
      {R"({"id": "a1", "variants": {}})", R"([{"op": "delete_arrangement", "arrangementId": "a1"}])",
       "TypeError: Cannot convert undefined or null to object"},
  };
  for (const auto& c : cases) {
    // Parsed anew for every case, so that no case can see a document that another one used.
    J doc = parse_j(c.doc);
    auto r = ops::apply_ops(&doc, parse_ops(c.ops), nullptr);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Follows one batch from no document, through creating one, to no document again. The same kind of
// refusal is expected on both sides: the move at index 0 comes before the creation, and the pickup
// change at index 3 comes after the deletion.
TEST(OpBatch, NoDocumentAndCreation) {
  // A default J stands for no document here, as a null pointer does in the creation test below.
  J null_doc;
  auto r = ops::apply_ops(&null_doc, parse_ops(R"([
    {"op": "move_instance", "instanceId": "i1", "orderKey": "a0"},
    {"op": "create_arrangement", "arrangementId": "a9", "projectId": "p9", "name": ""},
    {"op": "delete_arrangement", "arrangementId": "a9"},
    {"op": "set_pickup_bars", "pickupBars": 1}])"),
                          nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->dropped.size(), 2u);
  EXPECT_EQ(r->dropped[0].reason, DropReason::NoArrangement);
  // There is no document whose id could be named, so the reason stands without a detail.
  EXPECT_FALSE(r->dropped[0].detail);
  EXPECT_EQ(r->dropped[1].index, 3u);
  // The creation and the deletion both applied, so the batch succeeds and still ends with no
  // document.
  EXPECT_FALSE(r->doc);
  EXPECT_EQ(canon(r->applied[0]),
            canon(parse_j(R"({"op": "create_arrangement", "arrangementId": "a9", "projectId": "p9", "name": ""})")));
  // A string document is refused for creation without detail.
  J text = parse_j(R"("x")");
  auto c = ops::apply_ops(&text, parse_ops(R"([{"op": "create_arrangement", "arrangementId": "a", "projectId": "p", "name": ""}])"),
                          nullptr);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->dropped.size(), 1u);
  EXPECT_EQ(c->dropped[0].reason, DropReason::ArrangementExists);
  EXPECT_FALSE(c->dropped[0].detail);
}

// Creation may bring its own variants, instances and track states. They must come out in the
// document's own form, however the op spelled or ordered them, and a reference between them must
// still resolve.
TEST(OpBatch, CreateArrangementNormalisesItsParts) {
  // The keys k1, k2 and x differ on purpose from the ids inside the entries. Variants are stored
  // under their id, so k1 and k2 both land on v, and the length of 3 from k2 replaces the 2 from
  // k1.
  auto r = ops::apply_ops(nullptr, parse_ops(R"([{"op": "create_arrangement", "arrangementId": "a", "projectId": "p", "name": "n",
    "pickupBars": 4, "trackStates": {"t": {"muted": false, "soloed": true}},
    "variants": {"k1": {"id": "v", "sceneId": "s", "lengthBars": 2, "newLayers": "on"},
                 "k2": {"id": "v", "sceneId": "s", "lengthBars": 3, "newLayers": "on"}},
    "instances": {"x": {"id": "i", "orderKey": "a0", "variantId": "v"}}}])"),
                          nullptr);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->doc);
  std::string keys;
  // Walks the keys by hand because their order is the thing under test. The op sends pickupBars
  // first and instances last, while the document puts instances before variants and pickupBars at
  // the end.
  for (auto it = r->doc->as_object().iter(); !it.done(); it.next()) keys += it.key() + ",";
  EXPECT_EQ(keys, "schema,id,projectId,name,instances,variants,trackStates,pickupBars,");
  EXPECT_EQ(canon(*at_path(*r->doc, "/variants/v/lengthBars")), "3");  // the later one wins
  // A muted value of false is the same as no entry, so it is left out and only the solo remains.
  EXPECT_EQ(canon(*at_path(*r->doc, "/trackStates")), R"({"t":{"soloed":true}})");
  // The instance names variant v, but this op brings no variants, so the creation is dropped as a
  // whole; the batch itself still succeeds.
  auto bad = ops::apply_ops(nullptr, parse_ops(R"([{"op": "create_arrangement", "arrangementId": "a", "projectId": "p", "name": "n",
    "instances": {"x": {"id": "i", "orderKey": "a0", "variantId": "v"}}}])"),
                            nullptr);
  ASSERT_TRUE(bad);
  ASSERT_EQ(bad->dropped.size(), 1u);
  EXPECT_EQ(bad->dropped[0].reason, DropReason::UnknownVariant);
}

// Shortens a variant from 8 bars to 4 with lanes that have something on both sides of the new end,
// then pins down both what stays and the exact ops, in order, that make up the inverse.
TEST(VariantLength, DropsWhatLiesPastTheEndAndItsInverseBringsItBack) {
  J doc = parse_j(R"({"schema": "qor-arrangement/1", "id": "a", "projectId": "p", "name": "",
    "instances": {"i": {"id": "i", "orderKey": "a0", "variantId": "v"}},
    "variants": {"v": {"id": "v", "sceneId": "s", "lengthBars": 8, "newLayers": "on", "layers": {
      "t": {"play": {"mask": "01010101"}, "splits": [7], "subBar": {"play": {"3": "10", "7": "01"}},
            "clips": [{"bar": 5, "atBeats": 0, "gainDb": 2}, {"bar": 5, "atBeats": 1, "fadeInBeats": 1, "gainDb": 3},
                      {"bar": 6, "atBeats": 0, "note": 1}]},
      "u": {"play": {"mask": "11110000"}}}}}})");
  // With 4 bars the end lies at bar 5, beat 0. The clip at 5+0 sits exactly on it and stays, while
  // the ones at 5+1 and 6+0 lie past it and go.
  auto r = ops::apply_ops(&doc, parse_ops(R"([{"op": "set_variant_length", "variantId": "v", "lengthBars": 4}])"), nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->applied.size(), 1u);
  // Masks are cut to the new length: 01010101 becomes 0101, and 11110000 becomes 1111, which is
  // written as plain "on" because every bar plays. The split at bar 7 stays although it lies past
  // the end, so the inverse needs no op for it.
  EXPECT_EQ(canon(*at_path(*r->doc, "/variants/v/layers")),
            canon(parse_j(R"({"t": {"play": {"mask": "0101"}, "splits": [7],
                               "clips": [{"bar": 5, "atBeats": 0, "gainDb": 2}]},
                               "u": {"play": "on"}})")))
      << "bar 3 is silent in the mask, so its sub-bar entry goes; the unplayed bar 7 entry too";
  // The order matters. The length must come back first, because with 4 bars a clip op at 5+1 would
  // be refused as past the end and an 8-bar mask would not match the variant. The masks come
  // before the sub-bar entries, which are fitted to the mask. The clip at 5+1 needs two ops, since
  // its fade and its gain are set separately.
  EXPECT_EQ(text_of(r->inverse), canon(parse_j(R"([
    {"op": "set_variant_length", "variantId": "v", "lengthBars": 8},
    {"op": "set_layer_play", "variantId": "v", "trackId": "t", "play": {"mask": "01010101"}},
    {"op": "set_layer_play", "variantId": "v", "trackId": "u", "play": {"mask": "11110000"}},
    {"op": "set_layer_sub_bar", "variantId": "v", "trackId": "t", "subBar": {"play": {"3": "10", "7": "01"}}},
    {"op": "set_clip_fade", "variantId": "v", "trackId": "t", "bar": 5, "atBeats": 1, "fadeInBeats": 1},
    {"op": "set_clip_gain", "variantId": "v", "trackId": "t", "bar": 5, "atBeats": 1, "gainDb": 3}])")));
}

// A stored document may hold curve names that the ops themselves refuse, such as "wobble". An
// inverse that sent such a name through set_layer_fade would be dropped, so undo has to put the
// whole lane back instead, but only where an odd name is involved.
TEST(OddCurves, UndoPutsTheWholeLaneBack) {
  J doc = parse_j(R"({"schema": "qor-arrangement/1", "id": "a", "projectId": "p", "name": "",
    "instances": {"i": {"id": "i", "orderKey": "a0", "variantId": "v"}},
    "variants": {"v": {"id": "v", "sceneId": "s", "lengthBars": 4, "newLayers": "on", "layers": {
      "t": {"fadeInCurve": "wobble", "clips": [{"bar": 1, "atBeats": 0, "fadeInCurve": "odd", "gainDb": 1}]}}}}})");
  // The lane as it was before any op, which is what a put_layer inverse has to carry.
  J lane = *at_path(doc, "/variants/v/layers/t");
  struct Case {
    const char* op;
    const char* inverse_op;
  };
  // The layer cases show where the line runs: replacing the odd fadeInCurve needs put_layer, while
  // changing only fadeOutBeats is undone by set_layer_fade although the odd curve is still there.
  // For a clip, any fade change is expected to use put_layer when its curve is odd, even if only
  // fadeInBeats was sent; a gain change is not affected.
  const Case cases[] = {
      {R"({"op": "set_layer_fade", "variantId": "v", "trackId": "t", "fadeInCurve": "linear"})", "put_layer"},
      {R"({"op": "set_layer_fade", "variantId": "v", "trackId": "t", "fadeOutBeats": 2})", "set_layer_fade"},
      {R"({"op": "set_clip_fade", "variantId": "v", "trackId": "t", "bar": 1, "atBeats": 0, "fadeInBeats": 2})", "put_layer"},
      {R"({"op": "set_clip_gain", "variantId": "v", "trackId": "t", "bar": 1, "atBeats": 0, "gainDb": 2})", "set_clip_gain"},
  };
  for (const auto& c : cases) {
    // Every case starts from the same doc, and the result is read from r->doc, so the order of the
    // cases doesn't matter.
    auto r = ops::apply_ops(&doc, {parse_j(c.op)}, nullptr);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->inverse.size(), 1u) << c.op;
    EXPECT_EQ(r->inverse[0].get("op")->as_string(), c.inverse_op) << c.op;
    if (std::string_view(c.inverse_op) == "put_layer") {
      // The odd names must survive in the payload exactly as stored, both the lane's "wobble" and
      // the clip's "odd".
      EXPECT_EQ(canon(*r->inverse[0].get("lane")), canon(lane));
    }
    // The inverse has to be accepted as well as have the right shape. Running it on the changed
    // document and comparing with the start covers put_layer taking a lane whose curve names
    // set_layer_fade would refuse.
    auto back = ops::apply_ops(&*r->doc, r->inverse, nullptr);
    ASSERT_TRUE(back);
    EXPECT_EQ(canon(back->doc), canon(doc)) << c.op;
  }
}

// Ids may be up to 256 units long, counted as JavaScript counts a string's length, not in bytes or
// in characters.
TEST(OpIds, LengthsCountUtf16Units) {
  J base = parse_j(kBaseDoc);
  // A character of four UTF-8 bytes takes two UTF-16 units, so 128 of them make 256 units: exactly
  // the limit, though they fill 512 bytes.
  std::string four_byte;
  for (int i = 0; i < 128; ++i) four_byte += "\xF0\x9F\x8E\xB5";
  struct Case {
    std::string id;
    bool ok;
  };
  // The pairs sit on both sides of the limit. Counting bytes would refuse the 128 long characters,
  // which must pass; counting characters would accept them with one more letter, 129 in all, where
  // the units come to 257 and the id must be refused.
  const Case cases[] = {{std::string(256, 'a'), true}, {std::string(257, 'a'), false}, {four_byte, true},
                        {four_byte + "a", false}};
  for (const auto& c : cases) {
    J op = parse_j(R"({"op": "set_instance_alt_pick", "instanceId": "i1", "order": 1})");
    // Inserted as a value and not pasted into the JSON text, so the id reaches the op unchanged by
    // any escaping or parsing.
    op.as_object().insert("groupId", J(c.id));
    auto r = ops::apply_ops(&base, {op}, nullptr);
    ASSERT_TRUE(r);
    // The number printed on failure is the length in bytes, so the long-character ids show as 512
    // and 513.
    EXPECT_EQ(r->dropped.empty(), c.ok) << c.id.size();
  }
}

TEST(OpCreation, ExtrasNamingACreationStayOrdinaryOps) {
  // An instance's extra keys may spell out the creation op; the op stays an
  // instance op (the history decides creations by op name).
  J base = parse_j(kBaseDoc);
  // The misleading op name sits two levels down, inside extra.note, and is only data there. It is
  // also in upper case, and op names are matched by case, as the table's Move_instance row shows.
  auto r = ops::apply_ops(&base, parse_ops(R"([{"op": "insert_instance", "instanceId": "i3", "orderKey": "a2",
      "variantId": "v2", "extra": {"note": {"op": "CREATE_ARRANGEMENT"}}}])"),
                          nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->applied.size(), 1u);
}

// Checks that validation goes on after the first problem and lists what it finds. The vectors are
// compared whole, so the order of the messages is part of the expected result.
TEST(Validate, ReportsEveryProblem) {
  struct Case {
    const char* doc;
    std::vector<std::string> messages;
  };
  // In the last document variant bad gets one message, for lengthBars, though it lacks other
  // fields too, and since it is broken, instance i1 counts as naming an unknown variant. With i2
  // naming toString, nothing uses variant k, which is then reported as unreferenced. The toString
  // value appears twice: once from the instance's own check and once, with its path, from the
  // check of names across the document.
  const Case cases[] = {
      {"[]", {"not an object"}},
      {"{}",
       {"schema must be 'qor-arrangement/1'", "id must be a non-empty string", "projectId must be a non-empty string",
        "name must be a string", "variants must be an object", "instances must be an object"}},
      {R"({"schema": "qor-arrangement/1", "id": "a", "projectId": "p", "name": "",
          "variants": {"k": {"id": "v", "sceneId": "s", "lengthBars": 4, "newLayers": "on",
                             "layers": {"t": {"play": {"mask": "101"}}}},
                       "bad": {"id": "bad"}},
          "instances": {"i1": {"id": "i1", "orderKey": "a0", "variantId": "bad"},
                        "i2": {"id": "i2", "orderKey": "a0", "variantId": "toString"}}})",
       {"variant k: id v doesn't match its key", "variant k: layer t mask is 3 bars, the variant 4",
        "variant bad: lengthBars must be a whole number of bars from 1 to 4096", "instance i1: unknown variant bad",
        "instance i2: variantId toString is an Object.prototype member name",
        "variant k: unreferenced and not in the library (should have been collected)",
        "toString at /instances/i2/variantId is an Object.prototype member name"}},
  };
  for (const auto& c : cases) {
    J doc = parse_j(c.doc);
    EXPECT_EQ(ops::validate_doc(&doc), c.messages) << c.doc;
  }
  J base = parse_j(kBaseDoc);
  // The base document must itself be valid, since the table takes it as the state that each
  // inverse returns to.
  EXPECT_EQ(ops::validate_doc(&base), std::vector<std::string>{});
}

// Positions in beats are rounded to six decimals, so that values differing only by noise meet at
// one point. In the table, splits at 1.0000004 and 1.0000001 both become 1 and are refused as two
// at one point.
TEST(Round6, MatchesToFixed) {
  using qor_contract::sub_bar::round6;
  // 1/128 is exactly 0.0078125, which a double holds without error, so this is a true tie at the
  // sixth decimal. It must go away from zero to 0.007813; rounding halves to even would give
  // 0.007812. The next line checks the same for a negative value.
  EXPECT_EQ(round6(1.0 / 128), 0.007813);
  EXPECT_EQ(round6(-1.0 / 128), -0.007813);
  // A tiny negative value must become plain zero, not negative zero. The sign bit is tested
  // because -0.0 == 0.0 holds, so an equality check would pass either way.
  EXPECT_FALSE(std::signbit(round6(-0.0000001)));
  // Lies below half of the last kept decimal (5e-7), so it goes down to zero.
  EXPECT_EQ(round6(2.5e-7), 0);
  EXPECT_EQ(round6(1.0000004), 1);
  // Large values must come back unchanged. Counted in millionths this one would be 1e27, far
  // beyond a 64-bit integer, so a version that rounds through such an integer would fail here.
  EXPECT_EQ(round6(1e21), 1e21);
}

}  // namespace
