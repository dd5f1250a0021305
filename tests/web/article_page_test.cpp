// The article page and its parts against a real torva: the real torvaweb
// shows a plain article in one preformatted block, splits MIME articles at
// their boundary lines only, numbers nested parts on, finds uuencoded files
// in plain text, keeps article HTML inside a sandboxed frame, and sends one
// part alone with a header of its own, decoded whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/web/cgi_run.h"
#include "tests/web/web_fixture.h"
#include "web/article_part.h"

namespace {

const std::string templates = std::string(SOURCE_DIR) + "/web/templates";

// Writes the lines that follow a "begin" line, which the caller supplies. Each line carries up to
// 45 bytes behind a count character, so 59 bytes give a line of 45, marked 'M', and one of 14,
// marked '.'. That second line starts with a dot, which offer() must double on the wire.
std::string uuencode(const std::string& data) {
  std::string out;
  // A zero becomes a backquote, because 0 + 32 would be a space and a space at a line's end is
  // easily lost.
  auto enc = [](int v) { return char(v ? v + 32 : '`'); };
  for (size_t i = 0; i < data.size(); i += 45) {
    size_t n = std::min<size_t>(45, data.size() - i);
    out.push_back(enc(int(n)));
    for (size_t k = 0; k < n; k += 3) {
      // Missing bytes of the last group stay zero. The count character tells the decoder how many
      // bytes are real: 14 bytes fill five groups, and the fifth holds only two.
      unsigned char b[3] = {0, 0, 0};
      for (size_t j = 0; j < 3 && k + j < n; j++) b[j] = static_cast<unsigned char>(data[i + k + j]);
      // Three bytes are cut into four 6-bit values. "Cat" gives 16, 54, 5 and 52, which are the
      // characters "0V%T" that the decoder test at the end reads back.
      out.push_back(enc(b[0] >> 2));
      out.push_back(enc(((b[0] & 3) << 4) | (b[1] >> 4)));
      out.push_back(enc(((b[1] & 15) << 2) | (b[2] >> 6)));
      out.push_back(enc(b[2] & 63));
    }
    out += "\r\n";
  }
  // A line of count zero ends the data, then "end" closes the file. Text added after the result
  // starts on a fresh line.
  return out + "`\r\nend\r\n";
}

// Encodes in lines of 76 characters, which is 57 bytes each. Unless the data is empty the result
// ends in CR LF, and the multipart bodies below rely on that: their next boundary has to start a
// line.
std::string base64(const std::string& data) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int col = 0;
  for (size_t i = 0; i < data.size(); i += 3) {
    // The casts to unsigned char matter: a byte above 127 in a signed char would extend its sign
    // and overwrite the bits of its neighbours.
    unsigned v = unsigned(static_cast<unsigned char>(data[i])) << 16;
    if (i + 1 < data.size()) v |= unsigned(static_cast<unsigned char>(data[i + 1])) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    // A short last group is padded with '='. The 1000 bytes of the single-part test leave one byte
    // over, so that article ends in "==".
    out += i + 1 < data.size() ? a[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? a[v & 63] : '=';
    if ((col += 4) == 76) {
      out += "\r\n";
      col = 0;
    }
  }
  // A full last line already has its line end, so nothing is added then; a second one would put a
  // blank line into the body.
  return col ? out + "\r\n" : out;
}

// Bytes 0..255 repeated: every byte value, a binary file.
std::string binary(size_t n) {
  std::string s(n, '\0');
  // 7 and 256 have no common factor, so 256 bytes in a row hold every value once. The shorter
  // files of 59 and 100 bytes hold only some of them.
  for (size_t i = 0; i < n; i++) s[i] = char(i * 7 % 256);
  return s;
}

// Gives each test a news server with the group comp.test and a torvaweb set up to read from it.
// Tests put articles in with offer(), which talks to the server directly, and look at them with
// get() or part(), which run the CGI program.
struct article_page_test : web_fixture {
  torva_server news;

  void SetUp() override {
    web_fixture::SetUp();
    // The server's access line and group list are written before it starts, and torvaweb.ini comes
    // last because it names the server's port.
    news.configure("127.0.0.1:rpi:::*\n");
    news.dir.write("work/active.dat", "TORVA V4.0\ncomp.test 0 1 y\n");
    news.start();
    work.write("torvaweb.ini", "templates " + templates + "\nworkarea " + work.path + "/p\nnewshost 127.0.0.1:" +
                                   std::to_string(news.port) + "\nallow *\n");
  }
  // Offers an article (header lines, then the body) by IHAVE; its number in
  // comp.test, 0 when the server did not take it.
  long offer(const std::string& mid, const std::string& headers, const std::string& body,
             const std::string& from = "tester <t@example.org>") {
    int fd = news.connect();
    if (fd < 0) return 0;
    // The greeting has to be read first. Left in the socket, it would be taken for the reply to
    // IHAVE and the article would count as refused.
    tcp_read_line(fd, 5000);
    // Only the blank line between header and body is added here, so every line in headers must
    // bring its own CR LF. The id is the same in the header and in the IHAVE command.
    std::string text = "From: " + from + "\r\nNewsgroups: comp.test\r\nMessage-ID: " + mid +
                       "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n" + headers + "\r\n" + body;
    std::string dotted;
    size_t at = 0;
    // NNTP ends an article at a line with a lone dot, so each line that begins with a dot gets one
    // more. The body must end with a line end, since the closing ".\r\n" is appended straight to
    // it.
    while (at < text.size()) {
      size_t lf = text.find('\n', at);
      std::string line = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at + 1);
      if (line.starts_with('.')) dotted += '.';
      dotted += line;
      at = lf == std::string::npos ? text.size() : lf + 1;
    }
    // The article is sent only after 335 has asked for it, and only 235 means that it was taken. A
    // refusal at either step leaves the number at 0, which the callers assert against.
    bool ok = ask(fd, "IHAVE " + mid + "\r\n").substr(0, 4) == "335 " &&
              ask(fd, dotted + ".\r\n").substr(0, 4) == "235 ";
    long number = 0;
    if (ok) {
      std::string status = ask(fd, "GROUP comp.test\r\n");
      // A GROUP reply gives count, first and last number after its code. The last is the article
      // just taken, as nothing else posts to this server: "211 2 1 2 comp.test" gives 2. A reply
      // that does not parse leaves 0.
      long count = 0, first = 0;
      std::sscanf(status.c_str(), "%*d %ld %ld %ld", &count, &first, &number);
    }
    close(fd);
    return number;
  }
  // The query goes into the environment as it stands, without URL escaping, so callers pass only
  // text that needs none.
  cgi_result get(const std::string& query) {
    return cgi_run(work.path, {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                               {"REQUEST_METHOD", "GET"},
                               {"QUERY_STRING", query},
                               {"REMOTE_ADDR", "127.0.0.1"}});
  }
  cgi_result part(long item, int n) {
    return get("cmd=article&group=comp.test&item=" + std::to_string(item) + "&part=" + std::to_string(n));
  }
};

// The header of a part reply and its data.
struct part_reply {
  std::string head, data;
};
// Cuts at the first blank line, so blank lines within binary data stay in the data. The head keeps
// its last line feed: "A: b\n\nxy" gives "A: b\n" and "xy". Without a blank line all of it is
// head.
part_reply split(const std::string& out) {
  size_t end = out.find("\n\n");
  if (end == std::string::npos) return {out, ""};
  return {out.substr(0, end + 1), out.substr(end + 2)};
}

TEST_F(article_page_test, a_plain_article_is_one_block_and_the_first_item_has_only_a_next_link) {
  long first = offer("<first@t>", "Subject: first\r\n", "x\r\n");
  ASSERT_GT(first, 0);
  long n = offer("<plain@t>", "Subject: plain\r\nContent-Type: text/plain\r\n",
                 "first line\r\n<script>document.title='owned'</script>\r\n-- \r\nsig\r\n");
  // The numbers must follow each other, because the links checked below are expected to lead to n
  // - 1 and n + 1.
  ASSERT_EQ(n, first + 1);
  ASSERT_GT(offer("<later@t>", "Subject: later\r\n", "x\r\n"), n);
  cgi_result r = get("cmd=article&group=comp.test&item=" + std::to_string(n));
  ASSERT_NE(r.out.find(page_header()), std::string::npos) << r.out;
  size_t pre = r.out.find("<pre>\n");
  ASSERT_NE(pre, std::string::npos) << r.out;
  // The search starts past the first block, so a second one anywhere fails the test. The signature
  // after "-- " has to stay in the same block.
  EXPECT_EQ(r.out.find("<pre>", pre + 1), std::string::npos) << r.out;
  size_t end = r.out.find("</pre>\n");
  ASSERT_NE(end, std::string::npos);
  std::string body = r.out.substr(pre, end - pre);
  EXPECT_NE(body.find("first line"), std::string::npos) << body;
  EXPECT_NE(body.find("&lt;script&gt;document.title='owned'&lt;/script&gt;"), std::string::npos) << body;
  // The whole page is searched, so a bare script tag in the templates would fail this too.
  EXPECT_EQ(r.out.find("<script>"), std::string::npos);
  EXPECT_NE(body.find("sig"), std::string::npos) << body;
  EXPECT_NE(r.out.find("item=" + std::to_string(n + 1) + "&amp;utag=\">Next<"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("item=" + std::to_string(n - 1) + "&amp;utag=\">Previous<"), std::string::npos) << r.out;

  // The group's first article: a next link, no previous one.
  r = get("cmd=article&group=comp.test&item=" + std::to_string(first));
  EXPECT_NE(r.out.find("item=" + std::to_string(n) + "&amp;utag=\">Next<"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(">Previous<"), std::string::npos) << r.out;
}

TEST_F(article_page_test, a_missing_article_gives_the_missing_page) {
  ASSERT_GT(offer("<one@t>", "Subject: one\r\n", "x\r\n"), 0);
  cgi_result r = get("cmd=article&group=comp.test&item=9999");
  EXPECT_NE(r.out.find("That article is not on the server"), std::string::npos) << r.out;
}

TEST_F(article_page_test, mime_parts_are_numbered_on_through_nested_multiparts_and_sent_alone) {
  std::string jpeg = binary(3000);
  std::string big = binary(600000);
  // The "-- " line starts like a boundary but must remain text. The picture's part header carries
  // a cookie and a redirect that must not reach the reply, and the document's name has a path that
  // must be cut to report.doc.
  std::string body =
      "preamble\r\n"
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=inner\r\n"
      "\r\n"
      "--inner\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "plain text\r\n"
      "-- \r\n"
      "signature stays text\r\n"
      "--inner\r\n"
      "Content-Type: text/html\r\n"
      "\r\n"
      "<p>hi<script>document.title='owned'</script><IMG SRC='pic.gif'> <A HREF=\"rel.html\">x</A></p>\r\n"
      "--inner--\r\n"
      "--outer\r\n"
      "Content-Type: image/jpeg; name=\"photo.jpg\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Set-Cookie: x=1\r\n"
      "Location: http://example.org/\r\n"
      "\r\n" +
      base64(jpeg) +
      "--outer\r\n"
      "Content-Type: application/msword; name=\"../../report.doc\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n" +
      base64(big) +
      "--outer\r\n"
      "Content-Type: text/html; name=\"page.html\"\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "<b>caf=E9 =\r\n"
      "ok</b>\r\n"
      "--outer--\r\n";
  long n = offer("<mime@t>", "Subject: mime\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=outer\r\n",
                 body);
  ASSERT_GT(n, 0);
  cgi_result r = get("cmd=article&group=comp.test&item=" + std::to_string(n));
  const std::string& page = r.out;
  // Parts: 1 the alternative, 2 its text, 3 its HTML, 4 the end of the
  // alternative, 5 the picture, 6 the document, 7 the HTML file.
  EXPECT_NE(page.find("plain text"), std::string::npos) << page;
  EXPECT_NE(page.find("signature stays text"), std::string::npos) << page;
  std::string base = "/cgi-bin/torvaweb/";
  std::string tail = "?cmd=article&group=comp.test&item=" + std::to_string(n);
  EXPECT_NE(page.find("<img src=\"" + base + "photo.jpg" + tail + "&part=5&utag=\">"), std::string::npos) << page;
  // A document becomes a link, not an inline picture, and its name stands both in the path and at
  // the end of the query.
  EXPECT_NE(page.find("<a href=\"" + base + "report.doc" + tail + "&part=6&utag=&/report.doc\">report.doc</a>"),
            std::string::npos)
      << page;
  // Article HTML only inside a sandboxed frame, its links made news:.
  size_t frame = page.find("<iframe class=\"article\" sandbox=\"allow-popups");
  ASSERT_NE(frame, std::string::npos) << page;
  EXPECT_EQ(page.find("allow-scripts"), std::string::npos);
  EXPECT_EQ(page.find("allow-same-origin"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  // The image source gains the news: prefix, while the relative link in the next check stays as
  // written. Both appear escaped, as does all of the article's HTML here.
  EXPECT_NE(page.find("&lt;IMG SRC='news:pic.gif'&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;A HREF=&quot;rel.html&quot;&gt;"), std::string::npos) << page;
  // With this base target a link opens in the whole window and not inside the frame.
  EXPECT_NE(page.find("&lt;base target=&quot;_top&quot;&gt;"), std::string::npos) << page;

  // Part 200 is expected to give the same picture as part 5. HTML parts come as attachments, under
  // attach.bin when they have no name, and a part that does not exist gives an empty body of
  // length 0. Part 7 ends in a bare LF because quoted-printable lines are rebuilt, while part 3
  // keeps its CR LF.
  struct Case {
    int part;
    std::string head;
    std::string data;
  } cases[] = {
      {5, "Content-type: image/jpeg\n", jpeg},
      {200, "Content-type: image/jpeg\n", jpeg},
      {6, "Content-type: application/octet-stream\nContent-Disposition: attachment; filename=\"report.doc\"\n", big},
      {7, "Content-type: application/octet-stream\nContent-Disposition: attachment; filename=\"page.html\"\n",
       "<b>caf\xe9 ok</b>\n"},
      {3, "Content-type: application/octet-stream\nContent-Disposition: attachment; filename=\"attach.bin\"\n",
       "<p>hi<script>document.title='owned'</script><IMG SRC='pic.gif'> <A HREF=\"rel.html\">x</A></p>\r\n"},
      {42, "Content-type: application/octet-stream\nContent-Disposition: attachment; filename=\"attach.bin\"\n", ""},
  };
  for (const Case& c : cases) {
    part_reply p = split(part(n, c.part).out);
    // The head is compared as a whole, so one header line more, or in another order, fails the
    // case.
    EXPECT_EQ(p.head, c.head + "X-Content-Type-Options: nosniff\nContent-Security-Policy: sandbox\nContent-length: " +
                          std::to_string(c.data.size()) + "\n")
        << c.part;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 600000 binary bytes.
    EXPECT_TRUE(p.data == c.data) << c.part << " got " << p.data.size() << " bytes";
    EXPECT_EQ(p.head.find("Set-Cookie"), std::string::npos);
    EXPECT_EQ(p.head.find("Location"), std::string::npos);
  }
}

TEST_F(article_page_test, uuencoded_files_in_plain_text_become_links_and_decode_whole) {
  // 59 bytes: a full line and one whose count character is '.' (14 bytes).
  std::string gif = binary(59);
  std::string doc = binary(100);
  long n = offer("<uu@t>", "Subject: files\r\n",
                 "before\r\nbegin 644 picture.gif\r\n" + uuencode(gif) + "after picture\r\nbegin 644 report.doc\r\n" +
                     uuencode(doc) + "after report\r\n");
  ASSERT_GT(n, 0);
  cgi_result r = get("cmd=article&group=comp.test&item=" + std::to_string(n));
  // Both files are linked as part 100 and differ only in the name in the path. The request further
  // down names no file and is expected to get the first, picture.gif.
  std::string tail = "?cmd=article&group=comp.test&item=" + std::to_string(n) + "&part=100&utag=";
  EXPECT_NE(r.out.find("<img src=\"/cgi-bin/torvaweb/picture.gif" + tail + "\"><br>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<a href=\"/cgi-bin/torvaweb/report.doc" + tail + "&/report.doc\">report.doc</a><p>"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("after picture"), std::string::npos);
  EXPECT_NE(r.out.find("after report"), std::string::npos);
  EXPECT_EQ(r.out.find("begin 644"), std::string::npos);
  part_reply p = split(part(n, 100).out);
  EXPECT_TRUE(p.head.starts_with("Content-type: image/GIF\n")) << p.head;
  EXPECT_NE(p.head.find("Content-length: 59\n"), std::string::npos) << p.head;
  EXPECT_TRUE(p.data == gif);

  // A page file and a name that would leave the attribute.
  long h = offer("<uuh@t>", "Subject: page\r\n",
                 "begin 644 x\"onerror=alert(1).htm\r\n" + uuencode("<script>alert(1)</script>"));
  // The quote, the equals sign and the brackets are dropped from the name, which leaves
  // xonerroralert1.htm both on the page and in the download header.
  ASSERT_GT(h, 0);
  r = get("cmd=article&group=comp.test&item=" + std::to_string(h));
  EXPECT_EQ(r.out.find("onerror=alert(1)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("xonerroralert1.htm"), std::string::npos) << r.out;
  p = split(part(h, 100).out);
  EXPECT_TRUE(p.head.starts_with("Content-type: application/octet-stream\nContent-Disposition: attachment; "
                                 "filename=\"xonerroralert1.htm\"\n"))
      << p.head;
}

TEST_F(article_page_test, a_single_part_base64_article_is_part_99) {
  std::string data = binary(1000);
  long n = offer("<b64@t>", "Subject: pic\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n",
                 base64(data));
  ASSERT_GT(n, 0);
  cgi_result r = get("cmd=article&group=comp.test&item=" + std::to_string(n));
  EXPECT_NE(r.out.find("&part=99&utag=\"><br>"), std::string::npos) << r.out;
  part_reply p = split(part(n, 99).out);
  // The reply's type is image/jpeg with the name test.jpg, although the article says image/png and
  // gives no name.
  EXPECT_TRUE(p.head.starts_with("Content-type: image/jpeg; name=\"test.jpg\"\n")) << p.head;
  EXPECT_TRUE(p.data == data);
}

// Articles as today's news and mail programs write anything but ASCII:
// encoded words in Subject (folded over two lines) and From, text parts in
// quoted-printable or base64 and in several charsets. The page shows them
// decoded, in UTF-8 and escaped; its header view keeps the lines as sent.
TEST_F(article_page_test, encoded_headers_and_text_parts_show_decoded) {
  long qp = offer("<qp@t>",
                  "Subject: =?UTF-8?B?Q2Fmw6kg?=\r\n =?UTF-8?Q?cr=C3=A8me?=\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                  "caf=C3=A9 au lait, une tr=C3=A8s longue ligne qui continue apr=C3=A8s la coupure =\r\n"
                  "douce du codage\r\n=3Cscript=3Edocument.title=3D'owned'=3C/script=3E\r\n",
                  "=?ISO-8859-1?Q?Jos=E9?= <jose@example.org>");
  // The literal is split after \xdf because a hex escape takes every hex digit that follows, and
  // the "e" would become part of it.
  std::string latin = "Gr\xfc\xdf" "e aus K\xf6ln\r\n";
  long b64 = offer("<b64text@t>",
                   "Subject: =?UTF-8?B?PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==?=\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: text/plain;\r\n\tcharset=\"ISO-8859-1\"\r\nContent-Transfer-Encoding: base64\r\n",
                   base64(latin + latin + latin));
  std::string long_text;
  // 100 characters of two bytes make 200 bytes. A base64 line holds 57, that is 28 characters and
  // half of the next, so converting line by line without carrying the rest over would break the
  // text.
  for (int i = 0; i < 100; i++) long_text += "\xc3\xa9";  // base64 lines split its characters
  long multi = offer("<multitext@t>",
                     "Subject: =?koi8-r?B?8NLJ18XU?=\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b1\"\r\n",
                     "--b1\r\nContent-Type: text/plain; charset=\"windows-1252\"\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n\r\n=93quoted=94 =80 5\r\n"
                     "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                         base64(long_text + "\r\nend of part\r\n") + "--b1--\r\n");
  ASSERT_GT(qp, 0);
  ASSERT_GT(b64, 0);
  ASSERT_GT(multi, 0);
  // The raw header lines are expected next to the decoded ones. The base64 body must not show
  // through, and R3L83 is how it begins. The koi8-r subject is expected to stay encoded, whereas
  // the windows-1252 quotes and euro sign are converted.
  struct Case {
    long item;
    std::vector<std::string> shown, not_shown;
  } cases[] = {
      {qp,
       {"<title>News: Café crème</title>", "<b>Subject:</b> Café crème<br>",
        "<b>From:</b> José &lt;jose@example.org&gt;<br>",
        "café au lait, une très longue ligne qui continue après la coupure douce du codage\n",
        "&lt;script&gt;document.title='owned'&lt;/script&gt;",
        "Subject: =?UTF-8?B?Q2Fmw6kg?=\n =?UTF-8?Q?cr=C3=A8me?=\n",
        "From: =?ISO-8859-1?Q?Jos=E9?= &lt;jose@example.org&gt;\n"},
       {"<script>", "caf=C3=A9", "coupure =\n"}},
      {b64,
       {"<b>Subject:</b> &lt;script&gt;alert(1)&lt;/script&gt;<br>", "Grüße aus Köln\nGrüße aus Köln\nGrüße aus Köln\n"},
       {"<script>", "part=99", "R3L83"}},
      {multi,
       {"<b>Subject:</b> =?koi8-r?B?8NLJ18XU?=<br>", "“quoted” € 5\n", long_text + "\nend of part\n"},
       {"=93quoted"}},
  };
  for (const Case& c : cases) {
    cgi_result r = get("cmd=article&group=comp.test&item=" + std::to_string(c.item));
    for (const std::string& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    for (const std::string& s : c.not_shown) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  }
}

TEST(article_decoders, quoted_printable_base64_and_uuencode_lines) {
  // A trailing "=" joins the next line, so no line feed is added; other lines get one. Hex digits
  // may be in lower case, and "=ZZ", which is no hex pair, stays as it is.
  struct Case {
    std::string line, want;
  } qp[] = {
      {"caf=E9 =", "caf\xe9 "},
      {"ok", "ok\n"},
      {"a=3Db", "a=b\n"},
      {"=3d=41", "=A\n"},
      {"50% =ZZ", "50% =ZZ\n"},
  };
  for (const Case& c : qp) EXPECT_EQ(qp_line_text(c.line), c.want) << c.line;
  EXPECT_EQ(base64_line_text("aGVsbG8="), "hello");
  EXPECT_EQ(base64_line_text("aGVsbA=="), "hell");
  // One character outside the alphabet makes the whole line give nothing, not just the part after
  // it.
  EXPECT_EQ(base64_line_text("a*Vs"), "");
  std::string out;
  EXPECT_EQ(base64_decode("aGVsbG8gd29ybGQ=", out), 11);
  EXPECT_EQ(out, "hello world");
  out.clear();
  // '#' is 35, and 35 - 32 announces three bytes, which the four characters after it hold. A lone
  // backquote announces none, so the last call returns 0.
  EXPECT_EQ(uu_decode_line("#0V%T", out), 3);
  EXPECT_EQ(out, "Cat");
  out.clear();
  EXPECT_EQ(uu_decode_line("`", out), 0);
}

}  // namespace
