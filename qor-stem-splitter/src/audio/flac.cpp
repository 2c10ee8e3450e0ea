// FLAC through libFLAC's stream decoder. Samples are scaled by
// 2^-(bits-1); decoding stops at the total the stream header declares, and a
// damaged stream gives the frames decoded before the damage.

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <memory>
#include <string>

#include "audio/decoders.hpp"

namespace qor_stem_splitter {
namespace {

// Passed to libFLAC as the client pointer and shared by the callbacks. on_metadata fills in the
// layout and the total before on_frame compares frames with them and appends samples.
struct FlacRead {
  bool have_info = false;
  std::uint64_t total_frames = 0;
  unsigned channels = 0;
  unsigned rate = 0;
  unsigned bits = 0;
  std::uint64_t frames_read = 0;
  std::vector<float> samples;
};

FLAC__StreamDecoderWriteStatus on_frame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* client) {
  auto& read = *static_cast<FlacRead*>(client);
  // A frame whose layout differs from the header's is damage: stop there.
  if (frame->header.channels != read.channels || frame->header.bits_per_sample != read.bits) {
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // For 16 bits the divisor is 2^15, so code -32768 gives -1.0 and 32767 gives just under 1.0. The
  // unsigned 1 keeps the shift by 31 valid for 32-bit streams.
  const float scale = 1.0f / static_cast<float>(1u << (read.bits - 1));
  // The second condition cuts the last block at the declared total: with 100 frames left, a block
  // of 4096 adds 100.
  for (unsigned t = 0; t < frame->header.blocksize && read.frames_read < read.total_frames; ++t) {
    for (unsigned c = 0; c < read.channels; ++c) read.samples.push_back(static_cast<float>(buffer[c][t]) * scale);
    ++read.frames_read;
  }
  // ABORT is also the normal way to stop once the total is reached, so an aborted decode is no
  // sign of failure by itself.
  return read.frames_read < read.total_frames ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE
                                              : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* meta, void* client) {
  // Other metadata blocks carry nothing that decoding needs here.
  if (meta->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  auto& read = *static_cast<FlacRead*>(client);
  read.have_info = true;
  read.total_frames = meta->data.stream_info.total_samples;
  read.channels = meta->data.stream_info.channels;
  read.rate = meta->data.stream_info.sample_rate;
  read.bits = meta->data.stream_info.bits_per_sample;
}

// libFLAC won't initialise without an error callback. Reports are dropped here; decode_flac judges
// the outcome by the number of frames read.
void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

}  // namespace

Decoded decode_flac(const std::string& path) {
  FlacRead read;
  // Declared after read, so the decoder is destroyed first and never outlives the state its
  // callbacks point to.
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> decoder(FLAC__stream_decoder_new());
  if (!decoder) fail("AUDIO_DECODE_FAILED", "drflac_open_file failed");
  // Decoding stops after the metadata first, so the header's total is known before the first audio
  // frame reaches on_frame.
  if (FLAC__stream_decoder_init_file(decoder.get(), path.c_str(), on_frame, on_metadata, on_error, &read) !=
          FLAC__STREAM_DECODER_INIT_STATUS_OK ||
      !FLAC__stream_decoder_process_until_end_of_metadata(decoder.get()) || !read.have_info) {
    fail("AUDIO_DECODE_FAILED", "drflac_open_file failed");
  }
  // A total of 0 is FLAC's mark for an unknown length; no frame is decoded then and the check
  // below fails. The return value isn't used because on_frame's ABORT makes it false after a
  // complete read too.
  if (read.total_frames > 0) FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
  FLAC__stream_decoder_finish(decoder.get());
  if (read.frames_read == 0) fail("AUDIO_DECODE_FAILED", "drflac read 0 frames from " + path);
  Decoded out;
  out.samples = std::move(read.samples);
  out.channels = static_cast<ChannelCount>(read.channels);
  out.rate = static_cast<SampleRate>(read.rate);
  return out;
}

}  // namespace qor_stem_splitter
