// The store table over a running audio store.

#include <fmt/format.h>

#include "qor_compile/samples.hpp"
#include "store_fixture.hpp"

namespace {

using qor_audio::testing::StoreTest;
namespace samples = qor_compile::samples;
namespace mt = qor_model::types;

// Checks that refreshing a sample table against a live store makes one entry for a held blob, and
// keeps that entry's buffer when nothing in the store has changed. The test acquires a wav, waits
// until the store can offer it, refreshes twice and compares the two buffers. Blob names are the
// store's hash spelled as two lower-case hex digits a byte, so byte 10 becomes "0a".
std::string hex_of(const qor_audio::store::Hash& h) {
  std::string out;
  for (auto b : h) out += fmt::format("{:02x}", b);
  return out;
}

class StoreTableTest : public StoreTest {};

TEST_F(StoreTableTest, RefreshKeepsUnchangedBuffersAndSkipsWhatIsNotHeld) {
  start(config());
  const auto bytes = qor_audio::testing::wav16(4800);
  const auto h = put("audio/a.wav", bytes);
  const auto ref = *mt::BlobRef::parse("audio/" + hex_of(h) + ".wav", "audio");
  const auto unknown = *mt::BlobRef::parse("audio/" + std::string(64, 'e') + ".wav", "audio");
  ASSERT_TRUE(store_->acquire(h, dir_ / "audio/a.wav", qor_audio::store::SampleKind::Clip));
  ASSERT_TRUE(until([&] { return store_->table_entry(h).has_value(); }));

  samples::StoreTable table;
  // The held blob is listed twice but counts once in made.
  const std::vector<mt::BlobRef> blobs{ref, unknown, ref};
  const auto first = table.refresh(*store_, blobs);
  EXPECT_EQ(first.made, 1u);
  EXPECT_EQ(first.not_held, 1u);
  const auto a = table.entry(ref);
  ASSERT_TRUE(a);
  ASSERT_TRUE(std::holds_alternative<samples::entry::Resident>(*a));
  EXPECT_FALSE(table.entry(unknown));

  const auto second = table.refresh(*store_, std::set<mt::BlobRef>{ref});
  EXPECT_EQ(second.made, 0u) << "the same store buffer keeps its sample buffer";
  const auto b = table.entry(ref);
  EXPECT_EQ(std::get<samples::entry::Resident>(*a).buffer, std::get<samples::entry::Resident>(*b).buffer);
  EXPECT_EQ(std::get<samples::entry::Resident>(*b).buffer->len(), 4800u);
  EXPECT_TRUE(std::holds_alternative<samples::head::Pending>(table.head_entry(ref, 0, 100)))
      << "no head was asked for";
  // Gives back the hold taken by acquire above, once the buffers have been compared.
  store_->release(h);
}

}  // namespace
