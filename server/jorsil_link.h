// The launcher link: relayed connections and the launcher's hello.
#pragma once

int jorsil_hello(int ch, const char* line);
int chan_realip(int ch, const char* line);
int chan_realip2(int ch, const char* line);
// Master: the command line the expire process left in tellmast.dat, or null
// (static buffer).
const char* master_command_read();
// The orderly stop of the whole group of processes (a master stops its
// slaves and the launcher first).
void slave_shutdown();
