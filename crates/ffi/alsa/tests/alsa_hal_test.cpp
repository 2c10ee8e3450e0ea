// The ALSA library through the device interface: listing, descriptions,
// sample-exact playback into a captured file, refusals, underruns, devices
// that go, and pacing on a PCM that never fills.

#include "alsa_fixture.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

using namespace alsa_test;

namespace {

// Takes four characters and the terminator, so a code of the wrong length does not compile.
constexpr std::uint32_t fourcc(const char (&s)[5]) { return ca::fourcc(s); }

// The test tone: a 440 Hz sine at half scale, channel c offset by c / 100.
float tone(std::uint64_t frame, std::uint32_t channel) {
  // The peak is 0.5 plus 0.01 on channel 1, so the tone never reaches full scale, and the offset
  // tells the two channels apart.
  return float(0.5 * std::sin(2.0 * M_PI * 440.0 * double(frame) / 48000.0)) + float(channel) / 100.0f;
}

// Plays the tone and counts the frames it rendered.
class ToneProc final : public ca::IoProc {
 public:
  void io(const ca::Output& out) noexcept override {
    auto b = out.buffer(0);
    // A cycle without an output buffer is not counted, so frames() stands for rendered frames
    // alone.
    if (!b || b->samples.empty()) return;
    std::uint32_t frames = out.frames();
    // The count is also the position in the tone, so the sine runs on without a break from one
    // cycle to the next and the file can be checked by frame number.
    std::uint64_t at = frames_.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < frames; ++i)
      for (std::uint32_t c = 0; c < b->channels; ++c) b->samples[i * b->channels + c] = tone(at + i, c);
    // Published after the samples are written, so a reader of frames() never counts a frame still
    // being rendered.
    frames_.store(at + frames, std::memory_order_release);
  }
  std::uint64_t frames() const { return frames_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> frames_{0};
};

// Runs done on the test thread every 2 ms, and once more after the deadline, so a change during
// the last sleep is not missed.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// A file that cannot be opened gives an empty vector, which the caller's size check then reports.
std::vector<unsigned char> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Builds the expected text through HalError itself, so the tests pin the function name and the
// code, not the wording of the message.
std::string status_text(const char* function, const char (&code)[5]) {
  return ca::HalError::status_of(function, std::int32_t(fourcc(code))).message();
}

TEST_F(AlsaHalTest, ListsHintedPcmsAndTheDefaultUnderStableIds) {
  auto first = hal->devices();
  ASSERT_TRUE(first) << first.error().message();
  std::vector<std::string> uids;
  // A device whose uid cannot be read goes in as "?", so it fails no lookup by itself.
  for (ca::ObjectId id : *first) uids.push_back(hal->uid(id).value_or("?"));
  // Checks for presence only: the configuration hints further PCMs, such as the capture sources,
  // which are not named here.
  for (const char* want : {"default", "sink", "tap_float", "tap_s32", "mulaw", "absent_card"})
    EXPECT_NE(std::find(uids.begin(), uids.end(), want), uids.end()) << want;
  // A PCM without a hint is an internal layer, not a device.
  EXPECT_EQ(std::find(uids.begin(), uids.end(), "lin16"), uids.end());
  // Compares whole vectors, so the order has to stay the same as well as the ids.
  EXPECT_EQ(hal->devices().value(), *first) << "ids are kept between reads";

  ca::ObjectId tap = device("tap_float");
  // The hint's description has a line break after the name, and the device name shows it as a
  // comma and a space.
  EXPECT_EQ(hal->name(tap).value(), "Tap tap_float, over sink");
  // The default PCM is written without a hint, so it has no description and goes by its own name.
  EXPECT_EQ(hal->name(device("default")).value(), "default");
  EXPECT_EQ(hal->transport_type(tap).value(), fourcc("virt"));
  EXPECT_EQ(hal->default_output_device().value(), device("default"));
}

TEST_F(AlsaHalTest, DescribesWhatEachPcmTakes) {
  ca::ObjectId tap = device("tap_float");
  EXPECT_EQ(hal->nominal_sample_rate(tap).value(), 48000.0);
  EXPECT_EQ(hal->available_nominal_sample_rates(tap).value(),
            (std::vector<ca::RateRange>{{1.0, 4294967295.0}}));
  EXPECT_EQ(hal->buffer_frame_size(tap).value(), 512u);
  EXPECT_EQ(hal->output_layout(tap).value(), std::vector<std::uint32_t>{2});
  EXPECT_EQ(hal->output_latency(tap).value(), (ca::OutputLatency{1024, 0, 0}));
  EXPECT_EQ(hal->hog_mode_owner(tap).value(), -1);
  EXPECT_TRUE(hal->is_alive(tap).value());
  EXPECT_FALSE(hal->running_somewhere(tap).value());
  EXPECT_EQ(hal->output_data_source(tap).value(), std::nullopt);
  EXPECT_EQ(hal->output_channel_name(tap, 1).value(), "") << "the null plugin names no channel";

  const ca::StreamFormat float_stereo{48000.0, ca::FORMAT_LINEAR_PCM,
                                      ca::FORMAT_FLAG_FLOAT | ca::FORMAT_FLAG_PACKED, 8, 2, 32};
  struct Case {
    const char* uid;
    ca::StreamFormat format;
  };
  const Case cases[] = {
      {"tap_float", float_stereo},
      // Integer-only: the procs still see float, the library converts.
      {"tap_s32", float_stereo},
      // A code the library cannot write is described as it is.
      {"mulaw", {48000.0, fourcc("ncod"), 4u | ca::FORMAT_FLAG_PACKED, 2, 2, 8}},
  };
  // The list must hold exactly one format, so an extra entry for the device's own integer format
  // would fail.
  for (const Case& c : cases) {
    auto f = hal->output_formats(device(c.uid));
    ASSERT_TRUE(f) << c.uid << ": " << f.error().message();
    EXPECT_EQ(*f, std::vector<ca::StreamFormat>{c.format}) << c.uid;
  }

  // A PCM that cannot open is listed, alive, and answers the reason when asked
  // for what only opening tells.
  ca::ObjectId absent = device("absent_card");
  EXPECT_TRUE(hal->is_alive(absent).value());
  auto rate = hal->nominal_sample_rate(absent);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().message(), status_text("AudioObjectGetPropertyData", "!dev"));
}

TEST_F(AlsaHalTest, PlaysSampleExactIntoTheCapturedFile) {
  struct Case {
    const char* uid;
    std::size_t sample_bytes;
    // The bytes the device must get for one float sample.
    void (*expect)(float, unsigned char*);
  };
  const Case cases[] = {
      {"tap_float", 4, [](float x, unsigned char* out) { std::memcpy(out, &x, 4); }},
      {"tap_s32", 4,
       [](float x, unsigned char* out) {
         // Clamped first, because a value above 1.0 would scale past the 32-bit range and the cast
         // would be undefined.
         double d = std::max(-1.0, std::min(1.0, double(x)));
         // Scaled in double and rounded to the nearest, ties to even: 0.5 gives 1073741823.5 and
         // so 1073741824. A float product could not hold these digits.
         auto v = std::int32_t(std::nearbyint(d * 2147483647.0));
         std::memcpy(out, &v, 4);
       }},
  };
  for (const Case& c : cases) {
    // The size is compared exactly below, so bytes from before this run must not be in the file.
    fs::remove(capture_file(c.uid));
    ca::ObjectId dev = device(c.uid);
    auto proc = std::make_shared<ToneProc>();
    auto id = hal->create_io_proc(dev, proc);
    ASSERT_TRUE(id) << id.error().message();
    auto started = hal->start(dev, *id);
    ASSERT_TRUE(started) << c.uid << ": " << started.error().message();
    EXPECT_TRUE(hal->running_somewhere(dev).value());
    // A quarter of a second, 12000 frames; in whole periods of 512 the count reaches at least
    // 12288.
    ASSERT_TRUE(eventually([&] { return proc->frames() >= 48000 / 4; })) << c.uid;
    ASSERT_TRUE(hal->stop(dev, *id));
    ASSERT_TRUE(hal->destroy_io_proc(dev, *id));
    EXPECT_FALSE(hal->running_somewhere(dev).value());

    // Read after the proc is stopped and destroyed, so that the count and the file describe the
    // same finished run.
    const std::uint64_t frames = proc->frames();
    EXPECT_EQ(frames % 512, 0u) << "whole periods only";
    auto bytes = read_file(capture_file(c.uid));
    // For 12288 frames of two 4-byte samples this is 98304 bytes. It is an ASSERT because the loop
    // below indexes the buffer by frame and must not run past its end.
    ASSERT_EQ(bytes.size(), frames * 2 * c.sample_bytes) << c.uid << ": every frame played is captured";
    unsigned char want[4];
    for (std::uint64_t f = 0; f < frames; ++f)
      for (std::uint32_t ch = 0; ch < 2; ++ch) {
        c.expect(tone(f, ch), want);
        // Ends the test at the first difference; an EXPECT could print a line for each of the many
        // thousand samples.
        ASSERT_EQ(std::memcmp(bytes.data() + (f * 2 + ch) * c.sample_bytes, want, c.sample_bytes), 0)
            << c.uid << " frame " << f << " channel " << ch;
      }
  }
}

TEST_F(AlsaHalTest, RefusalsComeBackAsTheInterfaceExpects) {
  Raw lib = raw();
  struct Case {
    const char* what;
    std::string got, want;
  };
  // Gives back the text of whichever step failed, creating or starting. A start that works returns
  // "started", which matches no expected message and so shows up as a failed case.
  auto start_error = [&](const char* uid) {
    ca::ObjectId dev = device(uid);
    auto id = hal->create_io_proc(dev, std::make_shared<ToneProc>());
    if (!id) return id.error().message();
    auto r = hal->start(dev, *id);
    // The text is copied out before the proc is destroyed, which happens whether or not it
    // started.
    std::string text = r ? "started" : r.error().message();
    (void)hal->destroy_io_proc(dev, *id);
    return text;
  };
  // Goes straight to the library, past the binding, which turns down a buffer size write with an
  // answer of its own.
  auto raw_set = [&](ca::ObjectId obj, std::uint32_t selector, const void* data, std::uint32_t size) {
    qor_ca_address a{selector, ca::prop::SCOPE_GLOBAL, 0};
    return lib.set(obj, &a, 0, nullptr, size, data);
  };
  ca::ObjectId tap = device("tap_float");
  // The raw call takes a pointer to the value, so each one needs a variable; the size of 4 passed
  // below is that of a uint32_t.
  std::uint32_t eight = 8, ok_frames = 256, dev_id = tap;
  // The entries of a braced list are evaluated in order, so the writes run from top to bottom and
  // have already happened when the loop compares their answers.
  const Case cases[] = {
      {"a PCM that cannot open", start_error("absent_card"), status_text("AudioDeviceStart", "!dev")},
      {"a PCM taking no format of ours", start_error("mulaw"), status_text("AudioDeviceStart", "!dat")},
      {"a rate the PCM does not take (not a whole number)",
       [&] {
         // 44100.5 is refused for its fraction alone: the plain 44100 is accepted further down.
         auto r = hal->set_property(tap, ca::write::NominalSampleRate{44100.5});
         return r ? std::string("set") : r.error().message();
       }(),
       status_text("AudioObjectSetPropertyData", "!dat")},
      {"a buffer size through the binding",
       hal->set_property(tap, ca::write::BufferFrameSize{256}).error().message(),
       ca::HalError::write_refused().message()},
      {"a buffer size below the offered range", std::to_string(raw_set(tap, fourcc("fsiz"), &eight, 4)),
       std::to_string(std::int32_t(fourcc("nope")))},
      {"a buffer size in range", std::to_string(raw_set(tap, fourcc("fsiz"), &ok_frames, 4)), "0"},
      {"the system default", std::to_string(raw_set(ca::SYSTEM_OBJECT, fourcc("dOut"), &dev_id, 4)),
       std::to_string(std::int32_t(fourcc("nope")))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // 256 was asked for twice, and the binding refused it, so the size in force comes from the raw
  // write.
  EXPECT_EQ(hal->buffer_frame_size(tap).value(), 256u);
  EXPECT_TRUE(hal->set_property(tap, ca::write::NominalSampleRate{44100.0}));
  EXPECT_EQ(hal->nominal_sample_rate(tap).value(), 44100.0);
  // The stream format has to follow the new rate, not keep the 48000 it had.
  EXPECT_EQ(hal->output_formats(tap).value().at(0).sample_rate, 44100.0);
}

TEST_F(AlsaHalTest, AnUnderrunIsAnOverloadAndPlayGoesOn) {
  Raw lib = raw();
  ca::ObjectId dev = device("tap_float");
  auto overloads = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Added before the start, so an overload in the first cycles would be counted too and break the
  // exact count below.
  auto listener = hal->add_overload_listener(dev, overloads);
  ASSERT_TRUE(listener) << listener.error().message();
  auto proc = std::make_shared<ToneProc>();
  auto id = hal->create_io_proc(dev, proc);
  ASSERT_TRUE(hal->start(dev, *id));
  ASSERT_TRUE(eventually([&] { return proc->frames() >= 2048; }));
  // -EPIPE is how ALSA reports an underrun to a writer.
  ASSERT_EQ(lib.inject(dev, -EPIPE), 0);
  ASSERT_TRUE(eventually([&] { return overloads->load() == 1; }));
  // Taken after the overload was seen, so the next 2048 frames, four periods, are rendered after
  // the error.
  std::uint64_t at = proc->frames();
  EXPECT_TRUE(eventually([&] { return proc->frames() >= at + 2048; })) << "the stream plays on";
  EXPECT_TRUE(hal->is_alive(dev).value());
  ASSERT_TRUE(hal->stop(dev, *id));
  ASSERT_TRUE(hal->destroy_io_proc(dev, *id));
  ASSERT_TRUE(hal->remove_overload_listener(dev, *listener));
  // Looked at once more at the end: neither the recovery nor the stop may have raised a second
  // overload.
  EXPECT_EQ(overloads->load(), 1u);
}

// Counts notifications naming one selector.
struct Seen {
  std::uint32_t selector;
  // Atomic because the test thread polls it while notifications may arrive on another thread.
  std::atomic<int> count{0};
};
// The client pointer is a Seen on the test's stack, so the tests remove the listener before it
// goes out of scope.
qor_ca_status count_seen(qor_ca_object, std::uint32_t n, const qor_ca_address* a, void* client) {
  auto* s = static_cast<Seen*>(client);
  // One call can carry several addresses, so matching addresses are counted, not calls.
  for (std::uint32_t i = 0; i < n; ++i)
    if (a[i].selector == s->selector) s->count.fetch_add(1);
  return 0;
}

TEST_F(AlsaHalTest, ADeviceThatGoesWhilePlayingIsNotAliveAndRefusesToStart) {
  Raw lib = raw();
  ca::ObjectId dev = device("tap_vanish");
  Seen livn{fourcc("livn")};
  qor_ca_address a{fourcc("livn"), ca::prop::SCOPE_GLOBAL, 0};
  ASSERT_EQ(lib.add_listener(dev, &a, count_seen, &livn), 0);
  auto proc = std::make_shared<ToneProc>();
  auto id = hal->create_io_proc(dev, proc);
  ASSERT_TRUE(hal->start(dev, *id));
  ASSERT_TRUE(eventually([&] { return proc->frames() >= 1024; }));
  // -ENODEV is the error a device gives once it is gone.
  ASSERT_EQ(lib.inject(dev, -ENODEV), 0);
  // Waits for the notice itself, so the is_alive check that follows also shows that the state had
  // changed by the time listeners were told.
  ASSERT_TRUE(eventually([&] { return livn.count.load() == 1; }));
  EXPECT_FALSE(hal->is_alive(dev).value());
  std::uint64_t at = proc->frames();
  // 50 ms hold more than four periods of 512 frames at 48000, enough for a proc still being called
  // to raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(proc->frames(), at) << "a gone device calls no IO proc";
  // The configuration still defines tap_vanish, so the error alone takes it off the list.
  auto ids = hal->devices().value();
  EXPECT_EQ(std::find(ids.begin(), ids.end(), dev), ids.end());

  // Stopping and destroying still work on the gone device; starting is what it refuses.
  ASSERT_TRUE(hal->stop(dev, *id));
  auto again = hal->start(dev, *id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), status_text("AudioDeviceStart", "!dev"));
  ASSERT_TRUE(hal->destroy_io_proc(dev, *id));
  // Removed with the same address, function and client it was added with.
  EXPECT_EQ(lib.remove_listener(dev, &a, count_seen, &livn), 0);
}

TEST_F(AlsaHalTest, ADeviceThatLeavesTheListIsReportedWithoutBeingAsked) {
  Raw lib = raw();
  ca::ObjectId dev = device("tap_leaving");
  ASSERT_NE(dev, 0u);
  Seen livn{fourcc("livn")}, list{fourcc("dev#")};
  qor_ca_address a_livn{fourcc("livn"), ca::prop::SCOPE_GLOBAL, 0};
  qor_ca_address a_list{fourcc("dev#"), ca::prop::SCOPE_GLOBAL, 0};
  ASSERT_EQ(lib.add_listener(dev, &a_livn, count_seen, &livn), 0);
  ASSERT_EQ(lib.add_listener(ca::SYSTEM_OBJECT, &a_list, count_seen, &list), 0);
  // From here until both notices arrive the test reads its own counters and makes no call into the
  // library, so the change must be found without a query. The default limit of 5 seconds leaves
  // room for several looks.
  write_config("tap_leaving");
  // The library looks at the list once a second while anyone listens.
  EXPECT_TRUE(eventually([&] { return livn.count.load() == 1 && list.count.load() >= 1; }));
  EXPECT_FALSE(hal->is_alive(dev).value());
  EXPECT_EQ(device("tap_leaving"), 0u);
  EXPECT_EQ(lib.remove_listener(dev, &a_livn, count_seen, &livn), 0);
  EXPECT_EQ(lib.remove_listener(ca::SYSTEM_OBJECT, &a_list, count_seen, &list), 0);

  // Back in the configuration: the same device, alive again.
  write_config();
  // The uid leads back to the earlier id, so a client that kept the id can go on using it.
  EXPECT_EQ(device("tap_leaving"), dev);
  EXPECT_TRUE(hal->is_alive(dev).value());
}

TEST_F(AlsaHalTest, ARateWrittenWhilePlayingReopensThePcmAndIsAnnounced) {
  Raw lib = raw();
  ca::ObjectId dev = device("tap_float");
  Seen rate{fourcc("nsrt")}, running{fourcc("gone")};
  qor_ca_address a_rate{fourcc("nsrt"), ca::prop::SCOPE_GLOBAL, 0};
  qor_ca_address a_running{fourcc("gone"), ca::prop::SCOPE_GLOBAL, 0};
  ASSERT_EQ(lib.add_listener(dev, &a_rate, count_seen, &rate), 0);
  ASSERT_EQ(lib.add_listener(dev, &a_running, count_seen, &running), 0);
  auto proc = std::make_shared<ToneProc>();
  auto id = hal->create_io_proc(dev, proc);
  ASSERT_TRUE(hal->start(dev, *id));
  ASSERT_TRUE(eventually([&] { return proc->frames() >= 1024; }));
  // A real change from 48000, made while the proc runs.
  ASSERT_TRUE(hal->set_property(dev, ca::write::NominalSampleRate{96000.0}));
  // Writing the rate it already has announces nothing.
  ASSERT_TRUE(hal->set_property(dev, ca::write::NominalSampleRate{96000.0}));
  // Taken after both writes, so the 2048 further frames are rendered at the new rate.
  std::uint64_t at = proc->frames();
  EXPECT_TRUE(eventually([&] { return proc->frames() >= at + 2048; })) << "still playing";
  EXPECT_TRUE(hal->running_somewhere(dev).value());
  EXPECT_EQ(hal->output_formats(dev).value().at(0).sample_rate, 96000.0);
  ASSERT_TRUE(hal->stop(dev, *id));
  ASSERT_TRUE(hal->destroy_io_proc(dev, *id));
  // Polled, as notices may come later than the calls that cause them. Two writes of 96000 must
  // give one nsrt, and the two gone notices leave room for the start and the stop, not for the
  // reopening in between.
  EXPECT_TRUE(eventually([&] { return rate.count.load() == 1 && running.count.load() == 2; }))
      << "nsrt " << rate.count.load() << ", gone " << running.count.load();
  EXPECT_EQ(lib.remove_listener(dev, &a_rate, count_seen, &rate), 0);
  EXPECT_EQ(lib.remove_listener(dev, &a_running, count_seen, &running), 0);
}

TEST_F(AlsaHalTest, APcmThatNeverFillsPlaysInRealTime) {
  ca::ObjectId dev = device("sink");
  auto proc = std::make_shared<ToneProc>();
  auto id = hal->create_io_proc(dev, proc);
  // Taken before the start, so the measured time is never shorter than the time played, and the
  // upper bound below stays fair.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(hal->start(dev, *id));
  // It plays: how soon a loaded machine lets the IO thread reach a quarter
  // of 0.3 s of audio is the scheduler's, so the time bounds the wait only.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A quarter of 0.3 s is 3600 frames, reached with the eighth period at 4096.
  EXPECT_TRUE(eventually([&] { return double(proc->frames()) >= 0.25 * 0.3 * 48000.0; }, std::chrono::seconds(30)));
  // Read before the clock: never ahead of it by more than one period.
  std::uint64_t frames = proc->frames();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(hal->stop(dev, *id));
  ASSERT_TRUE(hal->destroy_io_proc(dev, *id));
  // One period is allowed on top because it is rendered ahead of its time: after 0.3 s at most
  // 14400 + 512 = 14912 frames. A PCM that takes data without pacing would run far past this.
  EXPECT_LE(double(frames), elapsed * 48000.0 + 512.0);
}

TEST_F(AlsaHalTest, TheIoThreadHasAnAlternateSignalStack) {
  // A stack overflow in the realtime block must still reach the crash handler.
  struct Probe final : ca::IoProc {
    // -1 until the question is answered, then 0 or 1. If sigaltstack fails it stays -1, and the
    // wait below runs out.
    std::atomic<int> has{-1};
    void io(const ca::Output&) noexcept override {
      stack_t cur{};
      // A null first argument asks without changing anything. The alternate stack belongs to a
      // thread, so the question has to be put from inside io().
      if (has.load() < 0 && ::sigaltstack(nullptr, &cur) == 0)
        has.store((cur.ss_flags & SS_DISABLE) == 0 ? 1 : 0);
    }
  };
  auto proc = std::make_shared<Probe>();
  ca::ObjectId dev = device("sink");
  auto id = hal->create_io_proc(dev, proc);
  ASSERT_TRUE(hal->start(dev, *id));
  ASSERT_TRUE(eventually([&] { return proc->has.load() >= 0; }));
  EXPECT_EQ(proc->has.load(), 1);
  ASSERT_TRUE(hal->stop(dev, *id));
  ASSERT_TRUE(hal->destroy_io_proc(dev, *id));
}

TEST_F(AlsaHalTest, IoProcCallsFromInsideAnIoProcAreRefused) {
  // An IO proc that tries to stop itself.
  struct SelfStop final : ca::IoProc {
    qor_ca_AudioDeviceStop stop = nullptr;
    // Starts at 0, the status for success, so the comparison with "nope" fails unless the refusal
    // was really stored.
    std::atomic<std::int32_t> answer{0};
    std::atomic<bool> done{false};
    void io(const ca::Output&) noexcept override {
      // One attempt is enough; later cycles return at once while the test thread stops the proc.
      if (done.load()) return;
      answer.store(stop(2, nullptr));
      // Set after the answer, so a test that sees done reads the finished result.
      done.store(true);
    }
  };
  void* h = ::dlopen(QOR_ALSA_HAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  auto proc = std::make_shared<SelfStop>();
  // Has to be filled in before the start, as the first cycle already calls through it.
  proc->stop = reinterpret_cast<qor_ca_AudioDeviceStop>(::dlsym(h, "AudioDeviceStop"));
  ca::ObjectId dev = device("tap_float");
  auto id = hal->create_io_proc(dev, proc);
  ASSERT_TRUE(hal->start(dev, *id));
  ASSERT_TRUE(eventually([&] { return proc->done.load(); }));
  EXPECT_EQ(proc->answer.load(), std::int32_t(fourcc("nope")));
  // The same kind of call succeeds from the test thread, so the refusal did not leave the device
  // stuck.
  ASSERT_TRUE(hal->stop(dev, *id));
  ASSERT_TRUE(hal->destroy_io_proc(dev, *id));
}

}  // namespace
