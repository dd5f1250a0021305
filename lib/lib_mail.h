// Mail to the manager and other addresses, handed to the server's own
// posting feed: a mail becomes a local article file (post_to_file) that the
// SMTP feed delivers, so no mail library is linked.
//
// lib_mail builds the message in report2.tmp in the work area. Recipient and
// subject lose every CR and LF, so outside text cannot add header lines.
// Single-threaded.
#pragma once

// Mails a text file: From (MAIL_FROM, else "torva@<MYNAME>" in lower case),
// Subject, To and Message-ID lines, a blank line and the file's text.
// 0 when an argument is longer than 200 characters, the file cannot be read,
// report2.tmp cannot be written or the hand-off fails; else 1.
int lib_mail(const char* to, const char* subject, const char* file);
// Hands a mail text file (its own header included) to the posting feed for
// the recipient; the subject is not used. 1 when it was queued, 0 when the
// file cannot be read or the hand-off fails.
int mail_file(const char* recipient, const char* subject, const char* file);
// mail_file with no recipient: the posting feed's delivery decides.
int mail_file_manager(const char* subject, const char* file);

// The ports of the mail servers the programs talk to: SMTP_PORT (25 when
// unset) for the smtp feeds and news to mail, POP_PORT (110) for mail to
// news and the readers' logins checked by POP3.
int smtp_port();
int pop_port();
