/*
 * Keeps two independent pause flags with one shared reason text, and a one-shot spam flag, as
 * plain process memory without locking.
 */
#include "server/incoming.h"

#include "lib/lib_text.h"
#include "lib/log.h"

namespace {

bool paused_all = false;
bool paused_ihave = false;
char pause_reason[INCOMING_REASON_MAX + 1];
bool spam_flag = false;

}  // namespace

void incoming_pause(int on, const char* reason) {
  // Lifting this pause leaves paused_ihave alone, so incoming_offers_paused() stays true while
  // that one is on.
  paused_all = on != 0;
  strncpy0(pause_reason, reason ? reason : "", INCOMING_REASON_MAX);
  wmsg_flush(on ? "Pausing incoming feeds {%s} \n" : "UnPausing incoming feeds {%s} \n",
             pause_reason);
}

void incoming_pause_ihave(int on, const char* reason) {
  paused_ihave = on != 0;
  // Replaces the other pause's text too, even when unpausing; null becomes an empty reason.
  strncpy0(pause_reason, reason ? reason : "", INCOMING_REASON_MAX);
  wmsg_flush(on ? "Pausing incoming IHAVE feeds {%s} \n" : "UnPausing incoming IHAVE feeds {%s} \n",
             pause_reason);
}

int incoming_paused() { return paused_all; }

bool incoming_offers_paused() { return paused_all || paused_ihave; }

const char* incoming_pause_reason() { return pause_reason; }

void spam_flag_set(int on) { spam_flag = on != 0; }

int spam_flag_take() {
  // Copied before the clear, so a second take in a row returns 0.
  int was = spam_flag;
  spam_flag = false;
  return was;
}

void incoming_reset() {
  paused_all = paused_ihave = false;
  pause_reason[0] = 0;
  spam_flag = false;
}
