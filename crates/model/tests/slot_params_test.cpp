/*
 * Exercises SlotParams from JSON text to a changed slot. Text is parsed and decoded under the base
 * pointer "/params", which settles shape, number ranges and list sizes with no slot in sight.
 * validate_for then holds the result against one slot kind, and swap_into writes the fields into a
 * slot and returns the old values as another SlotParams. That order matters: decoding can't tell
 * whether a field belongs to a slot, so the swap cases validate first. Values set directly in code
 * skip decoding, so check_ranges is tested apart.
 */
#include <gtest/gtest.h>

#include <string>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/document/slot_params.hpp"
#include "qor_package/canon.hpp"

namespace slot_params_test {

using namespace qor_model::slot_params;
namespace types = qor_model::types;

namespace {

// A parse failure is recorded without stopping the test, and a default Value is handed on so the
// caller still has something to decode.
qor_json::Value json(std::string_view text) {
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : qor_json::Value();
}

// The parsed Value is a temporary that ends with this call, so a SlotParams used afterwards must
// own its data. The "/params" base is what the expected pointers start with.
qor_model::de::De<SlotParams> decode(std::string_view text) { return de_slot_params(json(text), "/params"); }

// The two onsets and two velocities matter to the validation cases: a list sent alone is paired
// with the stored other list, so three new onsets fail against these two velocities.
types::SlotKind ducker() {
  types::Ducker d;
  d.amount = 0.2;
  d.onsets_ticks = {0, 480};
  d.onset_velocities = {0.5, 0.9};
  return d;
}
types::SlotKind motion() { return types::Motion{}; }
types::SlotKind external() { return types::External{}; }
types::SlotKind sampler() { return types::Sampler{}; }
types::SlotKind fx(types::TracktionFx kind) { return types::Tracktion::fresh(kind); }

// The result is dereferenced unchecked, so this is only for values that have a compact form.
std::string canon(const qor_json::Value& v) { return *qor_package::canon::compact(v); }

}  // namespace

TEST(SlotParamsDecode, Refusals) {
  struct Case {
    const char* text;
    const char* path;
    const char* message;
  };
  // Pointers reach down to the offending element: [1,-1] fails at /params/onsetsTicks/1. Limits
  // are probed one step past the edge, as with 4294967296 where 2^32 - 1 is the largest tick
  // count. The long lower bound for baseHz is the smallest positive normal double printed in full,
  // which is how a range that excludes 0 appears in the message. The value 0.1 is refused because
  // no f32 equals that double, while 0 and 0.5 convert exactly.
  const Case cases[] = {
      {"[]", "/params", "expected an object"},
      {"{}", "/params", "set at least one field"},
      {R"({"x":1})", "/params/x", "unknown field"},
      {R"({"amount":1.5})", "/params/amount", "1.5 is outside [0, 1]"},
      {R"({"amount":"1"})", "/params/amount", "expected a number"},
      {R"({"preset":"soft"})", "/params/preset", R"(expected one of ["subtle", "classic", "hard"])"},
      {R"({"preset":1})", "/params/preset", "expected a string"},
      {R"({"onsetsTicks":{}})", "/params/onsetsTicks", "expected an array"},
      {R"({"onsetsTicks":[1,-1]})", "/params/onsetsTicks/1", "expected a non-negative integer"},
      {R"({"onsetVelocities":[0.5,2]})", "/params/onsetVelocities/1", "2 is outside [0, 1]"},
      {R"({"duckLengthTicks":4294967296})", "/params/duckLengthTicks", "4294967296 is outside [0, 4294967295]"},
      {R"({"rateTicks":0})", "/params/rateTicks", "0 is outside [1, 4294967295]"},
      {R"({"patternTicks":[1,0]})", "/params/patternTicks/1", "0 is outside [1, 4294967295]"},
      {R"({"baseHz":0})", "/params/baseHz",
       "0 is outside [0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000022250738585"
       "072014, 1000000]"},
      {R"({"depthOct":65})", "/params/depthOct", "65 is outside [0, 64]"},
      {R"({"sweepCurve":"log"})", "/params/sweepCurve", R"(expected one of ["lin", "exp"])"},
      {R"({"values":[0.1]})", "/params/values/0", "expected an f32 value"},
      {R"({"values":[0,0,0,0,0,0,0,0,0,0,0,0,0]})", "/params/values", "at most 12 params, this has 13"},
      {R"({"settings":[]})", "/params/settings", "expected an object"},
      {R"({"settings":{"a":1,"b":1,"c":1,"d":1,"e":1}})", "/params/settings", "at most 4 settings, this has 5"},
      {R"({"settings":{"a":"x"}})", "/params/settings/a", "expected a number or a boolean"},
      {R"({"dry":0.3})", "/params/dry", "expected an f32 in [0, 1]"},
      {R"({"wet":1.5})", "/params/wet", "expected an f32 in [0, 1]"},
      {R"({"amount":2,"x":1})", "/params/amount", "2 is outside [0, 1]"},  // fields before unknown keys
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    // ASSERT rather than EXPECT, because reading r.error() below is only valid when decoding
    // failed.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // One leading 0 plus 65536 repeats of ",0" gives 65537 entries, one over the limit. The error
  // sits on the list itself, not on an element.
  std::string many = R"({"onsetsTicks":[0)";
  for (int i = 0; i < 65536; ++i) many += ",0";
  many += "]}";
  auto r = decode(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), qor_model::de::DeErr::at("/params/onsetsTicks", "at most 65536 entries, this has 65537"));
}

TEST(SlotParamsDecode, RoundTripThroughItsValue) {
  // These texts must already be in the written form, since they are compared as strings: no
  // spaces, keys in byte order (onsetVelocities before onsetsTicks, as 'V' sorts before 's'), and
  // numbers that an f32 field can hold exactly.
  const char* texts[] = {
      R"({"amount":0.3,"duckLengthTicks":120,"onsetVelocities":[0.5,1],"onsetsTicks":[0,480],"preset":"hard"})",
      R"({"baseHz":440,"filter":"bp","mode":"sweep","patternTicks":[1,2],"rateTicks":96,"shape":"random","sweepCurve":"exp","target":"pan"})",
      R"({"settings":{"length":200},"values":[0.5,-6]})",
      R"({"dry":0.5,"wet":0.25})",
  };
  for (const char* t : texts) {
    auto p = decode(t);
    ASSERT_TRUE(p) << t << ": " << p.error().message;
    EXPECT_EQ(canon(p->to_value()), t);
    // Decoding the written value again checks equality of the structs, which would catch a field
    // that the text comparison alone can't show as misread.
    auto back = de_slot_params(p->to_value(), "/params");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *p);
  }
  auto neg = decode(R"({"dry":-0.0})");
  ASSERT_TRUE(neg);
  // The sign bit is inspected because -0.0 == 0.0 is true, so an equality check would pass even if
  // the negative zero were kept.
  EXPECT_FALSE(std::signbit(*neg->dry));
  // This is the f32 nearest 0.3 widened to a double. It must come back with the same digits, not
  // shortened to 0.3, which the decoder would refuse.
  auto f = decode(R"({"values":[0.30000001192092896]})");
  ASSERT_TRUE(f);
  EXPECT_EQ(canon(f->to_value()), R"({"values":[0.30000001192092896]})");
  // The input names wet first, yet amount is listed first: the order of fields() doesn't follow
  // the input.
  EXPECT_EQ(decode(R"({"wet":1,"amount":0.5})")->fields(), (std::vector<std::string_view>{"amount", "wet"}));
}

TEST(SlotParamsValidate, AgainstTheSlotKind) {
  struct Case {
    const char* name;
    types::SlotKind slot;
    const char* params;
    const char* pointer;  // nullptr: accepted
    // With a pointer set, nullptr here means that only the pointer is compared, as in the "delay
    // length 0" row.
    const char* why;
  };
  // In the tie rows two onsets share tick 480. Velocities 0.4 then 0.9 rise within the tie and
  // pass; 0.9 then 0.4 fall and are reported at onset 2. Sending only [0.9,0.5] passes because the
  // stored onsets 0 and 480 differ, so no tie has to be ordered. A settings object replaces the
  // whole set, so {} suits reverb but leaves chorus without depthMs.
  const Case cases[] = {
      {"ducker amount", ducker(), R"({"amount":0.3})", nullptr, nullptr},
      {"external dry", external(), R"({"dry":0.5})", nullptr, nullptr},
      {"external amount", external(), R"({"amount":0.5})", "/params/amount",
       "not a field of an external slot (its parameters are its state: plugin.setStateRef)"},
      {"ducker dry", ducker(), R"({"dry":0.5})", "/params/dry", "not a field of this slot (dry and wet are an external slot's)"},
      {"sampler amount", sampler(), R"({"amount":0.5})", "/slotId", "a sampler: its parameters are its zones (sampler.setZones)"},
      {"sampler settings", sampler(), R"({"settings":{}})", "/params/settings", "not a field of a ducker or a motion slot"},
      {"ducker values", ducker(), R"({"values":[]})", "/params/values", "not a field of a ducker or a motion slot"},
      {"ducker motion field", ducker(), R"({"amount":0.1,"rateTicks":4})", "/params/rateTicks", "not a field of a ducker slot"},
      {"motion ducker field", motion(), R"({"preset":"hard"})", "/params/preset", "not a field of a motion slot"},
      {"reverb amount", fx(types::TracktionFx::Reverb), R"({"amount":0.5})", "/params/amount", "not a field of a tracktion slot"},
      {"reverb six values", fx(types::TracktionFx::Reverb), R"({"values":[0.5,0.5,0.5,0.5,1,0]})", nullptr, nullptr},
      {"reverb five values", fx(types::TracktionFx::Reverb), R"({"values":[0.5,0.5,0.5,0.5,1]})", "/params/values",
       "reverb has 6 params, this has 5"},
      {"reverb seven values", fx(types::TracktionFx::Reverb), R"({"values":[0.5,0.5,0.5,0.5,1,0,0]})", "/params/values",
       "reverb has 6 params, this has 7"},
      {"reverb out of range", fx(types::TracktionFx::Reverb), R"({"values":[2,0.5,0.5,0.5,1,0]})", "/params/values/0",
       "2 is outside Room Size's range [0, 1]"},
      {"reverb empty settings", fx(types::TracktionFx::Reverb), R"({"settings":{}})", nullptr, nullptr},
      {"chorus empty settings", fx(types::TracktionFx::Chorus), R"({"settings":{}})", "/params/settings/depthMs", "missing field"},
      {"delay length 0", fx(types::TracktionFx::Delay), R"({"settings":{"length":0}})", "/params/settings/length", nullptr},
      {"delay length 1.5", fx(types::TracktionFx::Delay), R"({"settings":{"length":1.5}})", "/params/settings/length",
       "expected an i32 integer"},
      {"ducker tie in order", ducker(), R"({"onsetsTicks":[0,480,480],"onsetVelocities":[0.5,0.4,0.9]})", nullptr, nullptr},
      {"ducker tie out of order", ducker(), R"({"onsetsTicks":[0,480,480],"onsetVelocities":[0.5,0.9,0.4]})",
       "/params/onsetsTicks/2", "onsets are ascending (ties by velocity)"},
      {"ducker velocity count", ducker(), R"({"onsetsTicks":[0,480,480],"onsetVelocities":[0.5,0.9]})",
       "/params/onsetVelocities", "empty, or one velocity per onset"},
      {"ducker onsets against stored velocities", ducker(), R"({"onsetsTicks":[0,1,2]})", "/params/onsetsTicks",
       "empty, or one velocity per onset"},
      {"ducker velocities against stored onsets", ducker(), R"({"onsetVelocities":[0.9,0.5]})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto p = decode(c.params);
    // Each row must decode first, so a refusal below comes from the slot kind or its stored values
    // and not from the JSON.
    ASSERT_TRUE(p) << c.name << ": " << p.error().message;
    auto r = p->validate_for(c.slot);
    if (!c.pointer) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      // An accepted row has no error to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    const auto* e = r.error().as<qor_model::error::InvalidParams>();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->pointer, c.pointer) << c.name;
    if (c.why) {
      EXPECT_EQ(e->why, c.why) << c.name;
    }
  }
  // Stored onsets that descend are reported at the velocities the params carry.
  types::Ducker d;
  // Two velocities match two onsets, so the count check passes and the order check finds 5 after
  // 10 at index 1. The params hold no onsets to point at.
  d.onsets_ticks = {10, 5};
  auto p = decode(R"({"onsetVelocities":[0.1,0.2]})");
  auto r = p->validate_for(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<qor_model::error::InvalidParams>()->pointer, "/params/onsetVelocities/1");
}

TEST(SlotParamsValidate, RangesOfSetsBuiltInCode) {
  SlotParams p;
  // The second entry is 2^32, one above the maximum. Here the index is given in the text and the
  // pointer stops at the list, unlike the decoder's /params/patternTicks/1.
  p.pattern_ticks = std::vector<std::uint64_t>{1, 4294967296ull};
  EXPECT_EQ(p.check_ranges().error().text(),
            R"(INVALID_PARAMS {"pointer":"/params/patternTicks","why":"entry 1 is outside [1, 4294967295]"})");
  SlotParams q;
  q.base_hz = 0;
  EXPECT_EQ(q.check_ranges().error().text(), R"(INVALID_PARAMS {"pointer":"/params/baseHz","why":"outside (0, 1e6]"})");
  // An empty set is refused by validate_for too, so code that builds params without the decoder
  // meets the same rule.
  SlotParams none;
  EXPECT_EQ(none.validate_for(ducker()).error().text(),
            R"(INVALID_PARAMS {"pointer":"/params","why":"set at least one field"})");
}

TEST(SlotParamsSwap, InverseRestoresTheSlot) {
  struct Case {
    const char* name;
    types::SlotKind slot;
    const char* params;
  };
  const Case cases[] = {
      {"ducker", ducker(), R"({"amount":0.8,"onsetsTicks":[1,2],"preset":"classic","duckLengthTicks":7})"},
      {"motion", motion(), R"({"baseHz":220,"patternTicks":[3],"rateTicks":12,"shape":"saw","sweepCurve":"exp"})"},
      {"delay", fx(types::TracktionFx::Delay), R"({"settings":{"length":300},"values":[-3,0.5]})"},
      {"external", external(), R"({"dry":0.5,"wet":0})"},
  };
  for (const auto& c : cases) {
    auto p = decode(c.params);
    ASSERT_TRUE(p) << c.name;
    ASSERT_TRUE(p->validate_for(c.slot)) << c.name;
    // The swap works on a copy, leaving c.slot as the reference for the comparisons before and
    // after the undo.
    types::SlotKind slot = c.slot;
    SlotParams inverse = p->swap_into(slot);
    // Without this check, a swap that did nothing would still pass the restore test below.
    EXPECT_NE(slot, c.slot) << c.name;
    EXPECT_EQ(inverse.fields(), p->fields()) << c.name;
    // The inverse has to be valid for the changed slot, since that is the slot it will be applied
    // to.
    ASSERT_TRUE(inverse.validate_for(slot)) << c.name;
    inverse.swap_into(slot);
    EXPECT_EQ(slot, c.slot) << c.name;
  }
  auto p = decode(R"({"amount":0.8})");
  types::SlotKind slot = ducker();
  EXPECT_EQ(canon(p->swap_into(slot).to_value()), R"({"amount":0.2})");
  // None of these params apply to a sampler, so the swap hands back an empty set. This is called
  // without validation, which would have refused it.
  types::SlotKind s = sampler();
  EXPECT_TRUE(p->swap_into(s).fields().empty());
  // A delay's previous settings come back as its whole settings object.
  types::SlotKind delay = fx(types::TracktionFx::Delay);
  auto inv = decode(R"({"settings":{"length":300}})")->swap_into(delay);
  // 150 is the length of a fresh delay, displaced by the 300 swapped in.
  EXPECT_EQ(canon(inv.to_value()), R"({"settings":{"length":150}})");
}

TEST(VolumeAutomation, NormaliseDb) {
  // Out-of-range levels are clamped to [-80, 6], negative zero loses its sign, and the result is
  // rounded to f32, so 0.1 becomes 0.10000000149011612.
  EXPECT_EQ(types::volume_automation::normalise_db(-100), -80);
  EXPECT_EQ(types::volume_automation::normalise_db(7), 6);
  EXPECT_FALSE(std::signbit(types::volume_automation::normalise_db(-0.0)));
  EXPECT_EQ(types::volume_automation::normalise_db(0.1), 0.10000000149011612);
}

}  // namespace slot_params_test
