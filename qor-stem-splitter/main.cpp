/*
 * Passes the process's arguments to run_program, whose return value becomes the exit status.
 */
#include "qor_stem_splitter/split.hpp"

int main(int argc, char** argv) { return qor_stem_splitter::run_program(argc, argv); }
