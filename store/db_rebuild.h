// Index rebuild and re-adding articles.
#pragma once

// 1 while a rebuild re-stores articles with new numbers (renumber setting).
int rebuild_renumber_on();
// 1 while a rebuild gives the articles new gids (regid setting).
int rebuild_regid_on();
