#pragma once
// One running qor-core with its own machine folders, and a JSON-RPC client
// that keeps the events it meets: the fixture of the engine control's suites.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "engine.hpp"
#include "qor_bridge/layout.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_package/hash.hpp"
#include "wire_client.hpp"

namespace control_fixture {

using engine_test::kLabHooks;
using namespace engine_test;
using qor_json::Value;

/// A number of an answer as a double, NaN when it is not a number.
inline double num(const Value& v) { return v.get_double().value_or(std::nan("")); }

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Rewrites the manifest's formatVersion so that this core opens the package as a reader.
inline void make_newer(const fs::path& pkg) {
  std::string manifest = slurp(pkg / "manifest.json");
  const auto at_format = manifest.find("\"formatVersion\": ");
  ASSERT_NE(at_format, std::string::npos) << manifest;
  const auto digits = at_format + std::string_view("\"formatVersion\": ").size();
  manifest.replace(digits, manifest.find_first_not_of("0123456789", digits) - digits, "99");
  std::ofstream(pkg / "manifest.json", std::ios::binary | std::ios::trunc) << manifest;
}

inline std::string text_of(const Value& v) { return qor_json::compact(v); }

/// Where Node is installed (an outside reader of packages), or empty.
inline std::string node_path() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

/// What a shell command prints on its standard output, to its end.
inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The journal's own number form: the wire and the journal may write 0.0 apart.
inline std::string canon_of(const Value& v) {
  std::string out;
  qor_json::write_compact(out, v, qor_json::FloatForm::Canon);
  return out;
}

inline const Value& at(const Value& v, std::string_view key) {
  static const Value none;
  const Value* f = v.find(key);
  return f ? *f : none;
}

/// Element `i` of the array `v`. Where `v` is no array or is shorter, a
/// failure that shows `v` and a null value, so that a wrong answer fails the
/// test that reads it instead of ending its program (and every later test's
/// result) by a signal.
inline const Value& item(const Value& v, std::size_t i) {
  static const Value none;
  if (const auto* a = v.get_array(); a != nullptr && i < a->size()) return (*a)[i];
  ADD_FAILURE() << "no element " << i << " in " << qor_json::compact(v);
  return none;
}

/// Where Debian's zam-plugins installs its bundles.
inline const fs::path kZamRoot = "/usr/lib/vst3";

/// Whether every ZaM bundle of `bundles` (names without ".vst3") is
/// installed. Where the test command installed zam-plugins (QOR_REQUIRE_ZAM
/// set) one missing is a failure, not a reason to skip: a row named for ZaM
/// hosts ZaM, or skips by name where the machine has none, and never passes
/// on something else. The failure is fatal, so that a fixture's skip after
/// it does not go on into the test's body (a skip with a failure beside it
/// is no skip).
inline bool zam_installed(const std::vector<std::string>& bundles) {
  std::string missing;
  for (const auto& b : bundles)
    if (!fs::exists(kZamRoot / (b + ".vst3"))) missing += (missing.empty() ? "" : ", ") + b;
  if (!missing.empty() && std::getenv("QOR_REQUIRE_ZAM") != nullptr)
    [&] {
      FAIL() << "zam-plugins is missing from " << kZamRoot.string() << " after the test command's set-up (no "
             << missing << ")";
    }();
  return missing.empty();
}

/// The error message of a reply, or "" when it has none.
inline std::string message_of(const Value& env) {
  return std::string(at(at(env, "error"), "message").get_string().value_or(""));
}

/// The object whose "id" is `id`, anywhere in the value.
inline const Value* with_id(const Value& v, std::string_view id) {
  if (const auto* o = v.get_object()) {
    if (const Value* i = v.find("id"); i && i->get_string() == std::optional<std::string_view>(id)) return &v;
    for (const auto& m : *o)
      if (const Value* f = with_id(m.value, id)) return f;
  } else if (const auto* a = v.get_array()) {
    for (const auto& x : *a)
      if (const Value* f = with_id(x, id)) return f;
  }
  return nullptr;
}

/// The lines of the op log of the arrangement in `folder` on disk, parsed;
/// each must be the compact canonical text of its value.
inline std::vector<Value> op_log_lines(const fs::path& pkg, std::string_view folder = "a1") {
  std::vector<Value> out;
  std::istringstream in(slurp(pkg / "arrangement" / folder / "ops.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto v = qor_json::parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (!v) continue;
    EXPECT_EQ(canon_of(*v), line);
    out.push_back(std::move(*v));
  }
  return out;
}

/// One running engine with its own machine folders.
class Core {
 public:
  /// `dummy`: on the dummy device (else `extra` names the device).
  /// `fsize`: the largest file the engine may write (a longer write fails).
  explicit Core(const std::vector<std::string>& extra = {},
                const std::vector<std::pair<std::string, std::string>>& env = {}, bool dummy = true,
                std::optional<rlim_t> fsize = std::nullopt) {
    Options o;
    o.env = env;
    o.fsize = fsize;
    port_ = start_on_own_machine(engine_, dir.path,
                                 dummy ? std::vector<std::string>{"--use-dummy-device"} : std::vector<std::string>{},
                                 extra, o);
    started = port_ != 0;
  }
  ~Core() {
    if (engine_) {
      engine_->signal(SIGTERM);
      engine_->wait();
    }
  }
  std::uint16_t port() const { return port_; }
  /// The unix socket the engine serves beside its port.
  fs::path socket() const { return dir.path / "t" / "qor-core" / fmt::format("{}.sock", port_); }
  Engine& engine() { return *engine_; }
  /// Stops the engine; its exit status.
  int stop() {
    engine_->signal(SIGTERM);
    return engine_->wait();
  }

  TempDir dir;
  bool started = false;

 private:
  std::uint16_t port_ = 0;
  std::optional<Engine> engine_;
};

/// An engine on a machine of its own (its folders under `dir`) that the
/// test starts and stops; left running, it is killed at the end.
class OwnMachine {
 public:
  /// Starts it as start_on_own_machine does; the port, or 0.
  std::uint16_t start_engine(const std::vector<std::string>& device, const std::vector<std::string>& more,
                             Options o = {}) {
    port_ = start_on_own_machine(engine_, dir.path, device, more, std::move(o));
    return port_;
  }
  /// Stops the engine with SIGTERM and waits for its end.
  void stop() {
    if (!engine_) return;
    engine_->signal(SIGTERM);
    engine_->wait();
    engine_.reset();
  }
  std::uint16_t port() const { return port_; }
  Engine& engine() { return *engine_; }

  TempDir dir;

 private:
  std::uint16_t port_ = 0;
  std::optional<Engine> engine_;
};

#if defined(QOR_HOST_CHILD_BIN)
/// One engine with a live plugin host, on a machine of its own: the real
/// child unless a test names another program. With `own_scan_root` its
/// plugin walk covers only "plugins" there (its "VST3" and "Components"
/// folders made here), which the test fills.
class HostedCore : public OwnMachine {
 public:
  explicit HostedCore(bool own_scan_root = false) : own_scan_root_(own_scan_root) {
    if (!own_scan_root_) return;
    // The walk of a folder of the test's own is a lab hook: a fixture built
    // on one is skipped without it (its constructors still run to the end).
    lab_hook("QOR_LAB_SCAN_ROOT");
    for (auto d : {"plugins/VST3", "plugins/Components"}) fs::create_directories(dir.path / d);
  }
  /// `env`: besides the machine's; `device`: the output device's arguments
  /// (the dummy device when empty); `more`: further arguments. The port, or 0
  /// when it did not come up.
  std::uint16_t start(std::string program = QOR_HOST_CHILD_BIN,
                      std::vector<std::pair<std::string, std::string>> env = {}, std::vector<std::string> device = {},
                      std::vector<std::string> more = {}) {
    if (device.empty()) device = {"--use-dummy-device"};
    Options o;
    if (own_scan_root_) o.env.emplace_back("QOR_LAB_SCAN_ROOT", (dir.path / "plugins").string());
    for (auto& e : env) o.env.push_back(std::move(e));
    more.insert(more.begin(), {"--plugin-host", program});
    return start_engine(device, more, std::move(o));
  }

 private:
  bool own_scan_root_;
};
#endif

/// A lab clock's offset, in the first 8 bytes of a file the engine maps
/// (the variable `env` names it); moving it moves that clock of the engine.
class LabClock {
 public:
  explicit LabClock(std::string env) : env_(std::move(env)) {
    std::ofstream(path, std::ios::binary) << std::string(16384, '\0');
  }
  void set(std::chrono::milliseconds offset) const {
    const std::int64_t v = offset.count();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &v, sizeof v, 0), static_cast<ssize_t>(sizeof v));
    ::close(fd);
  }
  std::pair<std::string, std::string> env() const { return {env_, path.string()}; }

 private:
  std::string env_;
  TempDir dir_;

 public:
  fs::path path = dir_.path / "clock";
};

/// A client: requests with increasing ids; events are kept in arrival order.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(wire_client::connect_tcp(port)), reader_(fd_.get()) {}
  /// A client on a socket already connected (the engine's unix socket, say).
  explicit Client(qor_ffi::Fd fd) : fd_(std::move(fd)), reader_(fd_.get()) {}

  /// How long a test may wait for the engine in all, from its start (or
  /// from this client's, when the client was made later): within the test
  /// runner's 300 s, so that a missing answer fails the test naming the
  /// request instead of the runner ending it.
  static constexpr std::chrono::seconds kTestDeadline{270};
  /// When the running test's waits end (kTestDeadline).
  std::chrono::steady_clock::time_point deadline() const {
    auto began = made_;
    if (const auto* t = ::testing::UnitTest::GetInstance()->current_test_info()) {
      const auto since = std::chrono::system_clock::now().time_since_epoch() -
                         std::chrono::milliseconds(t->result()->start_timestamp());
      began = std::max(began, std::chrono::steady_clock::now() -
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(since));
    }
    return began + kTestDeadline;
  }

  /// Sends one request without waiting for its answer; its id.
  std::uint64_t post(std::string_view method, const Value& params = Value::object()) {
    const std::uint64_t id = ++next_;
    methods_.insert_or_assign(id, std::string(method));
    Value req(qor_json::Object{{"id", Value(id)}, {"jsonrpc", Value("2.0")}, {"method", Value(method)}, {"params", params}});
    wire_client::send_all(fd_.get(), text_of(req) + "\n");
    return id;
  }
  /// The whole answer envelope of one request.
  Value call(std::string_view method, const Value& params = Value::object()) { return answer(post(method, params)); }
  /// The envelope answering `id`; the answers and events before it are kept.
  /// With `limit`, a failure once that passes without the answer; without
  /// it, once 30 s pass without a line; either way, once the test's
  /// deadline passes (a failure naming the request).
  Value answer(std::uint64_t id, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    if (auto it = answers.find(id); it != answers.end()) {
      Value v = std::move(it->second);
      answers.erase(it);
      return v;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto until = limit ? std::min(deadline(), now + *limit) : deadline();
    const auto late = [&] {
      missed(id, limit && until < deadline() ? fmt::format("within {} ms", limit->count())
                                             : std::string("within the test's deadline"));
      return Value("<no answer>");
    };
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return late();
      auto line = reader_.line(limit ? left : std::min(std::chrono::milliseconds(30000), left));
      if (!line) return std::chrono::steady_clock::now() >= until ? late() : Value("<no answer>");
      auto v = qor_json::parse(*line);
      if (!v) return Value("<bad line>");
      if (v->find("id") == nullptr) {
        events.push_back(std::move(*v));
        continue;
      }
      const auto got = at(*v, "id").get_u64();
      if (got == id) return std::move(*v);
      if (got) answers.emplace(*got, std::move(*v));
    }
  }
  Value call_text(std::string_view method, std::string_view params) {
    auto p = qor_json::parse(params);
    return call(method, p ? *p : Value("<bad params>"));
  }
  /// The answer envelope of a call that is asked again, as a front-end
  /// would, a few times while the refusal is one a retry cures on a loaded
  /// machine: WRITER_BUSY (its writer took the journal late), a plug-in's
  /// parameters asked for before its chain is live (each ask waits a while
  /// for it; a loaded machine's load may take longer), and an import that
  /// outlasted its wait (the copy goes on and its blob is still adopted, so
  /// the retry joins the copy or is served from the import index).
  Value retried(std::string_view method, std::string_view params) {
    Value env = call_text(method, params);
    int writer = 0, slot = 0, late = 0;
    while ((writer_busy(env) && writer++ < 5) || (slot_not_live(env) && slot++ < 8) ||
           (import_timed_out(env) && late++ < 3))
      env = call_text(method, params);
    return env;
  }
  /// The result of a successful call (null and a failure when it was an
  /// error), asked again while a retry cures the refusal (`retried`).
  Value ok(std::string_view method, std::string_view params = "{}") {
    Value env = retried(method, params);
    EXPECT_NE(env.find("result"), nullptr) << method << " " << params << " -> " << text_of(env);
    return at(env, "result");
  }
  static bool writer_busy(const Value& env) {
    const Value& data = at(at(env, "error"), "data");
    return at(data, "errorCode") == Value("WRITER_BUSY") && at(at(data, "details"), "retryable") == Value(true);
  }
  static bool slot_not_live(const Value& env) {
    const Value& data = at(at(env, "error"), "data");
    return at(data, "errorCode") == Value("ENGINE_BUSY") && at(at(data, "details"), "reason") == Value("slotNotLive");
  }
  static bool import_timed_out(const Value& env) {
    const Value& data = at(at(env, "error"), "data");
    return at(data, "errorCode") == Value("IMPORT_TIMEOUT") && at(at(data, "details"), "retryable") == Value(true);
  }
  /// Several requests in one write, so that the engine reads them together;
  /// their answer envelopes in request order.
  std::vector<Value> pipeline(const std::vector<std::pair<std::string, std::string>>& calls) {
    auto [lines, ids] = lines_of(calls);
    send_text(lines);
    std::map<std::uint64_t, Value> got;
    while (got.size() < ids.size()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - std::chrono::steady_clock::now());
      auto line = left.count() > 0 ? reader_.line(std::min(std::chrono::milliseconds(30000), left)) : std::nullopt;
      if (!line) {
        for (auto id : ids)
          if (!got.contains(id) && left.count() <= 0) missed(id, "within the test's deadline");
        break;
      }
      auto v = qor_json::parse(*line);
      if (!v) continue;
      if (v->find("id") == nullptr) {
        events.push_back(std::move(*v));
        continue;
      }
      if (auto id = at(*v, "id").get_u64()) got.insert_or_assign(*id, std::move(*v));
    }
    std::vector<Value> out;
    for (auto id : ids) out.push_back(got.contains(id) ? got.at(id) : Value("<no answer>"));
    return out;
  }
  /// The request lines of the calls, one write's worth, with their ids.
  std::pair<std::string, std::vector<std::uint64_t>> lines_of(
      const std::vector<std::pair<std::string, std::string>>& calls) {
    std::string lines;
    std::vector<std::uint64_t> ids;
    for (const auto& [method, params] : calls) {
      ids.push_back(++next_);
      methods_.insert_or_assign(ids.back(), method);
      auto p = qor_json::parse(params);
      Value req(qor_json::Object{{"id", Value(ids.back())},
                                 {"jsonrpc", Value("2.0")},
                                 {"method", Value(method)},
                                 {"params", p ? *p : Value("<bad params>")}});
      lines += text_of(req) + "\n";
    }
    return {std::move(lines), std::move(ids)};
  }
  /// Writes the bytes whole; it blocks while the engine reads none, so a
  /// test may write from another thread while this one reads the answers.
  void send_text(const std::string& lines) { wire_client::send_all(fd_.get(), lines); }
  /// Waits for the next event of that name (events already kept count).
  std::optional<Value> event(std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::min(deadline(), std::chrono::steady_clock::now() + limit);
    for (;;) {
      for (std::size_t i = 0; i < events.size(); ++i)
        if (at(events[i], "method").get_string() == std::optional<std::string_view>("event." + std::string(name))) {
          Value v = at(events[i], "params");
          events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
          return v;
        }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = reader_.line(left);
      if (!line) return std::nullopt;
      if (auto v = qor_json::parse(*line)) events.push_back(std::move(*v));
    }
  }
  /// The names of the events kept, in order, and forgets them.
  std::vector<std::string> take_names() {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(at(e, "method").get_string().value_or("?"));
    events.clear();
    return out;
  }

  std::vector<Value> events;
  /// Answers read while waiting for another, by id.
  std::map<std::uint64_t, Value> answers;

 private:
  /// A failure naming the request `id` whose answer did not come `when`.
  void missed(std::uint64_t id, std::string_view when) const {
    const auto m = methods_.find(id);
    ADD_FAILURE() << "no answer to request " << id << " (" << (m != methods_.end() ? m->second : "?") << ") " << when;
  }

  qor_ffi::Fd fd_;
  wire_client::Reader reader_;
  std::uint64_t next_ = 0;
  std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
  /// The method of each request sent, by id.
  std::map<std::uint64_t, std::string> methods_;
};

/// A 16-bit stereo WAV at 48 kHz of a sine at `amp`.
/// Runs one plugin scan over the client: its end event ("<no end>" when none
/// came within 60 s); the request's own answer in `answer` when asked.
inline Value scan_plugins(Client& c, std::string_view params = "{}", Value* answer = nullptr) {
  const auto id = c.post("plugin.scan", qor_json::parse(params).value_or(Value::object()));
  std::optional<Value> end;
  while ((end = c.event("pluginScanProgress", std::chrono::seconds(60))) &&
         (at(*end, "phase").get_string() == "walking" || at(*end, "phase").get_string() == "probing")) {}
  Value got = c.answer(id);
  if (answer != nullptr) *answer = std::move(got);
  return end ? *end : Value("<no end>");
}

inline std::string sine_wav(double seconds, double amp, double freq = 220.0) {
  constexpr std::uint32_t kRate = 48000;
  const auto n = static_cast<std::uint32_t>(seconds * kRate);
  std::string data(std::size_t{n} * 4, '\0');
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(amp * std::sin(2 * M_PI * freq * i / kRate) * 32767));
    std::memcpy(&data[std::size_t{i} * 4], &v, 2);
    std::memcpy(&data[std::size_t{i} * 4 + 2], &v, 2);
  }
  auto u32 = [](std::uint32_t x) { return std::string(reinterpret_cast<const char*>(&x), 4); };
  auto u16 = [](std::uint16_t x) { return std::string(reinterpret_cast<const char*>(&x), 2); };
  return "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(2) +
         u32(kRate) + u32(kRate * 4) + u16(4) + u16(16) + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
}

/// A 32-bit float WAV of interleaved samples.
inline std::string float_wav(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate) {
  auto u32 = [](std::uint32_t x) { return std::string(reinterpret_cast<const char*>(&x), 4); };
  auto u16 = [](std::uint16_t x) { return std::string(reinterpret_cast<const char*>(&x), 2); };
  std::string data(samples.size() * 4, '\0');
  if (!samples.empty()) std::memcpy(data.data(), samples.data(), data.size());
  const std::uint16_t align = static_cast<std::uint16_t>(channels * 4);
  return "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVE" + "fmt " + u32(16) + u16(3) +
         u16(channels) + u32(rate) + u32(rate * align) + u16(align) + u16(32) + "data" +
         u32(static_cast<std::uint32_t>(data.size())) + data;
}

/// The interleaved float samples of a 32-bit float WAV the engine wrote.
inline std::vector<float> render_samples(const fs::path& p) {
  const std::string bytes = slurp(p);
  const auto at_data = bytes.find("data");
  if (at_data == std::string::npos || at_data + 8 > bytes.size()) return {};
  std::uint32_t size = 0;
  std::memcpy(&size, bytes.data() + at_data + 4, 4);
  std::vector<float> out(std::min<std::size_t>(size, bytes.size() - at_data - 8) / 4);
  std::memcpy(out.data(), bytes.data() + at_data + 8, out.size() * 4);
  return out;
}

/// The stem scenes of the arrangement suites: scenes "A" and "B" on deck A,
/// each with a track ("TA", "TB") playing a constant level (0.5, 0.25) for
/// 4 s from a WAV written under `files`, rendered and registered as that
/// track's stem. Their ids in `scenes`, their "scene|track" keys in `keys`.
inline void add_stem_scenes(Client& c, const fs::path& files, std::vector<std::string>& scenes,
                            std::vector<std::string>& keys) {
  for (auto [name, level] : {std::pair{"A", 0.5f}, std::pair{"B", 0.25f}}) {
    const std::string scene(
        c.ok("scene.create", fmt::format(R"({{"name":"{}","deckId":"loop-a"}})", name)).get_string().value_or(""));
    const std::string track(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene, name)).get_string().value_or(""));
    const fs::path wav = files / fmt::format("{}.wav", name);
    std::ofstream(wav, std::ios::binary) << float_wav(std::vector<float>(2 * 192000, level), 2, 48000);
    const Value added = c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", track,
                                                          text_of(Value(wav.string()))));
    ASSERT_EQ(at(added, "success"), Value(true)) << text_of(added);
    const Value done = c.ok(
        "scene.renderOnly",
        fmt::format(R"({{"sceneId":"{}","options":{{"trackIds":["{}"]}},"register":{{"kind":"stem","sceneId":"{}",)"
                    R"("trackId":"{}","recipe":"mix"}}}})",
                    scene, track, scene, track));
    ASSERT_TRUE(at(done, "registered").is_object()) << text_of(done);
    scenes.push_back(scene);
    keys.push_back(scene + "|" + track);
  }
}

/// The "intent.submit" params inserting arrangement `id` of project
/// `project`: `bars` bars of the first of `scenes`, then as many of the
/// second, new layers on.
inline std::string two_scene_arrangement(std::string_view id, std::string_view project,
                                         const std::vector<std::string>& scenes, int bars) {
  return fmt::format(
      R"({{"command":"arrangement.insert","params":{{"arrangementId":"{}","doc":{{"schema":"qor-arrangement/1",)"
      R"("id":"{}","projectId":"{}","name":"Song","instances":{{"i1":{{"id":"i1","orderKey":"a0","variantId":"v1"}},)"
      R"("i2":{{"id":"i2","orderKey":"a1","variantId":"v2"}}}},"variants":{{)"
      R"("v1":{{"id":"v1","sceneId":"{}","lengthBars":{},"newLayers":"on","layers":{{}}}},)"
      R"("v2":{{"id":"v2","sceneId":"{}","lengthBars":{},"newLayers":"on","layers":{{}}}}}}}}}}}})",
      id, id, project, scenes.at(0), bars, scenes.at(1), bars);
}

/// Asks `f` every 20 ms until it holds or `limit` passes, then once more.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

/// The left peak of track 0's meter record in the engine's shared region.
inline float track0_peak(std::uint16_t port) {
  const int fd = ::shm_open(fmt::format("/qor-core-{}", port).c_str(), O_RDONLY, 0);
  if (fd < 0) return 0;
  void* base = ::mmap(nullptr, 32768, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return 0;
  float v = 0;
  std::memcpy(&v, static_cast<const char*>(base) + 1536, 4);
  ::munmap(base, 32768);
  return v;
}

/// The pid of the newest plugin-host child that came up (one not in
/// `seen`), from the engine's lines: after a restart the engine printed
/// since, the new child, not the first one.
inline std::optional<pid_t> child_up(Engine& engine, const std::set<pid_t>& seen) {
  constexpr std::string_view kUpLine = "qor-core: plugin host up (pid ";
  const auto pid_of = [&](const std::string& s) -> std::optional<pid_t> {
    if (!s.starts_with(kUpLine)) return std::nullopt;
    const pid_t p = std::stoi(s.substr(kUpLine.size()));
    if (seen.contains(p)) return std::nullopt;
    return p;
  };
  if (!engine.wait_out([&](const std::string& s) { return pid_of(s).has_value(); }, std::chrono::seconds(20)))
    return std::nullopt;
  std::optional<pid_t> got;
  for (const auto& s : engine.out_lines())
    if (auto p = pid_of(s)) got = p;
  return got;
}

inline std::string error_of(const Value& env) { return text_of(at(env, "error")); }

/// The errorCode word of an error answer, "<none>" when it has none.
inline std::string code_word(const Value& env) {
  return std::string(at(at(at(env, "error"), "data"), "errorCode").get_string().value_or("<none>"));
}

/// The regular files under `dir`, relative to it, sorted. The engine may
/// rename or remove a file while the walk passes it, so nothing here looks a
/// listed path up again (a lookup would throw for a file gone meanwhile).
inline std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (std::error_code kind; it->is_regular_file(kind)) out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

/// The last object anywhere in `v` whose "id" is `id`, or null.
inline Value find_by_id(const Value& v, std::string_view id) {
  Value found;
  const auto walk = [&](const auto& self, const Value& x) -> void {
    if (const auto* o = x.get_object()) {
      if (const Value* i = x.find("id"); i && *i == Value(id)) found = x;
      for (const auto& [k, m] : *o) self(self, m);
    } else if (const auto* a = x.get_array()) {
      for (const auto& m : *a) self(self, m);
    }
  };
  walk(walk, v);
  return found;
}

/// How many files a package's audio store holds.
inline std::size_t audio_blob_count(const fs::path& pkg) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(pkg / "audio", ec); it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

/// Puts a WAV file's bytes into a closed package's audio store and lists them
/// in its manifest; the source a clip names them by, empty when the manifest
/// could not be written.
inline std::string add_package_blob(const fs::path& pkg, const std::string& bytes) {
  const std::string sha = qor_package::hash::sha256(bytes);
  const std::string source = "audio/" + sha + ".wav";
  { std::ofstream(pkg / source, std::ios::binary) << bytes; }
  auto manifest = qor_json::parse(slurp(pkg / "manifest.json"));
  Value* files = manifest ? manifest->find("files") : nullptr;
  if (files == nullptr || files->get_object() == nullptr) return {};
  files->get_object()->insert_or_assign(
      source,
      Value(qor_json::Object{{"sha256", Value(sha)}, {"size", Value(static_cast<std::uint64_t>(bytes.size()))}}));
  std::string text;
  if (!qor_json::write_pretty(text, *manifest, qor_json::FloatForm::Canon)) return {};
  std::ofstream(pkg / "manifest.json", std::ios::binary) << text;
  return source;
}

inline std::vector<Value> journal_lines(const fs::path& pkg) {
  std::vector<Value> out;
  std::istringstream in(slurp(pkg / "intents.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (auto v = qor_json::parse(line)) out.push_back(std::move(*v));
  return out;
}

/// The engine's writer held before each message of one operation: a byte
/// through `release` lets one through, `end()` lets every later one through.
/// The writer names each message it takes on the taps FIFO, so a test waits
/// for it to reach one instead of guessing how long that takes.
struct WriterHold {
  TempDir dir;
  int release = -1, taps = -1;
  std::string pending;
  explicit WriterHold() {
    const fs::path r = dir.path / "release", t = dir.path / "taps";
    if (::mkfifo(r.c_str(), 0600) == 0) release = ::open(r.c_str(), O_RDWR | O_CLOEXEC);
    if (::mkfifo(t.c_str(), 0600) == 0) taps = ::open(t.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~WriterHold() {
    end();
    if (taps >= 0) ::close(taps);
  }
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;
  bool ready() const { return release >= 0 && taps >= 0; }
  std::vector<std::pair<std::string, std::string>> env(const std::string& op) const {
    return {{"QOR_LAB_WRITER_HOLD_OP", op},
            {"QOR_LAB_WRITER_HOLD_FIFO", (dir.path / "release").string()},
            {"QOR_LAB_WRITER_HOLD_TAPS", (dir.path / "taps").string()}};
  }
  bool let_one_through() { return release >= 0 && ::write(release, "g", 1) == 1; }
  void end() {
    if (release >= 0) ::close(release);
    release = -1;
  }
  /// Ends the hold when it goes out of scope. Declared after the engine's
  /// `Core`, it lets the writer go before the engine is stopped, however the
  /// test ends (the hold itself outlives the engine, which opens its FIFOs).
  struct EndOnExit {
    WriterHold& hold;
    ~EndOnExit() { hold.end(); }
  };
  [[nodiscard]] EndOnExit end_on_exit() { return EndOnExit{*this}; }
  /// The name of the next message the writer takes; none when it takes
  /// nothing within the guard (a hung engine fails the test, not the run).
  std::optional<std::string> next_taken(std::chrono::milliseconds guard = std::chrono::seconds(60)) {
    for (;;) {
      if (const auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string name = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return name;
      }
      pollfd p{taps, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(guard.count())) != 1) return std::nullopt;
      char buf[256];
      const ssize_t n = ::read(taps, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  /// Waits until the writer has taken `count` more messages named `op`.
  bool await_taken(const std::string& op, std::uint64_t count = 1) {
    while (count > 0) {
      auto name = next_taken();
      if (!name) return false;
      if (*name == op) --count;
    }
    return true;
  }
};

/// Whether the kernel says `pid` is stopped.
inline bool stopped(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

/// The head of each chain region the child holds, read through its
/// descriptors of them: those that carry the regions' magic.
inline std::vector<std::string> chain_region_heads(pid_t child) {
  namespace lay = qor_bridge::layout;
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", child), ec)) {
    if (fs::read_symlink(fd.path(), ec).string().find("/qor-cb-") == std::string::npos) continue;
    std::string head(std::max(lay::hdr::kChainKey, lay::hdr::kProbeEcho) + 8, '\0');
    std::ifstream(fd.path(), std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
    if (head.compare(lay::hdr::kMagic, 4, "QORC") == 0) out.push_back(std::move(head));
  }
  return out;
}
/// The 64-bit word at `offset` of a region's head.
inline std::uint64_t head_word(const std::string& head, std::size_t offset) {
  std::uint64_t w = 0;
  std::memcpy(&w, head.data() + offset, sizeof w);
  return w;
}

/// A kill of the child from outside that lands while slot `slot` of its one
/// chain processes: the child frozen, the running-slot word of the chain's
/// region (the child's descriptor of it) written as a process call writes
/// it, then SIGKILL. Whether the one region was found and written. The
/// child is reached through a pidfd only: its descriptors are listed by its
/// id, the listing counts once the pidfd shows it still there afterwards,
/// and each region is taken through the pidfd.
inline bool kill_in_process(Engine& engine, pid_t child, std::uint32_t slot) {
  namespace lay = qor_bridge::layout;
  const own_process::Pidfd pf = engine.child_pidfd(child);
  if (!pf.send(SIGSTOP) || !eventually([&] { return stopped(child); })) return false;
  std::vector<int> listed;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", child), ec)) {
    if (fs::read_symlink(fd.path(), ec).string().find("/qor-cb-") == std::string::npos) continue;
    listed.push_back(std::atoi(fd.path().filename().c_str()));
  }
  if (!pf.send(0)) return false;
  int regions = 0;
  for (const int n : listed) {
    const int f = pf.take_fd(n);
    struct stat st{};
    if (f < 0 || ::fstat(f, &st) != 0 || st.st_size < 4096) {
      if (f >= 0) ::close(f);
      continue;
    }
    void* base = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    ::close(f);
    if (base == MAP_FAILED) continue;
    auto* b = static_cast<char*>(base);
    if (std::memcmp(b + lay::hdr::kMagic, "QORC", 4) == 0) {
      std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(b + lay::hdr::kRunningSlot)).store(slot + 1);
      ++regions;
    }
    ::munmap(base, static_cast<std::size_t>(st.st_size));
  }
  return pf.send(SIGKILL) && regions == 1;
}

}  // namespace control_fixture
