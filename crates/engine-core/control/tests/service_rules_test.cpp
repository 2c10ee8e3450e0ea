// The service side's pure rules: method lists, actors and owner stamps, the
// wire form of model errors, history step fields and the telemetry layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/control.hpp"
#include "qor_engine_core/service.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "test_values.hpp"

namespace service_rules_test {

namespace ctl = qor_engine_core::control;
namespace actor = qor_engine_core::actor;
namespace cmd = qor_model::command;
namespace types = qor_model::types;
using qor_json::Object;
using qor_json::Value;
using qor_model::error::ModelError;

using qor_engine_core_testing::envelope;

// A name missing from the list yields v.size(), so callers check absence with == size() and
// presence with < size(). The search is linear and does not rely on the list being sorted.
std::size_t index_of(const std::vector<std::string>& v, std::string_view n) {
  return static_cast<std::size_t>(std::find(v.begin(), v.end(), n) - v.begin());
}

TEST(MethodLists, ServedAndEarlyListsInByteOrder) {
  const auto& served = ctl::methods();
  // The count is pinned on purpose: a method added to the list also moves the 259 + 3 expected of
  // system.methods in the service tests.
  ASSERT_EQ(served.size(), 259u);
  EXPECT_TRUE(std::is_sorted(served.begin(), served.end()));
  // is_sorted accepts equal neighbours, so the set's size is what rules out duplicates.
  EXPECT_EQ(std::set<std::string>(served.begin(), served.end()).size(), served.size());
  const auto ping = index_of(served, "ping");
  ASSERT_LT(ping, served.size());
  EXPECT_EQ(served[ping - 1], "performanceDeck.stopAndReset");
  EXPECT_EQ(served[ping + 1], "plugin.cancelScan");
  // Byte order puts '.' (0x2E) before 'D' (0x44), so every "plugin." name precedes the first
  // "pluginData." name. A case-folding or locale-aware sort could move this border.
  EXPECT_EQ(index_of(served, "plugin.showEditor") + 1, index_of(served, "pluginData.get"));

  const auto& early = ctl::early_methods();
  ASSERT_EQ(early.size(), 15u);
  EXPECT_TRUE(std::is_sorted(early.begin(), early.end()));
  // Both names are looked up in both lists: absence from the early list proves little if the name
  // was merely misspelt, so it must also be found in the served one.
  for (const char* never : {"masterMonitor.getLevels", "audio.setOutputDevice"}) {
    EXPECT_EQ(index_of(early, never), early.size()) << never;
    EXPECT_LT(index_of(served, never), served.size()) << never;
  }
  // What this build answers is a part of the served list.
  for (const auto& n : ctl::implemented_methods()) EXPECT_LT(index_of(served, n), served.size()) << n;
}

TEST(ControlConfig, DefaultsAndIds) {
  const ctl::Config c;
  EXPECT_EQ(c.version, "qor-core 0.1.0-L1");
  EXPECT_EQ(c.autosave_quiet, std::chrono::milliseconds(2000));
  EXPECT_EQ(c.submission_window, std::chrono::milliseconds(20000));
  EXPECT_EQ(c.writer_queue, 4096u);
  EXPECT_EQ(c.goals_cap, 268435456u);
  EXPECT_EQ(c.actions_cap, 67108864u);
  EXPECT_FALSE(c.limits.refusal_step);
  Value v = ctl::version(c.version);
  EXPECT_EQ(qor_json::compact(*v.find("version")), R"("qor-core 0.1.0-L1")");
  const std::string id(*v.find("buildId")->get_string());
  // The build id differs from build to build, so its form alone is checked here. It is then
  // erased, which lets the rest of the object be compared as one exact text.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}-[0-9]{8}T[0-9]{6}Z"))) << id;
  v.as_object().erase("buildId");
  EXPECT_EQ(qor_json::compact(v),
            R"({"build":"production","engine":"qor-core","format":{"formatVersion":13,"schema":"qor-project/1"},"version":"qor-core 0.1.0-L1","wire":1})");

  qor_engine_core::ids::EntropyIds ids;
  const std::string a = ids.mint().str(), b = ids.mint().str();
  EXPECT_NE(a, b);
  // In the 36-character text form of a version 4 UUID, index 14 holds the version digit and index
  // 19 the variant, whose two fixed top bits leave 8, 9, a or b.
  for (const auto& s : {a, b}) {
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
  }
}

// A missing actor and a null one both read as "app"; any other value must be a string in one of
// the listed forms. Names are case-sensitive, so "User" is refused while "user" passes.
TEST(Actors, GrammarAndRefusals) {
  // "agent:" takes 6 bytes: with 122 more the actor is exactly 128 and accepted, with 123 it is
  // 129 and refused. The prefix counts towards the limit.
  const std::string agent128 = "agent:" + std::string(122, 'a');
  const std::string long129 = "agent:" + std::string(123, 'a');
  struct Case {
    std::string params;
    std::string want;  // the actor, or the refusal's reason
    bool ok;
  };
  const Case cases[] = {
      {"{}", "app", true},
      {R"({"actor":null})", "app", true},
      {R"({"actor":"user"})", "user", true},
      {R"({"actor":"agent:bot.v2/a+b-c_d:e@f"})", "agent:bot.v2/a+b-c_d:e@f", true},
      {R"({"actor":"plugin:x"})", "plugin:x", true},
      {R"({"actor":")" + agent128 + R"("})", agent128, true},
      {R"({"actor":7})", "a string", false},
      {R"({"actor":"agent:"})", "agent: needs an id", false},
      {R"({"actor":"plugin:"})", "plugin: needs an id", false},
      {R"({"actor":"agent:a b"})", "agent:<id>: the id takes [A-Za-z0-9._:@/+-] only", false},
      {R"({"actor":")" + long129 + R"("})", "at most 128 bytes, not 129", false},
      {R"({"actor":"plugin"})", "one of app, user, cli, mcp, agent:<id>, plugin:<id>", false},
      {R"({"actor":"User"})", "one of app, user, cli, mcp, agent:<id>, plugin:<id>", false},
      {R"({"actor":"core:deck"})", "one of app, user, cli, mcp, agent:<id>, plugin:<id>", false},
  };
  // All refusals share one envelope: the pointer stands in the details, while the reason appears
  // in the message alone. Clients thus get the same details for a wrong type, a bad character and
  // an excess length.
  for (const auto& k : cases) {
    auto got = actor::of(*qor_json::parse(k.params));
    if (k.ok) {
      ASSERT_TRUE(got) << k.params;
      EXPECT_EQ(*got, k.want);
    } else {
      ASSERT_FALSE(got) << k.params;
      EXPECT_EQ(envelope(got.error()),
                R"({"code":-32602,"data":{"details":{"pointer":"/actor"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /actor: )" +
                    k.want + R"("})");
    }
  }
}

// With the default argument the track has no "app.owner", so whatever owner is found later came
// from the stamp.
cmd::Command track_insert(qor_model::app_data::Meta meta = {}) {
  auto t = std::make_shared<types::Track>();
  t->meta = std::move(meta);
  return cmd::Command(cmd::TrackInsert{{}, 0, t});
}

std::string owner_of(const cmd::Command& c) {
  const auto* v = c.as<cmd::TrackInsert>()->track->meta.get("app.owner");
  return v ? std::string(*v->get_string()) : std::string("<none>");
}

TEST(Actors, OwnerStampsOfInsertedTracks) {
  auto one = actor::stamp_owner(track_insert(), "agent:x");
  ASSERT_TRUE(one);
  EXPECT_EQ(owner_of(*one), "agent:x");
  // An owner already present wins over the caller: the track stays "user" although "cli" sends the
  // command.
  auto kept = actor::stamp_owner(track_insert(qor_model::app_data::Meta::from_map(Object{{"app.owner", Value("user")}})), "cli");
  ASSERT_TRUE(kept);
  EXPECT_EQ(owner_of(*kept), "user");
  // A command that inserts no track passes through with its type intact instead of being refused.
  auto other = actor::stamp_owner(cmd::Command(cmd::ProjectSetTempo{90}), "cli");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->is<cmd::ProjectSetTempo>());

  // Stamping reaches into a batch, so a client cannot lose the owner by wrapping its inserts.
  auto batch = actor::stamp_owner(cmd::Command(cmd::Batch{{track_insert(), track_insert()}}), "mcp");
  ASSERT_TRUE(batch);
  for (const auto& inner : batch->as<cmd::Batch>()->intents) EXPECT_EQ(owner_of(inner), "mcp");

  // A stamp past the app-data limit fails the whole batch.
  const auto full = qor_model::app_data::Meta::from_map(Object{{"pad", Value(std::string(4080, 'x'))}});
  // This shows the metadata was within the limit before the stamp. The pad's value alone uses 4080
  // of the 4096 bytes, which leaves at most 16 for its key and the whole owner entry, so it is the
  // stamp that goes over.
  ASSERT_LE(full.size_bytes(), 4096u);
  // The first insert has room for its stamp; the second one's failure still turns the whole result
  // into an error, so no half-stamped batch comes back.
  auto over = actor::stamp_owner(cmd::Command(cmd::Batch{{track_insert(), track_insert(full)}}), "app");
  ASSERT_FALSE(over);
  const auto* limit = over.error().as<qor_model::error::LimitExceeded>();
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->kind, qor_model::error::LimitKind::Meta);
  EXPECT_EQ(limit->limit, 4096u);
  // Just a lower bound is checked, so the test does not depend on how many bytes the owner entry
  // is counted as.
  EXPECT_GT(limit->count, 4096u);
}

TEST(ModelErrorsOnTheWire, EachFormItsShape) {
  using qor_model::error::LimitKind;
  // Each row pairs a model error with its full wire text. The internal error loses its own text on
  // the way, so "a prepared entry is shared" stays out of the client's sight. For an error without
  // a sentence of its own, the message is the code followed by its details as JSON, hence the
  // escaped quotes.
  const std::pair<ModelError, std::string> cases[] = {
      {ModelError::params("/params/bpm", "must be in [20, 300]"),
       R"({"code":-32602,"data":{"details":{"pointer":"/params/bpm","why":"must be in [20, 300]"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /params/bpm: must be in [20, 300]"})"},
      {ModelError::internal("a prepared entry is shared"), R"({"code":-32603,"message":"Internal error"})"},
      {ModelError::limit(LimitKind::AudioClipsPerScene, 64, 65),
       R"({"code":-32603,"data":{"details":{"count":65,"kind":"audioClipsPerScene","limit":64},"errorCode":"MODEL_LIMIT_EXCEEDED"},"message":"A scene holds at most 64 audio clips (this would make 65): more would not play in real time"})"},
      {ModelError::not_found("track", "t1"),
       R"({"code":-32603,"data":{"details":{"id":"t1","kind":"track"},"errorCode":"NOT_FOUND"},"message":"NOT_FOUND {\"id\":\"t1\",\"kind\":\"track\"}"})"},
      {qor_model::error::NothingToUndo{},
       R"({"code":-32603,"data":{"details":{},"errorCode":"NOTHING_TO_UNDO"},"message":"NOTHING_TO_UNDO {}"})"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(envelope(ctl::model_rpc(err)), want) << err.text();
  // Any other limit keeps the model's own text.
  const auto tracks = ModelError::limit(LimitKind::Tracks, 4, 5);
  // The limit on audio clips per scene has a sentence written for the wire; this one passes the
  // model's text through unchanged.
  EXPECT_EQ(ctl::model_rpc(tracks).message, tracks.text());
  EXPECT_EQ(envelope(ctl::held_busy()),
            R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"WRITER_BUSY"},"message":"An arrangement request is waiting for the package writer; retry"})");
}

TEST(Answers, StepFieldsAndInsertResults) {
  using L = qor_model::journal::Logged;
  // The object starts with an "undoes" of 99 so that each case shows whether step_fields
  // overwrites a member already there or leaves it alone.
  auto fields = [](const L& l) {
    Object o{{"undoes", Value(99)}};
    ctl::step_fields(l, o);
    return qor_json::compact(Value(std::move(o)));
  };
  // "undoes" takes the highest step number: of 12, 15 and 14 it is 15, neither the first nor the
  // last. "steps" keeps the order it was given.
  EXPECT_EQ(fields(L(L::UndoStep{{12, 15, 14}})), R"({"steps":[12,15,14],"undoes":15})");
  // An undo of no steps reports 0 and still replaces the 99.
  EXPECT_EQ(fields(L(L::UndoStep{{}})), R"({"steps":[],"undoes":0})");
  // A redo writes its own member and leaves "undoes" as it was; a plain command, below, adds
  // nothing at all.
  EXPECT_EQ(fields(L(L::Redo{7})), R"({"redoes":7,"undoes":99})");
  EXPECT_EQ(fields(L(cmd::Command(cmd::ProjectSetTempo{90}))), R"({"undoes":99})");

  qor_model::journal::Entry step(L(L::RedoStep{{3, 4}}));
  step.seq = 9;
  step.scope = {"project"};
  EXPECT_EQ(qor_json::compact(ctl::step_result(step)), R"({"redoes":4,"scope":["project"],"seq":9,"steps":[3,4]})");
  EXPECT_EQ(ctl::user_command(step), "intent.redo");
  qor_model::journal::Entry plain(L(cmd::Command(cmd::ProjectSetTempo{90})));
  // An entry for a plain command carries a "result" where a history step carries "steps". The
  // empty scope and the 0 are the entry's defaults, as neither was set.
  EXPECT_EQ(qor_json::compact(ctl::step_result(plain)), R"({"result":{},"scope":[],"seq":0})");

  EXPECT_EQ(qor_json::compact(ctl::result_of(cmd::Command(cmd::TrackRemove{}))), "{}");
  // An insert answers with the id of the track it carries, so the expected text has to be built
  // from the same command.
  const auto ins = track_insert();
  EXPECT_EQ(qor_json::compact(ctl::result_of(ins)),
            R"({"trackId":")" + ins.as<cmd::TrackInsert>()->track->id.str() + R"("})");
  // All five flags are written even when false, so a client can read each one without testing for
  // its presence.
  EXPECT_EQ(qor_json::compact(ctl::Stopped{.arrangement = true}.json()),
            R"({"arrangement":true,"loopA":false,"loopB":false,"preview":false,"transport":false})");
}

// One id source serves the helper and the test below, so that tracks, buses and scenes get
// distinct ids.
qor_engine_core::ids::EntropyIds g_ids;

types::TrackPtr track(std::string name, std::optional<qor_model::uuid::Uuid> bus = std::nullopt) {
  auto t = std::make_shared<types::Track>();
  t->id = g_ids.mint();
  t->name = std::move(name);
  t->bus_id = bus;
  return t;
}

TEST(Layout, ListsAndWhatCountsAsAChange) {
  auto bus = std::make_shared<types::Bus>();
  bus->id = g_ids.mint();
  auto scene = std::make_shared<types::Scene>();
  scene->id = g_ids.mint();
  scene->buses = {bus};
  scene->tracks = {track("a"), track("b")};
  auto deck = std::make_shared<types::Deck>();
  deck->scenes = {scene};
  types::Project p;
  // The second deck has no scenes and must add nothing to the lists.
  p.decks = {deck, std::make_shared<types::Deck>()};

  const auto l = ctl::layout_of(p);
  EXPECT_EQ(l.scenes, std::vector<std::string>{scene->id.str()});
  EXPECT_EQ(l.buses, std::vector<std::string>{bus->id.str()});
  EXPECT_EQ(l.tracks, (std::vector<std::string>{scene->tracks[0]->id.str(), scene->tracks[1]->id.str()}));

  // Project, deck and scene are joined by shared pointers, so each level on the path is copied
  // before the change. Editing in place would alter p too, and the comparison would find two equal
  // projects. The scene's copy still shares its tracks, which is why the callers below replace a
  // track rather than write to it.
  auto with_scene = [&](std::function<void(types::Scene&)> change) {
    auto s = std::make_shared<types::Scene>(*scene);
    change(*s);
    auto d = std::make_shared<types::Deck>(*deck);
    d->scenes = {s};
    types::Project q = p;
    q.decks[0] = d;
    return q;
  };
  EXPECT_FALSE(ctl::layout_changed(p, p));
  // The same two ids in another order count as a change.
  EXPECT_TRUE(ctl::layout_changed(p, with_scene([](types::Scene& s) { std::swap(s.tracks[0], s.tracks[1]); })));
  // A new name leaves ids, order and routing as they were, so it is no change of layout even
  // though the track object is a different one.
  EXPECT_FALSE(ctl::layout_changed(p, with_scene([](types::Scene& s) {
    auto t = std::make_shared<types::Track>(*s.tracks[0]);
    t->name = "renamed";
    s.tracks[0] = t;
  })));
  // Moving a track to another bus counts, although the three id lists checked above stay the same
  // for both projects.
  EXPECT_TRUE(ctl::layout_changed(p, with_scene([&](types::Scene& s) {
    auto t = std::make_shared<types::Track>(*s.tracks[0]);
    t->bus_id = bus->id;
    s.tracks[0] = t;
  })));
  // No track of this scene uses the bus, so the shorter bus list is the sole difference.
  EXPECT_TRUE(ctl::layout_changed(p, with_scene([](types::Scene& s) { s.buses.clear(); })));
}

}  // namespace service_rules_test
