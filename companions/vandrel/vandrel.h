// vandrel: empties a spool directory into a news server.
//
// Every article file (*.itm, one line per line, already dot-stuffed by its
// writer) is posted with POST; when a pass finds none, every rnews batch
// (*.bag or *.BAG: records of a "#! rnews N" line and N bytes of article,
// each line counted as its length + 1) is offered article by article with
// IHAVE. It runs resident, a pass every ten seconds, or once with -once.
//
// Files in DIR:
// - NAME.itm -> NAME.tmp while it is posted -> deleted once the server took
//   it. A NAME.tmp stays behind when the server refused the article, or
//   when the connection broke after the article was sent (its fate is not
//   known). When the server would not take a post at all, or the
//   connection broke before the article went out, the file returns to
//   NAME.itm for the next pass, and the pass ends.
// - NAME.bag is deleted once offered whole; it stays for the next pass
//   (offered again from its start) after a 436 or a broken connection; a
//   bad record sets it aside as NAME.failed.
// - HOST.log: the log, HOST with '.', '+', '-' and ':' turned into '_'; one
//   line per message, "DD HH:MM:SS text", the file opened and closed per
//   line. Error and warning lines also go to standard output; info lines
//   are only logged; debug lines are dropped.
//
// It links the base library (socket layer, directory listing, string
// objects) and the client programs' server hooks. Without -to it posts to
// the server of the torva.conf in the current directory, where its master
// listens (lib/server_addr.h); without that file to 127.0.0.1, port 119,
// and it reads no other configuration. Single-threaded.
#pragma once

#include <string>

#include "lib/cmdline.h"

struct string_object;

// The server when the command line names none.
inline constexpr const char* VANDREL_DEFAULT_HOST = "127.0.0.1";
inline constexpr int VANDREL_SLEEPS = 10;           // 1-second sleeps between passes
inline constexpr int VANDREL_REPLY_MAX = 500;       // bytes of one server reply
inline constexpr int VANDREL_WRITE_STEPS = 10000;   // flush steps per article

struct vandrel_settings {
  std::string dir;                          // -dir: the spool directory
  std::string host = VANDREL_DEFAULT_HOST;  // host or host:port (119)
  bool host_given = false;                  // -to named it
  bool once = false;
};

// -to HOST, -dir DIR (which must be given: the files of the directory are
// posted and deleted) and -once, matched exactly. The scan's verdict: help,
// or the fault of a line that is refused.
cmdline vandrel_args(int argc, char** argv, vandrel_settings* s);

// Without -to, the server of ./torva.conf when there is one (a refused file
// ends the program with status 2, its reasons on standard error); every
// setting answers its default otherwise.
void vandrel_server(vandrel_settings* s);

// DIR/HOST.log with '.', '+', '-' and ':' of HOST turned into '_'.
std::string vandrel_log_name(const vandrel_settings& s);

// Routes the library's message functions to the log file (null: back to the
// library's own files).
void vandrel_log_open(const char* log_name);

// One pass's working state.
struct vandrel_pass_state {
  const vandrel_settings* settings;
  int chan = -1;                       // the server connection, -1 when none
  string_object* article = nullptr;    // the article being built, CR LF lines
  std::string message_id;              // batch mode: the current article's id
  long expected = 0;                   // batch mode: bytes still to come
  bool try_later = false;              // the server said 436: keep the batch
  bool broken = false;                 // the connection failed: end the pass
};

// Outcome of one POST.
enum class vandrel_post_result {
  posted,    // 240
  refused,   // the server refused the article itself
  not_sent,  // the server would not take a post, or the link broke first
  unknown,   // the link broke after the article was sent
};

// One pass over DIR; the number of files handled.
int vandrel_pass(const vandrel_settings& s);
// Posts DIR/name (an .itm file).
void vandrel_post_item(vandrel_pass_state* st, const char* name);
// Sends the article with POST.
vandrel_post_result vandrel_post(vandrel_pass_state* st);
// Offers the records of the batch DIR/name.
void vandrel_batch(vandrel_pass_state* st, const char* name);
// Offers the current batch article with IHAVE.
void vandrel_ihave(vandrel_pass_state* st);

// The program: 0 after -once or --help, 2 after a refused command line; a
// resident run never ends.
int vandrel_main(int argc, char** argv);
