// Every served method called the wrong way, in every state a front-end meets:
// the JavaScript client of sweep.js drives the engine and checks each answer.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "control_fixture.hpp"
#include "qor_engine_core/service.hpp"

using namespace control_fixture;

TEST(Sweep, EveryServedMethodIsAnsweredWellInEveryState) {
  const std::string node = node_path();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  Core core;
  ASSERT_TRUE(core.started);
  const fs::path songs = core.dir.path / "songs";
  fs::create_directories(songs);
  const fs::path names = core.dir.path / "methods.txt";
  {
    std::ofstream out(names);
    for (const auto& n : qor_engine_core::control::implemented_methods()) out << n << "\n";
  }
  const fs::path wav = core.dir.path / "tone.wav";
  std::ofstream(wav, std::ios::binary) << sine_wav(1.0, 0.25);
  const std::string script = std::string(QOR_TEST_DATA_DIR) + "/../sweep.js";
  const std::string said = shell_output(fmt::format("'{}' '{}' {} '{}' '{}' '{}' 2>&1; echo \"exit $?\"", node, script,
                                                    core.port(), songs.string(), names.string(), wav.string()));
  EXPECT_NE(said.find("all checks passed"), std::string::npos) << said;
  EXPECT_NE(said.find("exit 0"), std::string::npos) << said;
  // The engine outlived the sweep and stops cleanly.
  EXPECT_EQ(core.stop(), 0);
}
