// vorn's send slots and NNTP offering.
//
// Articles fetched from the local server wait in six send slots until the
// peer has answered for them. A peer that takes MODE STREAM gets batches of
// at most three CHECKs, pipelined in one write; each 238 is followed at once
// by TAKETHIS and the text, without waiting; the next batch starts when
// every TAKETHIS of the last is answered. Other peers get IHAVE, one
// article at a time.
// 431, 436 and 480 put the record into STEM.reque (counted in requeued);
// other refusals drop it (counted in rejected); 400, a reply naming no slot
// and a bad greeting end the run, and what was not answered is requeued.
// A slot cycles EMPTY -> READY -> (IHAVE | CHECK) -> WANTED -> SENDING ->
// EMPTY, or CHECK -> EMPTY when refused. The slots' articles are string
// objects owned here and reused.
#pragma once

#include <string>

struct string_object;

inline constexpr int VORN_SLOTS = 6;
inline constexpr int VORN_BATCH = 3;  // CHECKs outstanding at most

enum class slot_state { EMPTY, READY, IHAVE, CHECK, SENDING, WANTED };

struct vorn_slot {
  slot_state state = slot_state::EMPTY;
  std::string record;               // the queue record as read; "" when empty
  std::string msgid;                // its message-id
  long seq = 0;                     // its place among the records read
  string_object* article = nullptr;  // the text as the local server sent it
};

// The slots (VORN_SLOTS of them).
vorn_slot* vorn_slots();
// "EMPTY", "READY" ... as in the slot dump.
const char* slot_state_name(slot_state s);
// Empties every slot (between scheduled runs).
void vorn_slots_clear();

// A complete article from the local server goes into a free slot with the
// FIFO head's record.
void vorn_queue_article(const string_object* article);
// The sending decision: fills the FIFO and starts the next offer when the
// destination is ready and nothing is outstanding.
void vorn_send_ready();
// Starts the next offer: IHAVE for the first waiting article, or a batch of
// CHECKs when streaming.
void send_checks();
// The slot is done with: checkpoint when due, slot emptied, FIFO filled.
void vorn_release_slot(int slot);
// The slot of the IHAVE or mail transaction in progress (-1 none).
int vorn_current_slot();
void vorn_set_current_slot(int slot);
// Writes the slot's article and the closing dot; the slot is then SENDING.
void vorn_send_text(int slot);
// The slot named by a streaming reply ("238 <id>..."), or -1.
int vorn_slot_of_reply(const char* reply);

// Handlers of the destination states.
void vorn_dest_greeting(int chan, const char* text);
void vorn_mode_stream_reply(int chan, const char* text);
void vorn_ihave_reply(int chan, const char* text);
void vorn_ihave_done(int chan, const char* text);
void vorn_check_reply(int chan, const char* text);
void vorn_takethis_reply(int chan, const char* text);
