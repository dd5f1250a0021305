// A fresh vorn run state whose work files (siteb.send, .reque, .upto) live
// in a temporary directory, with the queue lines <i@x> of article i of
// misc.test.
#pragma once

#include <string>

#include "companions/vorn/vorn.h"
#include "companions/vorn/vorn_slot.h"
#include "tests/support/tmpdir.h"

inline void vorn_reset(const temp_dir& d) {
  vorn_close_queue();
  vorn_slots_clear();
  vorn_state& v = vorn_run();
  v = vorn_state{};
  v.send_path = d.file("siteb.send");
  v.reque_path = d.file("siteb.reque");
  v.upto_path = d.file("siteb.upto");
}

inline std::string vorn_line(int i) {
  return "<" + std::to_string(i) + "@x> misc.test:" + std::to_string(i) + ":1:0:100:0:0\n";
}

// Writes the send file with the records 1..n.
inline void vorn_write_send(const temp_dir& d, int n, const std::string& extra = "") {
  std::string text;
  for (int i = 1; i <= n; i++) text += vorn_line(i);
  d.write("siteb.send", text + extra);
}
