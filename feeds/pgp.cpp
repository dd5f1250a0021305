#include "feeds/pgp.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>

#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/spawn.h"
#include "lib/str.h"
#include "lib/text_lines.h"
#include "newsdb/item_header.h"

namespace {

constexpr int HEADERS_MAX = 101;
constexpr size_t NAME_MAX_LEN = 30;
constexpr size_t VALUE_MAX_LEN = 290;
constexpr size_t LINE_LONG = 596;      // a longer line is cut ...
constexpr size_t LINE_CUT = 400;       // ... to this
constexpr size_t ESCAPED_MAX = 592;    // a body line after its dash escape
constexpr size_t SIG_TEXT_MAX = 599;
constexpr size_t CONTINUATION_MAX = 1000;
constexpr int CHECK_SECONDS = 10;      // a gpgv run is stopped after this
constexpr size_t WAITING_MAX = 50;     // checks that may wait for gpgv

constexpr const char* ARMOR_MESSAGE = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr const char* ARMOR_SIGNATURE = "-----BEGIN PGP SIGNATURE-----";
constexpr const char* ARMOR_END = "-----END PGP SIGNATURE-----";
constexpr const char* HASH_HEADER = "Hash: SHA1,SHA256,SHA384,SHA512";

// Places gpgv is looked for; no search path is trusted.
constexpr const char* GPGV_PATHS[] = {"/usr/bin/gpgv", "/usr/local/bin/gpgv", "/bin/gpgv"};

struct header_pair {
  std::string name;
  std::string value;
};

// The headers collected by the last pgp_prepare.
std::deque<header_pair> headers;

// One signature check: what gpgv reads and who hears the verdict.
struct check_job {
  std::string text;   // the clear-signed text for pgp.chk
  std::string label;  // the message, for the log
  pgp_verdict_fn done;
  void* context;
};

// The checks in order; the first is the one running while a child lives.
struct verifier_state {
  std::deque<check_job> jobs;
  spawn_child child;
  std::string output;  // what the running gpgv wrote so far
  time_t started = 0;  // when it was started
  bool killed = false; // stopped after the time limit
};
verifier_state vs;

std::string work_file(const char* name) { return work_path(name); }

// A line as the walk reads it: a longer line is cut to its first 400.
std::string_view cut_line(std::string_view line) {
  return line.size() > LINE_LONG ? line.substr(0, LINE_CUT) : line;
}

// The gpgv binary, "" when none is installed.
const char* gpgv_path() {
  for (const char* p : GPGV_PATHS)
    if (access(p, X_OK) == 0) return p;
  return "";
}

void no_verifier(const char* label) {
  imsg("pgp: no signature verifier, not acting on %s\n", label);
}

// Judges gpgv's status lines: good only with exactly one signature, which
// is a GOODSIG. *user_id gets the key's user id.
bool verdict_good(const std::string& output, int exit_code, std::string* user_id) {
  int signatures = 0, good = 0, bad = 0;
  size_t pos = 0;
  std::string_view line;
  std::string_view text(output);
  while (text_line_next(text, &pos, &line)) {
    constexpr std::string_view mark = "[GNUPG:] ";
    if (line.substr(0, mark.size()) != mark) continue;
    std::string_view status = line.substr(mark.size());
    std::string_view word = status.substr(0, status.find(' '));
    if (word == "NEWSIG") signatures++;
    if (word == "GOODSIG") {
      good++;
      // GOODSIG <key id> <user id>
      size_t key_end = status.find(' ', word.size() + 1);
      *user_id = key_end == std::string_view::npos ? "" : std::string(status.substr(key_end + 1));
    }
    if (word == "BADSIG" || word == "ERRSIG" || word == "EXPSIG" || word == "EXPKEYSIG" ||
        word == "REVKEYSIG" || word == "NODATA" || word == "BADARMOR")
      bad++;
  }
  return exit_code == 0 && good == 1 && bad == 0 && signatures <= 1;
}

void finish_job(bool good, const std::string& user_id) {
  check_job job = std::move(vs.jobs.front());
  vs.jobs.pop_front();
  if (good)
    imsg("pgp: Good signature from {%s} on %s\n", lib_oneline(user_id.c_str()), job.label.c_str());
  else
    imsg("pgp: Signature not verified, not acting on %s\n", job.label.c_str());
  if (job.done) job.done(good ? 1 : 0, good ? user_id.c_str() : "", job.context);
}

// Starts gpgv on the first waiting job; a job that cannot be started is
// decided at once (not verified) and the next one tried.
void start_next() {
  while (!vs.jobs.empty() && vs.child.pid < 0) {
    check_job& job = vs.jobs.front();
    std::string keys = config_str(cfg::PGPPATH);
    const char* gpgv = gpgv_path();
    std::string check = work_file("pgp.chk");
    FILE* f = keys.empty() || !*gpgv ? nullptr : std::fopen(check.c_str(), "w");
    bool written = f && std::fwrite(job.text.data(), 1, job.text.size(), f) == job.text.size();
    if (f && std::fclose(f) != 0) written = false;
    if (!written) {
      if (f) filemsg("pgp: Authentication failed, could not write %s\n", check.c_str());
      no_verifier(job.label.c_str());
      finish_job(false, "");
      continue;
    }
    std::string keyring = keys + "/trustedkeys.gpg";
    const char* argv[] = {gpgv,          "--homedir", keys.c_str(),    "--status-fd", "1",
                          "--keyring",   keyring.c_str(), "--",        check.c_str(), nullptr};
    vs.output.clear();
    vs.killed = false;
    if (!spawn_start(argv, &vs.child)) {
      no_verifier(job.label.c_str());
      finish_job(false, "");
      continue;
    }
    vs.started = now();
    debugmsg("pgp: gpgv started on %s\n", job.label.c_str());
  }
}

// Queues a check of the text; 1 queued (or started), 0 refused.
int queue_check(std::string text, const char* label, pgp_verdict_fn done, void* context) {
  if (!*config_str(cfg::PGPPATH) || !*gpgv_path()) {
    no_verifier(label);
    return 0;
  }
  if (vs.jobs.size() >= WAITING_MAX) {
    wmsg("pgp: %d signature checks waiting already, not acting on %s\n", int(vs.jobs.size()),
         label);
    return 0;
  }
  vs.jobs.push_back(check_job{std::move(text), label, done, context});
  start_next();
  return 1;
}

// The text gpgv reads for a control message: pgp.in with a Hash header.
std::string with_hash_header(const std::string& path) {
  string_object* in = str_new();
  std::string text;
  if (str_load_file(in, path.c_str())) {
    std::string_view view = str_view(in);
    size_t first = view.find('\n');
    if (first != std::string_view::npos) {
      text.assign(view.substr(0, first + 1));
      text += HASH_HEADER;
      text += '\n';
      text.append(view.substr(first + 1));
    }
  }
  str_free(in);
  return text;
}

// The message a check is about: its Message-ID, else the start of the text.
std::string check_label(string_object* text) {
  const char* id = item_header(text, "Message-ID:");
  if (*id) return lib_oneline(id);
  return lib_cut80(lib_oneline(str_data(text)));
}

// Finds the first empty line: *at is set just after it. false when the
// article has none.
bool body_start(std::string_view text, size_t* at) {
  size_t pos = 0;
  std::string_view line;
  while (text_line_next(text, &pos, &line))
    if (line.empty()) {
      *at = pos;
      return true;
    }
  return false;
}

}  // namespace

void pgp_headers_clear() { headers.clear(); }

void pgp_header_add(const char* line) {
  if (headers.size() >= HEADERS_MAX) return;
  const char* colon = std::strchr(line, ':');
  if (!colon || !colon[1]) return;
  size_t name_len = size_t(colon - line);
  if (name_len > NAME_MAX_LEN) return;
  std::string value = std::strlen(colon) > 2 ? std::string(colon + 2) : std::string();
  if (value.size() > VALUE_MAX_LEN) value.resize(VALUE_MAX_LEN);
  headers.push_back(header_pair{std::string(line, name_len), std::move(value)});
}

const char* pgp_header_get(const char* name) {
  for (const header_pair& h : headers)
    if (h.name == name) return h.value.c_str();
  return "";
}

int pgp_prepare(string_object* article) {
  pgp_headers_clear();
  std::string signature;
  std::string continuation;
  bool continuing = false;
  str_lock(article);
  std::string_view text = str_view(article);
  size_t pos = 0;
  std::string_view raw;
  while (text_line_next(text, &pos, &raw)) {
    std::string_view line = cut_line(raw);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!continuing) continue;
      if (continuation.size() > CONTINUATION_MAX) break;
      continuation.append(line);
      continue;
    }
    continuing = false;
    std::string copy(line);
    pgp_header_add(copy.c_str());
    if (line.substr(0, 10) == "X-PGP-Sig:") {
      signature = std::string(line.substr(std::min<size_t>(11, line.size())));
      if (signature.size() > SIG_TEXT_MAX) signature.resize(SIG_TEXT_MAX);
      continuing = true;
    }
  }
  if (signature.empty()) {
    str_unlock(article);
    imsg("pgp: No PGP signature present in control message, rejecting\n");
    return 0;
  }
  char version[600];
  char list[600];
  char words[600];
  strncpy0(words, signature.c_str(), sizeof words - 1);
  char* vector[10];
  int n = lib_tokenize(words, vector, " \n", 10);
  strncpy0(version, n > 0 ? vector[0] : "", sizeof version - 1);
  strncpy0(list, n > 1 ? vector[1] : "", sizeof list - 1);
  if (!*version) {
    str_unlock(article);
    imsg("pgp: No PGP Version present in control message, rejecting\n");
    return 0;
  }
  if (!*list) {
    str_unlock(article);
    imsg("pgp: No PGP Headers present in control message, rejecting\n");
    return 0;
  }
  std::string path = work_file("pgp.in");
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) {
    str_unlock(article);
    filemsg("pgp: Authentication failed, could not write %s\n", path.c_str());
    return 0;
  }
  std::fprintf(out, "%s\n\n", ARMOR_MESSAGE);
  std::fprintf(out, "X-Signed-Headers: %s\n", list);
  char names[600];
  strncpy0(names, list, sizeof names - 1);
  char* name_vector[110];
  int names_n = lib_tokenize(names, name_vector, ", ", 110);
  for (int i = 0; i < names_n; i++)
    std::fprintf(out, "%s: %s\n", name_vector[i], pgp_header_get(name_vector[i]));
  // From the empty line that ends the head to the end of the article.
  size_t body = 0;
  if (body_start(text, &body)) {
    std::fputs("\n", out);
    size_t at = body;
    std::string_view body_line;
    while (text_line_next(text, &at, &body_line)) {
      std::string line(cut_line(body_line));
      if (!line.empty() && line[0] == '-') line = "- " + line;
      if (line.size() > ESCAPED_MAX) line.resize(ESCAPED_MAX);
      std::fprintf(out, "%s\n", line.c_str());
    }
  }
  str_unlock(article);
  std::fprintf(out, "\n%s\nVersion: %s\n\n", ARMOR_SIGNATURE, version);
  char* pieces[200];
  std::string pieces_text = continuation;
  int pieces_n = lib_tokenize(pieces_text.data(), pieces, "\t", 200);
  for (int i = 0; i < pieces_n; i++) std::fprintf(out, "%s\n", pieces[i]);
  std::fprintf(out, "%s\n", ARMOR_END);
  if (std::fclose(out) != 0) {
    filemsg("pgp: Authentication failed, could not write %s\n", path.c_str());
    return 0;
  }
  return 1;
}

int pgp_verify(string_object* text, const char* issuer, const char* label, pgp_verdict_fn done,
               void* context) {
  file_delete(work_file("pgp.out").c_str());
  if (!*issuer && !pgp_prepare(text)) return 0;
  str_save_file(text, work_file("pgp.tst").c_str());
  std::string checked;
  if (!*issuer) {
    checked = with_hash_header(work_file("pgp.in"));
  } else {
    // The object names the clear-signed file.
    char path[1000];
    strncpy0(path, lib_oneline(str_data(text)), sizeof path - 1);
    string_object* file = str_new();
    if (str_load_file(file, path)) checked.assign(str_view(file));
    str_free(file);
  }
  if (checked.empty()) {
    no_verifier(label);
    return 0;
  }
  return queue_check(std::move(checked), label, done, context);
}

int pgp_check(string_object* text, const char* issuer) {
  std::string label = check_label(text);
  return pgp_verify(text, issuer, label.c_str(), nullptr, nullptr);
}

void pgp_poll() {
  if (vs.child.pid < 0) {
    start_next();
    return;
  }
  int exit_code = 0;
  if (!spawn_poll(&vs.child, &vs.output, &exit_code)) {
    if (!vs.killed && now() - vs.started >= CHECK_SECONDS) {
      wmsg("pgp: gpgv ran more than %d seconds on %s, stopped\n", CHECK_SECONDS,
           vs.jobs.front().label.c_str());
      spawn_kill(&vs.child);
      vs.killed = true;
    }
    return;
  }
  string_object* out = str_new();
  str_set_bytes(out, vs.output.data(), long(vs.output.size()));
  str_save_file(out, work_file("pgp.out").c_str());
  str_free(out);
  file_delete(work_file("pgp.chk").c_str());
  std::string user_id;
  bool good = !vs.killed && verdict_good(vs.output, exit_code, &user_id);
  if (!good) debugmsg("pgp: gpgv ended with status %d\n", exit_code);
  finish_job(good, user_id);
  start_next();
}

int pgp_pending() { return int(vs.jobs.size()); }
