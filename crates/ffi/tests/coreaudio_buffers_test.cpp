// The buffer views IO procs receive.

#include "qor_ffi/coreaudio.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace ca = qor_ffi::coreaudio;

namespace {

// A buffer list of up to four entries laid out as the library lays it out.
struct List {
  // An 8-byte header holding the count, then 16 bytes per entry. The entries contain pointers,
  // hence the alignment. The zeroed bytes make an untouched list one with no buffers.
  alignas(8) unsigned char bytes[8 + 16 * 4]{};
  qor_ca_buffer_list* get() { return reinterpret_cast<qor_ca_buffer_list*>(bytes); }
  void set(std::uint32_t count) { get()->count = count; }
  // The index is not checked and must stay below 4, whatever count was set.
  qor_ca_buffer& entry(std::size_t i) {
    return *reinterpret_cast<qor_ca_buffer*>(bytes + 8 + 16 * i);
  }
};

TEST(Output, ListSkipsUnusableBuffers) {
  std::vector<float> a(8, 1.0f), c(12, 3.0f);
  // The alignment makes raw + 1 certain to be misaligned for a float, and the fill pattern reveals
  // any write.
  alignas(4) unsigned char raw[64];
  std::memset(raw, 0x7f, sizeof raw);
  List l;
  l.set(4);
  l.entry(0) = {2, 8 * 4, a.data()};        // 4 frames of stereo
  l.entry(1) = {2, 64, nullptr};            // null data
  l.entry(2) = {1, 12 * 4, c.data()};       // 12 frames of mono
  l.entry(3) = {1, 16, raw + 1};            // misaligned
  ca::Output out = ca::Output::from_list(l.get());

  EXPECT_EQ(out.buffer_count(), 4u);
  EXPECT_EQ(out.frames(), 4u);  // the smallest over buffers 0 and 2
  // An unusable buffer keeps its index and channel count and only loses its samples. An index past
  // the count gives no buffer at all.
  EXPECT_EQ(out.buffer(1)->channels, 2u);
  EXPECT_TRUE(out.buffer(1)->samples.empty());
  EXPECT_TRUE(out.buffer(3)->samples.empty());
  EXPECT_EQ(out.buffer(2)->samples.size(), 12u);
  EXPECT_FALSE(out.buffer(4).has_value());

  out.fill_zero();
  for (float v : a) EXPECT_EQ(v, 0.0f);
  for (float v : c) EXPECT_EQ(v, 0.0f);
  for (unsigned char b : raw) EXPECT_EQ(b, 0x7f);  // unusable buffers are never written
}

// A buffer without data does not pull the frame count down to 0; the usable one alone decides.
TEST(Output, SecondBufferNullOnlyFirstZeroed) {
  std::vector<float> a(4, 1.0f);
  List l;
  l.set(2);
  l.entry(0) = {1, 16, a.data()};
  l.entry(1) = {1, 16, nullptr};
  ca::Output out = ca::Output::from_list(l.get());
  EXPECT_EQ(out.frames(), 4u);
  out.fill_zero();
  EXPECT_EQ(a, std::vector<float>(4, 0.0f));
}

TEST(Output, NoUsableBufferMeansZeroFrames) {
  float x[4]{};
  struct Case {
    qor_ca_buffer b;
  };
  // Each entry breaks one condition and leaves the others plausible, so each is shown to be enough
  // to make a buffer unusable.
  const Case cases[] = {
      {{0, 16, x}},        // no channel
      {{1, 3, x}},         // under 4 bytes
      {{1, 0, x}},         // empty
      {{1, 16, nullptr}},  // no data
  };
  for (const auto& c : cases) {
    List l;
    l.set(1);
    l.entry(0) = c.b;
    EXPECT_EQ(ca::Output::from_list(l.get()).frames(), 0u) << c.b.channels << " " << c.b.bytes;
  }
  EXPECT_EQ(ca::Output::from_list(nullptr).frames(), 0u);
  EXPECT_EQ(ca::Output::from_list(nullptr).buffer_count(), 0u);
  List empty;
  EXPECT_EQ(ca::Output::from_list(empty.get()).frames(), 0u);
}

// 28 bytes are 7 samples, which make 3 stereo frames; the seventh sample belongs to no whole
// frame.
TEST(Output, FramesRoundDownToWholeFrames) {
  std::vector<float> a(7);
  List l;
  l.set(1);
  l.entry(0) = {2, 7 * 4, a.data()};
  EXPECT_EQ(ca::Output::from_list(l.get()).frames(), 3u);
}

TEST(Output, SyntheticBuffersFollowEachOther) {
  // Nine samples: the stereo buffer takes 0 to 5 and the mono buffer 6 to 8.
  std::vector<float> s(2 * 3 + 1 * 3, 5.0f);
  const std::array<std::uint32_t, 2> ch{2, 1};
  ca::Output out = ca::Output::synthetic(s, ch, 3);
  EXPECT_EQ(out.frames(), 3u);
  ASSERT_EQ(out.buffer_count(), 2u);
  EXPECT_EQ(out.buffer(0)->samples.data(), s.data());
  EXPECT_EQ(out.buffer(0)->samples.size(), 6u);
  EXPECT_EQ(out.buffer(1)->samples.data(), s.data() + 6);
  EXPECT_EQ(out.buffer(1)->channels, 1u);
  // The buffers are views, not copies: sample 2 of the second buffer is element 6 + 2 = 8 of the
  // array.
  out.buffer(1)->samples[2] = 9.0f;
  EXPECT_EQ(s[8], 9.0f);
  out.fill_zero();
  EXPECT_EQ(s, std::vector<float>(9, 0.0f));
}

// The first buffer uses up all 2 * 3 samples, so the second has none left, yet the frame count
// stays 3 because one buffer is usable.
TEST(Output, SyntheticBufferPastTheArrayIsUnusable) {
  std::vector<float> s(6, 1.0f);
  const std::array<std::uint32_t, 2> ch{2, 2};
  ca::Output out = ca::Output::synthetic(s, ch, 3);
  EXPECT_EQ(out.buffer(0)->samples.size(), 6u);
  EXPECT_TRUE(out.buffer(1)->samples.empty());
  EXPECT_EQ(out.frames(), 3u);
  // 4 channels of 3 frames need 12 samples and there are 6. With its only buffer unusable, the
  // output has 0 frames although 3 were asked for.
  const std::array<std::uint32_t, 1> wide{4};
  EXPECT_EQ(ca::Output::synthetic(s, wide, 3).frames(), 0u);
}

TEST(Input, ListAndNoDataFlag) {
  std::vector<float> a{1, 2, 3, 4, 5, 6};
  List l;
  l.set(1);
  l.entry(0) = {2, 6 * 4, a.data()};
  ca::Input in = ca::Input::from_list(l.get());
  EXPECT_EQ(in.frames(), 3u);
  auto b = in.buffer(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->frames, 3u);
  EXPECT_EQ(b->channels, 2u);
  EXPECT_EQ(b->samples[5], 6.0f);
  EXPECT_FALSE(in.buffer(1));

  // With the no-data flag the frame count comes from the argument, so 64 frames are reported
  // although the samples are empty. For an unusable output buffer the same emptiness would mean 0
  // frames.
  const std::array<std::uint32_t, 2> ch{1, 2};
  ca::Input none = ca::Input::synthetic({}, ch, 64, /*no_data=*/true);
  EXPECT_TRUE(none.no_data());
  EXPECT_EQ(none.frames(), 64u);
  EXPECT_EQ(none.buffer(1)->frames, 64u);
  EXPECT_EQ(none.buffer(1)->channels, 2u);
  EXPECT_TRUE(none.buffer(1)->samples.empty());
}

}  // namespace
