/*
 * Passes the command line to run_program and returns its status.
 */
#include "qor_audio_tool/commands.hpp"

int main(int argc, char** argv) { return qor::cmd::run_program(argc, argv); }
