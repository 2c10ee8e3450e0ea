#pragma once
// Output files are written to a temporary beside the target and renamed into
// place. The temporary's name is predictable, so it is created exclusively:
// a stale entry of that name is removed first and the open never follows a
// link planted there.

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace qor::wav {

/// The target's folder joined with "." + file name + ".tmp." + process id.
std::filesystem::path make_tmp_path(const std::filesystem::path& target);

}  // namespace qor::wav

namespace qor::fileio {

/// Creates the target's folder and its missing parents (nothing for a bare
/// file name). Throws std::filesystem::filesystem_error.
void ensure_parent(const std::filesystem::path& target);

/// Opens `tmp` for writing as a new file: unlinks a stale entry, then
/// O_CREAT | O_EXCL | O_NOFOLLOW. Returns the descriptor or -1 (errno set).
int open_exclusive(const std::filesystem::path& tmp);

/// Renames `from` over `to`; on failure returns the system's text, else "".
std::string rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

/// Writes `text` to `tmp` (opened as by open_exclusive) and renames it over
/// `target`. Returns "" or the failure's text ("Failed to open temp file: ",
/// "Short write: " + tmp, "Rename failed: " + the system's text); a failure
/// removes `tmp`, so no partial file is left behind.
std::string write_text_atomic(const std::filesystem::path& tmp, const std::filesystem::path& target,
                              const std::string& text);

/// A buffered output stream over a descriptor it owns.
class FdStreamBuf final : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd);
  ~FdStreamBuf() override;
  FdStreamBuf(const FdStreamBuf&) = delete;
  FdStreamBuf& operator=(const FdStreamBuf&) = delete;
  /// Flushes and closes; false when any write or the close failed.
  bool close();

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool drain();
  int fd_;
  bool failed_ = false;
  std::vector<char> buf_;
};

/// Writes all of `data` to `fd`, retrying short writes and EINTR.
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace qor::fileio
