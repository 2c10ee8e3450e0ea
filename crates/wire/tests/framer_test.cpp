// Line framing: pieces, limits, the end of input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor_wire/framer.hpp"

using namespace qor_wire::framer;

namespace {
// Frames every frame of the fed pieces into text: "L:<line>", "O:<len>", "E".
std::vector<std::string> frames(const std::vector<std::string>& pieces) {
  // With -1 for a descriptor, the fed pieces are the only input.
  LineFramer f(-1, Source::Tcp);
  for (const auto& p : pieces) f.feed(p);
  std::vector<std::string> out;
  // Bounded so that a framer that never reports the end fails the comparison instead of hanging
  // the test.
  for (int guard = 0; guard < 100; ++guard) {
    auto fr = f.next_frame();
    if (auto* l = std::get_if<Line>(&fr)) out.push_back("L:" + std::string(l->bytes));
    else if (auto* o = std::get_if<Oversized>(&fr)) out.push_back("O:" + std::to_string(o->length));
    else {
      out.push_back("E");
      break;
    }
  }
  return out;
}
}  // namespace

// Only "\n" ends a line: "b" and "c" join across the pieces, two newlines in a row give an empty
// line, and a "\r" stays part of its line.
TEST(Framer, SplitsLinesAcrossPieces) {
  EXPECT_EQ(frames({"a\nb", "c\n\nd"}), (std::vector<std::string>{"L:a", "L:bc", "L:", "L:d", "E"}));
  EXPECT_EQ(frames({"x\r\n"}), (std::vector<std::string>{"L:x\r", "E"}));
  EXPECT_EQ(frames({}), (std::vector<std::string>{"E"}));
}

// The limit counts the bytes before the newline. kMaxLine is 16777216, so one byte more is
// reported as 16777217, and the line after it is framed as usual.
TEST(Framer, LineAtTheLimitIsKeptOneByteMoreIsDiscardedAndCounted) {
  const std::string exact(kMaxLine, 'a');
  auto r = frames({exact.substr(0, 100000), exact.substr(100000) + "\nnext\n"});
  ASSERT_EQ(r.size(), 3u);
  // The 2 is the "L:" that frames() puts in front.
  EXPECT_EQ(r[0].size(), kMaxLine + 2);
  EXPECT_EQ(r[1], "L:next");

  const std::string over(kMaxLine + 1, 'b');
  EXPECT_EQ(frames({over.substr(0, 5), over.substr(5) + "\nok\n"}),
            (std::vector<std::string>{"O:16777217", "L:ok", "E"}));
}

TEST(Framer, EndOfInput) {
  // A last line without a newline is still served; an oversized one is dropped silently.
  EXPECT_EQ(frames({"tail"}), (std::vector<std::string>{"L:tail", "E"}));
  EXPECT_EQ(frames({std::string(kMaxLine + 10, 'c')}), (std::vector<std::string>{"E"}));
}

// The big buffer stays while its line is the current frame and is given up by the next call to
// next_frame().
TEST(Framer, BigLineBufferIsReleasedBeforeTheNextLine) {
  LineFramer f(-1, Source::Unix);
  f.feed(std::string(2 * kKeptLineBuffer, 'z') + "\nsmall\n");
  ASSERT_TRUE(std::holds_alternative<Line>(f.next_frame()));
  EXPECT_GT(f.line_capacity(), kKeptLineBuffer);
  ASSERT_TRUE(std::holds_alternative<Line>(f.next_frame()));
  EXPECT_LE(f.line_capacity(), kKeptLineBuffer);
}

// Even an empty line weighs 128, as if it held one value. "[1,2]" has three, the array and its two
// numbers: 5 + 384 = 389. In the last case the object and its string make two; the key and the
// brackets, comma and escaped quote inside the string add nothing.
TEST(Framer, WeightIsLengthPlus128PerValue) {
  EXPECT_EQ(line_weight(""), 128u);
  EXPECT_EQ(line_weight("[1,2]"), 5u + 128u * 3);
  EXPECT_EQ(value_count(R"({"a":"[,{\"}"})"), 2u);
}
