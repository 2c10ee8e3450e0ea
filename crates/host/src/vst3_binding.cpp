// The owning objects over the flat VST3 layer.
#include <fmt/format.h>

#include "qor_bridge/codec/scan.hpp"
#include "qor_hc_sys/load_check.hpp"
#include "qor_hc_sys/vst3.hpp"

namespace qor_hc_sys::vst3 {

namespace {

// Must equal what qor_vst3_shim_abi() returns, or Module::open fails before it looks at the
// bundle.
constexpr int kShimAbi = 5;
constexpr std::size_t kErr = 512;

// Expects a nonzero code: 2 means the plug-in threw, 3 that the call was refused, and anything
// else is a failure. Just the failure carries text, and a null err leaves that text empty.
Error mapped(int code, const char* err) {
  if (code == 2) return Error{Error::Kind::Threw, {}};
  if (code == 3) return Error{Error::Kind::Refused, {}};
  return Error{Error::Kind::Failed, err != nullptr ? cstr(err, kErr) : std::string()};
}

// Callers that pass no err buffer still get the right kind from the code, but a Failed then has
// empty text.
std::expected<void, Error> result(int code, const char* err = nullptr) {
  if (code == 0) return {};
  return std::unexpected(mapped(code, err));
}

}  // namespace

std::string Error::debug() const {
  switch (kind) {
    case Kind::Refused: return "Refused";
    case Kind::Threw: return "Threw";
    case Kind::Failed: break;
  }
  return fmt::format("Failed({})", qor_bridge::codec::debug_text(text));
}

// Reads at most n bytes and stops at the first zero, so a fixed-size field without a terminator is
// still bounded. The result is valid UTF-8: a byte that does not belong to a well-formed sequence
// is replaced, not passed on.
std::string cstr(const char* bytes, std::size_t n) {
  std::size_t len = 0;
  while (len < n && bytes[len] != 0) ++len;
  std::string out;
  for (std::size_t i = 0; i < len;) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so need is 2. A
    // stray continuation byte such as 0x80, or 0xF8 and above, gives 0 and is rejected.
    std::size_t need = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the field fails here, before its missing bytes would be
    // read.
    bool ok = need > 0 && i + need <= len;
    for (std::size_t k = 1; ok && k < need; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 2;
    // 0xC0 and 0xC1 could only spell ASCII in two bytes, an overlong form.
    if (ok && need == 2) ok = b >= 0xC2;
    if (ok && need == 3) {
      const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      // After 0xE0 a second byte below 0xA0 is overlong; after 0xED one from 0xA0 up would encode
      // a surrogate.
      ok = !(b == 0xE0 && b1 < 0xA0) && !(b == 0xED && b1 >= 0xA0);
    }
    if (ok && need == 4) {
      const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      // Rejects overlong forms after 0xF0 and values above U+10FFFF, which start at 0xF4 0x90.
      ok = b <= 0xF4 && !(b == 0xF0 && b1 < 0x90) && !(b == 0xF4 && b1 >= 0x90);
    }
    if (ok) {
      out.append(bytes + i, need);
      i += need;
    } else {
      // Skips one byte, not the whole expected length, so good text after a bad lead survives:
      // 0xE2 0x41 becomes U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// ---- module ----

std::expected<std::shared_ptr<Module>, Error> Module::open(const lab_bundle::LabBundle& bundle) {
  if (const int abi = qor_vst3_shim_abi(); abi != kShimAbi)
    return std::unexpected(
        Error{Error::Kind::Failed,
              fmt::format("the VST3 shim's ABI is {}, this build expects {} (crates/sys/vst3/qor_vst3_shim)", abi,
                          kShimAbi)});
  // c_str() below would end at an embedded NUL and name a different path, so such a path is
  // refused.
  if (!bundle.vst3 || bundle.path.find('\0') != std::string::npos)
    return std::unexpected(Error{Error::Kind::Refused, {}});
  if (load_check::stops() > 0)
    return std::unexpected(Error{Error::Kind::Failed, "STOP earlier in this process: no further plugin load (D-265)"});
  // Has to be taken before the shim loads anything, because finish() receives it as the earlier
  // state.
  const auto before = dyld::images();
  qor_vst3_module* m = nullptr;
  char err[kErr] = {};
  const int code = qor_vst3_module_open(bundle.path.c_str(), &m, err, kErr);
  if (code != 0) return std::unexpected(mapped(code, err));
  if (m == nullptr) return std::unexpected(Error{Error::Kind::Failed, "no module"});
  // Ownership passes to the shared_ptr before the last check, so when finish() fails the module is
  // still closed by ~Module. It also makes shared_from_this() in create() valid.
  std::shared_ptr<Module> module(new Module(m));
  if (auto r = load_check::finish(before, bundle); !r) return std::unexpected(Error{Error::Kind::Failed, r.error()});
  return module;
}

Module::~Module() { qor_vst3_module_close(raw_); }

std::string Module::factory_vendor() const {
  char buf[64] = {};
  if (qor_vst3_factory_vendor(raw_, buf, sizeof buf) != 0) return {};
  return cstr(buf, sizeof buf);
}

std::vector<ClassInfo> Module::classes() const {
  std::vector<ClassInfo> out;
  const int n = qor_vst3_class_count(raw_);
  for (int i = 0; i < n; ++i) {
    qor_vst3_class_info c{};
    // A class that cannot be read is left out, so positions in the result may differ from the
    // shim's indices. A zero or negative count gives an empty list.
    if (qor_vst3_class_get(raw_, i, &c) != 0) continue;
    ClassInfo k;
    k.category = cstr(c.category, sizeof c.category);
    k.name = cstr(c.name, sizeof c.name);
    k.vendor = cstr(c.vendor, sizeof c.vendor);
    k.version = cstr(c.version, sizeof c.version);
    k.sdk_version = cstr(c.sdk_version, sizeof c.sdk_version);
    k.subcategories = cstr(c.subcategories, sizeof c.subcategories);
    std::copy_n(c.cid, 16, k.cid.begin());
    k.cardinality = c.cardinality;
    k.class_flags = c.class_flags;
    out.push_back(std::move(k));
  }
  return out;
}

std::expected<Instance, Error> Module::create(const Cid& cid) {
  qor_vst3_plugin* p = nullptr;
  char err[kErr] = {};
  const int code = qor_vst3_plugin_create(raw_, cid.data(), &p, err, kErr);
  if (code != 0) return std::unexpected(mapped(code, err));
  if (p == nullptr) return std::unexpected(Error{Error::Kind::Failed, "no instance"});
  auto raw = std::make_shared<Raw>();
  // Each plug-in holds a reference to its module, so the module stays open while any instance or
  // processor made from it exists.
  raw->module = shared_from_this();
  raw->plugin = p;
  return Instance(std::move(raw));
}

// The destructor body runs before the members are released, so the plug-in is destroyed while its
// module is still open.
Raw::~Raw() { qor_vst3_plugin_destroy(plugin); }

// ---- instance ----

std::expected<Buses, Error> Instance::buses(int in_kind, int out_kind) {
  int in = 0, out = 0, ev = 0;
  if (auto r = result(qor_vst3_plugin_buses(raw_->plugin, in_kind, out_kind, &in, &out, &ev)); !r)
    return std::unexpected(r.error());
  // Negative counts become 0; a plain cast would turn -1 into 4294967295 buses.
  return Buses{static_cast<std::uint32_t>(std::max(in, 0)), static_cast<std::uint32_t>(std::max(out, 0)), ev != 0};
}

std::expected<void, Error> Instance::setup_only(int max_block, double rate) {
  // Setup is refused while a Processor exists, the same guard as in prepare().
  if (raw_->processorAlive.load()) return std::unexpected(Error{Error::Kind::Failed, "a processor is still alive"});
  return result(qor_vst3_plugin_setup_only(raw_->plugin, max_block, rate));
}

std::vector<std::optional<ParamInfo>> Instance::params() {
  std::vector<std::optional<ParamInfo>> out;
  const int n = std::max(qor_vst3_param_count(raw_->plugin), 0);
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    qor_vst3_param_info p{};
    if (qor_vst3_param_get(raw_->plugin, i, &p) != 0) {
      // Unlike classes(), a failed entry keeps its place as an empty optional, so position i here
      // stays the shim's parameter index i.
      out.emplace_back();
      continue;
    }
    out.push_back(ParamInfo{cstr(p.title, sizeof p.title), cstr(p.units, sizeof p.units), p.default_normalized, p.id,
                            p.step_count, p.flags, p.unit_id});
  }
  return out;
}

std::vector<std::pair<std::int32_t, std::int32_t>> Instance::units() {
  std::vector<std::pair<std::int32_t, std::int32_t>> out;
  const int n = qor_vst3_unit_count(raw_->plugin);
  for (int i = 0; i < n; ++i) {
    int id = 0, parent = 0;
    // A failed read may have written one of the two values, so both are reset; the pair (0, 0)
    // keeps the unit's position.
    if (qor_vst3_unit_get(raw_->plugin, i, &id, &parent) != 0) id = parent = 0;
    out.emplace_back(id, parent);
  }
  return out;
}

std::optional<std::uint32_t> Instance::midi_mapping(int channel, int controller) {
  std::uint32_t id = 0;
  if (qor_vst3_midi_mapping(raw_->plugin, static_cast<std::int16_t>(channel), static_cast<std::int16_t>(controller),
                            &id) != 0)
    return std::nullopt;
  return id;
}

std::uint32_t Instance::latency() {
  return static_cast<std::uint32_t>(std::max(qor_vst3_plugin_latency(raw_->plugin), 0));
}

std::uint32_t Instance::default_channels(bool input) {
  return static_cast<std::uint32_t>(std::max(qor_vst3_plugin_default_channels(raw_->plugin, input ? 0 : 1), 0));
}

std::optional<double> Instance::controller_get_param(std::uint32_t id) {
  double v = 0;
  if (qor_vst3_controller_get_param(raw_->plugin, id, &v) != 0) return std::nullopt;
  return v;
}

std::expected<void, Error> Instance::controller_set_param(std::uint32_t id, double value) {
  return result(qor_vst3_controller_set_param(raw_->plugin, id, value));
}

std::optional<int> Instance::flush_outputs() {
  const int n = qor_vst3_plugin_flush_outputs(raw_->plugin);
  // Zero is a valid count and is returned as such; a negative result becomes nullopt.
  if (n < 0) return std::nullopt;
  return n;
}

std::uint32_t Instance::take_restart() {
  return static_cast<std::uint32_t>(qor_vst3_plugin_take_restart(raw_->plugin));
}
std::uint64_t Instance::edit_count() { return qor_vst3_plugin_edit_count(raw_->plugin); }

std::expected<std::vector<std::byte>, Error> Instance::state(int which) {
  void* data = nullptr;
  std::size_t size = 0;
  if (auto r = result(qor_vst3_state_get(raw_->plugin, which, &data, &size)); !r) return std::unexpected(r.error());
  // The shim allocated the buffer, so it is copied and then given back through qor_vst3_free, not
  // through delete or free.
  std::vector<std::byte> out(static_cast<std::byte*>(data), static_cast<std::byte*>(data) + size);
  qor_vst3_free(data);
  return out;
}

std::expected<void, Error> Instance::set_state(int which, std::span<const std::byte> bytes) {
  return result(qor_vst3_state_set(raw_->plugin, which, bytes.data(), bytes.size()));
}

bool Instance::editor_probe() { return qor_vst3_editor_probe(raw_->plugin) == 0; }

std::expected<Instance::View, Error> Instance::editor_create() {
  int w = 0, h = 0, r = 0;
  if (auto e = result(qor_vst3_editor_create(raw_->plugin, &w, &h, &r)); !e) return std::unexpected(e.error());
  // A width or height of zero or less is raised to 1, so the caller never gets an empty view size.
  return View{static_cast<std::uint32_t>(std::max(w, 1)), static_cast<std::uint32_t>(std::max(h, 1)), r != 0};
}

std::expected<void, Error> Instance::editor_attach(void* parent, qor_vst3_set_size_fn set_size,
                                                   qor_vst3_get_size_fn get_size, void* ctx) {
  return result(qor_vst3_editor_attach(raw_->plugin, parent, set_size, get_size, ctx));
}

std::expected<void, Error> Instance::editor_close() { return result(qor_vst3_editor_close(raw_->plugin)); }

// Maps memory for the shim's realtime use, prepares the plug-in with it and hands out the one
// Processor that may exist at a time. Raw owns the memory, and the Processor shares Raw, so the
// memory stays mapped as long as the Processor needs it.
std::expected<Processor, Error> Instance::prepare(int max_block, int params, int events, bool offline, double rate) {
  if (raw_->processorAlive.load()) return std::unexpected(Error{Error::Kind::Failed, "a processor is still alive"});
  // At least one byte, so that a zero size is never passed to map().
  const std::size_t bytes = std::max<std::size_t>(qor_vst3_rt_bytes(params, events), 1);
  auto region = qor_ffi::os::LockedRegion::map(bytes);
  if (!region)
    return std::unexpected(
        Error{Error::Kind::Failed, fmt::format("the shim's realtime memory: {}", region.error().text())});
  (void)region->lock();  // an unwired region still works
  std::lock_guard lock(raw_->regionMu);
  const int code = qor_vst3_plugin_prepare(raw_->plugin, max_block, params, events, offline ? 1 : 0, region->data(),
                                           region->len(), rate);
  if (code == 2 && !raw_->region.empty()) {
    // A plug-in that threw may have left the layer pointing into either region.
    raw_->retired.push_back(std::move(raw_->region));
  }
  // A refusal keeps the region already in use, and the new mapping goes away on return. Any other
  // outcome takes the new one, including a failure.
  if (!(code == 3 && !raw_->region.empty())) raw_->region = std::move(*region);
  if (code != 0) return std::unexpected(mapped(code, nullptr));
  // Set after success alone, so a failed prepare() can be tried again. ~Processor clears it.
  raw_->processorAlive.store(true);
  return Processor(raw_);
}

// ---- processor ----

Processor::~Processor() {
  // A moved-from Processor has no raw_ and must not release the plug-in a second time. For the
  // others the flag is cleared after the release, so prepare() cannot start while the release is
  // still running.
  if (!raw_) return;
  (void)qor_vst3_plugin_release(raw_->plugin);
  raw_->processorAlive.store(false);
}

bool Processor::process(const qor_vst3_block& block) noexcept {
  return qor_vst3_plugin_process(raw_->plugin, &block) == 0;
}

std::expected<void, Error> Processor::reactivate() { return result(qor_vst3_plugin_reactivate(raw_->plugin)); }

bool Processor::take_edit(std::uint32_t* id, double* value) noexcept {
  // Exactly 1 reports an edit; any other code reads as none, and id and value should then not be
  // used.
  return qor_vst3_plugin_take_edit(raw_->plugin, id, value) == 1;
}

}  // namespace qor_hc_sys::vst3
