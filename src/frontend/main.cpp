/*
 * Hands the command line to vek_main, which does not return.
 */
#include "frontend/run.h"

int main(int argc, char** argv) { vek::vek_main(argc, argv); }
