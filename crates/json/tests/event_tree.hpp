// The tree reader's result checked against a tree built from the event
// reader's events. The tree reader takes short strings, keys, short numbers
// and literals on its own inline paths; the event reader takes every token
// through the general lexers, so the two must agree on every text: the same
// value, or the same fault at the same byte.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_json/json.hpp"

namespace qor_json_test {

class EventTree : public qor_json::Handler {
 public:
  qor_json::Value root;

  void null() override { add(qor_json::Value()); }
  void boolean(bool b) override { add(qor_json::Value(b)); }
  void number(const qor_json::Number& n, std::string_view) override { add(qor_json::Value(n)); }
  void string(std::string_view s) override { add(qor_json::Value(s)); }
  void begin_array() override { open_.push_back({qor_json::Value::array(), {}}); }
  void end_array() override { close(); }
  void begin_object() override { open_.push_back({qor_json::Value::object(), {}}); }
  void key(std::string_view k) override { open_.back().second = std::string(k); }
  void end_object() override { close(); }

 private:
  void add(qor_json::Value v) {
    if (open_.empty()) {
      root = std::move(v);
      return;
    }
    auto& [container, key] = open_.back();
    if (auto* a = container.get_array()) {
      a->push_back(std::move(v));
    } else {
      // A repeated key keeps its last value, as in the tree reader.
      container.get_object()->insert_or_assign(key, std::move(v));
    }
  }
  void close() {
    qor_json::Value v = std::move(open_.back().first);
    open_.pop_back();
    add(std::move(v));
  }

  std::vector<std::pair<qor_json::Value, std::string>> open_;
};

/// Empty when both readers agree on `text`; otherwise what differs.
inline std::string disagreement(std::string_view text, const qor_json::ReadOptions& options = {}) {
  auto tree = qor_json::parse(text, options);
  EventTree events;
  auto ev = qor_json::parse_events(text, events, options);
  if (tree.has_value() != ev.has_value()) {
    return tree ? "only the event reader refuses: " + ev.error().message()
                : "only the tree reader refuses: " + tree.error().message();
  }
  if (!tree) {
    if (tree.error().what != ev.error().what || tree.error().offset != ev.error().offset) {
      return "tree reader: " + tree.error().message() + "; event reader: " + ev.error().message();
    }
    return {};
  }
  if (!(*tree == events.root))
    return "tree " + qor_json::compact(*tree) + " vs events " + qor_json::compact(events.root);
  return {};
}

/// Collects what parse_members hands over, a later value of a key
/// replacing an earlier one, and the keys in the order they came.
class MemberLog : public qor_json::MemberSink {
 public:
  qor_json::Object members;
  std::vector<std::string> keys;
  void member(std::string_view key, qor_json::Value&& value) override {
    keys.emplace_back(key);
    members.insert_or_assign(key, std::move(value));
  }
};

/// The keys of an object's members as they occur in `text` (the event reader's
/// keys at the outermost level).
inline std::vector<std::string> outer_keys(std::string_view text) {
  struct Keys : qor_json::Handler {
    std::vector<std::string> keys;
    int depth = 0;
    void null() override {}
    void boolean(bool) override {}
    void number(const qor_json::Number&, std::string_view) override {}
    void string(std::string_view) override {}
    void begin_array() override { ++depth; }
    void end_array() override { --depth; }
    void begin_object() override { ++depth; }
    void key(std::string_view k) override {
      if (depth == 1) keys.emplace_back(k);
    }
    void end_object() override { --depth; }
  } h;
  (void)qor_json::parse_events(text, h);
  return h.keys;
}

/// Empty when parse_members agrees with parse on `text`: the same fault at
/// the same byte (and no member handed over), the same members of an
/// outermost object in text order, or the same other value.
inline std::string members_disagreement(std::string_view text, const qor_json::ReadOptions& options = {}) {
  auto tree = qor_json::parse(text, options);
  MemberLog log;
  auto got = qor_json::parse_members(text, log, options);
  if (tree.has_value() != got.has_value()) {
    return tree ? "only the member reader refuses: " + got.error().message()
                : "only the tree reader refuses: " + tree.error().message();
  }
  if (!tree) {
    if (tree.error().what != got.error().what || tree.error().offset != got.error().offset ||
        tree.error().line != got.error().line || tree.error().column != got.error().column)
      return "tree reader: " + tree.error().message() + "; member reader: " + got.error().message();
    if (!log.keys.empty()) return "members handed over for a refused text";
    return {};
  }
  if (const auto* obj = tree->get_object()) {
    if (log.keys != outer_keys(text)) return "members not in text order";
    if (got->has_value()) return "an object given as a value";
    if (!(*obj == log.members))
      return "tree " + qor_json::compact(*tree) + " vs members " + qor_json::compact(qor_json::Value(log.members));
    return {};
  }
  if (!got->has_value() || !log.keys.empty()) return "a value given as members";
  if (!(**got == *tree)) return "tree " + qor_json::compact(*tree) + " vs " + qor_json::compact(**got);
  return {};
}

}  // namespace qor_json_test
