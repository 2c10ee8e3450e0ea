/*
 * Runs the splitter as a child process and builds and reads the files its tests need. A run sends
 * the child's stdout and stderr to temporary files, waits for it to end and returns the text in an
 * Outcome, whose methods pick out the JSON lines. Weight files go from raw tensors to a data block
 * and a JSON header, then through the second weight_bytes, which lays out the final bytes for
 * write_bytes. Several helpers report failures through gtest, and a fatal one leaves only the
 * helper, so the calling test carries on.
 */
#include "splitter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program; run() copies the list to build the child's
// environment.
extern char** environ;

namespace qor_stem_splitter_test {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<nlohmann::json> object_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a line that is not JSON comes back as discarded instead of
    // throwing. The object check also drops lines such as a bare 42, which do parse.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded() && value.is_object()) lines.push_back(std::move(value));
  }
  return lines;
}

std::string fmt_hex(unsigned char b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The high digit comes first: 0xa7 gives "a7".
  return {kDigits[b >> 4], kDigits[b & 15]};
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Lowest byte first on any host: 258 is written as 2, 1, 0, 0.
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}

}  // namespace

std::vector<nlohmann::json> Outcome::out_lines() const { return object_lines(out); }
std::vector<nlohmann::json> Outcome::err_lines() const { return object_lines(err); }

nlohmann::json Outcome::error() const {
  const auto lines = err_lines();
  EXPECT_EQ(lines.size(), 1u) << err;
  // The empty object lets a caller index a missing "code" and get null, so its comparison fails
  // instead of the test crashing.
  return lines.empty() ? nlohmann::json::object() : lines.back();
}

std::vector<std::string> Outcome::progress() const {
  std::vector<std::string> out;
  for (const auto& line : out_lines()) {
    if (line.value("type", "") == "progress") {
      // get throws when stage is not a string or percent not a number; a fractional percent is cut
      // to its whole part.
      out.push_back(line["stage"].get<std::string>() + " " + std::to_string(line["percent"].get<int>()));
    }
  }
  return out;
}

Outcome run(Program program, const std::vector<std::string>& args, const std::optional<std::string>& model_path_env) {
  return run(program, args, RunOptions{model_path_env, std::nullopt});
}

Outcome run(Program program, const std::vector<std::string>& args, const RunOptions& options) {
  const std::string exe = program == Program::Real
                              ? std::string(QOR_STEM_SPLITTER_PATH)
                              : std::string(QOR_HELPER_DIR) + "/qor_stem_splitter_helper_fake_split";
  // mkstemp writes the final name over the X's, so these must be writable arrays. With files in
  // place of pipes, the child cannot block on a full pipe while the parent waits.
  char out_name[] = "/tmp/qor-ss-out-XXXXXX";
  char err_name[] = "/tmp/qor-ss-err-XXXXXX";
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // 29 is the length of the name with its equals sign, so a variable whose name merely begins
    // the same way is kept.
    if (std::strncmp(*e, "QOR_STEM_SPLITTER_MODEL_PATH=", 29) != 0) env_text.emplace_back(*e);
  }
  if (options.model_path_env) env_text.push_back("QOR_STEM_SPLITTER_MODEL_PATH=" + *options.model_path_env);
  std::vector<char*> env;
  // These pointers refer into env_text, which must not change from here until the exec; the same
  // holds for argv and argv_text.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // fork and exec rather than posix_spawn: the child may need a file-size
  // limit, with SIGXFSZ ignored so that a write past it fails instead of
  // killing the program (both survive the exec).
  const pid_t pid = fork();
  if (pid == 0) {
    // The child sees end of file at once if it reads its input.
    const int in_fd = open("/dev/null", O_RDONLY);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (options.file_size_limit) {
      signal(SIGXFSZ, SIG_IGN);
      // Soft and hard limit are both set, so an unprivileged program cannot raise it again. It
      // also applies to the captured stdout and stderr, which are regular files.
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(exe.c_str(), argv.data(), env.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
    // from the parent, and 127 is the status checked at the end of run().
    _exit(127);
  }
  Outcome result;
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is reported as a shell would: signal 11 gives 139. If fork failed, the
    // status stays -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out_fd);
  close(err_fd);
  // The files are opened again by name, after the child has ended, so reading starts at the first
  // byte and not at the offset the child's writes left.
  result.out = slurp(out_name);
  result.err = slurp(err_name);
  unlink(out_name);
  unlink(err_name);
  EXPECT_GT(pid, 0) << "cannot start " << exe;
  EXPECT_NE(result.status, 127) << "cannot start " << exe;
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qor-ss-XXXXXX").string();
  dir_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions away from the directory, which would stop the removal. Only
  // the top directory is restored, and the error codes keep the destructor from throwing.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(dir_, ec);
}

void shell(const std::string& command) {
  // The output is thrown away, so the failure message shows just the command. In a compound
  // command the redirection covers only the last part.
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

std::string sha256_hex(const std::vector<std::uint8_t>& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string out;
  // SHA-256 fills 32 bytes of the larger buffer, which gives 64 lowercase digits.
  for (unsigned int i = 0; i < length; ++i) out += fmt_hex(digest[i]);
  return out;
}

std::vector<std::uint8_t> weight_bytes(const std::string& model, const nlohmann::json& config,
                                       const std::vector<RawTensor>& tensors) {
  std::vector<std::uint8_t> data;
  nlohmann::json table = nlohmann::json::array();
  for (const auto& t : tensors) {
    // Offsets count from the start of the data, not of the file. Four floats and then one give
    // offsets 0 and 16, sizes 16 and 4, and data_bytes 20.
    const std::size_t offset = data.size();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(t.data.data());
    data.insert(data.end(), bytes, bytes + t.data.size() * sizeof(float));
    table.push_back({{"name", t.name}, {"shape", t.shape}, {"offset", offset}, {"bytes", data.size() - offset}});
  }
  const nlohmann::json header = {{"model", model},
                                 {"config", config},
                                 {"tensors", table},
                                 {"data_bytes", data.size()},
                                 {"sha256", sha256_hex(data)}};
  return weight_bytes(header.dump(), data);
}

std::vector<std::uint8_t> weight_bytes(const std::string& header, const std::vector<std::uint8_t>& data) {
  // The header text starts at byte 12 and the data right after it, without padding. Nothing is
  // checked, so a test can pass a header that disagrees with its data.
  std::vector<std::uint8_t> out = {'Q', 'S', 'T', 'W'};
  put32(out, 2);
  put32(out, static_cast<std::uint32_t>(header.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // program is started on it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  const std::string text = slurp(path);
  return {text.begin(), text.end()};
}

std::string model_named_by(const std::string& file_name) {
  for (const char* stem : {"drums", "bass", "other", "vocals"}) {
    const std::string word = std::string("htdemucs_ft_") + stem;
    if (file_name.find(word) != std::string::npos) return word;
  }
  return "htdemucs";
}

void write_gain_weights(const std::string& path, const std::vector<float>& gains, float segment,
                        const std::string& model) {
  // Only the last path component is searched, so a stem name in a directory has no effect.
  const std::string name = model.empty() ? model_named_by(std::filesystem::path(path).filename().string()) : model;
  // The shape is fixed at 4, so gains must hold exactly four values for shape and byte count to
  // agree.
  write_bytes(path, weight_bytes(name, nlohmann::json::object(), {{"gain", {4}, gains}, {"segment", {1}, {segment}}}));
}

void write_float_wav(const std::string& path, int channels, int rate, const std::vector<float>& samples) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << path;
  // The count is in frames: 8 stereo samples make 4. Samples left over from an incomplete frame
  // are not written.
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
  sf_close(file);
}

Sound read_sound(const std::string& path) {
  // libsndfile wants the format field zero when it opens a file for reading, and fills in the
  // rest.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  Sound out;
  EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  if (file == nullptr) return out;
  out.channels = info.channels;
  out.rate = info.samplerate;
  out.frames = info.frames;
  out.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  // Integer samples are scaled to the range -1 to 1, so a 16-bit 16384 reads as 0.5.
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  sf_readf_float(file, out.samples.data(), info.frames);
  sf_close(file);
  return out;
}

double max_difference(const Sound& a, const Sound& b) {
  // A longer tail is ignored and an empty sound gives 0, so lengths need a check of their own.
  // Samples line up by frame only when both sounds have the same channel count.
  const std::size_t n = std::min(a.samples.size(), b.samples.size());
  double worst = 0;
  for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(double(a.samples[i]) - b.samples[i]));
  return worst;
}

}  // namespace qor_stem_splitter_test
