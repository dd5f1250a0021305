// End-to-end helper: a second torva as a read-only server beside a writer.
// It shares the writer's configuration, work area, history and spool, keeps
// a log directory of its own and listens on a port of its own (127.0.0.1).
// Header-only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

// Writes the reader's torva.conf (READONLY_ID id); the writer runs with
// READONLY_N of at least id.
inline void readonly_reader_configure(torva_server& reader, const torva_server& writer,
                                      int id = 1) {
  int fd = tcp_listen_any(&reader.port);
  ASSERT_GE(fd, 0);
  close(fd);
  std::filesystem::create_directories(reader.dir.file("log"));
  std::string text;
  text += "CONFIG " + writer.dir.file("conf") + "\n";
  text += "WORKAREA " + writer.dir.file("work") + "\n";
  text += "HISTORY " + writer.dir.file("history") + "\n";
  text += "SPOOL " + writer.dir.file("spool") + "\n";
  text += "LOGDIR " + reader.dir.file("log") + "\n";
  text += "PORT " + std::to_string(reader.port) + "\n";
  text += "READONLY_ID " + std::to_string(id) +
          "\nMYNAME 127.0.0.1\nBIND_IN 127.0.0.1\nNODNS true\nLOGLVL info\nLOG_NODAILY true\n";
  reader.dir.write("torva.conf", text);
}
