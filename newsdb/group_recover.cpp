// Groups the index holds articles for that active.dat does not name.
#include "newsdb/group_recover.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_header.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/dbf.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/store_hooks.h"

namespace {

constexpr int LINE_READ = 599;  // as active.dat is read

// A group removed on purpose whose articles the index may still hold.
struct gone_entry {
  int gid;
  std::string name;
};

// The entries kept from active.gone, read at start (or at the first write
// when the start did not read them).
std::vector<gone_entry> gone;
bool gone_loaded = false;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(lib_tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* gone_path() { return work_path("active.gone"); }

bool gone_has(int gid, const std::string& name) {
  for (const gone_entry& e : gone)
    if (e.gid == gid && lib_strcasecmp(e.name.c_str(), name.c_str()) == 0) return true;
  return false;
}

bool gone_has_gid(int gid) {
  return std::any_of(gone.begin(), gone.end(), [gid](const gone_entry& e) { return e.gid == gid; });
}

// The lines of active.old that carry one of the gids, by gid.
std::unordered_map<int, std::string> old_lines_of(const std::vector<int>& gids) {
  std::unordered_map<int, std::string> out;
  FILE* f = xfopen(work_path("active.old"), "r");
  if (!f) return out;
  char line[LINE_READ + 1];
  while (group_read_line(f, line, sizeof line)) {
    if (group_is_version_line(line)) continue;
    size_t name_length = std::strcspn(line, " \t");
    if (name_length == 0) continue;
    group_rec fields{};
    fields.gid = -1;
    group_fields_read(&fields, line + name_length, 14);
    if (std::find(gids.begin(), gids.end(), fields.gid) != gids.end()) out[fields.gid] = line;
  }
  xfclose(f);
  return out;
}

// The group the article at m was filed in under its number, from the
// history line of its Message-ID: the pair of that number whose name no
// group has, else the only pair of that number (whose name is then
// another group's). "" when the article or its line cannot be read.
std::string name_from_history(const mrec& m) {
  if (m.length <= 0) return "";
  char location[100];
  std::snprintf(location, sizeof location, "lost:%d:%d:%d:%d", m.number, m.fid, m.offset, m.length);
  db_parse_location(location);
  string_object* head = db_get_head(-1, m.number);
  std::string id = head ? item_header(head, "Message-ID") : "";
  db_parse_location(nullptr);
  if (id.empty()) return "";
  const char* line = hist_exists(id.c_str());
  if (!line) return "";
  std::string held;
  int pairs = 0;
  for (const char* name = hist_groupfirst(line); name; name = hist_groupnext()) {
    if (hist_groupnum() != m.number) continue;
    if (group_find(name) < 0) return name;
    held = name;
    pairs++;
  }
  return pairs == 1 ? held : "";
}

// A group to recreate: its gid, its name and the line it is made from.
struct found_group {
  int gid;
  std::string name;
  std::string line;    // the active.old line, or "" when named from the history
  int top;             // the highest number the history holds for it
};

// Raises each top to the highest number the history pairs give its name
// (lower case): one pass over history.dat.
void history_tops(const std::unordered_map<std::string, int*>& by_name) {
  for (const char* line = hist_seek(0); line; line = hist_next()) {
    for (const char* name = hist_groupfirst(line); name; name = hist_groupnext()) {
      auto it = by_name.find(lower(name));
      if (it != by_name.end()) *it->second = std::max(*it->second, hist_groupnum());
    }
  }
}

// Adds the group under its gid with marks above every number the index and
// the history hold for it. The group number or -1.
int recreate(const found_group& f, const idx_survey& survey) {
  size_t gid = static_cast<size_t>(f.gid);
  int high = std::max(survey.high[gid], f.top);
  std::string line = f.line;
  if (line.empty()) {
    char text[300];
    std::snprintf(text, sizeof text, "%s %d %d y n 0 0 %d 0 0 0 %d 100 0", f.name.c_str(), high,
                  survey.low[gid], survey.count[gid], f.gid);
    line = text;
  }
  int g = groupadd(line.c_str());
  if (g < 0 || group_gid(g) != f.gid) return -1;
  if (getend(g) < high) setend(g, high);
  setstart(g, survey.count[gid] > 0 ? survey.low[gid] : getend(g) + 1);
  setrange(g, survey.count[gid]);
  emsg("group: recreated %s (gid %d) from %s: the index holds %d articles for it, numbers %d to %d; "
       "check its status (%c)\n",
       group_name(g), f.gid, f.line.empty() ? "the history" : "active.old", survey.count[gid], getstart_raw(g),
       getend(g), gtab.recs[g]->status);
  return g;
}

// Reads active.gone; with a survey, an entry whose gid holds no record any
// more, or is a group's again, is dropped.
void gone_load(const idx_survey* survey) {
  gone.clear();
  gone_loaded = true;
  FILE* f = xfopen(gone_path(), "r");
  if (!f) return;
  char line[LINE_READ + 1];
  bool dropped = false;
  while (group_read_line(f, line, sizeof line)) {
    char name[LINE_READ + 1];
    int gid = -1;
    if (std::sscanf(line, "%d %599s", &gid, name) != 2 || gid < 0) continue;
    bool stale = survey && (static_cast<size_t>(gid) >= survey->high.size() ||
                            survey->high[static_cast<size_t>(gid)] < 0 || group_from_gid(gid) >= 0);
    if (stale)
      dropped = true;
    else
      gone.push_back({gid, name});
  }
  xfclose(f);
  if (dropped) gtab.gone_changed = 1;
}

}  // namespace

void group_recover_gone_read(const idx_survey& survey) { gone_load(&survey); }

int group_recover_gone_write() {
  if (!gtab.gone_changed || is_reader()) return 1;
  if (!gone_loaded) gone_load(nullptr);
  std::vector<gone_entry> all = gone;
  for (int g = 0; g < gtab.ngroups; g++) {
    const group_rec* r = gtab.recs[g];
    if (!r || !r->name || r->status != 'g' || r->gid < 0 || gone_has_gid(r->gid)) continue;
    all.push_back({r->gid, r->name});
  }
  if (all.empty()) {
    file_delete(gone_path());
    gtab.gone_changed = 0;
    return 1;
  }
  std::string text;
  for (const gone_entry& e : all) text += std::to_string(e.gid) + " " + e.name + "\n";
  if (dbf_write_whole(gone_path(), text.data(), text.size(), 1) != 1) {
    filemsg("Unable to write %s\n", gone_path());
    return 0;
  }
  gtab.gone_changed = 0;
  return 1;
}

int group_recover_lost(const idx_survey& survey, std::vector<int>* lost, int* removed) {
  *removed = 0;
  std::unordered_map<int, std::string> old_lines = old_lines_of(*lost);
  std::vector<found_group> found;
  std::vector<int> unnamed;
  for (int gid : *lost) {
    size_t at = static_cast<size_t>(gid);
    mrec newest = at < survey.newest.size() ? survey.newest[at] : mrec{};
    auto old = old_lines.find(gid);
    std::string line = old != old_lines.end() ? old->second : "";
    std::string name = line.empty() ? name_from_history(newest) : line.substr(0, line.find_first_of(" \t"));
    bool taken = !name.empty() && (group_find(name.c_str()) >= 0 ||
                                   std::any_of(found.begin(), found.end(), [&](const found_group& f) {
                                     return lib_strcasecmp(f.name.c_str(), name.c_str()) == 0;
                                   }));
    if (name.empty() ? gone_has_gid(gid) : gone_has(gid, name)) {
      imsg("group: gid %d (%s) was removed, its %d articles go at the next expiry\n", gid,
           name.empty() ? "?" : name.c_str(), survey.count[static_cast<size_t>(gid)]);
      ++*removed;
    } else if (name.empty() || taken) {
      emsg("group: gid %d holds %d articles but no group: %s\n", gid, survey.count[static_cast<size_t>(gid)],
           name.empty() ? "no name found for it in active.old or the history"
                        : ("its name " + name + " is another group's").c_str());
      unnamed.push_back(gid);
    } else {
      found.push_back({gid, name, line, -1});
    }
  }
  int made = 0;
  if (!found.empty()) {
    std::unordered_map<std::string, int*> by_name;
    for (found_group& f : found) by_name[lower(f.name)] = &f.top;
    imsg_flush("group: reading the history for the numbers of %d recreated groups\n", static_cast<int>(found.size()));
    history_tops(by_name);
    for (const found_group& f : found) {
      if (recreate(f, survey) >= 0)
        made++;
      else
        unnamed.push_back(f.gid);
    }
    if (made > 0) feed_masks_reload();
  }
  *lost = unnamed;
  return made;
}

void group_marks_from_history(const std::vector<int>& groups) {
  std::vector<int> tops(groups.size(), -1);
  std::unordered_map<std::string, int*> by_name;
  for (size_t i = 0; i < groups.size(); i++) by_name[lower(group_name(groups[i]))] = &tops[i];
  imsg_flush("group: reading the history for the numbers of %d groups whose high mark the index check lowered\n",
             static_cast<int>(groups.size()));
  history_tops(by_name);
  for (size_t i = 0; i < groups.size(); i++) {
    int g = groups[i];
    if (tops[i] <= getend(g)) continue;
    emsg("group: %s high mark %d is below number %d of the history, raised\n", group_name(g), getend(g), tops[i]);
    setend(g, tops[i]);
    gtab.groups_created = 1;  // the next write is a full one
  }
}

void group_recover_reset() {
  gone.clear();
  gone_loaded = false;
}
