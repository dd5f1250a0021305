// Where the server of torva.conf takes its own programs' connections.
//
// The companions (kestrick, vorn, vandrel) talk to the server whose
// torva.conf they read, from the same host. In a group (SLAVE_N 2 or more)
// the news port is jorsil's, which hands a client to a reader slave: what
// must reach the master goes to process 0 itself, which listens on
// 127.0.0.1 at SLAVE_PORTS. One torva listens at PORT on BIND_IN, or on
// every address when BIND_IN is unset, where 127.0.0.1 reaches it. MYNAME
// is the server's name in Path and message-ids and names no address, but
// for one that carries a port of its own ("MYNAME host:port"): that names
// the server outright, as a companion's own torva.conf gives a server
// elsewhere.
//
// Answers "host:port" texts for nntp_open; they read the settings in force
// (config_read first). Single-threaded.
#pragma once

#include <string>

// The master of a group, the one torva otherwise.
std::string server_addr_master();
// Process n of a group: 127.0.0.1 at SLAVE_PORTS + n.
std::string server_addr_process(int n);
