#include "qor_json/write.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace qor_json {

namespace {

// For each byte: 0 to copy it, otherwise the letter of its short escape, or
// 'u' for \u00xx.
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscapes = make_escapes();

class Writer {
 public:
  Writer(std::string& out, FloatForm form) : out_(out), form_(form) {}

  bool scalar(const Value& v) {
    switch (v.type()) {
      case Type::null: out_.append("null"); return true;
      case Type::boolean: out_.append(v.as_bool() ? "true" : "false"); return true;
      case Type::number: return number(v.as_number());
      case Type::string: append_string(out_, v.as_string()); return true;
      default: return true;
    }
  }

  bool compact(const Value& v) {
    switch (v.type()) {
      case Type::array: {
        const Array& a = v.as_array();
        out_.push_back('[');
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (i) out_.push_back(',');
          if (!compact(a[i])) return false;
        }
        out_.push_back(']');
        return true;
      }
      case Type::object: {
        const Object& o = v.as_object();
        out_.push_back('{');
        bool first = true;
        for (const Member& m : o) {
          if (!first) out_.push_back(',');
          first = false;
          append_string(out_, m.key);
          out_.push_back(':');
          if (!compact(m.value)) return false;
        }
        out_.push_back('}');
        return true;
      }
      default: return scalar(v);
    }
  }

  bool pretty_keys(const Value& v, std::size_t indent, std::span<const std::string> keys, bool line_array) {
    switch (v.type()) {
      case Type::array: {
        const Array& a = v.as_array();
        if (a.empty()) {
          out_.append("[]");
          return true;
        }
        out_.append("[\n");
        for (std::size_t i = 0; i < a.size(); ++i) {
          out_.append(indent + 2, ' ');
          if (!(line_array ? compact(a[i]) : pretty_keys(a[i], indent + 2, keys, false))) return false;
          if (i + 1 < a.size()) out_.push_back(',');
          out_.push_back('\n');
        }
        out_.append(indent, ' ');
        out_.push_back(']');
        return true;
      }
      case Type::object: {
        const Object& o = v.as_object();
        if (o.empty()) {
          out_.append("{}");
          return true;
        }
        out_.append("{\n");
        std::size_t left = o.size();
        for (const Member& m : o) {
          out_.append(indent + 2, ' ');
          append_string(out_, m.key);
          out_.append(": ");
          const bool line = m.value.is_array() && std::find(keys.begin(), keys.end(), m.key) != keys.end();
          if (!pretty_keys(m.value, indent + 2, keys, line)) return false;
          if (--left) out_.push_back(',');
          out_.push_back('\n');
        }
        out_.append(indent, ' ');
        out_.push_back('}');
        return true;
      }
      default: return scalar(v);
    }
  }

  bool pretty_paths(const Value& v, std::size_t indent, std::span<const std::vector<std::string>> paths,
                    std::vector<std::string_view>& path) {
    switch (v.type()) {
      case Type::array: {
        const Array& a = v.as_array();
        if (a.empty()) {
          out_.append("[]");
          return true;
        }
        const bool line = std::any_of(paths.begin(), paths.end(), [&](const std::vector<std::string>& p) {
          return std::equal(p.begin(), p.end(), path.begin(), path.end(),
                            [](const std::string& a, std::string_view b) { return a == b; });
        });
        out_.append("[\n");
        path.push_back("*");
        for (std::size_t i = 0; i < a.size(); ++i) {
          out_.append(indent + 2, ' ');
          if (!(line ? compact(a[i]) : pretty_paths(a[i], indent + 2, paths, path))) return false;
          if (i + 1 < a.size()) out_.push_back(',');
          out_.push_back('\n');
        }
        path.pop_back();
        out_.append(indent, ' ');
        out_.push_back(']');
        return true;
      }
      case Type::object: {
        const Object& o = v.as_object();
        if (o.empty()) {
          out_.append("{}");
          return true;
        }
        out_.append("{\n");
        std::size_t left = o.size();
        for (const Member& m : o) {
          out_.append(indent + 2, ' ');
          append_string(out_, m.key);
          out_.append(": ");
          path.push_back(m.key);
          if (!pretty_paths(m.value, indent + 2, paths, path)) return false;
          path.pop_back();
          if (--left) out_.push_back(',');
          out_.push_back('\n');
        }
        out_.append(indent, ' ');
        out_.push_back('}');
        return true;
      }
      default: return scalar(v);
    }
  }

  std::expected<void, NotRepresentable> result() {
    if (refused_) return std::unexpected(std::move(*refused_));
    return {};
  }

 private:
  bool number(const Number& n) {
    switch (n.rep) {
      case NumberRep::u64: append_u64(out_, n.u); return true;
      case NumberRep::i64: append_i64(out_, n.i); return true;
      case NumberRep::f64: break;
    }
    if (form_ == FloatForm::wire) {
      append_wire(out_, n.d);
      return true;
    }
    auto r = append_canon(out_, n.d);
    if (r) return true;
    refused_ = std::move(r.error());
    return false;
  }

  std::string& out_;
  FloatForm form_;
  std::optional<NotRepresentable> refused_;
};

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kEscapes[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    const char e = kEscapes[c];
    if (e == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, 6);
    } else {
      const char s[2] = {'\\', e};
      out.append(s, 2);
    }
  }
  out.push_back('"');
}

void write_compact(std::string& out, const Value& v) {
  Writer w(out, FloatForm::wire);
  w.compact(v);
}

std::string compact(const Value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

std::expected<void, NotRepresentable> write_compact(std::string& out, const Value& v, FloatForm form) {
  Writer w(out, form);
  w.compact(v);
  return w.result();
}

std::expected<void, NotRepresentable> write_pretty(std::string& out, const Value& v, FloatForm form,
                                                   std::span<const std::string> line_keys) {
  Writer w(out, form);
  if (w.pretty_keys(v, 0, line_keys, false)) out.push_back('\n');
  return w.result();
}

std::expected<void, NotRepresentable> write_pretty_paths(std::string& out, const Value& v, FloatForm form,
                                                         std::span<const std::vector<std::string>> line_paths) {
  Writer w(out, form);
  std::vector<std::string_view> path;
  if (w.pretty_paths(v, 0, line_paths, path)) out.push_back('\n');
  return w.result();
}

}  // namespace qor_json
