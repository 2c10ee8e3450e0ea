/*
 * Puts new content beside its target under a temporary name and moves it into place with a rename,
 * so a reader of the target finds the old file or the complete new one. The expected order is to
 * create the parent folder, open the temporary file, write, close and then rename. FdStreamBuf
 * lets a std::ostream write to such a descriptor and remembers any failure until it is closed.
 */
#include "qor_audio_tool/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qor::wav {

// Staying in the target's folder keeps the later rename within one file system. For /a/out.wav and
// process 42 the name is /a/.out.wav.tmp.42, so two writers of one target in the same process
// would collide.
std::filesystem::path make_tmp_path(const std::filesystem::path& target) {
  std::string name = "." + target.filename().string() + ".tmp." + std::to_string(::getpid());
  return target.parent_path() / name;
}

}  // namespace qor::wav

namespace qor::fileio {

void ensure_parent(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  // A bare file name has an empty parent, meaning the current folder, and there is nothing to
  // create.
  if (!parent.empty()) std::filesystem::create_directories(parent);
}

int open_exclusive(const std::filesystem::path& tmp) {
  // A leftover of an earlier run with the same process id, or anything planted
  // under the name, goes first; the exclusive create then refuses a race.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return -1;
  int fd;
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Returns an empty string on success, otherwise the system's error text.
std::string rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::strerror(errno);
  return {};
}

std::string write_text_atomic(const std::filesystem::path& tmp, const std::filesystem::path& target,
                              const std::string& text) {
  const int fd = open_exclusive(tmp);
  if (fd < 0) return "Failed to open temp file: " + tmp.string();
  std::string failure;
  const bool wrote = write_all(fd, text.data(), text.size());
  // close() comes first in the condition so that it runs even after a failed write. Its own result
  // counts too, since some write errors surface only there.
  if (!(::close(fd) == 0 && wrote)) {
    failure = "Short write: " + tmp.string();
  } else if (auto err = rename_over(tmp, target); !err.empty()) {
    failure = "Rename failed: " + err;
  }
  if (!failure.empty()) ::unlink(tmp.c_str());
  return failure;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is repeated.
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Takes over the descriptor, which close() or the destructor releases.
FdStreamBuf::FdStreamBuf(int fd) : fd_(fd), buf_(1 << 20) { setp(buf_.data(), buf_.data() + buf_.size()); }

FdStreamBuf::~FdStreamBuf() { close(); }

// A failure is permanent: later data is discarded, but the buffer is still reset so that callers
// can go on until they check the result.
bool FdStreamBuf::drain() {
  std::size_t n = static_cast<std::size_t>(pptr() - pbase());
  if (n > 0 && !failed_ && !write_all(fd_, pbase(), n)) failed_ = true;
  setp(buf_.data(), buf_.data() + buf_.size());
  return !failed_;
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
  // Called when the buffer is full. Draining makes room for ch, and an end-of-file argument asks
  // for the drain alone.
  if (!drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
  if (n >= static_cast<std::streamsize>(buf_.size())) {
    // Data as large as the buffer bypasses it, but what is already buffered must go out first to
    // keep the byte order.
    if (!drain()) return 0;
    if (!write_all(fd_, s, static_cast<std::size_t>(n))) {
      failed_ = true;
      return 0;
    }
    return n;
  }
  return std::streambuf::xsputn(s, n);
}

int FdStreamBuf::sync() { return drain() ? 0 : -1; }

bool FdStreamBuf::close() {
  // A repeated call, such as the destructor's, closes nothing twice and reports the same outcome.
  if (fd_ < 0) return !failed_;
  drain();
  if (::close(fd_) != 0) failed_ = true;
  fd_ = -1;
  return !failed_;
}

}  // namespace qor::fileio
