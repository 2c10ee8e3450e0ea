/*
 * Builds WAV, RF64 and AIFF files in memory with the helpers from file_bytes.hpp and runs
 * parse_header on them. One table lists files that must be refused, each with the exact debug text
 * of its error; another lists files that must be accepted, each with a check on the resulting
 * header. Separate tests cover input that has not fully arrived, the limit on chunk headers and
 * the arithmetic for decoded size. Most expected offsets are sums of 12 bytes of container header,
 * 8 bytes per chunk header and the payloads before the data.
 */
#include "qor_audio/decode/header.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "file_bytes.hpp"

namespace d = qor_audio::decode;
using namespace qor_audio::testing;

namespace {

// The source's length is the array's length here, so a short array is a file that really ends
// there, unlike the import buffers further down.
std::expected<d::Header, d::DecodeError> parse(const Bytes& b) {
  d::MemorySource src(b);
  return d::parse_header(src);
}

// Stereo 16-bit, so a frame is 4 bytes; the chunk takes 24 bytes with its header, which puts a
// chunk after it at offset 36.
Bytes pcm16_fmt() { return chunk("fmt ", fmt16(1, 2, 48000, 16)); }
Bytes data_of(std::size_t n) { return chunk("data", Bytes(n, 0x11)); }
Bytes wav(const Bytes& chunks) { return riff(chunks); }
/// The first `n` bytes.
Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// The whole debug text is compared, so a case fixes the error's kind as well as its chunk id,
// offset or reason. Ids appear as the four byte values of their ASCII letters.
struct Refusal {
  const char* name;
  Bytes file;
  const char* error;  // the debug form
};

// Most files have one defect in an otherwise minimal layout. Several lack a data chunk too, and
// there the error about the format must be the one reported.
TEST(Header, RefusesMalformedFiles) {
  // Offset 20 in the end-of-file errors is where the first chunk's payload starts, 12 + 8. The fmt
  // payload needs bytes 20 to 36, so a file cut to 32 fails there. A RIFF size of 4 + 24 ends the
  // usable part at 36, exactly before the data chunk, which then counts as missing. An AIFF
  // channel count of -1 is read as unsigned and reported as 65535. For AIFF-C the tag is the
  // compression id read as a big-endian number, as with ulaw.
  std::vector<Refusal> cases = {
      {"fewer than 12 bytes", Bytes{'R', 'I', 'F', 'F', 0, 0}, "NotAudio"},
      {"not a container", riff(pcm16_fmt(), "RIFX"), "NotAudio"},
      {"FORM of another type", form({}, "8SVX"), "NotAudio"},
      {"usable end below 20 bytes", riff({}, "RIFF", 4), "MissingFormat"},
      {"no fmt", wav(data_of(8)), "MissingFormat"},
      {"no data", wav(pcm16_fmt()), "MissingData"},
      {"fmt below 16 bytes", wav(chunk("fmt ", Bytes(14, 0))),
       "BadChunk { id: [102, 109, 116, 32], why: \"shorter than 16 bytes\" }"},
      {"no channels", wav(chunk("fmt ", fmt16(1, 0, 48000, 16))), "UnsupportedChannels(0)"},
      {"nine channels", wav(chunk("fmt ", fmt16(1, 9, 48000, 16))), "UnsupportedChannels(9)"},
      {"rate 0", wav(chunk("fmt ", fmt16(1, 1, 0, 16))), "BadSampleRate"},
      {"rate 1,536,001", wav(chunk("fmt ", fmt16(1, 1, 1536001, 16))), "BadSampleRate"},
      {"12-bit PCM", wav(chunk("fmt ", fmt16(1, 1, 8000, 12))), "UnsupportedEncoding { tag: 1, bits: 12 }"},
      {"16-bit float", wav(chunk("fmt ", fmt16(3, 1, 8000, 16))), "UnsupportedEncoding { tag: 3, bits: 16 }"},
      {"ADPCM", wav(chunk("fmt ", fmt16(2, 1, 8000, 4))), "UnsupportedEncoding { tag: 2, bits: 4 }"},
      {"extensible of 30 bytes", wav(chunk("fmt ", cut(fmt_ext(1, 1, 8000, 16, 16), 30))),
       "BadChunk { id: [102, 109, 116, 32], why: \"WAVE_FORMAT_EXTENSIBLE shorter than 40 bytes\" }"},
      {"extensible cbSize 20", wav(chunk("fmt ", fmt_ext(1, 1, 8000, 16, 16, 20))),
       "BadChunk { id: [102, 109, 116, 32], why: \"WAVE_FORMAT_EXTENSIBLE cbSize below 22\" }"},
      {"valid bits above bits", wav(chunk("fmt ", fmt_ext(1, 1, 8000, 16, 24))),
       "BadChunk { id: [102, 109, 116, 32], why: \"valid bits above the container's bits\" }"},
      {"foreign sub-format GUID", wav(chunk("fmt ", fmt_ext(1, 1, 8000, 32, 32, 22, false))),
       "UnsupportedEncoding { tag: 65534, bits: 32 }"},
      {"extensible A-law", wav(chunk("fmt ", fmt_ext(6, 1, 8000, 8, 8))), "UnsupportedEncoding { tag: 6, bits: 8 }"},
      {"two fmt chunks", wav(cat({pcm16_fmt(), pcm16_fmt(), data_of(8)})), "DuplicateChunk([102, 109, 116, 32])"},
      {"two data chunks before fmt", wav(cat({data_of(4), data_of(4), pcm16_fmt()})),
       "DuplicateChunk([100, 97, 116, 97])"},
      {"RIFF size hiding the data", riff(cat({pcm16_fmt(), data_of(8)}), "RIFF", 4 + 24), "MissingData"},
      {"fmt cut short by the file end", cut(wav(pcm16_fmt()), 32),
       "UnexpectedEof { offset: 20 }"},
      {"fmt claiming more than the file", riff(chunk("fmt ", fmt16(1, 1, 8000, 16), false, 4000), "RIFF", 4000),
       "UnexpectedEof { offset: 20 }"},
      {"RF64 without ds64", riff(cat({pcm16_fmt(), data_of(8)}), "RF64"),
       "BadChunk { id: [100, 115, 54, 52], why: \"RF64 without ds64 as its first chunk\" }"},
      {"RF64 with a short ds64", riff(cat({chunk("ds64", Bytes(16, 0)), pcm16_fmt(), data_of(8)}), "RF64"),
       "BadChunk { id: [100, 115, 54, 52], why: \"shorter than 24 bytes\" }"},
      {"RF64 ds64 past the file", riff(chunk("ds64", ds64(0, 0), false, 1000), "RF64"), "UnexpectedEof { offset: 20 }"},
      {"COMM too short", form(chunk("COMM", Bytes(16, 0), true)),
       "BadChunk { id: [67, 79, 77, 77], why: \"too short\" }"},
      {"AIFF-C COMM of AIFF length", form(chunk("COMM", comm(1, 0, 16, 8000), true), "AIFC"),
       "BadChunk { id: [67, 79, 77, 77], why: \"too short\" }"},
      {"two COMM chunks", form(cat({chunk("COMM", comm(1, 1, 16, 8000), true), chunk("COMM", comm(1, 1, 16, 8000), true)})),
       "DuplicateChunk([67, 79, 77, 77])"},
      {"AIFF channels -1", form(chunk("COMM", comm(-1, 1, 16, 8000), true)), "UnsupportedChannels(65535)"},
      {"AIFF rate 1,536,000.5", form(chunk("COMM", comm(1, 1, 16, 1536000.5), true)), "BadSampleRate"},
      {"AIFF rate 0.5", form(chunk("COMM", comm(1, 1, 16, 0.5), true)), "BadSampleRate"},
      {"AIFF 33-bit", form(chunk("COMM", comm(1, 1, 33, 8000), true)),
       "UnsupportedEncoding { tag: 1313820229, bits: 33 }"},
      {"AIFF-C ulaw", form(chunk("COMM", comm(1, 1, 16, 8000, "ulaw"), true), "AIFC"),
       "UnsupportedEncoding { tag: 1970037111, bits: 16 }"},
      {"AIFF without SSND", form(chunk("COMM", comm(1, 5, 16, 8000), true)), "MissingData"},
      {"AIFF without COMM", form(chunk("SSND", ssnd(Bytes(4, 0)), true)), "MissingFormat"},
      {"SSND below 8 bytes", form(cat({chunk("COMM", comm(1, 1, 16, 8000), true), chunk("SSND", Bytes(6, 0), true)})),
       "BadChunk { id: [83, 83, 78, 68], why: \"shorter than 8 bytes\" }"},
      {"SSND offset past the chunk",
       form(cat({chunk("COMM", comm(1, 1, 16, 8000), true), chunk("SSND", Bytes{0, 0, 0, 9, 0, 0, 0, 0, 1, 2}, true)})),
       "BadChunk { id: [83, 83, 78, 68], why: \"offset past the chunk\" }"},
      {"COMM claiming more than the file", form(chunk("COMM", comm(1, 1, 16, 8000), true, 400), "AIFF", 400),
       "UnexpectedEof { offset: 20 }"},
  };
  for (const auto& c : cases) {
    auto h = parse(c.file);
    // The assertion has to stop the test, since error() may not be called on a result that holds a
    // header.
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error().debug(), c.error) << c.name;
  }
}

TEST(Header, ImportBufferShortOfTheBytesAskedForWouldBlock) {
  // 52 bytes in all: 12 for the container, 24 for fmt, 8 for the data header and 8 of data.
  const Bytes file = wav(cat({pcm16_fmt(), data_of(8)}));
  // Given the full size along with fewer bytes, the source knows that more will come. The parser
  // must then report WouldBlock, where a file of only 8 bytes would be NotAudio.
  d::MemorySource first8(std::span<const std::uint8_t>(file).first(8), file.size());
  auto h = d::parse_header(first8);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().debug(), "Read(WouldBlock)");
  // 30 bytes reach past the container header but end inside the fmt payload, which runs from 20 to
  // 36.
  d::MemorySource first30(std::span<const std::uint8_t>(file).first(30), file.size());
  EXPECT_EQ(d::parse_header(first30).error().debug(), "Read(WouldBlock)");
  d::MemorySource all(file);
  EXPECT_TRUE(d::parse_header(all));
}

// The check sees the parsed header and asserts just the fields its case is about.
struct Accepted {
  const char* name;
  Bytes file;
  std::function<void(const d::Header&)> check;
};

TEST(Header, AcceptsAndFlagsWhatItTolerates) {
  // 4094 empty chunks plus fmt and data make 4096 headers, the most the parser reads; the test
  // after this one goes one further.
  Bytes many;
  for (int i = 0; i < 4094; ++i) many = cat({many, chunk("junk", {})});
  std::vector<Accepted> cases = {
      {"plain 16-bit stereo", wav(cat({pcm16_fmt(), data_of(16)})),
       [](const d::Header& h) {
         // Comparing the whole FormatInfo also fixes the byte order and the container.
         EXPECT_EQ(h.fmt, (d::FormatInfo{48000, 2, 16, d::SampleFormat::I16, d::Container::Wav, false}));
         EXPECT_EQ(h.frames, 4u);
         // 12 for the container, 24 for the fmt chunk and 8 for the data chunk's own header.
         EXPECT_EQ(h.data_offset, 44u);
         EXPECT_EQ(h.data_bytes, 16u);
         EXPECT_FALSE(h.size_mismatch || h.truncated || h.partial_frame || h.block_align_mismatch);
       }},
      {"8-bit PCM is unsigned", wav(cat({chunk("fmt ", fmt16(1, 1, 8000, 8)), data_of(3)})),
       [](const d::Header& h) { EXPECT_EQ(h.fmt.sample_format, d::SampleFormat::U8); }},
      {"rate 1,536,000", wav(cat({chunk("fmt ", fmt16(3, 1, 1536000, 64)), data_of(8)})),
       [](const d::Header& h) {
         // The highest rate accepted; the refusal table has 1,536,001.
         EXPECT_EQ(h.fmt.sample_rate, 1536000.0);
         EXPECT_EQ(h.fmt.sample_format, d::SampleFormat::F64);
       }},
      {"odd LIST before data", wav(cat({pcm16_fmt(), chunk("LIST", Bytes(7, 1)), data_of(4)})),
       [](const d::Header& h) { EXPECT_EQ(h.data_offset, 36u + 16u + 8u); }},
      {"data before fmt", wav(cat({data_of(8), pcm16_fmt()})),
       [](const d::Header& h) {
         // The data is found before its format is known, so the frame count can only be worked out
         // once fmt has been read: 8 bytes at 4 per frame.
         EXPECT_EQ(h.data_offset, 20u);
         EXPECT_EQ(h.frames, 2u);
       }},
      {"extensible 24 valid bits in 32", wav(cat({chunk("fmt ", fmt_ext(1, 2, 44100, 32, 24)), data_of(16)})),
       [](const d::Header& h) {
         // The container's 32 bits decide how samples are read, while bits keeps the 24 that are
         // valid. A frame is still 8 bytes, giving 2 from 16.
         EXPECT_EQ(h.fmt.sample_format, d::SampleFormat::I32);
         EXPECT_EQ(h.fmt.bits, 24);
         EXPECT_EQ(h.frames, 2u);
       }},
      {"extensible float", wav(cat({chunk("fmt ", fmt_ext(3, 1, 44100, 32, 32)), data_of(8)})),
       [](const d::Header& h) { EXPECT_EQ(h.fmt.sample_format, d::SampleFormat::F32); }},
      {"block align disagreeing", wav(cat({chunk("fmt ", fmt16(1, 2, 8000, 16, 6)), data_of(8)})),
       [](const d::Header& h) {
         // The file declares 6 bytes per frame where two 16-bit channels need 4. The computed size
         // wins: 8 / 4 = 2 frames, where 6 would give 1.
         EXPECT_TRUE(h.block_align_mismatch);
         EXPECT_EQ(h.frames, 2u);
       }},
      {"partial frame", wav(cat({pcm16_fmt(), data_of(10)})),
       [](const d::Header& h) {
         // 10 bytes hold two 4-byte frames and 2 bytes over; data_bytes is rounded down to the
         // whole frames.
         EXPECT_TRUE(h.partial_frame);
         EXPECT_EQ(h.frames, 2u);
         EXPECT_EQ(h.data_bytes, 8u);
       }},
      {"RIFF size past the file", riff(cat({pcm16_fmt(), chunk("data", Bytes(8, 0), false, 100)}), "RIFF", 200),
       [](const d::Header& h) {
         // Both sizes are too large: the RIFF size sets size_mismatch, and the data size is
         // recorded as 100 claimed against 8 present.
         EXPECT_TRUE(h.size_mismatch);
         EXPECT_EQ(h.truncated, (d::Truncation{100, 8}));
         EXPECT_EQ(h.frames, 2u);
       }},
      {"data past the file end", wav(cat({pcm16_fmt(), chunk("data", Bytes(12, 0), false, 0x7FFFFFFF)})),
       [](const d::Header& h) {
         // A huge claimed size is cut to what the file holds, 12 bytes or 3 frames.
         EXPECT_EQ(h.truncated, (d::Truncation{0x7FFFFFFF, 12}));
         EXPECT_EQ(h.frames, 3u);
       }},
      {"4,096 headers in all", wav(cat({many, pcm16_fmt(), data_of(4)})),
       [](const d::Header& h) { EXPECT_EQ(h.frames, 1u); }},
      {"RF64 data size from ds64",
       riff(cat({chunk("ds64", ds64(4 + 36 + 24 + 8 + 8, 8)), pcm16_fmt(), chunk("data", Bytes(8, 0), false, 0xFFFFFFFF)}),
            "RF64", 0xFFFFFFFF),
       [](const d::Header& h) {
         // A 32-bit data size of 0xFFFFFFFF refers to ds64, which says 8 bytes. The ds64 RIFF size
         // adds up "WAVE" 4, the ds64 chunk 36, fmt 24, the data header 8 and its payload 8, so it
         // matches the file. In the next case the data chunk's own size of 4 is used and the 999
         // in ds64 ignored.
         EXPECT_EQ(h.fmt.container, d::Container::Rf64);
         EXPECT_EQ(h.frames, 2u);
         EXPECT_FALSE(h.size_mismatch);
         EXPECT_FALSE(h.truncated);
       }},
      {"RF64 keeps a real 32-bit data size",
       riff(cat({chunk("ds64", ds64(4 + 36 + 24 + 8 + 8, 999)), pcm16_fmt(), chunk("data", Bytes(8, 0), false, 4)}),
            "BW64", 0xFFFFFFFF),
       [](const d::Header& h) { EXPECT_EQ(h.frames, 1u); }},
      {"AIFF 8-bit is signed", form(cat({chunk("COMM", comm(1, 3, 8, 22050), true), chunk("SSND", ssnd(Bytes(3, 0)), true)})),
       [](const d::Header& h) {
         // 8-bit samples are signed in AIFF, where the WAV case above gets U8.
         EXPECT_EQ(h.fmt, (d::FormatInfo{22050, 1, 8, d::SampleFormat::I8, d::Container::Aiff, true}));
         // The COMM chunk takes 8 + 18 bytes. The SSND chunk has its 8-byte header, then 8 bytes
         // for offset and block size, before the first sample.
         EXPECT_EQ(h.data_offset, 12u + 26u + 16u);
         EXPECT_EQ(h.frames, 3u);
       }},
      {"AIFF 12-bit is I16", form(cat({chunk("COMM", comm(2, 1, 12, 8000), true), chunk("SSND", ssnd(Bytes(4, 0)), true)})),
       [](const d::Header& h) {
         // 12 bits are stored in two bytes, so they are read as I16 while bits keeps the declared
         // 12.
         EXPECT_EQ(h.fmt.sample_format, d::SampleFormat::I16);
         EXPECT_EQ(h.fmt.bits, 12);
       }},
      {"AIFF fractional rate", form(cat({chunk("COMM", comm(1, 1, 16, 44100.5), true), chunk("SSND", ssnd(Bytes(2, 0)), true)})),
       [](const d::Header& h) { EXPECT_EQ(h.fmt.sample_rate, 44100.5); }},
      {"AIFF SSND offset", form(cat({chunk("COMM", comm(1, 2, 16, 8000), true), chunk("SSND", ssnd(Bytes(4, 0), 6), true)})),
       [](const d::Header& h) { EXPECT_EQ(h.data_offset, 12u + 26u + 16u + 6u); }},
      {"AIFF COMM frames past SSND", form(cat({chunk("COMM", comm(2, 10, 16, 8000), true), chunk("SSND", ssnd(Bytes(9, 0)), true)})),
       [](const d::Header& h) {
         // COMM claims 10 frames of 4 bytes, or 40, and SSND holds 9 bytes: 2 whole frames, 8
         // bytes, and one byte over.
         EXPECT_EQ(h.frames, 2u);
         EXPECT_EQ(h.truncated, (d::Truncation{40, 8}));
         EXPECT_TRUE(h.partial_frame);
       }},
      {"AIFF SSND past COMM frames", form(cat({chunk("COMM", comm(1, 2, 16, 8000), true), chunk("SSND", ssnd(Bytes(9, 0)), true)})),
       [](const d::Header& h) {
         // COMM sets the count when SSND holds more: 2 frames are 4 bytes, and the 5 bytes after
         // them raise neither flag.
         EXPECT_EQ(h.frames, 2u);
         EXPECT_EQ(h.data_bytes, 4u);
         EXPECT_FALSE(h.truncated);
         EXPECT_FALSE(h.partial_frame);
       }},
      {"AIFF empty", form(chunk("COMM", comm(1, 0, 16, 8000), true), "AIFF", 99),
       [](const d::Header& h) {
         // With 0 frames in COMM a missing SSND is accepted; the refusal table has the same file
         // with 5 frames, which is MissingData. The size of 99 only raises the flag.
         EXPECT_EQ(h.frames, 0u);
         EXPECT_EQ(h.data_offset, 0u);
         EXPECT_TRUE(h.size_mismatch);
       }},
      {"AIFF-C sowt", form(cat({chunk("COMM", comm(1, 1, 16, 8000, "sowt"), true), chunk("SSND", ssnd(Bytes(2, 0)), true)}), "AIFC"),
       [](const d::Header& h) {
         // sowt means little-endian samples, although the chunk fields around them stay
         // big-endian.
         EXPECT_EQ(h.fmt.container, d::Container::Aifc);
         EXPECT_FALSE(h.fmt.big_endian);
       }},
      {"AIFF-C FL32 whatever the size says", form(cat({chunk("COMM", comm(1, 1, 0, 8000, "FL32"), true), chunk("SSND", ssnd(Bytes(4, 0)), true)}), "AIFC"),
       [](const d::Header& h) { EXPECT_EQ(h.fmt.sample_format, d::SampleFormat::F32); }},
      {"AIFF-C fl64", form(cat({chunk("COMM", comm(1, 1, 64, 8000, "fl64"), true), chunk("SSND", ssnd(Bytes(8, 0)), true)}), "AIFC"),
       [](const d::Header& h) { EXPECT_EQ(h.fmt.sample_format, d::SampleFormat::F64); }},
  };
  for (const auto& c : cases) {
    auto h = parse(c.file);
    // The message is evaluated only when the assertion fails, so error() is not called on a result
    // that holds a header.
    ASSERT_TRUE(h.has_value()) << c.name << ": " << h.error().debug();
    c.check(*h);
  }
}

TEST(Header, FindsNoChunkPastTheLastHeaderItMayRead) {
  Bytes many;
  // With 4095 empty chunks fmt is header 4096 and data would be header 4097. The parser must stop
  // with TooManyChunks, not report the data as missing.
  for (int i = 0; i < 4095; ++i) many = cat({many, chunk("junk", {})});
  EXPECT_EQ(parse(wav(cat({many, pcm16_fmt(), data_of(4)}))).error().debug(), "TooManyChunks");
}

TEST(Header, DecodedBytesKeepAtMostTheFilesChannels) {
  d::Header h;
  h.fmt.channels = 2;
  h.frames = 10;
  // Asking for 0 channels still counts one: 10 frames × 1 × 4 bytes = 40. Asking for 5 is capped
  // at the file's 2, giving 80.
  EXPECT_EQ(h.decoded_bytes(0), 40u);
  EXPECT_EQ(h.decoded_bytes(5), 80u);
  // The first value is the capped count, the second the 5 passed in.
  EXPECT_EQ(h.kept_channels(5), (std::pair<qor_audio::ChannelCount, std::uint64_t>{2, 5}));
  // 2^61 frames of one 4-byte channel are 2^63 bytes, which still fits in 64 bits. Two channels
  // would need 2^64, so the result is empty instead of a wrapped 0.
  h.frames = std::uint64_t{1} << 61;
  EXPECT_EQ(h.decoded_bytes(1), (std::uint64_t{1} << 63));
  EXPECT_EQ(h.decoded_bytes(2), std::nullopt);
}

}  // namespace
