// Commits in a loop until it is killed: each round appends one journal line
// and commits a project.json that names the same round, reporting "begin N"
// before the commit and "done N" after it on standard output. An optional
// second argument is the undo horizon (2 compacts the journal every other
// commit). Used by the kill -9 test.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qor_package/package.hpp"

using namespace qor_package;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const std::filesystem::path path = argv[1];
  package::OpenOptions o;
  if (argc == 3) {
    o.undo_horizon = std::stoull(argv[2]);
    o.allow_short_horizon = true;
  }
  o.app_version = "1.0.0";
  o.core_version = "1.0.0";
  o.socket_path = "/tmp/qor-core/loop.sock";
  auto p = std::filesystem::exists(path / "manifest.json") || std::filesystem::exists(path / "manifest.prev.json")
               ? package::Package::open(path, o)
               : package::Package::create(path, o, {});
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().message().c_str());
    return 1;
  }
  for (;;) {
    auto seq = p->append("intents.jsonl", qor_json::Value(qor_json::Object{}));
    if (!seq) return 1;
    package::TruthFiles t;
    t.bytes["project.json"] = "{\"round\":" + std::to_string(*seq) + "}\n";
    // A clip per round, dropping the one before, so commits replace and remove files.
    t.bytes["clips/c" + std::to_string(*seq % 3) + ".json"] = std::to_string(*seq) + "\n";
    std::printf("begin %llu\n", static_cast<unsigned long long>(*seq));
    std::fflush(stdout);
    auto r = p->try_commit_with_horizon(t, p->heads(), {});
    if (!r) return 1;
    std::printf("done %llu\n", static_cast<unsigned long long>(*seq));
    std::fflush(stdout);
  }
}
