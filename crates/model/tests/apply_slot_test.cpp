/*
 * Runs slot, sampler, plugin-state and strip commands on one track chain and one bus chain, and
 * checks the resulting chains, inverses, scopes and exact refusal texts. with_chain builds the
 * project, with_blobs supplies a Harness that knows two blobs, and track_chain with chain_ids
 * reads the result back. Accepted commands usually go through round_trip as well, so that their
 * undo is covered. Ids decide many cases: 10 is the track, 11 its clip, 20 the bus and 21 the bus
 * effect, and the chains given by the tests use other numbers.
 */
#include <gtest/gtest.h>

#include "apply2_fixture.hpp"

namespace apply_slot_test {

// GCC 12 misreads the clean-up paths of case tables whose records hold
// shared pointers as reads of uninitialised counts.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

using namespace apply2_fixture;
namespace command = qor_model::command;

namespace {

const std::string kSamplerRule = "a sampler is an instrument: only chain[0] of a track";

std::string nf(std::string_view kind, const Uuid& u) {
  return R"(NOT_FOUND {"id":")" + u.str() + R"(","kind":")" + std::string(kind) + R"("})";
}

std::string params_err(std::string_view pointer, std::string_view why) {
  return R"(INVALID_PARAMS {"pointer":")" + std::string(pointer) + R"(","why":")" + std::string(why) + R"("})";
}

// Scene 1 holds track 10 (clip 11) with the chain given, and bus 20 with a
// built-in effect 21.
types::ProjectPtr with_chain(types::Chain chain) {
  // The chain's slots must not use the ids 1, 10, 11, 20 or 21, which are taken by the records
  // built here.
  auto t = track(id(10), id(11));
  t.chain = std::move(chain);
  auto s = scene(id(1));
  s.tracks.push_back(share(std::move(t)));
  s.buses.push_back(share(bus(id(20), {builtin(id(21))})));
  return project({std::move(s)});
}

// The reference points into records that p owns, so the project has to outlive it.
const types::Chain& track_chain(const types::ProjectPtr& p) { return p->decks[0]->scenes[0]->tracks[0]->chain; }

std::vector<Uuid> chain_ids(const types::Chain& c) {
  std::vector<Uuid> out;
  for (const auto& s : c) out.push_back(s->id);
  return out;
}

// Audio blob a and plugin-state blob c are the only known ones; the tests use e and f for blobs
// that must be reported missing.
Harness with_blobs() {
  Harness h;
  h.known.insert(blob("audio", 'a', "wav").str());
  h.known.insert(blob("plugin-state", 'c', "bin").str());
  return h;
}

}  // namespace

// A sampler may stand only at place 0 of a track, which rules out two kinds of insert: a sampler
// elsewhere or on a bus, and anything put in front of a sampler that is already there. An index
// equal to the chain's length appends, so 2 is accepted for the two slots and 3 is not. Slot ids
// are checked against the whole project, here the bus effect 21 and the clip 11.
TEST(SlotApply, InsertKeepsTheSamplerFirstInATrackAndOutOfBuses) {
  const auto p = with_chain({sampler(id(30), {zone('a', 0, 9)}), builtin(id(31))});
  struct Case {
    command::SlotInsert c;
    std::string result;
  } cases[] = {
      {{id(10), 0, builtin(id(40))}, params_err("/slot", kSamplerRule)},  // would push the sampler to 1
      {{id(10), 1, builtin(id(40))}, "ok"},
      {{id(10), 2, external(id(40), blob("plugin-state", 'c', "bin"))}, "ok"},
      {{id(10), 0, sampler(id(40), {zone('a', 0, 9)})}, params_err("/slot", kSamplerRule)},
      {{id(20), 0, sampler(id(40), {zone('a', 0, 9)})}, params_err("/slot", kSamplerRule)},
      {{id(20), 1, ducker(id(40))}, "ok"},
      {{id(10), 3, builtin(id(40))}, params_err("/index", "3 > 2 slots")},
      {{id(99), 0, builtin(id(40))}, nf("owner", id(99))},
      {{id(1), 0, builtin(id(40))}, nf("owner", id(1))},  // a scene owns no chain
      {{id(10), 1, builtin(id(21))}, R"(ID_IN_USE {"id":")" + id(21).str() + R"("})"},
      {{id(10), 1, builtin(id(11))}, R"(ID_IN_USE {"id":")" + id(11).str() + R"("})"},
      {{id(10), 1, external(id(40), blob("plugin-state", 'e', "bin"))},
       R"(BLOB_MISSING {"ref":")" + blob("plugin-state", 'e', "bin").str() + R"("})"},
  };
  for (const auto mode : kModes) {
    Harness h = with_blobs();
    h.mode = mode;
    for (const auto& c : cases) {
      const auto done = h.one(p, c.c);
      ASSERT_EQ(outcome(done), c.result) << "at " << c.c.index;
      if (!done) continue;
      EXPECT_EQ(done->scope, std::vector<std::string>{"slot:" + id(40).str()});
      // The inverse names the slot only by its id, so it holds no index. Each accepted case
      // inserts slot 40, which is why one expected text serves them all.
      EXPECT_EQ(inverse_text(*done), R"([{"command":"slot.remove","params":{"slotId":")" + id(40).str() + R"("}}])");
      h.round_trip(p, c.c);
    }
  }
}

// 31 slots plus one reach the limit of 32, and the next insert is refused with the count it would
// have made, 33. The second insert has to start from full->project, since p still has 31 slots.
TEST(SlotApply, AChainHoldsAtMost32Slots) {
  types::Chain chain;
  for (std::uint64_t i = 0; i < 31; ++i) chain.push_back(builtin(id(100 + i)));
  const auto p = with_chain(chain);
  Harness h;
  const auto full = h.one(p, command::SlotInsert{id(10), 31, builtin(id(200))});
  ASSERT_TRUE(full) << outcome(full);
  EXPECT_EQ(track_chain(full->project).size(), 32u);
  EXPECT_EQ(outcome(h.one(full->project, command::SlotInsert{id(10), 0, builtin(id(201))})),
            R"(MODEL_LIMIT_EXCEEDED {"count":33,"kind":"slots","limit":32})");
}

// The index is the slot's final place, counted with the slot taken out: moving 31 to 3 leaves 30,
// 32, 33 and puts 31 behind them. The highest index is therefore 3 for four slots, where an insert
// could still use 4. The sampler can neither leave place 0 nor be pushed from it by another slot.
TEST(SlotApply, MoveStaysInsideTheChainAndKeepsTheSamplerFirst) {
  const auto p = with_chain({sampler(id(30), {zone('a', 0, 9)}), builtin(id(31)), builtin(id(32)), builtin(id(33))});
  struct Case {
    command::SlotMove c;
    std::string result;
    std::vector<std::uint64_t> order;
  } cases[] = {
      {{id(31), 3}, "ok", {30, 32, 33, 31}},  // n - 1 is the last place
      {{id(33), 1}, "ok", {30, 33, 31, 32}},
      {{id(31), 1}, "ok", {30, 31, 32, 33}},
      {{id(31), 4}, params_err("/index", "4 >= 4 slots"), {}},
      {{id(30), 1}, params_err("/index", kSamplerRule), {}},
      {{id(32), 0}, params_err("/index", kSamplerRule), {}},
      {{id(99), 0}, nf("slot", id(99)), {}},
  };
  for (const auto mode : kModes) {
    // This Harness knows no blobs, though the sampler's zone refers to one. The moves are accepted
    // all the same, so a move does not ask for blobs already in the project.
    Harness h;
    h.mode = mode;
    for (const auto& c : cases) {
      const auto done = h.one(p, c.c);
      ASSERT_EQ(outcome(done), c.result);
      if (!done) continue;
      std::vector<Uuid> want;
      for (auto n : c.order) want.push_back(id(n));
      EXPECT_EQ(chain_ids(track_chain(done->project)), want);
      // A move to the place the slot already has, 31 to 1, is accepted and reports the position
      // like any other move.
      EXPECT_EQ(done->scope, std::vector<std::string>{"slot:" + c.c.slot_id.str() + ":position"});
      h.round_trip(p, c.c);
    }
  }
}

TEST(SlotApply, RemoveEnableAndParamsUndoExactly) {
  const auto p = with_chain({builtin(id(30)), ducker(id(31)), builtin(id(32))});
  for (const auto mode : kModes) {
    Harness h;
    h.mode = mode;
    const auto removed = h.round_trip(p, command::SlotRemove{id(31)});
    ASSERT_EQ(removed.inverse.size(), 1u);
    const auto* back = removed.inverse[0].as<command::SlotInsert>();
    // The inverse has to name the owner as well as the index, because a removed slot can no longer
    // be looked up to find its chain.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->owner, id(10));
    EXPECT_EQ(back->index, 1u);
    EXPECT_EQ(outcome(h.one(p, command::SlotRemove{id(10)})), nf("slot", id(10)));

    // Bus slots are slots too.
    h.round_trip(p, command::SlotRemove{id(21)});

    // Writing the value the slot has still yields its inverse.
    const auto same = h.round_trip(p, command::SlotSetEnabled{id(31), true});
    EXPECT_EQ(inverse_text(same), R"([{"command":"slot.setEnabled","params":{"enabled":true,"slotId":")" +
                                       id(31).str() + R"("}}])");
    const auto off = h.round_trip(p, command::SlotSetEnabled{id(31), false});
    EXPECT_EQ(off.scope, std::vector<std::string>{"slot:" + id(31).str() + ":enabled"});
    // Only the path to the slot is copied: its neighbours, the bus and the
    // other deck stay the input's records.
    const auto& before = *p->decks[0]->scenes[0];
    const auto& after = *off.project->decks[0]->scenes[0];
    // These compare the pointers and not the contents: unequal means the record on the path was
    // copied, equal means both projects share one record. A change that copies more than the path
    // fails here even if all values stay right.
    EXPECT_NE(after.tracks[0], before.tracks[0]);
    EXPECT_EQ(after.tracks[0]->chain[0], before.tracks[0]->chain[0]);
    EXPECT_EQ(after.tracks[0]->clip, before.tracks[0]->clip);
    EXPECT_EQ(after.buses[0], before.buses[0]);
    EXPECT_EQ(off.project->decks[1], p->decks[1]);
    EXPECT_TRUE(p->decks[0]->scenes[0]->tracks[0]->chain[1]->enabled);  // the input is untouched
    EXPECT_EQ(outcome(h.one(p, command::SlotSetEnabled{id(9), false})), nf("slot", id(9)));

    // Only amount and duck_length_ticks are set. The inverse must carry the old values of these
    // two, 0.0 and 0, and leave the other fields unset, as preset shows; otherwise an undo would
    // also write parameters the command did not touch.
    qor_model::slot_params::SlotParams amount;
    amount.amount = 0.5;
    amount.duck_length_ticks = 960;
    const auto params = h.round_trip(p, command::SlotSetParams{id(31), amount});
    const auto* prev = params.inverse.at(0).as<command::SlotSetParams>();
    ASSERT_NE(prev, nullptr);
    EXPECT_EQ(prev->params.amount, 0.0);
    EXPECT_EQ(prev->params.duck_length_ticks, 0u);
    EXPECT_FALSE(prev->params.preset.has_value());
    EXPECT_EQ(params.scope, (std::vector<std::string>{"slot:" + id(31).str() + ":amount",
                                                      "slot:" + id(31).str() + ":duckLengthTicks"}));

    // The parameter set's own check against the slot decides, word for word.
    const auto refused = h.one(p, command::SlotSetParams{id(30), amount});
    ASSERT_FALSE(refused);
    // The expected text comes from validate_for itself, run on a fresh reverb, so rewording that
    // message needs no change here. It relies on builtin(id) giving a slot that is refused in the
    // same words.
    EXPECT_EQ(refused.error().text(), amount.validate_for(types::Tracktion::fresh(types::TracktionFx::Reverb))
                                          .error()
                                          .text());
    EXPECT_EQ(outcome(h.one(p, command::SlotSetParams{id(9), amount})), nf("slot", id(9)));
  }
}

// A new zone list replaces the old one as a whole. The count of at most 128 is checked before the
// slot is looked up, so 129 zones for the unknown slot 99 give the limit error, while two zones
// for it give NOT_FOUND. Slot 31 exists but is no sampler, which is a third, separate refusal.
TEST(SlotApply, SamplerZones) {
  const auto p = with_chain({sampler(id(30), {zone('a', 0, 9)}), builtin(id(31))});
  Harness h = with_blobs();
  const std::vector<types::Zone> two{zone('a', 0, 9), zone('a', 10, 20)};

  const auto done = h.round_trip(p, command::SamplerSetZones{id(30), two});
  EXPECT_EQ(std::get<types::Sampler>(track_chain(done.project)[0]->kind).zones, two);
  EXPECT_EQ(done.scope, std::vector<std::string>{"slot:" + id(30).str() + ":zones"});

  std::vector<types::Zone> many;
  // The zones are all equal, so the refusal comes from their number, 129, and not from any one of
  // them.
  for (int i = 0; i < 129; ++i) many.push_back(zone('a', 0, 0));
  struct Case {
    command::SamplerSetZones c;
    std::string result;
  } cases[] = {
      {{id(30), {}}, params_err("/zones", "a sampler has 1-128 zones")},
      {{id(99), many}, R"(MODEL_LIMIT_EXCEEDED {"count":129,"kind":"zones","limit":128})"},  // before the lookup
      {{id(99), two}, nf("slot", id(99))},
      {{id(31), two}, params_err("/slotId", "not a sampler")},
      {{id(30), {zone('a', 0, 9), zone('f', 10, 20)}},
       R"(BLOB_MISSING {"ref":")" + blob("audio", 'f', "wav").str() + R"("})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(h.one(p, c.c)), c.result);

  // An undo may restore an empty zone list: the intent is then a list.
  const auto emptied = h.list(p, {command::SamplerSetZones{id(30), {}}});
  ASSERT_TRUE(emptied) << outcome(emptied);
  EXPECT_TRUE(std::get<types::Sampler>(track_chain(emptied->project)[0]->kind).zones.empty());
  // A submitted batch is one command: its members get no such allowance.
  EXPECT_EQ(outcome(h.one(p, command::Batch{{command::SamplerSetZones{id(30), {}}}})),
            params_err("/intents/0/params/zones", "a sampler has 1-128 zones"));
}

// Setting and folding write the same reference but treat trouble differently. A set refuses a
// wrong slot, an unknown slot or a missing blob, and writes an equal value again; a fold accepts
// all of these and leaves the project as it was.
TEST(SlotApply, PluginStatesAreSetByClientsAndFoldedFromCaptures) {
  const auto state = blob("plugin-state", 'c', "bin");
  const auto unknown = blob("plugin-state", 'e', "bin");
  const auto p = with_chain({sampler(id(30), {zone('a', 0, 9)}), external(id(31)), external(id(32), state)});
  Harness h = with_blobs();

  // Slot 31 starts without a state, so the inverse has to say null outright to clear it again.
  const auto set = h.round_trip(p, command::PluginSetStateRef{id(31), state});
  EXPECT_EQ(inverse_text(set),
            R"([{"command":"plugin.setStateRef","params":{"slotId":")" + id(31).str() + R"(","stateRef":null}}])");
  EXPECT_EQ(set.scope, std::vector<std::string>{"slot:" + id(31).str() + ":stateRef"});
  h.round_trip(p, command::PluginSetStateRef{id(32), std::nullopt});
  h.round_trip(p, command::PluginSetStateRef{id(32), state});  // an equal value is written too

  struct Refusal {
    command::PluginSetStateRef c;
    std::string result;
  } refusals[] = {
      {{id(30), state}, params_err("/slotId", "not an external plugin")},
      {{id(99), state}, nf("slot", id(99))},
      {{id(31), unknown}, R"(BLOB_MISSING {"ref":")" + unknown.str() + R"("})"},
  };
  for (const auto& r : refusals) EXPECT_EQ(outcome(h.one(p, r.c)), r.result);

  // A fold never refuses: what it cannot fold changes nothing.
  struct Fold {
    command::PluginFoldStateRef c;
    // True only for a missing blob. The other folds that change nothing leave no trace in
    // skipped_folds.
    bool skipped;
  } passed_over[] = {
      {{id(30), state}, false},        // a sampler
      {{id(99), state}, false},        // no such slot
      {{id(32), state}, false},        // the ref it has
      {{id(31), std::nullopt}, false}, // none, as it has
      {{id(31), unknown}, true},       // a blob the package lacks
  };
  for (const auto& f : passed_over) {
    const auto done = h.one(p, f.c);
    ASSERT_TRUE(done) << outcome(done);
    EXPECT_TRUE(done->inverse.empty());
    EXPECT_TRUE(done->scope.empty());
    // The literal id 31 is enough because the only skipped case uses that slot; a further skipped
    // case with another slot would need its id in the table.
    EXPECT_EQ(done->effects.skipped_folds, f.skipped ? std::vector<Uuid>{id(31)} : std::vector<Uuid>{});
    EXPECT_TRUE(*done->project == *p);
  }
  // A fold that does change the slot is undone by another fold and not by plugin.setStateRef.
  const auto folded = h.round_trip(p, command::PluginFoldStateRef{id(31), state});
  EXPECT_EQ(inverse_text(folded),
            R"([{"command":"plugin.foldStateRef","params":{"slotId":")" + id(31).str() + R"(","stateRef":null}}])");
  h.round_trip(p, command::PluginFoldStateRef{id(32), std::nullopt});
}

// The slots are removed one after another in the order of the ids, and each step sees the chain
// the last one left. From 30, 31, 32, 33 the first takes 31 at place 1, and 33 then stands at 2.
// The inverse runs backwards: 33 goes in at 2, then 31 at 1, which restores the order.
TEST(SlotApply, TheStripRemovesBuiltInEffectsAndTheUndoPutsThemBack) {
  const auto p = with_chain({external(id(30)), builtin(id(31)), external(id(32)), builtin(id(33))});
  for (const auto mode : kModes) {
    Harness h;
    h.mode = mode;
    const auto done = h.round_trip(p, command::ProjectStripBuiltInFx{{id(31), id(33)}});
    EXPECT_EQ(chain_ids(track_chain(done.project)), (std::vector<Uuid>{id(30), id(32)}));
    // The second removal saw the first: it stood at 2 by then.
    ASSERT_EQ(done.inverse.size(), 2u);
    EXPECT_EQ(done.inverse[0].as<command::SlotInsert>()->index, 2u);
    EXPECT_EQ(done.inverse[0].as<command::SlotInsert>()->slot->id, id(33));
    EXPECT_EQ(done.inverse[1].as<command::SlotInsert>()->index, 1u);
    EXPECT_EQ(done.scope, (std::vector<std::string>{"slot:" + id(31).str(), "slot:" + id(33).str()}));

    struct Case {
      std::vector<Uuid> ids;
      std::string result;
    } cases[] = {
        {{}, params_err("/slotIds", "names at least one slot")},
        {{id(31), id(32)},
         params_err("/slotIds/1", "not a tracktion slot: the strip removes the built-in effects alone")},
        {{id(31), id(31)}, nf("slot", id(31))},
        {{id(31), id(98)}, nf("slot", id(98))},
    };
    // Slot 31 given twice fails as NOT_FOUND on the second try, since the first has already
    // removed it. A later bad id refuses the whole command, though the first id was good.
    for (const auto& c : cases) EXPECT_EQ(outcome(h.one(p, command::ProjectStripBuiltInFx{c.ids})), c.result);

    // Bus effects go too; nine slots make a heavy intent on their own.
    types::Chain nine;
    std::vector<Uuid> ids;
    for (std::uint64_t i = 0; i < 9; ++i) {
      nine.push_back(builtin(id(300 + i)));
      // Multiplying by 5 modulo 9 visits 0, 5, 1, 6, 2, 7, 3, 8, 4, so every slot is named once
      // but out of chain order. The places that the inverse records then depend on which slots are
      // already gone.
      ids.push_back(id(300 + (i * 5) % 9));
    }
    const auto heavy = with_chain(nine);
    // Adds the bus effect, so that one command takes slots from two chains and leaves both empty.
    ids.push_back(id(21));
    const auto all = h.round_trip(heavy, command::ProjectStripBuiltInFx{ids});
    EXPECT_TRUE(track_chain(all.project).empty());
    EXPECT_TRUE(all.project->decks[0]->scenes[0]->buses[0]->chain.empty());
  }
}

}  // namespace apply_slot_test
