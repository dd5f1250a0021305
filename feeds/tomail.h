// News-to-mail gateway.
#pragma once

void tomail_init();
// Once a second: rebuilds the rules when tomail.conf changed.
void tomail_check();
