/*
 * Gives typed access to the shared memory through which audio blocks, their results and status are
 * exchanged. Region::create maps and fills a constant header, while Region::open accepts a
 * descriptor only after its size and header agree with the expected geometry. A block's number
 * selects one of two halves, and the Slot for that half reads and writes plain memory, so its
 * users must order their access through the region's posted and completed counters. ChildPage
 * instead uses atomics throughout: the status stamp is stored last and loaded first, and a
 * doorbell's stamp is stored before its count is raised.
 */
#include "qor_bridge/region.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "qor_ffi/programming_fault.hpp"
#include "qor_ffi/shm.hpp"
#include "qor_ffi/sync_cell.hpp"

namespace qor_bridge::region {

namespace hdr = layout::hdr;
namespace head = layout::head;
using qor_ffi::os::Error;

namespace {

// Plain little-endian fields of the constant header and of a half's head.
// Linux targets here are little-endian, so a copy of the value is its encoding.
static_assert(std::endian::native == std::endian::little);

// Copies the object's bytes, which avoids alignment and aliasing trouble. The type of v sets how
// many bytes are written, so put and get must use the same width for a field, and T must be
// trivially copyable.
template <class T>
void put(std::byte* base, std::size_t off, T v) noexcept {
  std::memcpy(base + off, &v, sizeof v);
}
template <class T>
T get(const std::byte* base, std::size_t off) noexcept {
  T v;
  std::memcpy(&v, base + off, sizeof v);
  return v;
}

}  // namespace

// These are plain stores that publish nothing by themselves. The writer has to finish the head and
// then release the block's sequence, as post_block does with posted().
void Slot::write_head(const BlockHead& h) const noexcept {
  put(base_, head::kSequence, h.sequence);
  put(base_, head::kFrames, h.frames);
  put(base_, head::kTransport, h.transport);
  put(base_, head::kMidiCount, h.midiCount);
  put(base_, head::kParamCount, h.paramCount);
  put(base_, head::kTimeSig, h.timeSig);
  put(base_, head::kPosQuarters, h.posQuarters);
  put(base_, head::kTempo, h.tempo);
  put(base_, head::kPosSeconds, h.posSeconds);
  put(base_, head::kPosFrames, h.posFrames);
  put(base_, head::kLoopStart, h.loopStart);
  put(base_, head::kLoopEnd, h.loopEnd);
  put(base_, head::kBarStart, h.barStart);
  put(base_, head::kHostStamp, h.hostStamp);
}

BlockHead Slot::read_head() const noexcept {
  BlockHead h;
  h.sequence = get<std::uint64_t>(base_, head::kSequence);
  h.frames = get<std::uint32_t>(base_, head::kFrames);
  h.transport = get<std::uint32_t>(base_, head::kTransport);
  h.midiCount = get<std::uint32_t>(base_, head::kMidiCount);
  h.paramCount = get<std::uint32_t>(base_, head::kParamCount);
  h.timeSig = get<std::uint32_t>(base_, head::kTimeSig);
  h.posQuarters = get<double>(base_, head::kPosQuarters);
  h.tempo = get<double>(base_, head::kTempo);
  h.posSeconds = get<double>(base_, head::kPosSeconds);
  h.posFrames = get<std::uint64_t>(base_, head::kPosFrames);
  h.loopStart = get<double>(base_, head::kLoopStart);
  h.loopEnd = get<double>(base_, head::kLoopEnd);
  h.barStart = get<double>(base_, head::kBarStart);
  h.hostStamp = get<std::uint64_t>(base_, head::kHostStamp);
  return h;
}

void Slot::write_result(const BlockResult& r) const noexcept {
  put(base_, head::kResultSequence, r.sequence);
  put(base_, head::kResultWord, r.word);
  put(base_, head::kResultWord + 4, std::uint32_t{0});
  put(base_, head::kResultNs, r.ns);
}

// Meaningful once the completed counter has reached the block. The sequence in the result lets the
// caller confirm that it belongs to the block it asked about.
BlockResult Slot::read_result() const noexcept {
  return {get<std::uint64_t>(base_, head::kResultSequence), get<std::uint32_t>(base_, head::kResultWord),
          get<std::uint32_t>(base_, head::kResultNs)};
}

std::span<float> Slot::input(std::uint32_t c) const noexcept {
  if (c >= g_->chIn) qor_ffi::programming_fault("input channel out of range");
  // Channels lie one after another, maxFrames floats apart, whatever the current block's length.
  // With maxFrames 512, channel 1 starts 2048 bytes after the input offset. The span covers the
  // full capacity, so callers must limit themselves to the block's frames.
  return {reinterpret_cast<float*>(base_ + g_->input_off()) + std::size_t{c} * g_->maxFrames, g_->maxFrames};
}

std::span<float> Slot::output(std::uint32_t c) const noexcept {
  if (c >= g_->chOut) qor_ffi::programming_fault("output channel out of range");
  return {reinterpret_cast<float*>(base_ + g_->output_off()) + std::size_t{c} * g_->maxFrames, g_->maxFrames};
}

std::span<MidiRecord> Slot::midi() const noexcept {
  // Spans the whole capacity, not the records in use; the head's midiCount says how many are
  // filled.
  return {reinterpret_cast<MidiRecord*>(base_ + g_->midi_off()), g_->maxMidi};
}

std::span<ParamRecord> Slot::params() const noexcept {
  return {reinterpret_cast<ParamRecord*>(base_ + g_->param_off()), g_->maxParams};
}

// The geometry is held on the heap so that its address stays the same when the Region is moved,
// since half() hands a reference to it to each Slot.
Region::Region(qor_ffi::bridge::Mapping map, const Geometry& g, std::uint64_t key, std::uint64_t id)
    : map_(std::move(map)), geometry_(std::make_unique<Geometry>(g)), chain_key_(key), instance_id_(id) {}

std::expected<Region, Error> Region::create(const Geometry& g, std::uint64_t chain_key, std::uint32_t flags,
                                            double sample_rate) {
  // Must come first, because the mapping length and the offsets below are computed from these
  // values.
  if (auto ok = g.check(); !ok) return std::unexpected(ok.error());
  auto map = qor_ffi::bridge::Mapping::create(g.mapping_len());
  if (!map) return std::unexpected(map.error());
  const std::uint64_t id = qor_ffi::shm::instance_id();
  std::byte* b = map->data();
  std::memcpy(b + hdr::kMagic, "QORC", 4);
  put(b, hdr::kVersion, layout::kRegionVersion);
  put(b, hdr::kUsedBytes, g.used_bytes());
  put(b, hdr::kFlags, flags);
  put(b, hdr::kChainKey, chain_key);
  put(b, hdr::kInstanceId, id);
  put(b, hdr::kSampleRate, sample_rate);
  put(b, hdr::kMaxFrames, g.maxFrames);
  put(b, hdr::kChIn, g.chIn);
  put(b, hdr::kChOut, g.chOut);
  put(b, hdr::kMaxMidi, g.maxMidi);
  put(b, hdr::kMaxParams, g.maxParams);
  put(b, hdr::kTapSlot, g.tapSlot);
  put(b, hdr::kHalfBytes, g.slot_bytes());
  put(b, hdr::kHalf0, g.slot_off(0));
  put(b, hdr::kHalf1, g.slot_off(1));
  put(b, hdr::kInputOff, g.input_off());
  put(b, hdr::kOutputOff, g.output_off());
  put(b, hdr::kMidiOff, g.midi_off());
  put(b, hdr::kParamOff, g.param_off());
  // Keeps the plain header writes above from being reordered after atomic stores that follow, such
  // as one that announces a block.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return Region(std::move(*map), g, chain_key, id);
}

// Takes ownership of the descriptor and maps it only if the object is large enough. The caller
// states the geometry and chain key it expects; the header is compared with them and does not
// supply them.
std::expected<Region, Error> Region::open(qor_ffi::Fd fd, const Geometry& g, std::uint64_t expected_chain_key) {
  if (auto ok = g.check(); !ok) return std::unexpected(ok.error());
  struct stat st {};
  // Must run before fd is moved into adopt below, since afterwards it no longer refers to the
  // object.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::last());
  const std::size_t need = g.mapping_len();
  // Touching a mapped page beyond the end of the object would raise SIGBUS, so the size is settled
  // before the header is read. The negative test comes before the cast, which would turn a
  // negative size into a huge one.
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) < need)
    return std::unexpected(Error::invalid_data(fmt::format("shm object is {} bytes, the geometry needs {}", st.st_size, need)));
  auto map = qor_ffi::bridge::Mapping::adopt(std::move(fd));
  if (!map) return std::unexpected(map.error());
  // The object is at least `need` bytes, so every header read lies inside.
  const std::byte* b = map->data();
  const auto version = get<std::uint32_t>(b, hdr::kVersion);
  // A range of versions is accepted, while the compared geometry fields and the chain key must
  // match exactly. Comparing the half size also catches a different total for the event areas.
  const bool same = std::memcmp(b + hdr::kMagic, "QORC", 4) == 0 && version >= layout::kRegionVersion &&
                    version <= layout::kRegionVersionMax && get<std::uint32_t>(b, hdr::kMaxFrames) == g.maxFrames &&
                    get<std::uint32_t>(b, hdr::kChIn) == g.chIn && get<std::uint32_t>(b, hdr::kChOut) == g.chOut &&
                    get<std::uint32_t>(b, hdr::kHalfBytes) == g.slot_bytes() &&
                    get<std::uint64_t>(b, hdr::kChainKey) == expected_chain_key;
  if (!same) return std::unexpected(Error::invalid_data("region header does not match chain.load"));
  const auto id = get<std::uint64_t>(b, hdr::kInstanceId);
  return Region(std::move(*map), g, expected_chain_key, id);
}

std::uint32_t Region::flags() const noexcept { return get<std::uint32_t>(map_.data(), hdr::kFlags); }
double Region::sample_rate() const noexcept { return get<double>(map_.data(), hdr::kSampleRate); }

// Locks the view and reports the full mapping length, which includes the round-up to whole units
// and not just the bytes in use.
std::expected<std::size_t, std::string> Region::wire() {
  if (auto r = map_.lock_view(); !r) return std::unexpected(r.error().text());
  return map_.len();
}

// Empty means the view is not locked, which callers can tell apart from a byte count.
std::optional<std::size_t> Region::wired_bytes() const {
  if (!map_.view_locked()) return std::nullopt;
  return map_.len();
}

Slot Region::half(std::uint64_t block) const noexcept {
  // The low bit picks the half, so neighbouring blocks alternate: block 7 uses half 1 and block 8
  // uses half 0. The Slot points into this region's mapping and must not outlive it.
  return Slot(map_.data() + geometry_->slot_off(static_cast<std::uint32_t>(block & 1)), *geometry_);
}

std::expected<ChildPage, Error> ChildPage::create() {
  auto m = qor_ffi::bridge::Mapping::create(layout::kChildPageBytes);
  if (!m) return std::unexpected(m.error());
  return ChildPage(std::move(*m));
}

std::expected<ChildPage, Error> ChildPage::open(qor_ffi::Fd fd) {
  auto m = qor_ffi::bridge::Mapping::adopt(std::move(fd));
  if (!m) return std::unexpected(m.error());
  // adopt maps whole 16 KiB units, so every offset of the page lies inside.
  return ChildPage(std::move(*m));
}

void ChildPage::write_status(layout::Operation op, std::uint64_t chain_key, std::uint32_t slot,
                             std::string_view name, std::uint64_t stamp) const noexcept {
  namespace page = layout::page;
  map_.u32(page::kOperation).store(static_cast<std::uint32_t>(op), std::memory_order_relaxed);
  map_.u32(page::kSlot).store(slot, std::memory_order_relaxed);
  map_.u64(page::kChainKey).store(chain_key, std::memory_order_relaxed);
  // Zero padding clears what a longer earlier name left behind. A name that fills all the bytes
  // has no terminator, and a longer one is cut, possibly inside a UTF-8 character; read_status
  // copes with both.
  std::byte padded[page::kNameBytes] = {};
  std::memcpy(padded, name.data(), std::min(name.size(), page::kNameBytes));
  // The name goes out in 4-byte atomic words because a reader may load it at the same moment.
  for (std::size_t w = 0; w < page::kNameBytes / 4; ++w) {
    std::uint32_t word;
    std::memcpy(&word, padded + 4 * w, 4);
    map_.u32(page::kName + 4 * w).store(word, std::memory_order_relaxed);
  }
  // Stored last so that a reader whose acquire load sees this stamp also sees the fields written
  // before it. Zero is the cleared state, so a real stamp of 0 is stored as 1.
  map_.u64(page::kStartStamp).store(stamp == 0 ? 1 : stamp, std::memory_order_seq_cst);
}

void ChildPage::clear_status() const noexcept {
  // The stamp is cleared before the operation. Name, slot and chain key keep their old values, so
  // a reader must treat a zero stamp as no status.
  map_.u64(layout::page::kStartStamp).store(0, std::memory_order_seq_cst);
  map_.u32(layout::page::kOperation).store(0, std::memory_order_seq_cst);
}

namespace {

// Bad sequences become U+FFFD, one per maximal invalid prefix.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t i = 0;
    std::size_t bad_len = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
      const unsigned c = p[i];
      // Width comes from the lead byte. 0 marks a byte that cannot start a character: a stray
      // continuation byte, 0xc0, 0xc1, or anything above 0xf4.
      int w = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
      if (w == 0) { bad_len = 1; break; }
      std::size_t k = 1;
      for (; k < static_cast<std::size_t>(w) && i + k < s.size(); ++k) {
        const unsigned d = p[i + k];
        bool ok = (d & 0xc0) == 0x80;
        // The second byte has a narrower range after four lead bytes: 0xe0 and 0xf0 would
        // otherwise admit overlong forms, 0xed surrogates, and 0xf4 values above U+10FFFF.
        if (k == 1 && c == 0xe0) ok = d >= 0xa0 && d <= 0xbf;
        if (k == 1 && c == 0xed) ok = d >= 0x80 && d <= 0x9f;
        if (k == 1 && c == 0xf0) ok = d >= 0x90 && d <= 0xbf;
        if (k == 1 && c == 0xf4) ok = d >= 0x80 && d <= 0x8f;
        if (!ok) break;
      }
      // Also reached when the text ends inside a character. The k bytes that were valid so far
      // collapse into one replacement, so e2 82 followed by 'A' yields U+FFFD and then 'A'.
      if (k < static_cast<std::size_t>(w)) { bad_len = k; break; }
      i += static_cast<std::size_t>(w);
    }
    out.append(s.substr(0, i));
    if (i == s.size()) break;
    out += "\xef\xbf\xbd";
    s.remove_prefix(i + bad_len);
  }
  return out;
}

}  // namespace

Status ChildPage::read_status() const {
  namespace page = layout::page;
  Status st;
  // Loaded first, with acquire, to pair with the final store in write_status; the relaxed loads
  // below depend on that order.
  st.startStamp = map_.u64(page::kStartStamp).load(std::memory_order_acquire);
  char name[page::kNameBytes];
  for (std::size_t w = 0; w < page::kNameBytes / 4; ++w) {
    const std::uint32_t word = map_.u32(page::kName + 4 * w).load(std::memory_order_relaxed);
    std::memcpy(name + 4 * w, &word, 4);
  }
  st.operation = static_cast<layout::Operation>(map_.u32(page::kOperation).load(std::memory_order_relaxed));
  st.slot = map_.u32(page::kSlot).load(std::memory_order_relaxed);
  st.chainKey = map_.u64(page::kChainKey).load(std::memory_order_relaxed);
  // Stops at the first zero byte or at the end of the array, so an unterminated full-length name
  // is handled.
  const std::size_t len = std::find(name, name + page::kNameBytes, '\0') - name;
  st.name = lossy_utf8(std::string_view(name, len));
  return st;
}

std::atomic<std::uint64_t>& ChildPage::doorbell(std::uint32_t group) const noexcept {
  // Groups above 3 share the last bell. rung_at and ring clamp in the same way, so the count and
  // the stamp come from the same group: group 7 uses bell 3 in all of them.
  const std::size_t g = group > 3 ? 3 : group;
  return map_.u64(g * layout::page::kDoorbellStride);
}

std::uint64_t ChildPage::rung_at(std::uint32_t group) const noexcept {
  const std::size_t g = group > 3 ? 3 : group;
  return map_.u64(g * layout::page::kDoorbellStride + 8).load(std::memory_order_acquire);
}

void ChildPage::ring(std::uint32_t group, std::uint64_t stamp) const noexcept {
  const std::size_t g = group > 3 ? 3 : group;
  // The stamp goes in before the count is raised, so whoever observes the new count with acquire
  // finds a stamp at least as recent. The wake comes last; a waiter woken before the increment
  // could find the old count and sleep again.
  map_.u64(g * layout::page::kDoorbellStride + 8).store(stamp, std::memory_order_release);
  auto& bell = doorbell(group);
  bell.fetch_add(1, std::memory_order_seq_cst);
  (void)qor_ffi::bridge::sync::wake_all(bell);
}

}  // namespace qor_bridge::region
