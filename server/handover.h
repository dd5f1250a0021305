// Client connections the launcher hands over whole.
//
// Every process of a group that jorsil started (torva -s N) listens on the
// Unix socket WORKAREA/slave_N.sock (mode 0600, sequenced packets). jorsil
// keeps one link to it and sends each client it routes here as one record,
// "SLOT xtrealip CLIENT LOCAL PASSWORD LPORT RPORT\r\n", with the client's
// connection attached as a descriptor. The process takes the connection as
// a channel of its own, as if it had accepted it from the client's address
// (access check, greeting, ident lookup), so no byte of the session passes
// through jorsil afterwards. Back over the link go "t SLOT" once the
// descriptor is here (jorsil then closes its copy) and "g SLOT" once the
// channel has closed (jorsil counts connections per address). A wrong
// password gets "502 Permission denied" and the connection is closed.
//
// Runs in the loop (nntp_watch); single-threaded.
#pragma once

// The socket's path for process n (static buffer).
const char* handover_path(int n);
// Listens on this process's socket, replacing one a process before it left;
// 1 when listening, 0 when the socket cannot be made (then jorsil relays).
int handover_listen();
// While on, jorsil's links wait on the socket, and the clients on them.
void handover_hold(bool on);
// The channel closed: tells jorsil when it was handed over.
void handover_closed(int ch);
// Stops listening, ends the links and removes the socket file if it is
// still this process's (shutdown, tests).
void handover_close();
