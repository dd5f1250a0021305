// vandrel: article files by POST, rnews batches by IHAVE, one connection per
// pass.
#include "companions/vandrel/vandrel.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "lib/cmdline.h"
#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/server_addr.h"
#include "lib/sary.h"
#include "lib/str.h"

namespace {

char log_file_name[1200];  // the log file of vandrel_log_line

// The library's lines, in vandrel's form and places.
void vandrel_log_line(int kind, const char* text) {
  if (kind == L_DEBUG) return;
  char stamp[32];
  time_t t = time(nullptr);
  struct tm local {};
  localtime_r(&t, &local);
  std::strftime(stamp, sizeof stamp, "%e %H:%M:%S", &local);
  if (std::FILE* f = std::fopen(log_file_name, "a")) {
    std::fprintf(f, "%s %s", stamp, text);
    std::fclose(f);
  }
  if (kind == L_ERROR || kind == L_WARN) {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
}

bool starts(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

// One reply line, at most VANDREL_REPLY_MAX bytes, in buf (NUL ended). A
// reply may arrive in more than one piece; false when the channel failed.
bool read_reply(vandrel_pass_state* st, char* buf) {
  int used = 0;
  buf[0] = 0;
  while (used < VANDREL_REPLY_MAX && !std::strchr(buf, '\n')) {
    if (!nntp_isopen(st->chan)) return false;
    int got = nntp_read(st->chan, buf + used, VANDREL_REPLY_MAX - used);
    if (got < 0) return false;
    used += got;
    buf[used] = 0;
  }
  return true;
}

// The reply without its line end, for log lines that end it themselves.
std::string bare(const char* reply) {
  std::string s(reply);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The reply with one LF for log lines that take its line end with it.
std::string line_of(const char* reply) { return bare(reply) + "\n"; }

// Sends the article, flushes it and ends it with the dot line.
void send_article(vandrel_pass_state* st) {
  nntp_write(st->chan, st->article);
  for (int i = 0; i < VANDREL_WRITE_STEPS && nntp_pending(st->chan); i++)
    nntp_write_now(st->chan);
  nntp_write_str(st->chan, ".\r\n");
}

// A line of a file as the server must see it: a leading '.' doubled, CR
// LF ended.
void append_stuffed(string_object* article, std::string_view line) {
  if (!line.empty() && line[0] == '.') str_append(article, ".");
  str_append_sv(article, line);
  str_append(article, "\r\n");
}

// Reads the next line of f into *line, cut at its first CR or LF; false at
// the end. Lines have no length limit, so a long line is never split.
bool next_line(std::FILE* f, char** buf, size_t* size, std::string_view* line) {
  ssize_t n = getline(buf, size, f);
  if (n < 0) return false;
  size_t cut = std::strcspn(*buf, "\r\n");
  *line = std::string_view(*buf, cut < size_t(n) ? cut : size_t(n));
  return true;
}

// The names to handle this pass: the article files, else the batches.
bool list_files(const vandrel_settings& s, string_array* names, bool* batches) {
  if (DIR* d = opendir(s.dir.c_str())) {
    closedir(d);
  } else {
    emsg("Could not read %s \n", s.dir.c_str());
    return false;
  }
  *batches = false;
  read_dir_matching(names, s.dir.c_str(), "*.itm");
  if (sary_count(names) > 0) return true;
  *batches = true;
  read_dir_matching(names, s.dir.c_str(), "*.bag");
  // The UUCP feed writes its batches in upper case.
  string_array* upper = sary_new();
  read_dir_matching(upper, s.dir.c_str(), "*.BAG");
  for (int i = 0; i < sary_count(upper); i++) sary_add(names, sary_get(upper, i));
  sary_free(upper);
  return sary_count(names) > 0;
}

void close_link(vandrel_pass_state* st) {
  if (st->chan >= 0 && nntp_isopen(st->chan)) chan_close_now(st->chan);
  st->chan = -1;
}

}  // namespace

namespace {

constexpr const char* USAGE =
    "Usage: vandrel -dir DIR [-to HOST[:PORT]] [-once]\n"
    "  post the article files (*.itm) of DIR to the news server, or, when there\n"
    "  are none, offer its rnews batches (*.bag) article by article\n"
    "  -dir DIR          the spool directory\n"
    "  -to HOST[:PORT]   the news server (where the master of ./torva.conf\n"
    "                    listens, else 127.0.0.1, port 119)\n"
    "  -once             one pass, then end (else a pass every ten seconds)\n"
    "  -h, --help        this text\n";

enum vandrel_switch { SW_TO, SW_DIR, SW_ONCE };
constexpr cmdline_switch switches[] = {
    {"-to", 1, false},
    {"-dir", 1, false},
    {"-once", 0, false},
};

}  // namespace

cmdline vandrel_args(int argc, char** argv, vandrel_settings* s) {
  cmdline c = cmdline_scan(argc, argv, switches, 0);
  for (const cmdline_item& item : c.items) {
    if (item.sw == SW_TO) {
      s->host = item.value[0];
      s->host_given = true;
    }
    if (item.sw == SW_DIR) s->dir = item.value[0];
    if (item.sw == SW_ONCE) s->once = true;
  }
  cmdline_need(&c, !s->dir.empty(), "-dir DIR is needed");
  return c;
}

std::string vandrel_log_name(const vandrel_settings& s) {
  std::string name = s.host;
  for (char& c : name)
    if (c == '.' || c == '+' || c == '-' || c == ':') c = '_';
  return s.dir + "/" + name + ".log";
}

void vandrel_log_open(const char* log_name) {
  std::snprintf(log_file_name, sizeof log_file_name, "%s", log_name ? log_name : "");
  log_set_writer(log_name ? vandrel_log_line : nullptr);
}

int vandrel_pass(const vandrel_settings& s) {
  string_array* names = sary_new();
  bool batches = false;
  if (!list_files(s, names, &batches)) {
    sary_free(names);
    return 0;
  }
  static bool sockets_ready = false;
  if (!sockets_ready) {
    nntp_sockinit();
    nntp_force_blocking();
    sockets_ready = true;
  }
  vandrel_pass_state st;
  st.settings = &s;
  st.chan = nntp_open(s.host.c_str());
  if (st.chan < 0) {
    emsg("Couldn't open nntp to == {%s}\n", s.host.c_str());
    sary_free(names);
    return 0;
  }
  nntp_set_blocking(st.chan, 1);
  char reply[VANDREL_REPLY_MAX + 1];
  int handled = 0;
  if (!read_reply(&st, reply)) {
    emsg("Error:1 channel closed\n");
  } else {
    if (!starts(reply, "200")) emsg("Error, posting not ok: %s", line_of(reply).c_str());
    st.article = str_new();
    for (int i = 0; i < sary_count(names) && !st.broken; i++) {
      const char* name = sary_get(names, i);
      imsg("Processing %s \n", name);
      if (batches)
        vandrel_batch(&st, name);
      else
        vandrel_post_item(&st, name);
      handled++;
    }
    str_free(st.article);
    st.article = nullptr;
    if (nntp_isopen(st.chan)) {
      nntp_write_str(st.chan, "quit\r\n");
      if (!read_reply(&st, reply)) emsg("quit failed \n");
    }
  }
  close_link(&st);
  sary_free(names);
  return handled;
}

void vandrel_post_item(vandrel_pass_state* st, const char* name) {
  std::string path = st->settings->dir + "/" + name;
  std::string tmp = path.substr(0, path.size() - 4) + ".tmp";
  std::remove(tmp.c_str());
  std::rename(path.c_str(), tmp.c_str());
  std::FILE* f = std::fopen(tmp.c_str(), "rb");
  if (!f) {
    emsg("Couldn't read {%s} \n", tmp.c_str());
    return;
  }
  str_reset(st->article);
  char* buf = nullptr;
  size_t size = 0;
  std::string_view line;
  while (next_line(f, &buf, &size, &line)) {
    // The writer of an article file stuffed its dots already.
    str_append_sv(st->article, line);
    str_append(st->article, "\r\n");
  }
  std::free(buf);
  std::fclose(f);
  switch (vandrel_post(st)) {
    case vandrel_post_result::posted:
      std::remove(tmp.c_str());
      break;
    case vandrel_post_result::not_sent:
      // Not the article's fault: it waits for the next pass as it was.
      std::rename(tmp.c_str(), path.c_str());
      st->broken = true;
      break;
    case vandrel_post_result::unknown:
      st->broken = true;
      break;
    case vandrel_post_result::refused:
      break;
  }
}

vandrel_post_result vandrel_post(vandrel_pass_state* st) {
  char reply[VANDREL_REPLY_MAX + 1];
  nntp_write_str(st->chan, "post\r\n");
  if (!read_reply(st, reply)) {
    emsg("Error:2 channel closed\n");
    return vandrel_post_result::not_sent;
  }
  if (!starts(reply, "340")) {
    emsg("Error:3 %s", line_of(reply).c_str());
    return vandrel_post_result::not_sent;
  }
  send_article(st);
  if (!read_reply(st, reply)) {
    emsg("Error:4 channel closed\n");
    return vandrel_post_result::unknown;
  }
  if (starts(reply, "240")) {
    imsg("Article successfully posted :-) \n");
    return vandrel_post_result::posted;
  }
  emsg("Error:5 %s", line_of(reply).c_str());
  return vandrel_post_result::refused;
}

void vandrel_batch(vandrel_pass_state* st, const char* name) {
  std::string path = st->settings->dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    emsg("Couldn't read {%s} \n", path.c_str());
    return;
  }
  str_reset(st->article);
  st->message_id.clear();
  st->expected = 0;
  st->try_later = false;
  char* buf = nullptr;
  size_t size = 0;
  std::string_view line;
  bool failed = false;
  while (next_line(f, &buf, &size, &line)) {
    if (st->expected < 0)
      wmsg("hlen = %d, thats odd: %s\n", static_cast<int>(st->expected), std::string(line).c_str());
    if (st->expected > 0) {
      st->expected -= static_cast<long>(line.size()) + 1;
      // Any case: a "Message-Id:" must not leave the offer without an id.
      if (st->message_id.empty() && line.size() >= 11 &&
          strncasecmp(line.data(), "Message-ID:", 11) == 0) {
        std::string_view id = line.substr(11);
        size_t lead = id.find_first_not_of(" \t");
        id = lead == std::string_view::npos ? std::string_view() : id.substr(lead);
        st->message_id = std::string(id.substr(0, id.find_first_of(" \t")));
      }
      append_stuffed(st->article, line);
    } else if (starts(line, "#! rnews")) {
      // A record that overran its count is not carried into the next one.
      str_reset(st->article);
      st->message_id.clear();
      st->expected = line.size() > 9 ? std::atol(std::string(line.substr(9)).c_str()) : 0;
    } else {
      emsg("Invalid header record, %s\n", std::string(line).c_str());
      failed = true;
      break;
    }
    if (st->expected == 0) {
      vandrel_ihave(st);
      str_reset(st->article);
      st->message_id.clear();
    }
    if (st->try_later || st->broken) break;
  }
  std::free(buf);
  std::fclose(f);
  if (failed) {
    std::string aside = path.substr(0, path.size() - 4) + ".failed";
    std::rename(path.c_str(), aside.c_str());
    return;
  }
  if (!st->try_later && !st->broken) std::remove(path.c_str());
}

void vandrel_ihave(vandrel_pass_state* st) {
  char reply[VANDREL_REPLY_MAX + 1];
  std::string command = "ihave " + st->message_id + "\r\n";
  nntp_write_str(st->chan, command.c_str());
  if (!read_reply(st, reply)) {
    emsg("Error:2 channel closed\n");
    st->broken = true;
    return;
  }
  if (starts(reply, "436")) {
    wmsg("Try later %s %s\n", st->message_id.c_str(), bare(reply).c_str());
    st->try_later = true;
    return;
  }
  if (!starts(reply, "335")) {
    wmsg("Transfer failed: %s %s\n", st->message_id.c_str(), bare(reply).c_str());
    return;
  }
  send_article(st);
  if (!read_reply(st, reply)) {
    emsg("Error:4 channel closed\n");
    st->broken = true;
    return;
  }
  if (starts(reply, "436")) {
    wmsg("Try later %s", line_of(reply).c_str());
    st->try_later = true;
  } else if (starts(reply, "235")) {
    imsg("Sent ok %s \n", st->message_id.c_str());
  } else {
    wmsg("Transfer failed: %s", line_of(reply).c_str());
  }
}

void vandrel_server(vandrel_settings* s) {
  // A torva.conf beside the spool names the server; without one no setting
  // is looked for anywhere.
  FILE* f = s->host_given ? nullptr : std::fopen(config_file_name(), "r");
  if (!f) {
    config_defaults_only();
    return;
  }
  std::fclose(f);
  config_read();
  config_exit_if_refused("vandrel", 2);
  s->host = server_addr_master();
}

int vandrel_main(int argc, char** argv) {
  vandrel_settings s;
  if (int status = cmdline_stop(vandrel_args(argc, argv, &s), "vandrel", USAGE); status >= 0)
    return status;
  vandrel_server(&s);
  log_level_set_value(L_INFO);
  std::string log_name = vandrel_log_name(s);
  vandrel_log_open(log_name.c_str());
  imsg("Service started {%s} {%s} \n", s.dir.c_str(), s.host.c_str());
  if (s.once) {
    vandrel_pass(s);
    imsg("Service exiting\n");
    return 0;
  }
  for (;;) {
    vandrel_pass(s);
    for (int i = 0; i < VANDREL_SLEEPS; i++) lib_sleep(1);
  }
}
