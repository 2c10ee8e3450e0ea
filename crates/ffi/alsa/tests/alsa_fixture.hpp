#pragma once
// The ALSA library bound through the device interface, over an ALSA
// configuration the suite writes: PCMs of ALSA's own null, file, linear and
// mu-law plugins, so that no sound card is needed.

#include "qor_alsa/alsa_hal.h"
#include "qor_ffi/coreaudio.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace alsa_test {

namespace ca = qor_ffi::coreaudio;
namespace fs = std::filesystem;

inline fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qor-alsa-test-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

inline fs::path capture_file(const std::string& pcm) { return work_dir() / (pcm + ".raw"); }
/// What a capture PCM of the suite reads (the file plugin's infile).
inline fs::path input_file(const std::string& pcm) { return work_dir() / (pcm + ".in"); }

/// The suite's configuration; `without` leaves one PCM out (a device that
/// left). Written to a new file and renamed, so ALSA sees a new file.
inline void write_config(const std::string& without = "") {
  struct Pcm {
    std::string name, body;
  };
  auto tap = [](const std::string& name, const std::string& slave) {
    return "type file\n  slave.pcm \"" + slave + "\"\n  file \"" + capture_file(name).string() +
           "\"\n  format raw\n  hint { show on description \"Tap " + name + "\nover " + slave +
           "\" }";
  };
  // A capture source: the file plugin reads its input from the infile (and
  // writes what was read to its file, as it does for playback).
  auto source = [](const std::string& name, const std::string& slave, bool hinted) {
    return "type file\n  slave.pcm \"" + slave + "\"\n  file \"" + capture_file(name).string() +
           "\"\n  infile \"" + input_file(name).string() + "\"\n  format raw" +
           (hinted ? "\n  hint { show on description \"Source " + name + "\" }" : "");
  };
  const std::vector<Pcm> pcms = {
      {"sink", "type null\n  hint { show on description \"Null sink\" }"},
      {"tap_float", tap("tap_float", "sink")},
      {"lin16", "type linear\n  slave { pcm \"sink\" format S16_LE }"},
      {"tap_s32", tap("tap_s32", "lin16")},
      {"tap_vanish", tap("tap_vanish", "sink")},
      {"tap_leaving", tap("tap_leaving", "sink")},
      {"mulaw", "type mulaw\n  slave { pcm \"sink\" format S16_LE }\n  hint { show on description \"Mu-law\" }"},
      {"absent_card", "type hw\n  card 7\n  hint { show on description \"No such card\" }"},
      {"src_float", source("src_float", "sink", true)},
      {"src_s32", source("src_s32", "lin16", true)},
      {"src_s16", source("src_s16", "sink", true)},
      {"src_vanish", source("src_vanish", "sink", true)},
      // Capture only: no playback side is defined.
      {"src_mic", source("src_mic", "sink", false)},
      {"mic", "type asym\n  capture.pcm \"src_mic\"\n  hint { show on description \"Microphone\" }"},
      // A duplex device whose two sides leave files of their own.
      {"duplex_out", tap("duplex_out", "sink")},
      {"duplex_in", source("duplex_in", "sink", false)},
      {"duplex", "type asym\n  playback.pcm \"duplex_out\"\n  capture.pcm \"duplex_in\"\n"
                 "  hint { show on description \"Duplex\" }"},
  };
  std::string text;
  for (const Pcm& p : pcms)
    if (p.name != without) text += "pcm." + p.name + " {\n  " + p.body + "\n}\n";
  // "default" without a hint, as plain configurations define it.
  text += "pcm.!default {\n  type plug\n  slave.pcm \"sink\"\n}\n";
  fs::create_directories(work_dir());
  fs::path tmp = work_dir() / "asound.conf.new", conf = work_dir() / "asound.conf";
  std::ofstream(tmp) << text;
  fs::rename(tmp, conf);
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
}

inline ca::LibraryPaths alsa_paths() { return {QOR_ALSA_HAL_LIBRARY, QOR_ALSA_HAL_LIBRARY}; }

/// The library's own entry points, for what the binding does not expose.
struct Raw {
  qor_ca_AudioObjectGetPropertyData get = nullptr;
  qor_ca_AudioObjectSetPropertyData set = nullptr;
  qor_ca_AudioObjectAddPropertyListener add_listener = nullptr;
  qor_ca_AudioObjectRemovePropertyListener remove_listener = nullptr;
  int (*inject)(uint32_t, int) = nullptr;
  int (*inject_read)(uint32_t, int) = nullptr;
  int (*force_format)(uint32_t, const char*) = nullptr;
};

inline Raw raw() {
  void* h = ::dlopen(QOR_ALSA_HAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(h, nullptr);
  Raw r;
  r.get = reinterpret_cast<qor_ca_AudioObjectGetPropertyData>(::dlsym(h, "AudioObjectGetPropertyData"));
  r.set = reinterpret_cast<qor_ca_AudioObjectSetPropertyData>(::dlsym(h, "AudioObjectSetPropertyData"));
  r.add_listener =
      reinterpret_cast<qor_ca_AudioObjectAddPropertyListener>(::dlsym(h, "AudioObjectAddPropertyListener"));
  r.remove_listener = reinterpret_cast<qor_ca_AudioObjectRemovePropertyListener>(
      ::dlsym(h, "AudioObjectRemovePropertyListener"));
  r.inject = reinterpret_cast<int (*)(uint32_t, int)>(::dlsym(h, "qor_alsa_hal_inject_write_error"));
  r.inject_read = reinterpret_cast<int (*)(uint32_t, int)>(::dlsym(h, "qor_alsa_hal_inject_read_error"));
  r.force_format =
      reinterpret_cast<int (*)(uint32_t, const char*)>(::dlsym(h, "qor_alsa_hal_force_format"));
  return r;
}

class AlsaHalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_config();
    auto h = ca::mac::CoreAudio::open(alsa_paths());
    ASSERT_TRUE(h) << h.error().message();
    hal = std::move(*h);
  }
  void TearDown() override {
    hal.reset();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
  }

  /// The device whose uid is `uid` (0 when none is listed).
  ca::ObjectId device(const std::string& uid) {
    auto ids = hal->devices();
    EXPECT_TRUE(ids) << ids.error().message();
    if (!ids) return 0;
    for (ca::ObjectId id : *ids)
      if (hal->uid(id).value_or("") == uid) return id;
    return 0;
  }

  std::unique_ptr<ca::mac::CoreAudio> hal;
};

}  // namespace alsa_test
