// The device interface over the virtual HAL: listing, property reads, writes.

#include "coreaudio_fixture.hpp"

#include <cstring>
#include <string>

using namespace coreaudio_test;

namespace {

// Accepts only four characters plus the NUL, so a code of another length does not compile. The
// cast gives the signed form in which statuses are reported.
constexpr std::int32_t st(const char (&s)[5]) { return std::int32_t(ca::fourcc(s)); }

using HalReadTest = VhalTest;

TEST_F(HalReadTest, DevicesAndDefaultOutputFollowTheSystem) {
  EXPECT_EQ(hal->devices().value(), std::vector<ca::ObjectId>{});
  // 0 stands for no default output; it is an answer, not an error.
  EXPECT_EQ(hal->default_output_device().value(), 0u);

  auto in_cfg = config("Mic", "mic-1");
  // An input-only device. It is added first so that the default output below cannot simply be the
  // first device in the list.
  in_cfg.output_stream_count = 0;
  in_cfg.input_stream_count = 1;
  in_cfg.input_channels[0] = 1;
  std::uint32_t mic = add(in_cfg);
  std::uint32_t a = add(config("A", "a"));
  std::uint32_t b = add(config("B", "b"));
  EXPECT_EQ(hal->devices().value(), (std::vector<ca::ObjectId>{mic, a, b}));
  EXPECT_EQ(hal->default_output_device().value(), a);  // the first with outputs

  ASSERT_EQ(qor_vhal_set_default_output(b), 0);
  EXPECT_EQ(hal->default_output_device().value(), b);
  EXPECT_EQ(qor_vhal_set_default_output(mic), -1);  // no outputs: not a default output

  ASSERT_EQ(qor_vhal_remove_device(b), 0);
  EXPECT_EQ(hal->devices().value(), (std::vector<ca::ObjectId>{mic, a}));
  // Removing the default output does not promote another device, although A still has outputs.
  EXPECT_EQ(hal->default_output_device().value(), 0u);
  // An id kept after its device has gone yields an error from the library, not an empty name.
  auto gone = hal->name(b);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "AudioObjectGetPropertyData failed: OSStatus 560947818 ('!obj')");
}

TEST_F(HalReadTest, EveryPropertyOfADevice) {
  auto c = config("Studio Out", "studio-uid");
  c.transport_type = ca::fourcc("usb ");
  c.nominal_rate = 44100.0;
  c.rate_range_count = 2;
  // Each range is a lowest and a highest rate; equal ends, as in the second one, describe a single
  // rate.
  c.rate_ranges[0][0] = 44100.0, c.rate_ranges[0][1] = 48000.0;
  c.rate_ranges[1][0] = 96000.0, c.rate_ranges[1][1] = 96000.0;
  c.buffer_frames = 256;
  c.latency = 32;
  c.safety_offset = 16;
  c.stream_latency = 7;
  c.output_stream_count = 2;
  c.output_channels[0] = 2;
  c.output_channels[1] = 6;
  std::uint32_t d = add(c);

  EXPECT_EQ(hal->transport_type(d).value(), ca::fourcc("usb "));
  EXPECT_EQ(hal->name(d).value(), "Studio Out");
  EXPECT_EQ(hal->uid(d).value(), "studio-uid");
  EXPECT_EQ(hal->output_layout(d).value(), (std::vector<std::uint32_t>{2, 6}));
  auto formats = hal->output_formats(d).value();
  ASSERT_EQ(formats.size(), 2u);
  // The second stream has 6 channels of 4-byte floats, so a frame takes 24 bytes. Its rate is the
  // nominal rate set above.
  EXPECT_EQ(formats[1], (ca::StreamFormat{44100.0, ca::FORMAT_LINEAR_PCM,
                                          ca::FORMAT_FLAG_FLOAT | ca::FORMAT_FLAG_PACKED, 24, 6, 32}));
  EXPECT_EQ(hal->nominal_sample_rate(d).value(), 44100.0);
  EXPECT_EQ(hal->available_nominal_sample_rates(d).value(),
            (std::vector<ca::RateRange>{{44100.0, 48000.0}, {96000.0, 96000.0}}));
  EXPECT_EQ(hal->buffer_frame_size(d).value(), 256u);
  // The three parts stay separate, in the order device latency, safety offset, stream latency;
  // they are not added up.
  EXPECT_EQ(hal->output_latency(d).value(), (ca::OutputLatency{32, 16, 7}));
  // -1 means that no process owns the device.
  EXPECT_EQ(hal->hog_mode_owner(d).value(), -1);
  EXPECT_TRUE(hal->is_alive(d).value());
  EXPECT_FALSE(hal->running_somewhere(d).value());
  EXPECT_EQ(hal->output_data_source(d).value(), std::nullopt);

  // The same properties are changed behind the interface and read again, so an answer remembered
  // from the first round would fail here.
  ASSERT_EQ(qor_vhal_set_hog_owner(d, 4242), 0);
  ASSERT_EQ(qor_vhal_set_running_elsewhere(d, 1), 0);
  ASSERT_EQ(qor_vhal_set_alive(d, 0), 0);
  ASSERT_EQ(qor_vhal_set_buffer_frames(d, 1024), 0);
  ASSERT_EQ(qor_vhal_set_nominal_rate(d, 96000.0), 0);
  EXPECT_EQ(hal->hog_mode_owner(d).value(), 4242);
  EXPECT_TRUE(hal->running_somewhere(d).value());
  EXPECT_FALSE(hal->is_alive(d).value());
  EXPECT_EQ(hal->buffer_frame_size(d).value(), 1024u);
  EXPECT_EQ(hal->nominal_sample_rate(d).value(), 96000.0);
}

TEST_F(HalReadTest, DataSourceNoneUnknownOrError) {
  auto c = config("S", "s");
  c.has_data_source = 1;
  c.data_source = ca::fourcc("ispk");
  std::uint32_t d = add(c);
  std::uint32_t plain = add(config("P", "p"));
  EXPECT_EQ(hal->output_data_source(d).value(), ca::fourcc("ispk"));
  EXPECT_EQ(hal->output_data_source(plain).value(), std::nullopt);

  // The device says it has one, but reading it answers "unknown property".
  qor_vhal_force_property_reply(d, ca::prop::DATA_SOURCE, ca::prop::SCOPE_OUTPUT, nullptr, 0);
  qor_vhal_force_property_status(d, ca::prop::DATA_SOURCE, ca::prop::SCOPE_OUTPUT, st("who?"));
  // A forced status also makes the has-property question answer no; script a
  // reply the size of which is wrong instead to reach the read.
  EXPECT_EQ(hal->output_data_source(d).value(), std::nullopt);
  // Status 0 lifts the forced failure, so the read now reaches the scripted reply: 2 bytes where a
  // four-character code needs 4. A wrong size is an error, unlike a missing source.
  qor_vhal_force_property_status(d, ca::prop::DATA_SOURCE, ca::prop::SCOPE_OUTPUT, 0);
  const std::uint16_t half = 1;
  qor_vhal_force_property_reply(d, ca::prop::DATA_SOURCE, ca::prop::SCOPE_OUTPUT, &half, 2);
  auto bad = hal->output_data_source(d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the HAL's reply for a fixed-size property is malformed");
}

TEST_F(HalReadTest, StringsAreReleasedAndCleanedUp) {
  // The two stray bytes are not valid UTF-8. Each one becomes its own replacement character (ef bf
  // bd), while the accented letter before them is kept.
  std::uint32_t d = add(config("Caf\xc3\xa9 \xff\xfe Out", "u"));
  EXPECT_EQ(hal->name(d).value(), "Caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd Out");
  // Checked right after the read, so the reference must be released by name() itself and not by
  // later cleanup.
  EXPECT_EQ(qor_vhal_live_strings(), 0u);

  std::string long_name(511, 'n');
  qor_vhal_set_name(d, long_name.c_str());
  EXPECT_EQ(hal->name(d).value(), long_name);  // 511 bytes and the NUL fit in 512
  long_name += 'n';
  qor_vhal_set_name(d, long_name.c_str());
  EXPECT_EQ(hal->name(d).value(), "");  // a failed conversion is the empty string
  // The failed conversion must release its reference too.
  EXPECT_EQ(qor_vhal_live_strings(), 0u);

  // A successful reply that carries a null reference also reads as the empty string.
  const qor_ca_string null_ref = nullptr;
  qor_vhal_force_property_reply(d, ca::prop::UID, ca::prop::SCOPE_GLOBAL, &null_ref, sizeof null_ref);
  EXPECT_EQ(hal->uid(d).value(), "");
}

TEST_F(HalReadTest, ChannelNames) {
  std::uint32_t d = add(config("D", "d"));
  qor_vhal_set_channel_name(d, ca::prop::SCOPE_OUTPUT, 1, "Left");
  EXPECT_EQ(hal->output_channel_name(d, 1).value(), "Left");
  EXPECT_EQ(hal->output_channel_name(d, 2).value(), "");  // unnamed: a status, taken as empty

  // One byte cannot hold a string reference. A failing status counts as unnamed, but a reply of
  // the wrong size is reported as malformed.
  const std::uint8_t one = 1;
  qor_vhal_force_property_reply(d, ca::prop::ELEMENT_NAME, ca::prop::SCOPE_OUTPUT, &one, 1);
  auto bad = hal->output_channel_name(d, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ca::HalErrorKind::Malformed);
}

TEST_F(HalReadTest, StreamConfigurationShapes) {
  std::uint32_t d = add(config("D", "d"));
  auto reply = [&](std::vector<std::uint32_t> words, std::size_t bytes) {
    // Rounds up to whole words so that the library never reads past the vector: 3 bytes need 1
    // word, 36 bytes need 9. Words added here are zero.
    words.resize((bytes + 3) / 4);
    qor_vhal_force_property_reply(d, ca::prop::STREAM_CONFIGURATION, ca::prop::SCOPE_OUTPUT,
                                  words.data(), std::uint32_t(bytes));
    return hal->output_layout(d);
  };
  const std::string malformed =
      "the HAL's reply for kAudioDevicePropertyStreamConfiguration is malformed";
  EXPECT_EQ(reply({0}, 3).error().message(), malformed);            // no whole count
  EXPECT_EQ(reply({0}, 4).value(), std::vector<std::uint32_t>{});   // no buffers
  // The count promises two entries, which takes 8 + 32 = 40 bytes, but the reply ends after 36,
  // inside the second entry.
  EXPECT_EQ(reply({2, 0, 2, 0, 0, 0, 4}, 8 + 16 + 12).error().message(), malformed);
  // An entry is four words: channels, bytes and a two-word pointer. The channel counts are
  // therefore words 2 and 6, giving 2 and 4. The null pointers do not matter for the layout.
  EXPECT_EQ(reply({2, 0, 2, 0, 0, 0, 4, 0, 0, 0}, 8 + 32).value(),
            (std::vector<std::uint32_t>{2, 4}));
}

TEST_F(HalReadTest, StatusFailuresNameTheFunction) {
  std::uint32_t d = add(config("D", "d"));
  qor_vhal_force_property_status(d, ca::prop::BUFFER_FRAME_SIZE, ca::prop::SCOPE_WILDCARD, -50);
  EXPECT_EQ(hal->buffer_frame_size(d).error().message(),
            "AudioObjectGetPropertyData failed: OSStatus -50");
  // A list has no fixed size, so its size is asked for first and the error names that function.
  // The fixed-size read above goes straight to the data call.
  qor_vhal_force_property_status(ca::SYSTEM_OBJECT, ca::prop::DEVICES, ca::prop::SCOPE_GLOBAL,
                                 st("!dev"));
  EXPECT_EQ(hal->devices().error().message(),
            "AudioObjectGetPropertyDataSize failed: OSStatus 560227702 ('!dev')");

  // A fixed-size reply of the wrong size.
  const std::uint16_t two = 2;
  qor_vhal_force_property_reply(d, ca::prop::IS_ALIVE, ca::prop::SCOPE_GLOBAL, &two, 2);
  EXPECT_EQ(hal->is_alive(d).error().message(),
            "the HAL's reply for a fixed-size property is malformed");
}

TEST_F(HalReadTest, RateListDropsAnOddLastValue) {
  std::uint32_t d = add(config("D", "d"));
  const double rates[] = {44100.0, 48000.0, 96000.0};
  // Three doubles make one full pair and a half; the lone 96000 is dropped and the reply is still
  // accepted.
  qor_vhal_force_property_reply(d, ca::prop::AVAILABLE_NOMINAL_SAMPLE_RATES,
                                ca::prop::SCOPE_WILDCARD, rates, sizeof rates);
  EXPECT_EQ(hal->available_nominal_sample_rates(d).value(),
            (std::vector<ca::RateRange>{{44100.0, 48000.0}}));
}

TEST_F(HalReadTest, FormatsStopAtTheFirstFailingStream) {
  auto c = config("D", "d");
  c.output_stream_count = 2;
  c.output_channels[1] = 1;
  std::uint32_t d = add(c);
  // Formats belong to streams, so the failure has to be forced on the stream's own id and not on
  // the device.
  std::uint32_t second = qor_vhal_stream_id(d, ca::prop::SCOPE_OUTPUT, 1);
  ASSERT_NE(second, 0u);
  qor_vhal_force_property_status(second, ca::prop::VIRTUAL_FORMAT, ca::prop::SCOPE_WILDCARD,
                                 st("!obj"));
  // The first stream could be read, but the caller gets the error and no partial list.
  EXPECT_EQ(hal->output_formats(d).error().message(),
            "AudioObjectGetPropertyData failed: OSStatus 560947818 ('!obj')");

  qor_vhal_force_property_status(second, ca::prop::VIRTUAL_FORMAT, ca::prop::SCOPE_WILDCARD, 0);
  qor_ca_stream_description f{};
  f.sample_rate = 48000.0;
  f.format_id = ca::fourcc("lpcm");
  f.format_flags = ca::FORMAT_FLAG_PACKED;  // 16-bit integers
  // One channel of 16 bits makes 2 bytes per frame.
  f.bytes_per_frame = 2;
  f.channels_per_frame = 1;
  f.bits_per_channel = 16;
  ASSERT_EQ(qor_vhal_set_stream_format(d, ca::prop::SCOPE_OUTPUT, 1, &f), 0);
  // Integer samples are reported as they are: the interface describes a format and does not turn
  // down one that is not float.
  EXPECT_EQ(hal->output_formats(d).value()[1],
            (ca::StreamFormat{48000.0, ca::FORMAT_LINEAR_PCM, ca::FORMAT_FLAG_PACKED, 2, 1, 16}));
}

// Each part that cannot be read counts as 0 and the others keep their values, so the call succeeds
// whatever the device answers.
TEST_F(HalReadTest, LatencyNeverFails) {
  auto c = config("D", "d");
  c.latency = 11;
  c.safety_offset = 22;
  c.stream_latency = 33;
  std::uint32_t d = add(c);
  qor_vhal_force_property_status(d, ca::prop::SAFETY_OFFSET, ca::prop::SCOPE_WILDCARD, -1);
  EXPECT_EQ(hal->output_latency(d).value(), (ca::OutputLatency{11, 0, 33}));
  // The stream latency is reached through the stream list, so without that list the 33 is lost
  // too. The safety offset still fails from the step above, which leaves all three at 0.
  qor_vhal_force_property_status(d, ca::prop::STREAMS, ca::prop::SCOPE_WILDCARD, -1);
  qor_vhal_force_property_status(d, ca::prop::LATENCY, ca::prop::SCOPE_WILDCARD, -1);
  EXPECT_EQ(hal->output_latency(d).value(), (ca::OutputLatency{0, 0, 0}));
  // Even an id that names no device gives zeros here, whereas name() reports an error for such an
  // id.
  EXPECT_EQ(hal->output_latency(999).value(), (ca::OutputLatency{0, 0, 0}));
}

using HalWriteTest = VhalTest;

TEST_F(HalWriteTest, NominalRateIsWrittenWithinTheOfferedRanges) {
  std::uint32_t d = add(config("D", "d"));
  ASSERT_TRUE(hal->set_property(d, ca::write::NominalSampleRate{44100.0}));
  EXPECT_EQ(hal->nominal_sample_rate(d).value(), 44100.0);

  auto refused = hal->set_property(d, ca::write::NominalSampleRate{22050.0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "AudioObjectSetPropertyData failed: OSStatus 560226676 ('!dat')");
  // The refused write left the earlier rate in place.
  EXPECT_EQ(hal->nominal_sample_rate(d).value(), 44100.0);

  qor_vhal_set_hog_owner(d, 1);  // another process holds the device
  // 48000 differs from the current 44100, so this asks for a real change, and the status names the
  // owner and not the rate as the reason.
  EXPECT_EQ(hal->set_property(d, ca::write::NominalSampleRate{48000.0}).error().status, st("!hog"));
}

TEST_F(HalWriteTest, OtherWritesAreRefusedWithoutCallingTheLibrary) {
  std::uint32_t d = add(config("D", "d"));
  std::uint32_t other = add(config("E", "e"));
  // Each value differs from the current one (512 frames, no owner, d as default), so a write that
  // got through would show in the reads at the end.
  const ca::PropertyWrite writes[] = {ca::write::BufferFrameSize{128}, ca::write::HogMode{1234},
                                      ca::write::DefaultOutput{other}};
  for (const auto& w : writes) {
    auto r = hal->set_property(d, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ca::HalErrorKind::WriteRefused);
    EXPECT_EQ(r.error().message(),
              "the core never writes a device property (buffer size, hog mode, default output; "
              "the nominal rate only in an output switch)");
  }
  // The refusal happens before the library is involved: not one set call was counted, so the error
  // cannot have come from the HAL.
  EXPECT_EQ(qor_vhal_calls("AudioObjectSetPropertyData"), 0u);
  EXPECT_EQ(hal->buffer_frame_size(d).value(), 512u);
  EXPECT_EQ(hal->hog_mode_owner(d).value(), -1);
  // d is the default because it was the first device with outputs to be added.
  EXPECT_EQ(hal->default_output_device().value(), d);
}

}  // namespace
