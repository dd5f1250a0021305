// Where the server of torva.conf listens, for its own programs.
#include "lib/server_addr.h"

#include "lib/config.h"
#include "lib/lib_proc.h"
#include "lib/nntp_sock.h"
#include "lib/unix_sock.h"

namespace {

// The socket of process n when it is there, else "".
std::string socket_of(int n) {
  std::string path = server_addr_socket(n);
  return unix_sock_present(path) ? path : "";
}

}  // namespace

std::string server_addr_socket(int n) {
  std::string name = "torva_" + std::to_string(n) + proc_role_mark() + ".sock";
  std::string path = work_path(name.c_str());
  // A path nntp_open takes for a socket's always holds a '/'.
  if (path.find('/') == std::string::npos) path = "./" + path;
  return unix_sock_fits(path) ? path : "";
}

std::string server_addr_process(int n) {
  // The processes of a group listen on loopback only.
  return "127.0.0.1:" + std::to_string(config_num(cfg::SLAVE_PORTS) + n);
}

std::string server_addr_master() {
  std::string name = config_str(cfg::MYNAME);
  if (name.find(':') != std::string::npos) return name;
  if (config_num(cfg::SLAVE_N) >= 2) return server_addr_process(0);
  std::string host = config_str(cfg::BIND_IN);
  if (host.empty()) host = "127.0.0.1";
  long port = config_num(cfg::PORT);
  return host + ":" + std::to_string(port > 0 ? port : NNTP_PORT);
}

std::string server_addr_own_process(int n) {
  std::string path = socket_of(n);
  return path.empty() ? server_addr_process(n) : path;
}

std::string server_addr_own_master() {
  std::string name = config_str(cfg::MYNAME);
  if (name.find(':') != std::string::npos) return name;
  std::string path = socket_of(0);
  return path.empty() ? server_addr_master() : path;
}
