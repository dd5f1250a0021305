// vorn's send slots and the NNTP offering to the peer.
#include "companions/vorn/vorn_slot.h"

#include <cstdlib>
#include <cstring>

#include "companions/vorn/vorn.h"
#include "companions/vorn/vorn_mail.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/str.h"

namespace {

// Holds fetched articles in a fixed set of slots and offers them to the peer by IHAVE, by batches
// of CHECK and TAKETHIS, or through the mail code. vorn_queue_article fills a slot,
// vorn_send_ready decides whether an offer may start, send_checks makes it, and the reply handlers
// advance the slot until vorn_release_slot empties it. The run state's counters tie these
// together: nsendque counts filled slots, ncheck unanswered CHECKs, and nsending transfers in
// progress. A handler must requeue a record before releasing its slot.
vorn_slot slots[VORN_SLOTS];
int current = -1;  // the slot of the IHAVE in progress

// Rejects the -1 that stands for no slot, as well as indexes past the array.
bool valid(int slot) { return slot >= 0 && slot < VORN_SLOTS; }

}  // namespace

void vorn_send_text(int slot) {
  vorn_state& v = vorn_run();
  vorn_slot& s = slots[slot];
  // A wrong state is only logged; the text is still written.
  if (s.state != slot_state::WANTED) emsg("fatal, state wrong %d \n", int(s.state));
  nntp_write(v.dest, s.article);
  // The dot follows the article's bytes directly, so the article must already end with a line
  // break for the dot to be read as the end of the text.
  nntp_write_str(v.dest, ".\r\n");
  s.state = slot_state::SENDING;
}

namespace {

void requeue(int slot) { vorn_requeue(slot, slots[slot].record.c_str()); }

}  // namespace

vorn_slot* vorn_slots() { return slots; }

int vorn_current_slot() { return current; }
void vorn_set_current_slot(int slot) { current = slot; }

const char* slot_state_name(slot_state s) {
  // Indexed by the enum's value, so the names must keep the order of slot_state, where WANTED
  // comes after SENDING although a slot passes through it first.
  static constexpr const char* names[] = {"EMPTY", "READY", "IHAVE", "CHECK", "SENDING", "WANTED"};
  return names[int(s)];
}

void vorn_slots_clear() {
  for (vorn_slot& s : slots) {
    s.state = slot_state::EMPTY;
    s.record.clear();
    s.msgid.clear();
    s.seq = 0;
    // The string objects are kept for the next run and only emptied. The counters in the run state
    // are not touched here.
    if (s.article) str_reset(s.article);
  }
  current = -1;
}

void vorn_queue_article(const string_object* article) {
  vorn_state& v = vorn_run();
  int slot = -1;
  for (int i = 0; i < VORN_SLOTS && slot < 0; i++)
    if (slots[i].state == slot_state::EMPTY) slot = i;
  // With every slot taken the article is not stored and nsendque stays as it was; the slot dump
  // goes to the log.
  if (slot < 0) {
    emsg("PANIC, NO EMPTY BUFFERS, SOMETHING IS WRONG \n");
    for (int i = 0; i < VORN_SLOTS; i++)
      emsg("[%d] %s %s ", i, slot_state_name(slots[i].state), slots[i].record.c_str());
    return;
  }
  vorn_slot& s = slots[slot];
  v.nsendque++;
  if (!s.article) s.article = str_new();
  str_copy(s.article, article);
  // The FIFO head is read but not removed here. With an empty FIFO the slot keeps the empty record
  // and seq 0 that its last release left.
  if (v.fifo_count > 0) {
    s.record = v.fifo[0].record;
    s.seq = v.fifo[0].seq;
  }
  s.msgid = vorn_record_fields(s.record.c_str()).msgid;
  // READY must be set before vorn_send_ready, because send_checks picks only READY slots.
  s.state = slot_state::READY;
  vorn_send_ready();
}

void vorn_send_ready() {
  vorn_state& v = vorn_run();
  vorn_fill();
  // One offer at a time: a new one waits until all CHECKs are answered and all transfers are
  // finished.
  if (!v.ready || v.nsending > 0 || v.ncheck > 0) return;
  if (v.streaming) {
    // A short batch goes out only when nget is 0. With two articles queued and nget at 1 nothing
    // is sent; once nget is 0, both are offered.
    if (v.nsendque >= VORN_BATCH || (v.nsendque > 0 && v.nget == 0)) send_checks();
  } else if (v.nsendque > 0) {
    send_checks();
  }
}

void send_checks() {
  vorn_state& v = vorn_run();
  if (!v.ready) return;
  // Mail mode is tested first, so neither IHAVE nor CHECK is sent in it.
  if (!v.opt.mail.empty()) {
    vorn_mail_from();
    return;
  }
  // The link state is not set here; it is already ihave_reply, from vorn_mode_stream_reply or from
  // the end of the last transfer.
  if (!v.streaming) {
    for (int i = 0; i < VORN_SLOTS; i++) {
      if (slots[i].state != slot_state::READY) continue;
      current = i;
      nntpcmd(v.dest, "IHAVE %s\r\n", slots[i].msgid.c_str());
      slots[i].state = slot_state::IHAVE;
      v.nsending++;
      return;
    }
    emsg("No more messages to send\n");
    return;
  }
  // Recounted from 0 as CHECKs are written. If no slot is READY, it stays 0 and so does not hold
  // back a later vorn_send_ready.
  v.ncheck = 0;
  vorn_batch_begin(v.dest);
  for (int i = 0; i < VORN_SLOTS && v.ncheck < VORN_BATCH; i++) {
    if (slots[i].state != slot_state::READY) continue;
    nntpcmd(v.dest, "CHECK %s\r\n", slots[i].msgid.c_str());
    slots[i].state = slot_state::CHECK;
    v.ncheck++;
  }
  vorn_batch_end();
  v.state[v.dest] = link_state::check_replies;
}

void vorn_release_slot(int slot) {
  vorn_state& v = vorn_run();
  if (!valid(slot)) return;
  vorn_slot& s = slots[slot];
  // seq and record are reported as finished before the checkpoint and before they are cleared
  // below.
  vorn_finished(s.seq, s.record.c_str());
  if (v.read % VORN_CHECKPOINT == 0) vorn_checkpoint();
  // A refused IHAVE releases its slot in state IHAVE: that is no fault.
  if (s.state != slot_state::SENDING && s.state != slot_state::CHECK &&
      s.state != slot_state::WANTED && s.state != slot_state::IHAVE)
    emsg("fatal, DONE state wrong %d \n", int(s.state));
  // The article's string object stays with the slot, and vorn_queue_article overwrites it on the
  // next use.
  s.state = slot_state::EMPTY;
  s.record.clear();
  s.msgid.clear();
  s.seq = 0;
  v.nsendque--;
  vorn_fill();
}

// Takes the second word of the reply and cuts it after the first '>', so "238 <a@b>,x" gives
// <a@b>. A reply with only a code, such as "238", gives -1.
int vorn_slot_of_reply(const char* reply) {
  const char* seps = " \t\r\n";
  const char* p = reply + std::strspn(reply, seps);
  p += std::strcspn(p, seps);
  p += std::strspn(p, seps);
  size_t n = std::strcspn(p, seps);
  if (n == 0) {
    emsg("DUD message id returned %s\n", vorn_shown(reply).c_str());
    return -1;
  }
  std::string id(p, n);
  size_t gt = id.find('>');
  if (gt != std::string::npos) id.resize(gt + 1);
  // The same message-id can be queued twice: the slot in the state the
  // reply answers comes first, so none is left waiting for ever.
  vorn_state& v = vorn_run();
  // Suppose slots 0 and 2 both hold <a@b> and slot 0 is already SENDING. While CHECK replies are
  // read, the next 238 for that id gives slot 2, not slot 0.
  slot_state awaited = v.dest >= 0 && v.state[v.dest] == link_state::takethis_replies
                           ? slot_state::SENDING
                           : slot_state::CHECK;
  int other = -1;
  for (int i = 0; i < VORN_SLOTS; i++) {
    if (slots[i].state == slot_state::EMPTY || slots[i].msgid != id) continue;
    if (slots[i].state == awaited) return i;
    if (other < 0) other = i;
  }
  // No slot is in the awaited state, so the first filled one with this id is used; callers must
  // not assume its state.
  if (other >= 0) return other;
  emsg("DUD message id returned {%s}\n", vorn_shown(reply).c_str());
  return -1;
}

// ---- Destination replies ---------------------------------------------------------

void vorn_dest_greeting(int chan, const char* text) {
  vorn_state& v = vorn_run();
  int code = vorn_reply_code(text);
  if (code != 200 && code != 201) {
    imsg("Bad welcome message %d, %s \n", code, vorn_shown(text).c_str());
    vorn_fault("the peer at %s greeted with: %s", v.dest_site.c_str(), vorn_said(text).c_str());
    vorn_finish(false);
    return;
  }
  imsg("to_hello received\n");
  v.state[chan] = link_state::mode_stream;
  // Sent even when opt.nostream is set; the option takes effect when the reply is read.
  nntpcmd(chan, "MODE STREAM\r\n");
}

void vorn_mode_stream_reply(int chan, const char* text) {
  vorn_state& v = vorn_run();
  // Until this is set vorn_send_ready offers nothing, so articles fetched earlier wait in their
  // slots. No offer is sent from this handler.
  v.ready = true;
  if (vorn_reply_code(text) == 203 && !v.opt.nostream) {
    v.streaming = true;
    v.state[chan] = link_state::check_replies;
    return;
  }
  if (vorn_reply_code(text) == 203 || v.opt.nostream)
    wmsg("Using non streaming xfer protocol\n");
  else
    wmsg("Oh dear, he doesn't know how to stream\n");
  v.state[chan] = link_state::ihave_reply;
}

// A reply for no article in flight: the peer and vorn no longer agree.
static void unknown_answer(const char* text) {
  vorn_fault("the peer at %s answered for no article offered: %s", vorn_run().dest_site.c_str(),
             vorn_said(text).c_str());
}

// The peer's 400: trouble that passes (a pause, a full disk), after which
// it hangs up. The run ends; what it did not answer goes to STEM.reque.
static void peer_ended(const char* text) {
  wmsg("Peer ended the run, offering again later: %s", vorn_shown(text).c_str());
  vorn_fault("the peer at %s ended the run, the rest is offered again later: %s", vorn_run().dest_site.c_str(),
             vorn_said(text).c_str());
  vorn_finish(false);
}

void vorn_ihave_reply(int chan, const char* text) {
  vorn_state& v = vorn_run();
  int code = vorn_reply_code(text);
  if (code == 400) {
    peer_ended(text);
    return;
  }
  // Without a current slot there is no IHAVE this reply could belong to, so the run ends.
  if (!valid(current)) {
    emsg("Got message id that I couldn't find?? %s\n", vorn_shown(text).c_str());
    unknown_answer(text);
    vorn_finish(false);
    return;
  }
  if (code == 335) {
    slots[current].state = slot_state::WANTED;
    vorn_send_text(current);
    v.state[chan] = link_state::ihave_done;
    return;
  }
  // Built now, because the release below clears the message-id.
  std::string shown = vorn_shown_with_id(text, slots[current].msgid);
  if (code == 436 || code == 480) {
    if (code == 480) imsg("Transfer permission denied on your upstream site\n");
    requeue(current);
    imsg("IHAVE retry: %s", shown.c_str());
  } else {
    imsg("Rejected ihave status %s\n", shown.c_str());
    v.rejected++;
  }
  // The index is copied so that current is already -1 when the release runs.
  int slot = current;
  current = -1;
  vorn_release_slot(slot);
  // Must drop before vorn_send_ready, which starts nothing while nsending is above 0. The state is
  // still ihave_reply, as the next IHAVE needs.
  v.nsending--;
  vorn_send_ready();
}

// Reads the verdict on the text sent after 335: 235 counts as sent, 436 requeues, and other codes
// except 400 count as rejected. The slot is released in all three cases.
void vorn_ihave_done(int chan, const char* text) {
  vorn_state& v = vorn_run();
  int code = vorn_reply_code(text);
  if (code == 400) {
    peer_ended(text);
    return;
  }
  std::string shown = vorn_shown_with_id(text, valid(current) ? slots[current].msgid : "");
  if (code == 235) {
    v.sent++;
  } else if (code == 436) {
    imsg("item retry: %s", shown.c_str());
    if (valid(current)) requeue(current);
  } else {
    imsg("Rejected item status %s\n", shown.c_str());
    v.rejected++;
  }
  int slot = current;
  current = -1;
  vorn_release_slot(slot);
  v.nsending--;
  // Set before vorn_send_ready, which may send the next IHAVE at once; its reply belongs to
  // vorn_ihave_reply.
  v.state[chan] = link_state::ihave_reply;
  vorn_send_ready();
}

void vorn_check_reply(int chan, const char* text) {
  vorn_state& v = vorn_run();
  if (vorn_reply_code(text) == 400) {
    peer_ended(text);
    return;
  }
  int slot = vorn_slot_of_reply(text);
  if (slot < 0) {
    emsg("Got message id that I couldn't find?? %s\n", vorn_shown(text).c_str());
    unknown_answer(text);
    vorn_finish(false);
    return;
  }
  int code = vorn_reply_code(text);
  if (code == 238) {
    if (slots[slot].state != slot_state::CHECK)
      emsg("fatal, DONE state wrong %d \n", int(slots[slot].state));
    slots[slot].state = slot_state::WANTED;
    // The text follows without waiting for a reply, so the article moves from ncheck to nsending
    // in one step.
    nntpcmd(chan, "TAKETHIS %s\r\n", slots[slot].msgid.c_str());
    vorn_send_text(slot);
    v.nsending++;
    v.ncheck--;
  } else if (code == 431) {
    imsg("check retry: %s", vorn_shown(text).c_str());
    requeue(slot);
    vorn_release_slot(slot);
    v.ncheck--;
  } else {
    vorn_release_slot(slot);
    v.ncheck--;
    imsg("Rejected check status %s", vorn_shown(text).c_str());
    v.rejected++;
  }
  // The batch's CHECKs were written before any TAKETHIS, so their replies come first. With three
  // CHECKs answered 238, 438 and 238, ncheck falls to 0, nsending is 2, and the next two replies
  // are for TAKETHIS.
  if (v.ncheck <= 0) v.state[chan] = link_state::takethis_replies;
}

void vorn_takethis_reply(int, const char* text) {
  vorn_state& v = vorn_run();
  int code = vorn_reply_code(text);
  if (code == 400) {
    peer_ended(text);
    return;
  }
  int slot = vorn_slot_of_reply(text);
  if (slot < 0) {
    unknown_answer(text);
    vorn_finish(false);
    return;
  }
  if (code == 239) {
    v.sent++;
  } else if (code == 431) {
    requeue(slot);
  } else if (code == 439) {
    imsg("Rejected item status %s", vorn_shown(text).c_str());
    v.rejected++;
  } else {
    emsg("Unexpected Rejection %s\n", vorn_shown(text).c_str());
    v.rejected++;
  }
  vorn_release_slot(slot);
  // The last reply of the batch starts the next one through send_checks directly, so it does not
  // wait for a full batch as vorn_send_ready may.
  if (--v.nsending <= 0) {
    v.nsending = 0;
    send_checks();
  }
  vorn_fill();
}
