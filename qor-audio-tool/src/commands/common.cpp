/*
 * Turns bad arguments and failed loads or saves into an error line and an exit, so a caller that
 * gets a value back need not test for failure. The load and save wrappers catch whatever is
 * thrown, take its text from current_exception_text and end through fail. Argument loops share
 * their index with take_value, which moves it onto the value.
 */
#include "common.hpp"

#include <cstdio>
#include <exception>
#include <new>

namespace qor::cmd {

InOut parse_io(int argc, char** argv, const FlagCallback& callback) {
  InOut io;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-i" || a == "--input") {
      io.input = take_value(i, argc, argv, "Missing value for --input");
    } else if (a == "-o" || a == "--output") {
      io.output = take_value(i, argc, argv, "Missing value for --output");
    } else if (a == "--json") {
    } else if (!callback || !callback(i, argc, argv, a)) {
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (io.input.empty()) fail("MISSING_INPUT", "--input is required");
  if (io.output.empty()) fail("MISSING_OUTPUT", "--output is required");
  return io;
}

// Whatever follows is taken as the value, even if it looks like a flag: "-i --json" gives the path
// "--json".
const char* take_value(int& i, int argc, char** argv, std::string_view message) {
  if (i + 1 >= argc) fail("MISSING_VALUE", message);
  return argv[++i];
}

wav::WavData load_or_error(const std::string& path, std::string_view code) {
  try {
    return wav::read(path);
  } catch (...) {
    // fail does not return, so this path needs no return value.
    fail(code, current_exception_text());
  }
}

void save_or_error(const std::string& path, const std::vector<float>& samples, std::uint32_t sample_rate,
                   std::uint16_t channels, std::uint16_t bits_per_sample, bool is_float, std::string_view code) {
  try {
    wav::write_atomic(path, samples, sample_rate, channels, bits_per_sample, is_float);
  } catch (...) {
    fail(code, current_exception_text());
  }
}

std::string fixed6_text(double v) {
  char buf[512];  // the widest finite double in %f needs 317 bytes
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// Must be called from inside a handler, since a bare throw with no exception in flight terminates
// the program. bad_alloc is caught first because it derives from std::exception.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

}  // namespace qor::cmd
