/*
 * Passes the command line to vandrel_main and exits with its status.
 */
#include "companions/vandrel/vandrel.h"

int main(int argc, char** argv) { return vandrel_main(argc, argv); }
