// News-to-mail gateway.
#pragma once

void tomail_init();
// Once a second: rebuilds the rules when tomail.conf changed.
void tomail_check();
// The gateway's rules and counts, written to the channel.
void show_tomail(int ch);
