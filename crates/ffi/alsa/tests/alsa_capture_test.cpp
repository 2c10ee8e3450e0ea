// Capture through the ALSA library and the input side of the device
// interface: sample-exact input from the file plugin's infile in each device
// format, a capture-only device, a duplex device that opens its microphone
// only for a proc that asks, overruns, a capture device that goes, and an IO
// path that never allocates.

#include "alsa_fixture.hpp"

#include "qor_ffi/alloc_guard.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

using namespace alsa_test;
namespace ag = qor_ffi::alloc_guard;

namespace {

// The parameter is an array of five characters, four plus the terminator, so a literal of another
// length does not compile.
constexpr std::uint32_t code_of(const char (&s)[5]) { return ca::fourcc(s); }
// Sizes both the infile and the Recorder's storage, so index i means the same sample in both.
constexpr std::size_t kMaxFrames = 48000;  // one second of the infile

// Polls from the test thread while the IO thread runs, so whatever done reads of a proc has to be
// atomic.
template <class F>
bool soon(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// A file that was never created counts as empty, which lets a test compare sizes without asking
// first whether the PCM was ever opened.
std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  // On failure file_size returns the largest uintmax_t, which would pass the tests'
  // greater-than-zero checks.
  return ec ? 0 : n;
}

// Keeps the first kMaxFrames stereo frames it is given and each cycle's
// shape, in arrays made before the first cycle; the first `guarded` cycles
// run inside a realtime scope that spans them, so every allocation the IO
// thread makes in between is counted.
class Recorder final : public ca::InputIoProc {
 public:
  // Interleaved stereo, so 48000 frames take 96000 floats. They are allocated here so that io()
  // has nothing to grow.
  explicit Recorder(int guarded = 0) : samples_(kMaxFrames * 2, 0.0f), guarded_(guarded) {}

  void io(const ca::TimeStamp& time, const ca::Input& in) noexcept override {
    // Relaxed is enough here and for frames_ below: io() is their sole writer, and it reads back
    // its own values.
    const int n = cycles_.load(std::memory_order_relaxed);
    if (n == 0 && guarded_ > 0) {
      // The counter belongs to the calling thread, so the baseline has to be read here on the IO
      // thread. The scope is built in member storage because it must outlive this call, up to the
      // last guarded cycle.
      allocs_at_ = ag::thread_rt_allocations();
      ::new (scope_) ag::RealtimeScope(ag::RealtimeScope::enter());
    }
    auto b = in.buffer(0);
    const std::uint64_t at = frames_.load(std::memory_order_relaxed);
    // A wrong shape sets a flag that stays set, and adds no frames, so a test waiting on frames()
    // does not take such a cycle for input.
    if (in.buffer_count() != 1 || !b || b->channels != 2) {
      bad_shape_.store(true);
    } else {
      // The expected time starts at 0, so a first cycle at another time counts as a jump too.
      if (time.sample_time != double(expected_time_)) time_jumps_.fetch_add(1);
      // Follows the time just seen, not the old expectation, so one gap counts once. After 512
      // frames at 0 the next time should be 512; if it is 1024, that is one jump, and the cycle
      // after it is expected at 1536.
      expected_time_ = std::uint64_t(time.sample_time) + b->frames;
      // Frames past the storage are dropped but still counted below, so frames() can exceed what
      // is held.
      for (std::uint32_t i = 0; i < b->frames && at + i < kMaxFrames; ++i) {
        samples_[(at + i) * 2] = b->samples[i * 2];
        samples_[(at + i) * 2 + 1] = b->samples[i * 2 + 1];
      }
      last_frames_.store(b->frames);
      // Stored after the samples, with release: a thread that reads this count through frames()
      // also sees the samples it covers.
      frames_.store(at + b->frames, std::memory_order_release);
    }
    // n counts from 0, so with 24 guarded cycles the scope opens at n = 0 and closes at n = 23.
    if (guarded_ > 0 && n + 1 == guarded_) {
      allocs_.store(ag::thread_rt_allocations() - allocs_at_);
      // The object was made by placement new in an earlier call, so its destructor has to be run
      // by hand, on the same thread that entered the scope.
      std::launder(reinterpret_cast<ag::RealtimeScope*>(scope_))->~RealtimeScope();
      // Comes after the count is stored and the scope has ended, so a test that sees it can read
      // guarded_allocations() and stop the proc.
      guard_done_.store(true, std::memory_order_release);
    }
    cycles_.store(n + 1, std::memory_order_release);
  }

  std::uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
  int cycles() const { return cycles_.load(std::memory_order_acquire); }
  // A plain read without a lock: i is frame * 2 + channel, and has to lie below both frames() * 2
  // and the size of the storage.
  float sample(std::size_t i) const { return samples_[i]; }
  bool bad_shape() const { return bad_shape_.load(); }
  int time_jumps() const { return time_jumps_.load(); }
  std::uint32_t last_frames() const { return last_frames_.load(); }
  bool guard_done() const { return guard_done_.load(std::memory_order_acquire); }
  std::uint64_t guarded_allocations() const { return allocs_.load(); }

 private:
  std::vector<float> samples_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<int> cycles_{0};
  std::atomic<bool> bad_shape_{false};
  std::atomic<int> time_jumps_{0};
  std::atomic<std::uint32_t> last_frames_{0};
  // Not atomic, because io() alone touches it.
  std::uint64_t expected_time_ = 0;
  int guarded_;
  // Raw storage for the scope that one cycle opens and a later one closes.
  alignas(ag::RealtimeScope) unsigned char scope_[sizeof(ag::RealtimeScope)];
  std::uint64_t allocs_at_ = 0;
  std::atomic<std::uint64_t> allocs_{0};
  std::atomic<bool> guard_done_{false};
};

// The infile's samples in one format, and the float each must arrive as.
struct Format {
  const char* name;
  std::size_t bytes;
  // Writes `bytes` bytes for interleaved sample i. Like want, it depends on i alone, so the
  // expected input is computed again at the check and need not be kept.
  void (*put)(std::size_t i, unsigned char* out);
  float (*want)(std::size_t i);
};

// A tone with a step per channel, and values past full scale that float
// input keeps as they are.
float float_value(std::size_t i) {
  // 997 is odd, so these samples fall on both channels in turn: 5 is on the right, 1002 on the
  // left.
  if (i % 997 == 5) return 1.5f;
  // i / 2 is the frame and i % 2 the channel. The right channel lies 0.01 higher, so swapped
  // channels would not compare equal.
  return float(0.5 * std::sin(2.0 * M_PI * 440.0 * double(i / 2) / 48000.0)) + float(i % 2) / 100.0f;
}
// Every 16-bit value is met, the extremes among them.
std::int16_t s16_value(std::size_t i) { return std::int16_t(std::uint16_t(i * 40503u)); }
std::int32_t s32_value(std::size_t i) {
  // The two extremes are planted early because the sequence below is not sure to meet them, and a
  // short capture must still contain them.
  if (i == 3) return std::numeric_limits<std::int32_t>::min();
  if (i == 4) return std::numeric_limits<std::int32_t>::max();
  // The product wraps and its low 32 bits are kept, which spreads the values over the whole range.
  return std::int32_t(std::uint32_t(i * 2654435761u));
}

const Format kFloat{"FLOAT_LE", 4, [](std::size_t i, unsigned char* out) {
                      float v = float_value(i);
                      std::memcpy(out, &v, 4);
                    },
                    float_value};
// Divided in double and rounded to float once. The largest value arrives as 1.0, and the smallest,
// a hair below -1 in double, rounds to -1.0.
const Format kS32{"S32_LE", 4, [](std::size_t i, unsigned char* out) {
                    std::int32_t v = s32_value(i);
                    std::memcpy(out, &v, 4);
                  },
                  [](std::size_t i) { return float(double(s32_value(i)) / 2147483647.0); }};
// The scale is 32767, so 32767 arrives as 1.0 and -32768 as about -1.00003, which must not be
// clamped.
const Format kS16{"S16_LE", 2, [](std::size_t i, unsigned char* out) {
                    // The multiplier is odd, so 65536 consecutive indexes give 65536 different
                    // values, and the infile's 96000 samples cover them.
                    std::int16_t v = s16_value(i);
                    std::memcpy(out, &v, 2);
                  },
                  [](std::size_t i) { return float(double(s16_value(i)) / 32767.0); }};

void write_input(const std::string& pcm, const Format& f) {
  std::vector<unsigned char> bytes(kMaxFrames * 2 * f.bytes);
  for (std::size_t i = 0; i < kMaxFrames * 2; ++i) f.put(i, bytes.data() + i * f.bytes);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before a device starts to read it.
  std::ofstream(input_file(pcm), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Each captured sample is the infile's, converted; `frames` of them from the first.
::testing::AssertionResult sample_exact(const Recorder& r, const Format& f, std::uint64_t frames) {
  // Stops at the end of the storage, since the Recorder counts frames beyond it. With zero frames
  // nothing is compared and the result is success, so the tests first wait for a number of frames.
  for (std::size_t i = 0; i < frames * 2 && i < kMaxFrames * 2; ++i) {
    float want = f.want(i), got = r.sample(i);
    // Compares bits, not values: 0.0 and -0.0 differ here, and a NaN cannot slip through.
    if (std::memcmp(&want, &got, 4) != 0)
      return ::testing::AssertionFailure() << f.name << " sample " << i << ": " << got << ", want " << want;
  }
  return ::testing::AssertionSuccess();
}

// Plays silence and counts its cycles.
class Counter final : public ca::IoProc {
 public:
  void io(const ca::Output& out) noexcept override {
    if (out.frames() > 0) played_.fetch_add(out.frames());
  }
  std::uint64_t played() const { return played_.load(); }

 private:
  std::atomic<std::uint64_t> played_{0};
};

class AlsaCaptureTest : public AlsaHalTest {
 protected:
  // The same object as hal, seen through the input interface.
  ca::InputHal& in() { return *hal; }
};

TEST_F(AlsaCaptureTest, InputArrivesSampleExactInEachDeviceFormat) {
  Raw lib = raw();
  struct Case {
    const char* uid;
    const Format& format;
    const char* forced;  // the format the test makes the device run in, or none
  };
  const Case cases[] = {
      {"src_float", kFloat, nullptr},
      // The linear plugin takes integers only: the library reads S32.
      {"src_s32", kS32, nullptr},
      {"src_s16", kS16, "S16_LE"},
  };
  for (const Case& c : cases) {
    write_input(c.uid, c.format);
    ca::ObjectId dev = device(c.uid);
    ASSERT_NE(dev, 0u) << c.uid;
    // src_s16 sits directly on the null sink, with no linear plugin to narrow it, so the test has
    // to choose 16 bits before the proc starts.
    if (c.forced != nullptr) {
      ASSERT_EQ(lib.force_format(dev, c.forced), 0) << c.uid;
    }
    EXPECT_EQ(in().input_stream_channels(dev).value(), std::vector<std::uint32_t>{2}) << c.uid;
    // Two channels of 32 bits make 8 bytes a frame. The same format is expected in the integer
    // cases, as the proc is handed float there too.
    const ca::StreamFormat float_stereo{48000.0, ca::FORMAT_LINEAR_PCM,
                                        ca::FORMAT_FLAG_FLOAT | ca::FORMAT_FLAG_PACKED, 8, 2, 32};
    EXPECT_EQ(in().input_formats(dev).value(), std::vector<ca::StreamFormat>{float_stereo}) << c.uid;
    EXPECT_EQ(in().input_latency(dev).value(), (ca::InputLatency{0, 0, 0})) << c.uid;

    auto rec = std::make_shared<Recorder>();
    auto id = in().create_input_io_proc(dev, rec);
    ASSERT_TRUE(id) << c.uid << ": " << id.error().message();
    auto started = in().start(dev, *id);
    ASSERT_TRUE(started) << c.uid << ": " << started.error().message();
    // 12000 frames are not a whole number of 512-frame periods, so at least 24 cycles or 12288
    // frames are recorded, well within the storage.
    ASSERT_TRUE(soon([&] { return rec->frames() >= 48000 / 4; })) << c.uid;
    ASSERT_TRUE(in().stop(dev, *id));
    ASSERT_TRUE(in().destroy_input_io_proc(dev, *id));
    EXPECT_FALSE(rec->bad_shape()) << c.uid << ": one interleaved stereo buffer a cycle";
    EXPECT_EQ(rec->last_frames(), 512u) << c.uid << ": a period a cycle";
    EXPECT_EQ(rec->time_jumps(), 0) << c.uid << ": sample times follow each other";
    EXPECT_TRUE(sample_exact(*rec, c.format, rec->frames())) << c.uid;
  }
}

TEST_F(AlsaCaptureTest, ACaptureOnlyDeviceIsDescribedAndStarts) {
  // mic is an asym PCM whose capture side is src_mic, so the infile carries the inner name.
  write_input("src_mic", kFloat);
  ca::ObjectId mic = device("mic");
  ASSERT_NE(mic, 0u);
  EXPECT_EQ(hal->name(mic).value(), "Microphone");
  EXPECT_EQ(hal->output_layout(mic).value(), std::vector<std::uint32_t>{}) << "no playback side";
  EXPECT_EQ(hal->output_formats(mic).value(), std::vector<ca::StreamFormat>{});
  EXPECT_EQ(in().input_stream_channels(mic).value(), std::vector<std::uint32_t>{2});
  EXPECT_EQ(in().nominal_sample_rate(mic).value(), 48000.0);
  EXPECT_EQ(in().buffer_frame_size(mic).value(), 512u);
  EXPECT_NE(hal->default_output_device().value(), mic);
  EXPECT_EQ(in().default_input_device().value(), device("default")) << "the configuration's default captures too";

  auto rec = std::make_shared<Recorder>();
  auto id = in().create_input_io_proc(mic, rec);
  ASSERT_TRUE(id) << id.error().message();
  auto started = in().start(mic, *id);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(in().running_somewhere(mic).value());
  ASSERT_TRUE(soon([&] { return rec->frames() >= 4096; }));
  ASSERT_TRUE(in().stop(mic, *id));
  ASSERT_TRUE(in().destroy_input_io_proc(mic, *id));
  EXPECT_FALSE(in().running_somewhere(mic).value());
  EXPECT_TRUE(sample_exact(*rec, kFloat, rec->frames()));

  // An output proc on it runs too: it gets the input and no output buffer.
  struct Sees final : ca::IoProc {
    std::atomic<int> calls{0};
    // Starts at a value other than 0, so the zero checked below must have come from a cycle.
    std::atomic<std::uint32_t> frames{99};
    void io(const ca::Output& out) noexcept override {
      // Stored before calls goes up, so a test that sees the call also sees its frame count.
      frames.store(out.frames());
      calls.fetch_add(1);
    }
  };
  auto sees = std::make_shared<Sees>();
  auto out_id = hal->create_io_proc(mic, sees);
  ASSERT_TRUE(out_id);
  ASSERT_TRUE(hal->start(mic, *out_id));
  ASSERT_TRUE(soon([&] { return sees->calls.load() >= 2; }));
  EXPECT_EQ(sees->frames.load(), 0u);
  ASSERT_TRUE(hal->stop(mic, *out_id));
  ASSERT_TRUE(hal->destroy_io_proc(mic, *out_id));
}

TEST_F(AlsaCaptureTest, ADuplexDeviceOpensItsMicrophoneOnlyForAProcThatAsks) {
  write_input("duplex_in", kFloat);
  ca::ObjectId dev = device("duplex");
  ASSERT_NE(dev, 0u);
  EXPECT_EQ(hal->output_layout(dev).value(), std::vector<std::uint32_t>{2});
  EXPECT_EQ(in().input_stream_channels(dev).value(), std::vector<std::uint32_t>{2});
  // The file plugin copies what it reads into duplex_in's own file, so after this removal the size
  // of that file tells whether the microphone was read.
  fs::remove(capture_file("duplex_in"));
  fs::remove(capture_file("duplex_out"));

  auto player = std::make_shared<Counter>();
  auto out_id = hal->create_io_proc(dev, player);
  ASSERT_TRUE(out_id);
  ASSERT_TRUE(hal->start(dev, *out_id));
  ASSERT_TRUE(soon([&] { return player->played() >= 4096; }));
  EXPECT_EQ(size_or_zero(capture_file("duplex_in")), 0u) << "playing reads no input";

  auto rec = std::make_shared<Recorder>();
  auto in_id = in().create_input_io_proc(dev, rec);
  ASSERT_TRUE(in_id);
  ASSERT_TRUE(in().start(dev, *in_id));
  ASSERT_TRUE(soon([&] { return rec->frames() >= 4096; }));
  // Taken once input is arriving, so the 2048 further frames are played while both sides run.
  std::uint64_t played = player->played();
  EXPECT_TRUE(soon([&] { return player->played() >= played + 2048; })) << "output goes on beside the input";
  ASSERT_TRUE(in().stop(dev, *in_id));
  EXPECT_TRUE(sample_exact(*rec, kFloat, rec->frames()));
  EXPECT_GT(size_or_zero(capture_file("duplex_in")), 0u);

  // With the input proc stopped the microphone closes; output plays on.
  std::uintmax_t read_then = size_or_zero(capture_file("duplex_in"));
  // Eight more periods of output give a microphone left open the time to add to its file, which
  // would then differ from read_then.
  played = player->played();
  EXPECT_TRUE(soon([&] { return player->played() >= played + 4096; }));
  EXPECT_EQ(size_or_zero(capture_file("duplex_in")), read_then);
  ASSERT_TRUE(in().destroy_input_io_proc(dev, *in_id));
  ASSERT_TRUE(hal->stop(dev, *out_id));
  ASSERT_TRUE(hal->destroy_io_proc(dev, *out_id));
  EXPECT_GT(size_or_zero(capture_file("duplex_out")), 0u);
}

TEST_F(AlsaCaptureTest, AnOverrunIsAnOverloadAndACaptureDeviceThatGoesIsNotAlive) {
  Raw lib = raw();
  write_input("src_vanish", kFloat);
  ca::ObjectId dev = device("src_vanish");
  auto overloads = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto listener = in().add_overload_listener(dev, overloads);
  ASSERT_TRUE(listener);
  auto rec = std::make_shared<Recorder>();
  auto id = in().create_input_io_proc(dev, rec);
  ASSERT_TRUE(in().start(dev, *id));
  ASSERT_TRUE(soon([&] { return rec->frames() >= 2048; }));
  // -EPIPE is how ALSA reports an overrun to a reader.
  ASSERT_EQ(lib.inject_read(dev, -EPIPE), 0);
  ASSERT_TRUE(soon([&] { return overloads->load() == 1; }));
  std::uint64_t at = rec->frames();
  ASSERT_TRUE(soon([&] { return rec->frames() >= at + 2048; })) << "capture goes on";
  EXPECT_EQ(rec->time_jumps(), 1) << "the lost input shows as a jump of the sample time";
  EXPECT_TRUE(in().is_alive(dev).value());

  ASSERT_EQ(lib.inject_read(dev, -ENODEV), 0);
  ASSERT_TRUE(soon([&] { return !in().is_alive(dev).value(); }));
  // Counted once the device reports itself gone. A period lasts about 10.7 ms, so the 50 ms below
  // would show several more cycles if the proc were still called.
  int cycles = rec->cycles();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rec->cycles(), cycles) << "a gone device calls no IO proc";
  // The proc is still registered on the gone device: stop succeeds, and the second start fails for
  // the device's sake.
  ASSERT_TRUE(in().stop(dev, *id));
  auto again = in().start(dev, *id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            ca::HalError::status_of("AudioDeviceStart", std::int32_t(code_of("!dev"))).message());
  ASSERT_TRUE(in().destroy_input_io_proc(dev, *id));
  ASSERT_TRUE(in().remove_overload_listener(dev, *listener));
}

TEST_F(AlsaCaptureTest, TheCaptureIoPathNeverAllocates) {
  // The library's loop, its reads and conversion, the trampoline and the view.
  write_input("src_s32", kS32);
  ca::ObjectId dev = device("src_s32");
  // 24 cycles of 512 frames are about a quarter of a second. src_s32 is used because its samples
  // need converting to float.
  auto rec = std::make_shared<Recorder>(24);
  auto id = in().create_input_io_proc(dev, rec);
  ASSERT_TRUE(in().start(dev, *id));
  // Waits for the guard and not for frames: the scope has to be closed on the IO thread before the
  // proc is stopped.
  ASSERT_TRUE(soon([&] { return rec->guard_done(); }));
  ASSERT_TRUE(in().stop(dev, *id));
  ASSERT_TRUE(in().destroy_input_io_proc(dev, *id));
  EXPECT_EQ(rec->guarded_allocations(), 0u);
}

}  // namespace
