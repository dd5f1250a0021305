// Usage statistics of channels.
#pragma once

// Hands a closing channel's usage counters to the usage table.
void usage_add(int ch);
