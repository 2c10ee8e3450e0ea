#pragma once
// Shared helpers of the package tests: a scratch folder, options and small
// file utilities.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qor_package/package.hpp"

namespace qor_package::testing {

namespace fs = std::filesystem;

/// Sets the file's modification time `secs_ago` seconds back (a link itself, not its target).
inline void age(const fs::path& p, std::int64_t secs_ago) {
  const struct timespec t[2] = {{0, UTIME_OMIT}, {::time(nullptr) - secs_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}
using package::OpenOptions;
using package::Package;
using package::TruthFiles;

/// A fresh folder under the temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("qor-pkg-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  fs::path pkg(const std::string& name = "song.qorproject") const { return dir_ / name; }

 private:
  fs::path dir_;
};

inline OpenOptions options(io::Io io = {}) {
  OpenOptions o;
  o.app_version = "1.0.0";
  o.core_version = "1.0.0";
  o.socket_path = "/tmp/qor-core/7000.sock";
  o.io = std::move(io);
  return o;
}

inline TruthFiles project(const std::string& body) {
  TruthFiles t;
  t.bytes["project.json"] = "{\"name\":\"" + body + "\"}\n";
  return t;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline qor_json::Value line(const std::string& k, std::uint64_t v) {
  return qor_json::Value(qor_json::Object{{k, qor_json::Value(v)}});
}

}  // namespace qor_package::testing
