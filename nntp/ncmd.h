// NNTP command dispatcher: every line a channel sends in state C_CMD.
//
// ncmd_dispatch takes the first word (any case), applies the 512-character
// line limit and the authentication gate, writes the command logs (the
// password words only as "word XXXXX"), times the command and calls its
// handler from the command set. Handlers answer on the channel themselves
// and parse their own arguments from the whole line.
//
// The words the server's own processes exchange (xactive, xhlookup,
// xhresult, xtpost, xjorsil, xttakethis) and flushsite run only on a trusted
// link (chan_is_trusted): a reader gets the permission refusal.
// Single-threaded; no allocation per command.
#pragma once

// A command handler: the channel and the line without its line end.
typedef int (*ncmd_handler)(int ch, const char* line);

int ncmd_dispatch(int ch, char* line);
// "480 Permission denied", from the sixth refusal on "502 Permission denied".
int ncmd_denied(int ch);
void ncmd_denied_reset(int ch);
// "502 Limit exceeded %s", then the channel is closed.
void ncmd_limit_refused(int ch, const char* text);
// The answer to a word the server has no handler for.
int ncmd_unknown(int ch, const char* word);

// ---- Small handlers ------------------------------------------------------------

int ncmd_quit(int ch, const char* line);
int ncmd_slave(int ch, const char* line);
int ncmd_mode(int ch, const char* line);
int ncmd_date(int ch, const char* line);
int ncmd_help(int ch, const char* line);
int ncmd_xpath(int ch, const char* line);
int ncmd_fpassword(int ch, const char* line);
int ncmd_flushsite(int ch, const char* line);

// ---- Handlers of the command set built in their own units ------------------------

int ncmd_xreplic(int ch, const char* line);
int ncmd_newnews(int ch, const char* line);
int ncmd_group(int ch, const char* line);
int ncmd_check(int ch, const char* line);
int ncmd_list(int ch, const char* line);
int ncmd_xtsearch(int ch, const char* line);
int ncmd_xtfind(int ch, const char* line);
int ncmd_tlist(int ch, const char* line);
int ncmd_xtomail(int ch, const char* line);
int ncmd_xtistorva(int ch, const char* line);
int ncmd_listgroup(int ch, const char* line);
int ncmd_xhdr(int ch, const char* line);
int ncmd_article(int ch, const char* line);
int ncmd_xtarticle(int ch, const char* line);
int ncmd_body(int ch, const char* line);
int ncmd_head(int ch, const char* line);
int ncmd_ihave(int ch, const char* line);
int ncmd_last(int ch, const char* line);
int ncmd_newgroups(int ch, const char* line);
int ncmd_next(int ch, const char* line);
int ncmd_post(int ch, const char* line);
int ncmd_stat(int ch, const char* line);
int ncmd_takethis(int ch, const char* line);
int ncmd_xttakethis(int ch, const char* line);
int ncmd_xover(int ch, const char* line);
int ncmd_xpat(int ch, const char* line);
int ncmd_xgtitle(int ch, const char* line);

// Record handlers of the article-receiving states C_POST and C_IHAVE.
int ncmd_post_data(int ch, char* record, int length);
int ncmd_article_data(int ch, char* record, int length);
