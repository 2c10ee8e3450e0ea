#pragma once
// Small fixtures shared by the OS-layer tests.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qor_ffi::testutil {

/// A fresh folder under TMPDIR (else /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* t = ::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/qor-ffi-test-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    path_ = std::filesystem::canonical(p ? p : "/nonexistent");
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~TempDir() {
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& n) const { return path_ / n; }
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

/// Writes `bytes` to a new file (replacing one).
inline void write_file(const std::filesystem::path& p, const std::string& bytes, mode_t mode = 0644) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  ssize_t w = ::write(fd, bytes.data(), bytes.size());
  (void)w;
  ::close(fd);
}

/// The whole content of a file ("" when unreadable).
inline std::string read_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

/// Moves a descriptor onto `target` for the scope's life, then restores it.
class RedirectFd {
 public:
  RedirectFd(int target, int with) : target_(target), saved_(::dup(target)) { ::dup2(with, target); }
  ~RedirectFd() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }
  RedirectFd(const RedirectFd&) = delete;
  RedirectFd& operator=(const RedirectFd&) = delete;

 private:
  int target_;
  int saved_;
};

}  // namespace qor_ffi::testutil
