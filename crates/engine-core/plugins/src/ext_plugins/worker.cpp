// The "qor-raw-state" worker: decodes the state texts of writes into
// plugin-state containers and converts stored or hosted containers into the
// older forms reads answer with. It owns nothing of the control's record and
// talks back only through the waker.
#include <fmt/core.h>

#include <cmath>
#include <system_error>

#include "qor_bridge/qorp.hpp"
#include "qor_engine_core/plugins/ext_pending.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_package/hash.hpp"

namespace qor_engine_core::ext_plugins {

namespace {

namespace qorp = qor_bridge::qorp;
namespace ls = qor_legacy_state;
using qor_json::Object;
using qor_json::Value;

// One thread takes jobs from a bounded queue and wakes the control with each result, tagged with
// the job's number so that the waiting entry can be found. Decoding yields either a checked
// container with its hash or nothing, and logs why a text was refused. Exporting gives a value in
// the requested form even when the state is unusable, since its failures go through the same
// answer function with no state. Closing the queue is what ends the thread.
std::string_view text_of(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

/// The PLUGIN element's text, base64, with a last "state" attribute when given.
std::string node_text(const fx_state::Element& node, const std::optional<std::string>& state) {
  // Works on a copy, because the element is renamed and extended while the form stays const.
  fx_state::Element e = node;
  e.name = "PLUGIN";
  if (state) e.attributes.emplace_back("state", *state);
  return fx_state::to_base64(fx_state::write_xml(e));
}

// Without a state, Raw carries an empty string, ValueTree leaves the attribute out altogether, and
// BusFx reports zero bytes with digests of empty input. ValueTree encodes twice: the state in the
// JUCE base64 variant, then the whole XML around it.
Value answer(const Form& form, std::optional<std::span<const std::byte>> state) {
  switch (form.kind) {
    case Form::Kind::Raw:
      return Value(
          Object{{"host", form.host}, {"state", Value(state ? fx_state::to_base64(text_of(*state)) : std::string())}});
    case Form::Kind::ValueTree:
      return Value(node_text(form.node, state ? std::optional(ls::juce::to_base64(*state)) : std::nullopt));
    case Form::Kind::BusFx: return bus_fx_answer(state, form.host);
  }
  return Value();
}

void run(Channel<Job>& queue, const qor_wire::service::Waker& waker) {
  while (auto job = queue.recv()) {
    std::visit(
        [&](auto& j) {
          using T = std::decay_t<decltype(j)>;
          if constexpr (std::is_same_v<T, DecodeJob>) {
            (void)waker.wake(RawDecoded{j.seq, decode_state(j.text, j.kind, j.format)});
          } else {
            (void)waker.wake(Exported{j.seq, export_state(j.input, j.form)});
          }
        },
        *job);
  }
}

}  // namespace

Value bus_fx_answer(std::optional<std::span<const std::byte>> state, const Value& host) {
  const std::string_view bytes = state ? text_of(*state) : std::string_view();
  // Covers the plugin bytes alone, so a change of dry or wet alters fullDigest but leaves
  // rawDigest as it was.
  const std::string raw = qor_package::hash::sha256(bytes);
  const auto level = [&](std::string_view key) {
    // A level that is missing or not a number counts as 0.
    const Value* v = host.find(key);
    return v && v->is_number() ? v->as_number().to_double() : 0.0;
  };
  // Rounds to whole millionths so that the digest text does not depend on float formatting: 0.25
  // becomes 250000, and 0.1234567 becomes 123457. With dry 0.25 and wet 1 the hashed text ends in
  // "|dry:250000;wet:1000000".
  const auto micro = [](double x) { return static_cast<std::int64_t>(std::floor(x * 1000000.0 + 0.5)); };
  return Value(
      Object{{"bytes", Value(static_cast<std::uint64_t>(bytes.size()))},
             {"fullDigest", Value(qor_package::hash::sha256(
                                fmt::format("{}|dry:{};wet:{}", raw, micro(level("dry")), micro(level("wet")))))},
             {"host", host},
             {"hosting", Value("sandbox")},
             {"rawDigest", Value(raw)},
             {"rawState", Value(fx_state::to_base64(bytes))}});
}

std::expected<std::unique_ptr<RawWorker>, std::string> RawWorker::spawn(qor_wire::service::Waker waker) {
  std::unique_ptr<RawWorker> w(new RawWorker());
  w->queue_ = std::make_shared<Channel<Job>>(kQueue);
  try {
    // The thread holds its own share of the queue, so the queue lives as long as the loop that
    // reads it.
    w->thread_ = qor_ffi::os::start_thread("qor-raw-state", [queue = w->queue_, waker = std::move(waker)] {
      (void)qor_ffi::os::set_thread_qos_utility();
      try {
        run(*queue, waker);
      } catch (...) {
        // A failure ends the worker; the control finds its queue closed and
        // answers what waited for it.
      }
      // Runs after a normal end as well as after an exception; from then on answer_with sees
      // Closed and reports the worker as lost.
      queue->close();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return w;
}

RawWorker::~RawWorker() {
  // Must come before the join: the loop ends only when the queue stops giving jobs, so joining
  // first would wait forever. The join still waits for a job in progress.
  if (queue_) queue_->close();
  if (thread_.joinable()) thread_.join();
}

Channel<Job>::Offer RawWorker::offer(Job& job) { return queue_->offer_back(job); }

std::optional<Decoded> decode_state(std::string_view text, TextKind kind, SlotFormat format) {
  std::string_view label;
  std::expected<ls::ConvertedState, ls::Refusal> got = std::unexpected(ls::Refusal{});
  if (kind == TextKind::Raw) {
    label = "plugin.setRawState";
    got = ls::from_raw_text(format, text);
  } else if (kind == TextKind::ValueTree) {
    label = "plugin.setState";
    got = ls::from_value_tree_text(format, text);
  } else {
    // Any other text kind is turned down without a log line.
    return std::nullopt;
  }
  if (!got) {
    qor_ffi::console::err("qor-core: {}: the state is refused: {}", label, got.error().text());
    return std::nullopt;
  }
  const Bytes& c = got->container;
  // The limit applies to the converted container, not to the length of the incoming text.
  if (c.size() > qorp::kMaxBytes) {
    qor_ffi::console::err("qor-core: {}: the state is refused: tooLarge ({} bytes of QORP)", label, c.size());
    return std::nullopt;
  }
  if (auto checked = qorp::check(c); !checked) {
    qor_ffi::console::err("qor-core: {}: the state is refused: qorp ({})", label, checked.error().word());
    return std::nullopt;
  }
  // Copied out before the container is moved below, because c refers to that same container. The
  // result thus holds the bytes twice, once as a string and once as a container.
  auto bytes = std::make_shared<const std::string>(text_of(c));
  std::string sha = qor_package::hash::sha256(*bytes);
  return Decoded{std::move(bytes), std::make_shared<const Bytes>(std::move(got->container)), std::move(sha)};
}

Value export_state(const Input& input, const Form& form) {
  // Declared outside the branch because the span below points into it until the end of the
  // function.
  std::optional<Bytes> decoded;
  std::span<const std::byte> bytes;
  if (const auto* shared = std::get_if<SharedBytes>(&input)) {
    // A null pointer leaves the span empty, and the decode below then decides what that means.
    if (*shared) bytes = **shared;
  } else {
    decoded = ls::b64::decode(std::get<std::string>(input));
    if (!decoded) {
      qor_ffi::console::err("qor-core: a plugin state read: the stored state is not base64: answered without it");
      return answer(form, std::nullopt);
    }
    bytes = *decoded;
  }
  auto state = qorp::decode(bytes);
  if (!state) {
    qor_ffi::console::err("qor-core: a plugin state read: the state is not QORP ({}): answered without it",
                          state.error().word());
    return answer(form, std::nullopt);
  }
  const auto* vst3 = std::get_if<qorp::Vst3Chunks>(&*state);
  const auto* plist = std::get_if<qorp::AuPlist>(&*state);
  // The kind of the stored state has to match the slot: a plist on a Vst3 slot is answered without
  // a state, as is an opaque state on either format.
  const bool fits = form.format == SlotFormat::Au ? plist != nullptr : vst3 != nullptr;
  if (!fits) {
    const auto kind = vst3 ? qorp::Kind::Vst3 : plist ? qorp::Kind::AuPlist : qorp::Kind::Opaque;
    qor_ffi::console::err("qor-core: a plugin state read: a {} state on a {} slot: answered without it",
                          ls::kind_word(kind), ls::slot_word(form.format));
    return answer(form, std::nullopt);
  }
  // Past the check above exactly one of the two pointers is set, so without a plist vst3 can be
  // dereferenced.
  if (plist) return answer(form, plist->bytes);
  // Kept in a local because answer only gets a span over it.
  const Bytes older = ls::juce::write_vst3(vst3->component, vst3->controller);
  return answer(form, std::span<const std::byte>(older));
}

// Gives the same shape as a failed export, and is built directly on the calling thread without a
// job.
Value none(const Form& form) { return answer(form, std::nullopt); }

}  // namespace qor_engine_core::ext_plugins
