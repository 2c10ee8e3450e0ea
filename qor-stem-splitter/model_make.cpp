// qor-stem-model-make --config tiny|full --seed N [--zero] [--name NAME] --out FILE
// Writes a weight file of seeded weights for the tests and the benchmark.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qor_stem_splitter/htdemucs.hpp"
#include "qor_stem_splitter/model_make.hpp"

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr,
               "qor-stem-model-make: %s\nusage: qor-stem-model-make --config tiny|full --seed N [--zero] "
               "[--name NAME] --out FILE\n",
               why.c_str());
  // Status 2 means refused arguments, which keeps them apart from the 1 returned when the weight
  // file can't be written.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace demucs = qor_stem_splitter::demucs;
  std::string config_name;
  std::string out;
  std::string name = "htdemucs";
  std::string seed_text;
  bool zero = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i onto the value, so the loop doesn't read it again as an option. The next argument is
    // taken whatever it looks like: "--out --zero" names the output "--zero". When an option is
    // repeated, the last value stands.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--zero") {
      zero = true;
    } else if (arg == "--config" || arg == "--seed" || arg == "--name" || arg == "--out") {
      std::string& into = arg == "--config" ? config_name : arg == "--seed" ? seed_text : arg == "--name" ? name : out;
      if (!value(into)) return usage(arg + " needs a value");
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (config_name != "tiny" && config_name != "full") return usage("--config must be tiny or full");
  if (out.empty()) return usage("--out is required");
  char* end = nullptr;
  const unsigned long long seed = std::strtoull(seed_text.c_str(), &end, 10);
  // strtoull by itself skips leading blanks and takes a sign, turning "-1" into 2^64 - 1, so the
  // first character must be a digit. The end pointer catches trailing text: "12x" stops at the x
  // and is refused.
  if (seed_text.empty() || seed_text[0] < '0' || seed_text[0] > '9' || *end != '\0') {
    return usage("--seed must be a whole number");
  }
  const demucs::Config config = config_name == "tiny" ? demucs::tiny_config() : demucs::full_config();
  const auto written =
      demucs::write_weights(out, name, demucs::to_json(config), demucs::seeded_tensors(config, seed, zero));
  if (!written) {
    std::fprintf(stderr, "qor-stem-model-make: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
