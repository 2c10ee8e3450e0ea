#pragma once
// A package with something of every kind an export or a save-as treats
// differently: documents, a listed blob that log lines also name, a blob
// only committed lines name, one only an uncommitted line names, one nothing
// names, trash, cache and an uncommitted journal tail.

#include <sys/stat.h>

#include <map>
#include <string>

#include "fixture.hpp"
#include "qor_package/hash.hpp"

namespace qor_package::testing {

struct Blob {
  std::string bytes;
  std::string rel() const { return "data/" + hash::sha256(bytes) + ".bin"; }
  std::string sha() const { return hash::sha256(bytes); }
};

inline const Blob kListed{"listed blob\n"};
inline const Blob kCommittedLine{"committed line blob\n"};
inline const Blob kUncommittedLine{"uncommitted line blob\n"};
inline const Blob kUnnamed{"unnamed blob\n"};

inline qor_json::Value ref_line(std::uint64_t seq, const std::string& ref) {
  return qor_json::Value(qor_json::Object{{"op", qor_json::Value(seq)}, {"paramsRef", qor_json::Value(ref)}});
}

inline TruthFiles full_files() {
  TruthFiles t;
  t.bytes["project.json"] = "{\"name\":\"full\"}\n";
  t.bytes["clips/c1.json"] = "{\"clip\":1}\n";
  t.blobs.insert(kListed.rel());
  return t;
}

/// Builds the package at `at` and leaves it closed.
inline void make_full(const fs::path& at) {
  auto p = Package::create(at, options(), project("first"));
  ASSERT_TRUE(p) << p.error().message();
  fs::create_directories(at / "data");
  for (const Blob* b : {&kListed, &kCommittedLine, &kUncommittedLine, &kUnnamed}) spit(at / b->rel(), b->bytes);
  ASSERT_TRUE(p->append("intents.jsonl", ref_line(1, kCommittedLine.rel())));
  // The listed blob is named by a line as well, by its bare digest.
  ASSERT_TRUE(p->append("intents.jsonl", ref_line(2, kListed.sha())));
  auto c = p->try_commit_with_horizon(full_files(), p->heads(), {});
  ASSERT_TRUE(c) << "commit";
  ASSERT_TRUE(p->append("intents.jsonl", ref_line(3, kUncommittedLine.rel())));
  spit(at / "trash" / "old.json.1", "trashed\n");
  fs::create_directories(at / ".cache" / "deep");
  spit(at / ".cache" / "deep" / "x", "cache\n");
  fs::create_directories(at / "clips" / ".cache");
  spit(at / "clips" / ".cache" / "kept", "deep cache\n");
}

/// Every regular file under `dir` with its bytes, by relative path.
inline std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).generic_string()] = slurp(it->path());
  return out;
}

}  // namespace qor_package::testing
