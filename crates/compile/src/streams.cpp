// Stream readers and their bindings.

#include "qor_compile/streams.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qor_compile::streams {

namespace k = qor_graph::desc::kind;
namespace src = qor_graph::desc::source;
using qor_graph::desc::StreamRead;

namespace {
// Stands for "no limit", so a missing kill or end frame drops out of the std::min calls in render.
constexpr std::uint64_t kInf = std::numeric_limits<std::uint64_t>::max();
}

std::string StreamedVoice::text() const {
  return fmt::format("StreamedVoice {{ position: {}, tag: {} }}", position(), tag());
}

// Ownership moves into a shared_ptr built from the real type, so the voice is destroyed properly
// even through shared_ptr<void>. collect() casts the pointer back to StreamedVoice.
std::shared_ptr<void> StreamedVoice::into_any(std::unique_ptr<StreamRead> self) {
  return std::shared_ptr<StreamedVoice>(static_cast<StreamedVoice*>(self.release()));
}

std::shared_ptr<void> RenderVoice::into_any(std::unique_ptr<StreamRead> self) {
  return std::shared_ptr<RenderVoice>(static_cast<RenderVoice*>(self.release()));
}

// Drops any seek still waiting and starts over as Fresh, which lets the next block begin at full
// gain without a fade-in.
void StreamedVoice::relocate(std::uint16_t tag) {
  c_.relocate(tag);
  pending_ = false;
  state_ = State::Fresh;
  judged_ = false;
}

// A position the consumer refuses is kept in target_ and tried again by render. While a seek is
// pending, even a seek to the current position goes through, since it must replace the old target.
void StreamedVoice::seek(qor_graph::FrameCount frame) {
  if (!pending_ && frame == c_.position()) return;
  const std::uint64_t to = std::min<std::uint64_t>(frame, qor_ffi::handoff::kPosMax);
  if (c_.request(to)) {
    pending_ = false;
    state_ = State::Fresh;
    judged_ = false;
  } else {
    pending_ = true;
    target_ = to;
  }
}

// Fills one block, fading around gaps in the ring instead of cutting hard. It measures how far the
// data reaches, moves the state machine, reads, applies gain and then counts misses. Frames that
// cannot be served become silence, and the position still moves on, so the voice stays in time.
void StreamedVoice::render(std::span<float> left, std::span<float> right, qor_graph::desc::StreamMisses& misses) {
  const std::uint64_t n = std::min(left.size(), right.size());
  if (pending_) {
    if (!c_.request(target_)) {
      std::fill_n(left.data(), n, 0.0f);
      std::fill_n(right.data(), n, 0.0f);
      // The target moves on with each silent block, so a late seek lands where playback should be
      // by then. A target of 1000 refused for one 256-frame block becomes 1256.
      target_ += n;
      ++misses.blocks;
      misses.frames += n;
      return;
    }
    pending_ = false;
    state_ = State::Fresh;
    judged_ = false;
  }
  const std::uint64_t pos = c_.position();
  const std::uint64_t avail = c_.readable();
  const auto kill = c_.ring()->kill_frame();
  const auto end = c_.end_frame();
  const std::uint64_t to_kill = kill ? (*kill > pos ? *kill - pos : 0) : kInf;
  const std::uint64_t to_end = end ? (*end > pos ? *end - pos : 0) : kInf;
  const std::uint64_t playable = std::min({avail, to_kill, to_end});
  // Looks one fade beyond the block, so a shortage is noticed while enough audio is left to fade
  // out.
  const std::uint64_t lead = n + kFadeFrames;

  // Counts a miss only if the ring itself is short; running into the kill or end frame is
  // expected. A late start is noted only in the first block judged after a seek or relocate.
  if (avail < std::min({to_kill, to_end, lead})) {
    ++misses.blocks;
    if (!judged_) c_.note_late_start();
  }
  judged_ = true;
  // Nearing the end frame is not a shortage, so a clip plays to its end without a fade. Nearing
  // the kill frame is one, which is what triggers the fade-out before it.
  const bool short_of = playable < std::min(to_end, lead) || playable == 0;

  // marker_ and gain_ change meaning with the state. While Playing they are the first frame and
  // starting gain of a fade-in; while FadingOut they are the frame where silence begins and the
  // gain to fall from. gain_ stays at 0 after a fade-in completes, and the min holds the result at
  // 1.
  const auto fade_in_gain = [&](std::uint64_t at) {
    return std::min(gain_ + static_cast<float>(at - marker_ + 1) / static_cast<float>(kFadeFrames), 1.0f);
  };
  switch (state_) {
    case State::Fresh:
      gain_ = 1.0f;
      state_ = short_of ? State::Silent : State::Playing;
      break;
    case State::Silent:
      if (!short_of) {
        state_ = State::Playing;
        gain_ = 0.0f;
        marker_ = pos;
      }
      break;
    case State::Playing:
      if (short_of) {
        // Starts the fade-out from the gain the last played frame had, so interrupting a fade-in
        // makes no jump. If no frame has played since the fade-in began, it uses the first step of
        // the ramp.
        const float g = gain_ < 1.0f ? (pos == marker_ ? std::min(gain_ + 1.0f / kFadeFrames, 1.0f) : fade_in_gain(pos - 1))
                                     : 1.0f;
        state_ = State::FadingOut;
        marker_ = pos + playable;
        // With kFadeFrames at 64, a 256-frame block and 300 playable frames, marker_ is pos + 300.
        // The gain begins to fall at frame 236, is 45/64 at the block's last frame, and reaches
        // 1/64 at frame 299 in the next block.
        fade_ = std::min(playable, kFadeFrames);
        gain_ = g;
      }
      break;
    case State::FadingOut:
      // The limit can move closer during a fade, for example when a kill frame is set. The fade is
      // then shortened to end where the audio does.
      if (pos + playable < marker_) {
        marker_ = pos + playable;
        fade_ = std::min(playable, fade_);
      }
      if (pos >= marker_) {
        if (short_of) {
          state_ = State::Silent;
        } else {
          state_ = State::Playing;
          gain_ = 0.0f;
          marker_ = pos;
        }
      }
      break;
  }

  std::uint64_t serve = state_ == State::Silent ? 0 : std::min(n, playable);
  // Nothing past marker_ is read, even if the ring has refilled. The voice goes through Silent and
  // fades back in later.
  if (state_ == State::FadingOut) serve = std::min(serve, marker_ > pos ? marker_ - pos : 0);
  float* outs[2] = {left.data(), right.data()};
  const std::uint64_t got = c_.read(std::span<float* const>(outs, 2), serve);
  // A mono ring fills only the left channel, so it is copied before the gain is applied to both.
  if (c_.ring()->channels() == 1 && got > 0) std::copy_n(left.data(), got, right.data());
  std::fill(left.begin() + static_cast<std::ptrdiff_t>(got), left.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
  std::fill(right.begin() + static_cast<std::ptrdiff_t>(got), right.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);

  for (std::uint64_t i = 0; i < got; ++i) {
    const std::uint64_t at = pos + i;
    float g = 1.0f;
    if (state_ == State::Playing && gain_ < 1.0f && at < marker_ + kFadeFrames) {
      g = fade_in_gain(at);
    } else if (state_ == State::FadingOut) {
      // Checking marker_ first also keeps a fade_ of 0 from reaching the division.
      if (at >= marker_) g = 0.0f;
      else if (at + fade_ >= marker_) g = gain_ * static_cast<float>(marker_ - at) / static_cast<float>(fade_);
      else g = gain_;
    }
    left[i] *= g;
    right[i] *= g;
  }
  // Silence after the end frame is not a miss: with n = 256, to_end = 100 and got = 100, nothing
  // is added. Silence after a kill before the end does count.
  const std::uint64_t before_end = std::min(n, to_end);
  if (before_end > got) misses.frames += before_end - got;
  c_.advance(n - got);
  // A cut is a kill frame that falls before the end. cut_ keeps it from being counted again in
  // later blocks, and neither seek nor relocate clears it.
  if (kill && *kill <= c_.position() && (!end || *kill < *end) && !cut_) {
    cut_ = true;
    ++misses.cuts;
  }
  if (state_ == State::FadingOut && c_.position() >= marker_) state_ = State::Silent;
}

// Unpacks four 64-bit words into 32 bytes, highest byte first, so the top byte of carried[0]
// becomes key[0].
samples::Key key_of(const qor_graph::desc::StreamWords& w) {
  samples::Key key{};
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t b = 0; b < 8; ++b) key[i * 8 + b] = static_cast<std::uint8_t>(w.carried[i] >> (56 - 8 * b));
  return key;
}

namespace {

std::unique_ptr<StreamRead> voice_of(qor_audio::store::OpenedStream& s) {
  return std::make_unique<StreamedVoice>(std::move(s.reader.consumer()));
}

void silence(qor_graph::desc::NodeDesc& n) {
  n.kind = k::Silent{};
  n.params.clear();
}

}  // namespace

BindResult ClipBinder::bind_keeping(qor_graph::desc::GraphDesc& g, StreamStore& store, StreamHost& host) {
  BindResult out;
  std::set<NodeId> seen;
  bind_into(g, store, host, seen, out);
  prune(seen, out);
  return out;
}

// Binds both graphs before pruning, so a clip found in either one, or listed in keep, holds on to
// its stream.
BindResult ClipBinder::bind_keeping(qor_graph::desc::GraphDesc& joined, qor_graph::desc::GraphDesc& next,
                                    const std::set<NodeId>& keep, StreamStore& store, StreamHost& host) {
  BindResult out;
  std::set<NodeId> seen;
  bind_into(joined, store, host, seen, out);
  bind_into(next, store, host, seen, out);
  seen.insert(keep.begin(), keep.end());
  prune(seen, out);
  return out;
}

// Gives each streamed clip node in g a stream, reusing the one already bound to that node id when
// its source still matches. Replaced streams are only queued in to_close_, because their readers
// may still be with the host; collect() closes them.
void ClipBinder::bind_into(qor_graph::desc::GraphDesc& g, StreamStore& store, StreamHost& host, std::set<NodeId>& seen,
                           BindResult& out) {
  for (auto& n : g.nodes) {
    auto* clip = std::get_if<k::Clip>(&n.kind);
    if (clip == nullptr) continue;
    seen.insert(n.id);
    auto [it, made] = bound_.try_emplace(n.id);
    Bound& b = it->second;
    // The start is read from params[1] only when the node is first seen. Later binds write the
    // remembered value back into the node, whatever it carries. Negative and non-finite values
    // become 0.
    if (made) {
      const double p = n.params.size() >= 2 ? n.params[1] : 0.0;
      b.start = p > 0 && std::isfinite(p) ? static_cast<std::uint64_t>(p) : 0;
    }
    const std::uint64_t region_start = clip->plan.start, region_end = clip->plan.end;
    bool failed = false;
    const auto open = [&](const samples::Key& key, qor_audio::stream::Region region, std::uint64_t start,
                          bool placed) -> std::optional<std::uint32_t> {
      auto s = store.open(key, region, start, placed);
      if (!s) {
        out.failures.emplace_back(n.id, s.error());
        failed = true;
        return std::nullopt;
      }
      ++out.opened;
      host.provide_stream(s->id, voice_of(*s));
      return s->id;
    };
    if (auto* sh = std::get_if<src::StreamedHead>(&clip->source)) {
      const auto key = key_of(sh->words);
      const bool marked = rebind_.erase(n.id) > 0;
      // region_end is not compared, so moving just the end of a region keeps the stream. A mark
      // from rebind_stream forces a reopen, and reading the mark also clears it.
      const bool keep = b.placed && b.placed->key == key && b.placed->region_start == region_start && !marked;
      if (!keep) {
        if (b.placed) to_close_.insert(b.placed->id);
        b.placed.reset();
        const std::uint64_t from = b.start > region_start ? b.start - region_start : 0;
        // The start is relative to the region and capped at the head's length. With a region at
        // 1000, a start of 1500 and a head of 300 frames, from is 500 and start is 300.
        const std::uint64_t start = std::min<std::uint64_t>(from, sh->head ? sh->head->len() : 0);
        if (auto id = open(key, {region_start, region_end, false}, start, true)) {
          b.placed = PlacedStream{key, region_start, *id};
          sh->words.audio = *id;
        }
      } else {
        sh->words.audio = b.placed->id;
      }
    } else if (b.placed) {
      to_close_.insert(b.placed->id);
      b.placed.reset();
    }
    if (auto* s = std::get_if<src::Streamed>(&clip->source)) {
      const auto key = key_of(s->words);
      const std::uint8_t looping = s->words.setting;
      // A setting of 2 binds no plain stream: any held one is queued for closing, and words.audio
      // is left as it came.
      if (looping == 2) {
        if (b.plain) to_close_.insert(b.plain->id);
        b.plain.reset();
        b.first = 0;
      } else {
        const bool keep = b.plain && b.plain->looping == looping && b.plain->key == key &&
                          b.plain->region_start == region_start && b.plain->region_end == region_end;
        if (!keep) {
          if (b.plain) to_close_.insert(b.plain->id);
          b.plain.reset();
          b.first = 0;
          if (auto id = open(key, {region_start, region_end, looping == 1}, b.start, false)) {
            b.plain = PlainStream{key, region_start, region_end, looping, *id};
            s->words.audio = *id;
          }
        } else {
          s->words.audio = b.plain->id;
        }
      }
    } else if (b.plain) {
      to_close_.insert(b.plain->id);
      b.plain.reset();
      b.first = 0;
    }
    // A clip that could not be opened becomes silent and its record is forgotten, so the next bind
    // treats the node as new. Its old streams are already in to_close_ by this point.
    if (failed) {
      silence(n);
      bound_.erase(n.id);
      seen.erase(n.id);
      continue;
    }
    if (n.params.size() < 2) n.params.resize(2, 0.0);
    n.params[0] = static_cast<double>(b.first);
    n.params[1] = static_cast<double>(b.start);
  }
}

// Forgets nodes missing from seen and queues their streams. The reported count covers everything
// still waiting, including streams left from earlier binds.
void ClipBinder::prune(const std::set<NodeId>& seen, BindResult& out) {
  for (auto it = bound_.begin(); it != bound_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    if (it->second.placed) to_close_.insert(it->second.placed->id);
    if (it->second.plain) to_close_.insert(it->second.plain->id);
    it = bound_.erase(it);
  }
  out.queued_to_close = to_close_.size();
}

// Finds only placed streams, not plain ones. It returns false if no node holds the id or the node
// is already marked; the reopening happens at the next bind.
bool ClipBinder::rebind_stream(std::uint32_t id) {
  for (const auto& [node, b] : bound_)
    if (b.placed && b.placed->id == id) return rebind_.insert(node).second;
  return false;
}

// Closes streams once their readers are back from the host, and returns how many were closed. Call
// it repeatedly, since a queued stream whose reader is still out stays queued.
std::size_t ClipBinder::collect(StreamStore& store, StreamHost& host) {
  std::size_t closed = 0;
  const auto in_use = [&](std::uint32_t id) {
    for (const auto& [node, b] : bound_)
      if ((b.placed && b.placed->id == id) || (b.plain && b.plain->id == id)) return true;
    return false;
  };
  const auto ring_of = [](std::unique_ptr<StreamRead> r) -> std::optional<qor_audio::stream::RingReader> {
    if (!r) return std::nullopt;
    // The static cast is valid only because voice_of makes each reader handed to the host a
    // StreamedVoice.
    auto any = std::static_pointer_cast<StreamedVoice>(r->into_any(std::move(r)));
    return qor_audio::stream::RingReader(any->take_consumer());
  };
  for (auto& [id, reader] : host.take_returned()) {
    // A reader that came back while its stream is still bound and not queued is handed to the host
    // again instead of being closed.
    if (in_use(id) && !to_close_.contains(id)) {
      host.provide_stream(id, std::move(reader));
      continue;
    }
    store.close(id, ring_of(std::move(reader)));
    to_close_.erase(id);
    ++closed;
  }
  for (auto it = to_close_.begin(); it != to_close_.end();) {
    // If the reader is not waiting at the host, it can still come back through take_returned, so
    // the id stays for a later call.
    if (!host.stream_waiting(*it)) {
      ++it;
      continue;
    }
    store.close(*it, ring_of(host.withdraw_stream(*it)));
    it = to_close_.erase(it);
    ++closed;
  }
  return closed;
}

void ControlStreams::provide_stream(std::uint32_t id, std::unique_ptr<StreamRead> reader) {
  // A reader it displaces is dropped here.
  (void)control_.provide_stream(id, std::move(reader));
}

std::vector<std::pair<std::uint32_t, std::unique_ptr<StreamRead>>> ControlStreams::take_returned() {
  std::vector<std::pair<std::uint32_t, std::unique_ptr<StreamRead>>> out;
  // The narrowing loses nothing for readers given through provide_stream, whose ids are 32-bit.
  for (auto& [key, reader] : control_.take_returned_streams())
    out.emplace_back(static_cast<std::uint32_t>(key), std::move(reader));
  return out;
}

// Gives each non-resident clip a fresh key, counting from 1, and opens a reader for its source.
// failures has one cell per such clip, in node order, while readers holds only those whose source
// was found.
RenderBinding bind_render_readers(qor_graph::desc::GraphDesc& g, const RenderStreams& streams) {
  RenderBinding out;
  std::uint64_t next = 1;
  for (auto& n : g.nodes) {
    auto* clip = std::get_if<k::Clip>(&n.kind);
    if (clip == nullptr || std::holds_alternative<src::Resident>(clip->source)) continue;
    auto& words = std::holds_alternative<src::StreamedHead>(clip->source)
                      ? std::get<src::StreamedHead>(clip->source).words
                      : std::get<src::Streamed>(clip->source).words;
    const std::uint64_t key = next++;
    // Overwriting audio does not disturb the lookup below, because key_of reads only the carried
    // words.
    words.audio = key;
    if (auto s = streams.stream(key_of(words))) {
      auto reader = qor_audio::stream::RenderReader::open(s->first, s->second, clip->plan.start);
      // Takes the failure cell before the reader is moved away, so errors during rendering can be
      // checked from outside.
      out.failures.push_back(reader.failure());
      out.readers.emplace_back(key, std::make_unique<RenderVoice>(std::move(reader)));
    } else {
      // A missing source does not stop the binding. Its cell is set to NotFound at once, and the
      // clip's key has no reader behind it.
      auto cell = std::make_shared<qor_audio::stream::FailureCell>();
      cell->set(qor_audio::stream::RenderReadError{qor_audio::stream::RenderReadError::Code::Io,
                                                   qor_audio::IoKind::NotFound, 0});
      out.failures.push_back(std::move(cell));
    }
  }
  return out;
}

}  // namespace qor_compile::streams
