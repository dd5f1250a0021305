/*
 * Decides what a connection may do from the rules in access.conf. access_load checks a whole file
 * before it replaces the rules in force, and may then turn host names into addresses. access_check
 * walks the rules from top to bottom, compares host and login, and gathers rights and group lists
 * in an access_grant. setipname runs it for a caller without a login, chan_login with user and
 * password; both copy the grant into the channel, where the chan_can_*_group tests read it. The
 * limits travel beside the grant in the shared variable last, so they must be read before the next
 * access_check.
 */
#include "server/access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/conf_refusal.h"
#include "lib/config.h"
#include "lib/dns.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/nntp_sock.h"
#include "lib/sary.h"
#include "lib/wildmat.h"
#include "server/chan.h"
#include "server/chan_input.h"
#include "server/ml.h"
#include "server/users.h"
#include "store/match_list.h"

namespace {

// Well above the 6 fields a rule may have, so that rule_error can name the real count in its
// message instead of a cut one.
constexpr int FIELDS_MAX = 90;
constexpr int OPTIONS_MAX = 15;
constexpr size_t LIST_LIMIT = 1590;
constexpr int GROUPS_MAX = 400;
constexpr int RESOLVE_MAX = 300;

// Owned here and null until the first access_load. Loading and name resolution build a new list
// and swap it in, so a pointer from access_rule does not outlive them.
string_array* rules = nullptr;
// Limits of the last matched rule of the latest access_check, which clears them at its start.
access_limits last{};
// Why setipname refused a connection its limits; chan_login copies it to login_text, which then
// holds the reason of a refused login.
char limit_text[300];
char login_text[300];
bool speed_warned = false;
bool load_refused = false;  // the last access_load kept the rules it had

// One rule split into its fields, in a buffer of its own.
struct rule_fields {
  // The field pointers point into this buffer, so a copied rule_fields would still refer to the
  // text of the first one.
  char text[10000];
  char* field[FIELDS_MAX + 1];
  int count;
};

// Splits at every ":" (an empty last field counts); everything from "#" on
// is a comment. Fields other than the password are lower-cased unless
// AUTH_CASE keeps user names as they are.
void split_rule(const char* rule, rule_fields& r) {
  std::snprintf(r.text, sizeof r.text, "%s", rule);
  // The cut comes before the split and looks at the whole line, so neither a password nor another
  // field can contain "#"; ":" is ruled out in the same way by the split below.
  if (char* hash = std::strchr(r.text, '#')) *hash = 0;
  r.count = 0;
  char* p = r.text;
  while (r.count < FIELDS_MAX) {
    r.field[r.count++] = p;
    char* colon = std::strchr(p, ':');
    if (!colon) break;
    *colon = 0;
    p = colon + 1;
  }
  // The host and group lists may set their commas off with blanks.
  pattern_list_tidy(r.field[0]);
  if (r.count > 4) pattern_list_tidy(r.field[4]);
  bool keep_user = config_bool(cfg::AUTH_CASE);
  // Field 3 is the password and keeps its case. Host, rights, groups and options are lower-cased
  // here, so later code compares them with lower-case text.
  for (int i = 0; i < r.count; i++) {
    if (i == 3) continue;
    if (i == 2 && keep_user) continue;
    lib_lower(r.field[i]);
  }
  while (*r.field[0] == ' ' || *r.field[0] == '\t') r.field[0]++;
}

// Lines that hold nothing before a "#" must be skipped before split_rule, which would count one
// field in them and make rule_error refuse the file.
bool blank_rule(const char* rule) {
  for (const char* p = rule; *p && *p != '#'; p++)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  return true;
}

// A rule for the log: the password field replaced by XXXXX.
const char* rule_for_log(const char* rule) {
  // One static buffer serves all calls, so a second call overwrites the text of the first; a
  // caller that needs two at once must copy one.
  static char out[400];
  return lib_mask_field(rule, ':', ACCESS_PASSWORD_FIELD, out, sizeof out);
}

// Options of one rule. access_check starts them at zero, which stands for an option that was not
// given.
struct rule_options {
  int con, users, mb, add, addonly;
  long speed_in, speed_out;
  char area[100];
};

// Reads "con=4, max_out=5000,add" as con 4, speed_out 5000 and add 1, and leaves the other members
// as they were. A word it does not know is passed over here, since options_error has already
// refused it at load time. "speed=" and "max_in=" fill the same member, so the later of the two
// counts.
void read_options(const char* text, rule_options& o) {
  char copy[1000];
  std::snprintf(copy, sizeof copy, "%s", text);
  lib_lower(copy);
  debugmsg("chan: OPtions {%s} \n", copy);
  char* words[OPTIONS_MAX + 6];
  int n = lib_split_char(copy, words, ",", OPTIONS_MAX + 5);
  for (int i = 0; i < n; i++) {
    char* w = words[i];
    while (*w == ' ' || *w == '\t') w++;
    cut_at_blank(w);
    // Gives the text behind the key, "12" for "con=12", or null when the word starts otherwise.
    auto value = [w](const char* key) -> const char* {
      size_t k = std::strlen(key);
      return std::strncmp(w, key, k) == 0 ? w + k : nullptr;
    };
    if (const char* v = value("con=")) o.con = std::atoi(v);
    else if (const char* v = value("speed=")) o.speed_in = std::atol(v);
    else if (const char* v = value("max_in=")) o.speed_in = std::atol(v);
    else if (const char* v = value("max_out=")) o.speed_out = std::atol(v);
    else if (const char* v = value("area=")) std::snprintf(o.area, sizeof o.area, "%s", v);
    else if (const char* v = value("mb=")) o.mb = std::atoi(v);
    else if (const char* v = value("users=")) o.users = std::atoi(v);
    else if (std::strcmp(w, "addonly") == 0) o.addonly = 1;
    else if (std::strcmp(w, "add") == 0) o.add = 1;
  }
}

bool same_nocase(const char* a, const char* b) { return lib_strcasecmp(a, b) == 0; }

// The rule's user field names a group the user is in, or the user itself:
// the words from the first "groups=" word on.
bool user_in_groups(const char* field, const char* user, char** groups, int count) {
  char copy[1000];
  std::snprintf(copy, sizeof copy, "%s", field);
  char* words[100];
  int n = lib_split_char(copy, words, ",", 95);
  bool listing = false;
  // For "bob,groups=staff,ops" the word bob is passed over, then staff and ops are each compared
  // with the user name and with the user's groups. An empty word right after "groups=" is skipped,
  // since it would equal an empty user name.
  for (int i = 0; i < n; i++) {
    char* w = words[i];
    if (!listing) {
      if (lib_strncasecmp(w, "groups=", 7) != 0) continue;
      listing = true;
      w += 7;
      if (!*w) continue;
    }
    if (user && same_nocase(w, user)) return true;
    for (int g = 0; g < count; g++)
      if (same_nocase(w, groups[g])) return true;
  }
  return false;
}

// The names that user_lookup fills in are freed by its caller; check_lookup_rule does so on both
// of its ways out.
void free_groups(char** groups, int count) {
  for (int i = 0; i < count; i++) mem_strfree(groups[i], SK_USER);
}

// Dotted address text to a number: up to four parts of 0..255 from the
// most significant byte. 0 for a text that is no address.
int address_value(const char* text, unsigned int* value) {
  char copy[64];
  std::snprintf(copy, sizeof copy, "%s", text);
  // A local address behind "@" takes no part in the number.
  if (char* at = std::strchr(copy, '@')) *at = 0;
  unsigned int v = 0;
  int parts = 0;
  char* p = copy;
  // "10.1" gives 10 << 24 | 1 << 16, which is 0x0A010000; parts left out stay 0. Each part must be
  // followed by a dot or the end.
  while (*p && parts < 4) {
    if (!lib_isdigit(static_cast<unsigned char>(*p))) return 0;
    long part = std::strtol(p, &p, 10);
    if (part < 0 || part > 255) return 0;
    v |= unsigned(part) << (24 - 8 * parts);
    parts++;
    if (*p == '.') p++;
    else if (*p) return 0;
  }
  // Text left after the fourth part, as in "1.2.3.4.5", makes it no address.
  if (*p) return 0;
  *value = v;
  return parts > 0;
}

int prefix_match(const char* pattern, const char* host) {
  char addr[64];
  std::snprintf(addr, sizeof addr, "%s", pattern);
  char* slash = std::strchr(addr, '/');
  *slash = 0;
  char* end = nullptr;
  long bits = std::strtol(slash + 1, &end, 10);
  unsigned int want = 0, have = 0;
  // strtol leaves end at its start when there is no digit and on the first odd character
  // otherwise, so "/" alone and "/16x" are both refused.
  if (end == slash + 1 || *end || bits < 0 || bits > 32 || !address_value(addr, &want)) {
    emsg("access: bad address pattern (%s) refused\n", pattern);
    return 0;
  }
  if (!address_value(host, &have)) return 0;
  if (bits == 0) return 1;
  // Shifting a 32-bit value by 32 is undefined, hence the separate mask for 32 bits; for 8 bits
  // the mask is 0xFF000000.
  unsigned int mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
  return (want & mask) == (have & mask);
}

// ---- Host patterns --------------------------------------------------------------
//
// A host item with digits and no letter is in address form (digits, dots,
// "*", "?", classes, ranges lo-hi, a.b.c.d/n) and is compared with the
// connection's address only: a reverse name is whatever the owner of the
// address zone wrote, "10.0.0.5.evil.example" included. Other items are
// name patterns, compared with the reverse name. With AUTH_VIRTUAL_IP both
// texts end in "@" and the local address; an address item may name that
// part too, and one that does not applies to every local address.

bool address_form(const char* item) {
  bool digit = false;
  for (const char* p = item; *p; p++) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) return false;
    digit = digit || lib_isdigit(static_cast<unsigned char>(*p));
  }
  // A bare "*" has no digit and therefore counts as a name pattern.
  return digit;
}

// Dotted decimal text of four parts, as the socket layer writes addresses.
bool address_text(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise. It also refuses
  // short forms such as "10.1" that address_value accepts.
  char copy[DNS_ADDR_TEXT];
  if (text.empty() || text.size() >= sizeof copy) return false;
  text.copy(copy, text.size());
  copy[text.size()] = 0;
  in_addr a{};
  return inet_pton(AF_INET, copy, &a) == 1;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!lib_isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "lo-hi", both numbers.
bool range_part(std::string_view part, int* lo, int* hi) {
  // "10-20" gives 10 and 20, while "-20" and "1-2-3" are no ranges. At most three digits a side
  // keep the numbers small. lo and hi are written only on success, and their order is left to
  // address_pattern_error.
  size_t dash = part.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
  if (!all_digits(a) || !all_digits(b) || a.size() > 3 || b.size() > 3) return false;
  *lo = lib_atoi_n(a);
  *hi = lib_atoi_n(b);
  return true;
}

bool wild_part(std::string_view part) { return part.find_first_of("*?[") != std::string_view::npos; }

// The parts are views into the text, which must outlive them. "10..1" gives three parts with an
// empty one in the middle, and an empty text gives one empty part.
std::vector<std::string_view> dot_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t dot = text.find('.', at);
    parts.push_back(text.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

// One address pattern against one address text, neither with "@".
bool address_part_match(std::string_view pattern, std::string_view address) {
  std::string p(pattern), a(address);
  if (pattern.find('/') != std::string_view::npos) return prefix_match(p.c_str(), a.c_str());
  std::vector<std::string_view> pp = dot_parts(pattern), ap = dot_parts(address);
  // A pattern with a range can only be compared part by part, because a shell pattern would read
  // its dash as plain text. So "10.1-5" matches no four-part address.
  bool ranges = false;
  for (std::string_view part : pp) {
    int lo, hi;
    if (range_part(part, &lo, &hi)) ranges = true;
  }
  // "10.*" covers the parts it leaves out, as a shell pattern would.
  if (pp.size() != ap.size()) return !ranges && pattern_match(p.c_str(), a.c_str());
  for (size_t i = 0; i < pp.size(); i++) {
    int lo, hi;
    int v = all_digits(ap[i]) ? lib_atoi_n(ap[i]) : -1;
    if (range_part(pp[i], &lo, &hi)) {
      debugmsg("chan: IP Range %d-%d  %d\n", lo, hi, v);
      if (v < lo || v > hi) return false;
    } else if (all_digits(pp[i])) {
      if (lib_atoi_n(pp[i]) != v) return false;
    } else if (!pattern_match(std::string(pp[i]).c_str(), std::string(ap[i]).c_str())) {
      return false;
    }
  }
  return true;
}

bool address_match(const char* pattern, const char* host) {
  std::string_view p = pattern, h = host;
  // Without "@" the position is npos, and substr(0, npos) is the whole text, so both forms share
  // the code below.
  size_t pat = p.find('@'), hat = h.find('@');
  std::string_view h_main = h.substr(0, hat);
  // A host text that is a name and not an address fails here, however much it looks like the
  // pattern.
  if (!address_text(h_main)) return false;
  if (!address_part_match(p.substr(0, pat), h_main)) return false;
  if (pat == std::string_view::npos) return true;
  // A pattern that asks for a local address does not match a host text that carries none.
  if (hat == std::string_view::npos) return false;
  std::string_view h_local = h.substr(hat + 1);
  return address_text(h_local) && address_part_match(p.substr(pat + 1), h_local);
}

// Why one address pattern (without "@") cannot be read, or null.
const char* address_pattern_error(std::string_view pattern) {
  if (size_t slash = pattern.find('/'); slash != std::string_view::npos) {
    unsigned int v = 0;
    std::string addr(pattern.substr(0, slash));
    std::string_view bits = pattern.substr(slash + 1);
    if (!all_digits(bits) || bits.size() > 2 || lib_atoi_n(bits) > 32)
      return "a prefix length is 0 to 32";
    if (addr.find_first_of("*?[-") != std::string::npos || !address_value(addr.c_str(), &v))
      return "an address before / is up to four numbers of 0 to 255";
    return nullptr;
  }
  std::vector<std::string_view> parts = dot_parts(pattern);
  if (parts.size() > 4) return "an address has four parts";
  bool wild = false;
  for (std::string_view part : parts) {
    int lo, hi;
    if (part.empty()) return "an empty part";
    // A part with a wildcard may use classes such as "[1-3]" or "[!5]", so it is tested for its
    // characters and for equal numbers of brackets, not for its value.
    if (wild_part(part)) {
      wild = true;
      if (part.find_first_not_of("0123456789*?[]^!-") != std::string_view::npos)
        return "a character no address holds";
      if (std::count(part.begin(), part.end(), '[') != std::count(part.begin(), part.end(), ']'))
        return "an unclosed [";
    } else if (range_part(part, &lo, &hi)) {
      if (lo > hi || hi > 255) return "a range is lo-hi within 0 to 255";
    } else if (!all_digits(part)) {
      return "a character no address holds";
    } else if (part.size() > 3 || lib_atoi_n(part) > 255) {
      return "a part above 255";
    }
  }
  // Only a wildcard may stand for missing parts: "10.*" passes with two, while "10.0.1" could
  // equal no address and is refused.
  if (!wild && parts.size() != 4) return "an address has four parts";
  return nullptr;
}

// Why a host item cannot be read, or null. A name pattern is taken as it
// is written, but for blanks and control characters.
const char* host_item_error(std::string_view item) {
  // One leading "!" marks an exclusion and is not part of the pattern.
  if (!item.empty() && item[0] == '!') item.remove_prefix(1);
  if (item.empty()) return "nothing after !";
  for (char c : item)
    if (static_cast<unsigned char>(c) <= ' ' || c == 127) return "a blank or control character";
  std::string text(item);
  // Name patterns end here; what follows applies to address forms alone, with the parts before and
  // after a single "@" checked by the same function.
  if (!address_form(text.c_str())) return nullptr;
  size_t at = item.find('@');
  if (at != std::string_view::npos && item.find('@', at + 1) != std::string_view::npos)
    return "more than one @";
  if (const char* e = address_pattern_error(item.substr(0, at))) return e;
  if (at != std::string_view::npos) return address_pattern_error(item.substr(at + 1));
  return nullptr;
}

// The rights a rule may give: r read, p post, i feed, a approve, l log off.
constexpr const char* RIGHTS = "rpial";

// Why an options field cannot be read, or "". The words are those
// read_options knows, and slave=N, which jorsil reads.
std::string options_error(const char* text) {
  // Splits the words just as read_options does. The two must be changed together, or a word one of
  // them knows is refused or ignored by the other.
  char copy[1000];
  std::snprintf(copy, sizeof copy, "%s", text);
  lib_lower(copy);
  char* words[OPTIONS_MAX + 6];
  int n = lib_split_char(copy, words, ",", OPTIONS_MAX + 5);
  static constexpr const char* numbered[] = {
      "con=", "speed=", "max_in=", "max_out=", "mb=", "users=", "slave="};
  for (int i = 0; i < n; i++) {
    char* w = words[i];
    while (*w == ' ' || *w == '\t') w++;
    cut_at_blank(w);
    if (!*w || std::strcmp(w, "add") == 0 || std::strcmp(w, "addonly") == 0 ||
        std::strncmp(w, "area=", 5) == 0)
      continue;
    bool known = false;
    for (const char* key : numbered) {
      size_t k = std::strlen(key);
      if (std::strncmp(w, key, k) != 0) continue;
      known = true;
      const char* v = w + k;
      // "con=-1" and "con=5x" are refused, because atoi in read_options would quietly take them as
      // -1 and 5. An empty value is refused as well.
      if (!*v || std::strspn(v, "0123456789") != std::strlen(v))
        return std::string("option ") + w + ": not a whole number";
    }
    if (!known)
      return std::string("unknown option ") + w +
             " (con=N, speed=N, max_in=N, max_out=N, area=NAME, mb=N, users=N, slave=N, add, addonly)";
  }
  return "";
}

// Why one rule cannot be read, or "".
std::string rule_error(const char* rule) {
  // Checks count, hosts, rights and options in that order and reports the first problem. The user,
  // password and groups fields are taken as written.
  rule_fields r;
  split_rule(rule, r);
  if (r.count < 4 || r.count > 6)
    return "a rule has 4 to 6 fields (hosts:rights:user:password[:groups[:options]]), this one has " +
           std::to_string(r.count);
  // An empty host field is no error; host_list_match_peer then matches nobody with it.
  if (*r.field[0]) {
    char copy[10000];
    std::snprintf(copy, sizeof copy, "%s", r.field[0]);
    char* items[1000];
    int n = lib_split_char(copy, items, ",", 1000);
    for (int k = 0; k < n; k++) {
      char* it = lib_trim(items[k]);
      if (!*it) continue;
      if (const char* reason = host_item_error(it)) return std::string("host ") + it + ": " + reason;
    }
  }
  // split_rule has lower-cased the letters, so "RP" passes as "rp". Blanks between them are
  // allowed.
  for (const char* p = r.field[1]; *p; p++) {
    if (*p == ' ' || *p == '\t') continue;
    if (!std::strchr(RIGHTS, *p))
      return std::string("rights ") + lib_trim(r.field[1]) + ": unknown right " + *p +
             " (r read, p post, i feed, a approve, l log off)";
  }
  return r.count == 6 ? options_error(r.field[5]) : "";
}

// The first rule that cannot be read: its line (from 1) and reason, 0 when
// all can.
int rules_error(const string_array* list, std::string* reason) {
  // Blank and comment entries are skipped but still counted, so entry i is reported as line i + 1.
  for (int i = 0; i < sary_count(list); i++) {
    const char* rule = sary_get(list, i);
    if (blank_rule(rule)) continue;
    *reason = rule_error(rule);
    if (!reason->empty()) return i + 1;
  }
  return 0;
}

// Builds a second list in which a rule with a plain host name gives way to one rule for each
// address of that name, in the same place, so the order of the rules is kept. Rules with the feed
// right are looked up; those with read or post as well when ACCESS_FORWARD_ALL is set. Lists,
// wildcards and hosts that start with a digit are copied unchanged.
void access_resolve_names() {
  string_array* out = sary_new();
  bool all = config_bool(cfg::ACCESS_FORWARD_ALL);
  for (int i = 0; i < sary_count(rules); i++) {
    const char* rule = sary_get(rules, i);
    rule_fields r;
    split_rule(rule, r);
    const char* host = r.field[0];
    bool considered = r.count > 2 && host[0] != '#' &&
                      (std::strchr(r.field[1], 'i') ||
                       (all && (std::strchr(r.field[1], 'r') || std::strchr(r.field[1], 'p'))));
    char name[201];
    std::snprintf(name, sizeof name, "%s", host);
    bool qualifies = considered && name[0] && !lib_isdigit(static_cast<unsigned char>(name[0])) &&
                     !std::strpbrk(name, "*,[");
    if (!qualifies) {
      debugmsg("access: (%s) \n", rule_for_log(rule));
      sary_add(out, rule);
      continue;
    }
    char aside[201] = "";
    // The "@" part names a local address and cannot be looked up with the name. It is set aside
    // and put back behind each address found.
    if (char* at = std::strchr(name, '@')) {
      std::snprintf(aside, sizeof aside, "%s", at);
      *at = 0;
    }
    static char texts[RESOLVE_MAX][DNS_ADDR_TEXT];
    int n = dns_forward_all(name, texts, RESOLVE_MAX);
    // A name without an answer keeps its rule, which can then still match the reverse name of a
    // connection.
    if (n == 0) {
      imsg("Could not lookup name in access.conf (%s) (%s) disable lookup by setting "
           "'access_forward false' \n",
           rule_for_log(rule), name);
      sary_add(out, rule);
      continue;
    }
    // The rest comes from the original line and not from r, whose text has been cut at the colons
    // and partly lower-cased.
    const char* rest = std::strchr(rule, ':');
    for (int a = 0; a < n; a++) {
      char converted[10100];
      std::snprintf(converted, sizeof converted, "%s%s%s", texts[a], aside, rest ? rest : "");
      // Both texts of the message come from rule_for_log and share its static buffer, so the first
      // is copied before the second call.
      char shown[400];
      std::snprintf(shown, sizeof shown, "%s", rule_for_log(rule));
      imsg("Converting access.conf name (%.100s)->(%.100s)\n", shown, rule_for_log(converted));
      sary_add(out, converted);
    }
  }
  // The old list is freed only now, since the rules read in the loop point into it.
  sary_free(rules);
  rules = out;
}

bool forward_on() { return config_bool(cfg::ACCESS_FORWARD); }

// The check's view of the caller's login.
struct login_args {
  const char* user;
  const char* password;
  // Set only when both user and password are non-empty.
  bool login;
};

// Outcome of the login part of one rule; wait: the login's lookup went
// out, the check ends and runs again with the answer.
enum class login_result { grant, deny, skip, keep, wait };

// Compares the login with the user and password written in the rule. A login that does not fit
// gives skip, so the rule has no effect on it. A caller without a login gives deny, and
// access_check goes on through the rule with matched at 0.
login_result check_password_rule(const rule_fields& r, const login_args& a, int* matched) {
  const char* ufield = r.field[2];
  const char* pfield = r.field[3];
  bool wild = config_bool(cfg::AUTH_WILD);
  bool ok;
  if (!*ufield) {
    // A rule without a user field accepts any user name that comes with its password.
    ok = a.login && (std::strcmp(a.password, pfield) == 0 || (wild && std::strcmp(pfield, "*") == 0));
  } else {
    bool user_ok = a.login && std::strcmp(a.user, ufield) == 0;
    // With user_trust() the password is not compared, but the user name still has to be equal.
    bool pass_ok = a.login && (user_trust() || std::strcmp(a.password, pfield) == 0);
    ok = user_ok && pass_ok;
    // AUTH_WILD gives "*" a meaning. User "*" with password "*" takes any login, user "*" with a
    // real password takes any name that knows it, and a named user with password "*" may send any
    // password.
    if (!ok && wild && a.login) {
      bool any_pass = std::strcmp(pfield, "*") == 0;
      if (std::strcmp(ufield, "*") == 0) ok = any_pass || std::strcmp(a.password, pfield) == 0;
      else if (user_ok && any_pass) ok = true;
    }
  }
  if (ok) {
    imsg("Local lookup matched %d\n", 1);
    return login_result::grant;
  }
  *matched = 0;
  return a.login ? login_result::skip : login_result::deny;
}

// Decides a rule through user_lookup. A "$lookup$" rule turns a good answer into grant and a
// failed one into deny. A rule that names users or groups returns keep, so it leaves the
// authenticated state alone and reports membership through matched only.
login_result check_lookup_rule(const rule_fields& r, const login_args& a, int* matched) {
  char* groups[GROUPS_MAX];
  int count = 0;
  int ok = user_lookup(a.user, a.password, groups, &count, GROUPS_MAX);
  // While the answer is outstanding nothing may be cached or decided, so this test comes before
  // the use of ok.
  if (user_lookup_waiting()) {
    free_groups(groups, count);
    return login_result::wait;
  }
  if (*a.user) imsg("User lookup (%s) %s, %d groups \n", a.user, ok ? "OK" : "Failed", count);
  for (int g = 0; g < count; g++) {
    if (g < 4) imsg("chan: %s in usergroup [%d] %s\n", a.user, g, groups[g]);
    else debugmsg("chan: %s in usergroup [%d] %s\n", a.user, g, groups[g]);
  }
  // Only a successful lookup is cached, together with its groups.
  if (ok) user_cache_add(a.user, a.password, groups, count);
  login_result result = login_result::keep;
  if (same_nocase(r.field[2], "$lookup$")) {
    *matched = 0;
    if (ok && *a.user) {
      *matched = 1;
      result = login_result::grant;
    } else if (!ok) {
      result = login_result::deny;
    }
  } else {
    *matched = 0;
    if (ok) {
      // The field may be a "groups=" list or simply the user's own name, which is compared with
      // its case here.
      if (user_in_groups(r.field[2], a.user, groups, count) ||
          (*a.user && std::strcmp(r.field[2], a.user) == 0))
        *matched = 1;
      else
        imsg("The user (%s) is not a member of any of (%s) \n", a.user, r.field[2]);
    }
  }
  free_groups(groups, count);
  return result;
}

}  // namespace

void access_load() {
  chan_read_size_reset();
  load_refused = false;
  // A first load that is refused thus leaves an empty list, and access_check then gives no rights
  // at all.
  if (!rules) rules = sary_new();
  const char* path = config_path("access.conf");
  // A file that is not there would shut everyone out, the manager too, so
  // that no reload could mend it: the rules in force stay.
  if (FILE* probe = std::fopen(path, "re")) {
    std::fclose(probe);
  } else {
    char text[1200];
    std::snprintf(text, sizeof text, "%s: cannot be read (%s)", path, std::strerror(errno));
    emsg("access: %s; access.conf not loaded, the rules in force stay\n", text);
    conf_refusal_set(path, text);
    load_refused = true;
    return;
  }
  // The new file is read into a list of its own, so a refusal below only has to free that list.
  string_array* fresh = sary_new();
  sary_load_long(fresh, path);
  std::string reason;
  if (int line = rules_error(fresh, &reason)) {
    // Half a file could admit what a line further down shuts out: the
    // rules in force stay.
    char text[1200];
    std::snprintf(text, sizeof text, "%s line %d: %.900s", path, line, reason.c_str());
    emsg("access: %s; access.conf not loaded, the rules in force stay\n", text);
    conf_refusal_set(path, text);
    sary_free(fresh);
    load_refused = true;
    return;
  }
  conf_refusal_set(path, "");
  sary_free(rules);
  rules = fresh;
  // Resolution comes last because it rewrites the rules now in force. From here on the list may
  // hold more entries than the file has lines.
  if (!config_bool(cfg::NODNS) && forward_on()) access_resolve_names();
}

int access_load_refused() { return load_refused; }
const char* access_refusal() { return conf_refusal(config_path("access.conf")); }

int access_rule_count() { return rules ? sary_count(rules) : 0; }

// Counted after name resolution, so one line whose host has three addresses counts as three.
int access_rules_held() {
  int n = 0;
  for (int i = 0; i < access_rule_count(); i++) n += !blank_rule(sary_get(rules, i));
  return n;
}
const char* access_rule(int i) { return rules ? sary_get(rules, i) : ""; }
// A reference to shared state: the next access_check on another channel changes what it shows.
const access_limits& access_last_limits() { return last; }
const char* access_reason() { return limit_text; }
const char* access_login_text() { return login_text; }

// Takes a single item without "!". An empty pattern or host matches nothing, so a connection
// without a reverse name is not matched by a name pattern, "*" included.
int host_match(const char* pattern, const char* host) {
  if (!*pattern || !*host) return 0;
  if (address_form(pattern)) return address_match(pattern, host);
  return match_list(pattern, host);
}

int host_list_match_peer(const char* patterns, const char* name, const char* address) {
  char copy[10000];
  std::snprintf(copy, sizeof copy, "%s", patterns);
  char* items[1000];
  int n = lib_split_char(copy, items, ",", 1000);
  int result = 0;
  for (int i = 0; i < n; i++) {
    char* item = lib_trim(items[i]);
    bool exclude = item[0] == '!';
    if (exclude) item++;
    if (!*item) continue;
    if (host_match(item, address_form(item) ? address : name)) result = !exclude;
  }
  return result;
}

// For callers with one text to offer: it stands for both name and address, so address items match
// only if the text is itself an address.
int host_list_match(const char* patterns, const char* host) {
  return host_list_match_peer(patterns, host, host);
}

// Without add, an unmatched rule changes nothing and a matched rule replaces
// the list; with add (or addonly on a matched login) the groups are
// appended. An unmatched rule appends its groups with the sense inverted.
// A list is kept under 1590 characters by dropping grants, never "!"
// exclusions: losing one would widen access.
void access_add(std::string& list, const char* groups, int add, int addonly, int matched) {
  debugmsg("access: access_add %s %s cur=%s add=%s addonly=%d\n", matched ? "matched" : "",
           add ? "isadd" : "", list.c_str(), groups, addonly);
  // What is left of the list at this point is what the new groups are appended to; without add, a
  // matched rule starts from an empty one.
  if (!(addonly && matched)) {
    if (!add) {
      if (!matched) return;
      list.clear();
    }
  }
  char copy[10000];
  std::snprintf(copy, sizeof copy, "%s", groups);
  char* items[2000];
  int n = lib_split_char(copy, items, ",", 2000);
  bool dropped = false;
  for (int i = 0; i < n; i++) {
    const char* item = items[i];
    if (!*item) continue;
    bool negative = item[0] == '!';
    if (negative) item++;
    // An unmatched add rule with "a.*,!a.b" therefore appends "!a.*,a.b".
    if (!matched) negative = !negative;
    // Counts the comma and the "!" too: adding "!b" to "a.*" grows it by 1 + 1 + 1, from 3 to the
    // 6 characters of "a.*,!b".
    size_t grow = (list.empty() ? 0 : 1) + (negative ? 1 : 0) + std::strlen(item);
    if (!negative && list.size() + grow >= LIST_LIMIT) {
      // The loop goes on after a dropped grant, so exclusions further along still get in.
      dropped = true;
      continue;
    }
    if (!list.empty()) list += ',';
    if (negative) list += '!';
    list += item;
  }
  if (dropped) wmsg("access: group list reached %d characters, later groups left out\n", int(LIST_LIMIT));
}

// Applies each rule whose host list fits on top of what earlier rules gave, so the order of the
// file matters. The result is in g and the limits are in last; the return value is 1 in every
// case. The lists start as "*" but the rights as 0, so a list alone permits nothing.
int access_check(const char* name, const char* address, const char* user, const char* password,
                 access_grant* g) {
  login_args a{user ? user : "", password ? password : "", false};
  a.login = *a.user && *a.password;
  *g = access_grant{"*", "*", 0, 0, 0, 0};
  last = access_limits{};
  debugmsg("chan: Simultaneous connections for %s %d\n", address, chan_count_ipnum(address));
  for (int i = 0; i < access_rule_count(); i++) {
    const char* rule = access_rule(i);
    if (blank_rule(rule)) continue;
    // Static, so the pointers into it hold until the next rule is split, and access_check must not
    // be entered again from within the loop.
    static rule_fields r;
    split_rule(rule, r);
    debugmsg("access: check (%s) \n", rule_for_log(rule));
    if (r.count < 4 || r.count > 6) {
      emsg("Access: Invalid Line %d  \n", i);
      continue;
    }
    if (!host_list_match_peer(r.field[0], name, address)) continue;
    debugmsg("access: Applying line %s\n", rule_for_log(rule));
    debugmsg("access: isauth is %d\n", g->authenticated);
    const char* ufield = r.field[2];
    const char* pfield = r.field[3];
    if (!(a.login && !*ufield)) limit_text[0] = 0;
    rule_options o{};
    if (r.count == 6) read_options(r.field[5], o);
    // A rule with add or addonly extends an existing grant, so it counts only after an earlier
    // rule has authenticated the caller.
    if ((o.add || o.addonly) && !g->authenticated) continue;
    int matched = 1;
    // A login is decided by the rules that name a user or a password.
    if (a.login && !*ufield && !*pfield) {
      debugmsg("access: Ignoring line as we are checking the password\n");
      continue;
    }
    login_result lr = login_result::keep;
    if (!*ufield && !*pfield) {
      // A rule without user and password asks for the host alone. A caller who gave a name but no
      // password also gets this far, and is not marked as authenticated by it.
      if (!*a.user) g->authenticated = 1;
    } else if (same_nocase(ufield, "$lookup$") || !*pfield) {
      lr = check_lookup_rule(r, a, &matched);
      if (same_nocase(ufield, "$lookup$")) debugmsg("access: isauth = %d \n", lr == login_result::grant);
    } else {
      lr = check_password_rule(r, a, &matched);
    }
    // The grant is unfinished at this point; chan_login sees that the lookup is waiting and throws
    // it away.
    if (lr == login_result::wait) break;
    if (lr == login_result::skip) continue;
    if (lr == login_result::grant) g->authenticated = 1;
    // deny does not end the rule. matched is 0, so access_add leaves the lists alone unless add is
    // set, but the letters r and p below still set their flags.
    if (lr == login_result::deny) g->authenticated = 0;
    const char* letters = r.field[1];
    // Takes back the rights gathered so far, but does not end the loop: a later rule can give them
    // again.
    if (std::strchr(letters, 'l')) {
      debugmsg("access: islogoff %d xislogoff %d\n", 1, 0);
      g->can_read = g->can_post = g->can_feed = g->can_approve = g->authenticated = 0;
      continue;
    }
    char newsgroups[10000];
    // A rule with four fields names no groups and counts as excluding all of them.
    const char* groups_field = r.count >= 5 ? r.field[4] : "!*";
    std::snprintf(newsgroups, sizeof newsgroups, "%s", groups_field + std::strspn(groups_field, " \t"));
    cut_at_blank(newsgroups);
    if (std::strchr(letters, 'r')) {
      access_add(g->read_list, newsgroups, o.add, o.addonly, matched);
      g->can_read = 1;
    }
    if (std::strchr(letters, 'p')) {
      access_add(g->post_list, newsgroups, o.add, o.addonly, matched);
      g->can_post = 1;
    }
    // Unlike reading, approving is never granted ahead of the login a rule
    // asks for.
    if (std::strchr(letters, 'a') && matched) {
      access_add(g->approve_list, newsgroups, o.add, o.addonly, matched);
      g->can_approve = 1;
    }
    if (std::strchr(letters, 'i')) {
      g->can_feed = 1;
      if (!std::strchr(letters, 'p') && config_bool(cfg::IHAVE_ACCESS)) {
        // A feeder without the post right gets the groups of this rule as its post list, which
        // replaces the earlier list instead of going through access_add.
        g->post_list = newsgroups;
        g->can_post = 1;
      }
    }
    // The last matched rule sets all limits together, so one without options puts those of an
    // earlier rule back to 0.
    if (matched) {
      last.max_con = o.con;
      last.max_users = o.users;
      last.max_mb = o.mb;
      last.speed_in = o.speed_in;
      last.speed_out = o.speed_out;
      std::snprintf(last.area, sizeof last.area, "%s", o.area);
    }
  }
  return 1;
}

// ---- Channel checks ---------------------------------------------------------------

namespace {

// The channel owns its three list strings. They are replaced on each new grant, so a pointer to
// one must not be kept across setipname or chan_login.
void store_grant(chan_rec& c, const access_grant& g) {
  mem_strfree(c.read_list, SK_CHAN);
  mem_strfree(c.post_list, SK_CHAN);
  mem_strfree(c.approve_list, SK_CHAN);
  c.read_list = mem_strdup(g.read_list.c_str(), SK_CHAN);
  c.post_list = mem_strdup(g.post_list.c_str(), SK_CHAN);
  c.approve_list = mem_strdup(g.approve_list.c_str(), SK_CHAN);
  c.can_approve = g.can_approve;
  c.can_read = g.can_read;
  c.can_post = g.can_post;
  c.can_feed = g.can_feed;
  c.authenticated = g.authenticated;
}

// The key of the connection limits: the address for local connections,
// else the host name.
const char* limit_key(int ch, const char* address) {
  if (std::strcmp(address, "127.0.0.1") == 0) return chan_ipnum(ch);
  const char* name = chan_ipname(ch);
  return *name ? name : chan_ipnum(ch);
}

// name or address with "@" and the connection's local address.
void with_local(char* out, size_t size, const char* text, int ch) {
  std::snprintf(out, size, "%s@%s", text, nntp_local_addr(ch));
}

}  // namespace

// Stores the reverse name and works out the rights of a caller who has not logged in. The grant
// replaces the channel's earlier one completely, including that of a login.
void setipname(int ch, const char* name) {
  chan_rec& c = CHAN_CHECK(ch);
  mem_strfree(c.ipname, SK_CHAN);
  c.ipname = mem_strdup(name ? name : "", SK_CHAN);
  // split_rule lower-cases the host field of the rules, so the name has to be in the same case.
  lib_lower(c.ipname);
  debugmsg("chan: access check, setipname {%s}\n", c.ipname);
  limit_text[0] = 0;
  char host[600], number[600];
  std::snprintf(host, sizeof host, "%s", chan_rules_ipname(ch));
  std::snprintf(number, sizeof number, "%s", chan_rules_ipnum(ch));
  // Both texts get the local address, so a rule can tell apart connections made to different
  // addresses of this server.
  if (config_bool(cfg::AUTH_VIRTUAL_IP)) {
    with_local(host, sizeof host, chan_rules_ipname(ch), ch);
    with_local(number, sizeof number, chan_rules_ipnum(ch), ch);
    imsg("auth_virtual true, so ipname = (%s)  ipnum = (%s) \n", host, number);
  }
  access_grant g;
  access_check(host, number, "", "", &g);
  store_grant(c, g);
  debugmsg("chan: {%s} isauth %d canihave %d canread %d {%s}  canwrite %d {%s} \n", c.ipname,
           c.authenticated, c.can_feed, c.can_read, c.read_list, c.can_post, c.post_list);
  // Read from last right after access_check. A 0 leaves the channel to the general setting in
  // chan_speed_in and chan_speed_out.
  c.speed_in = last.speed_in;
  c.speed_out = last.speed_out;
  if (c.speed_in) imsg("Channel inspeed set to %ld\n", c.speed_in);
  if (c.speed_out) imsg("Channel outspeed set to %ld\n", c.speed_out);
  if (config_bool(cfg::ML_DISABLE)) return;
  imsg("max_mb = %d, max_con=%d, max_users=%d\n", last.max_mb, last.max_con, last.max_users);
  const char* area = last.area[0] ? last.area : "(noarea)";
  char text[300] = "";
  // A refused limit does not close the channel here: it loses the rights to read, post and feed,
  // and access_reason gives the text. A max_mb of 5 is passed on as 50000, widened to long before
  // the multiplication.
  if (!ml_login(ch, limit_key(ch, number), area, last.max_con, last.max_users,
                long(last.max_mb) * 10000, text)) {
    imsg("Limit (%s) set ml_disable true to disable these limits\n", text);
    std::snprintf(limit_text, sizeof limit_text, "%s", text);
    c.can_read = c.can_post = c.can_feed = 0;
  }
}

// Takes the user name from the channel, so that must be set first. Returns 1 for a login that may
// read or post, and 0 for a failed, refused or still waiting one.
int chan_login(int ch, const char* password) {
  chan_rec& c = CHAN_CHECK(ch);
  // The speeds given by the host rules end here, whatever becomes of the login; until a rule sets
  // new ones the general settings apply.
  c.speed_in = c.speed_out = 0;
  login_text[0] = 0;
  limit_text[0] = 0;
  char host[600], number[600], user[600];
  std::snprintf(host, sizeof host, "%s", chan_rules_ipname(ch));
  std::snprintf(number, sizeof number, "%s", chan_rules_ipnum(ch));
  std::snprintf(user, sizeof user, "%s", chan_user(ch));
  if (config_bool(cfg::AUTH_VIRTUAL_IP)) {
    with_local(host, sizeof host, chan_rules_ipname(ch), ch);
    with_local(number, sizeof number, chan_rules_ipnum(ch), ch);
    if (config_bool(cfg::AUTH_VIRTUAL_USER) && *user) with_local(user, sizeof user, chan_user(ch), ch);
    imsg("auth_virtual true, so user = (%s) ipname = (%s)  ipnum = (%s) \n", user, host, number);
  }
  if (config_bool(cfg::AUTH_DLL)) {
    // No outside authentication routine exists: the login fails.
    store_grant(c, access_grant{"", "", c.can_read, c.can_post, c.can_feed, 0, "", 0});
    return 0;
  }
  access_grant g;
  access_check(host, number, user, password ? password : "", &g);
  // The channel keeps what it had until the lookup's answer decides.
  if (user_lookup_waiting()) return 0;
  store_grant(c, g);
  debugmsg("user: canihave %d canread %d {%s}  canwrite %d {%s} isauth=%d \n", c.can_feed,
           c.can_read, c.read_list, c.can_post, c.post_list, c.authenticated);
  debugmsg("user: limit (%s)\n", limit_text);
  std::snprintf(login_text, sizeof login_text, "%s", limit_text);
  if (c.authenticated && !config_bool(cfg::ML_DISABLE)) {
    imsg("LOGGEDIN: max_mb = %d, max_con=%d, max_users=%d\n", last.max_mb, last.max_con,
         last.max_users);
    // Here the limits are counted under the user name, where setipname uses the area of the rule.
    if (!ml_login(ch, limit_key(ch, number), user, last.max_con, last.max_users,
                  long(last.max_mb) * 10000, login_text)) {
      wmsg("Exceeded: %s\n", login_text);
      c.authenticated = 0;
      return 0;
    }
  }
  // An authenticated user with neither read nor post gets 0, although the grant is already stored
  // in the channel.
  if (c.authenticated && (c.can_read || c.can_post)) {
    if (last.speed_in > 0) c.speed_in = last.speed_in;
    if (last.speed_out > 0) c.speed_out = last.speed_out;
    return 1;
  }
  return 0;
}

// Needs both a list that covers the group and the right itself: with the starting list "*" and
// can_read at 0 the answer is still 0. GROUP_DLL refuses all groups. The approve and post tests
// work alike on their own list and flag.
int chan_can_read_group(int ch, const char* group) {
  const chan_rec& c = CHAN_CHECK(ch);
  if (config_bool(cfg::GROUP_DLL)) return 0;
  return c.read_list && match_list(c.read_list, group) ? c.can_read : 0;
}

int chan_can_approve_group(int ch, const char* group) {
  const chan_rec& c = CHAN_CHECK(ch);
  if (config_bool(cfg::GROUP_DLL)) return 0;
  return c.approve_list && match_list(c.approve_list, group) ? c.can_approve : 0;
}

int chan_can_post_group(int ch, const char* group) {
  const chan_rec& c = CHAN_CHECK(ch);
  if (config_bool(cfg::GROUP_DLL)) return 0;
  return c.post_list && match_list(c.post_list, group) ? c.can_post : 0;
}

// A speed of the channel's own wins over max_speed, and a slot without a record falls through to
// that setting.
long chan_speed_in(int ch) {
  const chan_rec* c = chan_get(ch);
  if (c && c->speed_in) return c->speed_in;
  long speed = config_num(cfg::MAX_SPEED);
  // Exactly 20000 is taken as not set, with one notice per run of the server; 19999 would limit.
  if (speed == 20000) {
    if (!speed_warned) {
      imsg("Ignoring max_speed setting, use anything other than 20000 if you want to limit the "
           "speed\n");
      speed_warned = true;
    }
    return NNTP_NO_LIMIT;
  }
  return speed <= 0 ? NNTP_NO_LIMIT : speed;
}

// Like chan_speed_in, but without a special value: any positive max_out is a limit.
long chan_speed_out(int ch) {
  const chan_rec* c = chan_get(ch);
  if (c && c->speed_out) return c->speed_out;
  long speed = config_num(cfg::MAX_OUT);
  return speed <= 0 ? NNTP_NO_LIMIT : speed;
}

// Counts open channels by the plain address text, without an "@" part, so the caller's own channel
// is included once it is open.
int chan_count_ipnum(const char* address) {
  int n = 0;
  for (int ch = 0; ch < chan_slot_count(); ch++)
    if (chan_isopen(ch) && std::strcmp(chan_ipnum(ch), address) == 0) n++;
  return n;
}

int chan_count_user(const char* user) {
  int n = 0;
  for (int ch = 0; ch < chan_slot_count(); ch++)
    if (chan_isopen(ch) && std::strcmp(chan_user(ch), user) == 0) n++;
  return n;
}

// Not a mere question: the first other channel with the same user at a different address loses its
// authenticated state, and the search stops there. Several connections from one address are left
// alone.
int chan_user_elsewhere(int ch) {
  const char* user = chan_user(ch);
  for (int other = 0; other < chan_slot_count(); other++) {
    if (other == ch || !chan_isopen(other)) continue;
    if (std::strcmp(chan_user(other), user) != 0) continue;
    if (std::strcmp(chan_ipnum(other), chan_ipnum(ch)) == 0) continue;
    chan_set_auth(other, 0);
    imsg("User already connected on channel %d \n", other);
    return 1;
  }
  return 0;
}

// The answer is the same for all articles, so the arguments stay unnamed and unread.
int auth_readart(int, const char*, int, long, const char*) {
  // No outside per-article routine exists: refuse rather than let every
  // article through.
  imsg("readart not linked into this platform sorry\n");
  return 0;
}
