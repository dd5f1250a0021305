// The upstream client's entry points of the background pass, apart from the
// client so that the pass links (and its tests run) without it.
#include "lib/str.h"
#include "upstream/suck.h"
#include "upstream/suck_client.h"

void suck_sites_load() { suck_site_table_load(); }

int suck_state() { return sc.state; }

int suck_expire_wanted() { return sc.expire_wanted; }

void suck_client_init() {
  if (!sc.head) sc.head = str_new();
  if (!sc.body) sc.body = str_new();
}

void suck_info_clear() { sc.info_text[0] = 0; }

void suck_lost_check() { suck_client_lost(); }

void suck_run() { suck_client_run(); }
