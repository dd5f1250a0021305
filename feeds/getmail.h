// Mail to news by POP3.
#pragma once

void getmail_init();
// Once a second: closes a silent POP3 link, reloads a changed getmail.conf.
void getmail_check();
// Starts a round over the rules (at most once a minute).
void getmail_run();
