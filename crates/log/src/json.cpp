/*
 * Turns log values into JSON text by appending to a string the caller owns and clears. push_head()
 * opens a line's object and stops right after the "fields" key; the caller must then append one
 * object, from push_fields() or by hand, and the closing brace. Text passes through push_str(),
 * which keeps it valid JSON on a single line. Both time formats, the one in each line and the
 * compact utc_stamp(), take their date from utc_of().
 */
#include "qor_log/json.hpp"

#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include "text.hpp"

namespace qor_log::json {

namespace {

// Whether the byte can be copied as it is inside a JSON string.
inline bool plain_ascii(unsigned char c) noexcept { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void push_u4(std::string& buf, unsigned cp) {
  using detail::kHexDigits;
  const char esc[6] = {'\\', 'u', kHexDigits[(cp >> 12) & 0xF], kHexDigits[(cp >> 8) & 0xF], kHexDigits[(cp >> 4) & 0xF],
                       kHexDigits[cp & 0xF]};
  buf.append(esc, sizeof esc);
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Proleptic Gregorian date of a count of days since 1970-01-01 (400-year eras of
// 146,097 days, years starting in March).
Civil civil_from_days(std::int64_t z) noexcept {
  // Moves day 0 to 1 March of year 0, which puts the leap day at the end of a year. For
  // 1970-01-01, z becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1, month 1
  // and year 1969 + 1.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down and keep doe
  // within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365, so the last day of a leap year is
  // not counted into the next.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so they belong to the following calendar year.
  return {y + (m <= 2 ? 1 : 0), m, d};
}

struct Utc {
  Civil date;
  unsigned hour, minute, second, micros;
};

// Splits by whole division in UTC: 3,725 seconds is day 0 at 01:02:05. Nanoseconds are cut, not
// rounded, to micros, so 1,999 ns gives 1.
Utc utc_of(std::uint64_t wall_ns) noexcept {
  const std::uint64_t secs = wall_ns / 1'000'000'000ULL;
  const std::uint64_t days = wall_ns / 86'400'000'000'000ULL;
  const auto tod = static_cast<unsigned>(secs % 86'400ULL);
  return {civil_from_days(static_cast<std::int64_t>(days)), tod / 3600, (tod / 60) % 60, tod % 60,
          static_cast<unsigned>((wall_ns % 1'000'000'000ULL) / 1000)};
}

}  // namespace

// Appends the text with its quotes. Escaping line breaks is what keeps one record on one line.
void push_str(std::string& buf, std::string_view text) {
  buf.push_back('"');
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Copy the longest run of bytes that need nothing, in one append.
    std::size_t j = i;
    while (j < n && plain_ascii(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) {
      buf.append(text.data() + i, j - i);
      i = j;
      if (i == n) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': buf += "\\\""; break;
        case '\\': buf += "\\\\"; break;
        case '\n': buf += "\\n"; break;
        case '\r': buf += "\\r"; break;
        case '\t': buf += "\\t"; break;
        default: push_u4(buf, c);  // the other controls below U+0020
      }
      ++i;
      continue;
    }
    // A length of 0 marks an invalid byte. Only that byte is replaced, so the bytes FF 41 become
    // U+FFFD followed by "A".
    const std::size_t len = detail::utf8_len(text, i);
    if (len == 0) {
      buf += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
      ++i;
      continue;
    }
    // U+2028 and U+2029 are legal in JSON, but some readers treat them as line ends, so they are
    // escaped.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      push_u4(buf, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      buf.append(text.data() + i, len);
    }
    i += len;
  }
  buf.push_back('"');
}

void push_u64(std::string& buf, std::uint64_t v) {
  // Twenty digits hold the largest 64-bit value. They are filled from the back, 507 as 7, 0, 5,
  // and the do loop runs once for 0 so that it prints "0".
  char digits[20];
  char* p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  buf.append(p, static_cast<std::size_t>(digits + sizeof digits - p));
}

void push_value(std::string& buf, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Unsigned: push_u64(buf, value.as_unsigned()); break;
    case Value::Kind::Signed: {
      const std::int64_t v = value.as_signed();
      if (v < 0) {
        buf.push_back('-');
        // The magnitude in unsigned arithmetic, so the most negative value is right.
        push_u64(buf, 0 - static_cast<std::uint64_t>(v));
      } else {
        push_u64(buf, static_cast<std::uint64_t>(v));
      }
      break;
    }
    case Value::Kind::Float: {
      const double d = value.as_float();
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(d)) {
        buf += "null";
        break;
      }
      // Shortest round-trip text in positional notation: at most 309 integer digits,
      // or "-0." and up to ~340 fraction digits for the smallest subnormals.
      char text[400];
      const auto r = std::to_chars(text, text + sizeof text, d, std::chars_format::fixed);
      buf.append(text, r.ptr);
      break;
    }
    case Value::Kind::Flag: buf += value.as_flag() ? "true" : "false"; break;
    case Value::Kind::Text: push_str(buf, value.as_text()); break;
    case Value::Kind::Null: buf += "null"; break;
  }
}

// Keeps the fields in order and does not merge equal names; no fields gives {}.
void push_fields(std::string& buf, const Fields& fields) {
  buf.push_back('{');
  bool first = true;
  for (const Field& f : fields) {
    if (!first) buf.push_back(',');
    first = false;
    push_str(buf, f.name);
    buf.push_back(':');
    push_value(buf, f.value);
  }
  buf.push_back('}');
}

// Appends the quotes as well, so the result is a complete JSON value.
void push_ts(std::string& buf, std::uint64_t wall_ns) {
  const Utc t = utc_of(wall_ns);
  // "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" by hand: this runs for every line.
  char text[48];
  char* p = text;
  *p++ = '"';
  {
    // at least four digits; a 64-bit nanosecond count never reaches past year 2554
    char digits[20];
    std::size_t n = 0;
    // Collects digits lowest first, 1970 as 0, 7, 9, 1, and copies them out reversed.
    for (auto y = static_cast<std::uint64_t>(t.date.year); y != 0 || n < 4; y /= 10) {
      digits[n++] = static_cast<char>('0' + y % 10);
    }
    while (n != 0) *p++ = digits[--n];
  }
  // Needs a value below 100; 7 is written as "07".
  const auto two = [&p](unsigned v, char after) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
    *p++ = after;
  };
  *p++ = '-';
  two(t.date.month, '-');
  two(t.date.day, 'T');
  two(t.hour, ':');
  two(t.minute, ':');
  two(t.second, '.');
  unsigned us = t.micros;
  // Filled from the right, so leading zeros stay: 42 becomes 000042. p itself moves only after the
  // loop.
  for (int i = 5; i >= 0; --i) {
    p[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
  p += 6;
  *p++ = 'Z';
  *p++ = '"';
  buf.append(text, static_cast<std::size_t>(p - text));
}

// An absent thread or corr is written as null rather than left out, so every line has the same
// keys in the same order.
void push_head(std::string& buf, std::uint64_t wall_ns, std::uint64_t mono_ns, std::string_view level,
               std::string_view area, std::optional<std::string_view> thread, std::uint64_t seq,
               std::uint64_t pid, std::string_view comp, std::optional<std::string_view> corr,
               std::string_view msg) {
  buf += "{\"ts\":";
  push_ts(buf, wall_ns);
  buf += ",\"mono\":";
  push_u64(buf, mono_ns);
  buf += ",\"level\":";
  push_str(buf, level);
  buf += ",\"area\":";
  push_str(buf, area);
  buf += ",\"thread\":";
  if (thread) {
    push_str(buf, *thread);
  } else {
    buf += "null";
  }
  buf += ",\"seq\":";
  push_u64(buf, seq);
  buf += ",\"pid\":";
  push_u64(buf, pid);
  buf += ",\"comp\":";
  push_str(buf, comp);
  buf += ",\"corr\":";
  if (corr) {
    push_str(buf, *corr);
  } else {
    buf += "null";
  }
  buf += ",\"msg\":";
  push_str(buf, msg);
  buf += ",\"fields\":";
}

// No quotes and no fraction: 3,725 seconds gives 19700101T010205Z. Fixed widths make stamps sort
// as text in time order.
std::string utc_stamp(std::uint64_t wall_ns) {
  const Utc t = utc_of(wall_ns);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", t.date.year, t.date.month, t.date.day, t.hour, t.minute,
                     t.second);
}

}  // namespace qor_log::json
