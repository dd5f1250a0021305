// Local posting: the chain of checks, logs and roads of a reader's post.
#include "server/post_local.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "control/control.h"
#include "feeds/feed.h"
#include "feeds/feed_test.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "lib/wildmat.h"
#include "mail/confirm.h"
#include "newsdb/article_check.h"
#include "newsdb/head_rewrite.h"
#include "newsdb/hist.h"
#include "newsdb/item_header.h"
#include "newsdb/item_store.h"
#include "server/access.h"
#include "server/incoming.h"
#include "server/post_file.h"
#include "server/post_header.h"
#include "server/poster.h"
#include "server/readers.h"
#include "server/slave.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/header_groups.h"
#include "store/match_list.h"

namespace {

post_context ctx;
bool manager_post = false;  // the manager's own word posts: not a reader's

constexpr int MAX_GROUPS = 100;
constexpr int REPLY_MAX = 600;

// A stream from xfopen, closed when it goes.
struct open_file {
  FILE* f;
  explicit open_file(FILE* stream) : f(stream) {}
  ~open_file() {
    if (f) xfclose(f);
  }
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;
};

// The optional files of posting (post.add, post.pre, spammers.dat,
// distrib.conf) that were missing when last looked for: not looked for
// again until the configuration is read again (a reload), so that a post
// does not try every one of them each time.
struct missing_file {
  std::string name;
  int generation;
};
std::vector<missing_file> missing_files;

bool known_missing(const char* name) {
  for (const missing_file& m : missing_files)
    if (m.name == name) return m.generation == config_generation();
  return false;
}

void note_missing(const char* name, bool missing) {
  for (missing_file& m : missing_files) {
    if (m.name != name) continue;
    m.generation = missing ? config_generation() : -1;
    return;
  }
  if (missing) missing_files.push_back(missing_file{name, config_generation()});
}

// The optional file `name` of CONFIG, or null when it is not there.
FILE* optional_open(const char* name) {
  if (known_missing(name)) return nullptr;
  FILE* f = xfopen(config_path(name), "rb");
  note_missing(name, !f && errno == ENOENT);
  return f;
}

// Calls fn with each line of the optional file `name` of CONFIG, without its
// line end and cut to max characters. 0 when the file cannot be opened.
template <typename Fn>
int each_line(const char* name, int max, Fn fn) {
  open_file in(optional_open(name));
  if (!in.f) return 0;
  char line[1000];
  if (max > int(sizeof line) - 1) max = int(sizeof line) - 1;
  int n = 0;
  bool any = false;
  for (int c; (c = std::getc(in.f)) != EOF;) {
    any = true;
    if (c == '\n') {
      if (n > 0 && line[n - 1] == '\r') n--;
      line[n] = 0;
      if (!fn(line)) return 1;
      n = 0;
      any = false;
      continue;
    }
    if (n < max) line[n++] = char(c);
  }
  if (any) {
    if (n > 0 && line[n - 1] == '\r') n--;
    line[n] = 0;
    fn(line);
  }
  return 1;
}

// Formats a reply and sends it with the prefix.
void reply(const char* format, ...) __attribute__((format(printf, 1, 2)));
void reply(const char* format, ...) {
  char text[2000];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  post_reply(ctx.channel, text);
}

// Sends the reply and logs its text as a refusal; the post's result, 0.
int refuse(const char* text) {
  post_reply(ctx.channel, text);
  char logged[REPLY_MAX + 1];
  strncpy0(logged, text, REPLY_MAX);
  char* end = std::strstr(logged, "\r\n");
  if (end) *end = 0;
  msg_reject("%s", logged);
  return 0;
}

// Where the body begins: behind the first empty line; npos without one.
size_t body_start(std::string_view text) {
  if (text.substr(0, 2) == "\r\n") return 2;
  size_t blank = text.find("\r\n\r\n");
  return blank == std::string_view::npos ? blank : blank + 4;
}

// A copy of a header value of at most n characters into dst (room n + 1).
void header_copy(char* dst, int n, const string_object* article, const char* name) {
  strncpy0(dst, item_header(article, name), n);
}

// ---- Steps of post_local ------------------------------------------------------------

// The raw post as it came, after a separator line.
void post_log_write(const string_object* article) {
  open_file out(xfopen_private(log_path("post.log"), "ab"));
  if (!out.f) {
    filemsg("Couldn't append to post.log");
    return;
  }
  std::fputs("---TORVA Posted Article Begins---\r\n", out.f);
  std::fwrite(str_data(article), 1, size_t(str_len(article)), out.f);
}

// One line of post.add or post.pre in wire form: a lone "." is stuffed.
void append_wire_line(string_object* s, const char* line) {
  str_append(s, std::strcmp(line, ".") == 0 ? ".." : line);
  str_append(s, "\r\n");
}

// post.add goes to the end of the post, post.pre to the start of its body.
void post_additions(string_object* article) {
  each_line("post.add", 589, [&](const char* line) {
    append_wire_line(article, line);
    return true;
  });
  string_object* pre = str_new();
  bool have_pre = each_line("post.pre", 589, [&](const char* line) {
    append_wire_line(pre, line);
    return true;
  });
  if (have_pre) {
    // The lines of the post are kept whole: only the body start moves.
    std::string_view text = str_view(article);
    size_t body = body_start(text);
    if (body != std::string_view::npos) {
      string_object* rebuilt = str_new();
      str_append_bytes(rebuilt, text.data(), long(body));
      str_append_str(rebuilt, pre);
      str_append_from(rebuilt, article, long(body));
      str_copy(article, rebuilt);
      str_free(rebuilt);
    }
  }
  str_free(pre);
}

// A blank before the first colon of the first 80 characters.
bool first_header_has_space(const string_object* article) {
  const char* text = str_data(article);
  int n = str_len(article) < 80 ? str_len(article) : 80;
  const void* colon = std::memchr(text, ':', size_t(n));
  if (!colon) return false;
  return std::memchr(text, ' ', size_t(static_cast<const char*>(colon) - text)) != nullptr;
}

// The text of a control command: the Control value, else the Subject after
// "cmsg "; lower-cased.
void control_text(const string_object* article, char* out, int size) {
  strncpy0(out, item_header(article, "Control:"), size - 1);
  if (!*out) {
    const char* subject = item_header(article, "Subject:");
    if (std::strncmp(subject, "cmsg ", 5) == 0) strncpy0(out, subject + 5, size - 1);
  }
  lib_lower(out);
}

// The word of the first control kind the settings block, or null.
const char* blocked_control(const string_object* article) {
  static char text[HEADER_VALUE_MAX + 1];
  control_text(article, text, sizeof text);
  if (!config_bool(cfg::POST_SUPERSEDES) && *item_header(article, "Supersedes:"))
    return "supersedes";
  struct row {
    cfg key;
    const char* word;
  };
  static constexpr row rows[] = {
      {cfg::POST_SENDSYS, "sendsys"}, {cfg::POST_VERSION, "version"},
      {cfg::POST_CANCEL, "cancel"},   {cfg::POST_NEWGROUP, "newgroup"},
      {cfg::POST_RMGROUP, "rmgroup"},
  };
  for (const row& r : rows)
    if (!config_bool(r.key) && mystrstr(text, r.word)) return r.word;
  return nullptr;
}

// Moderator approval: by the login of an authorized moderator, by the post's
// own Approved header, or by a From equal to the moderator's address.
void approval(const string_object* article) {
  bool unauthorized = false;
  const char* group = ctx.moderated ? group_name(ctx.mod_group) : "";
  if (ctx.moderated && config_bool(cfg::APPROVE_AUTHORIZED)) {
    char a[201];
    strncpy0(a, strip_domain(ctx.user), 100);
    lib_lower(a);
    control_address(a);
    char m[501];
    strncpy0(m, moderator_address(group), 500);
    lib_lower(m);
    control_address(m);
    strncpy0(m, strip_domain(m), 500);
    if (*a && std::strcmp(a, m) == 0) {
      std::snprintf(ctx.approved, sizeof ctx.approved, "Approved: %s\r\n",
                    moderator_address(group));
      ctx.moderated = false;
      imsg("Adding approved header for post from local authorized moderator %s\n", a);
    } else {
      imsg("Unauthorized post (%s)!=(%s) sending to moderator \n", a, m);
      unauthorized = true;
    }
  }
  if (!ctx.upstream && !unauthorized && !ctx.drop_approved) {
    char own[600];
    header_copy(own, 599, article, "Approved:");
    if (std::strlen(own) > 3) ctx.moderated = false;
  }
  if (ctx.moderated && config_bool(cfg::APPROVED_AUTO)) {
    char f[501];
    header_copy(f, 500, article, "From:");
    lib_lower(f);
    control_address(f);
    char m[501];
    strncpy0(m, moderator_address(group), 500);
    lib_lower(m);
    control_address(m);
    if (std::strcmp(f, m) == 0) {
      std::snprintf(ctx.approved, sizeof ctx.approved, "Approved: %s\r\n", f);
      ctx.moderated = false;
      imsg("Adding approved header for post from local moderator %s\n", f);
    } else {
      imsg("Post to moderated group from (%s) moderator (%s) \n", f, m);
    }
  }
}

// Whether the reader's own Approved: header may stand: every moderated
// group of the post must be one access.conf lets it approve.
bool may_approve(char** groups, int n) {
  if (ctx.from_master || manager_post) return true;
  for (int i = 0; i < n; i++) {
    int g = group_find(groups[i]);
    if (g < 0 || !ismod(g) || chan_can_approve_group(ctx.channel, groups[i])) continue;
    imsg("post: Approved header removed, %s may not approve in %s\n",
         *ctx.user ? ctx.user : chan_ipnum(ctx.channel), groups[i]);
    return false;
  }
  return true;
}

// The id a cancel control names (its command word begins "cancel"; the id
// is its next word, a "<" written against the word counting as a new word,
// as the cancel itself reads it), "" when the text is no cancel.
std::string cancel_id(const char* control) {
  char text[HEADER_VALUE_MAX + 2];
  strncpy0(text, control, HEADER_VALUE_MAX);
  char command[20];
  strncpy0(command, lib_word(text, 0), sizeof command - 1);
  lib_lower(command);
  if (std::strncmp(command, "cancel", 6) != 0) return "";
  if (char* lt = std::strchr(text, '<'); lt && lt > text && lt[-1] != ' ' && lt[-1] != '\t') {
    std::memmove(lt + 1, lt, std::strlen(lt) + 1);
    *lt = ' ';
  }
  std::string id = lib_word(text, 1);
  return id.empty() ? "?" : id;
}

// A reader's post that would cancel an article not its own: the refusal,
// else null. A cancel control (in Control: or a "cmsg " Subject) and a
// Supersedes both cancel.
const char* cancel_refusal(const string_object* article) {
  if (ctx.from_master || manager_post) return nullptr;
  std::string targets[2];
  std::string control = item_header(article, "Control:");
  std::string subject = item_header(article, "Subject:");
  if (!control.empty())
    targets[0] = cancel_id(control.c_str());
  else if (subject.starts_with("cmsg "))
    targets[0] = cancel_id(subject.c_str() + 5);
  if (!config_bool(cfg::SUPER_IGNORE)) targets[1] = lib_word(item_header(article, "Supersedes:"), 0);
  const char* address = chan_ipnum(ctx.channel);
  for (const std::string& id : targets) {
    if (id.empty()) continue;
    const poster_rec* rec = poster_find(id.c_str());
    if (rec && poster_is(*rec, ctx.user, address, ctx.from)) continue;
    imsg("post: Refusing cancel of %.200s by %s %s %s: %s\n", id.c_str(), ctx.user, address,
         ctx.from, rec ? "another poster's article" : "no article posted here");
    static char text[REPLY_MAX + 1];
    std::snprintf(text, sizeof text, "441 cancel refused, only the poster of %.200s may cancel it\r\n",
                  id.c_str());
    return text;
  }
  return nullptr;
}

// The distribution of the best-weighted group; the first group among equals.
void choose_distribution(char** groups, int n) {
  ctx.distribution[0] = 0;
  if (known_missing("distrib.conf")) return;
  int best = -1;
  for (int i = 0; i < n; i++) {
    char found[601];
    int weight = -1;
    if (distrib_lookup(groups[i], found, &weight) && weight > best) {
      best = weight;
      strncpy0(ctx.distribution, found, sizeof ctx.distribution - 1);
    }
  }
}

// The quoted-line refusal text, or "" when the post passes.
void quoted_check(string_object* article, char* text, int size) {
  text[0] = 0;
  double limit = std::atof(config_str(cfg::POST_QUOTED_LIMIT));
  long least = config_num(cfg::POST_QUOTED_MIN);
  if (limit <= 0 || ctx.lines <= least) return;
  int quoted = post_count_quoted(article);
  double ratio = double(quoted) / ctx.lines;
  if (ratio <= limit) return;
  const char* message = config_str(cfg::POST_QUOTED_MESSAGE);
  if (*message)
    std::snprintf(text, size_t(size), "%s %d/%d %2.2f, limit is %2.2f\n", message, quoted,
                  ctx.lines, ratio, limit);
  else
    std::snprintf(text, size_t(size),
                  "Ratio of lines starting with > to normal lines too high %d/%d %2.2f, limit "
                  "is %2.2f\n",
                  quoted, ctx.lines, ratio, limit);
}

// A header value for post.rec: TABs as blanks.
std::string rec_value(const string_object* article, const char* name) {
  std::string v = item_header(article, name);
  for (char& c : v)
    if (c == '\t') c = ' ';
  return v;
}

// post.rec stays open for appending between posts. At most once a second
// its path is looked at again, so that a file moved away (rotated by hand
// or by logrotate) or a new LOGDIR gets a new one.
struct rec_file {
  int fd = -1;
  std::string path;
  time_t checked = 0;  // loop second the path was last looked at
};
rec_file rec;

int post_rec_fd() {
  const char* path = log_path("post.rec");
  time_t t = nntp_loop_time();
  if (rec.fd >= 0 && (rec.path != path || (t != rec.checked && !file_same(rec.fd, path)))) {
    xclose(rec.fd);
    rec.fd = -1;
  }
  rec.checked = t;
  if (rec.fd < 0) {
    rec.fd = xopen_private(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC);
    rec.path = path;
  }
  return rec.fd;
}

void post_rec_write(const string_object* article) {
  std::string id = rec_value(article, "Message-ID:");
  std::string from = rec_value(article, "From:");
  std::string subject = rec_value(article, "Subject:");
  std::string groups = rec_value(article, "Newsgroups:");
  int fd = post_rec_fd();
  if (fd < 0) {
    filemsg("Couldn't append to post.rec");
    return;
  }
  // The C library's ctime text, without asking the system for the time
  // zone at every post as ctime does.
  time_t t = std::time(nullptr);
  struct tm local {};
  localtime_r(&t, &local);
  char when[40];
  std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
  std::string line = std::string(when) + "\t" + id + "\t" + ctx.user + ":" + chan_ipname(ctx.channel) + ":" +
                     chan_ipnum(ctx.channel) + "\t" + from + "\t" + subject + "\t" + groups + "\t\n";
  // One write: records of other processes appending never land inside it.
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) filemsg("Couldn't append to post.rec");
}

// The answer to a post the feed test or the store refused: 240 for a post
// marked as spam (it is dropped silently), 240 for a duplicate with
// POST_INGOREDUP, else 441 with the reason.
void spam_answer(bool duplicates_ok) {
  if (spam_flag_take()) {
    ctx.spam_rejects++;
    reply("240 article posted ok\r\n");
  } else if (duplicates_ok && config_bool(cfg::POST_INGOREDUP) &&
             std::strstr(ctx.error, "Already")) {
    reply("240 %s\r\n", ctx.error);
  } else {
    reply("441 %s\r\n", ctx.error);
  }
}

// A post that could not leave by its road: the reason to the reader and to
// the verdict log.
int road_failed(const char* verdict) {
  reply("441 %s\r\n", ctx.error);
  msg_reject("%s: %s", verdict, ctx.error);
  return 0;
}

// A post that left by its road: the verdict, the feeds woken, 240.
int road_taken(const char* verdict) {
  reply("240 article posted ok\r\n");
  msg_ok("%s", verdict);
  feed_kick();
  return 1;
}

// The roads of a judged post: to the master, upstream, to the moderator, or
// into the store here.
int post_route(string_object* article, char** groups, int n) {
  if (is_readonly()) return reader_post(ctx.channel, article);
  if (is_slave()) {
    imsg("Posting to Master torva process\n");
    if (master_post(ctx.channel, article)) {
      // Noted once the master has stored it.
      poster_hold(ctx.channel, item_header(article, "Message-ID:"), ctx.user,
                  chan_ipnum(ctx.channel), ctx.from);
      return 1;
    }
    emsg("slave: Slave not connected to master, cannot post messages");
    reply("441 posting failed - slave not connected to master, report to news admin\r\n");
    return 0;
  }
  if (ctx.upstream) {
    if (!feed_find_posting(groups, n) && !ctx.header_group) {
      imsg(
          "Not posting upstream because groups don't match feed rule (probably local groups) "
          "or no posting feed\n");
      reply("441 article didn't match groups in feed rule, or not posting feed\r\n");
      return 0;
    }
    if (!post_to_file(article, nullptr, 0)) return road_failed("Post internal failed");
    debugmsg("post: Article posted to slave posting mechanism \n");
    return road_taken("Posted to internal posting feed");
  }
  debugmsg("post: It is a local post  (maybe as well) \n");
  if (ctx.moderated) {
    char id[501];
    char path[501];
    header_copy(id, 500, article, "Message-ID:");
    header_copy(path, 500, article, "Path:");
    int numbers[MAX_GROUPS + 1];
    for (int i = 0; i < n; i++) numbers[i] = group_find(groups[i]);
    bool accepted = false;
    {
      feed_local_scope local;
      accepted = feed_test_me(id, "", groups, numbers, path, str_len(article), article);
    }
    if (!accepted) {
      spam_answer(false);
      return 0;
    }
    if (!post_moderator_mail(article)) return road_failed("Post moderated failed");
    return road_taken("Post moderated succeeded");
  }
  int stored = 0;
  {
    feed_local_scope local;
    stored = item_store(article, item_origin{});
  }
  if (stored) {
    reply("240 article posted ok\r\n");
    feed_kick();
    return 1;
  }
  imsg("post: posting failed, %s \n", ctx.error);
  spam_answer(true);
  return 0;
}

}  // namespace

post_context& post_ctx() { return ctx; }
void post_manager_set(int on) { manager_post = on != 0; }

void post_reply(int ch, const char* text) {
  // A slave's post: the notices of what it changed (a cancel, a new range)
  // reach the slave before its answer does, so that the poster reads there
  // what the answer says.
  if (ctx.prefix[0]) slave_batch_flush();
  char line[REPLY_MAX + 1];
  int n = std::snprintf(line, sizeof line, "%s%s", ctx.prefix, text);
  // A cut line keeps its line end, so the reader stays in step.
  if (n > REPLY_MAX && std::strstr(text, "\r\n")) std::memcpy(line + REPLY_MAX - 2, "\r\n", 3);
  chan_puts(ch, line);
}

const char* post_error() { return ctx.error; }
void post_error_set(const char* text) { strncpy0(ctx.error, text, sizeof ctx.error - 1); }
void post_group_set(int group) { ctx.mod_group = group; }
int post_spam_rejects() { return ctx.spam_rejects; }

int post_local(int ch, string_object* article, const char* prefix) {
  ctx.upstream = config_bool(cfg::POSTONLY);
  strncpy0(ctx.prefix, prefix, sizeof ctx.prefix - 1);
  ctx.from_master = ctx.prefix[0] != 0;
  imsg("Local post %d bytes\n", str_len(article));
  ctx.channel = ch;
  ctx.header_group = false;
  ctx.moderated = false;
  ctx.lines = 0;
  ctx.distribution[0] = 0;
  ctx.approved[0] = 0;
  ctx.drop_approved = false;
  post_error_set("posting failed, sorry");

  if (!ctx.from_master) {
    if (config_bool(cfg::POST_LOG)) post_log_write(article);
    post_additions(article);
  }

  const char* host = chan_ipname(ch);
  if (!std::strchr(host, '.') || config_bool(cfg::POSTING_HOST_NUMBER)) host = chan_ipnum(ch);
  strncpy0(ctx.host, host, sizeof ctx.host - 1);
  msg_set_peer(chan_ipname(ch));
  // The whole list is judged: a group beyond a cut would escape the rights
  // check and still be posted to by the store.
  static char groups[HEADER_VALUE_MAX + 1];
  header_copy(groups, HEADER_VALUE_MAX, article, "Newsgroups:");
  lib_lower(groups);
  strncpy0(ctx.user, chan_user(ch), sizeof ctx.user - 1);
  strncpy0(ctx.from, mail_address(item_header(article, "From:")), sizeof ctx.from - 1);

  if (*ctx.user && spammer_lookup(post_user_name(ctx.user))) {
    msg_reject("User (%s) found in %s, silently rejecting post\n", ctx.user,
               config_path("spammers.dat"));
    reply("240 article posted ok\r\n");
    return 1;
  }

  char* names[200];
  int n = lib_tokenize(groups, names, ", \t\n", 200);
  if (n > MAX_GROUPS) {
    emsg("post: Posting failed, too many newsgroups %d\n", n);
    return refuse("441 limit of 100 news groups in one article\r\n");
  }
  for (int i = 0; i < n; i++) {
    int length = int(std::strlen(names[i]));
    if (length <= GROUP_NAME_POSTED_MAX) continue;
    emsg("post: Posting failed, News group name too long %d bytes\n", length);
    return refuse("441 News group name too long\r\n");
  }
  // A CR or LF alone would end the header line wherever the head is
  // written again: in the store, a moderator's mail, a feed.
  if (head_bare_line_end(article)) return refuse("441 Header holds a bare CR or LF\r\n");
  if (first_header_has_space(article)) {
    emsg("post: Posting failed, Space in header\n");
    return refuse("441 Space in first header\r\n");
  }

  for (int i = 0; i < n && !ctx.from_master; i++) {
    if (i == 0) msg_set_group(names[i]);
    if (!chan_can_post_group(ch, names[i])) {
      char text[REPLY_MAX + 1];
      const char* message = config_str(cfg::POST_PROT_MSG);
      if (*message)
        std::snprintf(text, sizeof text, "480 %s {%s}\r\n", message, names[i]);
      else
        std::snprintf(text, sizeof text, "480 you do not have posting access to {%s}\r\n",
                      names[i]);
      return refuse(text);
    }
    if (header_groups_match(names[i])) ctx.upstream = ctx.header_group = true;
  }

  for (int i = 0; i < n; i++) {
    int g = group_find(names[i]);
    if (g >= 0) {
      if (ismod(g)) {
        ctx.moderated = true;
        ctx.mod_group = g;
      }
      continue;
    }
    if (config_bool(cfg::POST_NONGROUPS)) continue;
    if (config_bool(cfg::POST_NEWGROUP)) {
      char control[501];
      header_copy(control, 500, article, "Control:");
      if (mystrstr(control, "newgroup")) continue;
    }
    emsg("post: Cannot crosspost to nonexistent group %s set post_nongroups true to enable\n",
         names[i]);
    char text[REPLY_MAX + 1];
    std::snprintf(text, sizeof text, "441 cannot crosspost to nonexistent group (%s)\r\n", names[i]);
    return refuse(text);
  }

  debugmsg("post: Moderated flag is %d\n", ctx.moderated ? 1 : 0);
  feed_find_posting(names, n);
  ctx.approved[0] = 0;
  ctx.drop_approved = *item_header(article, "Approved:") && !may_approve(names, n);
  approval(article);

  if (const char* word = blocked_control(article)) {
    emsg("post: Blocked local control message (%s) to enable add to torva.conf post_%s true\n",
         word, word);
    char text[REPLY_MAX + 1];
    std::snprintf(text, sizeof text, "441 sorry control (%s) not enabled, ask news manager to enable\r\n",
                  word);
    return refuse(text);
  }
  if (const char* text = cancel_refusal(article)) return refuse(text);

  choose_distribution(names, n);

  ctx.lines = post_count_lines(article);
  char quoted[800];
  quoted_check(article, quoted, sizeof quoted);
  if (quoted[0]) {
    // The text's own line end stays in the log; the reply has one line end.
    std::string line = quoted;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    reply("441 %s\r\n", line.c_str());
    msg_reject("%s", quoted);
    return 0;
  }

  string_object* head = post_header_rewrite(article);
  if (!head) {
    debugmsg("post: replace didn't like that message \n");
    char text[REPLY_MAX + 1];
    std::snprintf(text, sizeof text, "441 %s", ctx.error);
    reply("%s\r\n", text);
    msg_reject("Replace failed, %s", text);
    return 0;
  }
  if (!head_replace(article, head)) {
    debugmsg("post: message had no body \n");
    post_reply(ch, "441 no body found\r\n");
    msg_reject("Most likely it had no body");
    return 0;
  }
  // What peers refuse (a line that is no header, a second References, a NUL
  // byte ...) goes by no road: not into the store, to a moderator, upstream
  // or to the master.
  if (const char* fault = article_fault(article, 0)) {
    char text[REPLY_MAX + 1];
    std::snprintf(text, sizeof text, "441 %s\r\n", fault);
    return refuse(text);
  }

  if (!ctx.from_master && config_bool(cfg::POST_REC)) post_rec_write(article);
  // An id already here is someone's article: a post that gives it again
  // takes nothing over (the store refuses it; other roads cannot tell).
  std::string id = item_header(article, "Message-ID:");
  bool fresh = !ctx.from_master && !is_slave() && !hist_exists(id.c_str());
  int taken = post_route(article, names, n);
  if (taken && fresh) poster_note(id.c_str(), ctx.user, chan_ipnum(ch), ctx.from);
  return taken;
}

int post_count_lines(string_object* article) {
  std::string_view text = str_view(article);
  size_t body = body_start(text);
  if (body == std::string_view::npos) return 0;
  std::string_view rest = text.substr(body);
  int lines = 0;
  for (size_t at = 0; at < rest.size();) {
    size_t end = rest.find("\r\n", at);
    lines++;
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return lines;
}

int post_count_quoted(string_object* article) {
  std::string_view text = str_view(article);
  size_t body = body_start(text);
  if (body == std::string_view::npos) return 0;
  int quoted = 0;
  for (size_t at = body; at < text.size();) {
    if (text[at] == '>' || text[at] == '|') quoted++;
    size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return quoted;
}

int spammer_lookup(const char* user) {
  char name[201];
  strncpy0(name, user, 200);
  lib_lower(name);
  int found = 0;
  each_line("spammers.dat", 599, [&](char* line) {
    line[std::strcspn(line, "#")] = 0;
    char* word = line + std::strspn(line, " \t\r\n");
    word[std::strcspn(word, " \t\r\n")] = 0;
    if (*word && lib_strcasecmp(word, name) == 0) found = 1;
    return !found;
  });
  return found;
}

int distrib_lookup(const char* group, char* distribution, int* weight) {
  *weight = -1;
  int found = 0;
  each_line("distrib.conf", 589, [&](char* line) {
    char* fields[600];
    pattern_list_tidy(line);
    int n = lib_tokenize(line, fields, " :\r\n", 600);
    if (n < 3 || fields[0][0] == '#') return true;
    int w = lib_atoi(fields[0]);
    if (match_list(fields[1], group) && w >= *weight) {
      *weight = w;
      strncpy0(distribution, fields[2], 599);
      found = 1;
    }
    return true;
  });
  return found;
}

const char* post_user_name(const char* text) {
  return config_bool(cfg::AUTH_STRIP_DOMAIN) ? strip_domain(text) : text;
}

const char* strip_domain(const char* text) {
  static char copy[201];
  strncpy0(copy, text, 200);
  copy[std::strcspn(copy, "@")] = 0;
  return copy;
}

void post_local_reset() {
  ctx = post_context{};
  if (rec.fd >= 0) xclose(rec.fd);
  rec = rec_file{};
  missing_files.clear();
}
