// The one-instrument rule of a track's chain and the fader law of the slot
// parameters, on role lists and numbers alone (no instrument can be put on
// a chain over the wire while the machine's scan is not loaded).
#include <gtest/gtest.h>

#include "qor_engine_core/plugins/slots.hpp"
#include "qor_json/write.hpp"

namespace slots_unit {

namespace slots = qor_engine_core::slots;
namespace types = qor_model::types;
using R = slots::Role;
using qor_model::uuid::Uuid;

types::SlotPtr slot(std::uint64_t n, types::SlotKind kind) {
  return std::make_shared<const types::Slot>(types::Slot{Uuid(1, n), true, std::move(kind)});
}

TEST(SlotsRule, ViolationsCountInstrumentsPastTheHeadAndSamplersOnlyBesideAnInstrument) {
  struct Row {
    std::vector<R> roles;
    std::size_t count;
  };
  const Row rows[] = {
      {{}, 0},
      {{R::Instrument, R::Effect, R::Effect}, 0},
      {{R::Effect, R::Instrument}, 1},
      {{R::Effect, R::Effect, R::Sampler}, 0},      // no instrument: the sampler does not count
      {{R::Instrument, R::Sampler}, 1},             // beside an instrument it does
      {{R::Sampler, R::Effect, R::Instrument}, 1},  // the head never counts
      {{R::Effect, R::Instrument, R::Sampler, R::Instrument}, 3},
  };
  for (const Row& r : rows) EXPECT_EQ(slots::violations(r.roles), r.count) << r.roles.size();
}

TEST(SlotsRule, AnEditThatMakesTheChainWorseIsRefusedWithWhy) {
  const Uuid track(2, 7);
  const types::Chain effects{slot(1, types::Ducker{}), slot(2, types::Motion{})};
  const types::Chain sampler{slot(3, types::Sampler{}), slot(4, types::Ducker{})};
  // An instrument first is allowed; second it is not.
  EXPECT_FALSE(slots::rule_in(track, effects, {R::Instrument, R::Effect, R::Effect}));
  const auto second = slots::rule_in(track, effects, {R::Effect, R::Instrument, R::Effect});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message,
            "A track holds one instrument, as its first plugin: an instrument can only be a track's first plugin");
  EXPECT_EQ(
      qor_json::compact(*second->data),
      R"({"details":{"index":null,"name":null,"reason":"instrumentNotFirst","trackId":"00000000-0000-0002-0000-000000000007"},"errorCode":"INSTRUMENT_CONFLICT"})");
  // An instrument put before a sampler makes the sampler count: a second instrument, named.
  const auto two = slots::rule_in(track, sampler, {R::Instrument, R::Sampler, R::Effect});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->message, "A track holds one instrument, as its first plugin: the track already has an instrument");
  EXPECT_EQ(
      qor_json::compact(*two->data),
      R"({"details":{"index":0,"name":"Sampler","reason":"secondInstrument","trackId":"00000000-0000-0002-0000-000000000007"},"errorCode":"INSTRUMENT_CONFLICT"})");
  // A chain already breaking the rule takes an edit that makes it no worse.
  EXPECT_FALSE(slots::rule_in(track, sampler, {R::Sampler, R::Effect, R::Effect}));
}

TEST(SlotsRule, TheFaderLawItsInverseAndTheSixDecimalRounding) {
  EXPECT_EQ(slots::fader_of(-100), 0.0f);
  EXPECT_EQ(slots::fader_of(6), 1.0f);
  EXPECT_FLOAT_EQ(slots::fader_of(0), 0.74081822f);
  EXPECT_EQ(slots::db_of(0), -100.0);
  EXPECT_EQ(slots::db_of(1), 6.0);
  // The unity fader value comes back from its dB to six decimals.
  EXPECT_EQ(slots::fader_of(slots::exact(slots::db_of(slots::fader_of(0)))), slots::fader_of(0));
  EXPECT_EQ(slots::exact(-0.0000001), 0.0);
  EXPECT_EQ(slots::exact(2.0000005), 2.000001);
  EXPECT_EQ(slots::exact(1e12 + 0.5), 1e12 + 0.5);
}

}  // namespace slots_unit
