// Where the server of torva.conf takes its own programs' connections.
//
// The companions (kestrick, vorn, vandrel), the slaves' links to their
// master and jorsil's link to it talk to the server whose torva.conf they
// read, from the same host. Every process of the server listens on a Unix
// socket in the work area, WORKAREA/torva_N.sock for process N (0: the
// master of a group, or one torva alone; "torva_N_rR.sock" in read-only
// server R, which shares the work area), mode 0600: only the news user may
// connect there, so no other local user can share or fill that road. The
// programs that prove the manager key (kestrick, vorn, the links) take it
// (server_addr_own_*) and still prove the key over it. Where it is missing
// (a path too long for a socket address, or a server that does not run),
// and for vandrel (whose log is named after the address), the road is TCP:
// in a group (SLAVE_N 2 or more) the news port is jorsil's, which hands a
// client to a reader slave, so what must reach the master goes to process
// 0 itself, which listens on 127.0.0.1 at SLAVE_PORTS; one torva listens at
// PORT on BIND_IN, or on every address when BIND_IN is unset, where
// 127.0.0.1 reaches it. MYNAME is the server's name in Path and
// message-ids and names no address, but for one that carries a port of its
// own ("MYNAME host:port"): that names the server outright (by TCP), as a
// companion's own torva.conf gives a server elsewhere.
//
// Answers texts for nntp_open: a socket's path (it holds a '/') or
// "host:port". They read the settings in force (config_read first).
// Single-threaded.
#pragma once

#include <string>

// The work area's socket of process n; "" when its path does not fit a
// socket address.
std::string server_addr_socket(int n);
// By TCP: the master of a group, the one torva otherwise.
std::string server_addr_master();
// By TCP: process n of a group, 127.0.0.1 at SLAVE_PORTS + n.
std::string server_addr_process(int n);
// The road of the server's own programs to the master (the one torva) and
// to process n: the work area's socket when it is there, else TCP as
// above. MYNAME host:port names a server elsewhere by TCP still.
std::string server_addr_own_master();
std::string server_addr_own_process(int n);
