// Journal entries and the lines of "intents.jsonl".
//
// An `Entry` is one committed (or prepared) intent: its seq, actor, time, the
// operation it records (`Logged`: a command, or the undo or redo of one entry
// or of a step), its scope, group, step, batch key and inverse. It is
// immutable once built and shared by reference count between the history,
// the writer's messages and the engine control.
//
// A line is the entry as one compact canonical JSON object. Params and
// inverse payloads whose canonical text passes 4096 bytes are moved out into
// content-addressed "intent-data" blobs: `Entry::draft` says which, the
// writer stores them, and `LineDraft::finish` puts in their store paths.
// `decode_line` reads a line back strictly; blob references are checked to be
// "intent-data/<sha256>.json" before the blob reader is ever asked, so a
// crafted journal cannot make the engine read outside the package's store.
//
// Pure functions without state between calls; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/base/de.hpp"
#include "qor_model/base/error.hpp"

namespace qor_model::journal {

/// Payloads whose compact canonical text is longer than this go to a blob.
inline constexpr std::size_t kInlineMax = 4096;
/// The store folder and extension of moved-out payloads.
inline constexpr std::string_view kPayloadFolder = "intent-data";
inline constexpr std::string_view kPayloadExt = "json";
/// The longest actor text.
inline constexpr std::size_t kActorMax = 128;

/// Actors with a meaning to the model.
inline constexpr std::string_view kDerived = "core:derived";
inline constexpr std::string_view kDeck = "core:deck";
inline constexpr std::string_view kAutosave = "core:autosave";
inline constexpr std::string_view kAutosaveSelf = "core:autosave:self";

/// The operation an entry records.
struct Logged {
  struct Undo {
    std::uint64_t seq = 0;
    friend bool operator==(const Undo&, const Undo&) = default;
  };
  struct Redo {
    std::uint64_t seq = 0;
    friend bool operator==(const Redo&, const Redo&) = default;
  };
  /// The step's entries newest first.
  struct UndoStep {
    std::vector<std::uint64_t> seqs;
    friend bool operator==(const UndoStep&, const UndoStep&) = default;
  };
  /// The step's entries oldest first.
  struct RedoStep {
    std::vector<std::uint64_t> seqs;
    friend bool operator==(const RedoStep&, const RedoStep&) = default;
  };
  using Op = std::variant<command::Command, Undo, Redo, UndoStep, RedoStep>;

  Op op;

  Logged(command::Command c) : op(std::move(c)) {}
  Logged(Undo u) : op(u) {}
  Logged(Redo r) : op(r) {}
  Logged(UndoStep s) : op(std::move(s)) {}
  Logged(RedoStep s) : op(std::move(s)) {}

  /// The command, or nullptr for a history operation.
  const command::Command* command() const noexcept { return std::get_if<command::Command>(&op); }
  bool is_command() const noexcept { return command() != nullptr; }
  /// "intent.undo" or "intent.undoStep".
  bool is_undo() const noexcept { return std::holds_alternative<Undo>(op) || std::holds_alternative<UndoStep>(op); }
  /// "intent.redo" or "intent.redoStep".
  bool is_redo() const noexcept { return std::holds_alternative<Redo>(op) || std::holds_alternative<RedoStep>(op); }
  /// The seqs a history operation names, in the order held (empty for a command).
  std::vector<std::uint64_t> targets() const;

  /// The command's name, or "intent.undo", "intent.redo", "intent.undoStep", "intent.redoStep".
  std::string_view command_name() const noexcept;
  /// `Command::params`, or {"seq": seq}, or {"seqs": [...]} in the order held.
  qor_json::Value params() const;

  friend bool operator==(const Logged&, const Logged&) = default;
};

/// The key under which the front-end submitted a batch with a batch id.
struct BatchKey {
  std::string id;   // as check_group
  std::string req;  // as check_req
  friend bool operator==(const BatchKey&, const BatchKey&) = default;
};

/// One payload of a line: the value inline, or the bytes of a blob (the
/// compact canonical text and one newline).
struct Payload {
  struct Blob {
    std::string bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  std::variant<qor_json::Value, Blob> v;

  bool is_blob() const noexcept { return std::holds_alternative<Blob>(v); }
  /// The inline value, or nullptr.
  const qor_json::Value* value() const noexcept { return std::get_if<qor_json::Value>(&v); }
  /// The blob's bytes, or nullptr.
  const std::string* bytes() const noexcept {
    const auto* b = std::get_if<Blob>(&v);
    return b ? &b->bytes : nullptr;
  }
};

/// The payload of a value: inline up to 4096 bytes of compact canonical text,
/// else a blob. A value the canonical writer refuses is INTERNAL.
std::expected<Payload, error::ModelError> payload(const qor_json::Value& v);

/// A line that still lacks its blob references.
struct LineDraft {
  qor_json::Object fixed;  // seq, actor, at, command, scope, and group, step, batch when set
  Payload params;
  Payload inverse;
  std::uint64_t seq = 0;
  std::set<std::string> refs;  // store paths the blob payloads refer to

  /// The line object. A reference must be given exactly for each blob
  /// payload (INTERNAL otherwise); "refs" is written when one was given.
  std::expected<qor_json::Value, error::ModelError> finish(std::optional<std::string> params_ref,
                                                           std::optional<std::string> inverse_ref) const;
};

class Entry;
using EntryPtr = std::shared_ptr<const Entry>;

/// One journal entry. Built once, then shared read-only.
class Entry {
 public:
  std::uint64_t seq = 0;
  std::string actor;
  std::uint64_t at = 0;  // milliseconds since the Unix epoch, when prepared
  Logged logged;
  std::vector<std::string> scope;  // sorted, unique
  std::optional<std::string> group;
  std::optional<std::uint64_t> step;  // the undo step joined, in 1..seq-1
  std::optional<BatchKey> batch;
  std::vector<command::Command> inverse;  // never holds an "intent.batch"

  explicit Entry(Logged l) : logged(std::move(l)) {}

  /// An automatic capture: actor "core:autosave" or "core:autosave:self" and
  /// a capture command ("plugin.setStateRef", or a batch made only of them).
  bool is_capture() const;
  /// Whether the entry goes through the stack rules: false for "entity.setData"
  /// with undo false, for a command by "core:derived" or "core:deck", and for a capture.
  bool takes_stack() const;
  /// The highest format floor of the logged command and the inverse commands.
  std::uint32_t lazy_floor() const noexcept;

  /// The line without its blob references.
  std::expected<LineDraft, error::ModelError> draft() const;
};

/// Gives the parsed JSON value stored at a store path, or nothing when the
/// blob cannot be read or parsed.
using BlobReader = std::function<std::optional<qor_json::Value>(std::string_view ref)>;

/// Decodes one journal line (never an "intent.skipped" line). The blob
/// reader is asked only for references of the form "intent-data/<sha256>.json".
std::expected<Entry, error::ModelError> decode_line(const qor_json::Value& line, const BlobReader& blobs);

/// 1 to 64 bytes of A-Z, a-z, 0-9, ".", "_", ":", "-"; the sentence otherwise.
std::optional<std::string> check_group(std::string_view text);
/// "c", one or more ASCII digits, ":" and 64 lower-case hex digits; the sentence otherwise.
std::optional<std::string> check_req(std::string_view text);

/// A reader failure of a line: INVALID_PARAMS "intents.jsonl seq {seq}: {message}"
/// at the reader's path, or the limit error unchanged.
error::ModelError line_err(std::uint64_t seq, const de::DecodeFailure& f);
error::ModelError line_err(std::uint64_t seq, const de::DeErr& e);
/// An INVALID_PARAMS error with `path` put in front of its pointer; others unchanged.
error::ModelError prefix(error::ModelError e, std::string_view path);

/// The seq after `seq`, or INTERNAL "the seq is at u64::MAX".
std::expected<std::uint64_t, error::ModelError> next_seq(std::uint64_t seq);

}  // namespace qor_model::journal
