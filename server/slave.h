// Master and slave processes: the link between a master and its slave
// readers.
#pragma once

void master_open();
void slave_request_timeout(int ch);
void slave_lost(int ch);
int slave_command(int ch, const char* line);
int master_xhlookup(int ch, const char* line);
int slave_xactive(int ch, const char* line);
int slave_xhresult(int ch, const char* line);
int slave_xtpost(int ch, const char* line);
