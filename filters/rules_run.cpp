// The rules runner: a compiled rule set walked statement by statement on
// one article, with the then/else/end skip depth; and the manager words
// that reload every feed's rules and trace a rules file on a message.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "feeds/feed.h"
#include "filters/rules.h"
#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "manager/manager.h"

namespace {

constexpr size_t TRACE_SOURCE_MAX = 1000;

// The run in progress or the last one.
struct run_state {
  const rule_set* set = nullptr;  // the set that ran last
  const char* text = nullptr;     // the article of the run in progress
};

run_state run;
int trace_channel = -1;  // the manager's channel while a manager word traces

int value_of(const rules_expression& e) {
  int v = rules_function_run(e);
  return e.negate ? !v : v;
}

// Every term of the condition true; stops at the first false one.
bool condition_holds(const std::vector<rules_expression>& c) {
  for (size_t i = 0; i < c.size(); i++) {
    int v = value_of(c[i]);
    if (rules_tracing()) rules_out("trun: Result=%d\n", v);
    int link = c[i].link;
    if (link != LINK_AND && i + 1 < c.size()) {
      int w = value_of(c[++i]);
      if (rules_tracing()) rules_out("trun: Result %d %s %d\n", v, rules_link_name(link), w);
      v = link == LINK_LESSTHAN ? v < w : link == LINK_GREATERTHAN ? v > w : v == w;
    }
    if (!v) return false;
  }
  return true;
}

void counter_change(int counter, int value, int mode) {
  if (counter < 0 || counter >= RULES_FLAGS) return;
  int now = rules_flag_value(counter);
  rules_flag_store(counter, mode == 0 ? value : mode > 0 ? now + value : now - value);
}

// The path of a file for rules_trace, or "" when the name is refused: the
// rules file a feed names or a plain name in the configuration directory;
// the message a plain name in the work area. Either must be a regular file
// no larger than an article may be.
bool readable_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && long(size) <= config_item_max();
}

std::string trace_rules_path(const char* file) {
  std::string path;
  for (int n = 0; n < feed_count() && path.empty(); n++)
    if (feed_get(n)->rules_file == file) path = file;
  if (path.empty() && lib_plain_name(file)) path = config_path(file);
  return !path.empty() && readable_file(path) ? path : "";
}

std::string trace_message_path(const char* file) {
  std::string path = lib_plain_name(file) ? work_path(file) : "";
  return !path.empty() && readable_file(path) ? path : "";
}

// Output and trace of a manager word, set back to what they were after it.
struct manager_trace {
  rules_output_fn saved;
  explicit manager_trace(int ch) : saved(rules_get_output()) {
    trace_channel = ch;
    rules_set_output(rules_trace_print);
    rules_set_trace(1);
  }
  ~manager_trace() {
    rules_set_trace(0);
    rules_set_output(saved);
    trace_channel = -1;
  }
};

}  // namespace

int rules_run(rule_set* set, const char* text, long size, char* reason, int size_reason) {
  strncpy0(reason, "No Rule Applied", size_reason - 1);
  if (!set) return 1;
  run.set = set;
  run.text = text;
  rules_scan(set, text, size);
  int result = 1;
  int depth = 0;
  for (const rules_statement& st : set->statements) {
    if (rules_tracing() && st.source.size() < TRACE_SOURCE_MAX)
      rules_out("trun: %saction=%s Line: %.40s...\n", depth > 0 ? "SKIP " : "",
                rules_kind_name(st.kind), st.source.c_str());
    if (depth > 0) {
      if (st.kind == A_THEN) depth++;
      if (st.kind == A_ENDIF) depth--;
      if (st.kind == A_ELSE && depth == 1) depth = 0;
      continue;
    }
    if (st.kind == A_ELSE) {
      depth = 1;  // the "then" part ran: the else part is skipped
      continue;
    }
    bool holds = condition_holds(st.condition);
    if (st.kind == A_THEN) {
      if (!holds) depth = 1;
      continue;
    }
    if (!holds) continue;
    switch (st.kind) {
      case A_ACCEPT:
      case A_REJECT:
        std::snprintf(reason, size_t(size_reason), "line %d: %.200s", st.line, st.text.c_str());
        result = st.kind == A_ACCEPT;
        break;
      case A_PRINT:
        rules_out("PRINT line %d:%s\n", st.line, st.text.c_str());
        continue;
      case A_SETFLAG:
        rules_flag_store(st.flag, 1);
        continue;
      case A_CLEARFLAG:
        rules_flag_store(st.flag, 0);
        continue;
      case A_SET:
        rules_act_set(st.flag, st.value);
        continue;
      case A_ADD:
        rules_act_add(st.flag, st.value);
        continue;
      case A_SUB:
        rules_act_sub(st.flag, st.value);
        continue;
      case A_SCORE_ONE:
        scoreone(st.flag);
        continue;
      case A_SCORE_ALL:
        scoreall(st.flag);
        continue;
      default:
        continue;
    }
    run.text = nullptr;
    rules_scan_free();
    return result;
  }
  if (rules_tracing()) rules_out("tfilter: No rules applied, so accepting\n");
  run.text = nullptr;
  rules_scan_free();
  return 1;
}

int rules_skip_filter(const rule_set* set) {
  return set && set == run.set ? rules_flag_value(set->skip_filter) : 0;
}
int rules_skip_from(const rule_set* set) {
  return set && set == run.set ? rules_flag_value(set->skip_from) : 0;
}
int rules_skip_dup(const rule_set* set) {
  return set && set == run.set ? rules_flag_value(set->skip_dup) : 0;
}

void rules_act_set(int counter, int n) { counter_change(counter, n, 0); }
void rules_act_add(int counter, int n) { counter_change(counter, n, 1); }
void rules_act_sub(int counter, int n) { counter_change(counter, n, -1); }

void scoreone(int counter) {
  if (!run.text) {
    rules_out("score: scoreone - the item pointer was null\n");
    return;
  }
  rules_act_add(counter, score_one(run.text, nullptr, 0));
}

void scoreall(int counter) {
  if (!run.text) {
    rules_out("score: scoreall - the item pointer was null\n");
    return;
  }
  rules_act_add(counter, score_all(run.text));
}

void rules_trace_print(const char* format, ...) {
  static char text[30003];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, 30001, format, ap);
  va_end(ap);
  text[std::strcspn(text, "\n")] = 0;
  std::strcat(text, "\r\n");
  if (trace_channel >= 0) manager_reply(trace_channel, text);
}

void rules_reload(int ch) {
  score_clear();
  score_load(work_path("filter.scr"));
  manager_trace trace(ch);
  for (int n = 0; n < feed_count(); n++) {
    feed_record* f = feed_get(n);
    if (f->rules_file.empty()) continue;
    rule_set* set = rules_compile(f->rules_file.c_str());
    if (!set) {
      // A broken file must not leave the feed without the rules it had.
      rules_out("tfilter: %s did not compile, %s keeps its previous rules\n",
                f->rules_file.c_str(), f->site.c_str());
      continue;
    }
    rules_free(f->rules_set);
    f->rules_set = set;
  }
}

void rules_trace(int ch, const char* file, const char* message) {
  const char* usage = "usage: kestrick rules_trace rule_file test_message_file\r\n";
  if (!file || !*file || !message || !*message) {
    manager_reply(ch, usage);
    return;
  }
  std::string rules_path = trace_rules_path(file);
  std::string message_path = trace_message_path(message);
  if (rules_path.empty() || message_path.empty()) {
    manager_reply(ch, usage);
    return;
  }
  manager_trace trace(ch);
  rule_set* set = rules_compile(rules_path.c_str());
  string_object* text = str_new();
  if (str_load_file(text, message_path.c_str())) {
    char reason[600] = "";
    int accepted = 0;
    if (set) {
      str_lock(text);
      accepted = rules_run(set, str_data(text), str_len(text), reason, sizeof reason);
      str_unlock(text);
    }
    manager_replyf(ch, accepted ? "---> Message Accepted - %s\r\n" : "---> Message Rejected - %s\r\n",
                   reason);
  }
  str_free(text);
  rules_free(set);
}

void rules_group(int, const char*, const char*) {}
