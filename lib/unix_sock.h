// Unix sockets in the work area: doors that only the news user may open.
//
// A listening socket is made with mode 0600, its file created so by the
// umask around the bind (no moment when another user may connect), in the
// place of one a process before left at that path; its owner later removes
// the file only while it is still its own (by inode), so a process that
// took the path over meanwhile keeps it. A socket file's path must fit the
// system's socket address (107 bytes). The listening socket and every
// connection made here are close-on-exec. The umask is process-wide: the
// listening side is for single-threaded programs.
#pragma once

#include <sys/types.h>

#include <string>

// True when the path fits a socket address.
bool unix_sock_fits(const std::string& path);
// True when a socket file is at the path (a server listens there, or did).
bool unix_sock_present(const std::string& path);
// Listens at the path (type SOCK_STREAM or SOCK_SEQPACKET, non-blocking),
// mode 0600, replacing what was there; the socket, or -1 with errno (a
// path too long: ENAMETOOLONG). *inode gets the file's inode.
int unix_sock_listen(const std::string& path, int type, int backlog, ino_t* inode);
// Connects to the path; the socket (non-blocking when asked: it connects at
// once or fails, EAGAIN when the listener's queue is full), or -1 with errno.
int unix_sock_connect(const std::string& path, int type, bool nonblocking);
// Removes the socket file at the path while it is the one of this inode.
void unix_sock_remove(const std::string& path, ino_t inode);
