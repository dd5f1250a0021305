// The control client kestrick: the program entry.
#include "companions/kestrick/kestrick.h"

int main(int argc, char** argv) { return kestrick_main(argc, argv); }
