// vorn's UUCP mode (-uucp DIR): each article of the queue is appended, in
// rnews form, to a numbered batch in DIR (lib/rnews.h: the server's uucp
// feeds write the same files). Local-only: no destination link.
//
// A batch is NEWS%04d.NEW while written and becomes NEWS%04d.BAG when it is
// closed: at the first article after it passed VORN_UUCP_BATCH bytes and at
// the end of every run. Articles collect in memory and go to the file when
// VORN_UUCP_BUFFER bytes are waiting, and at every restart point.
//
// Crash safety: the restart point (STEM.upto) is written only after the
// batch is on disk up to the articles it covers, and its second line names
// the open batch and its length then ("NEWS0007.NEW 123456"). A batch is
// closed only after such a restart point. At start the named batch is cut
// back to that length, and every .NEW of DIR is cut back to its last whole
// record and becomes a .BAG, so a killed run run again neither loses nor
// repeats an article. Single-threaded; one batch per process.
#pragma once

#include <string>
#include <string_view>

struct string_object;

inline constexpr long VORN_UUCP_BATCH = 2000000;   // bytes after which a batch closes
inline constexpr long VORN_UUCP_BUFFER = 200000;   // bytes kept before a write

// At start: the batch of a killed run is cut back to its restart point;
// every .NEW left in DIR is finished.
void vorn_uucp_start();
// Appends the article (as received, dot-stuffed, CR LF) to the batch.
void vorn_uucp_article(const string_object* article);
// Appends one rnews record of the given size; text holds the article's
// lines with their line ends. Closes a batch past VORN_UUCP_BATCH first and
// opens one when none is open (an unopenable batch ends the program).
void vorn_uucp_write(std::string_view text, long size);
// The next batch number of DIR (count.dat advanced).
int vorn_uucp_number();
// Writes the waiting articles to the batch and to disk. A failed write cuts
// the batch back to what was on disk and ends the program.
void vorn_uucp_flush();
// The open batch as the restart point names it: "NEWS%04d.NEW LENGTH", or
// "" when none is open.
std::string vorn_uucp_mark();
// Flushes, writes the restart point and turns the batch into a .BAG.
void vorn_uucp_close();
