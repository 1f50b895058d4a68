/*
 * Hands the arguments and standard streams to drawscan_main and returns its status.
 */
#include <cstdio>

#include "drawscan/program.hpp"

int main(int argc, char** argv) { return drawscan::drawscan_main(argc, argv, stdout, stderr); }
