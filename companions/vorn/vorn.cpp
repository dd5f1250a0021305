// vorn: command line, queue, local link, tick and input splitter.
#include "companions/vorn/vorn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "companions/vorn/vorn_hooks.h"
#include "companions/vorn/vorn_mail.h"
#include "companions/vorn/vorn_slot.h"
#include "companions/vorn/vorn_uucp.h"
#include "fts/fts.h"
#include "fts/fts_index.h"
#include "lib/cmdline.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_mail.h"
#include "lib/log.h"
#include "lib/manager_key.h"
#include "lib/nntp_wait.h"
#include "lib/server_addr.h"
#include "lib/str.h"

namespace {

vorn_state run_state;

// The first word of text split at the given separators; "" when none.
std::string word_at(const char* text, const char* seps, const char** rest) {
  const char* p = text + std::strspn(text, seps);
  size_t n = std::strcspn(p, seps);
  if (rest) *rest = p + n;
  return std::string(p, n);
}

constexpr const char* USAGE =
    "Usage: vorn SITE [-name STEM] [-nostream] [-at MINS HOURS]\n"
    "            [-mail ADDRESS [-smtp HOST] [-from ADDRESS]]\n"
    "            [-uucp DIR [-lf | -crlf]] [-fts]\n"
    "  send the queue of the feed SITE to its peer: the site's to in\n"
    "  newsfeeds.conf, else SITE itself as HOST[:PORT]\n"
    "  -name STEM       the stem of the work files (SITE)\n"
    "  -nostream        offer with IHAVE, never by streaming\n"
    "  -at MINS HOURS   stay and run at those times, e.g. -at 0,30 \"*\"\n"
    "  -mail ADDRESS    mail the articles to ADDRESS, e.g. list@example.org\n"
    "  -smtp HOST       the mail server to use instead of the peer\n"
    "  -from ADDRESS    taken and not used\n"
    "  -uucp DIR        write rnews batches into DIR, e.g. /var/spool/uucp/news\n"
    "  -lf, -crlf       line ends of the batches (LF)\n"
    "  -fts             add the articles to the full-text index\n"
    "  -h, --help       this text\n";

enum vorn_switch { SW_NOSTREAM, SW_MAIL, SW_NAME, SW_SMTP, SW_UUCP, SW_FTS, SW_LF, SW_CRLF, SW_FROM, SW_AT };
constexpr cmdline_switch switches[] = {
    {"-nostream", 0, false}, {"-mail", 1, false}, {"-name", 1, false}, {"-smtp", 1, false},
    {"-uucp", 1, false},     {"-fts", 0, false},  {"-lf", 0, false},   {"-crlf", 0, false},
    {"-from", 1, false},     {"-at", 2, false},
};

// Lower case, for the names of newsfeeds.conf.
std::string lowered(std::string text) {
  lib_lower(text.data());
  return text;
}

}  // namespace

vorn_state& vorn_run() { return run_state; }

bool vorn_local_only() { return run_state.opt.fts || !run_state.opt.uucp.empty(); }

int vorn_reply_code(const char* text) { return std::atoi(text); }

std::string vorn_shown(const char* text) { return std::string(text, strnlen(text, 200)); }

std::string vorn_said(const char* text) {
  std::string said = vorn_shown(text);
  return said.substr(0, said.find_first_of("\r\n"));
}

std::string vorn_shown_with_id(const char* text, const std::string& msgid) {
  std::string shown = vorn_shown(text);
  if (msgid.empty()) return shown;
  const char* seps = " \t\r\n";
  size_t code_end = shown.find_first_of(seps);
  if (code_end == std::string::npos) code_end = shown.size();
  size_t word = shown.find_first_not_of(seps, code_end);
  if (word != std::string::npos && shown.compare(word, msgid.size(), msgid) == 0) return shown;
  return shown.insert(code_end, " " + msgid);
}

// ---- Command line ----------------------------------------------------------------

std::vector<std::string> vorn_debug_args(const char* path) {
  std::vector<std::string> words;
  struct stat st {};
  // Only a file of this user that no one else may change replaces the
  // command line.
  if (stat(path, &st) != 0) return words;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    std::printf("Ignoring %s: not a file of this user that only this user may write\n", path);
    return words;
  }
  FILE* f = std::fopen(path, "r");
  if (!f) return words;
  char line[100];
  if (std::fgets(line, sizeof line, f)) {
    const char* p = line;
    for (;;) {
      std::string w = word_at(p, " \t\r\n", &p);
      if (w.empty()) break;
      words.push_back(w);
    }
  }
  std::fclose(f);
  return words;
}

cmdline vorn_parse_args(int argc, char** argv, vorn_options* out) {
  *out = vorn_options{};
  cmdline c = cmdline_scan(argc, argv, switches, 1);
  for (const cmdline_item& item : c.items) {
    const char* value = item.value[0];
    switch (item.sw) {
      case -1:
        out->site = value;
        break;
      case SW_NOSTREAM:
        out->nostream = true;
        break;
      case SW_MAIL:
        out->mail = value;
        break;
      case SW_NAME:
        out->stem = value;
        break;
      case SW_SMTP:
        out->smtp_host = value;
        break;
      case SW_UUCP:
        out->uucp = value;
        break;
      case SW_FTS:
        out->fts = true;
        break;
      case SW_LF:
        out->crlf = false;
        break;
      case SW_CRLF:
        out->crlf = true;
        break;
      case SW_AT:
        out->at_spec = std::string(value) + " " + item.value[1];
        break;
      default:
        break;
    }
  }
  cmdline_need(&c, !out->site.empty(), "a SITE is needed");
  // A time that never comes kept vorn waiting for ever.
  if (std::string e = config_schedule_error(out->at_spec.c_str()); !out->at_spec.empty() && !e.empty())
    cmdline_need(&c, false, ("-at " + out->at_spec + ": " + e).c_str());
  if (out->stem.empty()) out->stem = out->site;
  return c;
}

std::string vorn_site_to(const char* path, const std::string& site) {
  FILE* f = std::fopen(path, "r");
  if (!f) return "";
  std::string wanted = lowered(site), current, to;
  char line[1000];
  while (to.empty() && std::fgets(line, sizeof line, f)) {
    std::vector<std::string> words;
    const char* p = line;
    for (std::string w; !(w = word_at(p, " \t\r\n", &p)).empty() && w[0] != '#';)
      words.push_back(w);
    for (size_t i = 0; i + 1 < words.size(); i++) {
      std::string key = lowered(words[i]);
      if (key == "site") current = lowered(words[++i]);
      else if (key == "to" && current == wanted) to = lowered(words[++i]);
    }
  }
  std::fclose(f);
  return to;
}

// ---- Queue records ---------------------------------------------------------------

vorn_fields vorn_record_fields(const char* record) {
  vorn_fields f;
  const char* rest = record;
  if (*record == 0 || *record == '\n' || (record[0] == '\r' && record[1] == '\n')) {
    f.msgid = f.group = f.number = "NOMSGID";
    return f;
  }
  f.msgid = word_at(record, " \t\r\n", &rest);
  if (f.msgid.empty()) {
    imsg("No message id ? \n");
    f.msgid = "NOMSGID";
  }
  f.group = word_at(rest, ": \t\r\n", &rest);
  if (f.group.empty()) {
    imsg("No group ? \n");
    f.group = "NOMSGID";
  }
  f.number = word_at(rest, ": \t\r\n", &rest);
  if (f.number.empty()) {
    imsg("No number id ? \n");
    f.number = "NOMSGID";
  }
  return f;
}

// ---- Queue files ------------------------------------------------------------------

void vorn_close_queue() {
  vorn_state& v = run_state;
  if (v.send) std::fclose(v.send);
  if (v.reque) std::fclose(v.reque);
  v.send = v.reque = nullptr;
}

int vorn_open_queue() {
  vorn_state& v = run_state;
  if (v.send) {
    imsg("Files are already open!!!\n");
    return 1;
  }
  imsg("Opening %s \n", v.send_path.c_str());
  if (v.reque) {
    imsg("reque_open is already open \n");
  } else {
    v.reque = std::fopen(v.reque_path.c_str(), "a");
    if (!v.reque) filemsg("Unable to open %s \n", v.reque_path.c_str());
  }
  for (;;) {
    v.send = std::fopen(v.send_path.c_str(), "r");
    if (!v.send) {
      vorn_fault("cannot open %s: %s", v.send_path.c_str(), std::strerror(errno));
      filemsg("Unable to open %s \n", v.send_path.c_str());
      return 0;
    }
    FILE* upto = std::fopen(v.upto_path.c_str(), "r");
    if (!upto) return 1;
    char line[VORN_RECORD];
    std::string id;
    if (std::fgets(line, sizeof line, upto)) id = word_at(line, " \t\r\n", nullptr);
    std::fclose(upto);
    if (id.empty()) {
      imsg("Nothing in upto file\n");
      return 1;
    }
    if (id == "NOMSGID") {
      imsg("Nothing in upto file (nomsgid) \n");
      return 1;
    }
    imsg("Restarting at %s \n", id.c_str());
    while (std::fgets(line, sizeof line, v.send)) {
      if (std::strstr(line, id.c_str())) {
        imsg("Found restart point\n");
        // Until a record of this run is finished the restart point stays.
        v.done_id = id;
        return 1;
      }
    }
    imsg("Could not find restart point %s, reprocessing entire file \n", id.c_str());
    std::fclose(v.send);
    v.send = nullptr;
    std::remove(v.upto_path.c_str());
  }
}

bool vorn_requeue(int slot, const char* record) {
  vorn_state& v = run_state;
  imsg("Reque %d {%s} \n", slot, record);
  if (!v.reque) v.reque = std::fopen(v.reque_path.c_str(), "a");
  if (!v.reque) {
    filemsg("Unable to open %s \n", v.reque_path.c_str());
    v.requeue_failed = true;
    return false;
  }
  if (std::fputs(record, v.reque) < 0 || std::fflush(v.reque) != 0) {
    filemsg("Unable to open %s \n", v.reque_path.c_str());
    v.requeue_failed = true;
    return false;
  }
  v.requeued++;
  return true;
}

void vorn_requeue_unanswered() {
  vorn_state& v = run_state;
  vorn_slot* slots = vorn_slots();
  for (int i = 0; i < VORN_SLOTS; i++) {
    vorn_slot& s = slots[i];
    if (s.state == slot_state::EMPTY) continue;
    vorn_requeue(i, s.record.c_str());
    vorn_finished(s.seq, s.record.c_str());
  }
  vorn_slots_clear();
  for (int i = 0; i < v.fifo_count; i++) {
    vorn_requeue(-1, v.fifo[i].record.c_str());
    vorn_finished(v.fifo[i].seq, v.fifo[i].record.c_str());
    v.fifo[i] = fifo_entry{};
  }
  v.fifo_count = 0;
  v.nget = v.nsendque = v.ncheck = v.nsending = 0;
}

// ---- Restart point --------------------------------------------------------------

// Records finish out of order (a refused CHECK before an earlier TAKETHIS is
// answered); the restart point only passes records that are all finished, so
// a stopped run never skips one still in flight.
void vorn_finished(long seq, const char* record) {
  vorn_state& v = run_state;
  if (seq <= v.done_seq) return;
  v.done_ahead.push_back({record, seq});
  bool moved = true;
  while (moved) {
    moved = false;
    for (size_t i = 0; i < v.done_ahead.size(); i++) {
      if (v.done_ahead[i].seq != v.done_seq + 1) continue;
      v.done_seq++;
      v.done_id = vorn_record_fields(v.done_ahead[i].record.c_str()).msgid;
      v.done_ahead.erase(v.done_ahead.begin() + long(i));
      moved = true;
      break;
    }
  }
}

void vorn_checkpoint() {
  vorn_state& v = run_state;
  // A record that could not be requeued is in STEM.send only: the point
  // must not pass it.
  if (v.requeue_failed) return;
  std::string mark = v.opt.uucp.empty() ? "" : vorn_uucp_mark();
  if (v.done_seq == 0 && mark.empty()) return;
  std::string text = (v.done_id.empty() ? std::string("NOMSGID") : v.done_id) + "\n";
  if (!mark.empty()) text += mark + "\n";
  // Replaced whole: a run killed while writing it keeps the old point.
  if (!file_replace(v.upto_path.c_str(), text.c_str()))
    filemsg("Can't open %s \n", v.upto_path.c_str());
}

// ---- Fetching --------------------------------------------------------------------

void vorn_stats() {
  vorn_state& v = run_state;
  long secs = long(time(nullptr) - v.start);
  if (secs < 1) secs = 1;
  if (v.opt.fts)
    imsg("%ld processed,  %g per second \n", v.read, double(v.read) / double(secs));
  else
    imsg("%ld read, %ld sent, %ld rejected, %ld requeued, %g per second \n", v.read, v.sent,
         v.rejected, v.requeued, double(v.sent) / double(secs));
  vorn_log_close();
}

void vorn_fetch(const char* record) {
  vorn_state& v = run_state;
  if (std::strlen(record) < 3) {
    vorn_finished(v.read, record);
    return;
  }
  if (v.fifo_count >= VORN_FIFO) {
    emsg("PANIC, fetch FIFO full \n");
    return;
  }
  vorn_fields f = vorn_record_fields(record);
  if (v.opt.fts)
    nntpcmd(v.local, "XTARTICLE %s:%s 0-10000\r\n", f.group.c_str(), f.number.c_str());
  else
    nntpcmd(v.local, "ARTICLE %s:%s\r\n", f.group.c_str(), f.number.c_str());
  v.fifo[v.fifo_count++] = fifo_entry{record, v.read};
  v.nget++;
}

void vorn_fill() {
  vorn_state& v = run_state;
  int window = v.opt.fts ? VORN_FTS_INFLIGHT : VORN_INFLIGHT;
  if (v.opt.fts && v.nget > window / 2) return;
  char line[VORN_RECORD];
  vorn_batch_begin(v.local);
  // The statistics line closes the log: a full-text run, fast, writes it
  // at its restart points only.
  int every = v.opt.fts ? VORN_FTS_CHECKPOINT : VORN_CHECKPOINT;
  while (v.send && !std::feof(v.send) && v.nget + v.nsendque < window) {
    if (!std::fgets(line, sizeof line, v.send)) break;
    v.read++;
    if (v.read % every == 0) vorn_stats();
    vorn_fetch(line);
  }
  vorn_batch_end();
}

// Drops the FIFO head: its article came, or the local server refused it.
static void fifo_drop_head() {
  vorn_state& v = run_state;
  if (v.fifo_count == 0) return;
  for (int i = 1; i < v.fifo_count; i++) v.fifo[i - 1] = std::move(v.fifo[i]);
  v.fifo[--v.fifo_count] = fifo_entry{};
  v.nget--;
  vorn_fill();
}

// ---- Links ------------------------------------------------------------------------

namespace {

// The open batch: its channel (-1 when none) and the commands it holds.
struct command_batch {
  int chan = -1;
  std::string text;
};
command_batch batch;

}  // namespace

void vorn_batch_begin(int chan) {
  vorn_batch_end();
  batch.chan = chan;
}

void vorn_batch_end() {
  int chan = batch.chan;
  batch.chan = -1;
  if (!batch.text.empty() && chan >= 0) nntp_write_str(chan, batch.text.c_str());
  batch.text.clear();
}

void nntpcmd(int chan, const char* format, ...) {
  char text[VORN_RECORD + 64];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (chan >= 0 && chan == batch.chan)
    batch.text += text;
  else
    nntp_write_str(chan, text);
  char masked[VORN_RECORD + 64];
  debugmsg("nntpcmd [%d] %s ", chan, log_mask_secret(text, masked, sizeof masked));
}

std::string vorn_local_site() { return server_addr_own_master(); }

void vorn_open_links() {
  vorn_state& v = run_state;
  v.runs++;
  v.start = time(nullptr);
  v.read = v.sent = v.rejected = v.requeued = 0;
  v.requeue_failed = false;
  v.done_seq = 0;
  v.done_id.clear();
  v.done_ahead.clear();
  v.fts_saved_seq = 0;
  v.streaming = false;
  v.fault.clear();
  v.fault_said = false;
  v.local_site = vorn_local_site();
  imsg("Local site {%s} \n", v.local_site.c_str());
  v.local = nntp_open(v.local_site.c_str());
  if (v.local < 0) vorn_fault("cannot reach the server at %s", v.local_site.c_str());
  if (v.local >= 0) {
    nntp_set_nodelay(v.local);
    v.state[v.local] = link_state::local_greeting;
    vorn_input_reset(v.local);
  }
  v.ready = false;
  if (vorn_local_only()) return;
  std::string dest = v.opt.smtp_host.empty() ? v.peer : v.opt.smtp_host;
  bool mail = !v.opt.mail.empty();
  if (mail && dest.find(':') == std::string::npos) dest += ":" + std::to_string(smtp_port());
  imsg("Destination  site {%s} \n", dest.c_str());
  v.dest_site = dest;
  v.dest = nntp_open(dest.c_str());
  if (v.dest < 0) vorn_fault("cannot reach the peer at %s", dest.c_str());
  if (v.dest >= 0) {
    nntp_set_nodelay(v.dest);
    v.state[v.dest] = mail ? link_state::mail_greeting : link_state::dest_greeting;
    vorn_input_reset(v.dest);
  }
}

// ---- Local link ------------------------------------------------------------------

static void local_greeting(int chan, const char* text) {
  vorn_state& v = run_state;
  int code = vorn_reply_code(text);
  if (code != 200) {
    imsg("Bad welcome message %d, {%s} \n", code, vorn_shown(text).c_str());
    vorn_fault("the server at %s greeted with: %s", v.local_site.c_str(), vorn_said(text).c_str());
    vorn_finish(false);
    return;
  }
  imsg("here_hello received\n");
  // The server appends STEM.reque to the new send file.
  if (v.reque) std::fclose(v.reque);
  v.reque = nullptr;
  // The manager key shows the server that its own transmitter asks.
  nntpcmd(chan, "flushsite %s %s\r\n", v.opt.stem.c_str(), manager_key());
  v.state[chan] = link_state::flush_reply;
}

static void flush_reply(int chan, const char* text) {
  vorn_state& v = run_state;
  if (vorn_reply_code(text) != 280) {
    imsg("Flush failed? {%s} \n", vorn_shown(text).c_str());
    vorn_fault("the server at %s did not hand over the queue of %s: %s", v.local_site.c_str(),
               v.opt.stem.c_str(), vorn_said(text).c_str());
    vorn_finish(false);
    return;
  }
  imsg("Flush successful %s ", vorn_shown(text).c_str());
  v.state[chan] = link_state::article_status;
  // The server had nothing queued for the site: a run with nothing to send
  // is done, not failed.
  if (!file_exists(v.send_path.c_str())) {
    imsg("Nothing queued for %s\n", v.opt.stem.c_str());
    vorn_finish(true);
    return;
  }
  if (!vorn_open_queue()) {
    vorn_finish(false);
    return;
  }
  vorn_fill();
}

static void article_status(int chan, const char* text) {
  vorn_state& v = run_state;
  if (vorn_reply_code(text) == 220) {
    v.state[chan] = link_state::article_text;
    return;
  }
  imsg("ERROR: Can't read local message item status {%s} \n", vorn_shown(text).c_str());
  if (v.fifo_count > 0) vorn_finished(v.fifo[0].seq, v.fifo[0].record.c_str());
  fifo_drop_head();
}

// UUCP mode: the FIFO head's article goes into the batch; at every
// restart point the batch is on disk before the point moves.
static void uucp_article_done(const string_object* article) {
  vorn_state& v = run_state;
  if (v.fifo_count == 0) return;
  const fifo_entry& head = v.fifo[0];
  vorn_uucp_article(article);
  v.sent++;
  vorn_finished(head.seq, head.record.c_str());
  if (v.read % VORN_CHECKPOINT == 0) {
    vorn_uucp_flush();
    vorn_checkpoint();
  }
}

static void article_text(int chan, const char* text, int length) {
  vorn_state& v = run_state;
  if (!v.article) v.article = str_new();
  if (std::strcmp(text, ".\r\n") != 0) {
    str_append_bytes(v.article, text, length);
    return;
  }
  v.state[chan] = link_state::article_status;
  if (v.opt.fts)
    vorn_fts_article(v.article);
  else if (!v.opt.uucp.empty())
    uucp_article_done(v.article);
  else
    vorn_queue_article(v.article);
  str_reset(v.article);
  fifo_drop_head();
}

void vorn_fts_article(const string_object* article) {
  vorn_state& v = run_state;
  if (v.fifo_count == 0) return;
  const fifo_entry& head = v.fifo[0];
  vorn_fields f = vorn_record_fields(head.record.c_str());
  fts_index_item(f.group.c_str(), f.number.c_str(), str_data(article));
  vorn_finished(head.seq, head.record.c_str());
  // Records are asked for in batches: the restart point follows the records
  // finished, not those read.
  if (v.done_seq - v.fts_saved_seq >= VORN_FTS_CHECKPOINT) {
    // The index's checkpoint comes first: a kill between the two makes the
    // next run index again what the index already counted, never less.
    fts_checkpoint();
    vorn_checkpoint();
    v.fts_saved_seq = v.done_seq;
  }
}

std::string vorn_fts_problem() {
  cfg key = *config_str(cfg::FTS_DIR) ? cfg::FTS_DIR : cfg::WORKAREA;
  std::string problem = config_dir_error(key);
  if (!problem.empty()) return problem;
  const char* dir = fts_directory();
  if (access(*dir ? dir : ".", W_OK | X_OK) == 0) return "";
  return std::string(key == cfg::FTS_DIR ? "FTS_DIR " : "WORKAREA ") + dir +
         ": the full-text index cannot be written there (" + std::strerror(errno) + ")";
}

void vorn_record(int chan, const char* text, int length) {
  vorn_state& v = run_state;
  link_state s = v.state[chan];
  if (s != link_state::article_text && length < 3) return;
  switch (s) {
    case link_state::local_greeting: local_greeting(chan, text); break;
    case link_state::flush_reply: flush_reply(chan, text); break;
    case link_state::article_status: article_status(chan, text); break;
    case link_state::article_text: article_text(chan, text, length); break;
    case link_state::dest_greeting: vorn_dest_greeting(chan, text); break;
    case link_state::mode_stream: vorn_mode_stream_reply(chan, text); break;
    case link_state::ihave_reply: vorn_ihave_reply(chan, text); break;
    case link_state::ihave_done: vorn_ihave_done(chan, text); break;
    case link_state::check_replies: vorn_check_reply(chan, text); break;
    case link_state::takethis_replies: vorn_takethis_reply(chan, text); break;
    case link_state::mail_greeting: vorn_mail_greeting(chan, text); break;
    case link_state::helo_reply: vorn_helo_reply(chan, text); break;
    case link_state::from_reply: vorn_from_reply(chan, text); break;
    case link_state::rcpt_reply: vorn_rcpt_reply(chan, text); break;
    case link_state::data_reply: vorn_data_reply(chan, text); break;
    case link_state::body_reply: vorn_body_reply(chan, text); break;
    case link_state::closed: break;
  }
}

// ---- Input splitter (the library's input hook) -----------------------------------

namespace {

// A link's input: the bytes not yet taken as records, and how far they were
// searched for a line end (so a long line is not searched again per read).
struct in_buffer {
  std::string data;
  size_t scanned = 0;
};
in_buffer inbuf[NNTP_SLOTS];

}  // namespace

long vorn_line_limit() { return nntp_max_strlen(); }

void vorn_input_reset(int chan) {
  if (chan < 0 || chan >= NNTP_SLOTS) return;
  inbuf[chan].data.clear();
  inbuf[chan].scanned = 0;
}

void chan_read_input(int chan) {
  if (chan < 0 || chan >= NNTP_SLOTS) return;
  in_buffer& b = inbuf[chan];
  if (b.data.capacity() < VORN_INBUF) b.data.reserve(VORN_INBUF);
  // A line longer than any article could be is no line of an article.
  if (long(b.data.size()) > vorn_line_limit()) {
    emsg("chan: Record too big in item, throwing it away, tough\n");
    vorn_input_reset(chan);
  }
  // A full-text run takes its batch of articles in few reads.
  int want = run_state.opt.fts ? VORN_FTS_READ : VORN_READ;
  static char chunk[VORN_FTS_READ + 1];
  int got = nntp_read(chan, chunk, want);
  if (got > 0) b.data.append(chunk, size_t(got));
  if (got == 0) {
    wmsg("fatal: Read zero bytes, asked for %d bytes \n", want);
    return;
  }
  if (got < 0) {
    if (nntp_isopen(chan)) chan_close_queue(chan);
    vorn_input_reset(chan);
    return;
  }

  int runs = run_state.runs;
  static std::string record;
  size_t start = 0;
  for (;;) {
    size_t lf = b.data.find('\n', std::max(start, b.scanned));
    if (lf == std::string::npos) break;
    size_t len = lf + 1 - start;  // the LF counted
    if (len >= 2 && b.data[lf - 1] == '\r') {
      record.assign(b.data, start, len);
    } else {
      record.assign(b.data, start, len - 1);
      record += "\r\n";
    }
    start = lf + 1;
    vorn_record(chan, record.c_str(), int(record.size()));
    // The run ended and the channel may now serve a new run: what it had
    // buffered belongs to the old one.
    if (run_state.runs != runs || !nntp_isopen(chan)) {
      vorn_input_reset(chan);
      return;
    }
  }
  b.data.erase(0, start);
  b.scanned = b.data.size();
}

// ---- Tick (the library's background hook) --------------------------------------

// A link that closed, or whose connection failed, ends the run: the fault
// says which and whether it ever answered.
static void link_lost(int chan) {
  vorn_state& v = run_state;
  bool local = chan == v.local;
  link_state s = v.state[chan];
  const char* who = local ? "the server" : v.opt.mail.empty() ? "the peer" : "the mail server";
  const char* where = local ? v.local_site.c_str() : v.dest_site.c_str();
  if (s == link_state::local_greeting || s == link_state::dest_greeting || s == link_state::mail_greeting)
    vorn_fault("no answer from %s at %s: the connection failed or was closed", who, where);
  else
    vorn_fault("%s at %s closed the link before the run ended", who, where);
}

void suck_do() {
  vorn_state& v = run_state;
  vorn_log_tick();
  for (int* link : {&v.local, &v.dest}) {
    if (*link < 0 || nntp_isopen(*link)) continue;
    link_lost(*link);
    v.state[*link] = link_state::closed;
    vorn_input_reset(*link);
    *link = -1;
  }
  if (v.local < 0 || (v.dest < 0 && !vorn_local_only())) {
    imsg("Thats odd, channel closed from %d to %d \n", v.local, v.dest);
    vorn_finish(false);
    return;
  }
  // Local-only runs have no destination to set up: ready for the end test.
  if (vorn_local_only()) v.ready = true;
  if (v.ready && v.nget == 0 && v.nsendque == 0 && v.ncheck == 0 && v.nsending == 0 && v.send &&
      std::feof(v.send)) {
    imsg("Closing because nget is empty and feof\n");
    vorn_finish(true);
    return;
  }
  if (vorn_local_only()) {
    v.ready = false;
    return;
  }
  vorn_send_ready();
}

// ---- End of a run ------------------------------------------------------------------

bool vorn_schedule_due(time_t now, time_t* last) {
  if (*last != 0 && now - *last < 70) return false;
  *last = now;
  return true;
}

namespace {

void say_fault() {
  vorn_state& v = run_state;
  if (v.fault_said) return;
  v.fault_said = true;
  std::fprintf(stderr, "vorn: %s: %s\n", v.opt.site.c_str(),
               v.fault.empty() ? "the run ended before its queue was sent" : v.fault.c_str());
}

}  // namespace

void vorn_fault(const char* format, ...) {
  vorn_state& v = run_state;
  if (!v.fault.empty()) return;
  char text[1000];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  v.fault = text;
}

int vorn_run_status() {
  const vorn_state& v = run_state;
  // Nothing is lost then, and nothing moved: a wrapper is to know.
  if (v.sent == 0 && v.requeued > 0) return VORN_NONE_SENT;
  return 0;
}

void vorn_exit(int status) {
  if (status != 0) say_fault();
  vorn_stats();
  imsg("Exiting\n");
  vorn_log_close();
  imsg("Exit completed\n");
  vorn_log_close();
  std::exit(status);
}

static void close_link(int* chan) {
  if (*chan < 0) return;
  if (nntp_isopen(*chan)) {
    chan_close_queue(*chan);
    chan_close_now(*chan);
  }
  run_state.state[*chan] = link_state::closed;
  vorn_input_reset(*chan);
  *chan = -1;
}

// Sends QUIT on each open link and waits until each peer has answered or
// hung up, so a peer reads everything before the close; a peer that does
// neither is waited for VORN_QUIT_WAIT seconds in all.
static void quit_links() {
  vorn_state& v = run_state;
  int links[] = {v.local, v.dest};
  for (int ch : links) {
    if (ch < 0 || !nntp_isopen(ch)) continue;
    nntpcmd(ch, "QUIT\r\n");
    nntp_write_now(ch);
  }
  time_t until = time(nullptr) + VORN_QUIT_WAIT;
  for (int ch : links) {
    if (ch < 0 || !nntp_isopen(ch)) continue;
    nntp_wait_read(ch, int(std::max<time_t>(0, until - time(nullptr))));
  }
}

void vorn_finish(bool done) {
  vorn_state& v = run_state;
  // The peer or a link ended the run: what was not answered is offered
  // again by a later run, once.
  if (!done && !vorn_local_only()) vorn_requeue_unanswered();
  // A record lost for STEM.reque is still in STEM.send: keep it.
  bool failed = !done || v.requeue_failed;
  imsg("Done vorn\n");
  vorn_stats();
  vorn_close_queue();
  // The batch is finished before its queue goes.
  if (!v.opt.uucp.empty()) vorn_uucp_close();
  // Everything indexed is written, and readers told, before the queue goes;
  // the restart point then names the last record indexed.
  if (v.opt.fts) {
    fts_publish();
    vorn_checkpoint();
  } else if (!done && !vorn_local_only()) {
    // Every record read is finished now: the next run starts after them.
    vorn_checkpoint();
  }
  if (!failed) {
    imsg("Remove file %s \n", v.send_path.c_str());
    std::remove(v.send_path.c_str());
    std::remove(v.upto_path.c_str());
  } else if (done) {
    emsg("Keeping %s: records could not be requeued\n", v.send_path.c_str());
    vorn_fault("records could not be written to %s; %s is kept for the next run", v.reque_path.c_str(),
               v.send_path.c_str());
  }
  if (failed) say_fault();
  quit_links();
  close_link(&v.local);
  close_link(&v.dest);
  // Every later reply belongs to no run.
  v.runs++;

  if (v.opt.at_spec.empty()) {
    int status = failed ? 1 : vorn_run_status();
    if (status == VORN_NONE_SENT)
      vorn_fault("the peer took none of the %ld articles offered; they are queued for the next run",
                 v.requeued);
    vorn_exit(status);
  }

  imsg("Waiting for next vorn time {%s} \n", v.opt.at_spec.c_str());
  if (v.opt.fts) fts_expire();
  vorn_log_close();
  v.nget = v.nsendque = v.ncheck = v.nsending = 0;
  v.fifo_count = 0;
  if (v.article) str_reset(v.article);
  vorn_slots_clear();
  for (;;) {
    sleep(5);
    while (!schedule_match(v.opt.at_spec.c_str())) {
      if (v.opt.fts) fts_expire();
      sleep(1);
    }
    if (vorn_schedule_due(time(nullptr), &v.last_schedule)) {
      vorn_open_links();
      vorn_log_close();
      return;
    }
  }
}

// ---- Start -------------------------------------------------------------------------

int vorn_main(int argc, char** argv) {
  std::vector<std::string> debug_words = vorn_debug_args("vorn.debug");
  std::vector<char*> debug_argv;
  if (!debug_words.empty()) {
    std::string joined;
    for (auto& w : debug_words) joined += (joined.empty() ? "" : " ") + w;
    std::printf("Using DEBUG command line: %s\n", joined.c_str());
    for (auto& w : debug_words) debug_argv.push_back(w.data());
    debug_argv.push_back(nullptr);
    argc = int(debug_words.size());
    argv = debug_argv.data();
  }
  vorn_state& v = run_state;
  if (int status = cmdline_stop(vorn_parse_args(argc, argv, &v.opt), "vorn", USAGE); status >= 0)
    return status;
  // A bad setting is said, not acted on.
  config_read();
  config_exit_if_refused("vorn", 2);
  // Nor is a full-text run whose index cannot be written: its queue stays.
  if (v.opt.fts) {
    std::string problem = vorn_fts_problem();
    if (!problem.empty()) {
      std::fprintf(stderr, "vorn: %s\n", problem.c_str());
      return 2;
    }
  }

  log_level_set_value(L_INFO);
  log_set_writer(vorn_log_line);
  v.log_path = site_file_name(v.opt.stem.c_str(), ".log");
  vorn_log_open(v.log_path.c_str());
  imsg("step3 \n");
  if (v.opt.fts) fts_init(fts_directory(), 0);
  v.send_path = site_file_name(v.opt.stem.c_str(), ".send");
  v.reque_path = site_file_name(v.opt.stem.c_str(), ".reque");
  v.upto_path = site_file_name(v.opt.stem.c_str(), ".upto");
  imsg("Sitename {%s} files {%s} send %s\n", v.opt.site.c_str(), v.opt.stem.c_str(),
       v.send_path.c_str());
  v.peer = vorn_site_to(config_path("newsfeeds.conf"), v.opt.site);
  if (v.peer.empty())
    v.peer = v.opt.site;
  else
    imsg("Site %s is fed at %s (its to in newsfeeds.conf)\n", v.opt.site.c_str(), v.peer.c_str());
  if (!v.opt.uucp.empty()) vorn_uucp_start();
  nntp_sockinit();
  vorn_open_links();
  nntp_wait();
}
