// News-to-mail gateway.
#pragma once

void tomail_init();
