// Regular expressions: compiling into element lists and the backtracking
// search. See reg.h for the syntax and the matching rules.
#include "lib/reg.h"

#include <cstdio>
#include <cstring>

#include "lib/log.h"
#include "lib/mem.h"

namespace {

constexpr int REPEAT_MAX = 9999;        // the maximum of * and +
constexpr long COUNT_CAP = 100000000;   // larger written counts are cut here
constexpr int COMPILE_LEVELS = 400;     // nesting of groups
constexpr int MATCH_LEVELS = 500;       // nesting of matching calls
constexpr size_t TEXT_BUFFER = 400;
constexpr size_t MATCHED_KEEP = 30;
constexpr long STEP_BASE = 1000000;     // steps every search may take
constexpr long STEPS_PER_STATE = 16;    // plus this per element and position
constexpr int DIRECT_SCAN = 64;         // short maximums test bytes directly

// The engine: one search at a time, which the single thread guarantees.
struct reg_engine {
  char buffer[TEXT_BUFFER] = "None";
  const unsigned char* text = nullptr;
  long length = 0;
  bool ignore_case = false;
  int depth = 0;
  long farthest = 0;  // end of the farthest byte an element consumed
  long steps = 0;
  long step_limit = 0;
  bool given_up = false;  // a bound was hit: the search ends as not found
  bool mask_trial = false;  // building the first-character mask
  bool quiet = false;       // a bound was already logged for this mask
  uint64_t stamp = 0;     // of the current search; validates reg_scratch
};
reg_engine eng;

void set_buffer(const char* text) { std::snprintf(eng.buffer, sizeof eng.buffer, "%s", text); }

unsigned char to_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool is_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- Compiling ---------------------------------------------------------------

struct comp_state {
  bool ignore_case = false;
  bool error = false;  // an error text was set
  bool stop = false;   // the error ended the pattern
  bool overflow_logged = false;
  long count = 0;      // elements made
};

reg_object* new_object(comp_state& cs, reg_type type) {
  auto* o = static_cast<reg_object*>(MEM_ALLOC(sizeof(reg_object), MK_LIB));
  *o = reg_object{};
  o->type = type;
  o->minimum = o->maximum = 1;
  o->scratch.fail_lo = o->scratch.run_lo = 1;  // both empty
  cs.count++;
  return o;
}

uint8_t* new_mask() {
  auto* m = static_cast<uint8_t*>(MEM_ALLOC(256, MK_LIB));
  std::memset(m, 0, 256);
  return m;
}

// The byte of an escape whose backslash is already passed: \xHH (one or two
// hex digits; none gives 'x'), \r, \n, \t, or the character itself. A
// backslash that ends the pattern stands for itself.
unsigned char escaped_byte(const char*& p) {
  auto c = static_cast<unsigned char>(*p);
  if (c == 0) return '\\';
  ++p;
  switch (c) {
    case 'r': return '\r';
    case 'n': return '\n';
    case 't': return '\t';
    case 'x': {
      int value = 0, digits = 0;
      while (digits < 2 && hex_value(static_cast<unsigned char>(*p)) >= 0) {
        value = value * 16 + hex_value(static_cast<unsigned char>(*p++));
        ++digits;
      }
      return digits ? static_cast<unsigned char>(value) : 'x';
    }
    default: return c;
  }
}

// Marks the class of \s \w \d, or the complement for \S \W \D.
void class_escape(uint8_t* flags, unsigned char c) {
  for (int b = 1; b < 256; ++b) {
    bool in;
    switch (to_lower(c)) {
      case 's': in = b == ' ' || b == '\t'; break;
      case 'w': in = is_word(static_cast<unsigned char>(b)); break;
      default: in = b >= '0' && b <= '9'; break;
    }
    flags[b] = in != (c >= 'A' && c <= 'Z');
  }
}

unsigned char class_byte(const char*& p) {
  if (*p == '\\') return escaped_byte(++p);
  return static_cast<unsigned char>(*p++);
}

// Reads a class after its '[' up to and past the closing ']' (or to the end
// of the pattern) into 256 flags. With ignore case a letter brings its other
// case before any negation, so that [^a] excludes 'A' too.
void parse_class(const char*& p, uint8_t* flags, bool ignore_case) {
  bool negate = false;
  if (*p == '^') {
    negate = true;
    ++p;
  }
  uint8_t set[256] = {};
  if (*p == ']') {
    ++p;  // an empty class
  } else {
    while (*p && *p != ']') {
      unsigned char lo = class_byte(p), hi = lo;
      if (p[0] == '-' && p[1] && p[1] != ']') {
        ++p;
        hi = class_byte(p);
      }
      for (int b = lo; b <= hi; ++b) set[b] = 1;
    }
    if (*p == ']') ++p;
  }
  if (ignore_case)
    for (int b = 'a'; b <= 'z'; ++b) {
      int u = b - 'a' + 'A';
      set[b] = set[u] = set[b] | set[u];
    }
  for (int b = 0; b < 256; ++b) flags[b] = set[b] != negate;
  flags[0] = 0;
}

long read_count(const char*& p) {
  long n = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (n < COUNT_CAP) n = n * 10 + (*p - '0');
  return n < COUNT_CAP ? n : COUNT_CAP;
}

// The quantifier after an element, if any.
void reg_quantifier(comp_state& cs, const char*& p, reg_object* el) {
  switch (*p) {
    case '*': el->minimum = 0, el->maximum = REPEAT_MAX; ++p; return;
    case '+': el->minimum = 1, el->maximum = REPEAT_MAX; ++p; return;
    case '?': el->minimum = 0, el->maximum = 1; ++p; return;
    case '{': break;
    default: return;
  }
  const char* close = std::strchr(p, '}');
  if (!close) {
    std::snprintf(eng.buffer, sizeof eng.buffer, "No right brace found %s", p);
    cs.error = cs.stop = true;
    p += std::strlen(p);
    return;
  }
  const char* q = p + 1;
  long n = read_count(q), m = n;
  if (*q == ',') {
    ++q;
    m = q == close ? (n > REPEAT_MAX ? n : REPEAT_MAX) : read_count(q);
  }
  el->minimum = static_cast<int>(n);
  el->maximum = static_cast<int>(m);
  p = close + 1;
}

reg_object* comp_level(comp_state& cs, const char*& p, int depth);

// Passes over a group that is nested too deep, up to its closing ')'.
void skip_group(const char*& p) {
  for (int open = 1; *p;) {
    char c = *p++;
    if (c == '\\') {
      if (*p) ++p;
    } else if (c == '[') {
      uint8_t unused[256];
      parse_class(p, unused, false);
    } else if (c == '(') {
      ++open;
    } else if (c == ')' && --open == 0) {
      return;
    }
  }
}

// The inside of a group after its opening; empty when nested too deep.
reg_object* comp_group(comp_state& cs, const char*& p, int depth) {
  if (depth <= COMPILE_LEVELS) return comp_level(cs, p, depth);
  if (!cs.overflow_logged) imsg("r_comp_all stack overflow\n");
  cs.overflow_logged = true;
  skip_group(p);
  return nullptr;
}

// One element at p with its quantifier.
reg_object* comp_any(comp_state& cs, const char*& p, int depth) {
  auto c = static_cast<unsigned char>(*p++);
  reg_object* el;
  bool quantified = true;
  switch (c) {
    case '.': el = new_object(cs, reg_type::ANY); break;
    case '^': el = new_object(cs, reg_type::STARTOFLINE); break;
    case '$': el = new_object(cs, reg_type::EOL); break;
    case '[':
      el = new_object(cs, reg_type::MASK);
      el->mask = new_mask();
      parse_class(p, el->mask, cs.ignore_case);
      break;
    case '(':
      if (p[0] == '?' && p[1] == '!') {
        p += 2;
        el = new_object(cs, reg_type::NOT);
        quantified = false;
      } else {
        if (p[0] == '?' && p[1] == ':') p += 2;
        el = new_object(cs, reg_type::GROUP);
      }
      el->sub = comp_group(cs, p, depth + 1);
      if (quantified && !cs.stop) reg_quantifier(cs, p, el);
      if (el->type == reg_type::GROUP && el->maximum > 1) {
        el->chains = static_cast<reg_chain*>(MEM_ALLOC(REG_CHAINS * sizeof(reg_chain), MK_LIB));
        std::memset(el->chains, 0, REG_CHAINS * sizeof(reg_chain));
      }
      return el;
    case '\\':
      switch (*p) {
        case 's': case 'S': case 'w': case 'W': case 'd': case 'D':
          el = new_object(cs, reg_type::MASK);
          el->mask = new_mask();
          class_escape(el->mask, static_cast<unsigned char>(*p++));
          break;
        case 'b': case 'B':
          el = new_object(cs, *p++ == 'b' ? reg_type::BOUNDARY : reg_type::NBOUNDARY);
          quantified = false;
          break;
        default:
          el = new_object(cs, reg_type::CHAR);
          el->character = escaped_byte(p);
          break;
      }
      break;
    default:
      el = new_object(cs, reg_type::CHAR);
      el->character = c;
      break;
  }
  if (quantified && !cs.stop) reg_quantifier(cs, p, el);
  return el;
}

// One level (the pattern, or a group's inside) up to its ')' or the end of
// the pattern; returns the OR element of its last alternative.
reg_object* comp_level(comp_state& cs, const char*& p, int depth) {
  reg_object* head = new_object(cs, reg_type::OR);
  reg_object** tail = &head->next;
  while (*p && !cs.stop) {
    if (*p == ')') {
      ++p;
      break;
    }
    if (*p == '|') {
      ++p;
      reg_object* alt = new_object(cs, reg_type::OR);
      alt->sub = head;
      head->later = alt;
      head = alt;
      tail = &alt->next;
      continue;
    }
    reg_object* el = comp_any(cs, p, depth);
    *tail = el;
    tail = &el->next;
  }
  return head;
}

// ---- Matching ----------------------------------------------------------------

void search_begin(reg_object* top, const unsigned char* text, long length) {
  eng.text = text;
  eng.length = length;
  eng.ignore_case = top->ignore_case;
  eng.depth = 0;
  eng.farthest = 0;
  eng.steps = 0;
  eng.step_limit = STEP_BASE + top->count * (length + 1) * STEPS_PER_STATE;
  eng.given_up = false;
  ++eng.stamp;
}

reg_scratch& scratch(reg_object* el) {
  reg_scratch& s = el->scratch;
  if (s.stamp != eng.stamp) s = reg_scratch{eng.stamp, 1, 0, 1, 0};
  return s;
}

bool byte_matches(const reg_object* el, unsigned char c) {
  switch (el->type) {
    case reg_type::CHAR:
      return eng.ignore_case ? to_lower(c) == to_lower(el->character) : c == el->character;
    case reg_type::MASK: return el->mask[c] != 0;
    default: return true;  // ANY
  }
}

// How many bytes from p the single-byte element matches, at most cap. Never
// the terminating NUL.
long reg_run(reg_object* el, long p, long cap) {
  long n = 0;
  if (cap <= 0) return 0;
  if (el->type == reg_type::ANY) {
    n = eng.length - p;
  } else if (cap <= DIRECT_SCAN) {
    while (n < cap && eng.text[p + n] && byte_matches(el, eng.text[p + n])) ++n;
    eng.steps += n;
  } else {
    // Long maximums scan a whole run once and keep it for later positions.
    reg_scratch& s = scratch(el);
    if (s.run_lo > p || p > s.run_hi) {
      long q = p;
      while (eng.text[q] && byte_matches(el, eng.text[q])) {
        if (++q == s.run_lo && s.run_lo <= s.run_hi) {
          q = s.run_hi;
          break;
        }
      }
      eng.steps += q - p;
      s.run_lo = p;
      s.run_hi = q;
    }
    n = s.run_hi - p;
  }
  if (n > cap) n = cap;
  if (n > 0 && p + n > eng.farthest) eng.farthest = p + n;
  return n;
}

void note_failure(reg_scratch& s, long q) {
  if (s.fail_lo <= s.fail_hi && q == s.fail_hi + 1)
    s.fail_hi = q;
  else if (s.fail_lo <= s.fail_hi && q == s.fail_lo - 1)
    s.fail_lo = q;
  else
    s.fail_lo = s.fail_hi = q;  // keep the newest stretch
}

long reg_match(reg_object* head, long p);

// Matches the elements from el on at p: the end of the match, or -1.
long reg_match_list(reg_object* el, long p);

// Tries the rest of the list after el at lo, lo+1 .. hi in turn; the first
// match ends the search. Positions known to fail are passed over.
long reg_try_rest(reg_object* el, long lo, long hi) {
  reg_scratch& s = scratch(el);
  for (long q = lo; q <= hi; ++q) {
    if (s.fail_lo <= q && q <= s.fail_hi) {
      q = s.fail_hi;
      continue;
    }
    long r = reg_match_list(el->next, q);
    if (eng.given_up) return -1;
    if (r >= 0) return r;
    note_failure(s, q);
  }
  return -1;
}

reg_chain* chain_slot(reg_object* g, long second) { return &g->chains[second % REG_CHAINS]; }

// The failed chain of the group whose first repetition ended at pos, if known.
const reg_chain* chain_find(reg_object* g, long pos) {
  if (!g->chains) return nullptr;
  const reg_chain* c = chain_slot(g, pos);
  return c->stamp == eng.stamp && c->second == pos ? c : nullptr;
}

void chain_note(reg_object* g, long second, long end, long count) {
  if (g->chains && count > 0 && second >= 0) *chain_slot(g, second) = reg_chain{eng.stamp, second, end, count};
}

// A group at the second position of a chain that failed: the counts from
// here reach the same positions one repetition earlier, where the rest of the
// list failed already. Only a chain cut by the maximum may go one repetition
// further, to a position not tried yet.
long reg_group_known(reg_object* g, long q, const reg_chain& known) {
  long end = known.end, count = known.count - 1;
  if (known.count == g->maximum) {
    long e = eng.text[end] ? reg_match(g->sub, end) : -1;
    if (eng.given_up) return -1;
    if (e > end) {
      long r = reg_try_rest(g, e, e);
      if (r >= 0 || eng.given_up) return r;
      end = e;
      count = known.count;
    }
  }
  if (count > 0) {
    long second = reg_match(g->sub, q);
    if (eng.given_up) return -1;
    chain_note(g, second, end, count);
  }
  return -1;
}

// A group, counted like a single-byte element with whole repetitions of its
// inside: while a further repetition matches (the text has not ended and the
// count is below the maximum), the rest of the list is tried after the
// current count from the minimum on; then the largest count goes on.
long reg_group(reg_object* g, long p) {
  if (const reg_chain* known = chain_find(g, p)) return reg_group_known(g, p, *known);
  long pos = p, k = 0, second = -1;
  bool empty = false;
  for (;;) {
    long e = -1;
    if (eng.text[pos] != 0 && k < g->maximum) e = reg_match(g->sub, pos);
    if (eng.given_up) return -1;
    if (e < 0) break;
    if (k >= g->minimum) {
      long r = reg_try_rest(g, pos, pos);
      if (r >= 0 || eng.given_up) return r;
    }
    if (e == pos) {
      empty = true;  // every further repetition is empty too and ends here
      break;
    }
    if (k == 0) {
      // A chain that failed went on from here with the same counts.
      if (chain_find(g, e)) return -1;
      second = e;
    }
    pos = e;
    ++k;
  }
  long r = -1;
  if (k >= g->minimum || empty) r = reg_try_rest(g, pos, pos);
  if (r < 0 && !eng.given_up) chain_note(g, second, pos, k);
  return r;
}

// Ends the search as not found, with one log line per search (or mask).
void give_up(bool overflow) {
  if (!eng.given_up && !eng.quiet) {
    if (overflow)
      imsg("Stack overflow in reg_match()\n");
    else
      wmsg("Regular expression search given up after %ld steps\n", eng.steps);
  }
  eng.given_up = true;
}

struct depth_guard {
  depth_guard() { ++eng.depth; }
  ~depth_guard() { --eng.depth; }
  depth_guard(const depth_guard&) = delete;
  depth_guard& operator=(const depth_guard&) = delete;
};

long reg_match_list(reg_object* el, long p) {
  if (eng.depth >= MATCH_LEVELS) {
    give_up(true);
    return -1;
  }
  depth_guard guard;
  for (; el; el = el->next) {
    if (++eng.steps > eng.step_limit) {
      give_up(false);
      return -1;
    }
    if (el->maximum < el->minimum) return -1;
    unsigned char c = eng.text[p];
    switch (el->type) {
      case reg_type::CHAR:
      case reg_type::MASK:
      case reg_type::ANY: {
        long k = reg_run(el, p, el->maximum);
        if (k < el->minimum) return -1;
        if (k > el->minimum) return reg_try_rest(el, p + el->minimum, p + k);
        p += k;
        break;
      }
      case reg_type::GROUP: return reg_group(el, p);
      case reg_type::STARTOFLINE:
        if (el->minimum > 0 && p != 0) return -1;
        break;
      case reg_type::EOL:
        if (el->minimum > 0 && c != 0 && c != '\r' && c != '\n') return -1;
        break;
      case reg_type::NOT:
        if (reg_match(el->sub, p) >= 0 || eng.given_up) return -1;
        break;
      case reg_type::BOUNDARY:
      case reg_type::NBOUNDARY: {
        bool boundary = p == 0 || is_word(eng.text[p - 1]) != is_word(c);
        // The trial byte of the mask stands for a byte anywhere in a text,
        // which may follow a word character: \B may hold there.
        if (boundary != (el->type == reg_type::BOUNDARY) && !(eng.mask_trial && p == 0)) return -1;
        break;
      }
      case reg_type::OR:
      case reg_type::OR_TOP: return reg_match(el, p);  // only ever heads a list
    }
  }
  return p;
}

// A list headed by the OR of its last alternative: the alternatives are
// tried in written order and the first that matches decides.
long reg_match(reg_object* head, long p) {
  if (!head) return p;
  reg_object* alt = head;
  while (alt->sub) alt = alt->sub;
  for (; alt; alt = alt->later) {
    long r = reg_match_list(alt->next, p);
    if (eng.given_up) return -1;
    if (r >= 0) return r;
  }
  return -1;
}

// Marks the bytes 1..254 that some element consumes when the expression is
// matched against that byte alone.
void first_char_mask(reg_object* top) {
  top->mask = new_mask();
  unsigned char one[2] = {0, 0};
  eng.mask_trial = true;
  for (int c = 1; c <= 254; ++c) {
    one[0] = static_cast<unsigned char>(c);
    search_begin(top, one, 1);
    reg_match(top, 0);
    if (eng.farthest >= 1) top->mask[c] = 1;
    if (eng.given_up) eng.quiet = true;
  }
  eng.mask_trial = eng.quiet = false;
}

}  // namespace

int reg_comp(reg_object** handle, const char* pattern, int flags) {
  comp_state cs;
  cs.ignore_case = (flags & REG_IGNORE_CASE) != 0;
  const char* p = pattern ? pattern : "";
  reg_object* top = comp_level(cs, p, 0);
  top->type = reg_type::OR_TOP;
  top->ignore_case = cs.ignore_case;
  top->count = cs.count;
  first_char_mask(top);
  *handle = top;
  return cs.error ? 1 : 0;
}

int reg_exec(reg_object** handle, const char* text) {
  set_buffer("None");
  if (!handle || !*handle || !text) return 1;
  reg_object* top = *handle;
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  long length = static_cast<long>(std::strlen(text));
  search_begin(top, t, length);
  for (long p = 0; p < length; ++p) {
    if (!top->mask[t[p]]) continue;
    long r = reg_match(top, p);
    if (eng.given_up) break;
    if (r >= 0) {
      std::snprintf(eng.buffer, sizeof eng.buffer, "%.*s", static_cast<int>(MATCHED_KEEP), text + p);
      return 0;
    }
  }
  return 1;
}

const char* reg_matched_text() { return eng.buffer; }

void reg_error(int, reg_object**, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  size_t n = std::strlen(eng.buffer);
  size_t room = size >= 2 ? size - 2 : 0;
  if (n > room) n = room;
  std::memcpy(buffer, eng.buffer, n);
  buffer[n] = 0;
}

void regfree(reg_object** handle) {
  if (!handle) return;
  // Every element hangs from exactly one next or sub link: splice each sub
  // list in front of the work list instead of recursing, so that long
  // alternative chains cannot exhaust the stack.
  reg_object* work = *handle;
  while (work) {
    reg_object* el = work;
    work = el->next;
    if (el->sub) {
      reg_object* last = el->sub;
      while (last->next) last = last->next;
      last->next = work;
      work = el->sub;
    }
    if (el->mask) MEM_FREE(el->mask, MK_LIB);
    if (el->chains) MEM_FREE(el->chains, MK_LIB);
    MEM_FREE(el, MK_LIB);
  }
  *handle = nullptr;
}
