#include "lib/lib_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <set>
#include <string>

#include "lib/sary.h"
#include "tests/support/child.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// The group table and the spool accounting as these tests set them.
namespace {
long spool_use_k = 0;
long spool_total_mb = 0;
}  // namespace
const char* group_name_lc(int group, const char*, int) {
  return group == 3 ? "comp.lang.c" : group == 4 ? "alt.rock&roll" : "";
}
int group_gid(int group) { return group + 40; }
long diskuse_get() { return spool_use_k; }
long db_total_mb() { return spool_total_mb; }

namespace {

class LibFile : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string work;
  void SetUp() override {
    work = dir.file("t_WORKAREA");
    test_config(dir);
  }
};

TEST_F(LibFile, CountedOpensKeepTheirCounters) {
  std::string a = dir.write("a", "x");
  int streams = xfopen_count();
  FILE* f1 = xfopen(a.c_str(), "r");
  FILE* f2 = file_fopen(a.c_str(), "r");
  FILE* f3 = xfopen(a.c_str(), "a");
  ASSERT_TRUE(f1 && f2 && f3);
  EXPECT_EQ(xfopen(dir.file("missing").c_str(), "r"), nullptr);
  xfclose(f2);
  EXPECT_EQ(xfopen_count(), streams + 2);
  xfclose(f1);
  xfclose(f3);
  EXPECT_EQ(xfclose(nullptr), EOF);
  EXPECT_EQ(xfopen_count(), streams);

  int handles = xopen_count();
  int h = xopen(a.c_str(), O_RDONLY, 0);
  ASSERT_GE(h, 0);
  EXPECT_LT(file_open(dir.file("missing").c_str(), O_RDONLY, 0), 0);
  EXPECT_EQ(xopen_count(), handles + 1);
  EXPECT_EQ(xclose(h), 0);
  EXPECT_EQ(xopen_count(), handles);
}

TEST_F(LibFile, LibFcloseClearsTheVariable) {
  FILE* f = lib_fopen(dir.write("b", "y").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(lib_fclose(&f), 0);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(lib_fclose(&f), EOF);
}

int mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Private opens make 0600 files whatever the umask, narrow a file made
// wider before, keep or drop its contents as the mode says, and count only
// where the counted opens do.
TEST_F(LibFile, PrivateOpensAreForTheOwnerAlone) {
  mode_t old_mask = umask(0);
  struct Case {
    const char* mode;
    const char* before;  // nullptr: no file yet
    const char* after;
  } cases[] = {
      {"a", nullptr, "new"},   {"ab", "old ", "old new"}, {"w", "old ", "new"},
      {"wb", nullptr, "new"},  {"a", "", "new"},
  };
  for (const Case& c : cases) {
    std::string path = dir.file("private.log");
    std::filesystem::remove(path);
    if (c.before) {
      dir.write("private.log", c.before);
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }
    int streams = xfopen_count();
    FILE* f = xfopen_private(path.c_str(), c.mode);
    ASSERT_NE(f, nullptr) << c.mode;
    EXPECT_EQ(xfopen_count(), streams + 1);
    std::fputs("new", f);
    xfclose(f);
    EXPECT_EQ(read_file(path), c.after) << c.mode;
    EXPECT_EQ(mode_of(path), 0600) << c.mode;
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    f = lib_fopen_private(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(xfopen_count(), streams);
    EXPECT_EQ(lib_fclose(&f), 0);
    EXPECT_EQ(mode_of(path), 0600);
  }
  std::string fd_path = dir.file("private.dat");
  dir.write("private.dat", "x");
  ASSERT_EQ(chmod(fd_path.c_str(), 0644), 0);
  int handles = xopen_count();
  int h = xopen_private(fd_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC);
  ASSERT_GE(h, 0);
  EXPECT_EQ(xopen_count(), handles + 1);
  xclose(h);
  EXPECT_EQ(mode_of(fd_path), 0600);
  EXPECT_EQ(read_file(fd_path), "x");
  EXPECT_EQ(xfopen_private(dir.file("no/such/dir/f").c_str(), "a"), nullptr);
  umask(old_mask);
}

// A secret file that group or others may read or write is refused with a
// text naming it and the chmod that mends it; read-only or owner-only
// modes, a missing file and a directory are not refused here.
TEST_F(LibFile, SecretFilesOpenToOthersAreRefused) {
  std::string path = dir.write("secret", "s");
  struct Case {
    int mode;
    bool refused;
  } cases[] = {
      {0600, false}, {0400, false}, {0700, false}, {0644, true}, {0640, true}, {0604, true},
      {0620, true},  {0602, true},  {0660, true},  {0666, true}, {0610, false}, {0601, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(path.c_str(), mode_t(c.mode)), 0);
    std::string by_path = secret_path_fault(path.c_str());
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string by_fd = secret_file_fault(fd, path.c_str());
    close(fd);
    EXPECT_EQ(by_fd, by_path) << std::oct << c.mode;
    EXPECT_EQ(!by_path.empty(), c.refused) << std::oct << c.mode;
    if (c.refused) {
      char shown[8];
      std::snprintf(shown, sizeof shown, "%04o", unsigned(c.mode));
      EXPECT_EQ(by_path, path + " may be read or written by others than its owner (mode " + shown +
                             "), so it is not used; mend it with: chmod 600 " + path);
    }
  }
  EXPECT_EQ(secret_path_fault(dir.file("missing").c_str()), "");
  std::filesystem::create_directories(dir.file("adir"));
  EXPECT_EQ(secret_path_fault(dir.file("adir").c_str()), "");
}

// The log directory loses the group's and others' rights, and keeps its
// owner's; one already private is left as it is.
TEST_F(LibFile, DirKeepPrivateNarrowsADirectoryOfOurs) {
  std::string logs = dir.file("logs");
  std::filesystem::create_directories(logs);
  struct Case {
    int before, after;
  } cases[] = {{0755, 0700}, {0775, 0700}, {0711, 0700}, {0700, 0700}, {0500, 0500}, {01777, 01700}};
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(logs.c_str(), mode_t(c.before)), 0);
    EXPECT_EQ(dir_keep_private(logs.c_str()), 1) << std::oct << c.before;
    EXPECT_EQ(mode_of(logs), c.after) << std::oct << c.before;
    EXPECT_EQ(dir_keep_private((logs + "/").c_str()), 1);
  }
  ASSERT_EQ(chmod(logs.c_str(), 0700), 0);
  EXPECT_EQ(dir_keep_private(dir.file("missing").c_str()), 0);
  EXPECT_EQ(dir_keep_private(dir.write("plain", "x").c_str()), 0);
}

TEST_F(LibFile, FileFacts) {
  std::string present = dir.write("present", "12345");
  std::string missing = dir.file("missing");
  utimbuf times{1000000, 2000000};
  ASSERT_EQ(utime(present.c_str(), &times), 0);
  struct Case {
    std::string name;
    int exists;
    int64_t length, length_err;
    time_t mtime, mtime_err;
  };
  const Case cases[] = {
      {present, 1, 5, 5, 2000000, 2000000},
      {missing, 0, 0, -1, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_exists(c.name.c_str()), c.exists) << c.name;
    EXPECT_EQ(file_length(c.name.c_str()), c.length) << c.name;
    EXPECT_EQ(file_length_err(c.name.c_str()), c.length_err) << c.name;
    EXPECT_EQ(file_mtime(c.name.c_str()), c.mtime) << c.name;
    EXPECT_EQ(file_mtime_err(c.name.c_str()), c.mtime_err) << c.name;
  }
  int h = open(present.c_str(), O_RDONLY);
  EXPECT_EQ(fd_length(h), 5);
  close(h);
  EXPECT_EQ(fd_length(-1), 0);
}

TEST_F(LibFile, DeleteAndTouch) {
  std::string name = dir.write("marker", "keep");
  file_touch(name.c_str());
  EXPECT_EQ(read_file(name), "keep");
  EXPECT_EQ(file_delete(name.c_str()), 1);
  EXPECT_EQ(file_delete(name.c_str()), 0);
  file_touch(name.c_str());
  EXPECT_TRUE(file_present(name));
  EXPECT_EQ(file_length(name.c_str()), 0);
}

// A wait for a file that another process creates or removes ends with the
// change; one for a change that never comes ends at its limit with 0.
TEST_F(LibFile, FileWaitSeesAnotherProcessCreateOrRemoveTheFile) {
  struct row {
    bool exists_before;
    bool other_changes;
    int present;
    int answer;
  } rows[] = {
      {false, true, 1, 1},   // created by the other process
      {true, true, 0, 1},    // removed by the other process
      {false, false, 1, 0},  // never created: the limit
      {true, false, 0, 0},   // never removed: the limit
      {true, false, 1, 1},   // already there
  };
  std::string name = dir.file("tellmast.dat");
  for (const row& r : rows) {
    std::remove(name.c_str());
    if (r.exists_before) file_touch(name.c_str());
    pid_t pid = -1;
    if (r.other_changes) {
      pid = fork();
      if (pid == 0) {
        usleep(200 * 1000);
        if (r.exists_before)
          unlink(name.c_str());
        else
          file_touch(name.c_str());
        _exit(0);
      }
    }
    const long limit = r.other_changes ? 20000 : 300;
    EXPECT_EQ(file_wait(name.c_str(), r.present, limit), r.answer)
        << r.exists_before << r.other_changes << r.present;
    if (pid > 0) waitpid(pid, nullptr, 0);
    EXPECT_EQ(file_exists(name.c_str()), r.other_changes ? !r.exists_before : r.exists_before);
  }
}

// A name without a directory is watched in the current one.
TEST_F(LibFile, FileWaitWithoutADirectoryWatchesTheCurrentOne) {
  std::string here = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  pid_t pid = fork();
  if (pid == 0) {
    usleep(100 * 1000);
    file_touch("appears.dat");
    _exit(0);
  }
  EXPECT_EQ(file_wait("appears.dat", 1, 20000), 1);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(chdir(here.c_str()), 0);
}

// A file moved aside never takes the place of one already there.
TEST_F(LibFile, FileMoveNewNeverReplacesItsTarget) {
  std::string from = dir.write("queue", "new\n");
  std::string to = dir.file("busy");
  EXPECT_EQ(file_move_new(from.c_str(), to.c_str()), 1);
  EXPECT_FALSE(file_present(from));
  EXPECT_EQ(read_file(to), "new\n");

  dir.write("queue", "newer\n");
  EXPECT_EQ(file_move_new(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(read_file(to), "new\n");
  EXPECT_EQ(read_file(from), "newer\n");

  EXPECT_EQ(file_move_new(dir.file("missing").c_str(), dir.file("other").c_str()), 0);
  EXPECT_FALSE(file_present(dir.file("other")));
}

TEST_F(LibFile, CreatedirMakesEveryDirectoryBeforeTheLastSeparator) {
  struct Case {
    std::string path;                 // under the temporary directory
    std::vector<std::string> made;    // directories that exist afterwards
    std::vector<std::string> absent;  // names that do not
  };
  const Case cases[] = {
      {"/a/b/c", {"a", "a/b"}, {"a/b/c"}},
      {"/d/e/f/", {"d", "d/e", "d/e/f"}, {}},
      {"/g\\h/i", {"g\\h"}, {"g\\h/i"}},  // a backslash separates as well
  };
  for (const Case& c : cases) {
    createdir((dir.path + c.path).c_str());
    for (const std::string& m : c.made)
      EXPECT_TRUE(std::filesystem::is_directory(dir.file(m))) << c.path << " " << m;
    for (const std::string& a : c.absent)
      EXPECT_FALSE(file_present(dir.file(a))) << c.path << " " << a;
  }
  // Existing directories are passed over; a relative path with a one-letter
  // first directory is made from the cwd.
  createdir((dir.path + "/a/b/c/").c_str());
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b/c")));
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  createdir("x/y/");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("x/y")));
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  createdir("");
  createdir("/");
}

TEST_F(LibFile, ReadDirMatching) {
  dir.write("list/one.itm", "");
  dir.write("list/two.itm", "");
  dir.write("list/three.idx", "");
  struct Case {
    std::string pattern;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"*", {"one.itm", "two.itm", "three.idx"}},
      {"*.itm", {"one.itm", "two.itm"}},
      {"t*", {"two.itm", "three.idx"}},
      {"*.xov", {}},
  };
  string_array* names = sary_new();
  for (const Case& c : cases) {
    sary_add(names, "left over");
    read_dir_matching(names, dir.file("list").c_str(), c.pattern.c_str());
    std::set<std::string> got;
    for (int i = 0; i < sary_count(names); i++) got.insert(sary_get(names, i));
    EXPECT_EQ(got, c.names) << c.pattern;
  }
  sary_add(names, "left over");
  read_dir_matching(names, dir.file("nothing").c_str(), "*");
  EXPECT_EQ(sary_count(names), 0);
  EXPECT_EQ(dir_listing_size(), 0);
  sary_free(names);
}

TEST_F(LibFile, PathSplit) {
  std::string deep = "/" + std::string(150, 'd') + "/" + std::string(120, 'e');
  struct Case {
    std::string path;
    int result;
    std::string dir, name;
  };
  const Case cases[] = {
      {"dir/sub/name.txt", 1, "dir/sub", "name.txt"},
      {"/name", 1, "", "name"},
      {"dir/", 1, "dir", ""},
      {"c:name", 1, "c", "name"},
      {"a\\b\\c.dat", 1, "a\\b", "c.dat"},
      {"[dir.sub]name", 1, "[dir.sub]", "name"},
      {"noseparator", 0, "unchanged", ""},
      // A long directory stays whole; the name keeps 100 characters.
      {deep, 1, "/" + std::string(150, 'd'), std::string(100, 'e')},
  };
  for (const Case& c : cases) {
    char d[PATH_SPLIT_DIR] = "unchanged";
    char n[PATH_SPLIT_NAME] = "old";
    EXPECT_EQ(path_split(c.path.c_str(), d, n), c.result) << c.path;
    EXPECT_EQ(std::string(d), c.dir) << c.path;
    EXPECT_EQ(std::string(n), c.name) << c.path;
  }
}

TEST_F(LibFile, PathReplaceFile) {
  struct Case {
    const char *path, *name, *result;
  };
  const Case cases[] = {
      {"a/b/old.dat", "new.dat", "a/b/new.dat"},
      {"old.dat", "new.dat", "new.dat"},
      {"a\\old.dat", "new.dat", "a\\new.dat"},
      {"dir/", "x", "dir/x"},
  };
  for (const Case& c : cases) EXPECT_STREQ(path_replace_file(c.path, c.name), c.result) << c.path;
}

TEST_F(LibFile, CopyFileAppends) {
  std::string long_line = std::string(2000, 'z') + "\n";
  std::string source = dir.write("source", "first\n" + long_line + std::string("nul\0byte\n", 9));
  std::string target = dir.write("target", "kept\n");
  EXPECT_EQ(copy_file(source.c_str(), target.c_str()), 1);
  EXPECT_EQ(read_file(target), "kept\nfirst\n" + long_line + std::string("nul\0byte\n", 9));
  EXPECT_EQ(copy_file(dir.file("missing").c_str(), target.c_str()), 0);
  EXPECT_EQ(copy_file(source.c_str(), dir.file("no/such/dir/t").c_str()), 0);
  // A destination that takes no bytes (a full disk) is a failure.
  if (file_present("/dev/full")) {
    EXPECT_EQ(copy_file(source.c_str(), "/dev/full"), 0);
  }
}

TEST_F(LibFile, SiteFileName) {
  struct Case {
    std::string site, suffix, result;
  };
  const Case cases[] = {
      {"news.example.org:119", ".feed", "news_example_org_119.feed"},
      {"peer", ".send", "peer.send"},
      {"../up", ".at", "__/up.at"},  // no way up: every dot is gone
      {std::string(250, 's'), std::string(30, 'x'), std::string(200, 's') + std::string(20, 'x')},
  };
  for (const Case& c : cases)
    EXPECT_EQ(site_file_name(c.site.c_str(), c.suffix.c_str()), work + "/" + c.result) << c.site;
}

TEST_F(LibFile, TestFilesCountsUpToTheDescriptorLimitAndCleansUp) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = open("/dev/null", O_RDONLY);  // lowest free descriptor
  close(probe);
  rlimit low = saved;
  low.rlim_cur = rlim_t(probe + 12);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int count = lib_test_files();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GT(count, 0);
  EXPECT_LE(count, 12);
  EXPECT_TRUE(std::filesystem::is_empty(work));
  int full = lib_test_files();
  EXPECT_GE(full, count);
  EXPECT_LE(full, 1000);
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

TEST_F(LibFile, OldLayoutNames) {
  long bucket, slot;
  bucket_split(1234, &bucket, &slot);
  EXPECT_EQ(bucket, 12);
  EXPECT_EQ(slot, 34);
  bucket_split_base(1234, &bucket, &slot);
  EXPECT_EQ(bucket, 1200);
  EXPECT_EQ(slot, 34);

  std::string spool = dir.file("t_SPOOL");
  EXPECT_EQ(group_dir_path(3), spool + "/comp/lang/c");
  EXPECT_EQ(group_dir_path(4), spool + "/alt/rock#roll");
  EXPECT_EQ(bucket_itm_name(3, 1234), spool + "/comp/lang/c/1200.itm");
  EXPECT_EQ(bucket_idx_name(3, 1234), spool + "/comp/lang/c/1200.idx");
  EXPECT_EQ(bucket_itm_name(3, 99), spool + "/comp/lang/c/000.itm");

  test_config(dir, "DIRFAST true\n");
  EXPECT_EQ(bucket_itm_name(3, 1299), spool + "/43_1200.itm");
  EXPECT_EQ(bucket_idx_name(3, 1299), spool + "/43_1200.idx");
  // The same group and number give the kept name again.
  test_config(dir, "SPOOL /elsewhere\n");
  EXPECT_EQ(bucket_itm_name(3, 1299), spool + "/43_1200.itm");
  EXPECT_STREQ(bucket_itm_name(3, 1300), "/elsewhere/comp/lang/c/1300.itm");
}

TEST_F(LibFile, DiskUsePercent) {
  struct Case {
    long use_k, total_mb;
    int percent;
  };
  const Case cases[] = {
      {0, 0, 0},
      {15000, 0, 50},  // no size configured: 30 MB
      {15000, 100, 15},
      {1010000, 1000, 101},
  };
  for (const Case& c : cases) {
    spool_use_k = c.use_k;
    spool_total_mb = c.total_mb;
    EXPECT_EQ(disk_use_percent(), c.percent) << c.use_k << " " << c.total_mb;
  }
}

TEST_F(LibFile, DiskFreeIsTheFileSystemsFreeSpaceInThousands) {
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path.c_str(), &fs), 0);
  int64_t expected = int64_t(fs.f_bavail) * int64_t(fs.f_frsize) / 1000;
  int64_t got = disk_free(dir.path.c_str());
  EXPECT_GT(got, 0);
  EXPECT_NE(got, 1000000);
  // Other writers may change the free space a little between the calls.
  EXPECT_NEAR(double(got), double(expected), double(expected) / 100 + 1000);
  EXPECT_GT(disk_free(""), 0);
  EXPECT_EQ(disk_free(dir.file("no/such/dir").c_str()), 0);
}

// A file that holds a byte still takes a whole block: a bound on free space
// counted in bytes alone is passed by a few blocks.
TEST_F(LibFile, AFilesFootprintIsItsSizeInWholeBlocks) {
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path.c_str(), &fs), 0);
  int64_t block = int64_t(fs.f_frsize);
  struct Case {
    std::initializer_list<int64_t> sizes;
    int64_t blocks;
  };
  const Case cases[] = {
      {{}, 0}, {{0}, 0}, {{1}, 1}, {{block}, 1}, {{block + 1}, 2}, {{1, 1}, 2}, {{1, block, 0}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(disk_footprint(dir.path.c_str(), c.sizes), c.blocks * block);
}

TEST_F(LibFile, TheDescriptorLimitIsRaisedButNeverLowered) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GE(saved.rlim_max, rlim_t(200));
  rlimit low = saved;
  low.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(150, file_limit_raise(150));
  EXPECT_EQ(150, file_limit_raise(60));  // a smaller wish keeps what is there
  rlimit now_set;
  getrlimit(RLIMIT_NOFILE, &now_set);
  EXPECT_EQ(rlim_t(150), now_set.rlim_cur);
  int beyond = file_limit_raise(int(saved.rlim_max > 1000000 ? 1000000 : saved.rlim_max) + 1);
  EXPECT_LE(rlim_t(beyond), saved.rlim_max);  // the hard limit bounds it
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST_F(LibFile, AWriterLockKeepsOtherProcessesOut) {
  std::string path = work + "/store.lock";
  ASSERT_EQ(1, lib_lock_file(path.c_str()));
  EXPECT_EQ(1, lib_lock_file(path.c_str()));  // held already: no second descriptor
  // Another process: a descriptor of its own cannot take the lock.
  int refused = child_exit_code([&] {
    int fd = open(path.c_str(), O_RDWR);
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1;
  });
  EXPECT_EQ(0, refused);

  // A lock another process holds is refused here.
  std::string other = work + "/other.lock";
  foreign_lock holder(other);
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(0, lib_lock_file(other.c_str()));
  holder.release();
  EXPECT_EQ(1, lib_lock_file(other.c_str()));  // free again once that process ended
  EXPECT_EQ(-1, lib_lock_file((work + "/no/such/dir/x.lock").c_str()));
}

// Asking whether another process holds a lock takes nothing: the holder's
// lock is seen, a free lock stays free, and this process's own is not
// another's.
TEST_F(LibFile, ALockAnotherProcessHoldsIsSeenWithoutTakingIt) {
  std::string path = work + "/expire.lock";
  EXPECT_EQ(0, lib_lock_busy(path.c_str()));  // no such file
  {
    foreign_lock holder(path);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(1, lib_lock_busy(path.c_str()));
    EXPECT_EQ(1, lib_lock_busy(path.c_str()));
    holder.release();
    EXPECT_EQ(0, lib_lock_busy(path.c_str()));
  }
  // Free after the look: another process takes it.
  int taken = child_exit_code([&] {
    int fd = open(path.c_str(), O_RDWR);
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
  });
  EXPECT_EQ(0, taken);
  ASSERT_EQ(1, lib_lock_file(path.c_str()));
  EXPECT_EQ(0, lib_lock_busy(path.c_str()));
}

}  // namespace
