/*
 * Answers both questions from the HEADER_GROUPS setting, read afresh on each call; empty means
 * none.
 */
#include "store/header_groups.h"

#include "lib/config.h"
#include "store/match_list.h"

int header_groups_on() { return *config_str(cfg::HEADER_GROUPS) != 0; }

int header_groups_match(const char* name) {
  const char* list = config_str(cfg::HEADER_GROUPS);
  return *list && match_list(list, name);
}
