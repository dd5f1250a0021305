// Group lists from upstream: generation (new groups, status changes and
// site 0's cached groups with new articles), matching (the local group set
// follows a site's list or a list file) and descriptions. The list string
// belongs to the upstream client; generation and matching free it, the
// descriptions empty it. Single-threaded.
#include "upstream/suck_generate.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "manager/manager.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/group_maint.h"
#include "store/match_list.h"
#include "upstream/suck.h"

namespace {

constexpr int GEN_SLICE = 400;      // list lines per generation call
constexpr int FLAGS_MAX_LEN = 199;  // a list line's flags
constexpr int FILE_LINE_MAX = 590;  // a matchfile line
constexpr int PATTERN_MAX = 590;    // the site's groups pattern in matching

// Names a fetched list never brings in, noted for one log line per list.
struct left_out_names {
  std::string names;  // the first few, blank-separated
  int count = 0;
};

// Generation's place in the list.
struct generate_state {
  long position = 0;  // offset of the next line
  long total = 0;     // the list's length at the start
  left_out_names left_out;
};
generate_state gen;

// The control groups this server files control messages in, and the junk
// group of other servers: kept for local use, never taken from an
// upstream's list (INN lists its own control.* and junk as groups).
bool kept_locally(std::string_view name) {
  return name == "control" || name.rfind("control.", 0) == 0 || name == "junk";
}

void note_left_out(left_out_names& left, const std::string& name) {
  if (left.count++ < 20) left.names += (left.names.empty() ? "" : " ") + name;
}

void log_left_out(left_out_names& left) {
  if (left.count > 0)
    imsg("suck: Left %d groups kept for local use out of the list: %s%s\n", left.count,
         left.names.c_str(), left.count > 20 ? " ..." : "");
  left = left_out_names{};
}

// The four words of a list line.
struct list_line {
  std::string name, high, low, flags;
  int words = 0;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

list_line split_line(std::string_view text) {
  list_line out;
  std::string* fields[4] = {&out.name, &out.high, &out.low, &out.flags};
  const size_t limits[4] = {GROUP_NAME_LISTED_MAX, 20, 20, FLAGS_MAX_LEN};
  size_t i = 0;
  while (out.words < 4) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size()) break;
    size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    *fields[out.words] = std::string(text.substr(start, std::min(i - start, limits[out.words])));
    out.words++;
  }
  return out;
}

// Status flags of a matching line: anything but "y" or "m" counts as "y".
const char* match_flags(const std::string& flags) {
  return flags == "m" ? "m" : "y";
}

// A site's groups pattern for the list's lines: "*" when none.
std::string site_pattern(int site) {
  const char* groups = suck_site_groups(site);
  std::string out = groups && *groups ? groups : "*";
  if (out.size() > PATTERN_MAX) out.resize(PATTERN_MAX);
  return out;
}

// A group created from a list line: its range starts at the upstream's low
// mark, shifted so that no article number below 3 is ever used locally.
void gen_new_range(int g, int low, int site) {
  int first, last;
  if (config_bool(cfg::REPLICATE)) {
    first = low;
    last = low - 1;
  } else {
    int s = low > 99999999 ? 10 : low;
    first = s;
    last = s - 1;
    if (s < 3) {
      first = s + 2;
      last = s + 1;
    }
  }
  setstart(g, first);
  setend(g, last);
  setrange(g, 0);
  for (int col = 0; col < 4; ++col) setfeedend(g, col, 0);
  setfeedend(g, site, low - 1);
}

// Site 0's cached group: queue it when the upstream has articles past its
// upto mark.
void gen_cached(int g, const std::string& name, int high, int low) {
  int u = feedend(g, 0);
  const char* percent = config_str(cfg::SUCK_PERCENT);
  if (*percent) {
    double x = 100.0 - std::strtod(percent, nullptr);
    if (x < 100.0) {
      int shown = high - low + 1;
      int cut = int(high - double(shown) * x / 100.0);
      imsg("suck_percent, only sucking up to %d of %d (%d items in group)\n", cut, high, shown);
      high = cut;
    }
  }
  debugmsg("suck: Group is cached %d {%s} start %d, end %d, fend %d\n", g, name.c_str(),
           getstart(g), getend(g), u);
  if (high < u) {
    imsg("Adjusting gen upto for {%s} from %d to %d \n", name.c_str(), u, high);
    u = high;
    setcatchup(g, 0, high);
    setfeedend(g, suck_list_site(), u);
  } else if (u < high) {
    debugmsg("suck: and new items exist %d \n", high - u + 1);
    std::string pattern = site_pattern(0);
    if (site_group_file_match(0, name.c_str()) &&
        (pattern == "*" || match_list(pattern.c_str(), name.c_str()))) {
      suck_queue(name.c_str(), SUCK_UPDATE);
      setcatchup(g, 0, high);
    }
  }
}

// Removes the known groups that the list or file did not name and that
// match the pattern; "control" and "control.cancel" always stay, and after
// a fetched list every group kept for local use.
int remove_unseen(const std::vector<char>& seen, const char* pattern, bool warn, bool fetched) {
  int deleted = 0;
  int count = group_count();
  for (int g = 0; g < count; ++g) {
    if ((g < int(seen.size()) && seen[size_t(g)]) || isdeleted(g)) continue;
    const char* name = group_name(g);
    if (!std::strcmp(name, "control") || !std::strcmp(name, "control.cancel")) continue;
    if (fetched && kept_locally(name)) continue;
    if (!match_list(pattern, group_name_lc(g))) {
      debugmsg("suck: Leaving group %s as it doesn't match suck groups\n", name);
      continue;
    }
    if (warn)
      wmsg("rmgroup %s\n", name);
    else
      imsg("rmgroup %s \n", name);
    setlife(g, 0);
    setcached(g, 0);
    rmgroup(g);
    deleted++;
  }
  return deleted;
}

// The next line of text from pos (without its line end); false at the end
// of the complete lines.
bool next_line(std::string_view text, long& pos, std::string_view& line) {
  if (pos >= long(text.size())) return false;
  size_t end = text.find('\n', size_t(pos));
  if (end == std::string_view::npos) return false;
  size_t stop = end;
  if (stop > size_t(pos) && text[stop - 1] == '\r') --stop;
  line = text.substr(size_t(pos), stop - size_t(pos));
  pos = long(end + 1);
  return true;
}

}  // namespace

void suck_gen_line(const char* text) {
  list_line l = split_line(text ? text : "");
  if (l.words < 4) return;
  debugmsg("group: Gen Line {%s} \n", text);
  if (kept_locally(l.name)) {
    note_left_out(gen.left_out, l.name);
    return;
  }
  // A negative or garbled number would make a group whose range a restart
  // takes for articles.
  int high = 0, low = 0;
  if (!lib_whole_number(l.high.c_str(), &high) || !lib_whole_number(l.low.c_str(), &low)) {
    emsg("suck: Refusing list line with a bad article number {%s}\n", text);
    return;
  }
  const char* name = l.name.c_str();
  int site = suck_list_site();
  int getactive = suck_getactive_mode();
  int g = group_find(name);
  if (g >= 0) {
    if (isdeleted(g)) {
      if (config_bool(cfg::GETGROUPS_UNDELETE)) setmod(g, l.flags.c_str());
    } else if (!config_bool(cfg::ACTIVE_STATIC)) {
      setmod(g, l.flags.c_str());
    }
  } else {
    debugmsg("group: Gen Line NEW GROUP {%s} \n", name);
    if (!*name || !group_me_match(name)) return;
    if (!getactive) {
      std::string pattern = site_pattern(site);
      if (pattern != "*" && !match_list(pattern.c_str(), name)) return;
      if (config_bool(cfg::ACTIVE_STATIC)) return;
    }
    imsg("suck: Adding new group {%s} \n", name);
    g = group_create(name, "slave", l.flags.c_str(), "");
    if (g < 0) return;
    gen_new_range(g, low, site);
  }
  if (site == 0 && !getactive && iscached(g) && !isdeleted(g)) gen_cached(g, l.name, high, low);
}

void suck_generate_start() {
  string_object* list = suck_list();
  gen.position = 0;
  gen.total = list ? str_len(list) : 0;
  suck_generate_progress(0, int(gen.total));
}

void suck_generate() {
  string_object* list = suck_list();
  std::string_view text = list ? str_view(list) : std::string_view();
  std::string_view line;
  int done = 0;
  while (done < GEN_SLICE && next_line(text, gen.position, line)) {
    suck_gen_line(std::string(line).c_str());
    done++;
  }
  suck_generate_progress(int(gen.position), int(gen.total));
  long probe = gen.position;
  if (done == GEN_SLICE && next_line(text, probe, line)) {
    // More to do: the next slice comes in the next pass, without the idle wait.
    setsleep(0);
    return;
  }
  suck_set_idle();
  log_left_out(gen.left_out);
  gen = generate_state{};
  suck_generate_progress(0, 0);
  suck_list_free();
  group_save();
  setsleep(1);
}

void matchsite_step() {
  suck_matchsite mode = suck_matchsite_mode();
  std::string pattern = site_pattern(mode.site);
  if (mode.groups && *mode.groups) pattern = mode.groups;
  std::string host = mode.host ? mode.host : "";
  std::string groups = mode.groups ? mode.groups : "";
  imsg("matchsite processing %s %s\n", host.c_str(), groups.c_str());
  std::vector<char> seen(size_t(group_count()) + 10, 0);

  int added = 0, undeleted = 0, lines = 0;
  string_object* list = suck_list();
  std::string_view text = list ? str_view(list) : std::string_view();
  std::string_view view;
  long pos = 0;
  left_out_names left_out;
  while (next_line(text, pos, view)) {
    list_line l = split_line(view);
    if (l.name.empty() || !group_me_match(l.name.c_str())) continue;
    if (kept_locally(l.name)) {
      note_left_out(left_out, l.name);
      continue;
    }
    lines++;
    std::string lower = l.name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    bool wanted = match_list(pattern.c_str(), lower.c_str());
    int g = group_find(l.name.c_str());
    if (g >= 0) {
      if (size_t(g) >= seen.size()) seen.resize(size_t(g) + 10, 0);
      seen[size_t(g)] = 1;
      if (wanted) {
        if (isdeleted(g)) undeleted++;
        undelete(g);
        setmod(g, match_flags(l.flags));
      }
    } else if (wanted) {
      g = group_create(l.name.c_str(), "matchgroups", match_flags(l.flags), "");
      if (g >= 0) {
        added++;
        if (size_t(g) >= seen.size()) seen.resize(size_t(g) + 10, 0);
        seen[size_t(g)] = 1;
      }
    }
  }
  suck_set_idle();
  suck_list_free();
  log_left_out(left_out);

  int deleted = 0;
  // A list without a single group is a failed answer, not an empty upstream.
  if (lines == 0)
    emsg("matchgroups: the list held no groups, no group removed\n");
  else
    deleted = remove_unseen(seen, pattern.c_str(), false, true);
  imsg("matchgroups completed, deleted %d, added %d, undeleted %d, %s %s\n", deleted, added,
       undeleted, host.c_str(), groups.c_str());
  suck_matchsite_clear();
  group_save();
}

int matchfile(int ch, const char* file) {
  if (!file || !*file) {
    emsg("No file specified for matchgroups\n");
    return 0;
  }
  // Only files of the configuration directory: the name comes from a
  // manager line.
  if (!lib_plain_name(file)) {
    emsg("matchgroups: refusing file name {%s}\n", file);
    manager_refusef(ch, "Invalid file name (%s)\r\n", file);
    return 0;
  }
  imsg("matchgroups processing\n");
  std::string path = config_path(file);
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    manager_refusef(ch, "Cannot find (%s)\r\n", path.c_str());
    return 0;
  }
  std::vector<char> seen(size_t(group_count()) + 10, 0);
  int added = 0, lines = 0;
  std::string line;
  for (int c;;) {
    line.clear();
    while ((c = std::fgetc(f)) != EOF && c != '\n') line += char(c);
    if (line.empty() && c == EOF) break;
    if (line.size() > FILE_LINE_MAX) line.resize(FILE_LINE_MAX);
    list_line l = split_line(line);
    if (l.words == 0 || !group_me_match(l.name.c_str())) continue;
    lines++;
    const char* flags = l.words == 4 ? match_flags(l.flags) : nullptr;
    int g = group_find(l.name.c_str());
    if (g >= 0) {
      undelete(g);
      if (flags) setmod(g, flags);
    } else {
      g = group_create(l.name.c_str(), "matchgroups", flags ? flags : "y", "");
      if (g < 0) continue;
      added++;
    }
    if (size_t(g) >= seen.size()) seen.resize(size_t(g) + 10, 0);
    seen[size_t(g)] = 1;
    if (c == EOF) break;
  }
  std::fclose(f);
  int deleted = 0;
  if (lines == 0)
    emsg("matchgroups: %s held no groups, no group removed\n", path.c_str());
  else
    deleted = remove_unseen(seen, "*", true, false);
  imsg("matchgroups completed, %d groups deleted %d added\n", deleted, added);
  manager_replyf(ch, "matchgroups completed, %d groups deleted, %d added\r\n", deleted, added);
  group_save();
  return 1;
}

void do_names() {
  string_object* list = suck_list();
  if (!list) {
    emsg("suck: Didn't successfully get list of names 'list newsgroups' failed\n");
    return;
  }
  if (str_len(list) == 0) {
    emsg("suck: Didn't successfully get list of names 'list newsgroups' returned no names on "
         "upstream site\n");
    return;
  }
  std::string_view text = str_view(list);
  long limit = config_num(cfg::MAX_GROUPS);
  std::vector<std::string_view> lines;
  std::string_view line;
  long pos = 0;
  while (next_line(text, pos, line)) {
    if (long(lines.size()) >= limit) {
      emsg("Too many groups\n");
      break;
    }
    lines.push_back(line);
  }
  wmsg("suck: do_names, got %d names \n", int(lines.size()));
  for (std::string_view l : lines) group_description_set(std::string(l).c_str());
  debugmsg("suck: groups_write\n");
  active_names_write();
  str_reset(list);
  debugmsg("suck: done do_names\n");
}
