// Small builders for journal, history and placeholder tests.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/journal/entry.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/hash.hpp"

namespace logtest {

using qor_model::command::Command;
using qor_model::journal::Entry;
using qor_model::journal::EntryPtr;
using qor_model::journal::Logged;
using qor_model::uuid::Uuid;

inline Uuid id(std::uint64_t n) { return Uuid(0x1111111111114111ULL, 0x8000000000000000ULL | n); }

inline Command pan(std::uint64_t strip, double v = 0.25) { return Command(qor_model::command::MixSetPan{id(strip), v}); }
inline Command tempo(double bpm) { return Command(qor_model::command::ProjectSetTempo{bpm}); }

inline qor_model::types::BlobRef state(char c) {
  return *qor_model::types::BlobRef::parse("plugin-state/" + std::string(64, c) + ".bin", "plugin-state");
}

inline Command set_state(std::uint64_t slot, std::optional<qor_model::types::BlobRef> ref) {
  return Command(qor_model::command::PluginSetStateRef{id(slot), std::move(ref)});
}

inline Command set_data(bool undo) {
  qor_model::command::EntitySetData d;
  d.key = "p/k";
  d.set.undo = undo;
  return Command(std::move(d));
}

/// A "meta.patch" of the project with six string values of `len` bytes in
/// all (an app-data value holds at most 1024 bytes).
inline Command meta_text(std::size_t len) {
  qor_model::command::MetaPatch m;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t n = len / 6 + (i == 0 ? len % 6 : 0);
    m.set.insert_or_assign("app.k" + std::to_string(i), qor_json::Value(std::string(n, 'a')));
  }
  return Command(std::move(m));
}

inline std::size_t canon_size(const qor_json::Value& v) { return qor_package::canon::compact(v)->size(); }

/// A meta.patch whose params are exactly `bytes` long in compact canonical form.
inline Command meta_of_size(std::size_t bytes) {
  const std::size_t base = canon_size(meta_text(0).params());
  return meta_text(bytes - base);
}

struct E {
  std::uint64_t seq = 1;
  std::string actor = "user";
  std::uint64_t at = 0;
  std::optional<std::string> group;
  std::optional<std::uint64_t> step;
  std::vector<Command> inverse;
  std::vector<std::string> scope;
  std::optional<qor_model::journal::BatchKey> batch;
};

inline EntryPtr entry(Logged l, E e) {
  auto p = std::make_shared<Entry>(std::move(l));
  p->seq = e.seq;
  p->actor = std::move(e.actor);
  p->at = e.at;
  p->group = std::move(e.group);
  p->step = e.step;
  p->inverse = std::move(e.inverse);
  p->scope = std::move(e.scope);
  p->batch = std::move(e.batch);
  return p;
}

inline qor_json::Value json(std::string_view text) { return *qor_json::parse(text); }

/// An in-memory blob store keyed by "intent-data/<sha256>.json".
struct Blobs {
  std::map<std::string, std::string> files;
  std::string put(const std::string& bytes) {
    std::string path = "intent-data/" + qor_package::hash::sha256(bytes) + ".json";
    files[path] = bytes;
    return path;
  }
  qor_model::journal::BlobReader reader() const {
    return [this](std::string_view ref) -> std::optional<qor_json::Value> {
      auto it = files.find(std::string(ref));
      if (it == files.end()) return std::nullopt;
      auto v = qor_json::parse(it->second);
      if (!v) return std::nullopt;
      return std::move(*v);
    };
  }
};

}  // namespace logtest
