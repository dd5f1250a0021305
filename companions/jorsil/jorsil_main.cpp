/*
 * Passes the command line to jorsil_main and exits with its result.
 */
#include "companions/jorsil/jorsil.h"

int main(int argc, char** argv) { return jorsil_main(argc, argv); }
