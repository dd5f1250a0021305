// Datagram sockets for the request/answer clients of the server (RADIUS).
//
// A thin layer over the POSIX calls so that the callers stay free of them.
// Descriptors returned are owned by the caller and closed with udp_close
// (or by the select loop, once handed to it as a channel).
#pragma once

#include <cstdint>

struct sockaddr_in;

// The port of a service over udp from the services database, or fallback.
int udp_service_port(const char* service, int fallback);
// A datagram socket bound to the first free local port from first to last
// (0 to 0: a port the system picks at random); -1 when none (errno tells
// why).
int udp_open(int first, int last);
// Sends one datagram; the bytes sent, -1 on failure.
long udp_send(int fd, const sockaddr_in* to, const void* bytes, long length);
// Waits until the monotonic deadline (milliseconds, see mono_ms) for one
// datagram from exactly the address and port of `from`; others are read
// and dropped. The bytes received, 0 when the deadline passed, -1 on a
// receive error.
long udp_receive(int fd, const sockaddr_in* from, void* buffer, long size, long deadline_ms);
// The same without waiting, for a socket the select loop found readable:
// 0 when no datagram from `from` is waiting.
long udp_receive_now(int fd, const sockaddr_in* from, void* buffer, long size);
void udp_close(int fd);
// This host's IPv4 address in network order (its name resolved), 0 when
// none.
uint32_t udp_host_address();
