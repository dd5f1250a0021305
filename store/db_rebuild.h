// Index rebuild and re-adding articles.
#pragma once

// 1 while a rebuild re-stores articles with new numbers (renumber setting).
int rebuild_renumber_on();
// 1 while a rebuild gives the articles new gids (regid setting).
int rebuild_regid_on();
// History fix for one bucket at once. 1.
int rebuild_ahist(int fid);
// Settings of the next index rebuild.
void rebuild_set_control();
void rebuild_set_index(int on);
void rebuild_set_fast(int on);
void rebuild_set_remove_lost(int on);
void rebuild_set_renumber(int on);
void rebuild_set_regid(int on);
// The article-file import hands each article to the acceptance pipeline (on)
// or re-adds it to the store as it is (off).
void db_import_via_store(int on);
