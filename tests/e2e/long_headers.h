// An article with long header values, as long threads and verbose posters
// give them, and what XHDR and XPAT must answer of it: the whole value, as
// XOVER and HEAD give it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/torva_server.h"

struct long_headers {
  std::string id, subject, references;

  explicit long_headers(const std::string& message_id) : id(message_id) {
    while (subject.size() < 880) subject += "a rather long subject line ";
    subject += "TAILWORD";
    for (int i = 0; references.size() < 2250; i++)
      references += "<ref" + std::to_string(i) + ".xxxxxxxxxxxx@long.example> ";
    references += "<lastref@long.example>";
  }

  std::string article(const std::string& group) const {
    return "Path: peer!not-for-mail\r\nFrom: a@b.example\r\nNewsgroups: " + group + "\r\nSubject: " + subject +
           "\r\nReferences: " + references + "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() +
           "\r\n\r\nlong headers\r\n";
  }

  // On a connection whose group holds the article as number: XHDR and XPAT
  // by id and by number give both values whole, and XPAT matches their ends.
  void expect_whole(int fd, const std::string& number) const {
    std::string over = ask_all(fd, "XOVER " + number + "\r\n");
    EXPECT_NE(over.find("\t" + subject + "\t"), std::string::npos) << over.substr(0, 200);
    EXPECT_NE(over.find("\t" + references + "\t"), std::string::npos) << over.substr(0, 200);
    for (const std::string& which : {id, number}) {
      SCOPED_TRACE(which);
      EXPECT_EQ(ask_all(fd, "XHDR Subject " + which + "\r\n"),
                "221 Subject fields follow\r\n" + number + " " + subject + "\r\n.\r\n");
      EXPECT_EQ(ask_all(fd, "XHDR References " + which + "\r\n"),
                "221 References fields follow\r\n" + number + " " + references + "\r\n.\r\n");
      EXPECT_EQ(ask_all(fd, "XPAT Subject " + which + " *TAILWORD\r\n"),
                "221 Subject fields follow\r\n" + number + " " + subject + "\r\n.\r\n");
      EXPECT_EQ(ask_all(fd, "XPAT References " + which + " *<lastref@long.example>\r\n"),
                "221 References fields follow\r\n" + number + " " + references + "\r\n.\r\n");
      EXPECT_EQ(ask_all(fd, "XPAT Subject " + which + " *NOWORD\r\n"), "221 Subject fields follow\r\n.\r\n");
    }
  }
};
