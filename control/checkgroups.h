// Applying a checkgroups list: the groups of a hierarchy as its maintainer
// lists them, one "name<TAB>description" line each, after the first empty
// line of the text (a control message, or the manager's file behind a dummy
// header).
//
// The hierarchy ("tree") is taken from the first valid name, "top.*"; a
// listed name of another hierarchy adds its own "top.*" while the pattern
// stays within 200 characters. Only names that also match the checkgroups
// mask (the group list of the control.conf rule that matched, "*" for the
// manager) are considered. Listed groups that are missing or deleted are
// created (a name no new group may take, group_create_refusal, is a faulty
// line with its reason in check.log; only groups really made are counted);
// groups of the tree and mask that the list does not name are removed. More than 30 faulty lines end the reading (the rest of the text
// is taken for something else). The report goes to LOGDIR check.log, written
// anew each run, and with CHECKGROUPS_EMAIL to MANAGER ("Checkgroups Log").
// Single-threaded.
#pragma once

struct string_object;

// Applies the list in the article under control_checkgroups_mask(). 1.
int checkgroups_apply(string_object* article);
