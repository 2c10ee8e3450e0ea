// Feeds arbitrary bytes to the journal-line and placeholder decoders. A line
// that decodes must draft and finish again into a line that decodes to the
// same fields; a placeholder must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "qor_json/read.hpp"
#include "qor_model/journal/entry.hpp"
#include "qor_model/journal/skip.hpp"
#include "qor_package/hash.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto v = qor_json::parse(bytes);
  if (!v) return 0;
  if (qor_model::skip::Placeholder::is_line(*v)) {
    if (auto p = qor_model::skip::Placeholder::decode(*v)) {
      auto back = qor_model::skip::Placeholder::decode(p->line());
      if (!back || !(*back == *p)) std::abort();
    }
    return 0;
  }
  // Any well-formed reference reads back as the empty inverse list.
  auto reader = [](std::string_view) -> std::optional<qor_json::Value> { return qor_json::Value::array(); };
  auto e = qor_model::journal::decode_line(*v, reader);
  if (!e) return 0;
  auto d = e->draft();
  if (!d) return 0;
  std::map<std::string, qor_json::Value> store;
  auto put = [&](const qor_model::journal::Payload& p) -> std::optional<std::string> {
    if (!p.is_blob()) return std::nullopt;
    std::string path = "intent-data/" + qor_package::hash::sha256(*p.bytes()) + ".json";
    store[path] = *qor_json::parse(*p.bytes());
    return path;
  };
  auto line = d->finish(put(d->params), put(d->inverse));
  if (!line) std::abort();
  auto again = qor_model::journal::decode_line(*line, [&](std::string_view ref) -> std::optional<qor_json::Value> {
    auto it = store.find(std::string(ref));
    if (it == store.end()) return std::nullopt;
    return it->second;
  });
  // The command round trip itself is the command decoder's to prove; here
  // the line's own fields and the payload placement must hold.
  if (!again || again->seq != e->seq || again->actor != e->actor || again->at != e->at ||
      again->group != e->group || again->step != e->step || again->batch != e->batch || again->scope != e->scope ||
      again->logged.command_name() != e->logged.command_name() || again->inverse.size() != e->inverse.size()) {
    std::abort();
  }
  return 0;
}
