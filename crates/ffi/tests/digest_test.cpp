/*
 * Checks the SHA-256 hasher and the host clock's tick conversion. The sha helper hashes a string
 * in one update and serves as the reference for the tests that feed data in pieces, copy a
 * half-fed state or move it. A hasher is used up by finalize or by being moved from, and it throws
 * on further use until a live state is assigned to it.
 */
#include "qor_ffi/digest.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "qor_ffi/clock.hpp"

namespace {

using qor_ffi::digest::Sha256;

std::string hex(const Sha256::Digest& d) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    // The high half of the byte comes first: 0x3f becomes "3f".
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

std::string sha(std::string_view in) {
  Sha256 h;
  h.update(in);
  return hex(std::move(h).finalize());
}

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string in, out;
  };
  // The lengths exercise the padding of 64-byte blocks. The 56-byte message leaves no room for the
  // end mark and the 8-byte length (56 + 1 + 8 = 65), so it needs a second block. A million bytes
  // are exactly 15,625 blocks, so the padding forms a block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(sha(c.in), c.out) << c.in.substr(0, 20);
}

TEST(Sha256, PiecesAndCopiesAgree) {
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  const std::string whole = sha(data);

  Sha256 pieces;
  pieces.update(std::string_view{});  // an empty update changes nothing
  // Pieces one byte shorter than a block shift the block boundary on every update: 63 bytes wait,
  // the next piece completes the block with 1 and leaves 62. The last piece is only 19 bytes, as
  // substr stops at the end.
  for (std::size_t i = 0; i < data.size(); i += 63) pieces.update(std::string_view(data).substr(i, 63));
  EXPECT_EQ(hex(std::move(pieces).finalize()), whole);

  // A copy taken half-way finishes on its own; the original is unaffected.
  Sha256 a;
  a.update(std::string_view(data).substr(0, 50000));
  // 50,000 is 781 blocks and 16 bytes, so the copy has to include a partly filled block.
  Sha256 fork = a;
  a.update(std::string_view(data).substr(50000));
  fork.update(std::string_view(data).substr(50000));
  EXPECT_EQ(hex(std::move(a).finalize()), whole);
  EXPECT_EQ(hex(std::move(fork).finalize()), whole);
}

TEST(Sha256, MisuseAfterFinalizePanics) {
  Sha256 h;
  (void)std::move(h).finalize();
  EXPECT_THROW(h.update("x"), std::exception);
  // The state is held inline: a move hands it over and leaves the source
  // consumed, and assigning a live state brings a consumed one back.
  Sha256 a;
  a.update("ab");
  Sha256 b = std::move(a);
  EXPECT_THROW(a.update("c"), std::exception);
  EXPECT_THROW(Sha256{a}, std::exception);
  h = b;
  h.update("c");
  b.update("c");
  EXPECT_EQ(hex(std::move(h).finalize()), sha("abc"));
  EXPECT_EQ(hex(std::move(b).finalize()), sha("abc"));
}

// 3 GiB in one update crosses the 2^30 piece size. The buffer is one 64 MiB
// zero-filled memfd mapped 48 times side by side, so it costs 64 MiB.
TEST(Sha256, ThreeGibInOneUpdate) {
  constexpr std::size_t kPiece = std::size_t{64} << 20, kCount = 48, kLen = kPiece * kCount;
  int fd = ::memfd_create("sha-zero", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kPiece)), 0);
  // Reserves one unbroken address range first, so that the MAP_FIXED mappings below replace only
  // pages of this range and nothing else in the process. The mappings keep the memory alive after
  // the descriptor is closed.
  void* base = ::mmap(nullptr, kLen, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  for (std::size_t i = 0; i < kCount; ++i) {
    void* at = static_cast<char*>(base) + i * kPiece;
    ASSERT_EQ(::mmap(at, kPiece, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0), at);
  }
  ::close(fd);
  Sha256 h;
  h.update(base, kLen);
  EXPECT_EQ(hex(std::move(h).finalize()), "305b66a59d15b252092fbda9d09711230c429f351897cbd430e7b55a35fd3b97");
  ::munmap(base, kLen);
}

TEST(HostClock, TimebaseAndConversion) {
  using qor_ffi::clock::Timebase;
  EXPECT_EQ(qor_ffi::clock::host_timebase(), (Timebase{1, 1}));
  EXPECT_EQ(qor_ffi::clock::ticks_to_ns(123456789), 123456789u);
  // 24,000,000 * 125 / 3 = 1,000,000,000. Dividing before multiplying would lose a remainder for
  // other tick counts.
  EXPECT_EQ(qor_ffi::clock::ticks_to_ns_with(Timebase{125, 3}, 24'000'000), 1'000'000'000u);
  EXPECT_EQ(qor_ffi::clock::ticks_to_ns_with(Timebase{7, 0}, 10), 70u);  // zero denominator counts as 1
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The product does not fit in 64 bits, so the conversion has to calculate and return 128.
  unsigned __int128 big = qor_ffi::clock::ticks_to_ns_with(Timebase{125, 3}, kMax);
  EXPECT_TRUE(big == static_cast<unsigned __int128>(kMax) * 125 / 3);
  EXPECT_TRUE(qor_ffi::clock::ticks_to_ns(kMax) == kMax);
  auto a = qor_ffi::clock::now_ticks();
  auto b = qor_ffi::clock::now_ticks();
  EXPECT_LE(a, b);
}

}  // namespace
