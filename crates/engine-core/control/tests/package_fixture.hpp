#pragma once
// A scratch folder and a fresh package made through the package store's own
// API, for the tests of the writer's side modules.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qor_engine_core/persistence/app_logs.hpp"
#include "qor_package/package.hpp"

namespace qor_engine_core_testing {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("qor-core-side-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

inline qor_package::package::OpenOptions options(qor_package::io::Io io = {}) {
  qor_package::package::OpenOptions o;
  o.app_version = "1.0.0";
  o.core_version = "1.0.0";
  o.socket_path = "/tmp/qor-core/7000.sock";
  o.app_logs = qor_engine_core::app_logs::specs();
  o.io = std::move(io);
  return o;
}

/// A package with its first commit, open as its writer.
inline qor_package::package::Package make_package(const fs::path& at, qor_package::io::Io io = {}) {
  qor_package::package::TruthFiles t;
  t.bytes["project.json"] = "{\"name\":\"side\"}\n";
  auto p = qor_package::package::Package::create(at, options(std::move(io)), t);
  if (!p) {
    ADD_FAILURE() << p.error().message();
    std::abort();
  }
  return std::move(*p);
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

}  // namespace qor_engine_core_testing
