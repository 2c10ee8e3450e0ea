/*
 * Checks how a journal entry becomes one line of JSON. A small entry is written inline, while a
 * large list of inverse commands goes to a BlobStore and the line holds only its path. The tests
 * use an in-memory store, so they can look at what was put there, read it back through decode_line
 * or make the store fail.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "qor_engine_core/base/line.hpp"
#include "qor_json/read.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_package/hash.hpp"

namespace line_test {

using qor_model::command::Command;
using qor_model::journal::Entry;
using qor_model::journal::Logged;

/// Stands in for the package's blob store: content-addressed, in memory.
struct MemoryStore : qor_engine_core::line::BlobStore {
  std::map<std::string, std::string> files;
  // When set, put_blob returns this text as its error and stores nothing.
  std::optional<std::string> fail;
  std::expected<std::string, std::string> put_blob(std::string_view bytes) override {
    if (fail) return std::unexpected(*fail);
    // The path comes from the bytes alone, so putting the same bytes twice leaves one file.
    std::string path = "intent-data/" + qor_package::hash::sha256(bytes) + ".json";
    files[path] = std::string(bytes);
    return path;
  }
};

// The entry's own command is a tempo change; only the inverses are pans. Their number sets the
// payload size: 0 or 1 stays inline, 100 goes to the store. Each gets its own id, so a lost or
// reordered one shows when the lists are compared.
Entry pan_entry(std::size_t inverse_count) {
  Entry e(Logged(Command(qor_model::command::ProjectSetTempo{120})));
  e.seq = 3;
  e.actor = "user";
  e.at = 77;
  for (std::size_t i = 0; i < inverse_count; ++i) {
    e.inverse.push_back(Command(qor_model::command::MixSetPan{qor_model::uuid::Uuid(1, i), 0.5}));
  }
  return e;
}

// The text is compared byte for byte: keys sorted, no spaces, 120 without a fraction, and a single
// newline at the end.
TEST(JournalLine, InlineLineIsCompactCanonicalWithNewline) {
  MemoryStore store;
  auto line = qor_engine_core::line::build_line(pan_entry(0), store);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, R"({"actor":"user","at":77,"command":"project.setTempo","inverse":[],"params":{"bpm":120},)"
                   R"("scope":[],"seq":3})"
                   "\n");
  EXPECT_TRUE(store.files.empty());
}

TEST(JournalLine, LargePayloadGoesThroughTheStoreAndReadsBack) {
  MemoryStore store;
  const Entry e = pan_entry(100);
  auto v = qor_engine_core::line::build_line_value(e, store);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(store.files.size(), 1u);
  const auto& [path, bytes] = *store.files.begin();
  EXPECT_EQ(v->find("inverseRef")->as_string(), path);
  EXPECT_TRUE(v->find("refs")->as_array().empty());
  EXPECT_EQ(bytes.back(), '\n');

  // The callback resolves a path to its parsed JSON, and answers nullopt for a path the store does
  // not hold or a text that does not parse.
  auto decoded = qor_model::journal::decode_line(*v, [&](std::string_view ref) -> std::optional<qor_json::Value> {
    auto it = store.files.find(std::string(ref));
    if (it == store.files.end()) return std::nullopt;
    auto parsed = qor_json::parse(it->second);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  });
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->inverse, e.inverse);
}

TEST(JournalLine, StoreFailureFailsTheAppend) {
  MemoryStore store;
  store.fail = "package: disk full";
  auto line = qor_engine_core::line::build_line(pan_entry(100), store);
  // The store's error comes back unchanged and no line is built, so no line can refer to a payload
  // that was not stored.
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), "package: disk full");
  // An inline line never asks the store.
  EXPECT_TRUE(qor_engine_core::line::build_line(pan_entry(1), store));
}

}  // namespace line_test
