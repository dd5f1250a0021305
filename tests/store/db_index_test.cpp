// The index file: record packing, appends and chains, the hold buffer, the
// open-time repair and the whole-index checks, in each access mode.
#include "store/db_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "store/dbi.h"
#include "tests/store/store_fixture.h"

namespace {

// Builds the 20 bytes by hand rather than through the packer, so the tests can form records with
// fields that break the rules. Little-endian layout: fid at 0, low 16 bits of the gid at 2, number
// at 4, offset at 8, length field at 12, next at 16. Gid bits above 16 are not taken from gid_low;
// the caller puts them into field.
frec raw_frec(int fid, uint32_t gid_low, int number, int offset, uint32_t field, int next) {
  frec f;
  f.bytes[0] = static_cast<unsigned char>(fid);
  f.bytes[1] = static_cast<unsigned char>(static_cast<unsigned>(fid) >> 8);
  f.bytes[2] = static_cast<unsigned char>(gid_low);
  f.bytes[3] = static_cast<unsigned char>(gid_low >> 8);
  auto put = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; i++) f.bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(4, static_cast<uint32_t>(number));
  put(8, static_cast<uint32_t>(offset));
  put(12, field);
  put(16, static_cast<uint32_t>(next));
  return f;
}

// Tests that loop over the modes expect the same bytes on disk from each of them.
constexpr dbi_mode all_modes[] = {dbi_mode::block_cache, dbi_mode::whole_file, dbi_mode::plain};

// MAX_GROUPS 70000 gives a gid limit of 75000, which is why the table files below are 4 * 75000
// bytes long. Group 2 has a gid that needs more than 16 bits, so tests using it also cover the gid
// bits kept in the length field. Group numbers and gids differ here: group 0 has gid 1.
struct index_test : store_test {
  void SetUp() override {
    configure("MAX_GROUPS 70000\n");
    three_groups();
    select_mode(dbi_mode::block_cache);
  }
  // Groups 0, 1, 2 with gids 1, 2 and 70000 (0x11170).
  void three_groups() { load_groups({{"alt.one", 1}, {"alt.two", 2}, {"alt.big", 70000}}); }
  // The access mode is put back after the base teardown, so a test that ended in another mode does
  // not leave it selected.
  void TearDown() override {
    store_test::TearDown();
    select_mode(dbi_mode::block_cache);
  }
  // An empty index in the given access mode.
  void fresh_index(dbi_mode mode) {
    // The directories are emptied first, so a loop over modes starts each pass without the files
    // of the previous one. Configuration comes before the groups, since gid 70000 must lie within
    // the configured limit.
    reset_dirs();
    configure("MAX_GROUPS 70000\n");
    three_groups();
    select_mode(mode);
    ASSERT_EQ(1, db_init_idx());
  }
  // Closes the index before reading it, so the bytes are those on disk and not ones still held in
  // a cache. The index stays closed afterwards: a test that goes on to use records must reopen it.
  std::vector<unsigned char> index_bytes() {
    db_close_all();
    return file_bytes(work("dbi.idx"));
  }
};

// ---- Packing ------------------------------------------------------------------

TEST_F(index_test, PacksTheGidAboveSixteenBitsIntoTheLengthField) {
  const frec* f = frec_pack(7, 2, 123, 5000, 5000, -1);  // group 2 has gid 70000 (0x11170)
  // Gid 70000 is 0x11170: the low half gives 70 11 at byte 2, and the remaining 1 goes to bit 28
  // of the length field. Length 5000 is 0x1388, so that field is 0x10001388, stored as 88 13 00
  // 10. A next of -1 is four FF bytes.
  const unsigned char want[FREC_SIZE] = {7,    0,    0x70, 0x11, 123,  0,    0,    0,    0x88, 0x13,
                                         0,    0,    0x88, 0x13, 0,    0x10, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(want, f->bytes, FREC_SIZE));
  mrec m;
  // The position is not part of the stored record: the 40 passed in here is what comes back in
  // m.at.
  ASSERT_EQ(1, frectomrec(f, 40, &m));
  EXPECT_EQ(40, int(m.at));
  EXPECT_EQ(7, int(m.fid));
  EXPECT_EQ(70000, int(m.gid));
  EXPECT_EQ(123, int(m.number));
  EXPECT_EQ(5000, int(m.offset));
  EXPECT_EQ(5000, int(m.length));
  EXPECT_EQ(-1, int(m.next));
}

// Length and gid share one field, yet 0xFFFFFFFF is read as length -1 with the gid left at 5, not
// as gid bits plus a huge length. For the gid limit, 75000 & 0xFFFF is 9464, and bit 28 adds
// 65536, giving 75000 again, the first gid refused.
TEST_F(index_test, UnpacksAndJudgesEveryField) {
  struct Case {
    const char* what;
    frec f;
    int valid;
    int gid;
    int length;
    const char* reason;
  };
  const Case cases[] = {
      {"deleted record", raw_frec(1, 5, 9, 0, 0, -1), 1, 5, 0, nullptr},
      {"largest length", raw_frec(1, 5, 9, 0, 10000000, -1), 1, 5, 10000000, nullptr},
      {"length one too long", raw_frec(1, 5, 9, 0, 10000001, -1), 0, 5, 10000001, "r=8"},
      {"all-ones length field", raw_frec(1, 5, 9, 0, 0xFFFFFFFFu, -1), 0, 5, -1, "r=7"},
      {"negative fid", raw_frec(-1, 5, 9, 0, 10, -1), 0, 5, 10, "r=1"},
      {"fid 10000", raw_frec(10000, 5, 9, 0, 10, -1), 0, 5, 10, "r=2"},
      {"gid at the limit", raw_frec(1, 75000 & 0xFFFF, 9, 0, 10 | (1u << 28), -1), 0, 75000, 10, "r=4"},
      {"negative number", raw_frec(1, 5, -9, 0, 10, -1), 0, 5, 10, "r=5"},
      {"negative offset", raw_frec(1, 5, 9, -4, 10, -1), 0, 5, 10, "r=6"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a reason logged for an earlier record cannot satisfy a later one.
    log_lines.clear();
    mrec m;
    // A refused record is still unpacked: gid and length are checked below for valid and invalid
    // cases alike, so the return value is what tells a caller whether to use them.
    EXPECT_EQ(c.valid, frectomrec(&c.f, 0, &m)) << c.what;
    EXPECT_EQ(c.gid, int(m.gid)) << c.what;
    EXPECT_EQ(c.length, int(m.length)) << c.what;
    if (c.reason) {
      EXPECT_TRUE(logged(c.reason)) << c.what;
    }
  }
}

TEST_F(index_test, WritesARecordWhoseGidHasNoGroupAsDeletedUnderGroupZero) {
  // The fields are position, fid, gid, number, offset, length, next. No group has gid 4444, so the
  // record comes back with gid 1, which is group 0's, and length 0, the mark of a deleted record.
  // The number 17 is kept.
  mrec m{0, 3, 4444, 17, 900, 100, -1};
  frec f;
  mrectofrec(&m, &f);
  mrec back;
  ASSERT_EQ(1, frectomrec(&f, 0, &back));
  EXPECT_EQ(1, int(back.gid));
  EXPECT_EQ(0, int(back.length));
  EXPECT_EQ(17, int(back.number));
  test_idx(nullptr, 70000, 5000);
  EXPECT_TRUE(logged("Result 70000==70000 5000==5000"));
}

// ---- Appending and chains ---------------------------------------------------------

TEST_F(index_test, LinksEachGidsRecordsIntoAChainInEveryMode) {
  for (dbi_mode mode : all_modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    fresh_index(mode);
    // Arguments are fid, group number, article number, offset and length. Each record takes the
    // next 20 bytes, so record 2 is at 40 and record 4 at 80.
    ASSERT_EQ(1, Add_idx(3, 0, 1, 0, 100));     // record 0, gid 1
    ASSERT_EQ(1, Add_idx(3, 1, 1, 100, 50));    // record 1, gid 2
    ASSERT_EQ(1, Add_idx(3, 0, 2, 150, 60));    // record 2, gid 1
    ASSERT_EQ(1, Add_idx(4, 2, 8, 0, 30));      // record 3, gid 70000
    ASSERT_EQ(1, Add_idx(3, 0, 3, 210, 70));    // record 4, gid 1
    EXPECT_EQ(100, db_index_length());
    std::vector<unsigned char> idx = index_bytes();
    ASSERT_EQ(100u, idx.size());
    // A record is written with next -1, and a later append for the same gid fills it in. Gid 1
    // therefore runs 0 -> 40 -> 80, while records 1 and 3 stay the ends of their own chains.
    EXPECT_EQ(40, le32_at(idx, 0 + 16));
    EXPECT_EQ(-1, le32_at(idx, 20 + 16));
    EXPECT_EQ(80, le32_at(idx, 40 + 16));
    EXPECT_EQ(-1, le32_at(idx, 60 + 16));
    EXPECT_EQ(-1, le32_at(idx, 80 + 16));
    // dbfirst.idx holds one 4-byte head per gid, indexed by gid and not by group number. Position
    // 0 is a real record, so an empty chain has to be -1.
    std::vector<unsigned char> first = file_bytes(work("dbfirst.idx"));
    ASSERT_EQ(4u * 75000, first.size());
    EXPECT_EQ(-1, le32_at(first, 0));
    EXPECT_EQ(0, le32_at(first, 4 * 1));
    EXPECT_EQ(20, le32_at(first, 4 * 2));
    EXPECT_EQ(60, le32_at(first, 4 * 70000));
    EXPECT_EQ(-1, le32_at(first, 4 * 3));
    // The tail table in memory can still be read after index_bytes() has closed the files.
    EXPECT_EQ(80, db_gid_last()[1]);
  }
}

TEST_F(index_test, GivesTheSameFileInEveryMode) {
  std::vector<unsigned char> expected;
  for (dbi_mode mode : all_modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    fresh_index(mode);
    // Enough records to span several cache blocks and whole-file blocks.
    for (int n = 1; n <= 6000; n++) ASSERT_EQ(1, Add_idx(n % 7, n % 3, n, n * 10, 100 + n % 50));
    // Only the position is filled in: 20 * 4321 is the record added for n = 4322, far from both
    // ends of the file, so the update has to reach back into data written long before.
    mrec m{20 * 4321, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(1, m_zero(&m));
    std::vector<unsigned char> idx = index_bytes();
    ASSERT_EQ(20u * 6000, idx.size());
    if (expected.empty())
      expected = idx;
    else
      EXPECT_TRUE(idx == expected);
    // Reopened in the same mode the records read back.
    ASSERT_EQ(1, db_openi());
    // The ranges are recomputed by check_index() before they are summed. Each group got 2000
    // records, and the zeroed one no longer counts, which leaves 5999.
    int64_t live = 0;
    check_index();
    for (int g = 0; g < 3; g++) live += getrange(g);
    EXPECT_EQ(5999, live);
  }
}

TEST_F(index_test, RefusesAGidOutOfBoundsBeforeWritingAnything) {
  // The store's tables sized for fewer groups than the group table holds.
  test_config(dir, "MAX_GROUPS 1000\n");  // gid limit 6000
  // Resizes the tables to the new limit of 6000 while the loaded groups still include gid 70000,
  // so a group that exists can have a gid the tables cannot hold.
  db_alloc_groups();
  ASSERT_EQ(1, db_init_idx());
  EXPECT_EQ(0, Add_idx(1, 2, 5, 0, 10));
  EXPECT_TRUE(logged("Gid out of bounds in write_idx 70000"));
  // The refusal comes before the append: the length is still 0, and the next accepted record lands
  // at position 0.
  EXPECT_EQ(0, db_index_length());
  ASSERT_EQ(1, Add_idx(1, 0, 5, 0, 10));
  std::vector<unsigned char> idx = index_bytes();
  ASSERT_EQ(20u, idx.size());
  EXPECT_EQ(0, le32_at(file_bytes(work("dbfirst.idx")), 4));
}

// dblast.idx is written as the index fills: an index holding nothing yet
// without it is a new spool; one holding records lost its tails.
TEST_F(index_test, AMissingTailTableIsAnErrorOnlyUnderRecords) {
  struct Case {
    const char* name;
    size_t records;  // in dbi.idx
    const char* level;
  };
  const Case cases[] = {{"new spool", 0, ":info: "}, {"tails lost", 2, ":error: "}};
  for (const Case& c : cases) {
    db_close_all();
    std::filesystem::remove(work("dblast.idx"));
    std::filesystem::remove(work("dbi.idx"));
    // Two whole records of 20 bytes, so the repair of a partial last record does not come into
    // play.
    if (c.records) write_bytes(work("dbi.idx"), std::vector<unsigned char>(20 * c.records, 0));
    log_lines.clear();
    // The result is not checked; the case is about the level at which the unreadable tail table is
    // logged.
    db_init_idx();
    EXPECT_TRUE(logged(std::string(c.level) + "Can't read {" + work("dblast.idx") + "}"))
        << c.name;
  }
}

// A reader starting beside a running writer finds records but no tails yet;
// it links no records, so it needs none.
TEST_F(index_test, AMissingTailTableIsNoErrorForAReader) {
  db_close_all();
  std::filesystem::remove(work("dblast.idx"));
  write_bytes(work("dbi.idx"), std::vector<unsigned char>(20 * 2, 0));
  // Must be set before the index is opened, as the level of the message is chosen during the open.
  // It is a global, so it is cleared again straight after.
  test_reader = 1;
  log_lines.clear();
  db_init_idx();
  test_reader = 0;
  EXPECT_TRUE(logged(":info: Can't read {" + work("dblast.idx") + "}"));
  EXPECT_FALSE(logged(":error: Can't read {" + work("dblast.idx") + "}"));
}

TEST_F(index_test, ATailBeyondTheEndIsNotLinkedFrom) {
  // Eight bytes hold the tails of gids 0 and 1. Gid 0 gets -1, and gid 1 gets 0x000003E8, which is
  // 1000.
  std::vector<unsigned char> last(8, 0xFF);
  last[4] = 0xE8;  // gid 1's tail at 1000, past the end of an empty index
  last[5] = 0x03;
  last[6] = last[7] = 0;
  write_bytes(work("dblast.idx"), last);
  ASSERT_EQ(1, db_init_idx());
  ASSERT_EQ(1, Add_idx(1, 0, 5, 0, 10));
  // The address logged is that of the next field to be filled in: tail 1000 plus 16. The append
  // itself still succeeds and becomes the new tail at 0.
  EXPECT_TRUE(logged("Add idx past end gid=1, at 1016 past 0"));
  ASSERT_EQ(1, Add_idx(1, 0, 6, 10, 10));  // linked from the new tail
  std::vector<unsigned char> idx = index_bytes();
  ASSERT_EQ(40u, idx.size());
  EXPECT_EQ(20, le32_at(idx, 16));
}

TEST_F(index_test, ExtendsAShortFirstFileWithEmptyHeads) {
  // Here the zeros are heads pointing at position 0, not empty entries. Gids the file does not
  // reach must read as -1, otherwise they would seem to start at the first record.
  write_bytes(work("dbfirst.idx"), std::vector<unsigned char>(8, 0));  // made for two gids
  ASSERT_EQ(1, db_init_idx());
  ASSERT_EQ(1, Add_idx(1, 2, 5, 0, 10));
  db_close_all();
  std::vector<unsigned char> first = file_bytes(work("dbfirst.idx"));
  ASSERT_EQ(4u * 75000, first.size());
  EXPECT_EQ(-1, le32_at(first, 4 * 2));
  EXPECT_EQ(-1, le32_at(first, 4 * 69999));
  EXPECT_EQ(0, le32_at(first, 4 * 70000));
}

// ---- Opening a damaged index ------------------------------------------------------------

TEST_F(index_test, MasterPadsAPartialLastRecordAndAReaderIgnoresIt) {
  // 1234 is 61 records of 20 bytes plus 14. The master pads the last 6 bytes to reach 1240; a
  // reader counts whole records, 1220, and leaves the file as it was.
  write_bytes(work("dbi.idx"), std::vector<unsigned char>(1234, 0));
  ASSERT_EQ(1, db_init_idx());
  EXPECT_EQ(1240, db_index_length());
  EXPECT_TRUE(logged("FATAL: dbi.idx is corrupt, performing consistency check, rebuild_index may be needed"));
  EXPECT_TRUE(logged("Correcting last record in index, was 14 "));
  db_close_all();
  EXPECT_EQ(1240u, file_bytes(work("dbi.idx")).size());

  write_bytes(work("dbi.idx"), std::vector<unsigned char>(1234, 0));
  test_reader = 1;
  ASSERT_EQ(1, db_openi());
  EXPECT_EQ(1220, db_index_length());
  db_close_all();
  EXPECT_EQ(1234u, file_bytes(work("dbi.idx")).size());
}

TEST_F(index_test, AReaderNeverCreatesTheIndex) {
  // With dbfirst.idx in place, the reader's open fails over the missing dbi.idx and not over the
  // heads file.
  ASSERT_EQ(1, dbfirst_open());  // the master made dbfirst.idx
  db_close_all();
  test_reader = 1;
  EXPECT_EQ(0, db_openi());
  EXPECT_TRUE(logged("slave: Can't find index"));
  EXPECT_FALSE(file_present(work("dbi.idx")));
}

// ---- Updates -----------------------------------------------------------------------------

TEST_F(index_test, ZeroingKeepsTheHighGidBits) {
  ASSERT_EQ(1, db_init_idx());
  ASSERT_EQ(1, Add_idx(1, 0, 5, 0, 10));
  ASSERT_EQ(1, Add_idx(1, 2, 6, 10, 20));
  // Position 20 is the record of gid 70000, whose length field is 0x10000014. Zeroing clears the
  // length 20 and keeps bit 28; without that bit the record would belong to gid 4464.
  mrec m{20, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(1, m_zero(&m));
  // The index is 40 bytes long, so 40 is the first position past the end, and an update there is
  // refused, not treated as an append.
  mrec past{40, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, m_update(&past));
  EXPECT_TRUE(logged("Update past end of index 40 40 "));
  std::vector<unsigned char> idx = index_bytes();
  EXPECT_EQ(0x10000000, le32_at(idx, 20 + 12));
  EXPECT_EQ(10, le32_at(idx, 12));
}

TEST_F(index_test, AReaderDoesNotUpdate) {
  ASSERT_EQ(1, db_init_idx());
  ASSERT_EQ(1, Add_idx(1, 0, 5, 0, 10));
  db_close_all();
  test_reader = 1;
  mrec m{0, 1, 1, 5, 0, 0, -1};
  // For a reader the call returns 1 although nothing is written, so the result alone does not show
  // that the record changed. The length 0 given here never reaches the file, which still has 10.
  EXPECT_EQ(1, m_update(&m));
  EXPECT_TRUE(logged("slave: cannot update record"));
  test_reader = 0;
  EXPECT_EQ(10, le32_at(file_bytes(work("dbi.idx")), 12));
}

// dbi.idx cut shorter under the writer: the next append or update finds it
// before writing anything, says once which file and what mends it, and
// nothing more is written to it, reopened or not, until an index made anew
// (a rebuild removes the old file) takes its place.
TEST_F(index_test, AnIndexCutShortTakesNothingUntilItIsMadeAnew) {
  for (dbi_mode mode : {dbi_mode::block_cache, dbi_mode::whole_file}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fresh_index(mode);
    for (int n = 1; n <= 3; n++) ASSERT_EQ(1, Add_idx(1, 0, n, n * 10, 10));
    mrec m{0, 1, 1, 1, 10, 10, 20};
    // This update succeeds before the cut, so the refusal of the same record further down comes
    // from the cut and not from its contents.
    ASSERT_EQ(1, m_update(&m));
    // Leaves record 0 whole and half of record 1. The record updated below lies within what is
    // left and is refused all the same.
    std::filesystem::resize_file(work("dbi.idx"), 30);
    log_lines.clear();
    EXPECT_EQ(0, Add_idx(1, 1, 1, 40, 10));
    EXPECT_EQ(1, db_index_cut());
    EXPECT_TRUE(logged(":error: " + work("dbi.idx") +
                       " was cut short under the server: 30 of its 60 bytes left, its newest records lost"));
    EXPECT_TRUE(logged("Incoming articles are refused until dbi.idx is rebuilt: kestrick rebuild_index, or a "
                       "restart with torva -rebuild_index"));
    EXPECT_EQ(0, m_update(&m));
    EXPECT_EQ(0, m_zero(&m));
    db_close_all();
    // The cut is remembered across the reopen. 30 bytes would otherwise look like a partial last
    // record, which a master pads to 40, but the file must still have 30 at the end.
    ASSERT_EQ(1, db_openi());
    EXPECT_EQ(0, Add_idx(1, 0, 4, 50, 10));
    // Counts the message over the failed append, both failed updates and the append after
    // reopening: it may be logged once in total.
    size_t said = 0;
    for (const std::string& l : log_lines) said += l.find("was cut short") != std::string::npos;
    EXPECT_EQ(1u, said);
    EXPECT_EQ(30u, file_bytes(work("dbi.idx")).size());

    db_close_all();
    std::filesystem::remove(work("dbi.idx"));
    ASSERT_EQ(1, db_openi());
    // Opening a newly created index clears the cut state, and appends start again from position 0.
    EXPECT_EQ(0, db_index_cut());
    ASSERT_EQ(1, Add_idx(1, 0, 4, 50, 10));
    EXPECT_EQ(20u, index_bytes().size());
  }
}

// ---- The hold buffer ---------------------------------------------------------------------

TEST_F(index_test, HeldRecordsGoToTheBufferAndAreLinkedOnReplay) {
  ASSERT_EQ(1, db_init_idx());
  ASSERT_EQ(1, Add_idx(1, 0, 1, 0, 10));
  // While hold is on, Add_idx still returns 1, but the record goes to idx.bf and dbi.idx does not
  // grow.
  idx_hold_set(1);
  ASSERT_EQ(1, Add_idx(1, 1, 2, 10, 11));
  ASSERT_EQ(1, Add_idx(1, 0, 3, 21, 12));
  EXPECT_EQ(2, idx_bf_count());
  EXPECT_EQ(20, db_index_length());
  std::vector<unsigned char> bf = file_bytes(work("idx.bf"));
  // Each held item is 24 bytes: a 4-byte group number and then the 20-byte record. The article
  // number of the first item is therefore at 4 + 4, and the second item starts at 24.
  ASSERT_EQ(48u, bf.size());
  EXPECT_EQ(1, le32_at(bf, 0));   // group number, not the gid
  EXPECT_EQ(2, le32_at(bf, 4 + 4));
  EXPECT_EQ(0, le32_at(bf, 24));
  // Hold goes off before the replay, since appends made under hold are sent to the buffer and not
  // to the index.
  idx_hold_set(0);
  ASSERT_EQ(1, idx_bf_replay());
  EXPECT_TRUE(logged("Finished sending buffered index data, 2 items"));
  std::vector<unsigned char> idx = index_bytes();
  ASSERT_EQ(60u, idx.size());
  EXPECT_EQ(40, le32_at(idx, 16));  // record 0 (gid 1) now leads to the replayed record 2
  EXPECT_EQ(3, le32_at(idx, 40 + 4));
  EXPECT_EQ(20, le32_at(file_bytes(work("dbfirst.idx")), 4 * 2));
  // Replayed records are in dbi.idx: the buffer is emptied, so a later
  // start does not add them again.
  EXPECT_FALSE(std::filesystem::exists(work("idx.bf")));
}

TEST_F(index_test, ARecordThatCannotBeHeldIsAFailure) {
  ASSERT_EQ(1, db_init_idx());
  // A directory in the place of idx.bf makes opening it for writing fail. The append must then
  // report 0 and leave the count alone, or the caller would take a lost record for a stored one.
  std::filesystem::create_directory(work("idx.bf"));
  idx_hold_set(1);
  EXPECT_EQ(0, Add_idx(1, 0, 1, 0, 10));
  EXPECT_TRUE(logged("Could not write to ("));
  EXPECT_EQ(0, idx_bf_count());
}

// ---- Whole-index checks --------------------------------------------------------------------

TEST_F(index_test, CheckRebuildsHeadsTailsAndGroupRanges) {
  struct Case {
    int stored_high;
    const char* setend;
    int want_high;
  };
  // The highest live number in group 0 is 12. A stored high of 10 is raised to it, 20 is kept as a
  // plausible higher mark, and 1000 is too far above and drops to 12. With GROUP_SETEND the 20
  // drops to 12 as well.
  const Case cases[] = {{10, "", 12}, {20, "", 20}, {1000, "", 12}, {20, "GROUP_SETEND true\n", 12}};
  for (const Case& c : cases) {
    reset_dirs();
    configure(std::string("MAX_GROUPS 70000\n") + c.setend);
    load_groups({{"alt.one", 1}, {"alt.two", 2}, {"alt.empty", 3, 5, 9, 4}});
    ASSERT_EQ(1, db_init_idx());
    ASSERT_EQ(1, Add_idx(1, 0, 7, 0, 10));   // 0: deleted below
    ASSERT_EQ(1, Add_idx(1, 0, 8, 10, 10));  // 20
    ASSERT_EQ(1, Add_idx(1, 1, 3, 20, 10));  // 40
    ASSERT_EQ(1, Add_idx(1, 0, 12, 30, 10)); // 60
    ASSERT_EQ(1, Add_idx(1, 0, 9, 40, 10));  // 80
    mrec m{0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(1, m_zero(&m));
    // Set after the appends, so check_index() meets exactly this stored high.
    setend(0, c.stored_high);
    // Wiping the tails shows that the values checked below were found by reading the records, not
    // left over from the appends.
    std::fill(db_gid_last(), db_gid_last() + db_gid_limit(), -1);
    ASSERT_EQ(1, check_index());
    // The deleted record at 0 is passed over, so the head is 20. Chains follow file position and
    // not article number: the tail is 80, holding article 9, although 12 is at 60.
    EXPECT_EQ(20, db_gid_first()[1]);
    EXPECT_EQ(80, db_gid_last()[1]);
    EXPECT_EQ(40, db_gid_first()[2]);
    EXPECT_EQ(8, getstart_raw(0));
    EXPECT_EQ(c.want_high, getend(0));
    // The range is the count of live records, 8, 12 and 9, and not the span from 8 to 12, which
    // would be 5.
    EXPECT_EQ(3, getrange(0));
    EXPECT_EQ(10, getstart_raw(2));  // no live record: high + 1
    EXPECT_EQ(0, getrange(2));
    db_close_all();
    EXPECT_EQ(20, le32_at(file_bytes(work("dbfirst.idx")), 4));
    EXPECT_EQ(80, le32_at(file_bytes(work("dblast.idx")), 4));
    EXPECT_EQ(-1, le32_at(file_bytes(work("dblast.idx")), 4 * 3));
  }
}

TEST_F(index_test, UpgradeInProgressLeavesGroupRangesAlone) {
  setend(0, 77);
  // The presence of this file in the log directory is what marks an upgrade as running; it is
  // empty. The high of 77 must survive even though the one record has number 3.
  dir.write("t_LOGDIR/upgrade.dat", "");
  ASSERT_EQ(1, db_init_idx());
  ASSERT_EQ(1, Add_idx(1, 0, 3, 0, 10));
  check_index();
  EXPECT_TRUE(logged("Not fixing group ranges because upgrade is in progress"));
  EXPECT_EQ(77, getend(0));
  EXPECT_EQ(0, db_gid_last()[1]);
}

TEST_F(index_test, TrimRangeZeroesArticlesFarBelowTheHighNumber) {
  // With a high of 20000, article 5000 is 15000 below and stays, while 4999 is 15001 below and is
  // removed.
  setend(0, 20000);
  ASSERT_EQ(1, db_init_idx());
  ASSERT_EQ(1, Add_idx(1, 0, 4999, 0, 10));
  ASSERT_EQ(1, Add_idx(1, 0, 5000, 10, 10));
  ASSERT_EQ(1, Add_idx(1, 0, 19999, 20, 10));
  trim_range();
  EXPECT_TRUE(logged("Removing item alt.one:4999"));
  std::vector<unsigned char> idx = index_bytes();
  // Removal sets the length field to 0 and leaves the record in place, so the positions of the
  // later ones do not move.
  EXPECT_EQ(0, le32_at(idx, 12));
  EXPECT_EQ(10, le32_at(idx, 20 + 12));
  EXPECT_EQ(10, le32_at(idx, 40 + 12));
}

TEST_F(index_test, CheckGroupReportsEveryRecordAndDuplicates) {
  ASSERT_EQ(1, db_init_idx());
  ASSERT_EQ(1, Add_idx(1, 0, 10, 0, 10));
  ASSERT_EQ(1, Add_idx(1, 0, 11, 10, 10));
  ASSERT_EQ(1, Add_idx(1, 0, 11, 20, 10));
  ASSERT_EQ(1, Add_idx(2, 0, 12, 0, 10));
  bucket_mark_set(2, BM_TRIM, 1);  // the directory leaves out a trimmed bucket
  mrec m{0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(1, m_zero(&m));
  check_group("alt.one");
  EXPECT_TRUE(logged("Duplicate 11"));
  // The log gives the position and the next position in hex: 14 is 20, 28 is 40, 3c is 60 and
  // ffffffff is -1. The bracket counts live records over records seen, so the zeroed first one
  // gives 0/1.
  EXPECT_TRUE(logged("CanDone 0 14 [0/1] alt.one:10 len 0"));
  EXPECT_TRUE(logged("OK  28 3c [2/3] alt.one:11 len 10"));
  EXPECT_TRUE(logged("Missing  3c ffffffff [3/4] alt.one:12 len 10"));
  EXPECT_TRUE(logged("nduplicates 1"));
}

TEST_F(index_test, MarksGidsWithLiveRecords) {
  ASSERT_EQ(1, db_init_idx());
  ASSERT_EQ(1, Add_idx(1, 0, 10, 0, 10));
  ASSERT_EQ(1, Add_idx(1, 1, 11, 10, 10));
  mrec m{20, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(1, m_zero(&m));
  // The array is far shorter than the gid limit; its size is passed along to bound the marking.
  // Gid 2 stays 0 because its one record has been zeroed.
  std::vector<unsigned char> used(10, 0);
  db_mark_used_gids(used.data(), 10);
  EXPECT_EQ(1, used[1]);
  EXPECT_EQ(0, used[2]);
}

TEST_F(index_test, LastFileRoundTripsAndAShortOneLeavesTheRestEmpty) {
  ASSERT_EQ(1, db_init_idx());
  ASSERT_EQ(1, Add_idx(1, 0, 10, 0, 10));
  ASSERT_EQ(1, Add_idx(1, 1, 11, 10, 10));
  ASSERT_EQ(1, db_write_last());
  // The table is written under a temporary name, which must be gone once the write has succeeded.
  EXPECT_FALSE(file_present(work("dblast.idx.tmp")));
  std::vector<unsigned char> last = file_bytes(work("dblast.idx"));
  ASSERT_EQ(4u * 75000, last.size());
  // Keeps 12 bytes, three entries. On reopening, gids 1 and 2 get their tails 0 and 20 back, and a
  // gid past the end of the file reads as -1, an empty chain.
  last.resize(12);  // gids 0..2 only
  write_bytes(work("dblast.idx"), last);
  db_close_all();
  ASSERT_EQ(1, db_init_idx());
  EXPECT_EQ(0, db_gid_last()[1]);
  EXPECT_EQ(20, db_gid_last()[2]);
  EXPECT_EQ(-1, db_gid_last()[70000]);
}

}  // namespace
