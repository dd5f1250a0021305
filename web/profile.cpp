// The web reader's user profiles.
#include "web/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "web/cgi.h"
#include "web/group_pages.h"
#include "web/ini.h"
#include "web/login.h"
#include "web/tpl.h"
#include "web/web_main.h"

namespace {

// Keeps one login tag's profile in a single process-wide state, filled from the tag's file by
// user_read or user_lock, edited in place and turned back into text by user_write. The handlers
// that change something run change_begin first, which checks the login and the form token and then
// reloads under the lock; they make their edit, call user_write, and end in r_user whether or not
// the change was allowed. The pointers from profile_get and the reference from profile_groups lead
// straight into that state, so a later load changes what they show or makes them stale.
struct profile_key {
  std::string name;
  std::string value;
};

// on_disk and private_on_disk together let user_write see that a rewrite would change nothing.
// load clears both, so a profile without a file counts as not private and is written.
struct profile_state {
  bool loaded = false;              // the file of `tag` was read this request
  std::string tag;                  // the tag whose profile is in memory
  std::vector<profile_key> keys;    // in file order, first occurrence only
  std::vector<subscription> groups;
  int lock_fd = -1;                 // the held write lock, -1 none
  std::string on_disk;              // the file's bytes as load read them
  bool private_on_disk = false;     // load found the file, readable by its owner alone
};

// Built on first use: no constructor runs before main.
profile_state& pst() {
  static profile_state* s = new profile_state;
  return *s;
}

const char* profile_dir() {
  const char* dir = ini_value(ini::workarea);
  return dir[0] ? dir : ini_value(ini::templates);
}

// Works byte by byte, so the result is as long as the tag and holds neither '/' nor '.': "Ab.c@x"
// gives "ab_c_x", which user_file_name puts in the directory "ab".
std::string file_base(const char* tag) {
  std::string base(tag ? tag : "");
  for (char& c : base) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') c = char(u - 'A' + 'a');
    else if (!((u >= 'a' && u <= 'z') || lib_isdigit(u))) c = '_';
  }
  return base;
}

// The directories along a profile's path that do not exist yet, made for
// the web server's user alone.
void private_dirs(const std::string& path) {
  // The umask belongs to the whole process, so the old one is put back right after createdir.
  mode_t old = ::umask(077);
  createdir(path.c_str());
  ::umask(old);
}

// A new file for the web server's user alone (a left-over of the same name
// is emptied and made private too); nullptr when it cannot be made.
FILE* private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // The mode given to open counts only for a file it creates; a left-over would keep its wider
  // permissions without this call.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "w");
  if (!f) ::close(fd);
  return f;
}

// Does nothing when no lock is held, so user_read, user_write and profile_reset can call it
// without asking.
void unlock() {
  profile_state& s = pst();
  if (s.lock_fd < 0) return;
  ::flock(s.lock_fd, LOCK_UN);
  ::close(s.lock_fd);
  s.lock_fd = -1;
}

// A group name is one word of printable characters.
bool group_name_ok(std::string_view name) {
  if (name.empty() || name.size() > WEB_TEXT_MAX) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c >= 127) return false;
  return true;
}

// The next blank-separated word of the line, "" at its end.
std::string_view next_word(std::string_view& rest) {
  size_t start = rest.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  size_t end = rest.find_first_of(" \t\r\n");
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return word;
}

void read_line(std::string_view line) {
  profile_state& s = pst();
  std::string_view rest = line;
  size_t blank = rest.find(' ');
  std::string_view key = rest.substr(0, blank);
  // A line without a blank still carries its line feed in key. Cutting it here turns an empty line
  // into an empty key, which the next test skips.
  if (size_t nl = key.find('\n'); nl != std::string_view::npos) key = key.substr(0, nl);
  if (key.empty()) return;
  if (key != "group") {
    std::string_view value = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    value = value.substr(0, value.find('\n'));
    if (int(s.keys.size()) >= PROFILE_KEYS_MAX) return;
    for (const profile_key& k : s.keys)
      if (k.name == key) return;
    s.keys.push_back({std::string(key), std::string(value)});
    return;
  }
  rest.remove_prefix(5);
  std::string_view words[4];
  for (std::string_view& w : words) w = next_word(rest);
  // next_word gives "" once the line is used up, so an empty fourth word means that a field is
  // missing; "group a.b 5 120" is dropped as a whole.
  if (words[3].empty() || int(s.groups.size()) >= PROFILE_GROUPS_MAX) return;
  subscription g;
  g.name = words[0];
  g.stamp = std::atol(std::string(words[1]).c_str());
  g.newest = std::atol(std::string(words[2]).c_str());
  g.readmark = std::atol(std::string(words[3]).c_str());
  // The renew mark is settled while loading: "group a.b 1 120 80" comes into memory with high 120
  // and the present time as its stamp.
  if (g.stamp == PROFILE_MARK_RENEW) {
    g.high = g.newest;
    g.stamp = long(std::time(nullptr));
  }
  s.groups.push_back(std::move(g));
}

void load(const char* tag) {
  profile_state& s = pst();
  // Set before the file is opened, so a missing file counts as an empty profile and user_read does
  // not try it again for the same tag.
  s.loaded = true;
  s.tag = tag ? tag : "";
  s.keys.clear();
  s.groups.clear();
  s.on_disk.clear();
  s.private_on_disk = false;
  imsg("user_read_doing()\n");
  const char* path = user_file_name(tag);
  FILE* f = std::fopen(path, "re");
  if (!f) {
    imsg("Could not read file %s\n", path);
    return;
  }
  // A file others may read is written again (private) even when unchanged.
  struct stat st {};
  s.private_on_disk = ::fstat(fileno(f), &st) == 0 && (st.st_mode & 077) == 0;
  // One byte more than the line limit, because fgets keeps one for the closing zero.
  char buf[PROFILE_LINE_MAX + 1];
  while (std::fgets(buf, sizeof buf, f)) {
    s.on_disk += buf;
    read_line(buf);
  }
  std::fclose(f);
}

}  // namespace

const char* user_file_name(const char* tag) {
  static std::string path;
  std::string base = file_base(tag);
  path = std::string(profile_dir()) + "/" + base.substr(0, 2) + "/" + base + ".dat";
  return path.c_str();
}

const char* profile_dir_path(const char* name) {
  static std::string path;
  path = std::string(profile_dir()) + "/" + name;
  return path.c_str();
}

void user_read(const char* tag) {
  imsg("user_read(%s)\n", tag ? tag : "");
  profile_state& s = pst();
  // A repeated call for the same tag keeps edits not yet written and a held lock; a call for
  // another tag gives up both.
  if (s.loaded && s.tag == (tag ? tag : "")) return;
  unlock();
  load(tag);
}

void user_lock(const char* tag) {
  // An earlier lock goes first: flock treats two opens of one file as rivals even within a
  // process, so locking the same tag twice would wait for itself.
  unlock();
  std::string lock = user_file_name(tag);
  // Swaps the four characters ".dat" for ".lock", in a copy, because load below uses the buffer of
  // user_file_name again.
  lock.replace(lock.size() - 4, 4, ".lock");
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The open also fails when the tag's directory does not exist yet, so the directories are made
  // and the open is tried once more.
  if (fd < 0) {
    private_dirs(lock);
    fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd >= 0) {
    // A signal can end the wait with EINTR before the lock is granted; the request is then
    // repeated.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // The descriptor has to stay open, since closing it would let the lock go.
    pst().lock_fd = fd;
  }
  load(tag);
}

void user_write(const char* tag) {
  imsg("user_write(%s)\n", tag ? tag : "");
  profile_state& s = pst();
  std::string path = user_file_name(tag);
  long now = long(std::time(nullptr));
  std::string text;
  for (const profile_key& k : s.keys) text += k.name + " " + k.value + "\n";
  for (subscription& g : s.groups) {
    // A read mark beyond the newest article is pulled back: 130 with newest 120 is stored as 120.
    if (g.readmark > g.newest) g.readmark = g.newest;
    // The mark that r_catchup sets becomes a read mark and a time here, in memory as well as in
    // the text, so the mark itself does not reach the file.
    if (g.stamp == PROFILE_MARK_CATCHUP) {
      g.readmark = g.newest;
      g.stamp = now;
    }
    text += "group " + g.name + " " + std::to_string(g.stamp) + " " + std::to_string(g.newest) + " " +
            std::to_string(g.readmark) + "\n";
  }
  // A page that changed nothing (the user page, most views) costs no
  // rewrite and no wait for the disk.
  if (s.private_on_disk && s.tag == (tag ? tag : "") && text == s.on_disk) {
    unlock();
    return;
  }
  // The process id keeps the temporary files of overlapping requests apart.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  FILE* f = private_file(tmp);
  if (!f) {
    private_dirs(tmp);
    f = private_file(tmp);
  }
  if (!f) {
    send_header_once();
    emsg("Could not create (%s) (%s) \n", path.c_str(), std::strerror(errno));
    unlock();
    return;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The bytes are forced to disk before the rename, so a crash does not leave the profile's name
  // on contents that were never stored. ok stands last so that flush and sync run even after a
  // short write.
  ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
  if (std::fclose(f) != 0) ok = false;
  // On any failure the temporary file is removed and the old profile stays as it was.
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    send_header_once();
    emsg("Could not create (%s) (%s) \n", path.c_str(), std::strerror(errno));
    std::remove(tmp.c_str());
  } else if (s.tag == (tag ? tag : "")) {
    // Remembers the new bytes, so a second user_write in the same request with nothing changed is
    // left out.
    s.on_disk = text;
    s.private_on_disk = true;
  }
  unlock();
}

// Besides a reload, a profile_set can make the pointer stale, by replacing this value or by
// growing the key list; copy the text if it must outlive one.
const char* profile_get(const char* key) {
  for (const profile_key& k : pst().keys)
    if (k.name == key) return k.value.c_str();
  return "";
}

void profile_set(const char* key, const char* value) {
  std::string_view v(value ? value : "");
  v = v.substr(0, v.find_first_of("\r\n"));
  for (profile_key& k : pst().keys) {
    if (k.name == key) {
      k.value = v;
      return;
    }
  }
  // With the list full a new key is dropped without notice, while existing keys can still be
  // replaced above.
  if (int(pst().keys.size()) < PROFILE_KEYS_MAX) pst().keys.push_back({key, std::string(v)});
}

std::vector<subscription>& profile_groups() { return pst().groups; }

bool group_add(const char* name) {
  std::vector<subscription>& groups = pst().groups;
  imsg("Add group, currently %d\n", int(groups.size()));
  std::string_view n(name ? name : "");
  if (!group_name_ok(n)) return false;
  for (const subscription& g : groups)
    if (g.name == n) return true;
  // Tested after the search for the name, so a full list still answers true for a group it already
  // holds.
  if (int(groups.size()) >= PROFILE_GROUPS_MAX) return false;
  subscription g;
  g.name = n;
  groups.push_back(std::move(g));
  return true;
}

bool group_remove(const char* name) {
  std::vector<subscription>& groups = pst().groups;
  imsg("Remove group (%s), currently %d\n", name ? name : "", int(groups.size()));
  for (size_t i = 0; i < groups.size(); i++) {
    if (groups[i].name == (name ? name : "")) {
      groups.erase(groups.begin() + long(i));
      return true;
    }
  }
  imsg("Could not find that group(%s)\n", name ? name : "");
  return false;
}

// A profile value ends at its first line end, so the signature must fit on one line. Doubling the
// backslash lets sig_decode tell a real line feed from a typed backslash and n.
std::string sig_encode(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

std::string sig_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // A backslash at the very end is dropped; one before any character other than n or a backslash
    // is dropped together with that character.
    if (++i >= text.size()) break;
    if (text[i] == 'n') out.push_back('\n');
    else if (text[i] == '\\') out.push_back('\\');
  }
  return out;
}

void profile_reset() {
  // The lock goes first, because the fresh state would forget its descriptor.
  unlock();
  pst() = profile_state{};
}

namespace {

// A change needs a valid login and the page's token; the profile is then
// read again under its lock. False: nothing may change.
bool change_begin() {
  const char* tag = web_req().utag.c_str();
  // Read before the two checks, since the profile holds the login record and the form token.
  user_read(tag);
  // r_user, which follows, offers the login.
  std::string why;
  if (!login_valid(&why)) return false;
  if (!login_token_ok()) {
    page_error("%s", LOGIN_FORM_EXPIRED);
    return false;
  }
  // Taken only after both checks, so a refused request does not wait for the lock. The caller then
  // owes a user_write, which lets it go.
  user_lock(tag);
  return true;
}

const char* request_var(const char* name) {
  // An empty query value counts as absent, and the form is asked instead.
  const char* v = cgi_query_var(name);
  return v[0] ? v : cgi_form_var(name);
}

}  // namespace

void r_subscribe() {
  if (change_begin()) {
    group_add(request_var("group"));
    // Called even when group_add refused the name, because this also releases the lock.
    user_write(web_req().utag.c_str());
  }
  r_user();
}

void r_unsub() {
  if (change_begin()) {
    group_remove(request_var("unsub"));
    user_write(web_req().utag.c_str());
  }
  r_user();
}

void r_catchup() {
  if (change_begin()) {
    for (subscription& g : profile_groups()) g.stamp = PROFILE_MARK_CATCHUP;
    user_write(web_req().utag.c_str());
  }
  r_user();
}

void r_config() {
  const char* tag = web_req().utag.c_str();
  if (change_begin()) {
    profile_set("name", cgi_form_var("conf_name"));
    profile_set("reply", cgi_form_var("conf_reply"));
    profile_set("sort", cgi_form_var("conf_sort"));
    // Encoded first: profile_set cuts at the first line end and would otherwise keep only the
    // signature's first line.
    profile_set("sig", sig_encode(cgi_form_var("conf_sig")).c_str());
    user_write(tag);
  }
  r_user();
}

void r_config_form() {
  tpl_set_common();
  user_read(web_req().utag.c_str());
  tpl_var_set("conf_name", profile_get("name"));
  tpl_var_set("conf_reply", profile_get("reply"));
  // Lower-cased in a copy, so a stored "Thread" selects the thread entry while conf_sort below
  // shows the value as stored.
  std::string sort = profile_get("sort");
  lib_lower(sort.data());
  if (sort == "subject") tpl_var_set("conf_sort_subject", "selected");
  if (sort == "thread") tpl_var_set("conf_sort_thread", "selected");
  if (sort == "date") tpl_var_set("conf_sort_date", "selected");
  tpl_var_set("conf_sort", profile_get("sort"));
  tpl_var_set("conf_sig", sig_decode(profile_get("sig")));
  tpl_show("config.tpl");
}
