// The feed transmitter vorn: the program entry.
#include "companions/vorn/vorn.h"

int main(int argc, char** argv) { return vorn_main(argc, argv); }
