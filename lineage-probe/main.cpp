/*
 * Passes the command line to the probe and returns its status.
 */
#include "qor_lineage_probe/probe.hpp"

int main(int argc, char** argv) { return qor_lineage_probe::run_program(argc, argv); }
