// The README's own JSON-RPC lines, sent as a user pastes them to the engine
// scripts/run.sh starts, with the options it gives: an example that the
// engine no longer takes (a parameter renamed, a method gone), or a run
// command that starts an engine unable to host the plug-in the README loads,
// fails here instead of misleading its first reader.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "control_fixture.hpp"

namespace readme_session_test {

using namespace control_fixture;

/// Every line of the README's code blocks that is a JSON-RPC request, in order.
std::vector<std::string> request_lines(const fs::path& readme) {
  std::ifstream in(readme);
  std::vector<std::string> out;
  bool in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      in_block = !in_block;
      continue;
    }
    if (in_block && line.starts_with(R"({"jsonrpc":"2.0")")) out.push_back(line);
  }
  return out;
}

/// What scripts/run.sh builds and runs: its `--target` words, the program it
/// execs and the words after it, with continued lines joined, quotes taken off
/// and its own plain assignments (`build=build-run`) put in.
struct RunCommand {
  std::vector<std::string> targets;
  std::string program;
  std::vector<std::string> args;
};

RunCommand run_command(const fs::path& script) {
  std::ifstream in(script);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!lines.empty() && lines.back().ends_with("\\")) {
      lines.back().pop_back();
      lines.back() += line;
    } else {
      lines.push_back(line);
    }
  }
  std::map<std::string, std::string> vars;
  const std::regex assignment(R"(^([a-z_]+)=([A-Za-z0-9_./-]+)$)");
  const auto words = [&](const std::string& line) {
    std::vector<std::string> out;
    std::istringstream ws(line);
    for (std::string w; ws >> w;) {
      std::erase(w, '"');
      for (const auto& [name, value] : vars)
        for (const std::string& form : {"${" + name + "}", "$" + name})
          for (auto p = w.find(form); p != std::string::npos; p = w.find(form)) w.replace(p, form.size(), value);
      out.push_back(w);
    }
    return out;
  };
  RunCommand rc;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, assignment)) vars[m[1].str()] = m[2].str();
    auto w = words(line);
    if (w.size() > 2 && w[0] == "cmake" && w[1] == "--build")
      if (auto t = std::find(w.begin(), w.end(), "--target"); t != w.end()) rc.targets.assign(t + 1, w.end());
    if (!w.empty() && w[0] == "exec" && w.size() > 1) {
      rc.program = w[1];
      rc.args.assign(w.begin() + 2, w.end());
    }
  }
  return rc;
}

/// The value after `option` in `args`, or empty.
std::string option_value(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) return args[i + 1];
  return {};
}

/// Whether the ZaM plug-in the README loads is installed; where the test
/// command installed zam-plugins (QOR_REQUIRE_ZAM set), its absence fails.
bool zam_installed(const std::string& bundle) {
  const bool there = fs::exists(fs::path("/usr/lib/vst3") / (bundle + ".vst3"));
  if (!there && std::getenv("QOR_REQUIRE_ZAM") != nullptr)
    ADD_FAILURE() << bundle << " is missing from /usr/lib/vst3 after the test command's set-up";
  return there;
}

#if defined(QOR_HOST_CHILD_BIN)
// run.sh builds the engine, its plug-in host and the editor library the host
// loads, and starts the engine with the host's absolute path; the session
// runs on an engine given the same options (the port and the log folders the
// test's own), so a scan walks the machine's VST3 folders as run.sh's does.
TEST(ReadmeSession, EveryRequestLineIsAnsweredAndTheClipLandsWhereItSays) {
  const auto lines = request_lines(QOR_README);
  ASSERT_GE(lines.size(), 13u) << "the README's session lost its lines";
  const RunCommand run = run_command(fs::path(QOR_README).parent_path() / "scripts/run.sh");
  ASSERT_TRUE(run.program.ends_with("/crates/qor-core/qor-core")) << "run.sh execs " << run.program;
  const std::string build = run.program.substr(0, run.program.size() - std::string("/crates/qor-core/qor-core").size());
  const std::string host = option_value(run.args, "--plugin-host");
  ASSERT_FALSE(host.empty()) << "run.sh starts the engine without --plugin-host: it cannot host plug-ins";
  EXPECT_EQ(host, "$PWD/" + fs::path(build).lexically_normal().string() + "/crates/host/qor-host-child")
      << "the engine wants the absolute path of the child run.sh builds";
  for (const std::string target : {"qor-core", "qor-host-child", "qor_hc_editor"})
    EXPECT_NE(std::find(run.targets.begin(), run.targets.end(), target), run.targets.end())
        << "run.sh does not build " << target;
  // The port, the crash log and the diagnostic log are the test's own; every
  // other option as run.sh gives it, the host being this build's child.
  std::vector<std::string> more;
  for (std::size_t i = 0; i < run.args.size(); ++i) {
    const bool valued = i + 1 < run.args.size() && !run.args[i + 1].starts_with("--");
    const std::string& a = run.args[i];
    if (a == "--port" || a == "--crash-log" || a == "--log-dir") {
      i += valued;
      continue;
    }
    more.push_back(a);
    if (!valued) continue;
    ++i;
    more.push_back(a == "--plugin-host" ? std::string(QOR_HOST_CHILD_BIN) : run.args[i]);
  }
  OwnMachine core;
  std::string words;
  for (const auto& w : more) words += " " + w;
  ASSERT_NE(core.start_engine({}, more), 0) << "run.sh's options:" << words;
  Client c(core.port());
  // The README's files live under /tmp; here they live in the test's own folder.
  const fs::path tone = core.dir.path / "tone.wav";
  { std::ofstream(tone, std::ios::binary) << sine_wav(2.0, 0.25, 440.0); }
  const std::regex placeholder("<([a-z]+)>");
  std::map<std::string, std::string> ids;              // "scene" -> the id "scene.create" answered
  std::optional<std::pair<std::string, double>> clip;  // the clip's id and the position asked
  std::optional<Value> set;                            // the params of the README's parameter set
  std::optional<double> before;                        // what the README's parameter read gave before it
  bool skipped_plugins = false;
  for (std::string line : lines) {
    for (const auto& [from, to] : {std::pair<std::string, fs::path>{"/tmp/tone.wav", tone},
                                   {"/tmp/demo.qorproject", core.dir.path / "demo.qorproject"}})
      for (auto p = line.find(from); p != std::string::npos; p = line.find(from))
        line.replace(p, from.size(), to.string());
    std::smatch m;
    while (std::regex_search(line, m, placeholder)) {
      ASSERT_TRUE(ids.contains(m[1].str())) << "nothing earlier answered " << m[0] << " in " << line;
      line = m.prefix().str() + ids.at(m[1].str()) + m.suffix().str();
    }
    auto req = qor_json::parse(line);
    ASSERT_TRUE(req) << line;
    const std::string method(at(*req, "method").get_string().value_or(""));
    const Value* params = req->find("params");
    if (method == "plugin.load") {
      const std::string plugin(at(*params, "pluginId").get_string().value_or(""));
      ASSERT_TRUE(plugin.starts_with("Zam")) << "the README's session loads no ZaM plug-in: " << line;
      if (!zam_installed(plugin)) {
        skipped_plugins = true;
        break;
      }
    }
    // A refusal a retry cures (a parameter asked for before its chain is
    // live, say) and the user sends the line again.
    Value env = c.retried(method, params ? text_of(*params) : std::string("{}"));
    ASSERT_NE(env.find("result"), nullptr) << line << " -> " << text_of(env);
    const Value& result = at(env, "result");
    if (method.ends_with(".create"))
      if (auto id = result.get_string()) ids[method.substr(0, method.size() - 7)] = std::string(*id);
    if (method == "audio.addClip") {
      ASSERT_NE(params, nullptr);
      const auto pos = at(*params, "position").get_double();
      ASSERT_TRUE(pos) << "the README's clip names no position: " << line;
      clip.emplace(std::string(at(result, "clipId").get_string().value_or("")), *pos);
    }
    if (method == "plugin.getParameter" && !set) before = at(result, "currentValue").get_double();
    if (method == "plugin.setParameter") set = *params;
  }
  ASSERT_TRUE(clip) << "the README adds no clip";
  EXPECT_GT(clip->second, 0.0) << "a position of 0 would not show that it is read";
  // The clip sits at the position the line asked for, in the file's frames.
  const Value snap = c.ok("project.snapshot");
  const Value found = find_by_id(snap, clip->first);
  ASSERT_NE(found.get_object(), nullptr) << text_of(snap);
  EXPECT_EQ(at(found, "startFrames"), Value(static_cast<std::uint64_t>(clip->second * 48000.0)));
  if (skipped_plugins) GTEST_SKIP() << "zam-plugins is not installed in /usr/lib/vst3 (scripts/setup.sh installs it)";

  // The set reached the hosted plug-in: its own read gives the value now.
  ASSERT_TRUE(set) << "the README sets no parameter of the plug-in it loads";
  ASSERT_TRUE(before) << "the README reads the parameter before it sets it";
  const double asked = at(*set, "value").get_double().value_or(-1);
  EXPECT_NE(*before, asked) << "a value the parameter already has would not show that the set lands";
  Value read = *set;
  read.get_object()->erase("value");
  const Value now = c.ok("plugin.getParameter", text_of(read));
  EXPECT_EQ(at(now, "currentValue").get_double(), std::optional<double>(asked)) << text_of(now);
}
#endif

}  // namespace readme_session_test
