// Virtual domains: one server answering under several host names.
//
// domain.conf (CONFIG directory) ties a local address of this machine to a
// host name and an organization:
//
//   domain news.a.example      starts a domain (the previous one is stored)
//   ip 10.0.0.1                the local address clients connect to
//   org Some Organization      the rest of the line ("organization" too)
//
// Lines of up to 599 characters; a first word beginning with "#" makes a
// comment; other keys are ignored. Entries are kept with the last stored
// first, so of two entries with one address the later in the file wins.
//
// While the select loop serves a channel, domain_select makes that
// channel's domain the current one and domain_config answers MYNAME and ORG
// from it; between channels and during the background pass there is no
// current domain, so work not done for a client carries the configured
// names. Single-threaded; the entries are owned here (kind CHAN strings).
#pragma once

#include "lib/config.h"

struct domain_entry;

// Frees the entries, clears every channel's domain and the current one and
// reads domain.conf; 1. A line no domain can use (an unknown word, a domain
// without its name, an ip that is no address) is a warning naming the file
// and line (conf_warning).
int domain_load();
// Makes the channel's domain current, matching its local address at the
// first call; a negative channel (or no match) leaves none current; 1.
int domain_select(int ch);
// MYNAME and ORG of the current domain, else the configuration's value.
const char* domain_config(cfg key);
void domain_free();
