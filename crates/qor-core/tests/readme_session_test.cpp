// The README's own JSON-RPC lines, sent as a user pastes them: an example that
// the engine no longer takes (a parameter renamed, a method gone) fails here
// instead of misleading its first reader.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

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

TEST(ReadmeSession, EveryRequestLineIsAnsweredAndTheClipLandsWhereItSays) {
  const auto lines = request_lines(QOR_README);
  ASSERT_GE(lines.size(), 9u) << "the README's session lost its lines";
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  // The README's files live under /tmp; here they live in the test's own folder.
  const fs::path tone = core.dir.path / "tone.wav";
  { std::ofstream(tone, std::ios::binary) << sine_wav(2.0, 0.25, 440.0); }
  const std::regex placeholder("<([a-z]+)>");
  std::map<std::string, std::string> ids;              // "scene" -> the id "scene.create" answered
  std::optional<std::pair<std::string, double>> clip;  // the clip's id and the position asked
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
    const Value env = c.call(method, params ? *params : Value::object());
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
  }
  ASSERT_TRUE(clip) << "the README adds no clip";
  EXPECT_GT(clip->second, 0.0) << "a position of 0 would not show that it is read";
  // The clip sits at the position the line asked for, in the file's frames.
  const Value snap = c.ok("project.snapshot");
  const Value found = find_by_id(snap, clip->first);
  ASSERT_NE(found.get_object(), nullptr) << text_of(snap);
  EXPECT_EQ(at(found, "startFrames"), Value(static_cast<std::uint64_t>(clip->second * 48000.0)));
}

}  // namespace readme_session_test
