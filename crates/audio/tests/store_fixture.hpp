#pragma once
// A store over WAV files in a temporary folder, with a pressure source and a
// clock the test drives.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "../../ffi/tests/temp_folder.hpp"
#include "file_bytes.hpp"
#include "qor_audio/store/store.hpp"
#include "qor_ffi/digest.hpp"

namespace qor_audio::testing {

namespace fs = std::filesystem;
using store::Hash;

/// A 16-bit WAV of `frames` frames whose samples count up from `seed`.
inline Bytes wav16(std::size_t frames, std::uint16_t channels = 2, std::uint32_t rate = 48000, std::uint16_t seed = 1) {
  Bytes pcm;
  for (std::size_t i = 0; i < frames * channels; ++i) put_le(pcm, std::uint16_t(seed + i * 7), 2);
  return riff(cat({chunk("fmt ", fmt16(1, channels, rate, 16)), chunk("data", pcm)}));
}

inline Hash sha(const Bytes& b) {
  qor_ffi::digest::Sha256 s;
  s.update(b.data(), b.size());
  return std::move(s).finalize();
}

/// What a test controls of the store's world.
struct World {
  std::atomic<int> pressure{1};
  std::atomic<std::int64_t> clock_ns{0};
  std::atomic<int> loads{0};
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_folder::make("qor-audio-store-");
    fs::create_directories(dir_ / "audio");
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  store::StoreConfig config() {
    store::StoreConfig c;
    auto w = world_;
    c.pressure = [w] { return std::optional<int>(w->pressure.load()); };
    c.clock = [w] { return store::Clock::time_point(std::chrono::nanoseconds(w->clock_ns.load())); };
    c.pressure_poll = std::chrono::milliseconds(2);
    c.wire_budget = 64u << 20;
    c.on_load = [w](const fs::path&) { w->loads.fetch_add(1); };
    return c;
  }

  void start(store::StoreConfig c) {
    auto s = store::AudioStore::start_notifying(std::move(c), nullptr);
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
  }

  /// Writes a file into the package's audio folder (or elsewhere) and gives its hash.
  Hash put(const std::string& name, const Bytes& b) {
    std::ofstream f(dir_ / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return sha(b);
  }

  /// Polls until `done` holds (at most 10 s).
  bool until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      store_->poll();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  template <class S>
  bool is(const Hash& h) {
    const auto* st = store_->state(h);
    return st && std::holds_alternative<S>(*st);
  }

  void advance(std::chrono::nanoseconds d) { world_->clock_ns.fetch_add(d.count()); }

  bool has_notice(const std::vector<store::Notice>& ns, store::Notice::Kind k) {
    for (const auto& n : ns)
      if (n.kind == k) return true;
    return false;
  }

  fs::path dir_;
  std::shared_ptr<World> world_ = std::make_shared<World>();
  std::unique_ptr<store::AudioStore> store_;
};

}  // namespace qor_audio::testing
