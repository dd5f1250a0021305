#include "control/pgp.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control/control.h"
#include "control/nocem.h"
#include "control/pgp_keys.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/nntp_wait.h"
#include "lib/sary.h"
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
constexpr int RUNS_AT_ONCE = 4;        // gpgv running side by side

constexpr const char* ARMOR_MESSAGE = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr const char* ARMOR_SIGNATURE = "-----BEGIN PGP SIGNATURE-----";
constexpr const char* ARMOR_END = "-----END PGP SIGNATURE-----";
constexpr const char* HASH_HEADER = "Hash: SHA1,SHA256,SHA384,SHA512";
constexpr const char* JOB_MAGIC = "torva pgp 2";
constexpr const char* JOB_MAGIC_1 = "torva pgp 1";  // without the peer line
constexpr size_t JOB_HEAD_MAX = 4096;     // the lines before the checked text

// Places gpgv is looked for; no search path is trusted.
constexpr const char* GPGV_PATHS[] = {"/usr/bin/gpgv", "/usr/local/bin/gpgv", "/bin/gpgv"};

// Who hears the verdict of each kind of check.
struct verdict_kind {
  const char* name;
  pgp_verdict_fn done;  // null: the verdict is only logged
};
constexpr verdict_kind KINDS[] = {
    {"log", nullptr},
    {"control", control_verdict},
    {"nocem", nocem_verdict},
};

struct header_pair {
  std::string name;
  std::string value;
};

// The headers collected by the last pgp_prepare, and its signed list.
std::deque<header_pair> headers;
std::string signed_list;

// A check taken from the queue: gpgv running on it, or decided and waiting
// for the checks queued before it.
struct check_run {
  long long seq = 0;
  std::string label;
  spawn_child child;
  std::string output;    // what gpgv wrote so far
  time_t started = 0;
  bool killed = false;   // stopped after the time limit
  bool decided = false;
  bool good = false;
  std::string user_id;   // of a good signature
};

// What a queued job holds of the queue's room.
struct job_room {
  std::string peer;
  long long bytes = 0;
};

struct verifier_state {
  bool loaded = false;           // the queue directory was read
  std::string dir;               // this process's queue directory
  bool dir_made = false;         // ... and it was made
  long long next_seq = 1;        // number of the next job
  std::deque<long long> waiting; // queued and not started, in order
  std::deque<check_run> taken;   // started, in order; the front is handed out first
  int running = 0;               // of those, gpgv still runs
  std::map<long long, job_room> rooms;       // every job on disk
  std::map<std::string, long long> peer_bytes;
  long long bytes = 0;                       // of all jobs
  std::set<std::string> peers_over;          // logged as over their bound
  bool all_over = false;                     // logged as over the total bound
  bool work_short = false;                   // logged as short of WORKAREA_MIN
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

bool verifier_ready() { return *config_str(cfg::PGPPATH) && *gpgv_path(); }

// The keyring gpgv is given.
std::string keyring_path() { return std::string(config_str(cfg::PGPPATH)) + "/trustedkeys.gpg"; }

void no_verifier(const char* label) {
  imsg("pgp: no signature verifier, not acting on %s\n", label);
}

std::string_view trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The signed list of the last pgp_prepare names the header and signs the
// value the caller acts on.
bool covers(const pgp_cover& want) {
  char names[600];
  strncpy0(names, signed_list.c_str(), sizeof names - 1);
  char* vector[110];
  int n = lib_tokenize(names, vector, ", ", 110);
  for (int i = 0; i < n; i++)
    if (lib_strcasecmp(vector[i], want.name) == 0 &&
        trimmed(pgp_header_get(vector[i])) == trimmed(want.value))
      return true;
  return false;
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

// ---- The queue on disk ------------------------------------------------------

std::string job_path(long long seq, const char* suffix) {
  char name[40];
  std::snprintf(name, sizeof name, "/%012lld%s", seq, suffix);
  return vs.dir + name;
}

// A job file read back.
struct job_file {
  std::string kind;
  std::string peer;  // "" in the first layout
  std::string label;
  std::string checked;
  std::string context;
};

// The file's bytes as they are (str_load_file would make its line ends
// CR LF); false when it cannot be read.
bool load_bytes(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char piece[65536];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) out->append(piece, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Splits the lines before the checked text: kind, peer (not in the first
// layout), label, length; *at is set after them. false when damaged.
bool job_head(const std::string& all, job_file* job, size_t* at, unsigned long long* length) {
  std::string field[5];
  *at = 0;
  int fields = 4;
  for (int i = 0; i < fields; i++) {
    size_t end = all.find('\n', *at);
    if (end == std::string::npos) return false;
    field[i] = all.substr(*at, end - *at);
    *at = end + 1;
    if (i == 0 && field[0] == JOB_MAGIC) fields = 5;
    else if (i == 0 && field[0] != JOB_MAGIC_1) return false;
  }
  int n = fields == 5 ? 1 : 0;  // the peer line
  job->kind = field[1];
  job->peer = n ? field[2] : "";
  job->label = field[2 + n];
  const std::string& count = field[3 + n];
  char* stop = nullptr;
  *length = std::strtoull(count.c_str(), &stop, 10);
  return !count.empty() && !*stop;
}

// Reads and splits a job file; false when it is missing or damaged.
bool job_read(long long seq, job_file* job) {
  std::string all;
  if (!load_bytes(job_path(seq, ".job"), &all)) return false;
  size_t at = 0;
  unsigned long long n = 0;
  if (!job_head(all, job, &at, &n) || n > all.size() - at) return false;
  job->checked = all.substr(at, size_t(n));
  job->context = all.substr(at + size_t(n));
  return true;
}

// The room a job takes: its peer and its bytes on disk.
void room_take(long long seq, const std::string& peer, long long bytes) {
  vs.rooms[seq] = job_room{peer, bytes};
  vs.peer_bytes[peer] += bytes;
  vs.bytes += bytes;
}

void room_give_back(long long seq) {
  auto it = vs.rooms.find(seq);
  if (it == vs.rooms.end()) return;
  vs.bytes -= it->second.bytes;
  long long& peer = vs.peer_bytes[it->second.peer];
  peer -= it->second.bytes;
  // A bound is logged again only after its queue has drained.
  if (peer <= 0) {
    vs.peer_bytes.erase(it->second.peer);
    vs.peers_over.erase(it->second.peer);
  }
  if (vs.bytes <= 0) vs.all_over = false;
  vs.rooms.erase(it);
}

// A bound in bytes from its setting in kilobytes.
long long bound_of(cfg key) { return static_cast<long long>(config_num(key)) * 1024; }

// Whether a job of this size from the peer fits the queue's bounds and
// leaves the work area its WORKAREA_MIN, counting the blocks of the job file
// and of the text gpgv is given (checked bytes) once it runs. Each bound is
// logged once while it holds.
bool room_for(const std::string& peer, long long bytes, long long checked, const char* label) {
  long long all = bound_of(cfg::PGP_QUEUE_MAX);
  long long one = bound_of(cfg::PGP_QUEUE_PEER);
  const char* who = peer.empty() ? "(local)" : peer.c_str();
  if (vs.bytes + bytes > all) {
    if (!vs.all_over)
      wmsg("pgp: the signature checks queued hold %lld bytes, the bound is %lld: control "
           "messages are stored but not checked until the queue drains (first %s)\n",
           vs.bytes, all, label);
    vs.all_over = true;
    return false;
  }
  auto it = vs.peer_bytes.find(peer);
  long long held = it == vs.peer_bytes.end() ? 0 : it->second;
  if (held + bytes > one) {
    if (vs.peers_over.insert(peer).second)
      wmsg("pgp: the signature checks queued from %s hold %lld bytes, the bound is %lld: its "
           "control messages are stored but not checked until they drain (first %s)\n",
           who, held, one, label);
    return false;
  }
  int64_t keep_k = int64_t(config_num(cfg::WORKAREA_MIN)) * 1000;
  if (keep_k > 0 && disk_free(vs.dir.c_str()) * 1000 -
                        disk_footprint(vs.dir.c_str(), {bytes, checked}) < keep_k * 1000) {
    if (!vs.work_short)
      wmsg("pgp: the work area would have less than WORKAREA_MIN free: control messages are "
           "stored but not checked (first %s)\n",
           label);
    vs.work_short = true;
    return false;
  }
  vs.work_short = false;
  return true;
}

void job_remove(long long seq) {
  file_delete(job_path(seq, ".chk").c_str());
  file_delete(job_path(seq, ".job").c_str());
  room_give_back(seq);
}

// The peer and size of a job left by an earlier process, for the bounds.
void room_of_left_job(long long seq) {
  std::string path = job_path(seq, ".job");
  std::string head;
  long long size = 0;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    head.resize(JOB_HEAD_MAX);
    head.resize(std::fread(head.data(), 1, head.size(), f));
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::fclose(f);
  }
  job_file job;
  size_t at = 0;
  unsigned long long n = 0;
  if (!job_head(head, &job, &at, &n)) job.peer = "";
  room_take(seq, job.peer, size > 0 ? size : 0);
}

// This process's queue directory: the master's, a slave's or a reader's.
std::string queue_dir() {
  std::string dir = std::string(work_path("pgpq")) + proc_role_mark();
  if (is_slave()) dir += "_" + std::to_string(slave_id());
  return dir;
}

// Reads the queue directory once: the jobs an earlier process left wait
// in their order; what was half written or copied out goes.
void queue_load() {
  if (vs.loaded) return;
  vs.loaded = true;
  vs.dir = queue_dir();
  string_array* names = sary_new();
  read_dir_matching(names, vs.dir.c_str(), "*");
  std::vector<long long> jobs;
  for (int i = 0; i < sary_count(names); i++) {
    std::string name = sary_get(names, i);
    char* stop = nullptr;
    long long seq = std::strtoll(name.c_str(), &stop, 10);
    if (name.size() == 16 && std::strcmp(stop, ".job") == 0 && seq > 0)
      jobs.push_back(seq);
    else
      file_delete((vs.dir + "/" + name).c_str());
  }
  sary_free(names);
  std::sort(jobs.begin(), jobs.end());
  for (long long seq : jobs) {
    vs.waiting.push_back(seq);
    room_of_left_job(seq);
  }
  if (!jobs.empty()) {
    vs.next_seq = jobs.back() + 1;
    imsg("pgp: %d signature checks waiting from before\n", int(jobs.size()));
  }
}

// Writes the job file; its sequence number, or 0 when it could not be
// written (logged) or has no room.
long long queue_add(const char* kind, const char* label, std::string_view checked,
                    std::string_view context) {
  queue_load();
  // Made by the first check: processes that never queue one leave none.
  if (!vs.dir_made) createdir((vs.dir + "/").c_str());
  vs.dir_made = true;
  std::string peer = lib_oneline(msg_peer());
  string_object* job = str_new();
  str_printf(job, "%s\n%s\n%s\n%s\n%zu\n", JOB_MAGIC, kind, peer.c_str(), lib_oneline(label),
             checked.size());
  str_append_sv(job, checked);
  str_append_sv(job, context);
  long long bytes = str_len(job);
  if (!room_for(peer, bytes, (long long)checked.size(), label)) {
    str_free(job);
    return 0;
  }
  long long seq = vs.next_seq++;
  int saved = str_save_file(job, job_path(seq, ".job").c_str());
  str_free(job);
  if (!saved) {
    filemsg("pgp: cannot queue the check of %s in %s\n", label, vs.dir.c_str());
    return 0;
  }
  room_take(seq, peer, bytes);
  return seq;
}

// ---- Running gpgv -----------------------------------------------------------

void wake_off(const check_run& run) {
  nntp_wake_off(run.child.out_fd);
  nntp_wake_off(run.child.exit_fd);
}

void wake_on(const check_run& run) {
  nntp_wake_on(run.child.out_fd);
  nntp_wake_on(run.child.exit_fd);
}

// Starts gpgv on the job; a job that cannot be checked is decided at once
// (not verified).
void run_start(check_run& run) {
  job_file job;
  bool read = job_read(run.seq, &job);
  run.label = read ? job.label : "job " + std::to_string(run.seq);
  if (!read) emsg("pgp: damaged job file %s, not acting on it\n", job_path(run.seq, ".job").c_str());
  std::string check = job_path(run.seq, ".chk");
  bool ready = read && verifier_ready();
  if (ready) {
    string_object* text = str_new();
    str_set_bytes(text, job.checked.data(), long(job.checked.size()));
    ready = str_save_copy(text, check.c_str());
    str_free(text);
  }
  if (ready) {
    std::string keys = config_str(cfg::PGPPATH);
    std::string keyring = keyring_path();
    const char* argv[] = {gpgv_path(), "--homedir", keys.c_str(),    "--status-fd", "1",
                          "--keyring", keyring.c_str(), "--",        check.c_str(), nullptr};
    ready = spawn_start(argv, &run.child);
  }
  if (!ready) {
    if (read) no_verifier(run.label.c_str());
    run.decided = true;
    return;
  }
  run.started = now();
  vs.running++;
  wake_on(run);
  debugmsg("pgp: gpgv started on %s\n", run.label.c_str());
}

// Starts the waiting checks that fit beside those running.
void runs_start() {
  while (vs.running < RUNS_AT_ONCE && !vs.waiting.empty()) {
    vs.taken.emplace_back();
    vs.taken.back().seq = vs.waiting.front();
    vs.waiting.pop_front();
    run_start(vs.taken.back());
  }
}

// Collects what each running gpgv wrote; decides those that ended and
// stops those past the time limit.
void runs_collect() {
  for (check_run& run : vs.taken) {
    if (run.decided) continue;
    wake_off(run);
    int exit_code = 0;
    if (!spawn_poll(&run.child, &run.output, &exit_code)) {
      if (!run.killed && now() - run.started >= CHECK_SECONDS) {
        wmsg("pgp: gpgv ran more than %d seconds on %s, stopped\n", CHECK_SECONDS,
             run.label.c_str());
        spawn_kill(&run.child);
        run.killed = true;
      }
      wake_on(run);
      continue;
    }
    vs.running--;
    run.decided = true;
    run.good = !run.killed && verdict_good(run.output, exit_code, &run.user_id);
    if (!run.good) debugmsg("pgp: gpgv ended with status %d\n", exit_code);
    string_object* out = str_new();
    str_set_bytes(out, run.output.data(), long(run.output.size()));
    str_save_copy(out, work_file("pgp.out").c_str());
    str_free(out);
  }
}

// Hands out the verdicts of the front checks that are decided, in order.
void verdicts_hand_out() {
  while (!vs.taken.empty() && vs.taken.front().decided) {
    check_run run = std::move(vs.taken.front());
    vs.taken.pop_front();
    if (run.good)
      imsg("pgp: Good signature from {%s} on %s\n", lib_oneline(run.user_id.c_str()),
           run.label.c_str());
    else
      imsg("pgp: Signature not verified, not acting on %s\n", run.label.c_str());
    job_file job;
    if (job_read(run.seq, &job)) {
      for (const verdict_kind& k : KINDS)
        if (job.kind == k.name && k.done)
          k.done(run.good ? 1 : 0, run.good ? run.user_id.c_str() : "", job.checked, job.context);
    }
    job_remove(run.seq);
  }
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
  signed_list.clear();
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
  signed_list = list;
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

int pgp_verify(string_object* text, const char* issuer, const char* label, const char* kind,
               std::string_view context, std::span<const pgp_cover> cover) {
  file_delete(work_file("pgp.out").c_str());
  if (!*issuer && !pgp_prepare(text)) return 0;
  // A copy to look at: it need not wait for the disk.
  str_save_copy(text, work_file("pgp.tst").c_str());
  if (!verifier_ready()) {
    no_verifier(label);
    return 0;
  }
  if (!*issuer)
    for (const pgp_cover& c : cover)
      if (!covers(c)) {
        imsg("pgp: signature does not cover %s, not acting on %s\n", c.name, label);
        return 0;
      }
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
  // gpgv would only say no: the check never waits in the queue.
  if (pgp_key_known(checked, keyring_path()) == pgp_key_answer::absent) {
    imsg("pgp: the signing key of %s is not in the keyring, not acting on it\n", label);
    return 0;
  }
  long long seq = queue_add(kind, label, checked, context);
  if (!seq) return 0;
  // Behind the others: started now when a run is free.
  vs.waiting.push_back(seq);
  runs_start();
  return 1;
}

int pgp_check(string_object* text, const char* issuer) {
  std::string label = check_label(text);
  return pgp_verify(text, issuer, label.c_str(), "log", "");
}

void pgp_poll() {
  queue_load();
  if (vs.taken.empty() && vs.waiting.empty()) return;
  runs_collect();
  verdicts_hand_out();
  runs_start();
}

int pgp_pending() { return int(vs.waiting.size() + vs.taken.size()); }

void pgp_stop() {
  for (check_run& run : vs.taken) {
    if (run.decided) continue;
    wake_off(run);
    spawn_kill(&run.child);
    // Killed, it ends at once; one stuck in the kernel is not waited for long.
    std::string out;
    int code = 0;
    for (int waits = 0; waits < 2000 && !spawn_poll(&run.child, &out, &code); waits++) usleep(1000);
  }
  vs = verifier_state{};
}

void pgp_reset() {
  pgp_keys_reset();
  pgp_stop();
}

int pgp_signer_is(const char* user_id, const char* name) {
  if (!*name) return 0;
  if (lib_strcasecmp(user_id, name) == 0) return 1;
  // "Name <address>": one '<', and the '>' ends the user id.
  std::string_view id = user_id;
  size_t open = id.find('<');
  if (open == std::string_view::npos || id.find('<', open + 1) != std::string_view::npos ||
      id.size() < open + 2 || id.back() != '>')
    return 0;
  std::string address(id.substr(open + 1, id.size() - open - 2));
  return lib_strcasecmp(address.c_str(), name) == 0 ? 1 : 0;
}
