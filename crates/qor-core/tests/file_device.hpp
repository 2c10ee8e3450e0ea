#pragma once
// The engine's real output, caught: an ALSA default device that writes what
// the engine plays to a file (float stereo at the engine's rate), and what
// sox reads in that file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "control_fixture.hpp"

namespace file_device {

using namespace control_fixture;

/// An ALSA configuration whose default device writes its samples to `played`.
inline std::string asound_conf(const fs::path& played) {
  return fmt::format(
      "pcm.sink {{\n  type null\n}}\npcm.!default {{\n  type file\n  slave.pcm \"sink\"\n  file \"{}\"\n  format "
      "raw\n}}\n",
      played.string());
}

/// The interleaved stereo samples written to `played` so far.
inline std::vector<float> samples(const fs::path& played) {
  const std::string bytes = slurp(played);
  std::vector<float> s(bytes.size() / 8 * 2);
  if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 4);
  return s;
}

inline bool have_sox() { return std::system("sox --version >/dev/null 2>&1") == 0; }

/// Runs sox with `args`; what it wrote on both streams.
inline std::string sox(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("sox " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

/// What sox reads in channel `channel` (1 left, 2 right) of `raw` (float
/// stereo at 48 kHz) from frame `from` for `frames`: its "stat" lines by name
/// ("Maximum amplitude", "Rough   frequency"; its frequency guess reads a
/// channel alone).
inline std::map<std::string, double> sox_stat(const fs::path& raw, std::size_t from, std::size_t frames,
                                              int channel = 1) {
  std::map<std::string, double> out;
  std::string text = sox(fmt::format("-t raw -e floating-point -b 32 -c 2 -r 48000 '{}' -n trim {}s {}s remix {} stat",
                                     raw.string(), from, frames, channel));
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    const std::string l = text.substr(at, nl - at);
    at = nl + 1;
    const auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string key = l.substr(0, colon);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    out[key] = std::strtod(l.c_str() + colon + 1, nullptr);
  }
  return out;
}

}  // namespace file_device
