// torvaweb: the web reader, a CGI program that a web server starts once for
// every request.
#include <cstdio>

#include "web/web_main.h"

int main(int argc, char** argv) {
  // A page of 1,800 rows goes to the web server in 64 KB writes, not 4 KB.
  static char page_buffer[65536];
  std::setvbuf(stdout, page_buffer, _IOFBF, sizeof page_buffer);
  return web_main(argc, argv);
}
