/*
 * Brings the server's groups in line with a list of names and descriptions in an article body. The
 * lines are first read and filtered while the article is locked, and the tree pattern of
 * hierarchies grows on the way. Missing groups are then created, each listed group is marked by
 * its number, and a last sweep removes the unmarked groups that match both tree and mask. The
 * run's report goes through the shared report pointer, which is set only during a run.
 */
#include "control/checkgroups.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "control/control.h"
#include "lib/config.h"
#include "lib/lib_mail.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "lib/text_lines.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/match_list.h"

namespace {

// A longer line is cut here and its rest is dropped, not read as a line of its own.
constexpr size_t LINE_MAX_LEN = 300;
constexpr int DUD_LINES_MAX = 30;
constexpr size_t NAME_MIN = 2;
constexpr size_t TREE_MAX = 200;

// check.log of the run in hand, null when it could not be opened.
FILE* report = nullptr;

// A line of the run's report: in check.log too.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
  char text[1000];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  imsg("%s", text);
  if (report) std::fputs(text, report);
}

std::string lower(std::string text) {
  for (char& c : text) c = char(lib_tolower(static_cast<unsigned char>(c)));
  return text;
}

// "comp.lang.c" gives "comp"; a name without a full stop comes back whole, as substr takes npos
// for the rest of the text.
std::string first_component(const std::string& name) { return name.substr(0, name.find('.')); }

bool has_moderated(const std::string& description) {
  return description.find("Moderated") != std::string::npos ||
         description.find("moderated") != std::string::npos;
}

}  // namespace

int checkgroups_apply(string_object* article) {
  std::string check_path = log_path("check.log");
  report = std::fopen(check_path.c_str(), "w");
  std::string example;
  std::string tree;
  imsg("checkgroups processing\n");
  // One flag for each group number, set for the groups the list names. The sweep removes what
  // stays 0, so a group created below has to be marked too.
  std::vector<char> marked(size_t(group_count()), 0);
  int added = 0, deleted = 0;
  std::string mask = control_checkgroups_mask();
  if (mask.empty()) mask = "*";

  str_lock(article);
  std::string_view text = str_view(article);
  size_t list = text.find("\r\n\r\n");
  size_t skip = 4;
  if (list == std::string_view::npos) {
    list = text.find("\n\n");
    skip = 2;
  }
  // Without a body the tree stays empty, so the sweep below removes nothing.
  if (list == std::string_view::npos) {
    str_unlock(article);
    emsg("No body in checkgroups message, Add a dummy header and blank line\n");
  } else {
    list += skip;
    debugmsg("control: Upto %d\n", int(list));
    size_t pos = list;
    std::string_view raw;
    const int lines_max = group_max();
    int duds = 0;
    std::vector<std::pair<std::string, std::string>> listed;
    for (int number = 1; number <= lines_max && text_line_next(text, &pos, &raw); number++) {
      if (duds > DUD_LINES_MAX) {
        note("Found more than %d dud lines in checkgroups, assuming we are at the end of the "
             "message, line %d\n",
             DUD_LINES_MAX, number);
        break;
      }
      std::string line(raw.substr(0, LINE_MAX_LEN));
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
      if (line.size() < 2) {
        note("Found blank line %d, continuing\n", number);
        continue;
      }
      size_t end = line.find('\t');
      if (end == std::string::npos) {
        imsg("Faulty line, no tab (%s) trying space\n", line.c_str());
        end = line.find(' ');
      }
      if (end == std::string::npos) {
        imsg("No space found either\n");
        note("Line with no tab or space after group name (%s)\n", line.c_str());
        // Taken before the text is appended, so it points at the added TAB: for "misc.test" end is
        // 9, the name is the first 9 characters and the description is "No Description".
        end = line.size();
        line += "\tNo Description";
      }
      std::string name = line.substr(0, end);
      size_t at = line.find_first_not_of(" \t", end);
      std::string description = at == std::string::npos ? "" : line.substr(at);
      if (description.empty()) {
        imsg("No group description (%s)n", line.c_str());
        if (report) std::fprintf(report, "No group description (%s)\n", line.c_str());
        description = "No Description";
      }
      // The part before the TAB may still hold blanks: "misc.test Tests" is cut back to
      // "misc.test".
      name = lower(name.substr(0, name.find(' ')));
      if (name.size() < NAME_MIN || name.size() > size_t(GROUP_NAME_CHECKGROUPS_MAX)) {
        duds++;
        continue;
      }
      if (const char* why = group_create_refusal(name.c_str())) {
        note("Refusing group name (%s), %s\n", name.c_str(), why);
        duds++;
        continue;
      }
      // The first name must contain a full stop, since its first component becomes the tree and so
      // decides which groups may be removed.
      if (example.empty()) {
        if (name.find('.') == std::string::npos) {
          note("No full stop in group name, probably faulty line (%s)\n", name.c_str());
          duds++;
          continue;
        }
        example = name;
      }
      if (tree.empty()) {
        tree = first_component(example) + ".*";
        note("control: Check groups for {%s} \n", tree.c_str());
      }
      if (!match_list(tree.c_str(), name.c_str())) {
        if (name.find('.') == std::string::npos || name.size() < 3) {
          note("Not part of tree (%s) (%s)\n", tree.c_str(), name.c_str());
          duds++;
          continue;
        }
        // The name is not created, but it is not removed either: its hierarchy stays out of the
        // tree, so the sweep leaves it alone.
        if (tree.size() > TREE_MAX) continue;
        tree += "," + first_component(name) + ".*";
      }
      // Not counted as a dud. The tree may already have grown by this name, but the sweep tests
      // the mask as well.
      if (!match_list(mask.c_str(), name.c_str())) {
        note("Not part of mask in control.conf (%s) (%s)\n", mask.c_str(), name.c_str());
        continue;
      }
      listed.emplace_back(std::move(name), std::move(description));
    }
    // The groups change only once the text is read: the article stays put.
    str_unlock(article);
    for (auto& [name, description] : listed) {
      int g = group_find(name.c_str());
      debugmsg("control: Trim check {%s} %d\n", name.c_str(), g);
      if (g >= 0 && size_t(g) < marked.size()) marked[size_t(g)] = 1;
      // A live group stays as it is, even if the list gives another description or status; a
      // deleted one goes on to group_create.
      if (g >= 0 && !isdeleted(g)) continue;
      const char* status = has_moderated(description) ? "m" : "y";
      int made = group_create(name.c_str(), "checkgroups", status, description.c_str());
      if (made < 0) {
        note("Could not create %s\n", name.c_str());
        continue;
      }
      // Counted and reported only once it is really there.
      added++;
      note("Newgroup %s %s\n", name.c_str(), status);
      // A new group can get a number beyond the flags sized at the start.
      if (size_t(made) >= marked.size()) marked.resize(size_t(made) + 1, 0);
      marked[size_t(made)] = 1;
    }
  }
  if (tree.empty() && !example.empty()) {
    tree = first_component(example) + ".*";
    note("control: Check groups for {%s} \n", tree.c_str());
  }
  if (!tree.empty()) {
    marked.resize(size_t(group_count()), 0);
    for (int g = 0; g < group_count(); g++) {
      if (marked[size_t(g)] || group_gone(g)) continue;
      std::string name = group_name_lc(g);
      if (!match_list(tree.c_str(), name.c_str()) || !match_list(mask.c_str(), name.c_str())) {
        debugmsg("control: Leaving group %s as it doesn't match {%s} \n", name.c_str(),
                 tree.c_str());
        continue;
      }
      // A group already deleted but not gone passes through the same calls again, without being
      // counted.
      if (!isdeleted(g)) {
        wmsg("rmgroup %s\n", name.c_str());
        if (report) std::fprintf(report, "rmgroup %s\n", name.c_str());
        deleted++;
      }
      setlife(g, 0);
      setcached(g, 0);
      rmgroup(g);
    }
  }
  note("checkgroups completed, %d groups deleted, %d groups added \n", deleted, added);
  // Closed before the mail, so that buffered lines are in the file lib_mail is given.
  if (report) std::fclose(report);
  report = nullptr;
  if (config_bool(cfg::CHECKGROUPS_EMAIL))
    lib_mail(config_str(cfg::MANAGER), "Checkgroups Log", check_path.c_str());
  return 1;
}
