#include "tool_harness.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

namespace qor_audio_tool_test {
namespace {

std::string slurp_fd(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

void put_le(std::vector<std::uint8_t>& v, std::uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

}  // namespace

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
  char err_name[] = "/tmp/qat-err-XXXXXX";
  int out_fd = ::mkstemp(out_name);
  int err_fd = ::mkstemp(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  std::vector<char*> argv;
  std::string prog = QOR_AUDIO_TOOL_PATH;
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ToolRun r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::lseek(out_fd, 0, SEEK_SET);
  ::lseek(err_fd, 0, SEEK_SET);
  r.out = slurp_fd(out_fd);
  r.err = slurp_fd(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return r;
}

TempDir::TempDir() {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() / ("qat-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::uint8_t> fmt_payload(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                      std::uint16_t bits) {
  std::vector<std::uint8_t> v;
  const std::uint32_t align = channels * ((bits + 7u) / 8u);
  put_le(v, tag, 2);
  put_le(v, channels, 2);
  put_le(v, rate, 4);
  put_le(v, std::uint64_t{rate} * align, 4);
  put_le(v, align, 2);
  put_le(v, bits, 2);
  return v;
}

std::vector<std::uint8_t> chunk(const std::string& id, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> v(id.begin(), id.end());
  put_le(v, payload.size(), 4);
  v.insert(v.end(), payload.begin(), payload.end());
  if (payload.size() & 1u) v.push_back(0);
  return v;
}

void write_riff(const std::string& path, const std::vector<std::vector<std::uint8_t>>& chunks) {
  std::vector<std::uint8_t> body{'W', 'A', 'V', 'E'};
  for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
  std::vector<std::uint8_t> file{'R', 'I', 'F', 'F'};
  put_le(file, body.size(), 4);
  file.insert(file.end(), body.begin(), body.end());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
}

void write_pcm(const std::string& path, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               const std::vector<std::int32_t>& codes) {
  std::vector<std::uint8_t> data;
  for (auto c : codes) put_le(data, static_cast<std::uint32_t>(c), bits / 8);
  write_riff(path, {chunk("fmt ", fmt_payload(1, channels, rate, bits)), chunk("data", data)});
}

void write_float(const std::string& path, std::uint16_t channels, std::uint32_t rate,
                 const std::vector<double>& samples, std::uint16_t bits) {
  std::vector<std::uint8_t> data;
  for (double s : samples) {
    if (bits == 64) {
      std::uint64_t u;
      std::memcpy(&u, &s, 8);
      put_le(data, u, 8);
    } else {
      float f = static_cast<float>(s);
      std::uint32_t u;
      std::memcpy(&u, &f, 4);
      put_le(data, u, 4);
    }
  }
  write_riff(path, {chunk("fmt ", fmt_payload(3, channels, rate, bits)), chunk("data", data)});
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SfFile sf_read(const std::string& path) {
  SfFile f;
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(sf, nullptr) << "libsndfile refused " << path << ": " << sf_strerror(nullptr);
  if (sf == nullptr) return f;
  f.frames = static_cast<int>(info.frames);
  f.channels = info.channels;
  f.sample_rate = info.samplerate;
  f.format = info.format;
  f.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
  sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  sf_readf_double(sf, f.samples.data(), info.frames);
  sf_seek(sf, 0, SEEK_SET);
  f.ints.resize(f.samples.size());
  sf_readf_int(sf, f.ints.data(), info.frames);
  sf_close(sf);
  return f;
}

}  // namespace qor_audio_tool_test
