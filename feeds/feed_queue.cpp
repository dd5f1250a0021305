// Outgoing queue files: queue lines per site, the hand-over to outside
// senders and the builtin feeder's runs over STEM.sending.
#include "feeds/feed_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "feeds/feed.h"
#include "feeds/feed_test.h"
#include "feeds/live_journal.h"
#include "feeds/uucp.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/msgid.h"
#include "newsdb/item_store.h"
#include "store/db_start.h"
#include "store/group_access.h"
#include "upstream/suck.h"

namespace {

// The count is tested before a line is written, so with 200 the streams close on the call that
// finds 201 lines already written.
constexpr int CLOSE_EVERY = 200;      // lines between closes of all streams
// Lines wait in this buffer until a commit or a close. Anything that renames, measures or deletes
// a queue file must therefore close the streams first.
constexpr int STREAM_BUFFER = 16384;  // bytes buffered per open STEM.feed
// Upper bound on attempts for a line handed back by a builtin run. It applies besides the
// configured limit that feed_queue checks, so the lower of the two decides.
constexpr int BUILTIN_TRIES = 100;
// Shortest gap between the starts of two runs for one site. queue_for_run sets last_run to 0 to
// lift it.
constexpr int RERUN_SECONDS = 300;
constexpr int QUEUE_LINE = 1200;

// The single run in progress and the queue line it last handed out. There is one such record, so
// runs for different sites follow each other, and the counting and requeue functions act on
// whatever line feed_next parsed last.
struct builtin_run {
  int feed = -1;  // the current feed, -1 none
  FILE* sending = nullptr;
  std::string wat_path, sending_path, feed_path, upto_path;
  // Lines taken from STEM.sending, counting unusable ones and those skipped on resuming, because
  // it is a file position and not a tally of articles.
  int lines_read = 0;
  char msgid[MSGID_TEXT_MAX + 1] = "";
  int group = 0;  // -2 "#local", -1 a group no longer in the table
  int number = 0;
  // Attempts already made, from the "f:N" word of the line; 0 when the line has none.
  int tries = 0;
  int posting = 0;
  int smtp = 0;
};

// Lines move through STEM.feed (being collected) to STEM.sending for the builtin feeder or
// STEM.send for outside senders. The rename is the hand-over, and new lines then start a fresh
// STEM.feed.
struct queue_state {
  FILE* streams[FEED_SLOTS] = {};  // open STEM.feed per feed
  int lines_written = 0;           // since the last close of all streams
  // Lets feed_queue_commit skip the flush loop when nothing was written since the last commit or
  // close.
  bool uncommitted = false;        // lines still in a stream's buffer
  builtin_run run;
  // While the run works through the old STEM.sending, newer lines stay behind in STEM.feed.
  // feed_done sees this flag and queues the feeds again so that those lines get their turn.
  int leftover = 0;  // a run found an earlier STEM.sending
  time_t tfeed_last = 0;
  int tfeed_pid = 0;
};

queue_state qs;

std::string stem_file(const feed_record& f, const char* suffix) {
  return site_file_name(f.site.c_str(), suffix);
}

int retry_limit() { return int(config_num(cfg::FEED_NRETRY)); }

// Asks for a run at once. Clearing last_run lifts the 300 second hold in feed_start, and clearing
// lines_queued keeps the next close from asking again for the same lines. A feed that is neither
// builtin nor SMTP is left alone.
void queue_for_run(feed_record& f, const char* nntp_text, const char* smtp_text) {
  if (f.builtin) {
    f.lines_queued = 0;
    f.last_run = 0;
    suck_queue(f.site.c_str(), 10);
    imsg(nntp_text, f.site.c_str());
  }
  if (f.smtp) {
    f.lines_queued = 0;
    f.last_run = 0;
    suck_queue(f.site.c_str(), 11);
    imsg(smtp_text, f.site.c_str());
  }
}

// Splits a queue line: message-id, group, number, tries. 0 when one of the
// first three is missing.
int line_parse(char* line, builtin_run& r) {
  // Example: "<a@b> misc.test:123 f:2" gives the message-id <a@b>, the group number of misc.test,
  // number 123 and 2 tries.
  line[std::strcspn(line, "\r\n")] = 0;
  char* words[8];
  int n = lib_tokenize(line, words, " \t", 9);
  if (n < 2) return 0;
  strncpy0(r.msgid, words[0], sizeof r.msgid - 1);
  char* location = words[1];
  char* colon = std::strchr(location, ':');
  // A location without a colon, or with no digit after it, makes the line unusable, and feed_next
  // goes on to the next one.
  if (!colon || !lib_isdigit(colon[1])) return 0;
  *colon = 0;
  r.number = lib_atoi(colon + 1);
  // Groups are stored by name in the queue and looked up again here, so a line does not depend on
  // group numbers staying the same between writing and sending.
  r.group = std::strcmp(location, "#local") ? group_find(location) : -2;
  r.tries = 0;
  for (int i = 2; i < n; i++)
    if (!std::strncmp(words[i], "f:", 2)) r.tries = lib_atoi(words[i] + 2);
  return 1;
}

}  // namespace

// ---- Queue writing ------------------------------------------------------------------

int feed_queue(int feed, const char* msgid, const char* location, int tries) {
  feed_record* f = feed_get(feed);
  if (!f) {
    emsg("feed: No feed %d for %s \n", feed, msgid);
    return 0;
  }
  const int limit = retry_limit();
  // With a limit of 5, a line on try 5 is still written and one on try 6 is dropped. Dropping
  // returns 1 because the caller has nothing left to do for it.
  if (tries > limit) {
    imsg("feed: dropping after %d attempts %s %s\n", limit, msgid, location);
    return 1;
  }
  f->lines_queued++;
  if (qs.lines_written > CLOSE_EVERY) feed_flush();
  FILE*& stream = qs.streams[feed];
  if (!stream) {
    std::string path = stem_file(*f, ".feed");
    debugmsg("feed: Open feed {%d} {%s} \n", feed, path.c_str());
    // Append mode keeps the lines that an earlier close or an earlier process left in the file.
    stream = xfopen(path.c_str(), "a");
    if (!stream) {
      filemsg("fatal: feed: Feed failed to append to %s \n", path.c_str());
      return 1;
    }
    std::setvbuf(stream, nullptr, _IOFBF, STREAM_BUFFER);
  }
  // A first attempt carries no "f:" word, which line_parse reads back as 0 tries.
  if (tries > 0)
    std::fprintf(stream, "%s %s f:%d\n", msgid, location, tries);
  else
    std::fprintf(stream, "%s %s\n", msgid, location);
  qs.uncommitted = true;
  // Mail is asked for with every line, while other feeds wait for the next close. The line may
  // still be in the buffer here, but feed_start closes the streams before it takes the file.
  if (!config_bool(cfg::SEND_LATER) && f->smtp) feed_queue_send(feed);
  qs.lines_written++;
  return 1;
}

int feed_queue_local(const char* location, int moderated) {
  int feed = -1;
  const int count = feed_count();
  // Moderated posts go out by mail, so only the first SMTP feed will do. Other local posts try the
  // chosen posting feed, then the first feed marked posting, then the first builtin one.
  if (moderated) {
    for (int i = 0; i < count && feed < 0; i++)
      if (feed_get(i)->smtp) feed = i;
    if (feed < 0) {
      imsg("Failed to find SMTP feed in newsfeeds.conf to send moderated post to\n");
      return 0;
    }
  } else {
    // Feed 0 is the me feed, so a choice of 0 or less counts as no choice.
    if (feed_posting_chosen() > 0) feed = feed_posting_chosen();
    for (int i = 0; i < count && feed < 0; i++)
      if (feed_get(i)->posting) feed = i;
    for (int i = 0; i < count && feed < 0; i++)
      if (feed_get(i)->builtin) feed = i;
    if (feed < 0) {
      imsg("No feed found for local post, probably ok\n");
      return 0;
    }
  }
  // The post has no message-id in the queue; its location alone identifies it.
  return feed_queue(feed, "<local>", location, 0);
}

// Closes every stream and asks for a run for each feed that gained lines. With all at 0 it returns
// early when nothing was written since the last close; callers about to touch the files pass 1.
void feed_close_files(int all) {
  if (!all && qs.lines_written == 0) return;
  for (int i = 0; i < feed_count(); i++) {
    if (qs.streams[i]) {
      debugmsg("feed: Close feed [%d] \n", i);
      xfclose(qs.streams[i]);
      qs.streams[i] = nullptr;
    }
    feed_record* f = feed_get(i);
    // Under SEND_LATER this asks for nothing, yet the count is still cleared. Those lines then
    // wait for an explicit request such as feed_queue_all.
    if (f->lines_queued > 0) feed_queue_send(i);
    f->lines_queued = 0;
  }
  qs.lines_written = 0;
  qs.uncommitted = false;
}

void feed_flush() { feed_close_files(0); }

void feed_sync() {
  uucp_sync();
  feed_queue_commit();
}

// Pushes buffered lines out of the process but leaves the streams open, so unlike feed_flush it
// starts no runs.
void feed_queue_commit() {
  uucp_commit();
  if (qs.uncommitted) {
    qs.uncommitted = false;
    for (int i = 0; i < feed_count(); i++) {
      if (qs.streams[i] && std::fflush(qs.streams[i]) != 0)
        filemsg("fatal: feed: Feed failed to append to %s \n",
                stem_file(*feed_get(i), ".feed").c_str());
    }
  }
  // After the queue lines: a line requeued from a live link is written
  // before the link's log may forget it.
  live_journal_commit();
}

// ---- Send runs ------------------------------------------------------------------------

void feed_queue_send(int feed) {
  // A feed marked both builtin and SMTP is asked for as builtin only. Feeds that are neither get
  // no request, as their files are taken by outside senders through flushsite.
  feed_record* f = feed_get(feed);
  if (!f || config_bool(cfg::SEND_LATER)) return;
  if (f->builtin) {
    suck_queue(f->site.c_str(), 10);
    imsg("feed: Queued outgoing feed {%s}\n", f->site.c_str());
  } else if (f->smtp) {
    suck_queue(f->site.c_str(), 11);
    imsg("feed: Queued outgoing mail {%s}\n", f->site.c_str());
  }
}

// Does not look at SEND_LATER, so it starts runs even when sending is held back; feed_kick is the
// variant that respects the setting.
void feed_queue_all() {
  for (int i = 0; i < feed_count(); i++)
    queue_for_run(*feed_get(i), "feed: Queued outgoing NNTP {%s} \n",
                  "feed: Queued outgoing SMTP {%s} \n");
}

void feed_queue_site(const char* name) {
  for (int i = 0; i < feed_count(); i++) {
    feed_record& f = *feed_get(i);
    if (!lib_strcasecmp(f.site.c_str(), name))
      queue_for_run(f, "feed: Queued outgoing NNTP {%s} \n", "feed: Queued outgoing SMTP {%s} \n");
  }
}

void feed_kick() {
  if (!config_bool(cfg::SEND_LATER)) feed_queue_all();
}

// Hands the collected lines to an outside sender as STEM.send. Returns 1 also when there was
// nothing to hand over, and 0 for an unknown site or a failed rename.
int flushsite(const char* site) {
  int n = feed_find(site);
  if (n < 0) return 0;
  const feed_record& f = *feed_get(n);
  item_flush();
  // A stream left open would go on writing into the renamed file after the sender had taken it.
  feed_close_files(1);
  const std::string send = stem_file(f, ".send");
  const std::string feed = stem_file(f, ".feed");
  const std::string reque = stem_file(f, ".reque");
  // An existing send file is still being sent: the queue keeps collecting.
  if (!file_exists(send.c_str())) {
    if (file_exists(feed.c_str())) {
      imsg("Rename %s %s\n", feed.c_str(), send.c_str());
      // The database is synced before the rename, since the rename is what makes the lines
      // available to the separate tfeed process.
      if (f.tfeed) db_sync();
      if (std::rename(feed.c_str(), send.c_str()) != 0) {
        filemsg("Couldn't rename feed %s \n", send.c_str());
        return 0;
      }
    } else {
      debugmsg("Nothing to feed just now %s\n", feed.c_str());
      if (!file_exists(reque.c_str())) return 1;
    }
  }
  // Runs even when STEM.send already existed. The reque file is deleted only after the copy
  // succeeded, so a failed copy leaves it for the next call.
  if (file_exists(reque.c_str())) {
    imsg("feed: Appending reque file %s %s \n", reque.c_str(), send.c_str());
    if (!copy_file(reque.c_str(), send.c_str())) {
      emsg("Append failed in flushsite\n");
    } else if (!file_delete(reque.c_str())) {
      filemsg("removed %s failed \n", reque.c_str());
    }
  }
  return 1;
}

// ---- The builtin feeder ----------------------------------------------------------------

int feed_start(const char* site) {
  builtin_run& r = qs.run;
  if (r.sending) {
    debugmsg("feed: Feed_start called when feed end had not been called\n");
    feed_end();
  }
  int n = feed_find(site);
  if (n < 0) {
    emsg("Nonexistent feed %s \n", site);
    return 0;
  }
  r.lines_read = 0;
  // Puts the buffered lines on disk, so that the rename below takes them along.
  feed_close_files(1);
  feed_record& f = *feed_get(n);
  time_t t = now();
  if (t - f.last_run < RERUN_SECONDS) {
    imsg("Won't reopen link to {%s} for %d seconds as we just sent something recently\n",
         f.site.c_str(), int(RERUN_SECONDS - (t - f.last_run)));
    return 0;
  }
  r.feed = n;
  r.posting = f.posting;
  r.smtp = f.smtp;
  wmsg(r.smtp ? "feed: Starting SMTP-feed to {%s} \n" : "feed: Starting NNTP-feed to {%s} \n",
       f.site.c_str());
  r.wat_path = stem_file(f, ".wat");
  r.sending_path = stem_file(f, ".sending");
  r.feed_path = stem_file(f, ".feed");
  r.upto_path = stem_file(f, ".upto");

  // A STEM.sending already there belongs to a run that did not reach its end. It is finished
  // first, from the position in STEM.upto, and STEM.feed is not touched.
  if (file_exists(r.sending_path.c_str())) {
    qs.leftover = 1;
  } else {
    if (!file_exists(r.feed_path.c_str())) {
      imsg("No feed file, nothing to send\n");
      return 0;
    }
    imsg("Start Rename %s %s\n", r.feed_path.c_str(), r.sending_path.c_str());
    if (std::rename(r.feed_path.c_str(), r.sending_path.c_str()) != 0) {
      filemsg("feed: Rename failed {%s}->{%s}\n", r.feed_path.c_str(), r.sending_path.c_str());
      return 0;
    }
    feed_close_files(1);
    // The old position counted lines of a previous STEM.sending and would skip unsent lines of
    // this one.
    file_delete(r.upto_path.c_str());
  }
  r.sending = xfopen(r.sending_path.c_str(), "r");
  if (!r.sending) {
    filemsg("feed: Can't open-read feeding file %s \n", r.sending_path.c_str());
    return 0;
  }
  // Only a run that sends holds the next one back: a run that found
  // nothing must not keep a line queued a moment later waiting 300 s.
  f.last_run = t;
  FILE* upto = xfopen(r.upto_path.c_str(), "r");
  if (upto) {
    char text[100] = "";
    if (!std::fgets(text, sizeof text, upto)) text[0] = 0;
    xfclose(upto);
    int done = lib_atoi(text);
    char line[QUEUE_LINE];
    int skipped = 0;
    // Every physical line counts, usable or not, just as in feed_next. With "9" in the file, nine
    // lines are passed over and the tenth is the next handed out.
    while (skipped < done && std::fgets(line, sizeof line, r.sending)) {
      line[std::strcspn(line, "\r\n")] = 0;
      debugmsg("feed: Skipping lined {%s} \n", line);
      skipped++;
    }
    r.lines_read = done;
  }
  return 1;
}

// Hands out the next usable line as group and number; the message-id and tries stay in the run for
// the other functions. At the end of the file it finishes the run itself through feed_done, so a 0
// needs no feed_end.
int feed_next(int* group, int* number) {
  builtin_run& r = qs.run;
  if (r.lines_read % 10 == 0) feed_checkpoint();
  if (!r.sending) {
    emsg("feed: fatal, feed_next should not be called here\n");
    return 0;
  }
  char line[QUEUE_LINE];
  for (;;) {
    if (!std::fgets(line, sizeof line, r.sending)) {
      feed_done();
      return 0;
    }
    r.lines_read++;
    if (line_parse(line, r)) break;
  }
  *group = r.group;
  *number = r.number;
  debugmsg("feed: next: %d %d \n", r.group, r.number);
  return 1;
}

void feed_checkpoint() {
  builtin_run& r = qs.run;
  if (r.upto_path.empty()) return;
  debugmsg("feed: Checkpoint at %d items sent \n", r.lines_read);
  char text[40];
  std::snprintf(text, sizeof text, "%d\n", r.lines_read > 0 ? r.lines_read - 1 : 0);
  if (!file_replace(r.upto_path.c_str(), text))
    filemsg("feed: Can't open check file %s \n", r.upto_path.c_str());
}

// Breaks a run off. STEM.sending and STEM.upto stay on disk, and the next feed_start for the site
// resumes from them.
void feed_end() {
  builtin_run& r = qs.run;
  feed_checkpoint();
  debugmsg("feed: Feed_end called %p\n", static_cast<void*>(r.sending));
  if (r.sending) xfclose(r.sending);
  r.sending = nullptr;
}

// Completes a run: with STEM.sending deleted, its lines are gone for good, so any that failed must
// have been requeued before this.
void feed_done() {
  builtin_run& r = qs.run;
  debugmsg("feed: Feed_done called %p\n", static_cast<void*>(r.sending));
  if (r.sending) xfclose(r.sending);
  r.sending = nullptr;
  if (file_delete(r.sending_path.c_str()))
    imsg("feed_done, removed %s\n", r.sending_path.c_str());
  else
    imsg("Unable to delete (%s) %s\n", r.sending_path.c_str(), std::strerror(errno));
  file_delete(r.upto_path.c_str());
  // Also lifts the 300 second hold that this run has just set, so the lines waiting in STEM.feed
  // can follow directly.
  if (qs.leftover) feed_queue_all();
  qs.leftover = 0;
}

void feed_count_result(int ok) {
  feed_record* f = feed_get(qs.run.feed);
  if (!f) return;
  if (ok)
    f->sent++;
  else
    f->rejected++;
}

void feed_count_dup() {
  feed_record* f = feed_get(qs.run.feed);
  if (f) f->duplicates++;
}

// Writes the current line back to STEM.feed, to be tried in a later run. Returns 0 when the
// message is given up here after too many attempts.
int feed_requeue_current(int count_try) {
  builtin_run& r = qs.run;
  if (count_try) r.tries++;
  // Even an uncounted requeue is marked as try 1, so feed_first_try tells it apart from a fresh
  // line next time.
  if (r.tries == 0) r.tries = 1;
  // A line read with f:100 and counted again becomes 101 and is given up.
  if (r.tries > BUILTIN_TRIES) {
    emsg("feed: Can't get message through after 100 attempts\n");
    emsg("feed: Throwing message away, sorry\n");
    return 0;
  }
  char location[700];
  // A local post keeps its marker on any feed, or its file would be lost.
  if (r.posting || r.smtp || r.group == -2)
    std::snprintf(location, sizeof location, "#local:%d", r.number);
  else
    std::snprintf(location, sizeof location, "%s:%d", r.group >= 0 ? group_name(r.group) : "",
                  r.number);
  feed_queue(r.feed, r.msgid, location, r.tries);
  return 1;
}

int feed_first_try() { return qs.run.tries == 0; }
int feed_current_posting() { return qs.run.posting; }
const char* feed_current_msgid() { return qs.run.msgid; }

// On posting and mail feeds the number names a local post file, not an article, and the file is
// removed once it has been sent.
void feed_sent_local() {
  if (qs.run.posting || qs.run.smtp) post_file_remove(qs.run.number);
}

// ---- Other ------------------------------------------------------------------------------

void feed_set_leftover() { qs.leftover = 1; }

int feed_has_smtp() {
  for (int i = 0; i < feed_count(); i++)
    if (feed_get(i)->smtp) return 1;
  return 0;
}

const char* feed_smtp_host() {
  for (int i = 0; i < feed_count(); i++)
    if (feed_get(i)->smtp) return feed_get(i)->site.c_str();
  return "127.0.0.1";
}

// Closes the streams first, so that buffered lines are part of the sizes. Measures the queue files
// themselves, not the articles they list.
int64_t feed_pending_size(int feed) {
  feed_record* f = feed_get(feed);
  if (!f) return 0;
  feed_close_files(1);
  int64_t size = 0;
  // One stat per file: a missing file counts 0.
  for (const char* suffix : {".sending", ".send", ".feed", ".wat"})
    size += file_length(stem_file(*f, suffix).c_str());
  return size;
}

void feed_pending_purge(int feed) {
  feed_record* f = feed_get(feed);
  if (!f) return;
  // Without this an open stream would keep writing to a deleted file, and the new lines would
  // vanish with it.
  feed_close_files(1);
  emsg("Deleting files that have exceeded PENDING_MAX setting in newsfeeds.conf %d\n",
       int(f->pending_max));
  emsg("Deleting %s,.send,.sending\n", stem_file(*f, ".feed").c_str());
  for (const char* suffix : {".sending", ".send", ".feed", ".wat"})
    file_delete(stem_file(*f, suffix).c_str());
}

namespace {

void tudp_check() {
  const char* list = config_str(cfg::MULTICAST_LIST);
  if (!*list) return;
  const char* status = log_path("tudp.status");
  if (file_exists(status)) {
    // A status file changed within the last 120 seconds is taken as proof that the process is
    // running. A missing or older one leads to a new start.
    if (now() - file_mtime(status) < 120) return;
    imsg("tudp: Better restart it as the status file is old\n");
  }
  std::string command;
  const char* custom = config_str(cfg::TUDP_CMD);
  if (*custom) {
    command = std::string(custom) + " -b -m ";
  } else {
    command = std::string(prog_path("tudp")) + " -p 1119 -t 127.0.0.1 -b -m ";
  }
  std::string multicast = list;
  // The setting separates addresses by blanks, but they must reach the command as one argument, so
  // "a b" becomes "a,b".
  for (char& c : multicast)
    if (c == ' ') c = ',';
  command += multicast;
  proc_note(lib_spawn(command.c_str()));
}

}  // namespace

// Works at most once in 60 seconds however often it is called. It hands each tfeed site's lines
// over through flushsite and keeps one tfeed process running for all of them.
void tfeed_check() {
  if (is_reader()) return;
  time_t t = now();
  if (t - qs.tfeed_last < 60) return;
  qs.tfeed_last = t;
  bool any = false;
  for (int i = 0; i < feed_count(); i++) {
    const feed_record* f = feed_get(i);
    if (!f->tfeed) continue;
    any = true;
    std::string site = f->site;
    flushsite(site.c_str());
  }
  // The pid is 0 until the first start, so the same test serves for starting and for restarting.
  // The old log is moved aside before the new process begins.
  if (any && !proc_alive(qs.tfeed_pid)) {
    std::string log = log_path("tfeed.log");
    std::rename(log.c_str(), log_path("tfeed.ded"));
    qs.tfeed_pid = lib_spawn(prog_path("tfeed"));
    imsg("Starting tfeed process, pid=%d\n", qs.tfeed_pid);
  }
  tudp_check();
}
