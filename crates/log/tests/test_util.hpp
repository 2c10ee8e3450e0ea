#pragma once
// Shared helpers of the log's tests: temporary folders, a hand-driven clock, file reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qor_ffi/files.hpp"
#include "qor_log/drainer.hpp"
#include "qor_log/hooks.hpp"

namespace qor_log::test {

/// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qor-log-test-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  /// An open handle on the folder, as the log is given one.
  drainer::Folder folder() const {
    return drainer::Folder{qor_ffi::Fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path_};
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto nl = text.find('\n', from);
    if (nl == std::string::npos) {
      out.push_back(text.substr(from));
      break;
    }
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

/// Whether a line holds the text "key":value (as written, e.g. "\"msg\":\"x\"").
inline bool has(const std::string& line, std::string_view text) { return line.find(text) != std::string::npos; }

/// Lines whose message is `msg`.
inline std::vector<std::string> with_msg(const std::vector<std::string>& lines, std::string_view msg) {
  std::vector<std::string> out;
  const std::string key = "\"msg\":\"" + std::string(msg) + "\"";
  for (const auto& l : lines) {
    if (has(l, key)) out.push_back(l);
  }
  return out;
}

/// A clock and a standard error that the test moves and reads by hand.
struct FakeHooks {
  std::uint64_t mono = 5'000'000'000ULL;
  std::uint64_t wall = 1'700'000'000'123'456'789ULL;
  std::string err;
  Hooks hooks() {
    return Hooks{[this] { return mono; }, [this] { return wall; }, [this](std::string_view s) { err += s; }};
  }
  void advance_ms(std::uint64_t ms) {
    mono += ms * 1'000'000ULL;
    wall += ms * 1'000'000ULL;
  }
};

}  // namespace qor_log::test
