#pragma once
// Shared pieces of the capture tests: a private temporary folder, whole-file
// reads and writes, little-endian fields, and the independent readers
// (libsndfile and sox) that take files must satisfy.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef QOR_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "../../ffi/tests/temp_folder.hpp"
#include "qor_capture/inflight.hpp"

namespace capture_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

/// A fresh folder under TMPDIR (else /tmp), removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir() : path(temp_folder::make("qor-capture-")) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
};

inline Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), {});
}

/// The first `n` bytes (of a file that may be gigabytes of holes).
inline Bytes read_head(const fs::path& p, std::size_t n) {
  Bytes b(n);
  std::ifstream f(p, std::ios::binary);
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  b.resize(static_cast<std::size_t>(f.gcount()));
  return b;
}

inline std::string file_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

inline void write_file(const fs::path& p, const void* data, std::size_t n) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}
inline void write_file(const fs::path& p, const Bytes& b) { write_file(p, b.data(), b.size()); }
inline void write_file(const fs::path& p, const std::string& s) { write_file(p, s.data(), s.size()); }

inline std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
inline std::uint32_t le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline std::uint64_t le64(const Bytes& b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}
inline std::string tag(const Bytes& b, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

/// Standard output of a shell command and its exit status.
struct Ran {
  int status = -1;
  std::string out;
};
inline Ran run(const std::string& cmd, bool with_stderr = true) {
  Ran r;
  std::FILE* p = ::popen((cmd + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

/// What an independent reader made of a file.
struct Read {
  bool ok = false;
  std::string error;
  std::int64_t frames = 0;
  int channels = 0;
  int rate = 0;
  std::vector<float> samples;
};

#ifdef QOR_HAVE_SNDFILE
/// libsndfile's view of the file, with up to `max_frames` frames as floats
/// from frame `from` on.
inline Read sndfile_read(const fs::path& p, std::int64_t from = 0, std::int64_t max_frames = 1 << 20) {
  Read r;
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) {
    r.error = sf_strerror(nullptr);
    return r;
  }
  r.ok = true;
  r.frames = info.frames;
  r.channels = info.channels;
  r.rate = info.samplerate;
  // libsndfile scales integer PCM by 1/32768 and 1/8388608 as the writer does.
  sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  if (from > 0) sf_seek(f, from, SEEK_SET);
  const std::int64_t n = std::min<std::int64_t>(max_frames, info.frames - from);
  if (n > 0) {
    r.samples.resize(static_cast<std::size_t>(n * info.channels));
    r.samples.resize(static_cast<std::size_t>(sf_readf_float(f, r.samples.data(), n) * info.channels));
  }
  sf_close(f);
  return r;
}
#endif

/// sox's view: its sample count, channels and rate, and the audio as floats.
inline Read sox_read(const fs::path& p, const fs::path& scratch) {
  Read r;
  const Ran info =
      run("soxi -s '" + p.string() + "' && soxi -c '" + p.string() + "' && soxi -r '" + p.string() + "'", false);
  if (info.status != 0) {
    r.error = info.out;
    return r;
  }
  std::sscanf(info.out.c_str(), "%ld %d %d", &r.frames, &r.channels, &r.rate);
  const fs::path raw = scratch / "sox.f32";
  const Ran conv = run("sox '" + p.string() + "' -t raw -e floating-point -b 32 -L '" + raw.string() + "'");
  if (conv.status != 0) {
    r.error = conv.out;
    return r;
  }
  const Bytes b = read_file(raw);
  r.samples.resize(b.size() / 4);
  std::memcpy(r.samples.data(), b.data(), r.samples.size() * 4);
  fs::remove(raw);
  r.ok = true;
  return r;
}

/// What a recovery run leaves behind: the journal read and parsed, recovery
/// finished for the journal's generation.
inline void recovered(const qor_capture::inflight::Journal& j) {
  using namespace qor_capture::inflight;
  auto text = read_text(j.folder);
  with_dir(j.folder, [&](DirState& d) {
    if (!text) {
      d.load = Unreadable{text.error().text()};
      return;
    }
    Parsed p = parse(*text);
    d.load = Loaded{std::move(p.entries)};
    d.bad_lines_on_disk = !p.bad_lines.empty();
    d.bad_lines = std::move(p.bad_lines);
    d.recovered = j.gate->generation();
  });
}

}  // namespace capture_test
