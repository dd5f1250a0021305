// The news server torva: the program entry.
#include "server/torva_start.h"

int main(int argc, char** argv) { return server_main(argc, argv); }
