// The machine document registry: creation and recovery, strict decoding,
// eviction, installs, temporaries and the lock.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.hpp"
#include "qor_package/registry.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;
using namespace qor_package::registry;

// Directory iteration order is unspecified, so the names are sorted to let tests compare a whole
// listing with a fixed vector.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One number drives everything: seen 5 gives inode 105 and path "/v/p5", so entries with different
// seen values differ in location and path too. Pending is set afterwards because Entry::make
// always starts it as false.
Entry entry(std::uint64_t seen, bool pending = false) {
  Entry e = Entry::make(Loc{"UUID-A", seen + 100}, "/v/p" + std::to_string(seen), seen);
  e.pending = pending;
  return e;
}

// Plants a document directly, without the lock, eviction or generation step that install goes
// through. The encode result is dereferenced unchecked, so the document must be encodable.
void write_doc(const fs::path& p, const Doc& d) { spit(p, *d.encode()); }

TEST(Registry, AFolderWithNothingIsCreatedOnTheFirstLook) {
  Scratch s;
  auto r = Registry::at(s.dir() / "reg");
  auto v = r.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->second, RegistryState::Created);
  EXPECT_EQ(v->first.generation, 1u);
  EXPECT_FALSE(v->first.recovered_at);
  EXPECT_TRUE(v->first.ids.empty());
  // There is no documents.prev.json yet, because the first document replaced nothing.
  EXPECT_EQ(names_in(r.dir), (std::vector<std::string>{"documents.json", "documents.lock", "machine.json"}));
  EXPECT_TRUE(slurp(r.dir / "machine.json").starts_with("{\n  \"bornAt\": "));
  // The exact bytes are pinned: sorted keys, two-space indent, an explicit null and a final
  // newline.
  EXPECT_EQ(slurp(r.dir / "documents.json"),
            "{\n  \"generation\": 1,\n  \"ids\": {},\n  \"recoveredAt\": null,\n  \"schema\": \"qor-documents/1\"\n}\n");
  auto again = r.ready();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, RegistryState::Intact);
}

class Recovery : public ::testing::Test {
 protected:
  // The folder is made by hand and left empty, so each test can plant its own mix of files before
  // the registry first looks at it.
  void SetUp() override {
    reg = Registry::at(s.dir() / "reg");
    fs::create_directories(reg.dir);
  }
  // With the marker present, an absent or unreadable documents.json is handled as a loss to
  // recover from, not as a first creation.
  void marker() { spit(reg.dir / "machine.json", "{\"bornAt\":1,\"schema\":\"qor-machine/1\"}\n"); }
  Scratch s;
  Registry reg;
};

TEST_F(Recovery, AMissingDocumentComesBackFromThePreviousOneTwoGenerationsOn) {
  marker();
  Doc prev;
  prev.generation = 7;
  prev.ids["p1"] = entry(5);
  write_doc(reg.dir / "documents.prev.json", prev);
  const std::uint64_t before = now_ms();
  auto r = reg.ready();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, RegistryState::RestoredFromPrevious);
  // The previous document was 7, so the lost one would normally have been 8. Going to 9 keeps a
  // generation that may already have been seen from being used again for different content.
  EXPECT_EQ(r->first.generation, 9u);
  ASSERT_TRUE(r->first.recovered_at);
  EXPECT_GE(*r->first.recovered_at, before);
  EXPECT_EQ(r->first.ids, prev.ids);
  // Nothing was unreadable here, only missing, so no file may be set aside as corrupt.
  for (const auto& n : names_in(reg.dir)) EXPECT_EQ(n.find("corrupt"), std::string::npos) << n;
}

TEST_F(Recovery, BothDocumentsUnreadableAreSetAsideAndTheRegistryStartsEmpty) {
  marker();
  spit(reg.dir / "documents.json", "{not json");
  // This is valid JSON, but a foreign schema makes it as unusable as broken syntax.
  spit(reg.dir / "documents.prev.json", "{\"schema\":\"other\"}");
  auto r = reg.ready();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, RegistryState::StartedEmpty);
  ASSERT_TRUE(r->first.recovered_at);
  const std::uint64_t t = *r->first.recovered_at;
  // No old generation can be read to count on from, so the recovery time in milliseconds serves as
  // the generation. The same number also names both files set aside, which ties them to this
  // recovery.
  EXPECT_EQ(r->first.generation, t);
  EXPECT_TRUE(r->first.ids.empty());
  EXPECT_EQ(slurp(reg.dir / fmt::format("documents.corrupt-{}.json", t)), "{not json");
  EXPECT_EQ(slurp(reg.dir / fmt::format("documents.prev.corrupt-{}.json", t)), "{\"schema\":\"other\"}");
  EXPECT_FALSE(fs::exists(reg.dir / "documents.prev.json"));
}

TEST_F(Recovery, AReadableDocumentWithoutMarkerGetsOneAndStaysIntact) {
  Doc d;
  d.generation = 4;
  write_doc(reg.dir / "documents.json", d);
  EXPECT_FALSE(reg.read());  // no marker: not trusted as it stands
  auto r = reg.ready();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, RegistryState::Intact);
  // Adding the marker doesn't count as a change to the document, so the generation stays at 4.
  EXPECT_EQ(r->first.generation, 4u);
  EXPECT_TRUE(fs::is_regular_file(reg.dir / "machine.json"));
}

TEST_F(Recovery, TheReadOnlyViewShowsTheRecoveryWithoutWriting) {
  marker();
  spit(reg.dir / "documents.json", "[]");
  const auto before = names_in(reg.dir);
  auto v = reg.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->second, RegistryState::StartedEmpty);
  EXPECT_TRUE(v->first.recovered_at);
  // The view only reports what recovery would find. The time-based generation belongs to a
  // recovery that is written, so here it stays 0.
  EXPECT_EQ(v->first.generation, 0u);
  EXPECT_EQ(names_in(reg.dir), before);
  Doc prev;
  prev.generation = 3;
  write_doc(reg.dir / "documents.prev.json", prev);
  v = reg.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->second, RegistryState::RestoredFromPrevious);
  // Again nothing is installed, so the previous document shows its own 3 and not 3 + 2 = 5.
  EXPECT_EQ(v->first.generation, 3u);
  EXPECT_EQ(slurp(reg.dir / "documents.json"), "[]");
}

TEST(RegistryDecode, RefusesEveryShapeAndBoundFault) {
  // Documents are spliced together as raw text, since the faults wanted here, such as unknown or
  // repeated keys, can't be expressed through Doc. The extra text lands after the last field and
  // must bring its own comma.
  auto doc_with = [](const std::string& ids, const std::string& extra = "") {
    return "{\"generation\":1,\"ids\":{" + ids + "},\"recoveredAt\":null,\"schema\":\"qor-documents/1\"" + extra + "}";
  };
  // Each value is raw JSON, quotes included, so a case can override one field and keep the rest
  // valid. Designated initialisers must follow this declaration order.
  struct Fields {
    std::string volume = "\"U\"", path = "\"/p\"", from = "null", must = "[]", extra;
  };
  auto entry_json = [](const Fields& f) {
    return "{\"volumeUuid\":" + f.volume + ",\"inode\":1,\"path\":" + f.path + ",\"seen\":2,\"from\":" + f.from +
           ",\"verified\":true,\"pending\":false,\"mustReidentify\":" + f.must + f.extra + "}";
  };
  const std::string loc = "{\"volumeUuid\":\"U\",\"inode\":3}";
  // Seventeen locations is one too many. The accepted case reuses this string and cuts off the
  // first location and its comma, leaving 16.
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + loc;
  struct Case {
    std::string name, bytes;
    std::optional<std::string> message;  // nullopt: must decode
  };
  auto one = [&](const Fields& f) { return doc_with("\"a\":" + entry_json(f)); };
  // Each refused case breaks a single rule, so the expected message can only come from that rule.
  // The long path is a slash plus 4096 letters, 4097 bytes in all.
  const std::vector<Case> cases = {
      {"plain", one({}), std::nullopt},
      {"why kept", one({.extra = ",\"why\":\"copy\""}), std::nullopt},
      {"16 locations", one({.must = "[" + seventeen.substr(loc.size() + 1) + "]"}), std::nullopt},
      {"recoveredAt missing", "{\"generation\":1,\"ids\":{},\"schema\":\"qor-documents/1\"}", std::nullopt},
      {"schema", "{\"generation\":1,\"ids\":{},\"schema\":\"qor-documents/2\"}", "schema \"qor-documents/2\" is not qor-documents/1"},
      {"id too long", doc_with("\"" + std::string(65, 'i') + "\":" + entry_json({})), "an id out of bounds"},
      {"empty volume", one({.volume = "\"\""}), "an entry out of bounds"},
      {"path too long", one({.path = "\"/" + std::string(4096, 'p') + "\""}), "an entry out of bounds"},
      {"empty from", one({.from = "\"\""}), "a from out of bounds"},
      {"long why", one({.extra = ",\"why\":\"" + std::string(33, 'w') + "\""}), "a why out of bounds"},
      {"17 locations", one({.must = "[" + seventeen + "]"}), "mustReidentify out of bounds"},
  };
  for (const auto& c : cases) {
    auto d = decode(c.bytes);
    if (!c.message) {
      // The streamed text is evaluated only when the check fails, so error() is not touched on a
      // decoded document.
      EXPECT_TRUE(d) << c.name << ": " << d.error();
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error(), *c.message) << c.name;
    }
  }
  // Shape faults carry the reader's own words; only the refusal matters.
  for (const auto& bad : {doc_with("", ",\"extra\":1"), one({.extra = ",\"more\":1"}),
                          std::string("{\"generation\":1,\"schema\":\"qor-documents/1\"}"),
                          doc_with("\"a\":" + entry_json({}), ",\"generation\":2"), one({.extra = ",\"why\":null"}),
                          std::string("{\"generation\":-1,\"ids\":{},\"schema\":\"qor-documents/1\"}"), std::string("[]")})
    EXPECT_FALSE(decode(bad)) << bad;
  // One byte over 16 MiB. Blanks alone are not JSON either, so getting the size message shows that
  // the length is checked before parsing.
  EXPECT_EQ(decode(std::string(16777217, ' ')).error(), "over 16777216 bytes");
}

TEST(RegistryDecode, MoreThanTenThousandIdsAreRefusedOnRead) {
  Doc d;
  // Zero padding makes the text order of the ids match their numeric order.
  for (int i = 0; i < 10001; ++i) d.ids[fmt::format("id-{:05}", i)] = entry(static_cast<std::uint64_t>(i));
  auto bytes = d.encode();
  // Encoding does not enforce the limit on ids; the refusal comes from decode.
  ASSERT_TRUE(bytes);
  EXPECT_EQ(decode(*bytes).error(), "10001 ids, over 10000");
}

TEST(RegistryEvict, TheOldestEntryThatIsNotPendingGoesFirst) {
  Doc d;
  // 9998 entries plus the three below make 10001, so exactly one has to go.
  for (int i = 0; i < 9998; ++i) d.ids[fmt::format("id-{:05}", i)] = entry(1000 + static_cast<std::uint64_t>(i));
  // Its seen of 1 is the lowest of all, so only the pending flag keeps it from being chosen.
  d.ids["zz-old-pending"] = entry(1, true);
  d.ids["b-tie"] = entry(5);
  d.ids["a-tie"] = entry(5);  // same seen: the smaller id goes
  d.evict();
  EXPECT_EQ(d.ids.size(), 10000u);
  EXPECT_FALSE(d.ids.contains("a-tie"));
  EXPECT_TRUE(d.ids.contains("b-tie"));
  EXPECT_TRUE(d.ids.contains("zz-old-pending"));
}

TEST(RegistryEvict, AllPendingIsStillTrimmedToWhatAReaderAccepts) {
  Scratch s;
  auto r = Registry::at(s.dir() / "reg");
  ASSERT_TRUE(r.ready());
  Doc d;
  for (int i = 0; i < 10001; ++i) d.ids[fmt::format("id-{:05}", i)] = entry(100 + static_cast<std::uint64_t>(i), true);
  // This makes 10002 entries, two over the limit. Its seen of 50000 is the newest, yet it goes
  // before any pending entry; the second to go is id-00000, with the lowest seen of 100.
  d.ids["plain"] = entry(50000);
  // A wait of zero succeeds only if ready() has already released the lock.
  auto held = r.lock_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  // No call to evict is made here: install trims the document itself, otherwise the read below
  // would be refused.
  ASSERT_TRUE(held->install(d));
  auto back = held->read();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->ids.size(), 10000u);
  // Everything not pending went first, then the oldest reservations.
  EXPECT_FALSE(back->ids.contains("plain"));
  EXPECT_FALSE(back->ids.contains("id-00000"));
  EXPECT_TRUE(back->ids.contains("id-00001"));
}

TEST(RegistryInstall, KeepsThePreviousDocumentAndClearsStaleTemporaries) {
  Scratch s;
  auto r = Registry::at(s.dir() / "reg");
  ASSERT_TRUE(r.ready());
  // Leftovers are recognised by the prefix of the two registry files, whatever process wrote them.
  // The third file has a different prefix and must survive.
  spit(r.dir / ".documents.json.tmp-1-2-0000000000000000", "stale");
  spit(r.dir / ".machine.json.tmp-9-9-ffffffffffffffff", "stale");
  spit(r.dir / ".other.tmp-1", "kept");
  auto held = r.lock_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  Doc d = *held->read();
  d.ids["p"] = entry(7);
  ASSERT_TRUE(held->install(d));
  // The test never touches the generation; install moves it from 1 to 2 and keeps the old document
  // as the previous one.
  EXPECT_EQ(held->read()->generation, 2u);
  EXPECT_EQ(read_doc(r.dir / "documents.prev.json")->generation, 1u);
  EXPECT_EQ(names_in(r.dir), (std::vector<std::string>{".other.tmp-1", "documents.json", "documents.lock",
                                                       "documents.prev.json", "machine.json"}));
  const auto t = held->temp("documents.json").filename().string();
  EXPECT_TRUE(t.starts_with(".documents.json.tmp-" + std::to_string(::getpid()) + "-")) << t;
  // Counts the characters after the last dash, which form a 16-character suffix. The next check
  // shows that names differ between calls even within one process.
  EXPECT_EQ(t.size() - t.rfind('-') - 1, 16u);
  EXPECT_NE(held->temp("documents.json"), held->temp("documents.json"));
}

TEST(RegistryLock, BusyWhileHeldAndFailedThroughALink) {
  Scratch s;
  auto r = Registry::at(s.dir() / "reg");
  {
    auto first = r.lock_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(first);
    // A second open file of the lock conflicts as another process would.
    auto second = r.lock_for(std::chrono::milliseconds(60));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), LockFailure::Busy);
    EXPECT_EQ(r.lock_for(std::chrono::milliseconds(0)).error(), LockFailure::Busy);
    // ready() takes no wait argument; it uses this field, shortened so the test doesn't stall.
    r.lock_timeout = std::chrono::milliseconds(40);
    EXPECT_EQ(r.ready().error(), LockFailure::Busy);
  }
  // The scope above has ended and dropped the first lock. This one is a temporary, released at the
  // end of the statement, before the lock file is replaced.
  EXPECT_TRUE(r.lock_for(std::chrono::milliseconds(0)));
  fs::remove(r.dir / "documents.lock");
  // The link dangles on purpose: opening it with creation allowed would make the target appear,
  // which the last check rules out.
  fs::create_symlink(s.dir() / "elsewhere", r.dir / "documents.lock");
  // A link is a failure, not contention, so the result is Failed rather than Busy despite the
  // generous wait.
  EXPECT_EQ(r.lock_for(std::chrono::seconds(5)).error(), LockFailure::Failed);
  EXPECT_FALSE(fs::exists(s.dir() / "elsewhere"));
}

TEST(RegistryEntry, PathsThatCannotBeRecordedAreLeftEmpty) {
  // The limit of 4096 bytes includes the slash: 1 + 4096 is over and gives an empty path, while 1
  // + 4095 fits. An overlong path is dropped whole, never cut short to name something else.
  EXPECT_EQ(Entry::make(Loc{"U", 1}, "/" + std::string(4096, 'p'), 1).path, "");
  EXPECT_EQ(Entry::make(Loc{"U", 1}, "/" + std::string(4095, 'p'), 1).path.size(), 4096u);
  // The byte 0xff never occurs in valid UTF-8, so this path can't be written as JSON text.
  EXPECT_EQ(path_text(std::string("/bad\xff")), "");
  EXPECT_EQ(path_text(""), "");
  Entry e = Entry::make(Loc{"U", 1}, "/p", 3);
  EXPECT_TRUE(e.verified);
  EXPECT_FALSE(e.pending);
  EXPECT_FALSE(e.from);
  EXPECT_FALSE(e.why);
}

}  // namespace
}  // namespace qor_package
