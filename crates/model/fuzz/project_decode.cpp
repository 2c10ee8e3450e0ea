// Feeds arbitrary bytes to the strict reader, the clip document decoder and
// the project decoder; whatever decodes must write and decode again to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor_json/read.hpp"
#include "qor_model/base/de.hpp"
#include "qor_model/document/types.hpp"

namespace {

constexpr std::string_view kClipId = "00000000-0000-4000-8000-0000000000c1";

// Reads every member of an object through the typed reads, recursing into objects.
void walk(const qor_json::Value& v, std::string path, int depth) {
  auto o = qor_model::de::Obj::open(v, path);
  if (!o || depth > 16) return;
  for (const auto& m : o->object()) {
    (void)o->uint(m.key, 0, 1000);
    (void)o->f64(m.key, -1, 1);
    (void)o->uuid(m.key);
    (void)o->opt_str(m.key);
    (void)o->name(m.key);
    (void)o->one_of(m.key, {"a", "b"});
    walk(m.value, qor_model::de::child(path, m.key), depth + 1);
  }
  (void)o->finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto v = qor_json::parse(bytes)) walk(*v, "", 0);

  const auto clip_id = *qor_model::uuid::Uuid::parse(kClipId);
  if (auto clip = qor_model::types::decode_clip(bytes, clip_id)) {
    auto again = clip->to_json_bytes();
    if (!again || !qor_model::types::decode_clip(*again, clip_id)) std::abort();
  }

  // Every track's clip is the same small document, whatever its id.
  const qor_model::types::ClipReader reader = [](const qor_model::uuid::Uuid& id) -> std::optional<std::string> {
    return std::string(R"({"id":")") + id.str() + R"(","notes":[{"dur":1,"pitch":60,"start":0,"vel":1}],"schema":"qor-clip/1"})";
  };
  for (std::uint32_t format : {15u, 5u}) {
    auto p = qor_model::types::decode_project_at(bytes, format, reader);
    if (!p) continue;
    auto written = p->to_json_bytes();
    if (!written) std::abort();
    auto back = qor_model::types::decode_project_at(*written, 15, reader);
    if (!back || !(*back == *p) || back->to_json_bytes().value() != *written) std::abort();
  }
  return 0;
}
