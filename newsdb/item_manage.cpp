#include "newsdb/item_manage.h"

#include "lib/config.h"
#include "lib/lib_time.h"
#include "lib/str.h"
#include "newsdb/group_access.h"

namespace {

constexpr long PLACEHOLDER_AGE = 60L * 24 * 3600;  // the Date lies this far back

void add_header(string_object* head, const char* name, const char* value) {
  str_append(head, name);
  str_append(head, value);
  str_append(head, "\r\n");
}

}  // namespace

void item_placeholder(string_object* head, int g) {
  str_set(head, "");
  add_header(head, "From: ", config_str(cfg::FROM));
  const char* subject = config_str(cfg::NOCACHED_SUBJECT);
  add_header(head, "Subject: ", *subject ? subject : "Group download in progress...");
  add_header(head, "Date: ", date_text_at(-PLACEHOLDER_AGE));
  const char* path = config_str(cfg::PLACEHOLDER_PATH);
  if (*path) add_header(head, "Path: ", path);
  add_header(head, "Expires: ", date_text());
  const char* id = config_str(cfg::PLACEHOLDER_ID);
  if (*id) add_header(head, "Message-ID: ", id);
  str_append(head, "Distribution: local\r\nFollowup-To: local.news\r\n");
  if (g >= 0) add_header(head, "Newsgroups: ", group_name(g));
}
