// Loopback TCP for tests: a listening socket on a free port of 127.0.0.1,
// blocking client sockets, connected pairs, and reads with a time limit.
// Nothing here touches an address other than 127.0.0.1.
#pragma once

#include <string>

// A listening socket on 127.0.0.1 with a port the system chose; -1 on failure.
int tcp_listen_any(int* port);
// A port of 127.0.0.1 free now, for a server another process will bind.
// Taken below the system's range for outgoing connections, from a block of
// this process's own first, and held for the process by a lock, so neither a
// client socket nor a test running beside it takes the port before the
// server binds it or while it restarts.
int tcp_free_port();
// The first of count consecutive such ports (a group's processes listen on
// consecutive ports); -1 when no run was found.
int tcp_free_ports(int count);
// A blocking client connected to 127.0.0.1:port; -1 on failure.
int tcp_connect(int port);
// A connected pair: the client end and the accepted server end.
bool tcp_pair(int* client, int* server);
void tcp_send(int fd, const std::string& bytes);
// What arrives within ms milliseconds, until max bytes came.
std::string tcp_read(int fd, size_t max, int ms);
// One line up to and including its LF ("" when none came within ms).
std::string tcp_read_line(int fd, int ms);
// Reads and drops everything until the peer closes; true when it closed
// within ms milliseconds.
bool tcp_closed(int fd, int ms);
// Closes with a reset instead of an orderly end.
void tcp_reset(int fd);
