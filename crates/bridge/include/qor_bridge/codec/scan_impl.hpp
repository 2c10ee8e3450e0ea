#pragma once
// The templates of scan.hpp.

namespace qor_bridge::codec {

template <class C, class W>
qor_json::Value verdict_to_json(const ScanVerdict<C>& verdict, W write_class) {
  qor_json::Object o;
  if (const auto* ok = std::get_if<VerdictOk<C>>(&verdict.v)) {
    qor_json::Array list;
    list.reserve(ok->descriptions.size());
    for (const auto& c : ok->descriptions) list.push_back(write_class(c));
    o.insert_or_assign("outcome", "ok");
    o.insert_or_assign("descriptions", qor_json::Value(std::move(list)));
  } else if (const auto* f = std::get_if<VerdictFailed>(&verdict.v)) {
    o.insert_or_assign("outcome", "failed");
    o.insert_or_assign("reason", f->reason.word());
    if (!f->detail.empty()) o.insert_or_assign("detail", f->detail);
  } else if (const auto* c = std::get_if<VerdictCrashed>(&verdict.v)) {
    o.insert_or_assign("outcome", "crashed");
    if (c->signal) o.insert_or_assign("signal", *c->signal);
    if (c->exitCode) o.insert_or_assign("exitCode", *c->exitCode);
  } else {
    const auto& t = std::get<VerdictTimeout>(verdict.v);
    o.insert_or_assign("outcome", "timeout");
    o.insert_or_assign("kind", t.kind == TimeoutKind::Step ? "step" : "budget");
  }
  return qor_json::Value(std::move(o));
}

namespace detail {
std::expected<std::optional<std::int32_t>, std::string> optional_i32(const qor_json::Value& obj, std::string_view key);
}  // namespace detail

template <class C, class R>
std::expected<ScanVerdict<C>, std::string> verdict_from_json(const qor_json::Value& v, R read_class) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: a scan verdict is an object"));
  const auto* outcome = v.find("outcome");
  if (outcome == nullptr) return std::unexpected(std::string("missing field `outcome`"));
  const auto word = outcome->get_string();
  if (!word) return std::unexpected(std::string("invalid type: `outcome` is a string"));
  if (*word == "ok") {
    const auto* list = v.find("descriptions");
    if (list == nullptr) return std::unexpected(std::string("missing field `descriptions`"));
    const auto* arr = list->get_array();
    if (arr == nullptr) return std::unexpected(std::string("invalid type: `descriptions` is an array"));
    VerdictOk<C> ok;
    ok.descriptions.reserve(arr->size());
    for (const auto& item : *arr) {
      auto c = read_class(item);
      if (!c) return std::unexpected(std::move(c.error()));
      ok.descriptions.push_back(std::move(*c));
    }
    return ScanVerdict<C>{std::move(ok)};
  }
  if (*word == "failed") {
    const auto* reason = v.find("reason");
    const auto text = reason ? reason->get_string() : std::nullopt;
    if (!text) return std::unexpected(std::string("data did not match any variant of untagged enum ScanFailure"));
    VerdictFailed f{ScanFailure::from_word(*text), {}};
    if (const auto* d = v.find("detail")) {
      const auto ds = d->get_string();
      if (!ds) return std::unexpected(std::string("invalid type: `detail` is a string"));
      f.detail = std::string(*ds);
    }
    return ScanVerdict<C>{std::move(f)};
  }
  if (*word == "crashed") {
    auto signal = detail::optional_i32(v, "signal");
    if (!signal) return std::unexpected(signal.error());
    auto code = detail::optional_i32(v, "exitCode");
    if (!code) return std::unexpected(code.error());
    return ScanVerdict<C>{VerdictCrashed{*signal, *code}};
  }
  if (*word == "timeout") {
    const auto* kind = v.find("kind");
    const auto k = kind ? kind->get_string() : std::nullopt;
    if (k && *k == "step") return ScanVerdict<C>{VerdictTimeout{TimeoutKind::Step}};
    if (k && *k == "budget") return ScanVerdict<C>{VerdictTimeout{TimeoutKind::Budget}};
    return std::unexpected(std::string("timeout: `kind` is \"step\" or \"budget\""));
  }
  return std::unexpected(fmt::format("unknown variant {}", debug_text(*word)));
}

template <class D, class C, class F>
ScanVerdict<D> map_classes(const ScanVerdict<C>& verdict, F describe) {
  if (const auto* ok = std::get_if<VerdictOk<C>>(&verdict.v)) return ScanVerdict<D>{VerdictOk<D>{describe(ok->descriptions)}};
  if (const auto* f = std::get_if<VerdictFailed>(&verdict.v)) return ScanVerdict<D>{*f};
  if (const auto* c = std::get_if<VerdictCrashed>(&verdict.v)) return ScanVerdict<D>{*c};
  return ScanVerdict<D>{std::get<VerdictTimeout>(verdict.v)};
}

}  // namespace qor_bridge::codec
