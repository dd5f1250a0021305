// The launcher link: relayed connections and the launcher's hello.
#pragma once

int jorsil_hello(int ch, const char* line);
int chan_realip(int ch, const char* line);
int chan_realip2(int ch, const char* line);
