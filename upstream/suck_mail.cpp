// The builtin feeder's SMTP runs: the local mail files queued on an SMTP
// feed (moderator mail, confirmations, reports) sent to the site's mail
// server on port SMTP_PORT (25 when unset): HELO once per connection, then
// per mail MAIL FROM, one RCPT TO per To: address, DATA and the file.
//
// A refused MAIL FROM, RCPT TO or DATA (or a refused text) leaves a mail in
// hand: F_MAIL_NEXT settles it before the next one, a 4xx by requeueing its
// line with the try count raised, a 5xx by counting a rejection and
// removing its file, and sends RSET so the next mail starts a fresh
// transaction. A refused HELO requeues the mail it was meant for and ends
// the run, as the server takes no mail from us.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "feeds/feed.h"
#include "feeds/feed_queue.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_mail.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "mail/confirm.h"
#include "newsdb/item_header.h"
#include "server/chan.h"
#include "server/chan_output.h"
#include "server/post_file.h"
#include "upstream/suck_client.h"
#include "upstream/suck_do.h"

namespace {

void expect_reply(int success_state, mail_step step) {
  sc.awaiting = step;
  suck_expect(success_state, C_WAIT, F_MAIL_NEXT);
}

// Settles the mail a refusal left in hand; then RSET.
void settle_refused() {
  strncpy0(sc.sent_id, item_header(sc.head, "Message-ID:"), sizeof sc.sent_id - 1);
  strncpy0(sc.sent_from, item_header(sc.head, "From:"), sizeof sc.sent_from - 1);
  strncpy0(sc.sent_subject, item_header(sc.head, "Subject:"), sizeof sc.sent_subject - 1);
  if (sc.reply_code < 500) {
    feed_requeue_current(1);
    outmsg("reque: {%s} {%s} {%s} remote err: %s\n", sc.sent_id, sc.sent_from, sc.sent_subject,
           sc.reply_line);
  } else {
    feed_count_result(0);
    outmsg("reject: {%s} {%s} {%s} remote err: %s\n", sc.sent_id, sc.sent_from,
           sc.sent_subject, sc.reply_line);
    feed_sent_local();
  }
  sc.mail_in_hand = 0;
  suck_write(sc.chan, "RSET\r\n");
  expect_reply(F_MAIL_NEXT, mail_step::rset);
}

// The mail file as DATA text: a line that is only "." goes as "..", and
// the text ends with a line end before the closing ".".
void write_text() {
  std::string_view text = str_view(sc.head);
  std::string out;
  out.reserve(text.size() + 8);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, next - at);
    if (line == "." || line == ".\n" || line == ".\r\n") out += '.';
    out.append(line);
    at = next;
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  out += ".\r\n";
  chan_write_bytes(sc.chan, out.data(), long(out.size()));
}

}  // namespace

bool suck_state_mail_open() {
  suck_close();
  char site[SUCK_CURRENT];
  strncpy0(site, sc.current, sizeof site - 1);
  char target[SUCK_TEXT + 10];
  std::snprintf(target, sizeof target, "%s:%d", feed_host(site), smtp_port());
  int ch = chan_open(target);
  sc.helo_sent = 0;
  sc.mail_in_hand = 0;
  sc.awaiting = mail_step::none;
  strncpy0(sc.connected_host, site, SUCK_TEXT - 1);
  if (ch < 0) {
    outmsg("suck: MAIL: Could not connect to %s \n", site);
    sc.state = F_IDLE;
    return false;
  }
  sc.chan = ch;
  sc.open = 1;
  chan_set_idle_limit(ch, suck_timeout());
  sc.awaiting = mail_step::none;
  suck_expect(F_MAIL_NEXT, C_WAIT, F_IDLE);
  return false;
}

bool suck_state_mail_next() {
  const bool failed = sc.last_failed;
  sc.last_failed = 0;
  if (failed && sc.mail_in_hand) {
    settle_refused();
    return false;
  }
  if (failed && sc.awaiting == mail_step::helo) {
    feed_requeue_current(1);
    sc.awaiting = mail_step::none;
    sc.state = F_MAIL_CLOSE;
    return true;
  }
  sc.awaiting = mail_step::none;
  int g = 0, n = 0;
  if (!feed_next(&g, &n)) {
    sc.state = F_MAIL_CLOSE;
    return true;
  }
  sc.send_group = g;
  sc.send_number = n;
  imsg("suck: Feed Mailing local item %d:%d\n", g, n);
  string_object* file = post_file_load(n);
  if (!file) {
    outmsg("suck: Mail item gone? %d:%d \n", g, n);
    return true;
  }
  if (!sc.head) sc.head = str_new();
  str_copy(sc.head, file);
  if (!sc.helo_sent) {
    char line[300];
    std::snprintf(line, sizeof line, "HELO %s\r\n", config_str(cfg::MYNAME));
    suck_write(sc.chan, line);
    sc.helo_sent = 1;
    expect_reply(F_MAIL_FROM, mail_step::helo);
    return false;
  }
  sc.state = F_MAIL_FROM;
  return true;
}

bool suck_state_mail_from() {
  sc.rcpt_count = 0;
  const char* bounce = config_str(cfg::MAIL_BOUNCE);
  const char* address = *bounce ? mail_address(bounce) : mail_address(item_header(sc.head, "From:"));
  char line[SUCK_TEXT + 20];
  std::snprintf(line, sizeof line, "MAIL FROM:%s\r\n", address);
  suck_write(sc.chan, line);
  sc.mail_in_hand = 1;
  expect_reply(F_MAIL_RCPT, mail_step::transaction);
  return false;
}

bool suck_state_mail_rcpt() {
  const char* address = mail_rcpt_n(sc.rcpt_count, item_header(sc.head, "To:"));
  if (!*address) return suck_state_mail_data();
  imsg("Sending email to %s\n", address);
  char line[SUCK_TEXT + 20];
  std::snprintf(line, sizeof line, "RCPT TO:%s\r\n", address);
  suck_write(sc.chan, line);
  sc.rcpt_count++;
  expect_reply(F_MAIL_RCPT, mail_step::transaction);
  return false;
}

bool suck_state_mail_data() {
  suck_write(sc.chan, "DATA\r\n");
  expect_reply(F_MAIL_SEND, mail_step::transaction);
  return false;
}

bool suck_state_mail_send() {
  write_text();
  expect_reply(F_MAIL_SEND2, mail_step::transaction);
  return false;
}

bool suck_state_mail_send2() {
  outmsg("Email sent ok to {%s} \n", item_header(sc.head, "To:"));
  feed_count_result(1);
  tell_user(sc.head, nullptr, sc.reply_line);
  feed_sent_local();
  sc.mail_in_hand = 0;
  sc.awaiting = mail_step::none;
  sc.state = F_MAIL_NEXT;
  return true;
}

bool suck_state_mail_close() {
  imsg("suck: mail: Closing mail connection\n");
  feed_end();
  if (sc.open && sc.chan >= 0 && chan_isopen(sc.chan)) suck_write(sc.chan, "QUIT\r\n");
  suck_drop_connection();
  sc.state = F_IDLE;
  return true;
}
