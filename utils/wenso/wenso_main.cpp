/*
 * Hands the command line to wenso_main, whose result becomes the exit status.
 */
#include "utils/wenso/wenso.h"

int main(int argc, char** argv) { return wenso_main(argc, argv); }
