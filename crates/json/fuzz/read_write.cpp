// Read, write, read again: the second read must give the value the first gave,
// for the compact writer and for the pretty writer in the wire's float form;
// the tree reader agrees with a tree built from the event reader's events;
// and every number read as a double is the one std::from_chars gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/event_tree.hpp"
#include "../tests/read_double.hpp"
#include "qor_json/json.hpp"

namespace {

struct Count : qor_json::Handler {
  std::size_t n = 0;
  void null() override { ++n; }
  void boolean(bool) override { ++n; }
  void number(const qor_json::Number& v, std::string_view token) override {
    ++n;
    if (v.rep == qor_json::NumberRep::F64 && !qor_json_test::double_disagreement(token, v.d).empty()) std::abort();
  }
  void string(std::string_view) override { ++n; }
  void begin_array() override { ++n; }
  void end_array() override {}
  void begin_object() override { ++n; }
  void key(std::string_view) override {}
  void end_object() override {}
};

std::size_t count(const qor_json::Value& v) {
  std::size_t n = 1;
  if (const auto* a = v.get_array()) {
    for (const auto& e : *a) n += count(e);
  } else if (const auto* o = v.get_object()) {
    for (const auto& m : *o) n += count(m.value);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qor_json::ReadOptions opt;
  opt.max_depth = 64;
  auto first = qor_json::parse_reporting(text, opt);

  // The event reader accepts exactly what the tree reader accepts.
  Count events;
  const bool events_ok = qor_json::parse_events(text, events, opt).has_value();
  if (events_ok != first.has_value()) std::abort();
  // The tree reader's inline paths give what the general lexers give.
  if (!qor_json_test::disagreement(text, opt).empty()) std::abort();
  // The member reader gives what the tree reader gives, fault for fault.
  if (!qor_json_test::members_disagreement(text, opt).empty()) std::abort();
  if (!first) {
    (void)first.error().message();
    (void)qor_json::check_utf8(text);
    return 0;
  }
  const qor_json::Value& v = first->value;
  // Without repeated keys the tree holds every value the events saw.
  if (first->repeated_keys.empty() && count(v) != events.n) std::abort();

  const std::string line = qor_json::compact(v);
  auto again = qor_json::parse(line, opt);
  if (!again || !(*again == v)) std::abort();
  if (qor_json::compact(*again) != line) std::abort();

  std::string pretty;
  const std::vector<std::string> keys{"a", "b"};
  if (!qor_json::write_pretty(pretty, v, qor_json::FloatForm::Wire, keys)) std::abort();
  auto from_pretty = qor_json::parse(pretty, opt);
  if (!from_pretty || !(*from_pretty == v)) std::abort();

  // Read text never holds a non-finite number, so the canonical form cannot refuse it.
  std::string canon;
  if (!qor_json::write_compact(canon, v, qor_json::FloatForm::Canon)) std::abort();
  if (!qor_json::parse(canon, opt)) std::abort();
  return 0;
}
