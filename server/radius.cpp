// RADIUS client (see radius.h).
#include "server/radius.h"

#include <md5.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/dns.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/udp.h"
#include "server/chan.h"
#include "server/chan_admit.h"

namespace {

constexpr int CODE_ACCESS_REQUEST = 1;
constexpr int CODE_ACCESS_ACCEPT = 2;
constexpr int ATTR_VALUE_MAX = 128;  // longer values are not taken
constexpr int RECEIVE_MAX = 8192;
constexpr int TRY_MS = 1000;

constexpr radius_dict_entry dictionary[] = {
    {"User-Name", 1, RADIUS_TEXT},
    {"Password", 2, RADIUS_TEXT},
    {"CHAP-Password", 3, RADIUS_TEXT},
    {"NAS-IP-Address", 4, RADIUS_ADDRESS},
    {"NAS-Port-Id", 5, RADIUS_INTEGER},
    {"Service-Type", 6, RADIUS_INTEGER},
    {"Framed-Protocol", 7, RADIUS_INTEGER},
    {"Framed-IP-Address", 8, RADIUS_ADDRESS},
    {"Framed-IP-Netmask", 9, RADIUS_ADDRESS},
    {"Framed-Routing", 10, RADIUS_INTEGER},
    {"Filter-Id", 11, RADIUS_TEXT},
    {"Framed-MTU", 12, RADIUS_INTEGER},
    {"Framed-Compression", 13, RADIUS_INTEGER},
    {"Login-IP-Host", 14, RADIUS_ADDRESS},
    {"Login-Service", 15, RADIUS_INTEGER},
    {"Login-TCP-Port", 16, RADIUS_INTEGER},
    {"Reply-Message", 18, RADIUS_TEXT},
    {"Callback-Number", 19, RADIUS_TEXT},
    {"Callback-Id", 20, RADIUS_TEXT},
    {"Expiration", 21, RADIUS_DATE},
    {"Framed-Route", 22, RADIUS_TEXT},
    {"Framed-IPX-Network", 23, RADIUS_ADDRESS},
    {"State", 24, RADIUS_TEXT},
    {"Class", 25, RADIUS_TEXT},
    {"Vendor-Specific", 26, RADIUS_TEXT},
    {"Session-Timeout", 27, RADIUS_INTEGER},
    {"Idle-Timeout", 28, RADIUS_INTEGER},
    {"Termination-Action", 29, RADIUS_INTEGER},
    {"Called-Station-Id", 30, RADIUS_TEXT},
    {"Calling-Station-Id", 31, RADIUS_TEXT},
    {"NAS-Identifier", 32, RADIUS_TEXT},
    {"Proxy-State", 33, RADIUS_TEXT},
    {"Login-LAT-Service", 34, RADIUS_TEXT},
    {"Login-LAT-Node", 35, RADIUS_TEXT},
    {"Login-LAT-Group", 36, RADIUS_TEXT},
    {"Framed-AppleTalk-Link", 37, RADIUS_INTEGER},
    {"Framed-AppleTalk-Network", 38, RADIUS_INTEGER},
    {"Framed-AppleTalk-Zone", 39, RADIUS_TEXT},
    {"Acct-Status-Type", 40, RADIUS_INTEGER},
    {"Acct-Delay-Time", 41, RADIUS_INTEGER},
    {"Acct-Input-Octets", 42, RADIUS_INTEGER},
    {"Acct-Output-Octets", 43, RADIUS_INTEGER},
    {"Acct-Session-Id", 44, RADIUS_TEXT},
    {"Acct-Authentic", 45, RADIUS_INTEGER},
    {"Acct-Session-Time", 46, RADIUS_INTEGER},
    {"Acct-Input-Packets", 47, RADIUS_INTEGER},
    {"Acct-Output-Packets", 48, RADIUS_INTEGER},
    {"Acct-Terminate-Cause", 49, RADIUS_INTEGER},
    {"Acct-Multi-Session-Id", 50, RADIUS_TEXT},
    {"Acct-Link-Count", 51, RADIUS_INTEGER},
    {"CHAP-Challenge", 60, RADIUS_TEXT},
    {"NAS-Port-Type", 61, RADIUS_INTEGER},
    {"Port-Limit", 62, RADIUS_INTEGER},
    {"Login-LAT-Port", 63, RADIUS_INTEGER},
    {"Connect-Info", 77, RADIUS_TEXT},
    {"Huntgroup-Name", 221, RADIUS_TEXT},
    {"Auth-Type", 1000, RADIUS_INTEGER},
    {"Menu", 1001, RADIUS_TEXT},
    {"Termination-Menu", 1002, RADIUS_TEXT},
    {"Prefix", 1003, RADIUS_TEXT},
    {"Suffix", 1004, RADIUS_TEXT},
    {"Group", 1005, RADIUS_TEXT},
    {"Crypt-Password", 1006, RADIUS_TEXT},
    {"Connect-Rate", 1007, RADIUS_INTEGER},
    {"User-Category", 1029, RADIUS_TEXT},
    {"Group-Name", 1030, RADIUS_TEXT},
    {"Simultaneous-Use", 1034, RADIUS_INTEGER},
    {"Strip-User-Name", 1035, RADIUS_INTEGER},
    {"Fall-Through", 1036, RADIUS_INTEGER},
    {"Add-Port-To-IP-Address", 1037, RADIUS_INTEGER},
    {"Exec-Program", 1038, RADIUS_TEXT},
    {"Exec-Program-Wait", 1039, RADIUS_TEXT},
    {"Hint", 1040, RADIUS_TEXT},
    {"Pam-Auth", 1041, RADIUS_TEXT},
    {"Login-Time", 1042, RADIUS_TEXT},
};
static_assert(sizeof dictionary / sizeof dictionary[0] == 75);

// One lookup's side of the exchange: where the server is, and what its
// reply must match (the request's identifier and authenticator, signed with
// the secret).
struct radius_query {
  int fd = -1;
  sockaddr_in server{};
  int port = 0;
  int attribute = 26;
  int identifier = 0;              // of the last request
  uint8_t authenticator[16] = {};  // of the last request
  char secret[256] = "";
  long deadline_ms = 0;            // end of the current try
};
radius_query st;                   // the lookup of radius_open .. radius_check
unsigned request_counter = 0;      // requests made by this process

// A lookup run by the select loop.
struct running_lookup {
  int owner;                    // the login's channel
  int chan;                     // the lookup's datagram channel
  radius_query q;
  std::vector<uint8_t> packet;  // the request, sent again at each try
  int tries;
  radius_done done;
};
std::vector<running_lookup> running;

constexpr int PACKET_MAX = 20 + 2 + RADIUS_NAME_MAX + 2 + RADIUS_PASSWORD_MAX + 6 + 6;
constexpr int DATAGRAMS_PER_TURN = 64;  // a flood waits for the next pass

void md5(const uint8_t* a, size_t an, const uint8_t* b, size_t bn, uint8_t out[16]) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, a, an);
  MD5Update(&ctx, b, bn);
  MD5Final(out, &ctx);
}

bool dotted(const char* name) {
  int dots = 0, digits = 0, value = 0;
  for (const char* p = name;; p++) {
    if (*p >= '0' && *p <= '9') {
      if (++digits > 3) return false;
      value = value * 10 + (*p - '0');
      if (value > 255) return false;
    } else if (*p == '.' || *p == 0) {
      if (digits == 0) return false;
      if (*p == 0) return dots == 3;
      dots++;
      digits = value = 0;
    } else {
      return false;
    }
  }
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

const radius_dict_entry* radius_dict(int number) {
  for (const radius_dict_entry& e : dictionary)
    if (e.number == number) return &e;
  return nullptr;
}

uint32_t radius_host_address(const char* name) {
  sockaddr_in a{};
  if (dotted(name)) {
    unsigned v[4];
    std::sscanf(name, "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]);
    return htonl((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]);
  }
  if (!nntp_getaddr(name, &a)) return 0;
  return a.sin_addr.s_addr;
}

namespace {

bool query_open(radius_query& q, const char* host) {
  q.port = udp_service_port("radius", 1645);
  uint32_t address = radius_host_address(host);
  if (!address) {
    imsg("radius: Couldn't find host %s", host);
    return false;
  }
  q.server = sockaddr_in{};
  q.server.sin_family = AF_INET;
  q.server.sin_addr.s_addr = address;
  q.server.sin_port = htons(uint16_t(q.port));
  // A port the system picks at random: a fixed one lets a forger aim at
  // the lookup.
  q.fd = udp_open(0, 0);
  if (q.fd < 0) {
    imsg("radius: socket() %s", std::strerror(errno));
    return false;
  }
  return true;
}

void query_wipe(radius_query& q) { explicit_bzero(q.secret, sizeof q.secret); }

// The Access-Request into packet (PACKET_MAX bytes); its identifier and
// authenticator are remembered in q for the reply check. Null without
// random bytes.
const uint8_t* build_request(radius_query& q, const char* user, const char* password,
                             const char* secret, int* length, uint8_t* packet) {
  strncpy0(q.secret, secret, sizeof q.secret - 1);
  q.identifier = int((request_counter % 256 + unsigned(getpid())) & 0xff);
  request_counter++;
  if (!lib_random(q.authenticator, sizeof q.authenticator)) {
    // Without an unpredictable authenticator the password hiding is weak.
    emsg("radius: no random bytes for the request\n");
    *length = 0;
    return nullptr;
  }
  packet[0] = CODE_ACCESS_REQUEST;
  packet[1] = uint8_t(q.identifier);
  std::memcpy(packet + 4, q.authenticator, 16);
  int n = 20;

  size_t name_len = std::strlen(user);
  if (name_len > RADIUS_NAME_MAX) name_len = RADIUS_NAME_MAX;
  packet[n++] = 1;
  packet[n++] = uint8_t(2 + name_len);
  std::memcpy(packet + n, user, name_len);
  n += int(name_len);

  // The password in 16-byte blocks, each hidden with the digest of the
  // secret and the block before it (the authenticator for the first).
  size_t pass_len = std::strlen(password);
  if (pass_len > RADIUS_PASSWORD_MAX) pass_len = RADIUS_PASSWORD_MAX;
  size_t padded = pass_len == 0 ? 16 : (pass_len + 15) / 16 * 16;
  uint8_t plain[RADIUS_PASSWORD_MAX] = {};
  std::memcpy(plain, password, pass_len);
  packet[n++] = 2;
  packet[n++] = uint8_t(2 + padded);
  const uint8_t* chain = q.authenticator;
  size_t secret_len = std::strlen(q.secret);
  for (size_t block = 0; block < padded; block += 16) {
    uint8_t digest[16];
    md5(reinterpret_cast<const uint8_t*>(q.secret), secret_len, chain, 16, digest);
    for (int i = 0; i < 16; i++) packet[n + i] = plain[block + size_t(i)] ^ digest[i];
    chain = packet + n;
    n += 16;
  }
  explicit_bzero(plain, sizeof plain);

  packet[n++] = 5;
  packet[n++] = 6;
  put32(packet + n, uint32_t(q.port));
  n += 4;
  packet[n++] = 4;
  packet[n++] = 6;
  uint32_t self = udp_host_address();  // network order already
  std::memcpy(packet + n, &self, 4);
  n += 4;

  packet[2] = uint8_t(n >> 8);
  packet[3] = uint8_t(n);
  *length = n;
  return packet;
}

const radius_reply* parse_reply(int attribute, const uint8_t* reply, int length) {
  static radius_reply r;
  r = radius_reply{};
  if (length < RADIUS_REPLY_MIN) return nullptr;
  r.code = reply[0];
  r.identifier = reply[1];
  std::memcpy(r.authenticator, reply + 4, 16);
  int pos = 20;
  while (pos < length) {
    if (pos + 2 > length) return nullptr;
    int type = reply[pos];
    int len = reply[pos + 1];
    if (len < 2) break;
    if (pos + len > length) return nullptr;  // would run past the datagram
    int value_len = len - 2;
    const uint8_t* value = reply + pos + 2;
    pos += len;
    const radius_dict_entry* d = radius_dict(type);
    if (!d) {
      imsg("radius: Received unknown attribute %d\n", type);
      continue;
    }
    if (value_len >= ATTR_VALUE_MAX) {
      imsg("radius: attribute %d too long, %d >= %d\n", type, value_len, ATTR_VALUE_MAX);
      continue;
    }
    if (d->type == RADIUS_TEXT) {
      if (type == attribute) {
        int n = value_len < RADIUS_TEXT_SIZE - 1 ? value_len : RADIUS_TEXT_SIZE - 1;
        std::memcpy(r.text, value, size_t(n));
        r.text[n] = 0;
      }
    } else if (d->type == RADIUS_INTEGER || d->type == RADIUS_ADDRESS) {
      // Numbers and addresses carry nothing the lookup uses.
    } else {
      imsg("radius:     %s (Unknown Type %d)\n", d->name, d->type);
    }
  }
  return &r;
}

// A datagram that does not verify (its length, its signature, its
// identifier) is not the server's answer: anyone who knows the address and
// port can send one, so it is noise, and the answer may still come (3).
int check_reply(const radius_query& q, const uint8_t* reply, int length) {
  if (length < RADIUS_REPLY_MIN || length > RADIUS_REPLY_MAX) {
    imsg("Received invalid reply length from server (want %d/ got %d)\n",
         length >= 4 ? (reply[2] << 8 | reply[3]) : 0, length);
    return 3;
  }
  int want = reply[2] << 8 | reply[3];
  if (want != length) {
    imsg("Received invalid reply length from server (want %d/ got %d)\n", want, length);
    return 3;
  }
  // The answer must be signed with the secret over our own authenticator.
  uint8_t copy[RADIUS_REPLY_MAX];
  std::memcpy(copy, reply, size_t(length));
  std::memcpy(copy + 4, q.authenticator, 16);
  uint8_t digest[16];
  md5(copy, size_t(length), reinterpret_cast<const uint8_t*>(q.secret), std::strlen(q.secret),
      digest);
  if (std::memcmp(digest, reply + 4, 16) != 0) {
    wmsg("Warning: Received invalid reply digest from server\n");
    return 3;
  }
  const radius_reply* r = parse_reply(q.attribute, reply, length);
  if (!r) return 0;
  if (r->identifier != q.identifier) return 3;
  return r->code == CODE_ACCESS_ACCEPT ? 1 : 0;
}

// One try of a started lookup: the request again, and a second for the
// answer. False when it could not be sent (logged).
bool send_try(running_lookup& l) {
  l.tries++;
  if (l.tries > 1) imsg("radius: Trying again %d\n", l.tries - 1);
  int length = int(l.packet.size());
  long sent = udp_send(l.q.fd, &l.q.server, l.packet.data(), length);
  if (sent != length) {
    imsg("radius: Sent %d bytes %s\n", int(sent), std::strerror(errno));
    return false;
  }
  l.q.deadline_ms = mono_ms() + TRY_MS;
  nntp_set_deadline(l.chan, l.q.deadline_ms);
  return true;
}

// Index of the lookup of that owner (by_owner) or on that channel; -1.
int find_lookup(int ch, bool by_owner) {
  for (size_t i = 0; i < running.size(); i++)
    if ((by_owner ? running[i].owner : running[i].chan) == ch) return int(i);
  return -1;
}

// Takes a lookup out of the list (before anything it calls can look at
// the list again), wipes its secret and closes its channel unless it is
// closing already.
running_lookup take_lookup(int i, bool close_chan) {
  running_lookup l = std::move(running[size_t(i)]);
  running.erase(running.begin() + i);
  query_wipe(l.q);
  if (close_chan && nntp_isopen(l.chan)) chan_close_now(l.chan);
  return l;
}

void finish(int i, int result, const char* text) {
  char copy[RADIUS_TEXT_SIZE];
  strncpy0(copy, text, RADIUS_TEXT_SIZE - 1);
  running_lookup l = take_lookup(i, true);
  l.done(l.owner, result, copy);
}

}  // namespace

int radius_open(const char* host) {
  radius_close();
  return query_open(st, host) ? 1 : 0;
}

void radius_close() {
  udp_close(st.fd);
  st.fd = -1;
}

void radius_set_attribute(int attribute) { st.attribute = attribute; }

const uint8_t* radius_request(const char* user, const char* password, const char* secret,
                              int* length) {
  static uint8_t packet[PACKET_MAX];
  return build_request(st, user, password, secret, length, packet);
}

int radius_send(const uint8_t* packet, int length) {
  st.deadline_ms = mono_ms() + TRY_MS;
  return int(udp_send(st.fd, &st.server, packet, length));
}

int radius_receive(uint8_t* buffer) {
  long n = udp_receive(st.fd, &st.server, buffer, RECEIVE_MAX, st.deadline_ms);
  if (n < 0) {
    imsg("radius: only got %d bytes %s\n", int(n), std::strerror(errno));
    return 0;
  }
  return int(n);
}

const radius_reply* radius_attributes(const uint8_t* reply, int length) {
  return parse_reply(st.attribute, reply, length);
}

int radius_check(const uint8_t* reply, int length) { return check_reply(st, reply, length); }

int radius_lookup(const char* user, const char* password, const char* host, const char* secret,
                  int attribute, char* text) {
  text[0] = 0;
  if (!radius_open(host)) return 0;
  radius_set_attribute(attribute);
  int length = 0;
  const uint8_t* packet = radius_request(user, password, secret, &length);
  int result = 0;
  bool done = !packet;
  static uint8_t buffer[RECEIVE_MAX];
  for (int attempt = 1; attempt <= RADIUS_TRIES && !done; attempt++) {
    if (attempt > 1) imsg("radius: Trying again %d\n", attempt - 1);
    int sent = radius_send(packet, length);
    if (sent != length) {
      imsg("radius: Sent %d bytes %s\n", sent, std::strerror(errno));
      break;
    }
    for (;;) {
      int n = radius_receive(buffer);
      if (n <= 0) break;
      int verdict = radius_check(buffer, n);
      if (verdict == 3) {
        imsg("radius: Wrong id, read next one\n");
        continue;
      }
      result = verdict;
      if (const radius_reply* r = verdict ? radius_attributes(buffer, n) : nullptr)
        strncpy0(text, r->text, RADIUS_TEXT_SIZE - 1);
      done = true;
      break;
    }
  }
  query_wipe(st);
  radius_close();
  return result;
}

// ---- Lookups in the select loop ----------------------------------------------

int radius_start(int owner, const char* user, const char* password, const char* host,
                 const char* secret, int attribute, radius_done done) {
  running_lookup l{owner, -1, radius_query{}, {}, 0, done};
  l.q.attribute = attribute;
  if (!query_open(l.q, host)) return 0;
  uint8_t packet[PACKET_MAX];
  int length = 0;
  if (!build_request(l.q, user, password, secret, &length, packet)) {
    query_wipe(l.q);
    udp_close(l.q.fd);
    return 0;
  }
  l.packet.assign(packet, packet + length);
  l.chan = chan_reader_room() ? nntp_attach(l.q.fd, &l.q.server) : -1;
  if (l.chan < 0) {
    imsg("radius: no channel free for the lookup of %s\n", user);
    query_wipe(l.q);
    udp_close(l.q.fd);
    return 0;
  }
  chan_set_state(l.chan, C_RADIUS);
  running.push_back(std::move(l));
  if (!send_try(running.back())) {
    take_lookup(int(running.size()) - 1, true);
    return 0;
  }
  return 1;
}

void radius_input(int ch) {
  int i = find_lookup(ch, false);
  if (i < 0) {
    chan_close_now(ch);  // a lookup that ended left nothing to read
    return;
  }
  static uint8_t buffer[RECEIVE_MAX];
  for (int n = 0; n < DATAGRAMS_PER_TURN; n++) {
    running_lookup& l = running[size_t(i)];
    long got = udp_receive_now(l.q.fd, &l.q.server, buffer, RECEIVE_MAX);
    if (got < 0) imsg("radius: only got %d bytes %s\n", int(got), std::strerror(errno));
    if (got <= 0) break;
    int verdict = check_reply(l.q, buffer, int(got));
    if (verdict == 3) {
      imsg("radius: Wrong id, read next one\n");
      continue;
    }
    const radius_reply* r = verdict ? parse_reply(l.q.attribute, buffer, int(got)) : nullptr;
    finish(i, verdict, r ? r->text : "");
    return;
  }
  running_lookup& l = running[size_t(i)];
  if (mono_ms() < l.q.deadline_ms) return;  // this try's second goes on
  if (l.tries >= RADIUS_TRIES || !send_try(l)) finish(i, 0, "");
}

void radius_channel_closed(int ch) {
  if (ch < 0) return;
  // The owner went: nobody waits for the answer.
  for (int i; (i = find_lookup(ch, true)) >= 0;) take_lookup(i, true);
  // The lookup's own channel was closed under it.
  for (int i; (i = find_lookup(ch, false)) >= 0;) {
    running_lookup l = take_lookup(i, false);
    imsg("radius: Lookup channel %d closed\n", ch);
    l.done(l.owner, 0, "");
  }
}

int radius_running() { return int(running.size()); }
