// UUCP import: rnews batches ("bags") that a UUCP transport or another
// server's uucp feed leaves in the directory SUCK_UUCP names (with a
// wildcard of its own, else "*.bag" and "*.BAG"), stored through item_store
// in slices of the background pass that end when the second changes.
//
// A bag is a run of records: the line "#! rnews N" and N bytes of article,
// each line counting its length plus one for its LF (plus one for a CR
// before the LF with UUCP_BINARY). The count alone ends an article: a line
// inside it that begins "#! rnews" is text. A count fits when its last byte
// ends a line and an rnews line or the end of the bag follows; an article
// whose count does not fit is dropped. The bag's last line may lack its LF:
// the last count fits whether it holds that line end or not. "#! rnews"
// with no count or 0 where a record begins switches the rest of that bag
// (every bag with UUCP_SIMPLE) to simple mode: articles end at the next
// rnews line. Bag lines are dot-stuffed as the store keeps text.
//
// What a bag leaves behind: read cleanly, it is deleted. With a format error
// (a count that does not fit included) or cut short, it is set aside under
// the first free name of uucp.bug, uucp.bug.1, ... (names holding
// "uucp.bug" are never read). When the error lies in its last record alone
// (cut short, most often), only that record, from its rnews line to the
// end, is copied to such a name and the log says why; the bag, whose other
// articles were taken, is deleted. When a store failed for lack of disk
// space the bag stays where it is and is read again once there is room;
// its stored articles then come back as duplicates. An article over the
// size limit is dropped whole. Counts go to the incoming statistics as
// "suck_uucp".
//
// Process-wide state; single-threaded.
#pragma once

// The UUCP step of the background pass (each new second).
void uucp_suck();
// In place of the step in a second it does not run (incoming articles
// paused): the loop's wait is normal again.
void uucp_rest();
// One run of the UUCP import: reads until the second changes.
void suck_uucp();
// Opens the next bag of the directory listing, or none.
void uucp_next_bag();
// Forgets the import's state: no bag open, no listing (tests).
void uucp_import_reset();
