/*
 * Holds what the scan record's owning thread works on: one State for the VST3 record and one for
 * the AU record, the machine's choices, the lock, and flags for work still to be done. Work
 * arrives as Msg values through the receiver given to run. The methods share these fields directly
 * and the struct has no mutex, so a call from a second thread would race.
 */
#pragma once
// The record owner's state; touched only by its thread.
#include <fmt/core.h>

#include <future>
#include <optional>
#include <string>
#include <variant>

#include "qor_engine_core/plugins/scan_record/choices.hpp"
#include "qor_engine_core/plugins/scan_record/owner.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::scan_record::owner {

// The one alternative that carries entries, so code has to take the State apart before it can read
// any.
struct Loaded {
  record::Entries entries;
};
// Not the same as Loaded with zero entries, which is a legal record: encode_family writes that one
// as an empty list.
struct AbsentRecord {};
struct Invalid {
  std::string text;
};
// Kept apart from Invalid although both hold only text, so that a record in a later format can be
// told from a broken one.
struct NewerRecord {
  std::string text;
};
using State = std::variant<Loaded, AbsentRecord, Invalid, NewerRecord>;

enum class ChoicesStatus { Ok, Invalid, NotRead };

struct Owner {
  DirOrText dir;
  State vst3 = AbsentRecord{};
  State au = AbsentRecord{};
  std::optional<std::string> child;
  std::optional<std::uint32_t> holder;
  Publish publish_fn;
  qor_package::io::Io io;
  choices::MachineChoices choices;
  choices::MachineChoices read_only_choices;
  std::uint64_t generation = 0;
  std::uint64_t vst3_version = 1;
  std::optional<dir::StepObserver> observer;
  std::optional<qor_ffi::Fd> lock;
  bool scan_begun = false;
  bool choices_dirty = false;
  bool marks_waiting = false;
  bool stopping = false;
  ChoicesStatus choices_status = ChoicesStatus::Ok;
  std::optional<record::Family> in_flight;
  std::shared_ptr<RecordCounters> counters;
  /// Given the first snapshot published, or none when the thread ends first.
  std::promise<std::optional<index::MachineSnapshot>> first;
  // A promise accepts one value and throws on a second, so this has to be checked before first is
  // set.
  bool first_given = false;

  bool writer() const { return lock.has_value(); }
  State& state(record::Family f);
  const dir::ScanRecordDir* folder() const;
  std::uint64_t version(record::Family f) const;

  template <class... T>
  static void line(fmt::format_string<T...> f, T&&... args) {
    // The message is formatted first and then passed as an argument, so braces inside a path or
    // error text are not read as format fields.
    qor_ffi::console::err("qor-core: scan record: {}", fmt::format(f, std::forward<T>(args)...));
  }

  void run(qor_ffi::chan::Receiver<Msg>& rx);
  void start();
  void try_lock();
  void load();
  void migrate();
  void apply_mark(record::Family f);
  std::expected<record::Entries, std::string> record_for_write(record::Family f);
  std::expected<void, std::string> write_record(record::Family f, record::Entries entries);
  void flush_choices();
  std::uint64_t publish();
  void give_first(std::optional<index::MachineSnapshot> snap);
  /// False for the stop.
  bool handle(Msg m);
  std::optional<ScanRefused> begin_scan();
  std::expected<Settled, std::string> settle(const record::Settlement& s);
  std::expected<std::uint64_t, ScanRefused> clear_blacklist();
  std::expected<std::uint64_t, std::string> prune(const std::vector<std::string>& roots,
                                                  const std::set<std::string>& listed);
  std::expected<bool, std::string> ensure_au_record();
  bool quiesce();
  void choice_made(Format format, const std::string& identifier, const std::string& path);
};

}  // namespace qor_engine_core::scan_record::owner
