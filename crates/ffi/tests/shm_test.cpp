/*
 * Tests a named shared memory region from both sides: the engine's handle, which creates, fills
 * and removes it, and the read-only access of clients. A test that creates a region first makes a
 * Listener, since the name is built from the port of the socket given to create. test_identity and
 * set_identity play the region's header, and the id in it decides whether an ending handle removes
 * the name. The Listener is declared before the handle, so the handle ends first and the Listener
 * then clears a name left behind, which would otherwise outlive the process.
 */
#include "qor_ffi/shm.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace shm = qor_ffi::shm;

namespace {

// A loopback listener on a port the system picks; the region is named after it.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    // The port was left 0 for bind, so the real one is known only after getsockname has
    // overwritten the address.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Runs after the test's handle has ended. The result is dropped because in some tests the name
  // is already gone.
  ~Listener() {
    ::close(fd);
    (void)shm::unlink(shm::object_name(port));
  }
  int fd;
  std::uint16_t port;
};

// The test header: the identity is the first 8 bytes, valid when non-zero.
std::optional<std::uint64_t> test_identity(std::span<const std::byte> region) {
  std::uint64_t id;
  std::memcpy(&id, region.data(), sizeof id);
  // A fresh object is zero-filled, so a region reads as having no identity until set_identity has
  // run on it.
  if (id == 0) return std::nullopt;
  return id;
}

void set_identity(std::span<std::byte> region, std::uint64_t id) { std::memcpy(region.data(), &id, sizeof id); }

// Without O_CREAT the probe can't bring the name into being, so asking doesn't change the answer.
bool name_exists(const std::string& name) {
  auto fd = shm::open(name, O_RDONLY, 0);
  return fd.has_value();
}

TEST(Shm, ObjectName) { EXPECT_EQ(shm::object_name(47800), "/qor-core-47800"); }

TEST(TelemetryShm, ReplacesAStaleObjectWithAFreshOwnerOnlyOne) {
  Listener l;
  const std::string name = shm::object_name(l.port);
  {
    // The leftover differs from a proper region in size (100 bytes), mode (0644) and content, so
    // the checks below would each notice if it were reused instead of replaced.
    auto stale = shm::open(name, O_RDWR | O_CREAT, 0644);
    ASSERT_TRUE(stale.has_value());
    ASSERT_EQ(::ftruncate(stale->get(), 100), 0);
    ASSERT_EQ(::write(stale->get(), "stale", 5), 5);
  }
  auto t = shm::TelemetryShm::create(l.fd, test_identity);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->name(), name);
  EXPECT_EQ(t->port(), l.port);
  auto fd = t->dup_reader_fd();
  ASSERT_TRUE(fd.has_value());
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_size, 32768);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner read and write only";
  // "stale" was written at offset 0, so its five bytes would show up within these first 16.
  for (std::byte b : t->bytes().first(16)) EXPECT_EQ(b, std::byte{0}) << "a fresh object, not the stale one";
  // Touched page by page: every page is resident.
  unsigned char resident[8] = {};
  // mincore writes one byte per page, with the low bit set if the page is resident. Eight entries
  // match 32768 bytes in pages of 4096.
  ASSERT_EQ(::mincore(t->bytes().data(), shm::kRegionBytes, resident), 0);
  for (unsigned char r : resident) EXPECT_TRUE(r & 1);
}

TEST(TelemetryShm, ReaderDescriptorCannotWrite) {
  Listener l;
  auto t = shm::TelemetryShm::create(l.fd, test_identity);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  auto a = t->dup_reader_fd();
  auto b = t->dup_reader_fd();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get()) << "each client gets its own duplicate";
  EXPECT_NE(::fcntl(a->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(a->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  // A shared writable mapping needs a descriptor opened for writing, so mmap refuses this one with
  // EACCES. The read-only mapping further down succeeds on the same descriptor.
  void* w = ::mmap(nullptr, shm::kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, a->get(), 0);
  EXPECT_EQ(w, MAP_FAILED);
  EXPECT_EQ(errno, EACCES);
  EXPECT_LT(::write(a->get(), "x", 1), 0);
  EXPECT_NE(::ftruncate(a->get(), 0), 0);
  void* r = ::mmap(nullptr, shm::kRegionBytes, PROT_READ, MAP_SHARED, a->get(), 0);
  ASSERT_NE(r, MAP_FAILED);
  // The byte is stored through the engine's mapping and read through the client's: both are shared
  // mappings of one object, so no copy or message is needed.
  t->bytes()[100] = std::byte{42};
  EXPECT_EQ(static_cast<const std::byte*>(r)[100], std::byte{42}) << "the reader sees the engine's writes";
  ::munmap(r, shm::kRegionBytes);
}

TEST(TelemetryShm, NameTakenBetweenRemovalAndCreate) {
  Listener l;
  // The hook runs inside create, after the old object is gone and before the exclusive create,
  // which makes the race happen on each run.
  shm::detail::g_after_stale_removal = [](const std::string& name) {
    auto fd = shm::open(name, O_RDWR | O_CREAT, 0600);  // another process wins the race
    ASSERT_TRUE(fd.has_value());
  };
  auto t = shm::TelemetryShm::create(l.fd, test_identity);
  // Cleared before the first ASSERT, which would return from the test and leave the hook set for
  // later tests.
  shm::detail::g_after_stale_removal = nullptr;
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind, shm::ShmError::Kind::Exists);
  EXPECT_EQ(t.error().text(), shm::object_name(l.port) +
                                  " reappeared between unlink and O_EXCL create (another process); running "
                                  "without telemetry");
  EXPECT_TRUE(name_exists(shm::object_name(l.port))) << "a name create did not make is left alone";
}

TEST(TelemetryShm, ListenerWithoutAnAddress) {
  // -1 is no open descriptor, so the address lookup fails with EBADF. No port means no name yet,
  // which is why the text has a space right before the colon.
  auto t = shm::TelemetryShm::create(-1, test_identity);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().op, "local_addr");
  EXPECT_EQ(t.error().name, "");
  EXPECT_EQ(t.error().text(), "local_addr : " + qor_ffi::os::errno_text(EBADF));
}

TEST(TelemetryShm, UnlinkRemovesTheNameOnce) {
  Listener l;
  auto t = shm::TelemetryShm::create(l.fd, test_identity);
  ASSERT_TRUE(t.has_value());
  const std::string name = t->name();
  EXPECT_TRUE(t->unlink().has_value());
  EXPECT_FALSE(name_exists(name));
  // Another region under the same name afterwards: the second unlink must not touch it.
  auto other = shm::open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(other.has_value());
  // The handle remembers that it has already unlinked: the repeat reports success but leaves the
  // new object of the same name alone.
  EXPECT_TRUE(t->unlink().has_value());
  EXPECT_TRUE(name_exists(name));
}

TEST(TelemetryShm, EndingRemovesOnlyItsOwnName) {
  Listener l;
  const std::string name = shm::object_name(l.port);
  {
    auto t = shm::TelemetryShm::create(l.fd, test_identity);
    ASSERT_TRUE(t.has_value());
    // The handle needs a valid id of its own to remove the name at the end of the block; the last
    // block shows the case without one.
    set_identity(t->bytes(), 111);
  }
  EXPECT_FALSE(name_exists(name)) << "its own region: the name goes";

  {
    auto t = shm::TelemetryShm::create(l.fd, test_identity);
    ASSERT_TRUE(t.has_value());
    set_identity(t->bytes(), 111);
    // Another engine replaces the name with its own region.
    ASSERT_TRUE(shm::unlink(name).value());
    auto fd = shm::open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd.has_value());
    // A new object has length 0, and touching a mapping beyond its end raises SIGBUS, so it is
    // sized before the id is written.
    ASSERT_EQ(::ftruncate(fd->get(), shm::kRegionBytes), 0);
    void* p = ::mmap(nullptr, shm::kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0);
    ASSERT_NE(p, MAP_FAILED);
    // The name now leads to id 222 while the handle's own region holds 111. The mismatch makes the
    // ending handle keep the name.
    set_identity({static_cast<std::byte*>(p), shm::kRegionBytes}, 222);
    ::munmap(p, shm::kRegionBytes);
  }
  EXPECT_TRUE(name_exists(name)) << "the other engine's region keeps its name";

  {
    // A handle whose own header is not valid removes nothing either.
    ASSERT_TRUE(shm::unlink(name).has_value());
    // No set_identity here: the header stays zero and test_identity gives nullopt.
    auto t = shm::TelemetryShm::create(l.fd, test_identity);
    ASSERT_TRUE(t.has_value());
  }
  EXPECT_TRUE(name_exists(name));
}

TEST(TelemetryShmReader, RefusesASmallObject) {
  // The process id keeps parallel runs apart, as there is no port to name the object after.
  const std::string name = "/qor-test-small-" + std::to_string(::getpid());
  auto fd = shm::open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd.has_value());
  // 16384 is below the 26880 bytes the struct needs; the later 32768 is above it, and the same
  // name then opens.
  ASSERT_EQ(::ftruncate(fd->get(), 16384), 0);
  auto r = shm::TelemetryShmReader::open(name);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), name + " is 16384 bytes, smaller than the 26880-byte struct");
  ASSERT_EQ(::ftruncate(fd->get(), 32768), 0);
  auto ok = shm::TelemetryShmReader::open(name);
  EXPECT_TRUE(ok.has_value());
  EXPECT_TRUE(shm::unlink(name).value());
  EXPECT_FALSE(shm::unlink(name).value()) << "a missing name is nothing removed";
  auto gone = shm::TelemetryShmReader::open(name);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "shm_open(O_RDONLY) " + name + ": " + qor_ffi::os::errno_text(ENOENT));
}

TEST(Shm, InstanceIdsAreNonZeroFiftyThreeBitValues) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = shm::instance_id();
    EXPECT_NE(id, 0u);
    EXPECT_LT(id, std::uint64_t{1} << 53);
    seen.insert(id);
  }
  // Passes with 96 or more distinct ids, so up to four repeats in 100 are tolerated.
  EXPECT_GT(seen.size(), 95u);
}

TEST(ShmDeath, NamesHaveNoNul) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The explicit length 4 keeps the NUL and the b in the view; built from the bare literal, it
  // would end at "/a".
  EXPECT_DEATH((void)shm::open(std::string_view("/a\0b", 4), O_RDONLY, 0), "shm names have no NUL");
}

}  // namespace
