// Where the server of torva.conf listens, for its own programs.
#include "lib/server_addr.h"

#include "lib/config.h"
#include "lib/nntp_sock.h"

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
