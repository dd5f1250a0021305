// Ident lookups of new connections.
#pragma once

void pidentd_enqueue(int ch);
// Handler of state C_ID.
int pidentd_reply(int ch, char* record, int length);
// One step of the ident lookups (every background pass).
void pidentd_step();
