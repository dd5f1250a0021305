// The news-to-mail sender: one SMTP connection to the mail host, port
// SMTP_PORT (25 when unset).
//
// Files, all in WORKAREA:
//   tomail.add   mail lines appended by tomail_queue:
//                "<queued>\t<tried>\t<tries>\t<to>\t<from|NULL>\t<sender|NULL>\t
//                 <location>\tNewly Qued\n" (one line; location "group:number:...")
//   tomail.send  the batch being sent (tomail.add renamed); removed when read
//                to its end
//   tomail.upto  one decimal number: the byte offset in tomail.send where the
//                next start reads on. Written (temp, then rename) after each
//                mail's final reply, so a connection lost in a batch mails
//                none of its earlier mails again; removed with tomail.send.
//
// Link states: 0 none, 1 greeting awaited, 2 HELO sent, 3 next mail,
// 4 MAIL FROM sent, 5 RCPT TO sent, 6 DATA sent, 7 text sent, 8 RSET sent.
// A refused recipient or text costs that mail only (RSET, next mail); a
// refused MAIL FROM or DATA (5xx) drops the mail and closes. A reply of 4xx
// to any of the four refuses the mail for now: it goes back into
// tomail.add with one try more, its last try now and the reply as its
// status (logged), and the batch goes on with RSET. A mail with tries
// waits 300 seconds after its first refusal, the wait doubling with each
// further one up to four hours; a line read before its wait is over goes
// back into tomail.add unchanged. The tenth refusal for now drops the mail
// with a log line. At the end of a batch the link idles until tomail_check
// drops it. Single-threaded.
#pragma once

#include <ctime>

struct tomail_rule;

// The process's mail link.
struct tomail_link {
  int chan = -1;
  int state = 0;
  time_t activity = 0;  // last record or reply
};

tomail_link* tomail_link_get();
void tomail_queue(const tomail_rule* rule, const char* location);
// Hands the lines queued for an article to the system.
void tomail_add_flush();
// 1 when a batch waits in tomail.send.
int tomail_rotate();
void tomail_start();
void tomail_link_drop();
void tomail_close();
void tomail_read(int chan, const char* record, int length);
void tomail_reply(tomail_link* link, const char* text);
void tomail_link_next(tomail_link* link);
int tomail_send_next(tomail_link* link);
int tomail_fetch(tomail_link* link);
void tomail_headers(tomail_link* link);
const char* tomail_sender(tomail_link* link);
void tomail_rset(tomail_link* link);
// A line of the dialogue or of the mail; false, nothing sent, without a
// connection.
bool tomail_write(tomail_link* link, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "<host>:SMTP_PORT": the first smtp feed's site, else 127.0.0.1 (static).
const char* tomail_mail_host();
// Transactions begun and mails sent since start.
long tomail_tried();
long tomail_sent();
// Closes the files and forgets the link and the times, as a new process.
void tomail_send_reset();
