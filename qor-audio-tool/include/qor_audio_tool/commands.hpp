#pragma once
// The commands of qor-audio-tool. Each takes the arguments after its command
// word, returns 0 after writing its result line, and ends the process with an
// error line on any failure.

#include "qor_audio_tool/wav.hpp"

namespace qor::cmd {

/// The program: dispatches argv[1] to its command.
int run_program(int argc, char** argv);

inline constexpr const char* kVersion = "2.0.0";

int ping(int argc, char** argv);
int gain(int argc, char** argv);
int normalize(int argc, char** argv);
int limit(int argc, char** argv);
int loudness(int argc, char** argv);
int convert(int argc, char** argv);
int peaks(int argc, char** argv);
int trim_range(int argc, char** argv);
int concat(int argc, char** argv);
int mix(int argc, char** argv);
int filter(int argc, char** argv);
int eq(int argc, char** argv);
int filter_sweep(int argc, char** argv);
int compress(int argc, char** argv);
int reverb(int argc, char** argv);
int tape_stop(int argc, char** argv);
int echo(int argc, char** argv);
int master(int argc, char** argv);
int kick_profile(int argc, char** argv);
int time_stretch(int argc, char** argv);
int pitch_shift(int argc, char** argv);
int analyze(int argc, char** argv);
int onset(int argc, char** argv);
int detect_key(int argc, char** argv);
int rhythm(int argc, char** argv);
int vox(int argc, char** argv);

/// The gain in dB that brings `wav` to `target` integrated LUFS; 0 when its
/// loudness is not finite. Throws std::runtime_error from the meter.
double lufs_gain_db_for_target(const wav::WavData& wav, double target);

}  // namespace qor::cmd
