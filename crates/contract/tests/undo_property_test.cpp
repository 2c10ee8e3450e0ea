// Applying a batch and then its inverse gives the document back, byte for
// byte in canonical text, over random documents and random batches.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ops_fixture.hpp"
#include "qor_contract/ops.hpp"

namespace {

using namespace contract_test;
using qor_contract::js::J;
namespace ops = qor_contract::ops;

// Builds random ops as JSON text. The id pools are small on purpose: ops in a batch often hit the
// same instance, variant or track, so ids get reused, deleted and missed. Bad values sit among the
// good ones so that some ops are dropped.
class OpGen {
 public:
  // A seed repeats the same walk with the same toolchain. Several calls draw more than one random
  // value within a single argument list, and C++ leaves the order of those draws open, so another
  // compiler may build other ops from the same seed.
  explicit OpGen(uint32_t seed) : rng_(seed) {}

  // Picks one entry with equal chance. The list must not be empty, since size() - 1 would wrap
  // around to a huge upper bound.
  std::string pick(std::initializer_list<const char*> xs) {
    std::uniform_int_distribution<size_t> d(0, xs.size() - 1);
    return *(xs.begin() + d(rng_));
  }
  // Both ends are included, so num(1, 5) can give 5.
  int num(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin() { return num(0, 1) == 1; }

  // The quotes are part of the returned text, because these values are pasted straight into the
  // JSON as whole members.
  std::string inst() { return pick({"\"i1\"", "\"i2\"", "\"i3\"", "\"i4\""}); }
  std::string var() { return pick({"\"v1\"", "\"v2\"", "\"v3\"", "\"lib\""}); }
  std::string track() { return pick({"\"t1\"", "\"t2\"", "\"t3\""}); }
  // The last entry is a bare number, not a string, to try a key of the wrong type.
  std::string key() { return pick({"\"a0\"", "\"a1\"", "\"a2\"", "\"a0V\"", "\"Zz\"", "5"}); }
  std::string play() { return pick({"\"on\"", "\"off\"", "{\"mask\": \"1010\"}", "{\"mask\": \"0111\"}", "null", "{\"mask\": \"1\"}"}); }
  std::string beats() { return pick({"0", "0.5", "1", "2", "null", "-1"}); }
  std::string curve() { return pick({"\"linear\"", "\"sCurve\"", "\"equalPower\"", "null", "\"wobble\""}); }
  // Doubled braces are how fmt writes a literal brace. The extra member is unknown to the lane
  // type, so undo must bring back members it does not understand as well.
  std::string lane() {
    return fmt::format(R"({{"play": {}, "gainDb": {}, "fadeOutBeats": {}, "fadeInCurve": {}, "extra": {}}})", play(),
                       pick({"-3", "0", "6"}), beats(), pick({"\"odd\"", "\"linear\"", "null"}), num(0, 3));
  }
  // The ids carry no quotes here because the format string supplies them, unlike the type and
  // params.
  std::string treatment() {
    std::string type = pick({"\"gap\"", "\"stutter\"", "\"crash_wash\"", "\"loop\"", "\"lp_sweep\""});
    std::string params = pick({"{}", "{\"bars\": 2}", "{\"beats\": 1}", "{\"repeats\": 4}"});
    return fmt::format(R"({{"id": "{}", "type": {}, "bar": {}, "params": {}}})", pick({"x", "y", "z"}), type, num(1, 6),
                       params);
  }
  // Returns the opening members without braces, so that callers can add their own. In their
  // formats the three opening braces are one literal brace followed by the placeholder.
  std::string lane_head(const char* name) {
    return fmt::format(R"("op": "{}", "variantId": {}, "trackId": {})", name, var(), track());
  }

  std::string op() {
    // There are 34 equally likely values: 0 to 32 each have a case and 33 falls to the default. A
    // new case needs a higher upper bound here, or it takes over the default's number.
    switch (num(0, 33)) {
      case 0: return fmt::format(R"({{"op": "rename_arrangement", "arrangementId": "a1", "name": "{}"}})", pick({"A", "B"}));
      case 1:
        return fmt::format(R"({{"op": "insert_instance", "instanceId": {}, "orderKey": {}, "variantId": {}, "label": {}}})",
                           inst(), key(), var(), pick({"\"L\"", "null", "\"\""}));
      case 2:
        return fmt::format(
            R"({{"op": "insert_instance", "instanceId": {}, "orderKey": "a3", "newVariant": {{"variantId": {}, "sceneId": "s1", "lengthBars": {}, "layers": {{"t1": {}}}{}}}, "extra": {{"n": 1}}}})",
            inst(), var(), num(1, 8), lane(), coin() ? ", \"inLibrary\": true" : "");
      case 3: return fmt::format(R"({{"op": "move_instance", "instanceId": {}, "orderKey": {}}})", inst(), key());
      case 4: return fmt::format(R"({{"op": "delete_instance", "instanceId": {}}})", inst());
      case 5:
        // Source and new instance come from one pool, so they can be equal, and newVariantId is
        // sent even when linked is true.
        return fmt::format(
            R"({{"op": "duplicate_instance", "sourceInstanceId": {}, "newInstanceId": {}, "orderKey": "a5", "linked": {}, "newVariantId": {}}})",
            inst(), inst(), coin() ? "true" : "false", var());
      case 6: return fmt::format(R"({{"op": "make_unique", "instanceId": {}, "newVariantId": {}}})", inst(), var());
      case 7: return fmt::format(R"({{"op": "set_instance_variant", "instanceId": {}, "variantId": {}}})", inst(), var());
      case 8: return fmt::format(R"({{"op": "set_instance_color", "instanceId": {}, "color": {}}})", inst(), pick({"\"red\"", "null"}));
      case 9:
        return fmt::format(R"({{"op": "set_instance_alt_pick", "instanceId": {}, "groupId": "g{}", "order": {}}})", inst(),
                           num(1, 2), pick({"0", "3", "null", "1024"}));
      case 10:
        return fmt::format(
            R"({{"op": "put_variant", "variant": {{"id": {}, "sceneId": "s2", "lengthBars": {}, "newLayers": "on", "layers": {{"t2": {}}}, "note": 1}}}})",
            var(), num(1, 8), lane());
      case 11: return fmt::format(R"({{"op": "delete_variant", "variantId": {}}})", var());
      case 12: return fmt::format(R"({{"op": "rename_variant", "variantId": {}, "name": {}}})", var(), pick({"\"N\"", "null", "\"\""}));
      case 13: return fmt::format(R"({{"op": "set_variant_new_layers", "variantId": {}, "newLayers": "off"}})", var());
      case 14:
        // A missing name, a given name and a null name are three different requests, so each one
        // is tried.
        return fmt::format(R"({{"op": "save_variant_to_library", "variantId": {}{}}})", var(),
                           pick({"", ", \"name\": \"S\"", ", \"name\": null"}));
      case 15: return fmt::format(R"({{"op": "remove_variant_from_library", "variantId": {}}})", var());
      case 16: return fmt::format(R"({{"op": "set_variant_length", "variantId": {}, "lengthBars": {}}})", var(), num(1, 9));
      case 17: return fmt::format(R"({{{}, "play": {}}})", lane_head("set_layer_play"), play());
      case 18:
        return fmt::format(R"({{{}, "fadeInBeats": {}, "fadeOutCurve": {}}})", lane_head("set_layer_fade"), beats(), curve());
      case 19: return fmt::format(R"({{{}, "gainDb": {}}})", lane_head("set_layer_gain"), pick({"-30", "0", "3", "null"}));
      case 20:
        // The second point is at beat 0 and the first at 1 to 4, so the points arrive out of
        // order.
        return fmt::format(R"({{{}, "points": [{{"beat": {}, "db": 1}}, {{"beat": 0, "db": -2}}]}})",
                           lane_head("set_layer_gain_envelope"), num(1, 4));
      case 21: return fmt::format(R"({{{}}})", lane_head("clear_layer"));
      case 22: return fmt::format(R"({{{}, "lane": {}}})", lane_head("put_layer"), coin() ? lane() : "null");
      // The first split is 3 to 6 and the second is 2, so this list also arrives in descending
      // order.
      case 23: return fmt::format(R"({{{}, "splits": [{}, 2]}})", lane_head("set_layer_splits"), num(3, 6));
      case 24:
        // The random member name can be 3, which then appears twice in the same object.
        return fmt::format(R"({{{}, "subBar": {{"play": {{"{}": "10", "3": "0110"}}, "splits": [{{"bar": 2, "atBeats": 0.5}}]}}}})",
                           lane_head("set_layer_sub_bar"), num(1, 9));
      case 25:
        return fmt::format(R"({{{}, "phase": {}{}}})", lane_head("set_layer_phase"), pick({"\"host\"", "\"run\"", "null"}),
                           pick({"", ", \"offsetBeats\": 1", ", \"segments\": [{\"fromBar\": 2, \"offsetBeats\": 1}]"}));
      case 26:
        return fmt::format(R"({{{}, "bar": {}, "atBeats": {}, "fadeInBeats": {}, "fadeOutCurve": {}}})", lane_head("set_clip_fade"),
                           num(1, 5), pick({"0", "0.5"}), beats(), curve());
      case 27:
        return fmt::format(R"({{{}, "bar": {}, "atBeats": 0, "gainDb": {}}})", lane_head("set_clip_gain"), num(1, 5),
                           pick({"-3", "null", "40"}));
      case 28: return fmt::format(R"({{{}, "treatment": {}}})", lane_head("set_treatment"), treatment());
      case 29: return fmt::format(R"({{{}, "treatmentId": "{}"}})", lane_head("clear_treatment"), pick({"x", "y", "tr1"}));
      case 30:
        return fmt::format(R"({{"op": "{}", "trackId": {}, "{}": {}}})", coin() ? "set_track_mute" : "set_track_solo", track(),
                           "muted", coin() ? "true" : "false");
      case 31:
        return fmt::format(R"({{"op": "set_scene_gain", "sceneId": "s{}", "gain": {}}})", num(1, 2),
                           pick({"null", "{\"gainDb\": -3.25, \"source\": \"u\"}", "{\"gainDb\": 1, \"source\": \"a\", \"match\": {}}"}));
      case 32:
        // Two ops share this number, so each comes up half as often as an op with a case of its
        // own.
        return coin() ? fmt::format(R"({{"op": "set_scene_order", "order": {}}})", pick({"[\"s2\", \"s1\"]", "null", "[]"}))
                      : fmt::format(R"({{"op": "set_track_order", "sceneId": "s1", "order": {}}})", pick({"[\"t2\"]", "null"}));
      default: return fmt::format(R"({{"op": "set_pickup_bars", "pickupBars": {}}})", num(0, 3));
    }
  }

 private:
  // Every draw advances this one generator, so adding or removing a draw anywhere changes all
  // later ops of the walk.
  std::mt19937 rng_;
};

// Each step applies a random batch to the current document, applies the returned inverse to the
// result, and compares that with the document before the batch. The walk then moves on to the
// changed document, so later batches meet states that earlier ones built up.
TEST(UndoProperty, InverseRestoresTheCanonicalText) {
  auto env = test_env();
  size_t applied = 0, dropped = 0;
  for (uint32_t walk = 0; walk < 120; ++walk) {
    // The seeds are fixed, 1 for walk 0 and 7920 for walk 1, so the walk number in a failure
    // message is enough to repeat it.
    OpGen gen(walk * 7919 + 1);
    J doc = parse_j(kBaseDoc);
    // Every third walk, starting with walk 0, runs without an environment, so 40 of the 120 cover
    // the null case.
    const ops::Env* e = walk % 3 == 0 ? nullptr : &env;
    for (int step = 0; step < 25; ++step) {
      std::string batch = "[";
      int n = gen.num(1, 5);
      for (int i = 0; i < n; ++i) batch += (i ? "," : "") + gen.op();
      batch += "]";
      auto ops_list = parse_ops(batch);
      // The result carries its own document. The one passed in must stay unchanged, because it is
      // what the undone text is compared with below.
      auto r = ops::apply_ops(&doc, ops_list, e);
      ASSERT_TRUE(r) << r.error() << "\n" << batch;
      applied += r->applied.size();
      dropped += r->dropped.size();
      ASSERT_TRUE(r->doc) << batch;
      // The inverse runs with the same environment as the batch, so both directions are judged
      // under the same conditions.
      auto back = ops::apply_ops(&*r->doc, r->inverse, e);
      ASSERT_TRUE(back) << back.error();
      // Dropped ops should leave no trace: the inverse has to restore the text whether a batch was
      // applied in full, in part or not at all.
      ASSERT_EQ(canon(back->doc), canon(doc)) << "walk " << walk << " step " << step << "\nbatch " << batch
                                              << "\ninverse " << text_of(r->inverse);
      // The walk goes on from valid documents only: ops such as put_variant
      // may leave a variant unplaced outside the library, which the ops
      // collect as garbage, so undo across such a state is not lossless.
      if (ops::validate_doc(&*r->doc).empty()) doc = *r->doc;
    }
  }
  // The walks must exercise both outcomes, or they prove little.
  EXPECT_GT(applied, 3000u);
  // 120 walks of 25 steps with 1 to 5 ops each generate between 3000 and 15000 ops. Changing the
  // pools or the mix of valid and bad values shifts both counts, so these limits may need another
  // look after such a change.
  EXPECT_GT(dropped, 1000u);
}

}  // namespace
