/*
 * Writes JSON records, one per line, to stdout for results and to stderr for fatal errors, and
 * parses numeric command-line values. A bad number goes through the same fatal-error path, which
 * ends the process, so the parsers return only valid values.
 */
#include "qor_audio_tool/json_out.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qor::json_out {

std::string dump_line(const nlohmann::json& j) {
  // Invalid UTF-8 becomes the replacement character; the default handler would throw instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
void write_line(std::FILE* f, const nlohmann::json& j) {
  std::string text = dump_line(j);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), f);
  // Flushed per record, so a reader on a pipe sees it at once.
  std::fflush(f);
}
}  // namespace

void emit(const nlohmann::json& j) { write_line(stdout, j); }

void emit_error_and_exit(std::string_view code, std::string_view message, int status) {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = "error";
  j["code"] = std::string(code);
  j["message"] = std::string(message);
  j["severity"] = "fatal";
  write_line(stderr, j);
  std::exit(status);
}

double parse_double_arg(const std::string& value, std::string_view flag) {
  const char* s = value.c_str();
  char* end = nullptr;
  // strtod does not clear errno on success, so a stale ERANGE would reject a good value.
  errno = 0;
  double v = std::strtod(s, &end);
  // Catches empty text, overflow such as 1e999, trailing characters as in "12dB", and the words
  // inf and nan.
  if (end == s || errno == ERANGE || *end != '\0' || !std::isfinite(v)) {
    emit_error_and_exit("INVALID_NUMBER",
                        std::string(flag) + " expects a finite number, got '" + value + "'", 2);
  }
  return v;
}

std::int64_t parse_ll_arg(const std::string& value, std::string_view flag) {
  const char* s = value.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE || *end != '\0') {
    emit_error_and_exit("INVALID_NUMBER", std::string(flag) + " expects an integer, got '" + value + "'", 2);
  }
  return static_cast<std::int64_t>(v);
}

std::int32_t parse_int_arg(const std::string& value, std::string_view flag) {
  std::int64_t v = parse_ll_arg(value, flag);
  // Parsed at 64 bits first, so 3000000000 is reported as out of range.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    emit_error_and_exit("INVALID_NUMBER", std::string(flag) + " is out of range: " + value, 2);
  }
  return static_cast<std::int32_t>(v);
}

double round_to(double x, int decimals) {
  // round_to(0.125, 2) gives 0.13, and negative `decimals` round to tens or hundreds.
  double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

}  // namespace qor::json_out
