// Shared JSON pieces for the command tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_package/canon.hpp"

namespace cmdtest {

using qor_json::Value;

inline Value json(std::string_view text) {
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

inline std::string canon(const Value& v) { return *qor_package::canon::compact(v); }

/// "00000000-0000-4000-8000-0000000000" + two hex digits.
inline std::string id(unsigned n) { return fmt::format("00000000-0000-4000-8000-0000000000{:02x}", n); }

inline const std::string kShaA(64, 'a');
inline const std::string kShaB(64, 'b');
inline const std::string kShaC(64, 'c');

/// A clip {"id", "notes"}.
inline std::string clip(unsigned cid, std::string_view notes = "[]") {
  return fmt::format(R"({{"id":"{}","notes":{}}})", id(cid), notes);
}

/// A track record naming clip `cid`; `extra` is spliced in as more members.
inline std::string track(unsigned tid, unsigned cid, std::string_view extra = R"("audioClips":[])") {
  return fmt::format(
      R"({{"id":"{}","name":"Lead","role":null,"kind":"midi","busId":null,"levelDb":0,"pan":0,)"
      R"("muted":false,"soloed":false,"clipId":"{}","chain":[]{}{}}})",
      id(tid), id(cid), extra.empty() ? "" : ",", extra);
}

inline std::string external(unsigned sid, std::string_view state = "null") {
  return fmt::format(R"({{"type":"external","id":"{}","enabled":true,"format":"vst3","identifier":"x","stateRef":{}}})",
                     id(sid), state);
}

inline std::string zone(int lo, int hi, const std::string& sha = kShaA) {
  return fmt::format(R"({{"sample":"audio/{}.wav","rootKey":60,"minKey":{},"maxKey":{},"openEnded":false}})", sha, lo,
                     hi);
}

inline std::string audio_clip(unsigned aid, const std::string& sha = kShaA) {
  return fmt::format(
      R"({{"id":"{}","source":"audio/{}.wav","rate":48000,"startFrames":0,"offsetFrames":0,"lengthFrames":100,"gainDb":-3.5}})",
      id(aid), sha);
}

inline std::string bus(unsigned bid, std::string_view chain = "[]") {
  return fmt::format(R"({{"id":"{}","generatorType":"","levelDb":0,"muted":false,"soloed":false,"chain":{}}})", id(bid),
                     chain);
}

/// A scene record; `tracks` and `buses` are JSON arrays.
inline std::string scene(unsigned sid, std::string_view tracks = "[]", std::string_view buses = "[]") {
  return fmt::format(
      R"({{"id":"{}","name":"Intro","lengthBars":4,"meter":{{"num":4,"den":4}},"levelDb":0,"muted":false,)"
      R"("buses":{},"tracks":{}}})",
      id(sid), buses, tracks);
}

/// Decodes in the given form: "ok", or the error's pointer and sentence (or
/// its whole text for any other code).
inline std::string outcome(std::expected<qor_model::command::Command, qor_model::error::ModelError> r) {
  if (r) return "ok";
  if (const auto* p = r.error().as<qor_model::error::InvalidParams>()) return p->pointer + " " + p->why;
  return r.error().text();
}

inline qor_model::command::Command must(std::string_view name, std::string_view params) {
  auto c = qor_model::command::Command::decode(name, json(params));
  EXPECT_TRUE(c) << name << " " << (c ? "" : c.error().text());
  if (!c) return qor_model::command::ProjectSetTempo{120};
  return *std::move(c);
}

}  // namespace cmdtest

namespace qor_model::command {
// Readable failures: the name and the written params.
inline void PrintTo(const Command& c, std::ostream* os) { *os << c.name() << " " << cmdtest::canon(c.params()); }
}  // namespace qor_model::command
