#pragma once
// The plugin-state work the engine control waits for: state reads waiting
// for the live host, the package writer or a conversion, and state writes
// waiting for their decoding. Decoding and conversion run on the
// "qor-raw-state" worker; results come back through the waker. Control
// thread only, but for the worker's queue.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qor_engine_core/base/channel.hpp"
#include "qor_engine_core/persistence/fx_state.hpp"
#include "qor_engine_core/session/request.hpp"
#include "qor_json/value.hpp"
#include "qor_legacy_state/state.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::ext_plugins {

using Bytes = std::vector<std::byte>;
using SharedBytes = std::shared_ptr<const Bytes>;
using qor_legacy_state::SlotFormat;
using Instant = std::chrono::steady_clock::time_point;

/// What an answer looks like: "plugin.getRawState"'s object or
/// "plugin.getState"'s value tree.
struct Form {
  enum class Kind : std::uint8_t { Raw, ValueTree, BusFx } kind = Kind::Raw;
  SlotFormat format = SlotFormat::Vst3;
  qor_json::Value host;    ///< Raw and BusFx: the slot's host mix JSON
  fx_state::Element node;  ///< ValueTree: the PLUGIN element without its state
};

/// What an export converts: bytes from the live host, or the stored text
/// (standard base64) from the package writer.
using Input = std::variant<SharedBytes, std::string>;

/// Text kinds of a write: 0 standard base64 of state bytes, 1 a value
/// tree, 2 no text (host values only).
enum class TextKind : std::uint8_t { Raw = 0, ValueTree = 1, None = 2 };

/// The state answer of one arrangement bus effect: its bytes in base64 with
/// their digests and the slot's host mix.
qor_json::Value bus_fx_answer(std::optional<std::span<const std::byte>> state, const qor_json::Value& host);

struct DecodeJob {
  std::string text;
  std::uint64_t seq = 0;
  TextKind kind = TextKind::None;
  SlotFormat format = SlotFormat::Vst3;
};
struct ExportJob {
  Input input;
  Form form;
  std::uint64_t seq = 0;
};
using Job = std::variant<DecodeJob, ExportJob>;

/// A decoded state: the container, as the package writer takes blobs and
/// as the live host loads them, and its SHA-256 (64 lower-case hex digits).
struct Decoded {
  std::shared_ptr<const std::string> bytes;
  SharedBytes live;
  std::string sha;
};
/// Worker → control: a write's decoding (none: refused, or host values only).
struct RawDecoded {
  std::uint64_t seq = 0;
  std::optional<Decoded> result;
};
/// Worker → control: a read's answer.
struct Exported {
  std::uint64_t seq = 0;
  qor_json::Value answer;
};

/// One waiting read.
struct StateRead {
  struct Host {
    std::optional<std::string> state_ref;
    std::uint64_t key = 0;
    std::uint32_t slot = 0;
    SharedBytes bytes;  ///< once the host sent them
  };
  struct Stored {};
  struct Export {};
  std::variant<Host, Stored, Export> what;
  Form form;
  std::unique_ptr<qor_wire::service::Reply> reply;
  Instant deadline;
  std::uint64_t seq = 0;
};

/// One queued write.
struct RawSet {
  std::optional<qor_model::uuid::Uuid> owner;
  qor_model::uuid::Uuid slot;
  struct Host {
    std::optional<float> dry, wet;
  };
  std::optional<Host> host;
  bool has_state = false;
  std::string epoch;
  std::uint64_t seq = 0;
  std::unique_ptr<qor_wire::service::Reply> reply;
  Instant queued;
  /// Who asked: the write is applied later, as theirs.
  request::Context rq;
  std::optional<Decoded> result;  ///< once decoded
};

/// The "qor-raw-state" thread and its queue of 128 jobs.
class RawWorker {
 public:
  static constexpr std::size_t kQueue = 128;
  /// Spawns the thread; its results go through `waker`.
  static std::expected<std::unique_ptr<RawWorker>, std::string> spawn(qor_wire::service::Waker waker);
  ~RawWorker();
  RawWorker(const RawWorker&) = delete;
  RawWorker& operator=(const RawWorker&) = delete;
  /// Control thread: never waits; `job` is moved from only when it was queued.
  Channel<Job>::Offer offer(Job& job);

 private:
  RawWorker() = default;
  std::shared_ptr<Channel<Job>> queue_;
  std::thread thread_;
};

/// The control's record of waiting plugin-state work.
struct Pending {
  std::vector<StateRead> reads;
  std::vector<RawSet> raw_sets;  ///< waiting for their decoding, in order
  std::vector<RawSet> decoded;   ///< decoded, waiting to be applied
  std::unique_ptr<RawWorker> worker;
};

/// Worker thread: a state text as its container, or none after one line on
/// standard error.
std::optional<Decoded> decode_state(std::string_view text, TextKind kind, SlotFormat format);
/// Worker thread: the answer a read's form asks for.
qor_json::Value export_state(const Input& input, const Form& form);
/// The answer of a form without a state.
qor_json::Value none(const Form& form);

}  // namespace qor_engine_core::ext_plugins
