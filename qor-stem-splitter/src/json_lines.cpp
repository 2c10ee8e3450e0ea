#include "qor_stem_splitter/json_lines.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace qor_stem_splitter {
namespace {

// nlohmann's objects keep their keys sorted, which is the order every line
// must have; "replace" writes U+FFFD for bytes that are not UTF-8 instead of
// throwing, so the line is always written.
void write_line(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void emit_ping(const std::string& version) {
  write_line(stdout, compact({{"status", "ok"}, {"type", "ping"}, {"version", version}}));
}

void emit_progress(const std::string& stage, int percent) {
  write_line(stdout, compact({{"percent", percent}, {"stage", stage}, {"type", "progress"}}));
}

void emit_error(const std::string& code, const std::string& message, const std::string& severity) {
  write_line(stderr, compact({{"code", code}, {"message", message}, {"severity", severity}, {"type", "error"}}));
}

void emit_result_json(const std::string& text) { write_line(stdout, text); }

}  // namespace qor_stem_splitter
