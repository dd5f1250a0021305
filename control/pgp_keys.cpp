#include "control/pgp_keys.h"

#include <fcntl.h>
#include <sha1.h>
#include <sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::string_view ARMOR_BEGIN = "-----BEGIN PGP SIGNATURE-----";
constexpr long KEYRING_MAX = 64L << 20;  // a larger keyring is not read here

enum packet_tag : int { TAG_SIGNATURE = 2, TAG_SECRET_KEY = 5, TAG_PUBLIC_KEY = 6, TAG_SECRET_SUBKEY = 7,
                        TAG_PUBLIC_SUBKEY = 14 };
enum subpacket_type : int { SUB_ISSUER = 16, SUB_ISSUER_FINGERPRINT = 33 };

// The keyring last read and what it held.
struct keyring_cache {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime {};
  bool parsed = false;
  std::vector<uint64_t> ids;  // sorted
};
keyring_cache cache;

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// One packet of an OpenPGP stream: its tag and body.
struct packet {
  int tag;
  std::string_view body;
};

// The next packet from *at; false at the end or on a damaged header.
bool next_packet(std::string_view data, size_t* at, packet* p) {
  if (*at >= data.size()) return false;
  auto byte = [&](size_t i) { return uint8_t(data[i]); };
  size_t pos = *at;
  uint8_t head = byte(pos++);
  if (!(head & 0x80)) return false;
  size_t length = 0;
  if (head & 0x40) {  // the new header format
    p->tag = head & 0x3f;
    if (pos >= data.size()) return false;
    uint8_t first = byte(pos++);
    if (first < 192) {
      length = first;
    } else if (first < 224) {
      if (pos >= data.size()) return false;
      length = (size_t(first - 192) << 8) + byte(pos++) + 192;
    } else if (first == 255) {
      if (pos + 4 > data.size()) return false;
      length = be32(reinterpret_cast<const uint8_t*>(data.data()) + pos);
      pos += 4;
    } else {
      return false;  // partial lengths: never in keys or signatures
    }
  } else {
    p->tag = (head >> 2) & 0x0f;
    int bytes = (head & 3) == 0 ? 1 : (head & 3) == 1 ? 2 : (head & 3) == 2 ? 4 : 0;
    if (bytes == 0 || pos + size_t(bytes) > data.size()) return false;
    for (int i = 0; i < bytes; i++) length = length << 8 | byte(pos++);
  }
  if (length > data.size() - pos) return false;
  p->body = data.substr(pos, length);
  *at = pos + length;
  return true;
}

// The key id of a key packet's body; false for a version not known here.
bool key_id(std::string_view body, uint64_t* id) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(body.data());
  if (body.empty()) return false;
  int version = b[0];
  if (version == 4) {
    uint8_t head[3] = {0x99, uint8_t(body.size() >> 8), uint8_t(body.size())};
    if (body.size() > 0xffff) return false;
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, head, sizeof head);
    SHA1Update(&ctx, b, body.size());
    uint8_t fp[SHA1_DIGEST_LENGTH];
    SHA1Final(fp, &ctx);
    *id = be64(fp + 12);
    return true;
  }
  if (version == 5 || version == 6) {
    uint32_t n = uint32_t(body.size());
    uint8_t head[5] = {uint8_t(version == 5 ? 0x9a : 0x9b), uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8),
                       uint8_t(n)};
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    SHA256Update(&ctx, head, sizeof head);
    SHA256Update(&ctx, b, body.size());
    uint8_t fp[SHA256_DIGEST_LENGTH];
    SHA256Final(fp, &ctx);
    *id = be64(fp);
    return true;
  }
  if (version == 2 || version == 3) {
    // version, time (4), validity (2), algorithm, then the modulus n.
    if (body.size() < 10) return false;
    size_t bits = size_t(b[8]) << 8 | b[9];
    size_t bytes = (bits + 7) / 8;
    if (bytes < 8 || 10 + bytes > body.size()) return false;
    *id = be64(b + 10 + bytes - 8);
    return true;
  }
  return false;
}

// The issuers named by a subpacket area.
void issuers_in(std::string_view area, std::vector<uint64_t>* ids) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(area.data());
  size_t pos = 0;
  while (pos < area.size()) {
    size_t length = b[pos++];
    if (length >= 192 && length < 255) {
      if (pos >= area.size()) return;
      length = ((length - 192) << 8) + b[pos++] + 192;
    } else if (length == 255) {
      if (pos + 4 > area.size()) return;
      length = be32(b + pos);
      pos += 4;
    }
    if (length == 0 || length > area.size() - pos) return;
    int type = b[pos] & 0x7f;
    const uint8_t* value = b + pos + 1;
    size_t value_len = length - 1;
    if (type == SUB_ISSUER && value_len == 8) ids->push_back(be64(value));
    // A version byte, then 20 bytes (version 4 key) or 32 (5 and 6).
    if (type == SUB_ISSUER_FINGERPRINT && value_len == 21) ids->push_back(be64(value + 1 + 12));
    if (type == SUB_ISSUER_FINGERPRINT && value_len == 33) ids->push_back(be64(value + 1));
    pos += length;
  }
}

// The issuers of one signature packet; false when its layout is unknown.
bool signature_issuers(std::string_view body, std::vector<uint64_t>* ids) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(body.data());
  if (body.empty()) return false;
  int version = b[0];
  if (version == 3) {
    // version, 5, type, time (4), key id (8)
    if (body.size() < 15) return false;
    ids->push_back(be64(b + 7));
    return true;
  }
  // version, type, key algorithm, hash algorithm, then the hashed and the
  // unhashed subpackets, each with its count: 2 bytes (version 4), 4 (6).
  size_t count_bytes = version == 4 ? 2 : version == 6 ? 4 : 0;
  if (count_bytes == 0) return false;
  size_t pos = 4;
  for (int area = 0; area < 2; area++) {
    if (pos + count_bytes > body.size()) return false;
    size_t n = count_bytes == 2 ? size_t(b[pos]) << 8 | b[pos + 1] : be32(b + pos);
    pos += count_bytes;
    if (n > body.size() - pos) return false;
    issuers_in(body.substr(pos, n), ids);
    pos += n;
  }
  return true;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The bytes of the armored block: the lines after its armor headers up to
// the checksum line or the end line.
bool armor_bytes(std::string_view text, std::string* out) {
  size_t at = text.find(ARMOR_BEGIN);
  if (at == std::string_view::npos) return false;
  at = text.find('\n', at);
  bool in_headers = true;
  unsigned bits = 0;
  int have = 0;
  while (at != std::string_view::npos && at + 1 < text.size()) {
    size_t start = at + 1;
    at = text.find('\n', start);
    std::string_view line = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (in_headers) {  // the armor headers end with an empty line
      in_headers = !line.empty();
      continue;
    }
    if (line.empty() || line[0] == '=' || line.substr(0, 5) == "-----") break;
    for (char c : line) {
      if (c == '=') break;  // the padding of the last group
      int v = base64_value(c);
      if (v < 0) return false;
      bits = bits << 6 | unsigned(v);
      have += 6;
      if (have >= 8) {
        have -= 8;
        out->push_back(char((bits >> have) & 0xff));
      }
    }
  }
  return !out->empty();
}

bool same_file(const struct stat& st, const std::string& path) {
  return cache.parsed && cache.path == path && cache.dev == st.st_dev && cache.ino == st.st_ino &&
         cache.size == st.st_size && cache.mtime.tv_sec == st.st_mtim.tv_sec &&
         cache.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// The keyring's ids (read again when the file changed); false when they
// cannot be told. *missing: there is no keyring at all.
bool keyring_load(const std::string& path, bool* missing) {
  *missing = false;
  // Not opened blocking: a named pipe must not hold the server.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    cache.parsed = false;
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= KEYRING_MAX;
  if (ok && same_file(st, path)) {
    close(fd);
    return true;
  }
  std::string bytes;
  if (ok) {
    bytes.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    ok = got == bytes.size();
  }
  close(fd);
  cache = keyring_cache{};
  if (!ok || !pgp_keyring_ids(bytes, &cache.ids)) return false;
  std::sort(cache.ids.begin(), cache.ids.end());
  cache.path = path;
  cache.dev = st.st_dev;
  cache.ino = st.st_ino;
  cache.size = st.st_size;
  cache.mtime = st.st_mtim;
  cache.parsed = true;
  return true;
}

// The key ids of an OpenPGP packet stream.
bool stream_ids(std::string_view data, std::vector<uint64_t>* ids) {
  size_t at = 0;
  packet p{};
  while (next_packet(data, &at, &p)) {
    if (p.tag != TAG_PUBLIC_KEY && p.tag != TAG_PUBLIC_SUBKEY && p.tag != TAG_SECRET_KEY &&
        p.tag != TAG_SECRET_SUBKEY)
      continue;
    uint64_t id = 0;
    if (key_id(p.body, &id)) ids->push_back(id);
  }
  return at == data.size();
}

}  // namespace

bool pgp_signature_issuers(std::string_view text, std::vector<uint64_t>* ids) {
  std::string bytes;
  if (!armor_bytes(text, &bytes)) return false;
  size_t at = 0;
  packet p{};
  bool any = false;
  while (next_packet(bytes, &at, &p)) {
    if (p.tag != TAG_SIGNATURE) continue;
    if (!signature_issuers(p.body, ids)) return false;
    any = true;
  }
  return any && at == bytes.size();
}

bool pgp_keyring_ids(std::string_view keyring, std::vector<uint64_t>* ids) {
  // A keybox: blobs of (length, type, version, flags, offset and length of
  // the OpenPGP key block within the blob ...); the first one says "KBXf".
  if (keyring.size() >= 12 && keyring.substr(8, 4) == "KBXf") {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(keyring.data());
    size_t pos = 0;
    while (pos + 5 <= keyring.size()) {
      size_t length = be32(b + pos);
      if (length < 5 || length > keyring.size() - pos) return false;
      if (b[pos + 4] == 2 && length >= 16) {
        size_t offset = be32(b + pos + 8);
        size_t size = be32(b + pos + 12);
        if (offset > length || size > length - offset) return false;
        stream_ids(keyring.substr(pos + offset, size), ids);
      }
      pos += length;
    }
    return pos == keyring.size();
  }
  return stream_ids(keyring, ids);
}

pgp_key_answer pgp_key_known(std::string_view text, const std::string& keyring_path) {
  std::vector<uint64_t> issuers;
  if (!pgp_signature_issuers(text, &issuers) || issuers.empty()) return pgp_key_answer::unknown;
  bool missing = false;
  if (!keyring_load(keyring_path, &missing)) return missing ? pgp_key_answer::absent : pgp_key_answer::unknown;
  for (uint64_t id : issuers)
    if (std::binary_search(cache.ids.begin(), cache.ids.end(), id)) return pgp_key_answer::present;
  return pgp_key_answer::absent;
}

void pgp_keys_reset() { cache = keyring_cache{}; }
