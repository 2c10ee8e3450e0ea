// qor-host-child: the process in which the engine hosts plugins.
#include "qor_host_child/main.hpp"

int main(int argc, char** argv) { return qor_host_child::main(argc, argv); }
