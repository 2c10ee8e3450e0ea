// Journal appends: one line per entry into "intents.jsonl", the holds kept
// after a failed write, and the deferred tail rewrite an open may leave.
#include <fmt/core.h>

#include "qor_engine_core/base/line.hpp"
#include "qor_engine_core/persistence/writer/writer_state.hpp"
#include "qor_ffi/panic.hpp"
#include "qor_ffi/console.hpp"
#include "writer/ops.hpp"

namespace qor_engine_core::writer {

namespace {

// Limits on what hold() keeps after a failure. An entry is taken while fewer than 4096 are held,
// so the 4097th trips the overflow.
constexpr std::size_t kHeldEntriesMax = 4096;
constexpr std::uint64_t kHeldBlobBytesMax = 268'435'456;
constexpr std::uint64_t kTailLinesMax = 4095;
constexpr std::uint64_t kTailBytesMax = 4'194'304;

bool engine_actor(std::string_view a) { return a == "core:derived" || a == "core:deck" || a == "core:open"; }

/// Whether a manifest already lists the audio file "audio/<sha>.<ext>".
bool listed_audio(const qor_package::manifest::Manifest& m, std::string_view path) {
  // The caller must already have checked the "audio/" prefix, since substr throws on a path
  // shorter than six characters. The name splits at its first dot: "audio/ab12.wav" looks up
  // "ab12" and compares "wav".
  auto rest = path.substr(6);  // after "audio/"
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  auto it = m.audio.find(std::string(rest.substr(0, dot)));
  return it != m.audio.end() && it->second.ext == rest.substr(dot + 1);
}

}  // namespace

// Decides where an entry goes while a tail rewrite is pending: into the rewrite, or into the log
// after the rewrite lands. A failed landing returns before the entry is written.
std::expected<void, std::string> Writer::try_append(const qor_model::journal::EntryPtr& entry) {
  const auto& e = *entry;
  bool held_in_rewrite = false;
  if (pkg_.pending_tail) {
    bool land = false;
    if (pkg_.tail_hold) {
      if (engine_actor(e.actor)) {
        // The test counts what is already held, not the incoming line: at 4095 held lines one more
        // is taken, at 4096 the rewrite lands. The last line taken may therefore carry the bytes
        // past their cap.
        if (pkg_.held_lines <= kTailLinesMax && pkg_.held_bytes < kTailBytesMax) {
          held_in_rewrite = true;
        } else {
          qor_ffi::console::err("qor-core: writer: {} held lines ({} bytes) past the cap: the deferred tail rewrite lands",
                               pkg_.held_lines, pkg_.held_bytes);
          land = true;
        }
      } else {
        land = true;
      }
    } else if (e.takes_stack() && e.actor != "core:open") {
      land = true;
    }
    if (land) {
      if (auto ok = land_pending_tail(); !ok) return ok;
    }
  }
  // Raised before the takes_writes() check, so the floor rises even when no line is written.
  pkg_.format_floor = std::max(pkg_.format_floor, e.lazy_floor());
  if (kLabHooks && config_.faults.panic_at_seq && *config_.faults.panic_at_seq == e.seq) {
    config_.faults.panic_at_seq.reset();
    qor_ffi::panic(fmt::format("injected writer panic at seq {}", e.seq));
  }
  // Success here does not prove a line was written: a writer that takes no writes drops the entry
  // without an error.
  if (!takes_writes()) return {};
  return append_line(*pkg_.package, e, held_in_rewrite);
}

std::expected<void, std::string> Writer::append_line(qor_package::package::Package& p,
                                                     const qor_model::journal::Entry& e, bool held_in_rewrite) {
  const auto* log = p.log(kJournal);
  const std::uint64_t next = log ? log->next_seq() : 1;
  // Checked before any blob work, so a gap or a repeat leaves the log untouched. With no log yet,
  // only seq 1 passes.
  if (e.seq != next) return std::unexpected(fmt::format("the entry's seq is {}, the log's next is {}", e.seq, next));

  std::vector<std::string> brought_back;
  if (const auto* c = e.logged.command()) {
    std::set<std::string> refs;
    c->blob_refs(refs);
    for (const auto& ref : refs) {
      if (!ref.starts_with("audio/")) continue;
      if (listed_audio(p.manifest(), ref) || (p.prev_manifest() && listed_audio(*p.prev_manifest(), ref))) continue;
      // Presence must be read before confirm_blob, because only a ref that was absent and is then
      // confirmed is collected.
      const bool was_there = p.blob_present(ref);
      if (p.confirm_blob(ref) && !was_there) brought_back.push_back(ref);
    }
  }

  line::PackageBlobs blobs(p);
  auto value = line::build_line_value(e, blobs);
  if (!value) return std::unexpected(std::move(value.error()));
  if (held_in_rewrite) {
    auto added = p.append_held(kJournal, std::move(*value));
    if (!added) return std::unexpected(added.error().message());
    // These counters feed the cap in try_append and return to zero when the rewrite lands.
    pkg_.held_lines += 1;
    pkg_.held_bytes += added->second;
  } else {
    auto seq = p.append(kJournal, std::move(*value));
    if (!seq) return std::unexpected(seq.error().message());
  }
  if (!brought_back.empty()) post(rc::BlobsMissing{std::move(brought_back)});
  return {};
}

void Writer::append_or_hold(qor_model::journal::EntryPtr entry) {
  if (pkg_.failed) {
    hold({}, std::move(entry));
    return;
  }
  const std::size_t before = pkg_.held.size();
  // Held before the attempt, so a failed append leaves the entry in the list by the time fail()
  // runs. On success the resize below takes off just this one.
  hold({}, entry);
  if (auto ok = try_append(entry); !ok) {
    fail("append", ok.error());
    return;
  }
  if (pkg_.held.size() > before) pkg_.held.resize(before);
}

void Writer::hold(const std::vector<StateBlob>& blobs, qor_model::journal::EntryPtr entry) {
  if (pkg_.held_overflow) return;
  std::uint64_t total = 0;
  for (const auto& b : pkg_.held_blobs) total += b.bytes ? b.bytes->size() : 0;
  for (const auto& b : blobs) total += b.bytes ? b.bytes->size() : 0;
  if (pkg_.held.size() < kHeldEntriesMax && total <= kHeldBlobBytesMax) {
    pkg_.held_blobs.insert(pkg_.held_blobs.end(), blobs.begin(), blobs.end());
    pkg_.held.push_back(std::move(entry));
    return;
  }
  // Overflow drops everything, the incoming entry included, and later calls return at once. What
  // is held is thus a full run or nothing.
  pkg_.held_overflow = true;
  pkg_.held.clear();
  pkg_.held_blobs.clear();
}

std::expected<void, std::string> Writer::land_pending_tail() {
  if (!pkg_.pending_tail || !takes_writes()) return {};
  auto& p = *pkg_.package;
  // With no rewrite waiting in the package, only the bookkeeping below is cleared and the notice
  // posted.
  if (p.rewrite_pending(kJournal)) {
    if (auto ok = p.land_tail_rewrite(kJournal); !ok) {
      auto text = ok.error().message();
      fail("tailLanding", text);
      return std::unexpected(std::move(text));
    }
  }
  pkg_.tail_hold = false;
  pkg_.held_lines = 0;
  pkg_.held_bytes = 0;
  // Moved out first, because the reset destroys the notice. Its "landed" field, false when the
  // open deferred the checkpoint, becomes true.
  auto notice = std::move(pkg_.pending_tail->notice);
  pkg_.pending_tail.reset();
  if (notice.is_object()) notice.as_object().insert_or_assign("landed", qor_json::Value(true));
  post(rc::TailLanded{std::move(notice)});
  return {};
}

namespace ops {

void put_state_blobs(Writer& w, msg::PutStateBlobs& m) {
  auto& s = w.pkg();
  if (s.failed) {
    w.hold(m.blobs, std::move(m.entry));
    return;
  }
  // Blobs are stored before the entry that goes with them. If storing fails, both are held
  // together; once stored, append_or_hold needs to keep only the entry.
  if (auto ok = side_ops::put_state_blobs(w, m.blobs, m.barrier); !ok) {
    w.hold(m.blobs, std::move(m.entry));
    w.fail("putStateBlobs", ok.error());
    return;
  }
  w.append_or_hold(std::move(m.entry));
}

}  // namespace ops

}  // namespace qor_engine_core::writer
