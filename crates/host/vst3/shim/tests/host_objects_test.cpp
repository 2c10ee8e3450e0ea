// The host objects as a plug-in uses them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "qor_vst3_shim/host_objects.hpp"

namespace {

using namespace qor_vst3_shim;

// One stream is followed through its whole life, so each step relies on the position and reference
// count the one before it left.
TEST(MemoryStream, WritesSeeksReadsAndCountsReferences) {
  auto* s = new MemoryStream;
  char text[] = "abcdef";
  std::int32_t n = 0;
  EXPECT_EQ(s->write(text, 6, &n), v3::kResultOk);
  EXPECT_EQ(n, 6);
  std::int64_t at = -1;
  // Four back from the end of 6 bytes is position 2, where "cdef" starts.
  EXPECT_EQ(s->seek(-4, v3::kIBSeekEnd, &at), v3::kResultOk);
  EXPECT_EQ(at, 2);
  char got[8] = {};
  // Asking for 8 with 4 left is a success with a short count, not an error, so callers must look
  // at `n`. The zeroed buffer ends the string.
  EXPECT_EQ(s->read(got, 8, &n), v3::kResultOk);
  EXPECT_EQ(n, 4);
  EXPECT_STREQ(got, "cdef");
  EXPECT_EQ(s->seek(-1, v3::kIBSeekSet, nullptr), v3::kInvalidArgument);

  void* p = nullptr;
  EXPECT_EQ(s->queryInterface(v3::ISizeableStream::iid.data(), &p), v3::kResultOk);
  // The cast matters: the stream can hold this interface at another address than its own, and the
  // answer must be the interface's.
  EXPECT_EQ(p, static_cast<v3::ISizeableStream*>(s));
  EXPECT_EQ(s->refs(), 2u);
  static_cast<v3::ISizeableStream*>(p)->release();
  // `p` still holds the earlier pointer, so this also proves that a refused query clears it.
  EXPECT_EQ(s->queryInterface(v3::IPlugView::iid.data(), &p), v3::kNoInterface);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(s->release(), 0u);
}

// The stream works on the caller's memory, so that memory must outlive it. The length of 3 leaves
// the text's closing zero out of the view.
TEST(MemoryStream, AViewReadsWithoutCopyingAndRefusesWrites) {
  const char bytes[] = "xyz";
  MemoryStream* s = new MemoryStream(bytes, 3);
  // The same address proves that nothing was copied.
  EXPECT_EQ(s->data(), reinterpret_cast<const std::uint8_t*>(bytes));
  char c = 0;
  EXPECT_EQ(s->write(&c, 1, nullptr), v3::kResultFalse);
  std::int32_t n = 0;
  char got[4] = {};
  EXPECT_EQ(s->read(got, 4, &n), v3::kResultOk);
  EXPECT_EQ(n, 3);
  s->release();
}

TEST(AttributeList, KeepsEachKindUnderItsKey) {
  auto* a = new AttributeList;
  EXPECT_EQ(a->setInt("i", -5), v3::kResultOk);
  EXPECT_EQ(a->setFloat("f", 0.25), v3::kResultOk);
  EXPECT_EQ(a->setString("s", u"hello"), v3::kResultOk);
  const std::uint8_t blob[] = {1, 2, 3};
  EXPECT_EQ(a->setBinary("b", blob, 3), v3::kResultOk);
  std::int64_t i = 0;
  double f = 0;
  EXPECT_EQ(a->getInt("i", &i), v3::kResultOk);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(a->getFloat("f", &f), v3::kResultOk);
  EXPECT_EQ(f, 0.25);
  // Kinds are not converted: a float under the key is refused as an int just as a missing key is.
  EXPECT_EQ(a->getInt("f", &i), v3::kResultFalse);
  EXPECT_EQ(a->getInt("none", &i), v3::kResultFalse);
  // The size is given in bytes, not units: 4 units are 8 bytes, which hold "hel" and the closing
  // zero of a cut "hello".
  v3::char16 s[4];
  EXPECT_EQ(a->getString("s", s, sizeof s), v3::kResultOk);
  EXPECT_EQ(std::u16string(s), u"hel");
  const void* d = nullptr;
  std::uint32_t n = 0;
  EXPECT_EQ(a->getBinary("b", &d, &n), v3::kResultOk);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::memcmp(d, blob, 3), 0);
  a->release();
}

TEST(HostApplication, MakesMessagesAndAttributeListsAndOffersTheRunLoop) {
  auto& host = HostApplication::global();
  void* p = nullptr;
  EXPECT_EQ(host.createInstance(v3::IMessage::iid.data(), v3::IMessage::iid.data(), &p), v3::kResultOk);
  auto* m = static_cast<v3::IMessage*>(p);
  m->setMessageID("hello");
  EXPECT_STREQ(m->getMessageID(), "hello");
  ASSERT_NE(m->getAttributes(), nullptr);
  EXPECT_EQ(m->getAttributes()->setInt("k", 1), v3::kResultOk);
  // The answer 0 shows that the factory handed over a single reference and that getAttributes left
  // none on the message.
  EXPECT_EQ(m->release(), 0u);
  EXPECT_EQ(host.createInstance(v3::IAttributeList::iid.data(), v3::IAttributeList::iid.data(), &p), v3::kResultOk);
  static_cast<v3::IAttributeList*>(p)->release();
  // Streams are not among the things a plug-in can have made here. The refusal must also clear
  // `p`, which still holds the list released above.
  EXPECT_EQ(host.createInstance(v3::IBStream::iid.data(), v3::IBStream::iid.data(), &p), v3::kNoInterface);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(host.queryInterface(v3::IRunLoop::iid.data(), &p), v3::kResultOk);
  EXPECT_EQ(p, static_cast<v3::IRunLoop*>(&host.run_loop()));
  v3::String128 name;
  EXPECT_EQ(host.getName(name), v3::kResultOk);
  EXPECT_EQ(std::u16string(name), u"Qor");
}

// One object stands in both roles, and its single set of overrides serves both bases. The counts
// are fixed because it lives on the stack and no release may end it.
struct Ticks final : v3::ITimerHandler, v3::IEventHandler {
  v3::tresult queryInterface(const std::uint8_t*, void**) override { return v3::kNoInterface; }
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
  void onTimer() override { ++timer; }
  // The byte must be read here, or the descriptor stays readable and would be reported again at
  // the next service.
  void onFDIsSet(int fd) override {
    char c;
    (void)!::read(fd, &c, 1);
    ++readable;
  }
  int timer = 0;
  int readable = 0;
};

TEST(RunLoop, CallsDueTimersAndReadableDescriptors) {
  RunLoop loop;
  Ticks t;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(loop.registerTimer(&t, 10), v3::kResultOk);
  EXPECT_EQ(loop.registerEventHandler(&t, fds[0]), v3::kResultOk);
  // Nothing is due yet: the timer does not fire at the first service, and the pipe is empty. At
  // 110, ten later, its period has passed and it fires once.
  loop.service(100);
  EXPECT_EQ(t.timer, 0);
  EXPECT_EQ(t.readable, 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  loop.service(110);
  EXPECT_EQ(t.timer, 1);
  EXPECT_EQ(t.readable, 1);
  EXPECT_EQ(loop.unregisterTimer(&t), v3::kResultOk);
  // `t` is declared after the loop and so destroyed before it; both registrations must be gone by
  // then.
  EXPECT_EQ(loop.unregisterEventHandler(&t), v3::kResultOk);
  EXPECT_EQ(loop.registrations(), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Points 0 to 14 go to the index of their number. Points 15 to 19 all land on index 15, each
// replacing the last, so the final value of a crowded block is never lost.
TEST(OutQueue, KeepsTheFirstFifteenPointsAndTheLatest) {
  OutQueue q;
  for (int i = 0; i < 20; ++i) {
    std::int32_t at = -1;
    EXPECT_EQ(q.addPoint(i, i / 100.0, &at), v3::kResultOk);
    EXPECT_EQ(at, std::min(i, 15));
  }
  EXPECT_EQ(q.getPointCount(), 16);
  std::int32_t off = 0;
  double v = 0;
  EXPECT_EQ(q.getPoint(14, &off, &v), v3::kResultOk);
  EXPECT_EQ(off, 14);
  // Index 15 holds the twentieth point, at offset 19; offsets 15 to 18 were overwritten.
  EXPECT_EQ(q.getPoint(15, &off, &v), v3::kResultOk);
  EXPECT_EQ(off, 19);
  EXPECT_EQ(q.getPoint(16, &off, &v), v3::kResultFalse);
}

// With two queues, 7 takes index 0 and 9 takes index 1. Asking for 7 again finds index 0, and 11
// finds no room, gets null and leaves the count at 2.
TEST(OutChanges, AnswersTheQueueOfAnIdOrANewOneUntilFull) {
  OutQueue qs[2];
  OutChanges c;
  c.queues = qs;
  c.capacity = 2;
  const v3::ParamID a = 7, b = 9, d = 11;
  std::int32_t i = -1;
  auto* qa = c.addParameterData(&a, &i);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(c.addParameterData(&b, &i), &qs[1]);
  EXPECT_EQ(c.addParameterData(&a, &i), qa);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(c.addParameterData(&d, &i), nullptr);
  EXPECT_EQ(c.getParameterCount(), 2);
}

TEST(FixedEvents, CopiesInWhileRoomRemains) {
  v3::Event slots[1];
  FixedEvents e;
  e.slots = slots;
  e.capacity = 1;
  v3::Event ev{};
  ev.sampleOffset = 5;
  EXPECT_EQ(e.addEvent(&ev), v3::kResultOk);
  // A full list refuses the event and keeps what it has, as the offset read back below shows.
  EXPECT_EQ(e.addEvent(&ev), v3::kResultFalse);
  v3::Event out{};
  EXPECT_EQ(e.getEvent(0, &out), v3::kResultOk);
  EXPECT_EQ(out.sampleOffset, 5);
  EXPECT_EQ(e.getEvent(1, &out), v3::kResultFalse);
}

TEST(ComponentHandler, RingsEditsAndDropsPastTheRing) {
  auto h = std::make_unique<ComponentHandler>();
  // One edit more than the ring holds. The new edit is the one dropped, not the oldest, so id 0 is
  // still the first taken; `edits` counts the dropped one too.
  for (std::uint32_t i = 0; i < ComponentHandler::kRing + 1; ++i) h->performEdit(i, 0.1);
  EXPECT_EQ(h->edits.load(), ComponentHandler::kRing + 1);
  EXPECT_EQ(h->dropped.load(), 1u);
  std::uint32_t id = 99;
  double v = 0;
  ASSERT_TRUE(h->take_edit(&id, &v));
  EXPECT_EQ(id, 0u);
  // Values pass through the ring as floats, so 0.1 comes back as the nearest float and not as the
  // same double.
  EXPECT_EQ(v, static_cast<double>(0.1f));
  h->restartComponent(v3::kLatencyChanged);
  h->restartComponent(v3::kParamTitlesChanged);
  // Restart flags gather until taken: 8 and 16 give 24. Taking them clears them, so the next call
  // answers 0.
  EXPECT_EQ(h->take_restart(), 24u);
  EXPECT_EQ(h->take_restart(), 0u);
}

// `cap` is the output size in bytes, closing zero included, and not a number of characters.
std::string str16(const std::u16string& s, std::size_t cap = 512) {
  std::vector<char> out(cap);
  copy_str16(s.c_str(), out.data(), cap);
  return out.data();
}

TEST(CopyStr16, ConvertsAtMost128UnitsAndReplacesLoneSurrogates) {
  EXPECT_EQ(str16(std::u16string(200, u'a')), std::string(128, 'a'));
  EXPECT_EQ(str16(u"\xDC00"), "\xEF\xBF\xBD");
  // A proper pair is joined into one character: D83D and DE00 make U+1F600, four bytes in UTF-8.
  EXPECT_EQ(str16(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
  // The unit after a lone high surrogate is not swallowed with it; the x survives.
  EXPECT_EQ(str16(u"\xD83Dx"), "\xEF\xBF\xBDx");
  // Two of these letters need 4 bytes and a closing zero, 5 in all. With room for 4 the second is
  // left out whole, never cut in half.
  EXPECT_EQ(str16(u"\u00e9\u00e9", 4), "\xC3\xA9");
  // The high surrogate is unit 128 and its partner unit 129, past the limit, so it is converted as
  // a lone one.
  std::u16string last(127, u'a');
  last += u"\xD83D\xDE00";
  EXPECT_EQ(str16(last), std::string(127, 'a') + "\xEF\xBF\xBD");
}

}  // namespace
