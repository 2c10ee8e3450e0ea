/*
 * Starts the tool as a child process and captures its exit status and both output streams, builds
 * WAV files from raw bytes, and reads results back as plain bytes or through libsndfile. A fixture
 * goes from a vector of samples to little-endian bytes, gets a format header and chunk framing,
 * and is written to disk. A run comes back as a ToolRun, whose accessors parse the captured text
 * anew on each call. Calls share nothing but the file system, so a test writes its input, runs the
 * tool and only then reads the output from the same TempDir.
 */
#include "tool_harness.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

namespace qor_audio_tool_test {
namespace {

// Reads from the descriptor's current offset, so the caller must rewind first. A read error ends
// the loop just as end of file does and leaves a shorter string.
std::string slurp_fd(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Shifting rather than copying memory gives least significant byte first on every host. Bits above
// the given width are dropped: 0x1234 in 2 bytes appends 0x34, then 0x12.
void put_le(std::vector<std::uint8_t>& v, std::uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// The same bytes as put_le, into room sized beforehand: the fixtures hold
// minutes of audio and these files compile unoptimised.
std::uint8_t* store_le(std::uint8_t* at, std::uint64_t x, int bytes) {
  // There is no bounds check here, so the buffer must already have room for all the bytes.
  for (int i = 0; i < bytes; ++i) *at++ = static_cast<std::uint8_t>(x >> (8 * i));
  // The position after the last byte written, so that the next call can continue from it.
  return at;
}

}  // namespace

// Text without a final newline gives a JSON null. Malformed text, or a second line, gives a
// discarded value, because parse runs with exceptions turned off. Neither is an object, so code()
// and message() then return an empty string instead of throwing.
nlohmann::json ToolRun::line() const {
  const std::string& s = status == 0 ? out : err;
  if (s.empty() || s.back() != '\n') return nullptr;
  return nlohmann::json::parse(s.substr(0, s.size() - 1), nullptr, false);
}
std::string ToolRun::code() const {
  auto j = line();
  return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : "";
}
std::string ToolRun::message() const {
  auto j = line();
  return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "";
}

ToolRun run_tool(const std::vector<std::string>& args) {
  // Output goes to files so a large line can never block the child.
  char out_name[] = "/tmp/qat-out-XXXXXX";
  // Both names are writable arrays because mkstemp replaces the X characters in place.
  char err_name[] = "/tmp/qat-err-XXXXXX";
  // The names are unlinked as soon as both files are open. The descriptors keep the files alive,
  // so nothing stays in /tmp even if the test process dies midway.
  int out_fd = ::mkstemp(out_name);
  int err_fd = ::mkstemp(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  std::vector<char*> argv;
  std::string prog = QOR_AUDIO_TOOL_PATH;
  argv.push_back(prog.data());
  // argv needs mutable pointers, which a const vector cannot give. Both prog and this copy must
  // stay alive and unchanged until the spawn returns, since argv points into them.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Spawned, not forked: a fork copies the page tables of this process
  // (under ASan its shadow and quarantine beside minutes of audio) only for
  // the exec to drop them.
  posix_spawn_file_actions_t io;
  ::posix_spawn_file_actions_init(&io);
  ::posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&io, out_fd, 1);
  ::posix_spawn_file_actions_adddup2(&io, err_fd, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, prog.c_str(), &io, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&io);
  int st = 0;
  ToolRun r;
  if (spawned != 0) {
    // The shell's status for a command that could not be started. No child exists in this case, so
    // there is nothing to wait for.
    r.status = 127;
  } else {
    ::waitpid(pid, &st, 0);
    // A child killed by a signal reports 128 plus the signal number, so a segmentation fault
    // (signal 11) gives 139 and cannot pass for an ordinary refusal with status 1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ::lseek(out_fd, 0, SEEK_SET);
  ::lseek(err_fd, 0, SEEK_SET);
  // The child wrote through duplicates that share these file offsets, which leaves both at the end
  // of the text; without the rewind above, both reads would return nothing.
  r.out = slurp_fd(out_fd);
  r.err = slurp_fd(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return r;
}

TempDir::TempDir() {
  std::random_device rd;
  // The process id and a random number keep folders of tests running in parallel apart.
  dir_ = std::filesystem::temp_directory_path() / ("qat-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
}
TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::uint8_t> fmt_payload(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                      std::uint16_t bits) {
  std::vector<std::uint8_t> v;
  // Bytes per frame, with a sample's bits rounded up to whole bytes: 2 channels of 24 bits give 6,
  // and one channel of 12 bits gives 2.
  const std::uint32_t align = channels * ((bits + 7u) / 8u);
  put_le(v, tag, 2);
  put_le(v, channels, 2);
  put_le(v, rate, 4);
  // Byte rate, for example 44100 × 4 = 176400 for 16-bit stereo.
  put_le(v, std::uint64_t{rate} * align, 4);
  put_le(v, align, 2);
  put_le(v, bits, 2);
  return v;
}

std::vector<std::uint8_t> chunk(const std::string& id, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> v;
  v.reserve(id.size() + 4 + payload.size() + 1);
  v.assign(id.begin(), id.end());
  // The size field leaves out the pad byte: a 3-byte payload records 3 but the whole chunk takes 4
  // + 4 + 3 + 1 = 12 bytes.
  put_le(v, payload.size(), 4);
  v.insert(v.end(), payload.begin(), payload.end());
  if (payload.size() & 1u) v.push_back(0);
  return v;
}

void write_riff(const std::string& path, const std::vector<std::vector<std::uint8_t>>& chunks) {
  // The RIFF size counts the four bytes of "WAVE" but not the eight bytes before them. The chunks'
  // own lengths already include their pad bytes.
  std::uint64_t body = 4;
  for (const auto& c : chunks) body += c.size();
  std::vector<std::uint8_t> head{'R', 'I', 'F', 'F'};
  put_le(head, body, 4);
  head.insert(head.end(), {'W', 'A', 'V', 'E'});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  for (const auto& c : chunks)
    out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
}

namespace {

// write_riff of a fmt chunk and a data chunk, without copying the samples'
// bytes into a chunk first.
void write_wav(const std::string& path, const std::vector<std::uint8_t>& fmt, const std::vector<std::uint8_t>& data) {
  const std::vector<std::uint8_t> fmt_chunk = chunk("fmt ", fmt);
  std::vector<std::uint8_t> data_head{'d', 'a', 't', 'a'};
  put_le(data_head, data.size(), 4);
  const std::uint8_t pad = 0;
  const std::size_t pad_size = data.size() & 1u;
  std::vector<std::uint8_t> head{'R', 'I', 'F', 'F'};
  // The outer size counts the pad byte, while the data chunk's own size above does not.
  put_le(head, 4 + fmt_chunk.size() + data_head.size() + data.size() + pad_size, 4);
  head.insert(head.end(), {'W', 'A', 'V', 'E'});
  head.insert(head.end(), fmt_chunk.begin(), fmt_chunk.end());
  head.insert(head.end(), data_head.begin(), data_head.end());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.write(reinterpret_cast<const char*>(&pad), static_cast<std::streamsize>(pad_size));
}

}  // namespace

void write_pcm(const std::string& path, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               const std::vector<std::int32_t>& codes) {
  std::vector<std::uint8_t> data(codes.size() * (bits / 8u));
  std::uint8_t* at = data.data();
  // The cast keeps the two's complement pattern and the low bytes are stored: -2 in 16 bits
  // becomes 0xFE, 0xFF.
  for (auto c : codes) at = store_le(at, static_cast<std::uint32_t>(c), bits / 8);
  write_wav(path, fmt_payload(1, channels, rate, bits), data);
}

void write_float(const std::string& path, std::uint16_t channels, std::uint32_t rate,
                 const std::vector<double>& samples, std::uint16_t bits) {
  // Only 32 and 64 fit here: any other value would go into the header while the samples took 4
  // bytes each.
  std::vector<std::uint8_t> data(samples.size() * (bits == 64 ? 8u : 4u));
  std::uint8_t* at = data.data();
  for (double s : samples) {
    if (bits == 64) {
      std::uint64_t u;
      // memcpy takes the bit pattern without breaking the aliasing rules.
      std::memcpy(&u, &s, 8);
      at = store_le(at, u, 8);
    } else {
      float f = static_cast<float>(s);
      std::uint32_t u;
      std::memcpy(&u, &f, 4);
      at = store_le(at, u, 4);
    }
  }
  write_wav(path, fmt_payload(3, channels, rate, bits), data);
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SfFile sf_read(const std::string& path) {
  SfFile f;
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. The
  // caller gets an SfFile with zero frames.
  EXPECT_NE(sf, nullptr) << "libsndfile refused " << path << ": " << sf_strerror(nullptr);
  if (sf == nullptr) return f;
  f.frames = static_cast<int>(info.frames);
  f.channels = info.channels;
  f.sample_rate = info.samplerate;
  f.format = info.format;
  f.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
  sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  sf_readf_double(sf, f.samples.data(), info.frames);
  // The first pass left the read position at the end, so the integer pass has to start again from
  // frame 0.
  sf_seek(sf, 0, SEEK_SET);
  f.ints.resize(f.samples.size());
  sf_readf_int(sf, f.ints.data(), info.frames);
  sf_close(sf);
  return f;
}

}  // namespace qor_audio_tool_test
