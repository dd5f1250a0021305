/*
 * Checks in-process how a CGI request is taken apart: query string, urlencoded and multipart
 * bodies, uploads to disk, cookies and header parameters. Each test sets CGI variables in its own
 * environment, runs the parser and looks values up by name. A body reaches the parser through
 * descriptor 0, which the fixture swaps for a file and restores afterwards. Uploads also need a
 * work area named in the ini file, so tests that store one call profile_dir before post. Where a
 * message on the page is expected, page_start comes before post and page after it.
 */
#include "web/cgi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/web/web_fixture.h"
#include "web/ini.h"

namespace {

struct cgi_test : web_fixture {
  // A copy of the runner's own standard input, held from SetUp to TearDown because post replaces
  // descriptor 0.
  int saved_stdin = -1;

  void SetUp() override {
    web_fixture::SetUp();
    saved_stdin = dup(0);
  }
  void TearDown() override {
    // Descriptor 0 must be put back before the copy is closed; otherwise the next test would
    // inherit this one's body file as its standard input.
    dup2(saved_stdin, 0);
    close(saved_stdin);
    web_fixture::TearDown();
  }
  // A POST as the web server hands it over: the body on standard input.
  void post(const std::string& type, const std::string& body, long length = -1) {
    env("REQUEST_METHOD", "POST");
    env("CONTENT_TYPE", type);
    // A negative length means the true body size; tests pass a smaller one to declare less than
    // the file holds.
    env("CONTENT_LENGTH", std::to_string(length < 0 ? static_cast<long>(body.size()) : length));
    std::string path = work.write("body.in", body);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Descriptor 0 now refers to the body file by itself, so closing fd leaves it open for
    // cgi_read_post.
    dup2(fd, 0);
    close(fd);
    cgi_read_post();
  }
  // Names a private directory as the work area and reads the ini file again so the setting takes
  // effect. Without this an upload has nowhere to go and is refused.
  void profile_dir() {
    mkdir(work.file("profiles").c_str(), 0700);
    work.write("torvaweb.ini", "workarea " + work.file("profiles") + "\n");
    ASSERT_TRUE(ini_read("torvaweb"));
  }
};

// The boundary begins with dashes of its own and mixes upper and lower case, so a delimiter line
// starts with six dashes and must be compared with its case kept.
constexpr const char* boundary = "----WebKitFormBoundaryAbC9xYz";

// Builds one part of a multipart body. The disposition text is inserted as it stands, so callers
// write the quotes themselves. The CRLF added after the data belongs to the delimiter that
// follows, and must not show up in the parsed value.
std::string part(const std::string& disposition, const std::string& data,
                 const std::string& type = "") {
  std::string p = std::string("--") + boundary + "\r\nContent-Disposition: form-data; " +
                  disposition + "\r\n";
  if (!type.empty()) p += "Content-Type: " + type + "\r\n";
  return p + "\r\n" + data + "\r\n";
}
std::string closing() { return std::string("--") + boundary + "--\r\n"; }
std::string multipart_type() {
  return std::string("multipart/form-data; boundary=") + boundary;
}

TEST_F(cgi_test, query_pairs_are_decoded_in_order) {
  struct Case {
    const char* query;
    const char* name;
    const char* value;
  } cases[] = {
      {"a=1&b=x+y%2By&c", "a", "1"},
      {"a=1&b=x+y%2By&c", "b", "x y+y"},
      {"a=1&b=x+y%2By&c", "c", ""},
      {"a=1&a=2", "a", "1"},
      {"q=a%3Db%26c", "q", "a=b&c"},
      {"x=%41%4a%zz%4", "x", "AJ%zz%4"},
      {"x=100%", "x", "100%"},
      {"Cmd=list", "cmd", ""},
      {"group=comp.x%0D%0Aquit", "group", "comp.x\r\nquit"},
  };
  // Splitting comes before decoding, so a%3Db%26c stays one value, a=b&c. Each parse must also
  // start from an empty table: the first of two equal names wins, so a leftover x from the case
  // before would hide 100%. A missing name reads as an empty string, the same as a name without a
  // value.
  for (const Case& c : cases) {
    env("QUERY_STRING", c.query);
    cgi_parse_query();
    EXPECT_STREQ(cgi_query_var(c.name), c.value) << c.query << " " << c.name;
  }
}

TEST_F(cgi_test, query_limits_cut_and_drop) {
  std::string many;
  // The names run from k0 to k1004. The first 1000 pairs are kept, so k999 is the last one found
  // and k1000 is dropped.
  for (int i = 0; i < 1005; i++) many += "k" + std::to_string(i) + "=v&";
  env("QUERY_STRING", many);
  cgi_parse_query();
  EXPECT_STREQ(cgi_query_var("k999"), "v");
  EXPECT_STREQ(cgi_query_var("k1000"), "");

  env("QUERY_STRING", std::string(700, 'n') + "=v&p=" + std::string(3000, 'w'));
  cgi_parse_query();
  // The 700-character name is stored cut to 599 and is found only under the cut form.
  EXPECT_STREQ(cgi_query_var(std::string(599, 'n').c_str()), "v");
  // The limit covers the whole pair, so the two characters of "p=" are taken off what the value
  // can hold.
  EXPECT_EQ(std::string(cgi_query_var("p")).size(), static_cast<size_t>(CGI_PAIR_MAX - 2));

  env("QUERY_STRING", "a=" + std::string(12000, 'z') + "&b=1");
  cgi_parse_query();
  // The query as a whole is bounded too: a pair that starts after 12,000 characters is lost.
  EXPECT_STREQ(cgi_query_var("b"), "");
}

TEST_F(cgi_test, percent_zero_decodes_to_a_byte_within_the_value) {
  std::string text = "a%00b%2";
  cgi_unescape(text);
  // The length 5 is given because the expected string holds a NUL, where a plain literal would
  // end. The unfinished %2 stays as typed.
  EXPECT_EQ(text, std::string("a\0b%2", 5));
}

TEST_F(cgi_test, urlencoded_body_fills_the_form_table_apart_from_the_query) {
  env("QUERY_STRING", "cmd=list");
  cgi_parse_query();
  post("application/x-www-form-urlencoded", "cmd=post&subject=Hello+there%21&body=a%0D%0Ab&");
  EXPECT_STREQ(cgi_form_var("cmd"), "post");
  EXPECT_STREQ(cgi_form_var("subject"), "Hello there!");
  EXPECT_STREQ(cgi_form_var("body"), "a\r\nb");
  EXPECT_STREQ(cgi_query_var("cmd"), "list");
  EXPECT_STREQ(cgi_query_var("subject"), "");
}

TEST_F(cgi_test, body_is_read_only_to_content_length) {
  post("application/x-www-form-urlencoded", "a=1&b=2&c=3", 5);
  EXPECT_STREQ(cgi_form_var("a"), "1");
  EXPECT_STREQ(cgi_form_var("b"), "");
  char rest[16] = {};
  // Of the 11 bytes, 5 are declared, so the parser sees "a=1&b" and 6 must still be unread.
  // Reading the descriptor directly shows that nothing was buffered beyond the declared length.
  EXPECT_EQ(read(0, rest, sizeof rest - 1), 6);
  EXPECT_STREQ(rest, "=2&c=3");

  post("application/x-www-form-urlencoded", "a=1", 0);
  // The earlier post left a as 1, so an empty value here also shows that a new body clears the
  // form table.
  EXPECT_STREQ(cgi_form_var("a"), "");
}

TEST_F(cgi_test, over_long_urlencoded_body_is_refused_whole) {
  page_start();
  // The six characters before the filler push the body past CGI_FORM_MAX. Even a, which lies well
  // within the limit, must not be kept.
  post("application/x-www-form-urlencoded", "a=1&b=" + std::string(CGI_FORM_MAX, 'x'));
  std::string out = page();
  EXPECT_NE(out.find("Form data too long"), std::string::npos) << out.substr(0, 200);
  EXPECT_STREQ(cgi_form_var("a"), "");
}

TEST_F(cgi_test, multipart_fields_and_upload_with_a_mixed_case_boundary) {
  profile_dir();
  // Binary data: a NUL, a lone CR, a line that is only CRLF at the end.
  std::string file_data("line one\r\n\0bin\rary\r\n\r\n", 21);
  std::string body = part("name=\"subject\"", "Test post") +
                     part("name=\"message\"", "first\r\nsecond") + part("name=\"empty\"", "") +
                     part("name=\"attach\"; filename=\"Report.txt\"", file_data,
                          "text/plain; charset=utf-8") +
                     closing();
  post(multipart_type(), body);
  EXPECT_STREQ(cgi_form_var("subject"), "Test post");
  EXPECT_STREQ(cgi_form_var("message"), "first\r\nsecond");
  EXPECT_STREQ(cgi_form_var("empty"), "");
  std::string path = cgi_form_var("attach");
  ASSERT_FALSE(path.empty());
  // The form value of a file field is the path of the stored copy, not the browser's file name;
  // that name and the type, without its charset, are asked for separately.
  EXPECT_EQ(path, attach_fname_mask());
  EXPECT_EQ(path.rfind(work.file("profiles/at"), 0), 0u) << path;
  EXPECT_EQ(read_file(path), file_data);
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_STREQ(upload_file_name(), "Report.txt");
  EXPECT_STREQ(upload_content_type(), "text/plain");
}

TEST_F(cgi_test, upload_line_end_split_by_the_line_limit_is_still_held_back) {
  profile_dir();
  // The CR lands on the last byte of a 400-byte read, the LF on the next.
  std::string header = std::string("--") + boundary +
                       "\r\nContent-Disposition: form-data; filename=\"f\"; name=\"attach\"\r\n\r\n";
  // With one byte less than CGI_LINE_MAX, data plus CR fills a read exactly and the LF comes alone
  // in the next. A parser that looked for CRLF within a single read would leave a stray CR at the
  // end of the file.
  std::string data(CGI_LINE_MAX - 1, 'd');
  post(multipart_type(), header + data + "\r\n" + closing());
  EXPECT_EQ(read_file(cgi_form_var("attach")), data);
}

TEST_F(cgi_test, empty_file_choice_still_makes_an_empty_file) {
  profile_dir();
  post(multipart_type(), part("name=\"attach\"; filename=\"\"", "", "application/octet-stream") +
                             closing());
  std::string path = cgi_form_var("attach");
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(file_present(path));
  EXPECT_EQ(read_file(path), "");
  // A path alone does not tell that the user chose a file; the empty file name does.
  EXPECT_STREQ(upload_file_name(), "");
}

TEST_F(cgi_test, malformed_multipart_bodies) {
  profile_dir();
  // No boundary parameter: no part is recognised.
  post("multipart/form-data", part("name=\"a\"", "1") + closing());
  EXPECT_STREQ(cgi_form_var("a"), "");
  // No closing delimiter: the last field is lost, the ones before are kept.
  post(multipart_type(), part("name=\"a\"", "1") + part("name=\"b\"", "2"));
  EXPECT_STREQ(cgi_form_var("a"), "1");
  EXPECT_STREQ(cgi_form_var("b"), "");
  // A body cut short by CONTENT_LENGTH.
  std::string body = part("name=\"a\"", "1") + closing();
  post(multipart_type(), body, 10);
  // Ten bytes end inside the first delimiter line, so no part begins. The value 1 from the post
  // before must be gone as well.
  EXPECT_STREQ(cgi_form_var("a"), "");
  // Text after the closing delimiter starts no part.
  post(multipart_type(), part("name=\"a\"", "1") + closing() + part("name=\"c\"", "3"));
  EXPECT_STREQ(cgi_form_var("a"), "1");
  EXPECT_STREQ(cgi_form_var("c"), "");
}

TEST_F(cgi_test, over_long_text_field_is_bounded) {
  std::string big(200000, 't');
  post(multipart_type(), part("name=\"message\"", big) + part("name=\"after\"", "ok") + closing());
  size_t kept = std::string(cgi_form_var("message")).size();
  // The kept size may differ from CGI_TEXT_MAX by up to one line read either way. The rest of the
  // field is skipped, so the next field is still found.
  EXPECT_GE(kept, static_cast<size_t>(CGI_TEXT_MAX - CGI_LINE_MAX));
  EXPECT_LE(kept, static_cast<size_t>(CGI_TEXT_MAX + CGI_LINE_MAX));
  EXPECT_STREQ(cgi_form_var("after"), "ok");
}

TEST_F(cgi_test, over_long_upload_is_refused_not_cut) {
  profile_dir();
  page_start();
  std::string data(CGI_UPLOAD_MAX + 1000, 'u');
  post(multipart_type(),
       part("name=\"attach\"; filename=\"big<b>.bin\"", data) + part("name=\"after\"", "ok") +
           closing());
  std::string out = page();
  // The browser's file name shows as text.
  EXPECT_NE(out.find("<br> Error: Upload too large (big&lt;b&gt;.bin)"), std::string::npos) << out;
  std::string path = cgi_form_var("attach");
  EXPECT_EQ(path, attach_fname_mask());
  // The path is still reported, but none of the data is kept, so a cut-off file cannot pass for
  // the whole upload.
  EXPECT_EQ(read_file(path), "");
  EXPECT_STREQ(cgi_form_var("after"), "ok");
}

TEST_F(cgi_test, upload_without_a_profile_directory_is_not_written) {
  page_start();
  post(multipart_type(), part("name=\"attach\"; filename=\"x\"", "data") + closing());
  std::string out = page();
  // With no work area set there is no name to create, hence the empty parentheses, and the field
  // stays empty.
  EXPECT_NE(out.find("<br> Error: Cannot create () ("), std::string::npos) << out;
  EXPECT_STREQ(cgi_form_var("attach"), "");
  EXPECT_FALSE(file_present(work.file("attach.tmp")));
}

TEST_F(cgi_test, temp_file_name_makes_new_files_only) {
  std::string at = work.file("atXXXXXX");
  std::string te = work.file("teXXXXXX");
  char pid[8];
  // The X's are replaced by a letter and the low 24 bits of the process id in hex: for process
  // 4660 the first name tried is atA001234.
  std::snprintf(pid, sizeof pid, "%06x", static_cast<unsigned>(getpid()) & 0xffffffu);
  // Someone else's file and a link in the first two places are left alone.
  work.write(std::string("atA") + pid, "theirs");
  // The link points to a file that does not exist. Opening through it would create that target,
  // which is checked for below.
  ASSERT_EQ(symlink(work.file("target").c_str(), work.file(std::string("atB") + pid).c_str()), 0);
  std::string a = temp_file_name(at.c_str());
  EXPECT_EQ(a, work.file(std::string("atC") + pid));
  std::string t = temp_file_name(te.c_str());
  // The letter starts again at A for another prefix, whatever was taken under the first.
  EXPECT_EQ(t, work.file(std::string("teA") + pid));
  EXPECT_NE(a, temp_file_name(at.c_str()));
  EXPECT_EQ(read_file(work.file(std::string("atA") + pid)), "theirs");
  EXPECT_FALSE(file_present(work.file("target")));
  // A template without X's and a directory that does not exist both give an empty name.
  EXPECT_EQ(temp_file_name(work.file("noxes").c_str()), "");
  EXPECT_EQ(temp_file_name(work.file("missing/atXXXXXX").c_str()), "");
}

TEST_F(cgi_test, debug_log_keeps_form_values_out) {
  web_debug_set(true);
  post(multipart_type(), part("name=\"password\"", "s3cret") + closing());
  env("HTTP_COOKIE", "session=k3y");
  EXPECT_EQ(cookie_get("session"), "k3y");
  web_debug_set(false);
  EXPECT_STREQ(cgi_form_var("password"), "s3cret");
  std::string text = log();
  // The log holds the field's name and the length of its value, 6 for s3cret, while the form table
  // still holds the value itself.
  EXPECT_NE(text.find("cgi_addvar(password) = len 6\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("k3y"), std::string::npos);
}

TEST_F(cgi_test, cookies_by_name) {
  struct Case {
    const char* header;
    const char* name;
    const char* value;
  } cases[] = {
      {"theme=dark; flag", "theme", "dark"},
      {"theme=dark; flag", "flag", ""},
      {"a=1;  b=2=3", "b", "2=3"},
      {"a=1; a=2", "a", "1"},
      {"A=1", "a", ""},
      {"", "a", ""},
  };
  // Only the first equals sign separates name from value, so b=2=3 gives 2=3. Names are
  // case-sensitive, and the first of two equal names wins.
  for (const Case& c : cases) {
    env("HTTP_COOKIE", c.header);
    EXPECT_EQ(cookie_get(c.name), c.value) << c.header << " " << c.name;
  }
}

TEST_F(cgi_test, mime_parameters) {
  struct Case {
    const char* header;
    const char* name;
    const char* value;
  } cases[] = {
      {"form-data; name=\"subject\"", "name", "subject"},
      {"form-data; filename=\"a b.txt\"; name=\"attach\"", "name", "attach"},
      {"form-data; filename=\"a b.txt\"; name=\"attach\"", "filename", "a b.txt"},
      {"multipart/form-data; BOUNDARY=AbC,x", "boundary", "AbC"},
      {"multipart/form-data; boundary=AbC;x=1", "boundary", "AbC"},
      {"multipart/form-data", "boundary", ""},
  };
  // Parameter names match in any case and only as whole names: asking for name must not stop at
  // filename. An unquoted value ends at a comma or semicolon.
  for (const Case& c : cases)
    EXPECT_EQ(mime_param_value(c.header, c.name), c.value) << c.header << " " << c.name;
}

}  // namespace
