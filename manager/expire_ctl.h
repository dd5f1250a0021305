// Expire process control: the requests that start an expire or one of its
// special modes, the choice between an expire in this process (the upstream
// client's F_EXPIRE) and the separate expire process (torva -expire, with
// SPAWN_EXPIRE and piles), that process's loop, and the master's table of
// the commands it leaves in tellmast.dat.
//
// The expire process is this program started with -expire and the
// configuration (no shell). It ends with the master that started it, only
// one runs on a work area, and the master reaps it: one that ends without
// "expire_done" is logged, its mark cleared and a held index released, so
// it cannot wedge the master. A hold of the index lives only as long as the
// expire process that asked for it. Single-threaded.
#pragma once

// 1 while an in-process expire runs or an expire process is marked running.
int expire_running();
// 1 while an expire process is marked running.
int expire_spawned();
// 1 when SPAWN_EXPIRE is true and expire.conf has pile rules (logged when
// not): the expire process runs only the pile pass.
int spawn_expire_ok();
// Stops a started expire process (SIGTERM, then SIGKILL after about 30 s)
// and reaps it; a hold of the index it asked for ends with it (what waited
// in idx.bf goes to the index). 1.
int expire_kill();
// A writer's start, before it opens anything: an expire process whose
// master was killed ends after its step; waits up to a minute for it. 1
// when none runs, 0 when one still holds expire.lock.
int expire_wait_gone();
void expire_set_pid(int pid);
// Master, each second while an expire process is marked: reaps one that
// ended without telling the master.
void expire_child_check();
// The expire process's main loop: 1 when the expire ran, 0 when refused.
// Started by hand (no master), it refuses while a server writes the spool.
int expirer_run();
// 1 in an expire process a master started (it answers tellmast.dat).
int expirer_has_master();
// Requests a normal expire (in-process, or the expire process where piles
// allow it): 1 accepted, 0 refused.
int expire_spawn();
// An expire that deletes every article of the groups matching the pattern.
int expire_groups_start(const char* pattern);
// The command the expire process left in tellmast.dat, run through the
// master's command table.
void master_command(const char* text);
// Requests of the special expire modes: 1 accepted, 0 refused (an expire
// runs already).
int expire_request_rebuild();
int expire_request_refeed(int feed);
int expire_request_reindex();
int expire_request_resort();
int expire_request_xover();
int expire_request_upgrade();
// Forgets the expire process mark and id (tests).
void expire_ctl_reset();
