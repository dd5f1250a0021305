// vorn's mail mode: the SMTP states and the rewrite of an article for mail.
#include "companions/vorn/vorn_mail.h"

#include <cstring>
#include <string>

#include "companions/vorn/vorn.h"
#include "companions/vorn/vorn_slot.h"
#include "lib/config.h"
#include "lib/log.h"
#include "lib/str.h"

namespace {

// Mails queued articles one at a time by stepping through an SMTP dialogue. Each reply handler
// checks a code, sends the next command and sets the link state in which the next reply is read.
// The article in progress is the current slot shared with the slot code, and a nonzero nsending
// keeps vorn_send_ready from starting another. An accepted text leads to the next MAIL FROM, while
// failures go through failure_steps or rset_steps, which free the slot before anything new starts.
bool valid(int slot) { return slot >= 0 && slot < VORN_SLOTS; }

// The transaction's article goes back to the queue for a later run, the
// slot is released and the next transaction starts. Inside an open
// transaction RSET comes first: a MAIL FROM inside it would be refused.
void failure_steps(int chan, bool in_transaction) {
  vorn_state& v = vorn_run();
  int slot = vorn_current_slot();
  if (valid(slot) && vorn_slots()[slot].state != slot_state::EMPTY) {
    // Requeue before release, because the release clears the record.
    vorn_requeue(slot, vorn_slots()[slot].record.c_str());
    vorn_set_current_slot(-1);
    vorn_release_slot(slot);
  }
  // vorn_send_ready returns early while nsending is above 0, so the count must drop before a
  // restart.
  v.nsending = 0;
  if (in_transaction) {
    nntpcmd(chan, "RSET\r\n");
    // The answer to RSET is read by vorn_helo_reply, which also expects 250 and then starts the
    // next transaction.
    v.state[chan] = link_state::helo_reply;
    return;
  }
  v.state[chan] = link_state::from_reply;
  vorn_send_ready();
}

// The article was refused by mangle: dropped, not requeued.
void rset_steps(int chan) {
  vorn_state& v = vorn_run();
  int slot = vorn_current_slot();
  vorn_set_current_slot(-1);
  if (valid(slot)) vorn_release_slot(slot);
  v.nsending = 0;
  v.rejected++;
  nntpcmd(chan, "RSET\r\n");
  v.state[chan] = link_state::helo_reply;
}

}  // namespace

// Builds the new text line by line and replaces the article only at the end, so a false return
// leaves it unchanged. For recipient r@h, "From: a", "To: b", an empty line and "To: x" become
// "To: r@h", "From: a", an empty line and "To: x". Header names are matched with exact case.
bool mangle(string_object* article, const std::string& recipient) {
  std::string text(str_data(article), size_t(str_len(article)));
  std::string out = "To: " + recipient + "\r\n";
  out.reserve(text.size() + out.size());
  bool head = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    size_t next = end == std::string::npos ? text.size() : end + 2;
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = next;
    // The first empty line ends the head; after it, lines that look like headers are body text and
    // are copied.
    if (head && line.empty()) head = false;
    if (head && line.starts_with("X-Gateway-From:")) {
      emsg("Already gone thru gateway\n");
      return false;
    }
    if (head && line.starts_with("To:")) continue;
    out.append(line);
    // A last line without a line break gains one here, so the closing dot of vorn_send_text stands
    // on its own line.
    out += "\r\n";
  }
  str_set_bytes(article, out.data(), long(out.size()));
  return true;
}

// Does not set the link state: callers must already have put the link in from_reply. With no READY
// slot it only logs, leaving nsending and the current slot as they were.
void vorn_mail_from() {
  vorn_state& v = vorn_run();
  vorn_slot* slots = vorn_slots();
  for (int i = 0; i < VORN_SLOTS; i++) {
    if (slots[i].state != slot_state::READY) continue;
    vorn_set_current_slot(i);
    nntpcmd(v.dest, "MAIL FROM: gateway@%s\r\n", config_str(cfg::MYNAME));
    slots[i].state = slot_state::IHAVE;
    v.nsending++;
    return;
  }
  emsg("No more messages to send\n");
}

void vorn_mail_greeting(int chan, const char* text) {
  vorn_state& v = vorn_run();
  // A "220-" line is one part of a longer greeting; the state stays put until the final "220 "
  // line arrives.
  if (std::strncmp(text, "220-", 4) == 0) return;
  if (vorn_reply_code(text) != 220) {
    emsg("Bad mail welcome message {%s} \n", vorn_shown(text).c_str());
    vorn_fault("the mail server at %s greeted with: %s", v.dest_site.c_str(), vorn_said(text).c_str());
    vorn_finish(false);
    return;
  }
  nntpcmd(chan, "HELO %s\r\n", config_str(cfg::MYNAME));
  v.state[chan] = link_state::helo_reply;
}

void vorn_helo_reply(int chan, const char* text) {
  vorn_state& v = vorn_run();
  // Set even when the reply is a refusal, since send_checks does nothing until ready is true.
  v.ready = true;
  v.state[chan] = link_state::from_reply;
  if (vorn_reply_code(text) != 250) {
    emsg("Helo Expecting 250, got %s", vorn_shown(text).c_str());
    failure_steps(chan, false);
    return;
  }
  vorn_send_ready();
}

void vorn_from_reply(int chan, const char* text) {
  vorn_state& v = vorn_run();
  if (vorn_reply_code(text) != 250) {
    emsg("FROM: Expecting 250, got %s", vorn_shown(text).c_str());
    failure_steps(chan, false);
    return;
  }
  int slot = vorn_current_slot();
  if (!valid(slot)) {
    // MAIL FROM was accepted, so a transaction is open and needs RSET, unlike the refusal above.
    failure_steps(chan, true);
    return;
  }
  if (!mangle(vorn_slots()[slot].article, v.opt.mail)) {
    rset_steps(chan);
    return;
  }
  nntpcmd(chan, "RCPT TO: %s\r\n", v.opt.mail.c_str());
  v.state[chan] = link_state::rcpt_reply;
}

void vorn_rcpt_reply(int chan, const char* text) {
  vorn_state& v = vorn_run();
  if (vorn_reply_code(text) != 250) {
    emsg("RCPT: Expecting 250, got %s", vorn_shown(text).c_str());
    failure_steps(chan, true);
    return;
  }
  nntpcmd(chan, "DATA\r\n");
  v.state[chan] = link_state::data_reply;
}

void vorn_data_reply(int chan, const char* text) {
  vorn_state& v = vorn_run();
  int slot = vorn_current_slot();
  if (vorn_reply_code(text) != 354 || !valid(slot)) {
    emsg("DATA: Expecting 354, got %s", vorn_shown(text).c_str());
    failure_steps(chan, true);
    return;
  }
  // vorn_send_text expects WANTED and logs an error for any other state; it then moves the slot to
  // SENDING.
  vorn_slots()[slot].state = slot_state::WANTED;
  vorn_send_text(slot);
  v.state[chan] = link_state::body_reply;
}

void vorn_body_reply(int chan, const char* text) {
  vorn_state& v = vorn_run();
  if (vorn_reply_code(text) != 250) {
    emsg("DATA body: Expecting 250, got %s", vorn_shown(text).c_str());
    failure_steps(chan, true);
    return;
  }
  v.sent++;
  // Must precede send_checks, which may write the next MAIL FROM at once.
  v.state[chan] = link_state::from_reply;
  int slot = vorn_current_slot();
  vorn_set_current_slot(-1);
  if (valid(slot)) vorn_release_slot(slot);
  v.nsending = 0;
  send_checks();
  vorn_fill();
}
