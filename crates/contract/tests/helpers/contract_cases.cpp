// contract-cases: reads one case per line on standard input, prints one
// result line per case, so the same cases can be run through a JavaScript
// engine and compared line by line. A malformed case prints "error".
//
//   number<TAB>H      js_number of the double with IEEE-754 bits H (16 hex digits)
//   string<TAB>H      String(number)
//   tonumber<TAB>T    bits of Number(T), T a JSON string literal
//   pow<TAB>H1 H2     bits of x ** y;  log<TAB>H, log10<TAB>H likewise
//   cmp<TAB>A B       -1, 0 or 1: UTF-16 order of two JSON string literals
//   canonical<TAB>V   canonical text of the JSON value V
//   stringify<TAB>V   property-order text of V (keys as JSON.parse orders them)
//   keys<TAB>OP       field keys of one op: a JSON list, or {"error": text}
//   apply<TAB>B       a batch {"doc", "ops", "env"?}: {"applied", "doc", "dropped",
//                     "inverse", "undone"} (undone: the document after the
//                     inverse), or {"error": text}
//   history<TAB>H     {"doc", "steps"}: each step {"apply": ops, "source"?,
//                     "label"?, "batch"?}, {"undo": true}, {"redo": true} or
//                     {"undoRemote": seq or null}; prints {"steps": [...],
//                     "doc": ...} with each step's {"logged", "head",
//                     "keptRemote", "dropped"}, null (nothing to step) or
//                     {"error", "data"}
//   cost<TAB>C        {"doc", "ops", "cap"?}: [ops, opBytes, inverseBytes,
//                     figure, inline] (no cap when "cap" is absent)
//   lower<TAB>L       {"doc", "catalog"}: the literal form of the document
//   geometry<TAB>G    {"doc", "catalog", "timing"?: {"sampleRate", "tempo"},
//                     "options"?: {"treatments", "law", "edges"}}: the
//                     timeline geometry of the document's literal form
//
// A catalogue is {"scenes": [{"id", "name", "meter", "loopBars"}], "tracks":
// [{"id", "sceneId", "stemKey"?, "altGroupId"?, "altOrder"?, "edgeRender"?}]}.
// The lowering cases have no JavaScript side here: they are answered for an
// implementation of the front-end's planner to be compared against.
//
// "env" is {"scenes": [{"id", "loopBars"}], "tracks": [ids]}; all object
// output is canonical text.
//
// With --unfused, pow, log and log10 round every step on its own, as a
// JavaScript engine built without fused multiply-add (x86-64) computes them.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "qor_json/read.hpp"

#include "qor_contract/canonical.hpp"
#include "qor_contract/cost.hpp"
#include "qor_contract/field_keys.hpp"
#include "qor_contract/history.hpp"
#include "qor_contract/ops.hpp"
#include "qor_contract/fdlibm.hpp"
#include "qor_contract/geometry.hpp"
#include "qor_contract/lower.hpp"
#include "qor_contract/js.hpp"
#include "qor_contract/omap.hpp"
#include "qor_contract/parse.hpp"
#include "qor_contract/time.hpp"

namespace {

namespace js = qor_contract::js;
namespace hist = qor_contract::history;
using js::J;
namespace fd = qor_contract::fdlibm;

std::optional<double> bits(std::string_view h) {
  if (h.size() != 16) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(h.data(), h.data() + h.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != h.data() + h.size()) return std::nullopt;
  return std::bit_cast<double>(v);
}

// NaN payloads are not observable in JavaScript: every NaN prints as the
// quiet NaN.
std::string hex(double x) {
  if (x != x) return "7ff8000000000000";
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(x)));
  return b;
}

std::optional<std::string> literal(std::string_view t) {
  auto v = js::parse(t);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

J object(std::initializer_list<std::pair<const char*, J>> pairs) {
  js::Object o;
  for (const auto& [k, v] : pairs) o.insert(k, v);
  return J(std::move(o));
}

const J* doc_of(const J& c) {
  const J* d = c.get("doc");
  return d && !d->is_null() ? d : nullptr;
}

std::optional<qor_contract::ops::Env> env_of(const J& c) {
  const J* e = c.get("env");
  if (!e || !e->is_object()) return std::nullopt;
  qor_contract::ops::Env env;
  if (const J* scenes = e->get("scenes"); scenes && scenes->is_array())
    for (const J& s : scenes->as_array()) {
      const J* id = s.get("id");
      const J* loop = s.get("loopBars");
      env.scenes.push_back({id && id->is_string() ? id->as_string() : std::string(),
                            loop && loop->is_number() ? std::optional<double>(loop->as_number()) : std::nullopt});
    }
  if (const J* tracks = e->get("tracks"); tracks && tracks->is_array())
    for (const J& t : tracks->as_array())
      if (t.is_string()) env.tracks.push_back(t.as_string());
  return env;
}

std::vector<J> list_of(const J* v) { return v && v->is_array() ? v->as_array() : std::vector<J>{}; }

J dropped_of(const std::vector<qor_contract::types::DroppedOp>& d) {
  return J::from_json(qor_contract::types::to_json(d));
}

std::string apply_case(const J& c) {
  auto env = env_of(c);
  const auto* e = env ? &*env : nullptr;
  auto r = qor_contract::ops::apply_ops(doc_of(c), list_of(c.get("ops")), e);
  if (!r) return js::canonical(object({{"error", J(r.error())}}));
  const J* after = r->doc ? &*r->doc : nullptr;
  auto back = qor_contract::ops::apply_ops(after, r->inverse, e);
  J undone = back ? js::or_null(back->doc ? &*back->doc : nullptr) : object({{"error", J(back.error())}});
  return js::canonical(object({{"applied", J(r->applied)},
                               {"doc", js::or_null(after)},
                               {"dropped", dropped_of(r->dropped)},
                               {"inverse", J(r->inverse)},
                               {"undone", undone}}));
}

J step_json(const hist::HResult<hist::StepResult>& r) {
  if (!r) return object({{"error", J(r.error().text())}, {"data", r.error().data()}});
  return object({{"logged", r->logged ? J(static_cast<double>(*r->logged)) : J()},
                 {"head", J(static_cast<double>(r->head))},
                 {"keptRemote", J(static_cast<double>(r->kept_remote))},
                 {"dropped", dropped_of(r->dropped)}});
}

J step_json(const hist::HResult<std::optional<hist::StepResult>>& r) {
  if (!r) return object({{"error", J(r.error().text())}, {"data", r.error().data()}});
  if (!*r) return J();
  return step_json(hist::HResult<hist::StepResult>(**r));
}

std::string history_case(const J& c) {
  auto env = env_of(c);
  const auto* e = env ? &*env : nullptr;
  auto h = hist::History::make(doc_of(c));
  js::Array steps;
  for (const J& s : list_of(c.get("steps"))) {
    std::optional<hist::Tag> tag;
    if (const J* b = s.get("batch"); b && b->is_string()) tag = hist::Tag{b->as_string(), "req"};
    const hist::Tag* t = tag ? &*tag : nullptr;
    if (const J* ops = s.get("apply")) {
      hist::Source source = hist::Source::Edit;
      if (const J* src = s.get("source"); src && src->is_string()) {
        if (src->as_string() == "seed") source = hist::Source::Seed;
        if (src->as_string() == "remote") source = hist::Source::Remote;
      }
      std::optional<std::string> label;
      if (const J* l = s.get("label"); l && l->is_string()) label = l->as_string();
      steps.push_back(step_json(h.apply_tagged(list_of(ops), e, source, label, true, t)));
    } else if (s.get("undo")) {
      steps.push_back(step_json(h.undo_tagged(e, t)));
    } else if (s.get("redo")) {
      steps.push_back(step_json(h.redo_tagged(e, t)));
    } else if (const J* seq = s.get("undoRemote")) {
      std::optional<uint64_t> which;
      if (seq->is_number()) which = static_cast<uint64_t>(seq->as_number());
      steps.push_back(step_json(h.undo_remote_batch_tagged(which, e, t)));
    } else {
      steps.push_back(object({{"error", J("unknown step")}}));
    }
  }
  return js::canonical(object({{"steps", J(std::move(steps))}, {"doc", js::or_null(h.doc() ? &*h.doc() : nullptr)}}));
}

std::optional<std::string> cost_case(const J& c, std::string_view text) {
  // The ops are priced in the generic form in which requests arrive.
  auto generic = qor_json::parse(text);
  if (!generic || !generic->is_object()) return std::nullopt;
  const qor_json::Value* ops = generic->find("ops");
  std::vector<qor_json::Value> list = ops && ops->is_array() ? ops->as_array() : std::vector<qor_json::Value>{};
  uint64_t cap = qor_contract::cost::kNoCap;
  if (const J* cp = c.get("cap"); cp && cp->is_number()) cap = static_cast<uint64_t>(cp->as_number());
  auto k = qor_contract::cost::batch_cost(doc_of(c), list, cap);
  auto n = [](uint64_t x) { return J(static_cast<double>(x)); };
  return js::canonical(J(js::Array{n(k.ops), n(k.op_bytes), n(k.inverse_bytes), n(k.figure()), J(k.runs_inline())}));
}

// The document and catalogue of a lowering case, or none when the document
// does not decode.
std::optional<std::pair<qor_contract::types::LoweredArrangement, qor_contract::types::SceneCatalog>> lowered_case(
    const qor_json::Value& c) {
  namespace ty = qor_contract::types;
  const qor_json::Value* d = c.is_object() ? c.find("doc") : nullptr;
  if (!d) return std::nullopt;
  auto doc = ty::decode_as<ty::ArrangementDoc>(*d);
  if (!doc) return std::nullopt;
  const qor_json::Value* cat = c.find("catalog");
  auto catalog = ty::catalog_from_json(cat ? *cat : qor_json::Value());
  return std::pair{qor_contract::lower::lower_literal(*doc, catalog), std::move(catalog)};
}

std::optional<std::string> lowering_case(std::string_view kind, std::string_view text) {
  namespace geo = qor_contract::geometry;
  auto c = qor_json::parse(text);
  if (!c) return std::nullopt;
  auto lc = lowered_case(*c);
  if (!lc) return std::nullopt;
  if (kind == "lower") return qor_contract::canonical::canonical_json(qor_contract::types::to_json(lc->first));
  std::optional<geo::GeometryTiming> timing;
  if (const qor_json::Value* t = c->find("timing"); t && t->is_object()) {
    geo::GeometryTiming gt;
    if (const auto* r = t->find("sampleRate"); r && r->is_number()) gt.sample_rate = r->as_number().to_double();
    if (const auto* b = t->find("tempo"); b && b->is_number()) gt.tempo = b->as_number().to_double();
    timing = gt;
  }
  geo::GeometryOptions opt;
  if (const qor_json::Value* o = c->find("options"); o && o->is_object()) {
    auto word = [&](const char* k) -> std::optional<std::string> {
      const auto* w = o->find(k);
      if (w && w->is_string()) return std::string(w->as_string());
      return std::nullopt;
    };
    opt = geo::GeometryOptions{word("treatments"), word("law"), word("edges")};
  }
  auto g = geo::plan_geometry(lc->first, lc->second, timing, opt);
  return qor_contract::canonical::canonical_json(qor_contract::types::to_json(g));
}

std::optional<std::string> run(std::string_view kind, std::string_view arg, bool unfused) {
  if (kind == "lower" || kind == "geometry") return lowering_case(kind, arg);
  if (kind == "number" || kind == "string") {
    auto x = bits(arg);
    if (!x) return std::nullopt;
    return kind == "number" ? qor_contract::canonical::js_number(*x) : js::num_str(*x);
  }
  if (kind == "tonumber") {
    auto s = literal(arg);
    if (!s) return std::nullopt;
    return hex(qor_contract::time::js_number(*s));
  }
  if (kind == "log" || kind == "log10") {
    auto x = bits(arg);
    if (!x) return std::nullopt;
    double r = kind == "log" ? (unfused ? fd::unfused::log(*x) : fd::log(*x))
                             : (unfused ? fd::unfused::log10(*x) : fd::log10(*x));
    return hex(r);
  }
  if (kind == "pow") {
    size_t sp = arg.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    auto x = bits(arg.substr(0, sp)), y = bits(arg.substr(sp + 1));
    if (!x || !y) return std::nullopt;
    return hex(unfused ? fd::unfused::pow(*x, *y) : fd::pow(*x, *y));
  }
  if (kind == "cmp") {
    // Two JSON string literals separated by one space.
    size_t end = 1;
    while (end < arg.size() && arg[end] != '"') end += arg[end] == '\\' ? 2 : 1;
    if (arg.empty() || arg[0] != '"' || end + 1 >= arg.size() || arg[end + 1] != ' ') return std::nullopt;
    auto a = literal(arg.substr(0, end + 1)), b = literal(arg.substr(end + 2));
    if (!a || !b) return std::nullopt;
    auto o = qor_contract::omap::utf16_cmp(*a, *b);
    return o < 0 ? "-1" : (o > 0 ? "1" : "0");
  }
  if (kind == "keys") {
    auto v = js::parse(arg);
    if (!v) return std::nullopt;
    auto k = qor_contract::field_keys::op_field_keys(*v);
    if (!k) return js::canonical(object({{"error", J(k.error())}}));
    js::Array list;
    for (auto& s : *k) list.emplace_back(std::move(s));
    return js::canonical(J(std::move(list)));
  }
  if (kind == "apply" || kind == "history" || kind == "cost") {
    auto v = js::parse(arg);
    if (!v || !v->is_object()) return std::nullopt;
    if (kind == "apply") return apply_case(*v);
    if (kind == "history") return history_case(*v);
    return cost_case(*v, arg);
  }
  if (kind == "canonical" || kind == "stringify") {
    auto v = js::parse(arg);
    if (!v) return std::nullopt;
    return kind == "canonical" ? js::canonical(*v) : js::stringify(*v);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  bool unfused = argc > 1 && std::string_view(argv[1]) == "--unfused";
  std::ios::sync_with_stdio(false);
  std::string line, out;
  while (std::getline(std::cin, line)) {
    std::string_view l = line;
    size_t tab = l.find('\t');
    std::optional<std::string> r;
    if (tab != std::string_view::npos) r = run(l.substr(0, tab), l.substr(tab + 1), unfused);
    out += r ? *r : "error";
    out += '\n';
    if (out.size() > (1 << 16)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
