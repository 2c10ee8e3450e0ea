#include "qor_core/run.hpp"

int main(int argc, char** argv) { return qor_core::run(argc, argv); }
