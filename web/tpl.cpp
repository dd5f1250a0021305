// The web reader's template engine.
#include "web/tpl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include "lib/lib_text.h"
#include "web/article.h"
#include "web/cgi.h"
#include "web/group_pages.h"
#include "web/ini.h"
#include "web/thread.h"
#include "web/news.h"
#include "web/post.h"
#include "web/login.h"
#include "web/profile.h"
#include "web/text.h"
#include "web/web_main.h"

namespace {

// What the next template line means to tpl_line. In text, a line is a directive or output. In
// item, groups and gsearch, lines are collected into a block until the matching end marker, which
// then writes the rows. In dir they are dropped until %%end_dir%%, and in skip until the failed
// condition ends. The state lives in the engine, so it carries over from one line to the next and
// from one template to the next until tpl_set_common sets it back.
enum class line_state { text, item, dir, skip, groups, gsearch };

struct tpl_var {
  std::string name;
  std::string value;
  bool html;  // markup the reader built: written unescaped
};

// Names looked up by view: a row of an item list sets and reads some
// twenty variables, and a list has up to 1801 rows.
struct name_hash {
  using is_transparent = void;
  // Equal text hashes alike as a view and as a string, which lets index.find take a view without
  // building a string. Both is_transparent and equal_to<> are needed for that lookup.
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// The engine's whole state, shared by the functions here. Variables are appended to vars and stay
// at their place until tpl_reset, so index, the pieces and the refs of tpl_var_ref can hold
// numbers, which survive a reallocation of vars where pointers would not.
struct tpl_engine {
  std::vector<tpl_var> vars;
  std::unordered_map<std::string, size_t, name_hash, std::equal_to<>> index;  // name to its place in vars
  line_state state = line_state::text;
  int depth = 0;                       // nesting of skipped conditions
  std::string item_block;              // the row of %%begin_item%%
  std::string groups_block;            // the row of %%begin_groups%% / %%begin_gsearch%%
  std::string indent_open[TPL_INDENT_LEVELS];
  std::string indent_close[TPL_INDENT_LEVELS];
  // Besides being the target of out_text, a non-null body turns off HTML escaping in the
  // substitution functions.
  std::string* body = nullptr;         // open_template's buffer while it reads
  // The row block last split at its references (tpl_substitute_block).
  struct piece {
    // Offsets into the block, not pointers: they hold for a block whose text equals split_block.
    size_t text_at, text_length;  // what comes before the reference
    std::string name;             // "" after the last reference
    long var = -1;                // its place in vars once known
  };
  std::string split_block;
  std::vector<piece> pieces;
  bool split_done = false;
};
// Built on first use: no constructor runs before main.
tpl_engine& te() {
  // Never deleted, so no destructor of the engine runs at exit either.
  static tpl_engine* e = new tpl_engine;
  return *e;
}

// Gives tpl_indent_open and tpl_indent_close something to refer to when the level is out of range.
const std::string empty_text;

// The template's output: the page, or the body open_template builds.
void out_text(std::string_view text) {
  if (std::string* body = te().body) {
    // Text that would pass the limit is dropped whole, not cut; a later, shorter text may still
    // fit.
    if (body->size() + text.size() <= size_t(TPL_BODY_MAX)) body->append(text);
  } else {
    page_write(text);
  }
}

// The pointer points into vars, so it holds only until a new variable is added or tpl_reset runs.
tpl_var* find_var(std::string_view name) {
  tpl_engine& e = te();
  auto found = e.index.find(name);
  return found == e.index.end() ? nullptr : &e.vars[found->second];
}

// Sets or replaces a variable, cutting the value to TPL_VALUE_MAX bytes. A null or empty name is
// ignored. The html flag is replaced along with the value, so a plain value set over markup is
// escaped again.
void set_var(const char* name, std::string_view value, bool html) {
  if (!name || !name[0]) return;
  value = value.substr(0, TPL_VALUE_MAX);
  tpl_engine& e = te();
  if (tpl_var* v = find_var(name)) {
    v->value = value;
    v->html = html;
    return;
  }
  // A full table refuses new names only; the variables already in it can still be changed, as they
  // returned above.
  if (e.vars.size() >= size_t(TPL_VARS_MAX)) {
    wmsg("Too many template variables, %s not set\n", name);
    return;
  }
  // The size before push_back is the place the new variable gets, so the index entry has to be
  // made first.
  e.index.emplace(name, e.vars.size());
  e.vars.push_back({name, std::string(value), html});
}

// The value of a reference and whether it is markup.
std::string var_value(const char* name, bool* html) {
  *html = false;
  // A variable that is set wins over the prefixes, even when its value is empty. Otherwise "e_"
  // and "cookie_", in either case, lead to the rest of the name: "cookie_lang" asks for the cookie
  // "lang".
  if (const tpl_var* v = find_var(name)) {
    *html = v->html;
    return v->value;
  }
  if (lib_strncasecmp(name, "e_", 2) == 0) return cgi_getenv(name + 2);
  if (lib_strncasecmp(name, "cookie_", 7) == 0) return cookie_get(name + 7);
  return "";
}

// Reads the template's lines (a longer line as several) without their line
// ends; false when it cannot be opened (errno kept).
template <typename Each>
bool template_lines(const std::string& path, Each each) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[TPL_LINE_MAX + 1];
  // fgets takes at most TPL_LINE_MAX bytes, so a directive on a longer line arrives in parts and
  // is not recognised. Line ends are stripped, CR included, because the directives are compared as
  // whole lines.
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    each(line);
  }
  std::fclose(f);
  return true;
}

// The text after a directive up to its closing "%%"; false when unclosed.
bool directive_arg(const std::string& line, size_t from, std::string* arg, size_t* end = nullptr) {
  // On success end is the place just behind the closing "%%", where a second argument starts. In
  // "%%ifcgi%%HTTP_HOST%%abc%%" the search from 9 finds the close at 18 and sets end to 20, from
  // which the next call reads "abc".
  size_t close = line.find("%%", from);
  if (close == std::string::npos) return false;
  *arg = line.substr(from, close - from);
  if (end) *end = close + 2;
  return true;
}

// Depth 1 stands for the condition that failed; conditions opened inside the skipped part count up
// from there.
void skip_from_here() {
  te().state = line_state::skip;
  te().depth = 1;
}

// Handles one line outside blocks and returns the text to show, "" for a directive that was
// carried out. Directives that write, such as %%include%%, do so before this returns. A directive
// whose argument is unclosed is returned as it stands and changes no state.
std::string text_state_line(const std::string& line) {
  tpl_engine& e = te();
  std::string arg;
  if (line == "%%begin_item%%") {
    e.state = line_state::item;
    e.item_block.clear();
  } else if (line == "%%begin_groups%%") {
    e.state = line_state::groups;
    e.groups_block.clear();
  } else if (line == "%%begin_gsearch%%") {
    e.state = line_state::gsearch;
    e.groups_block.clear();
  } else if (line == "%%else%%") {
    // An else met while lines are being shown ends a branch that was taken, so the other branch is
    // skipped up to its %%endif%%.
    skip_from_here();
  } else if (line.starts_with("%%ifdef%%")) {
    if (!directive_arg(line, 9, &arg)) return line;
    std::string value = tpl_var_get(arg.c_str());
    // The text "false" counts as undefined, like an empty value. The name goes through
    // tpl_var_get, so a CGI variable or a cookie can be tested as well.
    if (value.empty() || value == "false") {
      imsg("Variable undefined {%s}\n", arg.c_str());
      skip_from_here();
    } else {
      imsg("Variable is defined {%s}\n", arg.c_str());
    }
  } else if (line.starts_with("%%ifgroup%%")) {
    if (!directive_arg(line, 11, &arg)) return line;
    // Tests the group variable, which tpl_set_common fills from the request.
    std::string group = tpl_var_get("group");
    if (pattern_list_match(arg.c_str(), group.c_str())) {
      imsg("Group matched {%s} {%s}\n", arg.c_str(), group.c_str());
    } else {
      imsg("Group didn't match  {%s} {%s}\n", arg.c_str(), group.c_str());
      skip_from_here();
    }
  } else if (line.starts_with("%%ifcgi%%")) {
    size_t end = 0;
    std::string patterns;
    if (!directive_arg(line, 9, &arg, &end) || !directive_arg(line, end, &patterns)) return line;
    const char* value = cgi_getenv(arg.c_str());
    imsg("ifhead Test (%s) (%s) (%s)\n", arg.c_str(), patterns.c_str(), value);
    if (pattern_list_match(patterns.c_str(), value)) {
      imsg("ENV matched {%s} {%s}\n", arg.c_str(), patterns.c_str());
    } else {
      imsg("ENV didn't match  {%s} {%s}\n", arg.c_str(), patterns.c_str());
      skip_from_here();
    }
  } else if (line.starts_with("%%include%%")) {
    if (!directive_arg(line, 11, &arg)) return line;
    tpl_include(arg.c_str());
  } else if (line == "%%quote_body%%") {
    tpl_quote_body();
  } else if (line == "%%show_item_image%%") {
    tpl_show_item_image();
  } else if (line == "%%show_item%%") {
    tpl_show_item();
  } else if (line == "%%begin_dir%%") {
    e.state = line_state::dir;
  } else if (line.starts_with("%%indent%%")) {
    tpl_set_indent(line);
  } else {
    // A %%endif%% after a shown branch also ends up here: it is replaced like a reference to a
    // variable "endif", and with none set the line becomes empty.
    std::string out = line;
    tpl_substitute(out);
    return out;
  }
  return "";
}

// Follows nested conditions without evaluating them. A failed condition starts at depth 1; an
// inner %%ifdef%% makes it 2, the inner %%else%% is then ignored, the inner %%endif%% brings it
// back to 1, and only now does an %%else%% show lines again. Other directives in the skipped part
// have no effect.
void skip_state_line(const std::string& line) {
  tpl_engine& e = te();
  if (line.starts_with("%%ifdef%%") || line.starts_with("%%ifcgi%%") ||
      line.starts_with(std::string_view("%%ifgroup%%").substr(0, 9))) {
    e.depth++;
  } else if (line == "%%endif%%") {
    if (--e.depth <= 0) {
      e.depth = 0;
      e.state = line_state::text;
    }
  }
  // Depth stays 1 here, which does no harm: skip_from_here sets it anew before the next skip.
  if (e.state == line_state::skip && e.depth == 1 && line == "%%else%%") e.state = line_state::text;
}

// Lines are joined without their line ends: "<tr>" and "<td>" become "<tr><td>". A line that would
// pass the limit is left out whole.
void block_add(std::string& block, const std::string& line, int max) {
  if (block.size() + line.size() <= size_t(max)) block += line;
}

// A link of the standard variables: "PATH?QUERY".
std::string link(const char* format, const std::string& a, const std::string& b = "",
                 const std::string& c = "", const std::string& d = "") {
  // The result is cut at 8191 bytes. Arguments the format does not use are ignored; the format may
  // hold at most four %s.
  char buf[8192];
  std::snprintf(buf, sizeof buf, format, a.c_str(), b.c_str(), c.c_str(), d.c_str());
  return buf;
}

// A request's name of a template or directory: query, else form.
std::string plain_request_name(const char* var) {
  // The form is asked only when the query has no value. A query value that is not a plain name
  // gives "", without a second try at the form.
  const char* value = cgi_query_var(var);
  if (!value[0]) value = cgi_form_var(var);
  return tpl_plain_name(value) ? value : "";
}

}  // namespace

// True for the empty name too. Two dots in a row are refused anywhere in the name, so "a..b" is
// not plain either.
bool tpl_plain_name(std::string_view name) {
  return name.find_first_of("/\\:") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string tpl_subdir() { return plain_request_name("tpl"); }

// With the directory "/t", a request for tpl=blue and the file "top.tpl" this gives
// "/t/blue/top.tpl". A null file gives the directory with its slash.
std::string tpl_path(const char* file) {
  const char* dir = ini_value(ini::templates);
  if (!dir[0]) dir = ini_value(ini::headers);
  std::string sub = tpl_subdir();
  std::string path = std::string(dir) + "/";
  if (!sub.empty()) path += sub + "/";
  return path + (file ? file : "");
}

namespace {

// An error queued before the page is told on the page itself where its
// template has a %%notice%% place: one page, not this one and an error
// page behind it. Templates without the place keep the error page.
void notice_take(const char* file) {
  if (error_text().empty()) return;
  std::string text;
  // Reads the template once ahead of showing it. Only this file is searched, so a %%notice%% in an
  // included file does not count.
  if (!template_lines(tpl_path(file), [&text](const std::string& line) { text += line; }) ||
      text.find("%%notice%%") == std::string::npos)
    return;
  // The text is escaped here because the variable is set as markup and is not escaped again when
  // shown.
  std::string html = "<pre class=\"error\">" + html_escape(error_text()) + "</pre>";
  if (tpl_var_get("session_ended") == "true")
    html += "\n<p><a href=\"" + html_escape(tpl_var_get("action")) + "?cmd=login\">Log in</a></p>";
  tpl_var_set_html("notice", html);
  // Cleared once the notice holds the text, so that it is not reported a second time.
  error_text_clear();
}

}  // namespace

void tpl_show(const char* file) {
  imsg("tpl_show called (%s)\n", file);
  // Has to come before tpl_write: it puts the line state back to text and sets the action variable
  // that the notice's login link uses.
  tpl_set_common();
  tpl_write(file);
}

// Shows the template with the variables and line state as they are, for callers that have set
// variables after tpl_set_common.
void tpl_write(const char* file) {
  notice_take(file);
  std::string path = tpl_path(file);
  imsg("tpl_show called (%s)\n", path.c_str());
  imsg("tpl_show init done\n");
  bool opened = template_lines(path, [](const std::string& line) {
    // Lines that come out empty are not written, so directives, skipped lines and blank template
    // lines leave no gap in the page.
    std::string out = tpl_line(line);
    if (!out.empty()) page_printf("%s\n", out.c_str());
  });
  if (!opened) {
    // Taken before anything is written, since writing may change errno.
    int e = errno;
    page_printf(
        "Cannot open {%s} check your templates setting in torvaweb.ini is correct and that "
        "this file is readable by the web server user code \n",
        html_escape(path).c_str());
    page_printf("%s<br>", html_escape(std::strerror(e)).c_str());
    return;
  }
  imsg("tpl_show done\n");
}

// Returns the filled-in template as text instead of writing it. While body is set, values go in
// unescaped and included files land in the buffer. Unlike tpl_write, it keeps a line feed for
// every template line, even one that comes out empty. If the file cannot be opened, the message
// goes to the page and "" is returned.
std::string open_template(const char* file) {
  tpl_set_common();
  std::string path = tpl_path(file);
  std::string body;
  te().body = &body;
  bool opened = template_lines(path, [&body](const std::string& line) {
    // tpl_line may itself append to body through out_text, so the size is checked only after it
    // has run.
    std::string out = tpl_line(line) + "\n";
    if (body.size() + out.size() <= size_t(TPL_BODY_MAX)) body += out;
  });
  te().body = nullptr;
  if (!opened) {
    int e = errno;
    page_printf("Cannot open template {%s}<br>\n", html_escape(path).c_str());
    page_printf("%s<br>", html_escape(std::strerror(e)).c_str());
    return "";
  }
  return body;
}

// Takes one template line through the state machine and returns what to show for it. Lines inside
// a block are stored without being interpreted, so a condition placed there is not evaluated.
std::string tpl_line(const std::string& line) {
  tpl_engine& e = te();
  switch (e.state) {
    case line_state::text:
      return text_state_line(line);
    case line_state::item:
      if (line == "%%end_item%%") {
        e.state = line_state::text;
        Show_group();
      } else {
        block_add(e.item_block, line, TPL_ITEM_BLOCK_MAX);
      }
      return "";
    case line_state::groups:
    case line_state::gsearch: {
      // Both kinds of block share groups_block; the state tells which end marker closes it and
      // which rows are written.
      bool groups = e.state == line_state::groups;
      if (line == (groups ? "%%end_groups%%" : "%%end_gsearch%%")) {
        e.state = line_state::text;
        if (groups)
          tpl_show_groups();
        else
          tpl_show_gsearch();
      } else {
        block_add(e.groups_block, line, TPL_GROUPS_BLOCK_MAX);
      }
      return "";
    }
    case line_state::dir:
      if (line == "%%end_dir%%") {
        e.state = line_state::text;
        tpl_show_dir();
      }
      return "";
    case line_state::skip:
      skip_state_line(line);
      return "";
  }
  return "";
}

void tpl_var_set(const char* name, const char* value) {
  // A null value leaves the variable as it was, while "" empties it.
  if (!value) return;
  set_var(name, value, false);
}

void tpl_var_set(const char* name, const std::string& value) { set_var(name, value, false); }

void tpl_var_set_html(const char* name, const std::string& markup) { set_var(name, markup, true); }

// Gives a variable's place for tpl_var_set_ref, creating the variable empty when it is new; -1 for
// a null name or a full table. The place is good until tpl_reset.
int tpl_var_ref(const char* name) {
  if (!name) return -1;
  const tpl_var* v = find_var(name);
  if (!v) {
    set_var(name, "", false);
    v = find_var(name);
  }
  return v ? int(v - te().vars.data()) : -1;
}

void tpl_var_set_ref(int ref, std::string_view value, bool html) {
  tpl_engine& e = te();
  // Takes the -1 of tpl_var_ref without effect, so callers need not test it.
  if (ref < 0 || size_t(ref) >= e.vars.size()) return;
  e.vars[size_t(ref)].value = value.substr(0, TPL_VALUE_MAX);
  e.vars[size_t(ref)].html = html;
}

std::string tpl_var_get(const char* name) {
  bool html;
  return var_value(name, &html);
}

void tpl_substitute(std::string& line) {
  if (line.find("%%") == std::string::npos) return;
  // Built anew rather than replaced in place: a row holds a dozen
  // references, and a value is never scanned again.
  std::string out;
  out.reserve(line.size() + 256);
  tpl_substitute_to(out, line);
  line.swap(out);
}

namespace {

// A reference's value appended to out: the variable's (null: none set, so
// a CGI variable, a cookie or ""), escaped unless markup or raw.
void append_reference(std::string& out, const tpl_var* v, std::string_view name, bool raw) {
  bool html = false;
  std::string other;
  std::string_view value;
  // The view points into the variable or into other, which is declared outside the branch so that
  // its text lives until it has been appended.
  if (v) {
    value = v->value;
    html = v->html;
  } else {
    other = var_value(std::string(name).c_str(), &html);
    value = other;
  }
  if (raw || html)
    out.append(value);
  else
    html_escape_to(out, value);
}

}  // namespace

// Copies the line to out with each %%name%% replaced. In "Hi %%user%%!" open is 3 and close is 9,
// so "Hi " is copied, the value of user follows, and pos moves to 11 for the rest. An unclosed
// "%%" stays in the text, and an empty name gives nothing.
void tpl_substitute_to(std::string& out, std::string_view line) {
  bool raw = te().body != nullptr;
  size_t pos = 0;
  for (size_t open = line.find("%%"); open != std::string_view::npos; open = line.find("%%", pos)) {
    size_t close = line.find("%%", open + 2);
    if (close == std::string_view::npos) break;
    out.append(line, pos, open - pos);
    // Only the name looked up is cut; the whole reference is still passed over.
    std::string_view name = line.substr(open + 2, std::min<size_t>(close - open - 2, TPL_NAME_MAX));
    append_reference(out, find_var(name), name, raw);
    pos = close + 2;
  }
  out.append(line, pos);
}

// Gives the same result as tpl_substitute_to, but keeps the split for the next row of the same
// block. "<td>%%item_n%%</td>" becomes two pieces: text 0 to 4 with the name item_n, and text from
// 14, five bytes long, with no name.
void tpl_substitute_block(std::string& out, const std::string& block) {
  tpl_engine& e = te();
  // Compared by content, because the block's string can be refilled with another template's row.
  if (!e.split_done || e.split_block != block) {
    e.split_block = block;
    e.pieces.clear();
    size_t pos = 0;
    for (size_t open = block.find("%%"); open != std::string::npos; open = block.find("%%", pos)) {
      size_t close = block.find("%%", open + 2);
      if (close == std::string::npos) break;
      e.pieces.push_back({pos, open - pos, block.substr(open + 2, std::min<size_t>(close - open - 2, TPL_NAME_MAX))});
      pos = close + 2;
    }
    // The closing piece carries the text after the last reference, or the whole block when it has
    // none.
    e.pieces.push_back({pos, block.size() - pos, ""});
    e.split_done = true;
  }
  bool raw = e.body != nullptr;
  for (tpl_engine::piece& p : e.pieces) {
    out.append(block, p.text_at, p.text_length);
    if (p.name.empty()) continue;
    // Variables are only added to, so a place once found stays its own.
    if (p.var < 0) {
      // A name not found stays at -1 and is looked up again on the next row, as it may be set by
      // then.
      if (const tpl_var* v = find_var(p.name)) p.var = long(v - e.vars.data());
    }
    append_reference(out, p.var >= 0 ? &e.vars[size_t(p.var)] : nullptr, p.name, raw);
  }
}

// Copies the file out as it is: directives and references in it are not interpreted.
void tpl_include(const char* file) {
  std::string path = tpl_path(file);
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) {
    page_printf("Include file missing {%s} <br>\n", html_escape(path).c_str());
    return;
  }
  char buf[TPL_LINE_MAX + 1];
  while (std::fgets(buf, sizeof buf, f)) out_text(buf);
  std::fclose(f);
}

// Stores the texts that open and close one thread level. From "%%indent%%2%%<ul>%%</ul>%%" level 2
// gets "<ul>" and "</ul>". A level out of range or a missing "%%" leaves the earlier texts in
// place; a level without digits reads as 0.
void tpl_set_indent(const std::string& line) {
  std::string_view rest(line);
  rest.remove_prefix(std::min<size_t>(rest.size(), 10));  // "%%indent%%"
  int level = std::atoi(std::string(rest).c_str());
  if (level < 0 || level >= TPL_INDENT_LEVELS) return;
  size_t first = rest.find("%%");
  if (first == std::string_view::npos) return;
  size_t second = rest.find("%%", first + 2);
  if (second == std::string_view::npos) return;
  size_t third = rest.find("%%", second + 2);
  if (third == std::string_view::npos) return;
  te().indent_open[level] = rest.substr(first + 2, second - first - 2);
  te().indent_close[level] = rest.substr(second + 2, third - second - 2);
}

const std::string& tpl_indent_open(int level) {
  return level >= 0 && level < TPL_INDENT_LEVELS ? te().indent_open[level] : empty_text;
}

const std::string& tpl_indent_close(int level) {
  return level >= 0 && level < TPL_INDENT_LEVELS ? te().indent_close[level] : empty_text;
}

// Prepares the engine for a new template: resets the line state and sets the variables that come
// from the request, the profile and the ini. It overwrites variables such as group, so a caller's
// own value for one of these has to be set afterwards.
void tpl_set_common() {
  tpl_engine& e = te();
  e.state = line_state::text;
  e.depth = 0;
  web_request& r = web_req();
  user_read(r.utag.c_str());

  const char* sort = profile_get("sort");
  if (!sort[0]) sort = ini_value(ini::sort_order);
  tpl_var_set("sort_order", sort[0] ? sort : "Thread");
  // This and the flags below are set only when they apply, leaving the name undefined for
  // %%ifdef%% otherwise. A later call does not take them back; tpl_reset does.
  if (ini_value(ini::pop_host)[0]) tpl_var_set("pop_host", ini_value(ini::pop_host));
  if (r.isquery) tpl_var_set("isquery", "TRUE");
  if (!r.utag.empty()) tpl_var_set("loggedin", "true");
  if (ini_bool(ini::pop_authent)) tpl_var_set("pop_authent", "true");
  imsg("set utag = (%s) \n", r.utag.c_str());

  tpl_var_set("utag", r.utag);
  tpl_var_set("utage", r.utage);
  tpl_var_set("udom", r.udom);
  tpl_var_set("user", r.user);

  // Links: every value in them url-encoded; HTML-escaped where shown.
  const std::string& path = r.cgi_path;
  std::string tag = url_encode(r.utag);
  tpl_var_set("b_topgroups", link(r.utage.empty() ? "%s?cmd=list&utag=%s" : "%s?cmd=user&utag=%s",
                                  path, tag));
  tpl_var_set("b_allgroups", link("%s?cmd=listall&utag=%s", path, tag));
  tpl_var_set("b_group", link("%s?cmd=xover&utag=%s", path, tag));
  tpl_var_set("b_action", path);
  tpl_var_set("action", path);
  tpl_var_set_html("copyright", std::string("<p><small>TORVAWEB ") + TPL_VERSION +
                                    " web news reader</small></p>");

  std::string top = plain_request_name("top");
  tpl_var_set("top", top.empty() ? "top.tpl" : top);
  tpl_var_set("tpl", tpl_subdir());

  const char* group = cgi_query_var("group");
  if (!group[0]) group = cgi_form_var("group");
  tpl_var_set("group", std::string(std::string_view(group).substr(0, WEB_TEXT_MAX)));
  // Read back from the variable, so the links carry the name as cut to length.
  std::string g = url_encode(tpl_var_get("group"));
  std::string token = login_token();
  tpl_var_set("csrf", token);
  tpl_var_set("b_subscribe", link("%s?cmd=r_subscribe&group=%s&utag=%s&csrf=%s", path, g, tag, token));
  tpl_var_set("b_searchgrp", link("%s?cmd=f_find&group=%s&utag=%s", path, g, tag));
  tpl_var_set("b_post", link("%s?cmd=post&group=%s&utag=%s", path, g, tag));
  if (ini_bool(ini::search)) tpl_var_set("b_search", link("%s?cmd=f_search&utag=%s", path, tag));
}

// A reference to the engine's own string: its content changes at the next %%begin_item%%.
const std::string& tpl_item_block() { return te().item_block; }
const std::string& tpl_groups_block() { return te().groups_block; }

// Encodes text for a query: "lang c++" becomes "lang+c%2b%2b". Each white space character turns
// into '+', so a tab or line feed cannot be told from a blank afterwards. The test for zero before
// strchr is needed because strchr also finds the string's end; a zero byte thus becomes "%00".
std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  // Unsigned, so that bytes from 0x80 up give an index of 8 to 15 into hex and not a negative one.
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      out.push_back('+');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || lib_isdigit(c) ||
               (c && std::strchr("-._~", c))) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Empties the engine for a fresh start. Places handed out by tpl_var_ref before this no longer
// name the same variables.
void tpl_reset() {
  tpl_engine& e = te();
  e.vars.clear();
  e.index.clear();
  // Must go together with clearing vars: the pieces remember places in it, and an equal block
  // would otherwise be filled from places that are gone or belong to other names.
  e.split_done = false;
  e.pieces.clear();
  e.state = line_state::text;
  e.depth = 0;
  e.item_block.clear();
  e.groups_block.clear();
  for (int i = 0; i < TPL_INDENT_LEVELS; i++) {
    e.indent_open[i].clear();
    e.indent_close[i].clear();
  }
  e.body = nullptr;
}
