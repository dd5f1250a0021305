#include "lib/lib_proc.h"

#include <cstdlib>

#include "lib/log.h"
#include "lib/mem.h"

namespace {
int expire_flag = 0;
}  // namespace

int expire_mode() { return expire_flag; }
void set_expire_mode(int on) { expire_flag = on ? 1 : 0; }

void lib_die(const char* text) {
  emsg("Dieing {%s} ", text);
  emsg_close();
  std::exit(1);
}

void lib_free(void* p, int kind) {
  if (p) mem_free(p, kind, "sary.c", __LINE__);
}
