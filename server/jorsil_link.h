// The launcher link, relayed connections, the stop file and the expire
// process's commands.
//
// The launcher (jorsil) accepts every client itself and relays it to one
// process of the group; its first line on the relayed connection,
// "xtrealip CLIENT LOCAL PASSWORD LPORT RPORT", gives the client's real
// address. A wrong password closes the connection with 502, so a relayed
// client never runs under the launcher's own (loopback) access rules. The
// launcher also keeps one link to the master, opened with
// "xjorsil PASSWORD"; over it the master sends norestart, shutdown and
// kill. The stop file LOGDIR/jorsil.exit ("shutting requested") tells the
// launcher to end.
//
// The expire process hands one command at a time to the master through
// WORKAREA/tellmast.dat: it writes the file and waits until the master has
// carried the command out and removed it. Single-threaded.
#pragma once

int jorsil_hello(int ch, const char* line);
int chan_realip(int ch, const char* line);
// The words of an xtrealip line: CLIENT, then LOCAL and PASSWORD (local
// "127.0.0.1" and no password without them), then the ports.
struct realip_words {
  char client[100] = "";
  char local[100] = "127.0.0.1";
  char password[100] = "";
  int lport = 0;
  int rport = 0;
  bool ports = false;
};
void realip_parse(const char* line, realip_words* w);
// A relayed client's address was taken on the channel: its ports are kept
// for the ident lookup, which starts now.
void realip_taken(int ch, const realip_words& w);
int chan_realip2(int ch, const char* line);
// The launcher link's channel, -1 until a launcher proved the password.
int launcher_channel();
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
// The orderly stop of the whole group of processes, asked on channel
// asked_on: a master linked to a launcher tells it, and the launcher ends
// the slaves and then this master (1: serve on until then); a master
// without one, or asked by the launcher itself, writes the stop file and
// tells its slaves to end (0: end now). 0 and nothing done in a process
// that is no master.
int slave_shutdown(int asked_on);
// The launcher link's channel closed: it is forgotten.
void launcher_lost(int ch);
// Forgets the launcher channel and the expire quantum (tests).
void launcher_reset();
