/*
 * Turns a signed removal notice in an article into message-ids appended to nocem.que, which the
 * queue worker takes over later. nocem_process filters the article, copies its signed block to
 * nocem.tmp and keeps the notice's fields in one shared state that nocem_signature_check reads, so
 * the check relies on that call having come first. When gpgv has to judge, the work ends there and
 * nocem_verdict resumes it from the saved context and the checked text. Both roads end in
 * accept_notice. The trust list must have been loaded by nocem_load, since an empty one refuses
 * every notice.
 */
#include "control/nocem.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "control/pgp.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "lib/text_lines.h"
#include "manager/manager.h"
#include "newsdb/item_header.h"
#include "store/match_list.h"

// Shared with the queue worker: this unit raises queued and queue_pending, the worker raises
// handled and clears queue_pending once the queue is empty.
nocem_counters nocem_stats{};

namespace {

constexpr size_t CONF_LINE_MAX = 500;  // nocem.conf lines, with the NUL
constexpr size_t LINE_MAX_LEN = 589;   // nocem.tmp and nocem.que lines
constexpr size_t FIELD_MAX = 200;      // Issuer: and Type:
// Stands in when NOCEM_GROUPS is empty; a comma list in the form match_list takes.
constexpr const char* DEFAULT_GROUPS = "news.lists.filters,news.filters.lists,alt.nocem.misc";
constexpr const char* ARMOR_MESSAGE = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr const char* ARMOR_SIGNATURE = "-----BEGIN PGP SIGNATURE-----";
constexpr const char* ARMOR_END = "-----END PGP SIGNATURE-----";

struct trusted_entry {
  std::string issuer;  // lower-cased
  std::string type;
};
// The counting lines of nocem.conf, last line first.
std::vector<trusted_entry> trusted;

// The notice in hand.
struct notice_state {
  std::string msgid;
  std::string issuer;
  std::string type;
};
// Filled by nocem_process and read by nocem_signature_check. A verdict that comes later must not
// use it, as another notice may have replaced it by then; it works from its context instead.
notice_state notice;

std::string lower(std::string text) {
  for (char& c : text) c = char(lib_tolower(static_cast<unsigned char>(c)));
  return text;
}

bool starts(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

// A line compared with an armor line: trailing blanks do not count.
bool is_armor(std::string_view line, std::string_view armor) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line == armor;
}

// The entry trusting the issuer and type; with a user id, the signing key
// must be the entry's issuer: its whole user id or address is the issuer
// text. Null when none.
const trusted_entry* find_trusted(const char* issuer, const char* type, const char* user_id) {
  // Entries are lower-cased when loaded, so lowering the notice's issuer makes the search ignore
  // case: entry "hunter" is found in "Spam Hunter One".
  std::string who = lower(issuer);
  for (const trusted_entry& e : trusted) {
    if (who.find(e.issuer) == std::string::npos) continue;
    if (e.type != "*" && lib_strcasecmp(e.type.c_str(), type) != 0) continue;
    // A null user id skips the key test, which is how nocem_allowed asks about the text alone. An
    // entry that fails here does not end the search, as a later one may fit the key.
    if (user_id && !pgp_signer_is(user_id, e.issuer.c_str())) continue;
    return &e;
  }
  return nullptr;
}

// Issuer and Type of the NCM headers among the lines.
template <typename Lines>
void ncm_fields(const Lines& lines, std::string* issuer, std::string* type) {
  *issuer = *type = "None";
  // Only a BODY line ends the header part, and a repeated Issuer or Type line replaces the earlier
  // one. A field that never appears stays "None", which is then looked up like any other text.
  bool in_headers = false;
  for (std::string_view line : lines) {
    if (starts(line, "@@BEGIN NCM HEADERS")) in_headers = true;
    if (starts(line, "@@BEGIN NCM BODY")) in_headers = false;
    if (!in_headers) continue;
    if (starts(line, "Issuer: ")) *issuer = std::string(line.substr(8, FIELD_MAX));
    if (starts(line, "Type: ")) *type = std::string(line.substr(6, FIELD_MAX));
  }
}

std::vector<std::string_view> all_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  std::string_view line;
  while (text_line_next(text, &pos, &line)) lines.push_back(line);
  return lines;
}

// The lines a clear signature covers: after the armor header lines of the
// signed block up to the signature, dash escapes taken off.
std::vector<std::string_view> covered_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // The state only moves forward, so after the first signature line nothing more is taken and a
  // second signed block in the text adds no lines.
  enum { before, armor_headers, covered, after } where = before;
  for (std::string_view line : all_lines(text)) {
    if (where == before && is_armor(line, ARMOR_MESSAGE)) {
      where = armor_headers;
    } else if (where == armor_headers) {
      // The first empty line ends the armor headers (such as Hash:) and is not itself covered
      // text.
      if (line.empty()) where = covered;
    } else if (where == covered) {
      if (is_armor(line, ARMOR_SIGNATURE)) {
        where = after;
        continue;
      }
      // A signed line that opens with a dash is sent as "- " plus the line, so "- -----BEGIN X"
      // comes back as "-----BEGIN X".
      if (starts(line, "- ")) line.remove_prefix(2);
      lines.push_back(line);
    }
  }
  return lines;
}

// Appends the body of the signed text to nocem.que: "." before each id
// line, the lines, "." after. The ids queued, or -1 when it failed.
int queue_body(std::string_view signed_text) {
  std::string path = work_path("nocem.que");
  // Append mode keeps the ids of earlier notices that the worker has not yet taken over.
  FILE* que = std::fopen(path.c_str(), "a");
  if (!que) {
    filemsg("NoCem Can't append to %.80s\n", path.c_str());
    return -1;
  }
  int count = 0;
  bool in_body = false;
  for (std::string_view line : covered_lines(signed_text)) {
    if (starts(line, "@@BEGIN NCM BODY")) {
      in_body = true;
      continue;
    }
    if (starts(line, "@@END NCM BODY")) in_body = false;
    if (!in_body) continue;
    line = line.substr(0, LINE_MAX_LEN);
    // Only lines opening with "<" count as ids; others pass through as further groups. A body of
    // "<a> g1", "g2", "<b> g3" is written as ".", "<a> g1", "g2", ".", "<b> g3", "." and counts 2.
    if (starts(line, "<")) {
      std::fputs(".\n", que);
      count++;
    }
    std::fprintf(que, "%.*s\n", int(line.size()), line.data());
  }
  std::fputs(".\n", que);
  // Buffered output may reach the disk only at the close, so a failed close counts as a failed
  // append.
  if (std::fclose(que) != 0) {
    filemsg("NoCem Can't append to %.80s\n", path.c_str());
    return -1;
  }
  return count;
}

// A verified notice: its ids go to the queue.
int accept_notice(std::string_view signed_text, const std::string& msgid,
                  const std::string& issuer, const std::string& type) {
  int count = queue_body(signed_text);
  // The counters and queue_pending change only after the body was written, so a failed append
  // leaves the statistics as they were.
  if (count < 0) return 0;
  nocem_stats.queued += count;
  nocem_stats.queue_pending = true;
  nocem_stats.accepted++;
  imsg("NoCem: %.80s Accepted (%.80s) type (%.80s) %d qued, total=%d\n", msgid.c_str(),
       issuer.c_str(), type.c_str(), count, nocem_stats.queued);
  return 1;
}

void refuse_unverified(const std::string& issuer, const std::string& type) {
  imsg("Ignoring NoCem from (%.80s) type (%.80s), PGP verification failed\n", issuer.c_str(),
       type.c_str());
  nocem_stats.refused++;
}

// The context of a notice's check: its message-id, issuer and type as the
// article gave them, one a line.
std::string notice_context(const notice_state& n) {
  std::string out;
  for (const std::string* field : {&n.msgid, &n.issuer, &n.type}) {
    std::string line = *field;
    // A line break inside a field would shift the fields after it when notice_from_context splits
    // the text, so each becomes a blank.
    for (char& ch : line)
      if (ch == '\r' || ch == '\n') ch = ' ';
    out += line + "\n";
  }
  return out;
}

notice_state notice_from_context(std::string_view context) {
  notice_state n{"", "None", "None"};
  // The order must match notice_context. A context with fewer lines leaves the remaining fields at
  // their defaults.
  std::string* fields[] = {&n.msgid, &n.issuer, &n.type};
  size_t at = 0;
  for (std::string* f : fields) {
    size_t end = context.find('\n', at);
    if (end == std::string_view::npos) break;
    *f = std::string(context.substr(at, end - at));
    at = end + 1;
  }
  return n;
}

}  // namespace

int nocem_load() {
  // Cleared before the file is opened, so a missing nocem.conf leaves nobody trusted rather than
  // the old list in force.
  trusted.clear();
  // Set even when the file is missing: ids left on disk by an earlier process are found only if
  // the worker is told to look.
  nocem_stats.queue_pending = true;
  const char* path = config_path("nocem.conf");
  FILE* f = std::fopen(path, "r");
  if (!f) {
    fimsg("Could not find (%.80s), this file must exist for nocem processing\n", path);
    return 0;
  }
  char line[CONF_LINE_MAX];
  while (std::fgets(line, sizeof line, f)) {
    char* words[20];
    int n = lib_tokenize(line, words, " \t\r\n", 20);
    // A one-character issuer is skipped too; as a substring it would match any Issuer line holding
    // that character.
    if (n < 3 || words[0][0] == '#' || std::strlen(words[0]) < 2) continue;
    if (std::strcmp(words[2], "yes") != 0) continue;
    trusted.insert(trusted.begin(), trusted_entry{lower(words[0]), words[1]});
  }
  std::fclose(f);
  return 1;
}

int nocem_allowed(const char* issuer, const char* type) {
  return find_trusted(issuer, type, nullptr) ? 1 : 0;
}

int nocem_signature_check(const char* issuer) {
  if (config_bool(cfg::NOCEM_SKIPPGP)) return 1;
  std::string path = work_path("nocem.tmp");
  string_object* text = str_new();
  std::string signed_text;
  // Copied out because the same string object is reused below to hold the path handed to
  // pgp_verify.
  if (str_load_file(text, path.c_str())) signed_text.assign(str_view(text));
  if (covered_lines(signed_text).empty()) {
    // Nothing signed: nothing for gpgv to vouch for.
    imsg("pgp: no signed block, not acting on %s\n", notice.msgid.c_str());
    str_free(text);
    return 0;
  }
  str_set(text, path.c_str());
  int started = pgp_verify(text, issuer, notice.msgid.c_str(), "nocem", notice_context(notice));
  str_free(text);
  return started ? 2 : 0;
}

// The issuer and type are read again from the block the signature covers
// (the text gpgv checked), and the key must be the issuer's.
void nocem_verdict(int good, const char* user_id, std::string_view checked,
                   std::string_view context) {
  notice_state asked = notice_from_context(context);
  std::string issuer, type;
  // Trust is decided on the checked text and on the list as it is now, so an entry dropped by a
  // reload during the wait no longer counts. The context supplies only the message-id and the
  // names for the failure message.
  ncm_fields(covered_lines(checked), &issuer, &type);
  if (!good) {
    refuse_unverified(asked.issuer, asked.type);
  } else if (!find_trusted(issuer.c_str(), type.c_str(), user_id)) {
    imsg("Ignoring NoCem from (%.80s) type (%.80s), signed by (%.80s), not allowed in (%.80s)\n",
         issuer.c_str(), type.c_str(), user_id, config_path("nocem.conf"));
    nocem_stats.refused++;
  } else {
    accept_notice(checked, asked.msgid, issuer, type);
  }
}

int nocem_process(string_object* article, char** groups, int count) {
  notice = notice_state{"", "None", "None"};
  const char* required = config_str(cfg::NOCEM_GROUPS);
  if (!*required) required = DEFAULT_GROUPS;
  bool to_required = false;
  for (int i = 0; i < count && !to_required; i++)
    if (groups[i] && match_list(required, groups[i])) to_required = true;
  if (!to_required) {
    debugmsg("nocem: NoCem, Not to any of required groups\n");
    return 0;
  }
  if (!std::strstr(item_header(article, "Subject:"), "@@NCM")) {
    debugmsg("nocem: NoCem, No @NCM found in subject\n");
    return 0;
  }
  if (*item_header(article, "References:")) {
    debugmsg("nocem: NoCem, Ignoring as contained references header\n");
    return 0;
  }
  if (str_len(article) == 0) {
    imsg("NoCem: null item\n");
    return 0;
  }
  notice.msgid = item_header(article, "Message-ID:");

  std::string path = work_path("nocem.tmp");
  FILE* tmp = std::fopen(path.c_str(), "w");
  if (!tmp) {
    filemsg("NoCem: Unable to write to %.80s\n", path.c_str());
    return 0;
  }
  // The entries of lines are views into the article's text, so they are used only up to the
  // unlock. signed_text is a copy and outlives it.
  str_lock(article);
  std::vector<std::string_view> lines = all_lines(str_view(article));
  int blocks = 0;
  bool in_signed = false;
  std::string signed_text;
  for (std::string_view line : lines) {
    // Each opening armor line counts, even inside an open block. A dash-escaped one does not,
    // because the whole line is compared.
    if (is_armor(line, ARMOR_MESSAGE)) {
      blocks++;
      in_signed = true;
    }
    if (!in_signed) continue;
    line = line.substr(0, LINE_MAX_LEN);
    // Armor lines and dash escapes are kept, as gpgv needs the block in its signed form;
    // covered_lines strips them when the content is read.
    signed_text.append(line);
    signed_text += '\n';
    if (is_armor(line, ARMOR_END)) in_signed = false;
  }
  // Without a signature check the Issuer and Type lines count wherever
  // they are; with one, the signed block alone speaks.
  if (config_bool(cfg::NOCEM_SKIPPGP))
    ncm_fields(lines, &notice.issuer, &notice.type);
  else
    ncm_fields(covered_lines(signed_text), &notice.issuer, &notice.type);
  str_unlock(article);
  bool written = std::fwrite(signed_text.data(), 1, signed_text.size(), tmp) == signed_text.size();
  if (std::fclose(tmp) != 0 || !written) {
    filemsg("NoCem: Unable to write to %.80s\n", path.c_str());
    return 0;
  }
  if (blocks > 1) {
    imsg("Ignoring NoCem %.80s, it holds %d signed blocks\n", notice.msgid.c_str(), blocks);
    nocem_stats.refused++;
    return 0;
  }
  // A first look without a key, so that no signature check is started for an issuer or type nobody
  // trusts. The key itself is matched in nocem_verdict.
  if (!nocem_allowed(notice.issuer.c_str(), notice.type.c_str())) {
    imsg("Ignoring NoCem from (%.80s) type (%.80s), not allowed in (%.80s)\n",
         notice.issuer.c_str(), notice.type.c_str(), config_path("nocem.conf"));
    nocem_stats.refused++;
    return 0;
  }
  int signature = nocem_signature_check(notice.issuer.c_str());
  if (signature == 0) {
    refuse_unverified(notice.issuer, notice.type);
    return 0;
  }
  if (signature == 2) {
    imsg("NoCem: %.80s from (%.80s) type (%.80s) waits for its signature check\n",
         notice.msgid.c_str(), notice.issuer.c_str(), notice.type.c_str());
    // Waiting counts as success here; the accepted or refused counter moves only when the verdict
    // arrives.
    return 1;
  }
  // Reached only when the check returned 1, which means NOCEM_SKIPPGP is on.
  return accept_notice(signed_text, notice.msgid, notice.issuer, notice.type);
}

const char* nocem_status() {
  static char line[200];
  if (!config_bool(cfg::NOCEM)) return "";
  // The second figure is what is still waiting: with 50 ids queued and 20 handled it prints
  // deleted 20, queued 30.
  std::snprintf(line, sizeof line, "NoCem deleted %d, queued %d From %d posts, Rejected %d posts\r\n",
                nocem_stats.handled, nocem_stats.queued - nocem_stats.handled,
                nocem_stats.accepted, nocem_stats.refused);
  return line;
}

int test_nocem(int ch, const char* file) {
  std::string path = work_path(file);
  // Only a file of the work area itself is read.
  if (std::strpbrk(file, "/\\") || std::strcmp(file, "..") == 0) {
    emsg("NoCem file {%s} refused, not in the work area\n", file);
    manager_refusef(ch, "    Could not read %.80s\r\n", path.c_str());
    return 0;
  }
  string_object* text = str_new();
  str_load_file(text, path.c_str());
  if (str_len(text) == 0) {
    str_free(text);
    manager_refusef(ch, "    Could not read %.80s\r\n", path.c_str());
    return 0;
  }
  // Writable arrays, because nocem_process takes char**. Both names are in DEFAULT_GROUPS; if
  // NOCEM_GROUPS is set and matches neither, the test is rejected.
  char first[] = "alt.nocem.misc";
  char second[] = "news.lists.filters";
  char* groups[] = {first, second};
  // This is a real run, not a trial: an accepted notice has its ids queued and the counters move.
  // The "Accepted" reply also covers a notice still waiting for its signature check.
  int ok = nocem_process(text, groups, 2);
  str_free(text);
  manager_reply(ch, ok ? "    Accepted NoCem message, see torva.log\r\n"
                       : "    Rejected NoCem message, see torva.log\r\n");
  return ok;
}
