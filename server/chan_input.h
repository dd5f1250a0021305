// Channel input: bytes from a socket become records, and each record goes to
// the handler of the channel's state.
//
// The select loop calls chan_read_input for a readable channel; the
// background step calls chan_split_lines again when the splitter stopped
// early. Line rules: LF ends a line, CR LF ends at the LF, a lone CR ends a
// line, a CR at the very end waits for more. Every single-line record is
// handed on ending in CR LF, except while a channel takes an article (states
// C_IHAVE and C_POST): there a line keeps a bare LF or lone CR end as it
// came, so the receiver can tell a line break hidden in a header value from
// a line end. In multi-line mode (and in state C_IHAVE) consecutive lines
// are joined into one record up to a line starting with "."; only the last
// line of such a record may end otherwise than in CR LF. Records are at most
// 29900 bytes.
//
// Long lines: while a channel takes an article (states C_IHAVE and C_POST,
// and C_FN with a piece handler, chan_set_piece_handler) a line of 29900
// bytes or more is handed on in pieces (chan_read_piece): the whole buffer
// while the line goes on, then its rest with its end as it came, so the
// article keeps the line whole up to its size limit. A piece is never taken
// for the end of an article. In every other state a line that does not end
// within the 29996 usable bytes is thrown away whole: its first bytes go to
// junkrecord.dat, the rest up to its end is dropped. Once a handler closes
// the channel, the rest of what the peer sent is not read.
//
// A record is handed over in place (no copy) unless its line end must be
// rewritten; handlers must not keep the pointer. Single-threaded.
#pragma once

inline constexpr int CHAN_INPUT_FIRST = 2000;    // first buffer size
inline constexpr int CHAN_INPUT_SIZE = 30000;    // grown size
inline constexpr int CHAN_INPUT_ROOM = 29996;    // usable bytes
inline constexpr int CHAN_RECORD_MAX = 29900;    // largest record handed on

void chan_read_input(int ch);
void chan_split_lines(int ch);
// Dispatches one record by the channel's state; the handler's result, 0 for
// states without one.
int chan_read(int ch, char* record, int length);
// Hands one piece of a long line to the article of the channel's state;
// dropped in a state that takes no article. The handler's result or 0.
int chan_read_piece(int ch, const char* bytes, int length);
// The handler of C_CMD: 1 when a command was dispatched, 0 without a CR.
int chan_command_line(int ch, char* record, int length);
// Writes WORKAREA/junkrecord.dat (replacing it).
void junk_record_save(const char* bytes, int length);
// Forgets the read size so the next read works it out again (access_load).
void chan_read_size_reset();
