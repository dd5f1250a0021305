// The launcher link: relayed connections and the launcher's hello.
#pragma once

int jorsil_hello(int ch, const char* line);
int chan_realip(int ch, const char* line);
int chan_realip2(int ch, const char* line);
// Master: the command line the expire process left in tellmast.dat, or null
// (static buffer).
const char* master_command_read();
// Master: removes tellmast.dat so the expire process goes on; 1 removed.
int master_command_done();
// Master: waits up to 60 s for the expire process's next tellmast.dat and
// removes it; 1 when it came.
int signal_wait();
// Master: removes a tellmast.dat left from before.
void tellmast_clear();
// Starts the expire process (this program with -expire and the
// configuration): its process id, or -1.
int expire_start();
// The orderly stop of the whole group of processes (a master stops its
// slaves and the launcher first).
void slave_shutdown();
