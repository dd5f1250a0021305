/*
 * Hands the command line to plinco_main, whose result becomes the exit status.
 */
#include "utils/plinco/plinco.h"

int main(int argc, char** argv) { return plinco_main(argc, argv); }
