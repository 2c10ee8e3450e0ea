/*
 * Stores the telemetry as single words at fixed offsets of one memory region and reads its header
 * back. `writers_with_input` fills the header, resets the sections and hands the same backing to
 * three writers. Each publish then puts its stores between `tel_open` and `tel_close`, so a reader
 * can tell from the section's counter whether it caught a half-written record. The meter counts at
 * 896 to 904 link the calls: a running publish stores them, and a stop or a new setup reads them
 * to know which records to clear.
 */
#include "qor_telemetry/telemetry.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qor_telemetry {

namespace {

constexpr std::uint32_t kMagic = 0x54524f51;  // "QORT" in byte order

/// One store of the field's width, so a reader never sees a torn word.
template <class T>
void tel_put(std::byte* base, std::size_t off, T v) noexcept {
  // The offset must be a multiple of the field's width, as atomic_ref needs an aligned object.
  if constexpr (sizeof(T) == 8 || sizeof(T) == 4 || sizeof(T) == 2) {
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t,
                                 std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>>;
    // Copying the bits into an unsigned integer lets floats and doubles take the same atomic path
    // with their bit pattern unchanged.
    U u;
    std::memcpy(&u, &v, sizeof u);
    // Relaxed is enough, since the section counter or the magic orders the fields as a group.
    std::atomic_ref<U>(*reinterpret_cast<U*>(base + off)).store(u, std::memory_order_relaxed);
  } else {
    std::memcpy(base + off, &v, sizeof v);
  }
}

// A plain copy without ordering. It serves the header fields once the magic was loaded with
// acquire, and the counts that the writing side reads back itself.
template <class T>
T tel_get(const std::byte* base, std::size_t off) noexcept {
  T v;
  std::memcpy(&v, base + off, sizeof v);
  return v;
}

std::atomic_ref<std::uint64_t> tel_counter(std::byte* base, std::size_t off) noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + off));
}

/// Raises a section's counter to odd and fences; `tel_close` stores the next even value.
std::uint64_t tel_open(std::byte* base, std::size_t off) noexcept {
  auto c = tel_counter(base, off);
  // A separate load and store do without a read-modify-write because a section has one writing
  // thread at a time.
  const std::uint64_t v = c.load(std::memory_order_relaxed);
  c.store(v + 1, std::memory_order_relaxed);
  // Keeps the field stores that follow from becoming visible ahead of the odd value, which would
  // let a reader take new fields for the old record.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return v;
}
// `v` is the value `tel_open` returned, from before the raise: 4 goes to 5 while writing and to 6
// here. Release order makes the fields visible to a reader that acquires the even value.
void tel_close(std::byte* base, std::size_t off, std::uint64_t v) noexcept {
  tel_counter(base, off).store(v + 2, std::memory_order_release);
}

// Clears [from, to) in 8-byte stores. Both ends must be multiples of 8, or the last store would
// run past `to`; 144 to 328 is 23 words.
void tel_zero(std::byte* base, std::size_t from, std::size_t to) noexcept {
  for (std::size_t o = from; o < to; o += 8) tel_put<std::uint64_t>(base, o, 0);
}

// Fills 28 of the record's 32 bytes; the last word stays untouched.
void tel_put_entry(std::byte* base, std::size_t off, const writer::MeterEntry& e) noexcept {
  tel_put(base, off + 0, e.peak[0]);
  tel_put(base, off + 4, e.peak[1]);
  tel_put(base, off + 8, e.held[0]);
  tel_put(base, off + 12, e.held[1]);
  tel_put(base, off + 16, e.rms[0]);
  tel_put(base, off + 20, e.rms[1]);
  tel_put(base, off + 24, e.clips);
}

/// Clears a meter record's values, keeping its clip count.
void tel_clear_record(std::byte* base, std::size_t off) noexcept { tel_zero(base, off, off + 24); }

struct Counts {
  std::uint32_t tracks, buses, scenes;
};
// The live counts of the last publish. The clamp keeps any value found in memory inside its own
// table: a stored track count of 600 becomes 512, so that clearing cannot run on into the bus
// records.
Counts tel_stored_counts(const std::byte* base) noexcept {
  return {std::min<std::uint32_t>(tel_get<std::uint32_t>(base, 896), kTrackMeters),
          std::min<std::uint32_t>(tel_get<std::uint32_t>(base, 900), kBusMeters),
          std::min<std::uint32_t>(tel_get<std::uint32_t>(base, 904), kSceneMeters)};
}

// The fixed meters are cleared in full, the others only up to their counts, so the work follows
// the number of live meters. Records past the counts keep what they held.
void tel_clear_meters(std::byte* base, Counts c) noexcept {
  for (std::size_t i = 0; i < kFixedMeters; ++i) tel_clear_record(base, kFixedRecords + kMeterRecord * i);
  for (std::size_t i = 0; i < c.tracks; ++i) tel_clear_record(base, kTrackRecords + kMeterRecord * i);
  for (std::size_t i = 0; i < c.buses; ++i) tel_clear_record(base, kBusRecords + kMeterRecord * i);
  for (std::size_t i = 0; i < c.scenes; ++i) tel_clear_record(base, kSceneRecords + kMeterRecord * i);
}

// The caller must have opened the meter section. The live counts at 896 to 904 are left out, as
// only a running publish has new ones.
void tel_put_status(std::byte* base, const writer::AudioStatus& s, bool stopped) noexcept {
  tel_put(base, 648, s.layout_stamp);
  tel_put<std::uint64_t>(base, 656, 0);
  tel_put(base, 664, s.sample_rate);
  tel_put(base, 672, s.frames);
  tel_put(base, 676, s.block_frames);
  tel_put(base, 680, s.clock0_latency);
  // Masking with ~5 drops bits 0 and 2 and keeps bit 1, so flags of 7 become 2 on a stop.
  tel_put<std::uint32_t>(base, 684, stopped ? (s.flags & ~5u) : s.flags);
  tel_put(base, 688, s.clock0_position);
  tel_put(base, 696, s.tempo);
  tel_put(base, 704, s.clock0_phase);
  tel_put(base, 712, s.bar);
  tel_put(base, 716, s.beat);
  // Both halves of the time signature share one store, so they cannot be seen apart: 7/8 is stored
  // as 7 + 8 * 65536 = 524295.
  tel_put<std::uint32_t>(base, 720, static_cast<std::uint32_t>(s.numerator) |
                                        (static_cast<std::uint32_t>(s.denominator) << 16));
  tel_put(base, 724, s.clock1_running);
  tel_put(base, 728, s.clock1_position);
  tel_put(base, 736, s.clock1_phase);
  tel_put(base, 744, s.overloads);
  tel_put(base, 752, s.late_adoptions);
  tel_put(base, 760, stopped ? 0.0f : s.load);
  tel_put(base, 764, stopped ? 0.0f : s.load_peak);
  // The histogram is kept on a stop, unlike the two load figures above.
  for (std::size_t i = 0; i < 16; ++i) tel_put(base, 768 + 8 * i, s.load_buckets[i]);
  tel_put(base, 912, s.deferrals);
  tel_put(base, 920, s.dropped_commands);
  tel_put(base, 928, s.largest_lateness);
  // Ten counters fill 936 to 1015 and the eleventh goes to 1024; the word at 1016 between them is
  // skipped.
  for (std::size_t i = 0; i < 10; ++i) tel_put(base, 936 + 8 * i, s.bridge[i]);
  tel_put(base, 1024, s.bridge[10]);
}

}  // namespace

std::string object_name(std::uint16_t port) { return fmt::format("/qor-core-{}", port); }

namespace writer {

// The backing must be aligned to 8 bytes, since the 64-bit fields and counters are accessed
// atomically.
Writers writers_with_input(Backing b, const Identity& id) {
  std::byte* base = b.base;
  tel_put<std::uint32_t>(base, 4, kLayoutVersion);
  tel_put<std::uint32_t>(base, 8, static_cast<std::uint32_t>(kBytesInUse));
  tel_put<std::uint32_t>(base, 12, id.pid);
  // The 16-bit port takes a whole 32-bit word; `read_header` narrows it again.
  tel_put<std::uint32_t>(base, 16, id.port);
  tel_put<std::uint32_t>(base, 20, 0);
  tel_put<std::uint64_t>(base, 24, id.instance_id);
  tel_put<std::uint32_t>(base, 32, id.timebase_numer);
  tel_put<std::uint32_t>(base, 36, id.timebase_denom);
  // The order is part of the layout: the capacities and the record size stand between the meter
  // and input sections. Twelve words fill 40 to 87, and the rest of the header is zeroed below.
  const std::uint32_t table[] = {kStatusOffset, kStatusSize,  kMeterOffset,   kMeterSize,
                                 kTrackMeters,  kBusMeters,   kSceneMeters,   kMeterRecord,
                                 kInputOffset,  kInputSize,   kControlOffset, kControlSize};
  for (std::size_t i = 0; i < std::size(table); ++i) tel_put<std::uint32_t>(base, 40 + 4 * i, table[i]);
  tel_zero(base, 88, 128);
  // Release order pairs with the acquire load in `read_header`: whoever sees this magic also sees
  // the header fields stored before it.
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base)).store(kMagic, std::memory_order_release);

  auto st = tel_open(base, kStatusOffset);
  // The control words lie far from the status section but share its counter, so they are cleared
  // inside the same bracket.
  tel_zero(base, 26696, 26736);
  // Matches the starting count of `ControlWriter`, whose first publish therefore stores 2.
  tel_put<std::uint64_t>(base, 136, 1);
  tel_zero(base, 144, 328);
  tel_close(base, kStatusOffset, st);

  // The region may hold records of an earlier use; their counts decide how many are cleared.
  // Zeroed memory gives zero counts, and only the fixed meters are touched.
  const Counts counts = tel_stored_counts(base);
  auto mt = tel_open(base, kMeterOffset);
  // The ranges go around the live counts from 896 and the skipped word at 1016.
  tel_zero(base, 648, 896);
  tel_zero(base, 912, 1016);
  tel_put<std::uint64_t>(base, 1024, 0);
  tel_clear_meters(base, counts);
  tel_close(base, kMeterOffset, mt);

  auto in = tel_open(base, kInputOffset);
  tel_zero(base, 26120, 26224);
  // Setup clears the clip counts too, which a stop keeps. A 4-byte store is used because an 8-byte
  // one would also write the record's unused tail word at 26228.
  tel_put<std::uint32_t>(base, 26224, 0);
  tel_zero(base, 26232, 26256);
  tel_put<std::uint32_t>(base, 26256, 0);
  tel_close(base, kInputOffset, in);
  // Each writer holds its own copy of the backing, so the memory lives as long as the last of
  // them.
  return Writers{AudioWriter(b), InputWriter(b), ControlWriter(b)};
}

namespace {

/// The first 28 bytes of a meter record, without the tail word the region never writes.
void tel_put_input_meter(std::byte* base, std::size_t off, const qor_graph::meters::Entry& e, bool cleared) noexcept {
  // A cleared meter loses its six levels but keeps its clip count, as the meter section does on a
  // stop.
  const float zero = 0.0f;
  tel_put(base, off + 0, cleared ? zero : e.peak[0]);
  tel_put(base, off + 4, cleared ? zero : e.peak[1]);
  tel_put(base, off + 8, cleared ? zero : e.held[0]);
  tel_put(base, off + 12, cleared ? zero : e.held[1]);
  tel_put(base, off + 16, cleared ? zero : e.rms[0]);
  tel_put(base, off + 20, cleared ? zero : e.rms[1]);
  tel_put(base, off + 24, e.clips);
}

void tel_put_input(std::byte* base, const qor_graph::input::InputStatus& s, bool stopped) noexcept {
  const auto c = tel_open(base, kInputOffset);
  tel_put(base, 26120, s.host_time);
  tel_put(base, 26128, s.sample_rate);
  tel_put(base, 26136, s.frames);
  // On a stop the three lowest flag bits go and higher ones pass through.
  tel_put<std::uint32_t>(base, 26140, stopped ? s.flags & ~std::uint32_t{7} : s.flags);
  tel_put(base, 26144, s.forward_jumps);
  tel_put(base, 26152, s.skipped_cycles);
  tel_put(base, 26160, s.lost_frames);
  tel_put(base, 26168, s.raw_overs);
  tel_put(base, 26176, s.gain_overs);
  // The one counter that a stop sets to zero; the other totals are written as given.
  tel_put<std::uint64_t>(base, 26184, stopped ? 0 : s.zero_cycles);
  tel_put(base, 26192, s.captured_frames);
  tel_put_input_meter(base, 26200, s.gained, stopped);
  tel_put_input_meter(base, 26232, s.raw, stopped);
  tel_close(base, kInputOffset, c);
}

}  // namespace

void InputWriter::publish(const qor_graph::input::InputStatus& s) noexcept { tel_put_input(b_.base, s, false); }

void InputWriter::publish_stopped(const qor_graph::input::InputStatus& s) noexcept {
  tel_put_input(b_.base, s, true);
}

void AudioWriter::publish(const AudioStatus& status, const MeterSlices& m) noexcept {
  std::byte* base = b_.base;
  // Lists are cut before anything is stored. Track 512 would start at 1536 + 32 * 512 = 17920,
  // which is the first bus record.
  const auto tracks = m.tracks.first(std::min(m.tracks.size(), kTrackMeters));
  const auto buses = m.buses.first(std::min(m.buses.size(), kBusMeters));
  const auto scenes = m.scenes.first(std::min(m.scenes.size(), kSceneMeters));
  auto c = tel_open(base, kMeterOffset);
  tel_put_status(base, status, false);
  // The counts go out under the same counter as the records, so a consistent read gets lists and
  // lengths that belong together.
  tel_put<std::uint32_t>(base, 896, static_cast<std::uint32_t>(tracks.size()));
  tel_put<std::uint32_t>(base, 900, static_cast<std::uint32_t>(buses.size()));
  tel_put<std::uint32_t>(base, 904, static_cast<std::uint32_t>(scenes.size()));
  // No count is stored for the fixed meters; with fewer than eight given, the remaining records
  // keep their old values.
  for (std::size_t i = 0; i < std::min(m.fixed.size(), kFixedMeters); ++i)
    tel_put_entry(base, kFixedRecords + kMeterRecord * i, m.fixed[i]);
  for (std::size_t i = 0; i < tracks.size(); ++i) tel_put_entry(base, kTrackRecords + kMeterRecord * i, tracks[i]);
  for (std::size_t i = 0; i < buses.size(); ++i) tel_put_entry(base, kBusRecords + kMeterRecord * i, buses[i]);
  for (std::size_t i = 0; i < scenes.size(); ++i) tel_put_entry(base, kSceneRecords + kMeterRecord * i, scenes[i]);
  tel_close(base, kMeterOffset, c);
}

// The stored counts are left in place, so readers still find the live records and the clip counts
// kept in them.
void AudioWriter::publish_stopped(const AudioStatus& status) noexcept {
  std::byte* base = b_.base;
  const Counts counts = tel_stored_counts(base);
  auto c = tel_open(base, kMeterOffset);
  tel_put_status(base, status, true);
  tel_clear_meters(base, counts);
  tel_close(base, kMeterOffset, c);
}

std::uint64_t ControlWriter::publish(const ControlRecord& r) {
  std::byte* base = b_.base;
  // The count starts at 1 from setup, so the first call returns 2. A reader can tell a new record
  // by it.
  ++count_;
  auto c = tel_open(base, kStatusOffset);
  // The array order gives the offsets: the first word lands at 26696 and the fifth at 26728.
  const std::uint64_t words[] = {r.input_overloads, r.sync_max_ns, r.recording_failures, r.recording_recoveries,
                                 r.requests_not_passed};
  for (std::size_t i = 0; i < std::size(words); ++i) tel_put(base, 26696 + 8 * i, words[i]);
  tel_put(base, 136, count_);
  tel_put(base, 144, r.device_latency);
  tel_put<std::uint32_t>(base, 148, 0);
  tel_put(base, 152, r.output_overloads);
  // Without a latency object the count, the maximum and all 16 buckets are written as zeros, so no
  // older figures remain.
  tel_put<std::uint64_t>(base, 160, r.latency ? r.latency->count() : 0);
  tel_put<std::uint64_t>(base, 168, r.latency ? r.latency->max() : 0);
  for (std::size_t i = 0; i < 16; ++i) tel_put<std::uint64_t>(base, 176 + 8 * i, r.latency ? r.latency->buckets()[i] : 0);
  tel_put<std::uint64_t>(base, 304, 0);
  tel_put<std::uint64_t>(base, 312, 0);
  tel_put(base, 320, r.late_calls);
  tel_close(base, kStatusOffset, c);
  return count_;
}

}  // namespace writer

namespace ballistics {

// Fifteen lower bounds split the range into 16 buckets. A value equal to a bound belongs to the
// bucket above it: 9,999 stays in bucket 0 and 10,000 goes to bucket 1, while 6,000,000 passes
// nine bounds and lands in bucket 9. From one second on, everything falls into bucket 15.
void ControlLatency::record(std::uint64_t ns) {
  static constexpr std::uint64_t kBounds[15] = {10'000,     25'000,     50'000,      100'000,     250'000,
                                                500'000,    1'000'000,  2'000'000,   5'000'000,   10'000'000,
                                                20'000'000, 50'000'000, 100'000'000, 250'000'000, 1'000'000'000};
  std::size_t b = 0;
  while (b < 15 && ns >= kBounds[b]) ++b;
  ++buckets_[b];
  ++count_;
  if (ns > max_) max_ = ns;
}

}  // namespace ballistics

namespace reader {

std::optional<Identity> read_header(const std::byte* base, std::size_t size) {
  // Checked first, so that a null or too short mapping is never read. Only the header has to fit,
  // not the whole region.
  if (base == nullptr || size < kHeaderSize) return std::nullopt;
  // atomic_ref needs a non-const object, hence the cast; the word is only loaded. Acquire order
  // makes the field reads below see what was stored before the magic.
  if (std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(base)))
          .load(std::memory_order_acquire) != kMagic)
    return std::nullopt;
  // Any other version is refused, because the offsets below hold for this layout alone.
  if (tel_get<std::uint32_t>(base, 4) != kLayoutVersion) return std::nullopt;
  Identity id;
  id.pid = tel_get<std::uint32_t>(base, 12);
  id.port = static_cast<std::uint16_t>(tel_get<std::uint32_t>(base, 16));
  id.instance_id = tel_get<std::uint64_t>(base, 24);
  id.timebase_numer = tel_get<std::uint32_t>(base, 32);
  id.timebase_denom = tel_get<std::uint32_t>(base, 36);
  return id;
}

}  // namespace reader

}  // namespace qor_telemetry
