// plinco: one mail message in, one article file (or a failed file) out.
#include "utils/plinco/plinco.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// substr clamps at the end of the line, so a line shorter than the prefix compares unequal instead
// of reading past its end.
bool starts(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

// An outside text cut at its first line end, so it stays one header line.
std::string one_line(const char* text) {
  // getenv gives null for a variable that is not set; that counts as an empty text.
  if (!text) return "";
  std::string s(text);
  size_t end = s.find_first_of("\r\n");
  if (end != std::string::npos) s.resize(end);
  return s;
}

// A group name taken from the recipient: one group of the usual characters,
// nothing that could name a second group or start another header line.
bool group_name_ok(const std::string& name) {
  // With -any, a TO that is unset or begins with '@' leaves an empty group and is refused here.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '+' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Mail routing lines and the other headers the gateway does not carry over.
constexpr std::string_view dropped_headers[] = {
    "Posting-Version:", "Relay-Version:", "Posted:", "Received:", "Date-Received:",
    "To:",              "Cc:",            "From ",
};

// The next free number and its path (format with %s for DIR and %d), with
// upto.cnt advanced to it under an exclusive lock. False when the counter
// cannot be opened.
bool next_file(const plinco_settings& s, const char* format, const char* note,
               std::string* path) {
  std::string counter = s.dir + "/upto.cnt";
  // O_CREAT makes a missing counter an empty file, which then reads as 0, so the first number
  // tried is 1.
  int fd = open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    plinco_log(s, "Couldn't open %s\n", counter.c_str());
    return false;
  }
  // The lock is held from the read of the counter until the close below, across the search for a
  // free name. Releasing it earlier would let two deliveries settle on the same number.
  flock(fd, LOCK_EX);
  char text[32] = {0};
  // One byte less than the buffer is read, so the zeros it was filled with still end the text for
  // atol.
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  long n = got > 0 ? std::atol(text) : 0;
  char name[1200];
  // Numbers whose file already exists are skipped: with the counter at 4 and news_5.itm present, 5
  // is logged and passed over and 6 is taken. Only the kind of file named by format is looked for.
  for (;;) {
    n++;
    std::snprintf(name, sizeof name, format, s.dir.c_str(), static_cast<int>(n));
    plinco_log(s, note, name);
    if (access(name, F_OK) != 0) break;
  }
  int len = std::snprintf(text, sizeof text, "%ld\n", n);
  bool written = ftruncate(fd, 0) == 0 && pwrite(fd, text, size_t(len), 0) == len;
  if (!written) plinco_log(s, "Couldn't update %s\n", counter.c_str());
  close(fd);  // releases the lock
  *path = name;
  // The file itself does not exist yet when the lock goes; the advanced counter is what reserves
  // the number. On false the callers write nothing under this path.
  return written;
}

// Writes the message under a temporary name and renames it into place, so a
// reader of the directory sees the whole file or none. The system error
// when it fails.
int write_whole(const std::string& path, const plinco_message& m) {
  // Both formats end in a dotted suffix, so DIR/news_7.itm becomes DIR/news_7.new. Staying in the
  // same directory keeps the rename within one file system, where it replaces the name in one
  // step.
  std::string part = path.substr(0, path.rfind('.')) + ".new";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return errno;
  bool ok = std::fwrite(m.data, 1, m.used, f) == m.used;
  ok = std::fflush(f) == 0 && ok;
  // The data is forced to disk before the rename, so the final name is not given to contents that
  // are still only in memory. Here and in the lines around it the call stands before "&& ok" so
  // that it runs even after an earlier failure.
  ok = fsync(fileno(f)) == 0 && ok;
  // Kept now because fclose and remove may change errno.
  int e = errno;
  ok = std::fclose(f) == 0 && ok;
  if (ok && std::rename(part.c_str(), path.c_str()) == 0) return 0;
  if (ok) e = errno;
  std::remove(part.c_str());
  // 0 means success to the callers, so a failure that left no errno is reported as EIO.
  return e ? e : EIO;
}

}  // namespace

// The buffer comes from realloc, so it goes back through free; a message that was never filled
// holds null, which free accepts.
plinco_message::~plinco_message() { std::free(data); }

namespace {

constexpr const char* USAGE =
    "Usage: plinco -dir DIR [-group GROUP | -any] [-ap APPROVED] [-admin ADDRESS]\n"
    "              [-from ADDRESS] [-file MESSAGE]\n"
    "  store one mail message (standard input, or MESSAGE) as a news article\n"
    "  file DIR/news_N.itm for vandrel to post\n"
    "  -dir DIR          the spool directory, e.g. /var/spool/news/mail\n"
    "  -group GROUP      the newsgroup (also -g), e.g. local.test\n"
    "  -any              the group is the recipient (TO) up to its '@'\n"
    "  -ap APPROVED      the Approved: header\n"
    "  -admin ADDRESS    X-Gateway-Administrator:, e.g. news@example.com\n"
    "  -from ADDRESS     X-Gateway-From: (else FROM), e.g. gateway@example.com\n"
    "  -file MESSAGE     read the message from this file\n"
    "  -to ADDRESS       taken and not used\n"
    "  -h, --help        this text\n";

// The enumerators follow the entries of the table below one for one, and plinco_args tells the
// switches apart by them. A new switch has to go in at the same place in both.
enum plinco_switch { SW_DIR, SW_APPROVED, SW_TO, SW_FILE, SW_G, SW_GROUP, SW_ADMIN, SW_FROM, SW_ANY };
constexpr cmdline_switch switches[] = {
    {"-dir", 1, false},  {"-ap", 1, false},    {"-to", 1, false},
    {"-file", 1, false}, {"-g", 1, false},     {"-group", 1, false},
    {"-admin", 1, false}, {"-from", 1, false}, {"-any", 0, false},
};

}  // namespace

cmdline plinco_args(int argc, char** argv, plinco_settings* s) {
  cmdline c = cmdline_scan(argc, argv, switches, 0);
  for (const cmdline_item& item : c.items) {
    switch (item.sw) {
      case SW_DIR:
        s->dir = item.value[0];
        s->have_dir = true;
        break;
      case SW_APPROVED:
        s->approved = item.value[0];
        break;
      case SW_FILE:
        s->file = item.value[0];
        break;
      case SW_G:
      case SW_GROUP:
        s->group = item.value[0];
        break;
      case SW_ADMIN:
        s->admin = item.value[0];
        break;
      case SW_FROM:
        s->gateway_from = item.value[0];
        break;
      case SW_ANY:
        s->any = true;
        break;
      // -to ends up here: it is accepted on the command line and its value dropped.
      default:
        break;
    }
  }
  cmdline_need(&c, s->have_dir, "-dir DIR is needed");
  if (s->any) s->group = "anygroup";
  std::string name = s->group.empty() ? "plinco" : s->group;
  // For example, local.test logs to DIR/local_test.log. Only this copy is changed; s->group keeps
  // its dots for the Newsgroups: line.
  for (char& c : name)
    if (c == '.' || c == '+' || c == '-') c = '_';
  s->log_name = s->dir + "/" + name + ".log";
  return c;
}

void plinco_envelope(plinco_settings* s, const char* from, const char* to, const char* subject) {
  s->from = one_line(from);
  s->to = one_line(to);
  s->subject = one_line(subject);
  if (s->any) {
    std::string group = s->to.substr(0, s->to.find('@'));
    if (group.size() > PLINCO_TO_MAX) group.resize(PLINCO_TO_MAX);
    s->group = group;
  }
  // The switch wins, then FROM, then the fixed text, so gateway_from is not empty once this has
  // run and plinco_rewrite has an X-Gateway-From: to put in.
  if (s->gateway_from.empty()) s->gateway_from = s->from;
  if (s->gateway_from.empty()) s->gateway_from = "add_from_switch_to_plinco";
}

void plinco_log(const plinco_settings& s, const char* format, ...) {
  std::FILE* f = std::fopen(s.log_name.c_str(), "a");
  // A log that cannot be opened is passed over silently: logging does not stop a delivery.
  if (!f) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
  std::fclose(f);
}

void plinco_append_line(plinco_message* m, const char* text, size_t length) {
  if (m->used + length + 1 + 10 > m->size) {
    // A 5-character line into an empty buffer needs 16 bytes and allocates 105. With 100 of those
    // used, a 20-character line needs 131 and the buffer grows to 320. Doubling keeps the number
    // of copies low for long messages.
    size_t size = m->used * 2 + length + 100;
    char* grown = static_cast<char*>(std::realloc(m->data, size));
    if (!grown) {
      std::fprintf(stderr, "Malloc failed %d\n", static_cast<int>(size));
      std::exit(1);
    }
    m->data = grown;
    m->size = size;
  }
  std::memcpy(m->data + m->used, text, length);
  m->used += length;
  m->data[m->used++] = '\n';
}

void plinco_read_input(std::FILE* in, bool from_stdin, plinco_message* m) {
  char line[PLINCO_LINE_MAX + 1];
  // fgets stops after PLINCO_LINE_MAX characters, so a longer line arrives in pieces and each
  // piece is stored as a line of its own.
  while (std::fgets(line, sizeof line, in)) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) n--;
    line[n] = 0;
    // Tested after the line end is stripped, so "." with CR LF ends the message too. In a message
    // read from a file such a line is kept as text.
    if (from_stdin && std::strcmp(line, ".") == 0) break;
    plinco_append_line(m, line, n);
  }
}

int plinco_rewrite(const plinco_settings& s, plinco_message* m) {
  // The result is built apart from m, which is only overwritten at the end; that is what leaves
  // the message intact for the failed file when a Control: line refuses it.
  std::string out;
  out.reserve(m->used + m->used / 16 + 1000);
  std::string sender, subject;
  bool in_head = true;
  bool dropping = false;
  auto put = [&out](std::string_view line) {
    // Dot-stuffed as it will go over the wire: the poster sends it as is.
    if (!line.empty() && line[0] == '.') out += '.';
    out.append(line);
    out += "\r\n";
  };
  std::string_view all(m->data ? m->data : "", m->used);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(pos, end - pos);
    pos = end + 1;
    // The body is the author's text: the header rules stop at the empty line.
    if (!in_head) {
      put(line);
      continue;
    }
    // The first empty line ends the head. The gateway's lines go out before it, since after it
    // they would be body text; From: waits until here because the sender's line may stand anywhere
    // in the head.
    if (line.empty()) {
      in_head = false;
      if (!sender.empty()) put("From: " + sender);
      if (!s.approved.empty()) put("Approved: " + s.approved);
      if (!s.group.empty()) put("Newsgroups: " + s.group);
      if (!s.admin.empty()) put("X-Gateway-Administrator: " + s.admin);
      if (!s.gateway_from.empty()) put("X-Gateway-From: " + s.gateway_from);
      put(line);
      continue;
    }
    // A folded header goes as a whole: dropping stays set over several continuation lines until a
    // line begins without a blank. Continuations of a kept header fall through and are put out.
    if (dropping && (line[0] == ' ' || line[0] == '\t')) continue;
    dropping = false;
    if (starts(line, "Control:")) {
      plinco_log(s, "Rejecting control message\n");
      return 0;
    }
    bool drop = false;
    // Without a group the sender's own Newsgroups: line stays, as nothing would replace it.
    if (starts(line, "Newsgroups:") && !s.group.empty()) drop = true;
    // Only the gateway approves: a sender's own Approved: would pass
    // moderation unchecked.
    if (starts(line, "Approved:")) drop = true;
    // The subject is only picked out for the log line at the end; the header itself is still put
    // out below. "Subject: Hi" gives "Hi", and a bare "Subject:" gives an empty text.
    if (starts(line, "Subject:")) {
      subject = line.substr(line.size() > 8 ? 8 : line.size());
      size_t lead = subject.find_first_not_of(" \t");
      subject.erase(0, lead == std::string::npos ? subject.size() : lead);
    }
    if (starts(line, "From:")) {
      // Six characters cover "From: ". A bare "From:" is five long, so the size test keeps substr
      // in range and leaves sender empty, and then no From: line is put in.
      sender = line.substr(line.size() > 6 ? 6 : line.size());
      drop = true;
    }
    for (std::string_view h : dropped_headers)
      if (starts(line, h)) drop = true;
    if (drop) {
      dropping = true;
      continue;
    }
    put(line);
  }
  // Added CRs, dots and headers can make the result larger than the message read. The extra byte
  // also keeps the size asked of realloc above zero when every line was dropped.
  if (out.size() + 1 > m->size) {
    char* grown = static_cast<char*>(std::realloc(m->data, out.size() + 1));
    if (!grown) {
      std::fprintf(stderr, "Malloc failed %d\n", static_cast<int>(out.size() + 1));
      std::exit(1);
    }
    m->data = grown;
    m->size = out.size() + 1;
  }
  std::memcpy(m->data, out.data(), out.size());
  m->used = out.size();
  plinco_log(s, "Article from {%s} subject {%s} \n", sender.c_str(), subject.c_str());
  return 1;
}

int plinco_save_article(const plinco_settings& s, const plinco_message& m) {
  std::string path;
  // The number is used up even if the write then fails: when news_8.itm cannot be written, the
  // fallback in plinco_main takes fail_9.dud, as both kinds share upto.cnt.
  if (!next_file(s, "%s/news_%d.itm", "Saving article to file {%s} \n", &path)) return 0;
  if (write_whole(path, m) != 0) {
    plinco_log(s, "Couldn't create %s\n", path.c_str());
    return 0;
  }
  return 1;
}

int plinco_save_failed(const plinco_settings& s, const plinco_message& m) {
  std::string path;
  if (!next_file(s, "%s/fail_%d.dud", "Saving failed article to file {%s} \n", &path)) return 0;
  if (int e = write_whole(path, m)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(e));
    plinco_log(s, "%s: %s\n", path.c_str(), std::strerror(e));
    return 0;
  }
  return 1;
}

int plinco_main(int argc, char** argv) {
  plinco_settings s;
  // A negative status means go on; otherwise it is the exit status, and the program ends before
  // anything is logged or read.
  if (int status = cmdline_stop(plinco_args(argc, argv, &s), "plinco", USAGE); status >= 0)
    return status;
  plinco_envelope(&s, std::getenv("FROM"), std::getenv("TO"), std::getenv("SUBJECT"));
  plinco_log(s, "Processing message\n");

  plinco_message m;
  if (!s.file.empty()) {
    std::FILE* in = std::fopen(s.file.c_str(), "rb");
    if (!in) {
      std::perror(s.file.c_str());
      plinco_log(s, "Failed to read input file \n");
      return 1;
    }
    plinco_read_input(in, false, &m);
    std::fclose(in);
  } else {
    plinco_read_input(stdin, true, &m);
  }
  plinco_log(s, "Read article ok, got %d/%d bytes\n", static_cast<int>(m.used),
             static_cast<int>(m.size));
  if (m.used == 0) {
    plinco_log(s, "plinco exiting due to fault\n");
    return 0;
  }

  bool accepted = false;
  // Checked before the rewrite, so a message refused for its group is stored with its lines as
  // read, not with the gateway's headers.
  if (s.any && !group_name_ok(s.group)) {
    plinco_log(s, "Rejecting message for group {%s}\n", s.group.c_str());
  } else {
    accepted = plinco_rewrite(s, &m) == 1;
  }
  if (!accepted) {
    int stored = plinco_save_failed(s, m);
    plinco_log(s, "plinco exiting due to fault\n");
    // A refused message that was stored counts as delivered, so the mail system does not send it
    // again; only when it could not be stored is it asked to retry.
    return stored ? 0 : PLINCO_TEMPFAIL;
  }
  // The failed file is tried only after the article could not be stored, and by then holds the
  // rewritten text with CR LF lines. Either file is enough for status 0.
  if (!plinco_save_article(s, m) && !plinco_save_failed(s, m)) return PLINCO_TEMPFAIL;
  plinco_log(s, "Message processed successfully\n");
  return 0;
}
