// The scene loop table's document keys and the moves between them.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "qor_engine_core/playback/scene_loops_table.hpp"

namespace scene_loops_table_test {

using namespace qor_engine_core::scene_loops;
using qor_model::uuid::Uuid;
namespace fs = std::filesystem;

// One scene id serves the whole table test, so its results differ by document key alone.
const Uuid kScene = *Uuid::parse("00000000-0000-4000-8000-0000000000a1");

TEST(SceneLoopKeys, AliasesOfOnePackageShareAKeyAndAGoneFolderKeepsItsWrittenPath) {
  qor_engine_core_testing::Scratch scratch;
  const fs::path pkg = scratch.dir() / "song.qorproject";
  fs::create_directories(pkg);
  fs::create_directory_symlink(pkg, scratch.dir() / "alias.qorproject");
  // Shared by the calls below; the later lookup after the folder is removed depends on what they
  // leave in it.
  KeyMemo memo;
  const DocKey direct = DocKey::of_path(pkg, memo);
  EXPECT_EQ(DocKey::of_path(scratch.dir() / "alias.qorproject", memo), direct);
  // This exact spelling has to be asked for while the folder exists: the same path is looked up
  // again after the removal, when the memo must supply the answer.
  EXPECT_EQ(DocKey::of_path(scratch.dir() / "." / "song.qorproject", memo), direct);
  // The memo answers a repeated path without the file system.
  fs::remove_all(pkg);
  EXPECT_EQ(DocKey::of_path(scratch.dir() / "." / "song.qorproject", memo), direct);
  EXPECT_EQ(DocKey::of_path(scratch.dir() / "gone.qorproject", memo).path, scratch.dir() / "gone.qorproject");
}

TEST(SceneLoopKeys, CopyKeepsTheSourceRekeyMovesAndTheUnsavedDocumentIsDroppedAlone) {
  SceneLoops t;
  const DocKey a{fs::path("/songs/a.qorproject")}, b{fs::path("/songs/b.qorproject")};
  t.put(a, kScene, SceneLoop{1, 3, 4});
  t.put(b, kScene, SceneLoop{0, 1, 4});
  // Copying replaces what the target held: b goes from 0..1 to 1..3, and a keeps its own.
  t.copy(a, b);
  EXPECT_EQ(t.get(b, kScene), (Range{1, 3}));
  EXPECT_EQ(t.get(a, kScene), (Range{1, 3}));
  // The same document (both unsaved) is left alone rather than emptied.
  t.put(DocKey::unsaved(), kScene, SceneLoop{2, 3, 4});
  t.copy(DocKey::unsaved(), DocKey::unsaved());
  t.rekey(DocKey::unsaved(), DocKey::unsaved());
  EXPECT_EQ(t.get(DocKey::unsaved(), kScene), (Range{2, 3}));
  // Moving onto an occupied key overwrites it, 2..3 becoming 1..3, and leaves nothing under a.
  t.rekey(a, DocKey::unsaved());
  EXPECT_EQ(t.get(DocKey::unsaved(), kScene), (Range{1, 3}));
  EXPECT_FALSE(t.get(a, kScene));
  t.drop_unsaved();
  EXPECT_FALSE(t.get(DocKey::unsaved(), kScene));
  EXPECT_EQ(t.get(b, kScene), (Range{1, 3}));
}

// Ranges are half-open, so 1..3 covers bars 1 and 2. A range over the whole scene, 0..4 of 4 bars,
// becomes no loop at all.
TEST(SceneLoopKeys, TheRangeRule) {
  struct Case {
    std::int64_t start, end;
    std::uint16_t bars;
    std::string want;
  };
  // An empty or reversed range gets the span message; one that starts below 0 or ends past the
  // last bar gets the bounds message.
  const Case cases[] = {
      {1, 3, 4, "1..3"},
      {0, 4, 4, "none"},
      {0, 3, 4, "0..3"},
      {3, 3, 4, "loop range must span at least one bar (got [3, 3))"},
      {3, 2, 4, "loop range must span at least one bar (got [3, 2))"},
      {0, 5, 4, "loop range [0, 5) is outside the scene's 0..4 bars"},
      {-1, 2, 4, "loop range [-1, 2) is outside the scene's 0..4 bars"},
  };
  for (const auto& k : cases) {
    const auto n = normalize(k.start, k.end, k.bars);
    // The result has two layers: an error, or a success that may hold no range. The outer one must
    // be tested first.
    const std::string got = !n ? n.error() : !*n ? "none" : fmt::format("{}..{}", (*n)->first, (*n)->second);
    EXPECT_EQ(got, k.want) << k.start << " " << k.end;
  }
}

}  // namespace scene_loops_table_test
