// Mail to news by POP3.
#pragma once

void getmail_init();
