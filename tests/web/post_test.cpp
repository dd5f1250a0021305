// Posting through the real torvaweb to a real torva: the article arrives
// with the headers the form and the login give, whole (a line "." too), with
// an upload as a base64 part and the signature; nothing of the form adds a
// header or a command, and posts that should not go never reach the server.
// The follow-up form quotes the answered article as text.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/web/cgi_run.h"
#include "tests/web/web_fixture.h"
#include "web/article_part.h"
#include "web/profile.h"

namespace {

const std::string templates = std::string(SOURCE_DIR) + "/web/templates";
// The post helper sends this value twice, as the torvaweb_form cookie and as the csrf field.
const std::string token = "00112233445566778899aabbccddeeff";
// The header carries the boundary as it stands here; in the body each delimiter line puts two more
// dashes before it.
const std::string form_boundary = "----WebKitFormBoundaryQ3xYzAbC";

using fields = std::vector<std::pair<std::string, std::string>>;

// The name is sent just as given, so it may hold a path, and data may hold NUL bytes and line
// ends.
struct upload {
  std::string name, type, data;
};

// Each test has its own news server and ini file. Posts go through the CGI program, while results
// are read from the server over a separate connection, so a page that claims success is not taken
// as proof.
struct web_post_test : web_fixture {
  torva_server news;

  // The connection shows that the server answers before a CGI run needs it. A failed assertion
  // here keeps the test body from running.
  void SetUp() override {
    web_fixture::SetUp();
    profile_reset();
    news.configure("127.0.0.1:rpi:::*\n");
    news.dir.write("work/active.dat", "TORVA V4.0\ncomp.test 0 1 y\n");
    news.start();
    int fd = news.connect();  // listening
    ASSERT_GE(fd, 0);
    close(fd);
    write_ini("");
  }
  void TearDown() override {
    profile_reset();
    web_fixture::TearDown();
  }
  // Tests call this again to change settings, each time from the same base lines plus extra.
  // Entries are lines, so extra has to bring its own line ends.
  void write_ini(const std::string& extra) {
    work.write("torvaweb.ini", "templates " + templates + "\nworkarea " + work.path + "/p\nnewshost 127.0.0.1:" +
                                   std::to_string(news.port) + "\nallow *\n" + extra);
  }
  // Names and values are not escaped, so a test can pass line ends inside a value. No value may
  // contain the boundary, or the body would split there. The file, if there is one, follows the
  // fields as the part "attach"; null leaves that part out.
  static std::string multipart(const fields& f, const upload* file) {
    std::string body;
    for (const auto& [name, value] : f)
      body += "--" + form_boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    if (file)
      body += "--" + form_boundary + "\r\nContent-Disposition: form-data; name=\"attach\"; filename=\"" + file->name +
              "\"\r\nContent-Type: " + file->type + "\r\n\r\n" + file->data + "\r\n";
    return body + "--" + form_boundary + "--\r\n";
  }
  // Runs the CGI program once with a complete form request. By default the request carries a
  // matching cookie and token and comes from the host it addresses; a test spoils one of these
  // through env_extra or with_token.
  cgi_result post(fields f, const upload* file = nullptr, fields env_extra = {}, bool with_token = true) {
    f.insert(f.begin(), {"cmd", "post"});
    if (with_token) f.emplace_back("csrf", token);
    std::string body = multipart(f, file);
    fields vars = {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                   {"REQUEST_METHOD", "POST"},
                   {"REMOTE_ADDR", "127.0.0.1"},
                   {"HTTP_HOST", "127.0.0.1"},
                   {"HTTP_COOKIE", "torvaweb_form=" + token},
                   {"CONTENT_TYPE", "multipart/form-data; boundary=" + form_boundary},
                   {"CONTENT_LENGTH", std::to_string(body.size())}};
    // A variable already in the list is changed in place and an unknown one is added.
    // CONTENT_LENGTH from a test thus replaces the true body size, while HTTP_ORIGIN becomes an
    // extra entry.
    for (auto& v : env_extra) {
      bool replaced = false;
      for (auto& have : vars)
        if (have.first == v.first) have.second = v.second, replaced = true;
      if (!replaced) vars.push_back(v);
    }
    return cgi_run(work.path, vars, body);
  }
  // The group's last number and the article there.
  std::pair<long, std::string> newest() {
    int fd = news.connect();
    if (fd < 0) return {0, ""};
    tcp_read_line(fd, 5000);
    long count = 0, first = 0, last = 0;
    // The reply has the form "211 count first last group". The starred conversion skips the status
    // code, and last stays 0 if the reply has no numbers.
    std::sscanf(ask(fd, "GROUP comp.test\r\n").c_str(), "%*d %ld %ld %ld", &count, &first, &last);
    // The text is kept as it came over the wire, status line and stuffed dots included, so a body
    // line "." has to be looked for as "..".
    std::string text = ask_all(fd, "ARTICLE " + std::to_string(last) + "\r\n");
    close(fd);
    return {last, text};
  }
  long last_number() { return newest().first; }
  // Files left in the profile directory by uploads.
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    // A directory that was never made gives an empty list, the same as one without leftovers.
    if (DIR* d = opendir((work.path + "/p").c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Profile directories lie here too, named after the first two letters of a tag. A test tag
        // beginning with "at" or "te" would therefore count as a leftover upload.
        if (n.starts_with("at") || n.starts_with("te")) out.push_back(n);
      }
      closedir(d);
    }
    return out;
  }
};

// Adding 2 keeps the line end of the last header, so a check for "\r\nName: value\r\n" can match
// that header as well. Body text is cut off and cannot satisfy a header check. An empty article
// gives an empty head.
std::string head_of(const std::string& article) { return article.substr(0, article.find("\r\n\r\n") + 2); }

TEST_F(web_post_test, a_post_arrives_with_its_headers_whole_body_upload_and_signature) {
  // Loads the same ini into the test process, so that user_file_name gives the path where the CGI
  // program will look for the profile.
  ASSERT_TRUE(ini_read("torvaweb"));
  std::string profile = user_file_name("bob x");
  // The file name is wanted relative to the work directory, and the 1 drops the slash after it.
  // The line break in the signature is written as a backslash and an n, since a profile entry is
  // one line.
  work.write(profile.substr(work.path.size() + 1), "tag bob x\nsig Best wishes\\nBob\n");
  // Besides NUL bytes, the data ends in a "." line and a QUIT line, which would end the article
  // and act as a command if they were sent raw.
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(5000, '\0') + "end\r\n.\r\nQUIT\r\n";
  upload file{"../../x.png", "image/png", png};
  cgi_result r = post({{"utag", "bob x"},
                       {"from_name", "Bob"},
                       {"from", "bob@x.org"},
                       {"subject", "cmsg cancel <x>"},
                       {"group", "comp.test"},
                       {"message", "a\n.\nQUIT\r\nlast"}},
                      &file);
  EXPECT_NE(r.out.find("Your article was posted"), std::string::npos) << r.out;
  auto [n, article] = newest();
  std::string head = head_of(article);
  EXPECT_NE(head.find("\r\nFrom: \"Bob\" <bob@x.org>\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nReply-To: \"Bob\" <bob@x.org>\r\n"), std::string::npos) << head;
  // News software may take a subject beginning with "cmsg " for a control message, here a cancel.
  // The prefix "x-" makes it an ordinary subject.
  EXPECT_NE(head.find("\r\nSubject: x-cmsg cancel <x>\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("boundary=\"-=_"), std::string::npos) << head;
  // The form text mixes "\n" and "\r\n", and all of it must arrive with "\r\n". The "." line shows
  // up stuffed, and QUIT after it is still body text.
  EXPECT_NE(article.find("\r\na\r\n..\r\nQUIT\r\nlast\r\n"), std::string::npos) << article;
  EXPECT_NE(article.find("Content-Type: image/png; name=\"x.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"),
            std::string::npos)
      << article;
  // The base64 lines decode to the upload.
  size_t at = article.find("name=\"x.png\"");
  ASSERT_NE(at, std::string::npos);
  // The blank line after the part's headers is four bytes long, so this lands on the first base64
  // character.
  at = article.find("\r\n\r\n", at) + 4;
  std::string decoded;
  // Decodes line by line up to the blank line that closes the base64 text.
  while (at < article.size()) {
    size_t end = article.find("\r\n", at);
    std::string line = article.substr(at, end - at);
    if (line.empty()) break;
    decoded += base64_line_text(line);
    at = end + 2;
  }
  // Compared as a truth value, so a mismatch prints the size and not thousands of binary bytes.
  EXPECT_TRUE(decoded == png) << decoded.size();
  EXPECT_NE(article.find("Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nBest wishes\r\nBob\r\n"),
            std::string::npos)
      << article;
  EXPECT_TRUE(temp_files().empty());

  // The same with cmsx: unchanged subject.
  r = post({{"from", "bob@x.org"}, {"subject", "cmsx thing"}, {"group", "comp.test"}, {"message", "m"}});
  EXPECT_NE(head_of(newest().second).find("\r\nSubject: cmsx thing\r\n"), std::string::npos);
}

TEST_F(web_post_test, posts_that_must_not_go_never_reach_the_server) {
  long before = last_number();
  // 10 << 20 is 10485760 bytes. Only the header claims this size; the body sent is a little over
  // 4000 bytes.
  std::string huge = std::to_string(10L << 20);
  // The field page is text that the answer must contain. In the phone case the form itself lists
  // name and phone as required and fills in only name, so the message has to name phone.
  struct Case {
    const char* what;
    fields f;
    fields env;
    bool with_token;
    const char* page;
  } cases[] = {
      {"empty from", {{"subject", "s"}, {"group", "comp.test"}}, {}, true, "field \"from\""},
      {"empty phone",
       {{"from", "a@b"}, {"subject", "s"}, {"group", "comp.test"}, {"required", "name,phone"}, {"name", "n"}},
       {},
       true,
       "field \"phone\""},
      {"no token", {{"from", "a@b"}, {"subject", "s"}, {"group", "comp.test"}}, {}, false, "expired"},
      {"foreign origin",
       {{"from", "a@b"}, {"subject", "s"}, {"group", "comp.test"}},
       {{"HTTP_ORIGIN", "http://127.0.0.2"}},
       true,
       "expired"},
      {"too large", {{"from", "a@b"}, {"subject", "s"}, {"group", "comp.test"}}, {{"CONTENT_LENGTH", huge}}, true,
       "Request too large"},
  };
  // Each with an upload, which no early end leaves on disk.
  upload file{"pic.png", "image/png", std::string(4000, 'p')};
  for (const Case& c : cases) {
    cgi_result r = post(c.f, &file, c.env, c.with_token);
    EXPECT_NE(r.out.find(c.page), std::string::npos) << c.what << "\n" << r.out;
    // The page alone would not show whether the article went out before the refusal, so the
    // group's last number is compared too.
    EXPECT_EQ(last_number(), before) << c.what;
    EXPECT_TRUE(temp_files().empty()) << c.what;
  }
}

TEST_F(web_post_test, form_values_add_no_header_attachment_or_template) {
  write_ini("add_mid true\n");
  // The tag and REMOTE_HOST both try to start a new header line. The plain fields attach and
  // template name files on the server, and neither may be opened on the form's word.
  cgi_result r = post({{"utag", "eve\r\nX-Injected: 1"},
                       {"from", "e@x"},
                       {"subject", "s"},
                       {"group", "comp.test"},
                       {"attach", "/etc/passwd"},
                       {"template", "../../etc/passwd"},
                       {"message", "plain body"}},
                      nullptr, {{"REMOTE_HOST", "h\r\nX-Injected: 2"}});
  EXPECT_NE(r.out.find("Your article was posted"), std::string::npos) << r.out;
  auto [n, article] = newest();
  EXPECT_EQ(article.find("X-Injected"), std::string::npos) << article;
  // "root:" begins the usual first line of /etc/passwd, so it would betray the file's content in
  // the article.
  EXPECT_EQ(article.find("root:"), std::string::npos) << article;
  EXPECT_EQ(article.find("multipart"), std::string::npos) << article;
  EXPECT_NE(article.find("\r\nplain body\r\n"), std::string::npos) << article;

  // Two posts in one second get two ids and are both stored.
  long first = last_number();
  // The two posts are identical. With equal ids the server would refuse the second as a duplicate,
  // and the last number would rise by 1 instead of 2.
  for (int i = 0; i < 2; i++) post({{"from", "e@x"}, {"subject", "same"}, {"group", "comp.test"}, {"message", "m"}});
  EXPECT_EQ(last_number(), first + 2);
}

TEST_F(web_post_test, the_follow_up_form_quotes_the_article_as_text) {
  int fd = news.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  // The body tries to close the form's textarea and start a script, then holds a block of base64.
  // The text brings its own closing dot line, so one ask sends the whole article.
  std::string text = "From: Al <al@x>\r\nNewsgroups: comp.test\r\nSubject: Hello\r\nMessage-ID: <c@x>\r\n"
                     "References: <a@x> <b@x>\r\nDate: " + date_now() + "\r\nPath: p!not-for-mail\r\n\r\n"
                     "</textarea><script>alert(1)</script>\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\nQUJDREVGR0hJSktMTU5PUA==\r\n\r\nafter\r\n"
                     "a long line " + std::string(60, 'x') + " tail\r\n.\r\n";
  ASSERT_EQ(ask(fd, "IHAVE <c@x>\r\n").substr(0, 3), "335");
  ASSERT_EQ(ask(fd, text).substr(0, 3), "235");
  close(fd);
  write_ini("wrap_text 72\n");
  long n = last_number();
  cgi_result r = cgi_run(work.path, {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                                     {"REQUEST_METHOD", "GET"},
                                     {"QUERY_STRING", "cmd=follow&group=comp.test&item=" + std::to_string(n)},
                                     {"REMOTE_ADDR", "127.0.0.1"}});
  EXPECT_NE(r.out.find("value=\"Re: Hello\""), std::string::npos) << r.out;
  // The new references are the article's own list followed by its Message-ID, in that order.
  EXPECT_NE(r.out.find("value=\"&lt;a@x&gt; &lt;b@x&gt; &lt;c@x&gt;\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Al &lt;al@x&gt; wrote:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("&gt;&lt;/textarea&gt;&lt;script&gt;"), std::string::npos) << r.out;
  // This covers the whole page, so a template that used a bare script tag would fail here too.
  EXPECT_EQ(r.out.find("<script>"), std::string::npos) << r.out;
  // The encoded block is left out of the quotation, while the plain text after it, checked next,
  // is kept.
  EXPECT_EQ(r.out.find("QUJDREVGR0hJSktMTU5PUA"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("&gt;after\n"), std::string::npos) << r.out;
  // "a long line " is 12 characters, and 60 more make 72, the limit set by wrap_text. The word
  // "tail" therefore moves to a new line with its own quote mark. The mark itself is not counted
  // in the 72.
  EXPECT_NE(r.out.find("&gt;a long line " + std::string(60, 'x') + "\n&gt;tail"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("name=\"csrf\""), std::string::npos);
}

// The address a post goes out with. A user logged in by AUTHINFO has no
// mail domain of the login's own: the form offers <USER@post_domain> only
// when the ini names the domain, else leaves the field to the user; and a
// From that is not an address is refused before anything is sent. A tag
// without a session is no login: it gives neither a From nor a Sender.
TEST_F(web_post_test, the_from_address_comes_from_post_domain_or_the_user) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(ini_read("torvaweb"));
  // A tag is the user, a space and the domain. The domain is empty here, which leaves the trailing
  // space.
  std::string profile = user_file_name("bob ");
  // This is a live session: the cookie equals the one the requests send, the address equals their
  // REMOTE_ADDR, and the login time is now.
  work.write(profile.substr(work.path.size() + 1),
             "cookie " + secret + "\nloginid 5\nremote_addr 127.0.0.1\nlogin_time " +
                 std::to_string(long(std::time(nullptr))) + "\ntag bob \ncsrf " + token + "\n");
  // The plus sign in the query string stands for the space, so "bob+" arrives as "bob ". Bob's
  // session cookie goes along whatever the tag, so the alice case has a cookie that belongs to no
  // profile of hers.
  auto form = [&](const std::string& tag) {
    return cgi_run(work.path, {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                               {"REQUEST_METHOD", "GET"},
                               {"QUERY_STRING", "cmd=post&group=comp.test&utag=" + tag},
                               {"REMOTE_ADDR", "127.0.0.1"},
                               {"HTTP_COOKIE", "torvaweb_session=" + secret}})
        .out;
  };
  struct Case {
    const char* ini;
    const char* tag;
    const char* field;
  } cases[] = {
      {"post_domain example.org\n", "bob+", "name=\"from\" size=\"40\" value=\"&lt;bob@example.org&gt;\""},
      {"", "bob+", "name=\"from\" size=\"40\" value=\"\""},
      {"post_domain example.org\n", "alice+", "name=\"from\" size=\"40\" value=\"\""},
  };
  for (const Case& c : cases) {
    write_ini(c.ini);
    std::string page = form(c.tag);
    EXPECT_NE(page.find(c.field), std::string::npos) << c.ini << c.tag << "\n" << page;
  }

  write_ini("");
  long before = last_number();
  // Each of these lacks the part before the @, the domain, or the @ itself.
  for (const char* from : {"bob@", "bob", "@example.org", "<bob@>"}) {
    // HTTP_COOKIE is replaced as a whole, so the form token has to be repeated next to the
    // session. Without it the post would be refused as expired, and the address would not be the
    // reason.
    cgi_result r = post({{"utag", "bob "}, {"from", from}, {"subject", "s"}, {"group", "comp.test"}, {"message", "m"}},
                        nullptr, {{"HTTP_COOKIE", "torvaweb_form=" + token + "; torvaweb_session=" + secret}});
    EXPECT_NE(r.out.find("is not a mail address: please give one such as name@example.org"), std::string::npos)
        << from << "\n" << r.out;
    EXPECT_EQ(last_number(), before) << from;
  }

  // Someone else's tag without its session: the post names only the typed
  // address.
  write_ini("post_domain example.org\n");
  // The default cookie holds only the form token, so nothing here backs the tag.
  cgi_result r = post({{"utag", "alice "}, {"from", "eve@x.org"}, {"subject", "s"}, {"group", "comp.test"},
                       {"message", "m"}});
  EXPECT_NE(r.out.find("Your article was posted"), std::string::npos) << r.out;
  std::string head = head_of(newest().second);
  EXPECT_NE(head.find("\r\nSender: eve@x.org\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("alice@"), std::string::npos) << head;
}

// The follow-up form of an article with encoded words shows them decoded.
TEST_F(web_post_test, the_follow_up_form_decodes_encoded_words) {
  int fd = news.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  ASSERT_EQ(ask(fd, "IHAVE <enc@x>\r\n").substr(0, 3), "335");
  // The name has é as the single byte E9 in ISO-8859-1, and the subject has it as C3 A9 in UTF-8.
  // Both must appear on the page in UTF-8.
  ASSERT_EQ(ask(fd, "From: =?ISO-8859-1?Q?Jos=E9?= <jose@x>\r\nNewsgroups: comp.test\r\n"
                    "Subject: =?UTF-8?Q?caf=C3=A9?=\r\nMessage-ID: <enc@x>\r\nDate: " + date_now() +
                    "\r\nPath: p!not-for-mail\r\n\r\nbody\r\n.\r\n")
                .substr(0, 3),
            "235");
  close(fd);
  cgi_result r = cgi_run(work.path, {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                                     {"REQUEST_METHOD", "GET"},
                                     {"QUERY_STRING", "cmd=follow&group=comp.test&item=" + std::to_string(last_number())},
                                     {"REMOTE_ADDR", "127.0.0.1"}});
  EXPECT_NE(r.out.find("<h1>Follow-up to José &lt;jose@x&gt;</h1>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("value=\"Re: café\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("José &lt;jose@x&gt; wrote:\n"), std::string::npos) << r.out;
}

}  // namespace
