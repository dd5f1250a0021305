// torvaweb: the web reader, a CGI program that a web server starts once for
// every request.
#include "web/web_main.h"

int main(int argc, char** argv) { return web_main(argc, argv); }
