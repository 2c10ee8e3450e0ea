// Binding the device interface to a library by path.

#include "coreaudio_fixture.hpp"

#include <cstdlib>
#include <string>

using namespace coreaudio_test;

namespace {

std::string open_error(const ca::LibraryPaths& p) {
  auto h = ca::mac::CoreAudio::open(p);
  return h ? std::string("opened") : h.error().message();
}

TEST(HalOpen, MissingLibraryOrEntryPointIsUnavailable) {
  struct Case {
    ca::LibraryPaths paths;
    std::string text;
  };
  const std::string missing = "/nonexistent/qor/libqor_vhal.so";
  const Case cases[] = {
      {{missing, QOR_VHAL_LIBRARY}, "CoreAudio is unavailable: dlopen " + missing},
      {{QOR_VHAL_LIBRARY, missing}, "CoreAudio is unavailable: dlopen " + missing},
      // The partial library has the four property functions, not the fifth.
      {{QOR_VHAL_PARTIAL_LIBRARY, QOR_VHAL_LIBRARY},
       "CoreAudio is unavailable: dlsym AudioDeviceCreateIOProcID"},
      // The audio functions come from the first library, the string ones from the second.
      {{QOR_VHAL_LIBRARY, QOR_VHAL_PARTIAL_LIBRARY}, "CoreAudio is unavailable: dlsym CFStringGetCString"},
      {{QOR_VHAL_LIBRARY, QOR_VHAL_LIBRARY}, "opened"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(open_error(c.paths), c.text) << c.paths.core_audio << " + " << c.paths.core_foundation;
}

// Restores QOR_VHAL_PATH when a test ends.
class EnvPath {
 public:
  EnvPath() {
    if (const char* v = std::getenv("QOR_VHAL_PATH")) saved_ = v;
  }
  ~EnvPath() {
    if (saved_) ::setenv("QOR_VHAL_PATH", saved_->c_str(), 1);
    else ::unsetenv("QOR_VHAL_PATH");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(HalOpen, SystemHalFollowsTheEnvironmentThenTheMachine) {
  EnvPath keep;
  ::setenv("QOR_VHAL_PATH", "/nonexistent/vhal.so", 1);
  EXPECT_EQ(ca::system_library_paths().core_audio, "/nonexistent/vhal.so");
  EXPECT_EQ(ca::system_library_paths().core_foundation, "/nonexistent/vhal.so");
  // The variable names either library, on any machine.
  EXPECT_EQ(ca::library_paths_for(true).core_audio, "/nonexistent/vhal.so");
  auto bad = ca::open_system_hal();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "CoreAudio is unavailable: dlopen /nonexistent/vhal.so");

  ::setenv("QOR_VHAL_PATH", QOR_VHAL_LIBRARY, 1);
  EXPECT_TRUE(ca::open_system_hal());
  ::setenv("QOR_VHAL_PATH", QOR_ALSA_HAL_LIBRARY, 1);
  EXPECT_TRUE(ca::open_system_hal()) << "the ALSA library binds the same entry points";

  // Empty counts as unset: no copy sits next to the test program, so the
  // paths the build wrote the libraries to are used, by whether the machine
  // has a sound card.
  ::setenv("QOR_VHAL_PATH", "", 1);
  EXPECT_EQ(ca::library_paths_for(false).core_audio, QOR_VHAL_LIBRARY);
  EXPECT_EQ(ca::library_paths_for(true).core_audio, QOR_ALSA_HAL_LIBRARY);
  EXPECT_EQ(ca::library_paths_for(true).core_foundation, QOR_ALSA_HAL_LIBRARY);
  ::unsetenv("QOR_VHAL_PATH");
  EXPECT_EQ(ca::library_paths_for(false).core_audio, QOR_VHAL_LIBRARY);
  EXPECT_EQ(ca::system_library_paths().core_audio,
            ca::sound_card_present() ? QOR_ALSA_HAL_LIBRARY : QOR_VHAL_LIBRARY);
  auto ok = ca::open_system_hal();
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST(HalOpen, SoundCardsAreTheNumberedLinesOfTheCardList) {
  struct Case {
    const char* text;
    bool card;
  };
  const Case cases[] = {
      {"", false},
      {"--- no soundcards ---\n", false},
      {" 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
       "                      HDA Intel PCH at 0xf7f10000 irq 32\n",
       true},
      {"--- no soundcards ---\n 1 [Device         ]: USB-Audio - USB Audio Device\n", true},
      {"                      HDA Intel PCH at 0xf7f10000 irq 32", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ca::lists_sound_card(c.text), c.card) << c.text;
}

}  // namespace
