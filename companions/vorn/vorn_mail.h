// vorn's mail mode: each article of the queue is mailed to one recipient.
//
// One SMTP transaction at a time over the destination link (the site, or
// -smtp HOST, at port SMTP_PORT, 25 when unset): greeting, HELO MYNAME,
// then per article "MAIL FROM: gateway@MYNAME", the article rewritten by
// mangle, RCPT, DATA, the text. A refused MAIL FROM, RCPT, DATA or text
// requeues the article; after a refusal inside a transaction RSET is sent
// and answered before the next MAIL FROM. An article that has already
// passed a gateway (X-Gateway-From:) is not mailed. Only a bad greeting
// ends the run.
#pragma once

#include <string>

struct string_object;

// Starts the next transaction with the first READY slot.
void vorn_mail_from();
// The article for mail: "To: RECIPIENT" first, the head's To: lines
// dropped. False (logged "Already gone thru gateway") when the head has
// X-Gateway-From:.
bool mangle(string_object* article, const std::string& recipient);

// Handlers of the mail states.
void vorn_mail_greeting(int chan, const char* text);
void vorn_helo_reply(int chan, const char* text);
void vorn_from_reply(int chan, const char* text);
void vorn_rcpt_reply(int chan, const char* text);
void vorn_data_reply(int chan, const char* text);
void vorn_body_reply(int chan, const char* text);
