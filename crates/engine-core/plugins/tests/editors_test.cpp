// The editor tables against a stand-in engine: what is sent to the child,
// what is believed open, and the events the front-end is told, through
// shows, hides, close-all, the child's editor events and retired chains.
#include <gtest/gtest.h>

#include <map>

#include "qor_engine_core/plugins/editors.hpp"
#include "qor_json/write.hpp"

namespace editors_test {

namespace ed = qor_engine_core::editors;
namespace sv = qor_bridge::supervisor;

// The parse results are dereferenced unchecked, so these texts must stay valid UUIDs.
const ed::Uuid kEdTrack = *ed::Uuid::parse("33333333-3333-4333-8333-333333333333");
const ed::Uuid kEdSlotA = *ed::Uuid::parse("44444444-4444-4444-8444-444444444444");
const ed::Uuid kEdSlotB = *ed::Uuid::parse("55555555-5555-4555-8555-555555555555");
const ed::Uuid kEdArrSlot = *ed::Uuid::parse("66666666-6666-4666-8666-666666666666");

// Two switches steer it: `up` is whether the host runs, `refuse` makes send() fail. What the
// tables do is recorded in `sent` and `events`.
struct EdEnv : ed::Env {
  std::map<ed::Uuid, ed::Hosting> comp, arr;
  bool up = true;
  bool refuse = false;
  std::vector<sv::Command> sent;
  std::vector<std::string> events;

  EdEnv() {
    // The fields are chain key, position in the chain, name, guard reset and whether an editor can
    // be shown. Both composition slots share chain 7, so one chain event reaches both and only the
    // position tells them apart.
    comp[kEdSlotA] = ed::Hosting{7, 0, "Gain", false, true};
    comp[kEdSlotB] = ed::Hosting{7, 2, "Tone", true, true};
    // Bit 61 marks an arrangement's chain key.
    arr[kEdArrSlot] = ed::Hosting{(std::uint64_t{1} << 61) | 3, 1, "Bus Gain", false, true};
  }
  std::optional<ed::Hosting> hosting(const ed::Uuid& slot, bool arrangement) const override {
    const auto& m = arrangement ? arr : comp;
    const auto it = m.find(slot);
    return it == m.end() ? std::nullopt : std::optional(it->second);
  }
  bool running() const override { return up; }
  bool send(sv::Command c) override {
    if (refuse) return false;
    sent.push_back(std::move(c));
    return true;
  }
  // The names differ from the hosted ones, "Own A" against "Gain", so a test can tell which source
  // an event's name came from.
  std::optional<std::pair<std::uint64_t, std::string>> locate(const ed::Open& o) const override {
    if (o.slot_id == kEdSlotA) return std::pair{std::uint64_t{0}, std::string("Own A")};
    if (o.slot_id == kEdSlotB) return std::pair{std::uint64_t{2}, std::string("Own B")};
    return std::nullopt;
  }
  void publish(std::string_view event, ed::Value params) override {
    // Recorded as the event's name followed by its reason, or the name alone when there is none.
    const auto* r = params.find("reason");
    events.push_back(std::string(event) + (r ? " " + std::string(r->get_string().value_or("")) : ""));
  }
  /// The sent commands as "open key/slot[/guard]" and "close key[/slot]".
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& c : sent) {
      // Masking the key drops bit 61, so the arrangement's chain prints as 3. A close without a
      // slot is meant for the whole chain and prints no position.
      if (const auto* o = std::get_if<sv::cmd::OpenEditor>(&c))
        out.push_back("open " + std::to_string(o->key & 0xff) + "/" + std::to_string(o->slot) +
                      (o->guard_reset ? "/guard" : ""));
      if (const auto* x = std::get_if<sv::cmd::CloseEditor>(&c))
        out.push_back("close " + std::to_string(x->key & 0xff) + (x->slot ? "/" + std::to_string(*x->slot) : ""));
    }
    // Each call returns only what was sent since the last one; tests also call it just to discard
    // earlier commands.
    sent.clear();
    return out;
  }
  std::vector<std::string> took() { return std::exchange(events, {}); }
};

using Lines = std::vector<std::string>;

TEST(EditorTables, ShowAsksTheChildOnlyForAShowableHostedSlot) {
  EdEnv env;
  ed::Tables t;
  EXPECT_TRUE(ed::show(env, t, kEdTrack, kEdSlotA, std::nullopt));
  // The slot's own guard choice unless the request gives one; a second show asks again.
  EXPECT_TRUE(ed::show(env, t, kEdTrack, kEdSlotB, std::nullopt));
  // An explicit false wins over the slot's own choice, which is true for slot B.
  EXPECT_TRUE(ed::show(env, t, kEdTrack, kEdSlotB, false));
  EXPECT_EQ(env.commands(), (Lines{"open 7/0", "open 7/2/guard", "open 7/2"}));
  // Three opens went out but only two slots are believed open, as the repeated show adds no entry.
  EXPECT_EQ(t.comp.open.size(), 2u);
  // Not hosted, no editor, the host down or the send refused: false and nothing kept.
  ed::Tables none;
  // The slot is hosted, but only in the arrangement, where show() does not look.
  EXPECT_FALSE(ed::show(env, none, kEdTrack, kEdArrSlot, std::nullopt));
  // Slot A stays unshowable from here on, so the next cases use slot B, which fails only for the
  // reason under test.
  env.comp[kEdSlotA].can_show = false;
  EXPECT_FALSE(ed::show(env, none, kEdTrack, kEdSlotA, std::nullopt));
  env.up = false;
  EXPECT_FALSE(ed::show(env, none, kEdTrack, kEdSlotB, std::nullopt));
  env.up = true;
  env.refuse = true;
  EXPECT_FALSE(ed::show(env, none, kEdTrack, kEdSlotB, std::nullopt));
  EXPECT_TRUE(none.comp.open.empty());
  EXPECT_TRUE(env.commands().empty());
}

TEST(EditorTables, AnOwnCloseIsReportedOnceAndAUserCloseLater) {
  EdEnv env;
  ed::Tables t;
  // Hiding an editor never opened still asks the child and tells nobody.
  ed::hide(env, t, kEdSlotA);
  // Notices wait in the tables until publish() hands them to the front-end, so tests call it
  // before looking at the events.
  ed::publish(env, t);
  EXPECT_EQ(env.commands(), (Lines{"close 7/0"}));
  EXPECT_TRUE(env.took().empty());

  ASSERT_TRUE(ed::show(env, t, kEdTrack, kEdSlotA, std::nullopt));
  ed::hide(env, t, kEdSlotA);
  // A second hide before the child answers asks again and owes no second echo.
  ed::hide(env, t, kEdSlotA);
  // `closing` counts the echoes still owed for a chain key and position.
  EXPECT_EQ(t.comp.closing.at({7, 0}), 1u);
  ed::publish(env, t);
  EXPECT_EQ(env.took(), (Lines{"pluginEditorClosed hide"}));
  // The child answers both close commands. The first answer settles the owed echo; the second
  // finds neither an echo owed nor an open editor and changes nothing.
  ed::on_event(env, t, sv::ev::EditorClosed{7, 0});
  ed::on_event(env, t, sv::ev::EditorClosed{7, 0});
  ed::publish(env, t);
  EXPECT_TRUE(env.took().empty());
  EXPECT_TRUE(t.comp.closing.empty());

  ASSERT_TRUE(ed::show(env, t, kEdTrack, kEdSlotA, std::nullopt));
  // The same event with no hide before it is taken as the user closing the window.
  ed::on_event(env, t, sv::ev::EditorClosed{7, 0});
  ed::publish(env, t);
  EXPECT_EQ(env.took(), (Lines{"pluginEditorClosed user"}));
}

TEST(EditorTables, TheChildsEditorEventsCloseWhatTheyName) {
  EdEnv env;
  ed::Tables t;
  ASSERT_TRUE(ed::show(env, t, kEdTrack, kEdSlotA, std::nullopt));
  ASSERT_TRUE(ed::show(env, t, kEdTrack, kEdSlotB, std::nullopt));
  ASSERT_TRUE(ed::show_arr(env, t, kEdTrack, kEdArrSlot));
  // Position 2 is slot B. The front-end hears of the close first, then that the editor is
  // unavailable.
  ed::on_event(env, t, sv::ev::EditorUnavailable{7, 2});
  ed::publish(env, t);
  EXPECT_EQ(env.took(), (Lines{"pluginEditorClosed unavailable", "pluginEditorUnavailable"}));
  ed::on_event(env, t, sv::ev::EditorGone{7, 0});
  ed::publish(env, t);
  EXPECT_EQ(env.took(), (Lines{"pluginEditorClosed unload"}));
  // A chain down reports each of its composition editors; the arrangement's say nothing.
  ASSERT_TRUE(ed::show(env, t, kEdTrack, kEdSlotA, std::nullopt));
  ASSERT_TRUE(ed::show(env, t, kEdTrack, kEdSlotB, std::nullopt));
  ed::on_event(env, t, sv::ev::ChainDown{7, sv::DeathReason::of(sv::DeathReason::Crash)});
  // Arrangement events have their own entry point, which removes the editor without leaving a
  // notice.
  ed::on_arr_event(env, t, sv::ev::ChainDown{(std::uint64_t{1} << 61) | 3, sv::DeathReason::of(0)});
  ed::publish(env, t);
  EXPECT_EQ(env.took(), (Lines{"pluginEditorClosed childDied", "pluginEditorClosed childDied"}));
  EXPECT_TRUE(t.comp.open.empty());
  EXPECT_TRUE(t.arr.open.empty());
  // Events of pairs nobody opened change nothing.
  ed::on_event(env, t, sv::ev::EditorClosed{9, 9});
  ed::on_event(env, t, sv::ev::EditorUnavailable{9, 9});
  ed::publish(env, t);
  EXPECT_TRUE(env.took().empty());
}

TEST(EditorTables, AnEventTakesTheHostedNameElseTheSlotsOwnAndNamesItsPlace) {
  EdEnv env;
  ed::Tables t;
  ASSERT_TRUE(ed::show(env, t, kEdTrack, kEdSlotB, std::nullopt));
  // Cleared after the show, so this proves the name is looked up when the close arrives, not
  // remembered from the opening. With the hosted name in place it would read "Tone".
  env.comp[kEdSlotB].name.clear();
  ed::on_event(env, t, sv::ev::EditorClosed{7, 2});
  ASSERT_EQ(t.comp.notices.size(), 1u);
  EXPECT_EQ(qor_json::compact(t.comp.notices[0].second),
            R"({"hosting":"sandbox","name":"Own B","pluginId":"55555555-5555-4555-8555-555555555555",)"
            R"("pluginIndex":2,"reason":"user","trackId":"33333333-3333-4333-8333-333333333333"})");
}

TEST(EditorTables, CloseAllGoesChainByChainAndCountsTheCompositionsOnly) {
  EdEnv env;
  ed::Tables t;
  ASSERT_TRUE(ed::show_arr(env, t, kEdTrack, kEdArrSlot));
  env.commands();
  // The count is 0 although a close was sent, since the only open editor is the arrangement's.
  EXPECT_EQ(ed::close_all(env, t), 0u);
  EXPECT_EQ(env.commands(), (Lines{"close 3"}));
  EXPECT_TRUE(t.arr.open.empty());
  EXPECT_TRUE(env.took().empty());

  ASSERT_TRUE(ed::show(env, t, kEdTrack, kEdSlotA, std::nullopt));
  ASSERT_TRUE(ed::show(env, t, kEdTrack, kEdSlotB, std::nullopt));
  env.commands();
  // A refused close leaves the chain's editors in place for a later try.
  env.refuse = true;
  EXPECT_EQ(ed::close_all(env, t), 0u);
  EXPECT_EQ(t.comp.open.size(), 2u);
  env.refuse = false;
  // Two editors are counted but one command is sent, because both are on chain 7.
  EXPECT_EQ(ed::close_all(env, t), 2u);
  EXPECT_EQ(env.commands(), (Lines{"close 7"}));
  // These events are there without a publish() call, unlike those of a hide.
  EXPECT_EQ(env.took(), (Lines{"pluginEditorClosed closeAll", "pluginEditorClosed closeAll"}));
  // The child's echoes of those closes are the engine's own.
  ed::on_event(env, t, sv::ev::EditorClosed{7, 0});
  ed::on_event(env, t, sv::ev::EditorClosed{7, 2});
  ed::publish(env, t);
  EXPECT_TRUE(env.took().empty());
}

TEST(EditorTables, RetiredAndSupersededChainsReportTheirEditorsAsUnloaded) {
  EdEnv env;
  ed::Tables t;
  ASSERT_TRUE(ed::show(env, t, kEdTrack, kEdSlotA, std::nullopt));
  ASSERT_TRUE(ed::show(env, t, kEdTrack, kEdSlotB, std::nullopt));
  env.commands();
  // Retiring only updates the tables: no close is sent to the child, and the notices wait for
  // publish().
  t.comp.retire_key(7, {"Old Gain"});
  EXPECT_TRUE(t.comp.open.empty());
  EXPECT_TRUE(env.commands().empty());
  ed::publish(env, t);
  EXPECT_EQ(env.took(), (Lines{"pluginEditorClosed unload", "pluginEditorClosed unload"}));

  ASSERT_TRUE(ed::show(env, t, kEdTrack, kEdSlotA, std::nullopt));
  ASSERT_TRUE(ed::show_arr(env, t, kEdTrack, kEdArrSlot));
  env.commands();
  // Key 99 has no open editor, so no command is sent for it. The other two chains get one close
  // each.
  ed::close_superseded(env, t, {7, (std::uint64_t{1} << 61) | 3, 99});
  EXPECT_EQ(env.commands(), (Lines{"close 7", "close 3"}));
  ed::publish(env, t);
  // One event for slot A; the arrangement's editor is dropped silently.
  EXPECT_EQ(env.took(), (Lines{"pluginEditorClosed unload"}));
  EXPECT_TRUE(t.arr.open.empty());
}

TEST(EditorTables, ArrangementHidesOnlyWhatTheyOpened) {
  EdEnv env;
  ed::Tables t;
  // Unlike hide(), this sends nothing for an editor that is not open, which the command list below
  // confirms.
  EXPECT_FALSE(ed::hide_arr(env, t, kEdArrSlot));
  ASSERT_TRUE(ed::show_arr(env, t, kEdTrack, kEdArrSlot));
  EXPECT_TRUE(ed::hide_arr(env, t, kEdArrSlot));
  EXPECT_EQ(env.commands(), (Lines{"open 3/1", "close 3/1"}));
  // The child's echo settles the close owed by the hide, leaving nothing for the front-end.
  ed::on_arr_event(env, t, sv::ev::EditorClosed{(std::uint64_t{1} << 61) | 3, 1});
  EXPECT_TRUE(t.arr.closing.empty());
  ed::publish(env, t);
  EXPECT_TRUE(env.took().empty());
}

}  // namespace editors_test
