// stand-in: services of the server core whose units are not built yet. Each
// answers as an idle server with no slaves, limits, users, domains or
// statistics would; a command whose handler is missing is answered as the
// dispatcher answers a word it does not know. Each goes when its unit lands.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/spawn.h"
#include "lib/str.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/chan_input.h"
#include "server/cmdstat.h"
#include "server/jorsil_link.h"
#include "server/ncmd.h"
#include "server/post_local.h"
#include "server/readers.h"
#include "server/slave.h"
#include "server/torva_start.h"
#include "server/users.h"

namespace {

int not_built(int ch, const char* line) {
  char word[100];
  std::snprintf(word, sizeof word, "%s", lib_word(line, 0));
  lib_lower(word);
  return ncmd_unknown(ch, word);
}

}  // namespace


// stand-in: handlers of the command set whose units are not built yet.

// ---- Steps of the background pass ------------------------------------------
// Weak, so a test (or the unit when it lands) replaces them.

#define STANDIN __attribute__((weak))

