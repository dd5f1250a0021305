// Start-up and shutdown of a server process, its role, its log level.
//
// server_main reads the switches (-s N slave, -pN pre-opened socket, -test,
// -expire, -rebuild_index: one at most, and the configuration file; -h and
// --help print the usage; any other line is refused with the usage and exit
// status 2, as is a -p descriptor that is not a listening socket, before
// anything is opened), brings every part of the server up in a fixed order and then runs the expire work (expire process) or the
// select loop until the process ends. torva_exit is the one orderly end:
// it saves the groups, flushes items, feeds and history, closes the index
// (a clean close removes dbi.chk), writes the overview cache, logs "Exit
// completed" and ends the process with exit code 1. SIGINT and SIGTERM ask
// the loop to stop, which then runs torva_exit. Single-threaded.
//
// The writer takes its locks (work area, spool areas, history) right after
// reading the configuration, before it logs, binds or writes anything; a
// second server on the same directories ends there with the reason on
// standard error. A start that stops before the groups, the history and the
// store are loaded and checked (a port taken, damaged files) ends through
// torva_exit without any of the shutdown's writes, the reason on standard
// error and in the log.
#pragma once

int server_main(int argc, char** argv);
// n = 0 also makes this process the master of slaves.
void set_slave_number(int n);
int is_writer();
void exit_handler();
void exit_flush();
void signals_init();
void crash_signal(int signal_number);
// 1 once a stop was asked for (SIGINT, SIGTERM).
int torva_stop_requested();
// The select loop of the process, ending with torva_exit when a stop was
// asked for; what the process owes its clients leaves first.
void torva_run_loop();
// A manager word on channel ch ends this process (exit) or the whole group
// (shutdown, through slave_shutdown) once its answer has left: when the
// client's quit closed the channel, or after a few seconds.
void torva_stop_after_answer(int ch, bool group);
// A channel closed (chan_closed): a stop waiting for its answer goes on.
void torva_chan_closed(int ch);
// Role flags as the tests set them: the slave number and the master switch.
void torva_roles_reset();
void torva_note_slave_connected();
